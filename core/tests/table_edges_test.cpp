#include "tessera/layout/table/edges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "table_edge_fixture.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout::table;

namespace {

constexpr auto H = Orientation::Horizontal;
constexpr auto V = Orientation::Vertical;

using table_test::h_edge;
using table_test::v_edge;

WordObj word(double x0, double top, double x1, double bottom) {
    WordObj w;
    w.x0 = x0, w.top = top, w.x1 = x1, w.bottom = bottom;
    w.width = x1 - x0, w.height = bottom - top;
    return w;
}

// (x0, x1, top, bottom, width, height) of each edge, to compare whole lists.
using Shape = std::array<double, 6>;
std::vector<Shape> shapes(const std::vector<EdgeObj>& edges) {
    std::vector<Shape> out;
    for (const EdgeObj& e : edges) out.push_back({e.x0, e.x1, e.top, e.bottom, e.width, e.height});
    return out;
}

TEST(TableEdges, RectSidesInOrder) {
    const auto edges = rect_to_edges(BBox{0, 0, 10, 5});
    EXPECT_EQ(
        shapes(edges),
        (std::vector<Shape>{{0, 10, 0, 0, 10, 0}, {0, 10, 5, 5, 10, 0}, {0, 0, 0, 5, 0, 5}, {10, 10, 0, 5, 0, 5}}));
    const Orientation expected[] = {H, H, V, V};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(edges[i].orientation, expected[i]);
        EXPECT_EQ(edges[i].object_type, "rect_edge");
    }
    // Reversed corners give signed, not absolute, extents.
    const auto reversed = rect_to_edges(BBox{10, 5, 0, 0});
    EXPECT_EQ(reversed[0].width, -10.0);
    EXPECT_EQ(reversed[2].height, -5.0);
}

TEST(TableEdges, CurvePieces) {
    using Pts = std::vector<std::pair<double, double>>;
    EXPECT_TRUE(curve_to_edges(Pts{}, "curve_edge").empty());
    EXPECT_TRUE(curve_to_edges(Pts{{1, 1}}, "curve_edge").empty());

    const auto same = curve_to_edges(Pts{{3, 4}, {3, 4}}, "curve_edge");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].orientation, V);  // both differences tiny: vertical wins
    EXPECT_EQ(same[0].width, 0.0);

    const auto pieces = curve_to_edges(Pts{{10, 0}, {0, 0}, {0, 8}, {5, 13}, {kNaN, 13}}, "curve_edge");
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(shapes(pieces)[0], (Shape{0, 10, 0, 0, 10, 0}));
    EXPECT_EQ(pieces[0].orientation, H);
    EXPECT_EQ(pieces[1].orientation, V);
    EXPECT_EQ(pieces[2].orientation, std::nullopt);  // slanted
    EXPECT_EQ(shapes(pieces)[2], (Shape{0, 5, 8, 13, 5, 5}));
    // A NaN x difference fails the vertical test; the equal ys make it horizontal.
    EXPECT_EQ(pieces[3].orientation, H);
    EXPECT_EQ(pieces[3].x0, 5.0);
    for (const auto& e : pieces) EXPECT_EQ(e.object_type, "curve_edge");

    // Differences at 2^-52 are not below the limit.
    const double eps = std::ldexp(1.0, -52);
    EXPECT_EQ(curve_to_edges(Pts{{1, 0}, {1 + eps, 5}}, "x")[0].orientation, std::nullopt);
}

TEST(TableEdges, WordRows) {
    EXPECT_TRUE(words_to_edges_h({}, 1).empty());
    const std::vector<WordObj> words = {word(10, 100, 40, 110), word(50, 100.5, 90, 110), word(20, 200, 30, 210)};
    // Threshold 2: only the first row (tops 100 and 100.5 cluster) qualifies.
    const auto edges = words_to_edges_h(words, 2);
    EXPECT_EQ(shapes(edges), (std::vector<Shape>{{10, 90, 100, 100, 80, 0}, {10, 90, 110, 110, 80, 0}}));
    EXPECT_EQ(edges[0].object_type, "word_edge");
    // Threshold 0: every row, all spanning the widest extent.
    const auto all = words_to_edges_h(words, 0);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(shapes(all)[2], (Shape{10, 90, 200, 200, 80, 0}));
}

TEST(TableEdges, WordColumns) {
    // One word: left, right and centre clusters all have its box; the left one
    // is kept and the others overlap it.
    const auto single = words_to_edges_v(std::vector<WordObj>{word(10, 5, 30, 15)}, 1);
    EXPECT_EQ(shapes(single), (std::vector<Shape>{{10, 10, 5, 15, 0, 10}, {30, 30, 5, 15, 0, 10}}));
    EXPECT_TRUE(words_to_edges_v(std::vector<WordObj>{word(10, 5, 30, 15)}, 3).empty());

    // Two left-aligned columns of three words each; the second column's words
    // reach further down.
    std::vector<WordObj> words;
    for (int row = 0; row < 3; ++row) {
        words.push_back(word(100, 10 + 20 * row, 120 + row, 20 + 20 * row));
        words.push_back(word(10, 15 + 20 * row, 40 + 5 * row, 25 + 20 * row));
    }
    const auto edges = words_to_edges_v(words, 3);
    EXPECT_EQ(shapes(edges),
              (std::vector<Shape>{{10, 10, 10, 65, 0, 55}, {100, 100, 10, 65, 0, 55}, {122, 122, 10, 65, 0, 55}}));
}

