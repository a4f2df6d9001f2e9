// SPI master on the emulated board: the channel records spi_master_config stores and the pins it hands over;
// for each transfer the exact register writes, the frames the device received and the frames stored, and the
// controller left deselected and disabled; the refusals that touch nothing; and the error results (transmit
// error, overrun, receive time-out, a controller that stalls), the bounded ones on a build with small poll
// bounds. A device that stops answering is no error: the master clocks the idle level in.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

#include "tests/support/firmware.h"
#include "tests/support/programmer.h"

using namespace sim;

namespace {

using Frames = std::vector<u16>;
using Ops = std::vector<std::string>;

constexpr u32 SSI_CLK_HZ = 13500000;
constexpr u32 BAUD_NONE = 0xffffffff;
constexpr u32 SPI_CS_PIN[8] = {5, 6, 48, 49, 88, 89, 90, 91};
constexpr u32 ONE_MHZ = 1000000;

// A booted board whose SSI clock is set to 13.5 MHz by the firmware itself.
std::unique_ptr<Board> spi_board(const Image& image = test::firmware()) {
    auto b = std::make_unique<Board>(image);
    RunResult r = b->boot();
    if (!r.ok()) throw std::runtime_error("start-up did not reach main: " + r.detail);
    EXPECT_EQ(b->call("rct_set_ssi_pll"), 0u);
    EXPECT_EQ(b->call("get_ssi_freq_hz"), SSI_CLK_HZ);
    return b;
}

void config(Board& b, u32 ch, u32 mode, u32 frame_sizes, u32 baud, u32 controller = 0) {
    b.call("spi_master_config", {controller, ch, mode, frame_sizes, baud});
}

Frames pattern(size_t n, u16 seed) {
    Frames f(n);
    for (size_t i = 0; i < n; ++i) f[i] = static_cast<u16>(seed + 0x0101 * i);
    return f;
}

// Frames in scratch memory, followed by `spare` frames of 0xeeee that nothing may touch.
u32 put_frames(Board& b, const Frames& f, size_t spare = 4) {
    Frames all = f;
    all.insert(all.end(), spare, 0xeeee);
    u32 a = b.alloc(all.size() * 2);
    b.write(a, all.data(), all.size() * 2);
    return a;
}

Frames frames_at(const Board& b, u32 addr, size_t n) {
    Frames f(n);
    if (n) b.read(addr, f.data(), n * 2);
    return f;
}

std::string hex(u32 v) {
    char s[16];
    std::snprintf(s, sizeof s, "%x", v);
    return s;
}

// The controller's register writes since the log started, as "NAME=value" in order, with the reads of the
// interrupt status and of the clear register as "NAME?". The polls of level and status are left out.
Ops ssi_ops(const Bus& bus) {
    Ops out;
    for (const Access& a : bus.log()) {
        if (a.addr < Ssi::BASE || a.addr >= Ssi::BASE + 0x1000) continue;
        std::string reg = a.where.substr(a.where.find('.') + 1);
        if (a.write)
            out.push_back(reg + "=" + hex(a.value));
        else if (reg == "IRQ_STATUS" || reg == "IRQ_CLEAR")
            out.push_back(reg + "?");
    }
    return out;
}

// The set-up writes of a transfer on a channel, from ENABLE=0 to ENABLE=1.
Ops setup_ops(u32 ctrl0, std::optional<u32> mw_ctrl, u32 baud, u32 send_thresh, u32 recv_thresh, u32 mask) {
    Ops o{"ENABLE=0", "CTRL0=" + hex(ctrl0)};
    if (mw_ctrl) o.push_back("MW_CTRL=" + hex(*mw_ctrl));
    for (std::string s : {"BAUD=" + hex(baud), "SEND_THRESH=" + hex(send_thresh), "RECV_THRESH=" + hex(recv_thresh),
                          "IRQ_MASK=" + hex(mask), std::string("ENABLE=1")})
        o.push_back(s);
    return o;
}

void append_data(Ops& o, const Frames& f, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) o.push_back("DATA=" + hex(f[i]));
}

const Ops END_OPS = {"IRQ_STATUS?", "IRQ_CLEAR?", "SLAVE_EN=0", "ENABLE=0"};

Ops concat(std::initializer_list<Ops> parts) {
    Ops o;
    for (const Ops& p : parts) o.insert(o.end(), p.begin(), p.end());
    return o;
}

