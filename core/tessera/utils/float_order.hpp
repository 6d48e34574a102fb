// One order for doubles that may be NaN, for every sort and every float key.
//
// The IEEE less-than is no strict weak order once a NaN is present (NaN is
// "equal" to everything while numbers are not equal to each other), and
// handing such a comparator to std::sort is undefined behaviour. Here numbers
// compare as numbers (-0 equal to +0), every NaN equals every other NaN, and
// NaN sorts after every number. For NaN-free input it agrees with `<`, so a
// stable sort gives exactly the order the plain comparison would.
#pragma once

#include <bit>
#include <cmath>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tessera::utils {

// a before b: numbers ascending, NaN last.
inline bool total_less(double a, double b) noexcept {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// (a1, a2) before (b1, b2): the first members decide, the second ones only
// between equal first members.
inline bool total_less_pair(double a1, double a2, double b1, double b2) noexcept {
    if (total_less(a1, b1)) return true;
    if (total_less(b1, a1)) return false;
    return total_less(a2, b2);
}

// The equality of that order: numeric equality, NaN equal to NaN.
inline bool total_equal(double a, double b) noexcept { return a == b || (std::isnan(a) && std::isnan(b)); }

inline std::weak_ordering total_compare(double a, double b) noexcept {
    if (total_less(a, b)) return std::weak_ordering::less;
    if (total_less(b, a)) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

// A hash that agrees with `total_equal`: every NaN hashes as one quiet NaN
// and -0 as +0.
// The splitmix64 finaliser: neighbouring bit patterns land far apart.
inline std::uint64_t mix_bits(std::uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

inline std::size_t total_hash(double v) noexcept {
    if (std::isnan(v)) v = std::numeric_limits<double>::quiet_NaN();
    if (v == 0.0) v = 0.0;
    return static_cast<std::size_t>(mix_bits(std::bit_cast<std::uint64_t>(v)));
}

struct TotalLess {
    bool operator()(double a, double b) const noexcept { return total_less(a, b); }
};

struct TotalHash {
    std::size_t operator()(double v) const noexcept { return total_hash(v); }
};

// Minimum and maximum that pass over a NaN operand (the other one is the
// result) and take their operands in the order written: of two equal values
// such as -0.0 and +0.0 the minimum gives the second and the maximum the first.
// (std::fmin and std::fmax leave that choice to the platform, and boxes and
// sort keys depend on it to the bit.)
inline double min2(double x, double y) noexcept { return (x < y || std::isnan(y)) ? x : y; }
inline double max2(double x, double y) noexcept { return (x < y || std::isnan(x)) ? y : x; }

}  // namespace tessera::utils
