/*
 * Builds small CFF font programs byte by byte and checks that parse_cff_encoding maps character
 * codes to glyph names through the charset and encoding tables. It also checks that damaged or
 * cut-short programs give nothing or only pairs the whole program gives, and that read_cff_dict
 * decodes every DICT operand form. Program::build works out every table offset before it writes
 * the Top DICT that names them.
 */
#include "tessera/font/cff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "diff_pairs.hpp"
#include "tessera/limits.hpp"

using namespace tessera::font;

namespace {

using Bytes = std::vector<std::uint8_t>;
using font_test::Pairs;
using font_test::pairs;

// Writes a CFF INDEX whose offsets take one byte each: a big-endian two-byte count, offSize 1,
// offsets that start at 1 and grow by each item's length, then the items. Items of 5 and 3 bytes
// give offsets 1, 6 and 9.
Bytes index_of(const std::vector<Bytes>& items) {
    Bytes out = {static_cast<std::uint8_t>(items.size() >> 8), static_cast<std::uint8_t>(items.size())};
    // An empty INDEX is its zero count alone, with no offSize or offsets after it.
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

// A DICT integer in the form of `size` bytes (1, 2, 3 or 5), which must
// hold it.
void dict_int(Bytes& d, std::int32_t v, int size = 5) {
    // One-byte form: v + 139, so -107 through 107 become bytes 32 through 246.
    if (size == 1) {
        EXPECT_TRUE(v >= -107 && v <= 107) << v;
        d.push_back(static_cast<std::uint8_t>(v + 139));
    } else if (size == 2) {
        EXPECT_TRUE(v >= 108 && v <= 1131) << v;
        // Two-byte form: for 1131, v - 108 is 1023, split as 247 + 1023 / 256 = 250 and 1023 % 256
        // = 255.
        d.push_back(static_cast<std::uint8_t>(247 + (v - 108) / 256));
        d.push_back(static_cast<std::uint8_t>((v - 108) % 256));
    } else if (size == 3) {
        EXPECT_TRUE(v >= -32768 && v <= 32767) << v;
        d.insert(d.end(), {28, static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
    } else {
        d.push_back(29);
        // Five-byte form: byte 29, then the 32-bit two's-complement pattern of v, high byte first,
        // so -1 becomes four 0xFF bytes.
        for (int k = 3; k >= 0; --k) d.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * k)));
    }
}

// A one-font CFF program: `glyphs` charstrings, the custom strings, and the
// charset and encoding given either as predefined ids (0-2 / 0-1) or as
// table bytes placed after the charstrings. `ros` makes it CID-keyed.
struct Program {
    std::size_t glyphs = 4;
    std::vector<std::string> strings;
    // When set, this predefined id goes into the Top DICT and the charset bytes stay out of the
    // program; encoding_id works the same way.
    std::optional<int> charset_id;
    Bytes charset;
    std::optional<int> encoding_id;
    Bytes encoding;
    bool ros = false;
    int offset_form = 5;  // bytes of each Top DICT offset
    std::size_t pad = 0;  // bytes between the Global Subr INDEX and the CharStrings

