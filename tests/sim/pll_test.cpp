// PLL programming on the emulated board: clock sources, the reset, strobe and lock sequence as the controller
// sees it, the dividers applied again after a core PLL change, the lock wait running out, the HDMI divider
// select, and the clocks of the board (CPU, timers) across a core clock change. Programming to a frequency needs
// multiplier tables: those tests run the build of tests/e2e/images/pll_tables (tables of 240 MHz, 432 MHz,
// 600 MHz and 1.2 GHz for the general PLLs, ratios 2.5, 3, 5 and 6 for PLL 1, 48, 108 and 144 MHz for PLL 2);
// the product build, whose tables are empty, refuses every request that needs one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/firmware.h"
#include "tests/support/programmer.h"

using namespace sim;

namespace {

constexpr u32 SENSOR = 2, CORE = 6;
constexpr u32 STATE_ROW = 28, INPUT_FREQ = 0, TARGET_FREQ = 4, LOCK_COUNTDOWN = 24;
constexpr u32 SET = 1u << 20, FRAC_EN = 1u << 3;
constexpr u32 SPINS = 4095;

constexpr u32 ctrl_of(u32 n, u32 m = 0, u32 d = 0) { return n << 24 | m << 12 | d << 16; }

std::unique_ptr<Board> table_board() { return std::make_unique<Board>(test::variant("pll_tables")); }

int call_int(Board& b, const std::string& fn, std::initializer_list<u32> args) {
    return static_cast<int>(b.call(fn, args));
}

u32 state(Board& b, u32 id, u32 word) { return b.read32(b.symbol("znt_pll_state_table") + id * STATE_ROW + word); }

// The settle spin's calls and the iterations of its loop, counted on the board from the executions of its
// instructions (the function runs up to the next symbol): the entry runs once a call, and each iteration runs
// one no-op, however the loop is laid out.
struct SpinCount {
    u64 calls = 0, iterations = 0;
};
void count_spins(Board& b) {
    const u32 spin = b.symbol("pll_settle_spin");
    u32 end = ~0u;
    for (const auto& s : b.image().symbols.all())
        if (s.value > spin && s.value < end) end = s.value;
    b.count_executions(spin, end);
}
SpinCount spins(const Board& b) {
    constexpr u32 NOP = 0xe320f000, MOV_R0_R0 = 0xe1a00000;
    SpinCount c;
    for (const auto& [pc, n] : b.executions()) {
        if (pc == b.symbol("pll_settle_spin")) c.calls = n;
        u32 word = b.read32(pc);
        if (word == NOP || word == MOV_R0_R0) c.iterations += n;
    }
    return c;
}

// The controller writes from write `from` on as tokens: a PLL's registers by name (a control word by the
// strobe, reset and off bits it holds: "ctrl:-", "ctrl:S", "ctrl:R", "ctrl:O"), any other word by its offset.
std::vector<std::string> tokens(const Rct& rct, Pll p, size_t from = 0) {
    const Rct::PllRegs& r = Rct::regs(p);
    std::vector<std::string> out;
    for (size_t i = from; i < rct.writes().size(); ++i) {
        const Rct::Write& w = rct.writes()[i];
        if (w.offset == r.ctrl) {
            std::string t = "ctrl:";
            if (w.value & Rct::PLL_CTRL_STROBE) t += "S";
            if (w.value & Rct::PLL_CTRL_RESET) t += "R";
            if (w.value & Rct::PLL_CTRL_OFF) t += "O";
            out.push_back(t.size() == 5 ? t + "-" : t);
            continue;
        }
        const char* name = w.offset == r.ctrl2       ? "ctrl2"
                           : w.offset == r.ctrl3     ? "ctrl3"
                           : w.offset == r.frac      ? "frac"
                           : w.offset == r.prescaler ? "pre"
                           : w.offset == r.postscaler ? "post"
                                                      : nullptr;
        out.push_back((name ? std::string(name) : hex32(w.offset)) + "=" + hex32(w.value));
    }
    return out;
}

size_t count_of(const std::vector<std::string>& v, const std::string& prefix) {
    size_t n = 0;
    for (auto& t : v) n += t.rfind(prefix, 0) == 0;
    return n;
}

// The tail of every programming: strobe, the end of the load, a reset pulse, the end of the programming, eight
// strobes.
std::vector<std::string> load_tail(u32 ctrl3_end) {
    std::vector<std::string> t = {"ctrl:-", "ctrl:S", "ctrl:-", "ctrl3=" + hex32((ctrl3_end & ~0x10u) | 0x8),
                                  "ctrl2=" + hex32(0x3f770000), "ctrl:-", "ctrl:R", "ctrl:-", "ctrl3=" + hex32(ctrl3_end)};
    for (int i = 0; i < 8; ++i) t.insert(t.end(), {"ctrl:-", "ctrl:S", "ctrl:-"});
    return t;
}

// PLL 2 at 48 MHz from the reference (INT 3, prescaler 1, postscaler 2), with bit 31 of its control word and
// the top half of its postscaler word set, which programming keeps.
void sensor_at_48mhz(Rct& rct, u32 extra_ctrl = SET) {
    const Rct::PllRegs& r = Rct::regs(Pll::sensor);
    rct.set_reg(r.ctrl, 0x80000000 | ctrl_of(3) | extra_ctrl);
    rct.set_reg(r.prescaler, 1);
    rct.set_reg(r.postscaler, 0xab000002);
}

// 110 MHz on PLL 2: the nearest entry is 108 MHz (INT 8, postscaler 2); the fraction adds 1/6 to the
// multiplier. PLL 2 programmes fractionally: FRAC_EN, its own ctrl3 and the fractional ctrl2 at the end.
TEST(PllSet, LoadsNewSettingsWithResetStrobeAndLockSteps) {
    for (bool was_off : {false, true}) {
        SCOPED_TRACE(was_off ? "PLL off" : "PLL running");
        auto b = table_board();
        Rct& rct = b->rct();
        sensor_at_48mhz(rct, SET | (was_off ? Rct::PLL_CTRL_OFF : 0));
        count_spins(*b);
        ASSERT_EQ(call_int(*b, "znt_set_pll_frequency", {SENSOR, 110000000}), 0);

        std::vector<std::string> want = {"ctrl3=" + hex32(0x0016930a), "ctrl2=" + hex32(0x3f770010)};
        if (was_off) want.insert(want.end(), {"ctrl:-", "ctrl:R", "ctrl:-"});
        want.insert(want.end(), {"frac=" + hex32(0x2aaaaaaa), "pre=" + hex32(1), "post=" + hex32(0xab000002)});
        for (auto& t : load_tail(0x69302)) want.push_back(t);
        want.push_back("ctrl2=" + hex32(0x3ff10000));
        std::vector<std::string> got = tokens(rct, Pll::sensor);
        EXPECT_EQ(got, want);
        EXPECT_EQ(count_of(got, "ctrl:"), was_off ? 33u : 30u);

        // The settle spins: after the power-up, the reset and the first strobe's first two writes when the PLL
        // was off; nowhere when it ran.
        const u64 spin_ps = SPINS * PS_PER_S / rct.core_hz();
        const auto& w = rct.writes();
        std::vector<size_t> settled;
        for (size_t i = 1; i < w.size(); ++i)
            if (w[i].time_ps - w[i - 1].time_ps >= spin_ps) settled.push_back(i - 1);
        EXPECT_EQ(settled, (was_off ? std::vector<size_t>{2, 3, 8, 9} : std::vector<size_t>{}));
        // Each spin goes round its loop exactly PLL_SETTLE_SPINS times.
        SpinCount n = spins(*b);
        EXPECT_EQ(n.calls, was_off ? 4u : 0u);
        EXPECT_EQ(n.iterations, n.calls * SPINS);

        const Rct::PllRegs& r = Rct::regs(Pll::sensor);
        EXPECT_EQ(rct.reg(r.ctrl), 0x80000000 | ctrl_of(8) | FRAC_EN | SET);
        EXPECT_EQ(rct.reg(r.ctrl2), 0x3ff10000u);
        EXPECT_EQ(rct.reg(r.ctrl3), 0x69302u);
        EXPECT_EQ(state(*b, SENSOR, TARGET_FREQ), 110000000u);
        EXPECT_EQ(state(*b, SENSOR, LOCK_COUNTDOWN), 65534u) << "one poll before the lock, then locked";

        // The PLL took the settings at the first strobe, not at the register writes, and runs at the request.
        ASSERT_EQ(rct.loads().size(), 9u);
        EXPECT_EQ(rct.loads()[0].time_ps, w[was_off ? 9 : 6].time_ps);
        EXPECT_EQ(rct.loads()[0].settings.frac, 0x2aaaaaaau);
        EXPECT_TRUE(rct.locked(Pll::sensor));
        EXPECT_NEAR(static_cast<double>(rct.pll_hz(Pll::sensor)), 110000000.0, 1.0);
        EXPECT_NEAR(b->call("znt_get_pll_frequency", {SENSOR}), 110000000.0, 1.0);
    }
}

// Off and back on through the library: 0 Hz sets only the off bit; the next programming powers the PLL up.
TEST(PllSet, SwitchedOffAndBackOn) {
    auto b = table_board();
    Rct& rct = b->rct();
    sensor_at_48mhz(rct);
    const Rct::PllRegs& r = Rct::regs(Pll::sensor);
    ASSERT_EQ(call_int(*b, "znt_set_pll_frequency", {SENSOR, 110000000}), 0);

    size_t mark = rct.writes().size();
    EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {SENSOR, 0}), 0);
    EXPECT_EQ(tokens(rct, Pll::sensor, mark), std::vector<std::string>{"ctrl:O"});
    EXPECT_EQ(rct.pll_hz(Pll::sensor), 0u);
    EXPECT_FALSE(rct.locked(Pll::sensor));
    EXPECT_EQ(b->call("znt_get_pll_frequency", {SENSOR}), 0u);
    EXPECT_EQ(state(*b, SENSOR, TARGET_FREQ), 110000000u) << "switching off keeps the target";

    mark = rct.writes().size();
    EXPECT_EQ(call_int(*b, "znt_reset_pll_clock_frequency", {SENSOR}), 0);
    EXPECT_EQ(count_of(tokens(rct, Pll::sensor, mark), "ctrl:"), 33u) << "powered up with the reset pulse";
    EXPECT_NEAR(static_cast<double>(rct.pll_hz(Pll::sensor)), 110000000.0, 1.0);
    EXPECT_EQ(rct.reg(r.ctrl) & (Rct::PLL_CTRL_OFF | Rct::PLL_CTRL_RESET | Rct::PLL_CTRL_STROBE), 0u);

    // A PLL never programmed has a target of 0: its reset switches it off.
    mark = rct.writes().size();
    EXPECT_EQ(call_int(*b, "znt_reset_pll_clock_frequency", {0}), 0);
    EXPECT_EQ(tokens(rct, Pll::pll0, mark), std::vector<std::string>{"ctrl:O"});
}

