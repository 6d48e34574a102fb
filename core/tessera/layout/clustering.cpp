#include "tessera/layout/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "tessera/layout/plane.hpp"
#include "tessera/layout/steps.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout {

std::int64_t dist_key_from_geom(const Rect& a, double area_a, const Rect& b, double area_b) {
    const Rect u = bbox_union(a, b);
    const double d = std::fma(u[2] - u[0], u[3] - u[1], -area_a) - area_b;
    return f64_total_key(d);
}

std::int64_t calc_dist_lower_bound(const NodeStats& a, const NodeStats& b) {
    const double gx = max2(max2(a.bbox[0], b.bbox[0]) - min2(a.bbox[2], b.bbox[2]), 0.0);
    const double gy = max2(max2(a.bbox[1], b.bbox[1]) - min2(a.bbox[3], b.bbox[3]), 0.0);
    const double w = gx + max2(a.min_w, b.min_w);
    const double h = gy + max2(a.min_h, b.min_h);
    double lb = (w * h - a.max_area) - b.max_area;
    lb = max2(lb, -min2(a.max_area, b.max_area));
    return f64_total_key(lb);
}

KeyParts key_parts(const BestEntry& e) {
    if (const auto* f = std::get_if<FrontierEntry>(&e)) return {false, f->lb_dist, f->lb_id1, f->lb_id2};
    const auto& p = std::get<GroupHeapEntry>(e);
    return {p.skip_isany, p.dist, p.id1, p.id2};
}

bool pops_before(const BestEntry& a, const BestEntry& b) {
    const KeyParts ka = key_parts(a), kb = key_parts(b);
    if (ka != kb) return ka < kb;
    // At a full tie a node pair goes first.
    return std::holds_alternative<FrontierEntry>(a) && std::holds_alternative<GroupHeapEntry>(b);
}

namespace {

// A heap entry as the run keeps it: both kinds in one flat record, compared
// field by field (the same order as key_parts and pops_before). Element and
// node indices fit 32 bits: a page cannot hold 2^31 text boxes in memory.
struct Slot {
    std::int64_t dist;
    std::uint64_t id1, id2;
    std::uint32_t a, b;       // pair: elements; frontier: nodes
    std::uint32_t group_idx;  // frontier of a new group: its element index
    bool flag;                // pair: already failed the overlap test
    bool pair;
    bool group_other;
    bool dynamic;
};

inline bool slot_before(const Slot& x, const Slot& y) {
    if (x.flag != y.flag) return !x.flag;
    if (x.dist != y.dist) return x.dist < y.dist;
    if (x.id1 != y.id1) return x.id1 < y.id1;
    if (x.id2 != y.id2) return x.id2 < y.id2;
    return !x.pair && y.pair;  // at a full tie a node pair first
}

// A four-ary min-heap of slots: shallower than a binary heap, and its
// children of one node share a cache line or two.
class SlotHeap {
public:
    bool empty() const { return v_.empty(); }
    const Slot& top() const { return v_.front(); }
    void push(const Slot& s) {
        std::size_t i = v_.size();
        v_.push_back(s);
        while (i > 0) {
            std::size_t parent = (i - 1) / 4;
            if (!slot_before(s, v_[parent])) break;
            v_[i] = v_[parent];
            i = parent;
        }
        v_[i] = s;
    }
    Slot pop() {
        Slot out = v_.front();
        v_.front() = v_.back();
        v_.pop_back();
        if (!v_.empty()) sift_down(0);
        return out;
    }
    std::size_t size() const { return v_.size(); }
    // Drops the entries `dead` names and restores the heap order.
    template <class Dead>
    void remove_if(Dead&& dead) {
        std::erase_if(v_, dead);
        if (v_.size() < 2) return;
        for (std::size_t i = (v_.size() - 2) / 4 + 1; i-- > 0;) sift_down(i);
    }

private:
    void sift_down(std::size_t i) {
        const Slot moving = v_[i];
        const std::size_t n = v_.size();
        for (;;) {
            std::size_t first = 4 * i + 1;
            if (first >= n) break;
            std::size_t best = first;
            for (std::size_t c = first + 1; c < std::min(first + 4, n); ++c)
                if (slot_before(v_[c], v_[best])) best = c;
            if (!slot_before(v_[best], moving)) break;
            v_[i] = v_[best];
            i = best;
        }
        v_[i] = moving;
    }

