#include "tessera/layout/clustering.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "tessera/layout/plane.hpp"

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
        root_ = SpatialNode::build(tree_elements_, initial_);
        dynamic_ = DynamicSpatialTree::build(tree_elements_);
        next_id_ = n;
    }

    std::vector<LTTextGroup> run() {
        if (auto e = new_initial(root_, root_)) push(*e);
        std::size_t merges = 0;
        // Once n - 1 merges are made a single element is live and every
        // later pop would be stale: stop there.
        while (!heap_.empty() && merges + 1 < n_) {
            std::pop_heap(heap_.begin(), heap_.end(), heap_less);
            BestEntry top = std::move(heap_.back());
            heap_.pop_back();
            if (auto* f = std::get_if<FrontierEntry>(&top)) {
                expand(*f);
                continue;
            }
            GroupHeapEntry p = std::get<GroupHeapEntry>(top);
            const std::size_t i = p.elem1_idx, j = p.elem2_idx;
            if (done_[i] || done_[j]) continue;
            if (!p.skip_isany) {
                const Rect u = bbox_union(bboxes_[i], bboxes_[j]);
                const bool blocked = plane_.any_with_indices(
                    u, [&](const PlaneElem& e) { return e.idx != i && e.idx != j && !done_[e.idx]; });
                if (blocked) {
                    p.skip_isany = true;
                    push(p);
                    continue;
                }
            }
            merge(i, j);
            ++merges;
        }
        std::vector<LTTextGroup> out;
        for (std::size_t k = 0; k < elements_.size(); ++k) {
            if (done_[k] || !elements_[k]) continue;
            TextGroupElement& e = *elements_[k];
            if (auto* g = std::get_if<model::Box<LTTextGroup>>(&e)) {
                out.push_back(std::move(**g));
            } else {
                std::vector<TextGroupElement> single;
                single.push_back(std::move(e));
                out.emplace_back(std::move(single), false);
            }
        }
        return out;
    }

