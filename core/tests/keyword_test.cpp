/*
 * Tests how keywords map between raw bytes and named ids, and how PSToken values compare. Keywords
 * are built from bytes with from_bytes or from an id, and id(), as_bytes() and debug_name() are
 * checked to agree both ways. One test expands the library's own TESSERA_KEYWORDS list, so the
 * lookup, the names and the spellings are all checked against the same source as the enumeration.
 * The last test pins which token kinds and values count as equal.
 */
#include "tessera/parser/keyword.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "tessera/parser/token.hpp"

namespace tessera::parser {
// gtest finds this overload through argument-dependent lookup in the token's namespace, so a
// failing EXPECT_EQ or EXPECT_NE on PSToken values prints the tokens instead of raw bytes.
void PrintTo(const PSToken& token, std::ostream* os);  // in lexer_test.cpp
}

namespace {

using tessera::parser::Keyword;
using tessera::parser::KeywordId;
using tessera::parser::PSToken;
using tessera::parser::TokenArray;
using tessera::parser::TokenDict;

TEST(Keyword, FromBytes) {
    // clang-format off
    const struct {
        std::string_view bytes;
        KeywordId id;
    } named[] = {
        {"BT", KeywordId::BT},       {"true", KeywordId::True},     {"'", KeywordId::Quote},
        {"\"", KeywordId::DoubleQuote}, {"T*", KeywordId::TStar},   {"d0", KeywordId::D0},
        {"string", KeywordId::PsString}, {"FontDirectory", KeywordId::FontDirectory},
        {"w", KeywordId::Ww},        {"W", KeywordId::WClip},       {"<<", KeywordId::DictStart},
        {"begincodespacerange", KeywordId::BeginCodeSpaceRange},
        // Spellings that differ only in case.
        {"Tj", KeywordId::Tj},       {"TJ", KeywordId::TJ},         {"q", KeywordId::Qq},
        {"Q", KeywordId::Q},         {"f", KeywordId::Ff},          {"F", KeywordId::F},
        {"k", KeywordId::Kk},        {"K", KeywordId::K},           {"cs", KeywordId::Cs},
        {"CS", KeywordId::CS},       {"Td", KeywordId::Td},         {"TD", KeywordId::TD},
    };
    // clang-format on
    for (const auto& c : named) {
        // The lookup matches bytes exactly, so "Tj" and "TJ" or "q" and "Q" land on different ids.
        Keyword k = Keyword::from_bytes(c.bytes);
        EXPECT_EQ(k.id(), c.id) << c.bytes;
        EXPECT_EQ(k.as_bytes(), c.bytes) << c.bytes;
    }
    // Case, prefixes and extensions of a spelling are other words.
    const std::string_view others[] = {
        "bt", "True", "NULL", "T", "begincodespacerang", "begincodespacerangee", "BTx", std::string_view("\0", 1)};
    // An unknown word still keeps its bytes, so as_bytes() gives back the input, the embedded NUL
    // included.
    for (std::string_view word : others) {
        Keyword k = Keyword::from_bytes(word);
        EXPECT_EQ(k.id(), KeywordId::Unknown) << word;
        EXPECT_EQ(k.as_bytes(), word) << word;
    }
}

TEST(Keyword, DebugNames) {
    EXPECT_EQ(Keyword(KeywordId::DictEnd).debug_name(), "DictEnd");
    EXPECT_EQ(Keyword(KeywordId::TStar).debug_name(), "TStar");
    EXPECT_EQ(Keyword(KeywordId::PsString).debug_name(), "PsString");
    // An unknown keyword's debug name lists its bytes as decimal values, and 0xE9 showing as 233
    // means the bytes are read as unsigned.
    EXPECT_EQ(Keyword::from_bytes("foo").debug_name(), "Unknown([102, 111, 111])");
    EXPECT_EQ(Keyword::from_bytes("\xE9").debug_name(), "Unknown([233])");
    Keyword empty = Keyword::from_bytes("");
    EXPECT_EQ(empty.id(), KeywordId::Unknown);
    EXPECT_TRUE(empty.as_bytes().empty());
    EXPECT_EQ(empty.debug_name(), "Unknown([])");
}

TEST(Keyword, EveryNamedKeywordRoundTrips) {
    // The same list the library is built from, read here as (id, its name,
    // its spelling) to check that the lookup table, the names and the
    // spellings all line up with the enumeration.
    const struct {
        KeywordId id;
        const char* name;
        std::string_view spelling;
    } all[] = {
#define TESSERA_TEST_KEYWORD(name, spelling) {KeywordId::name, #name, spelling},
        TESSERA_KEYWORDS(TESSERA_TEST_KEYWORD)
#undef TESSERA_TEST_KEYWORD
    };
    // Adding a keyword to the list means raising this count and the one below together.
    ASSERT_EQ(std::size(all), 160u);
    // If two entries shared a spelling, the set would end up smaller than the list and the last
    // check would fail.
    std::set<std::string_view> spellings;
    for (const auto& k : all) {
        Keyword keyword(k.id);
        EXPECT_EQ(keyword.as_bytes(), k.spelling) << k.name;
        // Feeding each spelling back through from_bytes checks that the lookup table reaches every
        // id, not just that the spelling is stored.
        EXPECT_EQ(Keyword::from_bytes(keyword.as_bytes()), keyword) << k.name;
        EXPECT_EQ(keyword.debug_name(), k.name);
        spellings.insert(k.spelling);
    }
    EXPECT_EQ(spellings.size(), 160u) << "two keywords share a spelling";
}

TEST(PSToken, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The token kind counts as well as the value: integer 1 and real 1.0 differ. Reals compare as
    // IEEE doubles, so NaN is never equal to itself and 0.0 equals -0.0.
    EXPECT_NE(PSToken(std::int64_t{1}), PSToken(1.0));
    EXPECT_NE(PSToken(nan), PSToken(nan));
    EXPECT_EQ(PSToken(0.0), PSToken(-0.0));
    EXPECT_NE(PSToken::literal("A"), PSToken::string("A"));
    EXPECT_NE(PSToken(KeywordId::True), PSToken(true));
    EXPECT_NE(PSToken(Keyword::from_bytes("x")), PSToken(Keyword::from_bytes("y")));

    TokenArray one_two{PSToken(std::int64_t{1}), PSToken(std::int64_t{2})};
    TokenArray two_one{PSToken(std::int64_t{2}), PSToken(std::int64_t{1})};
    // Arrays compare element by element in order, so [1 2] and [2 1] differ.
    EXPECT_NE(PSToken(one_two), PSToken(two_one));

    TokenDict ab = TokenDict::from_entries({{"A", PSToken(std::int64_t{1})}, {"B", PSToken(true)}});
    TokenDict ba = TokenDict::from_entries({{"B", PSToken(true)}, {"A", PSToken(std::int64_t{1})}});
    // Dictionaries compare by key, so the order of their entries does not matter, but any value
    // that differs makes them unequal.
    EXPECT_EQ(PSToken(ab), PSToken(ba));
    TokenDict other = TokenDict::from_entries({{"A", PSToken(std::int64_t{1})}, {"B", PSToken(false)}});
    EXPECT_NE(PSToken(ab), PSToken(other));
}

}  // namespace