TEST(PllSet, WithinOneHertzOnlyWithTheSetBit) {
    struct {
        const char* what;
        u32 extra_ctrl, freq;
        bool programs;
    } cases[] = {{"1 Hz above", SET, 48000001, false},      {"1 Hz below", SET, 47999999, false},
                 {"exact", SET, 48000000, false},           {"2 Hz above", SET, 48000002, true},
                 {"1 Hz above, no set bit", 0, 48000001, true}, {"exact, no set bit", 0, 48000000, true}};
    for (auto& c : cases) {
        auto b = table_board();
        sensor_at_48mhz(b->rct(), c.extra_ctrl);
        EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {SENSOR, c.freq}), 0) << c.what;
        EXPECT_EQ(!b->rct().writes().empty(), c.programs) << c.what;
        EXPECT_EQ(state(*b, SENSOR, TARGET_FREQ), c.programs ? c.freq : 0u) << c.what;
    }
}

// 600 MHz on every view of the core PLL: the same entry (INT 49, postscaler 2), the same registers, then the
// SSI and SD dividers set before are set again from the new clocks (core PLL 1.2 GHz before its postscaler,
// APB 150 MHz); dividers never set are refused and write nothing. Another PLL leaves the dividers alone. The
// entry's postscaler is written as the whole postscaler, so the views read back with their own fixed factor
// (core 300 MHz): a table for the core PLL holds its entries with that in mind. Control 3 ends as PLL 0's own
// word, or for the general PLLs the fractional or the integer word by the PLL's fractional mode (PLLs 0 and 9
// programme fractionally, the core PLL does not).
TEST(PllSet, CorePllChangeAppliesTheDividersAgain) {
    struct {
        u32 id;
        bool dividers;
        u32 ctrl3;
        bool frac;
    } cases[] = {{6, true, 0x68300, false}, {7, true, 0x68300, false}, {8, true, 0x68300, false},
                 {10, true, 0x68300, false}, {0, false, 0x68302, true}, {9, false, 0x69300, true}};
    for (auto& c : cases) {
        SCOPED_TRACE("PLL " + std::to_string(c.id));
        auto b = table_board();
        Rct& rct = b->rct();
        const Rct::PllRegs& r = c.id == 0 ? Rct::regs(Pll::pll0) : c.id == 9 ? Rct::regs(Pll::pll9) : Rct::regs(Pll::core);
        if (r.prescaler != Rct::NONE) rct.set_reg(r.prescaler, 1);
        ASSERT_EQ(call_int(*b, "rct_set_ssi_pll", {}), 0);
        ASSERT_EQ(call_int(*b, "rct_set_sd_pll", {48000000}), 0);
        size_t mark = rct.writes().size();
        ASSERT_EQ(call_int(*b, "znt_set_pll_frequency", {c.id, 600000000}), 0);
        std::vector<Rct::Write> tail(rct.writes().begin() + static_cast<long>(mark), rct.writes().end());
        ASSERT_FALSE(tail.empty());
        EXPECT_EQ(rct.reg(r.ctrl) & ~FRAC_EN, ctrl_of(49) | SET);
        EXPECT_EQ((rct.reg(r.ctrl) & FRAC_EN) != 0, c.frac);
        EXPECT_EQ(rct.reg(r.ctrl3), c.ctrl3);
        EXPECT_EQ(rct.reg(r.postscaler) & 0xffff, 2u);
        EXPECT_EQ(state(*b, c.id, TARGET_FREQ), 600000000u);
        std::vector<std::pair<u32, u32>> after;
        while (!tail.empty() && tail.back().offset != r.ctrl && tail.back().offset != r.ctrl2) {
            after.insert(after.begin(), {tail.back().offset, tail.back().value});
            tail.pop_back();
        }
        using W = std::vector<std::pair<u32, u32>>;
        EXPECT_EQ(after, (c.dividers ? W{{0x03c, 11}, {0x00c, 25}} : W{}));
        if (c.dividers) {
            EXPECT_EQ(rct.core_hz(), 300000000u);
            EXPECT_EQ(rct.sd_hz(), 48000000u);
            EXPECT_EQ(b->clock().core_hz(), 300000000u) << "the CPU runs at the new core clock";
        }
    }
}

