// firmfl_core: formats and decisions of the programming library that need no device (see firmfl_core.h).
#include "programming/firmfl_core.h"

#include <string.h>

#include "programming/crc32.h"

extern "C" {
// Indexed by the negated result code: 0 gives "program ok", -8 gives "set ptb failed". Codes -19
// and below have no text here.
constinit const char* const FLPROG_ERR_STR[FLPROG_ERR_STR_COUNT] = {
    "program ok",           "wrong magic number",     "invalid length",       "invalid CRC32 code",
    "invalid version number", "invalid version date", "program image failed", "get ptb failed",
    "set ptb failed"};
}

namespace {

// The body starts right after the 256-byte header, so its first byte is at h + 256.
const u8* body_of(const partimg_header* h) { return reinterpret_cast<const u8*>(h) + PARTIMG_HEADER_SIZE; }

// Copies at most `size` characters of `name` and pads with NUL bytes.
void put_name(char* dst, const char* name, u32 size) {
    u32 i = 0;
    // Copying stops at the first NUL, after `size` characters, or at once when `name` is null. A
    // name of `size` or more characters is left without a terminating NUL.
    for (; i < size && name && name[i]; ++i) dst[i] = name[i];
    for (; i < size; ++i) dst[i] = 0;
}

// Rounds up, e.g. ceil_div(1001, 1000) = 2; `b` must be non-zero.
constexpr u32 ceil_div(u32 a, u32 b) { return a / b + (a % b ? 1 : 0); }

}  // namespace

// ---- image header ----------------------------------------------------------------------------------------------

image_check check_image(const partimg_header* h, u32 length) {
    // Checked first so that no header word is read from an image shorter than its header.
    if (length < PARTIMG_HEADER_SIZE) return {FLPROG_ERR_LENGTH, false, 0};  // not even a whole header
    if (hdr_get(h, HDR_MAGIC) != PARTIMG_MAGIC) return {FLPROG_ERR_MAGIC, false, 0};
    if (hdr_get(h, HDR_VER_NUM) == 0) return {FLPROG_ERR_VER_NUM, false, 0};
    if (hdr_get(h, HDR_VER_DATE) == 0) return {FLPROG_ERR_VER_DATE, false, 0};
    u32 img_len = hdr_get(h, HDR_IMG_LEN);
    if (img_len > length - PARTIMG_HEADER_SIZE) return {FLPROG_ERR_LENGTH, false, 0};
    u32 crc = crc32(body_of(h), img_len);
    // crc_computed is true even when the CRC does not match, so the caller can print the computed
    // value.
    return {crc == hdr_get(h, HDR_CRC32) ? FLPROG_OK : FLPROG_ERR_CRC32, true, crc};
}

u32 body_bytes_inside(const partimg_header* h, u32 length) {
    if (length < PARTIMG_HEADER_SIZE) return 0;
    u32 img_len = hdr_get(h, HDR_IMG_LEN);
    u32 room = length - PARTIMG_HEADER_SIZE;
    // Example: length 300 with img_len 100 gives 44; img_len 20 gives 20.
    return img_len < room ? img_len : room;
}

bool bst_choose_variant0(partimg_header* h) {
    if (hdr_get(h, HDR_IMG_LEN) <= BST_VARIANT_THRESHOLD) return false;
    u32 crc = hdr_get(h, HDR_BST_CRC32), len = hdr_get(h, HDR_BST_IMG_LEN);
    // Both variant words must be set; otherwise the header stays as it was.
    if (crc == 0 || len == 0) return false;
    hdr_put(h, HDR_CRC32, crc);
    hdr_put(h, HDR_IMG_LEN, len);
    return true;
}

// ---- partition table -------------------------------------------------------------------------------------------

void ptb_entry_from_header(u8 entry[PTB_ENTRY_SIZE], const partimg_header* h) {
    // Entry words 0..5 lie at the same offsets as header words 0x00..0x14, so word i is copied to
    // entry byte 4*i.
    const size_t words[] = {HDR_CRC32, HDR_VER_NUM, HDR_VER_DATE, HDR_IMG_LEN, HDR_MEM_ADDR, HDR_FLAG};
    for (u32 i = 0; i < 6; ++i) le32_put(entry + 4 * i, hdr_get(h, words[i]));
    le32_put(entry + offsetof(ptb_entry, magic), PTB_MAGIC);
}

bool ptb_entry_valid(const u8* table, u32 id) {
    // Entry `id` starts at id * 28, and its magic is at +0x18. `id` is not range-checked here.
    return le32_get(table + id * PTB_ENTRY_SIZE + offsetof(ptb_entry, magic)) == PTB_MAGIC;
}

bool ptb_dev_info_valid(const u8* table) { return le32_get(table + PTB_DEV_MAGIC_OFFSET) == PTB_MAGIC; }

