// The clock and reset layer on the emulated board, as the real image runs it: the boot-device mask for each
// strapping, main's set-up writes and the flash-controller reset pulse on the virtual clock, the microsecond
// delay across the counter's wrap, the bus clocks against the controller model, the dividers through the
// front end, the PLL register rows, and the calls that must never reach the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

// Offset base for the CPU-side stores and the bus-log addresses below: each register is written as
// RCT plus its offset.
constexpr u32 RCT = Rct::BASE;
// 3000 us in picoseconds, the time in both the flash-reset pulse and the 3000 us delay test; every
// bound below is PULSE_PS up to PULSE_PS + WAIT_SLACK_PS.
constexpr u64 PULSE_PS = 3000 * PS_PER_US;
// A wait ends on the first counter read at or past its end: up to two counter reads and a few instructions late.
constexpr u64 WAIT_SLACK_PS = 2 * Rct::COUNTER_READ_PS + PS_PER_US;

// Line number of the first line of a device trace that holds `what`, or -1.
long trace_position(std::FILE* trace, const std::string& what) {
    // Rewinding first lets the same trace be searched more than once; the count is zero-based. A
    // line longer than 255 characters is read by fgets in pieces, and each piece counts as a line.
    std::rewind(trace);
    char line[256];
    for (long n = 0; std::fgets(line, sizeof line, trace); ++n)
        if (std::string(line).find(what) != std::string::npos) return n;
    return -1;
}

// Each case boots a fresh board with one boot device and checks three read-outs of the same
// strapping: the raw word, the device mask and the type code. The type for no device is -1, with
// mask 0.
TEST(BootDevice, StrappingGivesTheBootDeviceMask) {
    struct {
        BootDevice boot;
        const char* name;
        u32 strapping, mask;
        int type;
    } cases[] = {{BootDevice::nand, "nand", 0x0, 0x1, 0},
                 {BootDevice::spi, "spi", 0x10000, 0x4, 3},
                 {BootDevice::sd, "sd", 0x40000, 0x40, 4},
                 {BootDevice::none, "none", 0x10400, 0x0, -1}};
    for (auto& c : cases) {
        BoardConfig cfg;
        cfg.boot = c.boot;
        auto b = test::booted_board(cfg);
        EXPECT_EQ(b->call("rct_get_system_configuration"), c.strapping) << c.name;
        EXPECT_EQ(b->call("rct_boot_from"), c.mask) << c.name;
        EXPECT_EQ(static_cast<int>(b->call("rct_get_boot_type")), c.type) << c.name;
    }
}

// The strapping word is set directly after boot, so no board configuration produces these words;
// they cover type and HIF codes that have no device mask.
TEST(BootDevice, OtherStrappingWordsGiveNoDevice) {
    auto b = test::booted_board();
    struct {
        u32 strapping;
        int type, hif;
    } cases[] = {{0x401, 2, 0}, {0x890400, 5, 0}, {0x40010400, 8, 0}, {0x1a0400, 1, 3}};
    for (auto& c : cases) {
        b->rct().set_reg(Rct::SYS_CONFIG, c.strapping);
        EXPECT_EQ(static_cast<int>(b->call("znt_get_boot_type_func", {0, 0, 0, 0})), c.type) << hex32(c.strapping);
        EXPECT_EQ(static_cast<int>(b->call("znt_get_hif_type_func", {0, 0, 0, 0})), c.hif) << hex32(c.strapping);
        // Only type 1 maps to a mask (0x1, the same mask the nand case gives); types 2, 5 and 8
        // give 0 even though they are nonzero.
        u32 want_mask = c.type == 1 ? 0x1 : 0;
        EXPECT_EQ(b->call("rct_boot_from"), want_mask) << hex32(c.strapping);
    }
}

