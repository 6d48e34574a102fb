// Ordering of a group hierarchy, numbering of its boxes and their collection.
#include <algorithm>
#include <cmath>
#include <optional>

#include "tessera/layout/params.hpp"
#include "tessera/layout/types.hpp"

namespace tessera::layout {

namespace {

enum class GroupKey { LRTB, TBRL };

// (1 - bf) x0 - (1 + bf)(y0 + y1), the first product fused into the sum.
double lrtb_key(const Rect& b, double bf) { return std::fma(1 - bf, b[0], -((b[1] + b[3]) * (1 + bf))); }
// -(1 + bf)(x0 + x1) - (1 - bf) y1, the first product fused.
double tbrl_key(const Rect& b, double bf) { return std::fma(-(1 + bf), b[0] + b[2], -(b[3] * (1 - bf))); }

// A group's elements and a nested group's node: read as they are, or made
// the walker's own to change (a tree shared with the page's arena is copied
// down the path taken).
const GroupElementList& elements_of(const LTTextGroup& g) { return g.elements; }
std::vector<TextGroupElement>& elements_of(LTTextGroup& g) { return g.elements.make_mutable(); }
const LTTextGroup& node_of(const model::Box<LTTextGroup>& b) { return *b; }
LTTextGroup& node_of(model::Box<LTTextGroup>& b) { return b.make_mutable(); }

// Visits every box and nested group of a tree depth first in element order,
// with a work list: a hierarchy can be as deep as the page has boxes.
template <class Group, class OnBox, class OnGroup>
void walk(Group& root, OnBox&& on_box, OnGroup&& on_group) {
    std::vector<std::pair<Group*, std::size_t>> stack{{&root, 0}};
    while (!stack.empty()) {
        auto& [g, next] = stack.back();
        if (next == g->elements.size()) {
            stack.pop_back();
            continue;
        }
        auto& e = elements_of(*g)[next++];
        if (auto* sub = std::get_if<model::Box<LTTextGroup>>(&e)) {
            Group& child = node_of(*sub);
            on_group(child);
            stack.emplace_back(&child, 0);
        } else {
            on_box(std::get<TextBoxType>(e));
        }
    }
}

// Stable ascending sort by key; NaN compares as equal to everything.
void sort_elements(LTTextGroup& group, const LAParams& p, GroupKey kind) {
    if (group.elements.size() < 2) return;
    const double bf = p.boxes_flow.value_or(0.5);
    std::vector<std::pair<double, std::size_t>> keyed(group.elements.size());
    for (std::size_t k = 0; k < keyed.size(); ++k) {
        const Rect b = bbox_of(group.elements[k]);
        keyed[k] = {kind == GroupKey::LRTB ? lrtb_key(b, bf) : tbrl_key(b, bf), k};
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TextGroupElement> sorted;
    sorted.reserve(keyed.size());
    std::vector<TextGroupElement>& elements = group.elements.make_mutable();
    for (const auto& [key, k] : keyed) sorted.push_back(std::move(elements[k]));
    group.elements = std::move(sorted);
}

// Orders a tree: every box's lines, then each group's elements, children
// before parents.
void analyze_tree(LTTextGroup& root, const LAParams& p, std::optional<GroupKey> root_key) {
    std::vector<LTTextGroup*> groups{&root};
    walk(
        root, [](TextBoxType& box) { std::visit([](auto& b) { b.analyze(); }, box); },
        [&](LTTextGroup& g) { groups.push_back(&g); });
    // Groups were listed parents first; sorting them in reverse order sorts
    // every child before its parent.
    for (std::size_t k = groups.size(); k-- > 0;) {
        LTTextGroup* g = groups[k];
        GroupKey key = g->vertical ? GroupKey::TBRL : GroupKey::LRTB;
        if (k == 0 && root_key) key = *root_key;
        sort_elements(*g, p, key);
    }
}

}  // namespace

void LTTextGroup::analyze(const LAParams& p) { analyze_tree(*this, p, std::nullopt); }

// The wrappers fix their own group's key; nested groups follow their flags.
void LTTextGroupLRTB::analyze(const LAParams& p) { analyze_tree(group, p, GroupKey::LRTB); }
void LTTextGroupTBRL::analyze(const LAParams& p) { analyze_tree(group, p, GroupKey::TBRL); }

void IndexAssigner::run(LTTextGroup& group) {
    walk(group, [&](TextBoxType& box) { std::visit([&](auto& b) { b.index = index++; }, box); }, [](LTTextGroup&) {});
}

std::vector<TextBoxType> LTTextGroup::collect_textboxes() const {
    std::vector<TextBoxType> out;
    walk(*this, [&](const TextBoxType& box) { out.push_back(box); }, [](const LTTextGroup&) {});
    return out;
}

}  // namespace tessera::layout
