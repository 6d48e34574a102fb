// Glyph names to Unicode text: the Adobe Glyph List (table version 2.0) and
// the naming rules on top of it (a suffix after "." is dropped, "_" joins the
// glyphs of a ligature, uniXXXX[XXXX...] and uXXXX[XX] name code points).
#pragma once

#include "tessera/utils/text.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessera::font {

// Lets the glyph map be searched with a string_view without building a string.
struct GlyphNameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

using GlyphMap = std::unordered_map<std::string, char32_t, GlyphNameHash, std::equal_to<>>;

// The glyph list as stored in the program: one "name;XXXX[ XXXX...]" entry a
// line, "#" comment lines.
std::string_view glyph_list_text();

// GLYPH_TO_CHAR: every entry of the glyph list whose value is one code point
// (4200 of them; the 81 entries of several code points are left out). Built
// once, on first use, thread-safely; never changed afterwards.
const GlyphMap& glyphname2unicode();

// The Unicode text (UTF-8) of a glyph name. A component the Adobe list
// lacks is looked up in TeX's glyph-name list (texglyphlist.txt). Throws PdfError UnknownGlyph
// (carrying the name or the component that failed; the empty text for an
// empty name or one that begins with ".") or InvalidUnicode (a uXXXX[XX]
// value that is a surrogate or above 10FFFF).
std::string name2unicode(std::string_view name);

// As name2unicode, without the exception: nullopt where it would throw.
// For callers that skip unknown glyphs, as encodings do.
std::optional<std::string> try_name2unicode(std::string_view name);

// UTF-8 output of code points, shared with the rest of the core.
using utils::append_utf8;

}  // namespace tessera::font
