/*
 * Recovers a font's encoding, as alternating code and glyph-name entries, from a CFF program. It
 * reads the header and the Name, Top DICT and String INDEXes in sequence, takes the charset,
 * encoding and CharStrings offsets from the first Top DICT, maps each code to a glyph and each
 * glyph to a string id, then looks up each id's name. Every byte read goes through CffReader, so
 * malformed data ends in nullopt or a shorter result instead of a read past the data.
 * read_cff_dict is the DICT tokenizer the Top DICT reader uses.
 */
#include "tessera/font/cff.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

#include "tessera/limits.hpp"

namespace tessera::font {

namespace {

#include "tessera/data/cff_tables.inc"

constexpr std::size_t kStandardStringCount = std::size(kCffStandardStrings);
// Glyphs of the ISOAdobe charset: glyph i has SID i.
constexpr std::uint16_t kIsoAdobeGlyphs = 229;

using Data = std::span<const std::uint8_t>;

// Big-endian reads that fail instead of running past the data.
struct CffReader {
    Data d;
    // Sizes are limited to 1 to 4 bytes so the value fits 32 bits, and pos is checked before the
    // subtraction so it cannot wrap; bytes 01 02 read with size 2 give 0x0102.
    std::optional<std::uint32_t> card(std::size_t pos, std::size_t size) const {
        if (size == 0 || size > 4 || pos > d.size() || d.size() - pos < size) return std::nullopt;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < size; ++k) v = v << 8 | d[pos + k];
        return v;
    }
    std::optional<std::uint32_t> card8(std::size_t pos) const { return card(pos, 1); }
    std::optional<std::uint32_t> card16(std::size_t pos) const { return card(pos, 2); }
};

// An INDEX: `count` objects whose offsets (1-based, `off_size` bytes each)
// follow the header; the objects follow the offsets.
struct Index {
    std::size_t count = 0;
    std::size_t off_size = 0;
    std::size_t offsets = 0;  // position of the offset array
    std::size_t base = 0;     // position that offset 1 refers to
    std::size_t end = 0;      // first byte after the INDEX

