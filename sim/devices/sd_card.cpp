/*
 * Models an SD card (standard or high capacity) or an eMMC that a host controller drives one
 * command at a time. command() checks each command against the current card state and returns an
 * Answer that describes the response, any data phase and any busy time. Whoever moves the data
 * then calls read_block or write_block per sector, and calls data_done or stop_transmission to end
 * the transfer. Programming and erase busy periods are timed on the virtual clock and end lazily:
 * state() reports them over once the clock passes prg_end_, and settle() makes that permanent.
 * Contents live in a sparse per-sector store that holds only non-zero sectors, and it loads from
 * and saves to sparse image files.
 */
#include "sim/devices/sd_card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "sim/run_files.h"

namespace sim {

namespace {

using u128 = unsigned __int128;

constexpr u32 SD_OCR_VOLTAGES = 0x00ff8000;  // 2.7-3.6 V
constexpr u32 MMC_OCR_READY_BUSY = 0x00ff8080;
// The MMC access-mode field sits in OCR bits 30..29; the value 2 there marks sector addressing.
constexpr u32 OCR_READY = 1u << 31, OCR_CCS = 1u << 30, OCR_SECTOR_MODE = 2u << 29;
constexpr u32 ACMD41_HCS = 1u << 30;
constexpr u32 EXT_CSD_BUS_WIDTH = 183, EXT_CSD_HS_TIMING = 185, EXT_CSD_REV = 192, EXT_CSD_STRUCTURE = 194,
              EXT_CSD_DEVICE_TYPE = 196, EXT_CSD_SEC_COUNT = 212, EXT_CSD_HC_ERASE_GRP_SIZE = 224,
              EXT_CSD_S_CMD_SET = 504;
constexpr u32 SWITCH_WRITE_BYTE = 3;
constexpr u32 EXT_CSD_GENERIC_CMD6_TIME = 248;
constexpr u64 KIB = 1024, GIB = KIB * KIB * KIB, TIB = GIB * KIB;
// Busy and programming times.
constexpr u64 PROGRAM_PS = 250 * PS_PER_US, PROGRAM_BLOCK_PS = 25 * PS_PER_US;
constexpr u64 SWITCH_PS = 2 * PS_PER_MS;                   // within GENERIC_CMD6_TIME (10 ms)
constexpr u64 ERASE_PS = 2 * PS_PER_MS, ERASE_SECTOR_PS = 250000;
constexpr u64 MMC_DEFAULT_HZ = 26000000, MMC_HIGH_SPEED_HZ = 52000000;

// Sets bits [start, start + width) of a 128-bit register held most significant word first.
void put_bits(std::array<u32, 4>& w, unsigned start, unsigned width, u64 value) {
    // Walks the field bit by bit, so a field may straddle a word boundary. For example, bit 104
    // lands in w[3 - 3] = w[0] under mask 1 << 8, and bit 0 lands in the low bit of w[3].
    for (unsigned i = 0; i < width; ++i) {
        unsigned bit = start + i;
        u32& word = w[3 - bit / 32];
        u32 mask = 1u << (bit % 32);
        word = (value >> i) & 1 ? word | mask : word & ~mask;
    }
}

// A 136-bit response as the host's response registers hold it: bits 127..8 of the register, shifted down 8.
std::array<u32, 4> long_response(const std::array<u32, 4>& w) {
    // The input is most significant word first, but the result is least significant word first:
    // r[0] holds register bits 39..8. The low 8 bits, where the CRC and end bit would sit, are
    // dropped.
    u128 v = u128{w[0]} << 96 | u128{w[1]} << 64 | u128{w[2]} << 32 | w[3];
    v >>= 8;
    return {static_cast<u32>(v), static_cast<u32>(v >> 32), static_cast<u32>(v >> 64), static_cast<u32>(v >> 96)};
}

// write_block uses this test to keep all-zero sectors out of the store, so they read back as zeros
// and stay holes in a saved image.
bool all_zero(const u8* p, size_t n) {
    return std::all_of(p, p + n, [](u8 b) { return b == 0; });
}

}  // namespace

const char* sd_kind_name(SdKind k) {
    switch (k) {
        case SdKind::sdsc: return "sdsc";
        case SdKind::sdhc: return "sdhc";
        case SdKind::emmc: return "emmc";
    }
    // Reached only for a value outside the three enumerators.
    return "?";
}

// Returns an empty string when the size is acceptable. Alignment is checked first, so 1000 bytes
// fails as not whole sectors before any range check applies.
std::string sd_capacity_problem(SdKind k, u64 bytes) {
    u64 lo = 0, hi = 0;
    switch (k) {
        case SdKind::sdsc: lo = 2 * KIB, hi = 2 * GIB; break;               // CSD version 1, byte addresses
        case SdKind::sdhc: lo = 512 * KIB, hi = 2 * TIB; break;             // 22-bit C_SIZE of 512 KiB units
        case SdKind::emmc: lo = SD_SECTOR, hi = u64{0xffffffff} * 512; break;  // 32-bit SEC_COUNT
    }
    // Every card kind stores whole 512-byte sectors, so an unaligned size is rejected for all of
    // them.
    if (bytes % SD_SECTOR) return std::to_string(bytes) + " bytes is not a whole number of 512-byte sectors";
    if (bytes < lo || bytes > hi)
        return std::to_string(bytes) + " bytes is outside what an " + sd_kind_name(k) + " card can have (" +
               std::to_string(lo) + " to " + std::to_string(hi) + ")";
    return {};
}

const char* SdCard::state_name(State s) {
    // Indexed by the State enum's value, so the order of this array must follow the enum's order.
    static const char* names[] = {"idle", "ready", "ident", "stby", "tran", "data", "rcv", "prg"};
    return names[static_cast<int>(s)];
}

// Capacity comes from the first source that applies. An open descriptor wins, then an existing
// file, whose size replaces the configured capacity. Otherwise the configured capacity is used,
// checked here because no load checked it.
SdCard::SdCard(const SdCardConfig& config, const VirtualClock& clock, const std::string& file, int file_fd)
    : config_(config), clock_(clock), capacity_(config.capacity), busy_left_(config.busy_answers) {
    if (file_fd >= 0)
        load(file_fd, file);
    else if (!file.empty() && ::access(file.c_str(), F_OK) == 0)
        load(file);
    else if (std::string p = sd_capacity_problem(config_.kind, capacity_); !p.empty())
        throw SdFileError("card capacity: " + p);
    // Done after any load so that a file's size sets SEC_COUNT. The value is stored little-endian
    // across EXT_CSD bytes 212..215.
    const u64 sec_count = sectors();
    for (unsigned i = 0; i < 4; ++i) ext_csd_[EXT_CSD_SEC_COUNT + i] = static_cast<u8>(sec_count >> 8 * i);
    ext_csd_[EXT_CSD_REV] = 5;
    ext_csd_[EXT_CSD_STRUCTURE] = 2;
    // Device type 0x03 advertises both 26 MHz and 52 MHz high-speed timing, matching the two rates
    // max_data_hz can return.
    ext_csd_[EXT_CSD_DEVICE_TYPE] = 0x03;
    ext_csd_[EXT_CSD_HC_ERASE_GRP_SIZE] = 1;
    ext_csd_[EXT_CSD_S_CMD_SET] = 1;
    // One unit of GENERIC_CMD6_TIME, which the SWITCH_PS comment gives as 10 ms; SWITCH_PS stays
    // within it.
    ext_csd_[EXT_CSD_GENERIC_CMD6_TIME] = 1;
}

std::array<u32, 4> SdCard::csd() const {
    std::array<u32, 4> w{};
    // Bit 0 of the CSD is the end bit, which is always 1.
    put_bits(w, 0, 1, 1);
    put_bits(w, 104, 8, 0x32);  // TRAN_SPEED: 25 MHz (SD), 26 MHz (MMC)
    // 83 - 3 is 80, so this fills READ_BL_LEN at bits 83..80. The value 9 means 512-byte blocks.
    put_bits(w, 83 - 3, 4, 9);  // READ_BL_LEN, changed below for large standard-capacity cards
    put_bits(w, 22, 4, 9);      // WRITE_BL_LEN
    put_bits(w, 26, 3, 2);      // R2W_FACTOR
    switch (config_.kind) {
        case SdKind::sdhc:
            put_bits(w, 126, 2, 1);
            put_bits(w, 112, 8, 0x0e);   // TAAC
            put_bits(w, 84, 12, 0x5b5);  // CCC
            // CSD version 2 counts 512 KiB units less one. For example, 8 GiB gives 16384 - 1 =
            // 16383.
            put_bits(w, 48, 22, capacity_ / (512 * KIB) - 1);
            put_bits(w, 46, 1, 1);     // ERASE_BLK_EN
            put_bits(w, 39, 7, 0x7f);  // SECTOR_SIZE
            break;
        case SdKind::sdsc: {
            // capacity = (C_SIZE + 1) x 2^(C_SIZE_MULT + 2) x 2^READ_BL_LEN: the finest unit that fits 4096 units
            unsigned e = 11;
            while ((capacity_ >> e) > 4096) ++e;
            // C_SIZE_MULT can only hold 0..7, so past e = 18 the extra factor moves into the block
            // length. For example, 1 GiB stops at e = 18, which gives bl 9, C_SIZE 4095 and MULT 7
            // (4096 x 2^9 x 2^9). 2 GiB gives e 19, bl 10 and MULT 7.
            unsigned bl = e > 18 ? e - 9 : 9;
            put_bits(w, 80, 4, bl);
            put_bits(w, 22, 4, bl);
            put_bits(w, 112, 8, 0x26);
            put_bits(w, 84, 12, 0x5f5);
            put_bits(w, 62, 12, (capacity_ >> e) - 1);
            put_bits(w, 47, 3, e - 2 - bl);
            put_bits(w, 46, 1, 1);
            put_bits(w, 39, 7, 0x1f);
            break;
        }
        case SdKind::emmc:
            put_bits(w, 126, 2, 3);
            put_bits(w, 122, 4, 4);  // SPEC_VERS
            put_bits(w, 112, 8, 0x27);
            put_bits(w, 84, 12, 0x0f5);
            // C_SIZE 0xfff with C_SIZE_MULT 7 is the eMMC marker that the real size is in EXT_CSD
            // SEC_COUNT.
            put_bits(w, 62, 12, 0xfff);  // C_SIZE 0xfff: the size is SEC_COUNT
            put_bits(w, 47, 3, 7);
            break;
    }
    return w;
}

SdCard::State SdCard::state() const {
    // A read-only view of the state: it reports programming as over once the clock reaches
    // prg_end_ without changing state_. settle() is what commits that change.
    return state_ == State::prg && clock_.now() >= prg_end_ ? after_prg_ : state_;
}

bool SdCard::identifying() const {
    State s = state();
    return s == State::idle || s == State::ready || s == State::ident;
}

u64 SdCard::max_data_hz() const {
    // An SD card gets 0 here. An eMMC reports 52 MHz only after CMD6 has set HS_TIMING, and 26 MHz
    // otherwise.
    if (config_.kind != SdKind::emmc) return 0;
    return ext_csd_[EXT_CSD_HS_TIMING] ? MMC_HIGH_SPEED_HZ : MMC_DEFAULT_HZ;
}

void SdCard::settle() { state_ = state(); }

// For example, 8 blocks cost 250 + 8 x 25 = 450 us.
u64 SdCard::programming_ps(u32 blocks) const { return PROGRAM_PS + blocks * PROGRAM_BLOCK_PS; }

void SdCard::start_programming(u64 ps, State after) {
    state_ = State::prg;
    after_prg_ = after;
    prg_end_ = clock_.now() + ps;
}

// Sets the busy period to end at an absolute time. An ongoing programming phase keeps its
// after-state and only gets the new end time. An idle card starts one only if until_ps is still in
// the future, and leaves a data transfer state for tran when the busy period ends.
void SdCard::program(u64 until_ps) {
    settle();
    if (state_ != State::prg) {
        if (until_ps <= clock_.now()) return;
        after_prg_ = state_ == State::rcv || state_ == State::data ? State::tran : state_;
        state_ = State::prg;
    }
    prg_end_ = until_ps;
}

void SdCard::power(bool on) {
    // Only the off-to-on edge resets the card. Switching it off just clears powered_, which makes
    // command() give no answer.
    if (on && !powered_) {
        state_ = State::idle;
        illegal_ = false;
        rca_ = 0;
        width_ = 1;
        busy_left_ = config_.busy_answers;
        app_next_ = false;
        erase_start_.reset();
        erase_end_.reset();
        ext_csd_[EXT_CSD_BUS_WIDTH] = ext_csd_[EXT_CSD_HS_TIMING] = 0;
    }
    powered_ = on;
}

// The card status of a response; reporting ILLEGAL_COMMAND clears it.
u32 SdCard::status(State reported) {
    // The current state goes into R1 bits 12..9. READY_FOR_DATA is set in every state except
    // programming.
    u32 s = static_cast<u32>(reported) << 9 | (reported == State::prg ? 0 : R1_READY_FOR_DATA);
    // The flag set by illegal() is reported once, in the next R1 sent after the rejected command.
    if (illegal_) s |= R1_ILLEGAL_COMMAND;
    illegal_ = false;
    return s;
}

SdCard::Answer SdCard::r1(State reported, u32 extra) {
    Answer a;
    a.responds = true;
    a.r[0] = status(reported) | extra;
    return a;
}

SdCard::Answer SdCard::illegal() {
    // A rejected command gets no response at all; the error shows up only in the next status.
    illegal_ = true;
    return {};
}

std::optional<u64> SdCard::sector_of(u32 arg) const {
    // For byte-addressed cards, an argument that is not a multiple of 512 gives no sector. For
    // example, 1024 maps to sector 2, while 1000 gives nothing, which callers turn into
    // ADDRESS_ERROR or OUT_OF_RANGE.
    if (block_addressed()) return arg;
    if (arg % SD_SECTOR) return std::nullopt;
    return arg / SD_SECTOR;
}

SdCard::Answer SdCard::command(unsigned index, u32 arg) {
    // Settling first lets a busy period that has already ended count before the state checks
    // below.
    settle();
    const bool app = app_next_;
    // The application-command prefix applies only to the command that follows it, whatever that
    // command is.
    app_next_ = false;
    const State was = state_;
    const bool sd = config_.kind != SdKind::emmc;
    const Answer none;
    // An unpowered card ignores every command without recording anything.
    if (!powered_) return none;
    // While it programs the card takes only a reset, status requests and the application-command prefix.
    if (was == State::prg && index != 0 && index != 13 && index != 55) return illegal();

    if (app && sd) {
        Answer a;
        switch (index) {
            case 6:
                if (was != State::tran) return illegal();
                // Bus width argument 0 selects 1 bit and 2 selects 4 bits. Any other value still
                // gets an answer but leaves the width unchanged.
                if ((arg & 3) == 0 || (arg & 3) == 2) width_ = (arg & 3) ? 4 : 1;
                a = r1(was, R1_APP_CMD);
                a.app = true;
                return a;
            case 41:
                if (was != State::idle) return illegal();
                a = op_cond(arg);
                a.app = true;
                return a;
            case 42:
                if (was != State::tran) return illegal();
                a = r1(was, R1_APP_CMD);
                a.busy = true;
                a.app = true;
                return a;
            // The command falls through with app still true, so CMD13 reached this way carries
            // APP_CMD.
            default: break;  // an undefined application command is taken as the plain command
        }
    } else if (app) {
        if (index == 41) return illegal();  // an MMC has no ACMD41
    }

    switch (index) {
        // CMD0 resets the card much as power-on does and gets no response.
        case 0:
            if (arg != 0) throw ModelError("sd card: CMD0 with argument " + hex32(arg) + " (only 0 is modelled)");
            state_ = State::idle;
            illegal_ = false;
            rca_ = 0;
            width_ = 1;
            busy_left_ = config_.busy_answers;
            erase_start_.reset();
            erase_end_.reset();
            ext_csd_[EXT_CSD_BUS_WIDTH] = ext_csd_[EXT_CSD_HS_TIMING] = 0;
            return none;
        case 1:
            if (sd || was != State::idle) return illegal();
            return op_cond(arg);
        case 2: {
            if (was != State::ready) return illegal();
            state_ = State::ident;
            Answer a;
            a.responds = a.long_response = true;
            a.r = long_response(config_.cid);
            return a;
        }
        case 3: {
            // An SD card may be asked again for its address while in stby. An MMC takes its RCA
            // from the host in argument bits 31..16, while an SD card publishes the one from its
            // config.
            if (was != State::ident && !(sd && was == State::stby)) return illegal();
            state_ = State::stby;
            if (!sd) {
                rca_ = static_cast<u16>(arg >> 16);
                return r1(was);
            }
            rca_ = config_.rca;
            Answer a;
            a.responds = true;
            u32 st = status(was);  // R6: status bits 23, 22 and 19 in bits 15..13, then bits 12..0
            // st >> 8 moves status bits 23 and 22 to 15 and 14, and st >> 6 moves bit 19 to 13.
            // The R6 response reports the state the card was in, not stby.
            a.r[0] = u32{rca_} << 16 | (st >> 8 & 0xc000) | (st >> 6 & 0x2000) | (st & 0x1fff);
            return a;
        }
        case 6:
            if (sd) throw ModelError("sd card: CMD6 SWITCH_FUNC to an SD card is not modelled");
            if (was != State::tran) return illegal();
            return switch_ext_csd(arg, was);
        case 7: {
            // A card that has no RCA yet never counts as addressed.
            bool mine = addressed(arg) && rca_ != 0;
            if (was == State::prg) return mine ? illegal() : none;  // a programming card is not selected
            // Selecting a card in standby moves it to transfer, and the answer is R1 with busy.
            if (was == State::stby && mine) {
                state_ = State::tran;
                Answer a = r1(was);
                a.busy = true;
                return a;
            }
            if (was == State::tran && !mine) state_ = State::stby;  // deselected: no answer
            if (was == State::tran && mine) return r1(was);
            if (was == State::stby || was == State::tran) return none;
            return illegal();
        }
        case 8:
            // An SDHC card in idle echoes the voltage field and check pattern when the voltage
            // field is 1. A standard-capacity card treats CMD8 as illegal.
            if (config_.kind == SdKind::sdhc && was == State::idle) {
                if (((arg >> 8) & 0xf) != 1) return none;  // a voltage the card does not take
                Answer a;
                a.responds = true;
                a.r[0] = arg & 0xfff;
                return a;
            }
            // On an eMMC in tran, CMD8 is SEND_EXT_CSD: a one-block read that leaves the card in
            // the data state.
            if (config_.kind == SdKind::emmc && was == State::tran) {
                Answer a = r1(was);
                a.data = Answer::Data::read;
                a.ext_csd = true;
                a.valid_blocks = 1;
                state_ = State::data;
                return a;
            }
            return illegal();
        case 9: {
            if (was != State::stby) return illegal();
            if (!addressed(arg)) return none;
            Answer a;
            a.responds = a.long_response = true;
            a.r = long_response(csd());
            return a;
        }
        case 12:
            if (was != State::data && was != State::rcv) return illegal();
            return stop_transmission();
        case 13:
            if (was == State::idle || was == State::ready || was == State::ident) return illegal();
            if (!addressed(arg)) return none;
            return r1(was, app ? R1_APP_CMD : 0);
        case 16:
            if (was != State::tran) return illegal();
            // Every block length is answered, but only 512 is accepted without BLOCK_LEN_ERROR.
            // Transfers always use 512-byte sectors.
            return r1(was, arg == SD_SECTOR ? 0 : R1_BLOCK_LEN_ERROR);
        case 17: return transfer(arg, false, false, was);
        case 18: return transfer(arg, false, true, was);
        case 24: return transfer(arg, true, false, was);
        case 25: return transfer(arg, true, true, was);
        case 32:
        case 33:
        case 35:
        case 36: {
            bool start = index == 32 || index == 35;
            if ((index < 35) != sd) return illegal();  // CMD32/33 on SD, CMD35/36 on MMC
            if (was != State::tran) return illegal();
            auto s = sector_of(arg);
            if (!s || *s >= sectors()) {
                // A bad erase address spoils the whole erase sequence, so the next CMD38 fails
                // with ERASE_SEQ_ERROR unless a new start address is set first.
                erase_error_ = true;
                return r1(was, R1_OUT_OF_RANGE);
            }
            if (start) {
                erase_start_ = *s;
                // A new start address discards any earlier end address and clears an earlier
                // address error.
                erase_end_.reset();
                erase_error_ = false;
            } else {
                erase_end_ = *s;
            }
            return r1(was);
        }
        case 38:
            if (was != State::tran) return illegal();
            return erase();
        case 41:
            return illegal();  // SD_SEND_OP_COND only as an application command
        case 55:
            if (!sd && !config_.answers_cmd55) return illegal();
            if (was == State::ready || was == State::ident) return illegal();
            // In idle no RCA exists yet, so CMD55 is taken whatever its argument. In the other
            // states the argument must address this card.
            if (was == State::idle || addressed(arg)) {
                app_next_ = true;
                return r1(was, R1_APP_CMD);
            }
            return none;
        default:
            throw ModelError("sd card: " + std::string(app ? "ACMD" : "CMD") + std::to_string(index) +
                             " (argument " + hex32(arg) + ") is not modelled");
    }
}

SdCard::Answer SdCard::op_cond(u32 arg) {
    Answer a;
    a.responds = true;
    const bool sd = config_.kind != SdKind::emmc;
    // busy_left_ counts the busy answers still to give. With busy_answers 2, the first two replies
    // are not ready and the third is. A ready reply moves the card to the ready state; a busy one
    // leaves it idle.
    bool ready = busy_left_ == 0;
    if (busy_left_) --busy_left_;
    // The count still drops in this case, but an SDHC card never reports ready to a host that does
    // not set HCS.
    if (config_.kind == SdKind::sdhc && !(arg & ACMD41_HCS)) ready = false;  // a host that cannot address it
    if (!sd) {
        // 0x00ff8080 advertises both the 2.7-3.6 V range and the low-voltage bit 7. A ready MMC
        // also reports sector addressing.
        a.r[0] = ready ? (MMC_OCR_READY_BUSY | OCR_READY | OCR_SECTOR_MODE) : MMC_OCR_READY_BUSY;
    } else {
        a.r[0] = SD_OCR_VOLTAGES;
        if (ready) a.r[0] |= OCR_READY | (config_.kind == SdKind::sdhc ? OCR_CCS : 0);
    }
    if (ready) state_ = State::ready;
    return a;
}

SdCard::Answer SdCard::transfer(u32 arg, bool write, bool multi, State reported) {
    if (reported != State::tran) return illegal();
    auto s = sector_of(arg);
    if (!s) return r1(reported, R1_ADDRESS_ERROR);
    if (*s >= sectors()) return r1(reported, R1_OUT_OF_RANGE);
    Answer a = r1(reported);
    a.data = write ? Answer::Data::write : Answer::Data::read;
    a.first_sector = *s;
    a.multi = multi;
    // A single-block transfer allows one block. A multi-block transfer allows every sector up to
    // the card's end, capped to 32 bits. For example, CMD18 at sector 90 of a 100-sector card
    // allows 10 blocks.
    a.valid_blocks = static_cast<u32>(std::min<u64>(multi ? sectors() - *s : 1, 0xffffffff));
    state_ = write ? State::rcv : State::data;
    // received_ counts the blocks written through write_block during this transfer, and data_done
    // uses it to size the programming time.
    received_ = 0;
    return a;
}

SdCard::Answer SdCard::stop_transmission() {
    settle();
    // Answers nothing unless a transfer is in progress. The R1b response reports the transfer
    // state the card is leaving.
    if (state_ != State::data && state_ != State::rcv) return {};
    Answer a = r1(state_);
    a.busy = true;
    a.busy_ps = data_done();
    return a;
}

u64 SdCard::data_done() {
    settle();
    // A read needs no programming time, so it returns to tran with 0 ps.
    if (state_ == State::data) state_ = State::tran;
    if (state_ != State::rcv) return 0;
    // A write that received no blocks returns to tran with nothing to program.
    if (received_ == 0) {  // nothing arrived intact: nothing to program
        state_ = State::tran;
        return 0;
    }
    u64 ps = programming_ps(received_);
    start_programming(ps, State::tran);
    return ps;
}

SdCard::Answer SdCard::erase() {
    // An erase needs both a start and an end, an end not below the start, and no address error
    // recorded since the start was set.
    if (erase_error_ || !erase_start_ || !erase_end_ || *erase_end_ < *erase_start_) {
        erase_start_.reset();
        erase_end_.reset();
        return r1(State::tran, R1_ERASE_SEQ_ERROR);
    }
    // Removes stored sectors start through end inclusive, so erased sectors read as zeros. The
    // busy time for 8 sectors, for example, is 2 ms + 8 x 250000 ps = 2.002 ms.
    store_.erase(store_.lower_bound(*erase_start_), store_.upper_bound(*erase_end_));
    Answer a = r1(State::tran);
    a.busy = true;
    a.busy_ps = ERASE_PS + (*erase_end_ - *erase_start_ + 1) * ERASE_SECTOR_PS;
    erase_start_.reset();
    erase_end_.reset();
    start_programming(a.busy_ps, State::tran);
    return a;
}

SdCard::Answer SdCard::switch_ext_csd(u32 arg, State reported) {
    // Fields come from argument bits 25..24, 23..16 and 15..8. For example, 0x03b70100 writes the
    // value 1 to byte 183, the bus width, which selects 4 bits.
    u32 access = (arg >> 24) & 3, index = (arg >> 16) & 0xff, value = (arg >> 8) & 0xff;
    bool ok = access == SWITCH_WRITE_BYTE &&
              ((index == EXT_CSD_BUS_WIDTH && value <= 2) || (index == EXT_CSD_HS_TIMING && value <= 1));
    // A rejected switch still reports SWITCH_ERROR with a full busy period, and it leaves EXT_CSD
    // unchanged.
    Answer a = r1(reported, ok ? 0 : R1_SWITCH_ERROR);
    a.busy = true;
    a.busy_ps = SWITCH_PS;
    start_programming(SWITCH_PS, State::tran);
    if (ok) {
        ext_csd_[index] = static_cast<u8>(value);
        if (index == EXT_CSD_BUS_WIDTH) width_ = value == 0 ? 1 : value == 1 ? 4 : 8;
    }
    return a;
}

void SdCard::read_block(u64 sector, u8* out) const {
    auto it = store_.find(sector);
    // A sector missing from the store reads as all zeros.
    if (it == store_.end())
        std::memset(out, 0, SD_SECTOR);
    else
        std::memcpy(out, it->second.data(), SD_SECTOR);
}

void SdCard::write_block(u64 sector, const u8* in) {
    // Zero blocks count toward received_ too, since the host did send them.
    ++received_;
    if (all_zero(in, SD_SECTOR)) {
        store_.erase(sector);
        return;
    }
    std::memcpy(store_[sector].data(), in, SD_SECTOR);
}

std::vector<u8> SdCard::sector(u64 n) const {
    std::vector<u8> b(SD_SECTOR);
    read_block(n, b.data());
    return b;
}

std::vector<u64> SdCard::nonzero_sectors() const {
    std::vector<u64> v;
    // The store is ordered, so sectors come out in ascending order.
    for (const auto& [n, bytes] : store_) v.push_back(n);
    return v;
}

// A short bytes vector overwrites only the first bytes of the sector and keeps the rest of its
// current contents.
void SdCard::set_sector(u64 n, const std::vector<u8>& bytes) {
    if (n >= sectors() || bytes.size() > SD_SECTOR) throw std::out_of_range("set_sector beyond the card");
    std::vector<u8> b = sector(n);
    std::copy(bytes.begin(), bytes.end(), b.begin());
    write_block(n, b.data());
}

std::vector<u8> SdCard::bytes(u64 offset, size_t len) const {
    // Checking len against capacity - offset avoids the overflow that offset + len could cause.
    if (offset > capacity_ || len > capacity_ - offset) throw std::out_of_range("bytes beyond the card");
    std::vector<u8> out(len);
    u8 buf[SD_SECTOR];
    for (size_t done = 0; done < len;) {
        u64 at = offset + done;
        read_block(at / SD_SECTOR, buf);
        // Copies up to the end of each sector in turn. For example, offset 510 with len 4 takes 2
        // bytes from sector 0 and then 2 bytes from sector 1.
        size_t n = std::min<size_t>(len - done, SD_SECTOR - at % SD_SECTOR);
        std::memcpy(out.data() + done, buf + at % SD_SECTOR, n);
        done += n;
    }
    return out;
}

bool SdCard::write_image(int fd) const {
    // Setting the length first leaves every zero sector as a hole. Only the stored sectors are
    // then written, each at its own offset.
    if (::ftruncate(fd, static_cast<off_t>(capacity_)) != 0) return false;  // every sector a hole first
    for (const auto& [sector, bytes] : store_)
        if (!write_all(fd, bytes.data(), SD_SECTOR, sector * SD_SECTOR)) return false;
    return true;
}

void SdCard::save(const std::string& path) const {
    std::string err = replace_file(path, [this](int fd) { return write_image(fd); });
    if (!err.empty()) throw SdFileError("cannot write " + path + ": " + err);
}

void SdCard::load(int fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw SdFileError("cannot read " + name + ": " + std::strerror(errno));
    const u64 size = static_cast<u64>(st.st_size);
    store_.clear();
    // An empty file is taken as a new card of the configured capacity, so that capacity must be
    // valid.
    if (size == 0) {  // a new card
        if (std::string p = sd_capacity_problem(config_.kind, capacity_); !p.empty())
            throw SdFileError("card capacity: " + p);
        return;
    }
    if (std::string p = sd_capacity_problem(config_.kind, size); !p.empty()) throw SdFileError(name + ": " + p);
    // A non-empty file sets the card's size, whatever capacity the config gives.
    capacity_ = size;
    std::vector<u8> chunk(1 << 20);
    off_t at = 0;
    // Only the file's data regions are read: a sparse image of a large card loads in the time its data takes.
    while (static_cast<u64>(at) < size) {
        off_t data = ::lseek(fd, at, SEEK_DATA);
        if (data < 0) break;  // no data after `at`
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) hole = static_cast<off_t>(size);
        // Reads start at the sector holding the first data byte, and each request is rounded up to
        // whole sectors. For example, data at 1000 with a hole at 5000 reads 512..5119, and the
        // next search starts at 5120.
        off_t from = data / SD_SECTOR * SD_SECTOR;
        while (from < hole) {
            size_t want = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk.size()), hole - from));
            want = (want + SD_SECTOR - 1) / SD_SECTOR * SD_SECTOR;
            ssize_t got = ::pread(fd, chunk.data(), want, from);
            if (got < 0) throw SdFileError("cannot read " + name + ": " + std::strerror(errno));
            if (got == 0) break;
            // A short read at the end of the file is padded with zeros, so the last sector is
            // still stored whole.
            std::memset(chunk.data() + got, 0, want - static_cast<size_t>(got));
            for (size_t o = 0; o < want; o += SD_SECTOR) write_block((from + o) / SD_SECTOR, chunk.data() + o);
            from += static_cast<off_t>(want);
        }
        // Rounding up can carry the read position past the hole, so the next search starts from
        // whichever is further.
        at = std::max(hole, from);
    }
}

void SdCard::load(const std::string& path) {
    // Opening the file is left to with_file_read. On failure, errno supplies the reason in the
    // message.
    if (!with_file_read(path, [&](int fd) { load(fd, path); }))
        throw SdFileError("cannot read " + path + ": " + std::strerror(errno));
}

}  // namespace sim
