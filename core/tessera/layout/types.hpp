// The owned layout object model: what a page consists of after
// interpretation (the leaf values of leaf_types.hpp, figures) and what the
// analysis builds from it (text lines, text boxes, groups of boxes). Every
// type is a plain value; the lists a line, box or group holds are read as
// read-only ranges. What the analysis builds of a page's text, its group
// trees included, lives in the page's text arena (text_arena.hpp), so
// dropping a page frees a few blocks instead of every line, glyph text and
// group node.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/layout/leaf_types.hpp"
#include "tessera/layout/text_arena.hpp"
#include "tessera/model/box.hpp"
#include "tessera/utils/geometry.hpp"

namespace tessera::layout {

struct LAParams;

// ---------------------------------------------------------------- lines and boxes

struct LTTextLineHorizontal {
    LTComponent component;
    double word_margin = 0.0;
    double x1_tracker = kMax;  // right edge of the last glyph added
    ElementList elements;

    explicit LTTextLineHorizontal(double wm = 0.0) : word_margin(wm) {}
    void add_element(TextLineElement e) { elements.push_back(std::move(e)); }
    void set_bbox(const Rect& r) { component.set_bbox(r); }
    // The elements' texts in display order (see bidi.hpp).
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

struct LTTextLineVertical {
    LTComponent component;
    double word_margin = 0.0;
    double y0_tracker = -kMax;  // bottom edge of the last glyph added
    ElementList elements;

    explicit LTTextLineVertical(double wm = 0.0) : word_margin(wm) {}
    void add_element(TextLineElement e) { elements.push_back(std::move(e)); }
    void set_bbox(const Rect& r) { component.set_bbox(r); }
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

using TextLineType = std::variant<LTTextLineHorizontal, LTTextLineVertical>;

// What the text arena holds (see ArenaStorable): a new field must be storable.
template <>
struct ArenaStorable<LTTextLineHorizontal> : FieldsStorable<LTTextLineHorizontal, 4> {};
template <>
struct ArenaStorable<LTTextLineVertical> : FieldsStorable<LTTextLineVertical, 4> {};

inline Rect bbox_of(const TextLineType& l) {
    return std::visit([](const auto& v) { return v.bbox(); }, l);
}
std::string get_text(const TextLineType& line);

struct LTTextBoxHorizontal {
    LTComponent component;
    LineList<LTTextLineHorizontal> lines;
    std::int32_t index = -1;  // reading-order number once numbered

    void add(LTTextLineHorizontal line) {
        component.fold(line.bbox());
        lines.push_back(std::move(line));
    }
    // Sorts the lines top first (y1 descending), stable.
    void analyze();
    // The lines' texts in order, each line reordered on its own.
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

struct LTTextBoxVertical {
    LTComponent component;
    LineList<LTTextLineVertical> lines;
    std::int32_t index = -1;

    void add(LTTextLineVertical line) {
        component.fold(line.bbox());
        lines.push_back(std::move(line));
    }
    // Sorts the lines rightmost first (x1 descending), stable.
    void analyze();
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

using TextBoxType = std::variant<LTTextBoxHorizontal, LTTextBoxVertical>;

template <>
struct ArenaStorable<LTTextBoxHorizontal> : FieldsStorable<LTTextBoxHorizontal, 3> {};
template <>
struct ArenaStorable<LTTextBoxVertical> : FieldsStorable<LTTextBoxVertical, 3> {};

inline Rect bbox_of(const TextBoxType& b) {
    return std::visit([](const auto& v) { return v.bbox(); }, b);
}
inline bool is_vertical(const TextBoxType& b) { return std::holds_alternative<LTTextBoxVertical>(b); }
std::string get_text(const TextBoxType& box);

// ---------------------------------------------------------------- groups

struct LTTextGroup;

}  // namespace tessera::layout

namespace tessera::model {

// A group node is owned on the heap like any box, or borrowed from the text
// arena its page's analysed group tree lives in. A borrowed node is never
// destroyed through the box and is read-only: the box reads its node, and
// make_mutable first gives a borrowed one a heap copy of its own (which
// shares the node's elements until they change). Move a node out through
// make_mutable too: moving from the const node copies it. Copying either
// kind copies the node onto the heap.
template <>
class Box<layout::LTTextGroup> {
public:
    using Node = layout::LTTextGroup;
    Box();
    explicit Box(Node value);
    Box(const Box& other);
    Box(Box&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), borrowed_(std::exchange(o.borrowed_, false)) {}
    Box& operator=(const Box& other) {
        if (this != &other) Box(other).swap(*this);
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        Box(std::move(o)).swap(*this);
        return *this;
    }
    ~Box();
    void swap(Box& o) noexcept {
        std::swap(ptr_, o.ptr_);
        std::swap(borrowed_, o.borrowed_);
    }
    // A box over a node that an arena keeps alive.
    static Box borrow(Node* node) noexcept {
        Box b(nullptr);
        b.ptr_ = node;
        b.borrowed_ = true;
        return b;
    }
    bool is_borrowed() const noexcept { return borrowed_; }

