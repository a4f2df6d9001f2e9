// The SD host controllers and the card behind them on their own, driven through the board's bus with the
// register sequences of an SD/MMC driver, and the ramwright-sim options that set the card up. Nothing here runs
// firmware: every test checks the models against the standard host register contract and the card protocol.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

// Drives the SD host and card models register by register, the way a driver would. Class Sd turns
// bus reads and writes at one host's base into driver steps: setup, cmd, transfer, identify and
// bring_up. Most tests build a fresh Board from a BoardConfig, drive it through Sd, and then check
// the registers, the card's sectors, the host's command log, its fired faults and the virtual
// clock. Sd keeps no state of its own beyond the board and the base, so the order comes from the
// protocol: setup before any command, identify before bring_up, and bring_up before any transfer.
// FIO_DMA_CTRL and SD_DMA_PATH are the register and bits that give_dma_path sets so SDMA may reach
// memory. Parameterised suites cover each card kind and each fault plan, and the last test runs
// the simulator's command line.
constexpr u32 FIO_DMA_CTRL = 0x60001080, SD_DMA_PATH = 0x30000000;
// Command register words: the high byte is the command index and the low byte the standard host's
// flags. Low bits of 3 mark a response with busy, as cmd() tests; 1 marks a 136-bit response
// (CMD2, CMD9); 0x20 marks data present, as in the read and write commands. ACMD6 and CMD6 share
// index 6 but differ only in the busy bits.
constexpr u16 CMD0 = 0x0000, CMD1 = 0x0102, CMD2 = 0x0209, CMD3 = 0x031a, ACMD6 = 0x061a, CMD6 = 0x061b,
              CMD7 = 0x071b, CMD8 = 0x081a, CMD8_EXT_CSD = 0x083a, CMD9 = 0x0909, CMD12 = 0x0c1b, CMD13 = 0x0d1a,
              CMD16 = 0x101a,
              CMD17 = 0x113a, CMD18 = 0x123a, CMD24 = 0x183a, CMD25 = 0x193a, CMD32 = 0x201a, CMD33 = 0x211a,
              CMD38 = 0x261b, ACMD41 = 0x2902, ACMD42 = 0x2a1b, CMD55 = 0x371a;
// WINDOW is the SDMA buffer boundary that the block size word 0x7200 selects; the boundary tests
// align allocations to it.
constexpr u32 KIB = 1024, MIB = 1024 * KIB, WINDOW = 512 * KIB;

// What cmd() saw: the last Normal (ns) and Error (es) Interrupt Status values read, and the four
// Response registers from offset 0x10 up, with r[0] holding an R1, R3 or R6 status word.
struct Reply {
    int rc;  // 0 complete, -1 no status ever, -2 error status
    u16 ns, es;
    std::array<u32, 4> r;
};

// Rounds of a bounded poll. A status read moves the clock by 1 ms at most, so this outlasts the longest wait the
// host can set: its data time-out of 2^27 cycles at 48 MHz (2.8 s).
constexpr int POLLS = 3000;

// Host-side register sequences of an SD/MMC driver, with bounded polls.
class Sd {
public:
    // Any non-zero host picks the second controller's base, so only 0 and 1 are meaningful.
    explicit Sd(Board& b, unsigned host = 0) : b_(b), base_(host ? SdHost::HOST1_BASE : SdHost::HOST0_BASE) {}

    // Every access goes through the board's bus, so the model's access checks and its clock
    // movement on polls apply just as they would for firmware.
    u32 rd(u32 off, unsigned size) { return b_.bus().read(base_ + off, size); }
    void wr(u32 off, unsigned size, u32 v) { b_.bus().write(base_ + off, size, v); }
    // ns reads Normal Interrupt Status and es Error Interrupt Status; ps reads Present State,
    // where the tests take bit 0 as command inhibit and bit 1 as data inhibit.
    u16 ns() { return static_cast<u16>(rd(0x30, 2)); }
    u16 es() { return static_cast<u16>(rd(0x32, 2)); }
    u32 ps() { return rd(0x24, 4); }

    // Reset all, power, time-out, identification clock, every status enabled.
    void setup(u16 clock = 0x8005) {
        // Reset All comes first, so every later write starts from reset values and the card's bus
        // power begins off.
        wr(0x2f, 1, 1);
        wr(0x29, 1, 9);
        // A value of 14 selects 2^(13+14) = 2^27 time-out cycles, the data time-out that POLLS and
        // the time-out cases count on.
        wr(0x2e, 1, 14);
        // Divisor byte 0x80 divides the base clock by 256 (the command-timing test uses sd_hz /
        // 256). Bit 0 enables the internal clock and bit 2 the SD clock, giving the slow
        // identification clock.
        wr(0x2c, 2, clock);
        // The status enables at 0x34 and 0x36 decide which bits latch; StatusLatchesWhenEnabled
        // shows that nothing latches while they are zero. The signal enables at 0x38 and 0x3a get
        // the same values.
        wr(0x34, 2, 0x1cf);
        wr(0x38, 2, 0x1cf);
        wr(0x36, 2, 0x1ff);
        wr(0x3a, 2, 0x1ff);
    }
    // A read-modify-write that keeps the register's other bits. Without SD_DMA_PATH, a transfer is
    // refused with "keeps its DMA path".
    void give_dma_path() { b_.bus().write(FIO_DMA_CTRL, 4, b_.bus().read(FIO_DMA_CTRL, 4) | SD_DMA_PATH); }
    void data_clock() {
        // Clearing bits 0 and 2 stops both clocks first, because the model refuses a frequency
        // change while SD Clock Enable is set.
        wr(0x2c, 2, rd(0x2c, 2) & 0xfffa);
        // Divisor 0 runs the card at the undivided base clock, which TransferTakesItsTime compares
        // with sd_hz.
        wr(0x2c, 2, 5);
        // The word sets a block size of 512 in the low twelve bits and a 7 in bits 14-12, which
        // selects the 512 KiB SDMA boundary that WINDOW names.
        wr(0x04, 2, 0x7200);
    }

    // A command to its completion or error, the statuses cleared as the driver clears them; a command with busy
    // to the end of its busy.
    Reply cmd(u16 word, u32 arg, int polls = POLLS) {
        // The argument goes first, because writing the word to the Command register is what issues
        // the command.
        wr(0x08, 4, arg);
        wr(0x0e, 2, word);
        Reply r{-1, 0, 0, {}};
        // The loop ends on command complete (bit 0), any error status, or the error summary bit
        // 15. With none of these within polls rounds, rc stays -1 and ns and es keep the last
        // values read.
        for (int i = 0; i < polls; ++i) {
            r.ns = ns();
            r.es = es();
            if ((r.ns & 1) || r.es || (r.ns & 0x8000)) {
                // An error outranks completion, so a command that completed and also raised an
                // error counts as -2.
                r.rc = r.es || (r.ns & 0x8000) ? -2 : 0;
                break;
            }
        }
        // The responses are read whatever the outcome; callers look at them only when rc is 0.
        for (int i = 0; i < 4; ++i) r.r[i] = rd(0x10 + 4 * i, 4);
        // Writing back exactly the bits read clears them (write one to clear) and spares any bit
        // that latched after the read; bit 15 ignores writes and follows es.
        wr(0x30, 2, r.ns);
        wr(0x32, 2, r.es);
        // A completed command with busy then waits for transfer complete (bit 1) or an error, and
        // clears ns only. An error status from the busy is left for the caller to see, as the
        // busy-past-time-out case reads it.
        if (r.rc == 0 && (word & 3) == 3) {
            for (int i = 0; i < polls && !(ns() & 2) && !es(); ++i) {
            }
            wr(0x30, 2, ns());
        }
        return r;
    }
    // Returns response register 0, which is the R1 card status or the R3 OCR. Any failure,
    // including no status at all, throws, so callers that use it need no rc checks.
    u32 ok(u16 word, u32 arg) {
        Reply r = cmd(word, arg);
        if (r.rc) throw std::runtime_error("command " + hex32(word) + " failed: " + hex32(r.es) + " " + hex32(r.ns));
        return r.r[0];
    }

    // One SDMA transfer as the driver starts it and waits for it: the error status it ended with (0 complete,
    // 0xffff when it never ended).
    u16 transfer(bool read, u32 arg, u32 blocks, u32 addr, int polls = POLLS) {
        wr(0x00, 4, addr);
        wr(0x08, 4, arg);
        // A block count only for multi-block; a single block leaves it at 0.
        wr(0x06, 2, blocks > 1 ? blocks : 0);
        // The transfer mode bits are: 0 DMA, 1 block count enable, 2 automatic CMD12, 4 read, 5
        // multi-block. So 0x37 is a counted multi-block read with automatic stop, and 0x11 is a
        // single-block DMA read.
        wr(0x0c, 2, blocks > 1 ? (read ? 0x37 : 0x27) : (read ? 0x11 : 0x01));
        // The Command write starts the transfer, so it must come after the address, argument,
        // count and mode.
        wr(0x0e, 2, blocks > 1 ? (read ? CMD18 : CMD25) : (read ? CMD17 : CMD24));
        u16 e = 0xffff;
        // The transfer is done at transfer complete (bit 1), not at command complete. The first
        // non-zero error status ends the wait and becomes the return value, for example
        // EIS_DATA_CRC.
        for (int i = 0; i < polls; ++i) {
            u16 n = ns(), es_ = es();
            if (es_ || (n & 2)) {
                e = es_;
                break;
            }
        }
        // Both statuses are cleared by writing back their current values, whatever ended the loop,
        // including the command-complete bit a good transfer leaves.
        wr(0x30, 2, ns());
        wr(0x32, 2, es());
        return e;
    }
    // A command-line reset followed by a data-line reset. failed_transfer shows the card still
    // waiting for CMD12 afterwards.
    void resets() {
        wr(0x2f, 1, 2);
        wr(0x2f, 1, 4);
    }

