#include "tessera/layout/table/intersections.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/polled_sort.hpp"

namespace tessera::layout::table {

using utils::max2;
using utils::min2;
using utils::total_less;

namespace {

enum class EventKind : std::uint8_t { AddV = 0, QueryH = 1, RemoveV = 2 };

struct Event {
    double y;
    std::size_t idx;
    EventKind kind;
};

// At equal y: additions, then queries, then removals, so an edge that starts
// or ends at a horizontal edge's y is active for it. Within a kind the index
// decides, which is the order of the edges' (x0, top) since the store is
// sorted by it.
bool event_less(const Event& a, const Event& b) {
    if (total_less(a.y, b.y)) return true;
    if (total_less(b.y, a.y)) return false;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.idx < b.idx;
}

struct Active {
    double top;
    double bottom;
    double x0;
    std::size_t id;
};

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

// The active vertical edges, bucket by bucket, with a bit per non-empty
// bucket so that a query skips empty stretches of the grid a word at a time.
class ActiveSet {
public:
    ActiveSet(std::size_t bucket_count, std::size_t edge_count)
        : buckets_(bucket_count),
          occupied_((bucket_count + 63) / 64, 0),
          where_(edge_count, kNone),
          bucket_of_(edge_count, kNone) {}

    void add(std::size_t bucket, const EdgeObj& e, std::size_t id) {
        auto& list = buckets_[bucket];
        if (list.empty()) occupied_[bucket / 64] |= std::uint64_t{1} << (bucket % 64);
        where_[id] = list.size();
        bucket_of_[id] = bucket;
        list.push_back({e.top, e.bottom, e.x0, id});
    }

    void remove(std::size_t id) {
        const std::size_t bucket = bucket_of_[id];
        if (bucket == kNone) return;
        auto& list = buckets_[bucket];
        const std::size_t pos = where_[id];
        list[pos] = list.back();
        where_[list[pos].id] = pos;
        list.pop_back();
        bucket_of_[id] = kNone;
        if (list.empty()) occupied_[bucket / 64] &= ~(std::uint64_t{1} << (bucket % 64));
    }