// main's set-up, with the controller's clock-source select at power-on 0 (never written) and at another value
// (written 0 once, first). The SD divider, the flash resets and the UART divider are the only other writes.
TEST(MainSetUp, ExactControllerWritesResetPulseAndSwitches) {
    // Select 0 checks that an already-zero select is left alone; 5 checks the single zeroing write
    // that must come before all others.
    for (u32 select : {0u, 5u}) {
        SCOPED_TRACE("clock-source select at power-on " + std::to_string(select));
        BoardConfig cfg;
        std::FILE* trace = std::tmpfile();
        ASSERT_NE(trace, nullptr);
        cfg.trace = trace;
        auto b = test::make_board(cfg);
        Rct& rct = b->rct();
        rct.set_reg(Rct::CLK_SOURCE_SELECT, select);
        rct.set_reg(Rct::DIV_UART, 2);  // 12 MHz until the programmer sets it
        // Both flash DMA words and the FIO mode start with all their bits set, so the final values
        // show exactly which bits the set-up clears and that it writes the others back unchanged.
        b->sysctl_a().set_reg(SysCtlA::FLASH_DMA_B, 0xffffffff);
        b->sysctl_b().set_reg(SysCtlB::FLASH_DMA_A, 0xffffffff);
        b->fio().set_reg(Fio::MODE, 0x3);
        // Stopping at nand_dev_init leaves the controller log holding only the set-up and console
        // writes, with no NAND initialisation after them.
        RunResult r = b->run_to("nand_dev_init");  // the set-up and the console opening are done
        ASSERT_TRUE(r.ok()) << r.detail;

        // The writes in order: SD divider 9 at 0x00c (the 48 MHz checked below), the flash reset
        // mask 0xf at 0x074 then 0, then UART divider 1 at 0x038 (the 24 MHz below).
        std::vector<std::pair<u32, u32>> want = {{0x00c, 9}, {0x074, 0xf}, {0x074, 0}, {0x038, 1}};
        // With a nonzero power-on select, the zeroing write to 0x2dc comes first and shifts the
        // others by one.
        if (select) want.insert(want.begin(), {0x2dc, 0});
        std::vector<std::pair<u32, u32>> got;
        for (auto& w : rct.writes()) got.push_back({w.offset, w.value});
        EXPECT_EQ(got, want);
        // Stops the loop here if the count differs, because the pulse timing reads writes[i + 2]
        // by index.
        ASSERT_EQ(rct.writes().size(), want.size());

        // Asserted 3000 us, released 3000 us before the next step of the set-up (the UART divider write comes
        // a few instructions after the release wait).
        size_t i = select ? 2 : 1;
        // With select 5 the log is 0x2dc, 0x00c, 0x074=0xf, 0x074=0, 0x038, so the assert is at
        // index 2; with select 0 it is at 1.
        u64 asserted = rct.writes()[i].time_ps, released = rct.writes()[i + 1].time_ps;
        u64 next = rct.writes()[i + 2].time_ps;
        EXPECT_GE(released - asserted, PULSE_PS);
        EXPECT_LE(released - asserted, PULSE_PS + WAIT_SLACK_PS);
        EXPECT_GE(next - released, PULSE_PS);
        EXPECT_LE(next - released, PULSE_PS + WAIT_SLACK_PS);
        EXPECT_FALSE(rct.flash_controllers_in_reset());

        // 0xffffffff to 0xfffffcff clears bits 8 and 9 of word A; 0xfffffff5 clears bits 1 and 3
        // of word B.
        EXPECT_EQ(b->sysctl_b().reg(SysCtlB::FLASH_DMA_A), 0xfffffcffu);
        EXPECT_EQ(b->sysctl_a().reg(SysCtlA::FLASH_DMA_B), 0xfffffff5u);
        EXPECT_EQ(b->fio().reg(Fio::MODE), 0x1u) << "only the random-mode bit is cleared";
        // Both are zero-based trace lines, or -1. A missing read gives -1, so the less-than check
        // fails unless the read was also found.
        long write_a = trace_position(trace, "W32 6000b054"), read_b = trace_position(trace, "R32 6000a050");
        EXPECT_GE(write_a, 0);
        EXPECT_LT(write_a, read_b) << "word A is written before word B is read";
        std::fclose(trace);

        // The SD and UART clocks come from the dividers written above: 9 gives 48 MHz and 1 gives
        // 24 MHz.
        EXPECT_EQ(rct.sd_hz(), 48000000u);
        EXPECT_EQ(rct.uart_hz(), 24000000u);
        EXPECT_EQ(rct.reads(Rct::DIV_UART), 1u) << "the UART clock is read back once";
        EXPECT_EQ(b->uart().divisor(), 13u) << "24 MHz / (16 x 115200), rounded";

        // The set-up reads only the strapping, the core PLL, the UART divider, the counter and the select word.
        std::set<u32> allowed = {0x000, 0x004, 0x034, 0x038, 0x100, 0x104, 0x118, 0x254, 0x2dc};
        // Any offset read outside this set fails, whatever the number of reads.
        for (auto& [off, n] : rct.read_counts()) EXPECT_TRUE(allowed.count(off)) << "read of " << hex32(off);
    }
}