void expect_left_idle(Board& b, const std::string& what) {
    EXPECT_FALSE(b.ssi().enabled()) << what << ": left enabled";
    EXPECT_EQ(b.ssi().selected(), 0u) << what << ": left selected";
    EXPECT_EQ(b.ssi().raw_irq(), 0u) << what << ": interrupt status left uncleared";
}

// ---- spi_master_config ----

struct ChanRecord {
    u32 mode, cpol, cpha, frame_format, dfs, cfs, divider, baud, mw_ctrl_bit2, mw_dir, mw_sequential;
    bool operator==(const ChanRecord&) const = default;
};

std::ostream& operator<<(std::ostream& o, const ChanRecord& r) {
    return o << "{mode " << r.mode << " cpol " << r.cpol << " cpha " << r.cpha << " fmt " << r.frame_format << " dfs "
             << r.dfs << " cfs " << r.cfs << " div " << r.divider << " baud " << r.baud << " bit2 " << r.mw_ctrl_bit2
             << " dir " << r.mw_dir << " seq " << r.mw_sequential << "}";
}

ChanRecord record_of(const Board& b, u32 ch) {
    std::vector<u8> r = b.read_bytes(b.symbol("spi_ctrl_info") + 16 * ch, 16);
    return {r[0], r[1], r[2], r[3], r[4], r[5], u32{r[6]} | u32{r[7]} << 8, test::le32(&r[8]), r[12], r[13], r[14]};
}

struct ConfigCase {
    const char* name;
    u32 ch, mode, frame_sizes, baud;
    ChanRecord want;
};

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

class SpiConfig : public testing::TestWithParam<ConfigCase> {};

