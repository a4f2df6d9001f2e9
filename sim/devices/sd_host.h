// SdHost: one of the chip's two SD host controllers (0x60002000 and 0x6000c000), with the standard SD host
// register set, single-operation DMA (SDMA), and at most one card (SdCard) behind it.
//
// Registers are bytes: 8-, 16- and 32-bit accesses at natural alignment, and a side effect belongs to the byte
// written (a write covering byte 0x0f issues the command, one covering 0x2f resets, one covering 0x03 resumes a
// paused SDMA). Offsets outside the map below, and writes to read-only bytes, are model errors.
//   0x00 SDMA address  0x04 Block Size (bits 11-0 block length, 14-12 SDMA boundary 4 KiB << n)
//   0x06 Block Count   0x08 Argument   0x0c Transfer Mode (bit 0 DMA, 1 block count enable, 2 auto CMD12,
//   4 read, 5 multi-block)   0x0e Command (bits 13-8 index, 5 data present, 1-0 response: 0 none, 1 136 bits,
//   2 48 bits, 3 48 bits with busy)   0x10-0x1f Response (read only; standard layout: a 48-bit response's 32
//   payload bits at 0x10, a 136-bit one's bits 127-8 over 0x10-0x1e, the automatic CMD12's response at 0x1c)
//   0x24 Present State (read only: bit 0 command inhibit, 1 data inhibit, 16-18 card inserted, stable, detect)
//   0x28 Host Control (this chip: bit 1 four-bit bus, bit 3 eight-bit bus)  0x29 Power Control (bit 0 bus
//   power)  0x2c Clock Control (bit 0 internal clock, 1 stable: reads as bit 0, read only; 2 SD clock enable,
//   15-8 divider N: card clock = the SD clock of the clock controller / 2N, or undivided for 0)
//   0x2e Timeout Control (data time-out after 2^(13 + n) cycles of the 48 MHz time-out clock)
//   0x2f Software Reset (bit 0 all, 1 command line, 2 data line; reads 0, the reset is immediate)
//   0x30 Normal Interrupt Status (write 1 to clear; bit 0 command complete, 1 transfer complete, 3 DMA
//   interrupt; bit 15 reads as "an error status bit is set" and ignores writes)  0x32 Error Interrupt Status
//   (write 1 to clear; bit 0 command time-out, 4 data time-out, 5 data CRC)  0x34/0x36 status enables (a bit
//   latches only when enabled)  0x38/0x3a signal enables (kept)  0x3c Auto CMD12 error status (reads 0)
//   0x40 Capabilities (read only)  0xfc Slot interrupt status and host version (read only)
//
// Timing on the board's virtual clock, at the card clock: a command takes 48 bits plus 8 cycles plus its
// response (48 or 136 bits); no answer shows as a command time-out 64 cycles after the command; a block takes
// its bits at the bus width plus CRC and gaps. A busy signal (R1b, and the programming after a write's data or
// the automatic CMD12 that ends a write) lasts as long as the card holds DAT0 (SdCard: its programming, a
// switch, an erase), at least a few cycles; a busy that outlasts the data time-out (Timeout Control) ends in a
// data time-out error. Present State, Normal and Error Interrupt Status are the status registers: a read of one
// while something is pending waits for it, 1 ms at most (the clock moves to the next state change, or 1 ms
// towards it, and the read shows what is then). Whatever follows a response (busy end, data, transfer complete)
// shows at least one status read after the read that showed the response, however late the program reads. Only a
// poll moves the clock: a status read that would show what the program last saw of that register (read, or wrote
// back to clear), after two status reads that saw nothing change; it moves towards the next change that register
// can show. One round of a poll loop waits once, at the first register it reads that can show the change. The
// 1 ms bound is the unit of the driver's time limits: a wait whose limit comes before a change meets its limit
// first, within a round of where the hardware would, and a long wait costs one round per millisecond. A host
// polled with nothing pending moves the clock on by 1 ms a status read after 16 free ones, so the driver's
// time-outs pass cheaply; 30 s of such polling, longer than any wait of the driver, is a hang (DeviceHang).
//
// Errors hold their line, as the standard host does: after a command error (time-out, CRC, end bit, index) the
// command inhibit stays set until a command-line reset; after a data error (time-out, CRC) the DMA stops and the
// data inhibit stays set until a data-line reset.
//
// Data transfers: SDMA only, Block Size 512, one block (Transfer Mode bit 5 clear) or Block Count blocks (bits
// 1 and 5), with the automatic CMD12 after the last block when bit 2 is set. Memory is read and written only
// through the board's DMA functions. The flash I/O controller must give its DMA path to the SD host (its
// DMA_CTRL bits 28-29 set) for a data transfer. A host bus width other than the card's, or a card clock above
// what the card takes (an eMMC above 26 MHz without HS_TIMING), gives a data CRC error on the first block, as
// on silicon.
//
// Refused as model errors: a command while the command line is inhibited; a data command, or a command with
// busy that is no abort (Command Type 3), while the data line is inhibited; a command to a card in
// identification (idle, ready, ident) at a card clock above 400 kHz; a Clock Control write that changes the
// frequency select while SD Clock Enable is set; a data command with a Block Size other than 512, without DMA,
// with an open-ended or zero block count, or without the flash DMA path; an SDMA transfer that would pause at a
// buffer boundary (the driver must never cross one; `allow_boundary_pause` lets a test see the pause: bit 3 set,
// the address register at the boundary, resumed by a write of its byte 3); DMA outside DRAM; a response type
// that does not match the card's answer.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/devices/guest_memory.h"
#include "sim/devices/sd_card.h"
#include "sim/devices/sd_faults.h"

