// The tag writer: opening tags with sorted, escaped attributes, closing tags
// from the stack, and the text forms of property values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessera/interp/tag_extractor.hpp"
#include "tessera/utils/format.hpp"

namespace {

using namespace tessera::interp;

// Appends to a string the fixture owns and refuses every write while the shared flag is set,
// leaving the output unchanged. It holds pointers so that a test can switch failure on and off
// after the extractor has taken its own copy of the Sink.
struct Sink {
    std::string* out;
    bool* fail;
    bool write_all(std::string_view s) {
        if (*fail) return false;
        out->append(s);
        return true;
    }
    bool flush() { return !*fail; }
};

// out and fail are declared before tags, so they already exist when the Sink takes their
// addresses. A copy of a Fixture would keep writing into the original's members.
struct Fixture {
    std::string out;
    bool fail = false;
    TagExtractor<Sink> tags{Sink{&out, &fail}, "utf-8"};
};

// Builds a StackDict from key and value pairs; the pairs may be given in any order.
StackDict dict(std::vector<std::pair<std::string, PDFStackValue>> entries) {
    return StackDict::from_entries(std::move(entries));
}

// Keys come out sorted, not in insertion order: MCID is given first but written after Lang. Each
// value is written in its debug text form and then XML-escaped, which turns the quotes of
// Name("en") into &quot;.
TEST(TagExtractor, OpeningTagSortsKeysAndEscapes) {
    Fixture f;
    StackDict props = dict({{"MCID", PDFStackValue(std::int64_t{0})}, {"Lang", PDFStackValue(StackName{"en"})}});
    f.tags.begin_tag(PSLiteral{"Span"}, &props);
    f.tags.end_tag();
    EXPECT_EQ(f.out, "<Span Lang=\"Name(&quot;en&quot;)\" MCID=\"Int(0)\"></Span>");

    f.out.clear();
    // Sorting is bytewise: "ActualText" (0x41) comes before "alt" (0x61), and the two-byte
    // "\xc3\xa9" (0xC3) comes after "z<'>" (0x7A). The tag name and the keys are escaped just as
    // the values are.
    StackDict keys = dict({{"alt", PDFStackValue(true)},
                           {"ActualText", PDFStackValue(false)},
                           {"\xc3\xa9", PDFStackValue(std::int64_t{1})},
                           {"z<'>", PDFStackValue(std::int64_t{-3})}});
    // do_tag writes only an opening tag and pushes nothing, so no closing tag follows.
    f.tags.do_tag(PSLiteral{"a&\"b'<>"}, &keys);
    EXPECT_EQ(f.out,
              "<a&amp;&quot;b&#x27;&lt;&gt; ActualText=\"Bool(false)\" alt=\"Bool(true)\" z&lt;&#x27;&gt;=\"Int(-3)\" "
              "\xc3\xa9=\"Int(1)\">");
}

// end_tag on an empty stack writes nothing. A null property pointer and an empty dict both give a
// bare tag. C comes from do_tag, so only A and B are on the stack and get closing tags.
TEST(TagExtractor, StackDiscipline) {
    Fixture f;
    StackDict empty;
    f.tags.end_tag();
    EXPECT_EQ(f.out, "");
    f.tags.begin_tag(PSLiteral{"A"}, nullptr);
    f.tags.begin_tag(PSLiteral{"B"}, &empty);
    f.tags.do_tag(PSLiteral{"C"}, nullptr);
    EXPECT_EQ(f.tags.stack.size(), 2u);
    f.tags.end_tag();
    f.tags.end_tag();
    f.tags.end_tag();
    EXPECT_EQ(f.out, "<A><B><C></B></A>");

    // A failing writer loses the output but the stack still moves.
    f.out.clear();
    // The write fails, yet begin_tag still pushes P, so once writing works again end_tag can close
    // it from the stack.
    f.fail = true;
    f.tags.begin_tag(PSLiteral{"P"}, nullptr);
    EXPECT_EQ(f.tags.stack.size(), 1u);
    f.fail = false;
    f.tags.end_tag();
    EXPECT_TRUE(f.tags.stack.empty());
    EXPECT_EQ(f.out, "</P>");
    // The page number starts at 0 and goes up by one on each increment_pageno call.
    EXPECT_EQ(f.tags.get_pageno(), 0u);
    f.tags.increment_pageno();
    f.tags.increment_pageno();
    EXPECT_EQ(f.tags.get_pageno(), 2u);
}

TEST(TagExtractor, ValueTextForms) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        PDFStackValue value;
        std::string text;
    } cases[] = {
        {PDFStackValue(std::int64_t{-3}), "Int(-3)"},
        {PDFStackValue(1.0), "Real(1.0)"},
        {PDFStackValue(0.5), "Real(0.5)"},
        {PDFStackValue(1e16), "Real(1e16)"},
        {PDFStackValue(1e15), "Real(1000000000000000.0)"},
        {PDFStackValue(0.00001), "Real(1e-5)"},
        {PDFStackValue(0.0001), "Real(0.0001)"},
        {PDFStackValue(-1.5e-5), "Real(-1.5e-5)"},
        {PDFStackValue(-2e20), "Real(-2e20)"},
        {PDFStackValue(-0.0), "Real(-0.0)"},
        {PDFStackValue(inf), "Real(inf)"},
        {PDFStackValue(-inf), "Real(-inf)"},
        {PDFStackValue(std::nan("")), "Real(NaN)"},
        {PDFStackValue(StackName{"a\"b\\c\t\r\n"}), "Name(\"a\\\"b\\\\c\\t\\r\\n\")"},
        {PDFStackValue(StackName{std::string("x\0\x1b'", 4)}), "Name(\"x\\0\\u{1b}'\")"},
        {PDFStackValue(StackName{"\xe2\x80\x8b"}), "Name(\"\\u{200b}\")"},  // a format character
        {PDFStackValue(std::vector<std::uint8_t>{72, 105}), "String([72, 105])"},
        {PDFStackValue(std::vector<std::uint8_t>{}), "String([])"},
        {PDFStackValue(StackArray{PDFStackValue(std::int64_t{1}), PDFStackValue(2.0)}), "Array([Int(1), Real(2.0)])"},
        {PDFStackValue(StackArray{}), "Array([])"},
        {PDFStackValue(dict({{"Type", PDFStackValue(StackName{"Span"})}})), "Dict({\"Type\": Name(\"Span\")})"},
        {PDFStackValue(StackDict{}), "Dict({})"},
    };
    for (const Case& k : cases) EXPECT_EQ(stack_value_text(k.value), k.text);
}

