// Fonts built from their dictionaries: simple fonts and their encodings,
// composite fonts and their CMaps, the sources of their Unicode maps, widths
// (W arrays, Widths and FirstChar, the standard 14's metrics, bounded
// ranges), descriptors and names. Fonts loaded from a document are in
// font_document_test.cpp.
#include "tessera/font/font.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "font_fixture.hpp"
#include "pdf_fixture.hpp"
#include "progress.hpp"
#include "tessera/font/predefined.hpp"
#include "tessera/limits.hpp"

using namespace tessera::font;
using tessera::model::Array;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera_test::abc_truetype;

namespace {

using font_test::A;
using font_test::bytes_of;
using font_test::CidList;
using font_test::D;
using font_test::decode;
using font_test::DO;
using font_test::N;
using font_test::OptText;
using font_test::R;
using font_test::Stream;

// ---------------------------------------------------------------- values

PDFObject S(std::string_view bytes) { return PDFObject::string(bytes); }

// Builds a composite font. The fourth argument true is the flag these tests pass for composite
// fonts, and false for simple ones. There is no fallback name and no shared code map. The
// ToUnicode text and TrueType bytes are held in locals and optionals, so the ByteViews handed over
// point into storage that lives until the constructor returns.
PDFCIDFont type0(const Dict& font_dict, std::optional<std::string_view> tounicode = std::nullopt,
                 std::optional<Bytes> ttf = std::nullopt) {
    std::optional<Bytes> tu;
    if (tounicode) tu = bytes_of(*tounicode);
    return PDFCIDFont::new_with_ttf_and_cid2unicode(font_dict, tu ? std::optional<ByteView>(*tu) : std::nullopt,
                                                    ttf ? std::optional<ByteView>(*ttf) : std::nullopt, true,
                                                    std::nullopt, nullptr);
}

// Flattens a run-based table into an ordered map for direct comparison with expected cases. Any
// CID that has an entry but no width fails the test, so expectations never silently omit it.
std::map<std::uint32_t, double> sorted(const WidthTable& widths) {
    std::map<std::uint32_t, double> out;
    widths.for_each([&](std::uint32_t cid, const std::optional<double>& w) {
        EXPECT_TRUE(w.has_value()) << cid;
        if (w) out[cid] = *w;
    });
    return out;
}

// Copies the entries into a std::map, so the comparison does not depend on the container's own
// order.
std::map<std::uint32_t, double> sorted(const CidWidths& widths) { return {widths.begin(), widths.end()}; }

// ---------------------------------------------------------------- simple fonts

TEST(SimpleFont, WithoutEncodingOrToUnicode) {
    // An empty dictionary gives a simple font. One-byte codes are their own CIDs, StandardEncoding
    // supplies text, and the default width of 1000 units is scaled by hscale 0.001 to a char_width
    // of 1.0.
    const PDFCIDFont font(Dict{});
    EXPECT_EQ(decode(font, "ABC"), (CidList{65, 66, 67}));
    EXPECT_EQ(font.to_unichr(65), OptText("A"));
    EXPECT_EQ(font.to_unichr(39), OptText("\xE2\x80\x99"));  // quoteright in StandardEncoding
    // Code 300 does not fit a one-byte encoding table and there is no Unicode map, so there is no
    // text.
    EXPECT_EQ(font.to_unichr(300), std::nullopt);
    // Even without an Encoding the font holds a real CMap object, empty and unnamed, rather than
    // an identity map.
    ASSERT_NE(font.cmap().if_cmap(), nullptr);
    EXPECT_TRUE(font.cmap().if_cmap()->code1_to_cid().empty());
    EXPECT_TRUE(font.cmap().if_cmap()->ranges().empty());
    EXPECT_EQ(font.cmap().if_cmap()->name(), std::nullopt);
    EXPECT_FALSE(font.is_vertical());
    EXPECT_FALSE(font.unicode_map().has_value());
    EXPECT_EQ(font.default_width(), 1000.0);
    EXPECT_EQ(font.char_width(65), 1.0);
    EXPECT_EQ(font.hscale(), 0.001);
    EXPECT_EQ(font.get_descent(), -0.25);
    EXPECT_EQ(font.fontname(), std::nullopt);
    EXPECT_EQ(font.basefont(), std::nullopt);
    EXPECT_EQ(font.char_disp(65), CharDisp(CharDisp::Horizontal{1.0}));
}

TEST(SimpleFont, Encodings) {
    // Worked Differences: Euro lands on 128. The out-of-range number 300 is skipped without
    // restarting the count, so x and y continue at 129 and 130. Then quotesingle overrides 39,
    // which WinAnsi already maps to an apostrophe.
    const PDFObject win_diffs = DO({{"BaseEncoding", N("WinAnsiEncoding")},
                                    {"Differences", A({128, N("Euro"), 300, N("x"), N("y"), 39, N("quotesingle")})}});
    const struct {
        const char* what;
        std::optional<PDFObject> encoding;
        std::vector<std::pair<std::uint32_t, OptText>> texts;
    } cases[] = {
        {"missing: StandardEncoding",
         std::nullopt,
         {{39, "\xE2\x80\x99"}, {96, "\xE2\x80\x98"}, {128, std::nullopt}, {0xE1, "\xC3\x86"}}},
        {"WinAnsiEncoding", N("WinAnsiEncoding"), {{39, "'"}, {128, "\xE2\x82\xAC"}, {150, "\xE2\x80\x93"}}},
        {"MacRomanEncoding", N("MacRomanEncoding"), {{128, "\xC3\x84"}, {39, "'"}}},
        {"unknown name: StandardEncoding", N("Bogus"), {{39, "\xE2\x80\x99"}}},
        {"a non-name base counts as absent", DO({{"BaseEncoding", S("WinAnsiEncoding")}}), {{39, "\xE2\x80\x99"}}},
        {"differences on WinAnsi; an out-of-range code is dropped",
         win_diffs,
         {{128, "\xE2\x82\xAC"}, {129, "x"}, {130, "y"}, {39, "'"}, {150, "\xE2\x80\x93"}}},
        {"differences on the default base",
         DO({{"Differences", A({65, N("B"), N("uni263A")})}}),
         {{65, "B"}, {66, "\xE2\x98\xBA"}, {39, "\xE2\x80\x99"}}},
        {"an unknown glyph name leaves the base text",
         DO({{"Differences", A({65, N("nosuchglyph"), N("Z")})}}),
         {{65, "A"}, {66, "Z"}}},
    };
    // Whatever the encoding, a simple font decodes one byte per code, so every case must read the
    // same two CIDs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dict font_dict;
        if (c.encoding) font_dict.set("Encoding", *c.encoding);
        const PDFCIDFont font(font_dict);
        ASSERT_TRUE(font.cid2unicode());
        for (const auto& [cid, text] : c.texts) EXPECT_EQ(font.to_unichr(cid), text) << cid;
        // The literal is split so that A is not taken as a further hex digit of the \x80 escape,
        // which would change the byte.
        EXPECT_EQ(decode(font,
                         "\x80"
                         "A"),
                  (CidList{128, 65}));
    }
}

