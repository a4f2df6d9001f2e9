// The SD/MMC host driver on the emulated board: card initialisation of an SDHC card, an SDSC card and an eMMC
// against the command sequences they need, the retries at a lower clock, failures and the bounded waits, host
// selection, sector transfers across the 512 KiB DMA windows with real data, and the erase.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sdmmc/sdmmc.h"
#include "tests/support/firmware.h"
#include "tests/support/nand_driver.h"

using namespace sim;

namespace {

constexpr u32 W = 0xc8180000;  // a 512 KiB aligned scratch address (SCRATCH_BASE + 3 windows)
constexpr u32 SD_CLK_BOOT_HZ = 48000000;
constexpr u16 EIS_DATA_CRC = 0x0020;

// A board with a card as configured, main's set-up done (clocks, flash DMA, console), ready for the driver.
std::unique_ptr<Board> sd_board(SdConfig sd = {}, u64 max_time_ps = BoardConfig{}.max_time_ps) {
    BoardConfig c;
    c.sd = std::move(sd);
    c.max_time_ps = max_time_ps;
    auto b = test::booted_board(c);
    test::nand_prerequisites(*b);
    b->call("clock_source_select", {0});
    b->call("rct_set_sd_pll", {SD_CLK_BOOT_HZ});
    return b;
}

SdConfig card_of(SdKind kind, u64 capacity = SD_DEFAULT_CAPACITY) {
    SdConfig sd;
    sd.card.kind = kind;
    sd.card.capacity = capacity;
    return sd;
}

int call_int(Board& b, const std::string& f, std::initializer_list<u32> args = {}) {
    return static_cast<int>(b.call(f, args));
}

// The console from `from` on.
std::string console_since(const Board& b, size_t from) { return b.console().substr(from); }

sdmmc_card card_record(const Board& b) {
    sdmmc_card c;
    b.read(b.symbol("card"), &c, sizeof c);
    return c;
}

std::string hex(u32 v) {
    char s[12];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// A command of the host's log as "word arg", with " BC n TM t HC h" for a data command and "auto12" for the
// host's own CMD12.
std::string describe(const SdHost::Command& c) {
    if (c.auto_cmd12) return "auto12";
    std::string s = hex(c.word).substr(4) + " " + hex(c.arg);
    if (c.data)
        s += " BC " + std::to_string(c.block_count) + " TM " + hex(c.transfer_mode).substr(4) + " HC " +
             std::to_string(c.host_control);
    return s;
}

std::vector<std::string> commands(const SdHost& h, size_t from = 0) {
    std::vector<std::string> out;
    for (size_t i = from; i < h.log().size(); ++i) out.push_back(describe(h.log()[i]));
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += x + "\n";
    return s;
}

// The test reads that end an identification: one sector, then two, into safe_buf.
std::vector<std::string> test_reads(u32 arg0, u8 hc) {
    std::string h = std::to_string(hc);
    return {"113a 00000000 BC 0 TM 0011 HC " + h, "123a " + hex(arg0) + " BC 2 TM 0037 HC " + h, "auto12"};
}

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

// ---- card initialisation -----------------------------------------------------------------------------------

TEST(SdmmcInit, SdhcCard) {
    auto b = sd_board(card_of(SdKind::sdhc, u64{4} << 30));
    size_t con = b->console().size();
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    const std::string rca = "b3680000";
    EXPECT_EQ(joined(commands(b->sd_host(0))),
              joined(cat({{"0000 00000000", "081a 000001aa", "371a 00000000", "2902 40ff0000",  // first ACMD41: busy
                           "371a 00000000", "2902 40ff8000",                                    // argument: its OCR
                           "0209 00000000", "031a 00000000", "0909 " + rca, "0d1a " + rca, "071b " + rca,
                           "371a " + rca, "2a1b 00000000", "371a " + rca, "061a 00000002", "101a 00000200"},
                          test_reads(0, 2)})));
    EXPECT_EQ(console_since(*b, con), "");

    sdmmc_card c = card_record(*b);
    EXPECT_EQ(c.hcs, 1u);
    EXPECT_EQ(c.rca, 0xb368u);
    EXPECT_EQ(c.high_capacity, 1u);
    EXPECT_EQ(c.capacity, u64{4} << 30);
    EXPECT_EQ(c.clock, 24000000u);
    EXPECT_EQ(c.is_mmc, 0);
    EXPECT_EQ(c.host_type, SM_TYPE_HOST0);
    EXPECT_EQ(b->read32(b->symbol("sector_mode")), 1u);
    EXPECT_EQ(b->call("sdmmc_get_total_sectors"), 0x800000u);
    EXPECT_EQ(b->call("sdmmc_csd_field", {48, 22}), 0x1fffu) << "C_SIZE of a 4 GiB card";
    EXPECT_EQ(b->call("sdmmc_csd_field", {126, 2}), 1u) << "CSD version 2";

    const SdHost& h = b->sd_host(0);
    EXPECT_EQ(h.reg16(0x04), 0x7200) << "Block Size";
    EXPECT_EQ(h.reg8(0x28), 2) << "four-bit bus";
    EXPECT_EQ(h.reg16(0x2c) & 0xff05, 0x0005) << "data clock undivided";
    EXPECT_LE(h.log().front().card_clock_hz, 400000u) << "identification clock";
    EXPECT_EQ(h.log().back().card_clock_hz, 24000000u) << "data clock";
    EXPECT_EQ(h.normal_status(), 0) << "statuses cleared";
    EXPECT_EQ(h.error_status(), 0);
}

TEST(SdmmcInit, SdscCardIsByteAddressed) {
    auto b = sd_board(card_of(SdKind::sdsc, u64{1} << 30));
    size_t con = b->console().size();
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    const std::string rca = "b3680000";
    EXPECT_EQ(joined(commands(b->sd_host(0))),
              joined(cat({{"0000 00000000", "081a 000001aa", "0000 00000000", "371a 00000000", "2902 00ff0000",
                           "371a 00000000", "2902 00ff8000", "0209 00000000", "031a 00000000", "0909 " + rca,
                           "0d1a " + rca, "071b " + rca, "371a " + rca, "2a1b 00000000", "371a " + rca,
                           "061a 00000002", "101a 00000200"},
                          test_reads(0, 2)})));
    EXPECT_EQ(console_since(*b, con), "sdmmc_command( 0x0000081a ) [ 0x00000001 , 0x00008000 ] failed\r\n");
    sdmmc_card c = card_record(*b);
    EXPECT_EQ(c.hcs, 0u);
    EXPECT_EQ(c.high_capacity, 0u);
    EXPECT_EQ(c.capacity, u64{1} << 30);
    EXPECT_EQ(b->read32(b->symbol("sector_mode")), 0u);
    EXPECT_EQ(b->call("sdmmc_get_total_sectors"), 0x200000u);

    // Sector 2 is byte 0x400 of the card.
    u32 buf = b->alloc(512, 0x3c, 512);
    size_t n = b->sd_host(0).log().size();
    EXPECT_EQ(call_int(*b, "sdmmc_write_sector", {2, 1, buf}), 0);
    EXPECT_EQ(commands(b->sd_host(0), n), std::vector<std::string>{"183a 00000400 BC 0 TM 0001 HC 2"});
    EXPECT_EQ(b->sd_card()->bytes(0x400, 512), std::vector<u8>(512, 0x3c));
    EXPECT_EQ(b->sd_card()->bytes(0x200, 1), std::vector<u8>{0});
}

TEST(SdmmcInit, EmmcTakesRcaOneEightBitsAndItsExtCsdCapacity) {
    auto b = sd_board(card_of(SdKind::emmc, u64{0x00ec0000} * 512));
    size_t con = b->console().size();
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    EXPECT_EQ(joined(commands(b->sd_host(0))),
              joined(cat({{"0000 00000000", "081a 000001aa", "0000 00000000", "371a 00000000", "2902 00ff0000",
                           "0000 00000000", "0102 40ff0000", "0102 40ff0000", "0209 00000000", "031a 00010000",
                           "0909 00010000", "0d1a 00010000", "071b 00010000", "061b 03b90101", "061b 03b70200",
                           "101a 00000200"},
                          test_reads(0, 8), {"083a 00000000 BC 0 TM 0011 HC 8"}})));
    EXPECT_EQ(console_since(*b, con),
              "sdmmc_command( 0x0000081a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
              "sdmmc_command( 0x00002902 ) [ 0x00000001 , 0x00008000 ] failed\r\n");
    sdmmc_card c = card_record(*b);
    EXPECT_EQ(c.is_mmc, 1);
    EXPECT_EQ(c.rca, 1u);
    EXPECT_EQ(c.spec_vers, 4);
    EXPECT_EQ(c.clock, 48000000u);
    EXPECT_EQ(c.capacity, 0x1d8000000ull);
    EXPECT_EQ(b->call("sdmmc_get_total_sectors"), 0x00ec0000u);
    EXPECT_EQ(std::memcmp(c.ext_csd, b->sd_card()->ext_csd().data(), 512), 0) << "EXT_CSD as the card holds it";
    EXPECT_EQ(b->read32(b->symbol("sector_mode")), 1u);
    EXPECT_EQ(b->read32(b->symbol("G_bld_mmc_rca")), 2u);
    EXPECT_EQ(b->sd_host(0).reg8(0x28), 8) << "eight-bit bus";
    EXPECT_EQ(b->sd_host(0).log().back().card_clock_hz, 48000000u);
}

TEST(SdmmcInit, CardReadyAtItsFirstAcmd41) {
    SdConfig sd;
    sd.card.busy_answers = 0;
    auto b = sd_board(sd);
    size_t con = b->console().size();
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    std::vector<std::string> log = commands(b->sd_host(0));
    ASSERT_GE(log.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + 6),
              (std::vector<std::string>{"0000 00000000", "081a 000001aa", "371a 00000000", "2902 40ff0000",
                                        "0209 00000000", "031a 00000000"}));
    EXPECT_EQ(card_record(*b).high_capacity, 1u);
    EXPECT_EQ(card_record(*b).attempt, 0);
    EXPECT_EQ(console_since(*b, con), "");
}

// A first ACMD41 lost once sends the first attempt down the MMC path; the next attempt finds the SD card again,
// with its own RCA, block addressing and the SD clock.
TEST(SdmmcInit, OneLostAnswerDoesNotMakeAnSdCardAnMmc) {
    SdConfig sd;
    sd.faults.list.push_back({SdFaultKind::no_answer, 41, true, 1, 0, 0});
    auto b = sd_board(sd);
    size_t con = b->console().size();
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    EXPECT_EQ(console_since(*b, con),
              "sdmmc_command( 0x00002902 ) [ 0x00000001 , 0x00008000 ] failed\r\n"
              "sdmmc_command( 0x00000102 ) [ 0x00000001 , 0x00008000 ] failed\r\n");
    sdmmc_card c = card_record(*b);
    EXPECT_EQ(c.attempt, 1);
    EXPECT_EQ(c.is_mmc, 0);
    EXPECT_EQ(c.rca, 0xb368u);
    EXPECT_EQ(c.clock, 24000000u);
    EXPECT_EQ(b->read32(b->symbol("sector_mode")), 1u);
    EXPECT_EQ(b->sd_host(0).log().back().card_clock_hz, 24000000u);
}

TEST(SdmmcInit, FailedExtCsdReadFailsTheAttempt) {
    SdConfig sd = card_of(SdKind::emmc);
    sd.faults.list.push_back({SdFaultKind::data_timeout, 0, false, 0, 3, 0});  // after the two test reads
    auto b = sd_board(sd);
    size_t con = b->console().size();
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    std::string text = console_since(*b, con);
    EXPECT_NE(text.find("mmc_send_ext_csd() failed (0x00000010)\r\n"), std::string::npos) << text;
    EXPECT_EQ(card_record(*b).attempt, 1);
    EXPECT_EQ(b->call("sdmmc_get_total_sectors"), u32{SD_DEFAULT_CAPACITY / 512});
}

TEST(SdmmcInit, HostTypesChooseTheControllerAndTheFlashModeBit) {
    struct Case {
        int type;
        unsigned host;
        u32 mode_bit;
    } cases[] = {{SM_TYPE_HOST0, 0, 0}, {SM_TYPE_HOST1, 1, 0}, {SM_TYPE_HOST0_ALT, 0, 1}};
    for (const Case& k : cases) {
        SdConfig sd;
        sd.host = k.host;
        auto b = sd_board(sd);
        b->fio().set_reg(Fio::MODE, k.mode_bit ? 0x10 : 0x11);  // the other value of bit 0, and a bit that stays
        ASSERT_EQ(call_int(*b, "sdmmc_init", {static_cast<u32>(k.type), 0}), 0) << "type " << k.type;
        EXPECT_EQ(b->read32(b->symbol("sd_base")), k.host ? 0x6000c000u : 0x60002000u) << "type " << k.type;
        EXPECT_EQ(b->fio().reg(Fio::MODE) & 0x11, 0x10 | k.mode_bit) << "type " << k.type;
        EXPECT_EQ(b->fio().reg(Fio::DMA_CTRL) & 0x30000000, 0x30000000u) << "type " << k.type;
        EXPECT_TRUE(b->sd_host(1 - k.host).log().empty()) << "type " << k.type;
    }
}

TEST(SdmmcInit, UnknownHostTypeTouchesNothingButTimer3) {
    auto b = sd_board();
    size_t con = b->console().size();
    b->bus().start_log();
    EXPECT_EQ(call_int(*b, "sdmmc_init", {5, 0}), -1);
    for (const Access& a : b->bus().log())
        EXPECT_TRUE(a.addr >= 0x7000b020 && a.addr <= 0x7000b030) << hex(a.addr);
    EXPECT_EQ(console_since(*b, con), "");
}

// The power-up loop takes up to 3000 busy answers to ACMD41 after the first: a card ready at the 3000th is
// identified, one busy through all of them fails each attempt with -1.
TEST(SdmmcInit, Acmd41TriesUpTo3000) {
    for (u32 busy : {3000u, 3001u}) {
        SdConfig sd;
        sd.card.busy_answers = busy;  // the first ACMD41 and the loop's
        auto b = sd_board(sd, 4000 * PS_PER_S);  // 66 ms a command at the identification clock
        size_t con = b->console().size();
        int rc = call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0});
        u32 acmd41 = 0;
        for (const SdHost::Command& k : b->sd_host(0).log()) acmd41 += k.word == 0x2902;
        if (busy == 3000) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(acmd41, 3001u);
            EXPECT_EQ(card_record(*b).attempt, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(acmd41, 4 * 3001u) << "every attempt";
            EXPECT_EQ(console_since(*b, con), "sdmmc init fail\r\n");
        }
    }
}

