/*
 * Tests the tokenizer PSBaseParser by feeding it byte strings through lexer(), draining it with
 * next_token() and comparing the result with expected PSToken lists built by the
 * Int/Real/Str/Lit/Kw helpers. tokens() drains a whole input and lets any error fail the test.
 * failure() catches the PdfError that ends an input and keeps the tokens before it plus the
 * position left behind. Further tests check offsets, tell(), token_pos() and set_pos(), and that
 * huge digit runs and long unterminated openers finish.
 */
#include "tessera/parser/lexer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tessera/error.hpp"

namespace tessera::parser {

// Readable failure output; keyword_test.cpp and parsers_test.cpp use it too.
void PrintTo(const PSToken& t, std::ostream* os) {
    // gtest calls this overload when EXPECT_EQ on tokens fails; each kind prints its payload,
    // strings as two uppercase hex digits per byte so binary content stays readable, and arrays
    // and dictionaries recurse into their items.
    switch (t.kind()) {
        case PSToken::Kind::Int: *os << "Int " << *t.if_int(); return;
        case PSToken::Kind::Real: *os << "Real " << *t.if_real(); return;
        case PSToken::Kind::Bool: *os << (*t.if_bool() ? "Bool true" : "Bool false"); return;
        case PSToken::Kind::Literal: *os << "/" << t.if_literal()->name; return;
        case PSToken::Kind::Keyword: *os << t.if_keyword()->debug_name(); return;
        case PSToken::Kind::String: {
            *os << "String <";
            // High nibble first, so byte 0xA0 prints as A0.
            for (std::uint8_t b : *t.if_string()) *os << "0123456789ABCDEF"[b >> 4] << "0123456789ABCDEF"[b & 15];
            *os << ">";
            return;
        }
        case PSToken::Kind::Array:
            *os << "[";
            for (const PSToken& item : *t.if_array()) {
                *os << " ";
                PrintTo(item, os);
            }
            *os << " ]";
            return;
        case PSToken::Kind::Dict:
            *os << "<<";
            // Keys print with a leading slash, mirroring name syntax.
            for (const auto& [key, value] : *t.if_dict()) {
                *os << " /" << key << " ";
                PrintTo(value, os);
            }
            *os << " >>";
            return;
    }
}

}  // namespace tessera::parser