TEST(SimpleFont, EncodingOfNoUsableKindCountsAsMissing) {
    // Null, reference, integer, real, boolean, array and string Encodings all behave as if the key
    // were absent.
    const PDFObject kinds[] = {
        PDFObject(),         R(5), PDFObject(3), PDFObject(2.5), PDFObject(true), A({N("WinAnsiEncoding")}),
        S("WinAnsiEncoding")};
    for (const PDFObject& encoding : kinds) {
        SCOPED_TRACE(encoding.type_name());
        const PDFCIDFont font(D({{"Encoding", encoding}}));
        ASSERT_TRUE(font.cid2unicode());
        EXPECT_EQ(decode(font, "AB'"), (CidList{65, 66, 39}));
        EXPECT_EQ(font.to_unichr(39), OptText("\xE2\x80\x99"));  // quoteright: StandardEncoding
        // A symbolic standard font keeps its own encoding, as without one.
        const PDFCIDFont symbol(D({{"Subtype", N("Type1")}, {"BaseFont", N("Symbol")}, {"Encoding", encoding}}));
        EXPECT_EQ(symbol.to_unichr(0x61), OptText("\xCE\xB1"));  // alpha
    }
}

TEST(SimpleFont, EncodingStreamDecodesThroughItsCMap) {
    // A stream Encoding is treated as a CMap. With no CMapName it becomes an empty CMap that
    // decodes nothing, and the font builds no code-to-text map.
    const PDFCIDFont font(D({{"Encoding", Stream(Dict{}, "x")}}));
    EXPECT_FALSE(font.cid2unicode());
    EXPECT_EQ(font.to_unichr(65), std::nullopt);
    EXPECT_EQ(decode(font, "AB"), CidList{});  // the stream names no CMap: an empty one
}

TEST(SimpleFont, OneByteDecodingEvenWithATwoByteCMap) {
    // A CMap name on a simple font selects an identity map but still decodes one byte per code.
    // Since Identity-H is not an encoding name, text comes from StandardEncoding.
    const PDFCIDFont font(D({{"Encoding", N("Identity-H")}}));
    ASSERT_NE(font.cmap().if_identity(), nullptr);
    EXPECT_EQ(decode(font, "ABC"), (CidList{65, 66, 67}));
    EXPECT_EQ(font.to_unichr(66), OptText("B"));  // an unknown encoding name is StandardEncoding
}

TEST(SimpleFont, UnicodeMapFirstThenCodeMap) {
    // The ToUnicode maps code 0x41 to Z and code 0x12C (300) to Q. Lookups try this map first and
    // fall back to the encoding only when it has no entry.
    const std::string tounicode = "1 beginbfchar\n<41> <005A>\n<012C> <0051>\nendbfchar\n";
    const PDFCIDFont font(Dict{}, bytes_of(tounicode));
    EXPECT_EQ(font.to_unichr(65), OptText("Z"));
    EXPECT_EQ(font.to_unichr(66), OptText("B"));   // no entry: the code map answers
    EXPECT_EQ(font.to_unichr(300), OptText("Q"));  // above 255 only the Unicode map can answer
    EXPECT_EQ(font.to_unichr(301), std::nullopt);
}

