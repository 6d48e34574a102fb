// Placing a page's objects in the table finder's top-left page space, and
// the rule that skips pages without rulings.
//
// A box (x0, y0, x1, y1) in PDF user space (y upwards) over the media box
// (mx0, my0, mx1, my1) of height H = my1 - my0 becomes x0 + mx0,
// top = my0 + (H - y1), x1 + mx0, bottom = my0 + (H - y0); corners are not
// reordered.
#pragma once

#include <array>
#include <utility>

#include "tessera/layout/table/types.hpp"

namespace tessera::layout::table {

double page_height(const PageGeometry& geom);
// The media box's origin (mx0, my0).
std::pair<double, double> mb_offsets(const PageGeometry& geom);
BBox to_top_left_bbox(const PageGeometry& geom, double x0, double y0, double x1, double y1);
std::pair<double, double> to_top_left_point(const PageGeometry& geom, double x, double y);

// Every component of `a` within (strictly) 1e-6 of the same component of
// `b`; false with a NaN.
bool rects_equal(const std::array<double, 4>& a, const std::array<double, 4>& b);

// Either strategy is exactly "text".
bool uses_text_strategy(const TableSettings& settings);

// A page with rulings is never skipped; one without is skipped under
// `Always`, never under `Never`, and under `Auto` unless a strategy reads
// text.
bool should_skip_tables(bool has_edges, const TableSettings& settings);

}  // namespace tessera::layout::table
