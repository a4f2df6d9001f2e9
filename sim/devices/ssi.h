// Ssi: the synchronous serial controller (SPI master) at 0x70002000, 32-bit registers only, with a scripted SPI
// device behind each of its eight chip selects.
//
// FIFOs. A 16-frame transmit FIFO fed through DATA and a 16-frame receive FIFO read through DATA; SEND_LEVEL
// and RECV_LEVEL count the frames waiting in them (a frame being shifted has left the transmit FIFO). STATUS:
// bit 0 busy (a frame on the line, or a controller stalled by its fault), bit 1 transmit FIFO not full,
// bit 3 receive FIFO not empty. Disabling the controller (ENABLE 0) empties both FIFOs and stops any transfer.
//
// Transfers. With the controller enabled and one chip select selected (SLAVE_EN = 1 << n), frames leave the
// transmit FIFO one at a time, back to back, each taking its bits at the serial clock: the SSI clock (DIV_SSI
// of the reset and clock controller, from the APB clock) over the divider in BAUD, whose lowest bit is
// ignored; a divider of 0 or no SSI clock gives no serial clock, and the frame never ends. A data frame is
// CTRL0 bits 0-3 plus one bits long (plus one clock for the frame pulse in the SSP format); the Microwire
// control word CTRL0 bits 12-15 plus one. In the SPI and SSP formats (CTRL0 bits 4-5 = 0, 1) the transfer
// mode (bits 8-9) decides: 0 each frame goes out and the device's answer comes in; 1 frames go out, answers
// are dropped; 2 the first frame written starts the transfer without being sent, and CTRL1 + 1 frames
// (CTRL1 bits 0-15) come in. In the Microwire format (2) MW_CTRL decides: with bit 1 set (transmit) each
// frame goes out; with bit 1 clear each frame is a control word, answered by one data frame, or, with bit 0
// set (sequential), by CTRL1 + 1 data frames. MW_CTRL bit 2 is kept and not acted upon. The master drives the
// serial clock: what the device does cannot hold a frame up, and a device that does not answer leaves its data
// line at the idle level, which is what comes in.
//
// Interrupt status. Raw error bits: 1 transmit error (injected), 2 receive FIFO underflow (a read of the empty
// receive FIFO, which returns 0), 3 receive overrun (a frame arrived with the receive FIFO full, or injected).
// IRQ_STATUS shows the raw bits that IRQ_MASK enables; a read of IRQ_CLEAR returns the raw bits and clears them.
// The threshold registers are kept; the board raises no interrupt.
//
// Model errors: a frame written to a full transmit FIFO or while the controller is disabled; a configuration
// register (CTRL0, CTRL1, MW_CTRL, BAUD, the thresholds, IRQ_MASK) written while it is enabled; a chip select
// whose pin is not at its hardware function, more than one chip select, or one that does not exist; frame
// format 3 and transfer mode 3, which the model lacks.
//
// Cheap polls: a read of a status register that returns a value already read since the state last changed
// moves the clock to the end of the frame on the line, so a wait costs a few polls per frame.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/bus.h"

namespace sim {

// What sits behind one chip select: records each frame it receives, answers each data frame clocked from a
// script, and once the script is spent with `idle` (the line nobody drives).
struct SpiDevice {
    std::vector<u16> received;
    std::deque<u16> script;
    u16 idle = 0xffff;
    // Fault: from this frame of a selection on (0 is the first), the device stops answering: it still receives,
    // but leaves its data line alone, so each answer clocked in is `idle` (its script waits). The frames go on
    // shifting at the serial clock; the master cannot tell.
    std::optional<u32> silent_from;

    u16 answer();
};

// Faults of the controller, by frame of a selection (0 is the first frame after the chip select). The two that
// stop the transfer hold until the controller is deselected or disabled.
struct SsiFaults {
    std::optional<u32> transmit_error_at;  // the transmit error bit is raised as this frame ends
    std::optional<u32> overrun_at;         // this frame's answer is lost to a receive overrun
    // The controller stalls before this frame: it never completes, stays busy, and no further frame moves.
    std::optional<u32> stall_at;
    // The transfer ends short before this frame: the controller goes idle as if it had nothing more to move,
    // flags nothing, and moves no further frame (a receive comes in short).
    std::optional<u32> end_at;
};

class Ssi : public RegDevice<Ssi> {
public:
    static constexpr u32 BASE = 0x70002000;
    static constexpr u32 CTRL0 = 0x00, CTRL1 = 0x04, ENABLE = 0x08, MW_CTRL = 0x0c, SLAVE_EN = 0x10, BAUD = 0x14,
                         SEND_THRESH = 0x18, RECV_THRESH = 0x1c, SEND_LEVEL = 0x20, RECV_LEVEL = 0x24,
                         STATUS = 0x28, IRQ_MASK = 0x2c, IRQ_STATUS = 0x30, IRQ_CLEAR = 0x48, DATA = 0x60;
    static constexpr u32 STATUS_BUSY = 1u << 0, STATUS_TX_NOT_FULL = 1u << 1, STATUS_RX_NOT_EMPTY = 1u << 3;
    static constexpr u32 IRQ_TX_ERROR = 1u << 1, IRQ_RX_UNDERFLOW = 1u << 2, IRQ_RX_OVERRUN = 1u << 3;
    static constexpr size_t FIFO_DEPTH = 16;
    static constexpr unsigned CHIP_SELECTS = 8;

