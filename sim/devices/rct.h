// Rct: the reset and clock controller at 0x70170000, 32-bit registers only.
//
// PLLs. Seven PLLs (Pll below), each with a control word, control words 2 and 3, a fraction and, for some, a
// prescaler and a postscaler. A PLL runs at in / prescaler x (INT + 1 + frac / 2^32) x (M + 1) / (D + 1) /
// postscaler, from the 24 MHz reference (PLL 0 from the VOUT PLL while 0x1d4 is non-zero; a select word that
// names another input gives no output, the board has no other clock inputs wired). Control word: bit 0
// strobe, 3 fraction enable, 4 reset, 5 off, 12-15 M, 16-19 D, 24-30 INT. Writing the words only stores them:
// the PLL takes the control fields, fraction, prescaler and postscaler (its settings) when the strobe bit goes
// from 0 to 1. Off (bit 5) and reset (bit 4) act at once: while either is set the PLL gives no output. Lock
// (0x25c, one bit per PLL) comes the lock time (100 us, set_lock_time) after the last settings load, release of
// reset or power-up; a PLL that is off or in reset is not locked, and a PLL given the never-lock fault never is
// (noted in the trace when it should have begun to lock). A read of 0x25c while a lock is pending moves the
// virtual clock to it. Power-on: every PLL loaded from its reset values and locked; the core PLL at INT 17
// (432 MHz) with postscaler 1. The CPU runs at the core clock from the moment it changes (its last rate while the
// PLL is stopped); the timers count at the APB clock.
//
// Clocks. The core and AHB clocks are the core PLL before its postscaler divided by twice the postscaler, the
// APB clock half the core clock. The UART clock is the reference divided by 0x038, the SD clock the core PLL
// (before its postscaler) divided by 0x00c; a divisor of 0 stops the clock. Power-on: core and AHB 216 MHz,
// APB 108 MHz, UART 24 MHz, SD 24 MHz. The core clock changes when the core PLL's settings are loaded, it is
// switched off or on, or put in or out of reset.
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
// Every write is recorded with its virtual time, every settings load of a PLL with its time and values, and
// reads are counted per register, for tests. Offsets that no register here serves are model errors.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>

#include "sim/bus.h"

namespace sim {

enum class Pll { pll0, vout, sensor, pll3, pll4, core, pll9 };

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
    static constexpr u32 PLL0_FROM_VOUT = 0x1d4;
    static constexpr u32 HDMI_CLK_DIV = 0x348;
    static constexpr u32 NONE = 0xffffffff;  // a PLL without that register

    // The registers of a PLL (offsets) and its bits in PLL_LOCK.
    struct PllRegs {
        const char* name;
        u32 ctrl, ctrl2, ctrl3, frac, prescaler, postscaler, select, select2, select3, lock_bits;
    };
    static const PllRegs& regs(Pll p);
    static constexpr u32 PLL_CTRL_STROBE = 1u << 0, PLL_CTRL_FRAC_EN = 1u << 3, PLL_CTRL_RESET = 1u << 4,
                         PLL_CTRL_OFF = 1u << 5;

    static constexpr u64 REF_HZ = 24000000;
    static constexpr u64 COUNTER_READ_PS = 2 * PS_PER_US;
    static constexpr u64 DEFAULT_LOCK_PS = 100 * PS_PER_US;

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

    // Clocks in Hz, from the PLL settings loaded and the registers as they stand.
    u64 pll_hz(Pll p, bool with_postscaler = true) const;
    u64 core_pll_hz() const { return pll_hz(Pll::core, false); }  // the core PLL before its postscaler
    u64 core_hz() const;
    u64 ahb_hz() const { return core_hz(); }
    u64 apb_hz() const { return core_hz() / 2; }
    u64 uart_hz() const;
    u64 sd_hz() const;
    // Called with the new core clock whenever a write changes it (0: the core PLL stopped).
    void on_core_clock_change(std::function<void(u64)> f) { core_changed_ = std::move(f); }

    // PLL settings as loaded by a strobe (or at power-on), and lock.
    struct PllSettings {
        u32 ctrl, frac, prescaler, postscaler;  // prescaler and postscaler 1 when the PLL has none
    };
    struct PllLoad {
        u64 time_ps;
        Pll pll;
        PllSettings settings;
    };
    const PllSettings& loaded(Pll p) const { return pll_[static_cast<size_t>(p)].loaded; }
    const std::vector<PllLoad>& loads() const { return loads_; }
    bool locked(Pll p) const;
    void set_lock_time(u64 ps) { lock_ps_ = ps; }
    void set_never_locks(Pll p, bool never = true) { pll_[static_cast<size_t>(p)].never_locks = never; }
    // Where an injected fault is reported when it fires (the board's trace).
    void on_note(std::function<void(const std::string&)> f) { note_ = std::move(f); }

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
    void write_pll_ctrl(const RegDef<Rct>&, u32 v);
    u32 read_lock(const RegDef<Rct>&);
    u64 pll_input_hz(Pll p) const;
    static Pll pll_of_ctrl(u32 off);
    std::optional<u64> lock_time(Pll p) const;  // none: off, in reset or never locking
    PllSettings settings_of(Pll p) const;       // as the registers stand

    struct PllState {
        PllSettings loaded;
        u64 lock_from_ps = 0;  // the last load, reset release or power-up
        bool since_power_on = true;  // locked from the start, until the first of those
        bool never_locks = false;
    };
    static constexpr size_t PLL_COUNT = 7;

    VirtualClock& clock_;
    std::function<void(u64)> core_changed_;
    std::function<void(const std::string&)> note_;
    std::array<PllState, PLL_COUNT> pll_{};
    std::vector<PllLoad> loads_;
    u64 lock_ps_ = DEFAULT_LOCK_PS;
    u32 counter_offset_ = 0;
    std::vector<Write> writes_;
    std::map<u32, u64> reads_;
};

}  // namespace sim
