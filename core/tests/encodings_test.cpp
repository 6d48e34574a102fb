/*
 * Tests the Latin glyph table and the four base encodings built from it. It also covers the
 * Differences overlay, the parsing and resolution of font /Encoding objects, and the per-document
 * cache of built encodings. Each row of latin_encoding() pairs a glyph name with an optional code
 * for each base-encoding column. EncodingDB::get_encoding turns one column into an EncodingMap
 * from byte code to UTF-8 text, then applies a list of DiffEntry codes and names.
 * parse_encoding_differences and build_font_encoding produce those inputs from PDF objects, and
 * get_or_build_font_encoding keeps the result in a document, keyed by object number.
 */
#include "tessera/font/encodings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/font/glyph_list.hpp"
#include "tessera/interp/font_loader.hpp"
#include "tessera/utils/text.hpp"

using namespace tessera::font;
using tessera::model::Array;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera::model::PDFStream;

namespace {

// Maps are compared as UTF-8 strings, so expected code points go through the same append_utf8
// encoder the library uses.
std::string utf8(char32_t cp) {
    std::string s;
    append_utf8(s, cp);
    return s;
}

// The result of find is dereferenced without a check, so the name must be in the glyph list;
// callers pass only row names, which the Shape test asserts are listed.
char32_t glyph(std::string_view name) { return glyphname2unicode().find(name)->second; }

PDFObject name(const char* n) { return PDFObject::name(n); }

// ------------------------------------------------------------------ the Latin table

TEST(LatinEncoding, Shape) {
    // The rows are sorted by name in byte order, so the uppercase names come before the lowercase
    // ones; this is why "AE" sorts before "Aacute" and "zero" is last.
    const auto rows = latin_encoding();
    ASSERT_EQ(rows.size(), 230u);
    EXPECT_EQ(rows[0].name, "A");
    EXPECT_EQ(rows[1].name, "AE");
    EXPECT_EQ(rows[2].name, "Aacute");
    EXPECT_EQ(rows[228].name, "zcaron");
    EXPECT_EQ(rows[229].name, "zero");
    for (std::size_t i = 1; i < rows.size(); ++i) {
        EXPECT_LT(rows[i - 1].name, rows[i].name) << "row " << i;  // byte order, no repeats
    }
    // Every glyph name is one character of the glyph list.
    for (const auto& row : rows) EXPECT_TRUE(glyphname2unicode().contains(row.name)) << row.name;

    // The expected counts are in column order Standard, MacRoman, WinAnsi, PDFDoc, and they equal
    // the map sizes that GetEncoding.BaseEncodings checks.
    const std::size_t expected_counts[] = {149, 208, 217, 229};
    for (std::size_t col = 0; col < kBaseEncodingCount; ++col) {
        std::set<int> codes;
        std::size_t count = 0;
        for (const auto& row : rows) {
            if (!row.codes[col]) continue;
            ++count;
            // Within one column, no two rows share a code; the unary plus promotes the uint8_t so
            // the message prints a number rather than a character.
            EXPECT_TRUE(codes.insert(*row.codes[col]).second) << "column " << col << " code " << +*row.codes[col];
        }
        EXPECT_EQ(count, expected_counts[col]) << "column " << col;
    }
    // No row uses code 173 in the WinAnsi column, so get_encoding leaves 173 unmapped, as
    // GetEncoding.BaseEncodings expects.
    for (const auto& row : rows) EXPECT_NE(row.code(BaseEncoding::WinAnsi), 173) << row.name;
}

// An empty optional means the row has no code in that column. For example, nbspace has codes only
// in MacRoman (202) and WinAnsi (160).
TEST(LatinEncoding, Rows) {
    using C = std::optional<std::uint8_t>;
    const struct {
        const char* name;
        C std, mac, win, pdf;
    } cases[] = {
        {"Aacute", {}, 231, 193, 193}, {"nbspace", {}, 202, 160, {}},       // the row added to the published table
        {"space", 32, 32, 32, 32},     {"quoteright", 39, 213, 146, 144}, {"quotesingle", 169, 39, 39, 39},
        {"Euro", {}, {}, 128, 160},    {"currency", 168, 219, 164, 164},   // MacRoman's old currency sign
        {"minus", {}, {}, {}, 138},    {"Lslash", 232, {}, {}, 149},      {"breve", 198, 249, {}, 24},
    };
    const auto rows = latin_encoding();
    for (const auto& c : cases) {
        // This is a linear search by exact name; a name missing from the table fails the case at
        // once and skips its column checks.
        const auto it = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == c.name; });
        ASSERT_NE(it, rows.end()) << c.name;
        EXPECT_EQ(it->code(BaseEncoding::Standard), c.std) << c.name;
        EXPECT_EQ(it->code(BaseEncoding::MacRoman), c.mac) << c.name;
        EXPECT_EQ(it->code(BaseEncoding::WinAnsi), c.win) << c.name;
        EXPECT_EQ(it->code(BaseEncoding::PDFDoc), c.pdf) << c.name;
    }
}

