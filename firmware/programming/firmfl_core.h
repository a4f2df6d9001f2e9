// firmfl_core: the pure part of the firmware programming library. Stored and shared formats with their checks,
// and every decision that needs no device: image validation, the partition-table repairs, the meta block and its
// reader's checks, the programming log records and the media-partition layout arithmetic. Nothing here prints or
// touches a device; firmfl wraps it with the console and the flash. Host unit tests and fuzz targets link it
// unchanged.
//
// Image header (256 bytes in front of every linked image body, little-endian words, read byte by byte):
//   0x00 crc32       CRC-32 of the first img_len body bytes
//   0x04 ver_num     major in bits 16-31, minor in bits 0-15; 0 is invalid
//   0x08 ver_date    year in bits 16-31, month in bits 8-15, day in bits 0-7; 0 is invalid
//   0x0c img_len     body length (spare bytes included when the body carries them)
//   0x10 mem_addr    load address; printed and copied into the partition table only
//   0x14 flag        IMG_FLAG_HAS_SPARE, IMG_FLAG_ERASE_ANDROID
//   0x18 magic       PARTIMG_MAGIC
//   0x1c bst_count, 0x20 bst_crc32, 0x24 bst_img_len: boot strap image only, variant 0 of several
//
// Payload descriptor (0x624 bytes, right after the last linked image, at __END_FIRMWARE_IMAGE__): begin and end
// offsets of each image from the image base by partition id (32 slots each), META_MAGIC, the partition sizes and
// media-partition tuning words, the default command line. The program reads only begin/end of ids 0 and 2..14.
//
// Partition table (4096 bytes): 32 entries of 28 bytes (the header words of the image last programmed into the
// partition, then PTB_MAGIC), the device information at 0x380 (param_flag 0x3a1, cmdline 0x3a2..0x7a1, magic at
// the unaligned offset 0x88a), bytes 0x894..0xfff carried over as read.
//
// Meta block (2048 bytes): 20 records {start, count, name[8]} by partition id, META_MAGIC at 0x140, the device
// code of every partition at 0x144, CRC-32 of bytes 0..0x223 at 0x224, zero elsewhere.
//
// Programming log (2048 bytes): 20 records {started, status, fail_count, name[8]} from 0x104, zero elsewhere.
#pragma once

#include <stddef.h>

#include "le.h"
#include "types.h"

// Result codes of the programming layer. FLPROG_ERR_STR holds the texts of 0..8.
inline constexpr int FLPROG_OK = 0;
inline constexpr int FLPROG_ERR_MAGIC = -1;
inline constexpr int FLPROG_ERR_LENGTH = -2;
inline constexpr int FLPROG_ERR_CRC32 = -3;
inline constexpr int FLPROG_ERR_VER_NUM = -4;
inline constexpr int FLPROG_ERR_VER_DATE = -5;
inline constexpr int FLPROG_ERR_PROGRAM = -6;
inline constexpr int FLPROG_ERR_GET_PTB = -7;
inline constexpr int FLPROG_ERR_SET_PTB = -8;
inline constexpr int FLPROG_ERR_SET_META = -19;
inline constexpr int FLPROG_ERR_GET_META = -20;
inline constexpr int FLPROG_ERR_SET_LOG = -21;
inline constexpr int FLPROG_ERR_GET_LOG = -22;
inline constexpr int FLPROG_ERR_RAW_SPACE = -23;
inline constexpr int FLPROG_ERR_PRF_SPACE = -25;
inline constexpr int FLPROG_ERR_CAL_SPACE = -26;
inline constexpr u32 FLPROG_ERR_STR_COUNT = 9;
inline constexpr u32 RESULT_NO_SPACE = 11;  // code byte of a media partition that does not fit (part_status only)

inline constexpr u32 FLPROG_BUF_SIZE = 0x4000;  // check_buf and page_data

extern "C" {
extern const char* const FLPROG_ERR_STR[FLPROG_ERR_STR_COUNT];
}

// ---- image header ----------------------------------------------------------------------------------------------
inline constexpr u32 PARTIMG_HEADER_SIZE = 256;
inline constexpr u32 PARTIMG_MAGIC = 0xa324eb90;
inline constexpr u32 IMG_FLAG_HAS_SPARE = 0x8;
inline constexpr u32 IMG_FLAG_ERASE_ANDROID = 0x10;
inline constexpr u32 BST_VARIANT_THRESHOLD = 0x800;  // a boot strap img_len above this carries variants

