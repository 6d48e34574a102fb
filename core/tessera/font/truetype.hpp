// The TrueType cmap reader: an embedded TrueType program (a FontFile2) turned
// into a CID-to-Unicode map whose CIDs are glyph indices, by inverting the
// font's own character-to-glyph table. Composite fonts whose CIDs are glyph
// indices (Adobe-Identity, Adobe-UCS) and that carry no ToUnicode map get
// their text from here. Formats 0, 2 and 4 are read; every other subtable is
// passed over.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "tessera/font/unicode_map.hpp"

namespace tessera::font {

// Why a font yields no map.
struct TrueTypeFontError {
    enum class Kind : std::uint8_t {
        CMapNotFound,   // no cmap table, or no usable subtable maps anything
        IoError,        // a read ran past the end of the bytes
        InvalidFormat,  // carries `message`; nothing produces it yet
    };
    Kind kind = Kind::CMapNotFound;
    std::string message;

    static TrueTypeFontError cmap_not_found() { return {Kind::CMapNotFound, {}}; }
    static TrueTypeFontError io_error() { return {Kind::IoError, {}}; }

    // "cmap table not found", "failed to fill whole buffer", or the message.
    std::string text() const;
    friend bool operator==(const TrueTypeFontError&, const TrueTypeFontError&) = default;
};

template <class T>
using TrueTypeResult = std::variant<T, TrueTypeFontError>;

// One entry of the table directory. Neither value is checked against the
// size of the font: every read checks its own bounds.
struct TrueTypeTable {
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    friend bool operator==(const TrueTypeTable&, const TrueTypeTable&) = default;
};

// A reader over one font's bytes, which it borrows: they must outlive it.
class TrueTypeFont {
public:
    using Tag = std::array<char, 4>;

    // Reads the table directory. Fewer than 12 bytes is an IoError; a
    // directory cut short keeps the complete records before the cut; a
    // repeated tag replaces its earlier entry.
    static TrueTypeResult<TrueTypeFont> open(ByteView data);

    // The cmap table inverted: each glyph index (the CID) gets the text of
    // one character code that reaches it. Where several codes reach one
    // glyph the lowest code wins (so a space beats U+00A0), whatever order
    // the subtables list them in; surrogate codes are left out.
    TrueTypeResult<UnicodeMap> create_unicode_map() const;

    const std::map<Tag, TrueTypeTable>& tables() const { return tables_; }
    ByteView data() const { return data_; }

private:
    TrueTypeFont(ByteView data, std::map<Tag, TrueTypeTable> tables) : data_(data), tables_(std::move(tables)) {}

    ByteView data_;
    std::map<Tag, TrueTypeTable> tables_;
};

// TrueTypeFont::open followed by create_unicode_map; the first error stands.
// A pure function of the bytes: safe from any number of threads.
TrueTypeResult<UnicodeMap> create_unicode_map_from_ttf(ByteView data);

}  // namespace tessera::font