    // Object i, when its offsets are in order and inside the data.
    std::optional<Data> get(const CffReader& r, std::size_t i) const {
        if (i >= count) return std::nullopt;
        const auto lo = r.card(offsets + i * off_size, off_size);
        const auto hi = r.card(offsets + (i + 1) * off_size, off_size);
        if (!lo || !hi || *lo < 1 || *hi < *lo || base + *hi > r.d.size()) return std::nullopt;
        return r.d.subspan(base + *lo, *hi - *lo);
    }
};

// Example: count 2 and off_size 1 at pos 10 with offsets 1, 4, 9 give offsets at 13, base 15,
// objects [16,19) and [19,24), and end 24.
std::optional<Index> read_index(const CffReader& r, std::size_t pos) {
    const auto count = r.card16(pos);
    if (!count) return std::nullopt;
    Index index;
    index.count = *count;
    // An empty INDEX is only its two-byte count, with no off_size or offsets.
    if (index.count == 0) {
        index.end = pos + 2;
        return index;
    }
    const auto off_size = r.card8(pos + 2);
    if (!off_size || *off_size < 1 || *off_size > 4) return std::nullopt;
    index.off_size = *off_size;
    index.offsets = pos + 3;
    index.base = index.offsets + (index.count + 1) * index.off_size - 1;
    // Only the last offset is checked here; get checks each object's own pair.
    const auto last = r.card(index.offsets + index.count * index.off_size, index.off_size);
    if (!last || index.base + *last > r.d.size()) return std::nullopt;
    index.end = index.base + *last;
    return index;
}

// The entries of a Top DICT that locate the encoding and its glyph names.
struct TopDict {
    std::int64_t charset = 0;
    std::int64_t encoding = 0;
    std::optional<std::int64_t> charstrings;
    bool cid_keyed = false;
};

// An offset operand: a whole number a table could start at, else -1 (which
// locates nothing).
std::int64_t offset_of(double v) {
    // NaN fails both comparisons; example: 1234.0 gives 1234, while 12.5 or -3 give -1.
    if (!(v >= 0 && v <= 4294967295.0) || v != static_cast<double>(static_cast<std::int64_t>(v))) return -1;
    return static_cast<std::int64_t>(v);
}

std::optional<TopDict> read_top_dict(Data dict) {
    TopDict top;
    // Each operator takes its last operand. charset and encoding stay 0 when absent, and
    // charstrings is set only when the operator has an operand.
    const bool whole = read_cff_dict(dict, [&](int op, std::span<const double> operands) {
        const std::int64_t last = operands.empty() ? 0 : offset_of(operands.back());
        if (op == 15) top.charset = last;
        if (op == 16) top.encoding = last;
        if (op == 17 && !operands.empty()) top.charstrings = last;
        if (op == 1230) top.cid_keyed = true;
    });
    // A DICT that read_cff_dict could not read to its end fails the whole Top DICT.
    if (!whole) return std::nullopt;
    return top;
}

// The SID of every glyph, from a predefined or a custom charset; glyphs the
// charset does not reach stay 0 (.notdef, which names nothing).
std::vector<std::uint16_t> read_charset(const CffReader& r, std::int64_t offset, std::size_t glyphs) {
    std::vector<std::uint16_t> sids(glyphs, 0);
    auto table = [&](std::span<const std::uint16_t> t) {
        for (std::size_t g = 0; g < glyphs && g < t.size(); ++g) sids[g] = t[g];
    };
    // Offsets 0, 1 and 2 select predefined charsets instead of positions; a -1 from offset_of
    // leaves every SID 0.
    if (offset == 0) {
        for (std::size_t g = 0; g < glyphs && g < kIsoAdobeGlyphs; ++g) sids[g] = static_cast<std::uint16_t>(g);
        return sids;
    }
    if (offset == 1) {
        table(kCffExpertCharset);
        return sids;
    }
    if (offset == 2) {
        table(kCffExpertSubsetCharset);
        return sids;
    }
    if (offset < 0) return sids;
    std::size_t pos = static_cast<std::size_t>(offset);
    const auto format = r.card8(pos++);
    if (!format) return sids;
    // Glyph 0 is not stored in a custom charset, so reading starts at glyph 1.
    std::size_t g = 1;
    if (*format == 0) {
        for (; g < glyphs; ++g, pos += 2) {
            const auto sid = r.card16(pos);
            if (!sid) break;
            sids[g] = static_cast<std::uint16_t>(*sid);
        }
    } else if (*format == 1 || *format == 2) {
        const std::size_t left_size = *format == 1 ? 1 : 2;
        // Every range names at least one glyph, so this ends after `glyphs` ranges.
        while (g < glyphs) {
            const auto first = r.card16(pos);
            const auto left = r.card(pos + 2, left_size);
            if (!first || !left) break;
            pos += 2 + left_size;
            // A range covers SIDs first to first + left; example: first 100, left 2 give the next
            // three glyphs SIDs 100, 101, 102. Any other format leaves the SIDs 0.
            for (std::uint32_t k = 0; k <= *left && g < glyphs; ++k, ++g) {
                sids[g] = static_cast<std::uint16_t>(*first + k);  // SIDs are 16-bit; a crafted range wraps
            }
        }
    }
    return sids;
}

}  // namespace