namespace {

using namespace std::literals;
using tessera::PdfError;
using tessera::parser::Keyword;
using tessera::parser::KeywordId;
using tessera::parser::PSBaseParser;
using tessera::parser::PSToken;
using tessera::parser::Spanned;

PSBaseParser lexer(std::string_view s) {
    // Reinterprets the characters as unsigned bytes with the same values, so inputs holding high
    // bytes such as \xE9 reach the lexer as written.
    return PSBaseParser::from_bytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

PSToken Int(std::int64_t v) { return PSToken(v); }
PSToken Real(double v) { return PSToken(v); }
PSToken Str(std::string_view s) { return PSToken::string(s); }
PSToken Lit(std::string_view s) { return PSToken::literal(std::string(s)); }
PSToken Kw(std::string_view s) { return PSToken(Keyword::from_bytes(s)); }

// Every token up to the end of the input; a lexer error fails the test.
// Each token takes at least one byte, so more tokens than bytes means the
// lexer stalled.
std::vector<PSToken> tokens(std::string_view s) {
    PSBaseParser p = lexer(s);
    std::vector<PSToken> out;
    // next_token yields (offset, token) pairs and an empty optional at end of input; a thrown
    // PdfError escapes this loop and gtest reports it as a failure.
    while (auto t = p.next_token()) {
        out.push_back(std::move(t->second));
        if (out.size() > s.size()) {
            ADD_FAILURE() << "no progress at " << p.tell() << " in: " << s;
            break;
        }
    }
    return out;
}

// The error ending the input, after the tokens before it.
struct Failure {
    std::vector<PSToken> before;
    std::optional<PdfError> error;
    std::size_t tell = 0;
};

// Same drain as tokens(), but the error is caught and kept so a test can compare the error and the
// position it left.
Failure failure(std::string_view s) {
    PSBaseParser p = lexer(s);
    Failure f;
    try {
        while (auto t = p.next_token()) {
            f.before.push_back(std::move(t->second));
            if (f.before.size() > s.size()) {
                ADD_FAILURE() << "no progress at " << p.tell() << " in: " << s;
                break;
            }
        }
    } catch (const PdfError& e) {
        f.error = e;
    }
    // Read after the catch too, so the Failure records where the lexer stopped even when it threw.
    f.tell = p.tell();
    return f;
}

struct Case {
    std::string_view in;
    std::vector<PSToken> out;
};

void check(const std::vector<Case>& cases) {
    // The source text follows the comparison so a failing case names its input.
    for (const Case& c : cases) EXPECT_EQ(tokens(c.in), c.out) << "input: " << c.in;
}

TEST(Lexer, WhitespaceAndComments) {
    // Whitespace is NUL, tab, LF, FF, CR and space; a comment runs to the next CR or LF or to the
    // end of input and yields no token.
    check({
        {"\0\t\n\f\r 7"sv, {Int(7)}},
        {"\v7", {Kw("\v7")}},  // vertical tab is an ordinary byte
        {"1%c\n2", {Int(1), Int(2)}},
        {"1%c\r2%c", {Int(1), Int(2)}},
        {"% only\n  \t% comments", {}},
        {"", {}},
    });
    auto t = lexer("  %note\r\n  42").next_token();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->first, 11u);  // 2 spaces + "%note" + CR LF + 2 spaces
    EXPECT_EQ(t->second, Int(42));
}

TEST(Lexer, Delimiters) {
    // A lone ">" or ")" is a one-byte keyword, not an error; ">>>" takes ">>" first and leaves
    // ">".
    check({
        {"<< /A 1 >>", {KeywordId::DictStart, Lit("A"), Int(1), KeywordId::DictEnd}},
        {"[{}]", {KeywordId::ArrayStart, KeywordId::BraceOpen, KeywordId::BraceClose, KeywordId::ArrayEnd}},
        {">", {Kw(">")}},
        {">>>", {KeywordId::DictEnd, Kw(">")}},
        {")", {Kw(")")}},
        {"a)b", {Kw("a"), Kw(")"), Kw("b")}},
    });
    PSBaseParser p = lexer("<<");
    auto t = p.next_token();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->first, 0u);
    EXPECT_EQ(t->second, PSToken(KeywordId::DictStart));
    // After the two-byte opener the position sits just past it.
    EXPECT_EQ(p.tell(), 2u);
}

TEST(Lexer, HexStrings) {
    // Whitespace inside is skipped and an odd digit count pads the last nibble with zero, so <ABC>
    // gives AB C0; a non-hex byte such as x or ( ends the string without being consumed.
    check({
        {"<48 65 6C6C 6F>", {Str("Hello")}},
        {"<6c6C>", {Str("ll")}},
        {"<ABC>", {Str("\xAB\xC0")}},
        {"<>", {Str("")}},
        {"<\n4\t1 >", {Str("A")}},
        {"<12xyz>", {Str("\x12"), Kw("xyz"), Kw(">")}},
        {"<41(B)", {Str("A"), Str("B")}},
    });
    PSBaseParser p = lexer("<12xyz>");
    p.next_token();
    EXPECT_EQ(p.tell(), 3u);  // on the "x", which starts the next token
}

TEST(Lexer, LiteralStrings) {
    // Balanced parentheses nest without escapes; an octal escape keeps only the low byte, so \777
    // (511) gives 0xFF and \400 (256) gives 0; \8 or an unknown escape drops the backslash; a
    // backslash before CR, LF or CR LF removes the break, while raw breaks are kept.
    check({
        {"(a(b)c)", {Str("a(b)c")}},
        {"(a\\)b)", {Str("a)b")}},
        {"(\\(\\\\)", {Str("(\\")}},
        {"(\\n\\r\\t\\b\\f)", {Str("\n\r\t\b\f")}},
        {"(\\101\\12)", {Str("A\n")}},
        {"(\\1234)", {Str("S4")}},  // three octal digits at most: \123 is "S"
        {"(\\777)", {Str("\xFF")}},
        {"(\\400)", {Str("\0"sv)}},
        {"(\\8)", {Str("8")}},
        {"(\\q)", {Str("q")}},
        {"(x\\\r\ny)", {Str("xy")}},
        {"(x\\\ry)", {Str("xy")}},
        {"(x\\\ny)", {Str("xy")}},
        {"(a\rb\nc\r\nd)", {Str("a\rb\nc\r\nd")}},
        {"()()", {Str(""), Str("")}},
    });
}

