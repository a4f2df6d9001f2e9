// Bounded random test under the address and undefined-behaviour sanitizers: the multiplier search over tables
// of every length, sorted or not, with infinities and not-a-numbers among the ratios and as the target. Whatever
// the table, the search ends, reads no entry outside it and answers an entry of it (0 only for an empty one).
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>

#include "clock/clkcalc.h"
#include "clock/pll.h"

namespace {

constexpr int ROUNDS = 20000;

double any_ratio(std::mt19937& rng) {
    switch (rng() % 8) {
        case 0: return std::numeric_limits<double>::quiet_NaN();
        case 1: return std::numeric_limits<double>::infinity();
        case 2: return -std::numeric_limits<double>::infinity();
        default: return static_cast<double>(rng() % 200) / 4.0;
    }
}

TEST(PllSearchFuzz, EndsAndStaysInsideTheTable) {
    std::mt19937 rng(7);
    for (int round = 0; round < ROUNDS; ++round) {
        u32 count = rng() % 20;
        // Exactly the table's entries on the heap, so the sanitizer sees any read beside them.
        auto table = std::make_unique<pll_multiplier_entry[]>(count);
        bool sorted = rng() % 2;
        double r = 0;
        for (u32 i = 0; i < count; ++i) {
            r = sorted ? r + static_cast<double>(rng() % 8) / 2.0 : any_ratio(rng);
            table[i] = {r, static_cast<u32>(rng())};
        }
        double t = any_ratio(rng);
        u32 n = pll_search_multiplier(t, count, table.get());
        if (count == 0)
            EXPECT_EQ(n, 0u);
        else
            EXPECT_TRUE(n >= 1 && n <= count) << "entry " << n << " of " << count;
    }
}

}  // namespace