// Operands collect until an operator byte (0 to 21, where 12 combines with the next byte into 1200
// + that byte), are passed to entry, then reset; operands past kMaxCffDictOperands are dropped. A
// truncated operand or a reserved byte returns false, while an escape byte at the very end just
// stops and returns true.
bool read_cff_dict(std::span<const std::uint8_t> dict,
                   const std::function<void(int op, std::span<const double> operands)>& entry) {
    std::array<double, limits::kMaxCffDictOperands> operands{};
    std::size_t n = 0;
    auto push = [&](double v) {
        if (n < operands.size()) operands[n++] = v;
    };
    std::size_t pos = 0;
    while (pos < dict.size()) {
        const std::uint8_t b0 = dict[pos++];
        if (b0 <= 21) {
            int op = b0;
            if (b0 == 12) {
                if (pos >= dict.size()) break;
                op = 1200 + dict[pos++];
            }
            entry(op, std::span<const double>(operands.data(), n));
            n = 0;
        } else if (b0 == 28 || b0 == 29) {
            const std::size_t size = b0 == 28 ? 2 : 4;
            if (dict.size() - pos < size) return false;
            std::uint32_t v = 0;
            for (std::size_t k = 0; k < size; ++k) v = v << 8 | dict[pos + k];
            pos += size;
            // Example: bytes 1C FF FE give -2, since 28 reads a signed 16-bit value and 29 a
            // signed 32-bit one.
            push(b0 == 28 ? static_cast<std::int16_t>(v) : static_cast<double>(static_cast<std::int32_t>(v)));
        } else if (b0 == 30) {
            // A real: nibbles up to the end nibble F, spelling digits, a
            // point, an exponent and a minus sign.
            std::array<char, limits::kMaxCffRealChars + 2> text{};
            std::size_t len = 0;
            bool number = true;
            bool done = false;
            while (!done) {
                if (pos >= dict.size()) return false;
                const std::uint8_t b = dict[pos++];
                // High nibble first; example: bytes 1E 1A 2F spell "1.2" and end at the F nibble.
                for (const int nibble : {b >> 4, b & 0xF}) {
                    if (done || nibble == 0xF) {
                        done = true;
                        continue;
                    }
                    if (nibble == 0xD) number = false;      // reserved
                    if (len >= limits::kMaxCffRealChars) continue;  // still read to its end
                    if (nibble <= 9) text[len++] = static_cast<char>('0' + nibble);
                    if (nibble == 0xA) text[len++] = '.';
                    if (nibble == 0xB || nibble == 0xC) text[len++] = 'E';
                    if (nibble == 0xC) text[len++] = '-';
                    if (nibble == 0xE) text[len++] = '-';
                }
            }
            double v = std::numeric_limits<double>::quiet_NaN();
            const char* last = text.data() + len;
            // Text from_chars cannot read completely, a reserved nibble, or an empty real leaves
            // NaN, which offset_of turns into -1.
            if (double parsed = 0; number && len > 0 && std::from_chars(text.data(), last, parsed).ptr == last) {
                v = parsed;
            }
            push(v);
        } else if (b0 >= 32 && b0 <= 246) {
            // Example: 139 gives 0 and 32 gives -107.
            push(b0 - 139);
        } else if (b0 >= 247 && b0 <= 250) {
            if (pos >= dict.size()) return false;
            // Example: F7 00 gives 108 and FA FF gives 3*256 + 255 + 108 = 1131.
            push((b0 - 247) * 256 + dict[pos++] + 108);
        } else if (b0 >= 251 && b0 <= 254) {
            if (pos >= dict.size()) return false;
            // Example: FB 00 gives -108.
            push(-(b0 - 251) * 256 - dict[pos++] - 108);
        } else {
            return false;  // a reserved byte: not a DICT we can read
        }
    }
    return true;
}

