// Number parsing shared by the core's lenient readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessera::utils {

// Reads `text` in full as a decimal floating-point number: an optional sign,
// digits with at most one decimal point (at least one digit on either side),
// an optional exponent (e or E, optional sign, digits); or inf, infinity, nan
// in any letter case with an optional sign. Anything else, white space
// included, gives nothing. Out-of-range values give an infinity or a zero of
// the right sign, as a correctly rounded parse would.
std::optional<double> parse_float_text(std::string_view text);

// A float truncated toward zero and saturated to the signed 32-bit range; NaN
// gives 0. Written out because the plain conversion is undefined out of range.
std::int32_t saturate_int32(double v);

}  // namespace tessera::utils
