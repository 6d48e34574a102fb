#include "tessera/image/color.hpp"

#include <algorithm>
#include <cmath>

#include "tessera/error.hpp"
#include "tessera/image/failures.hpp"
#include "tessera/image/filters.hpp"
#include "tessera/limits.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::image {

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t cmyk_channel(std::uint8_t ink, std::uint8_t black) {
    return static_cast<std::uint8_t>(((255u - ink) * (255u - black) + 127u) / 255u);
}

Family family_of_name(std::string_view n) {
    if (n == "DeviceGray" || utils::ascii_iequals(n, "G") || n == "CalGray") return Family::Gray;
    if (n == "DeviceRGB" || utils::ascii_iequals(n, "RGB") || n == "CalRGB") return Family::RGB;
    if (n == "DeviceCMYK" || utils::ascii_iequals(n, "CMYK")) return Family::CMYK;
    return Family::Unknown;
}

// Sample s of `bits` bits stands for lo + s * (hi - lo) / (2^bits - 1).
double decoded_sample(unsigned s, std::int32_t bits, std::pair<double, double> range) {
    const double top = static_cast<double>((1u << bits) - 1);
    return range.first + static_cast<double>(s) * (range.second - range.first) / top;
}

}  // namespace

namespace {

bool any_space(std::span<const std::string_view> spaces, std::string_view abbrev, std::string_view full) {
    return std::any_of(spaces.begin(), spaces.end(),
                       [&](std::string_view s) { return utils::ascii_iequals(s, abbrev) || s == full; });
}
}  // namespace

bool is_cmyk(std::span<const std::string_view> s) { return any_space(s, "CMYK", "DeviceCMYK"); }
bool is_rgb(std::span<const std::string_view> s) { return any_space(s, "RGB", "DeviceRGB"); }
bool is_gray(std::span<const std::string_view> s) { return any_space(s, "G", "DeviceGray"); }
bool is_indexed_name(std::string_view s) { return s == "Indexed" || utils::ascii_iequals(s, "I"); }

std::size_t components(Family f) {
    switch (f) {
        case Family::Gray: return 1;
        case Family::RGB: return 3;
        case Family::CMYK: return 4;
        case Family::Indexed: return 1;
        case Family::Unknown: break;
    }
    return 0;
}

// ---------------------------------------------------------------- lookups

std::optional<Bytes> decode_lookup(const model::PDFStream& lookup, std::uint64_t& work) {
    try {
        return decode_image_chain(lookup.get_rawdata(), get_filters(lookup), kMaxLookupBytes, work);
    } catch (const PdfError&) {
    } catch (const document::ChainOverrun&) {}
    return std::nullopt;
}

std::string LookupCache::key(const model::PDFStream& lookup, bool by_number) {
    if (by_number && lookup.objid) {
        std::string out = "n";
        const std::uint64_t id = std::uint64_t{*lookup.objid} << 32 | lookup.genno.value_or(0);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(id >> (8 * i)));
        return out;
    }
    return "d" + FailedChains::key(lookup.get_rawdata(), get_filters(lookup));
}

const std::optional<Bytes>* LookupCache::find(const std::string& key) const {
    const auto it = lookups_.find(key);
    return it == lookups_.end() ? nullptr : &it->second;
}

void LookupCache::store(const std::string& key, std::optional<Bytes> bytes) {
    if (lookups_.size() < limits::kMaxCachedImageLookups) lookups_.emplace(key, std::move(bytes));
}

// ---------------------------------------------------------------- colour spaces

