// The geometry every layer shares: points, rectangles and matrices as plain
// arrays of doubles, and the painted form of a path. Everything from the
// interpreter's graphics state to the layout objects and the page records
// speaks in these types, so nothing converts between two spellings.
#pragma once

#include <array>
#include <memory>
#include <utility>
#include <vector>

namespace tessera::utils {

using Point = std::array<double, 2>;   // (x, y)
using Rect = std::array<double, 4>;    // (x0, y0, x1, y1)
using Matrix = std::array<double, 6>;  // (a, b, c, d, e, f)

inline constexpr Matrix kMatrixIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

// A path segment as painted: its command character and its points.
using PathSegment = std::pair<char, std::vector<Point>>;
// A dash pattern and its phase. The pattern is shared and never changed:
// the graphics state that set it, every path painted under it and the items
// made of those hold one array, however long it is and however many paths
// there are.
class DashingStyle {
public:
    DashingStyle() = default;
    DashingStyle(std::vector<double> pattern, double phase)
        : pattern_(std::make_shared<const std::vector<double>>(std::move(pattern))), phase_(phase) {}

    const std::vector<double>& pattern() const {
        static const std::vector<double> kNone;
        return pattern_ ? *pattern_ : kNone;
    }
    double phase() const { return phase_; }
    // The array copies of this style share (null for a default style); two
    // styles with one array hold equal patterns.
    const std::vector<double>* shared_pattern() const { return pattern_.get(); }

    // Patterns and phases equal as numbers.
    friend bool operator==(const DashingStyle& a, const DashingStyle& b) {
        return a.phase_ == b.phase_ && a.pattern() == b.pattern();
    }

private:
    std::shared_ptr<const std::vector<double>> pattern_;
    double phase_ = 0.0;
};

}  // namespace tessera::utils