private:
    static bool heap_less(const BestEntry& a, const BestEntry& b) { return pops_before(b, a); }

    void push(BestEntry e) {
        heap_.push_back(std::move(e));
        std::push_heap(heap_.begin(), heap_.end(), heap_less);
    }

    std::optional<FrontierEntry> new_initial(std::size_t x, std::size_t y) const {
        const NodeStats& sx = initial_[x].stats;
        const NodeStats& sy = initial_[y].stats;
        FrontierEntry f;
        if (x == y) {
            if (sx.second_min_py_id == kNoId) return std::nullopt;
            f.lb_id1 = sx.min_py_id;
            f.lb_id2 = sx.second_min_py_id;
        } else {
            f.lb_id1 = std::min(sx.min_py_id, sy.min_py_id);
            f.lb_id2 = std::max(sx.min_py_id, sy.min_py_id);
        }
        f.lb_dist = calc_dist_lower_bound(sx, sy);
        f.node_a = x;
        f.node_b = y;
        f.tree = TreeKind::Initial;
        return f;
    }

    FrontierEntry new_group_other(std::size_t x, std::size_t y, std::uint64_t g, std::size_t k) const {
        FrontierEntry f;
        f.lb_dist = calc_dist_lower_bound(dynamic_.nodes[x].stats, dynamic_.nodes[y].stats);
        f.lb_id1 = g;
        f.lb_id2 = dynamic_.nodes[y].stats.min_py_id;
        f.node_a = x;
        f.node_b = y;
        f.mode = {true, g, k};
        f.tree = TreeKind::Dynamic;
        return f;
    }

    void push_pair(std::size_t i, std::size_t j, std::int64_t d) {
        GroupHeapEntry p;
        p.dist = d;
        if (py_ids_[i] < py_ids_[j]) p.id1 = py_ids_[i], p.id2 = py_ids_[j], p.elem1_idx = i, p.elem2_idx = j;
        else p.id1 = py_ids_[j], p.id2 = py_ids_[i], p.elem1_idx = j, p.elem2_idx = i;
        push(p);
    }

    std::int64_t dist(std::size_t i, std::size_t j) const {
        return dist_key_from_geom(bboxes_[i], areas_[i], bboxes_[j], areas_[j]);
    }

    void expand(const FrontierEntry& e) {
        const std::vector<SpatialNode>& nodes = e.tree == TreeKind::Initial ? initial_ : dynamic_.nodes;
        const SpatialNode& a = nodes[e.node_a];
        const SpatialNode& b = nodes[e.node_b];
        if (a.is_leaf() && b.is_leaf()) {
            if (!e.mode.group_other) {
                if (e.node_a == e.node_b) {
                    const auto& el = a.element_indices;
                    for (std::size_t x = 0; x < el.size(); ++x)
                        for (std::size_t y = x + 1; y < el.size(); ++y) {
                            const std::size_t i = el[x], j = el[y];
                            if (done_[i] || done_[j]) continue;
                            push_pair(i, j, dist(i, j));
                        }
                } else {
                    for (std::size_t i : a.element_indices) {
                        if (done_[i]) continue;
                        for (std::size_t j : b.element_indices) {
                            if (done_[j]) continue;
                            push_pair(i, j, dist(i, j));
                        }
                    }
                }
            } else {
                const std::size_t k = e.mode.group_idx;
                if (!dynamic_.contains_elem(e.node_a, k) || done_[k]) return;
                for (std::size_t o : b.element_indices) {
                    if (o == k || done_[o]) continue;
                    GroupHeapEntry p;
                    p.dist = dist(k, o);
                    p.id1 = e.mode.group_id;
                    p.id2 = py_ids_[o];
                    p.elem1_idx = k;
                    p.elem2_idx = o;
                    push(p);
                }
            }
            return;
        }
        const bool split_a = !a.is_leaf() && a.element_count() >= b.element_count();
        const SpatialNode& s = split_a ? a : b;
        const std::size_t l = s.left_child, r = s.right_child;
        if (!e.mode.group_other) {
            if (e.node_a == e.node_b) {
                for (auto [x, y] : {std::pair{l, l}, std::pair{r, r}, std::pair{l, r}})
                    if (auto f = new_initial(x, y)) push(*f);
            } else {
                const std::size_t other = split_a ? e.node_b : e.node_a;
                if (auto f = new_initial(l, other)) push(*f);
                if (auto f = new_initial(r, other)) push(*f);
            }
            return;
        }
        const std::uint64_t g = e.mode.group_id;
        const std::size_t k = e.mode.group_idx;
        if (split_a) {
            const std::size_t q = dynamic_.contains_elem(l, k) ? l : r;
            push(new_group_other(q, e.node_b, g, k));
        } else {
            push(new_group_other(e.node_a, l, g, k));
            push(new_group_other(e.node_a, r, g, k));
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
        plane_.add(PlaneElem{u, k});
        elements_.emplace_back(TextGroupElement(model::Box<LTTextGroup>(std::move(g))));
        bboxes_.push_back(u);
        areas_.push_back((u[2] - u[0]) * (u[3] - u[1]));
        py_ids_.push_back(id);
        done_.push_back(0);
        tree_elements_.push_back({u, id});
        const std::size_t leaf = dynamic_.insert(k, u, id, tree_elements_);
        push(new_group_other(leaf, dynamic_.root, id, k));
    }

    std::size_t n_ = 0;
    std::vector<std::optional<TextGroupElement>> elements_;
    std::vector<Rect> bboxes_;
    std::vector<double> areas_;
    std::vector<std::uint64_t> py_ids_;
    std::vector<char> done_;
    std::vector<TreeElement> tree_elements_;
    Plane<PlaneElem> plane_;
    std::vector<SpatialNode> initial_;
    std::size_t root_ = 0;
    DynamicSpatialTree dynamic_;
    std::vector<BestEntry> heap_;
    std::uint64_t next_id_ = 0;
};

}  // namespace

std::vector<LTTextGroup> group_textboxes_exact_impl(std::vector<TextGroupElement> elements) {
    if (elements.empty()) return {};
    return GroupingRun(std::move(elements)).run();
}

std::vector<LTTextGroup> group_textboxes_exact_owned(const LAParams&, std::vector<TextBoxType> boxes) {
    std::vector<TextGroupElement> elements;
    elements.reserve(boxes.size());
    for (TextBoxType& b : boxes) elements.emplace_back(std::move(b));
    return group_textboxes_exact_impl(std::move(elements));
}

}  // namespace tessera::layout
