// The SSI model's own rules, driven through the bus without firmware: what it refuses, frames shifted at the
// serial clock, the transfer modes and Microwire, FIFO overrun and underflow behind the interrupt mask, the
// read-to-clear register, disabling and deselecting, polls that move time to the next frame end, a device that
// stops answering, and the controller's faults that stall or cut a transfer short.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

using Frames = std::vector<u16>;

constexpr u32 RCT_DIV_SSI = 0x03c;
constexpr u32 CTRL0_16BIT = 0x0f;
constexpr u32 TMOD_TX = 1u << 8, TMOD_RX = 2u << 8;
constexpr u32 FRF_SSP = 1u << 4, FRF_MICROWIRE = 2u << 4;

// The board's SSI with a 13.5 MHz SSI clock (108 MHz APB / 8) and the pins of chip selects 0 and 1 (5 and 6)
// at their hardware function; every other pin is under software control.
struct SsiBench {
    std::unique_ptr<Board> b = test::make_board();
    Ssi& ssi = b->ssi();

    SsiBench() {
        b->rct().set_reg(RCT_DIV_SSI, 8);
        b->gpio().bank(0).set_reg(GpioBank::AFSEL, 1u << 5 | 1u << 6);
    }
    void w(u32 off, u32 v) { b->bus().write(Ssi::BASE + off, 4, v); }
    u32 r(u32 off) { return b->bus().read(Ssi::BASE + off, 4); }
    // Configures with the controller disabled, then enables it.
    void setup(u32 ctrl0, u32 baud = 14, u32 mask = 0) {
        w(Ssi::ENABLE, 0);
        w(Ssi::CTRL0, ctrl0);
        w(Ssi::BAUD, baud);
        w(Ssi::IRQ_MASK, mask);
        w(Ssi::ENABLE, 1);
    }
    void send(const Frames& f) {
        for (u16 v : f) w(Ssi::DATA, v);
    }
    u64 frame() const { return *ssi.frame_time(16); }
    void wait(u64 t) { b->clock().advance_to(b->clock().now() + t); }
    // Polls STATUS until the controller is idle; the number of polls.
    int poll_idle() {
        int n = 0;
        while (++n < 1000 && (r(Ssi::STATUS) & Ssi::STATUS_BUSY)) {}
        return n;
    }
};

Frames pattern(size_t n, u16 seed) {
    Frames f(n);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<u16>(seed + 0x0111 * i);
    return f;
}

struct Refused {
    const char* name;
    std::function<void(SsiBench&)> steps;
    const char* message;
};

void PrintTo(const Refused& c, std::ostream* os) { *os << c.name; }

class SsiModelError : public testing::TestWithParam<Refused> {};

