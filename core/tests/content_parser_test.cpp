#include "tessera/parser/content_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tessera/limits.hpp"

using namespace tessera::parser;

namespace {

std::string show_token(const PSToken& t) {
    char buf[64];
    switch (t.kind()) {
        case PSToken::Kind::Int: return std::to_string(*t.if_int());
        case PSToken::Kind::Real: std::snprintf(buf, sizeof buf, "r%.17g", *t.if_real()); return buf;
        case PSToken::Kind::Bool: return *t.if_bool() ? "true" : "false";
        case PSToken::Kind::Literal: return "/" + t.if_literal()->name;
        case PSToken::Kind::Keyword: return "k:" + std::string(t.if_keyword()->as_bytes());
        case PSToken::Kind::String: {
            std::string out = "(";
            for (std::uint8_t c : *t.if_string()) {
                if (c >= 0x20 && c < 0x7F) {
                    out.push_back(static_cast<char>(c));
                } else {
                    std::snprintf(buf, sizeof buf, "\\x%02x", c);
                    out += buf;
                }
            }
            return out + ")";
        }
        case PSToken::Kind::Array: {
            std::string out = "[";
            for (const PSToken& e : *t.if_array()) out += (out.size() > 1 ? " " : "") + show_token(e);
            return out + "]";
        }
        case PSToken::Kind::Dict: {
            std::string out = "<<";
            for (const auto& [k, v] : *t.if_dict()) out += (out.size() > 2 ? " /" : "/") + k + " " + show_token(v);
            return out + ">>";
        }
    }
    return "?";
}

std::string show_item(const ContentToken& item) {
    if (const PSToken* t = std::get_if<PSToken>(&item)) return show_token(*t);
    if (const Keyword* k = std::get_if<Keyword>(&item)) return "OP:" + std::string(k->as_bytes());
    const auto& img = std::get<InlineImageToken>(item);
    return "IMG" + show_token(PSToken(img.dict)) + show_token(PSToken(img.data));
}

std::string parse_all(const std::vector<std::string>& streams) {
    std::vector<std::vector<std::uint8_t>> bufs;
    for (const std::string& s : streams) bufs.emplace_back(s.begin(), s.end());
    PDFContentParser parser(std::move(bufs));
    std::string out;
    while (auto item = parser.next()) out += (out.empty() ? "" : " ") + show_item(*item);
    return out;
}

struct Case {
    std::vector<std::string> streams;
    std::string expected;
};

TEST(ContentParser, Items) {
    const std::vector<Case> cases = {
        // Tokens continue across streams; keywords follow the boundary rule.
        {{"BT /F1 12 Tf (Hel", "lo) Tj ET"}, "OP:BT /F1 12 OP:Tf (Hello) OP:Tj OP:ET"},
        {{"q", "1 0 0 1 0 0 cm"}, "OP:q 1 0 0 1 0 0 OP:cm"},
        {{"E", "T"}, "OP:ET"},
        {{"d", "0 0 d"}, "OP:d0 0 OP:d"},
        {{"B", "T", "1 Tc"}, "OP:BT 1 OP:Tc"},
        {{"tr", "ue 1 m"}, "true 1 OP:m"},
        {{"true", "1 m"}, "true 1 OP:m"},
        {{"Fo", "o1 m"}, "OP:Foo1 OP:m"},
        {{"", "Q"}, "OP:Q"},
        {{"12", "34 w"}, "1234 OP:w"},
        // Numbers.
        {{"0.5 -.25 +3 5. .5 Tj"}, "r0.5 r-0.25 3 r5 r0.5 OP:Tj"},
        {{"1.2.3 Td"}, "r1.2 r0.29999999999999999 OP:Td"},
        {{"12abc"}, "12 OP:abc"},
        {{"1 -. 2 m"}, "1 OP:. 2 OP:m"},
        {{"99999999999999999999 w"}, "9223372036854775807 OP:w"},
        {{"-99999999999999999999 w"}, "-9223372036854775808 OP:w"},
        {{"123456789012345678901.5 w"}, "r1.2345678901234567e+20 OP:w"},
        {{"0.12345678901234567890123 w"}, "r0.12345678901234568 OP:w"},
        // Names.
        {{"/A#41#4 /a%b\n/ /x#zz BMC"}, "/AA4 /a / /xzz OP:BMC"},
        {{"/\xff\xfe Do"}, "/\xef\xbf\xbd\xef\xbf\xbd OP:Do"},
        // Literal strings.
        {{"(a(b)c) (x\\)y) (\\101\\0) (\\q) (a\\\r\nb) (\\n\\r\\t\\b\\f) (\\1234) Tj"},
         "(a(b)c) (x)y) (A\\x00) (q) (ab) (\\x0a\\x0d\\x09\\x08\\x0c) (S4) OP:Tj"},
        // Hexadecimal strings.
        {{"<48 65 6C> <4> <41Z Tj"}, "(Hel) (@) (A) OP:Z OP:Tj"},
        // An odd digit count pads the last digit on the right, also when the
        // string runs on into the next stream.
        {{"<0F1> <0 F1 > Tj"}, "(\\x0f\\x10) (\\x0f\\x10) OP:Tj"},
        {{"<0F", "1> Tj"}, "(\\x0f\\x10) OP:Tj"},
        {{"<4"}, "4"},
        // Dictionaries and arrays.
        {{"<< /A 1 /B >> x"}, "<</A 1>> OP:x"},
        {{"<< 5 /A 1 >> x"}, "<</A 1>> OP:x"},
        {{"<< /A 1 /A 2 >> x"}, "<</A 2>> OP:x"},
        {{"[1 2 >> 3 ] Tj"}, "3 OP:Tj"},
        {{"[1 [2 q] {3}] TJ"}, "[1 [2 k:q] [3]] OP:TJ"},
        {{"1 2 3"}, "1 2 3"},
        {{"[1 2"}, ""},
        // A stray ")" gives empty operators.
        {{"1 ) 2 m"}, "1 OP: OP: 2 OP:m"},
        // A lone ">" is a one-byte keyword: an operator, or an element of an
        // open array; it never ends a container or takes the next byte.
        {{"1 > 2 m"}, "1 OP:> 2 OP:m"},
        {{"[1 >2] TJ"}, "[1 k:> 2] OP:TJ"},
        {{"<< /A >1 >> x"}, "<</A k:>>> OP:x"},
        // Inline images.
        {{"BI /W 4 /H 4 /F /AHx ID 0a0b EI Q"}, "IMG<</F /AHx /H 4 /W 4>>(0a0b ) OP:Q"},
        {{"BI /W 2 /H 2 /IM true /D [1 0] /DP << /K -1 >> ID xy EI"},
         "IMG<</D [1 0] /DP <</K -1>> /H 2 /IM true /W 2>>(xy )"},
        {{"BI /F /A85 ID abc~> EI q"}, "IMG<</F /A85>>(abc) OP:q"},
        {{"BI /F [/A85 /Fl] ID ab~>\nEI q"}, "IMG<</F [/A85 /Fl]>>(ab) OP:q"},
        {{"BI /F [/Fl /A85] ID ab~> EI q"}, "IMG<</F [/Fl /A85]>>(ab~> ) OP:q"},
        // Only CR and LF are trimmed from the end of the data.
        {{"BI /W 1 ID data\r\nEI n"}, "IMG<</W 1>>(data) OP:n"},
        {{"BI /W 1 ID xEIy EI"}, "IMG<</W 1>>(xEIy )"},
        {{"BI /W 1 ID abc"}, "IMG<</W 1>>(abc)"},
        {{"1 2 BI /W 1 ID z EI"}, "IMG<</W 1>>(z )"},
        {{"BI /W 1 /H", " 2 ID ", "ab EI"}, "IMG<</H 2 /W 1>>(ab )"},
        {{"ID x"}, "OP:ID OP:x"},
        {{"1 EI 2 m"}, "1 2 OP:m"},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& s : c.streams) label += "[" + s + "]";
        EXPECT_EQ(parse_all(c.streams), c.expected) << label;
    }
}