bool ptb_holds_table(const u8* table) {
    for (u32 id = 0; id < PTB_FW_ENTRIES; ++id)
        if (ptb_entry_valid(table, id)) return true;
    return false;
}

namespace {
void ptb_set_entry_magics(u8* table) {
    for (u32 id = 0; id < PTB_FW_ENTRIES; ++id)
        le32_put(table + id * PTB_ENTRY_SIZE + offsetof(ptb_entry, magic), PTB_MAGIC);
}
}  // namespace

ptb_sanitize_result ptb_sanitize(u8 table[PTB_SIZE]) {
    bool outdated = false;
    // One entry among 0..14 without its magic is enough to rewrite the table.
    for (u32 id = 0; id < PTB_FW_ENTRIES; ++id) outdated |= !ptb_entry_valid(table, id);
    if (!outdated) return ptb_sanitize_result::clean;
    ptb_sanitize_result r;
    if (ptb_dev_info_valid(table)) {
        // Zeroes all 32 entries (bytes 0..0x37f) and keeps the device information and the bytes
        // after it.
        memset(table, 0, PTB_DEV_INFO_OFFSET);
        r = ptb_sanitize_result::kept_dev_info;
    } else {
        // Without valid device information, all 4096 bytes are cleared.
        memset(table, 0, PTB_SIZE);
        r = ptb_sanitize_result::cleared;
    }
    // Afterwards entries 0..14 carry their magic and are otherwise zero; entries 15..31 stay zero.
    ptb_set_entry_magics(table);
    return r;
}

void ptb_repair(u8 table[PTB_SIZE]) {
    if (!ptb_dev_info_valid(table)) {
        // Zeroes bytes 0x380..0x893 before the defaults go in, so nothing stale is left in the
        // device information.
        memset(table + PTB_DEV_INFO_OFFSET, 0, PTB_DEV_INFO_SIZE);
        flprog_get_dev_param(table);
        // The magic is written last, after the defaults it vouches for.
        le32_put(table + PTB_DEV_MAGIC_OFFSET, PTB_MAGIC);
    }
    for (u32 id = 0; id < PTB_FW_ENTRIES; ++id) {
        if (ptb_entry_valid(table, id)) continue;
        memset(table + id * PTB_ENTRY_SIZE, 0, PTB_ENTRY_SIZE);
        // A repaired entry is all zero apart from its magic.
        le32_put(table + id * PTB_ENTRY_SIZE + offsetof(ptb_entry, magic), PTB_MAGIC);
    }
}

extern "C" void flprog_get_dev_param(u8 table[PTB_SIZE]) {
    table[PTB_PARAM_FLAG_OFFSET] = 1;
    // strncpy pads with NUL bytes up to 1023 bytes, so the short default leaves 0x3a2..0x7a0
    // zeroed.
    strncpy(reinterpret_cast<char*>(table + PTB_CMDLINE_OFFSET), PTB_DEFAULT_CMDLINE, PTB_CMDLINE_LIMIT);
}

// ---- whole-firmware file ------------------------------------------------------------------------------------

fw_file_image fw_file_image_of(const u8* file, u32 file_len, u32 id) {
    // Neither table word is read unless both tables lie inside the file.
    if (file_len < FW_FILE_TABLES_SIZE || id >= PAYLOAD_SLOT_COUNT) return {0, 0, false};
    u32 begin = le32_get(file + 4 * id), end = le32_get(file + FW_FILE_END_OFFSET + 4 * id);
    u32 length = end - begin;
    // When end < begin the subtraction wraps, but `inside` is still false. Example: begin 0x100,
    // end 0x300 gives length 0x200, which is inside when file_len >= 0x300.
    bool inside = begin <= end && length >= PARTIMG_HEADER_SIZE && end <= file_len;
    return {begin, length, inside};
}

// ---- meta block ------------------------------------------------------------------------------------------------

void meta_build(u8 image[META_SIZE], const char* const names[META_PARTS], const u32 start[META_PARTS],
                const u32 count[META_PARTS], const u32 dev[META_PARTS]) {
    // Zeroing first keeps every unused byte zero, including the bytes covered by the CRC.
    memset(image, 0, META_SIZE);
    for (u32 id = 0; id < META_PARTS; ++id) {
        u8* rec = image + META_RECORD_OFFSET(id);
        le32_put(rec + offsetof(meta_part_record, start), start[id]);
        le32_put(rec + offsetof(meta_part_record, count), count[id]);
        put_name(reinterpret_cast<char*>(rec + offsetof(meta_part_record, name)), names[id], META_NAME_SIZE);
        le32_put(image + META_DEV_OFFSET + 4 * id, dev[id]);
    }
    le32_put(image + META_MAGIC_OFFSET, META_MAGIC);
    // The CRC is computed last because it covers bytes 0..0x223, which include the magic and the
    // device codes.
    le32_put(image + META_CRC_LEN, crc32(image, META_CRC_LEN));
}

