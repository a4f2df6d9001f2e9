// sd_card: the sector medium behind an SD host controller, with no knowledge of any host register. One class
// serves the three kinds the board takes; SdHost hands it each command (index, argument, whether CMD55 made
// it an application command) and moves the data blocks.
//
//   sdsc  SD version 1 standard capacity: byte addresses, no answer to CMD8, CSD version 1 (C_SIZE,
//         C_SIZE_MULT, READ_BL_LEN), up to 2 GiB
//   sdhc  SD version 2 high capacity: block addresses, answers CMD8 (echo of the argument's low 12 bits), CSD
//         version 2 (C_SIZE in 512 KiB units), from 512 KiB to 2 TiB; stays busy for ever when ACMD41 lacks HCS
//   emmc  MMC of specification version 4 in sector mode: answers CMD1 (OCR 0xc0ff8080 when ready), takes its
//         RCA from CMD3, CSD with SPEC_VERS 4 and C_SIZE 0xfff, EXT_CSD (512 bytes, SEC_COUNT at 212) read
//         with CMD8 and written with CMD6 (BUS_WIDTH 183: 0/1/2 = 1/4/8 bits, HS_TIMING 185), erase groups
//         of one sector (CMD35/CMD36/CMD38); no answer to CMD8 in idle state nor to ACMD41; answers CMD55 only
//         when `answers_cmd55` is set; takes data at up to 26 MHz, 52 MHz once HS_TIMING is 1
//
// The card is a state machine (idle, ready, ident, stby, tran, data, rcv, prg) on the board's clock. A command
// the card does not take in its present state, or does not know at all (CMD1 to an SD card, ACMD41 to an MMC),
// is illegal: no answer, and ILLEGAL_COMMAND in the status of the next response that carries one (R1, R1b,
// R6), as on a real card. An addressed command with another RCA is not for this card: no answer, no error. The
// first `busy_answers` answers to ACMD41 or CMD1 after power-up or CMD0 are busy (OCR bit 31 clear). CMD0 also
// resets the bus width to one bit. A command this model does not implement at all is a model error.
//
// Busy and programming: after a write's data (a single block, or CMD12 ending a multi-block write) the card
// programs for 250 us + 25 us a block; a CMD6 switch takes 2 ms, an erase 2 ms + 250 ns a sector, CMD7 a few
// cycles. While it programs the card is in prg: it holds DAT0 low (the host times the busy signal from
// `Answer::busy_ps`), answers CMD13 with state 7, takes CMD0 (back to idle) and CMD55, and finds every other
// command illegal; at the end of the programming it returns to the state it came from (tran after a write).
// The host that sees DAT0 times the end of each busy period (`program`), and a fault can make it longer.
//
// Addresses: out-of-range or, on a byte-addressed card, misaligned transfer addresses are answered with the
// error bit in R1 and no data (the host sees a data time-out); a transfer that runs past the end moves the
// blocks before the end, then times out. A multi-block transfer that the host abandons (error, reset) leaves
// the card in data or rcv state until CMD12 or CMD0, as a real card stays. Erase leaves sectors reading 0x00;
// an unwritten sector reads 0x00.
//
// Storage is sparse: only sectors holding a non-zero byte cost memory. The image file is the raw card, sector
// after sector; it is written sparse (a hole for every zero sector) and its size is the card's capacity (an empty
// file is a new card).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/clock.h"

namespace sim {

enum class SdKind { sdsc, sdhc, emmc };
const char* sd_kind_name(SdKind k);

inline constexpr u32 SD_SECTOR = 512;
inline constexpr u64 SD_DEFAULT_CAPACITY = u64{4} << 30;

// Why `bytes` is no capacity a card of kind `k` can have (a multiple of 512 that its CSD or EXT_CSD can
// describe and its commands address), or empty when it is one.
std::string sd_capacity_problem(SdKind k, u64 bytes);

// One card, as a board is built with it.
struct SdCardConfig {
    SdKind kind = SdKind::sdhc;
    u64 capacity = SD_DEFAULT_CAPACITY;  // bytes; a multiple of 512 within the kind's range
    u16 rca = 0xb368;                    // the RCA an SD card publishes (an eMMC takes the host's)
    u32 busy_answers = 1;                // ACMD41 / CMD1 answers that are busy after power-up or CMD0
    bool answers_cmd55 = true;           // eMMC: answers CMD55 (then no answer to ACMD41)
    std::array<u32, 4> cid = {0x035344aa, 0x5a303447, 0x80c0ffee, 0x0100c5e0};  // bits 127..0, word 0 first
};

// A card image file that cannot be read or written, or does not fit the kind.
class SdFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Card status bits of R1.
inline constexpr u32 R1_OUT_OF_RANGE = 1u << 31, R1_ADDRESS_ERROR = 1u << 30, R1_BLOCK_LEN_ERROR = 1u << 29,
                     R1_ERASE_SEQ_ERROR = 1u << 28, R1_ILLEGAL_COMMAND = 1u << 22, R1_READY_FOR_DATA = 1u << 8,
                     R1_SWITCH_ERROR = 1u << 7, R1_APP_CMD = 1u << 5;

class SdCard {
public:
    enum class State { idle, ready, ident, stby, tran, data, rcv, prg };
    static const char* state_name(State s);