struct partimg_header {
    u32 crc32;
    u32 ver_num;
    u32 ver_date;
    u32 img_len;
    u32 mem_addr;
    u32 flag;
    u32 magic;
    u32 bst_count;
    u32 bst_crc32;
    u32 bst_img_len;
    u8 reserved[PARTIMG_HEADER_SIZE - 40];
};
static_assert(sizeof(partimg_header) == PARTIMG_HEADER_SIZE);
static_assert(offsetof(partimg_header, crc32) == 0x00 && offsetof(partimg_header, ver_num) == 0x04);
static_assert(offsetof(partimg_header, ver_date) == 0x08 && offsetof(partimg_header, img_len) == 0x0c);
static_assert(offsetof(partimg_header, mem_addr) == 0x10 && offsetof(partimg_header, flag) == 0x14);
static_assert(offsetof(partimg_header, magic) == 0x18 && offsetof(partimg_header, bst_count) == 0x1c);
static_assert(offsetof(partimg_header, bst_crc32) == 0x20 && offsetof(partimg_header, bst_img_len) == 0x24);

// Offsets of the header words; headers need no alignment, so their words are read and written byte by byte.
inline constexpr size_t HDR_CRC32 = offsetof(partimg_header, crc32), HDR_VER_NUM = offsetof(partimg_header, ver_num),
                        HDR_VER_DATE = offsetof(partimg_header, ver_date), HDR_IMG_LEN = offsetof(partimg_header, img_len),
                        HDR_MEM_ADDR = offsetof(partimg_header, mem_addr), HDR_FLAG = offsetof(partimg_header, flag),
                        HDR_MAGIC = offsetof(partimg_header, magic), HDR_BST_COUNT = offsetof(partimg_header, bst_count),
                        HDR_BST_CRC32 = offsetof(partimg_header, bst_crc32),
                        HDR_BST_IMG_LEN = offsetof(partimg_header, bst_img_len);
inline u32 hdr_get(const partimg_header* h, size_t off) { return le32_get(reinterpret_cast<const u8*>(h) + off); }
inline void hdr_put(partimg_header* h, size_t off, u32 v) { le32_put(reinterpret_cast<u8*>(h) + off, v); }

// Outcome of the header checks, in their order: an image shorter than its header (-2, nothing read), magic (-1),
// version (-4), date (-5), an img_len that reaches past the image's `length` bytes (-2, before any CRC is
// computed), CRC (-3). `crc` is the computed CRC when the CRC was reached.
struct image_check {
    int rc;
    bool crc_computed;
    u32 crc;
};
image_check check_image(const partimg_header* h, u32 length);

// Body bytes of an image of `length` descriptor bytes that may be read: min(img_len, length - 256), 0 when the
// image is shorter than its header.
u32 body_bytes_inside(const partimg_header* h, u32 length);

// Boot strap variants: when img_len is above 2048 and bst_crc32 and bst_img_len are both non-zero, writes them
// over crc32 and img_len (variant 0 is the one programmed). Returns true when the header was rewritten.
bool bst_choose_variant0(partimg_header* h);

// ---- payload descriptor ----------------------------------------------------------------------------------------
inline constexpr u32 PAYLOAD_SLOT_COUNT = 32;
inline constexpr u32 PAYLOAD_TUNING_SLOTS = 10;
inline constexpr u32 PAYLOAD_CMDLINE_SIZE = 1024;
inline constexpr u32 META_MAGIC = 0x33219fbd;

struct payload_descriptor {
    u32 begin[PAYLOAD_SLOT_COUNT];
    u32 end[PAYLOAD_SLOT_COUNT];
    u32 magic;
    u32 size[PAYLOAD_SLOT_COUNT];
    u32 mp_zonet[PAYLOAD_TUNING_SLOTS];   // order prf, cal, raw, stg, stg2
    u32 mp_rb_pzt[PAYLOAD_TUNING_SLOTS];  // order raw, stg2, stg, prf, cal (also the next two)
    u32 mp_mrb_pz[PAYLOAD_TUNING_SLOTS];
    u32 mp_trlb[PAYLOAD_TUNING_SLOTS];
    char cmdline[PAYLOAD_CMDLINE_SIZE];
};
static_assert(sizeof(payload_descriptor) == 0x624);
static_assert(offsetof(payload_descriptor, end) == 0x080 && offsetof(payload_descriptor, magic) == 0x100);
static_assert(offsetof(payload_descriptor, size) == 0x104 && offsetof(payload_descriptor, mp_zonet) == 0x184);
static_assert(offsetof(payload_descriptor, mp_rb_pzt) == 0x1ac && offsetof(payload_descriptor, mp_mrb_pz) == 0x1d4);
static_assert(offsetof(payload_descriptor, mp_trlb) == 0x1fc && offsetof(payload_descriptor, cmdline) == 0x224);

