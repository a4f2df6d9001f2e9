// Rct: the reset and clock controller at 0x70170000. Its free-running counter counts the 24 MHz reference
// clock on the virtual clock. The core clock it gives is 216 MHz at power-on (APB: half of it).
#pragma once

#include "sim/bus.h"

namespace sim {

class Rct : public RegDevice<Rct> {
public:
    static constexpr u32 BASE = 0x70170000;
    static constexpr u32 FREE_COUNTER = 0x254;
    static constexpr u32 CLK_SOURCE_SELECT = 0x2dc;
    static constexpr u64 REF_HZ = 24000000;

    explicit Rct(VirtualClock& clock);
    const char* name() const override { return "rct"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

    u64 core_hz() const { return 216000000; }
    u64 apb_hz() const { return core_hz() / 2; }
    u64 uart_hz() const { return 24000000; }

private:
    static const std::vector<RegDef<Rct>> map;
    u32 read_counter(const RegDef<Rct>&);

    VirtualClock& clock_;
};

}  // namespace sim
