/*
 * Builds binary trees of boxes over a shared element vector by halving index lists along the wider
 * side of each node's box, with nodes stored in flat vectors and addressed by position. Each node
 * carries NodeStats: the union box, the smallest width and height, the largest area and the two
 * smallest py_id values below it. SpatialNode::build fills a caller's arena once;
 * DynamicSpatialTree also keeps parent links and each element's leaf, so insert can descend by
 * least area growth, split a full leaf and refresh the stats on the path back to the root.
 */
#include "tessera/layout/spatial_tree.hpp"

#include <algorithm>
#include <utility>

namespace tessera::layout {

NodeStats NodeStats::from_bbox_and_id(const Rect& b, std::uint64_t py_id) {
    const double w = b[2] - b[0], h = b[3] - b[1];
    // A single element has its own width, height and area, its py_id as the smallest id and kNoId
    // as the second.
    return {b, w, h, w * h, py_id, kNoId};
}

NodeStats NodeStats::merge(const NodeStats& a, const NodeStats& b) {
    NodeStats out;
    out.bbox = bbox_union(a.bbox, b.bbox);
    out.min_w = min2(a.min_w, b.min_w);
    out.min_h = min2(a.min_h, b.min_h);
    out.max_area = max2(a.max_area, b.max_area);
    // Keeps the two smallest of the four ids: a = {3, 8} and b = {1, 5} give lo 3 and hi 8; then 1
    // pushes 3 into hi, and 5 is skipped, giving {1, 3}. An id equal to lo becomes hi, so {5, 9}
    // with {5, 7} gives {5, 5}.
    std::uint64_t lo = std::min(a.min_py_id, a.second_min_py_id);
    std::uint64_t hi = std::max(a.min_py_id, a.second_min_py_id);
    for (std::uint64_t v : {b.min_py_id, b.second_min_py_id}) {
        if (v >= hi) continue;
        if (v < lo) {
            hi = lo;
            lo = v;
        } else {
            hi = v;
        }
    }
    out.min_py_id = lo;
    out.second_min_py_id = hi;
    return out;
}

Rect bbox_union(const Rect& a, const Rect& b) { return fold_bounds(a, b); }

double bbox_area(const Rect& b) { return (b[2] - b[0]) * (b[3] - b[1]); }

// For b = (0, 0, 2, 2) and extra = (3, 0, 4, 1), the union (0, 0, 4, 2) gives 8 - 4 = 4.
double bbox_expand_area(const Rect& b, const Rect& extra) { return bbox_area(bbox_union(b, extra)) - bbox_area(b); }

namespace {

NodeStats stats_of(const std::vector<TreeElement>& elements, const std::vector<std::size_t>& indices) {
    // Needs at least one index.
    NodeStats s = NodeStats::from_bbox_and_id(elements[indices[0]].bbox, elements[indices[0]].py_id);
    for (std::size_t k = 1; k < indices.size(); ++k)
        s = NodeStats::merge(s, NodeStats::from_bbox_and_id(elements[indices[k]].bbox, elements[indices[k]].py_id));
    return s;
}

// Stable sort by centre along the node's wider side (x when the width is at
// least the height, y otherwise and for NaN), in IEEE total order.
void sort_by_centre(const std::vector<TreeElement>& elements, const Rect& node_box, std::vector<std::size_t>& idx) {
    // A NaN width or height makes the comparison false and picks y. The stable sort keeps elements
    // with equal centres in their input order.
    const bool along_x = (node_box[2] - node_box[0]) >= (node_box[3] - node_box[1]);
    const std::size_t lo = along_x ? 0 : 1, hi = along_x ? 2 : 3;
    std::vector<std::pair<std::int64_t, std::size_t>> keyed(idx.size());
    for (std::size_t k = 0; k < idx.size(); ++k) {
        const Rect& b = elements[idx[k]].bbox;
        keyed[k] = {f64_total_key((b[lo] + b[hi]) * 0.5), idx[k]};
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t k = 0; k < idx.size(); ++k) idx[k] = keyed[k].second;
}

}  // namespace

std::size_t SpatialNode::build(const std::vector<TreeElement>& elements, std::vector<SpatialNode>& arena) {
    std::vector<std::size_t> all(elements.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    return build_range(elements, std::move(all), arena);
}

std::size_t SpatialNode::build_range(const std::vector<TreeElement>& elements, std::vector<std::size_t> indices,
                                     std::vector<SpatialNode>& arena) {
    SpatialNode node;
    node.stats = stats_of(elements, indices);
    node.count = indices.size();
    // The node's slot is taken before its children, so nodes lie in preorder. arena is indexed
    // again after the recursive calls, because their push_back can reallocate it.
    const std::size_t i = arena.size();
    if (indices.size() <= kLeafCapacity) {
        node.element_indices = std::move(indices);
        arena.push_back(std::move(node));
        return i;
    }
    arena.push_back(std::move(node));
    sort_by_centre(elements, arena[i].stats.bbox, indices);
    // The left child gets the lower half: 9 elements split into 4 on the left and 5 on the right.
    const std::size_t half = indices.size() / 2;
    std::vector<std::size_t> right(indices.begin() + static_cast<std::ptrdiff_t>(half), indices.end());
    indices.resize(half);
    const std::size_t l = build_range(elements, std::move(indices), arena);
    const std::size_t r = build_range(elements, std::move(right), arena);
    arena[i].left_child = l;
    arena[i].right_child = r;
    arena[i].count = arena[l].count + arena[r].count;
    return i;
}

DynamicSpatialTree DynamicSpatialTree::build(const std::vector<TreeElement>& elements) {
    DynamicSpatialTree t;
    std::vector<std::size_t> all(elements.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (!all.empty()) t.root = t.build_range(elements, std::move(all), kNoNode);
    // elem_leaf needs one entry per element before rebuild_elem_leaf writes each element's leaf
    // position.
    t.elem_leaf.assign(elements.size(), 0);
    t.rebuild_elem_leaf();
    return t;
}

std::size_t DynamicSpatialTree::build_range(const std::vector<TreeElement>& elements, std::vector<std::size_t> indices,
                                            std::size_t parent) {
    SpatialNode node;
    node.stats = stats_of(elements, indices);
    node.count = indices.size();
    const std::size_t i = nodes.size();
    // parents grows in step with nodes, so parents[i] belongs to node i.
    parents.push_back(parent);
    if (indices.size() <= kLeafCapacity) {
        node.element_indices = std::move(indices);
        nodes.push_back(std::move(node));
        return i;
    }
    nodes.push_back(std::move(node));
    sort_by_centre(elements, nodes[i].stats.bbox, indices);
    const std::size_t half = indices.size() / 2;
    std::vector<std::size_t> right(indices.begin() + static_cast<std::ptrdiff_t>(half), indices.end());
    indices.resize(half);
    const std::size_t l = build_range(elements, std::move(indices), i);
    const std::size_t r = build_range(elements, std::move(right), i);
    nodes[i].left_child = l;
    nodes[i].right_child = r;
    nodes[i].count = nodes[l].count + nodes[r].count;
    // Unlike SpatialNode::build_range, the stats are refolded from the two children after
    // recursion.
    nodes[i].stats = NodeStats::merge(nodes[l].stats, nodes[r].stats);
    return i;
}

void DynamicSpatialTree::rebuild_elem_leaf() {
    for (std::size_t n = 0; n < nodes.size(); ++n) {
        if (!nodes[n].is_leaf()) continue;
        for (std::size_t e : nodes[n].element_indices)
            if (e < elem_leaf.size()) elem_leaf[e] = n;
    }
}

void DynamicSpatialTree::record_leaf(std::size_t elem_idx, std::size_t leaf) {
    // An index past the end is appended, which lands at elem_idx only when elem_idx equals the
    // current size.
    if (elem_idx < elem_leaf.size()) elem_leaf[elem_idx] = leaf;
    else elem_leaf.push_back(leaf);
}

std::size_t DynamicSpatialTree::insert(std::size_t elem_idx, const Rect& bbox, std::uint64_t py_id,
                                       const std::vector<TreeElement>& elements) {
    // The first insert into an empty tree makes a one-element leaf that is also the root.
    if (nodes.empty()) {
        SpatialNode leaf;
        leaf.stats = NodeStats::from_bbox_and_id(bbox, py_id);
        leaf.count = 1;
        leaf.element_indices = {elem_idx};
        nodes.push_back(std::move(leaf));
        parents.push_back(kNoNode);
        root = 0;
        record_leaf(elem_idx, 0);
        return 0;
    }
    const std::size_t leaf = choose_leaf(root, bbox);
    SpatialNode& node = nodes[leaf];
    node.element_indices.push_back(elem_idx);
    node.count = node.element_indices.size();
    node.stats = NodeStats::merge(node.stats, NodeStats::from_bbox_and_id(bbox, py_id));
    // An overfull leaf splits, and the result is whichever leaf now holds elem_idx.
    // update_ancestors starts at that leaf's parent, so the stats and counts up to the root
    // include the new box.
    const std::size_t result =
        node.element_indices.size() > kLeafCapacity ? split_leaf(leaf, elem_idx, elements) : leaf;
    record_leaf(elem_idx, result);
    update_ancestors(parents[result]);
    return result;
}

std::size_t DynamicSpatialTree::choose_leaf(std::size_t node_idx, const Rect& bbox) const {
    std::size_t n = node_idx;
    while (!nodes[n].is_leaf()) {
        const double cost_l = bbox_expand_area(nodes[nodes[n].left_child].stats.bbox, bbox);
        const double cost_r = bbox_expand_area(nodes[nodes[n].right_child].stats.bbox, bbox);
        // Descends towards the child whose box grows least; ties go left, and a NaN cost sends the
        // walk right.
        n = cost_l <= cost_r ? nodes[n].left_child : nodes[n].right_child;
    }
    return n;
}

std::size_t DynamicSpatialTree::split_leaf(std::size_t node_idx, std::size_t elem_idx,
                                           const std::vector<TreeElement>& elements) {
    // The split leaf keeps its position and becomes the parent of two new leaves, so its own
    // parent link and those above it stay valid.
    std::vector<std::size_t> all = std::move(nodes[node_idx].element_indices);
    nodes[node_idx].element_indices.clear();
    sort_by_centre(elements, nodes[node_idx].stats.bbox, all);
    const std::size_t half = all.size() / 2;
    std::vector<std::size_t> right(all.begin() + static_cast<std::ptrdiff_t>(half), all.end());
    all.resize(half);

    auto make_leaf = [&](std::vector<std::size_t> part) {
        SpatialNode leaf;
        leaf.stats = stats_of(elements, part);
        leaf.count = part.size();
        leaf.element_indices = std::move(part);
        nodes.push_back(std::move(leaf));
        parents.push_back(node_idx);
        return nodes.size() - 1;
    };
    const std::size_t l = make_leaf(std::move(all));
    const std::size_t r = make_leaf(std::move(right));
    // The reference is taken only after both make_leaf calls, since their push_back can move
    // nodes.
    SpatialNode& split = nodes[node_idx];
    split.left_child = l;
    split.right_child = r;
    split.stats = NodeStats::merge(nodes[l].stats, nodes[r].stats);
    split.count = nodes[l].count + nodes[r].count;
    // Every element that moved needs its elem_leaf entry pointed at a new leaf, not just the
    // inserted one.
    for (std::size_t leaf : {l, r})
        for (std::size_t e : nodes[leaf].element_indices) record_leaf(e, leaf);
    const auto& left_elems = nodes[l].element_indices;
    return std::find(left_elems.begin(), left_elems.end(), elem_idx) != left_elems.end() ? l : r;
}

void DynamicSpatialTree::update_ancestors(std::size_t node_idx) {
    // Every position on this walk must be an internal node; the walk ends after the root, whose
    // parent is kNoNode.
    for (std::size_t p = node_idx; p != kNoNode; p = parents[p]) {
        SpatialNode& n = nodes[p];
        n.stats = NodeStats::merge(nodes[n.left_child].stats, nodes[n.right_child].stats);
        n.count = nodes[n.left_child].count + nodes[n.right_child].count;
    }
}

bool DynamicSpatialTree::contains_elem(std::size_t node_idx, std::size_t elem_idx) const {
    if (elem_idx >= elem_leaf.size()) return false;
    // Walks up from the element's leaf; it returns true if node_idx lies on that path, and false
    // once the root is passed without meeting it.
    for (std::size_t cur = elem_leaf[elem_idx];; cur = parents[cur]) {
        if (cur == node_idx) return true;
        if (parents[cur] == kNoNode) return false;
    }
}

}  // namespace tessera::layout
