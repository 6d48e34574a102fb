// Hostile rulings: the finder's steps finish with bounded work and memory on
// pages built to blow them up, and keep what they found within the bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "table_edge_fixture.hpp"
#include "tessera/layout/table/edges.hpp"
#include "tessera/layout/table/grid.hpp"
#include "tessera/layout/table/intersections.hpp"

using namespace tessera::layout::table;
namespace limits = tessera::limits;

namespace {

using table_test::h_edge;
using table_test::v_edge;

struct Outcome {
    std::size_t merged = 0;
    std::size_t points = 0;
    std::size_t cells = 0;
    std::size_t tables = 0;
    std::size_t grid_entries = 0;
};

// The ruling steps in the order the finder runs them, default tolerances.
Outcome run(std::vector<EdgeObj> edges, double tol = 3.0) {
    Outcome o;
    std::vector<EdgeObj> merged = merge_edges(std::move(edges), tol, tol, tol, tol);
    o.merged = merged.size();
    const auto [store, map] = edges_to_intersections(merged, tol, tol);
    o.points = map.size();
    const auto cells = intersections_to_cells(store, map);
    o.cells = cells.size();
    for (const Table& t : cells_to_tables(cells)) {
        ++o.tables;
        for (const CellGroup& row : t.rows()) o.grid_entries += row.cells.size();
    }
    return o;
}

TEST(TableHostile, AHundredThousandFullPageRulings) {
    // 50,000 rulings each way, all spanning the page: 2.5 billion crossings.
    // No tolerance, so snapping and joining leave them apart.
    std::vector<EdgeObj> edges;
    const int n = 50000;
    for (int i = 0; i < n; ++i) edges.push_back(v_edge(i * 2.0, 0, n * 2.0));
    for (int j = 0; j < n; ++j) edges.push_back(h_edge(0, n * 2.0, j * 2.0));
    const Outcome o = run(std::move(edges), 0.0);
    EXPECT_EQ(o.merged, 2u * n);
    // The sweep stops at its bound on meetings, keeping whole rows from the
    // top; the cells between those rows make one table.
    EXPECT_GE(o.points, limits::kMaxTableIntersections);
    EXPECT_LE(o.points, limits::kMaxTableIntersections + n);
    EXPECT_GT(o.cells, 0u);
    EXPECT_EQ(o.tables, 1u);
    EXPECT_LE(o.grid_entries, limits::kMaxTableGridEntries);
}

TEST(TableHostile, AHundredThousandRandomRulings) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> pos(0, 800);
    std::uniform_real_distribution<double> len(0, 300);
    std::vector<EdgeObj> edges;
    for (int i = 0; i < 100000; ++i) {
        const double a = pos(rng), b = pos(rng), l = len(rng);
        edges.push_back(i % 2 ? v_edge(a, b, b + l) : h_edge(b, b + l, a));
    }
    // Unsnapped: they cross everywhere; the meetings stop at their bound.
    const Outcome apart = run(edges, 0.0);
    EXPECT_GT(apart.cells, 1000u);
    EXPECT_GE(apart.points, limits::kMaxTableIntersections);
    EXPECT_LE(apart.points, limits::kMaxTableIntersections + 50000);
    // Snapped with the default tolerance the positions chain into one line
    // per orientation, which meet once.
    const Outcome snapped = run(std::move(edges));
    EXPECT_EQ(snapped.merged, 2u);
    EXPECT_EQ(snapped.points, 1u);
}

TEST(TableHostile, HugeCoordinatesAndTinyTolerances) {
    std::vector<EdgeObj> edges;
    for (int i = 0; i < 2000; ++i) {
        const double x = (i % 3 == 0) ? i * 1e9 : (i % 3 == 1 ? -1e300 + i * 1e290 : i * 0.25);
        edges.push_back(v_edge(x, 0, 100));
        edges.push_back(h_edge(-1e308, 1e308, i * 0.05));
    }
    // A tolerance of 1e-7 asks for buckets of 1e-6 over a span of 1e300.
    const Outcome o = run(edges, 1e-7);
    EXPECT_GT(o.points, 0u);
    const auto params = bucket_params_for_edges(edges, 1e-7);
    ASSERT_TRUE(params);
    EXPECT_LE(params->bucket_count, limits::kMaxSweepBuckets);
}

TEST(TableHostile, CombStopsAtTheCellSearchBudget) {
    // A ruling with 100,000 teeth, each standing on a foot of its own, the
    // first two sharing one: every tooth top tries all the tops to its right
    // (5 billion pairs) and none closes.
    const int teeth = 100000;
    std::vector<EdgeObj> edges = {h_edge(0, teeth * 10.0, 0), h_edge(-1, 11, 10)};
    for (int i = 0; i <= teeth; ++i) {
        edges.push_back(v_edge(i * 10.0, 0, 10));
        if (i > 1) edges.push_back(h_edge(i * 10.0 - 1, i * 10.0 + 1, 10));
    }
    const auto [store, map] = edges_to_intersections(edges, 0, 0);
    EXPECT_EQ(map.size(), 2 * (static_cast<std::size_t>(teeth) + 1));
    const auto cells = intersections_to_cells(store, map);
    EXPECT_EQ(cells, (std::vector<BBox>{{0, 0, 10, 10}}));
}

TEST(TableHostile, RulingsPiledOnOneSpot) {
    // Every vertical ruling in one bucket that each query visits without
    // meeting any: the sweep's test bound cuts the work.
    std::vector<EdgeObj> edges;
    for (int i = 0; i < 50000; ++i) edges.push_back(v_edge(1000, 0, 1e6));
    for (int j = 0; j < 50000; ++j) edges.push_back(h_edge(0, 10, j * 10.0));
    SweepLimits bounds;
    bounds.max_tests = std::size_t{1} << 24;
    const auto [store, map] = edges_to_intersections(edges, 3, 3, bounds);
    EXPECT_TRUE(map.empty());
    // With a ruling that does reach them, the meetings found before the
    // bound are kept.
    edges.push_back(h_edge(0, 2000, 5));
    const auto [store2, map2] = edges_to_intersections(edges, 3, 3, bounds);
    ASSERT_EQ(map2.size(), 1u);
    EXPECT_EQ(map2.begin()->second.v.size(), 50000u);
}

TEST(TableHostile, StaircaseOfLoneWords) {
    // With a threshold of one, every word of a diagonal is a column of its own
    // that overlaps no other: condensing them compares each with all before it.
    std::vector<WordObj> words;
    for (int i = 0; i < 20000; ++i) {
        WordObj w;
        w.x0 = i * 10.0, w.x1 = w.x0 + 5, w.top = i * 10.0, w.bottom = w.top + 5;
        words.push_back(w);
    }
    const auto edges = words_to_edges_v(words, 1);
    EXPECT_GT(edges.size(), 1000u);
    EXPECT_LT(edges.size(), words.size() + 1);
    EXPECT_EQ(words_to_edges_h(words, 1).size(), 2 * words.size());
}

}  // namespace
