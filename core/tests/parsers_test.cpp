/*
 * Tests two parsers over byte input: PDFParser, which returns one object per parse_object call and
 * throws PdfError at the end or on a bad token, and PSStackParser, whose next_object yields offset
 * and token pairs until it returns empty. Helpers view a string as bytes and drive each parser to
 * its end, collecting what it returns and what it throws. Table cases compare objects, offsets and
 * error text. Further tests check how far PDFParser reads ahead, that kMaxNesting bounds very deep
 * input in both parsers, and that kMaxObjectValues bounds a single PDFParser object.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/parser/pdf_parser.hpp"
#include "tessera/parser/stack_parser.hpp"

namespace tessera::model {
// gtest finds PrintTo by argument-dependent lookup in the type's own namespace, so it is declared
// inside tessera::model to make failed expectations print objects readably.
void PrintTo(const PDFObject& o, std::ostream* os);  // in objects_test.cpp
}
namespace tessera::parser {
void PrintTo(const PSToken& t, std::ostream* os);  // in lexer_test.cpp
}

namespace {

using tessera::PdfError;
using tessera::limits::kMaxNesting;
using tessera::model::Array;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera::parser::PDFParser;
using tessera::parser::PSStackParser;
using tessera::parser::PSToken;
using tessera::parser::Spanned;
using tessera::parser::TokenArray;
using tessera::parser::TokenDict;

// Views the string's characters as bytes without copying, so the span is only valid while the
// string lives; every caller keeps its string alive for the whole parse.
std::span<const std::uint8_t> span_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    // Reserving size times n up front keeps megabyte-long inputs from reallocating; for example,
    // repeat("<</A", 2) builds "<</A<</A" in one buffer.
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// ---------------------------------------------------------------- PDFParser

// The objects parse_object returns until it throws, and what it throws.
struct Parsed {
    // Objects returned in order before the first throw.
    std::vector<PDFObject> objects;
    // Empty only if all 100 calls returned.
    std::optional<PdfError> error;
};

// Every case here is expected to end in a PdfError, since PDFParser throws at end of input instead
// of signalling it.
Parsed parse_all(std::string_view s) {
    PDFParser p = PDFParser::from_bytes(span_of(s));
    Parsed out;
    try {
        // The cap of 100 calls ends the loop even if the parser never throws.
        for (int i = 0; i < 100; ++i) out.objects.push_back(p.parse_object());
    } catch (const PdfError& e) {
        out.error = e;
    }
    return out;
}

PDFObject Ref(std::uint32_t id, std::uint32_t gen) { return PDFObject(PDFObjRef{id, gen}); }
PDFObject Name(std::string s) { return PDFObject::name(std::move(s)); }
// Builds a dictionary with one entry, enough to compare single-key results and nested
// dictionaries.
PDFObject Dict1(std::string key, PDFObject value) {
    Dict d;
    d.set(std::move(key), std::move(value));
    return PDFObject(std::move(d));
}

// Display text of the error every well-formed input ends with.
const char* const kEof = "unexpected end of input";

// Each case lists the objects returned before the first error and that error's text. "-1 0 R"
// shows a negative id stored as a 32-bit unsigned value, and a repeated key keeps its last value.
TEST(PDFParser, Objects) {
    const struct {
        std::string_view in;
        std::vector<PDFObject> out;
        std::string_view error;  // what ends the input
    } cases[] = {
        {"1 0 R", {Ref(1, 0)}, kEof},
        {"-1 0 R", {Ref(4294967295u, 0)}, kEof},
        {"1 2 3 R 4", {1, Ref(2, 3), 4}, kEof},
        {"1 0", {1, 0}, kEof},
        {"1 0 obj", {1, 0}, "invalid token at position 7: unexpected keyword: Obj"},
        {"5 /A", {5, Name("A")}, kEof},
        {"1.5 (s) <41>", {1.5, PDFObject::string("s"), PDFObject::string("A")}, kEof},
        {"true false null", {true, false, PDFObject()}, kEof},
        {"foo", {Name("foo")}, kEof},
        {"[1 [2 0 R] /N]", {Array{1, Array{Ref(2, 0)}, Name("N")}}, kEof},
        {"<< /A 1 /A 2 >>", {Dict1("A", 2)}, kEof},
        {"<</K<</L[]>>>>", {Dict1("K", Dict1("L", Array{}))}, kEof},
        {"[1 2", {}, kEof},
        {"<< /A 1", {}, kEof},
        {"<< /A >>", {}, "invalid token at position 8: unexpected keyword: DictEnd"},
        {"<< 1 2 >>", {}, "invalid token at position 4: expected name as dict key"},
        {"1 endobj", {1}, "invalid token at position 8: unexpected keyword: EndObj"},
        {"stream", {}, "invalid token at position 6: unexpected keyword: Stream"},
        {"] 1", {}, "invalid token at position 1: unexpected keyword: ArrayEnd"},
        // A lexer error right after an integer is met again on the next call.
        {"7 -.", {7}, "invalid token at position 2: invalid number"},
    };
    for (const auto& c : cases) {
        Parsed p = parse_all(c.in);
        EXPECT_EQ(p.objects, c.out) << c.in;
        ASSERT_TRUE(p.error.has_value()) << c.in;
        // display() includes the position, so the offsets in the table are checked as well as the
        // message.
        EXPECT_EQ(p.error->display(), c.error) << c.in;
    }
}

// Shows that tell reports how far the lexer has read, which can run ahead of the objects returned
// so far.
TEST(PDFParser, TellIsPastTheLookahead) {
    // An integer may start "n g R", so up to two more tokens are read before
    // it is returned; they are handed out later all the same.
    PDFParser two = PDFParser::from_bytes(span_of("1 2"));
    EXPECT_EQ(two.parse_object(), PDFObject(1));
    // 3 is the end of "1 2": both tokens were read while looking for a trailing R.
    EXPECT_EQ(two.tell(), 3u);
    EXPECT_EQ(two.parse_object(), PDFObject(2));

    PDFParser three = PDFParser::from_bytes(span_of("1 2 /X (y)"));
    EXPECT_EQ(three.parse_object(), PDFObject(1));
    // 6 is just past "/X", the third token, read to see whether it was R.
    EXPECT_EQ(three.tell(), 6u);
    EXPECT_EQ(three.parse_object(), PDFObject(2));
    // The 2 comes from tokens already read, so the position does not move.
    EXPECT_EQ(three.tell(), 6u);
    EXPECT_EQ(three.parse_object(), Name("X"));
    EXPECT_EQ(three.parse_object(), PDFObject::string("y"));
    // 10 is the end of "(y)".
    EXPECT_EQ(three.tell(), 10u);
}

// ---------------------------------------------------------------- PSStackParser

std::vector<Spanned> objects_of(std::string_view s) {
    // Has no try block, so an input given to it must not throw.
    PSStackParser p = PSStackParser::from_bytes(span_of(s));
    std::vector<Spanned> out;
    while (auto o = p.next_object()) out.push_back(std::move(*o));
    return out;
}

PSToken Int(std::int64_t v) { return PSToken(v); }
PSToken Arr(TokenArray items) { return PSToken(std::move(items)); }
// Dictionary {A: v}, the shape most stack-parser cases reduce to.
PSToken DictA(std::int64_t v) { return PSToken(TokenDict::from_entries({{"A", Int(v)}})); }

// Unlike PDFParser, stray closers, a dangling key, a non-name key and operators such as "add" or
// "x" are skipped rather than thrown. An unclosed "[" yields nothing. Each offset is where the
// object's first token starts, for example 2 for the "[" in "x [ ...".
TEST(PSStackParser, Objects) {
    const struct {
        std::string_view in;
        std::vector<Spanned> out;
    } cases[] = {
        {"<< /A 1 /B >>", {{0, DictA(1)}}},
        {"<< 1 /A 2 >>", {{0, DictA(2)}}},
        {"<< /A 1 /A 2 >>", {{0, DictA(2)}}},
        {"{ 1 2 }", {{0, Arr({Int(1), Int(2)})}}},
        {"[ 1 >> 2 ]", {{0, Arr({Int(1), Int(2)})}}},
        {"[ 1 } 2 ]", {{0, Arr({Int(1), Int(2)})}}},
        {"] 5", {{2, Int(5)}}},
        {"1 2 add", {{0, Int(1)}, {2, Int(2)}}},
        {"[ 1 2", {}},
        {"x [ /A [ 1 ] ] (s)", {{2, Arr({PSToken::literal("A"), Arr({Int(1)})})}, {15, PSToken::string("s")}}},
        {"true /N 1.5 <41>",
         {{0, PSToken(true)}, {5, PSToken::literal("N")}, {8, PSToken(1.5)}, {12, PSToken::string("A")}}},
        {"  {<</A 1>>}", {{2, Arr({DictA(1)})}}},
    };
    for (const auto& c : cases) {
        std::vector<Spanned> got = objects_of(c.in);
        ASSERT_EQ(got.size(), c.out.size()) << c.in;
        for (std::size_t i = 0; i < got.size(); ++i) {
            // Offset and token are checked separately so a failure names which one differs.
            EXPECT_EQ(got[i].first, c.out[i].first) << c.in << " #" << i;
            EXPECT_EQ(got[i].second, c.out[i].second) << c.in << " #" << i;
        }
    }
}

// Contrasts with PDFParser: an integer is returned without reading the next token.
TEST(PSStackParser, HandsOutOneOperandPerCall) {
    PSStackParser p = PSStackParser::from_bytes(span_of("1 2 3"));
    auto first = p.next_object();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->second, Int(1));
    EXPECT_EQ(p.base().tell(), 1u);  // nothing read ahead
}

// ---------------------------------------------------------------- hostile input

std::optional<PdfError> pdf_parser_error(std::string_view s) {
    Parsed p = parse_all(s);
    return p.error;
}

// Returns empty when the whole input parses without a throw.
std::optional<PdfError> stack_parser_error(std::string_view s) {
    PSStackParser p = PSStackParser::from_bytes(span_of(s));
    try {
        while (p.next_object()) {}
    } catch (const PdfError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(Nesting, DeepInputIsAnErrorNotACrash) {
    const std::size_t mb = 1 << 20;
    // One MiB of a single opener each, far deeper than any limit, so unbounded recursion would
    // exhaust the stack.
    const std::string deep_arrays(mb, '['), deep_dicts(mb, '<'), deep_procs(mb, '{');

    auto e = pdf_parser_error(deep_arrays);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->kind(), PdfError::Kind::TokenError);
    EXPECT_EQ(e->text(), "nesting too deep");
    e = pdf_parser_error(deep_dicts);
    ASSERT_TRUE(e.has_value());
    // "<<<<" lexes as dictionary openers, so PDFParser fails on the second "<<" as a key, ending
    // at offset 4, before depth matters.
    EXPECT_EQ(e->display(), "invalid token at position 4: expected name as dict key");
    // Alternating an opener with a name key lets dictionary nesting itself reach the bound.
    e = pdf_parser_error(repeat("<</A", mb / 4));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), "nesting too deep");

    // PSStackParser does not check keys while opening, so all three inputs fail on depth alone.
    for (const std::string* in : {&deep_arrays, &deep_dicts, &deep_procs}) {
        e = stack_parser_error(*in);
        ASSERT_TRUE(e.has_value());
        EXPECT_EQ(e->kind(), PdfError::Kind::TokenError);
        EXPECT_EQ(e->text(), "nesting too deep");
    }
}

TEST(Nesting, TheLimitItselfIsAllowed) {
    // PDFParser: kMaxNesting levels parse; one more is an error at the
    // position just past the opener that goes too deep.
    const std::string arrays = repeat("[", kMaxNesting) + repeat("]", kMaxNesting);
    Parsed ok = parse_all(arrays);
    ASSERT_EQ(ok.objects.size(), 1u);
    const PDFObject* level = &ok.objects[0];
    std::size_t depth = 0;
    // Follows the first element down each level to count how deep the result goes.
    while (const Array* a = level->if_array()) {
        ++depth;
        if (a->empty()) break;
        level = &a->front();
    }
    EXPECT_EQ(depth, kMaxNesting);

    // kMaxNesting minus one dictionaries plus the innermost array makes exactly kMaxNesting
    // levels.
    const std::string dicts = repeat("<</A", kMaxNesting - 1) + "[]" + repeat(">>", kMaxNesting - 1);
    EXPECT_EQ(parse_all(dicts).objects.size(), 1u);

    auto e = pdf_parser_error("[" + arrays + "]");
    ASSERT_TRUE(e.has_value());
    // With one extra "[", openers sit at offsets 0 through kMaxNesting, and the error is reported
    // just past the last one. For instance, with a limit of 3, "[[[[" fails at position 4.
    EXPECT_EQ(e->display(), "invalid token at position " + std::to_string(kMaxNesting + 1) + ": nesting too deep");
    e = pdf_parser_error("<</A" + dicts + ">>");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->text(), "nesting too deep");

    // PSStackParser: the same bound, reported at the opener that goes too deep.
    const std::string procs = repeat("{", kMaxNesting) + repeat("}", kMaxNesting);
    EXPECT_EQ(objects_of(procs).size(), 1u);
    // Each "<<[" adds two levels, a dictionary and an array.
    EXPECT_EQ(objects_of(repeat("<<[", kMaxNesting / 2) + repeat("]>>", kMaxNesting / 2)).size(), 1u);
    e = stack_parser_error("{" + procs + "}");
    ASSERT_TRUE(e.has_value());
    // Offset kMaxNesting is where the opener that goes too deep starts, one less than PDFParser
    // reports.
    EXPECT_EQ(e->display(), "invalid token at position " + std::to_string(kMaxNesting) + ": nesting too deep");
}

// An object holds at most kMaxObjectValues values, nested ones and the
// containers themselves included, a reference counting as one; past it the
// object fails at the value that is one too many.
TEST(ObjectValues, OneObjectHoldsABoundedNumberOfValues) {
    using tessera::limits::kMaxObjectValues;
    // "[" with kMaxObjectValues minus one zeros is exactly kMaxObjectValues values once the array
    // is counted, and one more zero fails.
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"[" + repeat("0 ", kMaxObjectValues - 1) + "]", true},
        {"[" + repeat("0 ", kMaxObjectValues) + "]", false},
        {"[" + repeat("1 0 R ", kMaxObjectValues - 1) + "]", true},
        {"[" + repeat("1 0 R ", kMaxObjectValues) + "]", false},
        {"<< /A [" + repeat("0 ", kMaxObjectValues - 3) + "] /B 1 >>", true},
        {"<< /A [" + repeat("0 ", kMaxObjectValues - 3) + "] /B [1] >>", false},
    };
    for (const auto& c : cases) {
        Parsed parsed = parse_all(c.text);
        // Passing cases still end with an error, because parse_all keeps calling until the parser
        // throws at end of input.
        ASSERT_TRUE(parsed.error) << c.text.size();
        if (c.ok) {
            EXPECT_EQ(parsed.objects.size(), 1u) << c.text.size();
            EXPECT_EQ(parsed.error->display(), kEof) << c.text.size();
        } else {
            // The limit is hit inside the array, so not even a partial object is returned.
            EXPECT_TRUE(parsed.objects.empty()) << c.text.size();
            EXPECT_EQ(parsed.error->kind(), PdfError::Kind::TokenError) << c.text.size();
            EXPECT_EQ(parsed.error->text(), "too many values in one object") << c.text.size();
        }
    }
    // The count starts again with each object.
    const std::string half = "[" + repeat("0 ", kMaxObjectValues / 2) + "]";
    // Three halves hold more values in total than one object may, yet each one parses, so the
    // count is not shared across parse_object calls.
    EXPECT_EQ(parse_all(half + half + half).objects.size(), 3u);
}

}  // namespace