    std::vector<Slot> v_;
};

// Pairs that failed the overlap test. They go after every other entry (the
// flag leads the key), so they pop only once the heaps are empty, and on
// pages where most pairs are blocked they are nearly every pair of the page.
// They are kept as sorted runs merged like the digits of a binary counter:
// pushes are appended and sorted when a pop comes, pops take the smallest
// run head. That is the order of one heap at a fraction of its memory
// traffic; merges drop pairs whose elements were merged meanwhile.
class PostponedPairs {
public:
    explicit PostponedPairs(const std::vector<char>& done) : done_(done) {}

    void push(const Slot& s) {
        pending_.push_back({s.dist, static_cast<std::uint32_t>(s.id1), static_cast<std::uint32_t>(s.id2), s.a, s.b});
    }
    bool empty() const { return pending_.empty() && runs_.empty(); }
    // The smallest pair (possibly one whose elements were merged since).
    Slot pop() {
        settle();
        std::size_t best = 0;
        for (std::size_t r = 1; r < runs_.size(); ++r)
            if (before(runs_[r].front(), runs_[best].front())) best = r;
        Run& run = runs_[best];
        const Pair p = run.front();
        if (++run.head == run.pairs.size()) runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(best));
        Slot out{};
        out.dist = p.dist;
        out.id1 = p.id1;
        out.id2 = p.id2;
        out.a = p.a;
        out.b = p.b;
        out.flag = true;
        out.pair = true;
        return out;
    }

private:
    // Ids and indices fit 32 bits: a run makes fewer than 2n elements.
    struct Pair {
        std::int64_t dist;
        std::uint32_t id1, id2, a, b;
    };
    struct Run {
        std::vector<Pair> pairs;
        std::size_t head = 0;
        const Pair& front() const { return pairs[head]; }
        std::size_t left() const { return pairs.size() - head; }
    };
    static bool before(const Pair& x, const Pair& y) {
        if (x.dist != y.dist) return x.dist < y.dist;
        if (x.id1 != y.id1) return x.id1 < y.id1;
        return x.id2 < y.id2;
    }
    bool dead(const Pair& p) const { return done_[p.a] || done_[p.b]; }

    void settle() {
        if (pending_.empty()) return;
        std::erase_if(pending_, [&](const Pair& p) { return dead(p); });
        std::sort(pending_.begin(), pending_.end(), before);
        if (!pending_.empty()) runs_.push_back(Run{std::move(pending_), 0});
        pending_.clear();
        while (runs_.size() >= 2 && runs_[runs_.size() - 2].left() <= 2 * runs_.back().left()) {
            Run& a = runs_[runs_.size() - 2];
            Run& b = runs_.back();
            std::vector<Pair> merged;
            merged.reserve(a.left() + b.left());
            auto keep = [&](const Pair& p) {
                if (!dead(p)) merged.push_back(p);
            };
            std::size_t i = a.head, j = b.head;
            while (i < a.pairs.size() && j < b.pairs.size())
                keep(before(b.pairs[j], a.pairs[i]) ? b.pairs[j++] : a.pairs[i++]);
            for (; i < a.pairs.size(); ++i) keep(a.pairs[i]);
            for (; j < b.pairs.size(); ++j) keep(b.pairs[j]);
            runs_.pop_back();
            if (merged.empty()) runs_.pop_back();
            else runs_.back() = Run{std::move(merged), 0};
        }
    }

    const std::vector<char>& done_;
    std::vector<Pair> pending_;
    std::vector<Run> runs_;  // sizes left decreasing (within a factor of two)
};