// ---- partition table -------------------------------------------------------------------------------------------
inline constexpr u32 PTB_SIZE = 4096;
inline constexpr u32 PTB_MAGIC = 0x8732dfe6;
inline constexpr u32 PTB_ENTRY_COUNT = 32;
inline constexpr u32 PTB_ENTRY_SIZE = 28;
inline constexpr u32 PTB_FW_ENTRIES = 15;  // entries 0..14 are tested and written
inline constexpr u32 PTB_DEV_INFO_OFFSET = 0x380;
inline constexpr u32 PTB_DEV_INFO_SIZE = 1300;
inline constexpr u32 PTB_PARAM_FLAG_OFFSET = 0x3a1;
inline constexpr u32 PTB_CMDLINE_OFFSET = 0x3a2;
inline constexpr u32 PTB_CMDLINE_LIMIT = 1023;
inline constexpr u32 PTB_DEV_MAGIC_OFFSET = 0x88a;
inline constexpr char PTB_DEFAULT_CMDLINE[] = "dcf_itm=disable";

struct ptb_entry {
    u32 crc32;
    u32 ver_num;
    u32 ver_date;
    u32 img_len;
    u32 mem_addr;
    u32 flag;
    u32 magic;
};
static_assert(sizeof(ptb_entry) == PTB_ENTRY_SIZE && offsetof(ptb_entry, magic) == 0x18);

struct ptb_dev_info {
    u8 reserved0[0x21];
    u8 param_flag;
    char cmdline[1024];
    u8 reserved1[232];
    u8 magic[4];  // unaligned in the table: read and written byte by byte
    u8 reserved2[6];
};
static_assert(sizeof(ptb_dev_info) == PTB_DEV_INFO_SIZE);
static_assert(PTB_DEV_INFO_OFFSET + offsetof(ptb_dev_info, param_flag) == PTB_PARAM_FLAG_OFFSET);
static_assert(PTB_DEV_INFO_OFFSET + offsetof(ptb_dev_info, cmdline) == PTB_CMDLINE_OFFSET);
static_assert(PTB_DEV_INFO_OFFSET + offsetof(ptb_dev_info, magic) == PTB_DEV_MAGIC_OFFSET);

struct part_table {
    ptb_entry entry[PTB_ENTRY_COUNT];
    ptb_dev_info dev_info;
    u8 rest[PTB_SIZE - PTB_DEV_INFO_OFFSET - PTB_DEV_INFO_SIZE];
};
static_assert(sizeof(part_table) == PTB_SIZE && offsetof(part_table, dev_info) == PTB_DEV_INFO_OFFSET);

// The 28-byte entry for an image header: crc32, ver_num, ver_date, img_len, mem_addr, flag, PTB_MAGIC.
void ptb_entry_from_header(u8 entry[PTB_ENTRY_SIZE], const partimg_header* h);
bool ptb_entry_valid(const u8* table, u32 id);
bool ptb_dev_info_valid(const u8* table);

// Before a successful image's entry goes in: when any of entries 0..14 lacks its magic, clears the entries (and
// the whole table unless the device information is valid) and gives entries 0..14 their magic.
enum class ptb_sanitize_result { clean, kept_dev_info, cleared };
ptb_sanitize_result ptb_sanitize(u8 table[PTB_SIZE]);

// A block read as the table holds one when any of entries 0..14 carries its magic (every table this program
// writes has all fifteen); an erased or foreign block has none.
bool ptb_holds_table(const u8* table);

// The writer's repair: device information without its magic is zeroed and given its defaults and magic; each of
// entries 0..14 without its magic becomes zero with its magic. Entries 15..31 and bytes 0x894.. stay as they are.
void ptb_repair(u8 table[PTB_SIZE]);

extern "C" {
// param_flag := 1, cmdline := the default command line (strncpy, limit 1023: byte 0x7a1 is not written).
void flprog_get_dev_param(u8 table[PTB_SIZE]);
}

// ---- whole-firmware file ------------------------------------------------------------------------------------
// A file that carries a whole firmware: begin[32] at 0x000 and end[32] at 0x080, offsets from the file's start by
// partition id (the first 256 bytes of the payload descriptor's layout), then the images, each a header and its
// body. Words are read byte by byte; the file need not be aligned.
inline constexpr u32 FW_FILE_TABLES_SIZE = 2 * PAYLOAD_SLOT_COUNT * 4;
inline constexpr u32 FW_FILE_END_OFFSET = PAYLOAD_SLOT_COUNT * 4;
static_assert(FW_FILE_TABLES_SIZE == 0x100 && FW_FILE_END_OFFSET == offsetof(payload_descriptor, end));

