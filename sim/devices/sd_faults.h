// sd_faults: the fault plan of the SD host controllers and their card, one per board. The host consults it at
// the exact point of each command and data transfer; every fault that fires is noted in the trace and in the
// host's list of fired faults, so a test can assert that it fired.
//
// Data transfers are numbered from 1 in the order their data phases start on the card's host (the test reads
// and the EXT_CSD read of an initialisation count).
//
// Syntax (ramwright-sim --sd-fault, parse_sd_fault):
//   no-answer:CMD[/K]   the card does not answer command CMD (a decimal index, or aN for the application
//                       command N), the first K times, or every time without K: the host reports a command
//                       time-out
//   stall:CMD[/K]       the host never completes command CMD (no status bit is ever set, the command line stays
//                       inhibited until a command-line or full reset), the first K times or every time
//   crc:K               data transfer K ends with a data CRC error; no data moves
//   data-timeout:K      data transfer K ends with a data time-out; no data moves
//   crc-above:HZ        every data transfer while the card clock is above HZ ends with a data CRC error
//   data-stall:K        data transfer K never ends: its command completes, then no block moves and no status bit
//                       is set (the host's DMA hangs) until a data-line or full reset
//   busy:CMD/MS[/K]     after answering CMD (after the data, for a data command) the card programs for MS
//                       milliseconds: it holds DAT0 low where the command has a busy signal or writes, answers
//                       CMD13 with state 7 and takes no other command but CMD0 and CMD55; the first K times, or
//                       every time without K
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/fault_text.h"
#include "sim/clock.h"

namespace sim {

enum class SdFaultKind { no_answer, stall, crc, data_timeout, crc_above, data_stall, busy };

struct SdFault {
    SdFaultKind kind;
    unsigned cmd = 0;  // no_answer, stall, busy: the command index
    bool app = false;  // no_answer, stall, busy: an application command
    u32 times = 0;     // no_answer, stall, busy: how often it fires; 0: every time
    u32 transfer = 0;  // crc, data_timeout, data_stall: the data transfer, from 1
    u64 hz = 0;        // crc_above
    u32 fired = 0;     // how often it has fired
    u32 ms = 0;        // busy: how long the card programs
};

std::string describe(const SdFault& f);

struct SdFaults {
    std::vector<SdFault> list;

    // The first fault of `kind` that applies to this command and is not used up, or null. Does not count it.
    SdFault* command(SdFaultKind kind, unsigned cmd, bool app);
    // The first data fault (crc, data_timeout, data_stall, crc_above) for transfer `n` at card clock `hz`, or null.
    SdFault* transfer(u32 n, u64 hz);
};

// Adds one fault to `plan`. Throws FaultPlanError with a one-line message for anything malformed or out of
// range.
void parse_sd_fault(const std::string& text, SdFaults& plan);

}  // namespace sim
