/*
 * Tests the table finder's clustering helpers and the types around them: how keyed objects gather
 * into groups whose neighbours lie within a tolerance, how those groups become lists and a
 * value-to-index map, and how boxes are folded and intersected. The last test checks the defaults
 * of TableSettings and how the key types treat signed zeros and NaN. Each case feeds plain doubles
 * or hand-built boxes, so every expected group or box shows exactly which inputs made it.
 */
#include "tessera/layout/table/clustering.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_numbers.hpp"

using namespace tessera::layout::table;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

// Groups of the keys themselves, so a group shows which inputs it holds.
std::vector<std::vector<double>> groups_of(const std::vector<double>& keys, double tol, bool preserve = false) {
    // The identity key makes each group hold the input keys themselves, so the expected values
    // name the inputs directly.
    return cluster_objects<double>(keys, [](double k) { return k; }, tol, preserve);
}

TEST(TableClustering, GroupsByChainedTolerance) {
    using Groups = std::vector<std::vector<double>>;
    struct Case {
        const char* what;
        std::vector<double> keys;
        double tol;
        Groups expected;
    };
    // Groups chain from neighbour to neighbour: in the chaining case each gap is 0.8, which is at
    // most 1.0, so 0 and 2.4 end up in one group although they lie 2.4 apart. A negative tolerance
    // still lets equal keys share a group.
    const Case cases[] = {
        {"empty", {}, 1.0, {}},
        {"one object", {7.0}, -5.0, {{7.0}}},
        {"duplicates merge before clustering", {1, 1, 2}, 0.0, {{1, 1}, {2}}},
        {"chaining spans past the tolerance", {0, 0.8, 1.6, 2.4}, 1.0, {{0, 0.8, 1.6, 2.4}}},
        {"limit is inclusive", {0, 1}, 1.0, {{0, 1}}},
        {"just past the limit", {0, 1.5}, 1.0, {{0}, {1.5}}},
        {"negative tolerance: one group per key", {1, 1.2, 1}, -1.0, {{1, 1}, {1.2}}},
        {"groups in key order", {5, 1, 3}, 0.0, {{1}, {3}, {5}}},
        {"objects keep input order in a group", {10, 50, 10.5}, 1.0, {{10, 10.5}, {50}}},
        {"two infinities", {kInf, kInf}, 1.0, {{kInf, kInf}}},
    };
    for (const Case& c : cases) EXPECT_EQ(groups_of(c.keys, c.tol), c.expected) << c.what;
}

// Minus zero and plus zero compare equal, so they form one group. The input order inside that
// group is kept, with the negative zero first.
TEST(TableClustering, ZerosOfBothSignsShareAGroup) {
    const auto groups = groups_of({-0.0, 0.0, 3.0}, 0.0);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups[0].size(), 2u);
    EXPECT_TRUE(std::signbit(groups[0][0]));
    EXPECT_FALSE(std::signbit(groups[0][1]));
}

TEST(TableClustering, NaNToleranceKeepsDistinctKeysApart) {
    EXPECT_EQ(groups_of({1, 1.5, 1}, kNaN), (std::vector<std::vector<double>>{{1, 1}, {1.5}}));
}

// With preserve set, groups follow the input order. So 10.5, coming after 50, starts its own group
// rather than joining 10.
TEST(TableClustering, PreserveOrderSplitsRuns) {
    EXPECT_EQ(groups_of({10, 50, 10.5}, 1.0, true), (std::vector<std::vector<double>>{{10}, {50}, {10.5}}));
    EXPECT_EQ(groups_of({10, 10.5, 50, 50}, 1.0, true), (std::vector<std::vector<double>>{{10, 10.5}, {50, 50}}));
}

// The numbers chain at tolerance 1 (1 to 2 is a gap of 1, 2 to 2.5 a gap of 0.5) and keep their
// input order. Both NaNs form one group placed after them.
TEST(TableClustering, NaNKeysShareOneGroupAfterTheNumbers) {
    const auto groups = groups_of({kNaN, 2.0, kNaN, 1.0, 2.5}, 1.0);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0], (std::vector<double>{2.0, 1.0, 2.5}));
    ASSERT_EQ(groups[1].size(), 2u);
    EXPECT_TRUE(std::isnan(groups[1][0]) && std::isnan(groups[1][1]));
}

// At tolerance 0, cluster_list gives each of the equal 1s its own group. Its output is sorted
// whatever the input order.
TEST(TableClustering, ClusterListKeepsDuplicatesAndSorts) {
    EXPECT_EQ(cluster_list({1, 1, 2}, 0.0), (std::vector<std::vector<double>>{{1}, {1}, {2}}));
    EXPECT_EQ(cluster_list({3, 0, 1}, 1.0), (std::vector<std::vector<double>>{{0, 1}, {3}}));
    EXPECT_TRUE(cluster_list({}, 1.0).empty());
}