TEST(PllSet, LockWaitRunsOut) {
    BoardConfig cfg;
    std::FILE* trace = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    cfg.trace = trace;
    auto b = std::make_unique<Board>(test::variant("pll_tables"), cfg);
    Rct& rct = b->rct();
    ASSERT_EQ(call_int(*b, "rct_set_sd_pll", {48000000}), 0);
    rct.set_never_locks(Pll::core);
    u64 lock_reads = rct.reads(Rct::PLL_LOCK);
    EXPECT_EQ(call_int(*b, "znt_set_core_clock_frequency_func", {600000000, 0, 0, 0}), -1);
    EXPECT_EQ(rct.reads(Rct::PLL_LOCK) - lock_reads, 65535u);
    EXPECT_EQ(state(*b, CORE, LOCK_COUNTDOWN), 1u);
    EXPECT_EQ(state(*b, CORE, TARGET_FREQ), 0u) << "the target stays";
    EXPECT_EQ(rct.writes().back().offset, Rct::CORE_PLL_CTRL) << "no divider set again after the registers";
    EXPECT_EQ(rct.reg(Rct::DIV_SD), 9u);
    EXPECT_EQ(rct.reg(Rct::CORE_PLL_CTRL), ctrl_of(49) | SET) << "all registers written";
    std::rewind(trace);
    std::string text;
    for (char line[256]; std::fgets(line, sizeof line, trace);) text += line;
    std::fclose(trace);
    EXPECT_NE(text.find("note: fault fired: core PLL never locks"), std::string::npos) << "the fault is in the trace";

    // A PLL that locks by the first poll leaves the whole countdown.
    auto fast = table_board();
    fast->rct().set_lock_time(0);
    EXPECT_EQ(call_int(*fast, "znt_set_pll_frequency", {CORE, 600000000}), 0);
    EXPECT_EQ(state(*fast, CORE, LOCK_COUNTDOWN), 65535u);
}