// Each case starts the free counter at a different point. The case names put the 3000 us delay at
// 72000 counter ticks, so 0xffffffff - 72000 + 1 puts the end exactly at 2^32 and 0xffffffff -
// 1000 puts it far past the wrap.
TEST(Delay, LastsItsTimeWhereverTheCounterStands) {
    struct {
        const char* what;
        u32 start;
    } cases[] = {{"from 0", 0},
                 {"end beyond the wrap", 0xffffffff - 1000},
                 {"end just below the wrap", 0xffffffff - 72000 - 10},
                 {"end exactly at the wrap", 0xffffffff - 72000 + 1},
                 {"start at the last tick", 0xffffffff}};
    for (auto& c : cases) {
        auto b = test::booted_board();
        b->rct().set_counter(c.start);
        u64 reads = b->rct().reads(Rct::FREE_COUNTER);
        u64 t0 = b->clock().now();
        RunResult r = b->call_result("znt_hal_delay", {3000});
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.detail;
        EXPECT_GE(r.time_ps - t0, PULSE_PS) << c.what;
        EXPECT_LE(r.time_ps - t0, PULSE_PS + WAIT_SLACK_PS) << c.what;
        EXPECT_LE(b->rct().reads(Rct::FREE_COUNTER) - reads, 1600u) << c.what;
    }
    auto b = test::booted_board();
    // A fresh board again: here the read count is compared as an absolute number, not against a
    // baseline.
    EXPECT_EQ(b->call("znt_hal_delay", {0}), 0u);
    EXPECT_EQ(b->rct().reads(Rct::FREE_COUNTER), 2u) << "a delay of 0 reads the counter twice";
}

// Each reset function pulses its own bit of FIO_RESET; the all-reset mask 0xf is the OR of the
// four single masks. The first argument, 10, is the pulse length in microseconds.
TEST(Resets, PulseWritesTheMaskThenZero) {
    struct {
        const char* fn;
        u32 mask;
    } cases[] = {{"znt_reset_flash_func", 0x1}, {"znt_reset_xd_func", 0x2}, {"znt_reset_cf_func", 0x4},
                 {"znt_reset_fio_func", 0x8}, {"znt_reset_all_func", 0xf}};
    for (auto& c : cases) {
        auto b = test::booted_board();
        EXPECT_EQ(b->call(c.fn, {10, 0, 0, 0}), 0u) << c.fn;
        const auto& w = b->rct().writes();
        // Exactly two writes: the mask, then 0, with nothing in between.
        ASSERT_EQ(w.size(), 2u) << c.fn;
        EXPECT_EQ(w[0].offset, Rct::FIO_RESET);
        EXPECT_EQ(w[0].value, c.mask) << c.fn;
        EXPECT_EQ(w[1].value, 0u) << c.fn;
        EXPECT_GE(w[1].time_ps - w[0].time_ps, 10 * PS_PER_US) << c.fn;
    }
    auto b = test::booted_board();
    // Index 5 is outside the known masks: -1 and no register write.
    EXPECT_EQ(static_cast<int>(b->call("znt_reset_fio_register", {5, 10})), -1);
    EXPECT_TRUE(b->rct().writes().empty()) << "an unknown mask index writes nothing";

    // The chip reset is not modelled as a reset; the run ends in a model error whose detail names
    // it.
    RunResult r = b->call_result("znt_reset_chip_func", {0, 0, 0, 0});
    EXPECT_EQ(r.end, RunEnd::model_error);
    EXPECT_NE(r.detail.find("chip reset"), std::string::npos) << r.detail;
}

