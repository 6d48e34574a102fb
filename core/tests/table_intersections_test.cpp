#include "tessera/layout/table/intersections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "table_edge_fixture.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout::table;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

using table_test::h_edge;
using table_test::v_edge;

// The edge ids a point's entry views.
template <class Id>
std::vector<Id> ids(std::span<const Id> view) {
    return {view.begin(), view.end()};
}

// Every reported (point x, point y, vertical index, horizontal index).
using Found = std::set<std::tuple<double, double, std::size_t, std::size_t>>;

Found found(const IntersectionMap& map) {
    Found out;
    for (const auto& [p, idx] : map) {
        EXPECT_EQ(idx.v.size(), idx.h.size());
        for (std::size_t i = 0; i < idx.v.size(); ++i) out.emplace(p.x, p.y, idx.v[i].index, idx.h[i].index);
    }
    return out;
}

// The pairs by the plain definition, tested pair by pair (finite input).
Found brute_force(const EdgeStore& s, double x_tol, double y_tol) {
    Found out;
    for (std::size_t i = 0; i < s.v.size(); ++i) {
        const EdgeObj& v = s.v[i];
        for (std::size_t j = 0; j < s.h.size(); ++j) {
            const EdgeObj& h = s.h[j];
            // Added at or before the query's y and not removed since (an edge
            // whose removal comes before its addition stays active once added).
            const double add = v.top - y_tol, remove = v.bottom + y_tol;
            const bool active = add <= h.top && !(remove >= add && remove < h.top);
            if (active && v.top <= h.top + y_tol && v.bottom >= h.top - y_tol && h.x0 - x_tol <= v.x0 &&
                v.x0 <= x_tol + h.x1) {
                out.emplace(v.x0, h.top, i, j);
            }
        }
    }
    return out;
}