// ---- retries and failures ----------------------------------------------------------------------------------

std::vector<const SdHost::Command*> data_commands(const SdHost& h, u16 word) {
    std::vector<const SdHost::Command*> v;
    for (const SdHost::Command& c : h.log())
        if (c.word == word) v.push_back(&c);
    return v;
}

TEST(SdmmcInit, SdCardRetriesAtALowerClockWhenTheTestReadsFail) {
    SdConfig sd;
    sd.faults.list.push_back({SdFaultKind::crc_above, 0, false, 0, 0, 23000000});
    auto b = sd_board(sd);
    size_t con = b->console().size();
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    EXPECT_EQ(console_since(*b, con), "sdmmc_read_sector() failed (0x00000020)\r\n");
    auto reads = data_commands(b->sd_host(0), 0x113a);
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_EQ(reads[0]->card_clock_hz, 24000000u);
    EXPECT_EQ(reads[0]->error, EIS_DATA_CRC);
    EXPECT_EQ(reads[1]->card_clock_hz / 1000000, 22u) << "22 MHz as the SD divider makes it";
    sdmmc_card c = card_record(*b);
    EXPECT_EQ(c.attempt, 1);
    EXPECT_EQ(c.clock, 22000000u);
    EXPECT_EQ(c.is_mmc, 0);
    EXPECT_EQ(c.rca, 0xb368u);
    // After the failed read: command line, data line; then the host's set-up for the second attempt.
    std::vector<u8> resets;
    for (const SdHost::Reset& r : b->sd_host(0).resets())
        if (r.time_ps > reads[0]->time_ps) resets.push_back(r.bits);
    ASSERT_GE(resets.size(), 4u);
    EXPECT_EQ(std::vector<u8>(resets.begin(), resets.begin() + 4), (std::vector<u8>{2, 4, 1, 4}))
        << "CMD and DAT line, reset all, then the DAT line after CMD0";
}

