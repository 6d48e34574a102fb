#include "tessera/layout/table/grid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "table_edge_fixture.hpp"
#include "tessera/layout/table/edges.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout::table;

namespace {

using table_test::h_edge;
using table_test::v_edge;

std::vector<BBox> cells_of(const std::vector<EdgeObj>& edges, double tol = 0.0) {
    const auto [store, map] = edges_to_intersections(edges, tol, tol);
    return intersections_to_cells(store, map);
}

// Vertical edges at `xs` spanning ys.front()..ys.back(), horizontal ones at
// `ys` spanning xs.front()..xs.back().
std::vector<EdgeObj> full_grid(const std::vector<double>& xs, const std::vector<double>& ys) {
    std::vector<EdgeObj> edges;
    for (double x : xs) edges.push_back(v_edge(x, ys.front(), ys.back()));
    for (double y : ys) edges.push_back(h_edge(xs.front(), xs.back(), y));
    return edges;
}

using Boxes = std::vector<BBox>;

TEST(TableGrid, CellsOnlyWhereFourCornersExist) {
    struct Case {
        const char* what;
        std::vector<EdgeObj> edges;
        Boxes cells;
    };
    auto partial = full_grid({0, 10, 20}, {0, 5, 10});
    partial[4] = h_edge(0, 10, 5);  // the middle horizontal stops at x 10
    auto open_corner = full_grid({0, 10}, {0, 10});
    open_corner[1] = v_edge(10, 0, 6);  // the right side stops short of the bottom
    const Case cases[] = {
        {"no edges", {}, {}},
        {"a single crossing", {v_edge(5, 0, 10), h_edge(0, 10, 5)}, {}},
        {"full 2x2 grid",
         full_grid({0, 10, 20}, {0, 5, 10}),
         {{0, 0, 10, 5}, {0, 5, 10, 10}, {10, 0, 20, 5}, {10, 5, 20, 10}}},
        {"a missing crossing spans two rows", partial, {{0, 0, 10, 5}, {0, 5, 10, 10}, {10, 0, 20, 10}}},
        {"one rectangle", rect_to_edges(BBox{1, 2, 3, 4}), {{1, 2, 3, 4}}},
        {"three corners only", open_corner, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(cells_of(c.edges), c.cells) << c.what;
}

TEST(TableGrid, SmallestCellPerTopLeftCorner) {
    // Horizontal edges at 0, 4 and 10 and verticals at 0, 3, 10: the corner
    // (0, 0) could close at several places and takes the smallest bottom,
    // then the smallest right side.
    const Boxes cells = cells_of(full_grid({0, 3, 10}, {0, 4, 10}));
    ASSERT_FALSE(cells.empty());
    EXPECT_EQ(cells[0], (BBox{0, 0, 3, 4}));
    EXPECT_EQ(cells.size(), 4u);
}

TEST(TableGrid, TablesFromSharedCorners) {
    const Boxes grid = {{0, 0, 10, 5}, {0, 5, 10, 10}, {10, 0, 20, 5}, {10, 5, 20, 10}};
    auto tables = cells_to_tables(grid);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0].cells, grid);
    EXPECT_EQ(tables[0].bbox(), (BBox{0, 0, 20, 10}));

    EXPECT_TRUE(cells_to_tables({}).empty());
    EXPECT_TRUE(cells_to_tables({{0, 0, 1, 1}}).empty());  // one cell is no table
    // Diagonal neighbours share one corner point: one table.
    EXPECT_EQ(cells_to_tables({{0, 0, 1, 1}, {1, 1, 2, 2}}).size(), 1u);
    // Close but without a common corner: two groups of one, no table.
    EXPECT_TRUE(cells_to_tables({{0, 0, 1, 1}, {1.01, 0, 2, 1}}).empty());
    // -0 and +0 corners are one corner.
    EXPECT_EQ(cells_to_tables({{-0.0, 0, 1, 1}, {-1, 0, 0.0, 1}}).size(), 1u);
}

TEST(TableGrid, TablesTopToBottomThenLeftToRight) {
    const Boxes right_high = {{100, 0, 110, 5}, {100, 5, 110, 10}};
    const Boxes left_low = {{0, 2, 10, 5}, {0, 5, 10, 10}};
    const Boxes level_left = {{50, 0, 60, 5}, {50, 5, 60, 10}};
    Boxes cells;
    for (const Boxes* t : {&left_low, &right_high, &level_left}) cells.insert(cells.end(), t->begin(), t->end());
    const auto tables = cells_to_tables(cells);
    ASSERT_EQ(tables.size(), 3u);
    EXPECT_EQ(tables[0].cells, level_left);
    EXPECT_EQ(tables[1].cells, right_high);
    EXPECT_EQ(tables[2].cells, left_low);
}

TEST(TableGrid, NestedAndAdjacentRulings) {
    // A ruled 2x2 table with a small ruled box inside its first cell: the
    // inner box's corners are crossings of its own edges only, so it forms
    // cells of its own that share no corner with the outer grid.
    auto edges = full_grid({0, 50, 100}, {0, 50, 100});
    for (const auto& e : rect_to_edges(BBox{10, 10, 20, 20})) edges.push_back(e);
    for (const auto& e : rect_to_edges(BBox{20, 10, 30, 20})) edges.push_back(e);
    auto tables = cells_to_tables(cells_of(edges));
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].bbox(), (BBox{0, 0, 100, 100}));
    EXPECT_EQ(tables[0].cells.size(), 4u);
    EXPECT_EQ(tables[1].cells, (Boxes{{10, 10, 20, 20}, {20, 10, 30, 20}}));

    // Two grids side by side sharing their border line are one table.
    auto two = full_grid({0, 10, 20}, {0, 10});
    for (const auto& e : full_grid({20, 30}, {0, 10})) two.push_back(e);
    EXPECT_EQ(cells_to_tables(cells_of(two)).size(), 1u);
}