// Escaping runs over the finished value text: the backslash that escapes the quote in the name
// stays, and only the XML special characters change.
TEST(TagExtractor, ValuesAreEscapedInsideAttributes) {
    Fixture f;
    StackDict props = dict({{"T", PDFStackValue(StackName{"a\"b"})}, {"U", PDFStackValue(StackName{"<&>"})}});
    f.tags.begin_tag(PSLiteral{"X"}, &props);
    EXPECT_EQ(f.out, "<X T=\"Name(&quot;a\\&quot;b&quot;)\" U=\"Name(&quot;&lt;&amp;&gt;&quot;)\">");
}

// Both forms use the shortest digits that read back to the same double (0.1+0.2 needs 17 of them).
// The plain form drops ".0" and never uses an exponent, so 1e16 is written with all its digits.
// The debug form keeps ".0" and uses exponents at 1e16 and for 0.00001.
TEST(NumberForms, PlainAndDebug) {
    struct Case {
        double v;
        const char* plain;
        const char* debug;
    // clang-format off
    } cases[] = {
        {2.0, "2", "2.0"},       {612.0, "612", "612.0"},  {0.5, "0.5", "0.5"},        {-0.0, "-0", "-0.0"},
        {1e-5, "0.00001", "1e-5"}, {1e16, "10000000000000000", "1e16"}, {1.5e16, "15000000000000000", "1.5e16"},
        {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
        {std::numeric_limits<double>::infinity(), "inf", "inf"},
        {std::nan(""), "NaN", "NaN"},
    };
    // clang-format on
    for (const Case& k : cases) {
        EXPECT_EQ(tessera::utils::format_plain(k.v), k.plain);
        EXPECT_EQ(tessera::utils::format_debug(k.v), k.debug);
    }
}

}  // namespace