namespace {

// The bytes of an Indexed lookup: a string, or a stream the reader decodes.
std::optional<Bytes> lookup_bytes(const model::PDFObject& o, const LookupReader& read) {
    if (const model::Bytes* b = o.if_string()) return *b;
    if (const model::PDFStream* st = o.if_stream()) return read(*st);
    return std::nullopt;
}

ColorModel model_of_object(const model::PDFObject& o, int depth, const LookupReader& read) {
    ColorModel m;
    if (depth > 4) return m;
    if (const model::Name* n = o.if_name()) {
        m.family = family_of_name(n->text);
        return m;
    }
    const model::Array* a = o.if_array();
    if (!a || a->empty() || !(*a)[0].if_name()) return m;
    const std::string_view kind = (*a)[0].if_name()->text;
    if (a->size() == 1) return model_of_object((*a)[0], depth + 1, read);
    if (kind == "CalGray" || kind == "CalRGB") {
        m.family = family_of_name(kind);
        return m;
    }
    if (kind == "ICCBased") {
        const model::PDFStream* profile = (*a)[1].if_stream();
        if (!profile) return m;
        const std::optional<std::int64_t> n = int_param(&profile->attrs, "N");
        if (n == 1) m.family = Family::Gray;
        else if (n == 3) m.family = Family::RGB;
        else if (n == 4) m.family = Family::CMYK;
        else if (const model::PDFObject* alt = profile->get("Alternate")) m = model_of_object(*alt, depth + 1, read);
        return m;
    }
    if (is_indexed_name(kind) && a->size() >= 4) {
        const ColorModel base = model_of_object((*a)[1], depth + 1, read);
        const std::int64_t* hival = (*a)[2].if_int();
        const std::size_t ncomp = components(base.family);
        if (base.family == Family::Indexed || ncomp == 0 || !hival) return m;
        const std::optional<Bytes> lookup = lookup_bytes((*a)[3], read);
        if (!lookup) return m;
        const std::size_t entries = static_cast<std::size_t>(std::clamp<std::int64_t>(*hival, 0, 255)) + 1;
        m.family = Family::Indexed;
        m.base = base.family;
        m.hival = entries - 1;
        m.palette.assign(256 * 3, 0);
        for (std::size_t i = 0; i < entries && (i + 1) * ncomp <= lookup->size(); ++i) {
            const std::uint8_t* c = lookup->data() + i * ncomp;
            std::uint8_t* rgb = m.palette.data() + 3 * i;
            if (ncomp == 1) rgb[0] = rgb[1] = rgb[2] = c[0];
            else if (ncomp == 3) std::copy(c, c + 3, rgb);
            else
                for (int k = 0; k < 3; ++k) rgb[k] = cmyk_channel(c[k], c[3]);
        }
        return m;
    }
    return m;
}

}  // namespace

ColorModel color_model(const model::PDFStream& stream, std::span<const std::string_view> names,
                       const LookupReader& read_lookup) {
    const bool indexed = !names.empty() && is_indexed_name(names[0]);
    if (!indexed) {
        ColorModel m;
        m.from_names = true;
        if (is_gray(names)) m.family = Family::Gray;
        else if (is_rgb(names)) m.family = Family::RGB;
        else if (is_cmyk(names)) m.family = Family::CMYK;
        if (m.family != Family::Unknown) return m;
        m.from_names = false;
    }
    if (const model::PDFObject* cs = stream.get_any({"ColorSpace", "CS"})) {
        ColorModel m = model_of_object(*cs, 0, read_lookup);
        if (indexed && m.family != Family::Indexed) return {};
        return m;
    }
    return {};
}

// Bytes an image of this size and depth decodes to; none when unknown or
// too large for size_t.
std::optional<std::size_t> expected_len(std::optional<std::int32_t> width, std::optional<std::int32_t> height,
                                        std::int32_t bits, std::size_t ncomp) {
    if (!width || !height || *width < 1 || *height < 1 || ncomp == 0) return std::nullopt;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return std::nullopt;
    std::size_t row = 0, out = 0;
    if (__builtin_mul_overflow(static_cast<std::size_t>(*width), ncomp * static_cast<std::size_t>(bits), &row))
        return std::nullopt;
    if (__builtin_mul_overflow((row + 7) / 8, static_cast<std::size_t>(*height), &out)) return std::nullopt;
    return out;
}

// 2-bit samples widened to 4-bit ones (the nibbles a 4-bit bitmap holds),
// row by row.
Bytes widen_2bit(std::span<const std::uint8_t> data, std::size_t width, std::size_t height) {
    const std::size_t src_row = (width * 2 + 7) / 8, dst_row = (width * 4 + 7) / 8;
    // Only the rows the data reaches; the bitmap pads the rest.
    const std::size_t rows = std::min(height, (data.size() + src_row - 1) / src_row);
    Bytes out(dst_row * rows, 0);
    std::size_t step = 0;  // bytes read since the last step check
    for (std::size_t y = 0; y < rows; ++y) {
        if ((step += src_row) > limits::kDecodeBytesPerPoll) {
            step = 0;
            between_export_steps();
        }
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t at = y * src_row + x / 4;
            if (at >= data.size()) break;
            const std::uint8_t v = (data[at] >> (6 - 2 * (x % 4))) & 3;
            out[y * dst_row + x / 2] |= static_cast<std::uint8_t>(x % 2 ? v : v << 4);
        }
    }
    return out;
}

