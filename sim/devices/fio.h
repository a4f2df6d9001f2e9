// Fio: the flash I/O controller at 0x60001000. Its mode register's bit 1 is random mode, set at power-on.
#pragma once

#include "sim/bus.h"

namespace sim {

class Fio : public RegDevice<Fio> {
public:
    static constexpr u32 BASE = 0x60001000;
    static constexpr u32 MODE = 0x000;
    static constexpr u32 MODE_RANDOM = 0x2;

    Fio();
    const char* name() const override { return "fio"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

private:
    static const std::vector<RegDef<Fio>> map;
};

}  // namespace sim
