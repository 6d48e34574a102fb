#include "tessera/font/font.hpp"
#include "tessera/interp/resources.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pdf_fixture.hpp"
#include "progress.hpp"
#include "tessera/document/document.hpp"
#include "tessera/font/predefined.hpp"
#include "tessera/interp/font_loader.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

using namespace tessera::font;
using tessera::document::PDFDocument;
using tessera::interp::extract_fontfile2;
using tessera::interp::extract_tounicode;
using tessera::interp::load_cid_font;
using tessera::model::Array;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera::model::PDFStream;
using OptText = std::optional<std::string>;
using CidList = std::vector<std::uint32_t>;
using tessera_test::abc_truetype;
using tessera_test::flate_stream;
using tessera_test::pdf_of;

namespace {

// ---------------------------------------------------------------- values

PDFObject N(std::string text) { return PDFObject::name(std::move(text)); }
PDFObject S(std::string_view bytes) { return PDFObject::string(bytes); }
PDFObject R(std::uint32_t objid) { return PDFObject(PDFObjRef{objid, 0}); }
PDFObject A(std::vector<PDFObject> items) { return PDFObject(Array(std::move(items))); }
Dict D(std::vector<std::pair<std::string, PDFObject>> entries) { return Dict::from_entries(std::move(entries)); }
PDFObject DO(std::vector<std::pair<std::string, PDFObject>> entries) { return PDFObject(D(std::move(entries))); }
PDFObject Stream(Dict attrs, std::string_view data) {
    PDFStream stream;
    stream.attrs = std::move(attrs);
    stream.rawdata = tessera::model::SharedBytes::from_vector(Bytes(data.begin(), data.end()));
    return PDFObject(std::move(stream));
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

CidList decode(const PDFCIDFont& font, std::string_view bytes) { return font.decode(bytes_of(bytes)); }

PDFCIDFont type0(const Dict& font_dict, std::optional<std::string_view> tounicode = std::nullopt,
                 std::optional<Bytes> ttf = std::nullopt) {
    std::optional<Bytes> tu;
    if (tounicode) tu = bytes_of(*tounicode);
    return PDFCIDFont::new_with_ttf_and_cid2unicode(font_dict, tu ? std::optional<ByteView>(*tu) : std::nullopt,
                                                    ttf ? std::optional<ByteView>(*ttf) : std::nullopt, true,
                                                    std::nullopt, nullptr);
}

std::map<std::uint32_t, double> sorted(const WidthTable& widths) {
    std::map<std::uint32_t, double> out;
    widths.for_each([&](std::uint32_t cid, const std::optional<double>& w) {
        EXPECT_TRUE(w.has_value()) << cid;
        if (w) out[cid] = *w;
    });
    return out;
}

std::map<std::uint32_t, double> sorted(const CidWidths& widths) { return {widths.begin(), widths.end()}; }

// ---------------------------------------------------------------- simple fonts

TEST(SimpleFont, WithoutEncodingOrToUnicode) {
    const PDFCIDFont font(Dict{});
    EXPECT_EQ(decode(font, "ABC"), (CidList{65, 66, 67}));
    EXPECT_EQ(font.to_unichr(65), OptText("A"));
    EXPECT_EQ(font.to_unichr(39), OptText("\xE2\x80\x99"));  // quoteright in StandardEncoding
    EXPECT_EQ(font.to_unichr(300), std::nullopt);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Dict font_dict;
        if (c.encoding) font_dict.set("Encoding", *c.encoding);
        const PDFCIDFont font(font_dict);
        ASSERT_TRUE(font.cid2unicode());
        for (const auto& [cid, text] : c.texts) EXPECT_EQ(font.to_unichr(cid), text) << cid;
        EXPECT_EQ(decode(font,
                         "\x80"
                         "A"),
                  (CidList{128, 65}));
    }
}

TEST(SimpleFont, EncodingOfNoUsableKindCountsAsMissing) {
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
    const PDFCIDFont font(D({{"Encoding", Stream(Dict{}, "x")}}));
    EXPECT_FALSE(font.cid2unicode());
    EXPECT_EQ(font.to_unichr(65), std::nullopt);
    EXPECT_EQ(decode(font, "AB"), CidList{});  // the stream names no CMap: an empty one
}

TEST(SimpleFont, OneByteDecodingEvenWithATwoByteCMap) {
    const PDFCIDFont font(D({{"Encoding", N("Identity-H")}}));
    ASSERT_NE(font.cmap().if_identity(), nullptr);
    EXPECT_EQ(decode(font, "ABC"), (CidList{65, 66, 67}));
    EXPECT_EQ(font.to_unichr(66), OptText("B"));  // an unknown encoding name is StandardEncoding
}

TEST(SimpleFont, UnicodeMapFirstThenCodeMap) {
    const std::string tounicode = "1 beginbfchar\n<41> <005A>\n<012C> <0051>\nendbfchar\n";
    const PDFCIDFont font(Dict{}, bytes_of(tounicode));
    EXPECT_EQ(font.to_unichr(65), OptText("Z"));
    EXPECT_EQ(font.to_unichr(66), OptText("B"));   // no entry: the code map answers
    EXPECT_EQ(font.to_unichr(300), OptText("Q"));  // above 255 only the Unicode map can answer
    EXPECT_EQ(font.to_unichr(301), std::nullopt);
}

TEST(SimpleFont, SharedCodeMap) {
    auto shared = std::make_shared<const EncodingMap>(EncodingMap{{65, "Q"}});
    const Dict font_dict = D({{"Encoding", N("WinAnsiEncoding")}});
    const PDFCIDFont simple =
        PDFCIDFont::new_with_ttf_and_cid2unicode(font_dict, std::nullopt, std::nullopt, false, std::nullopt, shared);
    EXPECT_EQ(simple.cid2unicode(), shared);  // used as is, not rebuilt from Encoding
    EXPECT_EQ(simple.to_unichr(65), OptText("Q"));
    EXPECT_EQ(simple.to_unichr(66), std::nullopt);

    const PDFCIDFont composite = PDFCIDFont::new_with_ttf_and_cid2unicode(
        D({{"Encoding", N("Identity-H")}}), std::nullopt, std::nullopt, true, std::nullopt, shared);
    EXPECT_FALSE(composite.cid2unicode());
    EXPECT_EQ(decode(composite, std::string("\x00\x41", 2)), CidList{0x41});
    EXPECT_EQ(composite.to_unichr(65), std::nullopt);
}

// ---------------------------------------------------------------- composite fonts

TEST(CompositeFont, CMapNames) {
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
        if (!c.encoding.is_null()) font_dict.set("Encoding", c.encoding);
        const PDFCIDFont font = type0(font_dict);
        EXPECT_EQ(font.is_vertical(), c.vertical);
        EXPECT_FALSE(font.cid2unicode());
        EXPECT_EQ(decode(font, two_bytes), c.cids);
        EXPECT_EQ(font.to_unichr(0x41), std::nullopt);  // no Unicode map
    }
}