TEST(Lexer, Names) {
    // A # escape needs two hex digits, otherwise the # is dropped and the rest kept; each name
    // byte becomes one character stored as UTF-8, so E9 becomes C3 A9; a delimiter ends the name
    // and an empty name is allowed.
    check({
        {"/A#20B", {Lit("A B")}},
        {"/A#2", {Lit("A2")}},
        {"/A#zz", {Lit("Azz")}},
        {"/#C3#A9", {Lit("\xC3\x83\xC2\xA9")}},  // two bytes, each its own character
        {"/\xE9", {Lit("\xC3\xA9")}},
        {"/ ", {Lit("")}},
        {"/A/B(c)", {Lit("A"), Lit("B"), Str("c")}},
        {"/1.5", {Lit("1.5")}},
    });
}

TEST(Lexer, Words) {
    // Only lowercase true and false become booleans; other words are keywords, some mapped to ids,
    // and a % ends a word.
    check({
        {"true false", {PSToken(true), PSToken(false)}},
        {"True", {Kw("True")}},
        {"null R obj", {KeywordId::Null, KeywordId::R, KeywordId::Obj}},
        {"T* '", {KeywordId::TStar, KeywordId::Quote}},
        {"abc%x", {Kw("abc")}},
    });
}

TEST(Lexer, Numbers) {
    // A sign or dot without digits is a keyword; digits stop at the first other byte, so 12abc
    // splits and 1.2.3 reads as 1.2 then .3; there is no exponent form.
    check({
        {"+5 -5 00012", {Int(5), Int(-5), Int(12)}},
        {"+", {Kw("+")}},
        {"-x", {Kw("-x")}},
        {".", {Kw(".")}},
        {".5 5. -.5 +.5", {Real(0.5), Real(5.0), Real(-0.5), Real(0.5)}},
        {"12abc", {Int(12), Kw("abc")}},
        {"1.2.3", {Real(1.2), Real(0.3)}},
        {"1e5", {Int(1), Kw("e5")}},
        {"9223372036854775807", {Int(std::numeric_limits<std::int64_t>::max())}},
        {"-9223372036854775808", {Int(std::numeric_limits<std::int64_t>::min())}},
        // Up to 18 digits: the integer part plus the fraction over 10^k.
        {"0.1", {Real(0.1)}},
        {"123.456", {Real(123.0 + 456.0 / 1000.0)}},
        // More digits than fit in 64 bits: correctly rounded.
        {"3.14159265358979323846", {Real(3.14159265358979323846)}},
        {"-0.33333333333333333333333", {Real(-1.0 / 3.0)}},
        {"18446744073709551616.0", {Real(18446744073709551616.0)}},  // 2^64
    });
    // EXPECT_EQ cannot tell -0.0 from 0.0, so the sign bit is checked separately.
    auto t = tokens("-0.0");
    ASSERT_EQ(t.size(), 1u);
    ASSERT_NE(t[0].if_real(), nullptr);
    EXPECT_EQ(*t[0].if_real(), 0.0);
    EXPECT_TRUE(std::signbit(*t[0].if_real()));
}

// The final position depends on the error: an invalid number stays at the token start, an int
// overflow moves past its digits (19 for the 19-digit run), an unterminated literal string reaches
// the end, and an unterminated hex string stays on its <.
TEST(Lexer, Errors) {
    // clang-format off
    const struct {
        std::string_view in;
        std::vector<PSToken> before;
        PdfError::Kind kind;
        std::string_view display;
        std::size_t tell;
    } cases[] = {
        {"-. ", {}, PdfError::Kind::TokenError, "invalid token at position 0: invalid number", 0},
        {"1 +.x", {Int(1)}, PdfError::Kind::TokenError, "invalid token at position 2: invalid number", 2},
        {"9223372036854775808 1", {}, PdfError::Kind::TokenError,
         "invalid token at position 0: invalid int: 9223372036854775808", 19},
        {"-9223372036854775809", {}, PdfError::Kind::TokenError,
         "invalid token at position 0: invalid int: -9223372036854775809", 20},
        {"(abc", {}, PdfError::Kind::UnexpectedEof, "unexpected end of input", 4},
        {"(a(b)", {}, PdfError::Kind::UnexpectedEof, "unexpected end of input", 5},
        {"(abc\\", {}, PdfError::Kind::UnexpectedEof, "unexpected end of input", 5},
        // An unterminated hex string leaves the position on its "<".
        {"x <12", {Kw("x")}, PdfError::Kind::UnexpectedEof, "unexpected end of input", 2},
        {"<", {}, PdfError::Kind::UnexpectedEof, "unexpected end of input", 0},
    };
    // clang-format on
    for (const auto& c : cases) {
        Failure f = failure(c.in);
        EXPECT_EQ(f.before, c.before) << c.in;
        ASSERT_TRUE(f.error.has_value()) << c.in;
        EXPECT_EQ(f.error->kind(), c.kind) << c.in;
        EXPECT_EQ(f.error->display(), c.display) << c.in;
        EXPECT_EQ(f.tell, c.tell) << c.in;
    }
}