TEST_P(SpiConfig, StoresRecordAndHandsPinOver) {
    const ConfigCase& c = GetParam();
    auto b = spi_board();
    const u32 pin = SPI_CS_PIN[c.ch];
    b->call("gpio_config_sw_out", {pin});  // so that the hand-over shows
    config(*b, c.ch, c.mode, c.frame_sizes, c.baud);
    EXPECT_EQ(record_of(*b, c.ch), c.want) << c.name;
    EXPECT_TRUE(b->gpio().hw_function(pin)) << c.name << ": pin " << pin;
    EXPECT_FALSE((b->gpio().bank(static_cast<int>(pin / 32)).reg(GpioBank::MASK) >> (pin % 32)) & 1)
        << c.name << ": pin " << pin << " still masked";
    for (u32 other = 0; other < 8; ++other)
        if (other != c.ch) {
            EXPECT_EQ(record_of(*b, other), ChanRecord{}) << c.name << ": channel " << other;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpiConfig,
    testing::Values(
        // 13.5 MHz / 1 MHz = 13, raised to the next even number.
        ConfigCase{"Spi3At1MHz", 2, 3, 0x0f, ONE_MHZ, {3, 1, 1, 0, 15, 0, 14, ONE_MHZ, 0, 0, 0}},
        ConfigCase{"BaudNone", 0, 0, 0x0f, BAUD_NONE, {0, 0, 0, 0, 15, 0, 0, BAUD_NONE, 0, 0, 0}},
        ConfigCase{"Ssp", 1, 4, 0x07, 2000000, {4, 0, 0, 1, 7, 0, 6, 2000000, 0, 0, 0}},
        ConfigCase{"MicrowireSequential", 7, 6, 0x7f, 500000, {6, 1, 0, 2, 15, 7, 28, 500000, 0, 0, 1}},
        ConfigCase{"MicrowireBit2", 4, 7, 0x3f, ONE_MHZ, {7, 1, 1, 2, 15, 3, 14, ONE_MHZ, 1, 0, 0}},
        ConfigCase{"MicrowireBoth", 5, 8, 0xff, ONE_MHZ, {8, 0, 0, 2, 15, 15, 14, ONE_MHZ, 1, 0, 1}},
        // Faster than half the SSI clock: the divider comes out 0, which gives no serial clock.
        ConfigCase{"BaudAboveTheClock", 3, 1, 0x0f, 27000000, {1, 0, 1, 0, 15, 0, 0, 27000000, 0, 0, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpiConfigMicrowire, OtherModesKeepTheMicrowireFields) {
    auto b = spi_board();
    config(*b, 6, 8, 0x0f, ONE_MHZ);
    config(*b, 6, 1, 0x07, 2000000);
    EXPECT_EQ(record_of(*b, 6), (ChanRecord{1, 0, 1, 0, 7, 0, 6, 2000000, 1, 0, 1}));
}

// ---- refusals ----

struct Refusal {
    const char* name;
    std::function<u32(Board&, u32 buf)> call;
    bool is_config;  // no result to check
};

void PrintTo(const Refusal& c, std::ostream* os) { *os << c.name; }

class SpiRefuses : public testing::TestWithParam<Refusal> {};

TEST_P(SpiRefuses, TouchesNothing) {
    const Refusal& c = GetParam();
    auto b = spi_board();
    config(*b, 5, 6, 0x7f, ONE_MHZ);  // a Microwire channel
    std::vector<u8> table = b->read_bytes(b->symbol("spi_ctrl_info"), 8 * 16);
    u32 buf = put_frames(*b, pattern(8, 0x1234), 0);
    b->bus().start_log();
    u32 r = c.call(*b, buf);
    if (!c.is_config) {
        EXPECT_EQ(static_cast<int>(r), -1) << c.name;
    }
    EXPECT_TRUE(b->bus().log().empty()) << c.name << ": " << b->bus().log().size() << " device accesses, first "
                                        << describe(b->bus().log().front());
    EXPECT_EQ(b->read_bytes(b->symbol("spi_ctrl_info"), 8 * 16), table) << c.name;
    EXPECT_EQ(frames_at(*b, buf, 8), pattern(8, 0x1234)) << c.name;
}

using Call = std::function<u32(Board&, u32 buf)>;
Call config_call(u32 controller, u32 ch, u32 mode, u32 baud) {
    return [=](Board& b, u32) { return b.call("spi_master_config", {controller, ch, mode, 0x0f, baud}); };
}
Call write_call(u32 controller, u32 ch) {
    return [=](Board& b, u32 f) { return b.call("spi_master_write", {controller, ch, f, 4}); };
}
Call read_call(u32 controller, u32 ch) {
    return [=](Board& b, u32 f) { return b.call("spi_master_read", {controller, ch, f, 4}); };
}
Call write_read_call(u32 controller, u32 ch) {
    return [=](Board& b, u32 f) { return b.call("spi_master_write_read", {controller, ch, f, f, 2, 2}); };
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpiRefuses,
    testing::Values(Refusal{"ConfigController1", config_call(1, 0, 0, ONE_MHZ), true},
                    Refusal{"ConfigController80", config_call(0x80, 0, 0, ONE_MHZ), true},
                    Refusal{"ConfigChannel8", config_call(0, 8, 0, ONE_MHZ), true},
                    Refusal{"ConfigMode9", config_call(0, 1, 9, ONE_MHZ), true},
                    Refusal{"ConfigBaud0", config_call(0, 2, 3, 0), true},
                    Refusal{"WriteController1", write_call(1, 0), false},
                    Refusal{"WriteChannel8", write_call(0, 8), false},
                    Refusal{"ReadController80", read_call(0x80, 0), false},
                    Refusal{"ReadChannel255", read_call(0, 255), false},
                    Refusal{"WriteReadChannel8", write_read_call(0, 8), false},
                    Refusal{"WriteReadMicrowire", write_read_call(0, 5), false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- spi_master_write ----

class SpiWrite : public testing::TestWithParam<u32> {};

TEST_P(SpiWrite, QueuesUpToSixteenSelectsFeedsTheRestAndEndsIdle) {
    const u32 count = GetParam();
    const std::string what = std::to_string(count) + " frames";
    auto b = spi_board();
    config(*b, 2, 3, 0x0f, ONE_MHZ);
    Frames out = pattern(count, 0xa001);
    u32 addr = put_frames(*b, out);
    b->bus().start_log();
    u64 t0 = b->clock().now();
    EXPECT_EQ(b->call("spi_master_write", {0, 2, addr, count}), 0u) << what;

    const size_t first = std::min<size_t>(count, 16);
    const u32 thresh = static_cast<u8>(first - 1);
    Ops want = setup_ops(0x1cf, std::nullopt, 14, thresh, 7, 3);
    append_data(want, out, 0, first);
    want.push_back("SLAVE_EN=4");
    append_data(want, out, first, count);
    EXPECT_EQ(ssi_ops(b->bus()), concat({want, END_OPS})) << what;
    EXPECT_EQ(b->ssi().device(2).received, out) << what;
    // The frames leave at the serial clock, and the slave stays selected until the last has gone.
    EXPECT_GE(b->clock().now() - t0, count * *b->ssi().frame_time(16)) << what;
    expect_left_idle(*b, what);
}

INSTANTIATE_TEST_SUITE_P(Counts, SpiWrite, testing::Values(0u, 5u, 16u, 17u, 40u),
                         [](const auto& info) { return "Frames" + std::to_string(info.param); });

TEST(SpiWriteMicrowire, SetsTheTransmitDirection) {
    auto b = spi_board();
    config(*b, 1, 8, 0x7f, ONE_MHZ);
    Frames out = pattern(3, 0x5a01);
    u32 addr = put_frames(*b, out);
    b->bus().start_log();
    EXPECT_EQ(b->call("spi_master_write", {0, 1, addr, 3}), 0u);
    Ops want = setup_ops(0x712f, 7, 14, 2, 7, 3);
    append_data(want, out, 0, 3);
    want.push_back("SLAVE_EN=2");
    EXPECT_EQ(ssi_ops(b->bus()), concat({want, END_OPS}));
    EXPECT_EQ(b->ssi().device(1).received, out);
    EXPECT_EQ(record_of(*b, 1).mw_dir, 1u);
    expect_left_idle(*b, "Microwire write");
}

// ---- spi_master_write_read ----

// With small bounds, the frames still on their way when the feeding ends (up to 16 queued and one on the line)
// come into the drain one by one, each after a few empty polls, more in all than the bound: the drain's count
// of empty polls starts again with every frame that comes.
struct Duplex {
    u32 out_count, in_count;
    bool small_bounds = false;  // the build whose receive waits give up after a few empty polls
};

void PrintTo(const Duplex& c, std::ostream* os) {
    *os << c.out_count << " out, " << c.in_count << " in" << (c.small_bounds ? ", small bounds" : "");
}

class SpiWriteRead : public testing::TestWithParam<Duplex> {};

TEST_P(SpiWriteRead, SendsPadsWithZerosAndStoresExactlyInCount) {
    const Duplex& c = GetParam();
    const std::string what = std::to_string(c.out_count) + " out, " + std::to_string(c.in_count) + " in" +
                             (c.small_bounds ? ", small bounds" : "");
    auto b = spi_board(c.small_bounds ? test::variant("spi_bounds") : test::firmware());
    config(*b, 3, 0, 0x0f, 2000000);
    Frames out = pattern(c.out_count, 0x1001);
    Frames answers = pattern(std::max(c.out_count, c.in_count), 0x7003);
    b->ssi().device(3).script.assign(answers.begin(), answers.end());
    u32 out_addr = put_frames(*b, out);
    u32 in_addr = put_frames(*b, Frames{}, c.in_count + 4);
    b->bus().start_log();
    EXPECT_EQ(b->call("spi_master_write_read", {0, 3, out_addr, in_addr, c.out_count, c.in_count}), 0u) << what;

    const u32 total = std::max(c.out_count, c.in_count);
    Frames sent = out;
    sent.resize(total, 0);
    const size_t first = std::min<u32>(total, 16);
    Ops want = setup_ops(0x0f, std::nullopt, 6, 15, 0, 3);
    append_data(want, sent, 0, first);
    want.push_back("SLAVE_EN=8");
    append_data(want, sent, first, total);
    EXPECT_EQ(ssi_ops(b->bus()), concat({want, END_OPS})) << what;
    EXPECT_EQ(b->ssi().device(3).received, sent) << what;
    Frames stored(answers.begin(), answers.begin() + c.in_count);
    stored.resize(c.in_count + 4, 0xeeee);
    EXPECT_EQ(frames_at(*b, in_addr, c.in_count + 4), stored) << what;
    expect_left_idle(*b, what);
}

INSTANTIATE_TEST_SUITE_P(Counts, SpiWriteRead,
                         testing::Values(Duplex{2, 4}, Duplex{20, 18}, Duplex{4, 2}, Duplex{16, 16}, Duplex{3, 40},
                                         Duplex{3, 40, true}, Duplex{16, 16, true}),
                         [](const auto& info) {
                             return "Out" + std::to_string(info.param.out_count) + "In" +
                                    std::to_string(info.param.in_count) +
                                    (info.param.small_bounds ? "SmallBounds" : "");
                         });

// ---- spi_master_read ----

struct ReadCase {
    const char* name;
    u32 mode, frame_sizes, count;
    u32 ctrl0;
    std::optional<u32> mw_ctrl;
    u32 mask;
    size_t control_words;  // sent from buf (Microwire)
    std::optional<u32> silent_from = std::nullopt;  // the device stops answering from this frame (SPI, SSP)
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SpiRead : public testing::TestWithParam<ReadCase> {};

TEST_P(SpiRead, StoresCountFramesOverBuf) {
    const ReadCase& c = GetParam();
    auto b = spi_board();
    config(*b, 6, c.mode, c.frame_sizes, ONE_MHZ);
    Frames answers = pattern(c.count + 3, 0x3c05);
    b->ssi().device(6).script.assign(answers.begin(), answers.end());
    b->ssi().device(6).silent_from = c.silent_from;
    Frames control = pattern(c.count, 0x0081);
    u32 buf = put_frames(*b, control);
    b->bus().start_log();
    EXPECT_EQ(b->call("spi_master_read", {0, 6, buf, c.count}), 0u) << c.name;

    Ops want = concat({{"CTRL1=" + hex(c.count - 1)}, setup_ops(c.ctrl0, c.mw_ctrl, 14, 15, 0, c.mask)});
    if (c.control_words == 0) {
        want.push_back("DATA=0");
        want.push_back("SLAVE_EN=40");
    } else {
        append_data(want, control, 0, std::min<size_t>(c.control_words, 16));
        want.push_back("SLAVE_EN=40");
        append_data(want, control, 16, c.control_words);
    }
    EXPECT_EQ(ssi_ops(b->bus()), concat({want, END_OPS})) << c.name;
    Frames stored(answers.begin(), answers.begin() + c.count);
    for (u32 i = c.silent_from.value_or(c.count); i < c.count; ++i) stored[i] = 0xffff;  // the idle line
    stored.resize(c.count + 4, 0xeeee);
    EXPECT_EQ(frames_at(*b, buf, c.count + 4), stored) << c.name;
    // Control words go out in control-frame size: 8 bits with frame sizes 0x7f.
    Frames got_control(control.begin(), control.begin() + c.control_words);
    for (u16& w : got_control) w &= 0xff;
    EXPECT_EQ(b->ssi().device(6).received, got_control) << c.name;
    if (c.mw_ctrl) {
        EXPECT_EQ(record_of(*b, 6).mw_dir, 0u) << c.name;
    }
    expect_left_idle(*b, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SpiRead,
    testing::Values(
        ReadCase{"Spi5", 0, 0x0f, 5, 0x20f, std::nullopt, 0x1c, 0},
        ReadCase{"Spi1", 3, 0x0f, 1, 0x2cf, std::nullopt, 0x1c, 0},
        ReadCase{"Ssp40", 4, 0x0f, 40, 0x21f, std::nullopt, 0x1c, 0},
        // A device that stops answering cannot stop the master: the read ends as any other, with the idle level.
        ReadCase{"Spi5SilentFrom2", 0, 0x0f, 5, 0x20f, std::nullopt, 0x1c, 0, 2},
        ReadCase{"Ssp20SilentFrom0", 4, 0x0f, 20, 0x21f, std::nullopt, 0x1c, 0, 0},
        ReadCase{"MicrowireSequential", 6, 0x7f, 4, 0x72af, 1, 3, 1},
        ReadCase{"MicrowireSequential30", 8, 0x7f, 30, 0x722f, 5, 3, 1},
        ReadCase{"MicrowireOneWordEach", 5, 0x7f, 5, 0x726f, 0, 3, 5},
        ReadCase{"MicrowireOneWordEach20", 7, 0x7f, 20, 0x72ef, 4, 3, 20}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- errors ----

struct ErrorCase {
    const char* name;
    bool small_bounds;                         // the build whose waits give up after a few polls
    std::function<void(Ssi&)> fault;
    std::function<u32(Board&, u32 buf)> call;  // on channel 0, mode 0 (mode 6 for Microwire)
    u32 mode;
    size_t frames_stored;                      // in buf (reads)
    u32 irq_status;                            // what the end's read of the interrupt status gave
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class SpiError : public testing::TestWithParam<ErrorCase> {};

TEST_P(SpiError, FailsDeselectedAndDisabled) {
    const ErrorCase& c = GetParam();
    auto b = spi_board(c.small_bounds ? test::variant("spi_bounds") : test::firmware());
    config(*b, 0, c.mode, 0x7f, ONE_MHZ);
    Frames answers = pattern(40, 0x2b07);
    b->ssi().device(0).script.assign(answers.begin(), answers.end());
    c.fault(b->ssi());
    u32 buf = put_frames(*b, pattern(40, 0x0101), 200);  // in frames from buf + 160 for write-read
    b->bus().start_log();
    EXPECT_EQ(static_cast<int>(c.call(*b, buf)), -1) << c.name;
    const Ops ops = ssi_ops(b->bus());
    ASSERT_GE(ops.size(), 4u) << c.name;
    EXPECT_EQ(Ops(ops.end() - 4, ops.end()), END_OPS) << c.name;
    u32 status = 0;
    for (const Access& a : b->bus().log())
        if (a.where == "ssi.IRQ_STATUS") status = a.value;
    EXPECT_EQ(status, c.irq_status) << c.name;
    Frames first_answers(answers.begin(), answers.begin() + static_cast<long>(c.frames_stored));
    EXPECT_EQ(frames_at(*b, buf, c.frames_stored), first_answers) << c.name;
    expect_left_idle(*b, c.name);
}

u32 write(Board& b, u32 buf, u32 n) { return b.call("spi_master_write", {0, 0, buf, n}); }
u32 read(Board& b, u32 buf, u32 n) { return b.call("spi_master_read", {0, 0, buf, n}); }
u32 write_read(Board& b, u32 buf, u32 out, u32 in) {
    return b.call("spi_master_write_read", {0, 0, buf, buf + 160, out, in});
}
auto tx_error_at(u32 n) { return [n](Ssi& s) { s.faults().transmit_error_at = n; }; }
auto overrun_at(u32 n) { return [n](Ssi& s) { s.faults().overrun_at = n; }; }
auto stall_at(u32 n) { return [n](Ssi& s) { s.faults().stall_at = n; }; }
auto end_at(u32 n) { return [n](Ssi& s) { s.faults().end_at = n; }; }

Call write_n(u32 n) { return [n](Board& b, u32 f) { return write(b, f, n); }; }
Call read_n(u32 n) { return [n](Board& b, u32 f) { return read(b, f, n); }; }
Call write_read_n(u32 out, u32 in) { return [=](Board& b, u32 f) { return write_read(b, f, out, in); }; }

INSTANTIATE_TEST_SUITE_P(
    Cases, SpiError,
    testing::Values(
        ErrorCase{"TransmitErrorOnWrite", false, tx_error_at(2), write_n(5), 0, 0, 0x2},
        ErrorCase{"TransmitErrorOnWriteRead", false, tx_error_at(17), write_read_n(20, 18), 0, 0, 0x2},
        ErrorCase{"TransmitErrorOnMicrowireRead", false, tx_error_at(1), read_n(4), 6, 4, 0x2},
        // The frame lost to the overrun never comes: the read also runs into its time-out.
        ErrorCase{"OverrunOnSpiRead", true, overrun_at(2), read_n(5), 0, 2, 0x8},
        // The receive comes in short and the controller goes idle with nothing flagged: only the receive
        // time-out fails the read.
        ErrorCase{"ReceiveTimeOut", true, end_at(2), read_n(5), 0, 2, 0},
        // The transmit FIFO stays full: the wait for room runs out.
        ErrorCase{"StalledWrite40", true, stall_at(3), write_n(40), 0, 0, 0},
        // Everything queued at once: the wait for idle at the end runs out.
        ErrorCase{"StalledWrite5", true, stall_at(2), write_n(5), 0, 0, 0},
        ErrorCase{"StalledWriteRead", true, stall_at(1), write_read_n(20, 18), 0, 0, 0},
        ErrorCase{"StalledMicrowireRead", true, stall_at(1), read_n(4), 6, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpiError, AFailedTransferLeavesNoErrorForTheNext) {
    auto b = spi_board(test::variant("spi_bounds"));
    config(*b, 0, 0, 0x0f, ONE_MHZ);
    u32 buf = put_frames(*b, pattern(40, 0x4401));
    // A transmit error, then the wait for room runs out.
    b->ssi().faults().transmit_error_at = 0;
    b->ssi().faults().stall_at = 2;
    EXPECT_EQ(static_cast<int>(write(*b, buf, 40)), -1);
    b->ssi().faults() = {};
    EXPECT_EQ(write(*b, buf, 5), 0u);
    EXPECT_EQ(b->ssi().device(0).received.size(), 2u + 5u);
}

}  // namespace
