// Ordering of a group hierarchy, numbering of its boxes and their collection.
#include <algorithm>
#include <cmath>

#include "tessera/layout/params.hpp"
#include "tessera/layout/types.hpp"

namespace tessera::layout {

namespace {

enum class GroupKey { LRTB, TBRL };

// (1 - bf) x0 - (1 + bf)(y0 + y1), the first product fused into the sum.
double lrtb_key(const Rect& b, double bf) { return std::fma(1 - bf, b[0], -((b[1] + b[3]) * (1 + bf))); }
// -(1 + bf)(x0 + x1) - (1 - bf) y1, the first product fused.
double tbrl_key(const Rect& b, double bf) { return std::fma(-(1 + bf), b[0] + b[2], -(b[3] * (1 - bf))); }

void analyze_elements(LTTextGroup& group, const LAParams& p) {
    for (TextGroupElement& e : group.elements) {
        if (auto* g = std::get_if<model::Box<LTTextGroup>>(&e)) (*g)->analyze(p);
        else std::visit([](auto& box) { box.analyze(); }, std::get<TextBoxType>(e));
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
    for (const auto& [key, k] : keyed) sorted.push_back(std::move(group.elements[k]));
    group.elements = std::move(sorted);
}

void collect(const LTTextGroup& g, std::vector<TextBoxType>& out) {
    for (const TextGroupElement& e : g.elements) {
        if (const auto* sub = std::get_if<model::Box<LTTextGroup>>(&e)) collect(**sub, out);
        else out.push_back(std::get<TextBoxType>(e));
    }
}

}  // namespace

void LTTextGroup::analyze(const LAParams& p) {
    analyze_elements(*this, p);
    sort_elements(*this, p, vertical ? GroupKey::TBRL : GroupKey::LRTB);
}

void LTTextGroupLRTB::analyze(const LAParams& p) {
    analyze_elements(group, p);
    sort_elements(group, p, GroupKey::LRTB);
}

void LTTextGroupTBRL::analyze(const LAParams& p) {
    analyze_elements(group, p);
    sort_elements(group, p, GroupKey::TBRL);
}

void IndexAssigner::run(LTTextGroup& group) {
    for (TextGroupElement& e : group.elements) {
        if (auto* g = std::get_if<model::Box<LTTextGroup>>(&e)) run(**g);
        else std::visit([&](auto& box) { box.index = index++; }, std::get<TextBoxType>(e));
    }
}

std::vector<TextBoxType> LTTextGroup::collect_textboxes() const {
    std::vector<TextBoxType> out;
    collect(*this, out);
    return out;
}

}  // namespace tessera::layout
