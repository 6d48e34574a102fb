#include "tessera/document/kept_lru.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tessera/error.hpp"

namespace {

using tessera::PdfError;
using tessera::document::KeptLru;
namespace mt = tessera::meter;

std::shared_ptr<const mt::Draws> parsed(std::uint64_t units) {
    return std::make_shared<const mt::Draws>(mt::Draws{{mt::Budget::ParsedBytes, mt::Rule::EachUse, 0, units}});
}

// A store of reads that failed: its type names their kind, whose rule the
// kinds table gives; what it keeps is found with what it drew, a failure
// as a thing of no value, and past its bound the least recently used goes.
TEST(KeptLru, KeepsFailuresBesideThingsAndLetsGoTheLeastRecentlyUsed) {
    using FailedReads = KeptLru<std::uint64_t, PdfError, mt::Kind::FailedRead>;
    EXPECT_EQ(FailedReads::kRule, mt::Rule::EachUse);
    EXPECT_EQ(mt::kind_of(FailedReads::thing(7).key), mt::Kind::FailedRead);

    FailedReads store(2);
    store.keep(1, std::make_shared<const PdfError>(PdfError::syntax_error("one")), parsed(10));
    store.keep_failure(2, parsed(20));
    const std::optional<mt::Kept> two = store.find(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->value, nullptr);
    EXPECT_EQ(two->draws->at(0).units, 20u);
    const std::optional<mt::Kept> one = store.find(1);
    ASSERT_TRUE(one);
    EXPECT_STREQ(FailedReads::value_of(*one)->what(), "PDF syntax error: one");
    EXPECT_EQ(one->draws->at(0).units, 10u);
    EXPECT_FALSE(store.find(3));

    // 2 was used longer ago than 1, and goes first.
    store.keep_failure(3, parsed(30));
    EXPECT_EQ(store.keys(), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_FALSE(store.find(2));
}

// A thing kept again under its key takes the place of the one before, and
// its weight replaces that one's; one too heavy to keep only removes it.
TEST(KeptLru, AThingKeptAgainReplacesItsEntry) {
    using Objects = KeptLru<std::uint32_t, int, mt::Kind::Object>;
    Objects store(4, 100, 60);
    store.keep(1, std::make_shared<const int>(10), parsed(1), 30);
    store.keep(2, std::make_shared<const int>(20), parsed(2), 30);
    store.keep(1, std::make_shared<const int>(11), parsed(3), 50);
    EXPECT_EQ(store.keys(), (std::vector<std::uint32_t>{2, 1}));
    EXPECT_EQ(store.bytes(), 80u);
    const std::optional<mt::Kept> one = store.find(1);
    ASSERT_TRUE(one);
    EXPECT_EQ(*Objects::value_of(*one), 11);
    EXPECT_EQ(one->draws->at(0).units, 3u);
    // Past the byte bound the least recently used goes.
    store.keep(3, std::make_shared<const int>(30), parsed(4), 40);
    EXPECT_EQ(store.keys(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_EQ(store.bytes(), 90u);
    store.keep(1, std::make_shared<const int>(12), parsed(5), 61);
    EXPECT_EQ(store.keys(), (std::vector<std::uint32_t>{3}));
    EXPECT_EQ(store.bytes(), 40u);
    EXPECT_FALSE(store.find(1));
}

}  // namespace
