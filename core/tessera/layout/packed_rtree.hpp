// A static packed R-tree: items sorted along a Hilbert curve and packed into
// nodes of 16, built once in one pass. Searches are preselections: they report
// every item whose box touches or overlaps the query (inclusive tests), and
// the caller applies its own final test. Node boxes are folded with the
// NaN-passing minimum and maximum over the items' own edges, without
// normalising inverted boxes, so an item that passes a strict overlap test is
// always reached.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessera::layout {

class PackedRTree {
public:
    using Box = std::array<double, 4>;
    static constexpr std::size_t kNodeSize = 16;

    PackedRTree() = default;
    explicit PackedRTree(std::span<const Box> boxes);

    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // The union of all items (the root's box).
    Box bounds() const;

    // Calls visit(id) for each candidate until it returns true; returns
    // whether it did. `stack` is scratch space, reused between searches.
    template <class Visit>
    bool search(const Box& q, std::vector<std::uint32_t>& stack, Visit&& visit) const;

    // Takes item `id` out of later searches; a node with nothing left below
    // it is no longer entered, so searches cost what the remaining items
    // need, however many were taken out. Idempotent.
    void remove(std::uint32_t id);

private:
    static bool touches(const Box& b, const Box& q) {
        return b[0] <= q[2] && b[2] >= q[0] && b[1] <= q[3] && b[3] >= q[1];
    }

    std::size_t count_ = 0;
    std::vector<Box> boxes_;               // items (Hilbert order), then each level up to the root
    std::vector<std::uint32_t> refs_;      // item: its id; node: position of its first child
    std::vector<std::size_t> level_ends_;  // end position of each level, leaves first
    // Made by the first remove(): items still held below each position
    // (an item's own entry is 1 or 0), and each id's position.
    std::vector<std::uint32_t> held_;
    std::vector<std::uint32_t> item_pos_;
};

template <class Visit>
bool PackedRTree::search(const Box& q, std::vector<std::uint32_t>& stack, Visit&& visit) const {
    if (count_ == 0) return false;
    stack.clear();
    stack.push_back(static_cast<std::uint32_t>(boxes_.size() - 1));
    while (!stack.empty()) {
        std::uint32_t node = stack.back();
        stack.pop_back();
        // The level of `node` decides whether its children are items.
        std::size_t level = 0;
        while (node >= level_ends_[level]) ++level;
        std::size_t first = refs_[node];
        std::size_t end = std::min(first + kNodeSize, level_ends_[level - 1]);
        for (std::size_t pos = first; pos < end; ++pos) {
            if (!held_.empty() && held_[pos] == 0) continue;
            if (!touches(boxes_[pos], q)) continue;
            if (level == 1) {
                if (visit(refs_[pos])) return true;
            } else {
                stack.push_back(static_cast<std::uint32_t>(pos));
            }
        }
    }
    return false;
}

}  // namespace tessera::layout
