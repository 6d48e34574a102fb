/*
 * Tests the text helpers and Unicode maps that turn character codes into UTF-8: UTF-16BE decoding,
 * lossy UTF-8 repair, scalar encoding, UnicodeMap with its explicit entries and unexpanded bf
 * ranges, the identity, forwarding and JIS maps, and the ToUnicode CMap tokenizer and parser. Most
 * tests are tables whose cases each build a fresh map, add texts or parse a stream through
 * parse(), then compare get_unichr lookups. Randomized tests use fixed seeds and check against a
 * plain model. Two tests bound CPU time with thread_cpu_seconds.
 */
#include "tessera/font/unicode_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "progress.hpp"
#include "tessera/font/tounicode.hpp"
#include "tessera/limits.hpp"

using namespace tessera::font;
using OptText = std::optional<std::string>;

namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every whole-stream test goes through this helper, so parse_tounicode_cmap is the one stream
// entry point exercised.
UnicodeMap parse(std::string_view stream) { return parse_tounicode_cmap(bytes_of(stream)); }

// CPU seconds the running thread used since `start` (a thread_cpu_seconds).
double seconds_since(double start) { return tessera::test_support::thread_cpu_seconds() - start; }

// ---------------------------------------------------------------- text helpers

TEST(DecodeUtf16be, Cases) {
    // The surrogate pair case works as (0xD835 - 0xD800) << 10, plus (0xDC00 - 0xDC00), plus
    // 0x10000, giving U+1D400. Unpaired surrogates are dropped without a replacement character.
    const struct {
        Bytes in;
        std::string out;
    } cases[] = {
        {{}, ""},
        {{0x00, 0x41, 0x00, 0x42}, "AB"},
        {{0x00, 0x41, 0x00}, "A"},                                      // odd last byte ignored
        {{0x00, 0x00}, std::string(1, '\0')},
        {{0x00, 0xE9, 0x30, 0x42}, "\xC3\xA9\xE3\x81\x82"},             // U+00E9 U+3042
        {{0xD8, 0x35, 0xDC, 0x00}, "\xF0\x9D\x90\x80"},                 // U+1D400
        {{0xDB, 0xFF, 0xDF, 0xFF}, "\xF4\x8F\xBF\xBF"},                 // U+10FFFF
        {{0xD8, 0x35}, ""},                                             // lone high surrogate dropped
        {{0xDC, 0x00, 0x00, 0x41}, "A"},                                // lone low surrogate dropped
        {{0xD8, 0x35, 0x00, 0x41}, "A"},                                // high surrogate then a letter
        {{0xD8, 0x35, 0xD8, 0x35, 0xDC, 0x00}, "\xF0\x9D\x90\x80"},     // first high unpaired
        {{0xFF, 0xFE}, "\xEF\xBF\xBE"},                                 // U+FFFE is kept
    };
    // PrintToString shows the input bytes when a case fails, since these cases carry no labels.
    for (const auto& c : cases) EXPECT_EQ(decode_utf16be_string(c.in), c.out) << ::testing::PrintToString(c.in);
}

