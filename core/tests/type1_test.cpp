/*
 * Checks parse_type1_encoding, which reads the code-to-glyph-name entries of a Type 1 font's
 * cleartext /Encoding array, optionally bounded by a Length1 value. It returns no result when
 * there is no such array or the array has no entries. A table of Case records drives one call
 * each. The PostScript text is built from a shared header, an encoding fragment and an eexec tail,
 * turned into bytes, and the result is compared through pairs(). A second test checks that the
 * scan stops at the cleartext byte limit from tessera::limits.
 */
#include "tessera/font/type1.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "diff_pairs.hpp"
#include "tessera/limits.hpp"

using namespace tessera::font;

namespace {

using font_test::Pairs;
using font_test::pairs;

// Copies the characters byte for byte, embedded NULs and high bytes included, into the parser's
// input type.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The Notice string holds an escaped parenthesis and Encoding-like text. The expected results
// never contain code 1, so the parser must skip PostScript strings to their real closing
// parenthesis.
constexpr std::string_view kHeader =
    "%!PS-AdobeFont-1.0: CMR10 003.002\n"
    "/FontInfo 7 dict dup begin\n/Notice (Copyright (c) /Encoding 9 array dup 1 /x put \\) here) readonly def\n"
    "end readonly def\n/FontName /CMR10 def\n";

// The text after currentfile eexec, including a put of code 7, must stay unread; no expected
// result contains it.
std::string program(std::string_view encoding) {
    return std::string(kHeader) + std::string(encoding) +
           "/FontBBox {-40 -250 1009 750} readonly def\n"
           "currentdict end\ncurrentfile eexec\n\xd9\xd6\x8f\x01 garbage dup 7 /q put";
}

// An absent length1 means no Length1 is passed; an absent expected means the parser must return no
// encoding.
struct Case {
    const char* label;
    std::string data;
    std::optional<std::size_t> length1;
    std::optional<Pairs> expected;
};

TEST(Type1Encoding, CleartextTable) {
    const std::string tex_array =
        "/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
        "dup 12 /fi put\ndup 46 /period put % a comment: dup 47 /slash put\ndup 58 /colon put\n"
        "dup 46 /bullet put\nreadonly def\n";
    const std::string tex = program(tex_array);
    // Code 46 ends as bullet because the later put replaces period, and 47 is missing because its
    // put follows a % comment on the same line.
    const Pairs tex_pairs{{12, "fi"}, {46, "bullet"}, {58, "colon"}};

    std::string pfb;
    const std::string clear = std::string(kHeader) + tex_array + "currentfile eexec\n";
    pfb += "\x80\x01";
    // Writes the cleartext length as four bytes, least significant first, after the two marker
    // bytes, so the six-byte header is followed by exactly the cleartext.
    for (int shift = 0; shift < 32; shift += 8) pfb += static_cast<char>((clear.size() >> shift) & 0xFF);
    pfb += clear;
    pfb +=
        "\x80\x02\x05\x00\x00\x00"
        "abcde\x80\x03";
    // Keeps the six header bytes and the cleartext up to the colon entry, so the data ends before
    // its header says it should and period has not yet been replaced by bullet.
    const std::string pfb_short = pfb.substr(0, 6 + clear.find("dup 58"));

    // The text stops inside the array with no closing def, and the entries read so far are still
    // returned.
    const std::string tex_cut = tex.substr(0, tex.find("dup 46 /period"));

    // A Length1 that cuts the array keeps only the entries before the cut, a Length1 past the end
    // covers all the data, and a Length1 that ends before /Encoding finds nothing.
    const std::vector<Case> cases = {
        {"TeX array", tex, std::nullopt, tex_pairs},
        {"TeX array within Length1", tex, tex.find("currentfile"), tex_pairs},
        {"Length1 cutting the array", tex, tex.find("dup 46 /period"), Pairs{{12, "fi"}}},
        {"truncated program", tex_cut, std::nullopt, Pairs{{12, "fi"}}},
        {"Length1 past the end", tex, tex.size() + 1000, tex_pairs},
        {"Length1 before the array", tex, kHeader.size(), std::nullopt},
        {"PFB segments (the header wins over Length1)", pfb, 3, tex_pairs},
        {"PFB data shorter than its segment header", pfb_short, std::nullopt, Pairs{{12, "fi"}, {46, "period"}}},
        {"StandardEncoding", program("/Encoding StandardEncoding def\n"), std::nullopt, std::nullopt},
        {"no Encoding", program(""), std::nullopt, std::nullopt},
        {"array without entries", program("/Encoding 256 array readonly def\n"), std::nullopt, std::nullopt},
        {"codes out of range and odd tokens skipped",
         program("/Encoding 256 array\ndup 256 /a put dup -1 /b put dup 8#101 /c put dup 65 (A) put "
                 "dup 66 /B put\ndup 0 /Gamma put readonly def\n"),
         std::nullopt, Pairs{{0, "Gamma"}, {66, "B"}}},
        {"entries after def are not read", program("/Encoding 256 array dup 65 /A put def dup 66 /B put\n"),
         std::nullopt, Pairs{{65, "A"}}},
        {"entries only in the encrypted part",
         std::string(kHeader) + "currentfile eexec\n/Encoding 256 array dup 65 /A put readonly def", std::nullopt,
         std::nullopt},
        {"garbage", std::string("\x00\xff<<(((/Encoding", 16) + "}{><", std::nullopt, std::nullopt},
        {"unterminated string", "/Encoding 256 array (dup 65 /A put", std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> data = bytes(c.data);
        EXPECT_EQ(pairs(parse_type1_encoding(data, c.length1)), c.expected) << c.label;
    }
}

// The 20-byte array header plus kMaxType1CleartextBytes spaces push the entry past the bound, so
// nothing is found. Erasing 100 spaces at offset 20 makes the whole text 54 bytes shorter than the
// bound, with the entry inside it.
TEST(Type1Encoding, ScansNoFurtherThanTheBound) {
    std::string data = "/Encoding 256 array\n";
    data.append(tessera::limits::kMaxType1CleartextBytes, ' ');
    data += "dup 65 /A put readonly def";
    const std::vector<std::uint8_t> far = bytes(data);
    EXPECT_EQ(parse_type1_encoding(far, std::nullopt), std::nullopt);
    data.erase(20, 100);
    const std::vector<std::uint8_t> near = bytes(data);
    EXPECT_EQ(pairs(parse_type1_encoding(near, std::nullopt)), (Pairs{{65, "A"}}));
}

}  // namespace