TEST(CompositeFont, PredefinedCMapKeepsItsName) {
    const PDFCIDFont font = type0(D({{"Encoding", N("UniJIS-UCS2-H")}}));
    const CMap* cmap = font.cmap().if_cmap();
    ASSERT_NE(cmap, nullptr);
    EXPECT_EQ(cmap->name(), OptText("UniJIS-UCS2-H"));
    const Bytes hiragana_a = {0x30, 0x42};
    EXPECT_EQ(cmap->lookup_code(hiragana_a), 843u);
}

TEST(CompositeFont, VerticalMetrics) {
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
        EXPECT_EQ(font.default_width(), c.default_width);  // DW is for horizontal fonts only
        EXPECT_EQ(font.char_width(9), c.default_width * 0.001);
        EXPECT_EQ(font.char_width(5), 300 * 0.001);
        // No width enters a vertical displacement, not even the glyph's own.
        EXPECT_EQ(font.char_disp(5), CharDisp(VerticalDisp{std::nullopt, c.vy}));
        EXPECT_EQ(font.char_disp(9), CharDisp(VerticalDisp{std::nullopt, c.vy}));
        EXPECT_TRUE(font.disps().empty());
    }
}

TEST(CompositeFont, HorizontalDisplacementIsTheWidth) {
    const PDFCIDFont font =
        type0(D({{"Encoding", N("Identity-H")}, {"DW", 600}, {"W", A({5, A({300})})}, {"DW2", A({800, -900})}}));
    EXPECT_EQ(font.char_disp(5), CharDisp(CharDisp::Horizontal{300 * 0.001}));
    EXPECT_EQ(font.char_disp(6), CharDisp(CharDisp::Horizontal{600 * 0.001}));
    EXPECT_EQ(font.default_disp(), (VerticalDisp{std::nullopt, 0}));
}

// ---------------------------------------------------------------- Unicode maps

TEST(CompositeFont, UnicodeMapSources) {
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
        SCOPED_TRACE(c.what);
        const PDFCIDFont font =
            type0(Dict(c.font_dict), c.tounicode, c.with_ttf ? std::optional<Bytes>(ttf) : std::nullopt);
        for (const auto& [cid, text] : c.texts) EXPECT_EQ(font.to_unichr(cid), text) << cid;
    }
}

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
    simple.decode_into(bytes_of("A"), glyphs);
    ASSERT_EQ(glyphs.size(), 1u);
    EXPECT_EQ(glyphs[0].code, 65u);
    EXPECT_EQ(simple.glyph_text(glyphs[0]), OptText("A"));
}

TEST(CompositeFont, GarbageTrueTypeGivesNoMap) {
    const Dict font_dict = D({{"CIDSystemInfo", DO({{"Registry", S("Adobe")}, {"Ordering", S("Identity")}})}});
    const Bytes whole = abc_truetype();
    const Bytes cut(whole.begin(), whole.end() - 2);
    for (const Bytes& ttf : {Bytes{}, Bytes(11, 0), Bytes(40, 0xFF), cut}) {
        const PDFCIDFont font = type0(font_dict, std::nullopt, ttf);
        EXPECT_FALSE(font.unicode_map().has_value()) << ttf.size();
    }
}

// ---------------------------------------------------------------- widths

TEST(Widths, WArrays) {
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(get_widths(c.w)), c.widths);
        const PDFCIDFont font(D({{"W", A(c.w)}}));
        EXPECT_EQ(sorted(font.widths()), c.widths);
    }
}

