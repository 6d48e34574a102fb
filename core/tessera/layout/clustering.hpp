// Hierarchical grouping of a container's text boxes: the two closest live
// elements (boxes, or groups already made) merge into a new group until one
// is left. The search is best-first over one heap that mixes exact pairs with
// pairs of spatial-tree nodes carrying lower bounds, so the quadratic set of
// pairs is never made up front.
#pragma once

#include <cstdint>
#include <variant>
#include <vector>

#include "tessera/layout/params.hpp"
#include "tessera/layout/spatial_tree.hpp"
#include "tessera/layout/types.hpp"

namespace tessera::layout {

// An element in the overlap index of a run.
struct PlaneElem {
    Rect rect;
    std::size_t idx;
    Rect bbox() const { return rect; }
    bool operator==(const PlaneElem&) const = default;
};

// Distance of two elements: the covering box's area minus both areas, as a
// total-order key.
std::int64_t dist_key_from_geom(const Rect& a, double area_a, const Rect& b, double area_b);
// A lower bound of the distances of all element pairs below two nodes.
std::int64_t calc_dist_lower_bound(const NodeStats& a, const NodeStats& b);

struct GroupHeapEntry {
    bool skip_isany = false;  // already failed the overlap test
    std::int64_t dist = 0;
    std::uint64_t id1 = 0, id2 = 0;
    std::size_t elem1_idx = 0, elem2_idx = 0;
};

struct PairMode {
    bool group_other = false;  // false: pairs among the input boxes
    std::uint64_t group_id = 0;
    std::size_t group_idx = 0;
};

enum class TreeKind : std::uint8_t { Initial, Dynamic };

struct FrontierEntry {
    std::int64_t lb_dist = 0;
    std::uint64_t lb_id1 = 0, lb_id2 = 0;
    std::size_t node_a = 0, node_b = 0;
    PairMode mode;
    TreeKind tree = TreeKind::Initial;
};

using BestEntry = std::variant<FrontierEntry, GroupHeapEntry>;

struct KeyParts {
    bool flag;
    std::int64_t dist;
    std::uint64_t id1, id2;
    auto operator<=>(const KeyParts&) const = default;
};
KeyParts key_parts(const BestEntry& e);
// Heap order: whether a pops before b.
bool pops_before(const BestEntry& a, const BestEntry& b);

// The run over the given elements; consumes them. With two or more elements
// the result is the one root group; with one, that element (a lone text box
// wrapped in a group whose vertical flag is false). Each step of the run
// takes one of the page's analysis steps (layout/steps.hpp); once a take
// fails the run ends, `*refused` is set, and the result is the forest it had
// made (its live elements, in the order they were made).
std::vector<LTTextGroup> group_textboxes_exact_impl(std::vector<TextGroupElement> elements, bool* refused = nullptr);
std::vector<LTTextGroup> group_textboxes_exact_owned(const LAParams& laparams, std::vector<TextBoxType> boxes,
                                                     bool* refused = nullptr);

}  // namespace tessera::layout
