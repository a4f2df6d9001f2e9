/*
 * Routes each device access to the first attached device whose window holds the address, passing
 * it the offset within that window, then records it. Reads of one address that return the same
 * value as the read just before are counted as an idle poll, and any write or differing read
 * resets the count. Each access goes to the full log when logging is on, while the trace file and
 * the short recent list take only the first reads of a poll run.
 */
#include "sim/bus.h"

#include <cinttypes>
#include <sstream>

namespace sim {

namespace {
// How many accesses describe_recent reports; the oldest is dropped from the front.
constexpr size_t RECENT_KEPT = 16;
}

std::string describe(const Access& a) {
    char b[160];
    std::snprintf(b, sizeof b, "%12.3f us  block %08x  %s%u %08x %s %08x  %s", a.time_ps / 1e6, a.pc,
                  a.write ? "W" : "R", 8 * a.size, a.addr, a.write ? "<-" : "->", a.value, a.where.c_str());
    return b;
}

// Devices are tried in attach order, so an overlapping window attached earlier wins; the unsigned
// subtraction keeps an address below the base out.
Device& Bus::device_at(u32 addr, unsigned size, bool write) {
    for (Device* d : devices_)
        if (addr >= d->base() && addr - d->base() < d->size()) return *d;
    throw ModelError(std::string(write ? "write to " : "read of ") + hex32(addr) + " (" + std::to_string(8 * size) +
                     "-bit): no device there");
}

u32 Bus::read(u32 addr, unsigned size) {
    Device& d = device_at(addr, size, false);
    const char* reg = "?";
    u32 v = d.read(addr - d.base(), size, reg);
    // Counts repeats: the first read of a run leaves 0, the second identical read makes 1, the
    // third 2.
    if (last_was_read_ && last_read_addr_ == addr && last_read_value_ == v)
        ++idle_polls_;
    else
        idle_polls_ = 0;
    last_was_read_ = true;
    last_read_addr_ = addr;
    last_read_value_ = v;
    record(false, size, addr, v, d, reg);
    return v;
}

void Bus::write(u32 addr, unsigned size, u32 value) {
    Device& d = device_at(addr, size, true);
    const char* reg = "?";
    last_was_read_ = false;
    idle_polls_ = 0;
    d.write(addr - d.base(), size, value, reg);
    record(true, size, addr, value, d, reg);
}

void Bus::record(bool write, unsigned size, u32 addr, u32 value, const Device& d, const char* reg) {
    ++accesses_;
    if (logging_)
        log_.push_back({clock_.now(), pc_ ? pc_() : 0, write, size, addr, value, std::string(d.name()) + "." + reg});
    // A long idle poll keeps only its first reads in the recent list, so a hang report shows what led to it.
    if (idle_polls_ > 2) return;
    Access a{clock_.now(), pc_ ? pc_() : 0, write, size, addr, value, std::string(d.name()) + "." + reg};
    if (trace_) std::fprintf(trace_, "%s\n", describe(a).c_str());
    recent_.push_back(std::move(a));
    if (recent_.size() > RECENT_KEPT) recent_.pop_front();
}

void Bus::note(const std::string& what) {
    if (trace_) std::fprintf(trace_, "%12.3f us  note: %s\n", clock_.now() / 1e6, what.c_str());
}

std::string Bus::describe_recent() const {
    std::ostringstream o;
    for (const Access& a : recent_) o << "  " << describe(a) << "\n";
    return o.str();
}

}  // namespace sim