    // Identification to the stand-by state, as the driver does it for each kind; the RCA.
    u32 identify(SdKind kind) {
        setup();
        give_dma_path();
        // CMD0 goes through cmd(), not ok(), and its result is not checked. A later CMD0 also
        // returns a selected card to idle, as the refused-identification case relies on.
        cmd(CMD0, 0);
        u32 rca = 0;
        if (kind == SdKind::emmc) {
            // The loop asks again until OCR bit 31 (power-up done) is set. If the tenth answer (i
            // = 9) is still busy, it throws.
            for (int i = 0; !(ok(CMD1, 0x40ff0000) & 0x80000000); ++i)
                if (i > 8) throw std::runtime_error("CMD1 busy");
            ok(CMD2, 0);
            // For eMMC the host chooses the RCA and sends it with CMD3; an SD card publishes its
            // own RCA in R6.
            rca = 1;
            ok(CMD3, rca << 16);
        } else {
            // Only a card that answers CMD8 gets HCS (bit 30) in ACMD41. An SDHC card asked
            // without it stays busy, as SdhcWithoutHcsStaysBusy shows.
            bool v2 = cmd(CMD8, 0x1aa).rc == 0;
            if (!v2) wr(0x2f, 1, 2);  // the command line after the time-out
            u32 hcs = v2 ? 0x40000000 : 0;
            for (int i = 0;; ++i) {
                // Each ACMD41 needs its own CMD55 just before it; 41 sent alone is not taken as an
                // application command.
                ok(CMD55, 0);
                if (ok(ACMD41, 0x00ff0000 | hcs) & 0x80000000) break;
                if (i > 8) throw std::runtime_error("ACMD41 busy");
            }
            ok(CMD2, 0);
            // R6 carries the new RCA in its high 16 bits.
            rca = ok(CMD3, 0) >> 16;
        }
        return rca;
    }
    // On to the transfer state on the widest bus at the data clock.
    u32 bring_up(SdKind kind) {
        u32 rca = identify(kind);
        // CMD7 with the RCA selects the card into tran. It is a command with busy, so cmd() also
        // waits for the busy to end.
        ok(CMD7, rca << 16);
        if (kind == SdKind::emmc) {
            // The CMD6 switch writes 2 into EXT_CSD byte 183 (BUS_WIDTH), which
            // EmmcExtCsdAndSwitches reads back and checks as the card's 8-bit width.
            ok(CMD6, 0x03b70200);
            wr(0x28, 1, 8);
        } else {
            // ACMD6 with argument 2 puts the card on four lines, and Host Control bit 1 is set to
            // match; differing widths give data CRC errors both ways.
            ok(CMD55, rca << 16);
            ok(ACMD6, 2);
            wr(0x28, 1, 2);
        }
        // The clock rises only after this, once the card has left identification; the model
        // refuses identification commands above 400 kHz.
        ok(CMD16, 512);
        data_clock();
        return rca;
    }

private:
    Board& b_;
    u32 base_;
};

// Only kind and capacity are set here; host, faults and file keep BoardConfig's own values.
BoardConfig with_card(SdKind kind, u64 capacity = 64 * MIB) {
    BoardConfig c;
    c.sd.card.kind = kind;
    c.sd.card.capacity = capacity;
    return c;
}

std::vector<u8> pattern(size_t n, u32 seed) {
    std::mt19937 rng(seed);
    std::vector<u8> v(n);
    // OR-ing in 1 makes every byte non-zero, so a pattern never equals an erased or unwritten
    // sector and always counts as stored. The same seed gives the same bytes, so a later
    // pattern(512, 5) can be compared with an earlier one.
    for (u8& b : v) b = static_cast<u8>(rng() | 1);
    return v;
}

// A test name from a case's description.
constexpr auto case_name = [](const auto& info) {
    // Replaces each character outside [A-Za-z0-9] with an underscore, as parameter names require;
    // "sdsc 1 GiB" becomes "sdsc_1_GiB".
    std::string n = info.param.what;
    for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
};

// The CSD fields a driver decodes, from the response registers as the host holds them.
u64 csd_capacity(const std::array<u32, 4>& r) {
    using u128 = unsigned __int128;
    // The host keeps response bits 127-8 without the CRC, with r[0] lowest. Shifting the 128-bit
    // join left by 8 puts each CSD bit at its own number, so CSD_STRUCTURE sits at bits 127-126.
    u128 v = (u128{r[3]} << 96 | u128{r[2]} << 64 | u128{r[1]} << 32 | r[0]) << 8;
    auto field = [&](unsigned start, unsigned width) { return static_cast<u64>(v >> start) & ((u64{1} << width) - 1); };
    // CSD version 2.0 keeps C_SIZE in bits 69-48 and gives a capacity of (C_SIZE + 1) x 512 KiB; 8
    // GiB is C_SIZE 16383.
    if (field(126, 2) == 1) return (field(48, 22) + 1) * 512 * KIB;
    // CSD version 1.0 gives (C_SIZE + 1) << (C_SIZE_MULT + 2 + READ_BL_LEN), with C_SIZE in bits
    // 73-62, C_SIZE_MULT in 49-47 and READ_BL_LEN in 83-80. C_SIZE 4095, C_SIZE_MULT 7 and
    // READ_BL_LEN 9 give 4096 << 18 = 1 GiB.
    return (field(62, 12) + 1) << (field(47, 3) + 2 + field(80, 4));
}

// ---- Identification of each kind of card

struct InitCase {
    const char* what;
    SdKind kind;
    u64 capacity;
    // Whether the card answers CMD8; the sdsc cases here do not, so they also go without HCS.
    bool answers_cmd8;
    // The OCR of the first non-busy answer: bit 30 is set for sdhc and eMMC and clear for sdsc.
    u32 ready_ocr;
    u64 csd_capacity;  // as the CSD describes it (eMMC: 0, its size is in EXT_CSD)
};
// Lets the parameter print by its description in failure messages.
void PrintTo(const InitCase& c, std::ostream* os) { *os << c.what; }

class SdIdentification : public testing::TestWithParam<InitCase> {};

TEST_P(SdIdentification, AnswersTheDriversSequence) {
    const InitCase& c = GetParam();
    auto b = test::make_board(with_card(c.kind, c.capacity));
    Sd sd(*b);
    sd.setup();
    EXPECT_EQ(sd.cmd(CMD0, 0).rc, 0) << "CMD0 completes with no response";
    Reply probe = sd.cmd(CMD8, 0x1aa);
    if (c.answers_cmd8) {
        EXPECT_EQ(probe.rc, 0);
        EXPECT_EQ(probe.r[0], 0x1aau) << "echo";
    } else {
        EXPECT_EQ(probe.rc, -2);
        EXPECT_EQ(probe.es, SdHost::EIS_CMD_TIMEOUT);
        EXPECT_EQ(probe.ns, SdHost::NIS_ERROR) << "no command-complete bit without a response";
        // A refused command leaves the command line inhibited, so a command-line reset and a new
        // CMD0 come before identification goes on.
        sd.wr(0x2f, 1, 2);
        sd.cmd(CMD0, 0);
    }
    u32 rca;
    if (c.kind == SdKind::emmc) {
        EXPECT_EQ(sd.cmd(CMD55, 0).rc, 0) << "this eMMC answers CMD55";
        EXPECT_EQ(sd.cmd(ACMD41, 0x40ff0000).rc, -2) << "but not ACMD41";
        // The refused ACMD41 holds the command line, and CMD0 takes the card back to idle before
        // CMD1.
        sd.wr(0x2f, 1, 2);
        sd.cmd(CMD0, 0);
        EXPECT_EQ(sd.ok(CMD1, 0x40ff0000), 0x00ff8080u) << "first answer busy";
        EXPECT_EQ(sd.ok(CMD1, 0x40ff0000), c.ready_ocr);
        // Once ready, the card no longer takes CMD1; the command-line reset right after frees the
        // host for CMD2.
        EXPECT_EQ(sd.cmd(CMD1, 0x40ff0000).rc, -2) << "CMD1 in ready state";
        sd.wr(0x2f, 1, 2);
        sd.ok(CMD2, 0);
        rca = 1;
        // 0x500 is the ident state (2 << 9) plus ready for data (bit 8).
        EXPECT_EQ(sd.ok(CMD3, rca << 16), R1_ILLEGAL_COMMAND | 0x00000500u)
            << "R1 in ident state, reporting the CMD1 the card could not take";
    } else {
        u32 hcs = c.answers_cmd8 ? 0x40000000 : 0;
        // 0x120 is the idle state (0) plus ready for data (bit 8) plus APP_CMD (bit 5).
        EXPECT_EQ(sd.ok(CMD55, 0), 0x00000120u) << "idle, ready for data, APP_CMD";
        EXPECT_EQ(sd.ok(ACMD41, 0x00ff0000 | hcs), 0x00ff8000u) << "first answer busy";
        sd.ok(CMD55, 0);
        EXPECT_EQ(sd.ok(ACMD41, 0x00ff0000 | hcs), c.ready_ocr);
        // Each refused command leaves the command line inhibited, hence the command-line reset
        // after each one.
        EXPECT_EQ(sd.cmd(CMD55, 0).rc, -2) << "CMD55 in ready state";
        sd.wr(0x2f, 1, 2);
        EXPECT_EQ(sd.cmd(ACMD41, 0x00ff0000 | hcs).rc, -2) << "ACMD41 in ready state";
        sd.wr(0x2f, 1, 2);
        sd.ok(CMD2, 0);
        u32 r6 = sd.ok(CMD3, 0);
        rca = r6 >> 16;
        // The same RCA is expected for every SD case in the table.
        EXPECT_EQ(rca, 0xb368u);
        // 0x4500 is bit 14 (0x4000) plus the ident state 2 << 9 (0x400) plus ready for data
        // (0x100).
        EXPECT_EQ(r6 & 0xffff, 0x4500u) << "R6: the illegal ACMD41 reported in bit 14, ident state, ready for data";
    }
    Reply csd = sd.cmd(CMD9, rca << 16);
    ASSERT_EQ(csd.rc, 0);
    // The host drops the CRC, so the highest byte of r[3] holds nothing; csd_capacity's shift
    // depends on this.
    EXPECT_EQ(csd.r[3] >> 24, 0u) << "bits 31-24 of the last response register are zero";
    if (c.kind == SdKind::emmc) {
        // r[3] bit 0 is CSD bit 104, so CSD bits 125-122 sit at r[3] bits 21-18.
        u32 spec_vers = (csd.r[3] >> 18) & 0xf;  // CSD bits 125-122
        EXPECT_EQ(spec_vers, 4u);
    } else {
        EXPECT_EQ(csd_capacity(csd.r), c.csd_capacity);
    }
    // No card holds this RCA, so nothing answers and the command times out; the command-line reset
    // follows.
    EXPECT_EQ(sd.cmd(CMD9, (rca + 1) << 16).rc, -2) << "another RCA";
    sd.wr(0x2f, 1, 2);
    // 0x700 is the stby state 3 << 9 (0x600) plus ready for data (0x100).
    EXPECT_EQ(sd.ok(CMD13, rca << 16), 0x00000700u) << "stby, ready for data, the illegal command reported once";
    sd.ok(CMD7, rca << 16);
    // State 4 is tran.
    EXPECT_EQ((sd.ok(CMD13, rca << 16) >> 9) & 0xf, 4u) << "tran";
    EXPECT_EQ(b->sd_card()->state(), SdCard::State::tran);
}

