// Cache maintenance on the emulated board. The board models no cache, so these tests look at what the code
// asks of the core: every CP15 operation a routine issues, with its operand.
#include <gtest/gtest.h>

#include "tests/support/firmware.h"

using namespace sim;

namespace {

// One CP15 operation as the core saw it, compared on all four fields, so a wrong operand address
// fails as surely as a wrong operation.
struct Op {
    u32 crn, crm, opc2, value;
    bool operator==(const Op& o) const {
        return crn == o.crn && crm == o.crm && opc2 == o.opc2 && value == o.value;
    }
};

// Lets gtest print a mismatching operation readably, as c7,c10,1 with its value in hex.
std::ostream& operator<<(std::ostream& o, const Op& op) {
    return o << "c" << op.crn << ",c" << op.crm << "," << op.opc2 << " 0x" << std::hex << op.value << std::dec;
}

constexpr Op CLEAN{7, 10, 1, 0}, CLEAN_INV{7, 14, 1, 0}, INV_D{7, 6, 1, 0}, INV_I{7, 5, 1, 0};
constexpr Op DRAIN{7, 10, 4, 0}, WHOLE_CLEAN{7, 10, 0, 0}, WHOLE_CLEAN_INV{7, 14, 0, 0};
// Because BUF is line aligned, lines() starting at BUF lists exactly the line addresses a routine
// must produce.
constexpr u32 BUF = SCRATCH_BASE + 0x1000;  // a line boundary

Op at(Op op, u32 addr) { return {op.crn, op.crm, op.opc2, addr}; }

// For each of n 32-byte lines from from, appends the given operations in order with that line's
// address as operand; with two operations per line they alternate line by line.
std::vector<Op> lines(std::initializer_list<Op> per_line, u32 from, u32 n) {
    std::vector<Op> v;
    for (u32 i = 0; i < n; ++i)
        for (Op op : per_line) v.push_back(at(op, from + 32 * i));
    return v;
}

// Takes a by value so it can be appended to and returned without changing the caller's list.
std::vector<Op> operator+(std::vector<Op> a, const std::vector<Op>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// CP15 operations issued by one call.
std::vector<Op> ops_of(Board& b, const char* fn, std::initializer_list<u32> args) {
    // Clearing first keeps only this call's operations; without it the list would also hold those
    // of earlier calls.
    b.clear_cp15_ops();
    b.call(fn, args);
    std::vector<Op> v;
    for (const auto& o : b.cp15_ops()) v.push_back({o.crn, o.crm, o.opc2, o.value});
    return v;
}

struct RangeCase {
    const char* fn;
    u32 offset, len;
    std::vector<Op> ops;
};

class CacheRange : public testing::TestWithParam<RangeCase> {};

TEST_P(CacheRange, Lines) {
    const RangeCase& c = GetParam();
    auto b = test::booted_board();
    b->trace_cp15(IMAGE_BASE, b->symbol("__END_FIRMWARE_IMAGE__"));
    std::vector<Op> got = ops_of(*b, c.fn, {BUF + c.offset, c.len});
    ASSERT_EQ(got.size(), c.ops.size()) << c.fn << "(+" << c.offset << ", " << c.len << ")";
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], c.ops[i]) << c.fn << "(+" << c.offset << ", " << c.len << ") operation " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Ranges, CacheRange,
    testing::Values(
        RangeCase{"clean_d_cache", 4, 4, lines({CLEAN}, BUF, 1) + std::vector<Op>{DRAIN}},
        RangeCase{"clean_d_cache", 0, 0, lines({CLEAN}, BUF, 1) + std::vector<Op>{DRAIN}},
        RangeCase{"clean_flush_d_cache", 31, 2, lines({CLEAN_INV}, BUF, 2) + std::vector<Op>{DRAIN}},
        RangeCase{"clean_d_cache", 0, 0xffff, lines({CLEAN}, BUF, 2048) + std::vector<Op>{DRAIN}},
        RangeCase{"clean_d_cache", 2, 0xffff, lines({CLEAN}, BUF, 2049) + std::vector<Op>{DRAIN}},
        RangeCase{"clean_d_cache", 0, 0x10000, {WHOLE_CLEAN, DRAIN}},
        RangeCase{"clean_flush_d_cache", 5, 0x200000, {WHOLE_CLEAN_INV, DRAIN}},
        RangeCase{"flush_d_cache", 0, 512, lines({INV_D}, BUF, 16)},
        RangeCase{"flush_d_cache", 0, 0, {}},
        RangeCase{"clean_d_cache_region", 0, 0, lines({CLEAN}, BUF, 1)},
        RangeCase{"clean_d_cache_region", 0, 0x10000, lines({CLEAN}, BUF, 2048)},
        RangeCase{"clean_flush_d_cache_region", 16, 32, lines({CLEAN_INV}, BUF, 2)},
        RangeCase{"clean_flush_all_cache_region", 8, 40, lines({CLEAN_INV, INV_I}, BUF, 2)},
        RangeCase{"flush_d_cache_region", 0, 96, lines({INV_D}, BUF, 3)},
        RangeCase{"flush_i_cache_region", 0, 64, lines({INV_I}, BUF, 2)},
        RangeCase{"flush_all_cache_region", 0, 64, lines({INV_I, INV_D}, BUF, 2)}),
    [](const auto& info) {
        // Names such as clean_d_cache_at4_len4; each routine, offset and length combination occurs
        // once, since gtest needs unique names.
        return std::string(info.param.fn) + "_at" + std::to_string(info.param.offset) + "_len" +
               std::to_string(info.param.len);
    });