TEST(Widths, ReferencesThroughAResolver) {
    const std::vector<PDFObject> w = {R(5), R(6), 250, 1, R(7), 20, R(8), 30, A({900})};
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
    const double start = tessera::testing::thread_cpu_seconds();

    // One range over every CID keeps its first kMaxWidthRangeSpan CIDs.
    const PDFCIDFont font(D({{"W", A({0, 4294967295.0, 500})}}));
    EXPECT_EQ(font.widths().size(), kMaxWidthRangeSpan);
    EXPECT_EQ(font.char_width(0), 0.5);
    EXPECT_EQ(font.char_width(65535), 0.5);
    EXPECT_EQ(font.char_width(65536), 1.0);

    // The same range ten thousand times costs no more than the budget.
    Array repeated;
    for (int i = 0; i < 10000; ++i) {
        repeated.emplace_back(0);
        repeated.emplace_back(65535);
        repeated.emplace_back(i);
    }
    const CidWidths widths = get_widths(repeated);
    EXPECT_EQ(widths.size(), 65536u);
    // Four full ranges use up the budget; the entry after them gives nothing.
    const std::size_t ranges = kMaxWidthEntries / kMaxWidthRangeSpan;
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
    EXPECT_LT(tessera::testing::thread_cpu_seconds() - start, 5.0);
}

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
                const std::uint32_t first = base + rng() % 61, last = base + rng() % 61;
                // Few distinct widths, so that touching runs of one width merge.
                std::optional<double> width;
                if (rng() % 5 != 0) width = static_cast<double>(rng() % 3);
                builder.assign(first, last, width);
                for (std::uint64_t cid = first; cid <= last; ++cid) want[static_cast<std::uint32_t>(cid)] = width;
            }
            const WidthTable table = std::move(builder).build();
            std::map<std::uint32_t, std::optional<double>> got;
            table.for_each([&](std::uint32_t cid, const std::optional<double>& w) { got[cid] = w; });
            ASSERT_EQ(got, want) << base << " " << round;
            EXPECT_EQ(table.size(), want.size());
            for (std::uint64_t cid = base; cid <= std::uint64_t{base} + 61; ++cid) {
                const auto it = want.find(static_cast<std::uint32_t>(cid));
                EXPECT_EQ(table.contains(static_cast<std::uint32_t>(cid)), it != want.end()) << cid;
                EXPECT_EQ(table.find(static_cast<std::uint32_t>(cid)), it != want.end() ? it->second : std::nullopt);
            }
            // Runs are disjoint, ascending, and never two touching ones of one entry.
            const std::vector<WidthTable::Run>& runs = table.runs();
            for (std::size_t i = 1; i < runs.size(); ++i) {
                ASSERT_LT(runs[i - 1].last, runs[i].first);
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
    EXPECT_LT(font.memory_bytes(), 4096u);
}

TEST(PredefinedCMaps, FontsNamingOneShareItAndTheCacheDoesNotChargeIt) {
    // Each font naming a predefined map used to copy it (up to a few MB each).
    const PDFCIDFont a(D({{"Encoding", N("UniGB-UCS2-H")}}));
    const PDFCIDFont b(D({{"Encoding", N("UniGB-UCS2-H")}}));
    const CMap* shared = predefined_cmap("UniGB-UCS2-H").get();
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(a.cmap().if_cmap(), shared);
    EXPECT_EQ(b.cmap().if_cmap(), shared);
    EXPECT_LT(a.memory_bytes(), 4096u);
}

TEST(FontCache, AMapSharedByManyFontsIsCountedOnce) {
    // One parsed ToUnicode of a few MB that 64 font objects name: the cache
    // holds it once, so it keeps every font (counting it once per font
    // would pass its bound after some 20 of them).
    UnicodeMap big;
    for (std::uint32_t cid = 0; cid < 60000; ++cid) big.add_cid2unichr(cid, "A");
    const SharedUnicodeMap shared = std::make_shared<const UnicodeMap>(std::move(big));
    const auto doc = PDFDocument::new_with_cache(bytes_of(pdf_of({"<< /Type /Catalog >>"})), "", 64);
    const auto font = std::make_shared<const PDFCIDFont>(
        PDFCIDFont::build(D({{"Subtype", N("Type1")}}), shared, {}, false, std::nullopt, nullptr));
    ASSERT_GT(64 * font->memory_bytes(), tessera::limits::kMaxFontCacheBytes);
    ASSERT_LT(font->memory_bytes(), tessera::limits::kMaxFontCacheBytes / 16);
    for (std::uint32_t objid = 1; objid <= 64; ++objid) {
        EXPECT_NE(tessera::interp::obtain_font(*doc, objid, "F1", [&] { return std::optional<PDFCIDFont>(*font); }),
                  nullptr);
        EXPECT_TRUE(tessera::interp::font_kept(*doc, objid)) << objid;
    }
}

// ---------------------------------------------------------------- descriptor and names

TEST(FontDescriptor, Descent) {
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
        EXPECT_EQ(font.fontname(), c.fontname ? std::optional<std::string_view>(*c.fontname) : std::nullopt);
        EXPECT_EQ(font.basefont(), c.basefont);
    }
}

// ---------------------------------------------------------------- MockPdfFont

TEST(MockPdfFont, TextAndWidths) {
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

// ---------------------------------------------------------------- from a document

class FontFromDocument : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string file = pdf_of({
            "<< /Type /Catalog >>",                                                                   // 1
            "<< /Type /Font /Subtype /TrueType /BaseFont /Helvetica /Encoding 3 0 R /FirstChar 65 "
            "/Widths 4 0 R /FontDescriptor 5 0 R >>",                                                 // 2
            "<< /BaseEncoding /WinAnsiEncoding /Differences [65 /Z] >>",                              // 3
            "[400 500]",                                                                              // 4
            "<< /FontName /MyFont /Descent -150 >>",                                                  // 5
            "<< /Type /Font /Subtype /Type1 /Encoding 3 0 R >>",                                      // 6
            "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /DescendantFonts 8 0 R "
            "/ToUnicode 9 0 R >>",                                                                    // 7
            "[10 0 R]",                                                                               // 8
            flate_stream("", bytes_of("beginbfchar\n<0024> <0051>\nendbfchar\n")),                   // 9
            "<< /Subtype /CIDFontType2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) >> "
            "/W 11 0 R /DW 800 /FontDescriptor 12 0 R /ToUnicode 14 0 R >>",                          // 10
            "[36 [700]]",                                                                             // 11
            "<< /FontName /CIDF /FontFile2 13 0 R >>",                                                // 12
            flate_stream("", abc_truetype()),                                                         // 13
            "<< /Length 0 >>\nstream\n\nendstream",                                                   // 14
            "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [10 0 R] >>",     // 15
            "<< /Type /Font /Subtype /Type0 /Encoding /Identity-V /DescendantFonts [] /DW2 [700 -800] >>",  // 16
            "<< /Type /Font /Subtype /Type0 /BaseFont /Y /Encoding /Identity-H /DescendantFonts [10 0 R] "
            "/ToUnicode 9 0 R >>",                                                                    // 17
        });
        doc_ = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    }
    std::optional<PDFCIDFont> load(std::uint32_t objid) const { return load_cid_font(R(objid), "F9", doc_.get()); }

    std::shared_ptr<const PDFDocument> doc_;
};