// The eMMC capacity 0x1d8000000 equals the SEC_COUNT of 0x00ec0000 sectors x 512 that
// EmmcExtCsdAndSwitches reads from EXT_CSD.
INSTANTIATE_TEST_SUITE_P(
    All, SdIdentification,
    testing::Values(InitCase{"sdhc", SdKind::sdhc, 8ull << 30, true, 0xc0ff8000, 8ull << 30},
                    InitCase{"sdhc above 32 GiB", SdKind::sdhc, 64ull << 30, true, 0xc0ff8000, 64ull << 30},
                    InitCase{"sdsc 1 GiB", SdKind::sdsc, 1ull << 30, false, 0x80ff8000, 1ull << 30},
                    InitCase{"sdsc 2 GiB", SdKind::sdsc, 2ull << 30, false, 0x80ff8000, 2ull << 30},
                    InitCase{"sdsc 64 MiB", SdKind::sdsc, 64 * MIB, false, 0x80ff8000, 64 * MIB},
                    InitCase{"emmc", SdKind::emmc, 0x1d8000000, false, 0xc0ff8080, 0}),
    case_name);

TEST(SdIdentification, SdhcWithoutHcsStaysBusyAndEmptySlotTimesOut) {
    auto b = test::make_board(with_card(SdKind::sdhc));
    Sd sd(*b);
    sd.setup();
    sd.cmd(CMD0, 0);
    // Without HCS (bit 30), every answer stays busy, however often it is asked.
    for (int i = 0; i < 5; ++i) {
        sd.ok(CMD55, 0);
        EXPECT_EQ(sd.ok(ACMD41, 0x00ff0000), 0x00ff8000u) << "busy for a host that cannot address it";
    }
    // Host 1 has no card behind it: CMD0 still completes because it expects no response, while
    // CMD8 ends with es bit 0, the command time-out.
    Sd other(*b, 1);
    other.setup();
    Reply r = other.cmd(CMD0, 0);
    EXPECT_EQ(r.rc, 0) << "CMD0 expects no response";
    r = other.cmd(CMD8, 0x1aa);
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(r.es, 1);
    EXPECT_EQ(other.ps() & SdHost::PS_CARD, 0u) << "host 1 has an empty slot";
    EXPECT_EQ(sd.ps() & SdHost::PS_CARD, SdHost::PS_CARD);
}

TEST(SdIdentification, TheCardSitsOnTheHostTheBoardNames) {
    BoardConfig c = with_card(SdKind::sdhc);
    // The card goes behind host 1, so host 0's slot is empty.
    c.sd.host = 1;
    auto b = test::make_board(c);
    Sd one(*b, 1), zero(*b, 0);
    one.bring_up(SdKind::sdhc);
    u32 buf = b->alloc(512);
    EXPECT_EQ(one.transfer(true, 0, 1, buf), 0);
    // The command log records which host issued each entry.
    EXPECT_EQ(b->sd_host(1).log().back().host, 1u);
    zero.setup();
    EXPECT_EQ(zero.cmd(CMD8, 0x1aa).es, SdHost::EIS_CMD_TIMEOUT) << "host 0's slot is empty";
    EXPECT_EQ(b->sd_card()->state(), SdCard::State::tran) << "untouched by host 0";
}

TEST(SdIdentification, EmmcExtCsdAndSwitches) {
    auto b = test::make_board(with_card(SdKind::emmc, 0x1d8000000));
    Sd sd(*b);
    sd.bring_up(SdKind::emmc);
    EXPECT_EQ(b->sd_card()->bus_width(), 8u);
    u32 buf = b->alloc(512, 0xee);
    sd.wr(0x00, 4, buf);
    sd.wr(0x08, 4, 0);
    sd.wr(0x06, 2, 0);
    sd.wr(0x0c, 2, 0x11);
    // CMD8_EXT_CSD is a data-present read, so it needs the address, a block count of 0 and the
    // single-block DMA read mode written before it.
    sd.wr(0x0e, 2, CMD8_EXT_CSD);
    // At most 16 polls; the es check below catches a transfer that did not end.
    for (int i = 0; i < 16 && !(sd.ns() & 2); ++i) {
    }
    EXPECT_EQ(sd.es(), 0);
    auto ext = b->read_bytes(buf, 512);
    // SEC_COUNT is little-endian in bytes 212-215. 0x00ec0000 sectors x 512 = 0x1d8000000, the
    // configured capacity.
    EXPECT_EQ(ext[212] | ext[213] << 8 | ext[214] << 16 | u32{ext[215]} << 24, 0x00ec0000u) << "SEC_COUNT";
    EXPECT_EQ(ext[183], 2) << "BUS_WIDTH as switched";
    // Clears the bits the data command left; otherwise cmd() would see a stale command complete
    // and stop at once.
    sd.wr(0x30, 2, sd.ns());
    // The argument holds access 3 (write byte) in bits 25-24, the EXT_CSD index in bits 23-16
    // (0xb9 = 185, HS_TIMING) and the value in bits 15-8. R1 bit 7 is SWITCH_ERROR.
    EXPECT_EQ(sd.ok(CMD6, 0x03b90101) & 0x80, 0u) << "HS_TIMING";
    EXPECT_EQ(sd.ok(CMD6, 0x03b70100) & 0x80, 0u) << "BUS_WIDTH 4";
    EXPECT_EQ(b->sd_card()->bus_width(), 4u);
    EXPECT_EQ(sd.ok(CMD6, 0x03c00100) & 0x80, 0x80u) << "a byte that cannot be switched: SWITCH_ERROR";
    sd.cmd(CMD0, 0);
    EXPECT_EQ(b->sd_card()->bus_width(), 1u) << "CMD0 returns to one bit";
}

// ---- Registers

TEST(SdRegisters, StatusLatchesWhenEnabledAndClearsByWritingOne) {
    auto b = test::make_board();
    Sd sd(*b);
    sd.setup();
    // With both status enables at zero, the command can end without anything latching.
    sd.wr(0x34, 2, 0);
    sd.wr(0x36, 2, 0);
    sd.wr(0x08, 4, 0);
    sd.wr(0x0e, 2, CMD0);
    // Present State reads are polls, and they let the clock reach the command's end.
    for (int i = 0; i < 4; ++i) sd.ps();
    EXPECT_EQ(sd.ps() & 1, 0u) << "the command ended";
    EXPECT_EQ(sd.ns(), 0) << "nothing latched while disabled";
    sd.wr(0x34, 2, 0x1cf);
    sd.wr(0x36, 2, 0x1ff);
    sd.wr(0x0e, 2, CMD0);
    while (!(sd.ns() & 1)) {
    }
    sd.wr(0x0e, 2, CMD1);  // an SD card gives no answer
    while (!sd.es()) {
    }
    // 0x8001 is command complete from CMD0 plus the error summary bit.
    EXPECT_EQ(sd.ns(), 0x8001) << "bit 15 derived from the error status";
    sd.wr(0x30, 2, 0x8000);
    EXPECT_EQ(sd.ns(), 0x8001) << "bit 15 ignores writes, bit 0 was not written";
    // A byte write at 0x30 clears bit 0 alone.
    sd.wr(0x30, 1, 0x01);
    EXPECT_EQ(sd.ns(), 0x8000);
    sd.wr(0x32, 2, 0x0001);
    EXPECT_EQ(sd.ns(), 0) << "the error bit follows the error status";
    // A 32-bit read at 0x30 covers both status registers at once.
    EXPECT_EQ(sd.rd(0x30, 4), 0u) << "both statuses in one word";
}

TEST(SdRegisters, ResetsClockAndByteSideEffects) {
    auto b = test::make_board();
    Sd sd(*b);
    sd.setup();
    sd.wr(0x28, 1, 2);
    sd.wr(0x04, 2, 0x7200);
    // setup wrote 0x8005; bit 1 (internal clock stable) reads as set because the internal clock
    // runs.
    EXPECT_EQ(sd.rd(0x2c, 2), 0x8007u) << "stable follows the internal clock";
    // Clearing the internal clock enable drops stable to 0 even though bit 1 was written as 1.
    sd.wr(0x2c, 2, 0x8006);
    EXPECT_EQ(sd.rd(0x2c, 2), 0x8004u) << "a written stable bit is not kept";
    EXPECT_EQ(sd.rd(0x2c, 2), 0x8004u);
    sd.wr(0x2c, 2, 0x8005);
    // A 32-bit write at 0x2c writes Timeout Control and Software Reset too.
    sd.wr(0x2c, 4, 0x020e8005);
    EXPECT_EQ(sd.rd(0x2f, 1), 0u) << "resets read back 0";
    EXPECT_EQ(sd.rd(0x2e, 1), 14u);
    // A 32-bit write at 0x0c issues the command in its upper half.
    sd.wr(0x08, 4, 0);
    // The Command register is the upper half of the word at 0x0c, so this write sends CMD0 with
    // transfer mode 0.
    sd.wr(0x0c, 4, u32{CMD0} << 16);
    EXPECT_EQ(b->sd_host(0).log().size(), 1u);
    // Reset All again: the registers below read 0 and bus power goes off.
    sd.wr(0x2f, 1, 1);
    for (u32 off : {0x04u, 0x28u, 0x2cu, 0x34u, 0x36u}) EXPECT_EQ(sd.rd(off, 1), 0u) << "reset all clears " << off;
    EXPECT_FALSE(b->sd_card()->powered()) << "bus power off";
    // There are three resets: setup's Reset All, the command-line reset byte 0x02 inside the
    // 32-bit write at 0x2c, and this Reset All.
    ASSERT_EQ(b->sd_host(0).resets().size(), 3u);
    EXPECT_EQ(b->sd_host(0).resets()[1].bits, 2) << "the reset byte of the 32-bit write";
}

