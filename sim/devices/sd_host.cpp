/*
 * Models one SD host controller (SDMA only) in front of an SdCard on virtual time. A register
 * write that reaches the command index calls `issue`, which asks the card for its answer at once
 * but schedules what the program can see as stages: one pending on the command line and a queue on
 * the data line, each with an end time and a minimum number of status reads. `sync` applies due
 * stages in time order before every register access, and status reads that see nothing new move
 * the clock (`wait_for_change`, `status_read`) so a driver's poll loop makes progress. Data moves
 * as segments cut at SDMA boundaries, along start_data, next_segment, finish_transfer and
 * end_transfer, and each fault from the plan fires at the point it applies and is recorded.
 */
#include "sim/devices/sd_host.h"

#include <algorithm>
#include <cstdio>

namespace sim {

namespace {

// Transfer Mode bits the model acts on; any other bit is stored but ignored.
constexpr u32 TM_DMA = 1u << 0, TM_COUNT_ENABLE = 1u << 1, TM_AUTO_CMD12 = 1u << 2, TM_READ = 1u << 4,
              TM_MULTI = 1u << 5;
// Command word: bit 5 announces a data phase, bits 7:6 give the command type, and type 3 is an
// abort, which may carry busy while a transfer holds the data line.
constexpr u16 CMD_DATA = 1u << 5, CMD_TYPE = 3u << 6, CMD_TYPE_ABORT = 3u << 6;
// Response type in bits 1:0; type 2 (48 bits without busy) needs no special case.
constexpr u32 RESP_NONE = 0, RESP_136 = 1, RESP_BUSY = 3;
constexpr u8 HC_4BIT = 1u << 1, HC_8BIT = 1u << 3;
constexpr u8 POWER_ON = 1u << 0;
// CC_FREQ_SELECT covers bits 15:6: the low eight bits of the divisor in 15:8, its top two bits in
// 7:6.
constexpr u16 CC_INTERNAL = 1u << 0, CC_STABLE = 1u << 1, CC_SD_ENABLE = 1u << 2, CC_FREQ_SELECT = 0xffc0;
constexpr u16 NIS_LINE_DAT = 0x003e;  // bits a data-line reset clears
constexpr u32 BLOCK = SD_SECTOR;
// Card-clock cycles: a command is 48 bits and is followed by NCR cycles before the response; a
// missing answer is declared after 64 cycles; a busy signal lasts at least 8 cycles.
constexpr u64 COMMAND_BITS = 48, NCR = 8, NO_ANSWER_CYCLES = 64, BUSY_CYCLES = 8;
constexpr u64 IDENTIFICATION_MAX_HZ = 400000;
// Status reads allowed with nothing pending before each further one costs POLL_STEP_PS of virtual
// time.
constexpr u32 IDLE_FREE_READS = 16;
constexpr u32 POLL_READS = 2;  // status reads with nothing new that make the next one a poll
// The most a status read moves the clock: one millisecond, the unit of the driver's time limits (timer 3 read as
// milliseconds). A poll loop that reads the timer between its status reads thus meets its limit before a change
// that lies beyond it, as on the hardware, where the loop spins for microseconds per round.
constexpr u64 POLL_STEP_PS = PS_PER_MS, IDLE_HANG_PS = 30 * PS_PER_S;
constexpr u32 CAPABILITIES_LO = 0x01e00000 | 0x3030;  // 3.3 V, SDMA, high speed; 48 MHz base and time-out clock
constexpr u16 HOST_VERSION = 0x0001;

// The register map, byte ranges in address order.
enum class Bytes { rw, ro, w1c };
// One register's byte range; the model refuses writes to `ro` bytes, and a `w1c` byte clears the
// bits written as 1.
struct Span {
    u32 offset, size;
    const char* name;
    Bytes kind;
};
// clang-format off
constexpr Span MAP[] = {
    // offset                   size name                 kind
    {SdHost::SDMA_ADDR,         4,   "SDMA_ADDR",         Bytes::rw},
    {SdHost::BLOCK_SIZE,        2,   "BLOCK_SIZE",        Bytes::rw},
    {SdHost::BLOCK_COUNT,       2,   "BLOCK_COUNT",       Bytes::rw},
    {SdHost::ARGUMENT,          4,   "ARGUMENT",          Bytes::rw},
    {SdHost::TRANSFER_MODE,     2,   "TRANSFER_MODE",     Bytes::rw},
    {SdHost::COMMAND,           2,   "COMMAND",           Bytes::rw},
    {SdHost::RESPONSE,          16,  "RESPONSE",          Bytes::ro},
    {SdHost::PRESENT_STATE,     4,   "PRESENT_STATE",     Bytes::ro},
    {SdHost::HOST_CONTROL,      1,   "HOST_CONTROL",      Bytes::rw},
    {SdHost::POWER_CONTROL,     1,   "POWER_CONTROL",     Bytes::rw},
    {0x2a,                      1,   "BLOCK_GAP_CONTROL", Bytes::rw},
    {0x2b,                      1,   "WAKEUP_CONTROL",    Bytes::rw},
    {SdHost::CLOCK_CONTROL,     2,   "CLOCK_CONTROL",     Bytes::rw},
    {SdHost::TIMEOUT_CONTROL,   1,   "TIMEOUT_CONTROL",   Bytes::rw},
    {SdHost::SOFTWARE_RESET,    1,   "SOFTWARE_RESET",    Bytes::rw},
    {SdHost::NORMAL_STATUS,     2,   "NORMAL_STATUS",     Bytes::w1c},
    {SdHost::ERROR_STATUS,      2,   "ERROR_STATUS",      Bytes::w1c},
    {SdHost::NORMAL_ENABLE,     2,   "NORMAL_ENABLE",     Bytes::rw},
    {SdHost::ERROR_ENABLE,      2,   "ERROR_ENABLE",      Bytes::rw},
    {SdHost::NORMAL_SIGNAL,     2,   "NORMAL_SIGNAL",     Bytes::rw},
    {SdHost::ERROR_SIGNAL,      2,   "ERROR_SIGNAL",      Bytes::rw},
    {0x3c,                      2,   "AUTO_CMD12_ERROR",  Bytes::ro},
    {0x40,                      8,   "CAPABILITIES",      Bytes::ro},
    {0xfc,                      2,   "SLOT_INT_STATUS",   Bytes::ro},
    {0xfe,                      2,   "HOST_VERSION",      Bytes::ro},
};
// clang-format on

const Span* span_of(u32 off) {
    // Linear search over the map; an offset that no span covers is an unmodelled register, which
    // every access refuses.
    for (const Span& s : MAP)
        if (off >= s.offset && off < s.offset + s.size) return &s;
    return nullptr;
}

// Whether the access of `size` bytes at `off` includes byte `byte` (a half-open range).
bool covers(u32 off, unsigned size, u32 byte) { return byte >= off && byte < off + size; }

std::string cmd_name(unsigned index, bool app) { return (app ? "ACMD" : "CMD") + std::to_string(index); }

}  // namespace

// The constructor ends in a full reset, so Power Control starts at 0 and the card is powered off
// until the program sets the power bit.
SdHost::SdHost(unsigned index, VirtualClock& clock, const GuestMemory& memory, SdCard* card, SdFaults& faults,
               bool allow_boundary_pause, Wiring wiring)
    : index_(index),
      clock_(clock),
      memory_(memory),
      card_(card),
      faults_(faults),
      allow_pause_(allow_boundary_pause),
      wiring_(std::move(wiring)) {
    reset_all();
}

void SdHost::reset_all() {
    cmd_line_.reset();
    dat_line_.clear();
    // A single-block transfer in flight is ended on the card so that it returns to tran; a
    // multi-block one leaves the card in data or rcv until CMD12 or CMD0.
    if (xfer_ && !xfer_->multi && card_) card_->data_done();
    xfer_.reset();
    paused_ = false;
    // All registers go to zero, and then the read-only capability and version values are put back,
    // since the fill also clears them.
    regs_.fill(0);
    set32(0x40, CAPABILITIES_LO);
    set16(0xfe, HOST_VERSION);
    // With Power Control now zero, this switches the card off and it forgets its state.
    power_changed();
}

// Registers are stored little-endian, byte by byte, matching the byte-wise access in `value_of`
// and `write_byte`.
void SdHost::set16(u32 off, u16 v) {
    regs_[off] = static_cast<u8>(v);
    regs_[off + 1] = static_cast<u8>(v >> 8);
}

void SdHost::set32(u32 off, u32 v) {
    set16(off, static_cast<u16>(v));
    set16(off + 2, static_cast<u16>(v >> 16));
}

u32 SdHost::present_state() const {
    // Only the two inhibit bits live in the register bytes; card present is derived from whether a
    // card is attached.
    u32 v = reg32(PRESENT_STATE) & (PS_CMD_INHIBIT | PS_DAT_INHIBIT);
    if (card_) v |= PS_CARD;
    return v;
}

u16 SdHost::normal_status() const {
    // Bit 15 is never stored: it is set whenever any error status bit is, and `write_byte` keeps
    // the program from clearing it directly.
    u16 v = reg16(NORMAL_STATUS) & static_cast<u16>(~NIS_ERROR);
    if (error_status()) v |= NIS_ERROR;
    return v;
}

unsigned SdHost::bus_width() const {
    u8 hc = regs_[HOST_CONTROL];
    // When both width bits are set, the 8-bit bit wins.
    return hc & HC_8BIT ? 8 : hc & HC_4BIT ? 4 : 1;
}

u64 SdHost::card_clock_hz() const {
    u16 cc = reg16(CLOCK_CONTROL);
    // A 10-bit divisor n: Clock Control 0x8000 gives n = 128, so a 48 MHz base yields 187500 Hz; n
    // = 0 passes the base clock through, and no wired clock gives 0.
    u64 n = (cc >> 8) | u64{(cc >> 6) & 3u} << 8;
    u64 hz = wiring_.sd_clock_hz ? wiring_.sd_clock_hz() : 0;
    return n ? hz / (2 * n) : hz;
}

u64 SdHost::cycles(u64 n) const {
    u64 hz = card_clock_hz();
    // With no card clock a duration in cycles is 0.
    return hz ? VirtualClock::time_of_tick(n, hz) : 0;
}

u64 SdHost::data_timeout_ps() const {
    // The low nibble n, capped at 14, selects 2^(13+n) cycles of the time-out clock; n = 14 gives
    // 2^27 cycles.
    unsigned n = std::min(regs_[TIMEOUT_CONTROL] & 0xfu, 14u);
    return VirtualClock::time_of_tick(u64{1} << (13 + n), TIMEOUT_CLOCK_HZ);
}

// Every access the guest must not make becomes a ModelError naming this host.
void SdHost::refuse(const std::string& what) const { throw ModelError(std::string(name()) + ": " + what); }

// The firing is counted here, which is why the SdFaults lookups leave `fired` alone.
void SdHost::fire(SdFault& f) {
    ++f.fired;
    std::string what = describe(f);
    fired_.push_back(what);
    note("fault: " + what);
}

// The host's two ways into memory: every SDMA byte passes here.
void SdHost::dma_read(u32 addr, void* data, size_t len) const { memory_.read(addr, data, len, name()); }
void SdHost::dma_write(u32 addr, const void* data, size_t len) const { memory_.write(addr, data, len, name()); }

// ---- Register access

u32 SdHost::read(u32 off, unsigned size, const char*& reg) {
    // Only 8-, 16- and 32-bit accesses at offsets that are multiples of their size are accepted.
    if ((size != 1 && size != 2 && size != 4) || off % size)
        refuse(std::to_string(8 * size) + "-bit read at offset " + hex32(off) + ", which is not naturally aligned");
    // Every byte read must lie in some span, so a wide read that straddles a gap in the map is
    // refused even when its first byte is modelled.
    for (u32 b = off; b < off + size; ++b)
        if (!span_of(b)) refuse("read of unmodelled offset " + hex32(b));
    // The name reported is that of the span holding the first byte.
    reg = span_of(off)->name;
    // A read is a status read when it covers the first byte of Present State, or either byte of
    // Normal or Error Status.
    const bool status = covers(off, size, PRESENT_STATE) || covers(off, size, NORMAL_STATUS) ||
                        covers(off, size, NORMAL_STATUS + 1) || covers(off, size, ERROR_STATUS) ||
                        covers(off, size, ERROR_STATUS + 1);
    // Stages that are due are applied before the value is taken, so the read never shows a change
    // later than it should.
    sync();
    u32 v = value_of(off, size);
    if (status) {
        // A poll: a read that would show what the program last saw of the register (read, or wrote back to
        // clear), after status reads that saw nothing change, waits for the next change. A first look, and a
        // second read right after a change, show the state as it is, so a program that goes on at one bit meets
        // the others (a busy data line behind a free command line) as they are. One round of a poll loop waits
        // once, at the first register it reads that can show the change: a register read after another one
        // waited since its own last read shows the state as it is, as the other registers of a round read on the
        // hardware within a few bus cycles of each other.
        auto last = last_status_.find(off * 8 + size);
        // The key off * 8 + size keeps reads of different widths at one offset apart; matching
        // `waits_` means no register has waited since this one was last read.
        if (last != last_status_.end() && last->second.value == v && last->second.waits == waits_ &&
            quiet_reads_ >= POLL_READS) {
            // Which kinds of pending change this register can show, so it only waits for a stage
            // whose `shows` mask overlaps.
            u8 shows = (covers(off, size, PRESENT_STATE) ? SHOWS_PS : 0) |
                       (covers(off, size, NORMAL_STATUS) || covers(off, size, NORMAL_STATUS + 1)
                            ? SHOWS_NIS | SHOWS_EIS  // bit 15 follows the error status
                            : 0) |
                       (covers(off, size, ERROR_STATUS) || covers(off, size, ERROR_STATUS + 1) ? SHOWS_EIS : 0);
            wait_for_change(shows);
            v = value_of(off, size);
        }
        // Records the value shown and the wait counter at that moment, for the next read's poll
        // test.
        last_status_[off * 8 + size] = {v, waits_};
        status_read();
    }
    return v;
}

// What a read of `size` bytes at `off` shows now, without side effects.
u32 SdHost::value_of(u32 off, unsigned size) const {
    u32 ps = present_state();
    u16 nis = normal_status();
    u16 cc = reg16(CLOCK_CONTROL);
    // The internal clock reports stable as soon as its enable is set; the stored byte never keeps
    // the stable bit.
    if (cc & CC_INTERNAL) cc |= CC_STABLE;
    u32 v = 0;
    for (unsigned i = 0; i < size; ++i) {
        u32 b = off + i;
        u8 byte = regs_[b];
        // Present State and Normal Status bytes come from the derived values, not from the stored
        // bytes.
        if (b >= PRESENT_STATE && b < PRESENT_STATE + 4) byte = static_cast<u8>(ps >> 8 * (b - PRESENT_STATE));
        if (b == NORMAL_STATUS || b == NORMAL_STATUS + 1) byte = static_cast<u8>(nis >> 8 * (b - NORMAL_STATUS));
        if (b == CLOCK_CONTROL) byte = static_cast<u8>(cc);
        v |= u32{byte} << 8 * i;
    }
    return v;
}

void SdHost::write(u32 off, unsigned size, u32 value, const char*& reg) {
    if ((size != 1 && size != 2 && size != 4) || off % size)
        refuse(std::to_string(8 * size) + "-bit write at offset " + hex32(off) + ", which is not naturally aligned");
    for (u32 b = off; b < off + size; ++b) {
        const Span* s = span_of(b);
        if (!s) refuse("write to unmodelled offset " + hex32(b));
        if (s->kind == Bytes::ro) refuse(std::string("write to read-only register ") + s->name);
    }
    reg = span_of(off)->name;
    sync();
    // Any register write is driver activity, so the idle poll count and the hang timer start
    // again.
    idle_reads_ = 0;
    idle_ps_ = 0;
    // The new Clock Control value is assembled from the written bytes before anything is stored,
    // so a refused frequency change leaves the register untouched.
    if (covers(off, size, CLOCK_CONTROL) || covers(off, size, CLOCK_CONTROL + 1)) {
        const u16 was = reg16(CLOCK_CONTROL);
        u16 now = was;
        for (unsigned i = 0; i < 2; ++i)
            if (covers(off, size, CLOCK_CONTROL + i)) {
                now = static_cast<u16>(now & ~(0xffu << 8 * i));
                // The written byte for register byte i sits at position CLOCK_CONTROL + i - off of
                // `value`; a 16-bit write at CLOCK_CONTROL takes value bits 7:0 and 15:8.
                now = static_cast<u16>(now | (value >> 8 * (CLOCK_CONTROL + i - off) & 0xff) << 8 * i);
            }
        if ((was & CC_SD_ENABLE) && ((was ^ now) & CC_FREQ_SELECT))
            refuse("Clock Control " + hex32(was) + " -> " + hex32(now) +
                   ": the frequency select changes while SD Clock Enable is set (turn the SD clock off first)");
    }
    // All bytes are stored first, so the side effects below see the whole new value.
    for (unsigned i = 0; i < size; ++i) write_byte(off + i, static_cast<u8>(value >> 8 * i));
    // Side effects in the order the hardware takes them: power, reset, command, DMA restart.
    if (covers(off, size, POWER_CONTROL)) power_changed();
    if (covers(off, size, SOFTWARE_RESET)) software_reset(static_cast<u8>(value >> 8 * (SOFTWARE_RESET - off)));
    // A command starts only with a write that covers the command register's upper byte (the
    // index); a write of the lower byte alone just stores it.
    if (covers(off, size, COMMAND + 1)) issue();
    // What the program clears it knows: a status it wrote back counts as seen.
    if (off < ERROR_STATUS + 2 && off + size > NORMAL_STATUS) {
        last_status_[NORMAL_STATUS * 8 + 2] = {normal_status(), waits_};
        last_status_[ERROR_STATUS * 8 + 2] = {error_status(), waits_};
    }
    // Writing the top byte of SDMA_ADDR resumes a transfer paused at a boundary, from the new
    // address and timed from now.
    if (covers(off, size, SDMA_ADDR + 3) && paused_) {
        paused_ = false;
        xfer_->addr = reg32(SDMA_ADDR);
        at_ = clock_.now();
        next_segment();
    }
}

void SdHost::write_byte(u32 off, u8 v) {
    if (span_of(off)->kind == Bytes::w1c) {
        if (off == NORMAL_STATUS + 1) v &= 0x7f;  // bit 15 is derived
        regs_[off] &= static_cast<u8>(~v);
    } else if (off == CLOCK_CONTROL) {
        // The stable bit is not stored; `value_of` derives it from the internal clock enable.
        regs_[off] = v & static_cast<u8>(~CC_STABLE);
    } else if (off == SOFTWARE_RESET) {
        regs_[off] = 0;  // the reset completes at once
    } else {
        regs_[off] = v;
    }
}

void SdHost::power_changed() {
    // The card's power follows bit 0 of Power Control.
    if (card_) card_->power(regs_[POWER_CONTROL] & POWER_ON);
}

void SdHost::software_reset(u8 bits) {
    if (!bits) return;
    // Each non-zero reset is logged with its time before it takes effect.
    resets_.push_back({clock_.now(), bits});
    note("software reset " + std::to_string(bits));
    // A full reset covers the command and data line resets, so nothing else is done.
    if (bits & SRST_ALL) {
        reset_all();
        return;
    }
    if (bits & SRST_CMD) {
        cmd_line_.reset();
        // A command-line reset drops the pending command stage and clears command complete, but
        // leaves the error status as it was.
        set32(PRESENT_STATE, reg32(PRESENT_STATE) & ~PS_CMD_INHIBIT);
        set16(NORMAL_STATUS, reg16(NORMAL_STATUS) & static_cast<u16>(~NIS_CMD_COMPLETE));
    }
    if (bits & SRST_DAT) {
        dat_line_.clear();
        // As in a full reset, only a single-block transfer is ended on the card.
        if (xfer_ && !xfer_->multi && card_) card_->data_done();
        xfer_.reset();
        paused_ = false;
        set32(PRESENT_STATE, reg32(PRESENT_STATE) & ~PS_DAT_INHIBIT);
        // Clears bits 1 to 5 of Normal Status; the error status is kept.
        set16(NORMAL_STATUS, reg16(NORMAL_STATUS) & static_cast<u16>(~NIS_LINE_DAT));
    }
}

void SdHost::raise(u16 normal, u16 error) {
    // Events latch only where the enable registers allow them; a disabled event is lost, not held
    // back until it is enabled.
    set16(NORMAL_STATUS, reg16(NORMAL_STATUS) | (normal & reg16(NORMAL_ENABLE)));
    set16(ERROR_STATUS, reg16(ERROR_STATUS) | (error & reg16(ERROR_ENABLE)));
}

// ---- Time

void SdHost::sync() {
    for (;;) {
        const u64 now = clock_.now();
        // A stage is due once its end time has passed and it has seen at least `min_reads` status
        // reads since it was scheduled.
        bool cmd_due = cmd_line_ && cmd_line_->end <= now && cmd_line_->reads >= cmd_line_->min_reads;
        bool dat_due = !dat_line_.empty() && dat_line_.front().end <= now &&
                       dat_line_.front().reads >= dat_line_.front().min_reads;
        if (!cmd_due && !dat_due) return;
        Stage s;
        // Due stages are applied in order of end time, and a tie goes to the command line.
        if (cmd_due && (!dat_due || cmd_line_->end <= dat_line_.front().end)) {
            s = std::move(*cmd_line_);
            cmd_line_.reset();
        } else {
            s = std::move(dat_line_.front());
            dat_line_.pop_front();
        }
        // `at_` becomes the stage's own end time, so a stage scheduled from within `apply` is
        // timed from when this change happened, not from the present clock.
        at_ = s.end;
        // A change has just happened, so the quiet-read count that makes a read a poll starts
        // again.
        quiet_reads_ = 0;
        s.apply();
    }
}

// A poll of a status register waits for the next pending change that register can show, one step at most: the
// clock moves there, or by POLL_STEP_PS towards a later one, and the read shows what is then (a change needs a
// status read after the one before it). Nothing such pending: no wait.
void SdHost::wait_for_change(u8 shows) {
    u64 next = ~u64{0};
    if (cmd_line_ && (cmd_line_->shows & shows)) next = cmd_line_->end;
    if (!dat_line_.empty() && (dat_line_.front().shows & shows)) next = std::min(next, dat_line_.front().end);
    // With no pending change this register could show, the read returns at once and the clock
    // stays.
    if (next == ~u64{0}) return;
    ++waits_;
    // A change 5 ms away is reached by five polls of 1 ms each; the stage applies only once it is
    // due and has seen enough reads.
    clock_.advance_to(std::min(next, clock_.now() + POLL_STEP_PS));
    sync();
}

// After a status read: it counts for what is pending; with nothing pending the poll costs time.
void SdHost::status_read() {
    ++quiet_reads_;
    // With nothing busy, the first 16 such reads are free and each one after costs 1 ms, so 30 s
    // of virtual time (about 30000 costly reads) raises DeviceHang.
    if (!busy()) {
        if (++idle_reads_ > IDLE_FREE_READS) {
            clock_.advance_to(clock_.now() + POLL_STEP_PS);
            idle_ps_ += POLL_STEP_PS;
            if (idle_ps_ > IDLE_HANG_PS)
                throw DeviceHang(std::string(name()) + ": status polled for " + std::to_string(IDLE_HANG_PS / PS_PER_S) +
                                 " s of virtual time with nothing pending (Present State " + hex32(present_state()) +
                                 ", Normal " + hex32(normal_status()) + ", Error " + hex32(error_status()) + ")");
        }
        return;
    }
    idle_reads_ = 0;
    idle_ps_ = 0;
    // Each status read counts towards the pending command stage and the first data stage, which
    // may need reads before they apply.
    if (cmd_line_) ++cmd_line_->reads;
    if (!dat_line_.empty()) ++dat_line_.front().reads;
}

// ---- Commands

void SdHost::issue() {
    const u16 word = reg16(COMMAND);
    // The index sits in bits 13:8 and the response type in bits 1:0.
    const unsigned index = (word >> 8) & 0x3f, rtype = word & 3;
    const bool data = word & CMD_DATA;
    const u32 arg = reg32(ARGUMENT);
    const u16 tm = reg16(TRANSFER_MODE), bs = reg16(BLOCK_SIZE), bc = reg16(BLOCK_COUNT);
    const std::string what = "command " + hex32(word) + " (CMD" + std::to_string(index) + ", argument " + hex32(arg) + ")";
    // Issuing over an inhibit bit is refused; only an abort-type command may carry busy while the
    // data line is held.
    if (present_state() & PS_CMD_INHIBIT) refuse(what + " issued while the command line is inhibited");
    if (data && (present_state() & PS_DAT_INHIBIT)) refuse(what + " issued while the data line is inhibited");
    if (rtype == RESP_BUSY && (word & CMD_TYPE) != CMD_TYPE_ABORT && (present_state() & PS_DAT_INHIBIT))
        refuse(what + ", a command with busy, issued while the data line is inhibited");

    Command rec{};
    rec.host = index_;
    rec.time_ps = clock_.now();
    rec.word = word;
    rec.index = index;
    rec.arg = arg;
    rec.outcome = Outcome::pending;
    rec.card_clock_hz = card_clock_hz();
    rec.data = data;
    rec.transfer_mode = tm;
    rec.block_size = bs;
    rec.block_count = bc;
    rec.host_control = regs_[HOST_CONTROL];
    rec.dma_addr = reg32(SDMA_ADDR);
    u32 blocks = 0;
    if (data) {
        rec.write = !(tm & TM_READ);
        // Bits 11:0 hold the block size; bits 14:12 select the SDMA boundary used below.
        if ((bs & 0xfff) != BLOCK) refuse(what + " with Block Size " + hex32(bs) + ": only 512-byte blocks are taken");
        if (!(tm & TM_DMA)) refuse(what + " without DMA (Transfer Mode " + hex32(tm) + "): only SDMA is modelled");
        if (tm & TM_MULTI) {
            // A multi-block transfer must have the block count enabled and non-zero; the model
            // takes no open-ended transfer.
            if (!(tm & TM_COUNT_ENABLE) || bc == 0)
                refuse(what + " multi-block with Transfer Mode " + hex32(tm) + " and Block Count " + std::to_string(bc) +
                       ": an open-ended or empty transfer");
            blocks = bc;
        } else {
            blocks = 1;
        }
        rec.blocks = blocks;
        if (!wiring_.dma_path || !wiring_.dma_path())
            refuse(what + " while the flash I/O controller keeps its DMA path (DMA_CTRL bits 28-29 clear)");
        // The whole DMA range must lie in guest memory before the command goes out.
        memory_.check(rec.dma_addr, u64{blocks} * BLOCK, name());
        // 4 KiB shifted by bits 14:12 of Block Size; a field of 7 gives 512 KiB.
        const u32 boundary = 4096u << ((bs >> 12) & 7);
        const u32 last = rec.dma_addr + blocks * BLOCK - 1;
        // Eight blocks at 0x1800 with a 4 KiB boundary end at 0x27ff, past 0x2000, so they are
        // refused unless boundary pauses are allowed.
        if (rec.dma_addr / boundary != last / boundary && !allow_pause_)
            refuse(what + ": SDMA of " + std::to_string(blocks) + " blocks at " + hex32(rec.dma_addr) +
                   " would pause at the " + std::to_string(boundary / 1024) + " KiB boundary " +
                   hex32((rec.dma_addr / boundary + 1) * boundary));
    }

    // A data command or one with busy holds the data line too, until its transfer or busy ends.
    set32(PRESENT_STATE, reg32(PRESENT_STATE) | PS_CMD_INHIBIT | (data || rtype == RESP_BUSY ? PS_DAT_INHIBIT : 0));
    const size_t li = log_.size();
    // Taken before the card sees the command, which uses up the prefix; the stall and no-answer
    // faults match on it.
    const bool app = card_ && card_->app_pending();
    rec.app = app;

    const bool clock_on = (reg16(CLOCK_CONTROL) & CC_INTERNAL) && (reg16(CLOCK_CONTROL) & CC_SD_ENABLE) &&
                          card_clock_hz() > 0;
    SdFault* stall = faults_.command(SdFaultKind::stall, index, app);
    // With the card clock off the command never reaches the card and the application prefix
    // survives; a stall fault instead makes the card lose the command.
    if (!clock_on || stall) {
        if (stall) fire(*stall);
        if (card_ && stall) card_->lose_command();
        rec.outcome = Outcome::stalled;
        log_.push_back(rec);
        note(cmd_name(index, app) + " arg " + hex32(arg) + (clock_on ? " -> never completes" : " -> card clock off, never completes"));
        return;
    }

    // During identification a clock above 400 kHz is refused as a driver error.
    if (card_ && card_->powered() && card_->identifying() && card_clock_hz() > IDENTIFICATION_MAX_HZ)
        refuse(what + " to a card in identification (" + SdCard::state_name(card_->state()) + ") at a card clock of " +
               std::to_string(card_clock_hz()) + " Hz, above 400 kHz");

    SdCard::Answer a;
    SdFault* busy = nullptr;
    if (card_ && card_->powered()) {
        // A no-answer fault keeps the command from the card entirely; it then times out like any
        // other missing answer.
        if (SdFault* f = faults_.command(SdFaultKind::no_answer, index, app)) {
            fire(*f);
            card_->lose_command();
        } else {
            a = card_->command(index, arg);
            // The busy fault matches how the card took the command (`a.app`), so an application
            // index the card does not define matches a plain-command busy fault.
            if (a.responds) busy = faults_.command(SdFaultKind::busy, index, a.app);
        }
    }
    log_.push_back(rec);
    // `at_` is the time origin for the stages scheduled below.
    at_ = clock_.now();

    // No response expected and none given: the command completes after its bits and NCR, and a
    // data line it held is released.
    if (rtype == RESP_NONE && !a.responds) {  // complete once sent
        cmd_line_ = Stage{at_ + cycles(COMMAND_BITS + NCR), 0, [this, li, data] {
                              set32(PRESENT_STATE, reg32(PRESENT_STATE) & ~PS_CMD_INHIBIT);
                              release_data_line(data);
                              raise(NIS_CMD_COMPLETE, 0);
                              log_[li].outcome = Outcome::answered;
                              note(cmd_name(log_[li].index, log_[li].app) + " arg " + hex32(log_[li].arg) + " sent");
                          }};
        return;
    }
    // An expected response that is missing (card off or absent, illegal command, fault) times out
    // after 64 cycles.
    if (!a.responds) {
        cmd_line_ = Stage{at_ + cycles(COMMAND_BITS + NO_ANSWER_CYCLES), 0, [this, li, data, rtype] {
                              release_data_line(data || rtype == RESP_BUSY);  // the command line stays inhibited
                              raise(0, EIS_CMD_TIMEOUT);
                              log_[li].outcome = Outcome::no_answer;
                              log_[li].error = EIS_CMD_TIMEOUT;
                              note(cmd_name(log_[li].index, log_[li].app) + " arg " + hex32(log_[li].arg) +
                                   " -> no answer (command time-out)");
                          }};
        return;
    }
    // A response that does not fit the command word's response type is a driver error.
    if (rtype == RESP_NONE || (rtype == RESP_136) != a.long_response)
        refuse(what + ": the card answers with a " + (a.long_response ? "136" : "48") +
               "-bit response, which the command word's response type " + std::to_string(rtype) + " does not take");
    // Refused only when the card starts a data phase that the command word does not announce; the
    // reverse case is the refused-address path below.
    if ((a.data != SdCard::Answer::Data::none) != data && a.data != SdCard::Answer::Data::none)
        refuse(what + ": the card starts a data phase, which the command word does not announce");
    if (data && a.data != SdCard::Answer::Data::none && (a.data == SdCard::Answer::Data::write) != rec.write)
        refuse(what + ": Transfer Mode " + hex32(tm) + " moves data the other way than the command");
    // The log records how the card took the command, which may differ from the pending prefix.
    log_[li].app = a.app;

    // Command bits, NCR, then a response of 136 or 48 bits.
    const u64 length = COMMAND_BITS + NCR + (a.long_response ? 136 : 48);
    cmd_line_ = Stage{at_ + cycles(length), 0, [this, li, a, data, rtype, blocks, tm, busy] {
                          // A long response fills all four response words; a short one only the
                          // first, leaving the others as they were.
                          if (a.long_response)
                              for (unsigned i = 0; i < 4; ++i) set32(RESPONSE + 4 * i, a.r[i]);
                          else
                              set32(RESPONSE, a.r[0]);
                          Command& c = log_[li];
                          c.outcome = Outcome::answered;
                          c.response = {reg32(RESPONSE), reg32(RESPONSE + 4), reg32(RESPONSE + 8), reg32(RESPONSE + 12)};
                          note(cmd_name(c.index, c.app) + " arg " + hex32(c.arg) + " -> " + hex32(c.response[0]) +
                               (a.long_response ? " " + hex32(c.response[1]) + " " + hex32(c.response[2]) + " " +
                                                      hex32(c.response[3])
                                                : ""));
                          set32(PRESENT_STATE, reg32(PRESENT_STATE) & ~PS_CMD_INHIBIT);
                          raise(NIS_CMD_COMPLETE, 0);
                          // A busy fault's time runs from the end of the response.
                          u64 fault_ps = 0;
                          if (busy) {
                              fire(*busy);
                              fault_ps = busy->ms * PS_PER_MS;
                          }
                          if (data && a.data != SdCard::Answer::Data::none) {
                              Transfer t{};
                              t.log_index = li;
                              t.write = a.data == SdCard::Answer::Data::write;
                              t.blocks = blocks;
                              // Blocks beyond those the card has run into a data time-out in
                              // `next_segment`.
                              t.valid = std::min(blocks, a.valid_blocks);
                              t.sector = a.first_sector;
                              t.multi = a.multi;
                              t.auto_cmd12 = a.multi && (tm & TM_AUTO_CMD12);
                              t.ext_csd = a.ext_csd;
                              t.addr = c.dma_addr;
                              t.busy_fault_ps = fault_ps;
                              start_data(t);
                          } else if (data) {
                              // The card refused the address: it sends or takes no data.
                              log_[li].transfer = ++transfers_;
                              dat_line_.push_back(Stage{at_ + data_timeout_ps(), 1, [this, li] {
                                                            raise(0, EIS_DATA_TIMEOUT);
                                                            log_[li].error = EIS_DATA_TIMEOUT;
                                                            note("data time-out: the card refused the address");
                                                        }});
                          } else if (rtype == RESP_BUSY) {
                              // Uses the longer of the card's busy and the fault's, with at least
                              // 8 cycles when the card signals busy and 2 when it does not.
                              hold_busy(std::max(a.busy ? a.busy_ps : 0, fault_ps), a.busy ? BUSY_CYCLES : 2, 1,
                                        [this](u16 error) {
                                            if (error) {
                                                raise(0, error);  // the data line stays inhibited
                                                return;
                                            }
                                            // The data line is freed only when no transfer has
                                            // taken it since.
                                            if (!xfer_) set32(PRESENT_STATE, reg32(PRESENT_STATE) & ~PS_DAT_INHIBIT);
                                            raise(NIS_XFER_COMPLETE, 0);
                                        });
                          } else if (fault_ps && card_) {
                              // A fault on a command without busy still keeps the card
                              // programming, with no signal the host would wait for.
                              card_->program(at_ + fault_ps);  // no busy signal the host would wait for
                          }
                      }};
}

// A command that ended without a data phase or busy frees the data line when it held it and nothing else (a
// busy signal or transfer still running) does.
void SdHost::release_data_line(bool held) {
    if (held && !xfer_ && dat_line_.empty()) set32(PRESENT_STATE, reg32(PRESENT_STATE) & ~PS_DAT_INHIBIT);
}

// The card holds DAT0 low from `at_` for `busy_ps` (at least `min_cycles` card cycles) and programs meanwhile;
// `done` gets 0 at the end of the busy, or a data time-out when the busy outlasts the host's data time-out.
void SdHost::hold_busy(u64 busy_ps, u64 min_cycles, unsigned min_reads, std::function<void(u16)> done) {
    // Even with no busy time, the stage ends after at least `min_cycles` card cycles.
    const u64 end = at_ + std::max(busy_ps, cycles(min_cycles));
    // The card programs until the busy ends, from the same origin `at_`.
    if (busy_ps && card_) card_->program(at_ + busy_ps);
    // A busy longer than the host's data time-out ends in a time-out at that limit, and the data
    // line stays inhibited.
    if (busy_ps > data_timeout_ps()) {
        dat_line_.push_back(Stage{at_ + data_timeout_ps(), min_reads, [this, done] {
                                      note("data time-out: the card's busy outlasts the host's data time-out");
                                      done(EIS_DATA_TIMEOUT);
                                  }});
        return;
    }
    Stage s{end, min_reads, [done] { done(0); }};
    s.shows = SHOWS_PS | SHOWS_NIS;  // the end of a busy: data line free, transfer complete
    dat_line_.push_back(std::move(s));
}

// ---- Data

void SdHost::start_data(Transfer t) {
    // The fault is looked up with the number this transfer is about to take.
    t.fault = faults_.transfer(transfers_ + 1, card_clock_hz());
    // A width or clock mismatch does not stop the transfer: its first block fails its CRC in
    // `next_segment`.
    if (card_->bus_width() != bus_width())
        t.line_error = "the host samples " + std::to_string(bus_width()) + " data lines, the card drives " +
                       std::to_string(card_->bus_width());
    else if (card_->max_data_hz() && card_clock_hz() > card_->max_data_hz())
        t.line_error = "a card clock of " + std::to_string(card_clock_hz()) + " Hz, above the card's " +
                       std::to_string(card_->max_data_hz()) + " Hz";
    log_[t.log_index].transfer = ++transfers_;
    xfer_ = t;
    // A data-stall transfer stays in `xfer_` with the data line held, so only a data-line or full
    // reset clears it.
    if (t.fault && t.fault->kind == SdFaultKind::data_stall) {
        fire(*t.fault);  // nothing more happens until a data-line or full reset
        return;
    }
    next_segment();
}

void SdHost::next_segment() {
    Transfer& t = *xfer_;
    // With four lines a block takes 512 * 8 / 4 + 26 = 1050 card cycles.
    const u64 block_cycles = BLOCK * 8 / bus_width() + 26;  // data, CRC, start and end bits, gap
    if (t.fault) {
        SdFault* f = t.fault;
        // crc and crc_above fail after one block time; data_timeout waits the full time-out.
        bool crc = f->kind != SdFaultKind::data_timeout;
        dat_line_.push_back(Stage{at_ + (crc ? cycles(block_cycles) : data_timeout_ps()), 1, [this, f, crc] {
                                      fire(*f);
                                      end_transfer(crc ? EIS_DATA_CRC : EIS_DATA_TIMEOUT);
                                  }});
        return;
    }
    if (!t.line_error.empty()) {  // what arrives fails its CRC: the card refuses a write, the host a read
        dat_line_.push_back(Stage{at_ + cycles(block_cycles), 1, [this] {
                                      note("data CRC error: " + xfer_->line_error);
                                      end_transfer(EIS_DATA_CRC);
                                  }});
        return;
    }
    // All blocks the card has were moved but the host asked for more: a data time-out follows.
    if (t.done >= t.valid) {  // the card has no more blocks for this transfer
        dat_line_.push_back(Stage{at_ + data_timeout_ps(), 1, [this] {
                                      note("data time-out: the transfer runs past the end of the card");
                                      end_transfer(EIS_DATA_TIMEOUT);
                                  }});
        return;
    }
    const u32 boundary = 4096u << ((reg16(BLOCK_SIZE) >> 12) & 7);
    // Blocks up to the next boundary, rounded up: with a 4096-byte boundary and address 0x1200
    // that is (4096 - 512 + 511) / 512 = 7 blocks, ending at 0x2000.
    const u32 to_boundary = (boundary - t.addr % boundary + BLOCK - 1) / BLOCK;
    // A segment is the smallest of the blocks still asked for, the blocks the card still has, and
    // the blocks up to the boundary.
    const u32 n = std::min({t.blocks - t.done, t.valid - t.done, to_boundary});
    // The whole segment moves in one stage, applied after n block times.
    dat_line_.push_back(Stage{at_ + cycles(n * block_cycles), 1, [this, n, boundary] {
                                  Transfer& x = *xfer_;
                                  std::vector<u8> buf(u64{n} * BLOCK);
                                  if (x.write) {
                                      // A write reads all n blocks from guest memory before
                                      // handing them to the card one by one.
                                      dma_read(x.addr, buf.data(), buf.size());
                                      for (u32 i = 0; i < n; ++i) card_->write_block(x.sector + x.done + i, buf.data() + i * BLOCK);
                                  } else {
                                      for (u32 i = 0; i < n; ++i) {
                                          // Each block of an EXT_CSD read is a copy of the same
                                          // 512 bytes.
                                          if (x.ext_csd)
                                              card_->ext_csd_block(buf.data() + i * BLOCK);
                                          else
                                              card_->read_block(x.sector + x.done + i, buf.data() + i * BLOCK);
                                      }
                                      dma_write(x.addr, buf.data(), buf.size());
                                  }
                                  note(std::string(x.write ? "wrote " : "read ") + std::to_string(n) + " blocks " +
                                       (x.ext_csd ? "(EXT_CSD)" : "at sector " + std::to_string(x.sector + x.done)) +
                                       " with memory at " + hex32(x.addr));
                                  x.addr += n * BLOCK;
                                  x.done += n;
                                  // The transfer ends when every asked-for block has moved.
                                  if (x.done == x.blocks) {
                                      finish_transfer();
                                  } else if (x.done < x.valid && x.addr % boundary == 0) {
                                      // SDMA_ADDR shows where the transfer resumes; writing its
                                      // top byte continues it.
                                      set32(SDMA_ADDR, x.addr);
                                      paused_ = true;
                                      ++pauses_;
                                      note("SDMA paused at the boundary " + hex32(x.addr));
                                      raise(NIS_DMA, 0);
                                  } else {
                                      next_segment();
                                  }
                              }});
}

void SdHost::finish_transfer() {
    Transfer& t = *xfer_;
    const u64 fault_ps = t.busy_fault_ps;
    if (!t.multi) {
        // For a single block the card returns to tran here and reports how long it programs after
        // a write.
        u64 busy = card_->data_done();
        if (t.write) {
            hold_busy(std::max(busy, fault_ps), BUSY_CYCLES, 0, [this](u16 error) { end_transfer(error); });
            return;
        }
        // After a read a busy fault has no busy signal, so the card just programs from now.
        if (fault_ps) card_->program(at_ + fault_ps);
        dat_line_.push_back(Stage{at_, 0, [this] { end_transfer(0); }});
        return;
    }
    // Transfer complete comes at once, and the card stays in data or rcv until the driver sends
    // CMD12.
    if (!t.auto_cmd12) {  // the card goes on until the driver stops it
        dat_line_.push_back(Stage{at_, 0, [this] { end_transfer(0); }});
        return;
    }
    const bool write = t.write;
    // The automatic CMD12 goes out after the last block and completes after its bits, NCR and a
    // 48-bit response.
    dat_line_.push_back(Stage{at_ + cycles(COMMAND_BITS + NCR + 48), 0, [this, write, fault_ps] {
                                  SdCard::Answer a = card_->stop_transmission();
                                  // The auto CMD12 response goes into the top response word; the
                                  // other words keep the data command's response.
                                  set32(RESPONSE + 12, a.r[0]);
                                  Command c{};
                                  c.host = index_;
                                  c.time_ps = at_;
                                  // Logged as CMD12 with response type 3 (busy), like a
                                  // driver-issued stop.
                                  c.word = 0x0c1b;
                                  c.index = 12;
                                  c.auto_cmd12 = true;
                                  c.outcome = a.responds ? Outcome::answered : Outcome::no_answer;
                                  c.response = {0, 0, 0, a.r[0]};
                                  c.card_clock_hz = card_clock_hz();
                                  log_.push_back(c);
                                  note("auto CMD12 -> " + hex32(a.r[0]));
                                  if (!write && fault_ps) card_->program(at_ + fault_ps);
                                  // Only a write ends in busy; a read's stop waits 2 cycles.
                                  hold_busy(write ? std::max(a.busy_ps, fault_ps) : 0, write ? BUSY_CYCLES : 2, 0,
                                            [this](u16 error) { end_transfer(error); });
                              }});
}

void SdHost::end_transfer(u16 error) {
    Transfer& t = *xfer_;
    Command& c = log_[t.log_index];
    if (error) {
        c.error = error;
        // On an error a single-block transfer is ended on the card; a multi-block one stays until
        // CMD12 or CMD0.
        if (!t.multi) card_->data_done();
        raise(0, error);  // the DMA stops; the data line stays inhibited until a data-line reset
    } else {
        c.completed = true;
        set32(PRESENT_STATE, reg32(PRESENT_STATE) & ~PS_DAT_INHIBIT);
        raise(NIS_XFER_COMPLETE, 0);
    }
    // The transfer is cleared even on error, but the data line stays inhibited, so the next data
    // command is refused until a data-line reset.
    xfer_.reset();
}

}  // namespace sim
