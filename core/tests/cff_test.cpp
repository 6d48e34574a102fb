#include "tessera/font/cff.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "diff_pairs.hpp"

using namespace tessera::font;

namespace {

using Bytes = std::vector<std::uint8_t>;
using font_test::Pairs;
using font_test::pairs;

Bytes index_of(const std::vector<Bytes>& items) {
    Bytes out = {static_cast<std::uint8_t>(items.size() >> 8), static_cast<std::uint8_t>(items.size())};
    if (items.empty()) return out;
    out.push_back(1);  // offSize
    std::size_t off = 1;
    out.push_back(static_cast<std::uint8_t>(off));
    for (const Bytes& item : items) {
        off += item.size();
        out.push_back(static_cast<std::uint8_t>(off));
    }
    for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
    return out;
}

Bytes str(const std::string& s) { return {s.begin(), s.end()}; }

// A DICT integer in the five-byte form, so offsets do not change its size.
void dict_int(Bytes& d, std::int32_t v) {
    d.push_back(29);
    for (int k = 3; k >= 0; --k) d.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k)));
}

// A one-font CFF program: `glyphs` charstrings, the custom strings, and the
// charset and encoding given either as predefined ids (0-2 / 0-1) or as
// table bytes placed after the charstrings. `ros` makes it CID-keyed.
struct Program {
    std::size_t glyphs = 4;
    std::vector<std::string> strings;
    std::optional<int> charset_id;
    Bytes charset;
    std::optional<int> encoding_id;
    Bytes encoding;
    bool ros = false;

    Bytes build() const {
        const Bytes header = {1, 0, 4, 1};
        const Bytes names = index_of({str("Test")});
        std::vector<Bytes> string_items;
        for (const std::string& s : strings) string_items.push_back(str(s));
        const Bytes string_index = index_of(string_items);
        const Bytes gsubrs = index_of({});
        const Bytes charstrings = index_of(std::vector<Bytes>(glyphs, Bytes{14}));
        // The Top DICT has a fixed size: three five-byte operands with their
        // operators, and the ROS when asked.
        const std::size_t top_size = 3 * 6 + (ros ? 9 : 0);
        const std::size_t top_index_size = 2 + 1 + 2 + top_size;
        const std::size_t charstrings_at = header.size() + names.size() + top_index_size + string_index.size() +
                                           gsubrs.size();
        const std::size_t charset_at = charstrings_at + charstrings.size();
        const std::size_t encoding_at = charset_at + charset.size();
        Bytes top;
        if (ros) {
            top.insert(top.end(), {139, 139, 29, 0, 0, 0, 0, 12, 30});  // registry, ordering, supplement, ROS
        }
        dict_int(top, charset_id ? *charset_id : static_cast<std::int32_t>(charset_at));
        top.push_back(15);
        dict_int(top, encoding_id ? *encoding_id : static_cast<std::int32_t>(encoding_at));
        top.push_back(16);
        dict_int(top, static_cast<std::int32_t>(charstrings_at));
        top.push_back(17);
        EXPECT_EQ(top.size(), top_size);
        Bytes out = header;
        for (const Bytes* part : {&names}) out.insert(out.end(), part->begin(), part->end());
        const Bytes top_index = index_of({top});
        for (const Bytes* part : {&top_index, &string_index, &gsubrs, &charstrings}) {
            out.insert(out.end(), part->begin(), part->end());
        }
        if (!charset_id) out.insert(out.end(), charset.begin(), charset.end());
        if (!encoding_id) out.insert(out.end(), encoding.begin(), encoding.end());
        return out;
    }
};

// Glyphs 1-3 named minus, delta (custom strings 391, 392) and A (SID 34).
const Bytes kCharset0 = {0, 0x01, 0x87, 0x01, 0x88, 0x00, 34};
const std::vector<std::string> kStrings = {"minus", "delta"};

}  // namespace

