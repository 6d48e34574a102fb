/*
 * Turns rectangles, curve paths and aligned words into ruling edges, and merges edges by snapping
 * near-equal positions together and joining collinear pieces. rect_to_edges and curve_to_edges
 * build edges straight from geometry. words_to_edges_h and words_to_edges_v infer rulings by
 * clustering word coordinates. merge_edges first snaps through snap_edges and snap_axis, then
 * groups edges by orientation and position and hands each group to join_edge_group. One StepPolls
 * is threaded through every nested clustering and sorting call; once it reports a stop, a step
 * returns an empty result, or in merge_edges the edges joined so far.
 */
#include "tessera/layout/table/edges.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/clustering.hpp"
#include "tessera/layout/table/polled_sort.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout::table {

using utils::max2;
using utils::min2;

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52

// Zero height, and a width of x1 - x0 as given; the ends are not reordered.
EdgeObj horizontal(std::string_view type, double x0, double x1, double y) {
    return EdgeObj{x0, x1, y, y, x1 - x0, 0.0, Orientation::Horizontal, type};
}

// The vertical counterpart: zero width, and a height of bottom - top as given.
EdgeObj vertical(std::string_view type, double x, double top, double bottom) {
    return EdgeObj{x, x, top, bottom, 0.0, bottom - top, Orientation::Vertical, type};
}

// Word indices grouped by the cluster of `key` (tolerance 1, cluster order).
template <class Key>
std::vector<std::vector<std::size_t>> cluster_words(std::span<const WordObj> words, Key&& key,
                                                    document::StepPolls& polls) {
    // Clusters indices instead of copies of words, so each group refers back into `words` and the
    // key is read through the index.
    std::vector<std::size_t> ids(words.size());
    std::iota(ids.begin(), ids.end(), std::size_t{0});
    return cluster_objects<std::size_t>(ids, [&](std::size_t i) { return key(words[i]); }, 1.0, false, polls);
}

BBox word_box(std::span<const WordObj> words, const std::vector<std::size_t>& ids) {
    return bbox_fold(ids, [&](std::size_t i) -> const WordObj& { return words[i]; });
}

// Dereferences the orientation, so only edges that have one may be passed; merge_edges filters out
// the others first.
double edge_position(const EdgeObj& e) { return *e.orientation == Orientation::Vertical ? e.x0 : e.top; }

// Moves every edge of each cluster onto the cluster's mean `coord`.
void snap_axis(std::vector<EdgeObj>& edges, double tolerance, double EdgeObj::* coord, double EdgeObj::* other,
               document::StepPolls& polls) {
    std::vector<std::vector<EdgeObj>> clusters =
        cluster_objects<EdgeObj>(edges, [&](const EdgeObj& e) { return e.*coord; }, tolerance, false, polls);
    // The edges are rebuilt cluster by cluster, so they come back in cluster order; on a stop
    // midway, only the clusters already done remain.
    edges.clear();
    for (auto& cluster : clusters) {
        if (polls.stopped(cluster.size())) return;
        double sum = 0.0;
        for (const EdgeObj& e : cluster) sum += e.*coord;
        const double avg = sum / static_cast<double>(cluster.size());
        for (EdgeObj& e : cluster) {
            const double d = avg - e.*coord;
            // Both coordinates shift by the same d, so the edge moves without changing its extent:
            // verticals at x 10, 10.5 and 11 with tolerance 1 chain into one cluster with mean
            // 10.5, and each moves to 10.5.
            e.*coord = e.*coord + d;
            e.*other = e.*other + d;
            edges.push_back(e);
        }
    }
}

std::vector<EdgeObj> snap_edges(std::vector<EdgeObj> edges, double x_tolerance, double y_tolerance,
                                document::StepPolls& polls) {
    std::vector<EdgeObj> v_edges, h_edges;
    // Edges without an orientation fall into neither list and are dropped from the result.
    for (EdgeObj& e : edges) {
        if (e.orientation == Orientation::Vertical) v_edges.push_back(e);
        else if (e.orientation == Orientation::Horizontal) h_edges.push_back(e);
    }
    if (polls.stopped(edges.size())) return {};
    // Only verticals snap on x and only horizontals on y; a tolerance of 0 leaves that list as it
    // is.
    if (x_tolerance > 0.0) snap_axis(v_edges, x_tolerance, &EdgeObj::x0, &EdgeObj::x1, polls);
    if (y_tolerance > 0.0) snap_axis(h_edges, y_tolerance, &EdgeObj::top, &EdgeObj::bottom, polls);
    // The result holds the vertical edges first, then the horizontal ones.
    v_edges.insert(v_edges.end(), h_edges.begin(), h_edges.end());
    return v_edges;
}

