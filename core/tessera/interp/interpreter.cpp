#include "tessera/interp/interpreter.hpp"

namespace tessera::interp {

Matrix page_ctm(const Rect& box, std::int64_t rotate, double user_unit) {
    const double x0 = box[0], y0 = box[1], x1 = box[2], y1 = box[3];
    Matrix ctm;
    switch (rotate) {
        case 90: ctm = {0, -1, 1, 0, -y0, x1}; break;
        case 180: ctm = {-1, 0, 0, -1, x1, y1}; break;
        case 270: ctm = {0, 1, -1, 0, y1, -x0}; break;
        default: ctm = {1, 0, 0, 1, -x0, -y0}; break;
    }
    // The unit scales the axes; the translation stays as it is.
    if (user_unit != 1.0) {
        for (std::size_t i = 0; i < 4; ++i) ctm[i] *= user_unit;
    }
    return ctm;
}

}  // namespace tessera::interp