// What a first attempt meets, and how the driver gets past it: a card still programming is asked for its
// status until it is done before it is selected; one that stays busy past the limit of a command with busy goes on
// once its busy ends within the next such command's limit, and otherwise fails the attempt without holding up the
// host; a bus or a clock the card does not share gives data CRC errors in the test reads, and the next attempt,
// which switches again, recovers.
TEST(SdmmcInit, GetsPastABusyCardAndABusOrClockTheCardDoesNotShare) {
    auto not_answered = [](const std::string& cmd) {
        return "sdmmc_command( 0x" + cmd + " ) [ 0x00000001 , 0x00008000 ] failed\r\n";
    };
    const std::string emmc_probe = not_answered("0000081a") + not_answered("00002902");
    struct Case {
        const char* what;
        SdKind kind;
        const char* fault;
        std::string console;
        u8 attempt;
        u32 clock;
        u8 host_control;
        u32 min_cmd13;  // status requests before the card is selected
    } cases[] = {
        {"a card programming for 300 ms after CMD9", SdKind::sdhc, "busy:9/300", "", 0, 24000000, 2, 3},
        {"ACMD6 lost: the host's four-bit bus meets a one-bit card", SdKind::sdhc, "no-answer:a6/1",
         "sdmmc_command( 0x0000061a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
         "sdmmc_read_sector() failed (0x00000020)\r\n",
         1, 22000000, 2, 1},
        {"HS_TIMING lost: an eMMC at 48 MHz in its default speed", SdKind::emmc, "no-answer:6/1",
         emmc_probe + "sdmmc_command( 0x0000061b ) [ 0x00000001 , 0x00008000 ] failed\r\n"
                      "sdmmc_read_sector() failed (0x00000020)\r\n" + emmc_probe,
         1, 46000000, 2, 1},
        // A busy past CMD7's limit (1000 ms): CMD7 times out, and the next command with busy waits for the data
        // line within its own limit. When the busy ends first, the attempt goes on (an eMMC then keeps its one-bit
        // bus, which it switches only once selected).
        {"an SD card programming for 2.5 s after CMD7", SdKind::sdhc, "busy:7/2500/1",
         "sdmmc_command( 0x0000071b ) timeout\r\n", 0, 24000000, 2, 1},
        {"an eMMC programming for 1.5 s after CMD7", SdKind::emmc, "busy:7/1500/1",
         emmc_probe + "sdmmc_command( 0x0000071b ) timeout\r\n", 0, 48000000, 0, 1},
        // A busy past the host's data time-out (2.8 s) ends in a data time-out error, which holds the data line: the
        // command with busy that waits for it fails with it and frees the line, or, after CMD7's shorter limit, the
        // next one frees it and is sent. The card, still programming, takes none of the commands after it, and the
        // next attempt starts it afresh.
        {"an SD card programming for 10 s after CMD7", SdKind::sdhc, "busy:7/10000/1",
         "sdmmc_command( 0x0000071b ) timeout\r\n" + not_answered("00002a1b") + not_answered("0000061a") +
             not_answered("0000101a") + "sdmmc_read_sector() failed (0x00000001)\r\n",
         1, 22000000, 2, 1},
        {"an eMMC programming for 10 s after HS_TIMING", SdKind::emmc, "busy:6/10000/1",
         emmc_probe + "sdmmc_command( 0x0000061b ) [ 0x00000010 , 0x00008000 ] failed\r\n" +
             not_answered("0000061b") + not_answered("0000101a") + "sdmmc_read_sector() failed (0x00000001)\r\n" +
             emmc_probe,
         1, 46000000, 2, 1},
    };
    for (const Case& k : cases) {
        SdConfig sd = card_of(k.kind);
        parse_sd_fault(k.fault, sd.faults);
        auto b = sd_board(sd);
        size_t con = b->console().size();
        ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0) << k.what;
        EXPECT_EQ(console_since(*b, con), k.console) << k.what;
        sdmmc_card c = card_record(*b);
        EXPECT_EQ(c.attempt, k.attempt) << k.what;
        EXPECT_EQ(c.clock, k.clock) << k.what;
        EXPECT_EQ(b->sd_host(0).reg8(0x28), k.host_control) << k.what;
        EXPECT_EQ(b->sd_card()->bus_width(), k.host_control == 8 ? 8u : k.host_control == 2 ? 4u : 1u) << k.what;
        u32 cmd13 = 0;
        for (const SdHost::Command& cmd : b->sd_host(0).log()) {
            if (cmd.word == 0x071b) break;
            cmd13 += cmd.word == 0x0d1a && cmd.outcome == SdHost::Outcome::answered;
        }
        EXPECT_GE(cmd13, k.min_cmd13) << k.what;
    }
}