// 8-bit CMYK converted to 8-bit RGB, pixel by pixel.
Bytes cmyk_to_rgb(std::span<const std::uint8_t> data) {
    static_assert(limits::kDecodeBytesPerPoll % 4 == 0);
    Bytes out;
    out.reserve(data.size() / 4 * 3);
    for (std::size_t from = 0; from < data.size(); from += limits::kDecodeBytesPerPoll) {
        if (from > 0) between_export_steps();
        const std::size_t to = std::min(data.size(), from + limits::kDecodeBytesPerPoll);
        for (std::size_t i = from; i + 3 < to; i += 4)
            for (int k = 0; k < 3; ++k) out.push_back(cmyk_channel(data[i + static_cast<std::size_t>(k)], data[i + 3]));
    }
    return out;
}

// ---------------------------------------------------------------- palettes

// The Decode range of a one-component image (Decode, or D inline): its
// first two numbers; none when it is absent or holds fewer.
std::optional<std::pair<double, double>> decode_range(const model::PDFStream& stream) {
    const model::PDFObject* o = stream.get_any({"Decode", "D"});
    const model::Array* a = o ? o->if_array() : nullptr;
    if (!a || a->size() < 2) return std::nullopt;
    const std::optional<double> lo = (*a)[0].if_number(), hi = (*a)[1].if_number();
    // A range too wide for a double says nothing a viewer could show.
    if (!lo || !hi || !std::isfinite(*hi - *lo)) return std::nullopt;
    return std::pair{*lo, *hi};
}

// The grey each sample value of a grey image (or an image mask, whose 0
// paints black) shows, as red, green, blue triples: what a viewer shows,
// with the Decode range (a scan whose 1 bits are black says [1 0]).
Bytes grey_palette(std::int32_t bits, std::pair<double, double> range) {
    const unsigned values = 1u << bits;
    Bytes out(3 * std::size_t{values});
    for (unsigned s = 0; s < values; ++s) {
        const double v = std::clamp(decoded_sample(s, bits, range), 0.0, 1.0);
        const auto g = static_cast<std::uint8_t>(std::lround(v * 255));
        std::fill_n(out.begin() + 3 * static_cast<std::ptrdiff_t>(s), 3, g);
    }
    return out;
}

// An Indexed image's palette with its Decode range: sample s shows the
// entry its decoded index rounds to, within 0..hival.
Bytes indexed_palette(const ColorModel& model, std::int32_t bits, std::pair<double, double> range) {
    const unsigned values = 1u << bits;
    Bytes out(3 * std::size_t{values});
    for (unsigned s = 0; s < values; ++s) {
        const double index =
            std::clamp(std::round(decoded_sample(s, bits, range)), 0.0, static_cast<double>(model.hival));
        const auto at = 3 * static_cast<std::size_t>(index);
        for (std::size_t c = 0; c < 3; ++c) out[3 * s + c] = at + c < model.palette.size() ? model.palette[at + c] : 0;
    }
    return out;
}

// The bitmap an image becomes when it has a size and no codec decides:
// its bits per pixel (2-bit samples are widened to 4, 16-bit ones cut to
// 8), or none when the decoded bytes are written as they are.
std::optional<std::int32_t> bitmap_bits(std::int32_t bits, Family family) {
    if (family == Family::Indexed && (bits == 1 || bits == 2 || bits == 4 || bits == 8)) return bits == 2 ? 4 : bits;
    if (bits == 16 && (family == Family::Gray || family == Family::RGB || family == Family::CMYK)) bits = 8;
    if (bits == 1) return 1;
    if (bits == 8 && family == Family::Gray) return 8;
    if (bits == 8 && (family == Family::RGB || family == Family::CMYK)) return 24;
    if ((bits == 2 || bits == 4) && family == Family::Gray) return 4;
    return std::nullopt;
}

}  // namespace tessera::image
