// The spatial index of items that have a box: which live items strictly
// overlap a query box. The first batch of items loaded into an empty plane
// goes into a static packed R-tree; later items go into a dynamic index.
// Removal marks an item dead, so ids (insertion positions) never change
// until an owner that keeps no ids asks for the dead slots to be compacted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessera/layout/float_ops.hpp"
#include "tessera/layout/packed_rtree.hpp"

namespace tessera::layout {

// The dynamic part: packed trees of doubling sizes (merged like the digits of
// a binary counter as items arrive) and a short unsorted tail, so an insert
// costs amortised O(log n) and a search O(log^2 n + hits). Ids taken out are
// skipped by searches and dropped when their tree is next rebuilt.
class DynamicBoxIndex {
public:
    using Box = PackedRTree::Box;

    void insert(std::uint32_t id, const Box& box);
    // Whether the id was held (and is now taken out).
    bool remove(std::uint32_t id);
    bool empty() const { return held_ == 0; }
    bool holds(std::uint32_t id) const { return id < held_flags_.size() && held_flags_[id]; }

    // Calls visit(id) for held ids whose boxes touch q (a preselection)
    // until it returns true.
    template <class Visit>
    bool search(const Box& q, std::vector<std::uint32_t>& stack, Visit&& visit) const;

private:
    struct Run {
        std::vector<std::uint32_t> ids;
        std::vector<Box> boxes;
        PackedRTree tree;
    };
    static constexpr std::size_t kTail = 32;

    void add_run(std::vector<std::uint32_t> ids, std::vector<Box> boxes);

    std::vector<Run> runs_;  // sizes strictly decreasing
    std::vector<std::uint32_t> tail_ids_;
    std::vector<Box> tail_boxes_;
    std::vector<bool> held_flags_;
    std::size_t held_ = 0;
};

template <class Visit>
bool DynamicBoxIndex::search(const Box& q, std::vector<std::uint32_t>& stack, Visit&& visit) const {
    for (const Run& run : runs_) {
        bool stop = run.tree.search(q, stack, [&](std::uint32_t k) {
            std::uint32_t id = run.ids[k];
            return held_flags_[id] && visit(id);
        });
        if (stop) return true;
    }
    for (std::size_t k = 0; k < tail_ids_.size(); ++k) {
        const Box& b = tail_boxes_[k];
        if (!(b[0] <= q[2] && b[2] >= q[0] && b[1] <= q[3] && b[3] >= q[1])) continue;
        if (held_flags_[tail_ids_[k]] && visit(tail_ids_[k])) return true;
    }
    return false;
}

// `Item` gives `bbox()` as four doubles; `remove` also needs ==.
template <class Item>
class Plane {
public:
    using Box = std::array<double, 4>;

    // The box and grid size are accepted and ignored: the plane has no grid
    // and no bounds of its own.
    explicit Plane(const Box& = {}, std::int32_t = 0) {}

    void add(Item item) {
        const auto id = push(std::move(item));
        dynamic_.insert(id, bboxes_[id]);
    }

    void extend(std::vector<Item> items) {
        if (items.empty()) return;
        const bool was_empty = !held_any_;
        const std::size_t first = seq_.size();
        for (Item& item : items) push(std::move(item));
        if (was_empty) {
            static_tree_ = PackedRTree(std::span<const Box>(bboxes_));
            static_count_ = seq_.size();
            static_search_stack_.reserve(64);
        } else {
            for (std::size_t id = first; id < seq_.size(); ++id)
                dynamic_.insert(static_cast<std::uint32_t>(id), bboxes_[id]);
        }
    }

    // Live items strictly overlapping q, as (id, item): every static hit
    // before every dynamic one; the order within each carries no meaning.
    std::vector<std::pair<std::size_t, const Item*>> find_with_indices(const Box& q) const {
        std::vector<std::pair<std::size_t, const Item*>> out;
        out.reserve(16);
        visit_hits(q, [&](std::size_t id) {
            out.emplace_back(id, &seq_[id]);
            return false;
        });
        return out;
    }

    std::vector<const Item*> find(const Box& q) const {
        std::vector<const Item*> out;
        out.reserve(16);
        visit_hits(q, [&](std::size_t id) {
            out.push_back(&seq_[id]);
            return false;
        });
        return out;
    }

    // Whether a live item strictly overlapping q satisfies pred; stops at the
    // first. Allocates nothing once the search stacks have grown.
    template <class Pred>
    bool any_with_indices(const Box& q, Pred&& pred) const {
        return visit_hits(q, [&](std::size_t id) { return static_cast<bool>(pred(seq_[id])); });
    }