TEST(Lexer, OffsetsAndPositions) {
    // Offsets are token starts and tell() the byte after each token: the array opens at 9, the hex
    // string <41> spans 10 to 14, and ] ends at 15.
    PSBaseParser p = lexer("1 (a) /N [<41>]");
    std::vector<std::size_t> offsets, tells;
    while (auto t = p.next_token()) {
        offsets.push_back(t->first);
        EXPECT_EQ(p.token_pos(), t->first);
        tells.push_back(p.tell());
    }
    EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 2, 6, 9, 10, 14}));
    EXPECT_EQ(tells, (std::vector<std::size_t>{1, 5, 8, 10, 14, 15}));

    // set_pos can land on any token start, here /N, and token_pos follows it before any read.
    p.set_pos(6);
    EXPECT_EQ(p.token_pos(), 6u);
    auto t = p.next_token();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->first, 6u);
    EXPECT_EQ(t->second, Lit("N"));

    // A position past the end is kept as given rather than clamped, and reading there reports end
    // of input.
    p.set_pos(1000);
    EXPECT_EQ(p.tell(), 1000u);
    EXPECT_EQ(p.token_pos(), 1000u);
    EXPECT_FALSE(p.next_token().has_value());
    EXPECT_TRUE(p.remaining().empty());
}

TEST(Lexer, LongDigitRuns) {
    // 100 000 digits overflow int64, and the message quotes the whole run.
    const std::string digits(100000, '7');
    Failure f = failure(digits);
    ASSERT_TRUE(f.error.has_value());
    EXPECT_EQ(f.error->display(), "invalid token at position 0: invalid int: " + digits);

    // With a dot the same run becomes a real that overflows to infinity instead of failing.
    check({
        {digits + ".", {Real(std::numeric_limits<double>::infinity())}},
        {"-" + digits + ".5", {Real(-std::numeric_limits<double>::infinity())}},
        // 0.111... with 100 000 ones is 1/9 to far below the last bit.
        {"0." + std::string(100000, '1'), {Real(1.0 / 9.0)}},
    });
}

TEST(Lexer, UnterminatedOpenersStayLinear) {
    // Each would be quadratic if every opener rescanned the rest of the input.
    Failure parens = failure(std::string(100000, '('));
    ASSERT_TRUE(parens.error.has_value());
    EXPECT_EQ(parens.error->kind(), PdfError::Kind::UnexpectedEof);
    EXPECT_EQ(parens.tell, 100000u);

    // Pairs of "<" are dictionary openers; the odd one out starts a hex
    // string that never ends.
    Failure angles = failure(std::string(100001, '<') + "0a1b");
    // The first 100 000 brackets make 50 000 dictionary openers; the last < at offset 100000
    // starts the hex string, and the position stays there.
    ASSERT_EQ(angles.before.size(), 50000u);
    EXPECT_EQ(angles.before.back(), PSToken(KeywordId::DictStart));
    ASSERT_TRUE(angles.error.has_value());
    EXPECT_EQ(angles.error->kind(), PdfError::Kind::UnexpectedEof);
    EXPECT_EQ(angles.tell, 100000u);

    // A hex string ends at the next "<", which opens the next one.
    std::string hex;
    // Each "<a" reads as one hex string A0, its single digit padded; only the last lacks a
    // terminator, so 99 999 strings precede the error and the position stays on its <, at size -
    // 2.
    for (int i = 0; i < 100000; ++i) hex += "<a";
    Failure strings = failure(hex);
    ASSERT_EQ(strings.before.size(), 99999u);
    EXPECT_EQ(strings.before.front(), Str("\xA0"));
    ASSERT_TRUE(strings.error.has_value());
    EXPECT_EQ(strings.tell, hex.size() - 2);
}

}  // namespace
