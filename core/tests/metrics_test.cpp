/*
 * Checks the built-in font metrics table that get_font_metrics and font_metrics expose, looked up
 * by exact font name. It covers which names exist, the ascent and descent of each, and which fonts
 * share one width map. It also checks the code points each width map covers and sample glyph
 * widths. The anonymous-namespace helpers turn a failed lookup or a code point into readable test
 * output.
 */
#include "tessera/font/metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

using namespace tessera::font;

namespace {

// Pads to at least four uppercase hex digits, so 0x20 prints as "U+0020". Sixteen bytes fit even a
// full 32-bit value: "U+", eight digits and the terminator.
std::string hex(char32_t cp) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
    return buf;
}

// Throws rather than returning null, so a missing font fails only the current test with an
// exception instead of dereferencing a null pointer.
const FontMetrics& metrics(const char* name) {
    const FontMetrics* m = get_font_metrics(name);
    if (m == nullptr) throw std::runtime_error(std::string("no metrics for ") + name);
    return *m;
}

// Each row gives a font name and the font whose width map it must equal, so aliases such as
// Arial,Bold are checked against Helvetica-Bold. The last step compares the table's whole key set
// with these rows, so any font added to or dropped from the table must also be added to or dropped
// from this list.
TEST(FontMetrics, TheTwentySixFonts) {
    const struct {
        const char* name;
        const char* widths_of;  // the standard font whose widths it has
        double ascent, descent;
    } cases[] = {
        {"Courier", "Courier", 627, -194},
        {"Courier-Bold", "Courier", 627, -194},
        {"Courier-BoldOblique", "Courier", 627, -194},
        {"Courier-Oblique", "Courier", 627, -194},
        {"Helvetica", "Helvetica", 718, -207},
        {"Helvetica-Oblique", "Helvetica", 718, -207},
        {"Helvetica-Bold", "Helvetica-Bold", 718, -207},
        {"Helvetica-BoldOblique", "Helvetica-Bold", 718, -207},
        {"Symbol", "Symbol", 0, 0},
        {"Times-Roman", "Times-Roman", 683, -217},
        {"Times-Bold", "Times-Bold", 683, -217},
        {"Times-Italic", "Times-Italic", 683, -217},
        {"Times-BoldItalic", "Times-BoldItalic", 683, -217},
        {"ZapfDingbats", "ZapfDingbats", 0, 0},
        {"Arial", "Helvetica", 718, -207},
        {"Arial,Italic", "Helvetica", 718, -207},
        {"Arial,Bold", "Helvetica-Bold", 718, -207},
        {"Arial,BoldItalic", "Helvetica-Bold", 718, -207},
        {"CourierNew", "Courier", 627, -194},
        {"CourierNew,Italic", "Courier", 627, -194},
        {"CourierNew,Bold", "Courier", 627, -194},
        {"CourierNew,BoldItalic", "Courier", 627, -194},
        {"TimesNewRoman", "Times-Roman", 683, -217},
        {"TimesNewRoman,Italic", "Times-Italic", 683, -217},
        {"TimesNewRoman,Bold", "Times-Bold", 683, -217},
        {"TimesNewRoman,BoldItalic", "Times-BoldItalic", 683, -217},
    };
    // Collected from the rows so the final comparison proves the table has no names beyond these
    // 26.
    std::set<std::string> expected_names;
    for (const auto& c : cases) {
        expected_names.insert(c.name);
        const FontMetrics* m = get_font_metrics(c.name);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(m->ascent, c.ascent) << c.name;
        EXPECT_EQ(m->descent, c.descent) << c.name;
        EXPECT_EQ(m->widths, metrics(c.widths_of).widths) << c.name;
        EXPECT_EQ(m, &font_metrics().at(c.name)) << c.name;  // a reference into the one table
    }
    std::set<std::string> names;
    for (const auto& [name, m] : font_metrics()) names.insert(name);
    EXPECT_EQ(names, expected_names);
}