    // What the card answers: nothing, or a response of 48 bits (`r[0]`: the 32 payload bits) or 136 bits (`r`:
    // the 120 bits of CID or CSD below the CRC, as the host's response registers hold them), and the data phase
    // that follows.
    struct Answer {
        bool responds = false;
        bool long_response = false;
        std::array<u32, 4> r{};
        bool busy = false;  // R1b: the card holds DAT0 low after the response
        u64 busy_ps = 0;    // R1b: for how long (0: a few card cycles)
        enum class Data { none, read, write } data = Data::none;
        u64 first_sector = 0;  // data: the sector of the first block
        u32 valid_blocks = 0;  // data: blocks inside the card from first_sector (fewer than asked: time-out)
        bool multi = false;
        bool ext_csd = false;  // data: the EXT_CSD block instead of sectors
        bool app = false;      // the command was taken as an application command (ACMD)
    };

    // Loads `file` when it exists, or the file open at `file_fd` when that is set (`file` names it).
    SdCard(const SdCardConfig& config, const VirtualClock& clock, const std::string& file = {}, int file_fd = -1);

    SdKind kind() const { return config_.kind; }
    const SdCardConfig& config() const { return config_; }
    u64 capacity() const { return capacity_; }
    u64 sectors() const { return capacity_ / SD_SECTOR; }
    State state() const;  // prg only until the programming ends
    bool identifying() const;  // idle, ready or ident: the card clock must not exceed 400 kHz
    u16 rca() const { return rca_; }
    unsigned bus_width() const { return width_; }  // 1, 4 or 8
    // The fastest card clock at which the card's data blocks arrive intact; 0 when the kind sets no limit here.
    u64 max_data_hz() const;
    bool block_addressed() const { return config_.kind != SdKind::sdsc; }
    std::array<u32, 4> csd() const;  // bits 127..0, word 0 first
    const std::array<u8, 512>& ext_csd() const { return ext_csd_; }

    // Power: off forgets the state; on starts in idle.
    void power(bool on);
    bool powered() const { return powered_; }

    // One command as it reaches the card. A command right after an accepted CMD55 is an application command
    // (Answer::app); an application command index the card does not define is taken as the plain command.
    Answer command(unsigned index, u32 arg);
    // The next command is an application command (the last one was an accepted CMD55).
    bool app_pending() const { return app_next_; }
    // A command the card never received (lost on the bus): only the application-command prefix is used up.
    void lose_command() { app_next_ = false; }
    // The host ended a multi-block transfer (automatic CMD12) or abandoned one.
    Answer stop_transmission();
    // Data of an accepted transfer, block by block.
    void read_block(u64 sector, u8* out) const;
    void write_block(u64 sector, const u8* in);
    void ext_csd_block(u8* out) const { std::copy(ext_csd_.begin(), ext_csd_.end(), out); }
    // The data phase of a transfer ended (all blocks moved, or a single block); the card returns to tran, and
    // after a write programs what it took: the time it holds DAT0 low (0 after a read).
    u64 data_done();
    // The card programs until `until_ps`: the host, which sees DAT0, sets the end of every busy period the
    // card began (and a fault makes one longer). Nothing when the card is not programming and the time is past.
    void program(u64 until_ps);

    // Looking inside and setting up (no state change).
    std::vector<u8> sector(u64 n) const;
    void set_sector(u64 n, const std::vector<u8>& bytes);  // up to 512 bytes at the start of the sector
    size_t stored_sectors() const { return store_.size(); }
    std::vector<u64> nonzero_sectors() const;  // in increasing order
    std::vector<u8> bytes(u64 offset, size_t len) const;

    // Writes the image to `fd` from its start (every sector of zeros a hole); false (errno set) on a refusal.
    bool write_image(int fd) const;
    void save(const std::string& path) const;  // throws SdFileError
    // Loads the image open at `fd` (`name` for messages): the file's size becomes the capacity, and an empty
    // file is a new card of the configured capacity. Throws SdFileError.
    void load(int fd, const std::string& name);
    void load(const std::string& path);  // throws SdFileError

private:
    void settle();
    u32 status(State reported);
    Answer r1(State reported, u32 extra = 0);
    Answer illegal();
    u64 programming_ps(u32 blocks) const;
    // Programs for `ps` from now (the end of the response or the data), then returns to `after`.
    void start_programming(u64 ps, State after);
    bool addressed(u32 arg) const { return (arg >> 16) == rca_; }
    // The sector of a transfer argument, or nothing when the card refuses it.
    std::optional<u64> sector_of(u32 arg) const;
    Answer transfer(u32 arg, bool write, bool multi, State reported);
    Answer erase();
    Answer switch_ext_csd(u32 arg, State reported);
    Answer op_cond(u32 arg);

    SdCardConfig config_;
    const VirtualClock& clock_;
    u64 capacity_;
    State state_ = State::idle;
    State after_prg_ = State::tran;  // where the programming ends
    u64 prg_end_ = 0;
    bool illegal_ = false;           // ILLEGAL_COMMAND, reported in the next status
    u32 received_ = 0;               // blocks of the write in progress
    bool powered_ = true;
    u16 rca_ = 0;
    unsigned width_ = 1;
    u32 busy_left_;
    bool app_next_ = false;  // the last command was an accepted CMD55
    std::optional<u64> erase_start_, erase_end_;
    bool erase_error_ = false;
    std::array<u8, 512> ext_csd_{};
    std::map<u64, std::array<u8, SD_SECTOR>> store_;
};

}  // namespace sim
