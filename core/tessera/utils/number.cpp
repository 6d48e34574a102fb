/*
 * Parses a whole string as a double by first checking its grammar by hand and then letting
 * std::from_chars produce the correctly rounded value. While it checks the grammar it counts
 * digits, and when from_chars reports the value out of range, those counts decide between infinity
 * and zero. A separate helper clamps doubles into the int32 range.
 */
#include "tessera/utils/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace tessera::utils {

namespace {

// Only `a` is folded to lowercase, so `lower` must already be lowercase ASCII; bytes outside A to
// Z are compared as they are.
bool iequals(std::string_view a, std::string_view lower) {
    if (a.size() != lower.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<double> parse_float_text(std::string_view text) {
    bool negative = false;
    std::string_view body = text;
    // The sign comes off first, so the special words and from_chars see an unsigned body and the
    // sign is applied once at the end; a second sign, as in "+-1", leaves no digits and is
    // rejected.
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
        negative = body[0] == '-';
        body.remove_prefix(1);
    }
    if (iequals(body, "inf") || iequals(body, "infinity")) {
        double inf = std::numeric_limits<double>::infinity();
        return negative ? -inf : inf;
    }
    if (iequals(body, "nan")) {
        double nan = std::numeric_limits<double>::quiet_NaN();
        return negative ? -nan : nan;
    }

    // Validate the grammar by hand: from_chars is more permissive about the
    // special words and knows no leading '+'.
    std::size_t i = 0;
    // These counts serve only the overflow-or-underflow choice below; first_nonzero stays -1 when
    // every mantissa digit is zero.
    std::size_t int_digits = 0, frac_digits = 0;
    std::int64_t first_nonzero = -1;  // index among mantissa digits
    std::size_t digit_index = 0;
    while (i < body.size() && is_digit(body[i])) {
        if (first_nonzero < 0 && body[i] != '0') first_nonzero = static_cast<std::int64_t>(digit_index);
        ++i, ++int_digits, ++digit_index;
    }
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && is_digit(body[i])) {
            if (first_nonzero < 0 && body[i] != '0') first_nonzero = static_cast<std::int64_t>(digit_index);
            ++i, ++frac_digits, ++digit_index;
        }
    }
    if (int_digits + frac_digits == 0) return std::nullopt;
    std::int64_t exponent = 0;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        bool exp_negative = false;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
            exp_negative = body[i] == '-';
            ++i;
        }
        std::size_t exp_digits = 0;
        while (i < body.size() && is_digit(body[i])) {
            // Saturate: anything this large is already out of range.
            if (exponent < 1'000'000'000) exponent = exponent * 10 + (body[i] - '0');
            ++i, ++exp_digits;
        }
        if (exp_digits == 0) return std::nullopt;
        if (exp_negative) exponent = -exponent;
    }
    if (i != body.size()) return std::nullopt;

    double value = 0.0;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // from_chars leaves value untouched on result_out_of_range, so it is set here. "0.00012e-400"
    // has 1 integer digit, first non-zero digit at index 4 and exponent -400: magnitude -403, so
    // 0. "12e400" gives 402, so infinity.
    if (ec == std::errc::result_out_of_range) {
        // Decimal position of the leading significant digit decides overflow
        // against underflow.
        std::int64_t magnitude = static_cast<std::int64_t>(int_digits) - first_nonzero + exponent;
        value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    } else if (ec != std::errc() || ptr != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

std::int32_t saturate_int32(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    // Written as a difference because the literal 2147483648 is too large for int.
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(v);  // in range: truncates toward zero
}

}  // namespace tessera::utils