// The firmware's read-out of the core PLL against the model's own computation, for the power-on registers and
// for settings written by the CPU and loaded with a strobe pulse (which also retime the CPU).
TEST(BusClocks, CoreAhbAndApbFollowTheCorePll) {
    struct {
        const char* what;
        u32 ctrl, frac, postscaler;
        u32 core;
    } cases[] = {{"power-on", Rct::POWER_ON_CORE_PLL_CTRL, 0, 1, 216000000},
                 {"INT 49", 0x31000000, 0, 1, 600000000},
                 {"INT 49, postscaler 3", 0x31000000, 0, 3, 200000000},
                 {"fractional", 0x15030008, 1u << 30, 1, 66750000}};
    for (auto& c : cases) {
        auto b = test::booted_board();
        // The power-on case writes nothing and reads the registers as the board starts.
        if (c.ctrl != Rct::POWER_ON_CORE_PLL_CTRL) {
            test::cpu_store32(*b, RCT + Rct::CORE_PLL_FRAC, c.frac);
            test::cpu_store32(*b, RCT + Rct::CORE_PLL_POSTSCALER, c.postscaler);
            // The settings written with no strobe must not take effect; only the 0, strobe, 0
            // sequence on the control word loads them, and the clock model then retimes the CPU.
            for (u32 strobe : {0u, Rct::PLL_CTRL_STROBE, 0u})
                test::cpu_store32(*b, RCT + Rct::CORE_PLL_CTRL, c.ctrl | strobe);
        }
        EXPECT_EQ(b->rct().core_hz(), c.core) << c.what;
        EXPECT_EQ(b->clock().core_hz(), c.core) << c.what << ": the CPU runs at the core clock";
        EXPECT_EQ(b->call("get_core_bus_freq_hz"), c.core) << c.what;
        // AHB and APB are checked against the model's own figures, so no fixed ratio is assumed
        // here. Both read-out paths must agree.
        EXPECT_EQ(b->call("get_ahb_bus_freq_hz"), b->rct().ahb_hz()) << c.what;
        EXPECT_EQ(b->call("znt_mini_get_ahb_clock_frequency"), b->rct().ahb_hz()) << c.what;
        EXPECT_EQ(b->call("get_apb_bus_freq_hz"), b->rct().apb_hz()) << c.what;
        EXPECT_EQ(b->call("znt_mini_get_apb_clock_frequency"), b->rct().apb_hz()) << c.what;
        // Index 6 here gives the core PLL before its postscaler.
        EXPECT_EQ(b->call("znt_get_pll_frequency_without_postscaler", {6}), b->rct().core_pll_hz()) << c.what;
    }
}

// Worked numbers: SD divider 9 gives 48 MHz and 1080 gives 400 kHz, both from a 432 MHz input. For
// 46 MHz, 432/46 is 9.39, divider 9 is written, and the clock is 48 MHz, above the request.
TEST(Dividers, SetAndReadBackThroughTheUtilityLayer) {
    struct {
        const char* what;
        const char* set;
        std::initializer_list<u32> args;
        int rc;
        u32 offset, reg;
        const char* get;
        u32 hz;
    } cases[] = {
        {"UART", "rct_set_uart_pll", {}, 0, 0x038, 1, "get_uart_freq_hz", 24000000},
        {"UART 1 MHz", "rct_set_uart_clock_frequency", {1000000}, 0, 0x038, 24, "rct_get_uart_clock_frequency", 1000000},
        {"SSI from APB", "rct_set_ssi_pll", {}, 0, 0x03c, 8, "get_ssi_freq_hz", 13500000},
        {"SSI2 from APB", "rct_set_ssi2_pll", {}, 0, 0x0ec, 8, "get_ssi2_freq_hz", 13500000},
        {"SD 400 kHz", "rct_set_sd_pll", {400000}, 0, 0x00c, 1080, "get_sd_freq_hz", 400000},
        {"SD 46 MHz gives 48", "rct_set_sd_clock_frequency", {46000000}, 0, 0x00c, 9, "rct_get_sd_clock_frequency",
         48000000},
        {"SD 0 refused", "rct_set_sd_pll", {0}, -1, 0x00c, Rct::POWER_ON_DIV_SD, "get_sd_freq_hz", 24000000},
        {"SD above its input refused", "rct_set_sd_pll", {432000001}, -1, 0x00c, Rct::POWER_ON_DIV_SD,
         "get_sd_freq_hz", 24000000},
    };
    for (auto& c : cases) {
        auto b = test::booted_board();
        // The table's args list is passed as it stands; an empty list calls with no arguments.
        EXPECT_EQ(static_cast<int>(b->call(c.set, c.args)), c.rc) << c.what;
        EXPECT_EQ(b->rct().reg(c.offset), c.reg) << c.what;
        // A refused request (0 Hz, or above the 432 MHz input) writes nothing, so the power-on
        // divider and its 24 MHz remain.
        EXPECT_EQ(b->rct().writes().size(), c.rc == 0 ? 1u : 0u) << c.what;
        EXPECT_EQ(b->call(c.get), c.hz) << c.what;
    }
}

