// Where the page's vertical and horizontal rulings meet.
//
// A sweep in y over a grid of buckets in x: a vertical edge is active from
// its top less the y tolerance to its bottom plus it, and each horizontal
// edge is tested only against the active edges of the buckets its x range,
// widened by the x tolerance, covers.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessera/layout/table/types.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout::table {

// The page's rulings by orientation: `v` sorted by (x0, top), `h` by
// (top, x0), stable, NaN last. Slanted edges are in neither list.
struct EdgeStore {
    std::vector<EdgeObj> v;
    std::vector<EdgeObj> h;

    const EdgeObj& at(VEdgeId id) const { return v[id.index]; }
    const EdgeObj& at(HEdgeId id) const { return h[id.index]; }
};

// An intersection point. As a key, coordinates compare numerically with -0
// equal to +0 and NaN equal to NaN.
struct Point {
    double x = 0.0;
    double y = 0.0;
};

struct PointEq {
    bool operator()(const Point& a, const Point& b) const noexcept {
        return utils::total_equal(a.x, b.x) && utils::total_equal(a.y, b.y);
    }
};

// Ascending by x, then y, under the same order (NaN last).
struct PointLess {
    bool operator()(const Point& a, const Point& b) const noexcept {
        return utils::total_less_pair(a.x, a.y, b.x, b.y);
    }
};

// The edges meeting at one point: entry i of `v` and entry i of `h` form one
// pair; pairs ascend by (vertical index, horizontal index). The point's x is
// the x0 of each of its vertical edges, its y the top of each horizontal one.
// Views into the IntersectionMap that holds them.
struct IntersectionIdx {
    std::span<const VEdgeId> v;
    std::span<const HEdgeId> h;
};

struct SweepLimits;

// Every meeting point once (PointEq), ascending (PointLess), with its pairs.
// Held flat, the pairs of all points in two arrays that the points' entries
// view (a page meets hundreds of thousands of times): it moves, never copies.
class IntersectionMap {
public:
    using Entry = std::pair<Point, IntersectionIdx>;

    IntersectionMap() = default;
    IntersectionMap(IntersectionMap&&) = default;
    IntersectionMap& operator=(IntersectionMap&&) = default;
    IntersectionMap(const IntersectionMap&) = delete;
    IntersectionMap& operator=(const IntersectionMap&) = delete;

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    // The pairs meeting at `p`; null when none does.
    const IntersectionIdx* find(const Point& p) const;
    std::size_t count(const Point& p) const { return find(p) ? 1 : 0; }

private:
    friend std::pair<EdgeStore, IntersectionMap> edges_to_intersections(std::span<const EdgeObj> edges, double x_tol,
                                                                        double y_tol, const SweepLimits& bounds);
    std::vector<Entry> entries_;
    std::vector<VEdgeId> v_;
    std::vector<HEdgeId> h_;
};

// The x grid of the sweep.
struct BucketParams {
    double min_x = 0.0;         // left end of the grid
    double bucket_width = 1.0;
    std::size_t bucket_count = 1;
};

// Bounds on one sweep's work; a sweep over them keeps what it found so far.
struct SweepLimits {
    std::size_t max_buckets = limits::kMaxSweepBuckets;
    std::size_t max_tests = limits::kMaxSweepTests;
    std::size_t max_pairs = limits::kMaxTableIntersections;
};

// The grid for the sorted vertical edges, or none when there is no vertical
// edge, their x extremes are not finite or the width is not finite. Past
// `max_buckets` the buckets are widened; a span that overflows gets a single
// bucket.
std::optional<BucketParams> bucket_params_for_edges(std::span<const EdgeObj> v_sorted, double x_tol,
                                                    std::size_t max_buckets = limits::kMaxSweepBuckets);

// The bucket holding x: 0 at or left of the grid (and for NaN), the last
// bucket past its right end.
std::size_t bucket_index(double x, const BucketParams& params);

// The edge store and every meeting point. A pair (V, H) is reported once, at
// (V.x0, H.top), when V is active at H's y (its add event before H's query
// and its remove event after), V.top <= H.top + y_tol, V.bottom >= H.top -
// y_tol and H.x0 - x_tol <= V.x0 <= x_tol + H.x1. Every comparison with NaN
// fails.
std::pair<EdgeStore, IntersectionMap> edges_to_intersections(std::span<const EdgeObj> edges, double x_tol, double y_tol,
                                                             const SweepLimits& bounds = {});

}  // namespace tessera::layout::table
