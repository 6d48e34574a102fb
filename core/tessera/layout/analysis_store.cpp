/*
 * Holds a page's chars, annotations, lines and boxes by index and turns stored lines and boxes
 * into layout objects. materialize_box builds each of its lines through materialize_line, which
 * moves each element out of `chars` or `annos` into a list allocated from the shared text arena,
 * and reserve_line_storage sizes that arena beforehand. Because elements are moved out,
 * line_is_empty, which reads their text, must run before a line is materialized, and a line
 * materialized twice would receive moved-from elements.
 */
#include "tessera/layout/analysis_store.hpp"

#include <algorithm>

#include "tessera/utils/text.hpp"

namespace tessera::layout {

bool AnalysisStore::line_is_empty(LineId id) const {
    const StoredLine& line = lines[id];
    // A line with zero or negative width or height counts as empty whatever it holds.
    if (line.component.width() <= 0 || line.component.height() <= 0) return true;
    bool any_text = false;
    for (const LineElem& e : line.elements) {
        const std::string_view text =
            e.kind == LineElem::Kind::Char ? chars[e.id].text.view() : annos[e.id].text.view();
        // Elements with no text are skipped. The line is empty only if some element has text and
        // all of it trims away as Unicode space: elements " " and "" give true, while a line whose
        // elements all have empty text gives false.
        if (text.empty()) continue;
        any_text = true;
        if (!utils::trim_unicode_space(text).empty()) return false;
    }
    return any_text;
}

void AnalysisStore::reserve_line_storage() {
    // The arena is made on first use, so line lists made afterwards can share it.
    if (!text_arena) text_arena = TextArena::make();
    std::size_t count = 0;
    for (const StoredLine& line : lines) count += line.elements.size();
    // Box line lists are sized exactly as they are made; the lines left out
    // of boxes are counted too, which costs little.
    const std::size_t line_bytes = std::max(sizeof(LTTextLineHorizontal), sizeof(LTTextLineVertical));
    // For example, 3 lines holding 40 elements reserve 40 elements' bytes plus 3 times the larger
    // of the two line object sizes.
    text_arena->reserve(count * sizeof(TextLineElement) + lines.size() * line_bytes);
}

namespace {

// Each char and anno is in exactly one line, so it is moved, not copied.
template <class Line>
Line take_line(AnalysisStore& arena, const StoredLine& src) {
    Line line(src.word_margin);
    line.elements = ElementList(arena.text_arena);
    line.component = src.component;
    line.elements.reserve(src.elements.size());
    for (const LineElem& e : src.elements) {
        // Each element is taken from the array its kind names, by the index stored in the line.
        if (e.kind == LineElem::Kind::Char) line.elements.emplace_back(std::move(arena.chars[e.id]));
        else line.elements.emplace_back(std::move(arena.annos[e.id]));
    }
    return line;
}

}  // namespace

TextLineType AnalysisStore::materialize_line(LineId id) {
    const StoredLine& src = lines[id];
    if (src.vertical) {
        auto line = take_line<LTTextLineVertical>(*this, src);
        // The stored tracker goes to the field the orientation uses: y0_tracker for vertical
        // lines, x1_tracker for horizontal ones.
        line.y0_tracker = src.tracker;
        return line;
    }
    auto line = take_line<LTTextLineHorizontal>(*this, src);
    line.x1_tracker = src.tracker;
    return line;
}

std::vector<TextLineType> AnalysisStore::materialize_lines(const std::vector<LineId>& ids) {
    std::vector<TextLineType> out;
    out.reserve(ids.size());
    for (LineId id : ids) out.push_back(materialize_line(id));
    return out;
}

TextBoxType AnalysisStore::materialize_box(BoxId id) {
    const StoredBox& src = boxes[id];
    if (src.vertical) {
        LTTextBoxVertical box;
        box.lines = LineList<LTTextLineVertical>(text_arena);
        box.lines.reserve(src.lines.size());
        // materialize_line picks the variant from each line's own vertical flag; a box holding a
        // line of the other orientation would make std::get throw bad_variant_access.
        for (LineId l : src.lines) box.add(std::get<LTTextLineVertical>(materialize_line(l)));
        return box;
    }
    LTTextBoxHorizontal box;
    box.lines = LineList<LTTextLineHorizontal>(text_arena);
    box.lines.reserve(src.lines.size());
    for (LineId l : src.lines) box.add(std::get<LTTextLineHorizontal>(materialize_line(l)));
    return box;
}

std::vector<TextBoxType> AnalysisStore::materialize_boxes(const std::vector<BoxId>& ids) {
    std::vector<TextBoxType> out;
    out.reserve(ids.size());
    // Boxes come out in the order of `ids`.
    for (BoxId id : ids) out.push_back(materialize_box(id));
    return out;
}

}  // namespace tessera::layout