    // Removes the first live item (in insertion order) equal to `item`.
    bool remove(const Item& item) {
        return remove_if([&](const Item& other) { return other == item; });
    }

    // Removes the first live item (in insertion order) satisfying pred.
    template <class Pred>
    bool remove_if(Pred&& pred) {
        for (std::size_t id = 0; id < seq_.size(); ++id)
            if (alive_[id] && pred(seq_[id])) return remove_by_id(id);
        return false;
    }

    // As remove_if, handing the removed item back (its dead slot keeps a
    // moved-from item), so what it owns is released when the caller says.
    template <class Pred>
    std::optional<Item> take_if(Pred&& pred) {
        for (std::size_t id = 0; id < seq_.size(); ++id) {
            if (!alive_[id] || !pred(seq_[id])) continue;
            remove_by_id(id);  // a live id is always held by one of the indexes
            return std::optional<Item>(std::move(seq_[id]));
        }
        return std::nullopt;
    }

    // Drops the dead slots; the live items keep their insertion order but
    // get new ids, so only an owner that keeps no ids may call it. Live
    // items of the static tree get a static tree of their own and the rest
    // go back into the dynamic index: searches find the same items, static
    // hits still first.
    void compact() {
        if (alive_count_ == seq_.size()) return;
        std::vector<Item> seq;
        std::vector<Box> bboxes;
        seq.reserve(alive_count_);
        bboxes.reserve(alive_count_);
        std::size_t static_live = 0;
        for (std::size_t id = 0; id < seq_.size(); ++id) {
            if (!alive_[id]) continue;
            if (id < static_count_) ++static_live;
            seq.push_back(std::move(seq_[id]));
            bboxes.push_back(bboxes_[id]);
        }
        seq_ = std::move(seq);
        bboxes_ = std::move(bboxes);
        alive_.assign(seq_.size(), true);
        alive_count_ = seq_.size();
        static_count_ = static_live;
        static_tree_ = static_live > 0 ? PackedRTree(std::span<const Box>(bboxes_.data(), static_live)) : PackedRTree();
        dynamic_ = DynamicBoxIndex();
        for (std::size_t id = static_live; id < seq_.size(); ++id)
            dynamic_.insert(static_cast<std::uint32_t>(id), bboxes_[id]);
    }

    bool remove_by_id(std::size_t id) {
        if (id >= seq_.size()) return false;
        if (alive_[id]) --alive_count_;
        alive_[id] = false;
        if (id < static_count_) {
            static_tree_.remove(static_cast<std::uint32_t>(id));
            return true;
        }
        return dynamic_.remove(static_cast<std::uint32_t>(id));
    }

    std::size_t size() const { return seq_.size(); }
    std::size_t alive_count() const { return alive_count_; }
    std::size_t static_count() const { return static_count_; }
    const std::vector<Item>& seq() const { return seq_; }
    bool alive(std::size_t id) const { return alive_[id]; }

private:
    static bool overlaps(const Box& b, const Box& q) {
        return b[2] > q[0] && b[0] < q[2] && b[3] > q[1] && b[1] < q[3];
    }

    std::uint32_t push(Item item) {
        bboxes_.push_back(item.bbox());
        seq_.push_back(std::move(item));
        alive_.push_back(true);
        ++alive_count_;
        held_any_ = true;
        return static_cast<std::uint32_t>(seq_.size() - 1);
    }

    template <class Visit>
    bool visit_hits(const Box& q, Visit&& visit) const {
        if (static_count_ > 0) {
            bool stop = static_tree_.search(q, static_search_stack_, [&](std::uint32_t id) {
                return id < static_count_ && alive_[id] && overlaps(bboxes_[id], q) && visit(id);
            });
            if (stop) return true;
        }
        if (!dynamic_.empty()) {
            // The dynamic index is searched with the query's envelope; the
            // strict test against q as given decides.
            const Box env{min2(q[0], q[2]), min2(q[1], q[3]), max2(q[0], q[2]), max2(q[1], q[3])};
            return dynamic_.search(env, dynamic_search_stack_, [&](std::uint32_t id) {
                return alive_[id] && overlaps(bboxes_[id], q) && visit(id);
            });
        }
        return false;
    }

    std::vector<Item> seq_;
    std::vector<Box> bboxes_;
    std::vector<bool> alive_;
    std::size_t alive_count_ = 0;
    bool held_any_ = false;    // only a plane that never held an item bulk-loads
    PackedRTree static_tree_;  // built by the first bulk load (and compact)
    std::size_t static_count_ = 0;
    DynamicBoxIndex dynamic_;
    mutable std::vector<std::uint32_t> static_search_stack_;
    mutable std::vector<std::uint32_t> dynamic_search_stack_;
};

}  // namespace tessera::layout
