// The Python face of analysed pages: LTPage, a view that keeps the core page
// whole and converts its items only when it is first iterated, and the item
// classes (LTChar, LTAnno, the text lines and boxes, LTFigure, LTImage,
// LTCurve, LTRect, LTLine). Each item object holds its own copy of its
// values; values that never change after conversion (item lists, the texts
// and colours many glyphs of a page share, the colours, dashing and marked
// content many paths share) are shared, not copied. Nothing refers back into
// a core page after conversion.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/layout/types.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py {

using ItemBox = utils::Rect;
using ItemMatrix = utils::Matrix;
using ItemPoint = utils::Point;
using ItemColor = std::optional<std::vector<double>>;
using ItemDashing = std::optional<utils::DashingStyle>;

// One segment of a drawing path: its command (any one character when built
// from Python) and its points.
struct PathSegment {
    char32_t command = 0;
    std::vector<ItemPoint> points;
};
using OriginalPath = std::optional<std::vector<PathSegment>>;

struct PyLTItem;
using ItemList = std::vector<PyLTItem>;
// A converted item list never changes once made, so every holder (the page,
// its iterators, the container objects) shares it instead of copying it.
using SharedItems = std::shared_ptr<const ItemList>;

// Values that many items of one converted page carry alike: texts, font
// names, marked-content tags, colour-space names and colours. The page keeps
// each distinct value once and its items point at it. The Python value made
// for an entry on first use stays with the entry, so every object yielded
// from the page shares it (a str; for a colour, a tuple of its floats).
// Entries never change after the conversion; only that Python value is set,
// read and dropped, always with the interpreter lock held (converted items
// are made and dropped only under it).
class PageValues {
public:
    struct Text {
        std::string value;
        mutable PyObject* py = nullptr;
    };
    struct Colour {
        std::vector<double> value;
        mutable PyObject* py = nullptr;
    };
    // Entries are numbered in the order they are made; items hold numbers,
    // which are smaller than pointers.
    using Id = std::uint32_t;
    static constexpr Id kAbsent = std::numeric_limits<Id>::max();

    PageValues() = default;
    PageValues(const PageValues&) = delete;
    PageValues& operator=(const PageValues&) = delete;
    ~PageValues();

    // The entry equal to the value, made on first sight.
    Id text(std::string_view value);
    Id colour(const std::vector<double>& value);
    const Text& text_at(Id id) const { return texts_[id]; }
    const Colour& colour_at(Id id) const { return colours_[id]; }

    // The entry's shared Python value: a str; a tuple of the components.
    static py::object str(const Text& t);
    static py::object tuple(const Colour& c);
    // A new list over the colour's shared float objects.
    static py::object list(const Colour& c);

private:
    // Deques: an entry never moves, so the indexes below can view its bytes.
    std::deque<Text> texts_;
    std::deque<Colour> colours_;
    std::unordered_map<std::string_view, Id> text_index_;
    // Colours by the bytes of their components (so -0.0 and 0.0 differ).
    std::unordered_map<std::string_view, Id> colour_index_;
};

struct PyLTChar {
    ItemBox bbox{};
    ItemMatrix matrix{};
    double size = 0.0;
    double adv = 0.0;
    std::optional<std::int32_t> mcid;
    bool upright = true;
    // Entries of the page's shared values, which `values` keeps alive.
    PageValues::Id text = PageValues::kAbsent;
    PageValues::Id fontname = PageValues::kAbsent;
    PageValues::Id tag = PageValues::kAbsent;
    PageValues::Id ncs_name = PageValues::kAbsent;
    PageValues::Id scs_name = PageValues::kAbsent;
    PageValues::Id non_stroking_color = PageValues::kAbsent;
    PageValues::Id stroking_color = PageValues::kAbsent;
    std::shared_ptr<const PageValues> values;

    // The entry, or null when the field is absent.
    const PageValues::Text* text_of(PageValues::Id id) const {
        return id == PageValues::kAbsent ? nullptr : &values->text_at(id);
    }
    const PageValues::Colour* colour_of(PageValues::Id id) const {
        return id == PageValues::kAbsent ? nullptr : &values->colour_at(id);
    }

    static PyTypeObject* build_type();
};