TEST(SimpleFont, SharedCodeMap) {
    // A shared EncodingMap replaces the one WinAnsiEncoding would produce for a simple font. 65
    // reads Q, and 66 has no text even though WinAnsi would give B.
    auto shared = std::make_shared<const EncodingMap>(EncodingMap{{65, "Q"}});
    const Dict font_dict = D({{"Encoding", N("WinAnsiEncoding")}});
    const PDFCIDFont simple =
        PDFCIDFont::new_with_ttf_and_cid2unicode(font_dict, std::nullopt, std::nullopt, false, std::nullopt, shared);
    EXPECT_EQ(simple.cid2unicode(), shared);  // used as is, not rebuilt from Encoding
    EXPECT_EQ(simple.to_unichr(65), OptText("Q"));
    EXPECT_EQ(simple.to_unichr(66), std::nullopt);

    // A composite font ignores the shared map: cid2unicode stays empty and code 65 has no text.
    // Identity-H still reads the two bytes 00 41 as CID 0x41.
    const PDFCIDFont composite = PDFCIDFont::new_with_ttf_and_cid2unicode(
        D({{"Encoding", N("Identity-H")}}), std::nullopt, std::nullopt, true, std::nullopt, shared);
    EXPECT_FALSE(composite.cid2unicode());
    // The length 2 is needed because the literal starts with a NUL byte, which would otherwise end
    // the string.
    EXPECT_EQ(decode(composite, std::string("\x00\x41", 2)), CidList{0x41});
    EXPECT_EQ(composite.to_unichr(65), std::nullopt);
}

// ---------------------------------------------------------------- composite fonts