TEST_F(FontFromDocument, SimpleFontWithIndirectPieces) {
    const auto font = load(2);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->to_unichr(65), OptText("Z"));   // Differences
    EXPECT_EQ(font->to_unichr(39), OptText("'"));   // WinAnsi base
    EXPECT_EQ(font->char_width(65), 400 * 0.001);
    EXPECT_EQ(font->char_width(66), 500 * 0.001);
    EXPECT_EQ(font->char_width(67), 722 * 0.001);  // not in Widths: Helvetica's C
    EXPECT_DOUBLE_EQ(font->get_descent(), -0.15);
    EXPECT_EQ(font->fontname(), std::optional<std::string_view>("MyFont"));
    EXPECT_EQ(decode(*font, "AB"), (CidList{65, 66}));
}

TEST_F(FontFromDocument, IndirectEncodingIsSharedBetweenFonts) {
    const auto a = load(2), b = load(6);
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(a->cid2unicode());
    EXPECT_EQ(a->cid2unicode(), b->cid2unicode());
    EXPECT_EQ(b->fontname(), std::optional<std::string_view>("F9"));  // the resource name
}

TEST_F(FontFromDocument, CompositeFont) {
    const auto font = load(7);
    ASSERT_TRUE(font);
    ASSERT_NE(font->cmap().if_identity(), nullptr);
    EXPECT_FALSE(font->cid2unicode());
    EXPECT_EQ(decode(*font, std::string("\x00\x24\x00\x25", 4)), (CidList{36, 37}));
    // The parent's ToUnicode replaces the descendant's (empty) one.
    EXPECT_EQ(font->to_unichr(36), OptText("Q"));
    EXPECT_EQ(font->to_unichr(37), std::nullopt);
    EXPECT_EQ(font->char_width(36), 700 * 0.001);
    EXPECT_EQ(font->char_width(37), 800 * 0.001);
    EXPECT_EQ(font->fontname(), std::optional<std::string_view>("CIDF"));
}

TEST_F(FontFromDocument, CompositeFontTextFromItsTrueTypeProgram) {
    const auto font = load(15);
    ASSERT_TRUE(font);
    EXPECT_EQ(font->to_unichr(36), OptText("A"));
    EXPECT_EQ(font->to_unichr(38), OptText("C"));
}

// The parsed map a font reads its text from.
const UnicodeMap* table_of(const PDFCIDFont& font) {
    const auto* shared = font.unicode_map() ? std::get_if<SharedUnicodeMap>(&font.unicode_map()->value()) : nullptr;
    return shared ? shared->get() : nullptr;
}

TEST_F(FontFromDocument, StreamsNamedByManyFontsAreReadOnce) {
    // Two font objects naming one ToUnicode, and two building on one
    // TrueType program, hold one parsed map each pair.
    const auto a = load(7), b = load(17), c = load(15), d = load(15);
    ASSERT_TRUE(a && b && c && d);
    ASSERT_NE(table_of(*a), nullptr);
    EXPECT_EQ(table_of(*a), table_of(*b));
    EXPECT_EQ(b->to_unichr(36), OptText("Q"));
    ASSERT_NE(table_of(*c), nullptr);
    EXPECT_EQ(table_of(*c), table_of(*d));
    EXPECT_NE(table_of(*a), table_of(*c));
    // Without a document nothing is shared.
    const Dict font = D({{"ToUnicode", Stream(Dict{}, "beginbfchar\n<41> <0058>\nendbfchar")}});
    const auto e = load_cid_font(PDFObject(font), "F1", nullptr), f = load_cid_font(PDFObject(font), "F1", nullptr);
    ASSERT_TRUE(e && f && table_of(*e));
    EXPECT_NE(table_of(*e), table_of(*f));
    EXPECT_EQ(f->to_unichr(0x41), OptText("X"));
}

TEST_F(FontFromDocument, CompositeFontWithoutDescendant) {
    const auto font = load(16);
    ASSERT_TRUE(font);
    EXPECT_TRUE(font->is_vertical());
    EXPECT_FALSE(font->cid2unicode());  // still composite
    EXPECT_EQ(font->default_width(), -800);
    EXPECT_EQ(font->char_disp(1), CharDisp(VerticalDisp{std::nullopt, 700}));
}

TEST_F(FontFromDocument, EntriesThatAreNotFonts) {
    EXPECT_FALSE(load(4));  // an array
    EXPECT_FALSE(load(99));  // no such object
    EXPECT_FALSE(load_cid_font(PDFObject(5), "F1", doc_.get()));
    EXPECT_FALSE(load_cid_font(R(2), "F1", nullptr));  // a reference needs a document
}

// ---------------------------------------------------------------- indirect entries

