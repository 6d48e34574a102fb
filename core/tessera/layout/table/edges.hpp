// Ruling segments: built from rectangles, polylines and word alignment, then
// snapped onto shared lines and joined where collinear pieces meet.
//
// The steps over words and edges count their work on the StepPolls given
// (the finder's, for one run over a page) and, once it sees the running
// work stopped, give up with nothing: the finder's caller no longer wants
// the result. The forms without one poll their own.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/types.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout::table {

// The four sides, in the order top, bottom, left, right, as "rect_edge";
// widths and heights signed as given.
std::vector<EdgeObj> rect_to_edges(const BBox& rect);

// One edge per pair of consecutive points, stamped with `object_type` (a
// static text). A slanted piece has no orientation.
std::vector<EdgeObj> curve_to_edges(std::span<const std::pair<double, double>> points, std::string_view object_type);

// Invisible rulings from rows of words ("text" strategy): the top and bottom
// of every row of at least `word_threshold` words, across all such rows.
std::vector<EdgeObj> words_to_edges_h(std::span<const WordObj> words, std::size_t word_threshold,
                                      document::StepPolls& polls);
inline std::vector<EdgeObj> words_to_edges_h(std::span<const WordObj> words, std::size_t word_threshold) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return words_to_edges_h(words, word_threshold, polls);
}

// Invisible rulings from left-aligned, right-aligned and centred columns of
// at least `word_threshold` words, plus a closing edge at the right.
std::vector<EdgeObj> words_to_edges_v(std::span<const WordObj> words, std::size_t word_threshold,
                                      document::StepPolls& polls);
inline std::vector<EdgeObj> words_to_edges_v(std::span<const WordObj> words, std::size_t word_threshold) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return words_to_edges_v(words, word_threshold, polls);
}

// Snaps nearly collinear edges to their cluster's mean position, then joins
// collinear edges that overlap or lie within the join tolerance. The result
// holds the horizontal edges by `top`, then the vertical ones by `x0`; edges
// without orientation are dropped.
std::vector<EdgeObj> merge_edges(std::vector<EdgeObj> edges, double snap_x_tolerance, double snap_y_tolerance,
                                 double join_x_tolerance, double join_y_tolerance, document::StepPolls& polls);
inline std::vector<EdgeObj> merge_edges(std::vector<EdgeObj> edges, double snap_x_tolerance, double snap_y_tolerance,
                                        double join_x_tolerance, double join_y_tolerance) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return merge_edges(std::move(edges), snap_x_tolerance, snap_y_tolerance, join_x_tolerance, join_y_tolerance, polls);
}

}  // namespace tessera::layout::table