TEST(Dividers, RememberedFrequencyAndTheCorePllWord) {
    auto b = test::booted_board();
    Rct& rct = b->rct();
    // Resetting divider 8 before any set has nothing remembered: -1 and no write.
    EXPECT_EQ(static_cast<int>(b->call("znt_reset_clock_frequency", {8})), -1) << "never set";
    EXPECT_TRUE(rct.writes().empty());
    EXPECT_EQ(b->call("znt_set_clock_frequency", {8, 48000000}), 0u);
    // The divider is changed behind the firmware, so the reset must rewrite from the remembered 48
    // MHz, not keep the current register.
    rct.set_reg(Rct::DIV_SD, 30);
    EXPECT_EQ(b->call("znt_reset_clock_frequency", {8}), 0u);
    EXPECT_EQ(rct.reg(Rct::DIV_SD), 9u) << "set again to the remembered 48 MHz";

    // Divider 7's register is the core PLL's control word: never written.
    EXPECT_EQ(static_cast<int>(b->call("znt_set_clock_frequency", {7, 1000000})), -1);
    EXPECT_EQ(static_cast<int>(b->call("znt_reset_clock_frequency", {7})), -1);
    EXPECT_EQ(rct.reg(Rct::CORE_PLL_CTRL), Rct::POWER_ON_CORE_PLL_CTRL);
    EXPECT_EQ(static_cast<int>(b->call("znt_set_clock_frequency", {13, 1000000})), -1);
    // Only two writes reach the controller, the set and the reset of divider 8; indices 7 and 13
    // write nothing.
    EXPECT_EQ(rct.writes().size(), 2u);

    // Two words: the divider's input frequency, then its raw register.
    u32 out = b->alloc(8);
    EXPECT_EQ(b->call("znt_get_ssi2_clock_configuration_func", {out, 0, 0, 0}), 0u);
    rct.set_reg(0x0ec, 0xab000010);
    // Called again after the register is changed, so the second word must reflect the new value,
    // not a copy from the first call.
    EXPECT_EQ(b->call("znt_get_ssi2_clock_configuration_func", {out, 0, 0, 0}), 0u);
    EXPECT_EQ(b->read32(out), 108000000u);
    EXPECT_EQ(b->read32(out + 4), 0xab000010u);
    // The SSI2 clock is the 108 MHz input divided by 16, the value 0x10 in the low bits of the
    // register set above.
    EXPECT_EQ(b->call("get_ssi2_freq_hz"), 108000000u / 16);
    rct.set_reg(0x1c4, 2);
    EXPECT_EQ(b->call("znt_get_clock_frequency", {5}), 0u) << "divider 5 without input";
}