class GroupingRun {
public:
    explicit GroupingRun(std::vector<TextGroupElement> input) {
        const std::size_t n = input.size();
        n_ = n;
        const std::size_t cap = 2 * n;  // the n - 1 groups of the run come on top
        elements_.reserve(cap);
        bboxes_.reserve(cap);
        areas_.reserve(cap);
        py_ids_.reserve(cap);
        done_.reserve(cap);
        tree_elements_.reserve(cap);
        std::vector<PlaneElem> plane_elems;
        plane_elems.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const Rect b = bbox_of(input[i]);
            elements_.emplace_back(std::move(input[i]));
            bboxes_.push_back(b);
            areas_.push_back(bbox_area(b));
            py_ids_.push_back(i);
            done_.push_back(0);
            tree_elements_.push_back({b, i});
            plane_elems.push_back({b, i});
        }
        plane_.extend(std::move(plane_elems));
        plane_pos_.reserve(cap);
        for (std::size_t i = 0; i < n; ++i) plane_pos_.push_back(i);
        root_ = SpatialNode::build(tree_elements_, initial_);
        dynamic_ = DynamicSpatialTree::build(tree_elements_);
        next_id_ = n;
    }

    std::vector<LTTextGroup> run(bool* refused) {
        push_initial(root_, root_);
        std::size_t merges = 0;
        // Once n - 1 merges are made a single element is live and every
        // later pop would be stale: stop there.
        bool paid = true;
        while ((!heap_.empty() || !hot_.empty() || !postponed_.empty()) && merges + 1 < n_) {
            if (steps_ >= steps_due_ && !(paid = pay_steps())) break;
            Slot top = pop();
            if (!top.pair) {
                expand(top);
                continue;
            }
            const std::size_t i = top.a, j = top.b;
            if (done_[i] || done_[j]) continue;
            if (!top.flag) {
                ++steps_;
                const Rect u = bbox_union(bboxes_[i], bboxes_[j]);
                const bool blocked = plane_.any_with_indices(
                    u, [&](const PlaneElem& e) { return e.idx != i && e.idx != j && !done_[e.idx]; });
                if (blocked) {
                    top.flag = true;
                    push_postponed(top);
                    continue;
                }
            }
            merge(i, j);
            ++merges;
            compact_if_grown();
        }
        // Out of steps: what is left is a forest, the live elements.
        if (paid) paid = pay_steps();
        if (refused) *refused = !paid;
        std::vector<LTTextGroup> out;
        for (std::size_t k = 0; k < elements_.size(); ++k) {
            if (done_[k] || !elements_[k]) continue;
            TextGroupElement& e = *elements_[k];
            if (auto* g = std::get_if<model::Box<LTTextGroup>>(&e)) {
                out.push_back(std::move(g->make_mutable()));
            } else {
                std::vector<TextGroupElement> single;
                single.push_back(std::move(e));
                out.emplace_back(std::move(single), false);
            }
        }
        return out;
    }

