// Lenient reading of numbers out of PDF values: nothing instead of an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tessera/model/objects.hpp"

namespace tessera::model {

// An Int only.
std::optional<std::int64_t> safe_int(const PDFObject& o);
// An Int (as a float), a Real (NaN and infinities too), or a String whose
// UTF-8 text is wholly a decimal number that is not infinite.
std::optional<double> safe_float(const PDFObject& o);

std::optional<std::array<double, 3>> safe_float_triple(const PDFObject& a, const PDFObject& b, const PDFObject& c);
std::optional<std::array<double, 4>> safe_float_quadruple(const PDFObject& a, const PDFObject& b, const PDFObject& c,
                                                          const PDFObject& d);
inline std::optional<std::array<double, 3>> safe_rgb(const PDFObject& r, const PDFObject& g, const PDFObject& b) {
    return safe_float_triple(r, g, b);
}
inline std::optional<std::array<double, 4>> safe_cmyk(const PDFObject& c, const PDFObject& m, const PDFObject& y,
                                                      const PDFObject& k) {
    return safe_float_quadruple(c, m, y, k);
}
inline std::optional<std::array<double, 4>> safe_rect(const PDFObject& a, const PDFObject& b, const PDFObject& c,
                                                      const PDFObject& d) {
    return safe_float_quadruple(a, b, c, d);
}
std::optional<std::array<double, 6>> safe_matrix(const PDFObject& a, const PDFObject& b, const PDFObject& c,
                                                 const PDFObject& d, const PDFObject& e, const PDFObject& f);
// The first four items of an Array of at least four, read as safe_rect.
std::optional<std::array<double, 4>> safe_rect_list(const PDFObject& o);

}  // namespace tessera::model