namespace sim {

// The board's sector media: which host has a card, what card, and the fault plan.
struct SdConfig {
    bool inserted = true;  // a card sits in the slot of host `host`
    unsigned host = 0;     // 0 (0x60002000) or 1 (0x6000c000)
    SdCardConfig card;
    std::string file;  // raw card image loaded at start when it exists; its size is the capacity
    int file_fd = -1;  // when set, `file` open: loaded from this descriptor, not by its name
    SdFaults faults;
    bool allow_boundary_pause = false;  // an SDMA boundary pause is a model error unless set
};

class SdHost : public Device {
public:
    static constexpr u32 HOST0_BASE = 0x60002000, HOST1_BASE = 0x6000c000;
    static constexpr u32 SDMA_ADDR = 0x00, BLOCK_SIZE = 0x04, BLOCK_COUNT = 0x06, ARGUMENT = 0x08,
                         TRANSFER_MODE = 0x0c, COMMAND = 0x0e, RESPONSE = 0x10, PRESENT_STATE = 0x24,
                         HOST_CONTROL = 0x28, POWER_CONTROL = 0x29, CLOCK_CONTROL = 0x2c, TIMEOUT_CONTROL = 0x2e,
                         SOFTWARE_RESET = 0x2f, NORMAL_STATUS = 0x30, ERROR_STATUS = 0x32, NORMAL_ENABLE = 0x34,
                         ERROR_ENABLE = 0x36, NORMAL_SIGNAL = 0x38, ERROR_SIGNAL = 0x3a;
    static constexpr u32 PS_CMD_INHIBIT = 1u << 0, PS_DAT_INHIBIT = 1u << 1, PS_CARD = 7u << 16;
    static constexpr u16 NIS_CMD_COMPLETE = 1u << 0, NIS_XFER_COMPLETE = 1u << 1, NIS_DMA = 1u << 3,
                         NIS_ERROR = 1u << 15;
    static constexpr u16 EIS_CMD_TIMEOUT = 1u << 0, EIS_DATA_TIMEOUT = 1u << 4, EIS_DATA_CRC = 1u << 5;
    static constexpr u8 SRST_ALL = 1, SRST_CMD = 2, SRST_DAT = 4;
    static constexpr u64 TIMEOUT_CLOCK_HZ = 48000000;

    // What the host sees of the rest of the board.
    struct Wiring {
        std::function<u64()> sd_clock_hz;       // the clock controller's SD clock
        std::function<bool()> dma_path;         // the flash I/O controller gives its DMA path to the SD host
        std::function<void(const std::string&)> note;  // the board's trace
    };

    // `card` may be null (an empty slot); `faults` is the board's SD fault plan.
    SdHost(unsigned index, VirtualClock& clock, const GuestMemory& memory, SdCard* card, SdFaults& faults,
           bool allow_boundary_pause, Wiring wiring);

    const char* name() const override { return index_ ? "sd1" : "sd0"; }
    u32 base() const override { return index_ ? HOST1_BASE : HOST0_BASE; }
    u32 size() const override { return 0x100; }
    u32 read(u32 off, unsigned size, const char*& reg) override;
    void write(u32 off, unsigned size, u32 value, const char*& reg) override;

