// The page objects of extract_tables_from_page_objects: dicts of characters,
// lines, rectangles and curves read into the finder's input.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "table.hpp"
#include "table_reading.hpp"
#include "tessera/limits.hpp"
#include "tessera/utils/float_order.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"

namespace tessera::py::params {

namespace {

using namespace reading;
using table::EdgeObj;
using table::Orientation;

// Dicts describing a page's objects in the finder's page space, read
// leniently: a missing key, a failing lookup and a value of the wrong kind
// all count as not given.

std::optional<bool> lenient_flag(py::handle dict, const char* key) {
    // Looked up in the dict itself, where a null result means the key is absent. The exact True
    // and False singletons below skip the general conversion.
    py::object value = dict_get(dict, key);
    if (!value) return std::nullopt;
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    // Any other value goes through tk::to_flag, and whatever it raises is swallowed. A flag that
    // cannot be read therefore counts as not given, and the object is still read with its default.
    try {
        return tk::to_flag(value);
    } catch (...) {
        tk::discard_caught_error();
    }
    return std::nullopt;
}

// A str as it is, bytes as UTF-8 with invalid sequences replaced.
std::optional<std::string> char_text(py::handle dict) {
    py::object value = dict_get(dict, "text");
    if (!value) return std::nullopt;
    if (PyUnicode_Check(value.ptr())) return tk::to_text(value);
    if (PyBytes_Check(value.ptr())) {
        // The "replace" error handler turns each invalid byte sequence into U+FFFD instead of
        // failing. A null result is cleared and the text counts as missing.
        py::object decoded =
            py::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), "replace"));
        if (!decoded) {
            tk::discard_current_error();
            return std::nullopt;
        }
        return tk::to_text(decoded);
    }
    // Any other kind, such as an int or None, gives no text, so the caller drops the character.
    return std::nullopt;
}

// The four coordinates every page object needs. Their order is not checked, so x0 may exceed x1
// and top may exceed bottom.
struct Corners {
    double x0, x1, top, bottom;
};

std::optional<Corners> corners(py::handle dict) {
    const auto x0 = lenient_number(dict, "x0");
    const auto x1 = lenient_number(dict, "x1");
    const auto top = lenient_number(dict, "top");
    const auto bottom = lenient_number(dict, "bottom");
    // One missing or non-numeric coordinate drops the object; none of the four is defaulted.
    if (!x0 || !x1 || !top || !bottom) return std::nullopt;
    return Corners{*x0, *x1, *top, *bottom};
}

std::optional<table::CharObj> char_from_dict(py::handle dict, double initial_doctop, arena::PageArena& arena) {
    std::optional<std::string> text = char_text(dict);
    // Text is read first, so a character without usable text is skipped before its coordinates are
    // looked at.
    if (!text) return std::nullopt;
    const std::optional<Corners> c = corners(dict);
    if (!c) return std::nullopt;
    table::CharObj ch;
    ch.x0 = c->x0;
    ch.x1 = c->x1;
    ch.top = c->top;
    ch.bottom = c->bottom;
    // A missing doctop is derived from the page's starting offset: initial_doctop 792 and top 100
    // give 892.
    ch.doctop = lenient_number(dict, "doctop").value_or(initial_doctop + c->top);
    // Width and height use absolute differences, so reversed corners still give a positive size:
    // x0 50 and x1 40 give width 10.
    ch.width = lenient_number(dict, "width").value_or(std::fabs(c->x1 - c->x0));
    ch.height = lenient_number(dict, "height").value_or(std::fabs(c->bottom - c->top));
    // size defaults to 0 and upright to true when the key is absent or unreadable.
    ch.size = lenient_number(dict, "size").value_or(0.0);
    ch.upright = lenient_flag(dict, "upright").value_or(true);
    ch.text = arena.intern(*text);
    return ch;
}

// Machine epsilon, about 2.2e-16, so the orientation tests below amount to exact equality at
// ordinary page coordinates. Explicit lines in table_settings.cpp use 1e-9 instead.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