std::optional<std::vector<DiffEntry>> parse_cff_encoding(std::span<const std::uint8_t> program) {
    const CffReader r{program};
    const auto major = r.card8(0);
    const auto header_size = r.card8(2);
    // Only major version 1 with a header of at least four bytes is read; the Name INDEX begins
    // right after the header.
    if (!major || *major != 1 || !header_size || *header_size < 4) return std::nullopt;
    const auto names = read_index(r, *header_size);
    if (!names) return std::nullopt;
    const auto top_dicts = read_index(r, names->end);
    if (!top_dicts) return std::nullopt;
    const auto strings = read_index(r, top_dicts->end);
    if (!strings) return std::nullopt;
    const auto top_data = top_dicts->get(r, 0);
    if (!top_data) return std::nullopt;
    const auto top = read_top_dict(*top_data);
    // CID-keyed fonts, encoding 0 and unusable offsets all give nullopt.
    if (!top || top->cid_keyed || top->encoding == 0 || top->encoding < 0) return std::nullopt;

    // Real glyph names are short; a longer string is no name (many codes
    // may name one string, and each would copy it).
    auto sid_name = [&](std::uint32_t sid) -> std::optional<std::string> {
        // SIDs below the standard count name predefined strings; the rest index the String INDEX
        // from 0.
        if (sid < kStandardStringCount) return std::string(kCffStandardStrings[sid]);
        const auto s = strings->get(r, sid - kStandardStringCount);
        if (!s || s->size() > limits::kMaxGlyphNameBytes) return std::nullopt;
        return std::string(s->begin(), s->end());
    };

    std::array<std::uint32_t, 256> code_sid{};  // 0: the code names no glyph
    // Offset 1 selects the predefined expert table; any other value is the position of a custom
    // encoding.
    if (top->encoding == 1) {
        for (std::size_t code = 0; code < 256; ++code) code_sid[code] = kCffExpertEncoding[code];
    } else {
        // A custom encoding needs the CharStrings INDEX for the glyph count that read_charset
        // uses.
        if (!top->charstrings || *top->charstrings <= 0) return std::nullopt;
        const auto charstrings = read_index(r, static_cast<std::size_t>(*top->charstrings));
        if (!charstrings) return std::nullopt;
        const std::vector<std::uint16_t> sids = read_charset(r, top->charset, charstrings->count);
        auto glyph_sid = [&](std::size_t gid) -> std::uint32_t { return gid < sids.size() ? sids[gid] : 0; };

        std::size_t pos = static_cast<std::size_t>(top->encoding);
        const auto format = r.card8(pos++);
        if (!format) return std::nullopt;
        std::size_t gid = 1;
        // The low seven bits pick the format; the high bit flags the supplements read below.
        if ((*format & 0x7F) == 0) {
            const auto ncodes = r.card8(pos++);
            if (!ncodes) return std::nullopt;
            // Format 0 lists codes in glyph order from glyph 1; a repeated code keeps the later
            // glyph.
            for (std::uint32_t k = 0; k < *ncodes; ++k, ++gid) {
                const auto code = r.card8(pos++);
                if (!code) return std::nullopt;
                code_sid[*code] = glyph_sid(gid);
            }
        } else if ((*format & 0x7F) == 1) {
            const auto nranges = r.card8(pos++);
            if (!nranges) return std::nullopt;
            for (std::uint32_t k = 0; k < *nranges; ++k, pos += 2) {
                const auto first = r.card8(pos);
                const auto left = r.card8(pos + 1);
                if (!first || !left) return std::nullopt;
                // Example: first 250, left 10 set codes 250 to 255 and still advance gid eleven
                // times, so later ranges keep their glyphs.
                for (std::uint32_t c = *first; c <= *first + *left; ++c, ++gid) {
                    if (c < 256) code_sid[c] = glyph_sid(gid);
                }
            }
        } else {
            return std::nullopt;
        }
        if (*format & 0x80) {
            // Supplements: further codes for glyphs named by SID.
            const auto nsups = r.card8(pos++);
            // Supplements map codes straight to SIDs, overriding earlier mappings; a truncated
            // list keeps those already read, and a missing count reads none.
            for (std::uint32_t k = 0; nsups && k < *nsups; ++k, pos += 3) {
                const auto code = r.card8(pos);
                const auto sid = r.card16(pos + 1);
                if (!code || !sid) break;
                code_sid[*code] = *sid;
            }
        }
    }

    // Output alternates a code and its name in code order; codes whose SID gives no name or an
    // empty one are dropped, and nullopt is returned when nothing is left.
    std::vector<DiffEntry> out;
    for (std::size_t code = 0; code < code_sid.size(); ++code) {
        if (code_sid[code] == 0) continue;
        std::optional<std::string> name = sid_name(code_sid[code]);
        if (!name || name->empty()) continue;
        out.emplace_back(DiffCode{static_cast<std::uint8_t>(code)});
        out.emplace_back(DiffName{std::move(*name)});
    }
    if (out.empty()) return std::nullopt;
    return out;
}

}  // namespace tessera::font
