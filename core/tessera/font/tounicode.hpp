// The ToUnicode reader: a line-oriented scan of a font's decoded ToUnicode
// stream for bfchar, bfrange, cidchar and cidrange blocks. Nothing else of the
// CMap language is read (codespaces, usecmap, names, comments), and nothing is
// reported: what cannot be read is skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/font/unicode_map.hpp"

namespace tessera::font {

// The map of a ToUnicode stream (attributes empty, horizontal). Four passes
// over the text, in this order and into the same map: bfchar, bfrange,
// cidchar, cidrange. A stream with nothing recognised gives an empty map.
UnicodeMap parse_tounicode_cmap(ByteView data);

// The line's "<...>" tokens, brackets included; a "<" without a later ">"
// ends the scan.
std::vector<std::string_view> extract_hex_sequences(std::string_view line);
// The token without its leading "<"s and trailing ">"s as a hexadecimal
// number (an optional "+"); none when empty, malformed or above 0xFFFFFFFF.
std::optional<std::uint32_t> parse_hex_value(std::string_view token);
// The token without brackets as pairs of hexadecimal digits; none for an odd
// count or a pair that is not two digits; "<>" is the empty string.
std::optional<Bytes> parse_hex_bytes(std::string_view token);

// One pass each over the whole text.
void parse_bfchar_blocks(std::string_view text, UnicodeMap& map);
void parse_bfrange_blocks(std::string_view text, UnicodeMap& map);
void parse_cidchar_blocks(std::string_view text, UnicodeMap& map);
void parse_cidrange_blocks(std::string_view text, UnicodeMap& map);

// "<lo> <hi> <dest>" adds an unexpanded range; "<lo> <hi> [<d0> <d1> ...]"
// gives the listed destinations to lo, lo+1, ... up to hi.
void parse_bfrange_line(std::string_view line, UnicodeMap& map);
// "<code> value": the code and the decimal value after the last ">".
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cidchar_line(std::string_view line);
// "<lo> <hi> value": lo+k maps to the character value+k. `budget` is how many
// codes cidrange lines may still visit in this stream; it is decreased, and a
// line is cut short when it runs out.
void parse_cidrange_line(std::string_view line, UnicodeMap& map, std::size_t& budget);

}  // namespace tessera::font
