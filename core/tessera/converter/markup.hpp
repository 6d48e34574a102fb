// Pieces shared by the markup converters (HTML, hOCR, XML).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessera::converter {

// The text without anything an XML document may not hold: the control
// characters U+0000..U+0008, U+000B, U+000C and U+000E..U+001F (tab, line
// feed and carriage return stay), the noncharacters U+FFFE and U+FFFF, and
// bytes that are not well-formed UTF-8. Everything else is kept as it is.
std::string strip_control(std::string_view text);

// Appends the decimal form of an integer.
void append_int(std::string& out, std::int64_t v);

}  // namespace tessera::converter