TEST(CompositeFont, CMapNames) {
    // Two-byte maps read 0x3042 and 0x0041 and drop the trailing odd byte 0x01, while the one-byte
    // identity yields all five bytes. UniJIS-UCS2-H sends those two codes to CIDs 843 and 34, and
    // UniGB-UCS2-V to 357 and 34.
    const std::string two_bytes("\x30\x42\x00\x41\x01", 5);
    const struct {
        const char* what;
        PDFObject encoding;
        bool vertical;
        CidList cids;
    } cases[] = {
        {"Identity-H", N("Identity-H"), false, {0x3042, 0x41}},
        {"Identity-V", N("Identity-V"), true, {0x3042, 0x41}},
        {"one-byte identity", N("OneByteIdentityH"), false, {0x30, 0x42, 0x00, 0x41, 0x01}},
        {"predefined CMap", N("UniJIS-UCS2-H"), false, {843, 34}},
        {"vertical predefined CMap", N("UniGB-UCS2-V"), true, {357, 34}},
        {"unknown name decodes nothing", N("Foo-RKSJ-H"), false, {}},
        {"embedded CMap named Identity-H",
         Stream(D({{"CMapName", N("Identity-H")}}), "garbage"),
         false,
         {0x3042, 0x41}},
        {"embedded CMap without a name", Stream(Dict{}, "begincmap"), false, {}},
        {"no Encoding", PDFObject(), false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dict font_dict;
        // A null encoding marks the no-Encoding case, so the key is left out of the dictionary
        // instead of being set to null.
        if (!c.encoding.is_null()) font_dict.set("Encoding", c.encoding);
        const PDFCIDFont font = type0(font_dict);
        EXPECT_EQ(font.is_vertical(), c.vertical);
        EXPECT_FALSE(font.cid2unicode());
        EXPECT_EQ(decode(font, two_bytes), c.cids);
        // Without ToUnicode, CIDSystemInfo or TrueType data, a composite font has no source of
        // text at all.
        EXPECT_EQ(font.to_unichr(0x41), std::nullopt);  // no Unicode map
    }
}

TEST(CompositeFont, PredefinedCMapKeepsItsName) {
    const PDFCIDFont font = type0(D({{"Encoding", N("UniJIS-UCS2-H")}}));
    // A predefined CMap keeps its name, and looking up the bytes 30 42 directly gives the same CID
    // 843 that decoding does.
    const CMap* cmap = font.cmap().if_cmap();
    ASSERT_NE(cmap, nullptr);
    EXPECT_EQ(cmap->name(), OptText("UniJIS-UCS2-H"));
    const Bytes hiragana_a = {0x30, 0x42};
    EXPECT_EQ(cmap->lookup_code(hiragana_a), 843u);
}

TEST(CompositeFont, VerticalMetrics) {
    // DW2 is read as [vy, w1]: the first element is the vertical position, the second the default
    // width. Each element falls back on its own when it is not a number, to 880 and -1000. A DW2
    // shorter than two elements, or not an array at all, leaves both defaults.
    const struct {
        const char* what;
        std::optional<PDFObject> dw2;
        double default_width;
        double vy;
    } cases[] = {
        {"no DW2", std::nullopt, -1000, 880},
        {"DW2 too short", A({900}), -1000, 880},
        {"DW2", A({800, -900}), -900, 800},
        {"DW2 reals", A({812.5, -950.25}), -950.25, 812.5},
        {"DW2 with a non-number position", A({N("x"), -900}), -900, 880},
        {"DW2 with a non-number width", A({800, S("w")}), -1000, 800},
        {"DW2 not an array", PDFObject(5), -1000, 880},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dict font_dict = D({{"Encoding", N("Identity-V")}, {"DW", 500}, {"W", A({5, A({300})})}});
        if (c.dw2) font_dict.set("DW2", *c.dw2);
        const PDFCIDFont font = type0(font_dict);
        ASSERT_TRUE(font.is_vertical());
        // DW 500 is ignored in a vertical font. The default width comes from DW2's second element
        // or -1000.
        EXPECT_EQ(font.default_width(), c.default_width);  // DW is for horizontal fonts only
        // CID 9 has no W entry, so it takes the default scaled by 0.001. In the no-DW2 case that
        // is -1000 × 0.001 = -1.0.
        EXPECT_EQ(font.char_width(9), c.default_width * 0.001);
        // The W entry still sets CID 5's width to 300 × 0.001 = 0.3, even though the font is
        // vertical.
        EXPECT_EQ(font.char_width(5), 300 * 0.001);
        // No width enters a vertical displacement, not even the glyph's own.
        EXPECT_EQ(font.char_disp(5), CharDisp(VerticalDisp{std::nullopt, c.vy}));
        EXPECT_EQ(font.char_disp(9), CharDisp(VerticalDisp{std::nullopt, c.vy}));
        // Neither W nor DW2 records any per-CID vertical displacement.
        EXPECT_TRUE(font.disps().empty());
    }
}

TEST(CompositeFont, HorizontalDisplacementIsTheWidth) {
    // In a horizontal font, char_disp is the scaled width: 300 × 0.001 for CID 5 from W, and DW
    // 600 × 0.001 for CID 6.
    const PDFCIDFont font =
        type0(D({{"Encoding", N("Identity-H")}, {"DW", 600}, {"W", A({5, A({300})})}, {"DW2", A({800, -900})}}));
    EXPECT_EQ(font.char_disp(5), CharDisp(CharDisp::Horizontal{300 * 0.001}));
    EXPECT_EQ(font.char_disp(6), CharDisp(CharDisp::Horizontal{600 * 0.001}));
    // DW2 plays no part here. The default displacement stays vertical with position 0, not DW2's
    // 800.
    EXPECT_EQ(font.default_disp(), (VerticalDisp{std::nullopt, 0}));
}

// ---------------------------------------------------------------- Unicode maps

TEST(CompositeFont, UnicodeMapSources) {
    // The Ordering is padded with spaces on purpose. The first case still finds the TrueType map,
    // which shows that surrounding whitespace is trimmed before the collection is matched.
    const PDFObject identity = DO({{"Registry", S("Adobe")}, {"Ordering", S(" Identity ")}, {"Supplement", 0}});
    const Bytes ttf = abc_truetype();
    // clang-format off
    const struct {
        const char* what;
        Dict font_dict;
        std::optional<std::string_view> tounicode;
        bool with_ttf;
        std::vector<std::pair<std::uint32_t, OptText>> texts;
    } cases[] = {
        {"TrueType cmap for Adobe-Identity", D({{"CIDSystemInfo", identity}}), {}, true,
         {{36, "A"}, {38, "C"}, {0, "\xEF\xBF\xBF"}, {39, std::nullopt}}},
        {"TrueType cmap for Adobe-UCS", D({{"CIDSystemInfo", DO({{"Registry", S("Adobe")}, {"Ordering", S("UCS")}})}}),
         {}, true, {{37, "B"}}},
        {"a ToUnicode of comments only is no map", D({{"CIDSystemInfo", identity}}), "% nothing\n", true,
         {{36, "A"}}},
        {"empty ToUnicode data is no map", D({{"CIDSystemInfo", identity}}), "", true, {{36, "A"}}},
        {"a usable ToUnicode wins, whole", D({{"CIDSystemInfo", identity}}), "beginbfchar\n<0024> <0058>\nendbfchar",
         true, {{36, "X"}, {37, std::nullopt}}},
        {"identity ToUnicode name before the TrueType map",
         D({{"CIDSystemInfo", identity}, {"ToUnicode", N("Identity-H")}}), {}, true,
         {{36, "$"}, {0x263A, "\xE2\x98\xBA"}}},
        {"identity ToUnicode as a string does not count",
         D({{"CIDSystemInfo", identity}, {"ToUnicode", S("Identity-H")}}), {}, true, {{36, "A"}}},
        {"no TrueType data", D({{"CIDSystemInfo", identity}}), {}, false, {{36, std::nullopt}}},
        {"Registry as a name: no collection",
         D({{"CIDSystemInfo", DO({{"Registry", N("Adobe")}, {"Ordering", S("Identity")}})}}), {}, true,
         {{36, std::nullopt}}},
        {"other collection", D({{"CIDSystemInfo", DO({{"Registry", S("Adobe")}, {"Ordering", S("Foo1")}})}}), {},
         true, {{36, std::nullopt}}},
        {"Adobe-Japan1: the collection's table",
         D({{"CIDSystemInfo", DO({{"Registry", S("Adobe\n")}, {"Ordering", S("Japan1")}})}}), {}, true,
         {{34, "A"}, {842, "\xE3\x81\x81"}, {843, "\xE3\x81\x82"}, {0, std::nullopt}, {0x2421, std::nullopt},
          {100000, std::nullopt}}},
        {"Adobe-GB1 has its table too",
         D({{"CIDSystemInfo", DO({{"Registry", S("Adobe")}, {"Ordering", S("GB1")}})}}), {}, true, {{36, "C"}}},
        {"Japanese collection with full-width space trimmed",
         D({{"CIDSystemInfo", DO({{"Registry", S("\xE3\x80\x80" "Adobe")}, {"Ordering", S("Japan1\xC2\xA0")}})}}), {},
         false, {{843, "\xE3\x81\x82"}}},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The same font may be asked about several CIDs. Expectations of nullopt show where each
        // source stops answering, without falling through to another source.
        SCOPED_TRACE(c.what);
        const PDFCIDFont font =
            type0(Dict(c.font_dict), c.tounicode, c.with_ttf ? std::optional<Bytes>(ttf) : std::nullopt);
        for (const auto& [cid, text] : c.texts) EXPECT_EQ(font.to_unichr(cid), text) << cid;
    }
}

// Unlike to_unichr, glyph_text asks ToUnicode with the byte code and falls back to the
// collection's table with the CID. 90ms-RKSJ-H reads 0x20, 0x41 and 0x42 as one-byte codes and
// 0x82A0 and 0x8140 as two-byte codes.
TEST(CompositeFont, GlyphTextReadsToUnicodeByCodeAndTablesByCid) {
    const PDFCIDFont font = type0(D({{"Encoding", N("90ms-RKSJ-H")},
                                     {"CIDSystemInfo", DO({{"Registry", S("Adobe")}, {"Ordering", S("Japan1")}})}}),
                                  "beginbfchar\n<20> <0020>\n<41> <0058>\n<8140> <3000>\nendbfchar");
    std::vector<PDFCIDFont::Glyph> glyphs;
    font.decode_into(bytes_of(" AB\x82\xA0\x81\x40"), glyphs);
    const struct {
        std::uint32_t code, cid;
        OptText text;
    } expected[] = {
        {0x20, 231, " "},                  // ToUnicode by code
        {0x41, 264, "X"},                  // ToUnicode by code, not the table's "A"
        {0x42, 265, "B"},                  // not in ToUnicode: the Japan1 table by CID
        {0x82A0, 843, "\xE3\x81\x82"},     // a two-byte code, from the table
        {0x8140, 633, "\xE3\x80\x80"},     // a two-byte code, from ToUnicode
    };
    // One glyph per code, each carrying both its code and its CID.
    ASSERT_EQ(glyphs.size(), std::size(expected));
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        EXPECT_EQ(glyphs[i].code, expected[i].code) << i;
        EXPECT_EQ(glyphs[i].cid, expected[i].cid) << i;
        EXPECT_EQ(font.glyph_text(glyphs[i]), expected[i].text) << i;
    }
    EXPECT_EQ(font.decode(bytes_of(" A")), (CidList{231, 264}));
    // The CID-only form asks the ToUnicode map with the CID, as it always has.
    EXPECT_EQ(font.to_unichr(231), std::nullopt);
    EXPECT_EQ(font.to_unichr(0x41), OptText("X"));
    // A simple font's code is its CID.
    const PDFCIDFont simple(D({{"Encoding", N("WinAnsiEncoding")}}));
    // The vector still holds five glyphs here. The size check of one shows that decode_into
    // replaces its contents rather than appending.
    simple.decode_into(bytes_of("A"), glyphs);
    ASSERT_EQ(glyphs.size(), 1u);
    EXPECT_EQ(glyphs[0].code, 65u);
    EXPECT_EQ(simple.glyph_text(glyphs[0]), OptText("A"));
}