    const Node& operator*() const { return *ptr_; }
    const Node* operator->() const { return ptr_; }
    // The node to change in place.
    Node& make_mutable();

private:
    explicit Box(std::nullptr_t) noexcept {}
    Node* ptr_ = nullptr;
    bool borrowed_ = false;
};

}  // namespace tessera::model

namespace tessera::layout {

using TextGroupElement = std::variant<TextBoxType, model::Box<LTTextGroup>>;
// A group node in the arena is borrowed (GroupElementList::rehome): its box
// deletes nothing.
template <>
struct ArenaStorable<model::Box<LTTextGroup>> : std::true_type {};

using GroupElementList = GroupList<TextGroupElement, LTTextGroup>;
template <>
std::vector<TextGroupElement>& GroupElementList::own();
// Moves the boxes' lines and the nested groups into the arena too.
template <>
void GroupElementList::rehome(HeldRef<TextArena> arena, std::vector<LTTextGroup*>& nested);

struct LTTextGroup {
    LTComponent component;
    GroupElementList elements;
    bool vertical = false;

    LTTextGroup() = default;
    LTTextGroup(std::vector<TextGroupElement> elements, bool vertical);
    // A hierarchy can be as deep as the page has boxes (each merge may add
    // one box to the group before it), so copying and destroying walk it
    // with a work list instead of recursing.
    LTTextGroup(const LTTextGroup& other);
    LTTextGroup(LTTextGroup&&) noexcept = default;
    LTTextGroup& operator=(const LTTextGroup& other);
    LTTextGroup& operator=(LTTextGroup&&) noexcept;
    ~LTTextGroup();
    bool is_vertical() const { return vertical; }
    // Orders the whole tree in place: children first, then this group's
    // elements by the TBRL key when vertical, else the LRTB key.
    void analyze(const LAParams& laparams);
    // Copies of the tree's text boxes, depth first in element order; the
    // copies share their lines with the tree's boxes.
    std::vector<TextBoxType> collect_textboxes() const;
    // Moves the whole tree (nested groups, element lists, boxes' lines)
    // into `arena`, so that dropping it frees no node one by one.
    void rehome(const TextArenaRef& arena);
    TESSERA_HAS_BBOX_VIA(component)
};
template <>
struct ArenaStorable<LTTextGroup> : FieldsStorable<LTTextGroup, 3> {};

}  // namespace tessera::layout

namespace tessera::model {

inline Box<layout::LTTextGroup>::Box() : ptr_(new Node) {}
inline Box<layout::LTTextGroup>::Box(Node value) : ptr_(new Node(std::move(value))) {}
inline Box<layout::LTTextGroup>::Box(const Box& other) : ptr_(new Node(*other.ptr_)) {}
inline Box<layout::LTTextGroup>::~Box() {
    if (!borrowed_) delete ptr_;
}
inline layout::LTTextGroup& Box<layout::LTTextGroup>::make_mutable() {
    if (borrowed_) {
        ptr_ = new Node(*ptr_);
        borrowed_ = false;
    }
    return *ptr_;
}

}  // namespace tessera::model

namespace tessera::layout {

Rect bbox_of(const TextGroupElement& e);
bool is_vertical(const TextGroupElement& e);

// Numbers text boxes depth first, counting on across the groups it runs on.
struct IndexAssigner {
    std::int32_t index = 0;
    void run(LTTextGroup& group);
};

// Wrappers whose ordering is fixed to one key whatever the group's flag.
struct LTTextGroupLRTB {
    LTTextGroup group;
    void analyze(const LAParams& laparams);
};
struct LTTextGroupTBRL {
    LTTextGroup group;
    void analyze(const LAParams& laparams);
};

// ---------------------------------------------------------------- containers

struct LTFigure;
struct LTPage;
class AnalysisStore;

using LTItem = std::variant<LTChar, LTAnno, LTCurve, LTLine, LTRect, LTImage, TextLineType, TextBoxType,
                            model::Box<LTFigure>, model::Box<LTPage>>;

struct LTLayoutContainer {
    LTComponent component;
    std::vector<LTItem> items;
    std::optional<std::vector<LTTextGroup>> groups;

    LTLayoutContainer() = default;
    explicit LTLayoutContainer(const Rect& bbox) : component(bbox) {}
    // Groups the container's chars into lines and boxes and puts them in
    // reading order (see analyze.cpp); figures keep their chars.
    void analyze(const LAParams& laparams);
    // The same for a container whose chars were put straight into `glyphs`
    // (in item order) instead of among its items.
    void analyze(const LAParams& laparams, AnalysisStore&& glyphs);
    TESSERA_HAS_BBOX_VIA(component)
};

struct LTFigure {
    LTLayoutContainer container;
    std::string name;
    Matrix matrix = kMatrixIdentity;

    LTFigure() = default;
    // `origin_size` is read as (x, y, width, height); the box is the bounds
    // of that rectangle's corners under `matrix`.
    LTFigure(std::string name, const Rect& origin_size, const Matrix& matrix);
    void add(LTItem item) { container.items.push_back(std::move(item)); }
    TESSERA_HAS_BBOX_VIA(container.component)
};

struct LTPage {
    LTLayoutContainer container;
    std::int32_t pageid = 0;
    double rotate = 0.0;

    LTPage() = default;
    LTPage(std::int32_t pageid, const Rect& bbox, double rotate) : container(bbox), pageid(pageid), rotate(rotate) {}
    void add(LTItem item) { container.items.push_back(std::move(item)); }
    void analyze(const LAParams& laparams) { container.analyze(laparams); }
    TESSERA_HAS_BBOX_VIA(container.component)
};

#undef TESSERA_HAS_BBOX_VIA

}  // namespace tessera::layout