// Font templates: "{Key}" stands for the value of Key in kFontValues, written
// in place or, for the one key a case names, as an object of its own.
const std::map<std::string, std::string>& font_values() {
    static const std::map<std::string, std::string> values = {
        // a composite font on a predefined CMap, without ToUnicode
        {"Composite",
         "<< /Type /Font /Subtype {Subtype} /BaseFont /X /Encoding {Encoding} "
         "/DescendantFonts {DescendantFonts} >>"},
        {"Subtype", "/Type0"},
        {"Encoding", "/90ms-RKSJ-H"},
        {"DescendantFonts", "[{Descendant}]"},
        {"Descendant",
         "<< /Subtype /CIDFontType0 /BaseFont {BaseFont} /CIDSystemInfo {CIDSystemInfo} /DW {DW} "
         "/W {W} /FontDescriptor {FontDescriptor} >>"},
        {"BaseFont", "/Ryumin-Light"},
        {"CIDSystemInfo", "<< /Registry {Registry} /Ordering {Ordering} /Supplement 2 >>"},
        {"Registry", "(Adobe)"},
        {"Ordering", "(Japan1)"},
        {"DW", "900"},
        {"W", "[231 {WList} 264 265 {WNumber}]"},
        {"WList", "[{WListNumber}]"},
        {"WListNumber", "500"},
        {"WNumber", "600"},
        {"FontDescriptor", "<< /FontName {FontName} /Descent {Descent} >>"},
        {"FontName", "/Ryumin-Light-Descriptor"},
        {"Descent", "-120"},
        // the same, vertical
        {"Vertical",
         "<< /Type /Font /Subtype /Type0 /Encoding /90ms-RKSJ-V /DescendantFonts [<< "
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) >> /DW2 {DW2} >>] >>"},
        {"DW2", "[{DW2First} -900]"},
        {"DW2First", "800"},
        // a composite font whose Encoding is an embedded CMap stream
        {"Embedded",
         "<< /Type /Font /Subtype /Type0 /Encoding {CMapStream} /DescendantFonts [<< "
         "/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) >> >>] >>"},
        {"CMapStream", "<< /CMapName {CMapName} /Length 0 >>\nstream\n\nendstream"},
        {"CMapName", "/Identity-H"},
        // a simple font
        {"Simple",
         "<< /Type /Font /Subtype /Type1 /BaseFont {SimpleBaseFont} /FirstChar {FirstChar} "
         "/Widths {Widths} /Encoding {SimpleEncoding} /FontDescriptor << /Descent -150 >> >>"},
        {"SimpleBaseFont", "/Helvetica"},
        {"FirstChar", "65"},
        {"Widths", "[{Width} 500]"},
        {"Width", "400"},
        {"SimpleEncoding", "<< /BaseEncoding {BaseEncoding} /Differences {Differences} >>"},
        {"BaseEncoding", "/WinAnsiEncoding"},
        {"Differences", "[65 {DifferenceName}]"},
        {"DifferenceName", "/Z"},
    };
    return values;
}

using KeySet = std::vector<std::string>;

// `text` with every "{Key}" written out, the values of the keys in
// `indirect` as objects appended to `objects` (numbered from 1).
std::string expand(std::string_view text, const KeySet& indirect, std::vector<std::string>& objects) {
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t open = text.find('{', pos);
        if (open == std::string_view::npos) {
            out += text.substr(pos);
            break;
        }
        const std::size_t close = text.find('}', open);
        out += text.substr(pos, open - pos);
        const std::string key(text.substr(open + 1, close - open - 1));
        std::string value = expand(font_values().at(key), indirect, objects);
        if (std::find(indirect.begin(), indirect.end(), key) != indirect.end()) {
            objects.push_back(std::move(value));
            out += std::to_string(objects.size()) + " 0 R";
        } else {
            out += value;
        }
        pos = close + 1;
    }
    return out;
}

// What a font gives for `sample`: per CID its text and width, then its
// default metrics and names.
std::string font_summary(const PDFCIDFont& font, std::string_view sample) {
    std::string out;
    for (std::uint32_t cid : decode(font, sample)) {
        out += std::to_string(cid) + "=" + font.to_unichr(cid).value_or("?") + "/" +
               std::to_string(font.char_width(cid)) + " ";
    }
    const CharDisp disp = font.char_disp(0);
    out += "dw=" + std::to_string(font.default_width()) + " vertical=" + std::to_string(font.is_vertical()) +
           " vy=" + std::to_string(disp.if_vertical() ? disp.if_vertical()->vy : 0) +
           " descent=" + std::to_string(font.get_descent()) + " name=" + std::string(font.fontname().value_or("-")) +
           " base=" + font.basefont().value_or("-");
    return out;
}

// The font `root` with the values of `indirect` written as objects of their
// own, the others in place, loaded through a document.
std::string summary_with_indirect(std::string_view root, const KeySet& indirect, std::string_view sample) {
    std::vector<std::string> objects = {"<< /Type /Catalog >>", ""};
    objects[1] = expand(font_values().at(std::string(root)), indirect, objects);
    const auto doc = PDFDocument::new_with_cache(bytes_of(pdf_of(objects)), "", 64);
    const std::optional<PDFCIDFont> font = load_cid_font(R(2), "F1", doc.get());
    return font ? font_summary(*font, sample) : "no font";
}

TEST(FontEntries, EveryEntryMayBeIndirect) {
    struct Font {
        const char* root;
        std::string sample;
        std::vector<std::string> in_summary;  // what the font shows with every value in place
        std::vector<const char*> keys;
        KeySet always = {};  // indirect in every case (a stream cannot be written in place)
    };
    const Font fonts[] = {
        {"Composite",
         "A B",
         {"264=A/0.600000 231= /0.500000 265=B/0.600000", "dw=900", "descent=-0.12", "name=Ryumin-Light-Descriptor",
          "base=Ryumin-Light"},
         {"Subtype", "Encoding", "DescendantFonts", "Descendant", "BaseFont", "CIDSystemInfo", "Registry", "Ordering",
          "DW", "W", "WList", "WListNumber", "WNumber", "FontDescriptor", "FontName", "Descent"}},
        {"Vertical", "A", {"264=A/-0.900000", "vertical=1", "vy=800"}, {"DW2", "DW2First"}},
        {"Embedded", std::string("\x03\x4B", 2), {"843=\xE3\x81\x82/"}, {"CMapName"}, {"CMapStream"}},
        {"Simple",
         "ABC'",
         {"65=Z/0.400000 66=B/0.500000 67=C/0.722000 39='/", "descent=-0.15", "name=Helvetica"},
         {"SimpleBaseFont", "FirstChar", "Widths", "Width", "SimpleEncoding", "BaseEncoding", "Differences",
          "DifferenceName"}},
    };
    for (const Font& f : fonts) {
        const std::string direct = summary_with_indirect(f.root, f.always, f.sample);
        for (const std::string& part : f.in_summary) EXPECT_NE(direct.find(part), std::string::npos) << direct;
        for (const char* key : f.keys) {
            KeySet indirect = f.always;
            indirect.push_back(key);
            EXPECT_EQ(summary_with_indirect(f.root, indirect, f.sample), direct) << f.root << ": " << key;
        }
    }
}

