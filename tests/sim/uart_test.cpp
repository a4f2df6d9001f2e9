// Console UART on the emulated board: the divisor and line format it is given, every output routine byte for
// byte, and the input routines against bytes queued in the UART model.
#include <gtest/gtest.h>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

// A booted board whose console is open, with the console capture empty.
std::unique_ptr<Board> console_board() {
    auto b = test::booted_board();
    // uart_init runs before any capture is read, and the check below proves that opening the
    // console sends nothing, so later captures hold only the bytes of the calls under test.
    b->call("uart_init");
    EXPECT_EQ(b->console(), "");
    return b;
}

// What `fn`(arg) transmits.
std::string output_of(const char* fn, u32 arg) {
    // Each call gets a fresh board, so the returned capture holds only what this one routine sent.
    auto b = console_board();
    b->call(fn, {arg});
    return b->console();
}

TEST(UartInit, SetsDivisor13And8N1FromThe24MHzClock) {
    auto b = test::booted_board();
    b->call("uart_init");
    using W = std::pair<std::string, u32>;
    // LCR 0x80 sets the divisor latch access bit so that DLL and DLH can be written; LCR 3 then
    // selects 8 data bits, no parity and one stop bit and clears that bit again. 24 MHz / (16 x
    // 13) gives about 115385 baud.
    EXPECT_EQ(b->uart().setup_writes(), (std::vector<W>{{"LCR", 0x80}, {"DLL", 13}, {"DLH", 0}, {"LCR", 3}}));
    EXPECT_EQ(b->uart().divisor(), 13u);
}

// One parametrised output case: the routine, its single argument and the exact text the console
// must capture.
struct Printed {
    const char* fn;
    u32 value;
    std::string text;
};

class UartOutput : public testing::TestWithParam<Printed> {};

TEST_P(UartOutput, TransmitsExactly) {
    const Printed& p = GetParam();
    EXPECT_EQ(output_of(p.fn, p.value), p.text) << p.fn << "(" << p.value << ")";
}

// uart_putdec prints up to 1000000000 and "?" for anything above, so 1000000001 and 0xffffffff
// give "?". uart_puthex always prints eight zero-padded lowercase digits. uart_putbyte and
// uart_putchar use only the low 8 bits, so 0x1a5 gives "a5" and 0x141 gives 'A'. Test names are
// fn_value in decimal, for example uart_puthex_165.
INSTANTIATE_TEST_SUITE_P(
    Numbers, UartOutput,
    testing::Values(Printed{"uart_putdec", 0, "0"}, Printed{"uart_putdec", 7, "7"}, Printed{"uart_putdec", 10, "10"},
                    Printed{"uart_putdec", 999999999, "999999999"}, Printed{"uart_putdec", 1000000000, "1000000000"},
                    Printed{"uart_putdec", 1000000001, "?"}, Printed{"uart_putdec", 0xffffffff, "?"},
                    Printed{"uart_puthex", 0, "00000000"}, Printed{"uart_puthex", 0xa5, "000000a5"},
                    Printed{"uart_puthex", 0x0badf00d, "0badf00d"}, Printed{"uart_puthex", 0xffffffff, "ffffffff"},
                    Printed{"uart_putbyte", 0x1a5, "a5"}, Printed{"uart_putbyte", 0x07, "07"},
                    Printed{"uart_putchar", 0x141, "A"}),
    [](const auto& info) { return std::string(info.param.fn) + "_" + std::to_string(info.param.value); });

TEST(UartOutput, PutstrCountsAndSendsEveryByte) {
    auto b = console_board();
    // A null pointer returns 0 and sends nothing.
    EXPECT_EQ(b->call("uart_putstr", {0}), 0u) << "NULL";
    EXPECT_EQ(b->call("uart_putstr", {b->put_string("")}), 0u);
    EXPECT_EQ(b->console(), "");
    EXPECT_EQ(b->call("uart_putstr", {b->put_string("\r\n")}), 2u);
    // The escape sequence is sent verbatim and counted as 7 bytes, with no translation of any
    // byte.
    EXPECT_EQ(b->call("uart_putstr", {b->put_string("\x1b[4l ok")}), 7u);
    EXPECT_EQ(b->console(), "\r\n\x1b[4l ok");
    // uart_putchar returns the byte it sent, masked to 8 bits: 0x1ff gives 0xff.
    EXPECT_EQ(b->call("uart_putchar", {0x1ff}), 0xffu);
}

TEST(UartOutput, EachByteTakesOneCharacterTime) {
    auto b = console_board();
    u64 before = b->clock().now();
    b->call("uart_putstr", {b->put_string(std::string(100, 'x'))});
    // 10 bits at 24 MHz / (16 x 13): 86.67 us per byte; the last byte is still on the line when the call returns.
    double us = (b->clock().now() - before) / 1e6;
    EXPECT_GT(us, 99 * 86.6);
    // The upper bound allows 50 us on top of 100 character times for the routine's own
    // instructions.
    EXPECT_LT(us, 100 * 86.7 + 50);
}

