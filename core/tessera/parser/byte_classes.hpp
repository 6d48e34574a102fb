// The classes of bytes the object lexer and the content parser tell apart:
// white space, delimiters (white space and the bytes that end a name, number
// or keyword), hexadecimal and decimal digits, and the bytes a number may
// start with. One table for both.
#pragma once

#include <array>
#include <cstdint>

namespace tessera::parser {

enum ByteClass : std::uint8_t { kWhite = 1, kDelim = 2, kHex = 4, kDigit = 8, kNumStart = 16 };

// The ByteClass bits of each byte.
inline constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> c{};
    for (int b : {0x00, 0x09, 0x0A, 0x0C, 0x0D, 0x20}) c[b] = kWhite | kDelim;
    for (char b : {'%', '(', ')', '/', '<', '>', '[', ']', '{', '}'}) c[static_cast<std::uint8_t>(b)] |= kDelim;
    for (int b = '0'; b <= '9'; ++b) c[b] |= kHex | kDigit | kNumStart;
    for (int b = 'a'; b <= 'f'; ++b) c[b] |= kHex;
    for (int b = 'A'; b <= 'F'; ++b) c[b] |= kHex;
    for (char b : {'+', '-', '.'}) c[static_cast<std::uint8_t>(b)] |= kNumStart;
    return c;
}();

// The value of a hexadecimal digit (the caller has checked that it is one).
inline int hex_value(int c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

}  // namespace tessera::parser
