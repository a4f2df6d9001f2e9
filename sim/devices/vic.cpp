/*
 * Models a controller's registers as plain stored words, except ENABLE_CLR and EDGE_CLR: a read of
 * either throws a model error, a write to ENABLE_CLR clears bits in ENABLE, and a write to
 * EDGE_CLR is only recorded.
 */
#include "sim/devices/vic.h"

#include <cstdio>

namespace sim {

// clang-format off
const std::vector<RegDef<Vic>> Vic::map = {
    // offset     name          widths reset read              write
    {SELECT,     "SELECT",      W32,   0,    nullptr,          nullptr},
    {ENABLE,     "ENABLE",      W32,   0,    nullptr,          nullptr},
    {ENABLE_CLR, "ENABLE_CLR",  W32,   0,    &Vic::write_only, &Vic::disable},
    {SENSE,      "SENSE",       W32,   0,    nullptr,          nullptr},
    {BOTH_EDGES, "BOTH_EDGES",  W32,   0,    nullptr,          nullptr},
    {EVENT,      "EVENT",       W32,   0,    nullptr,          nullptr},
    {EDGE_CLR,   "EDGE_CLR",    W32,   0,    &Vic::write_only, &Vic::edge_clear},
};
// clang-format on

Vic::Vic(int index, u32 base) : RegDevice(map), base_(base) { std::snprintf(name_, sizeof name_, "vic%d", index); }

u32 Vic::write_only(const RegDef<Vic>& d) {
    throw ModelError(std::string(name()) + ": read of write-only register " + d.name);
}

// Each set bit of v clears that bit in ENABLE: 0x0f with 0x05 written leaves 0x0a.
void Vic::disable(const RegDef<Vic>&, u32 v) { set_reg(ENABLE, reg(ENABLE) & ~v); }

// Only the latest value is kept, for last_edge_clear().
void Vic::edge_clear(const RegDef<Vic>&, u32 v) { last_edge_clr_ = v; }

}  // namespace sim