// Clusters are numbered in sorted order: the minus zero is 0, 1.0 is 1 and 5.0 is 2. The two NaNs
// take 3 and 4.
TEST(TableClustering, ClusterMapLooksUpByNumericValue) {
    const ClusterMap map = make_cluster_dict({5.0, -0.0, kNaN, 1.0, kNaN}, 0.0);
    EXPECT_EQ(map.find(0.0), 0u);  // +0 finds the -0 key
    EXPECT_EQ(map.find(1.0), 1u);
    EXPECT_EQ(map.find(5.0), 2u);
    // Each NaN is its own cluster; all NaN keys look up the last of them.
    EXPECT_EQ(map.find(-kNaN), 4u);
    EXPECT_FALSE(map.find(2.0));
    EXPECT_TRUE(make_cluster_dict({}, 1.0).empty());
}

// A shared side still yields a zero-width overlap box, but a lone corner or point yields none. The
// strict check needs positive area.
TEST(TableClustering, BoxOverlap) {
    struct Case {
        BBox a, b;
        std::optional<BBox> overlap;
        bool strict;
    };
    const Case cases[] = {
        {{0, 0, 10, 10}, {10, 0, 20, 10}, BBox{10, 0, 10, 10}, false},  // shared side
        {{0, 0, 10, 10}, {10, 10, 20, 20}, std::nullopt, false},        // shared corner
        {{5, 5, 5, 5}, {5, 5, 5, 5}, std::nullopt, false},              // equal points
        {{0, 0, 10, 10}, {5, 2, 20, 8}, BBox{5, 2, 10, 8}, true},
        {{0, 0, 10, 10}, {20, 0, 30, 10}, std::nullopt, false},
        {{kNaN, 0, 10, 10}, {2, 0, 4, 10}, BBox{2, 0, 4, 10}, true},  // NaN operand ignored
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bbox_overlap(c.a, c.b), c.overlap);
        EXPECT_EQ(bbox_overlap_strict(c.a, c.b), c.strict);
    }
}

// An empty fold gives an inverted infinite box, and a NaN coordinate is skipped, so the bottom
// comes from the second word: 4.
TEST(TableClustering, BoxFolds) {
    EXPECT_EQ(bbox_from_words({}), (BBox{kInf, kInf, -kInf, -kInf}));
    std::vector<WordObj> words(2);
    words[0].x0 = 5, words[0].top = 1, words[0].x1 = 9, words[0].bottom = kNaN;
    words[1].x0 = 2, words[1].top = 3, words[1].x1 = 7, words[1].bottom = 4;
    EXPECT_EQ(bbox_from_words(words), (BBox{2, 1, 9, 4}));
    CharObj a, b;
    a.x0 = 1, a.top = 2, a.x1 = 3, a.bottom = 4;
    b.x0 = -1, b.top = 5, b.x1 = 2, b.bottom = 6;
    const CharObj* refs[] = {&a, &b};
    EXPECT_EQ(bbox_from_chars(refs), (BBox{-1, 2, 3, 6}));
}

// key_f64 merges signed zeros and NaN signs and orders NaN above 1e300, while BBoxKey tells the
// zeros apart. A box's width can be negative: 4 - 10 = -6.
TEST(TableTypes, DefaultsAndKeys) {
    const TableSettings s;
    EXPECT_EQ(s.vertical_strategy, "lines");
    EXPECT_EQ(s.edge_min_length_prefilter, 1.0);
    EXPECT_EQ(s.min_words_vertical, 3u);
    EXPECT_EQ(s.min_words_horizontal, 1u);
    EXPECT_EQ(s.probe_policy, TableProbePolicy::Auto);
    EXPECT_EQ(s.text_settings.line_dir, TextDir::Ttb);
    EXPECT_EQ(s.text_settings.char_dir, TextDir::Ltr);
    EXPECT_FALSE(s.text_settings.x_tolerance_ratio);
    EXPECT_TRUE(s.text_settings.expand_ligatures);
    EXPECT_EQ((BBox{10, 0, 4, 2}).width(), -6.0);
    EXPECT_FALSE(BBoxKey::of(BBox{0.0, 1, 2, 3}) == BBoxKey::of(BBox{-0.0, 1, 2, 3}));
    EXPECT_TRUE(BBoxKey::of(BBox{0.0, 1, 2, 3}) == BBoxKey::of(BBox{0.0, 1, 2, 3}));
    EXPECT_TRUE(key_f64(-0.0) == key_f64(0.0));
    EXPECT_TRUE(key_f64(kNaN) == key_f64(-kNaN));
    EXPECT_TRUE(key_f64(1e300) < key_f64(kNaN));
}

}  // namespace