TEST(SdmmcInit, EmmcRetryTakesTheFourBitBusAndTheNextRca) {
    SdConfig sd = card_of(SdKind::emmc);
    sd.faults.list.push_back({SdFaultKind::crc, 0, false, 0, 1, 0});  // the first test read
    auto b = sd_board(sd);
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    std::vector<std::string> cmd3, cmd6;
    for (const SdHost::Command& c : b->sd_host(0).log()) {
        if (c.word == 0x031a) cmd3.push_back(hex(c.arg));
        if (c.word == 0x061b) cmd6.push_back(hex(c.arg));
    }
    EXPECT_EQ(cmd3, (std::vector<std::string>{"00010000", "00020000"}));
    EXPECT_EQ(cmd6, (std::vector<std::string>{"03b90101", "03b70200", "03b90101", "03b70100"}));
    sdmmc_card c = card_record(*b);
    EXPECT_EQ(c.rca, 2u);
    EXPECT_EQ(c.clock, 46000000u);
    EXPECT_EQ(b->sd_host(0).reg8(0x28), 2) << "four-bit bus";
    EXPECT_EQ(b->sd_host(0).log().back().card_clock_hz, b->rct().sd_hz()) << "the clock asked for 46 MHz";
    EXPECT_EQ(b->call("sdmmc_get_total_sectors"), u32{SD_DEFAULT_CAPACITY / 512});
}

TEST(SdmmcInit, FourFailedAttemptsAtFallingClocks) {
    SdConfig sd;
    sd.faults.list.push_back({SdFaultKind::crc_above, 0, false, 0, 0, 1000000});
    auto b = sd_board(sd);
    size_t con = b->console().size();
    EXPECT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), -1);
    std::string line = "sdmmc_read_sector() failed (0x00000020)\r\n";
    EXPECT_EQ(console_since(*b, con), line + line + line + line + "sdmmc init fail\r\n");
    std::vector<u64> clocks;
    for (const SdHost::Command* c : data_commands(b->sd_host(0), 0x113a)) clocks.push_back(c->card_clock_hz / 1000000);
    EXPECT_EQ(clocks, (std::vector<u64>{24, 22, 20, 18})) << "24, 22, 20 and 18 MHz as the SD divider makes them";
}

TEST(SdmmcInit, NoCard) {
    SdConfig sd;
    sd.inserted = false;
    auto b = sd_board(sd);
    size_t con = b->console().size();
    EXPECT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), -2);
    // CMD0 has no response to miss; CMD8 and CMD55 go unanswered, and so does CMD1 on the MMC path.
    std::string attempt = "sdmmc_command( 0x0000081a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
                          "sdmmc_command( 0x0000371a ) [ 0x00000001 , 0x00008000 ] failed\r\n"
                          "sdmmc_command( 0x00000102 ) [ 0x00000001 , 0x00008000 ] failed\r\n";
    EXPECT_EQ(console_since(*b, con), attempt + attempt + attempt + attempt + "sdmmc init fail\r\n");
}