// The PDFDocEncoding column agrees with the text decoder's table in both
// directions: every code of the column decodes to the row's character, and
// every byte from 0x18 up that the decoder defines has a row.
TEST(LatinEncoding, PdfDocColumnMatchesTextDecoder) {
    // The decoder's table is indexed by byte value, and a zero entry marks a byte it does not
    // define.
    const auto& doc = tessera::utils::pdf_doc_encoding();
    std::set<int> column;
    for (const auto& row : latin_encoding()) {
        if (const auto code = row.code(BaseEncoding::PDFDoc)) {
            column.insert(*code);
            EXPECT_EQ(doc[*code], glyph(row.name)) << row.name;
        }
    }
    std::set<int> defined;
    // Bytes below 0x18 are left out of the comparison, so only the upper range must match the
    // column exactly.
    for (int b = 0x18; b < 256; ++b) {
        if (doc[b] != 0) defined.insert(b);
    }
    EXPECT_EQ(column, defined);
}

// ------------------------------------------------------------------ base encodings

TEST(GetEncoding, BaseEncodings) {
    const struct {
        const char* base;
        int code;
        std::optional<char32_t> cp;
    } cases[] = {
        {"StandardEncoding", 39, 0x2019},         {"StandardEncoding", 96, 0x2018},
        {"StandardEncoding", 0244, 0x2044},       {"StandardEncoding", 0365, 0x0131},
        {"StandardEncoding", 0341, 0x00C6},       {"StandardEncoding", 0301, 0x0060},
        {"StandardEncoding", 0377, std::nullopt}, {"StandardEncoding", 0240, std::nullopt},
        {"WinAnsiEncoding", 128, 0x20AC},         {"WinAnsiEncoding", 160, 0x00A0},
        {"WinAnsiEncoding", 173, std::nullopt},   {"WinAnsiEncoding", 0x8C, 0x0152},
        {"WinAnsiEncoding", 0x9F, 0x0178},        {"WinAnsiEncoding", 0x81, std::nullopt},
        {"WinAnsiEncoding", 39, 0x0027},          {"MacRomanEncoding", 202, 0x00A0},
        {"MacRomanEncoding", 0x80, 0x00C4},       {"MacRomanEncoding", 0xA5, 0x2022},
        {"MacRomanEncoding", 0xDB, 0x00A4},       {"MacRomanEncoding", 0xC6, std::nullopt},  // Delta: not Latin text
        {"PDFDocEncoding", 0x18, 0x02D8},         {"PDFDocEncoding", 0xA0, 0x20AC},
        {"PDFDocEncoding", 0x93, 0xFB01},         {"PDFDocEncoding", 0xAD, std::nullopt},
        {"PDFDocEncoding", 0x20, 0x0020},
    };
    for (const auto& c : cases) {
        // A missing key in the map means the code has no text in that base encoding. In the table
        // below, the octal literals are codes too: 0244 is 164, which Standard maps to U+2044.
        const EncodingMap map = EncodingDB::get_encoding(c.base);
        const auto it = map.find(static_cast<std::uint8_t>(c.code));
        if (c.cp) {
            ASSERT_NE(it, map.end()) << c.base << " " << c.code;
            EXPECT_EQ(it->second, utf8(*c.cp)) << c.base << " " << c.code;
        } else {
            EXPECT_EQ(it, map.end()) << c.base << " " << c.code;
        }
    }
    // One entry per code of the column.
    EXPECT_EQ(EncodingDB::get_encoding("StandardEncoding").size(), 149u);
    EXPECT_EQ(EncodingDB::get_encoding("MacRomanEncoding").size(), 208u);
    EXPECT_EQ(EncodingDB::get_encoding("WinAnsiEncoding").size(), 217u);
    EXPECT_EQ(EncodingDB::get_encoding("PDFDocEncoding").size(), 229u);
}