struct fw_file_image {
    u32 begin;    // offset of the header from the file's start
    u32 length;   // end - begin, the header included
    bool inside;  // begin <= end, a whole header, and the end inside the file
};
// Image `id` (0..31) of a file of `file_len` bytes. Reads nothing outside the file: a file too short for its
// tables has no image inside it.
fw_file_image fw_file_image_of(const u8* file, u32 file_len, u32 id);

// ---- meta block ------------------------------------------------------------------------------------------------
inline constexpr u32 META_SIZE = 2048;
inline constexpr u32 META_OFFSET = 4096;  // byte offset in the first good block of partition 1
inline constexpr u32 META_CRC_LEN = 0x224;
inline constexpr u32 META_PARTS = 20;
inline constexpr u32 META_NAME_SIZE = 8;

struct meta_part_record {
    u32 start;
    u32 count;
    char name[META_NAME_SIZE];
};
struct meta_block {
    meta_part_record part[META_PARTS];
    u32 magic;
    u32 part_dev[META_PARTS];
    u8 zero0[144];
    u32 crc32;
    u8 zero1[META_SIZE - 0x228];
};
static_assert(sizeof(meta_part_record) == 16 && offsetof(meta_part_record, name) == 8);
static_assert(sizeof(meta_block) == META_SIZE && offsetof(meta_block, magic) == 0x140);
static_assert(offsetof(meta_block, part_dev) == 0x144 && offsetof(meta_block, crc32) == META_CRC_LEN);

inline constexpr u32 META_RECORD_OFFSET(u32 id) { return 16 * id; }
inline constexpr u32 META_MAGIC_OFFSET = offsetof(meta_block, magic);
inline constexpr u32 META_DEV_OFFSET = offsetof(meta_block, part_dev);

// Fills the image: names (at most 8 characters, NUL padded), starts and counts, device codes, magic and CRC.
void meta_build(u8 image[META_SIZE], const char* const names[META_PARTS], const u32 start[META_PARTS],
                const u32 count[META_PARTS], const u32 dev[META_PARTS]);

// A stored meta block is untrusted: its records are used only when its magic and CRC hold, and a record only
// when its range lies inside the device's `total_blocks` without wrapping. False: treat the record as absent.
bool meta_valid(const u8 image[META_SIZE]);
bool meta_record(const u8 image[META_SIZE], u32 id, u32 total_blocks, u32* start, u32* count);

// ---- programming log -------------------------------------------------------------------------------------------
inline constexpr u32 FW_PROG_LOG_SIZE = 2048;
inline constexpr u32 FW_PROG_LOG_OFFSET = 6144;  // byte offset in the first good block of partition 1
inline constexpr u32 PROG_LOG_RECORD_OFFSET = 0x104;
inline constexpr u32 PROG_LOG_RECORDS = 20;

struct prog_log_record {
    u32 started;
    s32 status;
    u32 fail_count;
    char name[8];
};
struct fw_prog_log_t {
    u8 reserved0[PROG_LOG_RECORD_OFFSET];
    prog_log_record record[PROG_LOG_RECORDS];
    u8 reserved1[FW_PROG_LOG_SIZE - PROG_LOG_RECORD_OFFSET - PROG_LOG_RECORDS * sizeof(prog_log_record)];
};
static_assert(sizeof(prog_log_record) == 20 && offsetof(prog_log_record, status) == 4);
static_assert(offsetof(prog_log_record, fail_count) == 8 && offsetof(prog_log_record, name) == 12);
static_assert(sizeof(fw_prog_log_t) == FW_PROG_LOG_SIZE && offsetof(fw_prog_log_t, record) == 0x104);
static_assert(offsetof(fw_prog_log_t, record[15].status) == 0x234 && offsetof(fw_prog_log_t, record[19].status) == 0x284);

// Copies each name (at most 8 characters, NUL padded) into its record.
void prog_log_set_names(fw_prog_log_t* log, const char* const names[PROG_LOG_RECORDS]);

// ---- media-partition layout ------------------------------------------------------------------------------------
inline constexpr u32 MP_ZONE_BLOCKS = 1000;
inline constexpr u32 MP_RESERVE_PER_ZONE = 24;  // per 1000 blocks of a zone
inline constexpr u32 BBT_TABLE_COUNT = 2;
inline constexpr u32 PART_SIZE_RAW = 0x600000;
inline constexpr u32 PART_SIZE_PRF = 0x40000;
inline constexpr u32 PART_SIZE_CAL = 0x80000;
inline constexpr u32 MP_MIN_RESERVE_CAL = 5, MP_MIN_RESERVE_PRF = 5, MP_MIN_RESERVE_RAW = 24, MP_MIN_RESERVE_STG = 24;