bool meta_valid(const u8 image[META_SIZE]) {
    return le32_get(image + META_MAGIC_OFFSET) == META_MAGIC &&
           le32_get(image + META_CRC_LEN) == crc32(image, META_CRC_LEN);
}

bool meta_record(const u8 image[META_SIZE], u32 id, u32 total_blocks, u32* start, u32* count) {
    if (id >= META_PARTS || !meta_valid(image)) return false;
    const u8* rec = image + META_RECORD_OFFSET(id);
    u32 s = le32_get(rec + offsetof(meta_part_record, start));
    u32 c = le32_get(rec + offsetof(meta_part_record, count));
    // `c > total - s` avoids the overflow of s + c. Example: total 1000, s 990, c 20 is refused
    // because only 10 blocks remain.
    if (s > total_blocks || c > total_blocks - s) return false;
    *start = s;
    *count = c;
    return true;
}

// ---- programming log -------------------------------------------------------------------------------------------

void prog_log_set_names(fw_prog_log_t* log, const char* const names[PROG_LOG_RECORDS]) {
    for (u32 id = 0; id < PROG_LOG_RECORDS; ++id) put_name(log->record[id].name, names[id], sizeof log->record[id].name);
}

// ---- media-partition layout ------------------------------------------------------------------------------------

zone_reserve calc_zone_reserve(u32 blocks, u32 minimum) {
    u32 zones = ceil_div(blocks, MP_ZONE_BLOCKS);
    // blocks 0 would give 0 zones and a division by zero on the next line.
    if (zones == 0) zones = 1;
    u32 r = MP_RESERVE_PER_ZONE * (blocks / zones);
    u32 reserve = ceil_div(r, MP_ZONE_BLOCKS);
    // Example: 2500 blocks give 3 zones; 24 x 833 = 19992 rounds up to 20 per zone, and a minimum
    // of 24 raises it to 24.
    return {zones, reserve < minimum ? minimum : reserve};
}

bool check_block_alloc(const layout_blocks& b, u32 total, u32 first, u32* count, int step) {
    u32 block = first;
    for (u32 i = 0; i < *count; ++i) {
        // With step -1 the cast wraps, so moving below block 0 yields 0xffffffff, which this test
        // catches.
        if (block >= total) return false;  // below block 0 (wrapped) or past the last block
        // `*count` grows during the walk, so each factory-bad block extends the walk by one block.
        if (b.factory_bad(b.ctx, block)) ++*count;
        block += static_cast<u32>(step);
    }
    return true;
}

namespace {

// Blocks missing when `need` blocks must end at `end` above `used`: used + need - end, saturated.
u32 shortfall(u32 used, u32 need, u32 end) {
    // Computed in 64 bits so that used + need cannot overflow, then capped to 0xffffffff.
    u64 m = static_cast<u64>(used) + need - end;
    return m > 0xffffffffu ? 0xffffffffu : static_cast<u32>(m);
}

// Places `size` bytes plus its zone reserve below `end`, growing downward over factory-bad blocks. False when the
// range cannot exist (it would start below block 0): `*missing` says by how much it lacks room above `used`.
bool place_below(const layout_blocks& b, u32 total, u32 used, u32 block_bytes, u32 size, u32 minimum, u32 end,
                 mp_range* r, u32* missing) {
    u32 n = ceil_div(size, block_bytes);
    zone_reserve z = calc_zone_reserve(n, minimum);
    u32 count = n + z.zones * z.reserve;
    // The walk runs downward from end - 1. count > end means the grown range would start below
    // block 0.
    if (end == 0 || !check_block_alloc(b, total, end - 1, &count, -1) || count > end) {
        *missing = shortfall(used, count, end);
        return false;
    }
    *r = {end - count, count};
    return true;
}

}  // namespace

