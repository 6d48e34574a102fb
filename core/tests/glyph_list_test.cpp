#include "tessera/font/glyph_list.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessera/error.hpp"

using tessera::PdfError;
using namespace tessera::font;

namespace {

TEST(Name2Unicode, Decodes) {
    const struct {
        const char* name;
        std::string text;  // UTF-8
    } cases[] = {
        {"A", "A"},
        {"a", "a"},
        {"AE", "\xC3\x86"},                    // case matters: U+00C6
        {"ae", "\xC3\xA6"},                    // U+00E6
        {"space", " "},
        {"Euro", "\xE2\x82\xAC"},
        {"Tcedilla", "\xC5\xA2"},              // two names of one character, U+0162
        {"Tcommaaccent", "\xC5\xA2"},
        {"commaaccent", "\xEF\x9B\x83"},       // U+F6C3, a corporate-use code of the list
        {"ugrave", "\xC3\xB9"},                // "u" + non-hex: the list, U+00F9
        {"union", "\xE2\x88\xAA"},             // "uni" but too short: the list, U+222A
        {"A.sc", "A"},                         // suffix dropped
        {"A.sc.alt", "A"},
        {"f_f_i", "ffi"},                      // ligature components
        {"f_f_i.liga", "ffi"},
        {"uni0041", "A"},
        {"UNI0041", "A"},                      // "uni" in any case
        {"uNi0041", "A"},
        {"uni00410042", "AB"},                 // several groups of four
        {"uni20ac", "\xE2\x82\xAC"},           // lower-case digits
        {"uni0041BEEF", "A\xEB\xBB\xAF"},      // U+BEEF is no surrogate
        {"uni0000", std::string(1, '\0')},
        {"uniFB01.alt", "\xEF\xAC\x81"},
        {"u0041", "A"},
        {"U0041", "A"},
        {"u1F600", "\xF0\x9F\x98\x80"},        // five digits
        {"u10FFFF", "\xF4\x8F\xBF\xBF"},       // six digits, the last scalar value
        {"uFFFF", "\xEF\xBF\xBF"},
        {"a_uni0042_u0043", "aBC"},            // each component by its own rule
    };
    for (const auto& c : cases) {
        EXPECT_EQ(name2unicode(c.name), c.text) << c.name;
        EXPECT_EQ(try_name2unicode(c.name), c.text) << c.name;
    }
}

TEST(Name2Unicode, Fails) {
    using Kind = PdfError::Kind;
    const struct {
        const char* name;
        Kind kind;
        std::string carried;           // UnknownGlyph: the name or component
        std::uint32_t code_point = 0;  // InvalidUnicode
    } cases[] = {
        {"", Kind::UnknownGlyph, ""},
        {".notdef", Kind::UnknownGlyph, ""},     // base name empty
        {".A", Kind::UnknownGlyph, ""},
        {"notdef", Kind::UnknownGlyph, "notdef"},
        {"notdef.alt", Kind::UnknownGlyph, "notdef"},
        {"a__b", Kind::UnknownGlyph, ""},        // empty component between the two "_"
        {"_a", Kind::UnknownGlyph, ""},
        {"a_", Kind::UnknownGlyph, ""},
        {"nosuchglyph", Kind::UnknownGlyph, "nosuchglyph"},
        {"SPACE", Kind::UnknownGlyph, "SPACE"},  // the list is case-sensitive
        {"Union", Kind::UnknownGlyph, "Union"},  // "Uni...": not the uXXXX rule either
        {"A_nosuch_B", Kind::UnknownGlyph, "nosuch"},
        {"nosuch_uD800", Kind::UnknownGlyph, "nosuch"},  // the first failing component wins
        {"dalethatafpatah", Kind::UnknownGlyph, "dalethatafpatah"},  // several code points in the list
        {"uni", Kind::UnknownGlyph, "uni"},              // no digits at all: the list
        {"uni004", Kind::UnknownGlyph, "uni004"},        // three digits: falls to the list
        {"uni00410", Kind::UnknownGlyph, "uni00410"},    // not a multiple of four
        {"uni004G", Kind::UnknownGlyph, "uni004G"},
        {"uniD800", Kind::UnknownGlyph, "uniD800"},      // surrogate: the whole component
        {"uni0041DFFF", Kind::UnknownGlyph, "uni0041DFFF"},
        {"uniD800.sc", Kind::UnknownGlyph, "uniD800"},
        {"A_uniDC00", Kind::UnknownGlyph, "uniDC00"},
        {"u12", Kind::UnknownGlyph, "u12"},              // too few digits for uXXXX
        {"u1234567", Kind::UnknownGlyph, "u1234567"},    // too many
        {"uD800", Kind::InvalidUnicode, "", 0xD800},
        {"UDFFF", Kind::InvalidUnicode, "", 0xDFFF},
        {"u110000", Kind::InvalidUnicode, "", 0x110000},
        {"uFFFFFF", Kind::InvalidUnicode, "", 0xFFFFFF},
        {"uD800_nosuch", Kind::InvalidUnicode, "", 0xD800},
    };
    for (const auto& c : cases) {
        try {
            name2unicode(c.name);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const PdfError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            if (c.kind == Kind::UnknownGlyph) {
                EXPECT_EQ(e.text(), c.carried) << c.name;
                EXPECT_EQ(e.display(), "unknown glyph name: " + c.carried) << c.name;
            } else {
                EXPECT_EQ(e.number(), c.code_point) << c.name;
            }
        }
        EXPECT_EQ(try_name2unicode(c.name), std::nullopt) << c.name;
    }
}

TEST(Name2Unicode, InvalidUnicodeText) {
    try {
        name2unicode("uDABC");
        FAIL();
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "invalid unicode codepoint: 0xdabc");
    }
}