TEST_P(SsiModelError, IsRefused) {
    const Refused& c = GetParam();
    SsiBench s;
    try {
        c.steps(s);
        ADD_FAILURE() << c.name << ": accepted";
    } catch (const ModelError& e) {
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SsiModelError,
    testing::Values(
        Refused{"SeventeenthFrame", [](SsiBench& s) { s.setup(CTRL0_16BIT | TMOD_TX); s.send(pattern(17, 1)); },
                "full transmit FIFO"},
        Refused{"FrameWhileDisabled", [](SsiBench& s) { s.w(Ssi::DATA, 1); }, "while the controller is disabled"},
        Refused{"PinInSoftware", [](SsiBench& s) { s.w(Ssi::SLAVE_EN, 1u << 2); }, "not at its hardware function"},
        Refused{"TwoChipSelects", [](SsiBench& s) { s.w(Ssi::SLAVE_EN, 3); }, "more than one"},
        Refused{"NoSuchChipSelect", [](SsiBench& s) { s.w(Ssi::SLAVE_EN, 0x100); }, "names no chip select"},
        Refused{"TransferMode3",
                [](SsiBench& s) { s.setup(CTRL0_16BIT | 3u << 8); s.w(Ssi::DATA, 1); s.w(Ssi::SLAVE_EN, 1); },
                "transfer mode 3"},
        Refused{"FrameFormat3",
                [](SsiBench& s) { s.setup(CTRL0_16BIT | 3u << 4); s.w(Ssi::DATA, 1); s.w(Ssi::SLAVE_EN, 1); },
                "frame format 3"},
        Refused{"StatusWritten", [](SsiBench& s) { s.w(Ssi::STATUS, 0); }, "read-only"},
        Refused{"HalfWordData", [](SsiBench& s) { s.b->bus().read(Ssi::BASE + Ssi::DATA, 2); }, "does not decode"},
        Refused{"UnmodelledOffset", [](SsiBench& s) { s.r(0x34); }, "unmodelled offset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SsiModel, ConfigurationIsRefusedWhileEnabled) {
    for (u32 off : {Ssi::CTRL0, Ssi::CTRL1, Ssi::MW_CTRL, Ssi::BAUD, Ssi::SEND_THRESH, Ssi::RECV_THRESH,
                    Ssi::IRQ_MASK}) {
        SsiBench s;
        s.w(off, 5);  // disabled: taken
        EXPECT_EQ(s.ssi.reg(off), 5u) << hex32(off);
        s.w(Ssi::ENABLE, 1);
        EXPECT_THROW(s.w(off, 6), ModelError) << hex32(off);
        EXPECT_EQ(s.ssi.reg(off), 5u) << hex32(off);
    }
}

TEST(SsiModel, FramesLeaveOneByOneAtTheSerialClock) {
    SsiBench s;
    s.setup(CTRL0_16BIT | TMOD_TX);
    // 16 bits at 13.5 MHz / 14.
    EXPECT_EQ(s.frame(), VirtualClock::time_of_tick(16 * 14, 13500000));
    s.send(pattern(3, 0x4001));
    EXPECT_EQ(s.r(Ssi::SEND_LEVEL), 3u) << "nothing moves before the chip select";
    EXPECT_EQ(s.r(Ssi::STATUS), Ssi::STATUS_TX_NOT_FULL);
    s.w(Ssi::SLAVE_EN, 1);
    EXPECT_EQ(s.r(Ssi::SEND_LEVEL), 2u) << "the first frame is on the line";
    EXPECT_EQ(s.r(Ssi::STATUS), Ssi::STATUS_BUSY | Ssi::STATUS_TX_NOT_FULL);
    s.wait(s.frame());
    EXPECT_EQ(s.ssi.device(0).received, pattern(1, 0x4001));
    s.wait(2 * s.frame() - 1);
    EXPECT_TRUE(s.ssi.busy()) << "the last frame ends one tick later";
    s.wait(1);
    EXPECT_EQ(s.r(Ssi::STATUS), Ssi::STATUS_TX_NOT_FULL);
    EXPECT_EQ(s.ssi.device(0).received, pattern(3, 0x4001));
}

TEST(SsiModel, SspFramesTakeOneClockMoreAndAnOddDividerBitIsIgnored) {
    SsiBench s;
    s.setup(CTRL0_16BIT | FRF_SSP | TMOD_TX, 15);
    s.send(pattern(2, 1));
    u64 t0 = s.b->clock().now();
    s.w(Ssi::SLAVE_EN, 2);
    EXPECT_GT(s.poll_idle(), 1);
    EXPECT_EQ(s.b->clock().now() - t0, 2 * VirtualClock::time_of_tick(17 * 14, 13500000));
    EXPECT_EQ(s.ssi.device(1).received.size(), 2u);
}

TEST(SsiModel, RepeatedPollsMoveTimeToTheNextFrameEnd) {
    SsiBench s;
    s.setup(CTRL0_16BIT | TMOD_TX);
    s.send(pattern(10, 1));
    u64 t0 = s.b->clock().now();
    s.w(Ssi::SLAVE_EN, 1);
    int polls = s.poll_idle();
    EXPECT_LE(polls, 2 * 10 + 2);
    EXPECT_EQ(s.b->clock().now() - t0, 10 * s.frame()) << "no poll goes past a frame end";
}

// No serial clock, or a controller stalled by its fault: busy, and no poll moves time or a frame.
TEST(SsiModel, NoClockOrAStalledControllerMovesNothing) {
    for (bool stalled : {false, true}) {
        SsiBench s;
        s.setup(CTRL0_16BIT | TMOD_TX, stalled ? 14 : 0);
        if (stalled) s.ssi.faults().stall_at = 1;
        s.send(pattern(3, 1));
        s.w(Ssi::SLAVE_EN, 1);
        if (stalled) s.wait(s.frame());
        u64 t = s.b->clock().now();
        EXPECT_EQ(s.poll_idle(), 1000) << "stalled " << stalled;
        EXPECT_EQ(s.b->clock().now(), t) << "stalled " << stalled;
        EXPECT_EQ(s.ssi.device(0).received.size(), stalled ? 1u : 0u);
        EXPECT_EQ(s.r(Ssi::SEND_LEVEL), 2u) << "stalled " << stalled;
    }
}

// The master drives the clock: a device that stops answering holds nothing up. Its frames shift at the serial
// clock as any other, and what comes in from then on is the idle line level; the controller flags nothing.
// A transfer ended short by the controller's fault leaves it idle, flagging nothing, with the rest unmoved.
TEST(SsiModel, SilentDeviceCannotStopTheMasterAShortTransferEndsIdle) {
    SsiBench s;
    Frames answers = pattern(8, 0x7001);
    SpiDevice& dev = s.ssi.device(0);
    dev.script.assign(answers.begin(), answers.end());
    dev.idle = 0xfffe;
    dev.silent_from = 2;
    s.setup(CTRL0_16BIT, 14, 0x1e);  // transmit and receive, every error shown
    s.send(pattern(5, 0x100));
    u64 t0 = s.b->clock().now();
    s.w(Ssi::SLAVE_EN, 1);
    s.poll_idle();
    EXPECT_EQ(s.b->clock().now() - t0, 5 * s.frame());
    EXPECT_EQ(dev.received, pattern(5, 0x100));
    Frames got;
    while (s.r(Ssi::RECV_LEVEL)) got.push_back(static_cast<u16>(s.r(Ssi::DATA)));
    EXPECT_EQ(got, (Frames{answers[0], answers[1], 0xfffe, 0xfffe, 0xfffe}));
    EXPECT_EQ(s.r(Ssi::IRQ_STATUS), 0u);

    s.w(Ssi::SLAVE_EN, 0);
    s.w(Ssi::ENABLE, 0);
    s.w(Ssi::CTRL1, 4);
    s.setup(CTRL0_16BIT | TMOD_RX, 14, 0x1e);
    dev.silent_from.reset();
    s.ssi.faults().end_at = 2;
    s.send({0});
    t0 = s.b->clock().now();
    s.w(Ssi::SLAVE_EN, 1);
    EXPECT_LT(s.poll_idle(), 1000);
    EXPECT_EQ(s.b->clock().now() - t0, 2 * s.frame()) << "two frames in, then idle";
    EXPECT_EQ(s.r(Ssi::RECV_LEVEL), 2u);
    EXPECT_EQ(s.r(Ssi::STATUS), Ssi::STATUS_TX_NOT_FULL | Ssi::STATUS_RX_NOT_EMPTY);
    s.wait(10 * s.frame());
    EXPECT_EQ(s.r(Ssi::RECV_LEVEL), 2u) << "nothing more comes";
    EXPECT_EQ(s.r(Ssi::IRQ_STATUS), 0u);
}

TEST(SsiModel, FullDuplexAnswersOverrunAndUnderflowShowBehindTheMask) {
    SsiBench s;
    Frames answers = pattern(20, 0x9001);
    s.ssi.device(0).script.assign(answers.begin(), answers.end());
    s.setup(CTRL0_16BIT, 14, 0x1c);  // transmit and receive
    s.send(pattern(16, 1));
    s.w(Ssi::SLAVE_EN, 1);
    s.poll_idle();
    EXPECT_EQ(s.r(Ssi::RECV_LEVEL), 16u);
    EXPECT_EQ(s.r(Ssi::STATUS), Ssi::STATUS_TX_NOT_FULL | Ssi::STATUS_RX_NOT_EMPTY);
    EXPECT_EQ(s.r(Ssi::IRQ_STATUS), 0u);
    s.send(pattern(2, 0x100));  // nobody has read: both answers are lost
    s.poll_idle();
    EXPECT_EQ(s.r(Ssi::RECV_LEVEL), 16u);
    EXPECT_EQ(s.r(Ssi::IRQ_STATUS), Ssi::IRQ_RX_OVERRUN);
    EXPECT_EQ(s.r(Ssi::IRQ_CLEAR), Ssi::IRQ_RX_OVERRUN);
    EXPECT_EQ(s.r(Ssi::IRQ_STATUS), 0u);
    Frames got;
    for (int i = 0; i < 16; ++i) got.push_back(static_cast<u16>(s.r(Ssi::DATA)));
    EXPECT_EQ(got, Frames(answers.begin(), answers.begin() + 16));
    EXPECT_EQ(s.r(Ssi::DATA), 0u) << "the empty FIFO reads 0";
    EXPECT_EQ(s.ssi.underflows(), 1u);
    EXPECT_EQ(s.r(Ssi::IRQ_STATUS), Ssi::IRQ_RX_UNDERFLOW);
    s.ssi.faults().transmit_error_at = 18;
    s.send(pattern(1, 0x200));
    s.poll_idle();
    EXPECT_EQ(s.ssi.raw_irq(), Ssi::IRQ_RX_UNDERFLOW | Ssi::IRQ_TX_ERROR);
    EXPECT_EQ(s.r(Ssi::IRQ_STATUS), Ssi::IRQ_RX_UNDERFLOW) << "the transmit error is masked";
    EXPECT_EQ(s.r(Ssi::RECV_LEVEL), 1u);
    EXPECT_EQ(s.r(Ssi::DATA), answers[18]);
}

struct ReceiveCase {
    const char* name;
    u32 ctrl0, ctrl1, mw_ctrl;
    Frames written;
    Frames device_received;
    size_t answers;
    u16 width_mask = 0xffff;  // of the answers, by the data frame size
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class SsiReceive : public testing::TestWithParam<ReceiveCase> {};

TEST_P(SsiReceive, FramesInAndOut) {
    const ReceiveCase& c = GetParam();
    SsiBench s;
    Frames answers = pattern(8, 0x6001);
    s.ssi.device(1).script.assign(answers.begin(), answers.end());
    s.w(Ssi::CTRL1, c.ctrl1);
    s.w(Ssi::MW_CTRL, c.mw_ctrl);
    s.setup(c.ctrl0);
    s.send(c.written);
    s.w(Ssi::SLAVE_EN, 2);
    s.poll_idle();
    EXPECT_EQ(s.ssi.device(1).received, c.device_received) << c.name;
    Frames got;
    while (s.r(Ssi::RECV_LEVEL)) got.push_back(static_cast<u16>(s.r(Ssi::DATA)));
    Frames want(answers.begin(), answers.begin() + static_cast<long>(c.answers));
    for (u16& v : want) v &= c.width_mask;
    EXPECT_EQ(got, want) << c.name;
    EXPECT_EQ(s.r(Ssi::SEND_LEVEL), 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SsiReceive,
    testing::Values(
        // The frame written starts the receive and is not sent; CTRL1 + 1 frames come in.
        ReceiveCase{"ReceiveOnly", CTRL0_16BIT | TMOD_RX, 4, 0, {0xbeef}, {}, 5},
        ReceiveCase{"ReceiveOnly8Bit", 0x7 | TMOD_RX, 2, 0, {0}, {}, 3, 0xff},
        // Microwire: a control word (8 bits here) answered by one frame, or by CTRL1 + 1 when sequential.
        ReceiveCase{"MicrowireEach", CTRL0_16BIT | FRF_MICROWIRE | 0x7000, 7, 0, {0x1a5, 0x2c3}, {0xa5, 0xc3}, 2},
        ReceiveCase{"MicrowireSequential", CTRL0_16BIT | FRF_MICROWIRE | 0x7000, 3, 1, {0x181}, {0x81}, 4},
        ReceiveCase{"MicrowireTransmit", CTRL0_16BIT | FRF_MICROWIRE | 0x7000, 3, 2, {0x1234, 0xabcd},
                    {0x1234, 0xabcd}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SsiModel, DeselectCutsTheFrameOnTheLineAndDisableEmptiesTheFifos) {
    SsiBench s;
    s.setup(CTRL0_16BIT);
    s.send(pattern(5, 1));
    s.w(Ssi::SLAVE_EN, 1);
    s.wait(s.frame() + s.frame() / 2);
    s.w(Ssi::SLAVE_EN, 0);
    EXPECT_EQ(s.ssi.device(0).received, pattern(1, 1)) << "the second frame was cut off";
    EXPECT_FALSE(s.ssi.busy());
    EXPECT_EQ(s.r(Ssi::SEND_LEVEL), 3u);
    EXPECT_EQ(s.r(Ssi::RECV_LEVEL), 1u);
    s.w(Ssi::ENABLE, 0);
    EXPECT_EQ(s.r(Ssi::SEND_LEVEL), 0u);
    EXPECT_EQ(s.r(Ssi::RECV_LEVEL), 0u);
}

}  // namespace