private:
    // Entries that can only be dropped when they pop (pairs with a merged
    // element, node pairs of a merged group) pile up in the main heap. When
    // it has doubled since the last sweep they are swept out at once, which
    // costs less than popping them one by one and changes no pop order.
    void compact_if_grown() {
        if (heap_.size() >= 2 * compacted_size_ + 4096) {
            heap_.remove_if([&](const Slot& s) {
                if (s.pair) return done_[s.a] || done_[s.b];
                return s.group_other && done_[s.group_idx];
            });
            compacted_size_ = heap_.size();
        }
    }

    // The steps of the run are the page's analysis steps: every entry pushed
    // (a pair or a pair of nodes, each popped once) and every overlap test.
    // A run on a page where most pairs are blocked takes nearly n^2 of them.
    // They are counted as they are made and taken every so many, between
    // pops; false once they are not there, and the run then ends.
    [[gnu::noinline]] bool pay_steps() {
        const bool ok = steps_drawn_->take(steps_ - steps_paid_);
        steps_paid_ = steps_;
        steps_due_ = steps_ + kStepsBetweenDraws;
        return ok;
    }

    void push_postponed(const Slot& e) {
        ++steps_;
        postponed_.push(e);
    }

    // Entries that go before everything in the main heap (the cascades of
    // node pairs that expand at once) wait in a small heap of their own, so
    // the large one sees only what is deferred. Pops take the smaller top,
    // so the order is that of one heap.
    void push(const Slot& e) {
        ++steps_;
        if (!heap_.empty() && slot_before(e, heap_.top())) hot_.push(e);
        else heap_.push(e);
    }
    Slot pop() {
        if (hot_.empty() && heap_.empty()) return postponed_.pop();
        if (hot_.empty()) return heap_.pop();
        if (heap_.empty() || slot_before(hot_.top(), heap_.top())) return hot_.pop();
        return heap_.pop();
    }

    static std::uint32_t u32(std::size_t v) { return static_cast<std::uint32_t>(v); }

    // A node pair of the static tree; nothing for one node with fewer than
    // two elements below it.
    void push_initial(std::size_t x, std::size_t y) {
        const NodeStats& sx = initial_[x].stats;
        const NodeStats& sy = initial_[y].stats;
        Slot f{};
        if (x == y) {
            if (sx.second_min_py_id == kNoId) return;
            f.id1 = sx.min_py_id;
            f.id2 = sx.second_min_py_id;
        } else {
            f.id1 = std::min(sx.min_py_id, sy.min_py_id);
            f.id2 = std::max(sx.min_py_id, sy.min_py_id);
        }
        f.dist = calc_dist_lower_bound(sx, sy);
        f.a = u32(x);
        f.b = u32(y);
        push(f);
    }

    // A new group's node (x) against a node of the dynamic tree (y).
    void push_group_other(std::size_t x, std::size_t y, std::uint64_t g, std::size_t k) {
        Slot f{};
        f.dist = calc_dist_lower_bound(dynamic_.nodes[x].stats, dynamic_.nodes[y].stats);
        f.id1 = g;
        f.id2 = dynamic_.nodes[y].stats.min_py_id;
        f.a = u32(x);
        f.b = u32(y);
        f.group_idx = u32(k);
        f.group_other = true;
        f.dynamic = true;
        push(f);
    }

    void push_pair(std::size_t first, std::size_t second, std::uint64_t id1, std::uint64_t id2, std::int64_t d) {
        Slot p{};
        p.dist = d;
        p.id1 = id1;
        p.id2 = id2;
        p.a = u32(first);
        p.b = u32(second);
        p.pair = true;
        push(p);
    }

    // The pair with the smaller id first.
    void push_ordered_pair(std::size_t i, std::size_t j, std::int64_t d) {
        if (py_ids_[i] < py_ids_[j]) push_pair(i, j, py_ids_[i], py_ids_[j], d);
        else push_pair(j, i, py_ids_[j], py_ids_[i], d);
    }

    std::int64_t dist(std::size_t i, std::size_t j) const {
        return dist_key_from_geom(bboxes_[i], areas_[i], bboxes_[j], areas_[j]);
    }

    void expand(const Slot& e) {
        // A merged group never pairs again: whatever its entries would
        // expand into yields nothing.
        if (e.group_other && done_[e.group_idx]) return;
        const std::vector<SpatialNode>& nodes = e.dynamic ? dynamic_.nodes : initial_;
        const SpatialNode& a = nodes[e.a];
        const SpatialNode& b = nodes[e.b];
        if (a.is_leaf() && b.is_leaf()) {
            if (!e.group_other) {
                if (e.a == e.b) {
                    const auto& el = a.element_indices;
                    for (std::size_t x = 0; x < el.size(); ++x)
                        for (std::size_t y = x + 1; y < el.size(); ++y) {
                            const std::size_t i = el[x], j = el[y];
                            if (done_[i] || done_[j]) continue;
                            push_ordered_pair(i, j, dist(i, j));
                        }
                } else {
                    for (std::size_t i : a.element_indices) {
                        if (done_[i]) continue;
                        for (std::size_t j : b.element_indices) {
                            if (done_[j]) continue;
                            push_ordered_pair(i, j, dist(i, j));
                        }
                    }
                }
            } else {
                const std::size_t k = e.group_idx;
                if (!dynamic_.contains_elem(e.a, k)) return;
                // The group first, although its id is the larger.
                for (std::size_t o : b.element_indices) {
                    if (o == k || done_[o]) continue;
                    push_pair(k, o, e.id1, py_ids_[o], dist(k, o));
                }
            }
            return;
        }
        const bool split_a = !a.is_leaf() && a.element_count() >= b.element_count();
        const SpatialNode& s = split_a ? a : b;
        const std::size_t l = s.left_child, r = s.right_child;
        if (!e.group_other) {
            if (e.a == e.b) {
                push_initial(l, l);
                push_initial(r, r);
                push_initial(l, r);
            } else {
                const std::size_t other = split_a ? e.b : e.a;
                push_initial(l, other);
                push_initial(r, other);
            }
            return;
        }
        const std::uint64_t g = e.id1;
        const std::size_t k = e.group_idx;
        if (split_a) {
            push_group_other(dynamic_.contains_elem(l, k) ? l : r, e.b, g, k);
        } else {
            push_group_other(e.a, l, g, k);
            push_group_other(e.a, r, g, k);
        }
    }

    void merge(std::size_t i, std::size_t j) {
        done_[i] = done_[j] = 1;
        if (!elements_[i]) throw std::logic_error("missing elem1");
        if (!elements_[j]) throw std::logic_error("missing elem2");
        TextGroupElement a = std::move(*elements_[i]);
        TextGroupElement b = std::move(*elements_[j]);
        elements_[i].reset();
        elements_[j].reset();
        const bool vertical = is_vertical(a) || is_vertical(b);
        std::vector<TextGroupElement> pair;
        pair.reserve(2);
        pair.push_back(std::move(a));
        pair.push_back(std::move(b));
        LTTextGroup g(std::move(pair), vertical);

        const std::size_t k = elements_.size();
        const std::uint64_t id = next_id_++;
        const Rect u = bbox_union(bboxes_[i], bboxes_[j]);
        // Merged elements leave the overlap index: the test then meets only
        // live elements, instead of every box a large union has swallowed.
        plane_.remove_by_id(plane_pos_[i]);
        plane_.remove_by_id(plane_pos_[j]);
        plane_pos_.push_back(plane_.size());
        plane_.add(PlaneElem{u, k});
        rebuild_plane_if_mostly_dead();
        elements_.emplace_back(TextGroupElement(model::Box<LTTextGroup>(std::move(g))));
        bboxes_.push_back(u);
        areas_.push_back((u[2] - u[0]) * (u[3] - u[1]));
        py_ids_.push_back(id);
        done_.push_back(0);
        tree_elements_.push_back({u, id});
        const std::size_t leaf = dynamic_.insert(k, u, id, tree_elements_);
        push_group_other(leaf, dynamic_.root, id, k);
    }

    // Once most of the plane's entries are dead it is loaded afresh with the
    // live ones: removed items are skipped but still walked past otherwise.
    void rebuild_plane_if_mostly_dead() {
        if (plane_.size() < 2 * plane_.alive_count() + 1024) return;
        std::vector<PlaneElem> live;
        live.reserve(plane_.alive_count());
        for (std::size_t id = 0; id < plane_.size(); ++id) {
            if (!plane_.alive(id)) continue;
            const PlaneElem& e = plane_.seq()[id];
            plane_pos_[e.idx] = live.size();
            live.push_back(e);
        }
        plane_ = Plane<PlaneElem>();
        plane_.extend(std::move(live));
    }

    std::size_t n_ = 0;
    std::vector<std::optional<TextGroupElement>> elements_;
    std::vector<Rect> bboxes_;
    std::vector<double> areas_;
    std::vector<std::uint64_t> py_ids_;
    std::vector<char> done_;
    std::vector<TreeElement> tree_elements_;
    Plane<PlaneElem> plane_;
    std::vector<std::size_t> plane_pos_;  // element index -> its id in the plane
    std::vector<SpatialNode> initial_;
    std::size_t root_ = 0;
    DynamicSpatialTree dynamic_;
    SlotHeap heap_;
    SlotHeap hot_;
    PostponedPairs postponed_{done_};
    std::size_t compacted_size_ = 0;
    std::uint64_t next_id_ = 0;
    static constexpr std::uint64_t kStepsBetweenDraws = 256;
    std::uint64_t steps_ = 0;       // made
    std::uint64_t steps_paid_ = 0;  // taken from the page's steps
    std::uint64_t steps_due_ = 0;   // when to take next
    StepsOfPage steps_drawn_;
};

}  // namespace

std::vector<LTTextGroup> group_textboxes_exact_impl(std::vector<TextGroupElement> elements, bool* refused) {
    if (refused) *refused = false;
    if (elements.empty()) return {};
    return GroupingRun(std::move(elements)).run(refused);
}

std::vector<LTTextGroup> group_textboxes_exact_owned(const LAParams&, std::vector<TextBoxType> boxes, bool* refused) {
    std::vector<TextGroupElement> elements;
    elements.reserve(boxes.size());
    for (TextBoxType& b : boxes) elements.emplace_back(std::move(b));
    return group_textboxes_exact_impl(std::move(elements), refused);
}

}  // namespace tessera::layout