TEST(FontWithoutDocument, ReferencesStayUnresolvedAndStreamsGiveRawData) {
    const Dict font = D({{"Subtype", N("Type0")},
                         {"Encoding", N("Identity-H")},
                         {"ToUnicode", Stream(Dict{}, "beginbfchar\n<0041> <0058>\nendbfchar")},
                         {"DescendantFonts", A({DO({{"W", R(3)}, {"DW", 400}})})}});
    const auto loaded = load_cid_font(PDFObject(font), "F1", nullptr);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->to_unichr(0x41), OptText("X"));
    EXPECT_EQ(loaded->char_width(1), 400 * 0.001);  // W left as a reference counts as absent
    EXPECT_EQ(extract_tounicode(font, nullptr), bytes_of("beginbfchar\n<0041> <0058>\nendbfchar"));
    EXPECT_EQ(extract_tounicode(D({{"ToUnicode", N("Identity-H")}}), nullptr), std::nullopt);
    EXPECT_EQ(extract_fontfile2(D({{"FontDescriptor", DO({{"FontFile2", Stream(Dict{}, "ttf")}})}}), nullptr),
              bytes_of("ttf"));
    EXPECT_EQ(extract_fontfile2(D({{"FontDescriptor", DO({{"FontFile3", Stream(Dict{}, "cff")}})}}), nullptr),
              std::nullopt);
}

