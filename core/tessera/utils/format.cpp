/*
 * Turns doubles and strings into display text. Non-finite values become words; finite ones use the
 * shortest digits that read back to the same double, in fixed notation for format_plain and, for
 * format_debug, with a compact exponent at extreme magnitudes or a trailing .0 on whole numbers.
 * quoted walks UTF-8 by code point, escaping what would not print plainly.
 */
#include "tessera/utils/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "tessera/utils/text.hpp"

namespace tessera::utils {

namespace {

std::string non_finite(double v) {
    if (std::isnan(v)) return "NaN";
    return v < 0 ? "-inf" : "inf";
}

std::string shortest(double v, std::chars_format fmt) {
    char buf[400];  // fixed notation of DBL_MAX needs 309 digits
    // The error code is ignored: the buffer holds any finite double in either notation.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
    (void)ec;
    return std::string(buf, end);
}

}  // namespace

std::string format_plain(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    // No exponent and no forced point: 2.0 gives "2" and 1e20 gives twenty-one digits.
    return shortest(v, std::chars_format::fixed);
}

std::string format_debug(double v) {
    if (!std::isfinite(v)) return non_finite(v);
    double mag = std::fabs(v);
    // Zero stays in fixed notation. E.g. 1.5e16 comes back as 1.5e+16 and becomes 1.5e16; 1e-5
    // comes back as 1e-05 and becomes 1e-5.
    if (mag != 0.0 && (mag < 1e-4 || mag >= 1e16)) {
        // to_chars writes "1.5e+16" / "1e-05": drop the plus and the padding.
        std::string s = shortest(v, std::chars_format::scientific);
        std::size_t e = s.find('e');
        std::string mantissa = s.substr(0, e);
        std::string exponent = s.substr(e + 1);
        bool negative = exponent[0] == '-';
        std::size_t digits = exponent.find_first_not_of("+-0");
        std::string out =
            mantissa + "e" + (negative ? "-" : "") + (digits == std::string::npos ? "0" : exponent.substr(digits));
        return out;
    }
    std::string s = shortest(v, std::chars_format::fixed);
    // Whole numbers gain a point, so 2.0 prints as 2.0 rather than 2.
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string format_debug_tuple(std::span<const double> values) {
    std::string out = "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += format_debug(values[i]);
    }
    out += ")";
    return out;
}

namespace {

bool printable(UChar32 c) {
    if (c == ' ') return true;
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return false;
        default: return true;
    }
}

}  // namespace

std::string quoted(std::string_view utf8) {
    std::string out = "\"";
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    bool first = true;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // Malformed UTF-8 yields a negative value; it is written as U+FFFD, which prints as
        // itself.
        if (c < 0) c = 0xFFFD;
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                // A combining mark first in the string would attach to the opening quote, so it is
                // escaped there.
                if (printable(c) && !(first && u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND))) {
                    append_utf8(out, static_cast<char32_t>(c));
                } else {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                }
        }
        first = false;
    }
    out += "\"";
    return out;
}

}  // namespace tessera::utils