// Names are matched exactly and by case: lowercase, trailing spaces, the empty string and names
// outside the four bases all give Standard, both as a map and as a BaseEncoding.
TEST(GetEncoding, OtherNamesSelectStandard) {
    const EncodingMap standard = EncodingDB::get_encoding("StandardEncoding");
    for (const char* n : {"", "Foo", "winansiencoding", "WinAnsiEncoding ", "MacExpertEncoding", "Identity-H"}) {
        EXPECT_EQ(EncodingDB::get_encoding(n), standard) << n;
        EXPECT_EQ(EncodingDB::base_encoding(n), BaseEncoding::Standard) << n;
    }
}

TEST(GetEncoding, Differences) {
    // C makes a DiffEntry that moves the current code; N makes one that names the glyph for the
    // current code and then advances it by one.
    const auto C = [](std::uint8_t c) { return DiffEntry{DiffCode{c}}; };
    const auto N = [](const char* n) { return DiffEntry{DiffName{n}}; };
    const EncodingMap standard = EncodingDB::get_encoding("StandardEncoding");
    const struct {
        const char* what;
        std::vector<DiffEntry> diffs;
        std::vector<std::pair<int, std::optional<std::string>>> changed;  // against StandardEncoding
    } cases[] = {
        {"unknown glyph keeps its code's text but takes the code",
         {C(65), N("B"), N("nosuchglyph"), N("D")},
         {{65, "B"}, {67, "D"}}},
        {"a name before any code is ignored", {N("A"), N("B")}, {}},
        {"past 255 names are ignored", {C(255), N("A"), N("B")}, {{255, "A"}}},
        {"a code restarts after 255", {C(255), N("A"), N("B"), C(0), N("C")}, {{255, "A"}, {0, "C"}}},
        {"a later name replaces an earlier one", {C(32), N("A"), C(32), N("B")}, {{32, "B"}}},
        {"codes alone change nothing", {C(1), C(2), C(3)}, {}},
        {"texts of several characters", {C(200), N("f_f_i"), N("uni00410042")}, {{200, "ffi"}, {201, "AB"}}},
        {"notdef and surrogates decode to nothing", {C(65), N(".notdef"), N("uD800"), N("E")}, {{67, "E"}}},
        {"glyph names only, no code point values", {C(1), N("A"), N("0041")}, {{1, "A"}}},
    };
    for (const auto& c : cases) {
        // The expected map starts from plain Standard and overwrites only the listed codes, so any
        // code not listed must keep its base text. For example, an unknown name at 66 still uses
        // up code 66 but leaves its base text there.
        EncodingMap expected = standard;
        for (const auto& [code, text] : c.changed) {
            if (text) expected[static_cast<std::uint8_t>(code)] = *text;
        }
        EXPECT_EQ(EncodingDB::get_encoding("StandardEncoding", c.diffs), expected) << c.what;
    }

    // On another base the same differences change that base.
    const EncodingMap win = EncodingDB::get_encoding("WinAnsiEncoding", std::vector<DiffEntry>{C(128), N("A")});
    // Code 128 takes the new name, while 160, which the differences never touch, keeps WinAnsi's
    // no-break space, so the overlay starts from the chosen base.
    EXPECT_EQ(win.at(128), "A");
    EXPECT_EQ(win.at(160), utf8(0xA0));
}

