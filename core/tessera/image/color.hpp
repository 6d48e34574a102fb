// What the image writer needs to know of an image's colour: its family, an
// Indexed space's palette (its lookup stream read once by the writer), the
// Decode range, and the palettes and conversions a bitmap is written with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/model/objects.hpp"

namespace tessera::image {

enum class Family : std::uint8_t { Unknown, Gray, RGB, CMYK, Indexed };

// What the writer needs to know of an image's colour space.
struct ColorModel {
    Family family = Family::Unknown;
    // Indexed: the base's family and the palette as red, green, blue
    // triples (entries past hival, or past the lookup's end, are black).
    Family base = Family::Unknown;
    std::vector<std::uint8_t> palette;
    std::size_t hival = 0;
    // Settled by the colour-space names alone.
    bool from_names = false;
};

// Colour-space names as the recording path gives them, abbreviations in any
// ASCII case.
bool is_cmyk(std::span<const std::string_view> names);
bool is_rgb(std::span<const std::string_view> names);
bool is_gray(std::span<const std::string_view> names);
bool is_indexed_name(std::string_view name);

// Samples per pixel of a family (an Indexed pixel is one index); 0 unknown.
std::size_t components(Family f);

// ---------------------------------------------------------------- lookups

// Bytes of an Indexed lookup ever read: a full palette of four components.
inline constexpr std::size_t kMaxLookupBytes = 256 * 4;

// An Indexed lookup stream's bytes, or none when it cannot be decoded.
using LookupReader = std::function<std::optional<std::vector<std::uint8_t>>(const model::PDFStream&)>;

// A lookup stream decoded by the image chain, no more than kMaxLookupBytes
// of it; none when it fails. `work` grows by what its stages decoded.
std::optional<std::vector<std::uint8_t>> decode_lookup(const model::PDFStream& lookup, std::uint64_t& work);

// Decoded lookups (or none, for one that failed): every image painted with
// one Indexed space names the same stream, and a stream of two kilobytes can
// take a megabyte of inflating to make its palette. Past
// limits::kMaxCachedImageLookups streams, new ones are not kept (and are
// decoded again).
class LookupCache {
public:
    // What tells a lookup stream's palette: its object number when the
    // writer serves one document (`by_number`), else a digest of its raw
    // bytes and its filters with their parameters, which is all its
    // decoding reads. The digest serves a writer that may see several
    // documents, and streams with no number or with data decrypted anew at
    // each fetch.
    static std::string key(const model::PDFStream& lookup, bool by_number);

    const std::optional<std::vector<std::uint8_t>>* find(const std::string& key) const;
    void store(const std::string& key, std::optional<std::vector<std::uint8_t>> bytes);

private:
    std::unordered_map<std::string, std::optional<std::vector<std::uint8_t>>> lookups_;
};

// ---------------------------------------------------------------- colour spaces

// The colour-space names decide as they always did (grey first, then RGB,
// then CMYK); an Indexed space, or names that settle nothing (ICCBased,
// Cal spaces, none at all), are read from the stream's own ColorSpace,
// which the recording path hands over with its references resolved. A
// lookup stream is read through `read_lookup`.
ColorModel color_model(const model::PDFStream& stream, std::span<const std::string_view> names,
                       const LookupReader& read_lookup);

// Bytes an image of this size and depth decodes to; none when unknown or
// too large for size_t.
std::optional<std::size_t> expected_len(std::optional<std::int32_t> width, std::optional<std::int32_t> height,
                                        std::int32_t bits, std::size_t ncomp);

// 2-bit samples widened to 4-bit ones (the nibbles a 4-bit bitmap holds),
// row by row. Both conversions end between steps once the running work is
// stopped (see between_export_steps).
std::vector<std::uint8_t> widen_2bit(std::span<const std::uint8_t> data, std::size_t width, std::size_t height);

// 8-bit CMYK converted to 8-bit RGB, pixel by pixel.
std::vector<std::uint8_t> cmyk_to_rgb(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------- palettes

// The Decode range of a one-component image (Decode, or D inline): its
// first two numbers; none when it is absent or holds fewer.
std::optional<std::pair<double, double>> decode_range(const model::PDFStream& stream);

// The grey each sample value of a grey image (or an image mask, whose 0
// paints black) shows, as red, green, blue triples: what a viewer shows,
// with the Decode range (a scan whose 1 bits are black says [1 0]).
std::vector<std::uint8_t> grey_palette(std::int32_t bits, std::pair<double, double> range);

// An Indexed image's palette with its Decode range: sample s shows the
// entry its decoded index rounds to, within 0..hival.
std::vector<std::uint8_t> indexed_palette(const ColorModel& model, std::int32_t bits, std::pair<double, double> range);

// The bitmap an image becomes when it has a size and no codec decides:
// its bits per pixel (2-bit samples are widened to 4, 16-bit ones cut to
// 8), or none when the decoded bytes are written as they are.
std::optional<std::int32_t> bitmap_bits(std::int32_t bits, Family family);

}  // namespace tessera::image