    Bytes build() const {
        const Bytes header = {1, 0, 4, 1};
        const Bytes names = index_of({str("Test")});
        std::vector<Bytes> string_items;
        for (const std::string& s : strings) string_items.push_back(str(s));
        const Bytes string_index = index_of(string_items);
        const Bytes gsubrs = index_of({});
        const Bytes charstrings = index_of(std::vector<Bytes>(glyphs, Bytes{14}));
        // The Top DICT has a fixed size: three offsets with their operators,
        // and the ROS when asked.
        const std::size_t top_size = 3 * static_cast<std::size_t>(offset_form + 1) + (ros ? 9 : 0);
        // The Top DICT INDEX holds a two-byte count, one offSize byte, two one-byte offsets and
        // the DICT. Its size has to be known before the DICT is written, because the offsets
        // inside the DICT depend on it.
        const std::size_t top_index_size = 2 + 1 + 2 + top_size;
        // Every part ahead of the CharStrings, padding included, sets where they start, and the
        // charset and then the encoding follow them directly.
        const std::size_t charstrings_at =
            header.size() + names.size() + top_index_size + string_index.size() + gsubrs.size() + pad;
        const std::size_t charset_at = charstrings_at + charstrings.size();
        const std::size_t encoding_at = charset_at + charset.size();
        Bytes top;
        if (ros) {
            // Registry and ordering are 0 in one-byte form and the supplement is a five-byte 0,
            // followed by the escaped operator 12 30; these nine bytes are the ones top_size adds.
            top.insert(top.end(), {139, 139, 29, 0, 0, 0, 0, 12, 30});  // registry, ordering, supplement, ROS
        }
        // Operators 15, 16 and 17 name the charset, the encoding and the CharStrings. Predefined
        // ids always take the five-byte form, while real offsets take offset_form.
        dict_int(top, charset_id ? *charset_id : static_cast<std::int32_t>(charset_at), charset_id ? 5 : offset_form);
        top.push_back(15);
        dict_int(top, encoding_id ? *encoding_id : static_cast<std::int32_t>(encoding_at),
                 encoding_id ? 5 : offset_form);
        top.push_back(16);
        dict_int(top, static_cast<std::int32_t>(charstrings_at), offset_form);
        top.push_back(17);
        EXPECT_EQ(top.size(), top_size);
        Bytes out = header;
        for (const Bytes* part : {&names}) out.insert(out.end(), part->begin(), part->end());
        const Bytes top_index = index_of({top});
        for (const Bytes* part : {&top_index, &string_index, &gsubrs}) {
            out.insert(out.end(), part->begin(), part->end());
        }
        // The zero padding moves the CharStrings and the tables after them further out, so their
        // offsets need the longer integer forms.
        out.insert(out.end(), pad, 0);
        out.insert(out.end(), charstrings.begin(), charstrings.end());
        if (!charset_id) out.insert(out.end(), charset.begin(), charset.end());
        if (!encoding_id) out.insert(out.end(), encoding.begin(), encoding.end());
        return out;
    }
};

// Glyphs 1-3 named minus, delta (custom strings 391, 392) and A (SID 34).
const Bytes kCharset0 = {0, 0x01, 0x87, 0x01, 0x88, 0x00, 34};
// Custom strings take SIDs from 391 on, so in kCharset0 minus is 391 (bytes 0x01 0x87) and delta
// is 392.
const std::vector<std::string> kStrings = {"minus", "delta"};

}  // namespace