// Unlike get_encoding, lay_over treats a name that gives no text in one of two ways: it takes the
// fallback's text for that code if there is one, or the code is removed.
TEST(LayOver, UnknownNamesTakeTheFallbackOrNothing) {
    const auto C = [](std::uint8_t c) { return DiffEntry{DiffCode{c}}; };
    const auto N = [](const char* n) { return DiffEntry{DiffName{n}}; };
    const EncodingMap map = {{65, "A"}, {66, "B"}, {67, "C"}, {68, "D"}};
    const EncodingMap fallback = {{66, "b"}};
    // 65 decodes; 66 and 67 do not (one falls back, one is left without
    // text); 68 is not named and keeps its text; 300 takes no code.
    const std::vector<DiffEntry> entries = {C(65), N("bullet"), N("nosuch"), N(".notdef"), C(255), N("E"), N("F")};
    // Tracing the entries: 65 gets bullet; 66's unknown name takes "b" from the fallback; 67's
    // .notdef has no fallback, so 67 is removed; 255 gets E; F would land on 256 and is dropped.
    EXPECT_EQ(lay_over(map, entries, fallback), (EncodingMap{{65, utf8(0x2022)}, {66, "b"}, {68, "D"}, {255, "E"}}));
    // An empty entry list returns the map unchanged, even when a fallback is given.
    EXPECT_EQ(lay_over(map, {}, fallback), map);
}

// Of the million names, only the first 256 land on codes 0 to 255; the other 999,744 come after
// 255 and are ignored. The size of the input list therefore does not change the map.
TEST(GetEncoding, MillionDifferences) {
    std::vector<DiffEntry> diffs;
    diffs.reserve(1000001);
    diffs.emplace_back(DiffCode{0});
    for (int i = 0; i < 1000000; ++i) diffs.emplace_back(DiffName{i % 2 ? "nosuchglyph" : "A"});
    const EncodingMap map = EncodingDB::get_encoding("StandardEncoding", diffs);
    // Codes 0, 2, ..., 254 got "A"; 1, 3, ... kept their base text; the rest
    // of the names came after 255 and were ignored.
    const EncodingMap standard = EncodingDB::get_encoding("StandardEncoding");
    for (int code = 0; code < 256; ++code) {
        const auto it = map.find(static_cast<std::uint8_t>(code));
        if (code % 2 == 0) {
            ASSERT_NE(it, map.end()) << code;
            EXPECT_EQ(it->second, "A") << code;
        } else {
            const auto base = standard.find(static_cast<std::uint8_t>(code));
            // An odd code keeps exactly what Standard had for it, including being absent, because
            // an unknown name never adds an entry.
            EXPECT_EQ(it == map.end(), base == standard.end()) << code;
            if (base != standard.end()) {
                EXPECT_EQ(it->second, base->second) << code;
            }
        }
    }
}

// ------------------------------------------------------------------ /Encoding objects

Dict dict(std::initializer_list<std::pair<const char*, PDFObject>> items) {
    // This builds a Dict by setting each pair in order.
    Dict d;
    for (const auto& [k, v] : items) d.set(k, v);
    return d;
}

