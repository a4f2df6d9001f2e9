// Timers: the block of three down-counting timers at 0x7000b000, clocked by the APB bus clock (a change of it
// takes effect from its moment; the ticks counted before stay). Timer n has
// count, reload, match 1 and match 2 at 0x10 x (n - 1); the control word at +0x30 holds four bits per timer
// (bit 0 of a field runs it). A running count is computed from the virtual clock when read and reloads from
// `reload` after it passes 0. The board raises no interrupt.
#pragma once

#include <array>
#include <functional>

#include "sim/bus.h"

namespace sim {

class Timers : public RegDevice<Timers> {
public:
    static constexpr u32 BASE = 0x7000b000;
    static constexpr u32 CTRL = 0x30;

    Timers(VirtualClock& clock, std::function<u64()> apb_hz);
    const char* name() const override { return "timer"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

    bool running(int n) const { return (reg(CTRL) >> (4 * (n - 1))) & 1; }
    u32 count(int n);
    // The APB clock changed (apb_hz gives the new rate).
    void apb_clock_changed();

private:
    static const std::vector<RegDef<Timers>> map;
    u32 read_count(const RegDef<Timers>& d);
    void write_count(const RegDef<Timers>& d, u32 v);
    void write_ctrl(const RegDef<Timers>& d, u32 v);

    struct Run {
        u64 start_tick = 0;  // APB tick at which `start_value` was loaded
        u32 start_value = 0;
    };
    u64 apb_ticks() const;

    VirtualClock& clock_;
    std::function<u64()> apb_hz_;
    TickCounter apb_;
    std::array<Run, 3> run_{};
};

}  // namespace sim
