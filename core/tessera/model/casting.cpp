/*
 * Reads numbers out of PDF values without throwing: a value of the wrong kind, or text that
 * doesn't read as a number, gives an empty optional. The colour, rectangle and matrix readers all
 * go through one template, which reads each value with safe_float.
 */
#include "tessera/model/casting.hpp"

#include <cmath>
#include <string_view>

#include "tessera/utils/number.hpp"

namespace tessera::model {

namespace {

// All or nothing: with N = 4 and a Name as the third value, the loop stops there and returns
// nothing, not the two numbers already read.
template <std::size_t N>
std::optional<std::array<double, N>> safe_floats(const std::array<const PDFObject*, N>& objs) {
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        auto v = safe_float(*objs[i]);
        if (!v) return std::nullopt;
        out[i] = *v;
    }
    return out;
}

}  // namespace

std::optional<std::int64_t> safe_int(const PDFObject& o) {
    // A Real is not truncated: 3.0 stored as a Real gives nothing.
    if (const auto* i = o.if_int()) return *i;
    return std::nullopt;
}

std::optional<double> safe_float(const PDFObject& o) {
    if (auto v = o.if_number()) return v;
    if (const auto* s = o.if_string()) {
        // The number grammar is pure ASCII, so bytes that are not UTF-8 never
        // parse and need no separate check.
        std::string_view text(reinterpret_cast<const char*>(s->data()), s->size());
        auto v = utils::parse_float_text(text);
        // Text that parses but overflows to infinity is refused; an Int or Real took the earlier
        // branch and is returned as it is.
        if (!v || std::isinf(*v)) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<std::array<double, 3>> safe_float_triple(const PDFObject& a, const PDFObject& b, const PDFObject& c) {
    return safe_floats<3>({&a, &b, &c});
}

std::optional<std::array<double, 4>> safe_float_quadruple(const PDFObject& a, const PDFObject& b, const PDFObject& c,
                                                          const PDFObject& d) {
    return safe_floats<4>({&a, &b, &c, &d});
}

std::optional<std::array<double, 6>> safe_matrix(const PDFObject& a, const PDFObject& b, const PDFObject& c,
                                                 const PDFObject& d, const PDFObject& e, const PDFObject& f) {
    return safe_floats<6>({&a, &b, &c, &d, &e, &f});
}

std::optional<std::array<double, 4>> safe_rect_list(const PDFObject& o) {
    const auto* arr = o.if_array();
    // Items past the fourth are ignored: [0 0 612 792 1] gives 0, 0, 612, 792, while three items
    // give nothing.
    if (arr == nullptr || arr->size() < 4) return std::nullopt;
    return safe_float_quadruple((*arr)[0], (*arr)[1], (*arr)[2], (*arr)[3]);
}

}  // namespace tessera::model
