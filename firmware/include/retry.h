// retry: reads whose failure costs stored records are made again before they count as failed. A transfer error
// or a bit that reads flipped once must not retire a good NAND block (which shifts every partition grown over it)
// nor pass for a partition table that cannot be read (which is then built anew, without its entries).
#pragma once

#include "types.h"

// Tries of such a read in all: the NAND start-up scan's marker reads, and the reads of the partition table, meta
// block and log on the NAND or the card. Also the writes in all of the partition table and meta block into the
// last block of partition 1 left to them.
inline constexpr u32 READ_TRIES = 4;

// `read` (non-negative on success, a negative code on failure) made up to `tries` times in all, at least once,
// until it succeeds; the result of the last one made.
template <class Read>
[[nodiscard]] int read_tries(u32 tries, Read read) {
    int r = read();
    for (u32 t = 1; t < tries && r < 0; ++t) r = read();
    return r;
}
