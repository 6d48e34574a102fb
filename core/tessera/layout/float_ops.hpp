// Floating-point rules of the layout analysis. Coordinates come straight from
// the file, so NaN and infinities must flow through every step without
// undefined behaviour and with one fixed outcome.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tessera/utils/float_order.hpp"

namespace tessera::layout {

// The largest finite double: the empty accumulating box is (+kMax, +kMax,
// -kMax, -kMax).
inline constexpr double kMax = std::numeric_limits<double>::max();

using utils::max2;
using utils::min2;

// Key whose signed order is the IEEE 754 total order of the doubles:
// -NaN < -inf < negatives < -0.0 < +0.0 < positives < +inf < +NaN.
inline std::int64_t f64_total_key(double x) {
    auto k = std::bit_cast<std::int64_t>(x);
    if (k < 0) k ^= 0x7FFFFFFFFFFFFFFF;
    return k;
}

// x truncated toward zero, saturating at the ends of int64; NaN gives 0.
inline std::int64_t trunc_i64_saturating(double x) {
    if (std::isnan(x)) return 0;
    // 2^63 is exact as a double; everything below it truncates into range.
    if (x >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (x < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(x);
}

// x clamped into [0, hi] and truncated; NaN gives 0.
inline std::uint32_t clamp_to_u32(double x, std::uint32_t hi) {
    if (!(x > 0.0)) return 0;
    if (x >= static_cast<double>(hi)) return hi;
    return static_cast<std::uint32_t>(x);
}

}  // namespace tessera::layout
