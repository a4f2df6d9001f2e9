// clock: the board's one deterministic virtual clock, in picoseconds. CPU time is the executed instructions at
// the core clock; device models move the clock forward when a poll of a busy device would otherwise spin, so
// waiting out a device costs a few polls. The same image on the same board gives the same times, bit for bit.
#pragma once

#include <cstdint>

namespace sim {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr u64 PS_PER_US = 1000000;
inline constexpr u64 PS_PER_MS = 1000 * PS_PER_US;
inline constexpr u64 PS_PER_S = 1000 * PS_PER_MS;

class VirtualClock {
public:
    explicit VirtualClock(u64 core_hz) : hz_(core_hz) {}

    u64 now() const { return skip_ps_ + base_ps_ + cpu_ps(instructions_ - base_instr_); }
    u64 instructions() const { return instructions_; }
    u64 core_hz() const { return hz_; }

    // The CPU executed `n` more instructions.
    void retire(u64 n) { instructions_ += n; }

    // A device state change at `t` that the CPU waits for: time jumps there (never backwards).
    void advance_to(u64 t) {
        u64 n = now();
        if (t > n) skip_ps_ += t - n;
    }

    // The core clock changed; instructions from now on take the new cycle time.
    void set_core_hz(u64 hz) {
        if (hz == 0 || hz == hz_) return;
        base_ps_ += cpu_ps(instructions_ - base_instr_);
        base_instr_ = instructions_;
        hz_ = hz;
    }

    // Ticks of a clock of `hz` elapsed at time `t`.
    static u64 ticks_at(u64 t_ps, u64 hz) {
        return static_cast<u64>(static_cast<unsigned __int128>(t_ps) * hz / PS_PER_S);
    }
    // Time of tick `n` of a clock of `hz`, rounded up.
    static u64 time_of_tick(u64 n, u64 hz) {
        unsigned __int128 p = static_cast<unsigned __int128>(n) * PS_PER_S;
        return static_cast<u64>((p + hz - 1) / hz);
    }

private:
    u64 cpu_ps(u64 instr) const {
        return static_cast<u64>(static_cast<unsigned __int128>(instr) * PS_PER_S / hz_);
    }

    u64 hz_;
    u64 instructions_ = 0;
    u64 base_instr_ = 0;
    u64 base_ps_ = 0;
    u64 skip_ps_ = 0;
};

// Ticks of a clock whose rate changes over time: each rate counts from the moment it was set, so a change
// never moves the ticks already counted.
class TickCounter {
public:
    explicit TickCounter(u64 hz) : hz_(hz) {}
    u64 ticks(u64 now_ps) const { return base_ticks_ + VirtualClock::ticks_at(now_ps - since_ps_, hz_); }
    void set_hz(u64 now_ps, u64 hz) {
        base_ticks_ = ticks(now_ps);
        since_ps_ = now_ps;
        hz_ = hz;
    }

private:
    u64 hz_;
    u64 base_ticks_ = 0;
    u64 since_ps_ = 0;
};

}  // namespace sim
