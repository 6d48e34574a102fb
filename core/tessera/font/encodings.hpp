// The one-byte encodings of simple fonts: the Latin character table with its
// four base encodings (Standard, MacRoman, WinAnsi, PDFDoc), Differences on
// top of a base, and building a font's code-to-text map from its /Encoding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessera/model/objects.hpp"

namespace tessera::font {

// The base encodings, in the column order of the Latin table.
enum class BaseEncoding : std::uint8_t { Standard, MacRoman, WinAnsi, PDFDoc };

inline constexpr std::size_t kBaseEncodingCount = 4;

// One glyph of the Latin character set and its code in each base encoding
// (indexed by BaseEncoding), or none where that encoding lacks the glyph.
struct LatinEncodingRow {
    std::string_view name;
    std::array<std::optional<std::uint8_t>, kBaseEncodingCount> codes;

    std::optional<std::uint8_t> code(BaseEncoding e) const { return codes[static_cast<std::size_t>(e)]; }
};

// LATIN_ENCODING: the 230 rows, sorted by the bytes of the glyph name. Every
// name decodes to one character through the glyph list; no code occurs twice
// in one column.
std::span<const LatinEncodingRow> latin_encoding();

// One element of a Differences list: a code sets the current code; a name
// maps the current code to that glyph and moves on to the next code.
struct DiffCode {
    std::uint8_t code = 0;
};
struct DiffName {
    std::string name;
};
using DiffEntry = std::variant<DiffCode, DiffName>;

// Character code to Unicode text (UTF-8).
using EncodingMap = std::unordered_map<std::uint8_t, std::string>;
using SharedEncodingMap = std::shared_ptr<const EncodingMap>;

struct EncodingDB {
    // The base encoding a name selects: "StandardEncoding",
    // "MacRomanEncoding", "WinAnsiEncoding" or "PDFDocEncoding", exactly;
    // any other name (the empty one too) selects StandardEncoding.
    static BaseEncoding base_encoding(std::string_view name);

    // The base encoding's map with the differences applied in order (an empty
    // span is no differences). A name before any code, or after code 255
    // until the next code, is ignored; a name that does not decode leaves
    // its code as it was but still takes it. Never fails.
    static EncodingMap get_encoding(std::string_view name, std::span<const DiffEntry> differences = {});
    static EncodingMap get_encoding(BaseEncoding base, std::span<const DiffEntry> differences = {});
};

// The two standard fonts with encodings of their own rather than
// StandardEncoding.
enum class SymbolicFont : std::uint8_t { Symbol, ZapfDingbats };

// The symbolic standard font a BaseFont names: "Symbol" or "ZapfDingbats",
// after an optional subset prefix (six capitals and "+") and with a
// ",Bold"-style style suffix allowed; nullopt for every other name.
std::optional<SymbolicFont> symbolic_standard_font(std::string_view basefont);

// The built-in encoding of a symbolic standard font (the codes of its
// metrics file), shared by every font that uses it.
const std::shared_ptr<const EncodingMap>& symbolic_encoding(SymbolicFont font);

// `map` with the differences applied in order, as get_encoding applies them
// to a base encoding.
EncodingMap apply_differences(EncodingMap map, std::span<const DiffEntry> differences);

// `map` with (code, glyph name) entries laid over it as apply_differences
// lays them, except that a code given a name that does not decode takes
// `fallback`'s text for it, or none (the glyph named is not the one `map`
// had there).
EncodingMap lay_over(EncodingMap map, std::span<const DiffEntry> entries, const EncodingMap& fallback);

// The Differences list of an /Encoding dictionary's "Differences" value: for
// an array, its integers from 0 to 255 as codes and its names as glyph names,
// in order, everything else dropped; nullopt for a missing value or any other
// kind of value.
std::optional<std::vector<DiffEntry>> parse_encoding_differences(const model::PDFObject* value);

// A font's encoding map from its resolved /Encoding: a dictionary gives its
// BaseEncoding (when that is a name; StandardEncoding otherwise, a reference
// is not followed) with its Differences; a name gives that base encoding;
// anything else gives nullopt.
std::optional<EncodingMap> build_font_encoding(const model::PDFObject& encoding);

}  // namespace tessera::font