// Courier's map is the reference: every width must be 600, and its code point set must equal that
// of each of the seven Latin fonts listed.
TEST(FontMetrics, LatinSets) {
    const char* latin[] = {"Courier",    "Helvetica",    "Helvetica-Bold",  "Times-Roman",
                           "Times-Bold", "Times-Italic", "Times-BoldItalic"};
    std::set<char32_t> chars;
    for (const auto& [cp, w] : metrics("Courier").widths) {
        chars.insert(cp);
        EXPECT_EQ(w, 600u) << hex(cp);
    }
    // The 1997 AFM files have 315 glyphs, and each glyph name is a different
    // character of the glyph list.
    EXPECT_EQ(chars.size(), 315u);
    // The set is ordered, so its first and last elements are the lowest and highest code points
    // covered.
    EXPECT_EQ(*chars.begin(), U'\u0020');
    EXPECT_EQ(*chars.rbegin(), U'\uFB02');
    for (char32_t cp : {U'\uF6C3', U'\uFB01', U'\uFB02', U'\u2206', U'\u00C6', U'\u0218'}) {
        EXPECT_TRUE(chars.contains(cp)) << hex(cp);
    }
    for (const char* font : latin) {
        std::set<char32_t> own;
        for (const auto& [cp, w] : metrics(font).widths) own.insert(cp);
        EXPECT_EQ(own, chars) << font;
    }
}

// ASSERT_NE stops the row's check before it->second is read when the code point is absent from the
// map.
TEST(FontMetrics, Widths) {
    // clang-format off
    const struct {
        const char* font;
        char32_t cp;
        std::uint32_t width;
    } cases[] = {
        {"Helvetica", U' ', 278},           {"Helvetica", U'A', 667},          {"Helvetica", U'a', 556},
        {"Times-Roman", U' ', 250},         {"Times-Roman", U'A', 722},        {"Times-Roman", U'a', 444},
        {"Arial,Bold", U'A', 722},          {"Helvetica-Bold", U'\uFB01', 611}, {"Times-Italic", U'A', 611},
        {"Helvetica", U'\uF6C3', 250},      {"TimesNewRoman", U'\u2206', 612},
        {"Symbol", U'\u0391', 722},         {"Symbol", U'\u03B1', 631},        {"Symbol", U'\u2200', 713},
        {"Symbol", U'\uF8FF', 790},         {"Symbol", U' ', 250},
        {"ZapfDingbats", U'\u0001', 974},   {"ZapfDingbats", U'\u0002', 961},  {"ZapfDingbats", U'\u00CA', 974},
        {"ZapfDingbats", U'\u0014', 846},   {"ZapfDingbats", U'\u00CE', 410},
        {"ZapfDingbats", U' ', 790},        // a32's width, not that of the glyph named space (278)
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto& widths = metrics(c.font).widths;
        const auto it = widths.find(c.cp);
        ASSERT_NE(it, widths.end()) << c.font << " " << hex(c.cp);
        EXPECT_EQ(it->second, c.width) << c.font << " " << hex(c.cp);
    }
}

// The loop runs through 0x100, past the highest expected code, so stray entries just above the
// range also fail.
TEST(FontMetrics, SymbolAndDingbatsSets) {
    EXPECT_EQ(metrics("Symbol").widths.size(), 190u);
    const auto& zapf = metrics("ZapfDingbats").widths;
    EXPECT_EQ(zapf.size(), 201u);
    for (char32_t cp = 0; cp <= 0x100; ++cp) {
        // Codes 1 through 206 are 206 values; removing 80 and the four from 113 to 116 leaves 201,
        // which matches the size checked above.
        const bool expected = cp >= 1 && cp <= 206 && cp != 80 && (cp < 113 || cp > 116);
        EXPECT_EQ(zapf.contains(cp), expected) << hex(cp);
    }
}

// Helvetica's code point set equals Courier's (see LatinSets), so this walks the Courier set and
// requires 600 for each entry. The two absent code points show nothing beyond that set was added.
TEST(FontMetrics, CourierNewCoversTheCourierSetOnly) {
    const auto& widths = metrics("CourierNew,Italic").widths;
    for (const auto& [cp, w] : metrics("Helvetica").widths) {
        ASSERT_TRUE(widths.contains(cp)) << hex(cp);
        EXPECT_EQ(widths.at(cp), 600u);
    }
    EXPECT_FALSE(widths.contains(U'\u03B1'));
    EXPECT_FALSE(widths.contains(U'\u00A0'));
}

// Prefixes, case changes, trailing spaces, other separators and near-miss family names all return
// nullptr, so lookups match only the exact table key.
TEST(FontMetrics, NamesAreExact) {
    for (const char* name : {"ABCDEF+Helvetica", "helvetica", "Helvetica ", "", "Arial-Bold", "Arial, Bold",
                             "Times New Roman", "TimesNewRomanPSMT", "Times"}) {
        EXPECT_EQ(get_font_metrics(name), nullptr) << name;
    }
}

}  // namespace