// In a format 0 encoding, {0, 3, 0, 14, 65} gives glyphs 1 to 3 the codes 0, 14 and 65. A
// std::nullopt expectation means no pairs come back, as for the predefined Standard encoding, a
// CID-keyed program or an unknown format.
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
        {"ISOAdobe charset: glyph i has SID i",
         {4, {}, 0, {}, {}, {0, 3, 40, 41, 42}},
         Pairs{{40, "space"}, {41, "exclam"}, {42, "quotedbl"}}},
        {"codes past the last glyph name nothing", {2, {}, 0, {}, {}, {0, 3, 40, 41, 42}}, Pairs{{40, "space"}}},
        {"predefined Expert encoding", {4, {}, 0, {}, 1, {}}, std::nullopt},
        {"predefined Standard encoding keeps the base", {4, kStrings, {}, kCharset0, 0, {}}, std::nullopt},
        {"CID-keyed program", {4, kStrings, {}, kCharset0, {}, {0, 3, 0, 14, 65}, true}, std::nullopt},
        {"unknown encoding format", {4, kStrings, {}, kCharset0, {}, {5, 3, 0, 14, 65}}, std::nullopt},
        {"a glyph name longer than real ones names nothing",
         {4, {std::string(127, 'm'), std::string(128, 'd')}, {}, kCharset0, {}, {0, 3, 0, 14, 65}},
         Pairs{{0, std::string(127, 'm')}, {65, "A"}}},
        {"a string SID past the String INDEX names nothing",
         {4, {"minus"}, {}, kCharset0, {}, {0, 3, 0, 14, 65}},
         Pairs{{0, "minus"}, {65, "A"}}},
    };
    for (const auto& c : cases) {
        const auto got = pairs(parse_cff_encoding(c.program.build()));
        // The Expert encoding is too long to list, so its size and three of its 165 pairs stand
        // for it.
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
    // Byte 0 is the header's major version, and a program marked 2 gives nothing.
    cff2[0] = 2;
    EXPECT_EQ(parse_cff_encoding(cff2), std::nullopt);

    // Every prefix of a whole program: never past its data (the sanitizers
    // watch), and a result only once the tables it names are whole.
    const Bytes whole = Program{4, kStrings, {}, kCharset0, {}, {0x80, 3, 0, 14, 65, 1, 7, 0x00, 34}}.build();
    // Format 0x80 is format 0 with supplements. Codes 0, 14 and 65 go to glyphs 1 to 3, then one
    // supplement gives code 7 to SID 34, which is A.
    const auto full = pairs(parse_cff_encoding(whole));
    ASSERT_EQ(full, (Pairs{{0, "minus"}, {7, "A"}, {14, "delta"}, {65, "A"}}));
    // A prefix may give nothing, but any pair it does give must also come from the whole program.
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

TEST(Cff, DictOperandsInEveryForm) {
    using Entries = std::vector<std::pair<int, std::vector<double>>>;
    // Collects each operator with the operands read since the one before it. A dict that
    // read_cff_dict reports as not whole gives std::nullopt instead.
    auto read = [](const Bytes& dict) -> std::optional<Entries> {
        Entries out;
        // Escaped operators arrive as 1200 plus their second byte, so 12 7 is 1207 and 12 30 is
        // 1230.
        const bool whole = read_cff_dict(dict, [&](int op, std::span<const double> operands) {
            out.emplace_back(op, std::vector<double>(operands.begin(), operands.end()));
        });
        if (!whole) return std::nullopt;
        return out;
    };
    const struct {
        const char* what;
        Bytes dict;
        std::optional<Entries> expected;
    } cases[] = {
        {"one byte: 32-246 are -107..107", {32, 139, 246, 15}, Entries{{15, {-107, 0, 107}}}},
        {"two bytes, 247-250: 108..1131",
         {247, 0, 247, 0x21, 248, 0, 250, 255, 16},
         Entries{{16, {108, 141, 364, 1131}}}},
        {"two bytes, 251-254: -108..-1131",
         {251, 0, 251, 0x2a, 252, 0, 254, 255, 17},
         Entries{{17, {-108, -150, -364, -1131}}}},
        {"three bytes",
         {28, 0x04, 0x6c, 28, 0x7f, 0xff, 28, 0x80, 0x00, 28, 0xfb, 0x50, 15},
         Entries{{15, {1132, 32767, -32768, -1200}}}},
        {"five bytes",
         {29, 0, 0, 0x80, 0, 29, 0x7f, 0xff, 0xff, 0xff, 29, 0xff, 0xff, 0xff, 0xff, 16},
         Entries{{16, {32768, 2147483647, -1}}}},
        {"reals",
         {30, 0xe2, 0xa2, 0x5f, 30, 0x0a, 0x14, 0x05, 0x41, 0xc3, 0xff,
          30, 0xe9, 0xa5, 0xff, 30, 0x2b, 0x3f, 30,   0x1f, 12,   7},
         Entries{{1207, {-2.25, 0.140541e-3, -9.5, 2000, 1}}}},
        {"escaped and plain operators in turn",
         {139, 12, 30, 140, 141, 18, 5},
         Entries{{1230, {0}}, {18, {1, 2}}, {5, {}}}},
        {"operands after the last operator are ignored", {140, 15, 141}, Entries{{15, {1}}}},
        {"an escape at the end keeps what came before", {140, 15, 12}, Entries{{15, {1}}}},
        {"a two-byte operand cut short", {140, 15, 247}, std::nullopt},
        {"a negative two-byte operand cut short", {251}, std::nullopt},
        {"a three-byte operand cut short", {28, 1}, std::nullopt},
        {"a real without its end nibble", {30, 0x12}, std::nullopt},
        {"a reserved byte", {140, 22, 15}, std::nullopt},
        {"another reserved byte", {255, 0, 0, 0, 0, 15}, std::nullopt},
    };
    // Worked values: 247, 0x21 is 0 * 256 + 33 + 108 = 141; 251, 0x2a is -42 - 108 = -150; 28,
    // 0x04, 0x6c is 1132. The real nibbles e 2 a 2 5 f read as minus, 2, point, 2, 5, end, which
    // gives -2.25.
    for (const auto& c : cases) EXPECT_EQ(read(c.dict), c.expected) << c.what;

    // Reals that spell no number read as NaN and take their whole length.
    const auto odd = read(Bytes{30, 0xdf, 30, 0xbf, 30, 0x1d, 0x2f, 140, 15});
    // The three odd reals are a lone minus, a lone exponent, and a real with a d nibble. Each
    // reads as NaN, and the 140 after them still reads as 1.
    ASSERT_TRUE(odd);
    ASSERT_EQ(odd->size(), 1u);
    const std::vector<double>& values = odd->front().second;
    ASSERT_EQ(values.size(), 4u);
    EXPECT_TRUE(std::isnan(values[0]) && std::isnan(values[1]) && std::isnan(values[2]));
    EXPECT_EQ(values[3], 1);

    // Operands past the bound for one operator are dropped, not grown into;
    // a real past the characters kept is read to its end.
    Bytes many(100, 140);
    many.push_back(30);
    many.insert(many.end(), 100, 0x11);
    many.insert(many.end(), {0x1f, 15});
    // Of the 100 ones and the long real, only the first kMaxCffDictOperands values reach operator
    // 15; the real is read to its end and then dropped with the rest.
    EXPECT_EQ(read(many), (Entries{{15, std::vector<double>(tessera::limits::kMaxCffDictOperands, 1)}}));
    const Bytes long_real = [] {
        Bytes d = {30};
        d.insert(d.end(), 100, 0x11);
        d.insert(d.end(), {0xff, 140, 15});
        return d;
    }();
    const auto got = read(long_real);
    ASSERT_TRUE(got && got->size() == 1 && got->front().second.size() == 2);
    EXPECT_EQ(got->front().second[1], 1);
    // The real of 200 one digits reads above 1e63, so digits past those kept still count toward
    // its size, and the 140 after it still reads as 1.
    EXPECT_GT(got->front().second[0], 1e63);
}

TEST(Cff, OffsetsInEveryIntegerFormLocateTheTables) {
    // Font writers store offsets in the shortest form that holds them.
    const Pairs expected{{0, "minus"}, {14, "delta"}, {65, "A"}};
    const struct {
        int form;
        std::size_t pad;
    } cases[] = {{1, 0}, {2, 100}, {2, 1000}, {3, 1100}, {3, 30000}, {5, 0}, {5, 40000}};
    for (const auto& c : cases) {
        Program program{4, kStrings, {}, kCharset0, {}, {0, 3, 0, 14, 65}};
        // Each pad pushes the offsets into the range of its form: one byte reaches 107, two bytes
        // cover 108 to 1131, three bytes reach 32767, and 40000 needs five bytes.
        program.offset_form = c.form;
        program.pad = c.pad;
        EXPECT_EQ(pairs(parse_cff_encoding(program.build())), expected) << c.form << " " << c.pad;
    }
}
