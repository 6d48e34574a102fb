// The id-based store of one analysis call: the container's chars, and the
// annotations, lines and boxes that the line and box passes make of them.
// Entries are only appended, so an id (a position) stays valid for the
// store's life. Materialisation moves lines and boxes out as owned objects.
#pragma once

#include <cstdint>
#include <memory>
#include <memory_resource>
#include <vector>

#include "tessera/layout/types.hpp"

namespace tessera::layout {

using CharId = std::uint32_t;
using AnnoId = std::uint32_t;
using LineId = std::uint32_t;
using BoxId = std::uint32_t;

// An element of a line: a char or an annotation, by id.
struct LineElem {
    enum class Kind : std::uint8_t { Char, Anno };
    Kind kind;
    std::uint32_t id;
    bool operator==(const LineElem&) const = default;
};

struct StoredLine {
    bool vertical = false;
    LTComponent component;
    double word_margin = 0.0;
    // Right edge of the last char (horizontal) or bottom edge (vertical);
    // the sentinels +kMax / -kMax until the first char.
    double tracker = kMax;
    std::vector<LineElem> elements;

    static StoredLine horizontal(double word_margin) { return {false, {}, word_margin, kMax, {}}; }
    static StoredLine vertical_line(double word_margin) { return {true, {}, word_margin, -kMax, {}}; }
};

struct StoredBox {
    bool vertical = false;
    std::vector<LineId> lines;
};

class AnalysisStore {
public:
    AnalysisStore() = default;
    // A store whose glyph list takes its memory from `chars_memory` (a page
    // arena's scratch, which keeps a large list's memory for the next page).
    explicit AnalysisStore(std::pmr::memory_resource* chars_memory) : chars(chars_memory) {}

    // Where the materialised lines keep their elements (the glyphs' long
    // texts and styles may already be there); made by the analysis when
    // missing.
    TextArenaRef text_arena;
    // Each moved into its line, so the list itself is freed with the store.
    std::pmr::vector<LTChar> chars;
    std::vector<LTAnno> annos;
    std::vector<StoredLine> lines;
    std::vector<StoredBox> boxes;

    CharId push_char(LTChar ch) {
        chars.push_back(std::move(ch));
        return static_cast<CharId>(chars.size() - 1);
    }
    BoxId push_box(StoredBox box) {
        boxes.push_back(std::move(box));
        return static_cast<BoxId>(boxes.size() - 1);
    }

    Rect line_bbox(LineId id) const { return lines[id].component.bbox(); }
    double line_width(LineId id) const { return lines[id].component.width(); }
    double line_height(LineId id) const { return lines[id].component.height(); }
    bool line_is_vertical(LineId id) const { return lines[id].vertical; }
    // Width or height <= 0, or text of White_Space characters only.
    bool line_is_empty(LineId id) const;

    // Lets the text arena hold the elements of every line in one block.
    void reserve_line_storage();
    // Each moves the chars and annos of its lines out of the store: a line
    // is materialised at most once.
    TextLineType materialize_line(LineId id);
    std::vector<TextLineType> materialize_lines(const std::vector<LineId>& ids);
    TextBoxType materialize_box(BoxId id);
    std::vector<TextBoxType> materialize_boxes(const std::vector<BoxId>& ids);
};

}  // namespace tessera::layout
