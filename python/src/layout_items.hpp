// The Python face of analysed pages: LTPage, a view that keeps the core page
// whole and converts its items only when it is first iterated, and the item
// classes (LTChar, LTAnno, the text lines and boxes, LTFigure, LTImage,
// LTCurve, LTRect, LTLine). Each item object owns a plain copy of its values;
// nothing refers back into a core page after conversion.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

struct PyLTChar {
    ItemBox bbox{};
    std::string text;
    std::string fontname;
    double size = 0.0;
    bool upright = true;
    double adv = 0.0;
    ItemMatrix matrix{};
    std::optional<std::int32_t> mcid;
    std::optional<std::string> tag;
    std::optional<std::string> ncs_name;
    std::optional<std::string> scs_name;
    ItemColor non_stroking_color;
    ItemColor stroking_color;

    static PyLTChar from_core(const layout::LTChar& c);
    static PyTypeObject* build_type();
};

struct PyLTAnno {
    std::string text;
    static PyTypeObject* build_type();
};

// What the three path classes share after their own geometry.
struct PyPathStyle {
    double linewidth = 0.0;
    bool stroke = false;
    bool fill = false;
    ItemColor non_stroking_color;
    ItemColor stroking_color;
    OriginalPath original_path;
    ItemDashing dashing_style;
    std::optional<std::int32_t> mcid;
    std::optional<std::string> tag;

    static PyPathStyle from_core(const layout::LTCurve& c);
};

struct PyLTRect {
    ItemBox bbox{};
    PyPathStyle style;
    static PyLTRect from_core(const layout::LTRect& r);
    static PyTypeObject* build_type();
};

struct PyLTLine {
    ItemBox bbox{};
    ItemPoint p0{};
    ItemPoint p1{};
    PyPathStyle style;
    static PyLTLine from_core(const layout::LTLine& l);
    static PyTypeObject* build_type();
};

struct PyLTCurve {
    ItemBox bbox{};
    std::vector<ItemPoint> pts;
    bool evenodd = false;
    PyPathStyle style;
    static PyLTCurve from_core(const layout::LTCurve& c);
    static PyTypeObject* build_type();
};

// The text line and box classes: a box and the child items.
struct PyLTTextLineHorizontal {
    ItemBox bbox{};
    std::vector<PyLTItem> items;
    static PyLTTextLineHorizontal from_core(const layout::LTTextLineHorizontal& l);
    static PyTypeObject* build_type();
};
struct PyLTTextLineVertical {
    ItemBox bbox{};
    std::vector<PyLTItem> items;
    static PyLTTextLineVertical from_core(const layout::LTTextLineVertical& l);
    static PyTypeObject* build_type();
};
struct PyLTTextBoxHorizontal {
    ItemBox bbox{};
    std::vector<PyLTItem> items;
    static PyLTTextBoxHorizontal from_core(const layout::LTTextBoxHorizontal& b);
    static PyTypeObject* build_type();
};
struct PyLTTextBoxVertical {
    ItemBox bbox{};
    std::vector<PyLTItem> items;
    static PyLTTextBoxVertical from_core(const layout::LTTextBoxVertical& b);
    static PyTypeObject* build_type();
};

struct PyLTImage {
    ItemBox bbox{};
    std::string name;
    std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize;
    bool imagemask = false;
    std::int32_t bits = 0;
    std::vector<std::string> colorspace;
    static PyLTImage from_core(const layout::LTImage& i);
    static PyTypeObject* build_type();
};

struct PyLTFigure {
    ItemBox bbox{};
    std::string name;
    ItemMatrix matrix{};
    std::vector<PyLTItem> items;
    static PyLTFigure from_core(const layout::LTFigure& f);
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
    mutable std::optional<std::vector<PyLTItem>> items;
    std::shared_ptr<const layout::LTPage> core;
    mutable std::atomic<std::size_t> items_len{kNoCount};

    PyLTPage() = default;
    // A copy shares the core page and copies the converted items, if any.
    PyLTPage(const PyLTPage& other);
    PyLTPage(PyLTPage&& other) noexcept;
    PyLTPage& operator=(const PyLTPage& other);
    PyLTPage& operator=(PyLTPage&& other) noexcept;

    const std::shared_ptr<const layout::LTPage>& core_ref() const { return core; }
    // The number of items; never converts anything.
    std::size_t len() const;
    // A list of converted items owned by the caller; converts the core
    // items on the first call and keeps a copy of the result.
    std::vector<PyLTItem> materialize_items() const;

    static PyTypeObject* build_type();
};

struct PyLTItem {
    using Value = std::variant<PyLTChar, PyLTRect, PyLTLine, PyLTCurve, PyLTAnno, PyLTTextLineHorizontal,
                               PyLTTextLineVertical, PyLTTextBoxHorizontal, PyLTTextBoxVertical, PyLTImage,
                               PyLTFigure, PyLTPage>;
    Value value;
};

// Iterates a private copy of a page's or a container's items, making a new
// Python object for every item it yields.
struct PyLTPageIter {
    std::vector<PyLTItem> items;
    std::size_t index = 0;
    static PyTypeObject* build_type();
};

// Wraps a core page; converts nothing and needs no interpreter lock.
PyLTPage ltpage_to_py(layout::LTPage page);
// A new Python LTPage object for the wrapper (lock held).
py::object ltpage_object(PyLTPage page);
// Python LTPage objects for core pages, in order, as a list (lock held).
py::object ltpages_to_py_list(std::vector<layout::LTPage>&& pages);
// A deep copy of the page as the analysis produced it, whatever Python did
// to the items it yielded.
layout::LTPage py_ltpage_to_core(const PyLTPage& page);

// Stage one: a core item copied, recursively, into a binding value.
PyLTItem ltitem_to_py(const layout::LTItem& item);
// Stage two: a new Python object of the item's class owning the value, its
// attribute dictionary filled.
py::object ltitem_object(PyLTItem item);

// The object's "__dict__"; TypeError when it is not a dict.
py::object instance_dict(py::handle obj);
// Stores x0, y0, x1, y1, width, height and bbox into the object's dictionary.
void set_bbox_attrs(py::handle obj, const ItemBox& bbox);
// None, or a list of (command, (x, y), ...) tuples.
py::object original_path_to_py(const OriginalPath& path);

// Reading single values from Python for the item constructors and setters.
// A colour or dash style of the wrong shape reads as absent and never
// raises; an original path of the wrong shape raises TypeError/ValueError.
ItemColor parse_color(py::handle obj);
ItemDashing parse_dashing(py::handle obj);
OriginalPath parse_original_path(py::handle obj);

// Adds LTPage and the item classes.
void add_layout_item_classes(tk::Module& m);

}  // namespace tessera::py
