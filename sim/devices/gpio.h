// GpioBank: one bank of 32 pins (data, direction, hardware function select, mask, enable), and GpioCtrl, the
// pin control block's twelve words. Gpio bundles the four banks and answers per-pin questions, such as whether
// a pin is a software output driven high, which the NAND chips consult for their write-enable line.
#pragma once

#include <array>
#include <memory>

#include "sim/bus.h"

namespace sim {

class GpioBank : public RegDevice<GpioBank> {
public:
    GpioBank(int index, u32 base);
    const char* name() const override { return name_; }
    u32 base() const override { return base_; }
    u32 size() const override { return 0x1000; }

    static constexpr u32 DATA = 0x00, DIR = 0x04, AFSEL = 0x18, MASK = 0x28, ENABLE = 0x2c;

private:
    static const std::vector<RegDef<GpioBank>> map;
    char name_[8];
    u32 base_;
};

class GpioCtrl : public RegDevice<GpioCtrl> {
public:
    static constexpr u32 BASE = 0x7000d000;
    GpioCtrl();
    const char* name() const override { return "gpioctrl"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

private:
    static const std::vector<RegDef<GpioCtrl>> map;
};

class Gpio {
public:
    static constexpr std::array<u32, 4> BANK_BASE = {0x70009000, 0x7000a000, 0x7000e000, 0x7001e000};

    Gpio();
    void attach(Bus& bus);

    GpioBank& bank(int i) { return *banks_[i]; }
    const GpioBank& bank(int i) const { return *banks_[i]; }
    GpioCtrl& ctrl() { return ctrl_; }

    bool data(u32 pin) const { return bit(pin, GpioBank::DATA); }
    bool hw_function(u32 pin) const { return bit(pin, GpioBank::AFSEL); }
    // A software-controlled output whose data bit is set: the pin is driven high.
    bool driven_high(u32 pin) const {
        return !bit(pin, GpioBank::AFSEL) && bit(pin, GpioBank::DIR) && bit(pin, GpioBank::DATA);
    }

private:
    bool bit(u32 pin, u32 reg) const { return (banks_[pin / 32]->reg(reg) >> (pin % 32)) & 1; }
    std::array<std::unique_ptr<GpioBank>, 4> banks_;
    GpioCtrl ctrl_;
};

}  // namespace sim