TEST(ContentParser, Offsets) {
    PDFContentParser parser(std::vector<std::vector<std::uint8_t>>{{'1', ' ', '[', '2', ']', ' ', 'm'}});
    std::vector<std::size_t> offsets;
    while (auto item = parser.next_with_pos()) offsets.push_back(item->first);
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 2, 6}));
    EXPECT_FALSE(parser.next_with_pos());
}

TEST(ContentParser, UnterminatedStringResumesOneByteLater) {
    // The unterminated string's bytes are read again as tokens.
    EXPECT_EQ(parse_all({"q (Hello Tj"}), "OP:q OP:Hello OP:Tj");
    EXPECT_EQ(parse_all({"((a) Tj"}), "(a) OP:Tj");
    // An escaped "(" in the failed scan may still open a string of its own.
    EXPECT_EQ(parse_all({"(\\(((x) Tj"}), "OP:\\ (x) OP:Tj");
}

// Linear time for hostile inputs: a flood of "(" and deep nesting. The
// outputs are checked; the sizes make a quadratic or recursive parser take
// minutes or crash.
TEST(ContentParser, HostileInputsFinish) {
    std::string parens(10'000'000, '(');
    EXPECT_EQ(parse_all({parens + " 1 2 m"}), "1 2 OP:m");

    // An invalid number after a long blank run: resumes one byte into it.
    std::string spaces = "q" + std::string(2'000'000, ' ') + "-.";
    EXPECT_EQ(parse_all({spaces + " 5 w"}), "OP:q OP:. 5 OP:w");

    // Containers past the nesting bound are dropped whole; the outer ones and
    // the content after them stay.
    std::string deep = std::string(1'000'000, '[') + "1" + std::string(1'000'000, ']') + " 1 0 0 1 0 0 cm";
    const std::string kept = parse_all({deep});
    EXPECT_TRUE(kept.ends_with("] 1 0 0 1 0 0 OP:cm")) << kept.substr(kept.size() - 30);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '['), 256);
    EXPECT_EQ(kept.find('1'), kept.find(" 1 0 0") + 1);

    // Within the bound, nesting is kept.
    std::string nested = std::string(200, '[') + std::string(200, ']') + " x";
    const std::string out = parse_all({nested});
    EXPECT_EQ(out.substr(0, 3), "[[[");
    EXPECT_EQ(out.substr(out.size() - 6), "] OP:x");
    EXPECT_EQ(std::count(out.begin(), out.end(), '['), 200);
}

