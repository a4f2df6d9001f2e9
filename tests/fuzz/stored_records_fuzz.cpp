// Fuzz target, run as a bounded random test under the address and undefined-behaviour sanitizers: arbitrary
// bytes as the partition table and the meta block read back from the flash, fed to the code that reads them.
// Whatever the bytes, nothing reads or writes outside the record, a repaired table is whole, and a meta record
// is handed out only with a range inside the device.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "programming/crc32.h"
#include "programming/firmfl_core.h"

namespace {

constexpr int ROUNDS = 20000;
const char* const NAMES[20] = {"bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak", "rmd", "rom",
                               "dsp", "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal"};

// Random bytes, often biased towards the values that matter: erased flash, zero, the magics.
void fill(std::mt19937& rng, u8* p, size_t n) {
    int style = rng() % 4;
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<u8>(rng());
    if (style == 1) std::memset(p, 0xff, n);
    if (style == 2) std::memset(p, 0, n);
    int sprinkle = static_cast<int>(rng() % 40);
    for (int k = 0; k < sprinkle; ++k) {
        size_t at = (rng() % (n / 4)) * 4 + (rng() % 2 ? 2 : 0);
        if (at + 4 > n) continue;
        u32 magics[] = {PTB_MAGIC, META_MAGIC, 0xffffffff, 0, static_cast<u32>(rng())};
        le32_put(p + at, magics[rng() % 5]);
    }
}

TEST(StoredRecordsFuzz, PartitionTableFromFlash) {
    std::mt19937 rng(1);
    for (int round = 0; round < ROUNDS; ++round) {
        // Exactly one table's worth of heap memory, so the sanitizer sees any access beside it.
        std::vector<u8> t(PTB_SIZE);
        fill(rng, t.data(), t.size());
        std::vector<u8> read = t;
        ptb_sanitize_result s = ptb_sanitize(t.data());
        if (s == ptb_sanitize_result::clean) {
            ASSERT_EQ(t, read) << "round " << round;
        }
        for (u32 id = 0; id < PTB_FW_ENTRIES; ++id) ASSERT_TRUE(ptb_entry_valid(t.data(), id)) << "round " << round;
        ptb_repair(t.data());
        ASSERT_TRUE(ptb_dev_info_valid(t.data())) << "round " << round;
        for (u32 i = PTB_DEV_INFO_OFFSET + PTB_DEV_INFO_SIZE; i < PTB_SIZE; ++i)
            ASSERT_EQ(t[i], s == ptb_sanitize_result::cleared ? 0 : read[i]) << "round " << round << " byte " << i;
    }
}

TEST(StoredRecordsFuzz, MetaBlockFromFlash) {
    std::mt19937 rng(2);
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<u8> m(META_SIZE);
        fill(rng, m.data(), m.size());
        // Half of the rounds carry a valid seal over random records, so the range checks are reached.
        if (round % 2) {
            le32_put(&m[META_MAGIC_OFFSET], META_MAGIC);
            le32_put(&m[META_CRC_LEN], crc32(m.data(), META_CRC_LEN));
        }
        u32 total = rng() % 3 ? 2048 : static_cast<u32>(rng());
        for (u32 id = 0; id < 24; ++id) {
            u32 start = 0x5a5a5a5a, count = 0x5a5a5a5a;
            if (meta_record(m.data(), id, total, &start, &count)) {
                ASSERT_LT(id, META_PARTS);
                ASSERT_LE(start, total) << "round " << round;
                ASSERT_LE(count, total - start) << "round " << round;
            } else {
                ASSERT_EQ(start, 0x5a5a5a5au) << "a refused record must not be handed out";
            }
        }
    }
}

TEST(StoredRecordsFuzz, LayoutOverArbitraryGeometryStaysInsideTheDevice) {
    std::mt19937 rng(3);
    for (int round = 0; round < 2000; ++round) {
        u32 total = rng() % 5000;
        u32 used = rng() % 3 ? rng() % (total + 10) : static_cast<u32>(rng());
        u32 block_bytes = rng() % 4 ? 2048u * (1u << (rng() % 8)) : static_cast<u32>(rng() % 100000);
        std::vector<u8> kind(total);
        u32 density = rng() % 100;
        for (auto& k : kind) k = rng() % 100 < density ? static_cast<u8>(1 + rng() % 2) : 0;
        struct Ctx {
            std::vector<u8>* kind;
            bool outside = false;
        } ctx{&kind};
        layout_blocks b{&ctx,
                        [](void* c, u32 blk) {
                            auto* x = static_cast<Ctx*>(c);
                            if (blk >= x->kind->size()) return x->outside = true;
                            return (*x->kind)[blk] != 0;
                        },
                        [](void* c, u32 blk) {
                            auto* x = static_cast<Ctx*>(c);
                            if (blk >= x->kind->size()) return x->outside = true;
                            return (*x->kind)[blk] == 1;
                        }};
        media_layout L = compute_media_layout(total, used, block_bytes, b);
        ASSERT_FALSE(ctx.outside) << "round " << round << ": asked about a block outside the device";
        for (const mp_range& r : L.part) {
            ASSERT_LE(r.start, total) << "round " << round;
            ASSERT_LE(r.count, total - r.start) << "round " << round;
        }
        if (L.failure != layout_failure::none) continue;
        for (u32 i : {0u, 2u, 3u, 4u}) {
            if (L.part[i].count) {
                ASSERT_GE(L.part[i].start, used) << "round " << round << ": overlaps firmware";
            }
        }
    }
}

// A whole-firmware file's tables are whatever the host put there: an image is handed out only with its header
// and body inside the file, and nothing past the file is read, however short the file.
TEST(StoredRecordsFuzz, WholeFirmwareFileTables) {
    std::mt19937 rng(4);
    for (int round = 0; round < ROUNDS; ++round) {
        const u32 len = static_cast<u32>(rng() % 700);
        std::vector<u8> file(len);  // exactly the file, so the sanitizer sees any access past it
        for (u8& v : file) v = static_cast<u8>(rng());
        for (u32 w = 0; w + 4 <= len && w < FW_FILE_TABLES_SIZE; w += 4) {
            const u32 picks[] = {0, len, len - 256, len + 1, static_cast<u32>(rng() % (len + 1)),
                                 static_cast<u32>(0x80000000u + rng() % 1024), 0xffffffffu, static_cast<u32>(rng())};
            le32_put(&file[w], picks[rng() % 8]);
        }
        for (u32 id = 0; id < PAYLOAD_SLOT_COUNT + 2; ++id) {
            fw_file_image img = fw_file_image_of(file.data(), len, id);
            if (!img.inside) continue;
            ASSERT_GE(img.length, PARTIMG_HEADER_SIZE) << "round " << round;
            ASSERT_LE(img.begin, len) << "round " << round;
            ASSERT_LE(img.length, len - img.begin) << "round " << round;
            volatile u8 sum = 0;
            for (u32 i = 0; i < img.length; ++i) sum = static_cast<u8>(sum + file[img.begin + i]);
        }
    }
}

}  // namespace
