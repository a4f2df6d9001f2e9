/*
 * Decodes the result block's little-endian words into a HostResult, judges overall success and
 * builds a readable report; the header's accessors split each status word into length and code.
 */
#include "sim/result.h"

#include <cstdio>

#include "firmware/include/le.h"

namespace sim {

const std::array<const char*, PART_COUNT + 1> PART_NAMES = {
    "bst", "ptb", "bld", "hal", "pba", "pri", "sec", "bak", "rmd", "rom", "dsp",
    "lnx", "swp", "add", "adc", "raw", "stg2", "stg", "prf", "cal", "all"};

HostResult HostResult::decode(const u8* b) {
    HostResult r;
    r.magic = le32_get(b);
    r.failed_image_mask = le32_get(b + 4);
    for (unsigned i = 0; i < PART_COUNT; ++i) r.part_status[i] = le32_get(b + 8 + 4 * i);
    return r;
}

bool HostResult::all_succeeded() const {
    // Fails at once on missing magic or any failed-image bit; otherwise one nonzero code fails it,
    // e.g. status 0x02000100 gives code 2.
    if (!valid() || failed_image_mask) return false;
    for (u32 s : part_status)
        if (code(s)) return false;
    return true;
}

std::string HostResult::describe() const {
    std::string out;
    char line[128];
    if (!valid()) {
        std::snprintf(line, sizeof line, "result block: no magic (0x%08x): the run did not fill it\n", magic);
        return line;
    }
    std::snprintf(line, sizeof line, "result block: magic 0x%08x, failed_image_mask 0x%08x\n", magic,
                  failed_image_mask);
    out += line;
    for (unsigned i = 0; i < PART_COUNT; ++i) {
        u32 s = part_status[i];
        // Zero status words are skipped, so partitions without a status word print no line.
        if (!s) continue;
        std::snprintf(line, sizeof line, "  %-4s length %8u  code %3u  %s\n", PART_NAMES[i], length(s), code(s),
                      code(s) ? "FAILED" : "ok");
        out += line;
    }
    return out;
}

}  // namespace sim
