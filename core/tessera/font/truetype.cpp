#include "tessera/font/truetype.hpp"

#include <algorithm>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/font/unicode_scalars.hpp"
#include "tessera/limits.hpp"

namespace tessera::font {

namespace {

// Thrown by the readers below when the bytes end too soon; turned into
// IoError at the entry point.
struct ShortRead {};

// Positions are 64-bit, so an offset from the file plus another never wraps.
using Pos = std::uint64_t;

void need(ByteView d, Pos pos, Pos n) {
    if (pos > d.size() || d.size() - pos < n) throw ShortRead{};
}

std::uint16_t u16(ByteView d, Pos pos) {
    need(d, pos, 2);
    return static_cast<std::uint16_t>(d[pos] << 8 | d[pos + 1]);
}

std::uint32_t u32(ByteView d, Pos pos) {
    need(d, pos, 4);
    return std::uint32_t{d[pos]} << 24 | std::uint32_t{d[pos + 1]} << 16 | std::uint32_t{d[pos + 2]} << 8 | d[pos + 3];
}

std::vector<std::uint16_t> u16_array(ByteView d, Pos pos, std::size_t count) {
    need(d, pos, Pos{2} * count);
    std::vector<std::uint16_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint16_t>(d[pos + 2 * i] << 8 | d[pos + 2 * i + 1]);
    }
    return out;
}

// Glyph of a subheader or segment entry: 0 stays 0, anything else moves by
// the signed delta modulo 65536.
std::uint32_t shifted(std::uint16_t value, std::uint16_t delta) {
    return value == 0 ? 0 : (std::uint32_t{value} + delta) & 0xFFFF;
}

// Code -> glyph, over every used subtable; a later entry for a code replaces
// the earlier one.
using CodeMap = std::unordered_map<std::uint32_t, std::uint32_t>;

// Codes that may still be entered (limits::kMaxTrueTypeCmapCodes in all).
struct Budget {
    std::size_t left = limits::kMaxTrueTypeCmapCodes;
    bool take() {
        if (left == 0) return false;
        --left;
        return true;
    }
};

// Each reader returns false when the budget ran out, which ends the reading.

bool parse_format_0(ByteView d, Pos sub, CodeMap& codes, Budget& budget) {
    need(d, sub + 6, 256);
    for (std::uint32_t code = 0; code < 256; ++code) {
        if (!budget.take()) return false;
        codes[code] = d[sub + 6 + code];
    }
    return true;
}

bool parse_format_2(ByteView d, Pos sub, CodeMap& codes, Budget& budget) {
    const std::vector<std::uint16_t> keys = u16_array(d, sub + 6, 256);
    // The high byte served by each subheader; a later high byte with the same
    // key takes the subheader over.
    std::vector<std::uint32_t> high_bytes(8192, 0);
    std::uint32_t max_key = 0;
    for (std::uint32_t i = 0; i < 256; ++i) {
        if (keys[i] == 0) continue;
        high_bytes[keys[i] / 8] = i;
        max_key = std::max<std::uint32_t>(max_key, keys[i]);
    }
    struct SubHeader {
        std::uint16_t first_code, entry_count, delta;
        Pos glyphs;  // position of the range-offset field plus the range offset
    };
    const std::size_t count = max_key / 8 + 1;
    std::vector<SubHeader> headers(count);
    for (std::size_t j = 0; j < count; ++j) {
        const Pos p = sub + 518 + 8 * Pos{j};
        need(d, p, 8);
        headers[j] = {u16(d, p), u16(d, p + 2), u16(d, p + 4), p + 6 + u16(d, p + 6)};
    }
    for (std::size_t j = 0; j < count; ++j) {
        const SubHeader& h = headers[j];
        for (std::uint32_t k = 0; k < h.entry_count; ++k) {
            if (!budget.take()) return false;
            const std::uint16_t value = u16(d, h.glyphs + 2 * Pos{k});
            codes[high_bytes[j] * 256 + h.first_code + k] = shifted(value, h.delta);
        }
    }
    return true;
}

bool parse_format_4(ByteView d, Pos sub, CodeMap& codes, Budget& budget) {
    Pos pos = sub + 6;
    need(d, pos, 8);
    const std::size_t segments = u16(d, pos) / 2;
    pos += 8;
    const std::vector<std::uint16_t> end_codes = u16_array(d, pos, segments);
    pos += 2 * Pos{segments};
    need(d, pos, 2);  // the reserved pad
    pos += 2;
    const std::vector<std::uint16_t> start_codes = u16_array(d, pos, segments);
    pos += 2 * Pos{segments};
    const std::vector<std::uint16_t> deltas = u16_array(d, pos, segments);
    pos += 2 * Pos{segments};
    const Pos range_offsets_at = pos;
    const std::vector<std::uint16_t> range_offsets = u16_array(d, pos, segments);

    for (std::size_t i = 0; i < segments; ++i) {
        const std::uint32_t start = start_codes[i], end = end_codes[i];
        const std::uint16_t delta = deltas[i];
        if (range_offsets[i] == 0) {
            for (std::uint32_t c = start; c <= end; ++c) {
                if (!budget.take()) return false;
                codes[c] = (c + delta) & 0xFFFF;
            }
        } else {
            // The glyph array is addressed from the segment's own range-offset entry.
            const Pos glyphs = range_offsets_at + 2 * Pos{i} + range_offsets[i];
            for (std::uint32_t c = start; c <= end; ++c) {
                if (!budget.take()) return false;
                codes[c] = shifted(u16(d, glyphs + 2 * Pos{c - start}), delta);
            }
        }
    }
    return true;
}

// Unicode platform (any encoding), or Windows with Unicode BMP or full repertoire.
bool is_unicode_record(std::uint16_t platform, std::uint16_t encoding) {
    return platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
}

}  // namespace

