/*
 * Stores glyph widths as sorted, disjoint runs of CIDs that share one width, with a missing width
 * (nullopt) kept as a value of its own. A table comes either straight from a WidthMap or from
 * WidthTableBuilder, whose assign calls may overlap, with later calls winning. Both paths merge
 * touching equal runs and then call index_low_cids, which points each CID below kLowCids at its
 * run. search does a binary search over the runs.
 */
#include "tessera/font/widths.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessera::font {

namespace {

// Appends a run, merged into the previous one when they touch and hold equal entries.
void append_run(std::vector<WidthTable::Run>& runs, std::uint32_t first, std::uint32_t last,
                std::optional<double> width) {
    if (!runs.empty()) {
        WidthTable::Run& prev = runs.back();
        // The UINT32_MAX check stops prev.last + 1 wrapping to 0 and wrongly merging with a run
        // that starts at CID 0. Two missing widths count as equal.
        if (prev.last != UINT32_MAX && prev.last + 1 == first && prev.width == width) {
            prev.last = last;
            return;
        }
    }
    runs.push_back({first, last, width});
}

}  // namespace

WidthTable::WidthTable(const WidthMap& map) {
    std::vector<std::pair<std::uint32_t, std::optional<double>>> entries(map.begin(), map.end());
    // Sorting is required because append_run only merges with the run before it and search expects
    // ascending runs. For example, {4:500, 1:500, 2:500} gives the runs [1,2] and [4,4], each of
    // width 500.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [cid, width] : entries) append_run(runs_, cid, cid, width);
    runs_.shrink_to_fit();
    cids_ = entries.size();
    index_low_cids();
}

void WidthTable::index_low_cids() {
    if (runs_.empty() || runs_.front().first >= kLowCids) return;
    // Slots hold the run index plus one, so 0 marks a CID that no run covers; runs are clipped at
    // kLowCids - 1.
    low_runs_.assign(kLowCids, 0);
    for (std::size_t i = 0; i < runs_.size() && runs_[i].first < kLowCids; ++i) {
        const std::uint32_t end = std::min<std::uint32_t>(runs_[i].last, kLowCids - 1);
        for (std::uint32_t cid = runs_[i].first; cid <= end; ++cid) low_runs_[cid] = static_cast<std::uint32_t>(i + 1);
    }
}

const WidthTable::Run* WidthTable::search(std::uint32_t cid) const {
    // upper_bound finds the first run starting after cid, so only the run before it can hold cid.
    // With runs [1,2] and [4,4], cid 3 lands on [1,2] and fails its end check.
    const auto it =
        std::upper_bound(runs_.begin(), runs_.end(), cid, [](std::uint32_t c, const Run& r) { return c < r.first; });
    if (it == runs_.begin()) return nullptr;
    const Run& run = *std::prev(it);
    return cid <= run.last ? &run : nullptr;
}

void WidthTableBuilder::assign(std::uint32_t first, std::uint32_t last, std::optional<double> width) {
    if (first > last) return;
    // A run starting before `first` and reaching into the new one keeps its
    // part before it, and its part after it if it reaches past `last`.
    if (auto it = runs_.upper_bound(first); it != runs_.begin()) {
        const auto prev = std::prev(it);
        const auto [prev_last, prev_width] = prev->second;
        if (prev_last >= first) {
            if (prev->first < first) {
                // For example, an existing [0,10] and a new [3,5] leave [0,2] here, and [6,10] is
                // put back below. A run starting exactly at `first` is erased, so the final
                // emplace never finds its key taken.
                prev->second.first = first - 1;
            } else {
                runs_.erase(prev);
            }
            if (prev_last > last) runs_.emplace(last + 1, std::pair(prev_last, prev_width));
        }
    }
    // Runs starting inside the new one are covered, but for a part reaching past `last`.
    for (auto it = runs_.upper_bound(first); it != runs_.end() && it->first <= last;) {
        const auto [run_last, run_width] = it->second;
        it = runs_.erase(it);
        if (run_last > last) {
            runs_.emplace_hint(it, last + 1, std::pair(run_last, run_width));
            // Runs are disjoint, so the one reaching past `last` is the last one inside and the
            // loop can stop.
            break;
        }
    }
    runs_.emplace(first, std::pair(last, width));
}

WidthTable WidthTableBuilder::build() && {
    WidthTable table;
    table.runs_.reserve(runs_.size());
    for (const auto& [first, entry] : runs_) {
        append_run(table.runs_, first, entry.first, entry.second);
        // The count is 64-bit because one run over every CID holds 2^32 of them.
        table.cids_ += std::uint64_t{entry.first} - first + 1;
    }
    table.runs_.shrink_to_fit();
    table.index_low_cids();
    // The builder is left empty once it has been consumed.
    runs_.clear();
    return table;
}

}  // namespace tessera::font