TEST(UartOutput, EveryByteWaitsForTheTransmitterToBeCompletelyEmpty) {
    auto b = console_board();
    b->call("uart_putstr", {b->put_string("abcd")});
    EXPECT_EQ(b->console(), "abcd");
    // If output polled only for holding-register-empty, a byte could wait behind one still being
    // shifted out and this count would not be zero.
    EXPECT_EQ(b->uart().held_bytes(), 0u) << "a byte was written while the previous one was still being sent";
}

// The model's transmitter: holding register empty (bit 5) as soon as its byte moves to the shift register,
// transmitter empty (bit 6) only when the shift register has sent it too. A repeated read (a poll) moves the
// clock to the next change; a single read moves nothing.
TEST(UartModel, HoldingRegisterThenShiftRegister) {
    auto b = console_board();
    constexpr u32 THR = Uart::BASE, LSR = Uart::BASE + 0x14;
    Bus& bus = b->bus();
    // Alternating byte and word reads shows that both widths see the same status, and each
    // consecutive pair forms a poll.
    auto reads = [&](std::vector<u32> want, const char* what) {
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_EQ(bus.read(LSR, i % 2 ? 4 : 1), want[i]) << what << ", read " << i;
    };
    reads({0x60, 0x60}, "idle");
    const u64 t0 = b->clock().now();
    bus.write(THR, 1, 'a');
    bus.write(THR, 1, 'b');
    EXPECT_EQ(b->uart().held_bytes(), 1u) << "'b' waits behind 'a'";
    // A write into a full holding register is a model error, not a silent drop.
    EXPECT_THROW(bus.write(THR, 1, 'c'), ModelError) << "holding register full";
    EXPECT_EQ(b->clock().now(), t0) << "no read has moved the clock yet";
    // With 'a' shifting and 'b' held, both bits are clear. Once 'a' leaves, 'b' moves into the
    // shift register and only bit 5 is set (0x20). After 'b' leaves, both bits are set (0x60).
    reads({0x00, 0x00, 0x20, 0x20, 0x60}, "'a' then 'b' sent");
    bus.write(THR, 1, 'c');
    EXPECT_EQ(b->uart().held_bytes(), 1u) << "'c' found the shift register empty";
    reads({0x20, 0x20, 0x60}, "'c' sent");
    // 3 x 86.67 is about 260 us, and the clock moved only through the polls.
    EXPECT_NEAR((b->clock().now() - t0) / 1e6, 3 * 86.67, 1.0) << "three character times, back to back";
    EXPECT_EQ(b->console(), "abc");
}

TEST(UartOutput, WithoutAUartClockTheFirstByteNeverLeaves) {
    auto b = console_board();
    // A zero UART divider stops the clock, so the first byte is captured at its write but never
    // finishes. uart_putstr then waits before 'b' and the run ends as a hang.
    b->rct().set_reg(Rct::DIV_UART, 0);
    RunResult r = b->call_result("uart_putstr", {b->put_string("ab")});
    EXPECT_EQ(r.end, RunEnd::hang) << r.detail;
    EXPECT_EQ(b->console(), "a");
}

// One line-input case. left_unread is the number of bytes still queued in the UART model after the
// call.
struct LineCase {
    const char* name;
    const char* fn;
    int size;
    std::string input;
    int result;
    std::string stored;   // buffer up to and including its NUL
    std::string echo;
    size_t left_unread;
};

class UartLine : public testing::TestWithParam<LineCase> {};

TEST_P(UartLine, StoresEchoesAndReturns) {
    const LineCase& c = GetParam();
    auto b = console_board();
    b->uart().receive(c.input);
    // The buffer is prefilled with 0xee, so any byte the routine does not write shows in the
    // comparison.
    u32 buf = b->alloc(64, 0xee);
    int r = static_cast<int>(b->call(c.fn, {buf, static_cast<u32>(c.size), 0}));
    EXPECT_EQ(r, c.result) << c.name;
    std::vector<u8> got = b->read_bytes(buf, c.stored.size());
    EXPECT_EQ(std::string(got.begin(), got.end()), c.stored) << c.name;
    EXPECT_EQ(b->console(), c.echo) << c.name;
    EXPECT_EQ(b->uart().rx_waiting(), c.left_unread) << c.name;
}