TEST(Pll, RegisterRowsInputsAndSources) {
    auto b = test::booted_board();
    Rct& rct = b->rct();
    // The state table has 28-byte rows, one per PLL; row n is at state + n * 28.
    u32 state = b->symbol("znt_pll_state_table");
    // PLL 1: INT 24, prescaler 1, postscaler 1 from the reference: 600 MHz.
    rct.set_reg(0x014, 24u << 24);
    rct.set_reg(0x01c, 1);
    rct.set_reg(0x0a0, 1);
    EXPECT_EQ(b->call("znt_get_pll_frequency", {1}), 600000000u);
    // PLL 0 fed by PLL 1: prescaler 24, INT 3: 100 MHz, source 5.
    rct.set_reg(0x0c0, 3u << 24);
    rct.set_reg(0x0c8, 24);
    rct.set_reg(0x0cc, 1);
    rct.set_reg(0x1d4, 1);
    EXPECT_EQ(b->call("znt_get_pll_frequency", {0}), 100000000u);
    EXPECT_EQ(b->call("znt_get_clock_source", {0}), 5u);
    // PLL 1 from external input 1 at its recorded input frequency.
    b->write32(state + 1 * 28, 27000000);
    rct.set_reg(0x0ac, 1);
    rct.set_reg(0x0b8, 1);
    EXPECT_EQ(b->call("znt_get_clock_source", {1}), 2u);
    EXPECT_EQ(b->call("znt_get_pll_frequency", {1}), 675000000u);
    // With both source bits set, the second select decides; the source code is 4 and the frequency
    // is back to 600 MHz.
    rct.set_reg(0x0b0, 1);
    EXPECT_EQ(b->call("znt_get_clock_source", {1}), 4u) << "select2 wins";
    EXPECT_EQ(b->call("znt_get_pll_frequency", {1}), 600000000u);
    // PLL 11: PLL 1's registers with the HDMI divider select.
    rct.set_reg(0x348, 3);
    // 150 MHz is PLL 1's 600 MHz divided by 4 with this select.
    EXPECT_EQ(b->call("znt_get_pll_frequency", {11}), 150000000u);
    // PLL 2 (sensor), the input of divider 12 before its postscaler.
    rct.set_reg(0x024, 9u << 24);
    rct.set_reg(0x04c, 1);
    rct.set_reg(0x030, 4);
    EXPECT_EQ(b->call("znt_get_pll_frequency", {2}), 60000000u);
    // Divider 12's input is 240 MHz, four times PLL 2's 60 MHz, matching the value 4 at 0x030 that
    // is applied after it.
    EXPECT_EQ(b->call("znt_get_reference_clock_frequency_for_divider", {12}), 240000000u);
    // PLL 9 and PLL 3.
    rct.set_reg(0x054, 4u << 24);
    rct.set_reg(0x060, 2);
    rct.set_reg(0x05c, 3);
    EXPECT_EQ(b->call("znt_get_pll_frequency", {9}), 20000000u);
    rct.set_reg(0x0e4, 9u << 24);
    rct.set_reg(0x1f4, 5);
    EXPECT_EQ(b->call("znt_get_pll_frequency", {3}), 48000000u);
    // A PLL index with no register row reads as 0, not as an error.
    EXPECT_EQ(b->call("znt_get_pll_frequency", {12}), 0u) << "no registers";
    EXPECT_TRUE(rct.writes().empty()) << "the read side writes nothing";
}

// The soft-float arithmetic of the target gives the same bits as the host's for the cases where rounding or
// the order of operations shows (PLL 0's row: prescaler and postscaler registers of its own).
TEST(Pll, TargetArithmeticGivesTheWorkedNumbers) {
    struct {
        const char* what;
        u32 ctrl, frac, prescaler, postscaler, hz;
    } cases[] = {
        {"fraction +0.25", 0x15030008, 1u << 30, 1, 2, 66750000},
        {"prescaler truncates first", 0x1a000008, 1u << 29, 7, 1, 92999988},
        {"fraction -0.5", 0x1a000008, 0x80000000, 1, 1, 636000000},
        {"operation order", 0x0000c008, 0x40000000, 1, 3, 130000000},
        {"2^32 Hz or more saturates", 0x7f00f000, 0, 1, 1, 0xffffffff},
        {"postscaler 0: infinity saturates", 0x31000000, 0, 1, 0, 0xffffffff},
        {"prescaler 0 and postscaler 0: not a number", 0x31000000, 0, 0, 0, 0},
    };
    auto b = test::booted_board();
    for (auto& c : cases) {
        b->rct().set_reg(0x0c0, c.ctrl);
        b->rct().set_reg(0x0c4, c.frac);
        b->rct().set_reg(0x0c8, c.prescaler);
        b->rct().set_reg(0x0cc, c.postscaler);
        EXPECT_EQ(b->call("znt_get_pll_frequency", {0}), c.hz) << c.what;
    }
    // At 216 MHz, 70 ns is 15.12 cycles and mode 0 gives 16; 12 ns is 2.59 cycles and gives 3. A
    // zero time still gives one cycle in both modes.
    struct {
        u32 mode, ns, cycles;
    } timings[] = {{0, 70, 16}, {1, 70, 14}, {0, 12, 3}, {0, 0, 1}, {1, 0, 1}};
    for (auto& t : timings)
        EXPECT_EQ(b->call("flash_timing", {t.mode, t.ns}), t.cycles) << "216 MHz, mode " << t.mode << ", " << t.ns << " ns";
}