// The product build: no tables. Nothing is programmed and nothing written, except PLL 1's switch to the
// reference when it runs from it; 0 Hz and a PLL already there still work.
TEST(PllSet, ProductBuildHasNoTables) {
    for (u32 id : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u}) {
        auto b = test::booted_board();
        for (u32 off : {0x0c8u, 0x04cu, 0x060u}) b->rct().set_reg(off, 1);  // every prescaler 1
        EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {id, 240000000}), -1) << "PLL " << id;
        EXPECT_TRUE(b->rct().writes().empty()) << "PLL " << id;
    }
    auto b = test::booted_board();
    EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {1, 240000000}), -1);
    EXPECT_EQ(tokens(b->rct(), Pll::vout), (std::vector<std::string>{"pre=" + hex32(1), hex32(0xb8) + "=" + hex32(0),
                                                                     hex32(0xb0) + "=" + hex32(0), hex32(0xac) + "=" + hex32(0)}));
    b->rct().clear_writes();
    EXPECT_EQ(call_int(*b, "znt_set_core_clock_frequency_func", {216000000, 0, 0, 0}), 0) << "already there";
    EXPECT_EQ(call_int(*b, "znt_set_ahb_clock_frequency_func", {216000001, 0, 0, 0}), 0) << "within 1 Hz";
    EXPECT_EQ(call_int(*b, "znt_set_apb_clock_frequency_func", {108000000, 0, 0, 0}), 0);
    EXPECT_EQ(call_int(*b, "znt_set_apb_clock_frequency_func", {100000000, 0, 0, 0}), -1);
    EXPECT_TRUE(b->rct().writes().empty());
    EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {SENSOR, 0}), 0);
    EXPECT_EQ(tokens(b->rct(), Pll::sensor), std::vector<std::string>{"ctrl:O"});
}

