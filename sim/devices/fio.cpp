#include "sim/devices/fio.h"

namespace sim {

// clang-format off
const std::vector<RegDef<Fio>> Fio::map = {
    // offset name    widths reset
    {MODE,   "MODE",  W32,   MODE_RANDOM, nullptr, nullptr},
};
// clang-format on

Fio::Fio() : RegDevice(map) {}

}  // namespace sim
