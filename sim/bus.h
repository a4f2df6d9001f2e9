// bus: the device side of the board. One dispatcher serves 0x60000000-0x7fffffff; each model owns an address
// range and declares its registers as data (offset, name, widths, reset value, read and write handlers). An
// access that no model serves, a width a register does not decode, or anything a model refuses is a model
// error: it stops the run with the PC and the access.
#pragma once

#include <cstdio>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/clock.h"
#include "sim/memory_map.h"

namespace sim {

// What the programmer or the emulated hardware must never do. Thrown by models, caught at the CPU seam.
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A device that the program polls while nothing can ever change it, for longer than any of its waits: the run
// hangs. Thrown by models, caught at the CPU seam.
class DeviceHang : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Accepted access widths of a register, as a bit set of byte counts.
inline constexpr unsigned W8 = 1, W16 = 2, W32 = 4;

template <class Dev>
struct RegDef {
    u32 offset;
    const char* name;
    unsigned widths;  // W8 | W16 | W32
    u32 reset;
    u32 (Dev::*read)(const RegDef&);                // null: the stored value
    void (Dev::*write)(const RegDef&, u32 value);  // null: store the value; reads-only registers set `read_only`
    bool read_only = false;
};

// One device access, as traced.
struct Access {
    u64 time_ps;
    u32 pc;
    bool write;
    unsigned size;
    u32 addr;
    u32 value;
    std::string where;  // device.register
};

class Device {
public:
    virtual ~Device() = default;
    virtual const char* name() const = 0;
    virtual u32 base() const = 0;
    virtual u32 size() const = 0;
    // `off` is relative to base(). Returns the value; `reg` receives the register name for the trace.
    virtual u32 read(u32 off, unsigned size, const char*& reg) = 0;
    virtual void write(u32 off, unsigned size, u32 value, const char*& reg) = 0;
};

// A device whose registers are a RegDef table: storage, widths and dispatch come from the table.
template <class Dev>
class RegDevice : public Device {
public:
    u32 read(u32 off, unsigned size, const char*& reg) override {
        const RegDef<Dev>& d = find(off, size, false);
        reg = d.name;
        u32 v = d.read ? (self().*d.read)(d) : stored(d);
        return v & mask(size);
    }
    void write(u32 off, unsigned size, u32 value, const char*& reg) override {
        const RegDef<Dev>& d = find(off, size, true);
        reg = d.name;
        if (d.read_only) throw ModelError(std::string(name()) + ": write to read-only register " + d.name);
        if (d.write)
            (self().*d.write)(d, value);
        else
            stored(d) = value;
    }

    // Test access to the register storage.
    u32 reg(u32 off) const { return values_.at(index(off)); }
    void set_reg(u32 off, u32 v) { values_.at(index(off)) = v; }

protected:
    explicit RegDevice(const std::vector<RegDef<Dev>>& map) : map_(map) {
        for (const auto& d : map_) values_.push_back(d.reset);
    }
    u32& stored(const RegDef<Dev>& d) { return values_[&d - map_.data()]; }
    u32 stored(const RegDef<Dev>& d) const { return values_[&d - map_.data()]; }

private:
    static u32 mask(unsigned size) { return size == 4 ? 0xffffffffu : (1u << (8 * size)) - 1; }
    Dev& self() { return static_cast<Dev&>(*this); }
    size_t index(u32 off) const {
        for (size_t i = 0; i < map_.size(); ++i)
            if (map_[i].offset == off) return i;
        throw std::out_of_range("no register at offset " + hex32(off));
    }
    const RegDef<Dev>& find(u32 off, unsigned size, bool write) const {
        for (const auto& d : map_)
            if (d.offset == off) {
                if (!(d.widths & size))
                    throw ModelError(std::string(name()) + ": " + std::to_string(8 * size) + "-bit " +
                                     (write ? "write to " : "read of ") + d.name + ", which it does not decode");
                return d;
            }
        throw ModelError(std::string(name()) + ": " + (write ? "write to" : "read of") + " unmodelled offset " +
                         hex32(off));
    }

    const std::vector<RegDef<Dev>>& map_;
    std::vector<u32> values_;
};

// The dispatcher. Keeps the last accesses for hang reports, writes a trace when asked, and recognises a poll
// that can never end: the same address read with the same value, with no other access between, many times over.
class Bus {
public:
    explicit Bus(VirtualClock& clock) : clock_(clock) {}

    void attach(Device& d) { devices_.push_back(&d); }
    void set_trace(std::FILE* f) { trace_ = f; }
    void set_idle_poll_limit(u64 n) { idle_poll_limit_ = n; }
    void set_pc_source(std::function<u32()> pc) { pc_ = std::move(pc); }

    u32 read(u32 addr, unsigned size);
    void write(u32 addr, unsigned size, u32 value);

    // Record an event (an injected fault, a model note) in the trace.
    void note(const std::string& what);

    const std::deque<Access>& recent() const { return recent_; }
    // Keeps every access from now on (tests check register sequences with it).
    void start_log() { logging_ = true; log_.clear(); }
    const std::vector<Access>& log() const { return log_; }
    u64 access_count() const { return accesses_; }
    bool idle_poll_exceeded() const { return idle_polls_ > idle_poll_limit_; }
    std::string describe_recent() const;

private:
    Device& device_at(u32 addr, unsigned size, bool write);
    void record(bool write, unsigned size, u32 addr, u32 value, const Device& d, const char* reg);

    VirtualClock& clock_;
    std::vector<Device*> devices_;
    std::FILE* trace_ = nullptr;
    std::function<u32()> pc_;
    std::deque<Access> recent_;
    u64 accesses_ = 0;
    bool logging_ = false;
    std::vector<Access> log_;
    u64 idle_polls_ = 0;
    u64 idle_poll_limit_ = 200000;
    u32 last_read_addr_ = 0;
    u32 last_read_value_ = 0;
    bool last_was_read_ = false;
};

std::string describe(const Access& a);

}  // namespace sim