// A prescaler reading 0 gives no comparison frequency: refused before anything is written, though the table
// has an entry for the request.
TEST(PllSet, PrescalerZeroIsRefused) {
    auto b = table_board();
    EXPECT_EQ(b->rct().reg(Rct::regs(Pll::pll0).prescaler), 0u);
    EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {0, 240000000}), -1);
    EXPECT_TRUE(b->rct().writes().empty());
    b->rct().set_reg(Rct::regs(Pll::pll0).prescaler, 1);
    EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {0, 240000000}), 0);
}

TEST(PllClockSource, SettingsPrescalerAndRecordedInput) {
    constexpr u32 PLL0_PRE = 0x0c8;
    struct Case {
        const char* what;
        u32 id, src, freq, prescaler_before;
        int rc;
        std::vector<std::pair<u32, u32>> writes;
        u32 input_after;
        u32 input_before = 24000000;  // recorded in the PLL's state row
    };
    const std::vector<Case> cases = {
        {"27 MHz on external 1", 0, 2, 27000000, 0, 0,
         {{PLL0_PRE, 1}, {0x0d0, 1}, {0x0d4, 0}, {0x0d8, 1}, {0x1d4, 0}}, 27000000},
        {"prescaler already 1", 0, 2, 27000000, 1, 0, {{0x0d0, 1}, {0x0d4, 0}, {0x0d8, 1}, {0x1d4, 0}}, 27000000},
        {"37.5 MHz on external 0", 0, 1, 37500000, 1, 0,
         {{PLL0_PRE, 2}, {0x0d0, 0}, {0x0d4, 0}, {0x0d8, 1}, {0x1d4, 0}}, 37500000},
        {"37,499,999 Hz on external 2", 0, 3, 37499999, 0, 0,
         {{PLL0_PRE, 1}, {0x0d0, 2}, {0x0d4, 0}, {0x0d8, 1}, {0x1d4, 0}}, 37499999},
        {"reference ignores the frequency", 0, 0, 99, 2, 0,
         {{PLL0_PRE, 1}, {0x0d0, 0}, {0x0d4, 0}, {0x0d8, 0}, {0x1d4, 0}}, 24000000},
        {"alternative keeps the input", 0, 4, 99, 1, 0, {{0x0d0, 0}, {0x0d4, 1}, {0x0d8, 0}, {0x1d4, 0}}, 24000000},
        // The prescaler from the input recorded before: 50 MHz is 2 x 25 MHz.
        {"alternative keeps an input set before", 0, 4, 99, 1, 0,
         {{PLL0_PRE, 2}, {0x0d0, 0}, {0x0d4, 1}, {0x0d8, 0}, {0x1d4, 0}}, 50000000, 50000000},
        {"PLL 1's 600 MHz", 0, 5, 99, 1, 0,
         {{PLL0_PRE, 24}, {0x0d0, 0}, {0x0d4, 0}, {0x0d8, 0}, {0x1d4, 1}}, 600000000},
        {"PLL 1 on external 1", 1, 2, 50000000, 1, 0, {{0x01c, 2}, {0x0b8, 1}, {0x0b0, 0}, {0x0ac, 1}}, 50000000},
        {"PLL 2: only the prescaler", 2, 1, 50000000, 1, 0, {{0x04c, 2}}, 50000000},
        {"source 6", 0, 6, 27000000, 0, -1, {}, 24000000},
        {"HDMI view", 11, 0, 0, 0, -1, {}, 24000000},
        {"no select register", 3, 0, 0, 0, -1, {}, 24000000},
        {"core clock", 6, 0, 0, 0, -1, {}, 24000000},
        {"no registers", 12, 0, 0, 0, -1, {}, 24000000},
    };
    for (auto& c : cases) {
        auto b = test::booted_board();
        Rct& rct = b->rct();
        rct.set_reg(Rct::regs(Pll::vout).ctrl, ctrl_of(24));  // PLL 1 at 600 MHz from the reference
        rct.set_reg(Rct::regs(Pll::vout).prescaler, 1);
        rct.set_reg(Rct::regs(Pll::vout).postscaler, 1);
        for (u32 off : {PLL0_PRE, 0x04cu}) rct.set_reg(off, c.prescaler_before);
        if (c.id == 1) rct.set_reg(0x01c, c.prescaler_before);
        b->write32(b->symbol("znt_pll_state_table") + c.id * STATE_ROW + INPUT_FREQ, c.input_before);
        EXPECT_EQ(call_int(*b, "znt_set_clock_source", {c.id, c.src, c.freq}), c.rc) << c.what;
        std::vector<std::pair<u32, u32>> got;
        for (auto& w : rct.writes()) got.push_back({w.offset, w.value});
        EXPECT_EQ(got, c.writes) << c.what;
        EXPECT_EQ(state(*b, c.id, INPUT_FREQ), c.input_after) << c.what;
    }

    // The front end's setters of the core, AHB and APB clocks: no select registers.
    auto b = test::booted_board();
    for (const char* fn : {"znt_set_core_clock_source_func", "znt_set_ahb_clock_source_func",
                           "znt_set_apb_clock_source_func"})
        EXPECT_EQ(call_int(*b, fn, {1, 27000000, 0, 0}), -1) << fn;
    // PLL 2 keeps its reference in the read-out, whatever input was recorded.
    EXPECT_EQ(call_int(*b, "znt_set_clock_source", {SENSOR, 1, 50000000}), 0);
    EXPECT_EQ(b->call("znt_get_reference_clock_frequency_for_pll", {SENSOR}), 24000000u);
}

