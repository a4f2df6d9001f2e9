// arith: integer division and double conversion with one defined result everywhere. The target's runtime and
// C++ disagree on both (the runtime's unsigned division by zero returns all ones, a host traps; an out-of-range
// double to u32 conversion is undefined in C++), so code that must give the hardware's documented result for
// these cases goes through these two helpers, on the target and in host tests alike.
#pragma once

#include "types.h"

// a / b truncated; a division by zero gives 0.
constexpr u32 udiv0(u32 a, u32 b) { return b ? a / b : 0; }
constexpr u64 udiv0_64(u64 a, u64 b) { return b ? a / b : 0; }

// x truncated toward zero into a u32, saturating: not-a-number and negative values give 0, values of 2^32 or
// more (infinity included) give 0xffffffff.
constexpr u32 double_to_u32(double x) {
    if (!(x > 0.0)) return 0;
    if (x >= 4294967296.0) return 0xffffffffu;
    return static_cast<u32>(x);
}

// x truncated toward zero into an s64, saturating: not-a-number gives 0, values beyond the range its nearest end.
constexpr s64 double_to_s64(double x) {
    if (x != x) return 0;
    if (x >= 9223372036854775808.0) return INT64_MAX;
    if (x < -9223372036854775808.0) return INT64_MIN;
    return static_cast<s64>(x);
}
