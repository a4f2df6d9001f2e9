/*
 * Register tables for the four GPIO banks and the pin control block, and the setup that builds the
 * banks at their fixed bases and attaches them, with the control block, to the bus. Every register
 * is a plain 32-bit word that resets to 0 and has no read or write hook, so it only stores what is
 * written.
 */
#include "sim/devices/gpio.h"

#include <cstdio>

namespace sim {

// clang-format off
const std::vector<RegDef<GpioBank>> GpioBank::map = {
    // offset name      widths reset
    {DATA,   "DATA",    W32,   0, nullptr, nullptr},
    {DIR,    "DIR",     W32,   0, nullptr, nullptr},
    {AFSEL,  "AFSEL",   W32,   0, nullptr, nullptr},
    {MASK,   "MASK",    W32,   0, nullptr, nullptr},
    {ENABLE, "ENABLE",  W32,   0, nullptr, nullptr},
};

// The control block's twelve words are listed by offset only, which gives them storage and names
// in the trace without any decoding.
const std::vector<RegDef<GpioCtrl>> GpioCtrl::map = {
    {0x54, "CTRL5_ENA", W32, 0, nullptr, nullptr},
    {0x58, "CTRL5_DIR", W32, 0, nullptr, nullptr},
    {0x80, "CTRL0_ENA", W32, 0, nullptr, nullptr},
    {0x84, "CTRL1_ENA", W32, 0, nullptr, nullptr},
    {0x88, "CTRL2_ENA", W32, 0, nullptr, nullptr},
    {0x8c, "CTRL3_ENA", W32, 0, nullptr, nullptr},
    {0x90, "CTRL4_ENA", W32, 0, nullptr, nullptr},
    {0x94, "CTRL0_DIR", W32, 0, nullptr, nullptr},
    {0x98, "CTRL1_DIR", W32, 0, nullptr, nullptr},
    {0x9c, "CTRL2_DIR", W32, 0, nullptr, nullptr},
    {0xa0, "CTRL3_DIR", W32, 0, nullptr, nullptr},
    {0xa4, "CTRL4_DIR", W32, 0, nullptr, nullptr},
};
// clang-format on

GpioBank::GpioBank(int index, u32 base) : RegDevice(map), base_(base) {
    std::snprintf(name_, sizeof name_, "gpio%d", index);
}

GpioCtrl::GpioCtrl() : RegDevice(map) {}

Gpio::Gpio() {
    // Bank i gets BANK_BASE[i] and the name gpio<i>.
    for (int i = 0; i < 4; ++i) banks_[i] = std::make_unique<GpioBank>(i, BANK_BASE[i]);
}

void Gpio::attach(Bus& bus) {
    for (auto& b : banks_) bus.attach(*b);
    bus.attach(ctrl_);
}

}  // namespace sim