TEST(SdRegisters, AccessRules) {
    auto b = test::make_board();
    Sd sd(*b);
    struct Bad {
        const char* what;
        std::function<void()> access;
        const char* error;
    } cases[] = {
        {"misaligned 16-bit", [&] { sd.rd(0x31, 2); }, "not naturally aligned"},
        {"misaligned 32-bit", [&] { sd.wr(0x2e, 4, 0); }, "not naturally aligned"},
        {"buffer port", [&] { sd.rd(0x20, 4); }, "unmodelled offset 0x00000020"},
        {"past the map", [&] { sd.rd(0x80, 4); }, "unmodelled offset"},
        {"response", [&] { sd.wr(0x10, 4, 0); }, "read-only register RESPONSE"},
        {"present state", [&] { sd.wr(0x24, 1, 0); }, "read-only register PRESENT_STATE"},
    };
    // Each access must throw ModelError with the expected text; returning normally counts as a
    // failure.
    for (auto& c : cases) {
        try {
            c.access();
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// Polls and first looks: a poll moves the clock towards the next change the register can show, a first look (and
// the reads right after a change) show the state as it is; the end of a busy shows only after the response.
TEST(SdRegisters, BusyEndsAfterTheResponseAndAFirstLookSeesIt) {
    auto b = test::make_board(with_card(SdKind::sdhc));
    Sd sd(*b);
    u32 rca = sd.identify(SdKind::sdhc);
    sd.wr(0x08, 4, rca << 16);
    sd.wr(0x0e, 2, CMD7);
    const SdHost& host = b->sd_host(0);
    // Read straight from the model, right after the command write and before any status poll.
    EXPECT_EQ(host.present_state() & 3, 3u) << "both lines inhibited by a command with busy";
    u16 n = 0;
    for (int i = 0; i < POLLS && !((n = sd.ns()) & 1); ++i) {
    }
    EXPECT_EQ(n, 1) << "the poll meets the response, not the end of the busy";
    EXPECT_EQ(sd.ps() & 3, 2u) << "a first look after it: command line free, data line busy";
    EXPECT_EQ(sd.es(), 0) << "nothing for the error status to wait for";
    // After two reads that found nothing new, the next read counts as a poll and lets the busy
    // end.
    EXPECT_EQ(sd.ps() & 3, 0u) << "Present State again after two reads that saw nothing new: a poll, the busy ends";
    EXPECT_EQ(sd.ns(), 3);
    sd.wr(0x30, 2, 3);
    // However late the program looks, the end of the busy comes after the response it reads.
    sd.wr(0x08, 4, 0);
    // With RCA 0, no card answers, so the wait below ends on the command time-out.
    sd.wr(0x0e, 2, CMD7);  // deselect: no answer
    while (!sd.es()) {
    }
    // Resets free both lines, then the write-one clears the command time-out in es bit 0.
    sd.resets();
    sd.wr(0x32, 2, 1);
    sd.wr(0x08, 4, rca << 16);
    sd.wr(0x0e, 2, CMD7);
    // 10 ms pass before any read, more than the busy lasts, yet the first read shows only the
    // response and the second shows the busy's end.
    b->clock().advance_to(b->clock().now() + 10 * PS_PER_MS);
    EXPECT_EQ(sd.ns(), 1);
    EXPECT_EQ(sd.ns(), 3);
    sd.wr(0x30, 2, 3);

    // An erase holds the data line for its busy time; the sectors then read zero.
    sd.wr(0x28, 1, 0);
    b->sd_card()->set_sector(5, pattern(512, 1));
    b->sd_card()->set_sector(7, pattern(512, 2));
    b->sd_card()->set_sector(8, pattern(512, 3));
    // CMD32 and CMD33 take the first and last sectors as block addresses on this sdhc card.
    sd.ok(CMD32, 5);
    sd.ok(CMD33, 7);
    u64 t0 = b->clock().now();
    sd.wr(0x08, 4, 0);
    sd.wr(0x0e, 2, CMD38);
    while (!(sd.ns() & 2)) {
    }
    // The erase busy lasted at least a millisecond of virtual time.
    EXPECT_GE(b->clock().now() - t0, PS_PER_MS);
    EXPECT_EQ(b->sd_card()->sector(5), std::vector<u8>(512, 0));
    EXPECT_EQ(b->sd_card()->sector(7), std::vector<u8>(512, 0)) << "the end sector is erased too";
    EXPECT_EQ(b->sd_card()->sector(8), pattern(512, 3));
    // Only sector 8 stays stored, because erased sectors read zero and take no storage.
    EXPECT_EQ(b->sd_card()->stored_sectors(), 1u);
    sd.wr(0x30, 2, 3);

    // A command that ends on the free command line leaves the data line to the busy signal that holds it.
    sd.ok(CMD32, 8);
    sd.ok(CMD33, 8);
    sd.wr(0x08, 4, 0);
    sd.wr(0x0e, 2, CMD38);
    // 5 ms in, the erase's response has arrived but its busy runs on; the line below prepares
    // CMD0, which the free command line allows.
    b->clock().advance_to(b->clock().now() + 5 * PS_PER_MS);
    sd.wr(0x08, 4, 0);  // the erase's response is in, its busy runs on
    sd.wr(0x0e, 2, CMD0);
    b->clock().advance_to(b->clock().now() + 5 * PS_PER_MS);
    sd.wr(0x08, 4, 0);
    // Read straight from the model: the command line is free after CMD0, and the data line is
    // still held by the erase.
    EXPECT_EQ(host.present_state() & 3, 2u) << "CMD0 sent, the erase still busy";
    while (!(sd.ns() & 2)) {
    }
    EXPECT_EQ(host.present_state() & 3, 0u);
}

TEST(SdTransfers, EraseOfAnInclusiveRangeAndOfOneBeyondTheCard) {
    for (SdKind kind : {SdKind::sdhc, SdKind::sdsc, SdKind::emmc}) {
        SCOPED_TRACE(sd_kind_name(kind));
        auto b = test::make_board(with_card(kind, 1 * MIB));
        Sd sd(*b);
        sd.bring_up(kind);
        // The unit is 512 for sdsc, which takes byte addresses; the other kinds take sector
        // numbers.
        const u32 unit = kind == SdKind::sdsc ? 512 : 1;
        // eMMC marks an erase range with commands 35 and 36 instead of 32 and 33.
        const u16 start = kind == SdKind::emmc ? 0x231a : CMD32, end = kind == SdKind::emmc ? 0x241a : CMD33;
        for (u32 s : {9u, 10u, 12u, 13u, 2046u, 2047u}) b->sd_card()->set_sector(s, pattern(512, s));
        // Returns the R1 of the end-address command and the CMD38 response, read at command
        // complete before the busy ends; writing 3 clears both bits.
        auto erase = [&](u32 first, u32 last) {
            sd.ok(start, first * unit);
            u32 r1 = sd.ok(end, last * unit);
            sd.wr(0x08, 4, 0);
            sd.wr(0x0e, 2, CMD38);
            while (!(sd.ns() & 1)) {
            }
            u32 r38 = sd.rd(0x10, 4);
            while (!(sd.ns() & 2)) {
            }
            sd.wr(0x30, 2, 3);
            return std::pair{r1, r38};
        };
        auto [r1, r38] = erase(10, 12);
        EXPECT_EQ(r1 & R1_OUT_OF_RANGE, 0u);
        EXPECT_EQ(r38 & R1_ERASE_SEQ_ERROR, 0u);
        EXPECT_EQ(b->sd_card()->sector(9), pattern(512, 9));
        for (u32 s : {10u, 12u}) EXPECT_EQ(b->sd_card()->sector(s), std::vector<u8>(512, 0)) << s;
        EXPECT_EQ(b->sd_card()->sector(13), pattern(512, 13));
        // A 1 MiB card has 2048 sectors (0-2047), so 2048 is one past the end.
        std::tie(r1, r38) = erase(2046, 2048);
        EXPECT_EQ(r1 & R1_OUT_OF_RANGE, R1_OUT_OF_RANGE) << "an end one past the card";
        EXPECT_EQ(r38 & R1_ERASE_SEQ_ERROR, R1_ERASE_SEQ_ERROR);
        EXPECT_EQ(b->sd_card()->sector(2046), pattern(512, 2046)) << "nothing erased";
    }
}

// ---- Data transfers

TEST(SdTransfers, SingleAndMultiBlockByDmaWithAutomaticStop) {
    for (SdKind kind : {SdKind::sdhc, SdKind::sdsc, SdKind::emmc}) {
        SCOPED_TRACE(sd_kind_name(kind));
        auto b = test::make_board(with_card(kind));
        Sd sd(*b);
        sd.bring_up(kind);
        const u32 unit = kind == SdKind::sdsc ? 512 : 1;  // byte or block addresses
        auto data = pattern(8 * 512, 9);
        // The source buffer is aligned to 4096, so its 4 KiB of data stays well inside one 512 KiB
        // window.
        u32 src = b->alloc(data.size(), 0, 4096);
        b->write(src, data.data(), data.size());
        // One block at 100, then seven blocks at 200 from the rest of the buffer; the read-back
        // uses the same split.
        EXPECT_EQ(sd.transfer(false, 100 * unit, 1, src), 0);
        EXPECT_EQ(sd.transfer(false, 200 * unit, 7, src + 512), 0);
        EXPECT_EQ(b->sd_card()->bytes(100 * 512, 512), std::vector<u8>(data.begin(), data.begin() + 512));
        EXPECT_EQ(b->sd_card()->bytes(200 * 512, 7 * 512), std::vector<u8>(data.begin() + 512, data.end()));
        u32 back = b->alloc(8 * 512, 0xee, 4096);
        EXPECT_EQ(sd.transfer(true, 100 * unit, 1, back), 0);
        EXPECT_EQ(sd.transfer(true, 200 * unit, 7, back + 512), 0);
        EXPECT_EQ(b->read_bytes(back, data.size()), data);
        const auto& log = b->sd_host(0).log();
        ASSERT_GE(log.size(), 2u);
        const auto& stop = log.back();
        const auto& multi = log[log.size() - 2];
        EXPECT_TRUE(stop.auto_cmd12);
        EXPECT_EQ(stop.index, 12u);
        // The standard host puts an automatic CMD12's response in register 3 (offset 0x1c). State
        // 5 is data, because the stop goes out while the card is still sending.
        EXPECT_EQ((sd.rd(0x1c, 4) >> 9) & 0xf, 5u) << "the automatic CMD12's R1 at 0x1c, sent in data state";
        EXPECT_EQ(multi.index, 18u);
        EXPECT_EQ(multi.blocks, 7u);
        EXPECT_EQ(multi.dma_addr, back + 512);
        EXPECT_TRUE(multi.completed);
        EXPECT_EQ(b->sd_card()->state(), SdCard::State::tran);
        EXPECT_EQ(sd.ps() & 3, 0u);
    }
}

TEST(SdTransfers, TransferTakesItsTimeAtTheCardClock) {
    auto b = test::make_board(with_card(SdKind::sdhc));
    Sd sd(*b);
    sd.bring_up(SdKind::sdhc);
    u32 buf = b->alloc(64 * 512, 0, 4096);
    const u64 hz = b->sd_host(0).card_clock_hz();
    EXPECT_EQ(hz, b->rct().sd_hz()) << "undivided in the data phase";
    u64 t0 = b->clock().now();
    ASSERT_EQ(sd.transfer(true, 0, 64, buf), 0);
    u64 took = b->clock().now() - t0;
    // Each block is 512 x 8 / 4 = 1024 cycles on four lines, and 64 blocks make 65536 cycles at
    // hz.
    u64 bus = VirtualClock::time_of_tick(64 * (512 * 8 / 4), hz);  // the data bits alone on four lines
    EXPECT_GE(took, bus);
    // Commands, CRC and gaps may add at most 10% over the data bits alone.
    EXPECT_LE(took, bus * 11 / 10) << "commands, CRC and gaps add little";
}

TEST(SdTransfers, BoundaryPauseWhenAllowed) {
    BoardConfig c = with_card(SdKind::sdhc);
    c.sd.allow_boundary_pause = true;
    auto b = test::make_board(c);
    Sd sd(*b);
    sd.bring_up(SdKind::sdhc);
    auto data = pattern(4 * 512, 4);
    for (u32 i = 0; i < 4; ++i) b->sd_card()->set_sector(10 + i, std::vector<u8>(data.begin() + i * 512, data.begin() + (i + 1) * 512));
    // The allocation is aligned to WINDOW, so base + WINDOW is a boundary with a full window after
    // it. buf sits 1024 below it, so the first two blocks end exactly at the boundary.
    u32 window = (b->alloc(2 * WINDOW, 0, WINDOW) + WINDOW);
    u32 buf = window - 1024;
    sd.wr(0x00, 4, buf);
    sd.wr(0x08, 4, 10);
    sd.wr(0x06, 2, 4);
    sd.wr(0x0c, 2, 0x37);
    sd.wr(0x0e, 2, CMD18);
    u16 n = 0;
    for (int i = 0; i < 16 && !((n = sd.ns()) & 8); ++i) {
    }
    // Bit 3 (DMA interrupt) must be set while bit 1 (transfer complete) is clear.
    EXPECT_EQ(n & 0xa, 8) << "paused, not complete";
    EXPECT_EQ(sd.rd(0x00, 4), window) << "the address register holds the boundary";
    EXPECT_EQ(b->read_bytes(buf, 1024), std::vector<u8>(data.begin(), data.begin() + 1024));
    sd.wr(0x30, 2, 8);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(sd.ns() & 2, 0) << "waits for the address write";
    // Writing the address register, here with the boundary address it already holds, resumes the
    // DMA.
    sd.wr(0x00, 4, sd.rd(0x00, 4));
    while (!(sd.ns() & 2)) {
    }
    EXPECT_EQ(b->read_bytes(buf, 2048), data);
    EXPECT_EQ(b->sd_host(0).boundary_pauses(), 1u);
    // A transfer that ends on the boundary does not pause.
    sd.wr(0x30, 2, sd.ns());
    // Two blocks from buf end exactly on the boundary, and the pause count stays 1.
    EXPECT_EQ(sd.transfer(true, 10, 2, buf), 0);
    EXPECT_EQ(b->sd_host(0).boundary_pauses(), 1u);
}

// ---- What the host refuses

TEST(SdModelErrors, RefusedAsTheHardwareWould) {
    struct Case {
        const char* what;
        std::function<void(Board&, Sd&)> act;
        const char* error;
    } cases[] = {
        {"command while the command line is inhibited",
         [](Board&, Sd& sd) {
             sd.wr(0x0e, 2, CMD13);
             // The second CMD13 goes out before any read lets the first one end.
             sd.wr(0x0e, 2, CMD13);
         },
         "issued while the command line is inhibited"},
        {"data command while the data line is inhibited",
         [](Board& b, Sd& sd) {
             sd.wr(0x08, 4, b.sd_card()->rca() << 16);
             sd.wr(0x0e, 2, CMD7);  // a response with busy
             b.clock().advance_to(b.clock().now() + PS_PER_MS);  // answered, the busy end not yet seen
             // With polls 0 no status is read, so the transfer is issued at once while CMD7's busy
             // still holds the data line.
             sd.transfer(true, 0, 1, b.alloc(512), 0);
         },
         "issued while the data line is inhibited"},
        {"block size", [](Board& b, Sd& sd) {
             // Keeps the 512 KiB boundary but sets 256-byte blocks, which the model refuses.
             sd.wr(0x04, 2, 0x7100);
             sd.transfer(true, 0, 1, b.alloc(512));
         }, "Block Size 0x00007100"},
        {"dma outside DRAM", [](Board&, Sd& sd) { sd.transfer(true, 0, 2, 0x10000000); }, "reaches outside DRAM"},
        {"command with busy while the data line is inhibited",
         [](Board& b, Sd& sd) {
             sd.wr(0x08, 4, b.sd_card()->rca() << 16);
             sd.wr(0x0e, 2, CMD7);  // a response with busy
             while (!(sd.ns() & 1)) {
             }
             sd.wr(0x30, 2, 1);  // answered, the busy end not yet seen
             // An HS_TIMING switch with busy, issued after the response and before the busy's end.
             sd.wr(0x08, 4, 0x03b90101);
             sd.wr(0x0e, 2, CMD6);
         },
         "a command with busy, issued while the data line is inhibited"},
        {"frequency select changed while the SD clock runs",
         [](Board&, Sd& sd) { sd.wr(0x2c, 2, 0x8005); },
         "the frequency select changes while SD Clock Enable is set"},
        {"identification above 400 kHz",
         [](Board&, Sd& sd) {
             sd.cmd(CMD0, 0);  // back to idle at the data clock: CMD0 is taken in any state
             sd.cmd(CMD8, 0x1aa);
         },
         "to a card in identification (idle) at a card clock of 24000000 Hz, above 400 kHz"},
        {"flash DMA path not given", [](Board& b, Sd& sd) {
             // Overwrites the whole register with a value that lacks the SD_DMA_PATH bits.
             b.bus().write(FIO_DMA_CTRL, 4, 0x00800000);
             sd.transfer(true, 0, 1, b.alloc(512));
         }, "keeps its DMA path"},
        {"boundary", [](Board& b, Sd& sd) {
             // Two blocks starting 512 below a boundary would cross it, and the pause is not
             // allowed in this config.
             sd.transfer(true, 0, 2, b.alloc(2 * WINDOW, 0, WINDOW) + WINDOW - 512);
         }, "would pause at the 512 KiB boundary"},
        {"open-ended multi-block", [](Board& b, Sd& sd) {
             sd.wr(0x00, 4, b.alloc(1024));
             sd.wr(0x06, 2, 2);
             // 0x35 lacks block count enable (bit 1), so the multi-block read has no end.
             sd.wr(0x0c, 2, 0x35);
             sd.wr(0x0e, 2, CMD18);
         }, "open-ended or empty"},
        {"response type", [](Board& b, Sd& sd) {
             sd.wr(0x08, 4, b.sd_card()->rca() << 16);
             // CMD13's index with response type 1 (136 bits) instead of 0x1a; the two Present
             // State reads let the clock reach the card's answer.
             sd.wr(0x0e, 2, 0x0d19);
             sd.ps();
             sd.ps();
         }, "does not take"},
    };
    // Each case gets a fresh board brought up to tran, so one case's refusal cannot affect the
    // next.
    for (auto& c : cases) {
        auto b = test::make_board(with_card(SdKind::sdhc));
        Sd sd(*b);
        sd.bring_up(SdKind::sdhc);
        try {
            c.act(*b, sd);
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const ModelError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

// ---- Faults, errors, busy cards, and what each holds

struct FaultCase {
    const char* what;
    // Each text goes through parse_sd_fault into the board's fault plan before the board is built.
    std::vector<std::string> texts;
    std::function<void(Board&, Sd&)> check;
    // Most plans use an sdhc card; the eMMC high-speed case sets emmc.
    SdKind kind = SdKind::sdhc;
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class SdFaultPlan : public testing::TestWithParam<FaultCase> {};

TEST_P(SdFaultPlan, Ends) {
    BoardConfig c = with_card(GetParam().kind);
    // A malformed text would fail here, before the board exists.
    for (const std::string& text : GetParam().texts) parse_sd_fault(text, c.sd.faults);
    auto b = test::make_board(c);
    Sd sd(*b);
    GetParam().check(*b, sd);
}

// A transfer that failed leaves the data line inhibited until a data-line reset, and nothing moved.
void failed_transfer(Board& b, Sd& sd, u16 error, bool write) {
    u32 buf = b.alloc(4 * 512, 0xee, 4096);
    std::vector<u8> data = pattern(4 * 512, 3);
    if (write) b.write(buf, data.data(), data.size());
    b.sd_card()->set_sector(40, pattern(512, 5));
    // A four-block transfer at sector 40, a read when write is false; the expected error is the
    // only status it ends with.
    EXPECT_EQ(sd.transfer(!write, 40, 4, buf), error);
    EXPECT_EQ(sd.ps() & 2, 2u) << "the data line stays inhibited";
    EXPECT_EQ(b.sd_card()->sector(40), pattern(512, 5)) << "the card keeps its data";
    // A write leaves host memory as it was written, and a failed read leaves the 0xee fill
    // untouched.
    EXPECT_EQ(b.read_bytes(buf, 512), write ? std::vector<u8>(data.begin(), data.begin() + 512) : std::vector<u8>(512, 0xee));
    // Without an automatic stop, the card stays in rcv after a write or in data after a read.
    EXPECT_EQ(b.sd_card()->state(), write ? SdCard::State::rcv : SdCard::State::data) << "no CMD12 was sent";
    sd.resets();
    EXPECT_EQ(sd.ps() & 3, 0u);
    EXPECT_EQ(sd.cmd(CMD17, 40).rc, -2) << "the card still waits for CMD12";
    // The fault fired once, on this transfer alone.
    EXPECT_EQ(b.sd_host(0).fired().size(), 1u);
    // The refused CMD17 holds the command line, so it is reset before CMD12.
    sd.wr(0x2f, 1, 2);
    Reply stop = sd.cmd(CMD12, 0);
    EXPECT_EQ(stop.rc, 0) << "CMD12 stops it";
    EXPECT_EQ(stop.r[0] & R1_ILLEGAL_COMMAND, R1_ILLEGAL_COMMAND) << "and reports the CMD17 it could not take";
    EXPECT_EQ(b.sd_card()->state(), SdCard::State::tran);
    EXPECT_EQ(sd.transfer(true, 40, 1, buf), 0);
    EXPECT_EQ(b.read_bytes(buf, 512), pattern(512, 5));
}

// R1 of CMD13: the card's state.
u32 state_of(Sd& sd, u32 rca) { return (sd.ok(CMD13, rca << 16) >> 9) & 0xf; }

INSTANTIATE_TEST_SUITE_P(
    All, SdFaultPlan,
    testing::Values(
        FaultCase{"no answer to CMD8 the first time",
                  {"no-answer:8/1"},
                  [](Board& b, Sd& sd) {
                      sd.setup();
                      sd.cmd(CMD0, 0);
                      Reply r = sd.cmd(CMD8, 0x1aa);
                      EXPECT_EQ(r.rc, -2);
                      EXPECT_EQ(r.es, 1);
                      // Only the error summary bit: without a response there is no command
                      // complete.
                      EXPECT_EQ(r.ns, 0x8000);
                      sd.wr(0x2f, 1, 2);
                      EXPECT_EQ(sd.cmd(CMD8, 0x1aa).rc, 0) << "answered the second time";
                      EXPECT_EQ(b.sd_host(0).fired(), std::vector<std::string>{"no answer to CMD8 (1 of 1)"});
                  }},
        FaultCase{"no answer to ACMD41 uses up its CMD55",
                  {"no-answer:a41/1"},
                  [](Board&, Sd& sd) {
                      sd.setup();
                      sd.cmd(CMD0, 0);
                      EXPECT_EQ(sd.cmd(CMD55, 0).rc, 0);
                      EXPECT_EQ(sd.cmd(ACMD41, 0x40ff0000).rc, -2);
                      sd.wr(0x2f, 1, 2);
                      // 41 without CMD55 is refused, so the ACMD41 that failed used up its CMD55.
                      EXPECT_EQ(sd.cmd(ACMD41, 0x40ff0000).rc, -2) << "41 without CMD55 is no application command";
                      sd.wr(0x2f, 1, 2);
                      sd.ok(CMD55, 0);
                      EXPECT_EQ(sd.ok(ACMD41, 0x40ff0000), 0x00ff8000u) << "the card was left idle";
                  }},
        FaultCase{"a stalled CMD0 holds the command line until a reset",
                  {"stall:0/1"},
                  [](Board& b, Sd& sd) {
                      sd.setup();
                      u64 t0 = b.clock().now();
                      // With 200 polls and no status, rc stays -1; each idle read costs up to 1
                      // ms, so at least 100 ms pass.
                      EXPECT_EQ(sd.cmd(CMD0, 0, 200).rc, -1) << "no status ever";
                      EXPECT_GE(b.clock().now() - t0, 100 * PS_PER_MS) << "polling an idle host costs time";
                      EXPECT_EQ(sd.ps() & 1, 1u);
                      // cmd() issues the command without checking inhibit, and the model throws
                      // because the stalled CMD0 still holds the line.
                      EXPECT_THROW(sd.cmd(CMD0, 0), ModelError) << "the line is still inhibited";
                  }},
        FaultCase{"stall cleared by a command-line reset",
                  {"stall:0/1"},
                  [](Board&, Sd& sd) {
                      sd.setup();
                      // Four polls are enough to see that nothing comes; the command-line reset
                      // then frees the line.
                      sd.cmd(CMD0, 0, 4);
                      sd.wr(0x2f, 1, 2);
                      EXPECT_EQ(sd.ps() & 1, 0u);
                      EXPECT_EQ(sd.cmd(CMD0, 0).rc, 0) << "only the first CMD0 stalls";
                  }},
        FaultCase{"data CRC error on the planned transfer",
                  {"crc:2"},
                  [](Board& b, Sd& sd) {
                      sd.bring_up(SdKind::sdhc);
                      u32 buf = b.alloc(512);
                      // The first transfer succeeds and the CRC error falls on the second, so the
                      // plan's number counts transfers.
                      EXPECT_EQ(sd.transfer(true, 0, 1, buf), 0) << "transfer 1";
                      failed_transfer(b, sd, SdHost::EIS_DATA_CRC, false);
                  }},
        FaultCase{"data CRC error on a write",
                  {"crc:1"},
                  [](Board& b, Sd& sd) {
                      sd.bring_up(SdKind::sdhc);
                      failed_transfer(b, sd, SdHost::EIS_DATA_CRC, true);
                  }},
        FaultCase{"data time-out after the time-out control's time",
                  {"data-timeout:1"},
                  [](Board& b, Sd& sd) {
                      sd.bring_up(SdKind::sdhc);
                      u64 t0 = b.clock().now();
                      failed_transfer(b, sd, SdHost::EIS_DATA_TIMEOUT, false);
                      u64 took = b.clock().now() - t0;
                      // 2^27 cycles at 48 MHz is about 2.8 s.
                      EXPECT_GE(took, VirtualClock::time_of_tick(u64{1} << 27, 48000000)) << "2^27 cycles at 48 MHz";
                  }},
        FaultCase{"CRC errors above a card clock, none below",
                  {"crc-above:22800000"},
                  [](Board& b, Sd& sd) {
                      sd.bring_up(SdKind::sdhc);
                      // bring_up leaves a 24 MHz card clock, above the 22.8 MHz threshold in the
                      // plan.
                      ASSERT_EQ(b.sd_host(0).card_clock_hz(), 24000000u);
                      u32 buf = b.alloc(512);
                      EXPECT_EQ(sd.transfer(true, 0, 1, buf), SdHost::EIS_DATA_CRC);
                      sd.resets();
                      // 432 MHz / 19 = 22,736,842 Hz, just below the threshold, as the log checks.
                      b.bus().write(Rct::BASE + Rct::DIV_SD, 4, 19);  // 432 MHz / 19: 22.7 MHz
                      EXPECT_EQ(sd.transfer(true, 0, 1, buf), 0);
                      EXPECT_EQ(b.sd_host(0).log().back().card_clock_hz, 22736842u);
                  }},
        FaultCase{"command time-out: command line held till reset",
                  {"no-answer:13/1"},
                  [](Board& b, Sd& sd) {
                      u32 rca = sd.bring_up(SdKind::sdhc);
                      EXPECT_EQ(sd.cmd(CMD13, rca << 16).rc, -2);
                      // The command line stays held however much time passes; only the
                      // command-line reset frees it.
                      b.clock().advance_to(b.clock().now() + 100 * PS_PER_MS);
                      EXPECT_EQ(sd.ps() & 1, 1u) << "still inhibited";
                      EXPECT_THROW(sd.cmd(CMD13, rca << 16), ModelError);
                      sd.wr(0x2f, 1, 2);
                      EXPECT_EQ(sd.ps() & 1, 0u);
                      EXPECT_EQ(state_of(sd, rca), 4u);
                  }},
        FaultCase{"write programming: CMD13 state 7, others illegal",
                  {},
                  [](Board& b, Sd& sd) {
                      u32 rca = sd.bring_up(SdKind::sdhc);
                      u32 buf = b.alloc(2 * 512, 0x5a, 4096);
                      sd.wr(0x00, 4, buf);
                      sd.wr(0x08, 4, 60);
                      sd.wr(0x06, 2, 2);
                      sd.wr(0x0c, 2, 0x27);
                      // A counted two-block write with automatic stop, to sectors 60 and 61.
                      sd.wr(0x0e, 2, CMD25);
                      while (!(sd.ns() & 1)) {
                      }
                      // Clears command complete alone, so transfer complete is left for the wait
                      // below.
                      sd.wr(0x30, 2, 1);
                      // Past the blocks and the automatic CMD12: 2 x 1058 cycles and a command at 24 MHz.
                      b.clock().advance_to(b.clock().now() + 120 * PS_PER_US);
                      const u64 data_end = b.clock().now();
                      EXPECT_EQ(sd.ps() & 2, 2u) << "the card holds the data line";
                      EXPECT_EQ(b.sd_card()->sector(61), std::vector<u8>(512, 0x5a)) << "the blocks arrived";
                      Reply st = sd.cmd(CMD13, rca << 16);
                      EXPECT_EQ((st.r[0] >> 9) & 0xf, 7u) << "prg";
                      EXPECT_EQ(st.r[0] & R1_READY_FOR_DATA, 0u);
                      // CMD16 is refused while the card programs; the command-line reset frees the
                      // line afterwards.
                      EXPECT_EQ(sd.cmd(CMD16, 512).rc, -2) << "not taken while programming";
                      sd.wr(0x2f, 1, 2);
                      while (!(sd.ns() & 2)) {
                      }
                      // Programming kept the data line for at least 250 µs after the data ended.
                      EXPECT_GE(b.clock().now() - data_end, 250 * PS_PER_US);
                      sd.wr(0x30, 2, sd.ns());
                      u32 r1 = sd.ok(CMD13, rca << 16);
                      EXPECT_EQ((r1 >> 9) & 0xf, 4u) << "tran";
                      // The refused CMD16 shows up in the next R1.
                      EXPECT_EQ(r1 & R1_ILLEGAL_COMMAND, R1_ILLEGAL_COMMAND) << "the CMD16 reported";
                      EXPECT_EQ(b.sd_card()->sector(61), std::vector<u8>(512, 0x5a));
                  }},
        FaultCase{"busy fault: a long busy, the card programming",
                  {"busy:7/40"},
                  [](Board& b, Sd& sd) {
                      u32 rca = sd.identify(SdKind::sdhc);
                      u64 t0 = b.clock().now();
                      sd.wr(0x08, 4, rca << 16);
                      sd.wr(0x0e, 2, CMD7);
                      while (!(sd.ns() & 1)) {
                      }
                      sd.wr(0x30, 2, 1);
                      // The card is in prg (7) during the busy and still answers CMD13.
                      EXPECT_EQ(state_of(sd, rca), 7u) << "CMD13 is taken during the busy";
                      while (!(sd.ns() & 2)) {
                      }
                      EXPECT_GE(b.clock().now() - t0, 40 * PS_PER_MS);
                      EXPECT_EQ(sd.ps() & 3, 0u);
                      EXPECT_EQ(state_of(sd, rca), 4u);
                      EXPECT_EQ(b.sd_host(0).fired(), std::vector<std::string>{"card programs for 40 ms after CMD7"});
                  }},
        FaultCase{"busy past the data time-out: data time-out error",
                  {"busy:7/4000"},
                  [](Board& b, Sd& sd) {
                      u32 rca = sd.identify(SdKind::sdhc);
                      u64 t0 = b.clock().now();
                      // cmd() waits for the busy and stops on the data time-out error, after the
                      // 2.8 s time-out and before the 4000 ms busy ends.
                      EXPECT_EQ(sd.cmd(CMD7, rca << 16).rc, 0);
                      EXPECT_EQ(sd.es(), SdHost::EIS_DATA_TIMEOUT);
                      EXPECT_GE(b.clock().now() - t0, VirtualClock::time_of_tick(u64{1} << 27, 48000000));
                      EXPECT_LT(b.clock().now() - t0, 4000 * PS_PER_MS);
                      EXPECT_EQ(sd.ps() & 3, 2u);
                      // Clears the error, then the data-line reset (4) frees the data line.
                      sd.wr(0x32, 2, sd.es());
                      sd.wr(0x2f, 1, 4);
                      EXPECT_EQ(sd.ps() & 3, 0u);
                      EXPECT_EQ(state_of(sd, rca), 7u) << "still programming";
                      // The data-line reset frees the line while the card still holds DAT0: a command with busy goes
                      // out, and the programming card does not take it.
                      Reply again = sd.cmd(CMD7, rca << 16);
                      EXPECT_EQ(again.rc, -2);
                      EXPECT_EQ(again.es, SdHost::EIS_CMD_TIMEOUT);
                      EXPECT_EQ(sd.ps() & 3, 1u) << "the command line held by its error, the data line free";
                  }},
        FaultCase{"stalled transfer: no status, data line held",
                  {"data-stall:1"},
                  [](Board& b, Sd& sd) {
                      sd.bring_up(SdKind::sdhc);
                      u32 buf = b.alloc(4 * 512, 0xee, 4096);
                      u64 t0 = b.clock().now();
                      // The transfer never ends within 200 polls, so transfer() returns 0xffff.
                      EXPECT_EQ(sd.transfer(true, 0, 4, buf, 200), 0xffff) << "never ends";
                      EXPECT_GE(b.clock().now() - t0, 100 * PS_PER_MS) << "polling it costs time";
                      EXPECT_EQ(sd.ps() & 2, 2u);
                      EXPECT_EQ(b.read_bytes(buf, 512), std::vector<u8>(512, 0xee)) << "nothing moved";
                      sd.resets();
                      EXPECT_EQ(sd.ps() & 3, 0u);
                      // No automatic stop was sent, so the card stays in data until CMD12.
                      EXPECT_EQ(b.sd_card()->state(), SdCard::State::data) << "the card waits for CMD12";
                      EXPECT_EQ(sd.cmd(CMD12, 0).rc, 0);
                      EXPECT_EQ(sd.transfer(true, 0, 4, buf), 0);
                  }},
        FaultCase{"bus widths differ: data CRC errors both ways",
                  {},
                  [](Board& b, Sd& sd) {
                      sd.bring_up(SdKind::sdhc);
                      u32 buf = b.alloc(2 * 512, 0x77, 4096);
                      b.sd_card()->set_sector(9, pattern(512, 9));
                      // The host drops to one line while the card stays on four.
                      sd.wr(0x28, 1, 0);  // the card is on four lines
                      // Two blocks written to sectors 8 and 9 fail with a CRC error; the card is
                      // left for the CMD12 below.
                      EXPECT_EQ(sd.transfer(false, 8, 2, buf), SdHost::EIS_DATA_CRC);
                      sd.resets();
                      sd.cmd(CMD12, 0);
                      EXPECT_EQ(sd.transfer(true, 9, 1, buf), SdHost::EIS_DATA_CRC);
                      sd.resets();
                      // Sector 8 stays unwritten.
                      EXPECT_EQ(b.sd_card()->sector(8), std::vector<u8>(512, 0));
                      EXPECT_EQ(b.read_bytes(buf, 512), std::vector<u8>(512, 0x77));
                      // With the host back on four lines, the read succeeds.
                      sd.wr(0x28, 1, 2);
                      EXPECT_EQ(sd.transfer(true, 9, 1, buf), 0);
                      EXPECT_EQ(b.read_bytes(buf, 512), pattern(512, 9));
                  }},
        FaultCase{"eMMC above 26 MHz: data only with HS_TIMING",
                  {},
                  [](Board& b, Sd& sd) {
                      sd.bring_up(SdKind::emmc);
                      u32 buf = b.alloc(512, 0, 4096);
                      // 432 MHz / 16 is 27 MHz, above the 26 MHz an eMMC allows without HS_TIMING.
                      b.bus().write(Rct::BASE + Rct::DIV_SD, 4, 16);  // 432 MHz / 16: 27 MHz
                      EXPECT_EQ(sd.transfer(true, 0, 1, buf), SdHost::EIS_DATA_CRC);
                      sd.resets();
                      // Switches HS_TIMING to 1, which allows up to 52 MHz.
                      sd.ok(CMD6, 0x03b90101);
                      EXPECT_EQ(sd.transfer(true, 0, 1, buf), 0) << "high speed";
                      // 432 MHz / 8 is 54 MHz, above 52 MHz even in high speed.
                      b.bus().write(Rct::BASE + Rct::DIV_SD, 4, 8);  // 54 MHz
                      EXPECT_EQ(sd.transfer(true, 0, 1, buf), SdHost::EIS_DATA_CRC) << "above 52 MHz";
                  },
                  SdKind::emmc}),
    case_name);

TEST(SdTransfers, AddressesOutsideTheCardTimeOut) {
    for (SdKind kind : {SdKind::sdhc, SdKind::sdsc}) {
        SCOPED_TRACE(sd_kind_name(kind));
        auto b = test::make_board(with_card(kind, 1 * MIB));
        Sd sd(*b);
        sd.bring_up(kind);
        const u32 unit = kind == SdKind::sdsc ? 512 : 1;
        // The last sector of a 1 MiB card.
        const u32 last = 2047;
        u32 buf = b->alloc(4 * 512, 0xee, 4096);
        b->sd_card()->set_sector(last, pattern(512, 8));
        EXPECT_EQ(sd.transfer(true, (last + 1) * unit, 1, buf), SdHost::EIS_DATA_TIMEOUT) << "one past the end";
        sd.resets();
        // Two blocks from the last sector: the first one moves, and the second runs past the end
        // and times out.
        EXPECT_EQ(sd.transfer(true, last * unit, 2, buf), SdHost::EIS_DATA_TIMEOUT) << "running past the end";
        EXPECT_EQ(b->read_bytes(buf, 512), pattern(512, 8)) << "the block before the end moved";
        sd.resets();
        // CMD0 and a new bring_up return the card to tran after the failed transfers.
        sd.cmd(CMD0, 0);
        sd.bring_up(kind);
        if (kind == SdKind::sdsc) {
            // Byte address 100 is not a multiple of 512, so the card sets ADDRESS_ERROR in its R1
            // and sends no data.
            EXPECT_EQ(sd.transfer(true, 100, 1, buf), SdHost::EIS_DATA_TIMEOUT) << "a byte address inside a sector";
            EXPECT_EQ(b->sd_host(0).log().back().response[0] & R1_ADDRESS_ERROR, R1_ADDRESS_ERROR);
            sd.resets();
        }
        EXPECT_EQ(sd.transfer(true, last * unit, 1, buf), 0);
    }
}

// ---- Polling and time

TEST(SdPolling, IdlePollsPassTimeAndEndAsAHang) {
    auto b = test::make_board();
    Sd sd(*b);
    sd.setup();
    u64 t0 = b->clock().now();
    // The first 16 reads after a write cost no time.
    for (int i = 0; i < 16; ++i) sd.ns();
    EXPECT_EQ(b->clock().now(), t0) << "a few reads are free";
    for (int i = 0; i < 1000; ++i) sd.ns();
    // The next 1000 reads cost exactly 1 ms each.
    EXPECT_EQ(b->clock().now() - t0, 1000 * PS_PER_MS);
    sd.wr(0x30, 2, 0);  // any write starts the count again
    for (int i = 0; i < 16; ++i) sd.es();
    EXPECT_EQ(b->clock().now() - t0, 1000 * PS_PER_MS);
    try {
        // 40000 reads are more than 30 s at 1 ms each, so DeviceHang must come first.
        for (int i = 0; i < 40000; ++i) sd.ps();
        ADD_FAILURE() << "polled for ever";
    } catch (const DeviceHang& e) {
        EXPECT_NE(std::string(e.what()).find("status polled for 30 s of virtual time with nothing pending"),
                  std::string::npos)
            << e.what();
    }
}

// A poll moves the clock 1 ms at most towards a pending change, once a round: a driver-style wait (the three status
// registers, then the time) whose limit comes before the end of a busy meets its limit, one millisecond a round, with
// the busy still running; polled on, it meets the end of the busy at its time.
TEST(SdPolling, AWaitWithALimitBeforeAPendingChangeMeetsItsLimit) {
    BoardConfig c = with_card(SdKind::sdhc);
    // Per the times checked below, this plan makes the card busy for 1500 ms after CMD7.
    parse_sd_fault("busy:7/1500/1", c.sd.faults);
    auto b = test::make_board(c);
    Sd sd(*b);
    u32 rca = sd.identify(SdKind::sdhc);
    sd.wr(0x08, 4, rca << 16);
    sd.wr(0x0e, 2, CMD7);
    while (!(sd.ns() & 1)) {
    }
    sd.wr(0x30, 2, 1);
    const u64 t0 = b->clock().now();
    const u64 limit = 1000 * PS_PER_MS;
    u32 rounds = 0;
    bool ended = false;
    // Each round reads the three status registers and then checks the time, as a driver's bounded
    // wait does.
    while (!ended && b->clock().now() - t0 < limit) {
        u16 n = sd.ns(), e = sd.es();
        // The wait ends on transfer complete, any error, or the data line freed.
        ended = (n & 2) || e || !(sd.ps() & 2);
        ++rounds;
    }
    EXPECT_FALSE(ended) << "the limit comes first";
    EXPECT_GE(rounds, 1000u) << "a round moves the clock by 1 ms at most";
    // Exactly at the limit: the rounds moved the clock 1 ms at a time.
    EXPECT_EQ(b->clock().now() - t0, limit);
    EXPECT_EQ(b->sd_card()->state(), SdCard::State::prg);
    while (!(sd.ns() & 2)) {
    }
    // Polling on reaches the busy's end at exactly 1500 ms.
    EXPECT_EQ(b->clock().now() - t0, 1500 * PS_PER_MS) << "the end of the busy, at its time";
    EXPECT_EQ(sd.ps() & 3, 0u);
}

TEST(SdPolling, ProgramPollingAnIdleHostEndsTheRunAsAHang) {
    auto b = test::booted_board();
    u32 loop = b->put_code({
        0xe3a01206,  // mov  r1, #0x60000000
        0xe3811a02,  // orr  r1, r1, #0x2000
        0xe3811030,  // orr  r1, r1, #0x30
        0xe1d100b0,  // ldrh r0, [r1]        Normal Interrupt Status
        0xeafffffd,  // b    the ldrh
    });
    // Runs the endless status-read loop until the board ends it.
    RunResult r = b->call_at(loop);
    EXPECT_EQ(r.end, RunEnd::hang);
    // The hang's detail names host sd0 and the 30 s limit.
    EXPECT_NE(r.detail.find("sd0: status polled for 30 s"), std::string::npos) << r.detail;
}

TEST(SdPolling, CommandsTakeTheirBitsAtTheCardClockAndTraceTheirAnswers) {
    char* text = nullptr;
    size_t len = 0;
    // open_memstream collects the board's trace in memory; fclose below makes text and len final.
    std::FILE* trace = open_memstream(&text, &len);
    BoardConfig c;
    c.trace = trace;
    auto b = test::make_board(c);
    Sd sd(*b);
    sd.setup();
    // The identification clock that setup's divisor 0x80 gives.
    const u64 hz = b->rct().sd_hz() / 256;
    u64 t0 = b->clock().now();
    sd.cmd(CMD0, 0);
    sd.cmd(CMD8, 0x1aa);
    // CMD0 costs 48 command bits plus 8 cycles; CMD8 costs the same plus its 48-bit response.
    EXPECT_EQ(b->clock().now() - t0, VirtualClock::time_of_tick(48 + 8, hz) + VirtualClock::time_of_tick(48 + 8 + 48, hz));
    sd.cmd(CMD2, 0);  // no answer in idle state
    std::fclose(trace);
    std::string t(text, len);
    // The memstream buffer belongs to the caller and is freed after copying.
    std::free(text);
    EXPECT_NE(t.find("sd0: CMD8 arg 0x000001aa -> 0x000001aa"), std::string::npos) << t;
    EXPECT_NE(t.find("sd0: CMD2 arg 0x00000000 -> no answer (command time-out)"), std::string::npos);
    const auto& log = b->sd_host(0).log();
    // The log holds three entries: CMD0, CMD8 and the unanswered CMD2.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].outcome, SdHost::Outcome::answered);
    EXPECT_EQ(log[1].card_clock_hz, hz);
    EXPECT_EQ(log[2].outcome, SdHost::Outcome::no_answer);
}

// ---- Storage

TEST(SdStorage, SparseImageSavedAndLoaded) {
    // The process id in the name keeps parallel runs from sharing one file.
    std::string path = testing::TempDir() + "sd_model_card_" + std::to_string(::getpid()) + ".img";
    // Removes any file left from an earlier run.
    std::filesystem::remove(path);
    {
        auto b = test::make_board(with_card(SdKind::sdhc, 4ull << 30));
        Sd sd(*b);
        sd.bring_up(SdKind::sdhc);
        u32 buf = b->alloc(2 * 512, 0, 4096);
        auto data = pattern(1024, 6);
        b->write(buf, data.data(), data.size());
        // Sectors 8388600 and 8388601, just below the end of a 4 GiB card (8388608 sectors).
        ASSERT_EQ(sd.transfer(false, 8388600, 2, buf), 0);
        b->sd_card()->set_sector(3, pattern(512, 7));
        b->sd_card()->set_sector(4, std::vector<u8>(512, 0));
        // The three stored sectors are the two written ones and sector 3; the all-zero sector 4 is
        // not stored.
        EXPECT_EQ(b->sd_card()->stored_sectors(), 3u) << "a sector of zeros costs nothing";
        b->sd_card()->save(path);
    }
    // The file spans the whole capacity.
    EXPECT_EQ(std::filesystem::file_size(path), 4ull << 30);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_blocks counts 512-byte units, so under 1 MiB means the file was written sparse.
    EXPECT_LT(st.st_blocks * 512, 1 * MIB) << "written sparse";
    BoardConfig c = with_card(SdKind::sdhc, 1 * MIB);  // the file's size wins
    c.sd.file = path;
    auto b = test::make_board(c);
    EXPECT_EQ(b->sd_card()->capacity(), 4ull << 30);
    EXPECT_EQ(b->sd_card()->stored_sectors(), 3u);
    EXPECT_EQ(b->sd_card()->sector(3), pattern(512, 7));
    EXPECT_EQ(b->sd_card()->bytes(8388600ull * 512, 1024), pattern(1024, 6));
    c.sd.card.kind = SdKind::sdsc;
    // 4 GiB is too big for a standard-capacity card, so the board refuses the file.
    EXPECT_THROW(test::make_board(c), SdFileError) << "4 GiB is too big for a standard-capacity card";
    std::filesystem::remove(path);
}

// ---- The command line

TEST(RamwrightSimSdOptions, CardImageAndUsageErrors) {
    std::string path = testing::TempDir() + "sd_model_cli_" + std::to_string(::getpid()) + ".img";
    std::filesystem::remove(path);
    // sim_exit returns the simulator's exit code; 0 means the run ended normally.
    EXPECT_EQ(test::sim_exit("--sd " + path + " --sd-card emmc --sd-size 67108864 --sd-host 1"), 0);
    ASSERT_EQ(std::filesystem::file_size(path), 67108864u) << "saved at the end";
    EXPECT_EQ(test::sim_exit("--sd " + path + " --sd-card emmc"), 0) << "loaded again";
    // Exit code 3 is what every usage or image error below expects.
    EXPECT_EQ(test::sim_exit("--sd " + path + " --sd-size 1048576"), 3) << "a size unlike the file's";
    // 100 extra bytes leave the file short of a whole number of sectors.
    std::filesystem::resize_file(path, 67108864 + 100);
    EXPECT_EQ(test::sim_exit("--sd " + path), 3) << "not whole sectors";
    std::filesystem::remove(path);
    // Each option alone must be refused with exit code 3: unknown kinds, sizes that are not whole
    // sectors or are too big for sdsc, hosts above 1, malformed fault texts, and options without
    // values.
    for (const char* bad :
         {"--sd-card mmc", "--sd-size 1000", "--sd-size 4G", "--sd-size -512", "--sd-card sdsc --sd-size 4294967296",
          "--sd-size 1024", "--sd-host 2", "--sd-fault crc", "--sd-fault crc:0", "--sd-fault no-answer:64",
          "--sd-fault stall:a/1", "--sd-fault no-answer:8/0", "--sd-fault wear:1", "--sd-fault crc-above:x",
          "--sd-fault busy:7", "--sd-fault busy:7/0", "--sd-fault data-stall:0", "--sd", "--sd-fault"})
        EXPECT_EQ(test::sim_exit(bad), 3) << bad;
}

}  // namespace