TEST(Pll, ConfigurationLockStatusAndObservation) {
    auto b = test::booted_board();
    Rct& rct = b->rct();
    // Nine words of configuration, checked one by one.
    u32 out = b->alloc(36);
    EXPECT_EQ(b->call("znt_get_core_pll_configuration_func", {out, 0, 0, 0}), 0u);
    u32 want[9] = {0, 17, 0, 0, 0, 1, 2, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(b->read32(out + 4 * i), want[i]) << "configuration word " << i;
    EXPECT_EQ(b->call("znt_get_core_clock_source_func", {0, 0, 0, 0}), 0u);

    // The lock countdown is word 24 of the core PLL's row, row 6 of the state table.
    u32 countdown = b->symbol("znt_pll_state_table") + 6 * 28 + 24;
    EXPECT_EQ(b->call("znt_get_core_pll_lock_status_func", {0, 0, 0, 0}), 0u);
    EXPECT_EQ(b->read32(countdown), 0u);
    // Once the PLL never locks, the call returns -2 and leaves the countdown at 0xffffffff. With
    // the countdown set to 1, two calls each return -1 and leave it at 1.
    rct.set_never_locks(Pll::core);
    EXPECT_EQ(static_cast<int>(b->call("znt_get_core_pll_lock_status_func", {0, 0, 0, 0})), -2);
    EXPECT_EQ(b->read32(countdown), 0xffffffffu);
    b->write32(countdown, 1);
    EXPECT_EQ(static_cast<int>(b->call("znt_get_core_pll_lock_status_func", {0, 0, 0, 0})), -1);
    EXPECT_EQ(static_cast<int>(b->call("znt_get_core_pll_lock_status_func", {0, 0, 0, 0})), -1);
    EXPECT_EQ(b->read32(countdown), 1u);
    // The APB view has its own countdown row, so the 1 written above does not affect it.
    EXPECT_EQ(static_cast<int>(b->call("znt_get_apb_pll_lock_status_func", {0, 0, 0, 0})), -2)
        << "the APB view counts down its own row";

    struct {
        const char* fn;
        std::initializer_list<u32> args;
        u32 code;
    } obs[] = {{"znt_enable_core_clock_observation_func", {0, 0, 0, 0}, 0x10},
               {"znt_disable_clock_observation_func", {0, 0, 0, 0}, 0},
               {"znt_enable_pll_clock_observation", {0}, 0x14},
               {"znt_enable_pll_clock_observation", {5}, 0},
               {"znt_enable_pll_clock_observation", {16}, 0x1a},
               {"znt_enable_pll_clock_observation", {17}, 0}};
    for (auto& o : obs) {
        // 0xdead is preset before each call so that every case, including the writes of 0, shows
        // an actual write to the observation word.
        rct.set_reg(0x1e0, 0xdead);
        EXPECT_EQ(b->call(o.fn, o.args), 0u) << o.fn;
        EXPECT_EQ(rct.reg(0x1e0), o.code) << o.fn << " " << *o.args.begin();
    }
}

TEST(Utility, AddressWindowAndStartUpSwitchesInIsolation) {
    auto b = test::booted_board();
    struct {
        u32 a, b;
        int rc;
    } cases[] = {{0xc0000000, 0xcfffffff, 0}, {0xcfffffff, 0xc0000000, 0}, {0xbfffffff, 0xc0000000, -1},
                 {0xc0000000, 0xd0000000, -1}, {0x0, 0x0, -1}};
    // The window is 0xc0000000 to 0xcfffffff inclusive; both addresses must lie inside it, in
    // either order, and one address outside it on either side gives -1.
    for (auto& c : cases)
        EXPECT_EQ(static_cast<int>(b->call("check_mem_access", {c.a, c.b})), c.rc) << hex32(c.a) << ", " << hex32(c.b);

    // Preset to the value passed, so an unconditional write would show up in the log.
    b->rct().set_reg(Rct::CLK_SOURCE_SELECT, 3);
    b->call("clock_source_select", {3});
    EXPECT_TRUE(b->rct().writes().empty()) << "same value: no write";
    b->call("clock_source_select", {0});
    ASSERT_EQ(b->rct().writes().size(), 1u);
    EXPECT_EQ(b->rct().reg(Rct::CLK_SOURCE_SELECT), 0u);
}

// The PLL start-up sequence on the board: every write in order, across the clock controller and the word at
// 0x60013700, with and without the PLL 1 branch.
TEST(Utility, PllStartUpSequence) {
    using W = std::pair<u32, u32>;
    struct Case {
        const char* what;
        u32 select, pll1_ctrl, word78;
        std::vector<W> writes;
    } cases[] = {
        {"select set, PLL 1 bit 31 set, word 0x78 1", 5, 0x80000000, 1,
         {{RCT + 0x2dc, 0}, {0x60013700, 0x40}, {RCT + 0x260, 1}, {RCT + 0x78, 1}, {RCT + 0x260, 0},
          {RCT + 0xfc, 0xf0000123}, {RCT + 0x54, 0x00000010}, {RCT + 0x54, 0x00100011}}},
        {"select 0, PLL 1 bit 31 clear", 0, 0x7fffffff, 1,
         {{0x60013700, 0x40}, {RCT + 0xfc, 0xf0000123}, {RCT + 0x54, 0x00000010}, {RCT + 0x54, 0x00100011}}},
        {"word 0x78 not 1", 0, 0x80000000, 2,
         {{0x60013700, 0x40}, {RCT + 0xfc, 0xf0000123}, {RCT + 0x54, 0x00000010}, {RCT + 0x54, 0x00100011}}},
    };
    for (const Case& c : cases) {
        auto b = test::booted_board();
        Rct& rct = b->rct();
        rct.set_reg(Rct::CLK_SOURCE_SELECT, c.select);
        // Bit 31 of PLL 1's control word, together with a nonzero select and word 0x78 equal to 1,
        // decides whether the branch writing 0x260, 0x78 and 0x260 runs.
        rct.set_reg(0x14, c.pll1_ctrl);
        rct.set_reg(0x78, c.word78);
        // Both preset values are kept in the expected writes: 0xfc becomes 0xf0000123, and 0x54
        // goes 0x11 to 0x10 to 0x00100011.
        rct.set_reg(0xfc, 0x123);
        rct.set_reg(0x54, 0x11);
        // Only accesses after this point are logged, so the boot's writes are not in the list.
        b->bus().start_log();
        RunResult r = b->call_result("rct_pll_init");
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.detail;
        std::vector<W> got;
        for (const Access& a : b->bus().log())
            if (a.write) got.push_back({a.addr, a.value});
        EXPECT_EQ(got, c.writes) << c.what;
        // The system-control word ends at 0x40, the value of its single write, in every case.
        EXPECT_EQ(b->sysctl_c().reg(SysCtlC::PLL_STARTUP), 0x40u) << c.what;
    }
}

TEST(Utility, ResidentLibraryIsNotOnThisBoard) {
    // A fresh board for each function, because each call ends in a crash.
    for (const char* fn : {"rct_reset_chip", "get_idsp_freq_hz", "get_so_freq_hz"}) {
        auto b = test::booted_board();
        RunResult r = b->call_result(fn);
        EXPECT_EQ(r.end, RunEnd::crash) << fn;
        // The load of the table word at 0xfee00000 stops the CPU; the address is in a register.
        EXPECT_NE(r.detail.find("=fee00000"), std::string::npos) << fn << ": " << r.detail;
    }
}

}  // namespace
