// Cells from intersection points, tables from cells, and a table's rows.
//
// A cell is a rectangle whose four corners are intersection points joined
// pairwise by shared ruling edges; cells that share a corner point belong to
// one table. Points and corners compare numerically (-0 equal to +0), NaN
// equal to NaN and after every number.
//
// The steps of a table's rows and text count their work on the StepPolls
// given (the finder's, for one run over a page) and, once it sees the
// running work stopped, give up with what they have: the finder's caller
// no longer wants the result.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/intersections.hpp"
#include "tessera/layout/table/text.hpp"
#include "tessera/layout/table/types.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout::table {

// One row of a table's grid: an entry per column position, ascending, holding
// the row's cell whose x0 is exactly that position, or nothing.
struct CellGroup {
    std::vector<std::optional<BBox>> cells;
};

// A table's text: one entry per grid row, one per column position: the
// cell's text, or nothing where the row has no cell there.
using TableRows = std::vector<std::vector<std::optional<std::string>>>;

// One table found on a page: its cells in the order the grouping reached
// them (at least two).
struct Table {
    std::vector<BBox> cells;

    // The smallest box around the cells (NaN coordinates ignored).
    BBox bbox() const;
    // The cells laid out as rows from top to bottom on the table's column
    // positions (the distinct x0 values). A grid over `max_entries` entries
    // keeps its top rows.
    std::vector<CellGroup> rows(document::StepPolls& polls,
                                std::size_t max_entries = limits::kMaxTableGridEntries) const;
    std::vector<CellGroup> rows(std::size_t max_entries = limits::kMaxTableGridEntries) const {
        document::StepPolls polls(limits::kTableStepsPerPoll);
        return rows(polls, max_entries);
    }

    // The text of every cell of the grid: the characters whose centre lies
    // in the cell's box (left and top edges included, right and bottom
    // excluded), in the order of `chars`, rendered as plain or (with
    // `layout` set) layout text. A cell without characters gives "". Layout
    // padding draws on `budget`. Past `max_tests` containment tests the
    // characters lower on the page are left unassigned.
    TableRows extract(std::span<const CharObj> chars, const TextSettings& settings, const TextLookup& lookup,
                      LayoutBudget& budget, document::StepPolls& polls,
                      std::size_t max_tests = limits::kMaxCellAssignTests) const;
    TableRows extract(std::span<const CharObj> chars, const TextSettings& settings, const TextLookup& lookup,
                      LayoutBudget& budget, std::size_t max_tests = limits::kMaxCellAssignTests) const {
        document::StepPolls polls(limits::kTableStepsPerPoll);
        return extract(chars, settings, lookup, budget, polls, max_tests);
    }
    TableRows extract(std::span<const CharObj> chars, const TextSettings& settings, const TextLookup& lookup) const {
        LayoutBudget budget;
        return extract(chars, settings, lookup, budget);
    }
};

// The page's cells, in the order of their top-left points (ascending x0, then
// top); each point is the top-left corner of at most one cell, the one with
// the smallest bottom and then the smallest right side. A search over
// `max_steps` stops and returns the cells found so far.
std::vector<BBox> intersections_to_cells(const EdgeStore& store, const IntersectionMap& intersections,
                                         std::size_t max_steps = limits::kMaxCellSearchSteps);

// The groups of more than one cell linked by chains of shared corners,
// sorted top to bottom (then left to right) by each group's highest cell,
// groups with equal keys in order of discovery (lowest cell index first).
std::vector<std::vector<BBox>> cells_to_tables_graph(const std::vector<BBox>& cells);

// The tables of the page, top to bottom, without groups of one cell.
std::vector<Table> cells_to_tables(std::vector<BBox> cells);

}  // namespace tessera::layout::table
