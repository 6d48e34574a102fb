// Ruling segments: built from rectangles, polylines and word alignment, then
// snapped onto shared lines and joined where collinear pieces meet.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/layout/table/types.hpp"

namespace tessera::layout::table {

// The four sides, in the order top, bottom, left, right, as "rect_edge";
// widths and heights signed as given.
std::vector<EdgeObj> rect_to_edges(const BBox& rect);

// One edge per pair of consecutive points, stamped with `object_type` (a
// static text). A slanted piece has no orientation.
std::vector<EdgeObj> curve_to_edges(std::span<const std::pair<double, double>> points, std::string_view object_type);

// Invisible rulings from rows of words ("text" strategy): the top and bottom
// of every row of at least `word_threshold` words, across all such rows.
std::vector<EdgeObj> words_to_edges_h(std::span<const WordObj> words, std::size_t word_threshold);

// Invisible rulings from left-aligned, right-aligned and centred columns of
// at least `word_threshold` words, plus a closing edge at the right.
std::vector<EdgeObj> words_to_edges_v(std::span<const WordObj> words, std::size_t word_threshold);

// Snaps nearly collinear edges to their cluster's mean position, then joins
// collinear edges that overlap or lie within the join tolerance. The result
// holds the horizontal edges by `top`, then the vertical ones by `x0`; edges
// without orientation are dropped.
std::vector<EdgeObj> merge_edges(std::vector<EdgeObj> edges, double snap_x_tolerance, double snap_y_tolerance,
                                 double join_x_tolerance, double join_y_tolerance);

}  // namespace tessera::layout::table