TEST(CacheWhole, PrimitivesIssueOneOperationEach) {
    auto b = test::booted_board();
    b->trace_cp15(IMAGE_BASE, b->symbol("__END_FIRMWARE_IMAGE__"));
    EXPECT_EQ(ops_of(*b, "_clean_d_cache", {}), (std::vector<Op>{WHOLE_CLEAN}));
    EXPECT_EQ(ops_of(*b, "_clean_flush_d_cache", {}), (std::vector<Op>{WHOLE_CLEAN_INV}));
    EXPECT_EQ(ops_of(*b, "_flush_d_cache", {}), (std::vector<Op>{{7, 6, 0, 0}}));
    EXPECT_EQ(ops_of(*b, "_flush_i_cache", {}), (std::vector<Op>{{7, 5, 0, 0}}));
    EXPECT_EQ(ops_of(*b, "_clean_flush_all_cache", {}), (std::vector<Op>{WHOLE_CLEAN_INV, {7, 5, 0, 0}}));
    EXPECT_EQ(ops_of(*b, "_drain_write_buffer", {}), (std::vector<Op>{DRAIN}));
    EXPECT_EQ(ops_of(*b, "drain_write_buffer", {}), (std::vector<Op>{DRAIN}));

    // Read directly from the emulated core, to check that each disable clears exactly its bits and
    // that the enables restore the value.
    u32 sctlr = b->cpu().cp15(1, 0, 0, 0);
    b->call("_disable_dcache");
    EXPECT_EQ(b->cpu().cp15(1, 0, 0, 0), sctlr & ~0xcu);
    // The data cache is enabled again first, so the instruction-cache check sees only that one
    // change.
    b->call("_enable_dcache");
    b->call("_disable_icache");
    EXPECT_EQ(b->cpu().cp15(1, 0, 0, 0), sctlr & ~0x1000u);
    b->call("_enable_icache");
    EXPECT_EQ(b->cpu().cp15(1, 0, 0, 0), sctlr);
}

TEST(CacheLock, FillsAndLocksOneFreeWayAtATime) {
    auto b = test::booted_board();
    b->trace_cp15(IMAGE_BASE, b->symbol("__END_FIRMWARE_IMAGE__"));
    // Starts from the state unlock_i_cache_ways(0) leaves, so the three ways below are taken in
    // order.
    b->call("unlock_i_cache_ways", {0});
    const Op LOCKDOWN{9, 0, 1, 0};
    const Op PREFETCH{7, 13, 1, 0};
    struct {
        u32 fill, locked;
        int result;
    } ways[] = {{0xfffffffe, 0xfffffff1, 1}, {0xfffffffd, 0xfffffff3, 2}, {0xfffffffb, 0xfffffff7, 4}};
    for (auto& w : ways) {
        b->clear_cp15_ops();
        EXPECT_EQ(static_cast<int>(b->call("lock_i_cache_region", {BUF, 4096})), w.result);
        std::vector<Op> want = std::vector<Op>{at(LOCKDOWN, w.fill)} + lines({PREFETCH}, BUF, 128) +
                               std::vector<Op>{at(LOCKDOWN, w.locked)};
        std::vector<Op> got;
        for (const auto& o : b->cp15_ops()) got.push_back({o.crn, o.crm, o.opc2, o.value});
        EXPECT_EQ(got, want) << "way " << w.result;
    }
    // After three ways the call writes nothing and returns 8.
    EXPECT_EQ(ops_of(*b, "lock_i_cache_region", {BUF, 32}), std::vector<Op>{}) << "no way left: nothing written";
    EXPECT_EQ(b->call("lock_i_cache_region", {BUF, 32}), 8u);
    EXPECT_EQ(ops_of(*b, "unlock_i_cache_ways", {0x12}), (std::vector<Op>{at(LOCKDOWN, 2)}));
    EXPECT_EQ(static_cast<int>(b->call("lock_i_cache_region", {BUF, 4097})), -1) << "129 lines";
    // 4080 bytes from BUF+16 end at BUF+4096, so they still span 128 lines, unlike the 129 of the
    // call before.
    EXPECT_EQ(static_cast<int>(b->call("lock_i_cache_region", {BUF + 16, 4080})), 1) << "128 lines from mid-line";
}

}  // namespace