TEST(TableEdges, JoinWithoutSnapping) {
    struct Case {
        const char* what;
        std::vector<EdgeObj> in;
        double join;
        std::vector<Shape> out;
    };
    const Case cases[] = {
        {"touching pieces join", {h_edge(10, 20, 50), h_edge(0, 10, 50)}, 0.0, {{0, 20, 50, 50, 20, 0}}},
        {"a gap stays apart",
         {h_edge(0, 10, 50), h_edge(10.5, 20, 50)},
         0.0,
         {{0, 10, 50, 50, 10, 0}, {10.5, 20, 50, 50, 9.5, 0}}},
        {"within the join tolerance", {h_edge(0, 10, 50), h_edge(13, 20, 50)}, 3.0, {{0, 20, 50, 50, 20, 0}}},
        {"past the join tolerance",
         {h_edge(0, 10, 50), h_edge(13.5, 20, 50)},
         3.0,
         {{0, 10, 50, 50, 10, 0}, {13.5, 20, 50, 50, 6.5, 0}}},
        {"an inner piece disappears", {h_edge(0, 30, 5), h_edge(10, 20, 5)}, 0.0, {{0, 30, 5, 5, 30, 0}}},
        {"other lines stay apart",
         {h_edge(0, 10, 5), h_edge(0, 10, 6)},
         3.0,
         {{0, 10, 5, 5, 10, 0}, {0, 10, 6, 6, 10, 0}}},
        {"vertical pieces join along y", {v_edge(7, 12, 20), v_edge(7, 0, 10)}, 3.0, {{7, 7, 0, 20, 0, 20}}},
        {"horizontal lines first, then vertical, each by position",
         {v_edge(9, 0, 1), h_edge(0, 1, 8), v_edge(-3, 0, 1), h_edge(0, 1, 2)},
         0.0,
         {{0, 1, 2, 2, 1, 0}, {0, 1, 8, 8, 1, 0}, {-3, -3, 0, 1, 0, 1}, {9, 9, 0, 1, 0, 1}}},
    };
    for (const Case& c : cases) EXPECT_EQ(shapes(merge_edges(c.in, 0, 0, c.join, c.join)), c.out) << c.what;
}

TEST(TableEdges, JoinedEdgeKeepsItsFirstPiecesFields) {
    auto first = h_edge(0, 10, 50, object_type::kRectEdge);
    auto second = h_edge(5, 20, 50, object_type::kLine);
    const auto out = merge_edges({second, first}, 0, 0, 0, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].object_type, "rect_edge");
    EXPECT_EQ(out[0].x1, 20.0);
}

TEST(TableEdges, SnapMovesClustersToTheirMean) {
    // 10.0 and 10.5 snap to 10.25 and, now collinear, join along y.
    const auto out = merge_edges({v_edge(10.0, 0, 10), v_edge(10.5, 12, 30)}, 3, 3, 3, 3);
    EXPECT_EQ(shapes(out), (std::vector<Shape>{{10.25, 10.25, 0, 30, 0, 30}}));
    // Snapping shifts top and bottom of horizontal edges but leaves height.
    auto h = h_edge(0, 10, 4);
    h.bottom = 6, h.height = 2;
    const auto snapped = merge_edges({h, h_edge(20, 30, 5)}, 3, 3, 0, 0);
    ASSERT_EQ(snapped.size(), 2u);
    EXPECT_EQ(snapped[0].top, 4.5);
    EXPECT_EQ(snapped[0].bottom, 6.5);
    EXPECT_EQ(snapped[0].height, 2.0);
    // Snapping only along y leaves the vertical edges where they were.
    const auto y_only = merge_edges({v_edge(10.0, 0, 1), v_edge(10.5, 0, 1)}, 0, 3, 0, 0);
    EXPECT_EQ(y_only.size(), 2u);
}

TEST(TableEdges, MergeDropsSlantedAndPlacesNaNLast) {
    EdgeObj slanted = curve_to_edges(std::vector<std::pair<double, double>>{{0, 0}, {10, 10}}, "curve_edge")[0];
    EXPECT_EQ(slanted.width, 10.0);
    EXPECT_EQ(slanted.height, 10.0);
    for (double tol : {0.0, 3.0}) EXPECT_TRUE(merge_edges({slanted}, tol, tol, tol, tol).empty());

    // A NaN line position sorts after every number; a NaN start never joins.
    const auto out =
        merge_edges({h_edge(0, 10, kNaN), h_edge(0, 10, 3), h_edge(kNaN, 4, 3), h_edge(10, 20, 3)}, 0, 0, 1, 1);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].x0, 0.0);
    EXPECT_EQ(out[0].x1, 20.0);
    EXPECT_TRUE(std::isnan(out[1].x0));
    EXPECT_TRUE(std::isnan(out[2].top));
}

}  // namespace