    // The command log: every command the host put on the bus (the automatic CMD12 included), with its data
    // phase.
    enum class Outcome { answered, no_answer, stalled, pending };
    struct Command {
        unsigned host;
        u64 time_ps;
        u16 word;       // the Command register value
        unsigned index;
        bool app;       // the card took it as an application command
        bool auto_cmd12;
        u32 arg;
        Outcome outcome;
        std::array<u32, 4> response;  // as the response registers show it
        u64 card_clock_hz;
        // Data phase.
        bool data;
        bool write;
        u32 blocks;        // asked for
        u32 dma_addr;      // SDMA address at the start
        u16 transfer_mode, block_size, block_count;
        u8 host_control;   // the bus width bits at the start
        u32 transfer;      // the data transfer's number, from 1
        u16 error;         // error status bits the transfer ended with, 0 when it completed
        bool completed;    // transfer complete was raised
    };
    const std::vector<Command>& log() const { return log_; }
    void clear_log() { log_.clear(); }
    struct Reset {
        u64 time_ps;
        u8 bits;
    };
    const std::vector<Reset>& resets() const { return resets_; }
    // Boundary pauses seen (only with allow_boundary_pause).
    u32 boundary_pauses() const { return pauses_; }
    const std::vector<std::string>& fired() const { return fired_; }

    // Looking inside.
    u8 reg8(u32 off) const { return regs_.at(off); }
    u16 reg16(u32 off) const { return static_cast<u16>(regs_.at(off) | regs_.at(off + 1) << 8); }
    u32 reg32(u32 off) const { return reg16(off) | u32{reg16(off + 2)} << 16; }
    u32 present_state() const;
    u16 normal_status() const;
    u16 error_status() const { return reg16(ERROR_STATUS); }
    unsigned bus_width() const;
    u64 card_clock_hz() const;
    SdCard* card() { return card_; }
    bool busy() const { return cmd_line_.has_value() || !dat_line_.empty(); }

private:
    // Status registers a stage can change, for the polls that wait for it.
    static constexpr u8 SHOWS_PS = 1, SHOWS_NIS = 2, SHOWS_EIS = 4, SHOWS_ALL = 7;
    struct Stage {
        u64 end;
        unsigned min_reads;  // status reads needed since the stage became next
        std::function<void()> apply;
        unsigned reads = 0;
        u8 shows = SHOWS_ALL;
    };
    struct Transfer {
        size_t log_index;
        bool write;
        u32 blocks;      // blocks the host moves
        u32 valid;       // of them, blocks the card takes
        u64 sector;
        bool multi, auto_cmd12;
        bool ext_csd;
        u32 addr;        // next SDMA address
        u32 done = 0;    // blocks moved
        SdFault* fault = nullptr;
        u64 busy_fault_ps = 0;   // a busy fault's programming after the data
        std::string line_error;  // why every block fails its CRC (bus widths, card clock), or empty
    };

    void reset_all();
    void write_byte(u32 off, u8 v);
    void set16(u32 off, u16 v);
    void set32(u32 off, u32 v);
    void issue();
    void release_data_line(bool held);
    void hold_busy(u64 busy_ps, u64 min_cycles, unsigned min_reads, std::function<void(u16)> done);
    void start_data(Transfer t);
    void next_segment();
    void end_transfer(u16 error);
    void finish_transfer();
    void raise(u16 normal, u16 error);
    void software_reset(u8 bits);
    void power_changed();
    u32 value_of(u32 off, unsigned size) const;
    void sync();
    void wait_for_change(u8 shows);
    void status_read();
    u64 cycles(u64 n) const;
    u64 data_timeout_ps() const;
    void note(const std::string& what) const { if (wiring_.note) wiring_.note(std::string(name()) + ": " + what); }
    void fire(SdFault& f);
    [[noreturn]] void refuse(const std::string& what) const;
    void dma_read(u32 addr, void* data, size_t len) const;
    void dma_write(u32 addr, const void* data, size_t len) const;

    unsigned index_;
    VirtualClock& clock_;
    const GuestMemory& memory_;
    SdCard* card_;
    SdFaults& faults_;
    bool allow_pause_;
    Wiring wiring_;
    std::array<u8, 0x100> regs_{};
    std::optional<Stage> cmd_line_;
    std::deque<Stage> dat_line_;
    std::optional<Transfer> xfer_;
    bool paused_ = false;
    u64 at_ = 0;  // when the stage being applied ends: what follows it is timed from there
    u32 transfers_ = 0;
    u32 pauses_ = 0;
    u32 idle_reads_ = 0;
    u64 idle_ps_ = 0;
    struct Seen {
        u32 value;
        u64 waits;  // waits_ when the program saw it
    };
    std::map<u32, Seen> last_status_;  // by offset x 8 + size: what the program last saw of a status register
    u32 quiet_reads_ = 0;              // status reads since the last state change
    u64 waits_ = 0;                    // status reads that waited for a change
    std::vector<Command> log_;
    std::vector<Reset> resets_;
    std::vector<std::string> fired_;
};

}  // namespace sim