TEST(CompositeFont, GarbageTrueTypeGivesNoMap) {
    const Dict font_dict = D({{"CIDSystemInfo", DO({{"Registry", S("Adobe")}, {"Ordering", S("Identity")}})}});
    const Bytes whole = abc_truetype();
    const Bytes cut(whole.begin(), whole.end() - 2);
    // Empty data, 11 zero bytes, 40 bytes of 0xFF, and a real font missing its last two bytes must
    // each give no Unicode map, rather than an error or a partial map.
    for (const Bytes& ttf : {Bytes{}, Bytes(11, 0), Bytes(40, 0xFF), cut}) {
        const PDFCIDFont font = type0(font_dict, std::nullopt, ttf);
        EXPECT_FALSE(font.unicode_map().has_value()) << ttf.size();
    }
}

// ---------------------------------------------------------------- widths

TEST(Widths, WArrays) {
    // Worked W entries. 1 [500 600] sets CIDs 1 and 2, and 10 12 250 sets CIDs 10 through 12.
    // Negative numbers clamp to CID 0 and reals truncate, so 1.9 becomes 1 and 2.5 becomes 2. List
    // CIDs wrap from 4294967295 to 0, and 1e20 saturates at 4294967295. In 1 2 [700], the 2 starts
    // the list and the earlier 1 is dropped.
    const struct {
        const char* what;
        std::vector<PDFObject> w;
        std::map<std::uint32_t, double> widths;
    } cases[] = {
        {"both forms", {1, A({500, 600}), 10, 12, 250}, {{1, 500}, {2, 600}, {10, 250}, {11, 250}, {12, 250}}},
        {"first above last", {5, 3, 100}, {}},
        {"a number before the first CID is dropped", {1, 2, A({700})}, {{2, 700}}},
        {"a lone array", {A({500})}, {}},
        {"a non-number in a list takes its CID", {1, A({500, N("x"), 700})}, {{1, 500}, {3, 700}}},
        {"other values leave the pending numbers", {1, N("x"), 2, S("y"), 300}, {{1, 300}, {2, 300}}},
        {"negative numbers become CID 0", {-5, 1, 100}, {{0, 100}, {1, 100}}},
        {"reals truncate toward zero", {1.9, 2.5, 300.5}, {{1, 300.5}, {2, 300.5}}},
        {"later entries replace earlier ones", {1, 3, 100, 2, A({200})}, {{1, 100}, {2, 200}, {3, 100}}},
        {"list CIDs wrap past the top", {4294967294.0, A({7, 8, 9})}, {{4294967294u, 7}, {4294967295u, 8}, {0, 9}}},
        {"huge numbers saturate", {1e20, A({5})}, {{4294967295u, 5}}},
        {"a range ending at the top", {4294967295.0, 1e30, 9}, {{4294967295u, 9}}},
        {"a reference without a resolver is ignored", {1, R(4), A({500})}, {{1, 500}}},
        {"nested arrays in a list give nothing", {1, A({A({500}), 600})}, {{2, 600}}},
    };
    // Each case is parsed twice, directly by get_widths and through a font's W entry, and both
    // must give the same table.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(get_widths(c.w)), c.widths);
        const PDFCIDFont font(D({{"W", A(c.w)}}));
        EXPECT_EQ(sorted(font.widths()), c.widths);
    }
}