// A sequence that starts validly and then breaks costs one replacement for the whole started part,
// as with E3 81 before A. A byte that cannot start or continue a valid sequence at its place costs
// one replacement each: C0; A0 after ED, which would encode a surrogate; and 90 after F4.
TEST(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
    // clang-format off
    const struct {
        std::string in;
        std::string out;
        bool valid;
    } cases[] = {
        {"", "", true},
        {"abc", "abc", true},
        {"\xC3\xA9", "\xC3\xA9", true},
        {"\xF0\x9D\x90\x80", "\xF0\x9D\x90\x80", true},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b", false},
        {"\xC3", "\xEF\xBF\xBD", false},                                  // truncated
        {"\xE3\x81" "A", "\xEF\xBF\xBD" "A", false},                      // one replacement for the partial sequence
        {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD", false},                  // overlong: two bytes, two replacements
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // encoded surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false},  // above U+10FFFF
    };
    // clang-format on
    for (const auto& c : cases) {
        // Across these cases, input counts as valid exactly when lossy repair leaves it unchanged.
        EXPECT_EQ(utf8_lossy(bytes_of(c.in)), c.out) << ::testing::PrintToString(c.in);
        EXPECT_EQ(is_valid_utf8(bytes_of(c.in)), c.valid) << ::testing::PrintToString(c.in);
    }
}

// Surrogates 0xD800 to 0xDFFF and values above 0x10FFFF have no UTF-8 form and give nullopt. Zero
// is a scalar value and yields a one-byte string holding NUL.
TEST(ScalarToUtf8, OnlyScalarValues) {
    EXPECT_EQ(scalar_to_utf8(0x41), OptText("A"));
    EXPECT_EQ(scalar_to_utf8(0), OptText(std::string(1, '\0')));
    EXPECT_EQ(scalar_to_utf8(0xD7FF), OptText("\xED\x9F\xBF"));
    EXPECT_EQ(scalar_to_utf8(0xD800), std::nullopt);
    EXPECT_EQ(scalar_to_utf8(0xDFFF), std::nullopt);
    EXPECT_EQ(scalar_to_utf8(0xE000), OptText("\xEE\x80\x80"));
    EXPECT_EQ(scalar_to_utf8(0x10FFFF), OptText("\xF4\x8F\xBF\xBF"));
    EXPECT_EQ(scalar_to_utf8(0x110000), std::nullopt);
    EXPECT_EQ(scalar_to_utf8(0xFFFFFFFF), std::nullopt);
}

// ---------------------------------------------------------------- UnicodeMap

TEST(UnicodeMap, NoBreakSpaceDoesNotReplaceASpace) {
    // Each case adds its texts for CID 5 in order. A text that is exactly one no-break space does
    // not replace a text that is exactly one space. Any other later text replaces what is there,
    // including two no-break spaces, or a no-break space over two spaces.
    const std::string space = " ", nbsp = "\xC2\xA0";
    const struct {
        std::vector<std::string> texts;  // entered in order for one CID
        std::string result;
    } cases[] = {
        {{space, nbsp}, space}, {{nbsp, space}, space},
        {{"A", nbsp}, nbsp},    {{space, nbsp + nbsp}, nbsp + nbsp},  // only a lone no-break space is held back
        {{"  ", nbsp}, nbsp},                 // and only over a lone space
        {{space, "B"}, "B"},    {{space, nbsp, "C"}, "C"},
    };
    for (const auto& c : cases) {
        // A fresh map per case keeps one case's held-back space from affecting the next.
        UnicodeMap map;
        for (const auto& t : c.texts) map.add_cid2unichr(5, t);
        EXPECT_EQ(map.get_unichr(5), OptText(c.result)) << ::testing::PrintToString(c.texts);
    }
    // From UTF-16 bytes the later text always wins.
    UnicodeMap map;
    map.add_cid2unichr_bytes(5, Bytes{0x00, 0x20});
    map.add_cid2unichr_bytes(5, Bytes{0x00, 0xA0});
    EXPECT_EQ(map.get_unichr(5), OptText(nbsp));
}

// A range maps CID start+k to its destination with k added into the trailing bytes, the sum kept
// to their width. For the full span, CID 0xFFFFFFFF adds 0xFFFFFFFF to unit 0x0041, which wraps to
// 0x0040, the at sign. A one-byte destination 0xFF counts up to U+0100.
TEST(UnicodeMap, RangeLookups) {
    const struct {
        const char* what;
        std::vector<BfRange> ranges;
        std::vector<std::pair<std::uint32_t, std::string>> entries;
        // An empty OptText expects no mapping, while "" expects a found but empty text, as for a
        // lone high surrogate or an empty destination.
        std::vector<std::pair<std::uint32_t, OptText>> lookups;
    } cases[] = {
        {"letters count up", {{1, 3, {0x00, 0x41}}}, {}, {{0, {}}, {1, "A"}, {2, "B"}, {3, "C"}, {4, {}}}},
        {"surrogate pair counts through the plane",
         {{7, 9, {0xD8, 0x35, 0xDC, 0x00}}},
         {},
         {{7, "\xF0\x9D\x90\x80"}, {8, "\xF0\x9D\x90\x81"}}},
        {"lone high surrogate gives the empty text", {{1, 2, {0xD8, 0x35}}}, {}, {{1, ""}}},
        {"carry out of the last two bytes is lost", {{10, 12, {0xFF, 0xFF}}}, {}, {{11, std::string(1, '\0')}}},
        {"only the last four bytes count",
         {{0, 9, {0x00, 0x66, 0x00, 0x66, 0x00, 0x69}}},
         {},
         {{0, "ffi"}, {1, "ffj"}}},
        {"four bytes: the carry moves into the first unit",
         {{0, 9, {0x00, 0x61, 0xFF, 0xFF}}},
         {},
         {{1, std::string("b\0", 2)}}},
        {"empty destination", {{1, 5, {}}}, {}, {{3, ""}}},
        {"one-byte destination is a code point that counts up as a two-byte one",
         {{0x21, 0x23, {0x41}}, {0x30, 0x31, {0xFF}}},
         {},
         {{0x21, "A"}, {0x23, "C"}, {0x30, "\xC3\xBF"}, {0x31, "\xC4\x80"}}},
        {"odd destination keeps its whole units", {{1, 5, {0x00, 0x41, 0x00}}}, {}, {{1, "A"}, {2, "A"}}},
        {"explicit entry wins", {{1, 3, {0x00, 0x41}}}, {{2, "x"}}, {{1, "A"}, {2, "x"}, {3, "C"}}},
        {"first range added wins",
         {{5, 10, {0x00, 0x61}}, {1, 20, {0x00, 0x41}}},
         {},
         {{1, "A"}, {4, "D"}, {5, "a"}, {10, "f"}, {11, "K"}, {20, "T"}}},
        {"range with start above end never matches", {{5, 4, {0x00, 0x41}}}, {}, {{4, {}}, {5, {}}}},
        {"full span", {{0, 0xFFFFFFFF, {0x00, 0x41}}}, {}, {{0, "A"}, {0xFFFFFFFF, "@"}}},
    };
    for (const auto& c : cases) {
        UnicodeMap map;
        for (const auto& r : c.ranges) map.add_bf_range(r.cid_start, r.cid_end, r.unicode_bytes);
        for (const auto& [cid, text] : c.entries) map.add_cid2unichr(cid, text);
        // ranges() returns every range in insertion order, including one whose start is above its
        // end, which is kept but never matches.
        EXPECT_EQ(map.ranges(), c.ranges) << c.what;
        // In the first-range case, CID 11 lies only in the second range, so its text is 0x41 plus
        // 10, K, while CIDs 5 to 10 take the earlier lowercase range.
        for (const auto& [cid, text] : c.lookups) EXPECT_EQ(map.get_unichr(cid), text) << c.what << " cid " << cid;
    }
}

// The first range in insertion order that holds the CID decides, however the
// ranges overlap: compare with a plain scan over random ranges.
TEST(UnicodeMap, RangeSearchAgreesWithAScanInInsertionOrder) {
    // The fixed seed keeps the fifty rounds repeatable. Each round builds 1 to 40 ranges over CIDs
    // 0 to 200 that may overlap or be reversed.
    std::mt19937 rng(7);
    for (int round = 0; round < 50; ++round) {
        std::uniform_int_distribution<std::uint32_t> pos(0, 200);
        std::uniform_int_distribution<int> count(1, 40);
        UnicodeMap map;
        std::vector<BfRange> ranges;
        const int n = count(rng);
        for (int i = 0; i < n; ++i) {
            // Destinations differ per range so that the range used shows in the text.
            BfRange r{pos(rng), pos(rng), {0x4E, static_cast<std::uint8_t>(i), 0x00, 0x00}};
            ranges.push_back(r);
            map.add_bf_range(r.cid_start, r.cid_end, r.unicode_bytes);
        }
        // Running to 201, one past the largest position, makes sure misses are checked as well as
        // hits.
        for (std::uint32_t cid = 0; cid <= 201; ++cid) {
            OptText expected;
            for (const auto& r : ranges) {
                // A reversed range never satisfies both bounds, so the scan, like the map, never
                // picks it.
                if (r.cid_start <= cid && cid <= r.cid_end) {
                    Bytes b = r.unicode_bytes;
                    // Overwriting the last byte equals the map's count-up here, because that byte
                    // starts at zero and no carry can arise.
                    b[3] = static_cast<std::uint8_t>(cid - r.cid_start);  // offsets stay below 256
                    expected = decode_utf16be_string(b);
                    break;
                }
            }
            ASSERT_EQ(map.get_unichr(cid), expected) << "round " << round << " cid " << cid;
        }
    }
}

// A map is empty only while it has neither entries nor ranges. A reversed range or an entry with
// empty text makes it non-empty, and the empty text comes back as a found value rather than
// nullopt.
TEST(UnicodeMap, Emptiness) {
    UnicodeMap map;
    EXPECT_TRUE(map.is_empty());
    EXPECT_FALSE(map.is_vertical());
    EXPECT_EQ(map.get_unichr(0), std::nullopt);

    UnicodeMap with_range;
    with_range.add_bf_range(5, 4, {});  // never matches, but is kept
    EXPECT_FALSE(with_range.is_empty());
    UnicodeMap with_entry;
    with_entry.add_cid2unichr(0, "");
    EXPECT_FALSE(with_entry.is_empty());
    EXPECT_EQ(with_entry.get_unichr(0), OptText(""));
    with_entry.set_vertical(true);
    EXPECT_TRUE(with_entry.is_vertical());
}

// The identity map reads the CID itself as a scalar value. 55296 is 0xD800, a surrogate, and
// 1114112 is 0x110000, one past the largest scalar, so both give nullopt.
TEST(IdentityUnicodeMap, ScalarValuesOnly) {
    const IdentityUnicodeMap map;
    EXPECT_EQ(map.get_unichr(65), OptText("A"));
    EXPECT_EQ(map.get_unichr(0x3042), OptText("\xE3\x81\x82"));
    EXPECT_EQ(map.get_unichr(55296), std::nullopt);
    EXPECT_EQ(map.get_unichr(1114111), OptText("\xF4\x8F\xBF\xBF"));
    EXPECT_EQ(map.get_unichr(1114112), std::nullopt);
}

// A DynUnicodeMap built from a table or from the identity map forwards get_unichr to it, and a
// default-constructed one answers nullopt.
TEST(DynUnicodeMap, ForwardsLookups) {
    UnicodeMap table;
    table.add_cid2unichr(65, "z");
    const DynUnicodeMap from_table(table);
    const DynUnicodeMap identity(IdentityUnicodeMap{});
    EXPECT_EQ(from_table.get_unichr(65), OptText("z"));
    EXPECT_EQ(from_table.get_unichr(66), std::nullopt);
    EXPECT_EQ(identity.get_unichr(65), OptText("A"));
    EXPECT_EQ(DynUnicodeMap().get_unichr(65), std::nullopt);
}

TEST(JisUnicodeMap, KnownCodes) {
    // One map for the process, however often it is asked for.
    ASSERT_NE(jis_unicode_map(), nullptr);
    EXPECT_EQ(jis_unicode_map().get(), jis_unicode_map().get());
    const UnicodeMap& map = *jis_unicode_map();
    EXPECT_EQ(map.cid2unichr().size(), 176u);  // 83 hiragana, 86 katakana, 7 kanji
    const struct {
        std::uint32_t cid;
        OptText text;
    } cases[] = {
        {0x2421, "\xE3\x81\x81"},  // U+3041 small a
        {0x2422, "\xE3\x81\x82"},  // U+3042 a
        {0x2473, "\xE3\x82\x93"},  // U+3093 n
        {0x2474, std::nullopt},   {0x2420, std::nullopt},   {0x2521, "\xE3\x82\xA1"},  // U+30A1 small a
        {0x2576, "\xE3\x83\xB6"},  // U+30F6 small ke
        {0x2577, std::nullopt},   {0x3021, "\xE4\xBA\x9C"},  // U+4E9C
        {0x3024, "\xE9\x98\xBF"},  // U+963F
        {0x3027, "\xE6\x8C\xA8"},  // U+6328
        {0x3028, std::nullopt},
    };
    // std::hex prints a failing CID in hexadecimal, as the table writes it.
    for (const auto& c : cases) EXPECT_EQ(map.get_unichr(c.cid), c.text) << std::hex << c.cid;
}

// The measure a map keeps of what its texts and ranges hold on the heap is
// what a walk over it finds, whatever replaced what.
TEST(UnicodeMapMeasure, KeptAsEntriesAreAddedAndReplaced) {
    // Texts of 40 and 80 bytes are long enough to need heap storage in common string
    // implementations, so replacing one changes the measure. long_units is 100 bytes of 0x41.
    const std::string long_a(40, 'a'), long_b(80, 'b');
    const Bytes long_units(100, 0x41);
    UnicodeMap map;
    // walk recomputes the measure from scratch: the heap bytes of every stored text plus the
    // capacity of every range's destination bytes.
    auto walk = [&map] {
        std::size_t n = 0;
        for (const auto& [cid, text] : map.cid2unichr()) n += string_heap_bytes(text);
        for (const BfRange& r : map.ranges()) n += r.unicode_bytes.capacity();
        return n;
    };
    const std::function<void()> steps[] = {
        [&] { map.add_cid2unichr(1, long_a); },
        [&] { map.add_cid2unichr(1, "x"); },  // a long text replaced by a short one
        [&] { map.add_cid2unichr(2, "y"); },
        [&] { map.add_cid2unichr(2, long_b); },  // a short one by a long one
        [&] { map.add_cid2unichr(3, " "); },
        [&] { map.add_cid2unichr(3, "\xC2\xA0"); },  // kept: the space stays
        [&] { map.add_cid2unichr_bytes(4, long_units); },
        [&] { map.add_cid2unichr_bytes(2, Bytes{0x00, 0x41}); },
        [&] { map.add_bf_range(10, 20, long_units); },
        [&] { map.add_bf_range(30, 20, Bytes{0x00, 0x41}); },
    };
    // The kept measure must equal a full walk after each step, so every add and replacement has to
    // update it. That includes the held-back no-break space and the reversed range.
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i]();
        EXPECT_EQ(map.text_heap_bytes(), walk()) << "after step " << i;
    }
    // CID 4 holds fifty U+4141 characters, 150 bytes of UTF-8, and the range from 10 to 20 keeps
    // the 100 raw bytes. Together they reach twice the size of long_units.
    EXPECT_GE(map.text_heap_bytes(), 2 * long_units.size());
}