// The select from PLL 1's divider and postscaler, set directly and by a request for PLL 1's own frequency
// (within 1 Hz with the set bit: nothing is programmed, the select is refreshed all the same).
TEST(PllHdmi, DividerSelectFollowsPll1) {
    struct {
        u32 d, p;
        u32 select;  // 7: left alone
    } cases[] = {{0, 10, 0}, {1, 10, 2}, {3, 10, 3}, {0, 20, 2}, {2, 5, 7}, {0, 1, 7}};
    for (auto& c : cases) {
        auto b = test::booted_board();
        const Rct::PllRegs& r = Rct::regs(Pll::vout);
        b->rct().set_reg(r.ctrl, ctrl_of(49, 0, c.d) | SET);
        b->rct().set_reg(r.prescaler, 1);
        b->rct().set_reg(r.postscaler, 0xffff0000 | c.p);
        b->rct().set_reg(Rct::HDMI_CLK_DIV, 7);
        b->call("znt_set_hdmi_clk_div");
        EXPECT_EQ(b->rct().reg(Rct::HDMI_CLK_DIV), c.select) << "D " << c.d << ", postscaler " << c.p;
        EXPECT_EQ(b->rct().writes().size(), c.select == 7 ? 0u : 1u);

        b->rct().set_reg(Rct::HDMI_CLK_DIV, 7);
        b->rct().clear_writes();
        const u32 freq = 1200000000 / ((c.d + 1) * c.p);
        ASSERT_EQ(b->call("znt_get_pll_frequency", {1}), freq);
        EXPECT_EQ(call_int(*b, "znt_set_pll_frequency", {1, freq + 1}), 0);
        EXPECT_EQ(b->rct().reg(Rct::HDMI_CLK_DIV), c.select) << "shortcut: D " << c.d << ", postscaler " << c.p;
        for (const Rct::Write& w : b->rct().writes()) EXPECT_NE(w.offset, r.ctrl) << "nothing programmed";
    }

    // Programming PLL 1 sets it from the entry taken: 60 MHz is ratio 2.5 ((D + 1) x P = 40), 120 MHz ratio 5
    // (10), 144 MHz ratio 6 (15: left alone). PLL 1 first switches to the reference that it runs from.
    auto b = table_board();
    Rct& rct = b->rct();
    rct.set_reg(Rct::HDMI_CLK_DIV, 7);
    struct {
        u32 freq, select;
    } steps[] = {{60000000, 3}, {120000000, 0}, {144000000, 0}, {72000000, 2}};
    for (auto& s : steps) {
        ASSERT_EQ(call_int(*b, "znt_set_pll_frequency", {1, s.freq}), 0) << s.freq;
        EXPECT_EQ(rct.reg(Rct::HDMI_CLK_DIV), s.select) << s.freq;
        EXPECT_EQ(rct.reg(Rct::regs(Pll::vout).ctrl3), 0x68304u);
        EXPECT_NEAR(static_cast<double>(rct.pll_hz(Pll::vout)), s.freq, 1.0) << s.freq;
    }
    EXPECT_EQ(rct.writes().front().offset, Rct::regs(Pll::vout).prescaler) << "the reference's prescaler first";
}

