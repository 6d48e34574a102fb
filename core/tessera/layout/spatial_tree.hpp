// The two binary trees over the boxes of one grouping run: a static tree built
// once over the initial boxes, and a dynamic tree that also takes each new
// group. Nodes keep a summary of everything below them, from which the
// grouping bounds the distances of all pairs under two nodes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "tessera/layout/types.hpp"

namespace tessera::layout {

inline constexpr std::size_t kNoNode = std::numeric_limits<std::size_t>::max();
inline constexpr std::uint64_t kNoId = std::numeric_limits<std::uint64_t>::max();
// Elements a leaf holds at most.
inline constexpr std::size_t kLeafCapacity = 8;

// An element as the trees see it: its box and the id the grouping gave it.
struct TreeElement {
    Rect bbox;
    std::uint64_t py_id;
};

struct NodeStats {
    Rect bbox{};
    double min_w = 0, min_h = 0, max_area = 0;
    std::uint64_t min_py_id = kNoId;
    std::uint64_t second_min_py_id = kNoId;  // a repeated id counts twice

    static NodeStats from_bbox_and_id(const Rect& bbox, std::uint64_t py_id);
    static NodeStats merge(const NodeStats& a, const NodeStats& b);
};

// Box helpers of the trees and the grouping (NaN-passing minimum and maximum).
Rect bbox_union(const Rect& a, const Rect& b);
double bbox_area(const Rect& b);
double bbox_expand_area(const Rect& b, const Rect& extra);

struct SpatialNode {
    NodeStats stats;
    std::size_t count = 0;
    std::vector<std::size_t> element_indices;  // leaves only
    std::size_t left_child = kNoNode;
    std::size_t right_child = kNoNode;

    bool is_leaf() const { return left_child == kNoNode; }
    std::size_t element_count() const { return count; }

    // Fills the empty `arena` with the tree over all elements; returns the
    // root (0). Nodes are numbered in preorder.
    static std::size_t build(const std::vector<TreeElement>& elements, std::vector<SpatialNode>& arena);
    static std::size_t build_range(const std::vector<TreeElement>& elements, std::vector<std::size_t> indices,
                                   std::vector<SpatialNode>& arena);
};

class DynamicSpatialTree {
public:
    std::vector<SpatialNode> nodes;
    std::vector<std::size_t> parents;  // kNoNode for the root
    std::size_t root = kNoNode;
    std::vector<std::size_t> elem_leaf;

    static DynamicSpatialTree build(const std::vector<TreeElement>& elements);
    std::size_t build_range(const std::vector<TreeElement>& elements, std::vector<std::size_t> indices,
                            std::size_t parent);

    // Adds element elem_idx (already appended to `elements`, and the next
    // index not yet recorded); returns the leaf that holds it.
    std::size_t insert(std::size_t elem_idx, const Rect& bbox, std::uint64_t py_id,
                       const std::vector<TreeElement>& elements);
    bool contains_elem(std::size_t node_idx, std::size_t elem_idx) const;

    std::size_t choose_leaf(std::size_t node_idx, const Rect& bbox) const;
    std::size_t split_leaf(std::size_t node_idx, std::size_t elem_idx, const std::vector<TreeElement>& elements);
    void update_ancestors(std::size_t node_idx);
    void rebuild_elem_leaf();

private:
    void record_leaf(std::size_t elem_idx, std::size_t leaf);
};

}  // namespace tessera::layout