// Each wait that the host can leave unended runs to its limit, fails with its line, and the next attempt
// starts from a reset host.
TEST(SdmmcInit, StalledHostWaitsEndAtTheirLimits) {
    struct Case {
        const char* what;
        SdKind card;
        int kind;
        unsigned cmd;
        const char* first_line;
        u64 min_ms;
    } cases[] = {
        {"a command: its own limit", SdKind::sdhc, 0, 0, "sdmmc_command( 0x00000000 ) timeout\r\n", 1000},
        {"command complete before data", SdKind::sdhc, 0, 17, "sdmmc_read_sector() failed (0x00000000)\r\n", 5000},
        {"the command line left inhibited", SdKind::sdhc, 0, 13, "sdmmc_command( 0x00000d1a ) timeout\r\n", 2000},
        {"the EXT_CSD command, an MMC from the start (kind 4)", SdKind::emmc, SDMMC_KIND_MMC_SECTOR, 8,
         "mmc_send_ext_csd() failed (0x00000000)\r\n", 5000},
    };
    for (const Case& k : cases) {
        SdConfig sd = card_of(k.card);
        sd.faults.list.push_back({SdFaultKind::stall, k.cmd, false, 1, 0, 0});
        auto b = sd_board(sd);
        size_t con = b->console().size();
        u64 t0 = b->clock().now();
        RunResult r = b->call_result("sdmmc_init", {SM_TYPE_HOST0, static_cast<u32>(k.kind)});
        ASSERT_TRUE(r.ok()) << k.what << ": " << r.detail;
        EXPECT_EQ(static_cast<int>(r.r0), 0) << k.what;
        std::string text = console_since(*b, con);
        EXPECT_EQ(text.substr(0, std::strlen(k.first_line)), k.first_line) << k.what << "\n" << text;
        EXPECT_GE((b->clock().now() - t0) / PS_PER_MS, k.min_ms) << k.what;
        EXPECT_EQ(card_record(*b).attempt, 1) << k.what;
    }
}

// ---- transfers ---------------------------------------------------------------------------------------------

std::vector<u8> pattern(size_t n, u32 seed) {
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>((i * 131 + seed * 7 + (i >> 9)) ^ (i >> 3));
    return v;
}

std::unique_ptr<Board> ready_board(SdConfig sd = {}) {
    auto b = sd_board(std::move(sd));
    if (call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}) != 0) throw std::runtime_error("sdmmc_init failed");
    b->sd_host(0).clear_log();
    return b;
}

TEST(SdmmcTransfer, AcrossA512KiBWindow) {
    auto b = ready_board();
    const u32 safe = b->symbol("safe_buf");
    const u32 S = 1000;
    std::vector<u8> data = pattern(4 * 512, 1);
    b->write(W - 256, data.data(), data.size());
    size_t con = b->console().size();

    ASSERT_EQ(call_int(*b, "sdmmc_write_sector", {S, 4, W - 256}), 0);
    const auto& log = b->sd_host(0).log();
    ASSERT_EQ(commands(b->sd_host(0)),
              (std::vector<std::string>{"183a " + hex(S) + " BC 0 TM 0001 HC 2",
                                        "193a " + hex(S + 1) + " BC 3 TM 0027 HC 2", "auto12"}));
    EXPECT_EQ(log[0].dma_addr, safe) << "the straddling sector through the bounce buffer";
    EXPECT_EQ(log[1].dma_addr, W + 256);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(b->sd_card()->sector(S + i), std::vector<u8>(data.begin() + 512 * i, data.begin() + 512 * (i + 1)))
            << "sector " << i;

    b->sd_host(0).clear_log();
    ASSERT_EQ(call_int(*b, "sdmmc_read_sector", {S, 4, W - 1024}), 0);
    EXPECT_EQ(commands(b->sd_host(0)), (std::vector<std::string>{"123a " + hex(S) + " BC 2 TM 0037 HC 2", "auto12",
                                                                 "123a " + hex(S + 2) + " BC 2 TM 0037 HC 2",
                                                                 "auto12"}));
    EXPECT_EQ(b->read_bytes(W - 1024, data.size()), data);

    b->sd_host(0).clear_log();
    std::vector<u8> poison(data.size(), 0xee);
    b->write(W - 256, poison.data(), poison.size());
    ASSERT_EQ(call_int(*b, "sdmmc_read_sector", {S, 4, W - 256}), 0);
    EXPECT_EQ(commands(b->sd_host(0)), (std::vector<std::string>{"113a " + hex(S) + " BC 0 TM 0011 HC 2",
                                                                 "123a " + hex(S + 1) + " BC 3 TM 0037 HC 2",
                                                                 "auto12"}));
    EXPECT_EQ(log[0].dma_addr, safe);
    EXPECT_EQ(b->read_bytes(W - 256, data.size()), data) << "the bounced sector copied into place";
    EXPECT_EQ(b->sd_host(0).boundary_pauses(), 0u);
    EXPECT_EQ(console_since(*b, con), "");
}

TEST(SdmmcTransfer, LongTransferInChunksAndWindows) {
    auto b = ready_board();
    const u32 S = 5000, N = 2048;
    std::vector<u8> data = pattern(N * 512, 2);
    b->write(W + 256, data.data(), data.size());
    ASSERT_EQ(call_int(*b, "sdmmc_write_sector", {S, N, W + 256}), 0);
    EXPECT_EQ(commands(b->sd_host(0)),
              (std::vector<std::string>{"193a " + hex(S) + " BC 1023 TM 0027 HC 2", "auto12",
                                        "183a " + hex(S + 1023) + " BC 0 TM 0001 HC 2",
                                        "193a " + hex(S + 1024) + " BC 1023 TM 0027 HC 2", "auto12",
                                        "183a " + hex(S + 2047) + " BC 0 TM 0001 HC 2"}));
    u32 back = W + 0x200000;
    ASSERT_EQ(call_int(*b, "sdmmc_read_sector", {S, N, back}), 0);
    EXPECT_EQ(b->read_bytes(back, data.size()), data);
    EXPECT_EQ(b->sd_card()->sector(S + N), std::vector<u8>(512, 0)) << "nothing past the transfer";
}