TEST(TableGrid, RepeatedRunsGiveTheSameResult) {
    const auto edges = full_grid({0, 7, 13, 40, 41}, {0, 2, 9, 30});
    const Boxes first = cells_of(edges);
    EXPECT_EQ(first.size(), 12u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(cells_of(edges), first);
}

// Teeth hanging from one long ruling, each standing on a short ruling of its
// own: every tooth top has a corner below it and all the later tops to its
// right, and none of those closes (the feet share no ruling), so the search
// tries every pair. Only the first two and the last two teeth share a foot.
std::vector<EdgeObj> comb(int teeth) {
    std::vector<EdgeObj> edges = {h_edge(0, teeth * 10.0, 0), h_edge(-1, 11, 10),
                                  h_edge(teeth * 10.0 - 11, teeth * 10.0 + 1, 10)};
    for (int i = 0; i <= teeth; ++i) {
        edges.push_back(v_edge(i * 10.0, 0, 10));
        if (i > 1 && i < teeth - 1) edges.push_back(h_edge(i * 10.0 - 1, i * 10.0 + 1, 10));
    }
    return edges;
}

TEST(TableGrid, CellSearchBudgetKeepsCellsFoundSoFar) {
    const auto [store, map] = edges_to_intersections(comb(100), 0, 0);
    const BBox first{0, 0, 10, 10}, last{990, 0, 1000, 10};
    EXPECT_EQ(intersections_to_cells(store, map), (Boxes{first, last}));
    // Past the budget the search stops but keeps the cells found before.
    EXPECT_EQ(intersections_to_cells(store, map, 1000), (Boxes{first}));
    EXPECT_TRUE(intersections_to_cells(store, map, 0).empty());
}

TEST(TableGrid, RowsAndColumns) {
    const BBox A{0, 0, 10, 10}, B{10, 0, 20, 10}, E{0, 0, 20, 10}, F{10, 0, 20, 10}, G{0, 10, 10, 20},
        H{10, 10, 20, 20};
    using Row = std::vector<std::optional<BBox>>;
    struct Case {
        const char* what;
        Boxes cells;
        std::vector<Row> rows;
    };
    const Case cases[] = {
        {"no cells", {}, {}},
        {"one cell", {A}, {{A}}},
        {"2x2 in any order", {H, A, G, B}, {{A, B}, {G, H}}},
        {"spanning cell", {E, G, H}, {{E, std::nullopt}, {G, H}}},
        {"missing first column", {H, F, G}, {{std::nullopt, F}, {G, H}}},
        {"tops 1.4e-14 apart are two rows",
         {{0, 100.0, 5, 1}, {5, 100.00000000000001, 9, 1}},
         {{BBox{0, 100.0, 5, 1}, std::nullopt}, {std::nullopt, BBox{5, 100.00000000000001, 9, 1}}}},
        {"a chain of tops within 2^-52 is one row",
         {{0, 0.0, 1, 1}, {1, 1.5e-16, 2, 1}, {2, 3.0e-16, 3, 1}},
         {{BBox{0, 0.0, 1, 1}, BBox{1, 1.5e-16, 2, 1}, BBox{2, 3.0e-16, 3, 1}}}},
        {"close left edges are two columns",
         {{5.0, 0, 9, 1}, {5.000000001, 1, 9, 2}},
         {{BBox{5.0, 0, 9, 1}, std::nullopt}, {std::nullopt, BBox{5.000000001, 1, 9, 2}}}},
        {"same left edge in one row: the later wins", {{0, 0, 5, 1}, {0, 0, 7, 1}}, {{BBox{0, 0, 7, 1}}}},
        {"-0 and +0 are one column", {{-0.0, 0, 5, 1}, {0.0, 1, 5, 2}}, {{BBox{-0.0, 0, 5, 1}}, {BBox{0.0, 1, 5, 2}}}},
    };
    for (const Case& c : cases) {
        std::vector<Row> rows;
        for (const CellGroup& g : Table{c.cells}.rows()) rows.push_back(g.cells);
        EXPECT_EQ(rows, c.rows) << c.what;
    }
}

TEST(TableGrid, RowsWithNaNAndAGridBound) {
    // A cell with a NaN left edge gets a column of its own that nothing fills.
    const auto rows = Table{{{kNaN, 0, 5, 1}, {0, 0, 5, 1}}}.rows();
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].cells.size(), 2u);
    EXPECT_TRUE(rows[0].cells[0].has_value());
    EXPECT_FALSE(rows[0].cells[1].has_value());

    // A staircase of n cells lays out n * n entries; the bound keeps the top rows.
    Boxes stairs;
    for (int i = 0; i < 10; ++i) stairs.push_back({double(i), double(i), i + 1.0, i + 1.0});
    EXPECT_EQ(Table{stairs}.rows().size(), 10u);
    const auto cut = Table{stairs}.rows(35);
    ASSERT_EQ(cut.size(), 3u);
    EXPECT_EQ(cut[2].cells[2], stairs[2]);
}

TEST(TableGrid, NaNCoordinatesFindNothingAndDoNotCrash) {
    auto edges = full_grid({0, 10, 20}, {0, 5, 10});
    edges.push_back(v_edge(kNaN, 0, 10));
    edges.push_back(h_edge(kNaN, 20, 5));
    edges.push_back(h_edge(0, 20, kNaN));
    edges.push_back(v_edge(5, kNaN, 10));
    const Boxes cells = cells_of(edges, 3.0);
    EXPECT_EQ(cells, (Boxes{{0, 0, 10, 5}, {0, 5, 10, 10}, {10, 0, 20, 5}, {10, 5, 20, 10}}));
    // A NaN corner never is the group's key while a number is there: the
    // group with a cell at top 1 follows the one whose highest top is 0.
    const auto tables = cells_to_tables({{kNaN, kNaN, 1, 1}, {1, 1, 2, 2}, {5, 0, 6, 0.5}, {6, 0.5, 7, 1}});
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0].cells[0].x0, 5.0);
    EXPECT_TRUE(std::isnan(tables[1].cells[0].x0));
    EXPECT_EQ(tables[1].bbox(), (BBox{1, 1, 2, 2}));
}

}  // namespace