TEST(TableIntersections, MeetingsWithinTolerance) {
    struct Case {
        const char* what;
        EdgeObj v, h;
        double x_tol, y_tol;
        std::optional<Point> meets;
    };
    const Case cases[] = {
        {"end on end", v_edge(100, 10, 50), h_edge(0, 100, 50), 0, 0, Point{100, 50}},
        {"y within tolerance", v_edge(100, 10, 50), h_edge(0, 100, 53), 3, 3, Point{100, 53}},
        {"y past tolerance", v_edge(100, 10, 50), h_edge(0, 100, 53.5), 3, 3, std::nullopt},
        {"x within tolerance", v_edge(103, 10, 50), h_edge(0, 100, 50), 3, 3, Point{103, 50}},
        {"x past tolerance", v_edge(103.5, 10, 50), h_edge(0, 100, 50), 3, 3, std::nullopt},
        {"NaN x tolerance", v_edge(50, 10, 50), h_edge(0, 100, 30), kNaN, 3, std::nullopt},
        {"NaN y tolerance", v_edge(50, 10, 50), h_edge(0, 100, 30), 3, kNaN, std::nullopt},
        {"negative y tolerance shrinks the range", v_edge(50, 10, 50), h_edge(0, 100, 12), 0, -3, std::nullopt},
        {"negative y tolerance inside", v_edge(50, 10, 50), h_edge(0, 100, 13), 0, -3, Point{50, 13}},
        {"short edge under negative tolerance", v_edge(50, 10, 15), h_edge(0, 100, 12.5), 0, -3, std::nullopt},
        {"NaN vertical x", v_edge(kNaN, 10, 50), h_edge(0, 100, 30), 3, 3, std::nullopt},
        {"NaN horizontal y", v_edge(50, 10, 50), h_edge(0, 100, kNaN), 3, 3, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto [store, map] = edges_to_intersections(std::vector<EdgeObj>{c.v, c.h}, c.x_tol, c.y_tol);
        ASSERT_EQ(store.v.size(), 1u) << c.what;
        if (!c.meets) {
            EXPECT_TRUE(map.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(map.size(), 1u) << c.what;
        const auto& [p, idx] = *map.begin();
        EXPECT_EQ(p.x, c.meets->x) << c.what;
        EXPECT_EQ(p.y, c.meets->y) << c.what;
        EXPECT_EQ(ids(idx.v), std::vector<VEdgeId>{VEdgeId{0}}) << c.what;
        EXPECT_EQ(ids(idx.h), std::vector<HEdgeId>{HEdgeId{0}}) << c.what;
    }
}

TEST(TableIntersections, StoreSortsAndSkipsSlantedEdges) {
    EdgeObj slanted{0, 10, 0, 10, 10, 10, std::nullopt};
    const auto [store, map] = edges_to_intersections(
        std::vector<EdgeObj>{v_edge(20, 5, 9), slanted, v_edge(kNaN, 0, 1), v_edge(10, 3, 4), v_edge(10, 1, 2)}, 3, 3);
    EXPECT_TRUE(map.empty());  // no horizontal edge
    ASSERT_EQ(store.v.size(), 4u);
    EXPECT_EQ(store.v[0].top, 1.0);
    EXPECT_EQ(store.v[1].top, 3.0);
    EXPECT_EQ(store.v[2].x0, 20.0);
    EXPECT_TRUE(std::isnan(store.v[3].x0));
    EXPECT_TRUE(store.h.empty());

    const auto [hs, none] = edges_to_intersections(std::vector<EdgeObj>{h_edge(0, 1, 7), h_edge(0, 1, 2)}, 3, 3);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(hs.h[0].top, 2.0);
}

TEST(TableIntersections, OnePointForTwoHorizontalEdgesAtOneY) {
    const auto [store, map] =
        edges_to_intersections(std::vector<EdgeObj>{h_edge(0, 50, 20), v_edge(30, 0, 40), h_edge(20, 80, 20)}, 0, 0);
    ASSERT_EQ(map.size(), 1u);
    const IntersectionIdx& idx = map.begin()->second;
    EXPECT_EQ(ids(idx.v), (std::vector<VEdgeId>{VEdgeId{0}, VEdgeId{0}}));
    EXPECT_EQ(ids(idx.h), (std::vector<HEdgeId>{HEdgeId{0}, HEdgeId{1}}));
}

TEST(TableIntersections, BucketGrid) {
    const std::vector<EdgeObj> one_x = {v_edge(100, 0, 1), v_edge(100, 5, 9)};
    auto p = bucket_params_for_edges(one_x, 3);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->min_x, 97.0);
    EXPECT_EQ(p->bucket_width, 6.0);
    EXPECT_EQ(p->bucket_count, 2u);

    EXPECT_FALSE(bucket_params_for_edges({}, 3));
    EXPECT_FALSE(bucket_params_for_edges(std::vector<EdgeObj>{v_edge(kInf, 0, 1)}, 3));
    EXPECT_FALSE(bucket_params_for_edges(std::vector<EdgeObj>{v_edge(1, 0, 1)}, kInf));  // infinite width
    // NaN coordinates are left out of the extremes.
    p = bucket_params_for_edges(std::vector<EdgeObj>{v_edge(kNaN, 0, 1), v_edge(0, 0, 1), v_edge(60, 0, 1)}, 0);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->bucket_width, 20.0);  // span 60 over three edges
    EXPECT_EQ(p->bucket_count, 4u);

    // Rulings at 0 and 1e9 would ask for 10^8 buckets; the grid is widened.
    p = bucket_params_for_edges(std::vector<EdgeObj>{v_edge(0, 0, 1), v_edge(1e9, 0, 1)}, 3);
    ASSERT_TRUE(p);
    EXPECT_LE(p->bucket_count, tessera::limits::kMaxSweepBuckets);
    EXPECT_GT(p->bucket_width, 6.0);
    // Finite extremes whose distance overflows share one bucket.
    for (double tol : {3.0, 0.0}) {
        p = bucket_params_for_edges(std::vector<EdgeObj>{v_edge(-1.5e308, 0, 1), v_edge(1.5e308, 0, 1)}, tol);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->bucket_count, 1u);
    }

    const BucketParams grid{0.0, 10.0, 5};
    EXPECT_EQ(bucket_index(-5, grid), 0u);
    EXPECT_EQ(bucket_index(kNaN, grid), 0u);
    EXPECT_EQ(bucket_index(25, grid), 2u);
    EXPECT_EQ(bucket_index(1e6, grid), 4u);
    EXPECT_EQ(bucket_index(kInf, grid), 4u);  // past the right end, not bucket 0
}

