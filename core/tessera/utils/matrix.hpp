// Six-number transformation matrices (a, b, c, d, e, f): a point (x, y) maps
// to (a x + c y + e, b x + d y + f). Each sum of two products is one fused
// multiply-add, so results are exact to the bit across platforms.
#pragma once

#include "tessera/utils/geometry.hpp"

namespace tessera::utils {

// m1 applied first, then m0.
Matrix mult_matrix(const Matrix& m1, const Matrix& m0);
// m moved by v in its own coordinates.
Matrix translate_matrix(const Matrix& m, const Point& v);
Point apply_matrix_pt(const Matrix& m, const Point& v);
// Bounding box of the four mapped corners; NaN coordinates lose to numbers.
Rect apply_matrix_rect(const Matrix& m, const Rect& r);

}  // namespace tessera::utils
