/*
 * Maps PDF user-space boxes and points into the finder's top-left page space, compares rectangles
 * with a tolerance, and decides whether table finding is skipped.
 */
#include "tessera/layout/table/geometry.hpp"

#include <cmath>

namespace tessera::layout::table {

double page_height(const PageGeometry& geom) { return geom.mediabox[3] - geom.mediabox[1]; }

std::pair<double, double> mb_offsets(const PageGeometry& geom) { return {geom.mediabox[0], geom.mediabox[1]}; }

BBox to_top_left_bbox(const PageGeometry& geom, double x0, double y0, double x1, double y1) {
    const double h = page_height(geom);
    const auto [mx0, my0] = mb_offsets(geom);
    // H - y first, then the offset, as the coordinates were specified.
    return BBox{x0 + mx0, my0 + (h - y1), x1 + mx0, my0 + (h - y0)};
}

std::pair<double, double> to_top_left_point(const PageGeometry& geom, double x, double y) {
    const auto [mx0, my0] = mb_offsets(geom);
    return {x + mx0, my0 + (page_height(geom) - y)};
}

bool rects_equal(const std::array<double, 4>& a, const std::array<double, 4>& b) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (!(std::fabs(a[i] - b[i]) < 1e-6)) return false;
    }
    return true;
}

bool uses_text_strategy(const TableSettings& settings) {
    return settings.vertical_strategy == "text" || settings.horizontal_strategy == "text";
}

bool should_skip_tables(bool has_edges, const TableSettings& settings) {
    if (has_edges) return false;
    switch (settings.probe_policy) {
        case TableProbePolicy::Always: return true;
        case TableProbePolicy::Never: return false;
        case TableProbePolicy::Auto: break;
    }
    // Under Auto, a page without rulings is probed only when a strategy can find edges from words.
    return !uses_text_strategy(settings);
}

}  // namespace tessera::layout::table
