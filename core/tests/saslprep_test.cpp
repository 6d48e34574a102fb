// SASLprep: mapping, NFKC, prohibited characters and the bidirectional rule.
#include "tessera/document/saslprep.hpp"

#include <gtest/gtest.h>

#include <string>

#include "tessera/error.hpp"

using tessera::PdfError;
using tessera::document::saslprep;

namespace {

constexpr const char* kBidi = "failed bidirectional check";
constexpr const char* kProhibited = "failed prohibited character check";

// The prepared text, or "error: <message>".
std::string prep(const std::string& s, bool prohibit_unassigned = true) {
    try {
        return saslprep(s, prohibit_unassigned);
    } catch (const PdfError& e) {
        EXPECT_EQ(e.kind(), PdfError::Kind::SaslPrepError);
        EXPECT_EQ(e.what(), "SASLprep: " + e.text());
        return "error: " + e.text();
    }
}

std::string err(const char* message) { return std::string("error: ") + message; }

TEST(Saslprep, Cases) {
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"user", "user"},
        {"USER", "USER"},                       // no case folding
        {"I\u00ADX", "IX"},                     // soft hyphen maps to nothing
        {"\u00AD", ""},                         // ... leaving nothing at all
        {"\u200B", ""},                         // zero width space too
        {"\u00AD\u200B\uFEFF", ""},
        {"a\u00A0b", "a b"},                    // non-ASCII spaces become SPACE
        {"\u3000", " "},
        {"a b", "a b"},                         // SPACE itself is allowed
        {"\u00AA", "a"},                        // NFKC
        {"\u2168", "IX"},
        {"\uFB01", "fi"},
        {"\u2163", "IV"},
        {"e\u0301", "\u00E9"},                  // composed
        {"\U0001D400", "A"},                    // beyond the BMP (MATHEMATICAL BOLD CAPITAL A)
        {"\U00020000", "\U00020000"},           // a CJK ideograph survives the round trip
        {"\u2028", err(kProhibited)},           // line separator: a control (C.2.2)
        {"a\tb", err(kProhibited)},
        {"\r", err(kProhibited)},
        {"\x07", err(kProhibited)},
        {"\x7F", err(kProhibited)},
        {"x\u0085", err(kProhibited)},          // C1 control
        {"\uE000", err(kProhibited)},           // private use
        {"\uFFFD", err(kProhibited)},           // C.6
        {"\u2FF0", err(kProhibited)},           // C.7
        {"a\u200Eb", err(kProhibited)},         // C.8: left-to-right mark
        {"\U000E0001", err(kProhibited)},       // C.9: language tag
        {"\xFF", err(kProhibited)},             // not UTF-8: read as U+FFFD
        {"a\xED\xA0\x80", err(kProhibited)},    // an encoded surrogate is not UTF-8 either
        {"\u05D0\u05D1\u05D2", "\u05D0\u05D1\u05D2"},  // Hebrew
        {"\u05D0", "\u05D0"},                   // one right-to-left character
        {"\u05D0 \u05D1", "\u05D0 \u05D1"},     // neutral characters between are fine
        {"\u05D0\u05D11", err(kBidi)},          // Hebrew ending in a digit
        {"\u06271", err(kBidi)},                // Arabic too
        {"abc\u05D0def", err(kProhibited)},     // Latin with one Hebrew letter
        {"abc\u05D0", err(kProhibited)},        // ... even at the end
        {"1\u05D0", err(kProhibited)},          // starts neutral, so the text is left-to-right
        {"\u05D0a\u05D1", err(kProhibited)},    // Hebrew with a Latin letter inside
        {"\u05D0\t1", err(kBidi)},              // both faults: the end is checked first
        {"\u05D0\t\u05D1", err(kProhibited)},
    };
    for (const auto& c : cases) EXPECT_EQ(prep(c.in), c.out) << c.in;
}

TEST(Saslprep, UnassignedOnlyWithTheFlag) {
    // U+0221 was unassigned in Unicode 3.2.
    EXPECT_EQ(prep("a\u0221", true), err(kProhibited));
    EXPECT_EQ(prep("a\u0221", false), "a\u0221");
    // The flag never relaxes the other rules.
    EXPECT_EQ(prep("a\tb", false), err(kProhibited));
    EXPECT_EQ(prep("\u05D0\u05D11", false), err(kBidi));
}

// A few entries of the RFC 3454 tables, from the RFC's own lists.
TEST(Saslprep, TableMembership) {
    using namespace tessera::document;
    EXPECT_TRUE(in_table_d1(0x05BE));   // HEBREW PUNCTUATION MAQAF
    EXPECT_TRUE(in_table_d1(0x200F));   // RIGHT-TO-LEFT MARK
    EXPECT_TRUE(in_table_d1(0xFEFC));   // Arabic ligature (AL)
    EXPECT_FALSE(in_table_d1(0x0600));  // not assigned in 3.2
    EXPECT_FALSE(in_table_d1('a'));
    EXPECT_TRUE(in_table_d2('a'));
    EXPECT_FALSE(in_table_d2('1'));
    EXPECT_FALSE(in_table_d2(0x05D0));
    EXPECT_TRUE(in_table_a1(0x0221));
    EXPECT_FALSE(in_table_a1(0x0220));
    EXPECT_FALSE(in_table_a1(0xFFFE));  // a non-character (C.4), not "unassigned"
    EXPECT_FALSE(in_table_a1(0x10FFFD));  // private use
    EXPECT_TRUE(in_table_b1(0x00AD));
    EXPECT_TRUE(in_table_b1(0xFE0F));
    EXPECT_FALSE(in_table_b1(0x00A0));
    EXPECT_TRUE(in_table_c12(0x00A0));
    EXPECT_FALSE(in_table_c12(' '));
    EXPECT_TRUE(in_table_c21(0x7F));
    EXPECT_FALSE(in_table_c21(0x80));
    EXPECT_TRUE(in_table_c22(0x80));
    EXPECT_TRUE(in_table_c22(0x1D173));
    EXPECT_TRUE(in_table_c8(0x200E));
    EXPECT_TRUE(in_table_c9(0xE007F));
    EXPECT_FALSE(in_table_c9(0xE0080));
}

}  // namespace
