// Which of a list of ranges over 32-bit values holds a value, found by a
// binary search rather than a walk over the list: the ranges of a CMap and
// the bfranges of a ToUnicode map.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>

namespace tessera::font {

// Ranges added one by one with their index; `find` answers the first range
// added that holds the value (an earlier range shadows a later one where they
// overlap). Kept as disjoint segments by first value, each naming its range,
// so a lookup costs log(segments) however many ranges overlap; `covered_` is
// the union of the segments with touching stretches merged, so adding a range
// costs the segments it creates, not the ranges it overlaps.
class FirstRangeIndex {
public:
    // A range with lo above hi covers nothing.
    void add(std::uint32_t lo, std::uint32_t hi, std::uint32_t index) {
        if (lo > hi) return;
        // Bounds in 64 bits so that 0xFFFFFFFF + 1 does not wrap.
        const std::uint64_t last = hi;
        std::uint64_t next_free = lo;
        std::uint32_t merged_lo = lo;
        std::uint32_t merged_hi = hi;
        auto it = covered_.upper_bound(lo);
        if (it != covered_.begin()) {
            auto prev = std::prev(it);
            if (std::uint64_t{prev->second} + 1 >= lo) it = prev;
        }
        auto emit = [&](std::uint64_t from, std::uint64_t to) {
            segments_.emplace(static_cast<std::uint32_t>(from), Segment{static_cast<std::uint32_t>(to), index});
        };
        while (it != covered_.end() && std::uint64_t{it->first} <= last + 1) {
            if (it->first > next_free) emit(next_free, std::uint64_t{it->first} - 1);
            next_free = std::max(next_free, std::uint64_t{it->second} + 1);
            merged_lo = std::min(merged_lo, it->first);
            merged_hi = std::max(merged_hi, it->second);
            it = covered_.erase(it);
        }
        if (next_free <= last) emit(next_free, last);
        covered_.emplace(merged_lo, merged_hi);
    }

    // The index of the first range added that holds `v`.
    std::optional<std::uint32_t> find(std::uint32_t v) const {
        auto seg = segments_.upper_bound(v);
        if (seg == segments_.begin()) return std::nullopt;
        --seg;
        if (v > seg->second.hi) return std::nullopt;
        return seg->second.range;
    }

    bool empty() const { return segments_.empty(); }

    friend bool operator==(const FirstRangeIndex&, const FirstRangeIndex&) = default;

private:
    // A stretch of values whose first holding range is `range`.
    struct Segment {
        std::uint32_t hi;
        std::uint32_t range;
        friend bool operator==(const Segment&, const Segment&) = default;
    };
    std::map<std::uint32_t, Segment> segments_;
    std::map<std::uint32_t, std::uint32_t> covered_;
};

}  // namespace tessera::font
