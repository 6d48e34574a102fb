/*
 * Copies boxes into paired lanes and scans them with four strict comparisons per slot, reporting
 * in ascending order the indexes of boxes that overlap the query.
 */
#include "tessera/layout/soa.hpp"

namespace tessera::layout {

RectSoA RectSoA::from_bboxes(std::span<const std::array<double, 4>> bboxes) {
    RectSoA s;
    s.len = bboxes.size();
    // An odd count leaves one padding slot of zeros, which the scan skips by checking k < len.
    std::size_t pairs = (s.len + 1) / 2;
    s.x0.assign(pairs, {0.0, 0.0});
    s.y0.assign(pairs, {0.0, 0.0});
    s.x1.assign(pairs, {0.0, 0.0});
    s.y1.assign(pairs, {0.0, 0.0});
    for (std::size_t k = 0; k < s.len; ++k) {
        s.x0[k / 2][k % 2] = bboxes[k][0];
        s.y0[k / 2][k % 2] = bboxes[k][1];
        s.x1[k / 2][k % 2] = -bboxes[k][2];
        s.y1[k / 2][k % 2] = -bboxes[k][3];
    }
    return s;
}

std::vector<std::uint32_t> RectSoA::overlap_simd(const std::array<double, 4>& q) const {
    std::vector<std::uint32_t> out;
    const double qx1 = q[2], qy1 = q[3], nqx0 = -q[0], nqy0 = -q[1];
    for (std::size_t p = 0; p < x0.size(); ++p) {
        for (std::size_t s = 0; s < 2; ++s) {
            // -x1 < -q.x0 is x1 > q.x0; the same for the top edge.
            bool hit = (x0[p][s] < qx1) & (x1[p][s] < nqx0) & (y0[p][s] < qy1) & (y1[p][s] < nqy0);
            std::size_t k = p * 2 + s;
            if (hit && k < len) out.push_back(static_cast<std::uint32_t>(k));
        }
    }
    return out;
}

}  // namespace tessera::layout
