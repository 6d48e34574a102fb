#include "tessera/font/truetype.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "progress.hpp"
#include "tessera/limits.hpp"

using namespace tessera::font;
using Kind = TrueTypeFontError::Kind;

namespace {

// ---------------------------------------------------------------- font builder

struct Writer {
    Bytes b;
    Writer& u8(std::uint8_t v) {
        b.push_back(v);
        return *this;
    }
    Writer& u16(std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    Writer& u32(std::uint32_t v) {
        u16(v >> 16);
        return u16(v & 0xFFFF);
    }
    Writer& tag(const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(t[i]));
        return *this;
    }
    Writer& raw(const Bytes& more) {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};

// A font of the given tables, laid out after the directory in order.
Bytes font_of(const std::vector<std::pair<const char*, Bytes>>& tables) {
    Writer w;
    w.u32(0x00010000).u16(static_cast<std::uint32_t>(tables.size())).u16(0).u16(0).u16(0);
    std::uint32_t offset = 12 + 16 * static_cast<std::uint32_t>(tables.size());
    for (const auto& [tag, data] : tables) {
        w.tag(tag).u32(0).u32(offset).u32(static_cast<std::uint32_t>(data.size()));
        offset += static_cast<std::uint32_t>(data.size());
    }
    for (const auto& t : tables) w.raw(t.second);
    return w.b;
}

struct Subtable {
    std::uint16_t platform;
    std::uint16_t encoding;
    Bytes body;
};

// A cmap table: header, encoding records, then the bodies in order.
Bytes cmap_of(const std::vector<Subtable>& subtables) {
    Writer w;
    w.u16(0).u16(static_cast<std::uint32_t>(subtables.size()));
    std::uint32_t offset = 4 + 8 * static_cast<std::uint32_t>(subtables.size());
    for (const auto& s : subtables) {
        w.u16(s.platform).u16(s.encoding).u32(offset);
        offset += static_cast<std::uint32_t>(s.body.size());
    }
    for (const auto& s : subtables) w.raw(s.body);
    return w.b;
}

Bytes font_with_cmap(const std::vector<Subtable>& subtables) { return font_of({{"cmap", cmap_of(subtables)}}); }

struct Segment {
    std::uint16_t start;
    std::uint16_t end;
    std::int16_t delta;
    std::vector<std::uint16_t> glyphs;  // empty: range offset 0
    std::optional<std::uint16_t> range_offset = std::nullopt;  // forces the stored range offset
};

// A format-4 subtable; glyph arrays follow the range offsets, in segment order.
Bytes format4(const std::vector<Segment>& segs) {
    const std::uint32_t n = static_cast<std::uint32_t>(segs.size());
    Writer w;
    w.u16(4).u16(0).u16(0).u16(2 * n).u16(0).u16(0).u16(0);
    for (const auto& s : segs) w.u16(s.end);
    w.u16(0);
    for (const auto& s : segs) w.u16(s.start);
    for (const auto& s : segs) w.u16(static_cast<std::uint16_t>(s.delta));
    // Glyph arrays start right after the range-offset array.
    std::uint32_t array_at = 2 * n;  // from the start of the range-offset array
    for (std::uint32_t i = 0; i < n; ++i) {
        const Segment& s = segs[i];
        if (s.range_offset) {
            w.u16(*s.range_offset);
        } else if (s.glyphs.empty()) {
            w.u16(0);
        } else {
            w.u16(array_at - 2 * i);
            array_at += 2 * static_cast<std::uint32_t>(s.glyphs.size());
        }
    }
    for (const auto& s : segs) {
        if (!s.range_offset)
            for (std::uint16_t g : s.glyphs) w.u16(g);
    }
    return w.b;
}

Bytes format0(const std::map<std::uint8_t, std::uint8_t>& glyphs) {
    Writer w;
    w.u16(0).u16(262).u16(0);
    for (int c = 0; c < 256; ++c) {
        auto it = glyphs.find(static_cast<std::uint8_t>(c));
        w.u8(it == glyphs.end() ? 0 : it->second);
    }
    return w.b;
}

struct SubHeader {
    std::uint16_t first;
    std::int16_t delta;
    std::vector<std::uint16_t> glyphs;  // entry count = size
};

// A format-2 subtable: 256 keys, the subheaders, then their glyph arrays.
Bytes format2(const std::map<std::uint8_t, std::uint16_t>& keys, const std::vector<SubHeader>& heads) {
    Writer w;
    w.u16(2).u16(0).u16(0);
    for (int i = 0; i < 256; ++i) {
        auto it = keys.find(static_cast<std::uint8_t>(i));
        w.u16(it == keys.end() ? 0 : it->second);
    }
    std::uint32_t array_at = 518 + 8 * static_cast<std::uint32_t>(heads.size());
    for (std::uint32_t j = 0; j < heads.size(); ++j) {
        const SubHeader& h = heads[j];
        const std::uint32_t field = 518 + 8 * j + 6;
        w.u16(h.first).u16(static_cast<std::uint32_t>(h.glyphs.size())).u16(static_cast<std::uint16_t>(h.delta));
        w.u16(array_at - field);
        array_at += 2 * static_cast<std::uint32_t>(h.glyphs.size());
    }
    for (const auto& h : heads)
        for (std::uint16_t g : h.glyphs) w.u16(g);
    return w.b;
}

// A format-12 subtable mapping 'A' to glyph 77; this reader passes it over.
Bytes format12() {
    Writer w;
    w.u16(12).u16(0).u32(28).u32(0).u32(1).u32(0x41).u32(0x41).u32(77);
    return w.b;
}

using Entries = std::map<std::uint32_t, std::string>;

Entries entries_of(const UnicodeMap& map) {
    EXPECT_TRUE(map.ranges().empty());
    EXPECT_FALSE(map.is_vertical());
    EXPECT_TRUE(map.attrs().empty());
    return Entries(map.cid2unichr().begin(), map.cid2unichr().end());
}

std::optional<Kind> error_of(const TrueTypeResult<UnicodeMap>& r) {
    if (const auto* e = std::get_if<TrueTypeFontError>(&r)) return e->kind;
    return std::nullopt;
}

// The customary closing segment: 0xFFFF to glyph 0.
const Segment kLast{0xFFFF, 0xFFFF, 1, {}};

// CPU seconds the running thread used since `start` (a thread_cpu_seconds).
double seconds_since(double start) { return tessera::test_support::thread_cpu_seconds() - start; }

// ---------------------------------------------------------------- directory

TEST(TrueTypeDirectory, ShortHeaderAndEmptyDirectory) {
    EXPECT_EQ(error_of(create_unicode_map_from_ttf(Bytes(11, 0))), Kind::IoError);
    EXPECT_EQ(error_of(create_unicode_map_from_ttf(Bytes(12, 0))), Kind::CMapNotFound);
    const auto err = std::get<TrueTypeFontError>(create_unicode_map_from_ttf(Bytes(3, 0)));
    EXPECT_EQ(err.text(), "failed to fill whole buffer");
}

TEST(TrueTypeDirectory, CutDirectoryKeepsCompleteRecords) {
    Bytes font = font_of({{"head", Bytes(4, 1)}, {"cmap", Bytes(4, 2)}});
    font.resize(12 + 32);  // the two records, without their data
    font[5] = 5;           // five tables announced
    font.insert(font.end(), 10, 0xEE);  // a third record cut short
    const auto opened = TrueTypeFont::open(font);
    ASSERT_TRUE(std::holds_alternative<TrueTypeFont>(opened));
    const auto& tables = std::get<TrueTypeFont>(opened).tables();
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables.at({'h', 'e', 'a', 'd'}), (TrueTypeTable{44, 4}));
    EXPECT_EQ(tables.at({'c', 'm', 'a', 'p'}), (TrueTypeTable{48, 4}));
}

TEST(TrueTypeDirectory, RepeatedTagReplacesEarlierEntry) {
    const Bytes cmap = cmap_of({{3, 1, format4({{0x41, 0x41, 1 - 0x41, {}}})}});
    Bytes font = font_of({{"cmap", Bytes(2, 0)}, {"cmap", cmap}});
    EXPECT_EQ(entries_of(std::get<UnicodeMap>(create_unicode_map_from_ttf(font))), (Entries{{1, "A"}}));
    // The other way round the short table is the one read.
    font = font_of({{"cmap", cmap}, {"cmap", Bytes(2, 0)}});
    EXPECT_EQ(error_of(create_unicode_map_from_ttf(font)), Kind::IoError);
}

// ---------------------------------------------------------------- cmap

TEST(TrueTypeCmap, Cases) {
    const Bytes abc = format4({{0x41, 0x43, -29, {}}, kLast});
    const struct {
        const char* what;
        std::vector<Subtable> subtables;
        std::optional<Kind> error;
        Entries entries;
    } cases[] = {
        {"delta segment and the closing segment",
         {{3, 1, abc}},
         {},
         {{36, "A"}, {37, "B"}, {38, "C"}, {0, "\xEF\xBF\xBF"}}},
        {"unicode platform, any encoding", {{0, 3, abc}}, {}, {{36, "A"}, {37, "B"}, {38, "C"}, {0, "\xEF\xBF\xBF"}}},
        {"windows full repertoire", {{3, 10, format4({{0x41, 0x41, 1 - 0x41, {}}})}}, {}, {{1, "A"}}},
        {"macintosh only", {{1, 0, abc}}, Kind::CMapNotFound, {}},
        {"windows symbol only", {{3, 0, abc}}, Kind::CMapNotFound, {}},
        {"format 12 passed over", {{3, 1, format4({{0x42, 0x42, 5 - 0x42, {}}})}, {3, 10, format12()}}, {}, {{5, "B"}}},
        {"only unread formats", {{3, 10, format12()}}, Kind::CMapNotFound, {}},
        {"no subtables", {}, Kind::CMapNotFound, {}},
        {"surrogate codes give nothing",
         {{3, 1, format4({{0xD7FF, 0xE000, 0, {}}})}},
         {},
         {{0xD7FF, "\xED\x9F\xBF"}, {0xE000, "\xEE\x80\x80"}}},
        {"only surrogate codes: an empty map, not an error", {{3, 1, format4({{0xD800, 0xDFFF, 0, {}}})}}, {}, {}},
        {"glyph array: zero stays glyph 0 whatever the delta",
         {{3, 1, format4({{0x61, 0x63, 5, {0, 10, 11}}})}},
         {},
         {{0, "a"}, {15, "b"}, {16, "c"}}},
        {"glyph array: delta wraps modulo 65536", {{3, 1, format4({{0x61, 0x61, -3, {2}}})}}, {}, {{0xFFFF, "a"}}},
        {"space and no-break space on one glyph",
         {{3, 1, format4({{0x20, 0x20, 3 - 0x20, {}}, {0xA0, 0xA0, 3 - 0xA0, {}}})}},
         {},
         {{3, " "}}},
        {"no-break space from an earlier subtable",
         {{3, 1, format4({{0xA0, 0xA0, 3 - 0xA0, {}}})}, {0, 3, format4({{0x20, 0x20, 3 - 0x20, {}}})}},
         {},
         {{3, " "}}},
        {"lowest code wins whatever the subtable order",
         {{3, 1, format4({{0x61, 0x61, 9 - 0x61, {}}})}, {3, 10, format4({{0x41, 0x41, 9 - 0x41, {}}})}},
         {},
         {{9, "A"}}},
        {"a later subtable remaps a code",
         {{3, 1, format4({{0x41, 0x41, 5 - 0x41, {}}})}, {3, 10, format4({{0x41, 0x41, 6 - 0x41, {}}})}},
         {},
         {{6, "A"}}},
        {"start above end yields nothing",
         {{3, 1, format4({{0x50, 0x40, 0, {}}, {0x41, 0x41, 1 - 0x41, {}}})}},
         {},
         {{1, "A"}}},
        {"format 0, zero bytes included",
         {{3, 1, format0({{0x41, 1}, {0x42, 1}, {0x43, 2}})}},
         {},
         {{0, std::string(1, '\0')}, {1, "A"}, {2, "C"}}},
        {"format 2, all keys zero: single bytes only",
         {{3, 1, format2({}, {{0x20, 0, {5, 6, 0}}})}},
         {},
         {{5, " "}, {6, "!"}, {0, "\""}}},
        {"format 2, a high byte with its own subheader",
         {{3, 1, format2({{0x81, 8}}, {{0x41, 0, {7}}, {0x40, 2, {100, 101}}})}},
         {},
         {{7, "A"}, {102, "\xE8\x85\x80"}, {103, "\xE8\x85\x81"}}},
        {"format 2, a later high byte takes a shared subheader over",
         {{3, 1, format2({{0x81, 8}, {0x82, 8}}, {{0, 0, {}}, {0x40, 0, {100}}})}},
         {},
         {{100, "\xE8\x89\x80"}}},
        {"glyph array past the end after a complete subtable",
         {{3, 1, abc}, {3, 10, format4({{0x41, 0x44, 0, {1, 2}, 0x7000}})}},
         Kind::IoError,
         {}},
        {"subtable offset beyond the end", {{3, 1, Bytes{}}}, Kind::IoError, {}},
        {"short subtable header", {{3, 1, Bytes{0, 4, 0}}}, Kind::IoError, {}},
        {"short format-0 table", {{3, 1, Bytes{0, 0, 0, 0, 0, 0, 1, 2}}}, Kind::IoError, {}},
        {"short unused subtable is never read",
         {{1, 0, Bytes{0}}, {3, 1, format4({{0x41, 0x41, 1 - 0x41, {}}})}},
         {},
         {{1, "A"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = create_unicode_map_from_ttf(font_with_cmap(c.subtables));
        EXPECT_EQ(error_of(result), c.error);
        if (!c.error && std::holds_alternative<UnicodeMap>(result)) {
            EXPECT_EQ(entries_of(std::get<UnicodeMap>(result)), c.entries);
        }
    }
}

TEST(TrueTypeCmap, ShortHeadersAndRecords) {
    // cmap table pointing past the end, and a header of two bytes.
    Bytes font = font_of({{"cmap", Bytes{}}});
    EXPECT_EQ(error_of(create_unicode_map_from_ttf(font)), Kind::IoError);
    font = font_of({{"cmap", Bytes{0, 0, 0}}});
    EXPECT_EQ(error_of(create_unicode_map_from_ttf(font)), Kind::IoError);
    // Two records announced, one and a half present.
    font = font_of({{"cmap", Bytes{0, 0, 0, 2, 0, 3, 0, 1, 0, 0, 0, 20, 0, 3}}});
    EXPECT_EQ(error_of(create_unicode_map_from_ttf(font)), Kind::IoError);
}

// Every byte of this font is read, so every cut either loses the cmap record
// (no cmap table) or a part of the cmap (a short read).
TEST(TrueTypeCmap, EveryPrefixOfAFont) {
    const Bytes font = font_with_cmap({{3, 1, format4({{0x41, 0x43, -29, {}}, {0x61, 0x62, 0, {40, 41}}, kLast})}});
    ASSERT_EQ(entries_of(std::get<UnicodeMap>(create_unicode_map_from_ttf(font))),
              (Entries{{36, "A"}, {37, "B"}, {38, "C"}, {40, "a"}, {41, "b"}, {0, "\xEF\xBF\xBF"}}));
    for (std::size_t n = 0; n < font.size(); ++n) {
        const Bytes cut(font.begin(), font.begin() + static_cast<std::ptrdiff_t>(n));
        const Kind expected = n < 12 ? Kind::IoError : n < 28 ? Kind::CMapNotFound : Kind::IoError;
        EXPECT_EQ(error_of(create_unicode_map_from_ttf(cut)), expected) << n;
    }
}

// ---------------------------------------------------------------- hostile tables

// A cmap whose `records` encoding records all point at the one subtable.
Bytes font_with_shared_subtable(std::size_t records, const Bytes& body) {
    Writer w;
    w.u16(0).u16(static_cast<std::uint32_t>(records));
    const std::uint32_t offset = 4 + 8 * static_cast<std::uint32_t>(records);
    for (std::size_t i = 0; i < records; ++i) w.u16(3).u16(1).u32(offset);
    w.raw(body);
    return font_of({{"cmap", w.b}});
}

TEST(TrueTypeHostile, OverlappingFullSegmentsUnderManyRecords) {
    // 0xFFFF as the doubled count gives 32767 segments, the most a table can
    // declare; each covers every code.
    Writer w;
    const std::uint32_t n = 32767;
    w.u16(4).u16(0).u16(0).u16(0xFFFF).u16(0).u16(0).u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0xFFFF);
    w.u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0);
    const double start = tessera::test_support::thread_cpu_seconds();
    const auto result = create_unicode_map_from_ttf(font_with_shared_subtable(65535, w.b));
    EXPECT_LT(seconds_since(start), 5.0);
    // The first segment alone maps every code to itself; the cut keeps that.
    const UnicodeMap& map = std::get<UnicodeMap>(result);
    EXPECT_EQ(map.cid2unichr().size(), 65536u - 2048u);
    EXPECT_EQ(map.get_unichr(0x41), "A");
    EXPECT_EQ(map.get_unichr(0xFFFF), "\xEF\xBF\xBF");
    EXPECT_EQ(map.get_unichr(0xD800), std::nullopt);
}

TEST(TrueTypeHostile, GlyphArraysReadOverAndOver) {
    // Every segment reads its glyphs from one shared array of 65536 entries.
    Writer w;
    const std::uint32_t n = 32767;
    w.u16(4).u16(0).u16(0).u16(2 * n).u16(0).u16(0).u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0xFFFF);
    w.u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(2 * (n - i));  // all at the end of the range offsets
    for (std::uint32_t g = 0; g < 65536; ++g) w.u16(g == 0x41 ? 7 : 0);
    const double start = tessera::test_support::thread_cpu_seconds();
    const auto result = create_unicode_map_from_ttf(font_with_shared_subtable(1000, w.b));
    EXPECT_LT(seconds_since(start), 5.0);
    const UnicodeMap& map = std::get<UnicodeMap>(result);
    EXPECT_EQ(map.get_unichr(7), "A");
    EXPECT_EQ(map.get_unichr(0), std::string(1, '\0'));
    EXPECT_EQ(map.cid2unichr().size(), 2u);
}

TEST(TrueTypeHostile, Format2SubheadersOfMaximalLength) {
    // 256 keys, so 256 subheaders of 65535 entries each, all on one glyph array.
    std::map<std::uint8_t, std::uint16_t> keys;
    for (int i = 1; i < 256; ++i) keys[static_cast<std::uint8_t>(i)] = static_cast<std::uint16_t>(8 * i);
    Writer w;
    w.u16(2).u16(0).u16(0);
    for (int i = 0; i < 256; ++i) w.u16(i == 0 ? 0 : 8 * i);
    const std::uint32_t heads = 256;
    const std::uint32_t array_at = 518 + 8 * heads;
    for (std::uint32_t j = 0; j < heads; ++j) w.u16(0).u16(0xFFFF).u16(0).u16(array_at - (518 + 8 * j + 6));
    for (std::uint32_t g = 0; g < 0xFFFF; ++g) w.u16(g % 50 + 1);
    const double start = tessera::test_support::thread_cpu_seconds();
    const auto result = create_unicode_map_from_ttf(font_with_shared_subtable(200, w.b));
    EXPECT_LT(seconds_since(start), 5.0);
    const UnicodeMap& map = std::get<UnicodeMap>(result);
    // Subheader 0 serves codes 0..65534 (high byte 0); glyph g first appears at code g-1.
    EXPECT_EQ(map.cid2unichr().size(), 50u);
    EXPECT_EQ(map.get_unichr(1), std::string(1, '\0'));
    EXPECT_EQ(map.get_unichr(50), "1");
}

TEST(TrueTypeHostile, EmptySegmentsUnderManyRecords) {
    // 32767 segments whose start lies above their end: nothing to enter, but
    // four arrays to read for each of 65535 records.
    Writer w;
    const std::uint32_t n = 32767;
    w.u16(4).u16(0).u16(0).u16(2 * n).u16(0).u16(0).u16(0);
    for (std::uint32_t i = 0; i < n; ++i) w.u16(0);
    w.u16(0);
    for (std::uint32_t i = 0; i < 3 * n; ++i) w.u16(1);
    const double start = tessera::test_support::thread_cpu_seconds();
    EXPECT_EQ(error_of(create_unicode_map_from_ttf(font_with_shared_subtable(65535, w.b))), Kind::CMapNotFound);
    EXPECT_LT(seconds_since(start), 5.0);
}

// Past the limits the reading stops and keeps what it has: a remapping that a
// later subtable would make is not made.
TEST(TrueTypeHostile, LimitsCutTheReading) {
    using tessera::limits::kMaxTrueTypeCmapCodes;
    using tessera::limits::kMaxTrueTypeCmapSubtables;
    const Bytes remap = format4({{0x41, 0x41, 1, {}}});  // 'A' to glyph 0x42
    // Enough full-range subtables to use up the codes, then the remapping.
    std::vector<Subtable> full(kMaxTrueTypeCmapCodes / 65536, Subtable{3, 1, format4({{0x0000, 0xFFFF, 0, {}}})});
    full.push_back({3, 1, remap});
    const UnicodeMap by_codes = std::get<UnicodeMap>(create_unicode_map_from_ttf(font_with_cmap(full)));
    EXPECT_EQ(by_codes.get_unichr(0x41), "A");
    EXPECT_EQ(by_codes.get_unichr(0x42), "B");
    // The same with small subtables, one more than are read.
    std::vector<Subtable> small(kMaxTrueTypeCmapSubtables, Subtable{3, 1, format4({{0x41, 0x42, 0, {}}})});
    small.push_back({3, 1, remap});
    const UnicodeMap by_count = std::get<UnicodeMap>(create_unicode_map_from_ttf(font_with_cmap(small)));
    EXPECT_EQ(by_count.get_unichr(0x41), "A");
    // One subtable fewer, and the remapping is read: 'A' and 'B' share glyph 0x42.
    small.erase(small.begin());
    const UnicodeMap read = std::get<UnicodeMap>(create_unicode_map_from_ttf(font_with_cmap(small)));
    EXPECT_EQ(read.get_unichr(0x41), std::nullopt);
    EXPECT_EQ(read.get_unichr(0x42), "A");
}

}  // namespace
