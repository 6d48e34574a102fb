#include "tessera/layout/table/clustering.hpp"

#include <limits>

namespace tessera::layout::table {

using utils::max2;
using utils::min2;

namespace {

void sort_values(std::vector<double>& values) { std::stable_sort(values.begin(), values.end(), utils::TotalLess{}); }

// Single linkage over values already sorted.
std::vector<std::vector<double>> cluster_sorted(std::vector<double> values, double tolerance) {
    std::vector<std::vector<double>> clusters;
    if (tolerance == 0.0 || values.size() < 2) {
        clusters.reserve(values.size());
        for (double v : values) clusters.push_back({v});
        return clusters;
    }
    clusters.push_back({values[0]});
    for (std::size_t i = 1; i < values.size(); ++i) {
        // False when either side is NaN: a NaN never chains.
        if (values[i] <= values[i - 1] + tolerance) {
            clusters.back().push_back(values[i]);
        } else {
            clusters.push_back({values[i]});
        }
    }
    return clusters;
}

}  // namespace

std::vector<std::vector<double>> cluster_list(std::vector<double> values, double tolerance) {
    sort_values(values);
    return cluster_sorted(std::move(values), tolerance);
}

std::optional<std::size_t> ClusterMap::find(double key) const {
    auto it = std::upper_bound(keys_.begin(), keys_.end(), key, utils::TotalLess{});
    if (it == keys_.begin() || !utils::total_equal(*(it - 1), key)) return std::nullopt;
    // The last equal key: the one a map filled in cluster order would keep.
    return indices_[static_cast<std::size_t>(it - 1 - keys_.begin())];
}

ClusterMap make_cluster_dict(std::vector<double> values, double tolerance, document::StepPolls& polls) {
    polled_stable_sort(values.begin(), values.end(), utils::TotalLess{}, polls);
    if (polls.stopped(0)) return {};
    // Drop each value whose difference from the last kept one is 0: equal
    // numbers (and -0 beside +0) collapse; NaN and repeated infinities stay.
    std::vector<double> keys;
    keys.reserve(values.size());
    for (double v : values) {
        if (!keys.empty() && v - keys.back() == 0.0) continue;
        keys.push_back(v);
    }
    // The clusters of cluster_sorted, numbered: the keys stay in their
    // order, each with the index of the cluster it falls in.
    std::vector<std::size_t> indices(keys.size());
    const bool chains = tolerance != 0.0 && keys.size() >= 2;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        if (polls.stopped()) return {};
        // False when either side is NaN: a NaN never chains.
        indices[i] = indices[i - 1] + (chains && keys[i] <= keys[i - 1] + tolerance ? 0 : 1);
    }
    return ClusterMap(std::move(keys), std::move(indices));
}

std::optional<BBox> bbox_overlap(const BBox& a, const BBox& b) {
    const double left = max2(b.x0, a.x0);
    const double right = min2(a.x1, b.x1);
    const double top = max2(b.top, a.top);
    const double bottom = min2(a.bottom, b.bottom);
    const double width = right - left;
    const double height = bottom - top;
    if (width >= 0.0 && height >= 0.0 && width + height > 0.0) return BBox{left, top, right, bottom};
    return std::nullopt;
}

bool bbox_overlap_strict(const BBox& a, const BBox& b) {
    const auto o = bbox_overlap(a, b);
    return o && o->x1 > o->x0 && o->bottom > o->top;
}

BBox bbox_from_chars(std::span<const CharObj* const> chars) {
    return bbox_fold(chars, [](const CharObj* c) -> const CharObj& { return *c; });
}

BBox bbox_from_words(std::span<const WordObj> words) {
    return bbox_fold(words, [](const WordObj& w) -> const WordObj& { return w; });
}

}  // namespace tessera::layout::table
