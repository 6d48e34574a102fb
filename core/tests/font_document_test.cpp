// Fonts loaded from a document: entries given by reference or in place,
// streams that many fonts name read once, the document's font cache, what
// a page draws on its font bytes and parsed bytes for the fonts it loads,
// and fonts built and read on many threads at once.
#include "tessera/font/font.hpp"
#include "tessera/interp/resources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "font_fixture.hpp"
#include "pdf_fixture.hpp"
#include "tessera/document/document.hpp"
#include "tessera/interp/font_loader.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

using namespace tessera::font;
using tessera::document::PDFDocument;
using tessera::interp::extract_fontfile2;
using tessera::interp::extract_tounicode;
using tessera::interp::load_cid_font;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera_test::abc_truetype;
using tessera_test::flate_stream;
using tessera_test::pdf_of;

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

// ---------------------------------------------------------------- the document's font cache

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
