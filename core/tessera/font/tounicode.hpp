// The ToUnicode reader: a scan of a font's decoded ToUnicode stream, token by
// token whatever the line breaks, for bfchar, bfrange, cidchar and cidrange
// blocks, up to the map's endcmap (a producer may leave more after it). A
// string's blanks and line breaks are passed over. Nothing else of the CMap
// language is read (codespaces, usecmap, names), comments are skipped, and
// nothing is reported: what cannot be read is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tessera/font/unicode_map.hpp"

namespace tessera::font {

// The map of a ToUnicode stream (attributes empty, horizontal). Entries are
// taken in the order the stream holds them, whatever their kind: where two
// say what one code maps to, the later one wins (a bfrange over earlier
// single entries, a single entry over part of an earlier bfrange). A
// destination longer than limits::kMaxToUnicodeTextUnits UTF-16 units is
// refused. A stream with nothing recognised gives an empty map.
UnicodeMap parse_tounicode_cmap(ByteView data);

// The "<...>" tokens of a text, brackets included; a "<" without a later ">"
// ends the scan.
std::vector<std::string_view> extract_hex_sequences(std::string_view line);
// The token without its leading "<"s and trailing ">"s as a hexadecimal
// number (an optional "+"); none when empty, malformed or above 0xFFFFFFFF.
std::optional<std::uint32_t> parse_hex_value(std::string_view token);
// The token without brackets as pairs of hexadecimal digits; none for an odd
// count or a pair that is not two digits; "<>" is the empty string.
std::optional<Bytes> parse_hex_bytes(std::string_view token);

}  // namespace tessera::font
