// The geometry every layer shares: points, rectangles and matrices as plain
// arrays of doubles, and the painted form of a path. Everything from the
// interpreter's graphics state to the layout objects and the page records
// speaks in these types, so nothing converts between two spellings.
#pragma once

#include <array>
#include <utility>
#include <vector>

namespace tessera::utils {

using Point = std::array<double, 2>;   // (x, y)
using Rect = std::array<double, 4>;    // (x0, y0, x1, y1)
using Matrix = std::array<double, 6>;  // (a, b, c, d, e, f)

inline constexpr Matrix kMatrixIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

// A path segment as painted: its command character and its points.
using PathSegment = std::pair<char, std::vector<Point>>;
// A dash pattern and its phase.
using DashingStyle = std::pair<std::vector<double>, double>;

}  // namespace tessera::utils