TEST(Cff, BuiltInEncodings) {
    const struct {
        const char* what;
        Program program;
        std::optional<Pairs> expected;
    } cases[] = {
        {"format 0 codes over a custom charset",
         {4, kStrings, {}, kCharset0, {}, {0, 3, 0, 14, 65}},
         Pairs{{0, "minus"}, {14, "delta"}, {65, "A"}}},
        {"format 1 ranges over a range charset, with supplements",
         {4, kStrings, {}, {1, 0x01, 0x87, 1, 0x00, 34, 0}, {}, {0x81, 1, 10, 2, 2, 59, 0x00, 34}},
         Pairs{{10, "minus"}, {11, "delta"}, {12, "A"}, {59, "A"}}},
        {"format 2 charset",
         {4, kStrings, {}, {2, 0x01, 0x87, 0x00, 1, 0x00, 34, 0x00, 0x00}, {}, {0, 3, 1, 2, 3}},
         Pairs{{1, "minus"}, {2, "delta"}, {3, "A"}}},
        {"ISOAdobe charset: glyph i has SID i", {4, {}, 0, {}, {}, {0, 3, 40, 41, 42}},
         Pairs{{40, "space"}, {41, "exclam"}, {42, "quotedbl"}}},
        {"codes past the last glyph name nothing", {2, {}, 0, {}, {}, {0, 3, 40, 41, 42}}, Pairs{{40, "space"}}},
        {"predefined Expert encoding", {4, {}, 0, {}, 1, {}}, std::nullopt},
        {"predefined Standard encoding keeps the base", {4, kStrings, {}, kCharset0, 0, {}}, std::nullopt},
        {"CID-keyed program", {4, kStrings, {}, kCharset0, {}, {0, 3, 0, 14, 65}, true}, std::nullopt},
        {"unknown encoding format", {4, kStrings, {}, kCharset0, {}, {5, 3, 0, 14, 65}}, std::nullopt},
        {"a string SID past the String INDEX names nothing",
         {4, {"minus"}, {}, kCharset0, {}, {0, 3, 0, 14, 65}}, Pairs{{0, "minus"}, {65, "A"}}},
    };
    for (const auto& c : cases) {
        const auto got = pairs(parse_cff_encoding(c.program.build()));
        if (std::string(c.what) == "predefined Expert encoding") {
            ASSERT_TRUE(got) << c.what;
            EXPECT_EQ(got->size(), 165u);
            EXPECT_EQ(got->front(), (std::pair<int, std::string>{32, "space"}));
            EXPECT_EQ((*got)[44], (std::pair<int, std::string>{86, "ff"}));
            EXPECT_EQ(got->back(), (std::pair<int, std::string>{255, "Ydieresissmall"}));
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

TEST(Cff, DamagedProgramsGiveNothingOrWhatTheyHold) {
    EXPECT_EQ(parse_cff_encoding({}), std::nullopt);
    Bytes not_cff = str("%!PS-AdobeFont-1.0");
    EXPECT_EQ(parse_cff_encoding(not_cff), std::nullopt);
    Bytes cff2 = Program{4, kStrings, {}, kCharset0, {}, {0, 3, 0, 14, 65}}.build();
    cff2[0] = 2;
    EXPECT_EQ(parse_cff_encoding(cff2), std::nullopt);

    // Every prefix of a whole program: never past its data (the sanitizers
    // watch), and a result only once the tables it names are whole.
    const Bytes whole = Program{4, kStrings, {}, kCharset0, {}, {0x80, 3, 0, 14, 65, 1, 7, 0x00, 34}}.build();
    const auto full = pairs(parse_cff_encoding(whole));
    ASSERT_EQ(full, (Pairs{{0, "minus"}, {7, "A"}, {14, "delta"}, {65, "A"}}));
    for (std::size_t n = 0; n < whole.size(); ++n) {
        const Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        const auto got = pairs(parse_cff_encoding(prefix));
        if (got) {
            for (const auto& p : *got) EXPECT_NE(std::find(full->begin(), full->end(), p), full->end()) << n;
        }
    }
    // Offsets and counts that point outside the data.
    Bytes lying = whole;
    lying[5] = 0xFF;  // Name INDEX count high byte
    EXPECT_EQ(parse_cff_encoding(lying), std::nullopt);
}