struct zone_reserve {
    u32 zones;
    u32 reserve;
};
// zones = ceil(blocks / 1000); reserve = max(ceil(24 x (blocks / zones) / 1000), minimum). blocks >= 1.
zone_reserve calc_zone_reserve(u32 blocks, u32 minimum);

// The bad-block answers the layout needs, asked of the flash by its caller.
struct layout_blocks {
    void* ctx;
    bool (*bad)(void* ctx, u32 block);           // any bad kind (the table reserve)
    bool (*factory_bad)(void* ctx, u32 block);   // factory-bad only (growth)
};

// Growth walk: looks at `count` blocks from `first` moving by `step` (+1 or -1); each factory-bad block met adds
// one to count. The walk never leaves blocks 0 .. total-1: returns false (count as grown so far) when it would.
bool check_block_alloc(const layout_blocks& b, u32 total, u32 first, u32* count, int step);

struct mp_range {
    u32 start;
    u32 count;
};
enum class layout_failure { none, no_space, cal, prf, raw };
struct media_layout {
    mp_range part[5];        // ids 15..19: raw, stg2, stg, prf, cal
    layout_failure failure;  // the partition that did not fit; the layout stopped there
    u32 missing;             // blocks missing: "Exceed"/"Need" figure
};
inline constexpr u32 MP_FIRST_ID = 15;

// The layout over a device of `total` blocks of `block_bytes` bytes whose firmware partitions take blocks
// 0 .. used-1. A partition whose range cannot exist inside the device (it would start below block 0, or its
// growth walk leaves the device) fails and is left unplaced (0, 0).
media_layout compute_media_layout(u32 total, u32 used, u32 block_bytes, const layout_blocks& b);

// ---- programming loops -----------------------------------------------------------------------------------------
// Progress of a programming loop in percent; the loops ignore the result. Null: no report.
using flprog_progress = int (*)(u32 percent);

inline constexpr char FLPROG_STR_NO_SPACE[] = "Not enough space for programming this partition!\r\n";

// Reports `done` of `len` bytes: 100 once the source is complete, else done / (len / 100). Reached with
// done < len only when len is above one page or chunk, so len / 100 is never 0.
inline void report_progress(flprog_progress progress, u32 len, u32 done) {
    if (!progress) return;
    progress(len <= done ? 100 : done / (len / 100));
}

// Progress of the sector-media erase after `done` of `total` sectors: 100 at the end, else done x 100 / total
// rounded down, in 64 bits (32 would overflow from 42,949,673 sectors, a 20 GiB partition).
constexpr u32 erase_percent(u32 done, u32 total) {
    return done == total ? 100 : static_cast<u32>(static_cast<u64>(done) * 100 / total);
}
static_assert(erase_percent(256, 600) == 42 && erase_percent(512, 600) == 85 && erase_percent(600, 600) == 100);
static_assert(erase_percent(50000000, 60000000) == 83 && erase_percent(0xffffff00, 0xffffffff) == 99);

// The sector-media programming loop over its sector operations and console (sm_write_sector, sm_read_sector,
// uart_putstr, uart_putdec in the programmer). Writes `len` bytes of `src` from sector `start` in chunks of at
// most FLPROG_BUF_SIZE bytes, one chunk every 32 sectors; reads each back into `check` and compares. Nothing of
// `src` past `len` is read: a last chunk that is not a multiple of 8 bytes is copied into `tail` (a DMA buffer
// other than `check`; `src` may lie in it) with zeros up to the next multiple of 8, and goes out from there. A
// failed write or read-back is reported and the comparison decides: `check` is filled with the complement of the
// chunk first, so a chunk whose read failed never matches. 0, or -1 once a chunk differed, or -1 with FLPROG_STR_NO_SPACE when the range of
// `count` sectors cannot hold `len` bytes (nothing is written then). An empty range with len 0 is 0.
struct sector_loop_io {
    int (*write)(u32 sector, const u8* buf, int len);
    int (*read)(u32 sector, u8* buf, int len);
    int (*putstr)(const char* s);
    void (*putdec)(u32 v);
};
inline constexpr u32 SM_LOOP_SECTORS_PER_CHUNK = 32;
[[nodiscard]] int sector_loop(const sector_loop_io& io, u8 check[FLPROG_BUF_SIZE], u8 tail[FLPROG_BUF_SIZE],
                              const u8* src, u32 len, u32 start, u32 count, flprog_progress progress);