// Joins one group of edges on one line (same orientation and position).
void join_edge_group(std::vector<EdgeObj> group, Orientation orientation, double tolerance, std::vector<EdgeObj>& out,
                     document::StepPolls& polls) {
    const bool is_vertical = orientation == Orientation::Vertical;
    // Pointers to the members along the line's run, so one loop serves both orientations.
    double EdgeObj::* start = is_vertical ? &EdgeObj::top : &EdgeObj::x0;
    double EdgeObj::* end = is_vertical ? &EdgeObj::bottom : &EdgeObj::x1;
    double EdgeObj::* length = is_vertical ? &EdgeObj::height : &EdgeObj::width;
    polled_stable_sort(
        group.begin(), group.end(),
        [&](const EdgeObj& a, const EdgeObj& b) { return utils::total_less(a.*start, b.*start); }, polls);
    // A stopped sort appends nothing for this group.
    if (polls.stopped(0)) return;
    out.push_back(group[0]);
    // The group is never empty, since merge_edges passes at least one edge; `last` is changed in
    // place inside `out`. With tolerance 1, spans [0,3], [4,6] and [10,12] give [0,6], because 4
    // <= 3+1, and then a new [10,12], because 10 > 6+1.
    for (std::size_t i = 1; i < group.size(); ++i) {
        const EdgeObj& e = group[i];
        EdgeObj& last = out.back();
        // Comparisons with NaN fail: such an edge starts a run of its own.
        if (e.*start <= last.*end + tolerance) {
            // An edge inside the run never shortens it; only a later end extends it, and the
            // length is then recomputed.
            if (e.*end > last.*end) {
                last.*end = e.*end;
                last.*length = last.*end - last.*start;
            }
        } else {
            out.push_back(e);
        }
    }
}

}  // namespace

std::vector<EdgeObj> rect_to_edges(const BBox& r) {
    using object_type::kRectEdge;
    // Top and bottom horizontals, then left and right verticals, each spanning the whole box.
    return {horizontal(kRectEdge, r.x0, r.x1, r.top), horizontal(kRectEdge, r.x0, r.x1, r.bottom),
            vertical(kRectEdge, r.x0, r.top, r.bottom), vertical(kRectEdge, r.x1, r.top, r.bottom)};
}

std::vector<EdgeObj> curve_to_edges(std::span<const std::pair<double, double>> points, std::string_view object_type) {
    std::vector<EdgeObj> edges;
    // n points give n - 1 edges, one for each consecutive pair.
    if (points.size() < 2) return edges;
    edges.reserve(points.size() - 1);
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const auto [xa, ya] = points[i];
        const auto [xb, yb] = points[i + 1];
        EdgeObj e;
        e.x0 = min2(xa, xb);
        e.x1 = max2(xb, xa);
        e.top = min2(ya, yb);
        e.bottom = max2(yb, ya);
        e.width = std::fabs(e.x1 - e.x0);
        e.height = std::fabs(e.bottom - e.top);
        // Vertical is tested first, so a zero-length segment counts as vertical; a slanted segment
        // gets neither orientation and is skipped by merge_edges.
        if (std::fabs(xa - xb) < kEpsilon) e.orientation = Orientation::Vertical;
        else if (std::fabs(ya - yb) < kEpsilon) e.orientation = Orientation::Horizontal;
        e.object_type = object_type;
        edges.push_back(e);
    }
    return edges;
}

std::vector<EdgeObj> words_to_edges_h(std::span<const WordObj> words, std::size_t word_threshold,
                                      document::StepPolls& polls) {
    std::vector<BBox> rects;
    // A row is a cluster of words whose tops chain within 1 unit; only rows of at least
    // word_threshold words give a box.
    for (const auto& cluster : cluster_words(words, [](const WordObj& w) { return w.top; }, polls)) {
        if (polls.stopped(cluster.size())) return {};
        if (cluster.size() >= word_threshold) rects.push_back(word_box(words, cluster));
    }
    std::vector<EdgeObj> edges;
    if (rects.empty()) return edges;
    // Every row's edges span the same range, from the leftmost row start to the rightmost row end:
    // rows [10,50] and [20,80] both give edges from 10 to 80.
    double min_x0 = std::numeric_limits<double>::infinity();
    double max_x1 = -std::numeric_limits<double>::infinity();
    for (const BBox& r : rects) {
        min_x0 = min2(min_x0, r.x0);
        max_x1 = max2(r.x1, max_x1);
    }
    edges.reserve(rects.size() * 2);
    for (const BBox& r : rects) {
        edges.push_back(horizontal(object_type::kWordEdge, min_x0, max_x1, r.top));
        edges.push_back(horizontal(object_type::kWordEdge, min_x0, max_x1, r.bottom));
    }
    return edges;
}

