/*
 * Builds a static packed R-tree in flat arrays: the items, sorted by the Hilbert position of their
 * box centres, come first, then each level of nodes, sixteen children to a node, up to one root.
 * level_ends_ marks where each level stops, which is how search and remove tell a node's level and
 * find its parent. remove creates its per-position counts of held items on first use and then
 * lowers them along one path to the root.
 */
#include "tessera/layout/packed_rtree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tessera/layout/float_ops.hpp"

namespace tessera::layout {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Position along a Hilbert curve of order 16 (the classic bit-interleaving
// form over 16-bit coordinates).
std::uint32_t hilbert(std::uint32_t x, std::uint32_t y) {
    std::uint32_t a = x ^ y;
    std::uint32_t b = 0xFFFF ^ a;
    std::uint32_t c = 0xFFFF ^ (x | y);
    std::uint32_t d = x & (y ^ 0xFFFF);

    std::uint32_t A = a | (b >> 1);
    std::uint32_t B = (a >> 1) ^ a;
    std::uint32_t C = ((c >> 1) ^ (b & (d >> 1))) ^ c;
    std::uint32_t D = ((a & (c >> 1)) ^ (d >> 1)) ^ d;

    a = A, b = B, c = C, d = D;
    A = (a & (a >> 2)) ^ (b & (b >> 2));
    B = (a & (b >> 2)) ^ (b & ((a ^ b) >> 2));
    C ^= (a & (c >> 2)) ^ (b & (d >> 2));
    D ^= (b & (c >> 2)) ^ ((a ^ b) & (d >> 2));

    a = A, b = B, c = C, d = D;
    A = (a & (a >> 4)) ^ (b & (b >> 4));
    B = (a & (b >> 4)) ^ (b & ((a ^ b) >> 4));
    C ^= (a & (c >> 4)) ^ (b & (d >> 4));
    D ^= (b & (c >> 4)) ^ ((a ^ b) & (d >> 4));

    a = A, b = B, c = C, d = D;
    C ^= (a & (c >> 8)) ^ (b & (d >> 8));
    D ^= (b & (c >> 8)) ^ ((a ^ b) & (d >> 8));

    a = C ^ (C >> 1);
    b = D ^ (D >> 1);

    // The result interleaves i1 and i0 bit by bit: bit j of i1 goes to position 2j+1 and bit j of
    // i0 to position 2j.
    std::uint32_t i0 = x ^ y;
    std::uint32_t i1 = b | (0xFFFF ^ (i0 | a));

    // Moves the low 16 bits of v to the even bit positions; 0b11 becomes 0b101.
    auto spread = [](std::uint32_t v) {
        v = (v | (v << 8)) & 0x00FF00FF;
        v = (v | (v << 4)) & 0x0F0F0F0F;
        v = (v | (v << 2)) & 0x33333333;
        v = (v | (v << 1)) & 0x55555555;
        return v;
    };
    return (spread(i1) << 1) | spread(i0);
}

PackedRTree::Box fold(const PackedRTree::Box& acc, const PackedRTree::Box& b) {
    return {min2(acc[0], b[0]), min2(acc[1], b[1]), max2(acc[2], b[2]), max2(acc[3], b[3])};
}

// The finite part of a coordinate range, for scaling centres onto the curve.
struct Extent {
    double lo = kInf, hi = -kInf;
    void add(double v) {
        if (std::isfinite(v)) lo = std::min(lo, v), hi = std::max(hi, v);
    }
    // v scaled into 0..65535; NaN and values outside clamp to the ends.
    std::uint32_t scale(double v) const {
        double span = hi - lo;
        // A span that is not positive means all centres are equal or none is finite (lo = inf, hi
        // = -inf gives -inf); every item then maps to 0 and the sort falls back to ids.
        if (!(span > 0) || !std::isfinite(span)) return 0;
        return clamp_to_u32((v - lo) / span * 65535.0, 65535);
    }
};

}  // namespace

PackedRTree::PackedRTree(std::span<const Box> boxes) : count_(boxes.size()) {
    if (count_ == 0) return;
    Extent ex, ey;
    std::vector<double> cx(count_), cy(count_);
    for (std::size_t i = 0; i < count_; ++i) {
        cx[i] = (boxes[i][0] + boxes[i][2]) * 0.5;
        cy[i] = (boxes[i][1] + boxes[i][3]) * 0.5;
        ex.add(cx[i]);
        ey.add(cy[i]);
    }
    // Ties on the curve position sort by id, so the order is deterministic.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> order(count_);
    for (std::size_t i = 0; i < count_; ++i)
        order[i] = {hilbert(ex.scale(cx[i]), ey.scale(cy[i])), static_cast<std::uint32_t>(i)};
    std::sort(order.begin(), order.end());

    // Total node count: the items plus every level above them.
    std::size_t total = count_;
    for (std::size_t n = count_; n > 1;) {
        n = (n + kNodeSize - 1) / kNodeSize;
        total += n;
    }
    // The loop above adds nothing for one item, but the do-while below always builds at least one
    // level, so the root slot is counted here.
    if (count_ == 1) total += 1;  // a root above the single item
    boxes_.reserve(total);
    refs_.reserve(total);
    for (const auto& [h, id] : order) {
        boxes_.push_back(boxes[id]);
        refs_.push_back(id);
    }
    level_ends_.push_back(count_);
    std::size_t begin = 0;
    // Each pass folds consecutive runs of up to 16 entries of the level just built into a parent
    // that stores their union and its first child's position. With 40 items, nodes 40, 41 and 42
    // point to 0, 16 and 32, root 43 points to 40, and level_ends_ is {40, 43, 44}.
    do {
        std::size_t end = boxes_.size();
        for (std::size_t first = begin; first < end; first += kNodeSize) {
            Box b{kInf, kInf, -kInf, -kInf};
            for (std::size_t k = first; k < std::min(first + kNodeSize, end); ++k) b = fold(b, boxes_[k]);
            boxes_.push_back(b);
            refs_.push_back(static_cast<std::uint32_t>(first));
        }
        level_ends_.push_back(boxes_.size());
        begin = end;
    } while (boxes_.size() - begin > 1);
}

PackedRTree::Box PackedRTree::bounds() const {
    if (count_ == 0) return {kInf, kInf, -kInf, -kInf};
    return boxes_.back();
}

void PackedRTree::remove(std::uint32_t id) {
    if (id >= count_) return;
    // First removal: each item counts 1 and each node sums its children, level by level; item_pos_
    // maps each id back to its sorted position.
    if (held_.empty()) {
        held_.assign(boxes_.size(), 0);
        item_pos_.assign(count_, 0);
        for (std::size_t pos = 0; pos < count_; ++pos) {
            held_[pos] = 1;
            item_pos_[refs_[pos]] = static_cast<std::uint32_t>(pos);
        }
        for (std::size_t level = 1; level < level_ends_.size(); ++level)
            for (std::size_t pos = level_ends_[level - 1]; pos < level_ends_[level]; ++pos) {
                const std::size_t first = refs_[pos];
                const std::size_t end = std::min(first + kNodeSize, level_ends_[level - 1]);
                for (std::size_t k = first; k < end; ++k) held_[pos] += held_[k];
            }
    }
    std::size_t pos = item_pos_[id];
    // Already removed: repeated calls change nothing.
    if (held_[pos] == 0) return;
    // Up through each level: a node's children lie together on the level
    // below, so its position follows from the child's.
    for (std::size_t level = 0;; ++level) {
        --held_[pos];
        if (level + 1 >= level_ends_.size()) break;
        const std::size_t start = level == 0 ? 0 : level_ends_[level - 1];
        // With the 40 items above, position 33 leads to node 40 + 33/16 = 42, then to 43 + 2/16 =
        // 43, the root, after which the loop breaks.
        pos = level_ends_[level] + (pos - start) / kNodeSize;
    }
}

}  // namespace tessera::layout
