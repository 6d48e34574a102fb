/*
 * Checks how the layout spatial tree summarises, splits and grows sets of boxes. NodeStats is
 * tested alone: a single box gives its width, area and id, and merging keeps the union box and the
 * two smallest ids. SpatialNode::build fills a flat node vector, with the root at index 0. The
 * tests check that a node splits at its median centre along one axis, and that equal centres keep
 * their list order. DynamicSpatialTree adds parent links and a leaf for each element. Its tests
 * check that insert picks the leaf needing least growth, splits a full leaf, and updates counts,
 * boxes and membership on every ancestor.
 */
#include "tessera/layout/spatial_tree.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "test_numbers.hpp"

using namespace tessera::layout;

namespace {

// Each element's id equals its position, so the index lists below double as id lists.
std::vector<TreeElement> elements_at(const std::vector<Rect>& boxes) {
    std::vector<TreeElement> out;
    for (std::size_t i = 0; i < boxes.size(); ++i) out.push_back({boxes[i], i});
    return out;
}

// Boxes of height 1 on one line with the given x centres (width 1).
std::vector<TreeElement> on_a_line(const std::vector<double>& centres) {
    std::vector<Rect> boxes;
    for (double c : centres) boxes.push_back({c - 0.5, 0, c + 0.5, 1});
    return elements_at(boxes);
}

TEST(SpatialTree, StatsOfOneAndMerge) {
    NodeStats one = NodeStats::from_bbox_and_id({4, 0, 1, 2}, 7);
    // Width is 1 - 4 = -3 and height is 2, so the area is -3 * 2 = -6.
    EXPECT_EQ(one.min_w, -3);  // inverted boxes are not clamped
    EXPECT_EQ(one.max_area, -6);
    EXPECT_EQ(one.second_min_py_id, kNoId);
    NodeStats a = NodeStats::merge(NodeStats::from_bbox_and_id({0, 0, 1, 1}, 5), one);
    EXPECT_EQ(a.min_py_id, 5u);
    // Ids 5 and 7 merge to smallest 5 and runner-up 7.
    EXPECT_EQ(a.second_min_py_id, 7u);
    EXPECT_EQ(a.bbox, (Rect{0, 0, 1, 2}));
    // The two smallest of four ids, a repeat counting twice.
    NodeStats b = NodeStats::merge(a, NodeStats::merge(NodeStats::from_bbox_and_id({0, 0, 1, 1}, 5),
                                                       NodeStats::from_bbox_and_id({0, 0, 1, 1}, 2)));
    // Merging {5,7} with {5,2} ranks 2, 5, 5, 7; the second 5 is a separate entry, so the
    // runner-up is 5.
    EXPECT_EQ(b.min_py_id, 2u);
    EXPECT_EQ(b.second_min_py_id, 5u);
    NodeStats rep =
        NodeStats::merge(NodeStats::from_bbox_and_id({0, 0, 1, 1}, 3), NodeStats::from_bbox_and_id({0, 0, 1, 1}, 3));
    EXPECT_EQ(rep.second_min_py_id, 3u);
    // NaN edges are passed over.
    NodeStats n = NodeStats::merge(NodeStats::from_bbox_and_id({kNaN, 0, 1, 1}, 0),
                                   NodeStats::from_bbox_and_id({-2, 0, kNaN, 1}, 1));
    EXPECT_EQ(n.bbox, (Rect{-2, 0, 1, 1}));
}

TEST(SpatialTree, SmallTreesAreOneLeaf) {
    // Both one and eight elements stay in a single leaf, and build returns root index 0 either
    // way.
    for (std::size_t count : {1u, 8u}) {
        std::vector<SpatialNode> nodes;
        auto els = on_a_line(std::vector<double>(count, 3.0));
        EXPECT_EQ(SpatialNode::build(els, nodes), 0u);
        ASSERT_EQ(nodes.size(), 1u);
        EXPECT_TRUE(nodes[0].is_leaf());
        EXPECT_EQ(nodes[0].element_count(), count);
        std::vector<std::size_t> expect(count);
        for (std::size_t i = 0; i < count; ++i) expect[i] = i;
        EXPECT_EQ(nodes[0].element_indices, expect);
        if (count == 1) {
            EXPECT_EQ(nodes[0].stats.second_min_py_id, kNoId);
        }
    }
}

TEST(SpatialTree, NineBoxesSplitAtTheMedianCentre) {
    auto els = on_a_line({5, 3, 3, 8, 1, 0, 7, 2, 6});
    std::vector<SpatialNode> nodes;
    ASSERT_EQ(SpatialNode::build(els, nodes), 0u);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_FALSE(nodes[0].is_leaf());
    EXPECT_EQ(nodes[0].left_child, 1u);
    EXPECT_EQ(nodes[0].right_child, 2u);
    EXPECT_EQ(nodes[0].count, 9u);
    // An inner node keeps no element indices; its count is the total of the elements beneath it.
    EXPECT_TRUE(nodes[0].element_indices.empty());
    // Sorting the centres gives 0(5) 1(4) 2(7) 3(1) 3(2) 5(0) 6(8) 7(6) 8(3). The first four go
    // left, so the tied 3s split with index 1 left and index 2 right.
    EXPECT_EQ(nodes[1].element_indices, (std::vector<std::size_t>{5, 4, 7, 1}));
    EXPECT_EQ(nodes[2].element_indices, (std::vector<std::size_t>{2, 0, 8, 6, 3}));

    // The dynamic tree is built alike, with parents and leaf records.
    DynamicSpatialTree dyn = DynamicSpatialTree::build(els);
    ASSERT_EQ(dyn.nodes.size(), 3u);
    EXPECT_EQ(dyn.root, 0u);
    EXPECT_EQ(dyn.parents, (std::vector<std::size_t>{kNoNode, 0, 0}));
    EXPECT_EQ(dyn.nodes[1].element_indices, nodes[1].element_indices);
    // Entry i names the leaf holding element i, matching the two lists checked above.
    EXPECT_EQ(dyn.elem_leaf, (std::vector<std::size_t>{2, 1, 2, 2, 1, 1, 2, 1, 2}));
    EXPECT_EQ(dyn.nodes[0].stats.min_py_id, 0u);
    EXPECT_EQ(dyn.nodes[0].stats.second_min_py_id, 1u);
}

TEST(SpatialTree, SortAxisAndOrder) {
    // A node exactly as wide as tall splits along x: y centres are all equal
    // and would keep the list order, x centres reverse it.
    std::vector<Rect> square;
    for (int i = 0; i < 9; ++i) square.push_back({8.0 - i, 8.0 - i, 9.0 - i, 9.0 - i});
    std::vector<SpatialNode> nodes;
    SpatialNode::build(elements_at(square), nodes);
    // The x centres run from 8.5 down to 0.5, so the four smallest belong to indices 8, 7, 6 and
    // 5.
    EXPECT_EQ(nodes[1].element_indices, (std::vector<std::size_t>{8, 7, 6, 5}));

    // A NaN width sorts along y: every left edge is NaN, so the node's width
    // is NaN; along x the centres would all be NaN and keep the list order.
    std::vector<Rect> nan_wide;
    for (int i = 0; i < 9; ++i) nan_wide.push_back({kNaN, 8.0 - i, 100.0 + i, 9.0 - i});
    nodes.clear();
    SpatialNode::build(elements_at(nan_wide), nodes);
    // NaN edges are skipped only when the other box has a number, so a left edge that is NaN in
    // every box stays NaN.
    EXPECT_TRUE(std::isnan(nodes[0].stats.bbox[0]));
    EXPECT_EQ(nodes[1].element_indices, (std::vector<std::size_t>{8, 7, 6, 5}));

    // -0.0 before +0.0; equal centres keep list order.
    std::vector<Rect> zeros;
    for (int i = 0; i < 9; ++i) zeros.push_back({0.0, 0, 0.0, 1});
    zeros[6] = {-0.0, 0, -0.0, 1};
    zeros[0] = {-1, 0, 5, 1};  // centre 2, widens the node
    nodes.clear();
    SpatialNode::build(elements_at(zeros), nodes);
    // The node spans x from -1 to 5 (width 6, height 1), so it splits along x. The sorted centres
    // are -0.0(6), 0.0(1,2,3,4,5,7,8) and 2(0); the first four form the left leaf.
    EXPECT_EQ(nodes[1].element_indices, (std::vector<std::size_t>{6, 1, 2, 3}));
    EXPECT_EQ(nodes[2].element_indices, (std::vector<std::size_t>{4, 5, 7, 8, 0}));
}

TEST(SpatialTree, InsertTiesGoLeft) {
    // Two leaves (0,0,4,1) and (6,0,10,1): (4,0,6,1) costs 2 either way.
    std::vector<Rect> boxes;
    for (int i = 0; i < 5; ++i) boxes.push_back({0, 0, 4, 1});
    for (int i = 0; i < 5; ++i) boxes.push_back({6, 0, 10, 1});
    auto els = elements_at(boxes);
    DynamicSpatialTree dyn = DynamicSpatialTree::build(els);
    ASSERT_EQ(dyn.nodes.size(), 3u);
    EXPECT_EQ(dyn.nodes[1].stats.bbox, (Rect{0, 0, 4, 1}));
    EXPECT_EQ(dyn.nodes[2].stats.bbox, (Rect{6, 0, 10, 1}));
    // The union (0,0,6,1) has area 6 against the leaf's 4, giving 2; the right leaf gives
    // (4,0,10,1), also 6 - 4 = 2.
    EXPECT_EQ(bbox_expand_area(dyn.nodes[1].stats.bbox, {4, 0, 6, 1}), 2);
    EXPECT_EQ(dyn.choose_leaf(dyn.root, {4, 0, 6, 1}), 1u);
    els.push_back({{4, 0, 6, 1}, 10});
    // Insert returns the leaf that took the element, and the count goes up by one on each node up
    // to the root.
    EXPECT_EQ(dyn.insert(10, {4, 0, 6, 1}, 10, els), 1u);
    EXPECT_EQ(dyn.nodes[1].count, 6u);
    EXPECT_EQ(dyn.nodes[0].count, 11u);
    EXPECT_EQ(dyn.nodes[0].stats.bbox, (Rect{0, 0, 10, 1}));
    EXPECT_TRUE(dyn.contains_elem(0, 10));
    EXPECT_TRUE(dyn.contains_elem(1, 10));
    EXPECT_FALSE(dyn.contains_elem(2, 10));
    EXPECT_FALSE(dyn.contains_elem(0, 11));
}

TEST(SpatialTree, NinthInsertSplitsTheLeaf) {
    // Eight elements fill a single leaf, so the ninth insert must split it.
    auto els = on_a_line({0, 1, 2, 3, 4, 5, 6, 7});
    DynamicSpatialTree dyn = DynamicSpatialTree::build(els);
    ASSERT_EQ(dyn.nodes.size(), 1u);
    els.push_back({{1.2, 0, 2.2, 1}, 8});  // centre 1.7
    const std::size_t leaf = dyn.insert(8, els[8].bbox, 8, els);
    ASSERT_EQ(dyn.nodes.size(), 3u);
    EXPECT_EQ(dyn.root, 0u);
    EXPECT_FALSE(dyn.nodes[0].is_leaf());
    // The leaf's centres, with 1.7 added, sort to 0, 1, 1.7, 2; those four go left. The split leaf
    // stays node 0 as the new inner root, and its two children are added after it.
    EXPECT_EQ(dyn.nodes[1].element_indices, (std::vector<std::size_t>{0, 1, 8, 2}));
    EXPECT_EQ(dyn.nodes[2].element_indices, (std::vector<std::size_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ(leaf, 1u);
    EXPECT_EQ(dyn.parents[1], 0u);
    EXPECT_EQ(dyn.parents[2], 0u);
    EXPECT_EQ(dyn.elem_leaf, (std::vector<std::size_t>{1, 1, 1, 2, 2, 2, 2, 2, 1}));
    EXPECT_EQ(dyn.nodes[0].count, 9u);
}

TEST(SpatialTree, InsertIntoEmptyAndAncestorsKeepUp) {
    // An empty build leaves no nodes, so the first insert creates node 0 as root.
    DynamicSpatialTree dyn = DynamicSpatialTree::build({});
    EXPECT_TRUE(dyn.nodes.empty());
    std::vector<TreeElement> els{{{0, 0, 1, 1}, 0}};
    EXPECT_EQ(dyn.insert(0, els[0].bbox, 0, els), 0u);
    EXPECT_EQ(dyn.root, 0u);
    EXPECT_TRUE(dyn.contains_elem(0, 0));
    // Grow to several levels; every ancestor of each new element counts it.
    for (std::size_t i = 1; i < 200; ++i) {
        // Unit boxes on a grid seventeen cells wide, one row per seventeen ids, force repeated
        // leaf splits.
        Rect b{static_cast<double>(i % 17), static_cast<double>(i / 17), i % 17 + 1.0, i / 17 + 1.0};
        els.push_back({b, i});
        std::size_t leaf = dyn.insert(i, b, i, els);
        EXPECT_EQ(dyn.elem_leaf[i], leaf);
        // Walks parent links from the new element's leaf up to the root, which has parent kNoNode.
        for (std::size_t p = leaf; p != kNoNode; p = dyn.parents[p]) {
            const Rect& nb = dyn.nodes[p].stats.bbox;
            EXPECT_TRUE(nb[0] <= b[0] && nb[1] <= b[1] && nb[2] >= b[2] && nb[3] >= b[3]);
            EXPECT_TRUE(dyn.contains_elem(p, i));
        }
        // Stops at the first failing insert and reports its id.
        ASSERT_FALSE(HasFailure()) << i;
    }
    EXPECT_EQ(dyn.nodes[dyn.root].count, 200u);
    // Leaf splits keep every leaf within kLeafCapacity.
    for (const auto& n : dyn.nodes) EXPECT_LE(n.element_indices.size(), kLeafCapacity);
}

}  // namespace
