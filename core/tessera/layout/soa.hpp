// Rectangles laid out in two-wide lanes for a branch-free overlap scan: left
// and bottom edges as they are, right and top edges negated, so that each of
// the four strict tests is a "less than". The reference scan of the box pass.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessera::layout {

struct RectSoA {
    using Lane = std::array<double, 2>;
    std::vector<Lane> x0, y0, x1, y1;  // x1 and y1 negated
    std::size_t len = 0;

    static RectSoA from_bboxes(std::span<const std::array<double, 4>> bboxes);
    // Indexes k (ascending) with x0 < q.x1, x1 > q.x0, y0 < q.y1, y1 > q.y0:
    // strict, so touching does not count and a NaN edge fails.
    std::vector<std::uint32_t> overlap_simd(const std::array<double, 4>& q) const;
};

}  // namespace tessera::layout
