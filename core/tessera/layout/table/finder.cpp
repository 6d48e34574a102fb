/*
 * Builds one finder's edges and, from them, its tables, and runs a whole page from objects to cell
 * texts. get_edges gathers edges from each strategy and the explicit lines, merges them and drops
 * short ones; find_tables turns those edges into intersections, cells and tables;
 * extract_tables_from_objects then extracts each table's text. One StepPolls is passed through
 * every step of a run, so a stop seen anywhere makes the whole run return nothing.
 */
#include "tessera/layout/table/finder.hpp"

#include <string_view>
#include <variant>

#include "tessera/layout/table/clustering.hpp"
#include "tessera/layout/table/edges.hpp"
#include "tessera/layout/table/intersections.hpp"
#include "tessera/layout/table/text.hpp"

namespace tessera::layout::table {

namespace {

constexpr std::string_view kLines = "lines";
constexpr std::string_view kLinesStrict = "lines_strict";
constexpr std::string_view kText = "text";

// An edge across the whole page box at a caller's coordinate.
EdgeObj explicit_edge(double at, const BBox& page, Orientation o) {
    // A vertical edge has zero width and spans the page box from top to bottom; for example, at =
    // 100 on a page with top 0 and bottom 792 gives x0 = x1 = 100 and height 792.
    if (o == Orientation::Vertical) {
        return EdgeObj{at, at, page.top, page.bottom, 0.0, page.bottom - page.top, o, object_type::kExplicitEdge};
    }
    return EdgeObj{page.x0, page.x1, at, at, page.x1 - page.x0, 0.0, o, object_type::kExplicitEdge};
}

// Each explicit line is a bare coordinate, a ready edge, a box or a point list. Boxes and point
// lists are first broken into edges, and only the edges of orientation `o` are kept.
void append_explicit(std::vector<EdgeObj>& out, const std::vector<ExplicitLine>& lines, const BBox& page,
                     Orientation o) {
    auto keep = [&](const std::vector<EdgeObj>& edges) {
        for (const EdgeObj& e : edges) {
            if (e.orientation == o) out.push_back(e);
        }
    };
    for (const ExplicitLine& line : lines) {
        if (const double* at = std::get_if<double>(&line)) {
            out.push_back(explicit_edge(*at, page, o));
        } else if (const EdgeObj* e = std::get_if<EdgeObj>(&line)) {
            if (e->orientation == o) out.push_back(*e);
        } else if (const BBox* b = std::get_if<BBox>(&line)) {
            keep(rect_to_edges(*b));
        } else {
            keep(curve_to_edges(std::get<CurvePoints>(line), object_type::kCurveEdge));
        }
    }
}

void append_strategy(std::vector<EdgeObj>& out, std::string_view strategy, const std::vector<EdgeObj>& page_edges,
                     const std::vector<WordObj>& words, const TableSettings& s, Orientation o,
                     document::StepPolls& polls) {
    // "lines_strict" differs from "lines" only in that it admits painted lines alone; both skip
    // edges shorter than the prefilter length.
    if (strategy == kLines || strategy == kLinesStrict) {
        const bool strict = strategy == kLinesStrict;
        for (const EdgeObj& e : page_edges) {
            // On a stop the edges appended so far stay in `out`; get_edges discards them at its
            // own check.
            if (polls.stopped()) return;
            if (e.orientation != o) continue;
            if (strict && e.object_type != object_type::kLine) continue;
            const double length = o == Orientation::Vertical ? e.height : e.width;
            if (length < s.edge_min_length_prefilter) continue;  // a NaN length passes
            out.push_back(e);
        }
    } else if (strategy == kText) {
        const auto edges = o == Orientation::Vertical ? words_to_edges_v(words, s.min_words_vertical, polls)
                                                      : words_to_edges_h(words, s.min_words_horizontal, polls);
        out.insert(out.end(), edges.begin(), edges.end());
    }
}

}  // namespace

std::vector<EdgeObj> TableFinder::get_edges(document::StepPolls& polls) const {
    const TableSettings& s = settings_;
    // Words are extracted only when one of the strategies is "text", since no other path reads
    // them.
    std::vector<WordObj> words;
    if (s.vertical_strategy == kText || s.horizontal_strategy == kText) {
        words = extract_words(chars_, s.text_settings, *lookup_, polls);
    }
    std::vector<EdgeObj> all;
    append_strategy(all, s.vertical_strategy, edges_, words, s, Orientation::Vertical, polls);
    append_explicit(all, s.explicit_vertical_lines, page_bbox_, Orientation::Vertical);
    append_strategy(all, s.horizontal_strategy, edges_, words, s, Orientation::Horizontal, polls);
    append_explicit(all, s.explicit_horizontal_lines, page_bbox_, Orientation::Horizontal);
    // Any stop seen in the four appends gives no edges rather than a partial set.
    if (polls.stopped(0)) return {};

    std::vector<EdgeObj> merged = merge_edges(std::move(all), s.snap_x_tolerance, s.snap_y_tolerance,
                                              s.join_x_tolerance, s.join_y_tolerance, polls);
    // This final length filter runs after merging, so short pieces that were joined into a long
    // enough edge survive. The prefilter in append_strategy only looked at the raw edges.
    std::erase_if(merged, [&](const EdgeObj& e) {
        const double length = e.orientation == Orientation::Vertical ? e.height : e.width;
        return length < s.edge_min_length;  // a NaN length passes
    });
    return merged;
}

std::vector<Table> TableFinder::find_tables(document::StepPolls& polls) const {
    const std::vector<EdgeObj> edges = get_edges(polls);
    // Checked before intersecting, so that an empty list from a stopped run is not mistaken for a
    // page without edges.
    if (polls.stopped(0)) return {};
    const auto [store, intersections] =
        edges_to_intersections(edges, settings_.intersection_x_tolerance, settings_.intersection_y_tolerance);
    return cells_to_tables(intersections_to_cells(store, intersections));
}

std::vector<TableRows> extract_tables_from_objects(std::vector<CharObj> chars, std::vector<EdgeObj> edges,
                                                   const PageGeometry& geom, const TableSettings& settings,
                                                   const TextLookup& lookup) {
    const TableFinder finder =
        TableFinder::from_objects(geom.page_bbox, std::move(chars), std::move(edges), settings, lookup);
    // One count of steps for the whole run: a page of many small tables
    // looks at the stop as often as one of a large table.
    document::StepPolls polls(limits::kTableStepsPerPoll);
    std::vector<Table> tables = finder.find_tables(polls);
    // Tables lying wholly outside the page box, or only touching it with zero-area overlap, are
    // dropped.
    if (geom.force_crop) {
        std::erase_if(tables, [&](const Table& t) { return !bbox_overlap_strict(t.bbox(), finder.page_bbox()); });
    }
    std::vector<TableRows> result;
    result.reserve(tables.size());
    // One budget is shared by all the tables on the page.
    LayoutBudget budget;
    for (const Table& t : tables) {
        if (polls.stopped(0)) break;
        result.push_back(t.extract(finder.chars(), settings.text_settings, lookup, budget, polls));
    }
    // A stop during extraction discards the tables already extracted as well.
    if (polls.stopped(0)) return {};
    return result;
}

}  // namespace tessera::layout::table
