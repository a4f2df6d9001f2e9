// firmfl: the firmware programming library: image programming with the NAND and sector-media loops, the
// partition table, meta block and programming log on the flash, the media-partition layout, partition erase, the
// programming of a whole firmware file, and the console reports. Formats and the decisions that need no device
// are in firmfl_core.
//
// Host result block (88 bytes at __ramwright_result = 0xc0d80000, 22 little-endian words), read by the host
// after the run:
//   0x00  magic              RESULT_MAGIC, written by main before the first image
//   0x04  failed_image_mask  bit i: programming partition i returned FLPROG_ERR_PROGRAM
//   0x08  part_status[20]    bits 0-23 the image length (for a media partition its size), bits 24-31 the
//                            absolute value of the result code
//
// On NAND the partition table, the meta block and the programming log share the first good block of partition 1:
// the table at byte 0, the meta block at META_OFFSET, the log at FW_PROG_LOG_OFFSET. The table write erases every
// good block of partition 1; the meta block and the log are then programmed into still-erased pages.
//
// Work buffers: check_buf (every read-back, and the bad-block marker routines of the NAND driver) and page_data
// (spare images, the staging of the table, meta block and log, and the zero-padded last chunk of the sector-media
// loop), 16 KiB each; every user fills them first.
// Page sizes other than 512 and 2048 bytes are refused by every operation that stages pages.
#pragma once

#include <stddef.h>

#include "programming/firmfl_core.h"
#include "types.h"

inline constexpr u32 PART_MAX = 20;  // partition ids 0..19
inline constexpr u32 RESULT_MAGIC = 0xb0329ac3;
inline constexpr u32 RESULT_BLOCK_SIZE = 88;
inline constexpr u32 PART_STATUS_LEN_MASK = 0x00ffffff;
inline constexpr u32 PART_STATUS_CODE_SHIFT = 24;

struct host_result_block {
    u32 magic;
    u32 failed_image_mask;
    u32 part_status[PART_MAX];
};
static_assert(sizeof(host_result_block) == RESULT_BLOCK_SIZE);
static_assert(offsetof(host_result_block, magic) == 0x00);
static_assert(offsetof(host_result_block, failed_image_mask) == 0x04);
static_assert(offsetof(host_result_block, part_status) == 0x08);

// The part_status word of an image of `length` descriptor bytes that ended with `rc`.
constexpr u32 part_status_word(u32 length, int rc) {
    u32 code = static_cast<u32>(rc < 0 ? -rc : rc);
    return (length & PART_STATUS_LEN_MASK) | code << PART_STATUS_CODE_SHIFT;
}
static_assert(part_status_word(2304, -6) == 0x06000900 && part_status_word(0x1000005, 0) == 5);

// Console texts of both programming flows (the linked images of main, a whole-firmware file).
inline constexpr char STR_CONSOLE_RESET[] = "\x1b[4l";
inline constexpr char STR_CODE_FOUND[] = " code found in firmware!\r\n";
inline constexpr char STR_REPORT_HEADING[] = "\r\n------ Report ------\r\n";
inline constexpr char STR_TERMINATED[] = "\r\n\t- Program Terminated -\r\n";

extern "C" {
extern host_result_block __ramwright_result;
extern u8 __ramwright_command[];
extern fw_prog_log_t fw_prog_log;
extern u8 check_buf[FLPROG_BUF_SIZE];
extern u8 page_data[FLPROG_BUF_SIZE];

// One image into its partition (ids 0 and 2..14), then the partition table and meta block: 0 or a result code.
int flprog_prog(int id, partimg_header* image, u32 length);
// Header checks (magic, version, date, img_len inside the image, CRC) with their console lines.
int flprog_validate_image(const partimg_header* h, u32 length);
void output_header(const partimg_header* h);

int nand_prog_block_loop(const u8* src, u32 len, u32 start_block, u32 block_count, flprog_progress progress);
int nand_prog_block_loop_ns(const u8* src, u32 len, u32 start_block, u32 block_count, flprog_progress progress);
int sm_prog_sector_loop(const u8* src, u32 len, u32 start_sector, u32 sector_count, flprog_progress progress);

int flprog_get_part_table(u8 buf[PTB_SIZE]);
int flprog_set_part_table(u8 table[PTB_SIZE]);
int flprog_set_meta();
int flprog_get_meta(u8 buf[META_SIZE]);
int flprog_update_part_info_from_meta();
int flprog_set_fw_prog_log();
int flprog_get_fw_prog_log(u8 buf[FW_PROG_LOG_SIZE]);
int flprog_erase_partition(int id);

// A whole firmware file in memory (tables of begin and end offsets from its start, then the images): every image
// is checked to lie inside the file first, then the bad block table is rebuilt and the images are programmed, the
// boot strap first, and a report printed. 0 when the file passed the checks, whatever became of the single
// images (the console tells); minus the number of images outside the file otherwise, with nothing written.
// Expects main's set-up (clocks, console, partition devices, NAND) to have run.
int prog_firmware(const u8* file, u32 file_len);

void output_report(const char* name, u32 status);
// "\r\n<name>:\tfailed!!\n" for the first media partition whose log status is negative.
void output_media_failure();
void output_failure(int rc);
void output_bad_block(u32 block, int kind);
int output_progress(u32 percent);
}
