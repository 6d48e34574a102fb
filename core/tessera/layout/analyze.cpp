// The end-of-page analysis of one container: chars into lines and boxes, and
// the boxes into reading order, by a fixed key or through a group hierarchy.
#include <algorithm>
#include <iterator>
#include <tuple>

#include "tessera/layout/analysis_store.hpp"
#include "tessera/layout/clustering.hpp"
#include "tessera/layout/grouping.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/layout/steps.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout {

namespace {

// Vertical boxes first, right to left then top to bottom; then horizontal
// boxes top to bottom then left to right; edges in whole thousandths.
std::tuple<int, std::int64_t, std::int64_t> reading_key(const TextBoxType& box) {
    const Rect b = bbox_of(box);
    if (is_vertical(box)) return {0, trunc_i64_saturating(b[2] * -1000), trunc_i64_saturating(b[1] * -1000)};
    return {1, trunc_i64_saturating(b[1] * -1000), trunc_i64_saturating(b[0] * 1000)};
}

std::int32_t index_of(const TextBoxType& box) {
    return std::visit([](const auto& b) { return b.index; }, box);
}

void set_index(TextBoxType& box, std::int32_t index) {
    std::visit([&](auto& b) { b.index = index; }, box);
}

// Boxes in the fixed reading order.
void order_by_key(std::vector<TextBoxType>& boxes) {
    for (TextBoxType& box : boxes) std::visit([](auto& b) { b.analyze(); }, box);
    std::vector<std::pair<std::tuple<int, std::int64_t, std::int64_t>, std::size_t>> keyed(boxes.size());
    for (std::size_t k = 0; k < boxes.size(); ++k) keyed[k] = {reading_key(boxes[k]), k};
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<TextBoxType> sorted;
    sorted.reserve(boxes.size());
    for (const auto& [key, k] : keyed) sorted.push_back(std::move(boxes[k]));
    boxes = std::move(sorted);
}

// The boxes of a grouping cut short, in the order they were handed to it:
// each carries its place in `index` meanwhile, which goes back to unset.
std::vector<TextBoxType> boxes_of(const std::vector<LTTextGroup>& forest, std::size_t count) {
    std::vector<TextBoxType> out;
    out.reserve(count);
    for (const LTTextGroup& g : forest) {
        std::vector<TextBoxType> part = g.collect_textboxes();
        std::move(part.begin(), part.end(), std::back_inserter(out));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const TextBoxType& a, const TextBoxType& b) { return index_of(a) < index_of(b); });
    for (TextBoxType& box : out) set_index(box, -1);
    return out;
}

}  // namespace

void LTLayoutContainer::analyze(const LAParams& laparams) {
    std::vector<LTItem> taken = std::move(items);
    items.clear();
    AnalysisStore glyphs;
    const auto count = static_cast<std::size_t>(
        std::count_if(taken.begin(), taken.end(), [](const LTItem& i) { return std::holds_alternative<LTChar>(i); }));
    glyphs.chars.reserve(count);
    items.reserve(taken.size() - count);
    for (LTItem& item : taken) {
        if (auto* ch = std::get_if<LTChar>(&item)) glyphs.push_char(std::move(*ch));
        else items.push_back(std::move(item));
    }
    analyze(laparams, std::move(glyphs));
}

void LTLayoutContainer::analyze(const LAParams& laparams, AnalysisStore&& glyphs) {
    AnalysisStore arena = std::move(glyphs);
    std::vector<LTItem> others = std::move(items);
    items.clear();
    if (arena.chars.empty()) {
        items = std::move(others);
        return;
    }
    // The analysis's steps are bounded by the container's own text.
    const PageSteps steps(arena.chars.size());
    const std::vector<LineId> lines = group_chars_into_lines(laparams, arena);
    std::vector<LineId> empty_ids, full_ids;
    for (LineId l : lines) (arena.line_is_empty(l) ? empty_ids : full_ids).push_back(l);
    const std::vector<BoxId> box_ids = group_lines_into_boxes(laparams, arena, full_ids);
    arena.reserve_line_storage();
    std::vector<TextBoxType> boxes = arena.materialize_boxes(box_ids);
    std::vector<TextLineType> empty_lines = arena.materialize_lines(empty_ids);

    // Past the bound no hierarchy is built, nor once the grouping's steps
    // run out: the boxes take the fixed order.
    if (!laparams.boxes_flow || boxes.size() > limits::kMaxGroupedTextBoxes) {
        if (laparams.boxes_flow) groups = std::vector<LTTextGroup>{};
        order_by_key(boxes);
    } else {
        const std::size_t count = boxes.size();
        for (std::size_t k = 0; k < count; ++k) set_index(boxes[k], static_cast<std::int32_t>(k));
        bool refused = false;
        std::vector<LTTextGroup> hierarchy = group_textboxes_exact_owned(laparams, std::move(boxes), &refused);
        if (refused) {
            boxes = boxes_of(hierarchy, count);
            groups = std::vector<LTTextGroup>{};
            order_by_key(boxes);
        } else {
            IndexAssigner assigner;
            for (LTTextGroup& g : hierarchy) {
                g.analyze(laparams);
                assigner.run(g);
            }
            boxes.clear();
            for (const LTTextGroup& g : hierarchy) {
                std::vector<TextBoxType> part = g.collect_textboxes();
                std::move(part.begin(), part.end(), std::back_inserter(boxes));
            }
            // The tree moves into the page's text arena, so dropping the page
            // frees none of its nodes one by one.
            for (LTTextGroup& g : hierarchy) g.rehome(arena.text_arena);
            groups = std::move(hierarchy);
            std::stable_sort(boxes.begin(), boxes.end(),
                             [](const TextBoxType& a, const TextBoxType& b) { return index_of(a) < index_of(b); });
        }
    }

    items.reserve(boxes.size() + others.size() + empty_lines.size());
    for (TextBoxType& b : boxes) items.emplace_back(std::move(b));
    for (LTItem& o : others) items.push_back(std::move(o));
    for (TextLineType& l : empty_lines) items.emplace_back(std::move(l));
}

}  // namespace tessera::layout