using namespace std::string_literals;
// The editor echoes backspace as "\b \b" and drops the stored byte; a backspace on an empty line
// echoes nothing. A line end echoes "\r\n" and is not stored. A full buffer returns at once with
// size-1 bytes and leaves the rest queued. ESC and 0x7f are stored like other bytes. The reader
// skips leading line ends, stores backspace literally and echoes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, UartLine,
    testing::Values(
        LineCase{"editor, backspace", "uart_getcmd", 16, "ab\bc\r", 2, "ac\0"s, "ab\b \bc\r\n", 0},
        LineCase{"editor, backspace first", "uart_getcmd", 16, "\bx\n", 1, "x\0"s, "x\r\n", 0},
        LineCase{"editor, full", "uart_getcmd", 4, "abcdef", 3, "abc\0"s, "abc", 3},
        LineCase{"editor, size 1", "uart_getcmd", 1, "abc", 0, "\0"s, "", 3},
        LineCase{"editor, escape stored", "uart_getcmd", 8, "\x1b\x7f\r", 2, "\x1b\x7f\0"s, "\x1b\x7f\r\n", 0},
        LineCase{"reader, leading line ends", "uart_getstr", 16, "\r\n\nabc\n", 3, "abc\0"s, "", 0},
        LineCase{"reader, backspace stored", "uart_getstr", 16, "a\bb\r", 3, "a\bb\0"s, "", 0},
        LineCase{"reader, full", "uart_getstr", 4, "abcdef", 3, "abc\0"s, "", 3}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "editor, full" becomes
        // "editor__full".
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(UartInput, ReceiveFailureWordEndsTheLine) {
    auto b = console_board();
    b->uart().receive("ab");
    b->uart().receive_word(0x80000012);
    u32 buf = b->alloc(16, 0xee);
    // A queued status word is returned in place of the length. The text read so far keeps its NUL,
    // and the echo is a bare "\n", not "\r\n".
    EXPECT_EQ(b->call("uart_getcmd", {buf, 16, 0}), 0x80000012u);
    EXPECT_EQ(b->read_bytes(buf, 3), (std::vector<u8>{'a', 'b', 0}));
    EXPECT_EQ(b->console(), "ab\n");
}

TEST(UartInput, BlockReadAndProbes) {
    auto b = console_board();
    u32 buf = b->alloc(16, 0xee);
    EXPECT_EQ(b->call("uart_getblock", {buf, 0, 0}), 0u) << "len 0 returns at once";
    EXPECT_EQ(b->call("uart_poll"), 0u);
    EXPECT_EQ(b->call("uart_read"), 0xffffffffu);
    b->uart().receive("\r\nxyz");
    EXPECT_EQ(b->call("uart_poll"), 1u);
    EXPECT_EQ(b->call("uart_getblock", {buf, 3, 0}), 3u);
    // uart_getblock copies exactly len bytes as received: line ends are kept and no NUL is added.
    EXPECT_EQ(b->read_bytes(buf, 4), (std::vector<u8>{'\r', '\n', 'x', 0xee})) << "raw, no NUL";
    // uart_read returns the next byte, or 0xffffffff when nothing waits.
    EXPECT_EQ(b->call("uart_read"), static_cast<u32>('y'));
    u32 c = b->alloc(4, 0);
    b->call("uart_getchar", {c});
    EXPECT_EQ(b->read_bytes(c, 1)[0], 'z');
    b->uart().receive("123");
    b->call("uart_flush_input");
    EXPECT_EQ(b->uart().rx_waiting(), 0u);
    EXPECT_EQ(b->console(), "") << "input routines other than the editor print nothing";
}

// The width of every line status read: a byte for output and uart_getchar, a word for the other input routines.
TEST(UartInput, LineStatusReadWidths) {
    // Each case runs on a fresh board with "q" queued, so the input routines find a byte and
    // return. The reads count must be nonzero so that a routine that never polls cannot pass.
    struct Case {
        const char* fn;
        u32 arg;
        unsigned width;
    } cases[] = {{"uart_poll", 0, 4}, {"uart_read", 0, 4}, {"uart_flush_input", 0, 4}, {"uart_putchar", 'x', 1}};
    for (const Case& c : cases) {
        auto b = console_board();
        b->uart().receive("q");
        b->bus().start_log();
        b->call(c.fn, {c.arg});
        unsigned reads = 0;
        for (const Access& a : b->bus().log())
            if (!a.write && a.addr == Uart::BASE + 0x14) {
                ++reads;
                EXPECT_EQ(a.size, c.width) << c.fn;
            }
        EXPECT_GT(reads, 0u) << c.fn;
    }
}

TEST(UartInput, WaitEscapeRunsTimer2ForItsWait) {
    auto b = console_board();
    EXPECT_EQ(b->call("uart_wait_escape", {0}), 0u);
    EXPECT_EQ(b->timers().reg(Timers::CTRL), 0u) << "timer 2 disabled again";
    b->uart().receive("ab\x1b" "c");
    // Bytes before the escape are consumed, the call returns 1 on the escape itself, and timer 2
    // is stopped again afterwards.
    EXPECT_EQ(b->call("uart_wait_escape", {5}), 1u);
    EXPECT_EQ(b->uart().rx_waiting(), 1u) << "the byte after the escape stays";
    EXPECT_EQ(b->timers().reg(Timers::CTRL), 0u);
}

TEST(UartInput, WaitingForABytePollsForeverAndIsReportedAsAHang) {
    auto b = console_board();
    u32 c = b->alloc(4);
    // An empty receive queue means the status poll can never change. The simulator reports this as
    // a hang and names the polled register, instead of running without end.
    RunResult r = b->call_result("uart_getchar", {c});
    EXPECT_EQ(r.end, RunEnd::hang);
    EXPECT_NE(r.detail.find("poll that can never end"), std::string::npos) << r.detail;
    EXPECT_NE(r.detail.find("uart.LSR"), std::string::npos) << "the report shows the polled register:\n" << r.detail;
}

}  // namespace