TEST(Name2Unicode, HugeNamesStayLinear) {
    const std::size_t n = std::size_t{1} << 18;
    std::string groups = "uni";
    for (std::size_t i = 0; i < n; ++i) groups += "0041";
    EXPECT_EQ(name2unicode(groups), std::string(n, 'A'));

    std::string ligature = "a";
    for (std::size_t i = 0; i < n; ++i) ligature += "_a";
    EXPECT_EQ(name2unicode(ligature), std::string(n + 1, 'a'));

    EXPECT_EQ(try_name2unicode(std::string(std::size_t{1} << 20, '_')), std::nullopt);
    const std::string long_unknown = "u" + std::string(std::size_t{1} << 20, 'F');
    try {
        name2unicode(long_unknown);
        FAIL();
    } catch (const PdfError& e) {
        EXPECT_EQ(e.text(), long_unknown);
    }
}

TEST(GlyphList, SingleCodePointEntriesOnly) {
    const GlyphMap& map = glyphname2unicode();
    // 4281 entries in the list, 81 of them of several code points.
    EXPECT_EQ(map.size(), 4200u);
    EXPECT_EQ(&map, &glyphname2unicode());  // built once
    EXPECT_FALSE(map.contains("dalethatafpatah"));
    EXPECT_FALSE(map.contains("notdef"));

    const struct {
        const char* name;
        char32_t cp;
    } cases[] = {
        {"A", 0x41},           {"zukatakana", 0x30BA},  // first and last entries of the list
        {"Delta", 0x2206},     {"Deltagreek", 0x0394},  // the list's choice for the formerly double names
        {"Omega", 0x2126},     {"mu", 0x00B5},         {"nbspace", 0x00A0}, {"commaaccent", 0xF6C3},
        {"afii10017", 0x0410}, {"apple", 0xF8FF},
    };
    for (const auto& c : cases) {
        const auto it = map.find(std::string_view(c.name));
        ASSERT_NE(it, map.end()) << c.name;
        EXPECT_EQ(it->second, c.cp) << c.name;
    }
}

TEST(GlyphList, TextIsTheAdobeList) {
    const std::string_view text = glyph_list_text();
    EXPECT_NE(text.find("# Table version: 2.0"), std::string_view::npos);
    EXPECT_NE(text.find("\ndalethatafpatah;05D3 05B2\n"), std::string_view::npos);
}

}  // namespace
