// The stream filters by name: one table of every filter a PDF may name,
// with the short names inline images use, and the one recogniser over it.
// Every reader of a Filter (or inline F) entry asks here, so a short name
// is accepted wherever its full one is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tessera::model {

enum class FilterKind : std::uint8_t { AsciiHex, Ascii85, Lzw, Flate, RunLength, CcittFax, Jbig2, Dct, Jpx, Crypt };

struct FilterName {
    FilterKind kind;
    std::string_view full;
    std::string_view abbrev;  // empty: none
};

// The short names are the inline-image ones; "JPX" is no standard short
// name, but image export has always taken it for JPXDecode.
// clang-format off
inline constexpr FilterName kFilterNames[] = {
    {FilterKind::AsciiHex, "ASCIIHexDecode", "AHx"}, {FilterKind::Ascii85, "ASCII85Decode", "A85"},
    {FilterKind::Lzw, "LZWDecode", "LZW"},           {FilterKind::Flate, "FlateDecode", "Fl"},
    {FilterKind::RunLength, "RunLengthDecode", "RL"}, {FilterKind::CcittFax, "CCITTFaxDecode", "CCF"},
    {FilterKind::Jbig2, "JBIG2Decode", ""},          {FilterKind::Dct, "DCTDecode", "DCT"},
    {FilterKind::Jpx, "JPXDecode", "JPX"},           {FilterKind::Crypt, "Crypt", ""},
};
// clang-format on

// How a name is compared: as stored (documents and content streams), or
// ignoring ASCII case (image export, which takes what viewers take).
enum class NameCase : std::uint8_t { Exact, IgnoreAscii };

// The filter a name (full or short) stands for; none for any other name.
std::optional<FilterKind> filter_kind(std::string_view name, NameCase match = NameCase::Exact);

// The name a filter is written under in a stream's dictionary.
std::string_view full_filter_name(FilterKind kind);

// Filters that turn bytes into bytes (the ones a chain decodes), as opposed
// to image codecs, whose data is the image, and Crypt.
constexpr bool decodes_bytes(FilterKind k) {
    return k == FilterKind::AsciiHex || k == FilterKind::Ascii85 || k == FilterKind::Lzw || k == FilterKind::Flate ||
           k == FilterKind::RunLength;
}

// Codecs whose data is an image file of its own: a chain stops before them.
constexpr bool is_image_codec(FilterKind k) {
    return k == FilterKind::Dct || k == FilterKind::Jpx || k == FilterKind::Jbig2;
}

}  // namespace tessera::model
