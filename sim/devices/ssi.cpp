/*
 * Models the serial controller as a frame shifter that advances lazily with the virtual clock.
 * Writes to DATA fill the transmit deque. start_next pops a word, and launch records one Frame
 * with its end time. catch_up runs before every register access: it completes each frame whose end
 * has passed and starts the next at that end. complete hands the sent word to the SpiDevice of the
 * frame's chip select, takes its scripted answer into the receive deque, and applies the injected
 * faults by frame number. Status reads go through polled, whose set of seen (register, value)
 * pairs is cleared on each change of state, so a repeated read moves the clock to the end of the
 * frame on the line.
 */
#include "sim/devices/ssi.h"

namespace sim {

namespace {

// Values of the frame format field, CTRL0 bits 4-5; 0 is the SPI format, and the SSP format adds
// one clock per frame in launch.
constexpr u32 FMT_SSP = 1, FMT_MICROWIRE = 2;
constexpr u32 TMOD_TX_RX = 0, TMOD_TX = 1, TMOD_RX = 2;
// MW_CTRL bits, read by start_next only in the Microwire format.
constexpr u32 MW_SEQUENTIAL = 1u << 0, MW_TRANSMIT = 1u << 1;
// End time of a frame without a serial clock; polled never moves the clock to it.
constexpr u64 NEVER = ~u64{0};

// Keeps the lowest `bits` bits, where bits is 1 to 16 here; for example low_bits(0x1234, 8) is
// 0x34.
u16 low_bits(u32 v, u32 bits) { return static_cast<u16>(v & ((1u << bits) - 1)); }

}  // namespace

// Each call consumes one scripted word; once the script is spent, every answer is idle.
u16 SpiDevice::answer() {
    if (script.empty()) return idle;
    u16 v = script.front();
    script.pop_front();
    return v;
}

// clang-format off
const std::vector<RegDef<Ssi>> Ssi::map = {
    // offset       name           widths reset read                    write
    {CTRL0,       "CTRL0",       W32,   0,    nullptr,                &Ssi::write_config},
    {CTRL1,       "CTRL1",       W32,   0,    nullptr,                &Ssi::write_config},
    {ENABLE,      "ENABLE",      W32,   0,    nullptr,                &Ssi::write_enable},
    {MW_CTRL,     "MW_CTRL",     W32,   0,    nullptr,                &Ssi::write_config},
    {SLAVE_EN,    "SLAVE_EN",    W32,   0,    nullptr,                &Ssi::write_slave_en},
    {BAUD,        "BAUD",        W32,   0,    nullptr,                &Ssi::write_config},
    {SEND_THRESH, "SEND_THRESH", W32,   0,    nullptr,                &Ssi::write_config},
    {RECV_THRESH, "RECV_THRESH", W32,   0,    nullptr,                &Ssi::write_config},
    {SEND_LEVEL,  "SEND_LEVEL",  W32,   0,    &Ssi::read_send_level,  nullptr, true},
    {RECV_LEVEL,  "RECV_LEVEL",  W32,   0,    &Ssi::read_recv_level,  nullptr, true},
    {STATUS,      "STATUS",      W32,   0,    &Ssi::read_status,      nullptr, true},
    {IRQ_MASK,    "IRQ_MASK",    W32,   0,    nullptr,                &Ssi::write_config},
    {IRQ_STATUS,  "IRQ_STATUS",  W32,   0,    &Ssi::read_irq_status,  nullptr, true},
    {IRQ_CLEAR,   "IRQ_CLEAR",   W32,   0,    &Ssi::read_irq_clear,   nullptr, true},
    {DATA,        "DATA",        W32,   0,    &Ssi::read_data,        &Ssi::write_data},
};
// clang-format on

Ssi::Ssi(VirtualClock& clock, std::function<u64()> ssi_hz, std::function<bool(unsigned)> cs_pin_ready,
         std::function<void(const std::string&)> note)
    : RegDevice(map),
      clock_(clock),
      ssi_hz_(std::move(ssi_hz)),
      cs_pin_ready_(std::move(cs_pin_ready)),
      note_(std::move(note)) {}

u32 Ssi::read(u32 off, unsigned size, const char*& reg) {
    // Completes the frames that have ended by now first, so the read sees their results.
    catch_up();
    return RegDevice::read(off, size, reg);
}

void Ssi::write(u32 off, unsigned size, u32 value, const char*& reg) {
    catch_up();
    RegDevice::write(off, size, value, reg);
    // The write may change what a status register returns, so the remembered polls are dropped.
    polls_.clear();
}

std::optional<u64> Ssi::frame_time(u32 bits) const {
    u64 hz = ssi_hz_();
    // BAUD bit 0 is masked off: BAUD 5 gives divider 4, so an 8-clock frame takes 32 ticks of the
    // SSI clock.
    u64 div = reg(BAUD) & 0xfffe;
    // BAUD 0 or 1, or an SSI clock of 0, gives no serial clock.
    if (!hz || !div) return std::nullopt;
    return VirtualClock::time_of_tick(u64{bits} * div, hz);
}

int Ssi::chip_select() const {
    // Only a SLAVE_EN with exactly one bit set gives an index: 0x4 gives 2, while 0 or 0x6 give
    // -1.
    u32 s = selected();
    for (unsigned cs = 0; cs < CHIP_SELECTS; ++cs)
        if (s == 1u << cs) return static_cast<int>(cs);
    return -1;
}

// ---- the shifter ----

void Ssi::catch_up() {
    bool changed = false;
    // Several frames may have ended before now. Each next frame starts at the previous frame's end
    // rather than at now, so the timing does not depend on when the model is looked at.
    while (shifting_ && shifting_->end <= clock_.now()) {
        Frame f = *shifting_;
        // Cleared before start_next, which refuses to start anything while shifting_ holds a
        // frame.
        shifting_.reset();
        complete(f);
        start_next(f.end);
        changed = true;
    }
    if (changed) polls_.clear();
}

void Ssi::launch(u64 t, u32 bits, bool sends, u16 out, bool receives, bool answers) {
    // An 8-bit frame in the SSP format takes 9 clocks, its frame pulse included.
    u32 clocks = bits + (frame_format() == FMT_SSP ? 1 : 0);
    std::optional<u64> d = frame_time(clocks);
    // start_next launches only with one chip select selected, so the cast never sees -1. The chip
    // select is kept so the frame completes at the device it began on.
    shifting_ = Frame{d ? t + *d : NEVER, static_cast<unsigned>(chip_select()), bits, sends, out, receives, answers};
}

void Ssi::start_next(u64 t) {
    int cs = chip_select();
    // Nothing starts while a frame shifts, after a stall or short-end fault, while the controller
    // is disabled, or without exactly one chip select.
    if (shifting_ || stalled_ || ended_ || !enabled() || cs < 0) return;
    if (rx_pending_ == 0 && tx_.empty()) return;
    // Both faults compare frame_no_, the frames ended since the selection, so stall_at 2 stops
    // before the third frame; the stall is checked first.
    if (faults_.stall_at && frame_no_ >= *faults_.stall_at) {
        stalled_ = true;
        note_("ssi: fault: the controller stalls before frame " + std::to_string(frame_no_) + " and stays busy");
        return;
    }
    if (faults_.end_at && frame_no_ >= *faults_.end_at) {
        ended_ = true;
        note_("ssi: fault: the transfer ends short before frame " + std::to_string(frame_no_));
        return;
    }
    const u32 fmt = frame_format();
    if (fmt > FMT_MICROWIRE) throw ModelError("ssi: frame format 3 in CTRL0, which the controller does not have");
    // Receive-only frames still owed come before the transmit FIFO; they send nothing and take the
    // answer.
    if (rx_pending_ > 0) {
        --rx_pending_;
        launch(t, data_bits(), false, 0, true, true);
        return;
    }
    u16 w = tx_.front();
    tx_.pop_front();
    if (fmt == FMT_MICROWIRE) {
        u32 mw = reg(MW_CTRL);
        if (mw & MW_TRANSMIT) {
            launch(t, data_bits(), true, low_bits(w, data_bits()), false, false);
        } else {
            // Sequential mode expects CTRL1 bits 0-15 plus one data frames (CTRL1 3 gives 4);
            // otherwise it expects one. The control word itself sends and takes no answer.
            rx_pending_ = (mw & MW_SEQUENTIAL) ? (reg(CTRL1) & 0xffff) + 1 : 1;
            launch(t, control_bits(), true, low_bits(w, control_bits()), false, false);
        }
        return;
    }
    switch ((ctrl0() >> 8) & 3) {
        case TMOD_TX_RX: launch(t, data_bits(), true, low_bits(w, data_bits()), true, true); return;
        // Transmit-only mode still advances the device's script; the answer is dropped.
        case TMOD_TX: launch(t, data_bits(), true, low_bits(w, data_bits()), false, true); return;
        case TMOD_RX:
            // The frame written only starts the receive.
            rx_pending_ = (reg(CTRL1) & 0xffff) + 1;
            // rx_pending_ is now at least 1, so this call launches the first receive frame at once
            // through the branch above.
            start_next(t);
            return;
        default: throw ModelError("ssi: transfer mode 3 in CTRL0, which the model does not have");
    }
}

void Ssi::complete(const Frame& f) {
    SpiDevice& dev = devices_[f.cs];
    if (f.sends) dev.received.push_back(f.out);
    if (f.answers) {
        // frame_no_ has not yet counted this frame, so silent_from 0 silences the first frame.
        const bool silent = dev.silent_from && frame_no_ >= *dev.silent_from;
        // Noted once per selection; stop_transfer resets silence_noted_.
        if (silent && !silence_noted_) {
            silence_noted_ = true;
            note_("ssi: fault: the device on chip select " + std::to_string(f.cs) + " does not answer from frame " +
                  std::to_string(frame_no_) + "; the idle level comes in");
        }
        // A silent device gives idle without consuming its script; either answer is cut to the
        // frame's bits.
        u16 in = low_bits(silent ? dev.idle : dev.answer(), f.bits);
        if (f.receives) {
            // An injected overrun loses the answer even when the receive FIFO has room.
            if (faults_.overrun_at && *faults_.overrun_at == frame_no_) {
                note_("ssi: fault: receive overrun at frame " + std::to_string(frame_no_));
                raw_ |= IRQ_RX_OVERRUN;
            } else if (rx_.size() == FIFO_DEPTH) {
                raw_ |= IRQ_RX_OVERRUN;
            } else {
                rx_.push_back(in);
            }
        }
    }
    // Raised as the frame ends, whatever the frame sent or received.
    if (faults_.transmit_error_at && *faults_.transmit_error_at == frame_no_) {
        note_("ssi: fault: transmit error at frame " + std::to_string(frame_no_));
        raw_ |= IRQ_TX_ERROR;
    }
    ++frame_no_;
}

void Ssi::stop_transfer() {
    // The frame on the line is dropped without completing. The FIFOs, frame_no_ and the raw bits
    // are left to the callers.
    shifting_.reset();
    rx_pending_ = 0;
    stalled_ = false;
    ended_ = false;
    silence_noted_ = false;
}

u32 Ssi::polled(u32 off, u32 value) {
    // insert reports false when this register has already returned this value since the last
    // change; a first read only records the pair.
    bool repeated = !polls_.insert({off, value}).second;
    // Moving the clock lets the next access's catch_up complete the frame; this read still returns
    // the value taken before the move.
    if (repeated && shifting_ && shifting_->end != NEVER) clock_.advance_to(shifting_->end);
    return value;
}

// ---- registers ----

void Ssi::write_config(const RegDef<Ssi>& d, u32 v) {
    if (enabled()) throw ModelError(std::string("ssi: ") + d.name + " written while the controller is enabled");
    stored(d) = v;
}

void Ssi::write_enable(const RegDef<Ssi>& d, u32 v) {
    // Only bit 0 is kept.
    stored(d) = v & 1;
    // Disabling drops the frame on the line, both FIFOs and the stall and short-end faults;
    // enabling starts any pending frame.
    if (!(v & 1)) {
        stop_transfer();
        tx_.clear();
        rx_.clear();
    } else {
        start_next(clock_.now());
    }
}

void Ssi::write_slave_en(const RegDef<Ssi>& d, u32 v) {
    // Bits above chip select 7 are rejected; 0, which deselects, passes every check.
    if (v & ~((1u << CHIP_SELECTS) - 1)) throw ModelError("ssi: SLAVE_EN " + hex32(v) + " names no chip select");
    // v & (v - 1) clears the lowest set bit, so it is nonzero when two bits are set: 0x6 & 0x5 is
    // 0x4.
    if (v & (v - 1)) throw ModelError("ssi: SLAVE_EN " + hex32(v) + " selects more than one chip select");
    for (unsigned cs = 0; cs < CHIP_SELECTS; ++cs)
        if (v == 1u << cs && !cs_pin_ready_(cs))
            throw ModelError("ssi: chip select " + std::to_string(cs) +
                             " selected while its pin is not at its hardware function");
    // Rewriting the same selection leaves the transfer and the frame numbering alone.
    if (v == stored(d)) return;
    stop_transfer();  // a frame on the line is cut off and never reaches the device
    stored(d) = v;
    // Fault frame numbers count from this new selection.
    frame_no_ = 0;
    start_next(clock_.now());
}

void Ssi::write_data(const RegDef<Ssi>&, u32 v) {
    if (!enabled()) throw ModelError("ssi: frame written to DATA while the controller is disabled");
    if (tx_.size() >= FIFO_DEPTH) throw ModelError("ssi: frame written to the full transmit FIFO");
    // Only the low 16 bits of the word are kept.
    tx_.push_back(static_cast<u16>(v));
    start_next(clock_.now());
}

u32 Ssi::read_send_level(const RegDef<Ssi>& d) { return polled(d.offset, static_cast<u32>(tx_.size())); }

u32 Ssi::read_recv_level(const RegDef<Ssi>& d) { return polled(d.offset, static_cast<u32>(rx_.size())); }

u32 Ssi::read_status(const RegDef<Ssi>& d) {
    // A transfer ended short reads as not busy, while a stalled one stays busy.
    u32 v = (shifting_ || stalled_ ? STATUS_BUSY : 0) | (tx_.size() < FIFO_DEPTH ? STATUS_TX_NOT_FULL : 0) |
            (rx_.empty() ? 0 : STATUS_RX_NOT_EMPTY);
    return polled(d.offset, v);
}

u32 Ssi::read_irq_status(const RegDef<Ssi>& d) { return polled(d.offset, raw_ & reg(IRQ_MASK)); }

u32 Ssi::read_irq_clear(const RegDef<Ssi>&) {
    // Unlike IRQ_STATUS, the raw bits are returned unmasked; clearing them changes state, so the
    // polls are forgotten.
    u32 v = raw_;
    raw_ = 0;
    polls_.clear();
    return v;
}

u32 Ssi::read_data(const RegDef<Ssi>&) {
    // Popping a frame or flagging an underflow changes state, so the polls are forgotten.
    polls_.clear();
    if (rx_.empty()) {
        ++underflows_;
        raw_ |= IRQ_RX_UNDERFLOW;
        return 0;
    }
    u16 v = rx_.front();
    rx_.pop_front();
    return v;
}

}  // namespace sim
