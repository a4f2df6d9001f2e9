// Vic: one vectored interrupt controller (lines 0-31 at 0x60003000, 32-63 at 0x60010000). The board raises no
// interrupt; the model keeps the line configuration and counts acknowledges so tests can see what was written.
#pragma once

#include "sim/bus.h"

namespace sim {

class Vic : public RegDevice<Vic> {
public:
    static constexpr u32 VIC0_BASE = 0x60003000, VIC1_BASE = 0x60010000;
    static constexpr u32 SELECT = 0x0c, ENABLE = 0x10, ENABLE_CLR = 0x14, SENSE = 0x24, BOTH_EDGES = 0x28,
                         EVENT = 0x2c, EDGE_CLR = 0x38;

    Vic(int index, u32 base);
    const char* name() const override { return name_; }
    u32 base() const override { return base_; }
    u32 size() const override { return 0x1000; }

    u32 enabled() const { return reg(ENABLE); }
    u32 last_edge_clear() const { return last_edge_clr_; }

private:
    static const std::vector<RegDef<Vic>> map;
    u32 write_only(const RegDef<Vic>& d);
    void disable(const RegDef<Vic>&, u32 v);
    void edge_clear(const RegDef<Vic>&, u32 v);

    char name_[8];
    u32 base_;
    u32 last_edge_clr_ = 0;
};

}  // namespace sim