TEST(Widths, ReferencesThroughAResolver) {
    const std::vector<PDFObject> w = {R(5), R(6), 250, 1, R(7), 20, R(8), 30, A({900})};
    // References 5 and 6 resolve to the numbers 10 and 12, making the range 10-12 at 250, and 7
    // resolves to the list [500] for CID 1. Reference 8 is skipped, so 20 and 30 are pending when
    // [900] arrives, and only 30 survives.
    const WidthResolver resolver = [](const PDFObjRef& ref) -> std::optional<PDFObject> {
        switch (ref.objid) {
            case 5: return PDFObject(10);
            case 6: return PDFObject(12);
            case 7: return A({500});
            default: return std::nullopt;  // 8 cannot be resolved: ignored
        }
    };
    EXPECT_EQ(sorted(get_widths(w, resolver)),
              (std::map<std::uint32_t, double>{{10, 250}, {11, 250}, {12, 250}, {1, 500}, {30, 900}}));
    // Without the resolver 20 completes (250 1 20), an empty range, and the
    // list goes to 30 alone.
    EXPECT_EQ(sorted(get_widths(w)), (std::map<std::uint32_t, double>{{30, 900}}));
}

TEST(Widths, WidthsAndFirstChar) {
    // Widths entries count up from FirstChar, so the non-number at 33 leaves a gap. Only an
    // integer FirstChar counts, and -1 wraps to 4294967295. W takes precedence over Widths only
    // when it yields entries.
    const struct {
        const char* what;
        Dict font_dict;
        std::map<std::uint32_t, double> widths;
    } cases[] = {
        {"FirstChar", D({{"FirstChar", 32}, {"Widths", A({250, N("x"), 300})}}), {{32, 250}, {34, 300}}},
        {"no FirstChar", D({{"Widths", A({250, 300.5})}}), {{0, 250}, {1, 300.5}}},
        {"a real FirstChar counts as none", D({{"FirstChar", 32.0}, {"Widths", A({250})}}), {{0, 250}}},
        {"FirstChar keeps its low 32 bits and wraps",
         D({{"FirstChar", -1}, {"Widths", A({1, 2})}}),
         {{4294967295u, 1}, {0, 2}}},
        {"W with entries wins", D({{"W", A({1, A({500})})}, {"FirstChar", 32}, {"Widths", A({250})}}), {{1, 500}}},
        {"W without entries gives way",
         D({{"W", A({A({500})})}, {"FirstChar", 32}, {"Widths", A({250})}}),
         {{32, 250}}},
        {"W not an array gives way", D({{"W", N("x")}, {"Widths", A({250})}}), {{0, 250}}},
        {"Widths not an array", D({{"Widths", R(3)}}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PDFCIDFont font(c.font_dict);
        EXPECT_EQ(sorted(font.widths()), c.widths);
    }
}

TEST(Widths, DefaultWidthAndCharWidth) {
    // char_width is the width in font units × 0.001. EXPECT_DOUBLE_EQ absorbs the rounding in
    // products such as 667 × 0.001. Standard-14 metrics are used only for an exact name without a
    // subset prefix, and only after W. Surrogate CIDs such as 0xD800 bypass the metrics and take
    // DW.
    const struct {
        const char* what;
        Dict font_dict;
        std::vector<std::pair<std::uint32_t, double>> widths;  // CID, char_width
        double default_width;
    } cases[] = {
        {"DW", D({{"DW", 500}}), {{7, 0.5}}, 500},
        {"DW 0", D({{"DW", 0}}), {{7, 0.0}}, 0},
        {"DW not a number", D({{"DW", N("x")}}), {{7, 1.0}}, 1000},
        {"W before DW", D({{"DW", 500}, {"W", A({7, A({250})})}}), {{7, 0.25}, {8, 0.5}}, 500},
        // Helvetica's A is 667 and its space 278 wide; Courier is 600 throughout.
        {"standard-14 metrics", D({{"BaseFont", N("Helvetica")}}), {{65, 0.667}, {32, 0.278}, {0x4E00, 1.0}}, 1000},
        {"standard-14 name as a string", D({{"BaseFont", S("Courier")}}), {{65, 0.6}}, 1000},
        {"subset prefix prevents the match", D({{"BaseFont", N("ABCDEF+Helvetica")}}), {{65, 1.0}}, 1000},
        {"explicit width before metrics",
         D({{"BaseFont", N("Helvetica")}, {"W", A({65, A({100})})}}),
         {{65, 0.1}},
         1000},
        {"surrogate CIDs skip the metrics", D({{"BaseFont", N("Helvetica")}, {"DW", 300}}), {{0xD800, 0.3}}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PDFCIDFont font(c.font_dict);
        EXPECT_EQ(font.default_width(), c.default_width);
        for (const auto& [cid, w] : c.widths) EXPECT_DOUBLE_EQ(font.char_width(cid), w) << cid;
    }
}

TEST(Widths, HugeRangesStayBounded) {
    using tessera::limits::kMaxWidthEntries;
    using tessera::limits::kMaxWidthRangeSpan;
    // Thread CPU time is measured rather than wall time, so load from other threads does not count
    // against the 5-second bound at the end.
    const double start = tessera::test_support::thread_cpu_seconds();

    // One range over every CID keeps its first kMaxWidthRangeSpan CIDs.
    const PDFCIDFont font(D({{"W", A({0, 4294967295.0, 500})}}));
    // The checks on 65535 and 65536 only agree with this size when kMaxWidthRangeSpan is 65536.
    EXPECT_EQ(font.widths().size(), kMaxWidthRangeSpan);
    EXPECT_EQ(font.char_width(0), 0.5);
    EXPECT_EQ(font.char_width(65535), 0.5);
    EXPECT_EQ(font.char_width(65536), 1.0);

    // The same range ten thousand times costs no more than the budget.
    Array repeated;
    // Ten thousand ranges over the same 65536 CIDs, each with a new width. Rewriting CIDs that are
    // already present does not grow the table past 65536.
    for (int i = 0; i < 10000; ++i) {
        repeated.emplace_back(0);
        repeated.emplace_back(65535);
        repeated.emplace_back(i);
    }
    const CidWidths widths = get_widths(repeated);
    EXPECT_EQ(widths.size(), 65536u);
    // Four full ranges use up the budget; the entry after them gives nothing.
    const std::size_t ranges = kMaxWidthEntries / kMaxWidthRangeSpan;
    // This builds ranges + 1 disjoint ranges of 65536 CIDs each. The last range, and the trailing
    // 7 [1 2] entry, fall beyond the budget, so the table ends at exactly kMaxWidthEntries and the
    // first CID of the extra range is absent.
    Array distinct;
    for (std::size_t i = 0; i <= ranges; ++i) {
        distinct.emplace_back(static_cast<std::int64_t>(i * 65536));
        distinct.emplace_back(static_cast<std::int64_t>(i * 65536 + 65535));
        distinct.emplace_back(1);
    }
    distinct.emplace_back(7);
    distinct.emplace_back(A({1, 2}));
    const CidWidths cut = get_widths(distinct);
    EXPECT_EQ(cut.size(), kMaxWidthEntries);
    EXPECT_EQ(cut.count(static_cast<std::uint32_t>(ranges * 65536)), 0u);
    EXPECT_LT(tessera::test_support::thread_cpu_seconds() - start, 5.0);
}

// The seed is fixed, so each run repeats the same cases. Bases of 0, 1000 and 4294967295 - 60 keep
// every CID within base..base+60, and the last base touches the top of the CID space.
TEST(Widths, TableRunsMatchEntriesAppliedInOrder) {
    // Random overlapping entries near the ends of the CID space and in the
    // middle, against a plain map that applies each to every CID it covers.
    std::mt19937 rng(7);
    for (const std::uint32_t base : {0u, 1000u, 4294967295u - 60}) {
        for (int round = 0; round < 200; ++round) {
            WidthTableBuilder builder;
            std::map<std::uint32_t, std::optional<double>> want;
            const int entries = 1 + static_cast<int>(rng() % 12);
            for (int e = 0; e < entries; ++e) {
                // first may exceed last. The builder and the reference loop must then both change
                // nothing.
                const std::uint32_t first = base + rng() % 61, last = base + rng() % 61;
                // Few distinct widths, so that touching runs of one width merge.
                std::optional<double> width;
                // One entry in five assigns no width. The CIDs it covers still count as present,
                // with a nullopt width.
                if (rng() % 5 != 0) width = static_cast<double>(rng() % 3);
                builder.assign(first, last, width);
                // The counter is 64 bits wide so that cid <= last ends when last is 4294967295; a
                // 32-bit counter would wrap and never stop.
                for (std::uint64_t cid = first; cid <= last; ++cid) want[static_cast<std::uint32_t>(cid)] = width;
            }
            const WidthTable table = std::move(builder).build();
            std::map<std::uint32_t, std::optional<double>> got;
            table.for_each([&](std::uint32_t cid, const std::optional<double>& w) { got[cid] = w; });
            ASSERT_EQ(got, want) << base << " " << round;
            EXPECT_EQ(table.size(), want.size());
            // Probing one CID past the window checks that contains and find report absence just
            // outside the assigned ranges.
            for (std::uint64_t cid = base; cid <= std::uint64_t{base} + 61; ++cid) {
                const auto it = want.find(static_cast<std::uint32_t>(cid));
                EXPECT_EQ(table.contains(static_cast<std::uint32_t>(cid)), it != want.end()) << cid;
                EXPECT_EQ(table.find(static_cast<std::uint32_t>(cid)), it != want.end() ? it->second : std::nullopt);
            }
            // Runs are disjoint, ascending, and never two touching ones of one entry.
            const std::vector<WidthTable::Run>& runs = table.runs();
            for (std::size_t i = 1; i < runs.size(); ++i) {
                ASSERT_LT(runs[i - 1].last, runs[i].first);
                // Touching runs with equal widths must have been merged into one.
                EXPECT_FALSE(runs[i - 1].last + 1 == runs[i].first && runs[i - 1].width == runs[i].width);
            }
        }
    }
}

TEST(Widths, RangesStayRunsInTheFont) {
    // Four ranges over 2^18 CIDs cost four runs, however many CIDs they cover.
    const PDFCIDFont font(D({{"W", A({0, 65535, 1, 65536, 131071, 2, 131072, 196607, 3, 196608, 262143, 4})}}));
    EXPECT_EQ(font.widths().runs().size(), 4u);
    EXPECT_EQ(font.widths().size(), 262144u);
    EXPECT_EQ(font.char_width(131071), 0.002);
    EXPECT_EQ(font.char_width(262144), 1.0);
    // The small footprint shows the widths are stored as runs, not as one entry per CID.
    EXPECT_LT(font.memory_bytes(), 4096u);
}

TEST(PredefinedCMaps, FontsNamingOneShareItAndTheCacheDoesNotChargeIt) {
    // Each font naming a predefined map used to copy it (up to a few MB each).
    const PDFCIDFont a(D({{"Encoding", N("UniGB-UCS2-H")}}));
    const PDFCIDFont b(D({{"Encoding", N("UniGB-UCS2-H")}}));
    // Both fonts must hold the very pointer predefined_cmap returns. memory_bytes stays small
    // because the shared map is not counted against each font.
    const CMap* shared = predefined_cmap("UniGB-UCS2-H").get();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(a.cmap().if_cmap(), shared);
    EXPECT_EQ(b.cmap().if_cmap(), shared);
    EXPECT_LT(a.memory_bytes(), 4096u);
}

// ---------------------------------------------------------------- descriptor and names

TEST(FontDescriptor, Descent) {
    // Descent is scaled by 0.001, so -200 gives -0.2 and -212.5 gives -0.2125. A non-number
    // Descent, a missing one, or a descriptor left as an unresolved reference gives the default
    // -0.25.
    const struct {
        const char* what;
        std::optional<PDFObject> descriptor;
        double descent;
    } cases[] = {
        {"no descriptor", std::nullopt, -0.25},
        {"Descent", DO({{"Descent", -200}}), -0.2},
        {"real Descent", DO({{"Descent", -212.5}}), -0.2125},
        {"Descent not a number", DO({{"Descent", S("-200")}}), -0.25},
        {"no Descent", DO({{"Ascent", 800}}), -0.25},
        {"descriptor left as a reference", R(9), -0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dict font_dict;
        if (c.descriptor) font_dict.set("FontDescriptor", *c.descriptor);
        EXPECT_DOUBLE_EQ(PDFCIDFont(font_dict).get_descent(), c.descent);
    }
}

TEST(FontNames, Precedence) {
    // fontname prefers the descriptor's FontName, then BaseFont, then the fallback argument, while
    // basefont reads BaseFont alone. Names and strings both count, but invalid UTF-8 or a number
    // counts as absent, and subset prefixes are kept.
    const struct {
        const char* what;
        Dict font_dict;
        std::optional<std::string> fallback;
        OptText fontname;
        OptText basefont;
    } cases[] = {
        {"fallback only", Dict{}, "F1", "F1", std::nullopt},
        {"nothing at all", Dict{}, std::nullopt, std::nullopt, std::nullopt},
        {"base font", D({{"BaseFont", N("Foo")}}), "F1", "Foo", "Foo"},
        {"descriptor FontName first", D({{"BaseFont", N("Foo")}, {"FontDescriptor", DO({{"FontName", N("Bar")}})}}),
         "F1", "Bar", "Foo"},
        {"names as strings", D({{"BaseFont", S("Foo")}, {"FontDescriptor", DO({{"FontName", S("Bar")}})}}), "F1", "Bar",
         "Foo"},
        {"invalid UTF-8 counts as absent", D({{"BaseFont", S("\xFF")}}), "F1", "F1", std::nullopt},
        {"subset prefix kept", D({{"BaseFont", N("ABCDEF+Foo")}}), std::nullopt, "ABCDEF+Foo", "ABCDEF+Foo"},
        {"BaseFont a number", D({{"BaseFont", 5}}), "F2", "F2", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const PDFCIDFont font = PDFCIDFont::new_with_ttf_and_cid2unicode(c.font_dict, std::nullopt, std::nullopt, false,
                                                                         c.fallback, nullptr);
        // fontname returns a string_view, so the expected string is converted to that form for
        // comparison.
        EXPECT_EQ(font.fontname(), c.fontname ? std::optional<std::string_view>(*c.fontname) : std::nullopt);
        EXPECT_EQ(font.basefont(), c.basefont);
    }
}

// ---------------------------------------------------------------- MockPdfFont

TEST(MockPdfFont, TextAndWidths) {
    // The mock's text for any CID is its decimal digits, even for 4294967295. Entry 5 has no
    // width, so it falls back to the default 500, while widths() still counts it among its two
    // entries.
    const MockPdfFont font(Dict{}, WidthMap{{5, std::nullopt}, {6, 250.0}}, 500);
    EXPECT_EQ(font.to_unichr(7), OptText("7"));
    EXPECT_EQ(font.to_unichr(4294967295u), OptText("4294967295"));
    EXPECT_EQ(font.char_width(5), 0.5);  // an entry without a width counts as missing
    EXPECT_EQ(font.char_width(6), 0.25);
    EXPECT_EQ(font.char_width(7), 0.5);
    EXPECT_EQ(font.default_width(), 500);
    EXPECT_EQ(font.hscale(), 0.001);
    const PDFFont& as_font = font;
    EXPECT_EQ(as_font.widths().size(), 2u);
}

}  // namespace