// Random rulings, from page-sized to far-flung coordinates and tiny
// tolerances: the sweep finds exactly the pairs of the plain definition, and
// a grid squeezed to a few buckets finds the same.
TEST(TableIntersections, SweepMatchesThePlainDefinition) {
    std::mt19937_64 rng(7);
    const double scales[] = {600.0, 1e9, 1e300};
    const double tolerances[] = {0.0, 1e-7, 3.0, -1.0};
    for (double scale : scales) {
        for (double tol : tolerances) {
            std::uniform_real_distribution<double> coord(-scale, scale);
            std::uniform_int_distribution<int> snap(0, 20);
            // Coordinates drawn from a small set as well, so that many meet.
            auto pick = [&] { return snap(rng) < 10 ? std::round(coord(rng) / scale * 10) * scale / 10 : coord(rng); };
            std::vector<EdgeObj> edges;
            for (int i = 0; i < 120; ++i) {
                double a = pick(), b = pick(), c = pick();
                if (b > c) std::swap(b, c);
                edges.push_back(i % 2 ? v_edge(a, b, c) : h_edge(b, c, a));
            }
            const auto [store, map] = edges_to_intersections(edges, tol, tol);
            const Found expected = brute_force(store, tol, tol);
            EXPECT_EQ(found(map), expected) << "scale " << scale << " tol " << tol;
            SweepLimits few;
            few.max_buckets = 3;
            const auto [store3, map3] = edges_to_intersections(edges, tol, tol, few);
            EXPECT_EQ(found(map3), expected) << "scale " << scale << " tol " << tol << " with 3 buckets";
            if (scale == 600.0 && tol == 3.0) {
                EXPECT_GT(expected.size(), 100u);  // the case meets often enough to mean something
            }
        }
    }
}

TEST(TableIntersections, AQueryEndPastTheGridReachesTheLastBucket) {
    // The horizontal edge's right end lies so far right that its bucket
    // quotient overflows; it still meets the rightmost vertical edge.
    const double left = -1e308;
    const std::vector<EdgeObj> edges = {v_edge(left, 0, 10), v_edge(left + 1e300, 0, 10),
                                        h_edge(left + 5e299, 1e308, 5)};
    const auto [store, map] = edges_to_intersections(edges, 3, 3);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->first.x, left + 1e300);
}

TEST(TableIntersections, PairBudgetKeepsTheTopOfThePage) {
    std::vector<EdgeObj> edges;
    for (int i = 0; i < 10; ++i) edges.push_back(v_edge(i * 10.0, 0, 100));
    for (int j = 0; j < 10; ++j) edges.push_back(h_edge(0, 90, j * 10.0));
    SweepLimits bounds;
    bounds.max_pairs = 25;
    const auto [store, map] = edges_to_intersections(edges, 0, 0, bounds);
    // Whole rows of ten until the budget is reached: rows at y 0, 10, 20.
    EXPECT_EQ(map.size(), 30u);
    for (const auto& entry : map) EXPECT_LE(entry.first.y, 20.0);
    bounds.max_pairs = 1000;
    EXPECT_EQ(edges_to_intersections(edges, 0, 0, bounds).second.size(), 100u);
}

TEST(TableIntersections, NegativeZeroMeetsPositiveZeroAtOnePoint) {
    const auto [store, map] =
        edges_to_intersections(std::vector<EdgeObj>{v_edge(-0.0, 0, 10), v_edge(0.0, 0, 10), h_edge(-5, 5, 5)}, 0, 0);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second.v.size(), 2u);
}

}  // namespace
