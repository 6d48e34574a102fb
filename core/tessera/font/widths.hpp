// A font's widths per CID, kept as runs of CIDs that share one entry: a W
// range "first last w" stays one run however many CIDs it covers, so a font
// costs memory by the size of its W array, not by the CIDs it addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tessera::font {

// CID -> width in thousandths; an entry holding no width counts as missing.
using WidthMap = std::unordered_map<std::uint32_t, std::optional<double>>;

// Entries by CID, in disjoint runs sorted by CID. Never changes once built.
class WidthTable {
public:
    // CIDs first..last (inclusive) share one entry, which may hold no width.
    struct Run {
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        std::optional<double> width;
        friend bool operator==(const Run&, const Run&) = default;
    };

    WidthTable() = default;
    // The entries of a map, one run per stretch of consecutive CIDs with equal entries.
    explicit WidthTable(const WidthMap& map);

    // The CID's entry: nullopt when it has none or one that holds no width.
    std::optional<double> find(std::uint32_t cid) const {
        const Run* run = run_at(cid);
        return run ? run->width : std::nullopt;
    }
    // Whether the CID has an entry, holding a width or not.
    bool contains(std::uint32_t cid) const { return run_at(cid) != nullptr; }
    // CIDs with an entry.
    std::uint64_t size() const { return cids_; }
    bool empty() const { return runs_.empty(); }
    const std::vector<Run>& runs() const { return runs_; }
    // Heap bytes held.
    std::size_t heap_bytes() const {
        return runs_.capacity() * sizeof(Run) + low_runs_.capacity() * sizeof(std::uint32_t);
    }

    // Calls fn(cid, entry) for every CID with an entry, in ascending order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const Run& r : runs_) {
            for (std::uint32_t cid = r.first;; ++cid) {
                fn(cid, r.width);
                if (cid == r.last) break;
            }
        }
    }

    friend bool operator==(const WidthTable&, const WidthTable&) = default;

private:
    friend class WidthTableBuilder;
    // CIDs below this are looked up directly: every glyph of a simple font is one.
    static constexpr std::uint32_t kLowCids = 256;

    const Run* run_at(std::uint32_t cid) const {
        if (cid < low_runs_.size()) return low_runs_[cid] ? &runs_[low_runs_[cid] - 1] : nullptr;
        return search(cid);
    }
    const Run* search(std::uint32_t cid) const;
    // Fills low_runs_ from runs_.
    void index_low_cids();

    std::vector<Run> runs_;
    std::uint64_t cids_ = 0;
    // For each CID below kLowCids, 1 + the index of its run, 0 for none;
    // empty when no run starts there.
    std::vector<std::uint32_t> low_runs_;
};

// Builds a table from entries given in order, a later entry replacing an
// earlier one for the CIDs it covers. Each entry costs log time in the runs
// held, however many CIDs it covers.
class WidthTableBuilder {
public:
    void assign(std::uint32_t first, std::uint32_t last, std::optional<double> width);
    bool empty() const { return runs_.empty(); }
    // The table, runs of equal entries that touch merged.
    WidthTable build() &&;

private:
    // Disjoint runs by first CID: last CID and entry.
    std::map<std::uint32_t, std::pair<std::uint32_t, std::optional<double>>> runs_;
};

}  // namespace tessera::font
