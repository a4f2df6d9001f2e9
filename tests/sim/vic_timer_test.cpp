// Interrupt controllers and timers on the emulated board: trigger types, enable and acknowledge writes, the
// tick set-up and the control field of each timer. Nothing in the program unmasks an interrupt line.
#include <gtest/gtest.h>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

// At both bases, offsets 0x24, 0x28 and 0x2c are the SENSE, BOTH_EDGES and EVENT registers, as the
// writes below pair them.
constexpr u32 VIC0 = 0x60003000, VIC1 = 0x60010000;

// Keeps only the logged writes, as address and value, so the tests can compare write order without
// the reads.
std::vector<std::pair<u32, u32>> writes(const Bus& bus) {
    std::vector<std::pair<u32, u32>> w;
    for (const Access& a : bus.log())
        if (a.write) w.push_back({a.addr, a.value});
    return w;
}

TEST(Vic, SetTypeRewritesSenseBothEdgesAndEventOfTheLineOnly) {
    auto b = test::booted_board();
    Vic& v1 = b->vic(1);
    v1.set_reg(Vic::SENSE, 0xf0f0f0f0);
    v1.set_reg(Vic::BOTH_EDGES, 0xffffffff);
    v1.set_reg(Vic::EVENT, 0x0000000d);
    b->bus().start_log();
    b->call("vic_set_type", {33, 4});  // IRQ_LEVEL_HIGH on line 33: VIC1 bit 1
    using W = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(writes(b->bus()), (W{{VIC1 + 0x24, 0xf0f0f0f2}, {VIC1 + 0x28, 0xfffffffd}, {VIC1 + 0x2c, 0x0000000f}}));

    struct {
        u32 type, sense, both, event;
    } types[] = {{0, 0, 0, 1}, {1, 0, 0, 0}, {2, 0, 1, 0}, {3, 1, 0, 0}, {4, 1, 0, 1}};
    for (auto& t : types) {
        b->call("vic_set_type", {5, t.type});
        Vic& v0 = b->vic(0);
        EXPECT_EQ((v0.reg(Vic::SENSE) >> 5) & 1, t.sense) << "type " << t.type;
        EXPECT_EQ((v0.reg(Vic::BOTH_EDGES) >> 5) & 1, t.both) << "type " << t.type;
        EXPECT_EQ((v0.reg(Vic::EVENT) >> 5) & 1, t.event) << "type " << t.type;
    }
    b->bus().start_log();
    b->call("vic_set_type", {5, 7});
    // An unknown type still does the read-modify-write of all three registers, but changes no bit.
    EXPECT_EQ(writes(b->bus()), (W{{VIC0 + 0x24, b->vic(0).reg(Vic::SENSE)},
                                   {VIC0 + 0x28, b->vic(0).reg(Vic::BOTH_EDGES)},
                                   {VIC0 + 0x2c, b->vic(0).reg(Vic::EVENT)}}))
        << "an unknown type writes back what it read";
}

TEST(Vic, EnableDisableAcknowledgeAndLinesPastTheLast) {
    auto b = test::booted_board();
    b->call("vic_enable", {40});
    EXPECT_EQ(b->vic(1).enabled(), 1u << 8);
    b->call("vic_disable", {40});
    EXPECT_EQ(b->vic(1).enabled(), 0u);
    b->call("vic_ackint", {12});
    EXPECT_EQ(b->vic(0).last_edge_clear(), 0x1000u);

    b->bus().start_log();
    b->call("vic_enable", {64});
    b->call("vic_disable", {64});
    b->call("vic_ackint", {200});
    b->call("vic_set_type", {64, 4});
    // Lines from 64 up are rejected before any register is touched, so not even a read is logged.
    EXPECT_TRUE(b->bus().log().empty());
}

TEST(Vic, InitResetsBothControllersAndLeavesFiqMasked) {
    auto b = test::booted_board();
    b->vic(0).set_reg(Vic::ENABLE, 0xff);
    b->bus().start_log();
    b->call("vic_init");
    using W = std::vector<std::pair<u32, u32>>;
    EXPECT_EQ(writes(b->bus()), (W{{VIC0 + 0x24, 0}, {VIC0 + 0x28, 0}, {VIC0 + 0x2c, 0},
                                   {VIC1 + 0x24, 0}, {VIC1 + 0x28, 0}, {VIC1 + 0x2c, 0},
                                   {VIC0 + 0x0c, 0}, {VIC0 + 0x10, 0}, {VIC0 + 0x14, 0xffffffff},
                                   {VIC0 + 0x38, 0xffffffff},
                                   {VIC1 + 0x0c, 0}, {VIC1 + 0x10, 0}, {VIC1 + 0x14, 0xffffffff},
                                   {VIC1 + 0x38, 0xffffffff}}));
    u32 cpsr = b->cpu().reg(CpuReg::cpsr);
    EXPECT_FALSE(cpsr & 0x80) << "IRQ unmasked";
    EXPECT_TRUE(cpsr & 0x40) << "FIQ stays masked";
    b->call("disable_interrupts");
    EXPECT_EQ(b->cpu().reg(CpuReg::cpsr) & 0xc0, 0xc0u);
    b->call("enable_interrupts");
    EXPECT_EQ(b->cpu().reg(CpuReg::cpsr) & 0xc0, 0x40u);
}

