// Number and quoted-text forms shared by repr texts and the tag writer.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tessera::utils {

// Shortest digits that read back as the same double, positional, never an
// exponent, no fractional part when integral: 2.0 -> "2", 1e16 -> "1" and 16
// zeros, -0.0 -> "-0". Non-finite: "NaN", "inf", "-inf".
std::string format_plain(double v);

// The same digits, but an integral value keeps ".0" and a non-zero magnitude
// below 1e-4 or at least 1e16 is written with an exponent without "+" or
// leading zeros: 612.0, 1e-5, 1.5e16.
std::string format_debug(double v);

// "(a, b, c)" with each element in the debug form.
std::string format_debug_tuple(std::span<const double> values);

inline const char* format_flag(bool v) { return v ? "true" : "false"; }

// The text between double quotes with \\, \", \t, \r, \n and \0 escaped, and
// \u{hex} for other characters that are not printable (controls, format
// characters, separators other than the space, unassigned and private-use
// code points, and a combining mark at the very start). Invalid UTF-8 bytes
// appear as U+FFFD.
std::string quoted(std::string_view utf8);

}  // namespace tessera::utils