struct PyLTAnno {
    std::string text;
    static PyTypeObject* build_type();
};

// The floats of a dash pattern as Python objects (a tuple), made on first
// read; shared by the looks over one pattern array, and, like the page's
// values, made, read and dropped only with the interpreter lock held.
struct PatternFloats {
    mutable PyObject* py = nullptr;
    PatternFloats() = default;
    PatternFloats(const PatternFloats&) = delete;
    PatternFloats& operator=(const PatternFloats&) = delete;
    ~PatternFloats() { Py_XDECREF(py); }
};

// What the paths of a page that share one core style carry alike: colours,
// dashing and marked content. A converted page makes one look per distinct
// style and every path item holding that style points at it; an item built
// or changed from Python gets a look of its own. A look never changes once
// made. Its dash pattern is the core page's array, which looks of other
// styles share too, as they share its floats. The Python values made for it
// on first use stay with it (tuples of a colour's or a dash pattern's
// floats, the tag's str), so every object yielded for those paths shares
// them; like the page's values they are made, read and dropped only with the
// interpreter lock held.
class PathLook {
public:
    // `floats`: those of the dash pattern's array when another look has
    // them (else the look makes its own).
    PathLook(ItemColor non_stroking_color, ItemColor stroking_color, ItemDashing dashing_style,
             std::optional<std::int32_t> mcid, const std::optional<std::string>& tag,
             std::shared_ptr<const PatternFloats> floats = nullptr);
    PathLook(const PathLook&) = delete;
    PathLook& operator=(const PathLook&) = delete;
    ~PathLook();

    // A new look equal to this one but for the dashing.
    std::shared_ptr<const PathLook> with_dashing(ItemDashing dashing_style) const;

    const std::optional<std::int32_t>& mcid() const { return mcid_; }

    // New lists over the colour's shared floats, or None.
    py::object non_stroking_color_list() const { return colour_list(ncolour_); }
    py::object stroking_color_list() const { return colour_list(scolour_); }
    // A new (list, float) tuple over the pattern's shared floats, or None.
    py::object dashing_tuple() const;
    // The shared str, or None.
    py::object tag_str() const;

private:
    static py::object colour_list(const std::optional<PageValues::Colour>& c);

    static std::optional<PageValues::Colour> entry(ItemColor v);

    std::optional<PageValues::Colour> ncolour_;
    std::optional<PageValues::Colour> scolour_;
    ItemDashing dash_;
    std::shared_ptr<const PatternFloats> pattern_;  // the dash pattern's, when dashed
    std::optional<std::int32_t> mcid_;
    std::optional<PageValues::Text> tag_;
};

// The drawing path of a path item: the points and segments the page
// recorded, made into segments only when read (a line or rectangle holds
// them in place, without heap memory), or a path set from Python, shared
// between copies (null: None).
using ItemOriginalPath = std::variant<layout::PathPoints, std::shared_ptr<const std::vector<PathSegment>>>;

// What the three path classes share after their own geometry. The look is
// shared between copies: it is only ever replaced whole.
struct PyPathStyle {
    double linewidth = 0.0;
    bool stroke = false;
    bool fill = false;
    std::shared_ptr<const PathLook> look;  // never null
    ItemOriginalPath original_path;
};

struct PyLTRect {
    ItemBox bbox{};
    PyPathStyle style;
    static PyTypeObject* build_type();
};

struct PyLTLine {
    ItemBox bbox{};
    ItemPoint p0{};
    ItemPoint p1{};
    PyPathStyle style;
    static PyTypeObject* build_type();
};

struct PyLTCurve {
    ItemBox bbox{};
    std::vector<ItemPoint> pts;
    bool evenodd = false;
    PyPathStyle style;
    static PyTypeObject* build_type();
};

// The text line and box classes: a box and the child items.
struct PyLTTextLineHorizontal {
    ItemBox bbox{};
    SharedItems items;
    static PyTypeObject* build_type();
};
struct PyLTTextLineVertical {
    ItemBox bbox{};
    SharedItems items;
    static PyTypeObject* build_type();
};
struct PyLTTextBoxHorizontal {
    ItemBox bbox{};
    SharedItems items;
    static PyTypeObject* build_type();
};
struct PyLTTextBoxVertical {
    ItemBox bbox{};
    SharedItems items;
    static PyTypeObject* build_type();
};