// timer_init's writes in order, from timers left running: the timers stop before the lines are enabled, again
// before they are loaded, and timer 1 alone starts last.
TEST(Timer, InitWritesInOrder) {
    auto b = test::booted_board();
    b->timers().set_reg(Timers::CTRL, 0x555);
    const u32 apb = static_cast<u32>(b->rct().apb_hz());
    b->bus().start_log();
    b->call("timer_init");
    std::vector<std::string> got;
    for (const Access& a : b->bus().log())
        if (a.write) got.push_back(a.where.rfind("timer.", 0) == 0 ? a.where + "=" + hex32(a.value) : a.where);
    auto t = [](const char* reg, u32 v) { return std::string("timer.") + reg + "=" + hex32(v); };
    const std::vector<std::string> line = {"vic0.SENSE", "vic0.BOTH_EDGES", "vic0.EVENT", "vic0.ENABLE"};
    std::vector<std::string> want = {t("TIMER_CTRL", 0)};
    want.insert(want.end(), line.begin(), line.end());
    want.insert(want.end(), line.begin(), line.end());
    // With a 50 MHz APB clock, for example, the reloads would be 5000000 (100 ms) and 50000 (1
    // ms).
    want.insert(want.end(), {t("TIMER_CTRL", 0), t("TIMER1_COUNT", apb / 10), t("TIMER1_RELOAD", apb / 10),
                             t("TIMER1_MATCH1", 0), t("TIMER1_MATCH2", 0), t("TIMER2_COUNT", apb / 1000),
                             t("TIMER2_RELOAD", apb / 1000), t("TIMER2_MATCH1", 0), t("TIMER2_MATCH2", 0),
                             t("TIMER_CTRL", 5)});
    EXPECT_EQ(got, want);
}

TEST(Timer, InitLoadsTicksFromTheApbClockAndRunsTimer1) {
    auto b = test::booted_board();
    b->call("timer_init");
    u32 apb = static_cast<u32>(b->rct().apb_hz());
    Timers& t = b->timers();
    EXPECT_EQ(t.reg(0x04), apb / 10) << "timer 1 reload: 100 ms";
    EXPECT_EQ(t.reg(0x14), apb / 1000) << "timer 2 reload: 1 ms";
    EXPECT_EQ(t.reg(Timers::CTRL), 5u);
    EXPECT_EQ(b->vic(0).enabled(), (1u << 12) | (1u << 13));
    // Timer 1 counts down at the APB clock.
    u32 c0 = t.count(1);
    b->clock().advance_to(b->clock().now() + 10 * PS_PER_US);
    // In 10 us the count drops by apb / 100000, which is 500 at 50 MHz. The tolerance covers
    // rounding to whole ticks.
    EXPECT_NEAR(static_cast<double>(c0 - t.count(1)), apb / 100000.0, 2);

    b->call("timer_enable", {2});
    // Each timer has its own 4-bit control field, timer n at bit 4(n-1). Enabling timer 2 turns 5
    // into 0x55, and disabling timer 1 clears its field, leaving 0x50.
    EXPECT_EQ(t.reg(Timers::CTRL), 0x55u);
    b->call("timer_disable", {1});
    EXPECT_EQ(t.reg(Timers::CTRL), 0x50u);
}

TEST(Timer, HandlersCountTicksAndAcknowledgeTheirLine) {
    auto b = test::booted_board();
    struct {
        const char* handler;
        int id;
        u32 line_bit;
    } timers[] = {{"timer1_handler", 1, 1u << 12}, {"timer2_handler", 2, 1u << 13}, {"timer3_handler", 3, 1u << 14}};
    for (auto& t : timers) {
        // Calling each handler twice shows that its count accumulates. The acknowledge lands on
        // VIC0 bit 12, 13 or 14 for timers 1, 2 and 3.
        b->call(t.handler);
        b->call(t.handler);
        EXPECT_EQ(b->call("timer_get_count", {static_cast<u32>(t.id)}), 2u) << t.handler;
        EXPECT_EQ(b->vic(0).last_edge_clear(), t.line_bit) << t.handler;
        b->call("timer_reset_count", {static_cast<u32>(t.id)});
        EXPECT_EQ(b->call("timer_get_count", {static_cast<u32>(t.id)}), 0u) << t.handler;
    }
}

}  // namespace