std::string TrueTypeFontError::text() const {
    switch (kind) {
        case Kind::CMapNotFound: return "cmap table not found";
        case Kind::IoError: return "failed to fill whole buffer";
        case Kind::InvalidFormat: break;
    }
    return message;
}

TrueTypeResult<TrueTypeFont> TrueTypeFont::open(ByteView data) {
    if (data.size() < 12) return TrueTypeFontError::io_error();
    const std::uint16_t count = u16(data, 4);
    std::map<Tag, TrueTypeTable> tables;
    for (std::size_t i = 0; i < count; ++i) {
        const Pos at = 12 + 16 * Pos{i};
        if (at > data.size() || data.size() - at < 16) break;  // the records read so far stand
        const Tag tag = {static_cast<char>(data[at]), static_cast<char>(data[at + 1]), static_cast<char>(data[at + 2]),
                         static_cast<char>(data[at + 3])};
        tables[tag] = TrueTypeTable{u32(data, at + 8), u32(data, at + 12)};
    }
    return TrueTypeFont(data, std::move(tables));
}

TrueTypeResult<UnicodeMap> TrueTypeFont::create_unicode_map() const {
    const auto table = tables_.find(Tag{'c', 'm', 'a', 'p'});
    if (table == tables_.end()) return TrueTypeFontError::cmap_not_found();
    const ByteView d = data_;
    const Pos base = table->second.offset;  // the table's length is never consulted

    CodeMap codes;
    try {
        need(d, base, 4);
        const std::uint16_t record_count = u16(d, base + 2);
        struct Record {
            std::uint16_t platform, encoding;
            std::uint32_t offset;
        };
        std::vector<Record> records(record_count);
        for (std::size_t i = 0; i < record_count; ++i) {
            const Pos p = base + 4 + 8 * Pos{i};
            need(d, p, 8);
            records[i] = {u16(d, p), u16(d, p + 2), u32(d, p + 4)};
        }

        Budget budget;
        std::size_t subtables = 0;
        for (const Record& r : records) {
            if (!is_unicode_record(r.platform, r.encoding)) continue;
            const Pos sub = base + r.offset;
            need(d, sub, 6);
            const std::uint16_t format = u16(d, sub);
            if (format != 0 && format != 2 && format != 4) continue;
            if (subtables++ == limits::kMaxTrueTypeCmapSubtables) break;
            bool more = true;
            if (format == 0) more = parse_format_0(d, sub, codes, budget);
            if (format == 2) more = parse_format_2(d, sub, codes, budget);
            if (format == 4) more = parse_format_4(d, sub, codes, budget);
            if (!more) break;
        }
    } catch (const ShortRead&) {
        return TrueTypeFontError::io_error();
    }
    if (codes.empty()) return TrueTypeFontError::cmap_not_found();

    // Invert through a sorted list, so that the lowest code reaching a glyph
    // wins whatever the hash map's order.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> by_glyph;  // (glyph, code)
    by_glyph.reserve(codes.size());
    for (const auto& [code, glyph] : codes) {
        if (!is_surrogate(code)) by_glyph.emplace_back(glyph, code);
    }
    std::sort(by_glyph.begin(), by_glyph.end());
    UnicodeMap map;
    for (std::size_t i = 0; i < by_glyph.size(); ++i) {
        if (i > 0 && by_glyph[i - 1].first == by_glyph[i].first) continue;
        if (std::optional<std::string> text = scalar_to_utf8(by_glyph[i].second)) {
            map.add_cid2unichr(by_glyph[i].first, std::move(*text));
        }
    }
    return map;
}

TrueTypeResult<UnicodeMap> create_unicode_map_from_ttf(ByteView data) {
    TrueTypeResult<TrueTypeFont> font = TrueTypeFont::open(data);
    if (const auto* error = std::get_if<TrueTypeFontError>(&font)) return *error;
    return std::get<TrueTypeFont>(font).create_unicode_map();
}

}  // namespace tessera::font