// A data error, or a data wait at its limit with no error, fails the transfer with its line and both line resets;
// after a multi-block transfer the card took, CMD12 brings the card back to its transfer state, silently when it
// works, so the next transfer goes through. The pieces after the failed one are not sent.
TEST(SdmmcTransfer, AFailedTransferStopsTheCardAndTheNextOneWorks) {
    const u32 S = 3000;
    struct Case {
        const char* what;
        SdFaultKind fault;  // on the first transfer after the test reads
        bool write;
        u32 count;
        const char* line;
        std::vector<std::string> cmds;
        u64 min_ms;  // how long the failure takes at least
    } cases[] = {
        {"CRC error in the first chunk of a 2048-sector write", SdFaultKind::crc, true, 2048,
         "sdmmc_write_sector() failed (0x00000020)\r\n",
         {"193a " + hex(S) + " BC 1024 TM 0027 HC 2", "0c1b 00000000"}, 0},
        {"data time-out on a multi-block read", SdFaultKind::data_timeout, false, 8,
         "sdmmc_read_sector() failed (0x00000010)\r\n", {"123a " + hex(S) + " BC 8 TM 0037 HC 2", "0c1b 00000000"},
         2000},
        {"a multi-block write that never ends: -1 at the limit, no error flagged", SdFaultKind::data_stall, true, 8,
         "sdmmc_write_sector() failed (0x00000000)\r\n", {"193a " + hex(S) + " BC 8 TM 0027 HC 2", "0c1b 00000000"},
         5000},
        {"a single-block read that never ends: -1 at the limit, no CMD12", SdFaultKind::data_stall, false, 1,
         "sdmmc_read_sector() failed (0x00000000)\r\n", {"113a " + hex(S) + " BC 0 TM 0011 HC 2"}, 5000},
        {"CRC error on a single-block write: the card is back in its transfer state by itself", SdFaultKind::crc,
         true, 1, "sdmmc_write_sector() failed (0x00000020)\r\n", {"183a " + hex(S) + " BC 0 TM 0001 HC 2"}, 0},
    };
    for (const Case& k : cases) {
        SdConfig sd;
        sd.faults.list.push_back({k.fault, 0, false, 0, 3, 0});
        auto b = ready_board(sd);
        std::vector<u8> data = pattern(k.count * 512, 5);
        b->write(W, data.data(), data.size());
        size_t con = b->console().size();
        u64 t = b->clock().now();
        EXPECT_EQ(call_int(*b, k.write ? "sdmmc_write_sector" : "sdmmc_read_sector", {S, k.count, W}), -1) << k.what;
        EXPECT_EQ(console_since(*b, con), k.line) << k.what;
        EXPECT_EQ(commands(b->sd_host(0)), k.cmds) << k.what;
        EXPECT_GE((b->clock().now() - t) / PS_PER_MS, k.min_ms) << k.what;
        std::vector<u8> resets;
        for (const SdHost::Reset& r : b->sd_host(0).resets())
            if (r.time_ps >= t) resets.push_back(r.bits);
        EXPECT_EQ(resets, (std::vector<u8>{2, 4})) << k.what;
        EXPECT_EQ(b->sd_host(0).present_state() & 3, 0u) << k.what << ": both lines free";
        EXPECT_EQ(b->sd_card()->state(), SdCard::State::tran) << k.what;
        EXPECT_EQ(b->sd_card()->stored_sectors(), 0u) << k.what << ": nothing reached the card";

        con = b->console().size();
        ASSERT_EQ(call_int(*b, "sdmmc_write_sector", {S, k.count, W}), 0) << k.what;
        ASSERT_EQ(call_int(*b, "sdmmc_read_sector", {S, k.count, W + 0x100000}), 0) << k.what;
        EXPECT_EQ(b->read_bytes(W + 0x100000, data.size()), data) << k.what;
        EXPECT_EQ(console_since(*b, con), "") << k.what;
    }
}

// A bounced sector whose read fails leaves the caller's bytes as they were, whatever the bounce buffer holds.
TEST(SdmmcTransfer, AFailedBouncedReadLeavesTheBufferAsItWas) {
    SdConfig sd;
    sd.faults.list.push_back({SdFaultKind::crc, 0, false, 0, 4, 0});  // the second transfer after the test reads
    auto b = ready_board(sd);
    b->sd_card()->set_sector(7, pattern(512, 7));
    ASSERT_EQ(call_int(*b, "sdmmc_read_sector", {7, 1, W - 256}), 0) << "the bounce buffer now holds sector 7";
    std::vector<u8> poison(512, 0xee);
    b->write(W - 256, poison.data(), poison.size());
    EXPECT_EQ(call_int(*b, "sdmmc_read_sector", {7, 1, W - 256}), -1);
    EXPECT_EQ(b->read_bytes(W - 256, 512), poison);
    EXPECT_EQ(b->read_bytes(b->symbol("safe_buf"), 512), pattern(512, 7));
}

TEST(SdmmcTransfer, DirectDmaAcrossAWindowIsRefused) {
    auto b = ready_board();
    size_t con = b->console().size();
    EXPECT_EQ(call_int(*b, "_sdmmc_write_sector_DMA", {0, 2, W - 512}), -1);
    EXPECT_EQ(call_int(*b, "_sdmmc_read_sector_DMA", {0, 1, W - 256}), -1);
    EXPECT_EQ(console_since(*b, con), "WARNING: crosses 512KB DMA boundary!\r\nWARNING: crosses 512KB DMA boundary!\r\n");
    EXPECT_TRUE(b->sd_host(0).log().empty());
    EXPECT_EQ(call_int(*b, "sdmmc_read_sector", {0, 0, W}), 0) << "count 0";
    EXPECT_TRUE(b->sd_host(0).log().empty());
}