TEST(ParseDifferences, KeepsCodesAndNames) {
    const PDFObject array = Array{32,
                                  name("space"),
                                  300,
                                  name("A"),
                                  -1,
                                  name("B"),
                                  PDFObject(1.5),
                                  PDFObject(PDFObjRef{4, 0}),
                                  PDFObject::string("C"),
                                  Array{65},
                                  PDFObject(),
                                  true,
                                  0,
                                  255,
                                  name("")};
    // Only integers from 0 to 255 and names are kept. Here 300 and -1 are dropped, as are the
    // real, the reference, the string, the nested array, null and the boolean, while the empty
    // name is kept.
    const auto diffs = parse_encoding_differences(&array);
    ASSERT_TRUE(diffs.has_value());
    const std::vector<DiffEntry> expected = {DiffCode{32}, DiffName{"space"}, DiffName{"A"}, DiffName{"B"},
                                             DiffCode{0},  DiffCode{255},     DiffName{""}};
    ASSERT_EQ(diffs->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        // The check compares the variant index first, so a code in a name's position fails before
        // its value is read.
        ASSERT_EQ((*diffs)[i].index(), expected[i].index()) << i;
        if (const auto* c = std::get_if<DiffCode>(&expected[i])) {
            EXPECT_EQ(std::get<DiffCode>((*diffs)[i]).code, c->code) << i;
        } else {
            EXPECT_EQ(std::get<DiffName>((*diffs)[i]).name, std::get<DiffName>(expected[i]).name) << i;
        }
    }

    // A null pointer and a non-array both give nullopt, while an empty array gives an empty list;
    // callers can tell "no Differences" from "no entries".
    EXPECT_EQ(parse_encoding_differences(nullptr), std::nullopt);
    const PDFObject not_array = name("A");
    EXPECT_EQ(parse_encoding_differences(&not_array), std::nullopt);
    const PDFObject empty = Array{};
    ASSERT_TRUE(parse_encoding_differences(&empty).has_value());
    EXPECT_TRUE(parse_encoding_differences(&empty)->empty());
}