std::vector<EdgeObj> words_to_edges_v(std::span<const WordObj> words, std::size_t word_threshold,
                                      document::StepPolls& polls) {
    // Columns by left side, right side and center are all candidates, so one word may sit in
    // several clusters; the overlap test below keeps only the first of any overlapping boxes.
    auto clusters = cluster_words(words, [](const WordObj& w) { return w.x0; }, polls);
    for (auto& c : cluster_words(words, [](const WordObj& w) { return w.x1; }, polls)) clusters.push_back(std::move(c));
    for (auto& c : cluster_words(words, [](const WordObj& w) { return (w.x0 + w.x1) * 0.5; }, polls)) {
        clusters.push_back(std::move(c));
    }
    // Largest clusters first, and stable, so ties keep the left, right, center order and a larger
    // column wins over the boxes it overlaps.
    polled_stable_sort(
        clusters.begin(), clusters.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); }, polls);
    if (polls.stopped(0)) return {};

    std::vector<BBox> condensed;
    std::size_t tests = 0;
    for (const auto& cluster : clusters) {
        if (cluster.size() < word_threshold) break;  // sorted by size: none after it qualifies
        if (polls.stopped(cluster.size() + condensed.size())) return {};
        const BBox box = word_box(words, cluster);
        // Each kept box costs one overlap test; once this cluster's tests would push the total
        // past kMaxColumnCondenseTests, the scan stops and no later cluster is kept.
        if (tests + condensed.size() > limits::kMaxColumnCondenseTests) break;
        tests += condensed.size();
        bool overlaps = false;
        for (const BBox& kept : condensed) {
            if (bbox_overlap(box, kept)) {
                overlaps = true;
                break;
            }
        }
        if (!overlaps) condensed.push_back(box);
    }
    std::vector<EdgeObj> edges;
    if (condensed.empty()) return edges;
    std::stable_sort(condensed.begin(), condensed.end(),
                     [](const BBox& a, const BBox& b) { return utils::total_less(a.x0, b.x0); });
    double max_x1 = -std::numeric_limits<double>::infinity();
    double min_top = std::numeric_limits<double>::infinity();
    double max_bottom = -std::numeric_limits<double>::infinity();
    for (const BBox& b : condensed) {
        max_x1 = max2(b.x1, max_x1);
        min_top = min2(min_top, b.top);
        max_bottom = max2(b.bottom, max_bottom);
    }
    edges.reserve(condensed.size() + 1);
    // One edge at each column's left side, all spanning from the highest top to the lowest bottom,
    // plus one at the rightmost x1 that closes the last column.
    for (const BBox& b : condensed) edges.push_back(vertical(object_type::kWordEdge, b.x0, min_top, max_bottom));
    edges.push_back(vertical(object_type::kWordEdge, max_x1, min_top, max_bottom));
    return edges;
}

std::vector<EdgeObj> merge_edges(std::vector<EdgeObj> edges, double snap_x_tolerance, double snap_y_tolerance,
                                 double join_x_tolerance, double join_y_tolerance, document::StepPolls& polls) {
    // Runs when either tolerance is positive; snap_edges then leaves alone the axis whose
    // tolerance is 0.
    if (snap_x_tolerance > 0.0 || snap_y_tolerance > 0.0) {
        edges = snap_edges(std::move(edges), snap_x_tolerance, snap_y_tolerance, polls);
    }
    // Join groups: keyed by (orientation, position), horizontal first, then
    // by position with NaN last; a stable sort keeps each group's edges in
    // the order they were added.
    std::vector<std::size_t> order;
    order.reserve(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
        // Leaving out edges with no orientation also keeps edge_position and group_less from
        // dereferencing an empty orientation.
        if (edges[i].orientation) order.push_back(i);
    }
    auto group_less = [&](std::size_t a, std::size_t b) {
        const EdgeObj& ea = edges[a];
        const EdgeObj& eb = edges[b];
        if (*ea.orientation != *eb.orientation) return *ea.orientation < *eb.orientation;
        return utils::total_less(edge_position(ea), edge_position(eb));
    };
    polled_stable_sort(order.begin(), order.end(), group_less, polls);
    if (polls.stopped(0)) return {};

    std::vector<EdgeObj> out;
    out.reserve(order.size());
    std::vector<EdgeObj> group;
    for (std::size_t k = 0; k < order.size();) {
        std::size_t end = k + 1;
        while (end < order.size() && !group_less(order[k], order[end])) ++end;
        if (polls.stopped(end - k)) break;
        group.clear();
        for (std::size_t m = k; m < end; ++m) group.push_back(edges[order[m]]);
        const Orientation o = *edges[order[k]].orientation;
        // A horizontal group lies along x, so it joins with the x tolerance; a vertical one joins
        // with the y tolerance.
        join_edge_group(group, o, o == Orientation::Horizontal ? join_x_tolerance : join_y_tolerance, out, polls);
        k = end;
    }
    return out;
}

}  // namespace tessera::layout::table
