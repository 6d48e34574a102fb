// One-dimensional single-linkage clustering and the box helpers that the
// table finder's steps share.
//
// Values are sorted (numbers ascending, NaN last), exact duplicates dropped,
// and each value joins the cluster of the value before it when it lies within
// the tolerance of that value, so a cluster may span far more than the
// tolerance. Objects are then grouped by the cluster of their key.
//
// The steps that take a StepPolls count their work on it and, once the
// running work is stopped, give up with an empty result: the finder's
// caller no longer wants what it finds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/polled_sort.hpp"
#include "tessera/layout/table/types.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout::table {

// The clusters of `values`, each ascending, in ascending order.
std::vector<std::vector<double>> cluster_list(std::vector<double> values, double tolerance);

// Value -> cluster index. Keys are equal when numerically equal, -0 and +0
// alike, every NaN alike; a key met twice (NaN, a repeated infinity) keeps the
// index of its last cluster. Held as the sorted distinct keys, so a lookup is
// a binary search and nothing is allocated per key.
class ClusterMap {
public:
    ClusterMap() = default;
    ClusterMap(std::vector<double> keys, std::vector<std::size_t> indices)
        : keys_(std::move(keys)), indices_(std::move(indices)) {}

    std::optional<std::size_t> find(double key) const;
    bool empty() const { return keys_.empty(); }

private:
    std::vector<double> keys_;  // sorted by utils::total_less
    std::vector<std::size_t> indices_;
};

ClusterMap make_cluster_dict(std::vector<double> values, double tolerance, document::StepPolls& polls);
inline ClusterMap make_cluster_dict(std::vector<double> values, double tolerance) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return make_cluster_dict(std::move(values), tolerance, polls);
}

// Groups copies of `xs` by the cluster of `key_fn(x)` (a pure function).
// Without `preserve_order`: one group per cluster, in cluster order, objects
// in input order. With it: the maximal runs of consecutive objects that share
// a cluster, in input order.
template <class T, class KeyFn>
std::vector<std::vector<T>> cluster_objects(std::span<const T> xs, KeyFn&& key_fn, double tolerance,
                                            bool preserve_order, document::StepPolls& polls) {
    std::vector<double> keys;
    keys.reserve(xs.size());
    for (const T& x : xs) keys.push_back(static_cast<double>(key_fn(x)));
    if (polls.stopped(xs.size())) return {};
    const ClusterMap map = make_cluster_dict(keys, tolerance, polls);
    if (polls.stopped(0)) return {};

    std::vector<std::size_t> cluster(xs.size());
    for (std::size_t i = 0; i < xs.size(); ++i) {
        if (polls.stopped()) return {};
        cluster[i] = *map.find(keys[i]);
    }
    std::vector<std::size_t> order(xs.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    if (!preserve_order) {
        polled_stable_sort(
            order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cluster[a] < cluster[b]; }, polls);
        if (polls.stopped(0)) return {};
    }

    std::vector<std::vector<T>> groups;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (polls.stopped()) return {};
        const std::size_t i = order[k];
        if (k == 0 || cluster[i] != cluster[order[k - 1]]) groups.emplace_back();
        groups.back().push_back(xs[i]);
    }
    return groups;
}
template <class T, class KeyFn>
std::vector<std::vector<T>> cluster_objects(std::span<const T> xs, KeyFn&& key_fn, double tolerance,
                                            bool preserve_order) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return cluster_objects(xs, std::forward<KeyFn>(key_fn), tolerance, preserve_order, polls);
}

// The overlap of two boxes, when its width and height are both >= 0 and not
// both 0 (sharing a side overlaps, sharing a corner does not).
std::optional<BBox> bbox_overlap(const BBox& a, const BBox& b);
// An overlap of strictly positive width and height.
bool bbox_overlap_strict(const BBox& a, const BBox& b);

// The smallest box around the objects that `get` yields for the items of
// `range` (anything with x0, top, x1, bottom); (+inf, +inf, -inf, -inf) when
// empty. NaN coordinates are ignored.
template <class Range, class Get>
BBox bbox_fold(const Range& range, Get&& get) {
    BBox box{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
             -std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto& item : range) {
        const auto& o = get(item);
        box.x0 = utils::min2(box.x0, o.x0);
        box.top = utils::min2(box.top, o.top);
        box.x1 = utils::max2(o.x1, box.x1);
        box.bottom = utils::max2(o.bottom, box.bottom);
    }
    return box;
}

BBox bbox_from_chars(std::span<const CharObj* const> chars);
BBox bbox_from_words(std::span<const WordObj> words);

}  // namespace tessera::layout::table