    // Calls f(entry) for every active edge of the buckets first..last, in
    // ascending bucket order; returns the number of tests made (entries seen
    // plus bitmap words scanned).
    template <class F>
    std::size_t visit(std::size_t first, std::size_t last, F&& f) const {
        std::size_t tests = 0;
        for (std::size_t w = first / 64; w <= last / 64; ++w) {
            ++tests;
            std::uint64_t bits = occupied_[w];
            if (w == first / 64) bits &= ~std::uint64_t{0} << (first % 64);
            if (w == last / 64 && last % 64 != 63) bits &= (std::uint64_t{1} << (last % 64 + 1)) - 1;
            while (bits) {
                const std::size_t bucket = w * 64 + static_cast<std::size_t>(std::countr_zero(bits));
                bits &= bits - 1;
                for (const Active& a : buckets_[bucket]) f(a);
                tests += buckets_[bucket].size();
            }
        }
        return tests;
    }

private:
    std::vector<std::vector<Active>> buckets_;
    std::vector<std::uint64_t> occupied_;
    std::vector<std::size_t> where_;
    std::vector<std::size_t> bucket_of_;
};

}  // namespace

std::optional<BucketParams> bucket_params_for_edges(std::span<const EdgeObj> v_sorted, double x_tol,
                                                    std::size_t max_buckets) {
    if (v_sorted.empty()) return std::nullopt;
    double min_x = std::numeric_limits<double>::infinity();
    double max_x = -std::numeric_limits<double>::infinity();
    for (const EdgeObj& e : v_sorted) {
        min_x = min2(min_x, e.x0);
        max_x = max2(e.x0, max_x);
    }
    if (!std::isfinite(min_x) || !std::isfinite(max_x)) return std::nullopt;
    BucketParams p;
    p.min_x = min_x - x_tol;
    const double right = x_tol + max_x;
    const double span = max2(0.0, right - p.min_x);
    if (!std::isfinite(span) && std::isfinite(x_tol)) {
        // Finite extremes whose distance overflows: one bucket holds every
        // edge, and every query visits it.
        p.bucket_width = 1.0;
        p.bucket_count = 1;
        return p;
    }
    p.bucket_width =
        x_tol > 0.0 ? std::max(x_tol + x_tol, 1e-6) : std::max(span / static_cast<double>(v_sorted.size()), 1.0);
    if (!std::isfinite(p.bucket_width)) return std::nullopt;
    max_buckets = std::max<std::size_t>(max_buckets, 1);
    double quotient = std::floor(span / p.bucket_width);
    if (quotient >= static_cast<double>(max_buckets)) {
        // Too many buckets: widen them. Any monotone grid finds the same
        // pairs, since a query visits every bucket between its two ends.
        p.bucket_width = span / static_cast<double>(max_buckets - (max_buckets > 1 ? 1 : 0));
        quotient = std::floor(span / p.bucket_width);
    }
    p.bucket_count = std::min<std::size_t>(static_cast<std::size_t>(std::max(quotient, 0.0)) + 1, max_buckets);
    return p;
}

std::size_t bucket_index(double x, const BucketParams& p) {
    if (x <= p.min_x) return 0;
    const double raw = std::floor((x - p.min_x) / p.bucket_width);
    if (std::isnan(raw)) return 0;
    // A quotient that overflows lies right of every bucket: taking the last
    // one keeps the grid monotone, so no pair depends on the bucket width.
    if (raw >= static_cast<double>(p.bucket_count - 1)) return p.bucket_count - 1;
    if (raw <= 0.0) return 0;
    return static_cast<std::size_t>(raw);
}

std::pair<EdgeStore, IntersectionMap> edges_to_intersections(std::span<const EdgeObj> edges, double x_tol, double y_tol,
                                                             const SweepLimits& bounds) {
    EdgeStore store;
    for (const EdgeObj& e : edges) {
        if (e.orientation == Orientation::Vertical) store.v.push_back(e);
        else if (e.orientation == Orientation::Horizontal) store.h.push_back(e);
    }
    std::stable_sort(store.v.begin(), store.v.end(), [](const EdgeObj& a, const EdgeObj& b) {
        return utils::total_less_pair(a.x0, a.top, b.x0, b.top);
    });
    std::stable_sort(store.h.begin(), store.h.end(), [](const EdgeObj& a, const EdgeObj& b) {
        return utils::total_less_pair(a.top, a.x0, b.top, b.x0);
    });

    IntersectionMap result;
    const auto params = bucket_params_for_edges(store.v, x_tol, bounds.max_buckets);
    if (!params || store.h.empty()) return {std::move(store), std::move(result)};

    std::vector<Event> events;
    events.reserve(store.h.size() + 2 * store.v.size());
    for (std::size_t i = 0; i < store.v.size(); ++i) {
        events.push_back({store.v[i].top - y_tol, i, EventKind::AddV});
        events.push_back({store.v[i].bottom + y_tol, i, EventKind::RemoveV});
    }
    for (std::size_t j = 0; j < store.h.size(); ++j) events.push_back({store.h[j].top, j, EventKind::QueryH});
    // The work is stopped (here or in a step below): what the finder gives
    // is not used.
    document::StepPolls polls(limits::kTableStepsPerPoll);
    polled_stable_sort(events.begin(), events.end(), event_less, polls);
    if (polls.stopped(0)) return {std::move(store), std::move(result)};

    ActiveSet active(params->bucket_count, store.v.size());
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // (vertical, horizontal)
    std::size_t tests = 0;
    for (const Event& ev : events) {
        const std::size_t tests_before = tests;
        switch (ev.kind) {
            case EventKind::AddV: active.add(bucket_index(store.v[ev.idx].x0, *params), store.v[ev.idx], ev.idx); break;
            case EventKind::RemoveV: active.remove(ev.idx); break;
            case EventKind::QueryH: {
                if (pairs.size() >= bounds.max_pairs || tests >= bounds.max_tests) break;
                const EdgeObj& e = store.h[ev.idx];
                const double x_min = e.x0 - x_tol;
                const double x_max = x_tol + e.x1;
                const double h_top = e.top;
                const double y_lo = h_top - y_tol;
                const double y_hi = h_top + y_tol;
                const std::size_t a = bucket_index(x_min, *params);
                const std::size_t b = bucket_index(x_max, *params);
                tests += active.visit(std::min(a, b), std::max(a, b), [&](const Active& v) {
                    if (v.top <= y_hi && v.bottom >= y_lo && v.x0 <= x_max && v.x0 >= x_min) {
                        pairs.emplace_back(v.id, ev.idx);
                    }
                });
                break;
            }
        }
        if (polls.stopped(1 + tests - tests_before)) break;
    }
    if (polls.stopped(0)) return {std::move(store), std::move(result)};

    // Group the pairs by point, each point's pairs by (vertical, horizontal).
    auto point_of = [&](const std::pair<std::size_t, std::size_t>& p) {
        return Point{store.v[p.first].x0, store.h[p.second].top};
    };
    polled_stable_sort(
        pairs.begin(), pairs.end(),
        [&](const auto& a, const auto& b) {
            const Point pa = point_of(a), pb = point_of(b);
            if (PointLess{}(pa, pb)) return true;
            if (PointLess{}(pb, pa)) return false;
            return a < b;
        },
        polls);
    if (polls.stopped(0)) return {std::move(store), std::move(result)};
    // The arrays are filled whole before the entries view them.
    result.v_.reserve(pairs.size());
    result.h_.reserve(pairs.size());
    for (const auto& [v, h] : pairs) {
        result.v_.push_back(VEdgeId{v});
        result.h_.push_back(HEdgeId{h});
    }
    for (std::size_t k = 0; k < pairs.size();) {
        if (polls.stopped()) break;
        const Point p = point_of(pairs[k]);
        const std::size_t first = k;
        while (k < pairs.size() && PointEq{}(point_of(pairs[k]), p)) ++k;
        result.entries_.emplace_back(p, IntersectionIdx{std::span<const VEdgeId>(result.v_).subspan(first, k - first),
                                                        std::span<const HEdgeId>(result.h_).subspan(first, k - first)});
    }
    return {std::move(store), std::move(result)};
}

const IntersectionIdx* IntersectionMap::find(const Point& p) const {
    const auto it = std::lower_bound(entries_.begin(), entries_.end(), p,
                                     [](const Entry& e, const Point& q) { return PointLess{}(e.first, q); });
    if (it == entries_.end() || !PointEq{}(it->first, p)) return nullptr;
    return &it->second;
}

}  // namespace tessera::layout::table