TEST(BuildFontEncoding, Objects) {
    const EncodingMap standard = EncodingDB::get_encoding("StandardEncoding");
    const EncodingMap win = EncodingDB::get_encoding("WinAnsiEncoding");
    const EncodingMap mac = EncodingDB::get_encoding("MacRomanEncoding");

    // Differences 32 /space 300 /A -1 /B: 300 and -1 are dropped, so A and B
    // follow space on 33 and 34.
    const PDFObject diffs = Array{32, name("space"), 300, name("A"), -1, name("B")};
    // This applies the expected effect of diffs to a copy of a base map: 32, 33 and 34 become " ",
    // "A" and "B".
    auto on = [&](EncodingMap m) {
        m[32] = " ";
        m[33] = "A";
        m[34] = "B";
        return m;
    };
    // A BaseEncoding is used only when it is a name; a reference, a string or an unknown name
    // falls back to Standard, and Differences are still applied. Only a dict or a name produces a
    // map; any other object gives nullopt.
    const struct {
        const char* what;
        PDFObject encoding;
        std::optional<EncodingMap> expected;
    } cases[] = {
        {"dict with base and differences", dict({{"BaseEncoding", name("WinAnsiEncoding")}, {"Differences", diffs}}),
         on(win)},
        {"dict whose base is a reference", dict({{"BaseEncoding", PDFObjRef{9, 0}}, {"Differences", diffs}}),
         on(standard)},
        {"dict whose base is a string", dict({{"BaseEncoding", PDFObject::string("WinAnsiEncoding")}}), standard},
        {"dict with an unknown base", dict({{"BaseEncoding", name("Bogus")}}), standard},
        {"empty dict", Dict{}, standard},
        {"differences not an array", dict({{"BaseEncoding", name("MacRomanEncoding")}, {"Differences", 5}}), mac},
        {"name", name("MacRomanEncoding"), mac},
        {"unknown name", name("Bogus"), standard},
        {"stream", PDFStream(dict({{"BaseEncoding", name("WinAnsiEncoding")}}), tessera::model::Bytes{}), std::nullopt},
        {"array", Array{name("WinAnsiEncoding")}, std::nullopt},
        {"integer", 1, std::nullopt},
        {"null", PDFObject(), std::nullopt},
        {"reference", PDFObjRef{3, 0}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(build_font_encoding(c.encoding), c.expected) << c.what;
}

// ------------------------------------------------------------------ the document's cache

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    // The span views the string's bytes without copying, so the string must stay alive while the
    // span is used.
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The smallest file that opens: a catalog and a correct table.
std::string minimal_file() {
    // The recorded offsets are byte positions in the output, so each one is taken before its
    // object or its xref keyword is appended.
    std::string out = "%PDF-1.7\n";
    const std::size_t obj1 = out.size();
    out += "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    const std::size_t xref = out.size();
    char line[32];
    // An xref entry is a 10-digit offset, a 5-digit generation, "n", a space and a newline, which
    // is 20 bytes and fits the 32-byte buffer.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", obj1);
    out += "xref\n0 2\n0000000000 65535 f \n" + std::string(line);
    out += "trailer\n<< /Size 2 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

using tessera::document::PDFDocument;
using tessera::interp::get_or_build_font_encoding;

TEST(FontEncodingCache, SharesByObjectNumber) {
    const std::string file = minimal_file();
    const auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 16);
    const PDFObject win = name("WinAnsiEncoding");
    const PDFObject mac = name("MacRomanEncoding");

    // The cache is keyed only by the object number. The first object built for a number fixes its
    // map, so later calls return the same pointer even when they pass a different encoding.
    const SharedEncodingMap first = get_or_build_font_encoding(*doc, 5, win);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, EncodingDB::get_encoding("WinAnsiEncoding"));
    // The same number gives the same map, whatever object comes with it.
    EXPECT_EQ(get_or_build_font_encoding(*doc, 5, win), first);
    EXPECT_EQ(get_or_build_font_encoding(*doc, 5, mac), first);
    // Another number builds its own.
    const SharedEncodingMap other = get_or_build_font_encoding(*doc, 6, win);
    ASSERT_NE(other, nullptr);
    // Number 6 gets its own pointer even though its contents equal those of number 5.
    EXPECT_NE(other, first);
    EXPECT_EQ(*other, *first);

    // Nothing is cached for an object that is no encoding: a later call for
    // the same number builds from what it is given.
    EXPECT_EQ(get_or_build_font_encoding(*doc, 7, Array{}), nullptr);
    const SharedEncodingMap later = get_or_build_font_encoding(*doc, 7, mac);
    ASSERT_NE(later, nullptr);
    EXPECT_EQ(*later, EncodingDB::get_encoding("MacRomanEncoding"));

    // Another document has its own cache.
    const auto doc2 = PDFDocument::new_with_cache(bytes_of(file), "", 16);
    // The second document's cache is separate, so number 5 here builds MacRoman rather than
    // reusing the first document's WinAnsi map.
    const SharedEncodingMap elsewhere = get_or_build_font_encoding(*doc2, 5, mac);
    EXPECT_EQ(*elsewhere, EncodingDB::get_encoding("MacRomanEncoding"));
}

TEST(FontEncodingCache, ConcurrentCallers) {
    const std::string file = minimal_file();
    const auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 16);
    const PDFObject encoding =
        dict({{"BaseEncoding", name("WinAnsiEncoding")}, {"Differences", Array{65, name("Euro")}}});
    // Differences 65 /Euro overwrite code 65 of the WinAnsi base with U+20AC.
    EncodingMap expected = EncodingDB::get_encoding("WinAnsiEncoding");
    expected[65] = utf8(0x20AC);

    constexpr int kThreads = 8;
    constexpr std::uint32_t kObjects = 16;
    // Each thread appends only to its own vector, and the threads are joined before any vector is
    // read.
    std::vector<std::vector<SharedEncodingMap>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Eight threads each run 4 rounds over 16 numbers, so each thread makes 64 calls and there
        // are 512 in all.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                for (std::uint32_t id = 1; id <= kObjects; ++id) {
                    seen[t].push_back(get_or_build_font_encoding(*doc, id, encoding));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& maps : seen) {
        for (const auto& m : maps) {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(*m, expected);
        }
    }
    // Once the races are over, every number has one map for good.
    for (std::uint32_t id = 1; id <= kObjects; ++id) {
        const SharedEncodingMap settled = get_or_build_font_encoding(*doc, id, encoding);
        // Array{} on its own would give null, so getting back the settled pointer shows that the
        // call was answered from the cache.
        EXPECT_EQ(get_or_build_font_encoding(*doc, id, Array{}), settled);
    }
}

}  // namespace
