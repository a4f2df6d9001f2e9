#include "sim/devices/rct.h"

namespace sim {

// clang-format off
const std::vector<RegDef<Rct>> Rct::map = {
    // offset      name               widths reset read                write
    {FREE_COUNTER,      "FREE_COUNTER",      W32, 0, &Rct::read_counter, nullptr, true},
    {CLK_SOURCE_SELECT, "CLK_SOURCE_SELECT", W32, 0, nullptr,            nullptr},
};
// clang-format on

Rct::Rct(VirtualClock& clock) : RegDevice(map), clock_(clock) {}

u32 Rct::read_counter(const RegDef<Rct>&) {
    return static_cast<u32>(VirtualClock::ticks_at(clock_.now(), REF_HZ));
}

}  // namespace sim
