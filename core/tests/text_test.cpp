/*
 * Tests the text helpers. Byte strings are decoded as UTF-16BE after an FE FF mark and otherwise
 * through the single-byte document table. The tests also cover shortening with a middle " ... ",
 * dropping NUL bytes, letter and Roman page labels with their range errors, and XML escaping that
 * copies only when needed. The last group writes boxes with three fixed decimals. Each test runs a
 * table of inputs and expected outputs through one helper, and the expected strings are UTF-8
 * bytes.
 */
#include "tessera/utils/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessera/error.hpp"

using namespace tessera::utils;
using tessera::PdfError;

namespace {

// Takes the bytes by value so that a braced byte list can be passed straight in.
std::string decode(std::vector<std::uint8_t> bytes) { return decode_text(bytes); }

// A single 0xFE is too short to be a mark and goes through the table. After FE FF, a surrogate
// without its partner becomes U+FFFD and decoding goes on with the next unit, and a lone last byte
// is dropped. Example: D83D DE00 gives ((0x3D << 10) | 0x200) + 0x10000 = 0x1F600. Without the
// mark each byte is one table lookup; for example 0x7F, 0x9F and 0xAD all decode to NUL.
TEST(DecodeText, Cases) {
    // clang-format off
    const struct {
        std::vector<std::uint8_t> bytes;
        std::string text;
    } cases[] = {
        {{}, ""},
        {{0xFE}, "\xC3\xBE"},                                       // too short for a mark: U+00FE
        {{0xFE, 0xFF}, ""},                                         // mark only
        {{0xFE, 0xFF, 0x00, 0x41, 0x00}, "A"},                      // lone last byte dropped
        {{0xFE, 0xFF, 0x00, 0x41, 0x04, 0x14}, "A\xD0\x94"},        // U+0414
        {{0xFE, 0xFF, 0xD8, 0x00, 0x00, 0x41}, "\xEF\xBF\xBD" "A"},  // high surrogate, no low
        {{0xFE, 0xFF, 0xDC, 0x00, 0x00, 0x41}, "\xEF\xBF\xBD" "A"},  // low surrogate alone
        {{0xFE, 0xFF, 0xD8, 0x3D}, "\xEF\xBF\xBD"},                 // high surrogate at the end
        {{0xFE, 0xFF, 0xD8, 0x3D, 0xD8, 0x3D, 0xDE, 0x00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {{0xFE, 0xFF, 0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},  // U+1F600
        {{0xFE, 0xFF, 0xDB, 0xFF, 0xDF, 0xFF}, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {{0xFE, 0xFF, 0x00, 0x00}, std::string(1, '\0')},
        {{0x93, 0x41}, "\xEF\xAC\x81" "A"},  // U+FB01
        {{0x16}, "\x17"},
        {{0x7F, 0x9F, 0xAD}, std::string(3, '\0')},
        {{0xE9}, "\xC3\xA9"},
        {{0xFF, 0xFE}, "\xC3\xBF\xC3\xBE"},  // no little-endian mark
        {{0xEF, 0xBB, 0xBF}, "\xC3\xAF\xC2\xBB\xC2\xBF"},  // no UTF-8 mark either
        {{0xA0, 0x18, 0x80}, "\xE2\x82\xAC\xCB\x98\xE2\x80\xA2"},  // U+20AC U+02D8 U+2022
        {{'a', 0x00, 0x15, 0x17}, std::string("a\0\x15\x17", 4)},
    };
    // clang-format on
    for (const auto& c : cases) {
        // PrintToString shows the input bytes when a case fails.
        EXPECT_EQ(decode(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
    }
}

// Compares the table with the identity mapping, so a changed entry anywhere, inside or outside
// these 44 positions, makes this test fail.
TEST(DecodeText, DocEncodingDiffersFromIdentityInExactly44Bytes) {
    const auto& table = pdf_doc_encoding();
    std::vector<int> differing;
    for (int b = 0; b < 256; ++b) {
        if (table[b] != static_cast<char32_t>(b)) differing.push_back(b);
    }
    const std::vector<int> expected = {0x16, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x7F, 0x80,
                                       0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B,
                                       0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
                                       0x97, 0x98, 0x99, 0x9A, 0x9B, 0x9C, 0x9D, 0x9E, 0x9F, 0xA0, 0xAD};
    EXPECT_EQ(differing, expected);
    EXPECT_EQ(differing.size(), 44u);
    EXPECT_EQ(table[0x8A], U'\u2212');
    EXPECT_EQ(table[0x9A], U'\u0131');
    EXPECT_EQ(table[0x1F], U'\u02DC');
}

// Counts UTF-8 lead bytes, that is, every byte whose top two bits are not 10. 256 lead bytes means
// each input byte gave exactly one character, including the bytes that map to NUL.
TEST(DecodeText, EveryByteIsOneCharacter) {
    std::vector<std::uint8_t> all(256);
    for (int b = 0; b < 256; ++b) all[b] = static_cast<std::uint8_t>(b);
    const std::string text = decode_text(all);
    std::size_t chars = 0;
    for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    EXPECT_EQ(chars, 256u);
}

// Lengths are counted in characters, not bytes. Up to a size of 6, only the head is kept. From 7
// on, k = (size - 5) / 2 characters are kept at each end around " ... ", so an odd size leaves the
// result one character short of it.
TEST(ShortenStr, Cases) {
    const std::string e_acute = "\xC3\xA9";  // two bytes, one character
    const struct {
        std::string text;
        std::size_t size;
        std::string expected;
    } cases[] = {
        {"abcdefghij", 0, ""},
        {"abcdefghij", 3, "abc"},
        {"abcdefghij", 6, "abcdef"},
        {"ab", 6, "ab"},
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdefghij", 50, "abcdefghij"},
        {"abcdefghij", 7, "a ... j"},          // k = 1
        {"abcdefghij", 9, "ab ... ij"},        // k = 2
        {"abcdefghijk", 10, "ab ... jk"},      // k = (10-5)/2 = 2, floor
        {"abcdefghijklmno", 13, "abcd ... lmno"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 6, "\xC3\xA9\xC3\xA9\xC3\xA9"},  // 3 characters, 6 bytes
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {e_acute + "bcdefgh\xF0\x9F\x98\x80", 7, e_acute + " ... \xF0\x9F\x98\x80"},
        {e_acute + "bcdef" + e_acute, 7, e_acute + "bcdef" + e_acute},  // 7 characters, 9 bytes: fits
    };
    for (const auto& c : cases) EXPECT_EQ(shorten_str(c.text, c.size), c.expected) << c.text << " / " << c.size;
}

// Only NUL bytes are removed; the bytes of multibyte UTF-8 characters stay together.
TEST(MakeCompatStr, DropsNulOnly) {
    EXPECT_EQ(make_compat_str(std::string("a\0b\0\0c\xC3\xA9", 8)), "abc\xC3\xA9");
    EXPECT_EQ(make_compat_str(std::string(3, '\0')), "");
    EXPECT_EQ(make_compat_str("plain"), "plain");
}

// Letter labels are bijective base 26: there is no zero digit, so 26 is "z" and 27 is "aa", and 0
// has no label.
TEST(FormatIntAlpha, Cases) {
    // clang-format off
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {1, "a"},     {2, "b"},     {26, "z"},     {27, "aa"},    {52, "az"},
        {53, "ba"},   {702, "zz"},  {703, "aaa"},  {18278, "zzz"}, {18279, "aaaa"},
        // 4294967295 = 321272406 (all of one to six letters) + 3973694889, and
        // seven letters whose digits are 3973694888 in base 26: 12 22 11 16 10 22 20.
        {4294967295u, "mwlqkwu"},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(format_int_alpha(c.value), c.text) << c.value;
}

// Subtractive pairs (iv, ix, xl, xc, cd, cm) are used in place of four repeats, up to 3999.
TEST(FormatIntRoman, Cases) {
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {1, "i"},   {3, "iii"},  {4, "iv"},   {9, "ix"},         {14, "xiv"},      {40, "xl"},
        {90, "xc"}, {400, "cd"}, {900, "cm"}, {1994, "mcmxciv"}, {2024, "mmxxiv"}, {3999, "mmmcmxcix"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_int_roman(c.value), c.text) << c.value;
}

// Checks both the error kind and the exact message text, so a changed message breaks this test.
TEST(FormatInt, OutOfRangeThrowsInvalidArgument) {
    const auto expect_error = [](auto fn, std::uint32_t value, const char* message) {
        try {
            fn(value);
            ADD_FAILURE() << "no error for " << value;
        } catch (const PdfError& e) {
            EXPECT_EQ(e.kind(), PdfError::Kind::InvalidArgument);
            EXPECT_EQ(e.text(), message);
        }
    };
    expect_error(format_int_alpha, 0, "value must be positive");
    expect_error(format_int_roman, 0, "value must be in range 1..4000");
    expect_error(format_int_roman, 4000, "value must be in range 1..4000");
    expect_error(format_int_roman, 4294967295u, "value must be in range 1..4000");
}

// Five characters are escaped, and & is escaped even when it already starts an entity, so escaping
// twice changes the text again.
TEST(Enc, Escapes) {
    EXPECT_EQ(enc("a & b < c > d \" e ' f"), "a &amp; b &lt; c &gt; d &quot; e &#x27; f");
    EXPECT_EQ(enc("&&"), "&amp;&amp;");
    EXPECT_EQ(enc("&amp;"), "&amp;amp;");
    EXPECT_EQ(enc(""), "");
}

// The two-argument form returns a view. It points into the input when nothing needs escaping,
// leaving storage untouched, and into storage otherwise. The caller must therefore keep both alive
// for as long as the view is used.
TEST(Enc, UnchangedTextIsNotCopied) {
    const std::string text = "nothing to escape \xC3\xA9";
    std::string storage = "untouched";
    std::string_view out = enc(text, storage);
    EXPECT_EQ(out.data(), text.data());
    EXPECT_EQ(out.size(), text.size());
    EXPECT_EQ(storage, "untouched");

    out = enc("<b>", storage);
    EXPECT_EQ(out, "&lt;b&gt;");
    EXPECT_EQ(out.data(), storage.data());
}

// Each coordinate is rounded to three decimals on its exact binary value and never written with an
// exponent. A negative value that rounds to zero keeps its sign as "-0.000". NaN of either sign
// prints "NaN".
TEST(Bbox2Str, Cases) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        double x0, y0, x1, y1;
        const char* text;
    } cases[] = {
        {1, 2.5, 10.12345, -3, "1.000,2.500,10.123,-3.000"},
        // Exact binary ties go to the even digit.
        {0.0625, 0.1875, 2.0625, -0.0625, "0.062,0.188,2.062,-0.062"},
        // Not ties in binary: 0.0005 and 0.0025 are stored slightly above the
        // midpoint, 1.0005 and 1.2345 slightly below it.
        {0.0005, 0.0025, 1.0005, 1.2345, "0.001,0.003,1.000,1.234"},
        {-0.0, -0.0004, 0.0, 999999.9995, "-0.000,-0.000,0.000,1000000.000"},
        {nan, inf, -inf, -nan, "NaN,inf,-inf,NaN"},
        {1e20, -1e-20, 123456789.0, 0.5, "100000000000000000000.000,-0.000,123456789.000,0.500"},
    };
    for (const auto& c : cases) EXPECT_EQ(bbox2str(c.x0, c.y0, c.x1, c.y1), c.text);
}

// The largest double is written out digit by digit: 309 integer digits plus ".000" put the first
// comma at index 313.
TEST(Bbox2Str, LargestDouble) {
    const std::string s = bbox2str(std::numeric_limits<double>::max(), 0, 0, 0);
    // 309 integer digits, then ".000".
    EXPECT_EQ(s.find(','), 313u);
    EXPECT_EQ(s.substr(0, 17), "17976931348623157");
    EXPECT_EQ(s.substr(309, 4), ".000");
}

}  // namespace