TEST(FontEntries, EntriesNamingOneObjectShareTheCopyBudget) {
    // An array weighing more than half the font's copy budget, named by two
    // entries of one font: copied for the first, the second reads as absent.
    // Named by one entry it is copied.
    const std::size_t numbers = tessera::limits::kMaxFontElementCopyBytes / sizeof(PDFObject) / 2 + 1024;
    std::string widths = "[";
    for (std::size_t i = 0; i < numbers; ++i) widths += "500 ";
    widths += "]";
    const auto doc = PDFDocument::new_with_cache(
        bytes_of(pdf_of({"<< /Type /Catalog >>",
                         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 3 0 R /Widths 3 0 R >>",
                         widths, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /FirstChar 0 /Widths 3 0 R >>"})),
        "", 64);
    const auto twice = load_cid_font(R(2), "F1", doc.get()), once = load_cid_font(R(4), "F1", doc.get());
    ASSERT_TRUE(twice && once);
    EXPECT_EQ(twice->char_width(65), 667 * 0.001);  // Helvetica's A
    EXPECT_EQ(once->char_width(65), 500 * 0.001);
}

// ---------------------------------------------------------------- a page's font bytes

using tessera::meter::Budget;
using tessera::meter::CallMeter;
using tessera::meter::Ledger;

constexpr auto kFontBytes = static_cast<std::size_t>(Budget::FontBytes);

class FontMeter : public ::testing::Test {
protected:
    // Fonts 2 and 4 name one ToUnicode (3), which maps A to X and ends in
    // blanks; so does the Type0 font 5, whose descendant (6) names its W (7).
    void SetUp() override {
        const std::string file = pdf_of({
            "<< /Type /Catalog >>",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 3 0 R >>",
            flate_stream("", bytes_of(kMap)),
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 3 0 R >>",
            "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [6 0 R] /ToUnicode 3 0 R >>",
            "<< /Subtype /CIDFontType2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) >> /W 7 0 R >>",
            "[65 [250]]",
        });
        doc_ = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    }

    // A page that may draw `left` font bytes.
    static Ledger page(std::uint64_t left) {
        Ledger ledger;
        ledger.allowance[kFontBytes] = left;
        return ledger;
    }

    // The text of A in font `objid`, loaded as the resources layer does (a
    // kept font, else one built), on the page of `ledger`.
    std::string text_of_a(std::uint32_t objid, Ledger& ledger) const {
        const tessera::meter::Scope scope(&call_, &ledger);
        const std::shared_ptr<const PDFCIDFont> font = tessera::interp::load_font(R(objid), "F1", doc_.get());
        return font ? font->to_unichr(0x41).value_or("?") : "no font";
    }

    static constexpr std::string_view kMap = "beginbfchar\n<41> <0058>\nendbfchar\n                                ";
    // The map's decoded bytes and its one entry.
    static constexpr std::uint64_t kCost = kMap.size() + tessera::limits::kFontMapEntryBytes;
    mutable CallMeter call_;
    std::shared_ptr<const PDFDocument> doc_;
};

TEST_F(FontMeter, ARefusedToUnicodeReadsAsAbsentAndIsNotKept) {
    // Short of the entry's cost after the whole map is decoded; the map's
    // decode itself cut short; nothing left: either way the refused page
    // takes what it had left, so that no smaller stream after it is read.
    for (const std::uint64_t left : {kCost - 1, std::uint64_t{40}, std::uint64_t{0}}) {
        Ledger refused = page(left);
        EXPECT_EQ(text_of_a(2, refused), "A") << left;
        EXPECT_TRUE(refused.refused) << left;
        EXPECT_FALSE(refused.ended) << left;
        EXPECT_EQ(refused.cut, "page font bytes") << left;
        EXPECT_EQ(refused.drawn[kFontBytes], left);
        EXPECT_FALSE(tessera::interp::font_kept(*doc_, 2)) << left;
    }
    // A page that can pay reads the whole map, once.
    Ledger paid = page(kCost);
    EXPECT_EQ(text_of_a(2, paid), "X");
    EXPECT_FALSE(paid.refused);
    EXPECT_EQ(paid.drawn[kFontBytes], kCost);
    EXPECT_TRUE(tessera::interp::font_kept(*doc_, 2));
}

TEST_F(FontMeter, WhatIsKeptDrawsWhatReadingItDrew) {
    // The map, and then the font, are kept by the first page: each later
    // page draws what reading them drew, once however many fonts name the
    // map, and is refused the map as the first read would have been.
    Ledger built = page(kCost);
    EXPECT_EQ(text_of_a(2, built), "X");
    EXPECT_EQ(text_of_a(4, built), "X");  // another font: the map is kept
    EXPECT_EQ(built.drawn[kFontBytes], kCost);
    ASSERT_TRUE(tessera::interp::font_kept(*doc_, 2));

    Ledger kept = page(kCost);
    EXPECT_EQ(text_of_a(2, kept), "X");  // the font is kept
    EXPECT_EQ(text_of_a(4, kept), "X");
    EXPECT_EQ(kept.drawn, built.drawn);

    // Kept whole, the font does not fit a page one byte short: it is built
    // there, and refused its map where the page runs out.
    Ledger refused = page(kCost - 1);
    EXPECT_EQ(text_of_a(2, refused), "A");
    EXPECT_TRUE(refused.refused);
    EXPECT_EQ(refused.cut, "page font bytes");
    EXPECT_EQ(refused.drawn[kFontBytes], kCost - 1);
    // The font built without its map was not kept in place of the whole one.
    Ledger unmetered;
    EXPECT_EQ(text_of_a(2, unmetered), "X");
}

TEST_F(FontMeter, AFontBuiltOnARefusedPageIsNotKept) {
    Ledger refused = page(kCost - 1);
    EXPECT_EQ(text_of_a(4, refused), "A");
    EXPECT_FALSE(tessera::interp::font_kept(*doc_, 4));
    Ledger paid = page(kCost);
    EXPECT_EQ(text_of_a(4, paid), "X");
    EXPECT_TRUE(tessera::interp::font_kept(*doc_, 4));
}

TEST_F(FontMeter, AFontBuiltWithoutARefusedStreamServesTheRestOfItsPageAlone) {
    // A page refused the map builds its fonts without it, for the rest of
    // the page: font 2 again, and font 4 built without the map, draw
    // nothing more. Another page is given neither the font nor the
    // refusal: it is refused the same way on its own, or reads the map.
    for (int round = 0; round < 2; ++round) {
        Ledger first = page(kCost - 1);
        for (const std::uint32_t objid : {2u, 2u, 4u}) {
            EXPECT_EQ(text_of_a(objid, first), "A") << objid;
            EXPECT_TRUE(first.refused) << objid;
            EXPECT_EQ(first.drawn[kFontBytes], kCost - 1) << objid;
        }
        EXPECT_FALSE(tessera::interp::font_kept(*doc_, 2));
        EXPECT_FALSE(tessera::interp::font_kept(*doc_, 4));
    }
    Ledger paid = page(kCost);
    EXPECT_EQ(text_of_a(2, paid), "X");
    EXPECT_EQ(text_of_a(4, paid), "X");
    EXPECT_EQ(paid.drawn[kFontBytes], kCost);
}

TEST_F(FontMeter, WhatARefusedFontReadWholeStaysPaid) {
    // The descendant and its W were read whole while the font's map was
    // refused: the page does not pay for them again.
    Ledger first = page(kCost - 1);
    {
        const tessera::meter::Scope scope(&call_, &first);
        const auto font = tessera::interp::load_font(R(5), "F1", doc_.get());
        ASSERT_TRUE(font);
        EXPECT_EQ(font->to_unichr(0x41), std::nullopt);
        EXPECT_EQ(font->char_width(0x41), 0.25);
    }
    ASSERT_TRUE(first.refused);
    using tessera::meter::key_of;
    using tessera::meter::Kind;
    for (const std::uint64_t key : {key_of(Kind::Object, 6), key_of(Kind::Object, 7), key_of(Kind::Widths, 7)})
        EXPECT_TRUE(first.paid.contains(key)) << key;
    const tessera::meter::Totals drawn = first.drawn;
    {
        const tessera::meter::Scope scope(&call_, &first);
        ASSERT_TRUE(doc_->try_getobj_shared(6) && doc_->try_getobj_shared(7));
    }
    EXPECT_EQ(first.drawn, drawn);
}

TEST(FontWidths, FontsNamingOneWShareOneTableDrawnOncePerPage) {
    // Fonts 2 and 3 have descendants of their own (4, 5) that name one W (6).
    const std::string file = pdf_of({
        "<< /Type /Catalog >>",
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [4 0 R] >>",
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [5 0 R] >>",
        "<< /Subtype /CIDFontType2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) >> /W 6 0 R >>",
        "<< /Subtype /CIDFontType0 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) >> /W 6 0 R /DW 0 >>",
        "[1 [500 600] 10 12 700]",
    });
    const auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    constexpr auto kParsed = static_cast<std::size_t>(Budget::ParsedBytes);
    const std::uint64_t key = tessera::meter::key_of(tessera::meter::Kind::Widths, 6);
    // What a page draws for font 2, then font 3 beside it; and for font 3
    // alone.
    std::vector<std::uint64_t> drawn;
    for (int round = 0; round < 2; ++round) {
        // The second round finds the fonts and the table kept by the
        // document, and draws what building them drew.
        CallMeter meter;
        Ledger page, alone;
        {
            const tessera::meter::Scope scope(&meter, &page);
            const auto a = tessera::interp::load_font(R(2), "F1", doc.get());
            ASSERT_TRUE(a);
            drawn.push_back(page.drawn[kParsed]);
            const auto b = tessera::interp::load_font(R(3), "F2", doc.get());
            ASSERT_TRUE(b);
            drawn.push_back(page.drawn[kParsed]);
            EXPECT_EQ(&a->widths(), &b->widths());
            EXPECT_EQ(a->widths().size(), 5u);
            EXPECT_DOUBLE_EQ(b->char_width(2), 0.6);
            EXPECT_DOUBLE_EQ(b->char_width(11), 0.7);
            EXPECT_DOUBLE_EQ(b->char_width(13), 0.0);  // its own DW
            EXPECT_DOUBLE_EQ(a->char_width(13), 1.0);
            EXPECT_TRUE(page.paid.contains(key));
        }
        {
            const tessera::meter::Scope scope(&meter, &alone);
            ASSERT_TRUE(tessera::interp::load_font(R(3), "F2", doc.get()));
            drawn.push_back(alone.drawn[kParsed]);
        }
    }
    ASSERT_EQ(drawn.size(), 6u);
    // Font 3 beside font 2 draws less than alone by the table and the W
    // object, entered and read once for the page.
    ASSERT_GT(drawn[1], drawn[0]);
    ASSERT_GT(drawn[2], drawn[1] - drawn[0]);
    EXPECT_GE(drawn[2] - (drawn[1] - drawn[0]), 5 * tessera::limits::kWidthEntryBytes);
    EXPECT_EQ(std::vector<std::uint64_t>(drawn.begin() + 3, drawn.end()),
              std::vector<std::uint64_t>(drawn.begin(), drawn.begin() + 3));
}

TEST(FontWidths, AWWrittenInASharedDescendantIsOneTable) {
    // Fonts 2 and 3 name one descendant (4) whose W is written in place;
    // fonts 5 and 6 one DescendantFonts array (7) holding its descendant in
    // place; font 8 a descendant of its own in place. The fonts sharing a W
    // share its table (keyed by the object holding it), and read the rest of
    // their descendant (its DW) as before.
    const std::string cid = "/Subtype /CIDFontType2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) >> ";
    const std::string w = "/W [1 [500 600] 10 12 700] /DW 0";
    const std::string type0 = "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts ";
    const std::string file = pdf_of({
        "<< /Type /Catalog >>",
        type0 + "[4 0 R] >>",
        type0 + "[4 0 R] >>",
        "<< " + cid + w + " >>",
        type0 + "7 0 R >>",
        type0 + "7 0 R >>",
        "[<< " + cid + w + " >>]",
        type0 + "[<< " + cid + w + " >>] >>",
    });
    const auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    CallMeter meter;
    Ledger page;
    const tessera::meter::Scope scope(&meter, &page);
    std::vector<std::shared_ptr<const PDFCIDFont>> fonts;
    for (const std::uint32_t objid : {2u, 3u, 5u, 6u, 8u}) {
        fonts.push_back(tessera::interp::load_font(R(objid), "F" + std::to_string(objid), doc.get()));
        ASSERT_TRUE(fonts.back()) << objid;
        EXPECT_EQ(fonts.back()->widths().size(), 5u) << objid;
        EXPECT_DOUBLE_EQ(fonts.back()->char_width(2), 0.6) << objid;
        EXPECT_DOUBLE_EQ(fonts.back()->char_width(11), 0.7) << objid;
        EXPECT_DOUBLE_EQ(fonts.back()->char_width(13), 0.0) << objid;
    }
    EXPECT_EQ(&fonts[0]->widths(), &fonts[1]->widths());
    EXPECT_EQ(&fonts[2]->widths(), &fonts[3]->widths());
    EXPECT_NE(&fonts[0]->widths(), &fonts[2]->widths());
    using tessera::meter::key_of;
    using tessera::meter::Kind;
    for (const std::uint64_t held : {(std::uint64_t{1} << 32) | 4, (std::uint64_t{2} << 32) | 7})
        EXPECT_TRUE(page.paid.contains(key_of(Kind::Widths, held))) << held;
}

// ---------------------------------------------------------------- threads

TEST(FontConcurrent, BuildAndReadFromManyThreads) {
    const PDFCIDFont shared(D({{"Encoding", N("WinAnsiEncoding")}, {"W", A({65, A({500})})}}));
    std::vector<std::thread> threads;
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                const PDFCIDFont own(D({{"Encoding", N(i % 2 ? "MacRomanEncoding" : "WinAnsiEncoding")}}));
                if (own.to_unichr(65) == OptText("A") && shared.to_unichr(128) == OptText("\xE2\x82\xAC") &&
                    shared.char_width(65) == 0.5)
                    ++ok[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok, std::vector<int>(4, 200));
}

TEST(FontConcurrent, SharedStreamsSharedByManyThreads) {
    // Threads building fonts that name one ToUnicode and one TrueType
    // program at once all get the one parsed map of each that the document
    // keeps (no lock is held while a stream is read, so two may read it).
    const std::string file = pdf_of({
        "<< /Type /Catalog >>",
        "<< /Type /Font /Subtype /Type1 /ToUnicode 3 0 R >>",
        flate_stream("", bytes_of("beginbfchar\n<41> <0058>\nendbfchar\n")),
        "<< /Subtype /CIDFontType2 /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) >> "
        "/FontDescriptor << /FontFile2 5 0 R >> >>",
        flate_stream("", abc_truetype()),
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [4 0 R] >>",
    });
    const auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    constexpr int kThreads = 4;
    std::vector<const UnicodeMap*> tounicode(kThreads), truetype(kThreads);
    std::vector<std::optional<PDFCIDFont>> kept(2 * kThreads);  // keeps the maps alive
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kept[2 * t] = load_cid_font(R(2), "F1", doc.get());
            kept[2 * t + 1] = load_cid_font(R(6), "F2", doc.get());
            if (kept[2 * t] && kept[2 * t]->to_unichr(0x41) == OptText("X")) tounicode[t] = table_of(*kept[2 * t]);
            if (kept[2 * t + 1] && kept[2 * t + 1]->to_unichr(36) == OptText("A"))
                truetype[t] = table_of(*kept[2 * t + 1]);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_NE(tounicode[t], nullptr);
        EXPECT_EQ(tounicode[t], tounicode[0]);
        EXPECT_NE(truetype[t], nullptr);
        EXPECT_EQ(truetype[t], truetype[0]);
    }
}

}  // namespace