struct PyLTImage {
    ItemBox bbox{};
    std::string name;
    std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize;
    bool imagemask = false;
    std::int32_t bits = 0;
    std::vector<std::string> colorspace;
    static PyTypeObject* build_type();
};

struct PyLTFigure {
    ItemBox bbox{};
    std::string name;
    ItemMatrix matrix{};
    SharedItems items;
    static PyTypeObject* build_type();
};

// The Python LTPage: the shared, never-changed core page, and its items as
// binding values once the page has been iterated. The items list, once
// stored, is kept for the wrapper's life.
struct PyLTPage {
    static constexpr std::size_t kNoCount = std::numeric_limits<std::size_t>::max();

    std::int32_t pageid = 0;
    double rotate = 0.0;
    ItemBox bbox{};
    mutable std::mutex items_mutex;
    mutable SharedItems items;  // null until the first conversion is stored
    std::shared_ptr<const layout::LTPage> core;
    mutable std::atomic<std::size_t> items_len{kNoCount};

    PyLTPage() = default;
    // A copy shares the core page and the converted items, if any.
    PyLTPage(const PyLTPage& other);
    PyLTPage(PyLTPage&& other) noexcept;
    PyLTPage& operator=(const PyLTPage& other);
    PyLTPage& operator=(PyLTPage&& other) noexcept;

    const std::shared_ptr<const layout::LTPage>& core_ref() const { return core; }
    // The number of items; never converts anything.
    std::size_t len() const;
    // The converted items; converts the core items on the first call and
    // keeps the result.
    SharedItems materialize_items() const;

    static PyTypeObject* build_type();
};

// An item value that is large and rare in item lists (paths, images,
// figures, nested pages) is held behind a pointer, so that the elements of a
// list stay the size of a glyph. Like the lists, it never changes.
template <class T>
struct Boxed {
    std::shared_ptr<const T> value;
};

struct PyLTItem {
    using Value = std::variant<PyLTChar, Boxed<PyLTRect>, Boxed<PyLTLine>, Boxed<PyLTCurve>, PyLTAnno,
                               PyLTTextLineHorizontal, PyLTTextLineVertical, PyLTTextBoxHorizontal, PyLTTextBoxVertical,
                               Boxed<PyLTImage>, Boxed<PyLTFigure>, Boxed<PyLTPage>>;
    Value value;
};

// Iterates a page's or a container's converted items, making a new Python
// object for every item it yields.
struct PyLTPageIter {
    SharedItems items;
    std::size_t index = 0;
    static PyTypeObject* build_type();
};

// Wraps a core page; converts nothing and needs no interpreter lock.
PyLTPage ltpage_to_py(layout::LTPage page);
// A new Python LTPage object for the wrapper (lock held).
py::object ltpage_object(PyLTPage page);
// Python LTPage objects for core pages, in order, as a list (lock held).
py::object ltpages_to_py_list(std::vector<layout::LTPage>&& pages);
// The page as the analysis produced it, whatever Python did to the items it
// yielded: the wrapper's own core page, borrowed for as long as the wrapper
// is.
const layout::LTPage& py_ltpage_to_core(const PyLTPage& page);

// Stage one: the items of a core page, recursively, as binding values.
// `page` is the shared core page the items belong to (a nested page is
// borrowed from it).
SharedItems ltitems_to_py(const std::shared_ptr<const layout::LTPage>& page);
// Stage two: a new Python object of the item's class holding a copy of the
// value, its attribute dictionary filled.
py::object ltitem_object(const PyLTItem& item);
// None, or a list of (command, (x, y), ...) tuples.
py::object original_path_to_py(const std::vector<PathSegment>* path);

// Reading single values from Python for the item constructors and setters.
// A colour or dash style of the wrong shape reads as absent and never
// raises; an original path of the wrong shape raises TypeError/ValueError.
ItemColor parse_color(py::handle obj);
ItemDashing parse_dashing(py::handle obj);
OriginalPath parse_original_path(py::handle obj);

}  // namespace tessera::py
