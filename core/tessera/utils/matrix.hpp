// Six-number transformation matrices (a, b, c, d, e, f): a point (x, y) maps
// to (a x + c y + e, b x + d y + f). Each sum of two products is one fused
// multiply-add, so results are exact to the bit across platforms.
#pragma once

#include <array>

namespace tessera::utils {

using Matrix = std::array<double, 6>;
using Point = std::array<double, 2>;
using Rect = std::array<double, 4>;

inline constexpr Matrix kMatrixIdentity{1.0, 0.0, 0.0, 1.0, 0.0, 0.0};

// m1 applied first, then m0.
Matrix mult_matrix(const Matrix& m1, const Matrix& m0);
// m moved by v in its own coordinates.
Matrix translate_matrix(const Matrix& m, const Point& v);
Point apply_matrix_pt(const Matrix& m, const Point& v);
// Bounding box of the four mapped corners; NaN coordinates lose to numbers.
Rect apply_matrix_rect(const Matrix& m, const Rect& r);

}  // namespace tessera::utils
