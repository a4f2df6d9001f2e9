// sd_faults: the fault plan of the SD host controllers and their card, one per board. The host consults it at
// the exact point of each command and data transfer; every fault that fires is noted in the trace and in the
// host's list of fired faults, so a test can assert that it fired.
//
// Data transfers are numbered from 1 in the order their data phases start on the card's host (the test reads
// and the EXT_CSD read of an initialisation count).
//
// Spec syntax (ramwright-sim --sd-fault, parse_sd_fault):
//   no-answer:CMD[/K]   the card does not answer command CMD (a decimal index, or aN for the application
//                       command N), the first K times, or every time without K: the host reports a command
//                       time-out
//   stall:CMD[/K]       the host never completes command CMD (no status bit is ever set, the command line stays
//                       inhibited until a command-line or full reset), the first K times or every time
//   crc:K               data transfer K ends with a data CRC error; no data moves
//   data-timeout:K      data transfer K ends with a data time-out; no data moves
//   crc-above:HZ        every data transfer while the card clock is above HZ ends with a data CRC error
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/devices/fault_spec.h"
#include "sim/clock.h"

namespace sim {

enum class SdFaultKind { no_answer, stall, crc, data_timeout, crc_above };

struct SdFault {
    SdFaultKind kind;
    unsigned cmd = 0;  // no_answer, stall: the command index
    bool app = false;  // no_answer, stall: an application command
    u32 times = 0;     // no_answer, stall: how often it fires; 0: every time
    u32 transfer = 0;  // crc, data_timeout: the data transfer, from 1
    u64 hz = 0;        // crc_above
    u32 fired = 0;     // how often it has fired
};

std::string describe(const SdFault& f);

struct SdFaults {
    std::vector<SdFault> list;

    // The first fault of `kind` that applies to this command and is not used up, or null. Does not count it.
    SdFault* command(SdFaultKind kind, unsigned cmd, bool app);
    // The first data fault for transfer `n` at card clock `hz`, or null.
    SdFault* transfer(u32 n, u64 hz);
};

// Adds one spec to `plan`. Throws FaultSpecError with a one-line message for anything malformed or out of
// range.
void parse_sd_fault(const std::string& spec, SdFaults& plan);

}  // namespace sim
