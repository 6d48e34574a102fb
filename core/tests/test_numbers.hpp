// Numbers the tests of geometry share: the quiet NaN that every edge test
// feeds where a coordinate may be missing.
#pragma once

#include <limits>

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