// The board has no cache; these look at the maintenance the driver asks of the core for each DMA buffer.
struct CacheOp {
    u32 crm, opc2, addr;
    bool operator==(const CacheOp& o) const { return crm == o.crm && opc2 == o.opc2 && addr == o.addr; }
};
constexpr u32 CLEAN = 10, CLEAN_INV = 14, INV = 6;  // c7 operations on one line (opcode 2 = 1)

std::vector<CacheOp> line_ops(const Board& b) {
    std::vector<CacheOp> v;
    for (const Board::Cp15Op& o : b.cp15_ops())
        if (o.crn == 7 && o.opc2 == 1) v.push_back({o.crm, o.opc2, o.value});
    return v;
}

// Index of the first operation `crm` on each line of [addr, addr + len); -1 when a line is missing.
std::vector<long> first_ops(const std::vector<CacheOp>& ops, u32 crm, u32 addr, u32 len) {
    std::vector<long> at;
    for (u32 a = addr; a < addr + len; a += 32) {
        auto it = std::find(ops.begin(), ops.end(), CacheOp{crm, 1, a});
        at.push_back(it == ops.end() ? -1 : it - ops.begin());
    }
    return at;
}

bool all_found(const std::vector<long>& v) {
    return std::none_of(v.begin(), v.end(), [](long i) { return i < 0; });
}

TEST(SdmmcCache, BuffersCleanedAndInvalidated) {
    auto b = sd_board();
    b->trace_cp15(IMAGE_BASE, b->symbol("__END_FIRMWARE_IMAGE__"));  // before the driver's code first runs
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    b->clear_cp15_ops();
    ASSERT_EQ(call_int(*b, "sdmmc_write_sector", {0, 2, W}), 0);
    EXPECT_TRUE(all_found(first_ops(line_ops(*b), CLEAN, W, 1024))) << "write: every line cleaned";
    b->clear_cp15_ops();
    ASSERT_EQ(call_int(*b, "sdmmc_read_sector", {0, 2, W}), 0);
    EXPECT_TRUE(all_found(first_ops(line_ops(*b), CLEAN_INV, W, 1024))) << "read: every line cleaned and invalidated";
}

TEST(SdmmcCache, ExtCsdCleanedBeforeItsDmaAndInvalidatedAfter) {
    auto b = sd_board(card_of(SdKind::emmc));
    b->trace_cp15(IMAGE_BASE, b->symbol("__END_FIRMWARE_IMAGE__"));
    ASSERT_EQ(call_int(*b, "sdmmc_init", {SM_TYPE_HOST0, 0}), 0);
    const u32 ext = b->symbol("card") + offsetof(sdmmc_card, ext_csd);
    ASSERT_EQ(ext % 32, 0u);
    std::vector<CacheOp> ops = line_ops(*b);
    std::vector<long> clean = first_ops(ops, CLEAN_INV, ext, 512), inv = first_ops(ops, INV, ext, 512);
    ASSERT_TRUE(all_found(clean)) << "no dirty line of the card record may land on the received bytes";
    ASSERT_TRUE(all_found(inv));
    EXPECT_LT(*std::max_element(clean.begin(), clean.end()), *std::min_element(inv.begin(), inv.end()));
}

// ---- commands with busy ------------------------------------------------------------------------------------

// A command with busy goes out only on a free data line. After a busy that outlasted the limit of the command before
// it (CMD38 here, given 1000 ms: the initialisation sends none, so the card's busy fault meets this one alone), the
// driver waits for that line within the command's own limit: a busy that ends first lets the command go out after
// it; one still running at the limit leaves the command unsent, with its time-out line; one past the host's data
// time-out (2.8 s) leaves the line held by that error, which the driver clears and resets before it sends the
// command, which the card, still programming, does not take.
TEST(SdmmcCommand, ACommandWithBusyWaitsForTheDataLineWithinItsLimit) {
    constexpr u32 CMD38 = 0x261b, CMD6 = 0x061b, HS_TIMING = 0x03b90101;
    struct Switch {
        u32 limit_ms;
        int rc;
    };
    struct Case {
        const char* what;
        u32 busy_ms;
        std::vector<Switch> switches;  // HS_TIMING CMD6s after CMD38, one after the other
        std::string console;           // their lines
        u32 sent_after_ms;             // the one switch the host sent, not before this time after CMD38
    } cases[] = {
        {"a busy that ends within the next command's limit", 1500, {{1000, 0}}, "", 1500},
        {"a busy that outlasts the next command's limit", 2500, {{1000, -1}, {1000, 0}},
         "sdmmc_command( 0x0000061b ) timeout\r\n", 2500},
        {"a busy past the host's data time-out", 10000, {{0x3000, -2}},
         "sdmmc_command( 0x0000061b ) [ 0x00000001 , 0x00008000 ] failed\r\n", 2796},
    };
    for (const Case& k : cases) {
        SdConfig sd = card_of(SdKind::emmc);
        parse_sd_fault("busy:38/" + std::to_string(k.busy_ms) + "/1", sd.faults);
        auto b = ready_board(sd);
        const SdHost& host = b->sd_host(0);
        size_t con = b->console().size();
        size_t first = host.log().size();
        EXPECT_EQ(call_int(*b, "sdmmc_command", {CMD38, 0, 1000}), -1) << k.what;
        EXPECT_EQ(console_since(*b, con), "sdmmc_command( 0x0000261b ) timeout\r\n") << k.what;
        const u64 cmd38_at = host.log().at(first).time_ps;
        EXPECT_LT(b->clock().now() - cmd38_at, u64{k.busy_ms} * PS_PER_MS) << k.what << ": the limit came first";
        EXPECT_EQ(host.present_state() & 2, 2u) << k.what << ": the card holds the data line";

        con = b->console().size();
        for (const Switch& w : k.switches)
            EXPECT_EQ(call_int(*b, "sdmmc_command", {CMD6, HS_TIMING, w.limit_ms}), w.rc) << k.what;
        EXPECT_EQ(console_since(*b, con), k.console) << k.what;
        ASSERT_EQ(host.log().size(), first + 2) << k.what << ": one switch went out";
        EXPECT_EQ(host.log().back().word, CMD6) << k.what;
        EXPECT_GE(host.log().back().time_ps - cmd38_at, u64{k.sent_after_ms} * PS_PER_MS) << k.what;
        EXPECT_EQ(host.present_state() & 3, 0u) << k.what << ": both lines free";
    }
}

