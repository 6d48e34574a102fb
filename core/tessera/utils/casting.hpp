// Lenient reading of numbers out of PDF values: nothing instead of an error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "tessera/model/objects.hpp"

namespace tessera::utils {

// An Int only.
std::optional<std::int64_t> safe_int(const model::PDFObject& o);
// An Int (as a float), a Real (NaN and infinities too), or a String whose
// UTF-8 text is wholly a decimal number that is not infinite.
std::optional<double> safe_float(const model::PDFObject& o);

std::optional<std::array<double, 3>> safe_float_triple(const model::PDFObject& a, const model::PDFObject& b,
                                                        const model::PDFObject& c);
std::optional<std::array<double, 4>> safe_float_quadruple(const model::PDFObject& a, const model::PDFObject& b,
                                                          const model::PDFObject& c, const model::PDFObject& d);
inline std::optional<std::array<double, 3>> safe_rgb(const model::PDFObject& r, const model::PDFObject& g,
                                                     const model::PDFObject& b) {
    return safe_float_triple(r, g, b);
}
inline std::optional<std::array<double, 4>> safe_cmyk(const model::PDFObject& c, const model::PDFObject& m,
                                                      const model::PDFObject& y, const model::PDFObject& k) {
    return safe_float_quadruple(c, m, y, k);
}
inline std::optional<std::array<double, 4>> safe_rect(const model::PDFObject& a, const model::PDFObject& b,
                                                      const model::PDFObject& c, const model::PDFObject& d) {
    return safe_float_quadruple(a, b, c, d);
}
std::optional<std::array<double, 6>> safe_matrix(const model::PDFObject& a, const model::PDFObject& b,
                                                 const model::PDFObject& c, const model::PDFObject& d,
                                                 const model::PDFObject& e, const model::PDFObject& f);
// The first four items of an Array of at least four, read as safe_rect.
std::optional<std::array<double, 4>> safe_rect_list(const model::PDFObject& o);

}  // namespace tessera::utils
