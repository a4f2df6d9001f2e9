// Rct: the reset and clock controller at 0x70170000, 32-bit registers only.
//
// Clocks. The 24 MHz reference feeds the PLLs. The core PLL (control 0x000, fraction 0x004, postscaler 0x118)
// runs at ref x (INT + 1 + frac / 2^32) x (M + 1) / (D + 1); the core and AHB clocks are that divided by twice
// the postscaler, the APB clock is half the core clock. The UART clock is the reference divided by 0x038, the
// SD clock the core PLL (before its postscaler) divided by 0x00c; a divisor of 0 stops the clock. Power-on:
// INT 17 (432 MHz), postscaler 1: core and AHB 216 MHz, APB 108 MHz, UART 24 MHz, SD 24 MHz. A write to a core
// PLL register takes effect at once (the reset, strobe and lock sequence of PLL programming is not modelled);
// while the PLL reads as stopped the CPU keeps its last rate.
//
// Strapping. 0x034 is the chip's strapping word, read only, fixed for the board's life (NAND 0x0, SPI 0x10000,
// SD 0x40000, none of them 0x10400).
//
// Free-running counter. 0x254 counts the reference clock on the virtual clock (24 ticks per microsecond,
// 32 bits, wrapping). Each read costs COUNTER_READ_PS of virtual time, after the value is taken, so a
// microsecond wait costs one poll per COUNTER_READ_PS and ends at most that much late.
//
// Resets. 0x074 holds the flash-controller resets (bit 0 flash, 1 xd, 2 cf, 3 fio); the model records them
// and leaves the flash controller alone. Writing 2 and then 3 to 0x068 resets the chip, which the board cannot
// do: a model error.
//
// Every write is recorded with its virtual time, and reads are counted per register, for tests. PLL lock
// (0x25c) reads all locked. Offsets that no register here serves are model errors.
#pragma once

#include <functional>
#include <map>

#include "sim/bus.h"

namespace sim {

class Rct : public RegDevice<Rct> {
public:
    static constexpr u32 BASE = 0x70170000;
    static constexpr u32 CORE_PLL_CTRL = 0x000;
    static constexpr u32 CORE_PLL_FRAC = 0x004;
    static constexpr u32 DIV_SD = 0x00c;
    static constexpr u32 SYS_CONFIG = 0x034;
    static constexpr u32 DIV_UART = 0x038;
    static constexpr u32 SOFT_RESET = 0x068;
    static constexpr u32 FIO_RESET = 0x074;
    static constexpr u32 CORE_PLL_POSTSCALER = 0x118;
    static constexpr u32 FREE_COUNTER = 0x254;
    static constexpr u32 PLL_LOCK = 0x25c;
    static constexpr u32 CLK_SOURCE_SELECT = 0x2dc;

    static constexpr u64 REF_HZ = 24000000;
    static constexpr u64 COUNTER_READ_PS = 2 * PS_PER_US;

    static constexpr u32 STRAP_NAND = 0x00000000;
    static constexpr u32 STRAP_SPI = 0x00010000;
    static constexpr u32 STRAP_SD = 0x00040000;
    static constexpr u32 STRAP_NONE = 0x00010400;

    static constexpr u32 POWER_ON_CORE_PLL_CTRL = 0x11100000;  // INT 17, M 0, D 0, set
    static constexpr u32 POWER_ON_DIV_SD = 18;
    static constexpr u32 POWER_ON_DIV_UART = 1;
    static constexpr u32 FIO_RESET_ALL = 0xf;

    Rct(VirtualClock& clock, u32 strapping);
    const char* name() const override { return "rct"; }
    u32 base() const override { return BASE; }
    u32 size() const override { return 0x1000; }

    u32 read(u32 off, unsigned size, const char*& reg) override;
    void write(u32 off, unsigned size, u32 value, const char*& reg) override;

    // Clocks in Hz, from the registers as they stand.
    u64 core_pll_hz() const;  // the core PLL before its postscaler
    u64 core_hz() const;
    u64 ahb_hz() const { return core_hz(); }
    u64 apb_hz() const { return core_hz() / 2; }
    u64 uart_hz() const;
    u64 sd_hz() const;
    // Called with the new core clock whenever a write changes it to a running rate.
    void on_core_clock_change(std::function<void(u64)> f) { core_changed_ = std::move(f); }

    u32 strapping() const { return reg(SYS_CONFIG); }
    u32 counter() const;
    void set_counter(u32 value);  // the counter reads `value` now and counts on from it
    bool flash_controllers_in_reset() const { return (reg(FIO_RESET) & FIO_RESET_ALL) != 0; }

    struct Write {
        u64 time_ps;
        u32 offset;
        u32 value;
    };
    const std::vector<Write>& writes() const { return writes_; }
    void clear_writes() { writes_.clear(); }
    u64 reads(u32 off) const;
    const std::map<u32, u64>& read_counts() const { return reads_; }

private:
    static const std::vector<RegDef<Rct>> map;
    u32 read_counter(const RegDef<Rct>&);
    void write_soft_reset(const RegDef<Rct>&, u32 v);
    void write_core_pll(const RegDef<Rct>&, u32 v);

    VirtualClock& clock_;
    std::function<void(u64)> core_changed_;
    u32 counter_offset_ = 0;
    std::vector<Write> writes_;
    std::map<u32, u64> reads_;
};

}  // namespace sim
