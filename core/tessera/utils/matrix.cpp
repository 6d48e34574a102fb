/*
 * Composes, moves and applies six-number affine matrices, and maps rectangles to the bounding box
 * of their mapped corners. Each function builds and returns a new array from its const inputs, so
 * no state is shared and nothing is changed in place.
 */
#include "tessera/utils/matrix.hpp"

#include <cmath>

#include "tessera/utils/float_order.hpp"

namespace tessera::utils {

Matrix mult_matrix(const Matrix& m1, const Matrix& m0) {
    const auto [a1, b1, c1, d1, e1, f1] = m1;
    const auto [a0, b0, c0, d0, e0, f0] = m0;
    // Putting m1's image of (x, y) into m0 gives each entry: the new a is a0 a1 + c0 b1, and the
    // new (e, f) is m0 applied to the point (e1, f1).
    return {
        std::fma(a0, a1, c0 * b1), std::fma(b0, a1, d0 * b1),      std::fma(a0, c1, c0 * d1),
        std::fma(b0, c1, d0 * d1), std::fma(a0, e1, c0 * f1) + e0, std::fma(b0, e1, d0 * f1) + f0,
    };
}

Matrix translate_matrix(const Matrix& m, const Point& v) {
    const auto [a, b, c, d, e, f] = m;
    const auto [x, y] = v;
    // Only e and f change: they become m applied to v, so m = (2, 0, 0, 2, 0, 0) with v = (3, 4)
    // gives e = 6, f = 8.
    return {a, b, c, d, std::fma(x, a, c * y) + e, std::fma(x, b, d * y) + f};
}

Point apply_matrix_pt(const Matrix& m, const Point& v) {
    const auto [a, b, c, d, e, f] = m;
    const auto [x, y] = v;
    return {std::fma(a, x, c * y) + e, std::fma(b, x, d * y) + f};
}

Rect apply_matrix_rect(const Matrix& m, const Rect& r) {
    const auto [x0, y0, x1, y1] = r;
    // All four corners are mapped because a rotation or shear can send any of them to an extreme:
    // the quarter turn (0, 1, -1, 0, 0, 0) maps the rect (0, 0, 2, 1) to the box (-1, 0, 0, 2).
    const Point corners[] = {
        apply_matrix_pt(m, {x0, y0}),
        apply_matrix_pt(m, {x0, y1}),
        apply_matrix_pt(m, {x1, y0}),
        apply_matrix_pt(m, {x1, y1}),
    };
    // A number wins over a NaN; between equal values (such as 0 and -0) the
    // later corner wins.
    Rect out{corners[0][0], corners[0][1], corners[0][0], corners[0][1]};
    for (std::size_t i = 1; i < 4; ++i) {
        out[0] = min2(out[0], corners[i][0]);
        out[1] = min2(out[1], corners[i][1]);
        out[2] = max2(corners[i][0], out[2]);
        out[3] = max2(corners[i][1], out[3]);
    }
    return out;
}

}  // namespace tessera::utils