    // `ssi_hz`: the SSI clock now; `cs_pin_ready(n)`: chip select n's pin is at its hardware function.
    Ssi(VirtualClock& clock, std::function<u64()> ssi_hz, std::function<bool(unsigned)> cs_pin_ready,
        std::function<void(const std::string&)> note);

    const char* name() const override { return "ssi"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }
    u32 read(u32 off, unsigned size, const char*& reg) override;
    void write(u32 off, unsigned size, u32 value, const char*& reg) override;

    // Test access; each first brings the model up to the virtual clock's time.
    SpiDevice& device(unsigned cs) {
        catch_up();
        return devices_.at(cs);
    }
    SsiFaults& faults() { return faults_; }
    bool busy() {
        catch_up();
        return shifting_.has_value() || stalled_;
    }
    u32 raw_irq() {
        catch_up();
        return raw_;
    }

    bool enabled() const { return reg(ENABLE) & 1; }
    u32 selected() const { return reg(SLAVE_EN); }
    u64 underflows() const { return underflows_; }  // reads of the empty receive FIFO
    // Time one frame of `bits` takes at the serial clock as configured now; nullopt without a serial clock.
    std::optional<u64> frame_time(u32 bits) const;

private:
    static const std::vector<RegDef<Ssi>> map;

    struct Frame {
        u64 end;          // ~0: never (no serial clock)
        unsigned cs;
        u32 bits;
        bool sends;       // `out` reaches the device
        u16 out;
        bool receives;    // the device's answer goes to the receive FIFO
        bool answers;     // the device answers (also when the controller drops it)
    };

    void write_config(const RegDef<Ssi>& d, u32 v);
    void write_enable(const RegDef<Ssi>& d, u32 v);
    void write_slave_en(const RegDef<Ssi>& d, u32 v);
    void write_data(const RegDef<Ssi>& d, u32 v);
    u32 read_send_level(const RegDef<Ssi>& d);
    u32 read_recv_level(const RegDef<Ssi>& d);
    u32 read_status(const RegDef<Ssi>& d);
    u32 read_irq_status(const RegDef<Ssi>& d);
    u32 read_irq_clear(const RegDef<Ssi>& d);
    u32 read_data(const RegDef<Ssi>& d);

    void catch_up();                 // completes every frame that has ended by now
    void start_next(u64 t);          // starts the next frame at `t` when there is one and nothing shifts
    void launch(u64 t, u32 bits, bool sends, u16 out, bool receives, bool answers);
    void complete(const Frame& f);
    void stop_transfer();
    u32 polled(u32 off, u32 value);  // a status read: moves time on when it repeats
    int chip_select() const;         // the selected chip select, or -1

    u32 ctrl0() const { return reg(CTRL0); }
    u32 frame_format() const { return (ctrl0() >> 4) & 3; }
    u32 data_bits() const { return (ctrl0() & 0xf) + 1; }
    u32 control_bits() const { return ((ctrl0() >> 12) & 0xf) + 1; }

    VirtualClock& clock_;
    std::function<u64()> ssi_hz_;
    std::function<bool(unsigned)> cs_pin_ready_;
    std::function<void(const std::string&)> note_;
    std::array<SpiDevice, CHIP_SELECTS> devices_;
    SsiFaults faults_;
    std::deque<u16> tx_, rx_;
    std::optional<Frame> shifting_;
    u32 rx_pending_ = 0;  // frames still to come in without one going out
    bool stalled_ = false;  // SsiFaults::stall_at fired: busy, nothing moves
    bool ended_ = false;    // SsiFaults::end_at fired: idle, nothing moves
    bool silence_noted_ = false;
    u32 frame_no_ = 0;    // frames ended since the chip select
    u32 raw_ = 0;
    u64 underflows_ = 0;
    std::set<std::pair<u32, u32>> polls_;  // (register, value) read since the state last changed
};

}  // namespace sim
