// cpu: the one seam between the CPU engine and the board. Only cpu.cpp includes the engine's header. Engine
// callbacks are trampolines into the board's CpuEvents that must not throw (the board catches and records what
// its models throw, then stops the engine).
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "sim/clock.h"

namespace sim {

class CpuEvents {
public:
    virtual ~CpuEvents() = default;
    virtual u32 mmio_read(u32 addr, unsigned size) noexcept = 0;
    virtual void mmio_write(u32 addr, unsigned size, u32 value) noexcept = 0;
    // A translated block of `bytes` bytes of code starts at `pc`.
    virtual void block(u32 pc, u32 bytes) noexcept = 0;
    // The core raised exception `kind` (an engine number, see exception_name).
    virtual void exception(u32 kind) noexcept = 0;
    // An access to an address with no memory behind it; the engine stops after it.
    virtual void unmapped(bool write, bool fetch, u32 addr, unsigned size) noexcept = 0;
    // A traced instruction is about to run (only while an instruction trace is on).
    virtual void instruction(u32 pc, u32 word) noexcept { (void)pc, (void)word; }
    // A watched instruction is about to run (see Cpu::watch_instruction).
    virtual void watched(u32 pc, u32 word) noexcept { (void)pc, (void)word; }
    // The core is about to load or store `size` bytes at virtual address `addr` in a watched range.
    virtual void memory(bool write, u32 addr, unsigned size) noexcept { (void)write, (void)addr, (void)size; }
};

enum class CpuReg { r0, r1, r2, r3, r4, r5, r6, r7, r8, r9, r10, r11, r12, sp, lr, pc, cpsr, spsr };

inline constexpr u32 EXC_UNDEF = 1, EXC_SWI = 2, EXC_PREFETCH_ABORT = 3, EXC_DATA_ABORT = 4, EXC_IRQ = 5,
                     EXC_FIQ = 6, EXC_BKPT = 7;
const char* exception_name(u32 kind);

// The emulated CPU cannot be made: the engine refused it or its memory (too little address space, say).
class CpuError : public std::runtime_error {
public:
    explicit CpuError(const std::string& cause) : std::runtime_error("the emulated CPU cannot be made: " + cause) {}
};

class Cpu {
public:
    // Makes the engine; throws CpuError when it cannot. The engine allocates its translator buffer when it is
    // first used and, when it cannot, ends the process itself (status 1, with a line of its own on standard
    // error) instead of returning an error. With `probe_first` it is made first in a child process, as this one
    // stands, and a child that could not make it is a CpuError here, with the engine's words: call it so before
    // the process holds a lock, which the child would share while it lives.
    explicit Cpu(bool probe_first = false);
    ~Cpu();
    Cpu(Cpu&&) noexcept;
    Cpu& operator=(Cpu&&) = delete;
    Cpu(const Cpu&) = delete;
    Cpu& operator=(const Cpu&) = delete;

    // Where the engine's events go; before anything runs.
    void attach(CpuEvents& events);

    // Throw CpuError when the engine cannot map the range.
    void map_ram(u32 base, u32 size);
    void map_mmio(u32 base, u32 size);

    void write_mem(u32 addr, const void* data, size_t len);
    void read_mem(u32 addr, void* data, size_t len) const;

    // Inside a device access the engine's PC is the start of the translated block that makes the access, not
    // the accessing instruction itself.
    u32 reg(CpuReg r) const;
    void set_reg(CpuReg r, u32 v);
    u32 cp15(u32 crn, u32 crm, u32 opc1, u32 opc2) const;

    // Runs from `begin` until the PC reaches `until` (0: no such address) or a hook stops the engine. Returns
    // an empty string, or the engine's own error when it stopped on one (an undefined instruction, say).
    std::string run(u32 begin, u32 until);
    void stop();

    // Calls CpuEvents::instruction before every instruction in [begin, end). Slow; for tests.
    void trace_instructions(u32 begin, u32 end);
    // Calls CpuEvents::watched before the instruction at `addr` whenever it runs. Cheap for a few hundred.
    void watch_instruction(u32 addr);
    // Calls CpuEvents::memory before every data load and store in [begin, end). Costs every access the
    // engine's slow path.
    void watch_memory(u32 begin, u32 end);

private:
    struct Engine;
    std::unique_ptr<Engine> e_;
};

}  // namespace sim