// ---- erase -------------------------------------------------------------------------------------------------

TEST(SdmmcErase, SdAndMmcCommandsAndTheInclusiveEnd) {
    struct Case {
        SdKind kind;
        const char* start_cmd;
        const char* end_cmd;
        u32 unit;  // argument per sector
    } cases[] = {{SdKind::sdhc, "201a", "211a", 1}, {SdKind::emmc, "231a", "241a", 1}, {SdKind::sdsc, "201a", "211a", 512}};
    for (const Case& k : cases) {
        auto b = ready_board(card_of(k.kind, u64{1} << 30));
        std::vector<u8> ones(512, 0x77);
        for (u32 s = 99; s <= 108; ++s) b->sd_card()->set_sector(s, ones);
        b->sd_host(0).clear_log();
        ASSERT_EQ(call_int(*b, "sdmmc_erase_sector", {100, 8}), 0) << sd_kind_name(k.kind);
        EXPECT_EQ(commands(b->sd_host(0)),
                  (std::vector<std::string>{std::string(k.start_cmd) + " " + hex(100 * k.unit),
                                            std::string(k.end_cmd) + " " + hex(107 * k.unit), "261b 00000000"}))
            << sd_kind_name(k.kind);
        EXPECT_EQ(b->sd_card()->sector(99), ones) << sd_kind_name(k.kind);
        EXPECT_EQ(b->sd_card()->sector(100), std::vector<u8>(512, 0)) << sd_kind_name(k.kind);
        EXPECT_EQ(b->sd_card()->sector(107), std::vector<u8>(512, 0)) << sd_kind_name(k.kind);
        EXPECT_EQ(b->sd_card()->sector(108), ones) << sd_kind_name(k.kind) << ": the sector after the range";
        EXPECT_EQ(b->sd_host(0).normal_status(), 0) << sd_kind_name(k.kind) << ": no stale transfer complete";
        // The next read waits for its own transfer.
        ASSERT_EQ(call_int(*b, "sdmmc_read_sector", {107, 2, W}), 0) << sd_kind_name(k.kind);
        EXPECT_EQ(b->read_bytes(W + 512, 512), ones) << sd_kind_name(k.kind);
    }
}

TEST(SdmmcErase, RangesOutsideTheCardAreRefused) {
    auto b = ready_board(card_of(SdKind::sdhc, u64{1} << 30));
    const u32 total = (u64{1} << 30) / 512;
    struct Case {
        const char* what;
        u32 start, count;
    } cases[] = {{"count 0", 10, 0}, {"one past the end", total - 7, 8}, {"wrapping", 0xffffff00, 0x200},
                 {"more than the card", 0, total + 1}};
    for (const Case& k : cases) {
        size_t con = b->console().size();
        EXPECT_EQ(call_int(*b, "sdmmc_erase_sector", {k.start, k.count}), -1) << k.what;
        EXPECT_EQ(console_since(*b, con), "sdmmc_erase_sector() wrong argument") << k.what;
    }
    EXPECT_TRUE(b->sd_host(0).log().empty());
    EXPECT_EQ(call_int(*b, "sdmmc_erase_sector", {total - 8, 8}), 0) << "the last sectors";
}

TEST(SdmmcErase, StalledEraseEndsAtItsLimitsAndFreesTheLines) {
    SdConfig sd;
    sd.faults.list.push_back({SdFaultKind::stall, 38, false, 1, 0, 0});
    auto b = ready_board(sd);
    size_t con = b->console().size();
    u64 t0 = b->clock().now();
    EXPECT_EQ(call_int(*b, "sdmmc_erase_sector", {100, 8}), -1);
    EXPECT_EQ(console_since(*b, con), "sdmmc_command( 0x0000261b ) timeout\r\n");
    EXPECT_GE((b->clock().now() - t0) / PS_PER_MS, 5000u + 5000u) << "the command's limit, then the busy wait's";
    EXPECT_EQ(b->sd_host(0).present_state() & 3, 0u) << "both lines free again";
    EXPECT_EQ(call_int(*b, "sdmmc_read_sector", {0, 1, W}), 0);
}

// A card that stays busy after CMD38 past the command's limit and the host's data time-out: the erase fails with
// CMD38's line and leaves both lines free; the sectors around the range keep their data, and once the card is done
// the same erase goes through.
TEST(SdmmcErase, ABusyPastItsLimitFailsTheEraseAndFreesTheLines) {
    SdConfig sd = card_of(SdKind::sdhc, u64{1} << 30);
    parse_sd_fault("busy:38/10000/1", sd.faults);
    auto b = ready_board(sd);
    std::vector<u8> ones(512, 0x77);
    for (u32 s : {99u, 108u}) b->sd_card()->set_sector(s, ones);
    size_t con = b->console().size();
    RunResult r = b->call_result("sdmmc_erase_sector", {100, 8});
    ASSERT_TRUE(r.ok()) << r.detail;
    EXPECT_EQ(static_cast<int>(r.r0), -2);
    EXPECT_EQ(console_since(*b, con).rfind("sdmmc_command( 0x0000261b ) [ 0x00000010 , ", 0), 0u)
        << console_since(*b, con);
    EXPECT_EQ(b->sd_host(0).present_state() & 3, 0u) << "both lines free";
    EXPECT_EQ(b->sd_card()->sector(99), ones);
    EXPECT_EQ(b->sd_card()->sector(108), ones);

    b->clock().advance_to(b->clock().now() + 10 * PS_PER_S);
    EXPECT_EQ(call_int(*b, "sdmmc_erase_sector", {100, 8}), 0);
    EXPECT_EQ(b->sd_card()->sector(99), ones);
    EXPECT_EQ(b->sd_card()->sector(108), ones);
}

}  // namespace