std::optional<EdgeObj> line_edge_from_dict(py::handle dict) {
    const std::optional<Corners> c = corners(dict);
    if (!c) return std::nullopt;
    EdgeObj e;
    e.x0 = c->x0;
    e.x1 = c->x1;
    e.top = c->top;
    e.bottom = c->bottom;
    e.width = lenient_number(dict, "width").value_or(std::fabs(c->x1 - c->x0));
    e.height = lenient_number(dict, "height").value_or(std::fabs(c->bottom - c->top));
    // Only a line with equal top and bottom is horizontal. Every other line is marked vertical,
    // slanted ones included: top 10 and bottom 10.5 give Vertical.
    e.orientation = std::fabs(c->top - c->bottom) < kEpsilon ? Orientation::Horizontal : Orientation::Vertical;
    e.object_type = table::object_type::kLine;
    return e;
}

// A rectangle becomes its four sides: horizontal edges at top and bottom spanning x0..x1, then
// vertical edges at x0 and x1 spanning top..bottom.
void rect_edges_from_dict(py::handle dict, std::vector<EdgeObj>& out) {
    const std::optional<Corners> c = corners(dict);
    if (!c) return;
    const double w = std::fabs(c->x1 - c->x0);
    const double h = std::fabs(c->bottom - c->top);
    const std::string_view type = table::object_type::kRectEdge;
    // Fields go in the order x0, x1, top, bottom, width, height, orientation, type. x0 10, x1 30,
    // top 5, bottom 25 give horizontals at y 5 and 25 of width 20, and verticals at x 10 and 30 of
    // height 20. A zero-height rectangle still yields all four edges.
    out.push_back(EdgeObj{c->x0, c->x1, c->top, c->top, w, 0.0, Orientation::Horizontal, type});
    out.push_back(EdgeObj{c->x0, c->x1, c->bottom, c->bottom, w, 0.0, Orientation::Horizontal, type});
    out.push_back(EdgeObj{c->x0, c->x0, c->top, c->bottom, 0.0, h, Orientation::Vertical, type});
    out.push_back(EdgeObj{c->x1, c->x1, c->top, c->bottom, 0.0, h, Orientation::Vertical, type});
}

// A tuple of two numbers; lists are never points.
std::optional<std::pair<double, double>> point_of(py::handle obj) {
    // A two-item list is not a point. Inside points_from_obj such a list is then walked as a
    // segment whose numbers are not points, so it gives nothing.
    if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2) return std::nullopt;
    std::array<double, 2> xy{};
    for (Py_ssize_t i = 0; i < 2; ++i) {
        // PyFloat_AsDouble takes ints and objects with __float__. A result of -1.0 counts as
        // failure only when an error is set, so a real coordinate of -1 is kept.
        xy[static_cast<std::size_t>(i)] = PyFloat_AsDouble(PyTuple_GET_ITEM(obj.ptr(), i));
        if (xy[static_cast<std::size_t>(i)] == -1.0 && PyErr_Occurred()) {
            tk::discard_current_error();
            return std::nullopt;
        }
    }
    return std::pair{xy[0], xy[1]};
}

// The items of a sequence, read by position; an item that cannot be read is
// skipped, and at most kMaxSettingsItems are looked at (a length is only a
// claim). Its own reads raise only an interrupt or MemoryError.
template <class F>
void for_each_item_lenient(py::handle seq, F&& on_item) {
    // A failing length is cleared and the sequence reads as empty, whereas reading::for_each_item
    // raises.
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) {
        tk::discard_current_error();
        return;
    }
    // Items past the cap are ignored rather than raising, so an oversized sequence is truncated.
    const Py_ssize_t cap = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(limits::kMaxSettingsItems));
    for (Py_ssize_t i = 0; i < cap; ++i) {
        py::object item = py::steal(PySequence_GetItem(seq.ptr(), i));
        if (!item) {
            tk::discard_current_error();
            continue;
        }
        // The position is passed on so a caller can treat the first element specially.
        on_item(item, i);
    }
}

