// Text helpers: PDF text strings, display shortening, markup escaping and
// number formatting for labels and boxes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessera::utils {

// The Unicode White_Space characters (tab to carriage return, space, NEL,
// no-break and other spaces, line and paragraph separators).
bool is_unicode_space(char32_t c);

// UTF-8 text without Unicode white space at either end; ill-formed bytes
// are never taken for space.
std::string_view trim_unicode_space(std::string_view s);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::span<const std::uint8_t> bytes);

// The code point of the UTF-8 sequence starting at s[i] (i < s.size()) and
// its length in `len`; U+FFFD of length 1 where the text is not well formed.
char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t& len);

// Appends the UTF-8 form of a code point.
void append_utf8(std::string& out, char32_t cp);

// The PDFDocEncoding table: the code point each byte stands for (0 where the
// encoding leaves a byte undefined).
const std::array<char32_t, 256>& pdf_doc_encoding();

// A PDF text string as UTF-8: UTF-16BE after a FE FF mark (a lone last byte
// dropped, unpaired surrogates as U+FFFD), PDFDocEncoding byte by byte
// otherwise (one character per byte).
std::string decode_text(std::span<const std::uint8_t> bytes);

// At most `size` characters: the first `size` when size < 7, else the text
// itself when it fits, else first k + " ... " + last k with k = (size-5)/2.
// Counts Unicode scalar values of the UTF-8 text.
std::string shorten_str(std::string_view text, std::size_t size);

// The text without U+0000 characters.
std::string make_compat_str(std::string_view text);

// Equal but for the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Bijective base 26 in lowercase letters: 1 a, 26 z, 27 aa. Throws PdfError
// InvalidArgument "value must be positive" for 0.
std::string format_int_alpha(std::uint32_t value);

// Lowercase roman numerals for 1..3999. Throws PdfError InvalidArgument
// "value must be in range 1..4000" otherwise.
std::string format_int_roman(std::uint32_t value);

// Escapes & < > " ' for HTML and XML. Returns `text` itself (no copy) when
// nothing needs escaping: the view then points into `text`, and `storage`
// is left alone; otherwise the escaped text is built in `storage`.
std::string_view enc(std::string_view text, std::string& storage);
std::string enc(std::string_view text);

// v with exactly three decimals, rounded half to even from the exact binary
// value, never with an exponent; NaN, inf and -inf written as such.
void append_fixed3(std::string& out, double v);

// "x0,y0,x1,y1" with three decimals each, rounded half to even from the exact
// binary value; NaN, inf and -inf written as such, -0.000 kept.
std::string bbox2str(double x0, double y0, double x1, double y1);

}  // namespace tessera::utils