// The small setters: the state row taken from the registers, the raw postscaler word, the dividers set again.
TEST(PllSet, StateRowPostscalerAndDividers) {
    auto b = test::booted_board();
    Rct& rct = b->rct();
    const u32 state_row = b->symbol("znt_pll_state_table") + 1 * STATE_ROW;
    // PLL 1 on external input 1, recorded at 27 MHz: after the initialisation it reads at the reference.
    rct.set_reg(Rct::regs(Pll::vout).ctrl, ctrl_of(24));
    rct.set_reg(Rct::regs(Pll::vout).prescaler, 1);
    rct.set_reg(Rct::regs(Pll::vout).postscaler, 1);
    rct.set_reg(Rct::regs(Pll::vout).select, 1);
    rct.set_reg(Rct::regs(Pll::vout).select3, 1);
    b->write32(state_row + INPUT_FREQ, 27000000);
    EXPECT_EQ(b->call("znt_get_pll_frequency", {1}), 675000000u);
    EXPECT_EQ(b->call("znt_init_pll_state_table", {1}), 600000000u);
    EXPECT_EQ(b->read32(state_row + INPUT_FREQ), 24000000u);
    EXPECT_EQ(b->read32(state_row + TARGET_FREQ), 600000000u);
    EXPECT_EQ(b->call("znt_init_pll_state_table", {CORE}), 216000000u);
    EXPECT_TRUE(rct.writes().empty());

    // The postscaler register's own value (not the effective one), written only when it differs.
    b->call("znt_set_post_scaler", {CORE, 1});
    EXPECT_TRUE(rct.writes().empty());
    b->call("znt_set_post_scaler", {7, 3});
    EXPECT_EQ(rct.reg(Rct::CORE_PLL_POSTSCALER), 3u);
    b->call("znt_set_post_scaler", {4, 3});  // no postscaler register
    b->call("znt_set_post_scaler", {12, 3});
    EXPECT_EQ(rct.writes().size(), 1u);

    // The result is divider 10's: refused while it was never set.
    rct.clear_writes();
    ASSERT_EQ(call_int(*b, "znt_set_clock_frequency", {8, 24000000}), 0);
    EXPECT_EQ(call_int(*b, "znt_reset_all_clock_dividers", {}), -1);
    ASSERT_EQ(call_int(*b, "znt_set_clock_frequency", {10, 1000000}), 0);
    rct.clear_writes();
    EXPECT_EQ(call_int(*b, "znt_reset_all_clock_dividers", {}), 0);
    std::vector<std::pair<u32, u32>> got;
    for (auto& w : rct.writes()) got.push_back({w.offset, w.value});
    EXPECT_EQ(got, (std::vector<std::pair<u32, u32>>{{0x00c, 18}, {0x1cc, 432}})) << "core PLL at 432 MHz";
}

// Timer 1 runs at the APB clock; the core PLL goes from 432 MHz to 1.2 GHz (core 216 -> 300 MHz, APB 108 ->
// 150 MHz). The count goes on from where it stood, at the new rate from the load; the free-running counter
// keeps the reference's 24 MHz; the CPU's instructions take the new cycle time.
TEST(PllClocks, TimersAndCpuFollowACoreClockChange) {
    auto b = table_board();
    Rct& rct = b->rct();
    b->call("timer_init");
    Timers& t = b->timers();
    u64 t0 = b->clock().now();
    u32 c0 = t.count(1), n0 = rct.counter();

    ASSERT_EQ(call_int(*b, "znt_set_core_clock_frequency_func", {600000000, 0, 0, 0}), 0);
    ASSERT_EQ(rct.apb_hz(), 150000000u);
    u64 change = rct.loads().front().time_ps;
    u64 t1 = b->clock().now();
    u32 c1 = t.count(1);
    double want = (change - t0) * 108e6 / 1e12 + (t1 - change) * 150e6 / 1e12;
    EXPECT_NEAR(static_cast<double>(c0 - c1), want, 3.0) << "no jump across the change";
    EXPECT_NEAR(static_cast<double>(rct.counter() - n0), (t1 - t0) * 24e6 / 1e12, 1.0);

    RunResult r = b->call_result("get_core_bus_freq_hz");
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(r.r0, 300000000u);
    u64 instructions = r.instructions, time = r.time_ps;
    r = b->call_result("get_core_bus_freq_hz");
    EXPECT_NEAR(static_cast<double>(r.time_ps - time), (r.instructions - instructions) * 1e12 / 300e6, 1.0);
    u32 c2 = t.count(1);
    EXPECT_NEAR(static_cast<double>(c1 - c2), (r.time_ps - t1) * 150e6 / 1e12, 1.0);
}

void store(Board& b, u32 off, u32 value) { test::cpu_store32(b, Rct::BASE + off, value); }