// ---------------------------------------------------------------- ToUnicode tokens

TEST(ToUnicodeTokens, ExtractHexSequences) {
    using Tokens = std::vector<std::string_view>;
    // A token runs from a < to the next >, inner white space included. Text between tokens and
    // stray > characters are skipped, so <<01>> yields <<01>, starting at the first <.
    const struct {
        std::string_view line;
        Tokens tokens;
    } cases[] = {
        {"", {}},
        {"<0001> <0041>", {"<0001>", "<0041>"}},
        {"<01><02>[<03>]", {"<01>", "<02>", "<03>"}},
        {"<00 01> x <>", {"<00 01>", "<>"}},
        {"<<01>>", {"<<01>"}},
        {"<01> <02", {"<01>"}},  // a "<" with no ">" ends the scan
        {"> <01>", {"<01>"}},
    };
    for (const auto& c : cases) EXPECT_EQ(extract_hex_sequences(c.line), c.tokens) << c.line;
}

TEST(ToUnicodeTokens, ParseHexValue) {
    using Opt = std::optional<std::uint32_t>;
    // Brackets are optional and may be doubled, and one leading plus is allowed. Leading zeros do
    // not count toward the 32-bit limit, so <0000FFFFFFFF> parses while <100000000>, with nine
    // significant digits, is refused. Empty digits, a minus, inner spaces, 0x and non-hex
    // characters all fail.
    const struct {
        std::string_view token;
        Opt value;
    } cases[] = {
        {"<0041>", 0x41},    {"<ffFF>", 0xFFFF}, {"0041", 0x41},
        {"<<0041>>", 0x41},  {"<+41>", 0x41},    {"<0000FFFFFFFF>", 0xFFFFFFFF},
        {"<100000000>", {}}, {"<>", {}},         {"<+>", {}},
        {"<-1>", {}},        {"<00 41>", {}},    {"<0x41>", {}},
        {"<41g>", {}},       {"< 41>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_value(c.token), c.value) << c.token;
}

TEST(ToUnicodeTokens, ParseHexBytes) {
    using Opt = std::optional<Bytes>;
    // Digits must come in pairs, so <041> fails. <> gives an empty byte vector rather than
    // nullopt, and, unlike parse_hex_value, a plus sign is refused.
    const struct {
        std::string_view token;
        Opt bytes;
    } cases[] = {
        {"<>", Bytes{}},
        {"<0041>", Bytes{0x00, 0x41}},
        {"<d835DC00>", Bytes{0xD8, 0x35, 0xDC, 0x00}},
        {"<041>", {}},
        {"<00 41>", {}},
        {"<+A>", {}},  // each pair must be two hexadecimal digits
        {"<zz>", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_hex_bytes(c.token), c.bytes) << c.token;
}

// ---------------------------------------------------------------- ToUnicode streams

TEST(ParseToUnicode, Streams) {
    const std::string nbsp = "\xC2\xA0";
    // The cases fix the block rules. The four begin keywords open a block only as whole words, any
    // end keyword closes it, a block left open runs to the end, and endcmap stops all reading.
    // Inside a block, tokens may span lines, % comments run to the line end, failed pairs are
    // skipped and white space inside angle brackets is ignored.
    const struct {
        const char* what;
        std::string stream;
        // Entries apply in stream order, so a later one for the same code replaces an earlier one.
        // The exception is a cidchar no-break space over a space. A later range overrides only the
        // codes it covers. cidchar and cidrange values are decimal scalars, and surrogates or
        // values past 0x10FFFF map nothing.
        std::vector<std::pair<std::uint32_t, OptText>> lookups;
    } cases[] = {
        {"bfchar", "1 beginbfchar\n<0003> <0020>\nendbfchar\n", {{3, " "}, {2, {}}}},
        {"a block on one line", "1 beginbfchar <0003> <0020> endbfchar\n", {{3, " "}}},
        {"the closing keyword ends the block wherever it stands",
         "beginbfchar\n<01> <0041> endbfchar\n<02> <0042>\nendbfchar\n<03> <0043>\n",
         {{1, "A"}, {2, {}}, {3, {}}}},
        {"lines outside blocks are ignored", "<01> <0041>\nbeginbfchar\nendbfchar\n<02> <0042>\n", {{1, {}}, {2, {}}}},
        {"the keyword is a word of its own", "xbeginbfchar\n<01> <0041>\nendbfchar", {{1, {}}}},
        {"the count before the keyword may be missing", "beginbfchar <01> <0041> endbfchar", {{1, "A"}}},
        {"any end keyword closes the block",
         "beginbfchar\n<01> <0041>\nendbfrange x\n<02> <0042>\n",
         {{1, "A"}, {2, {}}}},
        {"entries split over lines, several on a line",
         "2 beginbfchar\n<01>\n<0041>\n<02> <0042> <03>\n<0043> endbfchar",
         {{1, "A"}, {2, "B"}, {3, "C"}}},
        {"two letters", "beginbfchar\n<01> <00410042>\nendbfchar", {{1, "AB"}}},
        {"empty destination", "beginbfchar\n<01> <>\nendbfchar", {{1, ""}}},
        {"surrogate pair", "beginbfchar\n<01> <D835DC00>\nendbfchar", {{1, "\xF0\x9D\x90\x80"}}},
        {"odd digit count", "beginbfchar\n<01> <041>\nendbfchar", {{1, {}}}},
        {"white space inside a code", "beginbfchar\n<00 01> <0041>\nendbfchar", {{0, {}}, {1, "A"}}},
        {"white space inside a destination",
         "beginbfchar\n<01> <0048 0069>\n<02> <00\r\n\t4\f1>\nendbfchar",
         {{1, "Hi"}, {2, "A"}}},
        {"white space inside bfrange operands",
         "beginbfrange\n<00 01> < 0003 > <00 41>\n<0 4> <05> [<0 0 6 1> <00 62>]\nendbfrange",
         {{1, "A"}, {3, "C"}, {4, "a"}, {5, "b"}}},
        {"white space inside cidchar and cidrange codes",
         "begincidchar <00 20> 65 endcidchar begincidrange <00 30> <00 31> 97 endcidrange",
         {{0x20, "A"}, {0x30, "a"}, {0x31, "b"}}},
        {"a code is read as the number its digits write",
         "beginbfchar\n<041> <0041>\n<0000000042> <0042>\n<100000043> <0043>\nendbfchar",
         {{0x41, "A"}, {0x42, "B"}, {0x43, {}}, {0x410, {}}}},
        {"a code of another character is refused",
         "beginbfchar\n<0x41> <0041>\n<42> <0042>\nendbfchar",
         {{0x41, {}}, {0x42, "B"}}},
        {"several pairs on a line, a failed pair skipped",
         "beginbfchar\n<01> <0041> <zz> <0042> <03> <0043> <04>\nendbfchar",
         {{1, "A"}, {3, "C"}, {4, {}}}},
        {"comments are skipped",
         "beginbfchar\n% <01> <0041>\n<02> <0042> % <03> <0043>\r<04> <0044>\nendbfchar",
         {{1, {}}, {2, "B"}, {3, {}}, {4, "D"}}},
        {"CR LF, CR, tabs and form feeds between tokens",
         "  2 beginbfchar \r\n\t<01> <0041>  \r<02>\f<0042>\r\nendbfchar\r\n<03> <0043>\n",
         {{1, "A"}, {2, "B"}, {3, {}}}},
        {"a name destination is passed over", "beginbfchar <01> /A <02> <0042> endbfchar", {{1, {}}, {2, "B"}}},
        {"bfrange with a destination string",
         "beginbfrange\n<0001> <0003> <0041>\nendbfrange",
         {{0, {}}, {1, "A"}, {2, "B"}, {3, "C"}, {4, {}}}},
        {"bfrange with an array",
         "beginbfrange\n<0001> <0003> [<0041> <0042> <0043> <0044>]\nendbfrange",
         {{1, "A"}, {2, "B"}, {3, "C"}, {4, {}}}},
        {"bfrange array with a bad element",
         "beginbfrange\n<0001> <0003> [<0041> <zz> <0043>]\nendbfrange",
         {{1, "A"}, {2, {}}, {3, "C"}}},
        {"bfrange array below its start", "beginbfrange\n<0005> <0004> [<0041>]\nendbfrange", {{4, {}}, {5, {}}}},
        {"bfrange array over several lines",
         "beginbfrange\n<0001> <0003> [<0041>\n<0042>]\nendbfrange",
         {{1, "A"}, {2, "B"}, {3, {}}}},
        {"an array where no entry takes one is passed over",
         "beginbfrange\n<0001> [<0041> <0042> <0043>] <02> <02> <0058>\nendbfrange",
         {{1, {}}, {0x41, {}}, {2, "X"}}},
        {"bfrange with a one-byte destination", "beginbfrange\n<21> <22> <41>\nendbfrange", {{0x21, "A"}, {0x22, "B"}}},
        {"bfrange with a bad bound", "beginbfrange\n<0001> <zz> <0041>\nendbfrange", {{1, {}}}},
        {"bfrange with two tokens", "beginbfrange\n<0001> <0003>\nendbfrange", {{1, {}}}},
        {"an unterminated block is read to the end", "beginbfrange\n<0001> <0003> <0041>\n", {{1, "A"}, {3, "C"}}},
        {"a reopened block keeps what it read",
         "beginbfrange\n<01> <01> <0041>\nbeginbfrange\n<02> <02> <0042>\nendbfrange",
         {{1, "A"}, {2, "B"}}},
        {"cidchar", "begincidchar\n<0020> 65\nendcidchar", {{0x20, "A"}}},
        {"cidchar values",
         "begincidchar <20>65 <21> +66 <22> 4294967296 <23> -1 <24> 0x41 <25> <26> 67 endcidchar",
         {{0x20, "A"}, {0x21, "B"}, {0x22, {}}, {0x23, {}}, {0x24, {}}, {0x25, {}}, {0x26, "C"}}},
        {"cidchar surrogate value", "begincidchar\n<0020> 55296\nendcidchar", {{0x20, {}}}},
        {"cidchar above U+10FFFF", "begincidchar\n<0020> 1114112\nendcidchar", {{0x20, {}}}},
        {"cidrange",
         "begincidrange\n<0010> <0012> 97\nendcidrange",
         {{15, {}}, {16, "a"}, {17, "b"}, {18, "c"}, {19, {}}}},
        {"cidrange below its start", "begincidrange\n<0012> <0010> 97\nendcidrange", {{16, {}}, {18, {}}}},
        {"cidrange skips surrogates",
         "begincidrange\n<0000> <0002> 55295\nendcidrange",
         {{0, "\xED\x9F\xBF"}, {1, {}}, {2, {}}}},
        {"cidrange stops at U+10FFFF",
         "begincidrange\n<0000> <0002> 1114111\nendcidrange",
         {{0, "\xF4\x8F\xBF\xBF"}, {1, {}}}},
        {"an unterminated cidrange block is read", "begincidrange\n<0010> <0012> 97\n", {{16, "a"}, {18, "c"}}},
        {"a later cidchar keeps an earlier space",
         "beginbfchar\n<05> <0020>\nendbfchar\nbegincidchar\n<05> 160\nendcidchar",
         {{5, " "}}},
        {"bfchar no-break space replaces a space", "beginbfchar\n<05> <0020>\n<05> <00A0>\nendbfchar", {{5, nbsp}}},
        {"entries of every kind apply in stream order",
         "begincidchar\n<05> 66\nendcidchar\nbeginbfchar\n<05> <0041>\nendbfchar",
         {{5, "A"}}},
        {"bfrange array entries replace bfchar entries",
         "beginbfchar\n<01> <0041>\nendbfchar\nbeginbfrange\n<01> <01> [<0042>]\nendbfrange",
         {{1, "B"}}},
        {"a later single entry wins over an earlier range",
         "beginbfrange\n<01> <03> <0041>\nendbfrange\nbeginbfchar\n<02> <0078>\nendbfchar",
         {{1, "A"}, {2, "x"}, {3, "C"}}},
        {"a later range wins over earlier single entries",
         "beginbfchar\n<02> <0078> <05> <0079>\nendbfchar\nbeginbfrange\n<01> <03> <0041>\nendbfrange",
         {{1, "A"}, {2, "B"}, {3, "C"}, {5, "y"}}},
        {"a later range wins over part of an earlier one, which keeps the rest",
         "beginbfrange\n<10> <1f> <0061>\n<14> <15> <0041>\nendbfrange",
         {{0x10, "a"}, {0x13, "d"}, {0x14, "A"}, {0x15, "B"}, {0x16, "g"}, {0x1f, "p"}}},
        {"a later range over the end of an earlier one",
         "beginbfrange <01> <05> <0061> <04> <08> <0041> endbfrange",
         {{3, "c"}, {4, "A"}, {8, "E"}}},
        {"an invalid byte before a keyword", "\xFF beginbfchar\n<01> <0041>\nendbfchar", {{1, "A"}}},
        {"an invalid byte after a closing keyword still closes",
         "beginbfchar\n<01> <0041>\nendbfchar\xC2\n<02> <0042>\n",
         {{1, "A"}, {2, {}}}},
        {"invalid UTF-8 spoils a token",
         "beginbfchar\n<01> <00\xFF"
         "41>\n<02> <0042>\nendbfchar",
         {{1, {}}, {2, "B"}}},
        {"entries after endcmap are not read",
         "beginbfchar\n<01> <0041>\nendbfchar\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n"
         "1 beginbfrange\n<01> <02> <0061>\nendbfrange\nbeginbfchar <03> <0043> endbfchar",
         {{1, "A"}, {2, {}}, {3, {}}}},
        {"endcmap inside a block ends the map",
         "beginbfchar\n<01> <0041>\nendcmap\nbeginbfchar <02> <0042> endbfchar",
         {{1, "A"}, {2, {}}}},
        {"a full CMap",
         "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
         "/CMapName /Adobe-Identity-UCS def\n1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n"
         "2 beginbfchar\n<0003> <0020>\n<0024> <0041>\nendbfchar\n"
         "1 beginbfrange\n<0044> <0046> <0061>\nendbfrange\n"
         "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n",
         {{3, " "}, {0x24, "A"}, {0x44, "a"}, {0x46, "c"}, {0, {}}, {0xFFFF, {}}}},
    };
    for (const auto& c : cases) {
        const UnicodeMap map = parse(c.stream);
        // No stream here sets a writing mode or attributes, so each parsed map must stay
        // horizontal with no attrs.
        EXPECT_FALSE(map.is_vertical()) << c.what;
        EXPECT_TRUE(map.attrs().empty()) << c.what;
        for (const auto& [cid, text] : c.lookups) EXPECT_EQ(map.get_unichr(cid), text) << c.what << " cid " << cid;
    }
}

TEST(ParseToUnicode, NothingRecognisedGivesAnEmptyMap) {
    // Tokens outside any block, or blocks whose entries all fail to parse, leave the map with no
    // entries and no ranges.
    for (std::string_view stream : {"", "\n\r\n", "garbage <01> <0041>", "beginbfchar\n<zz> <0041>\nendbfchar",
                                    "begincidchar\n<01> x\nendcidchar"}) {
        EXPECT_TRUE(parse(stream).is_empty()) << stream;
    }
}

TEST(ParseToUnicode, BfRangeIsKeptUnexpanded) {
    // The second range starts at 0x10000, so CID 0x10004 has offset 4. DC00 plus 4 is DC04, which
    // pairs with D835 to give U+1D404.
    const UnicodeMap map = parse("beginbfrange\n<01> <03> <0041>\n<00010000> <FFFFFFFF> <D835DC00>\nendbfrange");
    const std::vector<BfRange> expected = {{1, 3, {0x00, 0x41}}, {0x10000, 0xFFFFFFFF, {0xD8, 0x35, 0xDC, 0x00}}};
    EXPECT_EQ(map.ranges(), expected);
    // Parsing bfrange lines adds no explicit entries; lookups compute texts from the stored
    // ranges.
    EXPECT_TRUE(map.cid2unichr().empty());
    EXPECT_EQ(map.get_unichr(2), OptText("B"));
    EXPECT_EQ(map.get_unichr(0x10000), OptText("\xF0\x9D\x90\x80"));  // U+1D400
    EXPECT_EQ(map.get_unichr(0x10004), OptText("\xF0\x9D\x90\x84"));  // U+1D404
    // DC00 + 0xFFFEFFFF in the last four bytes: D834DBFF, a broken pair that decodes to nothing.
    EXPECT_EQ(map.get_unichr(0xFFFFFFFF), OptText(""));
}

// The shape of a Thai CID TrueType font's map: a range of 256 codes, then
// one-code ranges for codes inside it. Each later entry wins for its code;
// the codes only the wide range holds keep its text.
TEST(ParseToUnicode, LaterEntriesOverAWideRange) {
    // A wide range from 0xFF to 0x1FF, then thirteen one-code ranges at 0x124 to 0x130, each
    // mapping to 0xE34 plus its index.
    std::string stream = "1 beginbfrange\n<00ff> <01ff> <0e0b>\nendbfrange\n13 beginbfrange\n";
    for (std::uint32_t k = 0; k <= 12; ++k) {
        char line[64];
        std::snprintf(line, sizeof line, "<%04x> <%04x> <%04x>\n", 0x124 + k, 0x124 + k, 0xE34 + k);
        stream += line;
    }
    stream += "endbfrange\n";
    const UnicodeMap map = parse(stream);
    const std::pair<std::uint32_t, OptText> lookups[] = {
        {0xFF, "\xE0\xB8\x8B"},   // U+0E0B, the wide range's start
        {0x123, "\xE0\xB8\xAF"},  // U+0E2F, the wide range
        {0x124, "\xE0\xB8\xB4"},  // U+0E34, its own entry, not the range's U+0E30
        {0x130, "\xE0\xB9\x80"},  // U+0E40, not the range's U+0E3C
        {0x131, "\xE0\xB8\xBD"},  // U+0E3D, the wide range again
        {0x140, "\xE0\xB9\x8C"},  // U+0E4C
        {0x200, std::nullopt},
    };
    // Offsets in the wide range count from 0xFF. CID 0x123 is 0x24 past it, and 0x0E0B plus 0x24
    // is 0x0E2F. CID 0x131 is 0x32 past it, giving 0x0E3D.
    for (const auto& [cid, text] : lookups) EXPECT_EQ(map.get_unichr(cid), text) << std::hex << cid;
    // The wide range is kept as its two uncovered pieces, not code by code.
    EXPECT_EQ(map.ranges().size(), 15u);
}

// Random streams of single entries and ranges over a few codes: every code
// gives what the last entry holding it says.
TEST(ParseToUnicode, LastEntryWinsAgainstAModel) {
    std::mt19937 rng(11);
    // Codes run 0 to 40 and a range adds at most 5, so the 48-slot model covers every code
    // touched. Destinations start at A to Z and may count up to five ASCII characters past Z.
    std::uniform_int_distribution<std::uint32_t> code(0, 40), kind(0, 3), letter(0x41, 0x5A);
    for (int round = 0; round < 200; ++round) {
        std::vector<OptText> model(48);
        std::string stream;
        // code(rng) % 12 gives 0 to 11, so each round writes 1 to 12 entries.
        const int entries = 1 + static_cast<int>(code(rng) % 12);
        for (int i = 0; i < entries; ++i) {
            const std::uint32_t lo = code(rng), hi = lo + code(rng) % 6, first = letter(rng);
            auto letter_at = [&](std::uint32_t k) { return std::string(1, static_cast<char>(first + k)); };
            char text[96];
            switch (kind(rng)) {
                case 0:  // bfchar
                    std::snprintf(text, sizeof text, "1 beginbfchar <%02x> <%04x> endbfchar\n", lo, first);
                    model[lo] = letter_at(0);
                    break;
                case 1:  // bfrange with a start destination
                    std::snprintf(text, sizeof text, "1 beginbfrange <%02x> <%02x> <%04x> endbfrange\n", lo, hi, first);
                    for (std::uint32_t c = lo; c <= hi; ++c) model[c] = letter_at(c - lo);
                    break;
                case 2:  // bfrange with an array of two
                    std::snprintf(text, sizeof text, "1 beginbfrange <%02x> <%02x> [<%04x> <%04x>] endbfrange\n", lo,
                                  hi, first, first + 1);
                    // An array of two destinations covers at most the first two codes. Codes past
                    // them keep what the model held before, and the parser must leave them
                    // untouched too.
                    for (std::uint32_t c = lo; c <= std::min(hi, lo + 1); ++c) model[c] = letter_at(c - lo);
                    break;
                default:  // cidrange
                    // cidrange takes the first letter as a decimal scalar value, which counts up
                    // one per code like the bfrange destination.
                    std::snprintf(text, sizeof text, "1 begincidrange <%02x> <%02x> %u endcidrange\n", lo, hi, first);
                    for (std::uint32_t c = lo; c <= hi; ++c) model[c] = letter_at(c - lo);
                    break;
            }
            stream += text;
        }
        const UnicodeMap map = parse(stream);
        for (std::uint32_t c = 0; c < model.size(); ++c) {
            // Each code must match the model's last writer, or nullopt where no entry touched it.
            ASSERT_EQ(map.get_unichr(c), model[c]) << stream << "code " << c;
        }
    }
}

// A destination longer than a real mapping is refused whole, in every form
// an entry may take.
TEST(ParseToUnicode, LongDestinationsAreRefused) {
    using tessera::limits::kMaxToUnicodeTextUnits;
    // fits holds exactly kMaxToUnicodeTextUnits UTF-16 units of 0041 and too_long one more, so
    // only the unit count separates them.
    std::string fits, too_long;
    for (std::size_t i = 0; i < kMaxToUnicodeTextUnits; ++i) fits += "0041";
    too_long = fits + "0041";
    const std::string stream = "beginbfchar <01> <" + fits + "> <02> <" + too_long +
                               "> endbfchar\n"
                               "beginbfrange <03> <04> <" +
                               fits + "> <05> <06> <" + too_long +
                               ">\n"
                               "<07> <08> [<" +
                               fits + "> <" + too_long + ">] endbfrange";
    const UnicodeMap map = parse(stream);
    const std::string a(kMaxToUnicodeTextUnits, 'A');
    const std::string b = a.substr(1) + "B";
    const std::pair<std::uint32_t, OptText> lookups[] = {{1, a},  {2, {}}, {3, a}, {4, b},
                                                         {5, {}}, {6, {}}, {7, a}, {8, {}}};
    // CID 4 is one past the start of a fitting range, so its last unit counts up to 0042 and its
    // text ends in B. A range or array entry whose destination is one unit too long gives nothing
    // for its codes.
    for (const auto& [cid, text] : lookups) EXPECT_EQ(map.get_unichr(cid), text) << cid;
    // The bound is on the destination's bytes, not on how it is written.
    std::string spaced;
    // Each unit is written as 00 41 and a newline, taking more characters but the same two bytes,
    // so these destinations still fit.
    for (std::size_t i = 0; i < kMaxToUnicodeTextUnits; ++i) spaced += "00 41\n";
    const UnicodeMap spaced_map = parse("beginbfchar <01> <" + spaced + "> endbfchar beginbfrange <02> <03> <" +
                                        spaced + "> <04> <04> [<" + spaced + ">] endbfrange");
    for (std::uint32_t cid : {1, 2, 4}) EXPECT_EQ(spaced_map.get_unichr(cid), OptText(a)) << cid;
    EXPECT_EQ(spaced_map.get_unichr(3), OptText(b));
}

// A range spanning every 32-bit code must cost neither time nor memory in
// proportion to its span.
TEST(ParseToUnicode, HugeRangesStayBounded) {
    const double start = tessera::test_support::thread_cpu_seconds();

    std::string stream = "beginbfrange\n";
    // A thousand identical bfranges over the whole 32-bit span; cost in proportion to the span
    // would mean four billion steps per line.
    for (int i = 0; i < 1000; ++i) stream += "<00000000> <FFFFFFFF> <0041>\n";
    stream += "endbfrange\nbegincidrange\n";
    // A thousand cidranges over the same span, starting at scalar 0.
    for (int i = 0; i < 1000; ++i) stream += "<00000000> <FFFFFFFF> 0\n";
    stream += "endcidrange\n";
    const UnicodeMap map = parse(stream);

    // Each range replaces the one before it whole: one is left.
    EXPECT_EQ(map.ranges().size(), 1u);
    // The cidrange lines together visit the first kMaxToUnicodeCidRangeCodes
    // codes of the first line (every later line finds the budget spent), and
    // skip the 2048 surrogate values among them.
    static_assert(tessera::limits::kMaxToUnicodeCidRangeCodes > 0xE000);
    // Codes 0 to 0x1FFFF are visited with scalar equal to code. The surrogates 0xD800 to 0xDFFF
    // lie inside that stretch, and each yields no entry.
    EXPECT_EQ(map.cid2unichr().size(), tessera::limits::kMaxToUnicodeCidRangeCodes - 2048);
    EXPECT_EQ(map.get_unichr(0x41), OptText("A"));  // from the cidrange entries, which come after the ranges
    // Past the budget the first bfrange answers: 0x41 + 0x20000 keeps its low 16 bits.
    static_assert(tessera::limits::kMaxToUnicodeCidRangeCodes == 0x20000);
    EXPECT_EQ(map.get_unichr(0x20000), OptText("A"));
    // The ten-second bound is on this thread's CPU time and covers both parsing and lookups.
    EXPECT_LT(seconds_since(start), 10.0);
}

// Many disjoint ranges and lookups that miss all of them: a lookup must not
// walk the whole list.
TEST(ParseToUnicode, ManyRangesLookUpFast) {
    constexpr std::uint32_t kRanges = 200000;
    UnicodeMap map;
    // Each range covers 4i and 4i+1, leaving gaps at 4i+2 and 4i+3.
    for (std::uint32_t i = 0; i < kRanges; ++i) map.add_bf_range(4 * i, 4 * i + 1, {0x00, 0x41});
    const double start = tessera::test_support::thread_cpu_seconds();
    std::size_t hits = 0;
    // Each step makes one hit at 4i+1 and one miss in the gap, so hits must equal kRanges. A full
    // walk of 200000 ranges for each of 400000 lookups would be on the order of 8e10 range checks.
    for (std::uint32_t i = 0; i < kRanges; ++i) {
        if (map.get_unichr(4 * i + 1)) ++hits;
        if (map.get_unichr(4 * i + 2)) ++hits;  // a gap
    }
    EXPECT_EQ(hits, kRanges);
    EXPECT_LT(seconds_since(start), 10.0);
}

}  // namespace