TEST(ContentParser, LongOperandRunsKeepTheirLastOperands) {
    // Millions of operands with no operator keep only the last few thousand,
    // each intact: texts and nested elements move with them.
    std::string content;
    for (int i = 0; i < 200'000; ++i) content += "(s" + std::to_string(i) + ") [1 /n" + std::to_string(i) + " [(x)]] ";
    content += "<< /K (v) /L [2] >> (last) Tj 5 w";
    std::vector<tessera::model::SharedBytes> segs{
        tessera::model::SharedBytes::from_vector(std::vector<std::uint8_t>(content.begin(), content.end()))};
    ContentParser p(std::move(segs));
    ASSERT_EQ(p.next(), ContentEvent::Operator);
    EXPECT_EQ(p.op(), KeywordId::Tj);
    const OperandStack& s = p.operands();
    ASSERT_GE(s.size(), tessera::limits::kMaxOperands);
    ASSERT_LE(s.size(), 2 * tessera::limits::kMaxOperands);
    EXPECT_EQ(s.text(s.back()), "last");
    EXPECT_EQ(show_token(s.to_token(s[s.size() - 2])), "<</K (v) /L [2]>>");
    EXPECT_EQ(show_token(s.to_token(s[s.size() - 3])), "[1 /n199999 [(x)]]");
    EXPECT_EQ(show_token(s.to_token(s[s.size() - 4])), "(s199999)");
    // Pairs stay in step all the way down.
    for (std::size_t i = s.size() - 4; i >= 2 && i + 2 > s.size() - 2 * 1000; i -= 2) {
        const std::string str = show_token(s.to_token(s[i]));
        const std::string arr = show_token(s.to_token(s[i + 1]));
        ASSERT_EQ(arr, "[1 /n" + str.substr(2, str.size() - 3) + " [(x)]]");
    }
    ASSERT_EQ(p.next(), ContentEvent::Operator);
    EXPECT_EQ(p.op(), KeywordId::Ww);
    ASSERT_EQ(p.operands().size(), 1u);

    // Names are cut at the bound.
    EXPECT_EQ(parse_all({"/" + std::string(100'000, 'a') + " x"}),
              "/" + std::string(tessera::limits::kMaxNameBytes, 'a') + " OP:x");
}

TEST(ContentParser, FastFaceReusesOperands) {
    std::vector<tessera::model::SharedBytes> segs{
        tessera::model::SharedBytes::from_vector({'1', ' ', '2', ' ', 'm', ' ', '(', 'a', ')', ' ', 'T', 'j'})};
    ContentParser p(std::move(segs));
    ASSERT_EQ(p.next(), ContentEvent::Operator);
    EXPECT_EQ(p.op(), KeywordId::Mm);
    ASSERT_EQ(p.operands().size(), 2u);
    EXPECT_EQ(p.operands()[1].i, 2);
    ASSERT_EQ(p.next(), ContentEvent::Operator);
    EXPECT_EQ(p.op(), KeywordId::Tj);
    ASSERT_EQ(p.operands().size(), 1u);
    EXPECT_EQ(p.operands().text(p.operands()[0]), "a");
    EXPECT_EQ(p.next(), ContentEvent::End);
    EXPECT_EQ(p.next(), ContentEvent::End);
}

}  // namespace