// The controller itself, driven by plain stores: words are only stored until the strobe loads them; off and
// reset act at once; lock follows the last load, release or power-up by the lock time, and a wait for it costs
// one poll.
TEST(RctPll, SettingsLoadOnTheStrobeOffAndResetActAtOnce) {
    auto b = test::booted_board();
    Rct& rct = b->rct();
    const u32 int49 = ctrl_of(49) | SET;
    store(*b, Rct::CORE_PLL_POSTSCALER, 2);
    store(*b, Rct::CORE_PLL_CTRL, int49);
    EXPECT_EQ(rct.core_hz(), 216000000u) << "written, not loaded";
    EXPECT_TRUE(rct.loads().empty());
    store(*b, Rct::CORE_PLL_CTRL, int49 | Rct::PLL_CTRL_STROBE);
    u64 loaded_at = b->clock().now();
    EXPECT_EQ(rct.core_hz(), 300000000u);
    EXPECT_EQ(b->clock().core_hz(), 300000000u);
    ASSERT_EQ(rct.loads().size(), 1u);
    EXPECT_LE(rct.loads()[0].time_ps, loaded_at);
    store(*b, Rct::CORE_PLL_CTRL, int49 | Rct::PLL_CTRL_STROBE);
    EXPECT_EQ(rct.loads().size(), 1u) << "only the rising edge loads";

    // Lock comes the lock time after the load; the first unlocked poll moves the clock there.
    EXPECT_FALSE(rct.locked(Pll::core));
    EXPECT_EQ(call_int(*b, "znt_get_core_pll_lock_status_func", {0, 0, 0, 0}), -2);
    EXPECT_GE(b->clock().now(), rct.loads()[0].time_ps + Rct::DEFAULT_LOCK_PS);
    EXPECT_EQ(call_int(*b, "znt_get_core_pll_lock_status_func", {0, 0, 0, 0}), 0);

    store(*b, Rct::CORE_PLL_CTRL, int49 | Rct::PLL_CTRL_OFF);
    EXPECT_EQ(rct.core_hz(), 0u);
    EXPECT_EQ(rct.sd_hz(), 0u);
    EXPECT_FALSE(rct.locked(Pll::core));
    EXPECT_EQ(b->clock().core_hz(), 300000000u) << "the CPU keeps its last rate while the PLL is stopped";
    store(*b, Rct::CORE_PLL_CTRL, int49 | Rct::PLL_CTRL_RESET);
    EXPECT_EQ(rct.core_hz(), 0u) << "held in reset";
    EXPECT_FALSE(rct.locked(Pll::core));
    store(*b, Rct::CORE_PLL_CTRL, int49);
    EXPECT_EQ(rct.core_hz(), 300000000u) << "out of reset: the loaded settings again";
    EXPECT_FALSE(rct.locked(Pll::core)) << "the release restarts the lock";
    b->clock().advance_to(b->clock().now() + Rct::DEFAULT_LOCK_PS);
    EXPECT_TRUE(rct.locked(Pll::core));
    EXPECT_EQ(rct.loads().size(), 1u);
}

TEST(RctPll, InputsOfThePlls) {
    auto b = test::booted_board();
    Rct& rct = b->rct();
    const Rct::PllRegs& vout = Rct::regs(Pll::vout);
    const Rct::PllRegs& pll0 = Rct::regs(Pll::pll0);
    auto load = [&](const Rct::PllRegs& r, u32 ctrl, u32 pre, u32 post) {
        store(*b, r.prescaler, pre);
        store(*b, r.postscaler, post);
        store(*b, r.ctrl, ctrl);
        store(*b, r.ctrl, ctrl | Rct::PLL_CTRL_STROBE);
    };
    load(vout, ctrl_of(24), 1, 1);
    EXPECT_EQ(rct.pll_hz(Pll::vout), 600000000u);
    load(pll0, ctrl_of(3), 24, 1);
    EXPECT_EQ(rct.pll_hz(Pll::pll0), 4000000u) << "from the reference";
    store(*b, Rct::PLL0_FROM_VOUT, 1);
    EXPECT_EQ(rct.pll_hz(Pll::pll0), 100000000u) << "from the VOUT PLL";
    store(*b, Rct::PLL0_FROM_VOUT, 0);
    store(*b, pll0.select, 1);
    EXPECT_EQ(rct.pll_hz(Pll::pll0), 0u) << "an external input, none wired";
    store(*b, pll0.select2, 1);
    EXPECT_EQ(rct.pll_hz(Pll::pll0), 4000000u);
    load(pll0, ctrl_of(3), 0, 1);
    EXPECT_EQ(rct.pll_hz(Pll::pll0), 0u) << "prescaler 0";
}

}  // namespace