// Points from a list of points, or of path segments (a command letter, then
// points); anything else gives none.
table::CurvePoints points_from_obj(py::handle obj) {
    table::CurvePoints points;
    // A str is excluded because it is itself a sequence of one-character strings.
    if (PyUnicode_Check(obj.ptr()) || !tk::is_sequence_or_unraisable(obj)) return points;
    for_each_item_lenient(obj, [&](py::handle item, Py_ssize_t) {
        if (auto p = point_of(item)) {
            points.push_back(*p);
            return;
        }
        if (PyUnicode_Check(item.ptr()) || !tk::is_sequence_or_unraisable(item)) return;
        for_each_item_lenient(item, [&](py::handle element, Py_ssize_t k) {
            // Only a first element that is a str or bytes is dropped as the command letter. ("c",
            // (1, 2), (3, 4), (5, 6)) gives three points, ((1, 2), (3, 4)) gives both, and ("h",)
            // gives none.
            if (k == 0 && (PyUnicode_Check(element.ptr()) || PyBytes_Check(element.ptr()))) return;
            if (auto p = point_of(element)) points.push_back(*p);
        });
    });
    return points;
}

// One edge per consecutive pair of points; a slanted piece has no orientation.
void curve_points_to_edges(const table::CurvePoints& points, std::vector<EdgeObj>& out) {
    // n points give n - 1 edges. (0, 0), (0, 10), (5, 10) give a vertical edge at x 0 from 0 to
    // 10, then a horizontal edge at y 10 from 0 to 5.
    for (std::size_t i = 1; i < points.size(); ++i) {
        const auto [px, py] = points[i - 1];
        const auto [qx, qy] = points[i];
        EdgeObj e;
        e.x0 = utils::min2(px, qx);
        e.x1 = utils::max2(qx, px);
        e.top = utils::min2(py, qy);
        e.bottom = utils::max2(qy, py);
        e.width = e.x1 - e.x0;
        e.height = e.bottom - e.top;
        // The vertical test runs first, so a zero-length piece whose two points coincide is marked
        // vertical.
        if (std::fabs(px - qx) < kEpsilon) e.orientation = Orientation::Vertical;
        else if (std::fabs(py - qy) < kEpsilon) e.orientation = Orientation::Horizontal;
        e.object_type = table::object_type::kCurveEdge;
        out.push_back(e);
    }
}

void curve_edges_from_dict(py::handle dict, std::vector<EdgeObj>& out) {
    table::CurvePoints points;
    // "pts" is tried first. "path" is read only when pts gives fewer than two points.
    if (py::object pts = dict_get(dict, "pts")) points = points_from_obj(pts);
    if (points.size() < 2) {
        // A lone point from pts is discarded so it cannot join the path's points.
        points.clear();
        if (py::object path = dict_get(dict, "path")) points = points_from_obj(path);
    }
    // Fewer than two points from both keys yields no edge for this curve.
    if (points.size() >= 2) curve_points_to_edges(points, out);
}

}  // namespace

ObjectsInput objects_to_chars_edges(py::handle objects, double initial_doctop, arena::PageArena& arena) {
    ObjectsInput out;
    // Each key looked up with the dict's own lookup; a failing lookup raises.
    auto group = [&](const char* key, auto&& on_item) {
        py::object name = tk::make_str(key);
        // A non-dict objects value reads as having no groups, so the result is empty without
        // error. A key missing from a dict is likewise skipped.
        PyObject* value = PyDict_Check(objects.ptr()) ? PyDict_GetItemWithError(objects.ptr(), name.ptr()) : nullptr;
        if (!value) {
            if (PyErr_Occurred()) tk::throw_current();
            return;
        }
        // The borrowed result is held before iterating, because reading its items runs Python code
        // that could remove it from the dict.
        py::object held = py::borrow(value);
        if (!tk::is_sequence(held)) tk::throw_value_error(std::string(key) + " objects must be a list/tuple");
        const std::string what = std::string(key) + " objects";
        // The group itself is read strictly. A failing length or item read raises, as does a list
        // longer than kMaxSettingsItems. Items that are not dicts are skipped.
        for_each_item(held, what, [&](py::handle item) {
            if (is_dict(item)) on_item(item);
        });
    };
    // Groups are read in this fixed order, so edges from lines come before those of rectangles,
    // then curves, whatever the dict's order.
    group("char", [&](py::handle d) {
        if (auto c = char_from_dict(d, initial_doctop, arena)) out.chars.push_back(*c);
    });
    group("line", [&](py::handle d) {
        if (auto e = line_edge_from_dict(d)) out.edges.push_back(*e);
    });
    group("rect", [&](py::handle d) { rect_edges_from_dict(d, out.edges); });
    group("curve", [&](py::handle d) { curve_edges_from_dict(d, out.edges); });
    return out;
}

}  // namespace tessera::py::params
