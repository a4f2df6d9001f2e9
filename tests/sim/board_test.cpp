// The emulated board's own verdicts: a crash, a hang or a model error ends a call with a report instead of
// waiting or carrying on.
#include <gtest/gtest.h>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

// Closes each scratch routine that should return, so that the call comes back after the
// instruction under test if that instruction does not already end it.
constexpr u32 BX_LR = 0xe12fff1e;

struct Failure {
    const char* name;
    // An empty list writes nothing and calls the fixed address 0x1000, as the first case does.
    std::vector<u32> code;  // placed in scratch memory and called with r0, r1
    u32 r0, r1;
    RunEnd end;
    const char* detail;  // a piece of the report
};

class BoardVerdict : public testing::TestWithParam<Failure> {};

TEST_P(BoardVerdict, EndsTheCallWithAReport) {
    const Failure& f = GetParam();
    BoardConfig cfg;
    // One millisecond without device access counts as a hang, and twenty milliseconds of virtual
    // time as the time limit; the spin and poll cases rely on these bounds to end quickly.
    cfg.max_quiet_ps = PS_PER_MS;
    cfg.max_time_ps = 20 * PS_PER_MS;
    auto b = test::booted_board(cfg);
    b->call("timer_init");  // a running timer for the polls below
    // Four bytes per word of code; with no code nothing is allocated.
    u32 at = f.code.empty() ? 0x1000 : b->alloc(4 * f.code.size());
    if (!f.code.empty()) b->write(at, f.code.data(), 4 * f.code.size());
    RunResult r = b->call_at(at, {f.r0, f.r1});
    // Both the kind of end and a piece of the detail text must match, so a crash with the wrong
    // cause still fails.
    EXPECT_EQ(r.end, f.end) << f.name << ": " << r.detail;
    EXPECT_NE(r.detail.find(f.detail), std::string::npos) << f.name << ": " << r.detail;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BoardVerdict,
    testing::Values(
        Failure{"call into an unmapped address", {}, 0, 0, RunEnd::crash, "prefetch abort"},
        Failure{"load from address 0", {0xe5900000, BX_LR}, 0, 0, RunEnd::crash, "fault address 0x00000000"},
        Failure{"undefined instruction", {0xe7f000f0}, 0, 0, RunEnd::crash, "undefined instruction"},
        Failure{"breakpoint away from the end", {0xe1200071}, 0, 0, RunEnd::crash, "breakpoint"},
        Failure{"spin without device access", {0xeafffffe}, 0, 0, RunEnd::hang, "no device access"},
        Failure{"poll that keeps changing past the time limit", {0xe5901000, 0xeafffffd}, 0x7000b000, 0,
                RunEnd::time_limit, "virtual time limit"},
        Failure{"16-bit write to a byte register", {0xe1c010b0, BX_LR}, 0x70005000, 'x', RunEnd::model_error,
                "16-bit write to RBR_THR_DLL"},
        Failure{"write to the line status", {0xe5c01000, BX_LR}, 0x70005014, 0, RunEnd::model_error,
                "read-only register LSR"},
        Failure{"read where no device is", {0xe5900000, BX_LR}, 0x60050000, 0, RunEnd::model_error,
                "no device there"},
        Failure{"unmodelled register", {0xe5900000, BX_LR}, 0x70009008, 0, RunEnd::model_error,
                "unmodelled offset 0x00000008"}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so every other character
        // becomes an underscore, e.g. "load from address 0" gives load_from_address_0.
        std::string n = info.param.name;
        for (char& c : n)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

// A crash leaves the board usable: the next calls run normally and the console shows only what
// they printed.
TEST(Board, ACallAfterAFailureStartsClean) {
    auto b = test::booted_board();
    EXPECT_EQ(b->call_at(0x1000).end, RunEnd::crash);
    b->call("uart_init");
    b->call("uart_putdec", {42});
    EXPECT_EQ(b->console(), "42");
}

// Two boards built separately from the same image must finish with the same virtual time and
// instruction count.
TEST(Board, SameImageSameRunBitForBit) {
    RunResult a = test::make_board()->run();
    RunResult b = test::make_board()->run();
    ASSERT_TRUE(a.ok()) << a.detail;
    EXPECT_EQ(a.time_ps, b.time_ps);
    EXPECT_EQ(a.instructions, b.instructions);
}

}  // namespace