media_layout compute_media_layout(u32 total, u32 used, u32 block_bytes, const layout_blocks& b) {
    media_layout L{};
    mp_range& raw = L.part[0];
    mp_range& stg = L.part[2];
    mp_range& prf = L.part[3];
    mp_range& cal = L.part[4];
    // Returns a copy of L with the failure recorded; ranges placed before the failure stay in it.
    auto fail = [&L](layout_failure f, u32 missing) {
        L.failure = f;
        L.missing = missing;
        return L;
    };

    // Two good blocks at the top stay free for the bad block tables.
    u32 looked = 0;
    if (block_bytes != 0)
        for (u32 seen = 0; seen < BBT_TABLE_COUNT && looked < total; ++looked)
            if (!b.bad(b.ctx, total - 1 - looked)) ++seen;
    // With block_bytes 0, end is 0 and the next line fails with no_space before any division by
    // block_bytes.
    u32 end = block_bytes != 0 ? total - looked : 0;
    if (used >= end) return fail(layout_failure::no_space, used - end);

    u32 missing = 0;
    if (!place_below(b, total, used, block_bytes, PART_SIZE_CAL, MP_MIN_RESERVE_CAL, end, &cal, &missing))
        return fail(layout_failure::cal, missing);
    // CAL takes the top; PRF is placed directly below it.
    end = cal.start;
    if (used > end) return fail(layout_failure::cal, used - end);

    if (!place_below(b, total, used, block_bytes, PART_SIZE_PRF, MP_MIN_RESERVE_PRF, end, &prf, &missing))
        return fail(layout_failure::prf, missing);
    if (used > prf.start) return fail(layout_failure::prf, used - prf.start);

    u32 n = ceil_div(PART_SIZE_RAW, block_bytes);
    zone_reserve z = calc_zone_reserve(n, MP_MIN_RESERVE_RAW);
    u32 count = n + z.zones * z.reserve;
    // RAW grows upward from `used`, the first block after the firmware partitions.
    if (!check_block_alloc(b, total, used, &count, +1)) return fail(layout_failure::raw, shortfall(used, count, prf.start));
    raw = {used, count};
    used += count;
    if (used > prf.start) return fail(layout_failure::raw, used - prf.start);

    if (prf.start != used) {
        u32 free = prf.start - used;
        z = calc_zone_reserve(free, MP_MIN_RESERVE_STG);
        // STG takes the gap between RAW and PRF, less prf.start modulo its zone count. It is
        // placed only when that exceeds its total reserve.
        u32 c = free - prf.start % z.zones;
        if (z.zones * z.reserve < c) stg = {used, c};
    }
    return L;
}

// ---- sector-media programming loop -----------------------------------------------------------------------------

int sector_loop(const sector_loop_io& io, u8 check[FLPROG_BUF_SIZE], u8 tail[FLPROG_BUF_SIZE], const u8* src,
                u32 len, u32 start, u32 count, flprog_progress progress) {
    // 16384 / 32 gives 512-byte sectors.
    constexpr u32 SECTOR = FLPROG_BUF_SIZE / SM_LOOP_SECTORS_PER_CHUNK;
    // count 0 also makes the range empty.
    bool empty = start >= start + count;  // a range that wraps past sector 0xffffffff is empty too
    // The 64-bit product avoids overflow. Example: 10 sectors hold 5120 bytes, so len 6000 is
    // refused.
    if (len > 0 && (empty || len > static_cast<u64>(count) * SECTOR)) {
        io.putstr(FLPROG_STR_NO_SPACE);
        return -1;
    }
    // len 0 over an empty range returns without calling any io function.
    if (empty) return 0;
    u32 done = 0, sector = start;
    int result = 0;
    // Reports the sector of the current chunk.
    auto put_chunk = [&](u32 chunk, const char* what) {
        io.putstr("writing sector ");
        io.putdec(sector);
        io.putstr(" len ");
        io.putdec(chunk);
        io.putstr(what);
    };
    for (;;) {
        u32 chunk = len - done;
        const u8* data = src + done;
        if (chunk > FLPROG_BUF_SIZE) {
            // A full chunk fills the buffer: 32 sectors.
            chunk = FLPROG_BUF_SIZE;
        } else if (chunk % 8) {
            // The last chunk goes out rounded up to 8 bytes, from `tail`: the source ends at `len`.
            u32 rounded = (chunk + 7) & ~7u;
            memmove(tail, data, chunk);  // the source may lie in `tail` itself
            memset(tail + chunk, 0, rounded - chunk);
            data = tail;
            chunk = rounded;
        }
        if (io.write(sector, data, static_cast<int>(chunk)) < 0) put_chunk(chunk, " ... failed in program\r\n");
        // The complement guarantees that a read which leaves `check` untouched cannot compare
        // equal.
        for (u32 i = 0; i < chunk; ++i) check[i] = static_cast<u8>(~data[i]);
        if (io.read(sector, check, static_cast<int>(chunk)) < 0) put_chunk(chunk, " ... failed in read back\r\n");
        if (memcmp(data, check, chunk) != 0) {
            put_chunk(chunk, " ... failed in verify\r\n");
            result = -1;
        }
        done += chunk;
        report_progress(progress, len, done);
        // Rounding can carry `done` past `len`, so the loop stops on >=.
        if (done >= len) return result;
        // Each chunk advances 32 sectors; only the last chunk can be shorter than 16384 bytes.
        sector += SM_LOOP_SECTORS_PER_CHUNK;
    }
}
