// Whole-document functions: extraction entry points and the byte-level
// repair; the table settings and page geometries they read.
#include "table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "document.hpp"
#include "extract.hpp"
#include "extract_pages.hpp"
#include "families.hpp"
#include "params.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/document/repair.hpp"
#include "tessera/interp/operands.hpp"
#include "tessera/layout/table/clustering.hpp"
#include "tessera/layout/table/collector.hpp"
#include "tessera/layout/table/finder.hpp"
#include "tessera/limits.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace params {

namespace {

using table::BBox;
using table::EdgeObj;
using table::ExplicitLine;
using table::Orientation;
using table::PageGeometry;
using table::TableSettings;
using table::TextDir;
using table::TextSettings;

// Walks a dict's entries in order; keys must be str. A dict changed by a
// value's conversion hook raises Python's RuntimeError.
template <class F>
void walk_dict(py::handle dict, F&& on_entry) {
    tk::for_each_dict_item(dict, [&](py::handle key, py::handle value) {
        const std::string name = tk::to_text(key);
        on_entry(name, value);
    });
}

bool is_dict(py::handle obj) { return PyDict_Check(obj.ptr()); }

// The value under a str key of a dict, or a null object. Held: reading the
// other entries runs Python code that may take it out of the dict.
py::object dict_get(py::handle dict, const char* key) { return py::borrow(PyDict_GetItemString(dict.ptr(), key)); }

// Lenient reads of an explicit-line dict: a missing key and a value of
// another kind both count as missing.
std::optional<double> lenient_number(py::handle dict, const char* key) {
    py::object value = dict_get(dict, key);
    if (!value) return std::nullopt;
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        tk::discard_current_error();
        return std::nullopt;
    }
    return v;
}

std::optional<std::string> lenient_text(py::handle dict, const char* key) {
    py::object value = dict_get(dict, key);
    if (!value || !PyUnicode_Check(value.ptr())) return std::nullopt;
    return tk::to_text(value);
}

std::optional<ExplicitLine> parse_explicit_line(py::handle item) {
    const double number = PyFloat_AsDouble(item.ptr());
    if (!(number == -1.0 && PyErr_Occurred())) return ExplicitLine{number};
    tk::discard_current_error();
    if (!is_dict(item)) return std::nullopt;

    if (py::object pts = dict_get(item, "pts")) {
        table::CurvePoints points;
        for (const auto& p : tk::to_list(pts, tk::to_number_tuple<2>, limits::kMaxSettingsItems, "curve points"))
            points.emplace_back(p[0], p[1]);
        return ExplicitLine{std::move(points)};
    }
    const auto x0 = lenient_number(item, "x0");
    const auto x1 = lenient_number(item, "x1");
    const auto top = lenient_number(item, "top");
    const auto bottom = lenient_number(item, "bottom");
    const auto type = lenient_text(item, "object_type");
    if (!x0 || !x1 || !top || !bottom) return std::nullopt;
    if (type == "rect") return ExplicitLine{BBox{*x0, *top, *x1, *bottom}};

    EdgeObj e;
    e.object_type = table::object_type::kExplicitEdge;
    e.x0 = *x0;
    e.x1 = *x1;
    e.top = *top;
    e.bottom = *bottom;
    e.width = lenient_number(item, "width").value_or(*x1 - *x0);
    e.height = lenient_number(item, "height").value_or(*bottom - *top);
    const auto orientation = lenient_text(item, "orientation");
    if (orientation == "v") e.orientation = Orientation::Vertical;
    else if (orientation == "h") e.orientation = Orientation::Horizontal;
    else if (std::fabs(*x0 - *x1) < 1e-9) e.orientation = Orientation::Vertical;
    else if (std::fabs(*top - *bottom) < 1e-9) e.orientation = Orientation::Horizontal;
    return ExplicitLine{e};
}

// Four numbers from a tuple or any other value of the sequence protocol
// (not a str), or none.
std::optional<std::array<double, 4>> four_numbers(py::handle obj) {
    if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    if (n != 4) {
        tk::discard_current_error();
        return std::nullopt;
    }
    std::array<double, 4> out{};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        PyObject* item = PySequence_GetItem(obj.ptr(), i);
        if (!item) {
            tk::discard_current_error();
            return std::nullopt;
        }
        out[static_cast<std::size_t>(i)] = PyFloat_AsDouble(item);
        Py_DECREF(item);
        if (out[static_cast<std::size_t>(i)] == -1.0 && PyErr_Occurred()) {
            tk::discard_current_error();
            return std::nullopt;
        }
    }
    return out;
}

BBox as_bbox(const std::array<double, 4>& b) { return BBox{b[0], b[1], b[2], b[3]}; }

// A sequence's items by position; a failing length or item read raises. The
// length is only a claim (__len__ may answer anything, and __getitem__ may
// answer every index): one past kMaxSettingsItems raises ValueError "{what}
// must hold at most N items" before any item is read.
template <class F>
void for_each_item(py::handle seq, std::string_view what, F&& on_item) {
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) tk::throw_current();
    if (static_cast<std::size_t>(n) > limits::kMaxSettingsItems)
        tk::throw_too_many_items(what, limits::kMaxSettingsItems);
    for (Py_ssize_t i = 0; i < n; ++i) on_item(tk::steal_checked(PySequence_GetItem(seq.ptr(), i)));
}

// ---------------------------------------------------------------- page objects
// Dicts describing a page's objects in the finder's page space, read
// leniently: a missing key, a failing lookup and a value of the wrong kind
// all count as not given.

std::optional<bool> lenient_flag(py::handle dict, const char* key) {
    py::object value = dict_get(dict, key);
    if (!value) return std::nullopt;
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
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
        py::object decoded =
            py::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()), PyBytes_GET_SIZE(value.ptr()), "replace"));
        if (!decoded) {
            tk::discard_current_error();
            return std::nullopt;
        }
        return tk::to_text(decoded);
    }
    return std::nullopt;
}

struct Corners {
    double x0, x1, top, bottom;
};

std::optional<Corners> corners(py::handle dict) {
    const auto x0 = lenient_number(dict, "x0");
    const auto x1 = lenient_number(dict, "x1");
    const auto top = lenient_number(dict, "top");
    const auto bottom = lenient_number(dict, "bottom");
    if (!x0 || !x1 || !top || !bottom) return std::nullopt;
    return Corners{*x0, *x1, *top, *bottom};
}

std::optional<table::CharObj> char_from_dict(py::handle dict, double initial_doctop, arena::PageArena& arena) {
    std::optional<std::string> text = char_text(dict);
    if (!text) return std::nullopt;
    const std::optional<Corners> c = corners(dict);
    if (!c) return std::nullopt;
    table::CharObj ch;
    ch.x0 = c->x0;
    ch.x1 = c->x1;
    ch.top = c->top;
    ch.bottom = c->bottom;
    ch.doctop = lenient_number(dict, "doctop").value_or(initial_doctop + c->top);
    ch.width = lenient_number(dict, "width").value_or(std::fabs(c->x1 - c->x0));
    ch.height = lenient_number(dict, "height").value_or(std::fabs(c->bottom - c->top));
    ch.size = lenient_number(dict, "size").value_or(0.0);
    ch.upright = lenient_flag(dict, "upright").value_or(true);
    ch.text = arena.intern(*text);
    return ch;
}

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
    e.orientation = std::fabs(c->top - c->bottom) < kEpsilon ? Orientation::Horizontal : Orientation::Vertical;
    e.object_type = table::object_type::kLine;
    return e;
}

void rect_edges_from_dict(py::handle dict, std::vector<EdgeObj>& out) {
    const std::optional<Corners> c = corners(dict);
    if (!c) return;
    const double w = std::fabs(c->x1 - c->x0);
    const double h = std::fabs(c->bottom - c->top);
    const std::string_view type = table::object_type::kRectEdge;
    out.push_back(EdgeObj{c->x0, c->x1, c->top, c->top, w, 0.0, Orientation::Horizontal, type});
    out.push_back(EdgeObj{c->x0, c->x1, c->bottom, c->bottom, w, 0.0, Orientation::Horizontal, type});
    out.push_back(EdgeObj{c->x0, c->x0, c->top, c->bottom, 0.0, h, Orientation::Vertical, type});
    out.push_back(EdgeObj{c->x1, c->x1, c->top, c->bottom, 0.0, h, Orientation::Vertical, type});
}

// A tuple of two numbers; lists are never points.
std::optional<std::pair<double, double>> point_of(py::handle obj) {
    if (!PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2) return std::nullopt;
    std::array<double, 2> xy{};
    for (Py_ssize_t i = 0; i < 2; ++i) {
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
    const Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) {
        tk::discard_current_error();
        return;
    }
    const Py_ssize_t cap = std::min<Py_ssize_t>(n, static_cast<Py_ssize_t>(limits::kMaxSettingsItems));
    for (Py_ssize_t i = 0; i < cap; ++i) {
        py::object item = py::steal(PySequence_GetItem(seq.ptr(), i));
        if (!item) {
            tk::discard_current_error();
            continue;
        }
        on_item(item, i);
    }
}

// Points from a list of points, or of path segments (a command letter, then
// points); anything else gives none.
table::CurvePoints points_from_obj(py::handle obj) {
    table::CurvePoints points;
    if (PyUnicode_Check(obj.ptr()) || !tk::is_sequence_or_unraisable(obj)) return points;
    for_each_item_lenient(obj, [&](py::handle item, Py_ssize_t) {
        if (auto p = point_of(item)) {
            points.push_back(*p);
            return;
        }
        if (PyUnicode_Check(item.ptr()) || !tk::is_sequence_or_unraisable(item)) return;
        for_each_item_lenient(item, [&](py::handle element, Py_ssize_t k) {
            if (k == 0 && (PyUnicode_Check(element.ptr()) || PyBytes_Check(element.ptr()))) return;
            if (auto p = point_of(element)) points.push_back(*p);
        });
    });
    return points;
}

// One edge per consecutive pair of points; a slanted piece has no orientation.
void curve_points_to_edges(const table::CurvePoints& points, std::vector<EdgeObj>& out) {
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
        if (std::fabs(px - qx) < kEpsilon) e.orientation = Orientation::Vertical;
        else if (std::fabs(py - qy) < kEpsilon) e.orientation = Orientation::Horizontal;
        e.object_type = table::object_type::kCurveEdge;
        out.push_back(e);
    }
}

void curve_edges_from_dict(py::handle dict, std::vector<EdgeObj>& out) {
    table::CurvePoints points;
    if (py::object pts = dict_get(dict, "pts")) points = points_from_obj(pts);
    if (points.size() < 2) {
        points.clear();
        if (py::object path = dict_get(dict, "path")) points = points_from_obj(path);
    }
    if (points.size() >= 2) curve_points_to_edges(points, out);
}

}  // namespace

TextDir parse_text_dir(std::string_view text) {
    if (text == "ttb") return TextDir::Ttb;
    if (text == "btt") return TextDir::Btt;
    if (text == "ltr") return TextDir::Ltr;
    if (text == "rtl") return TextDir::Rtl;
    tk::throw_value_error("Invalid text direction: " + std::string(text));
}

void apply_text_settings_from_dict(TextSettings& s, py::handle dict) {
    std::optional<double> tolerance;
    bool has_x = false, has_y = false;
    walk_dict(dict, [&](const std::string& key, py::handle value) {
        if (key == "x_tolerance") {
            s.x_tolerance = tk::to_number(value);
            has_x = true;
        } else if (key == "y_tolerance") {
            s.y_tolerance = tk::to_number(value);
            has_y = true;
        } else if (key == "tolerance") {
            tolerance = tk::to_number(value);
        } else if (key == "x_tolerance_ratio") {
            s.x_tolerance_ratio = tk::to_number(value);
        } else if (key == "y_tolerance_ratio") {
            s.y_tolerance_ratio = tk::to_number(value);
        } else if (key == "keep_blank_chars") {
            s.keep_blank_chars = tk::to_flag(value);
        } else if (key == "use_text_flow") {
            s.use_text_flow = tk::to_flag(value);
        } else if (key == "vertical_ttb") {
            s.vertical_ttb = tk::to_flag(value);
        } else if (key == "horizontal_ltr") {
            s.horizontal_ltr = tk::to_flag(value);
        } else if (key == "line_dir") {
            s.line_dir = parse_text_dir(tk::to_text(value));
        } else if (key == "char_dir") {
            s.char_dir = parse_text_dir(tk::to_text(value));
        } else if (key == "line_dir_rotated") {
            s.line_dir_rotated = parse_text_dir(tk::to_text(value));
        } else if (key == "char_dir_rotated") {
            s.char_dir_rotated = parse_text_dir(tk::to_text(value));
        } else if (key == "split_at_punctuation") {
            s.split_at_punctuation = tk::to_text(value);
        } else if (key == "expand_ligatures") {
            s.expand_ligatures = tk::to_flag(value);
        } else if (key == "layout") {
            s.layout = tk::to_flag(value);
        }
    });
    // "tolerance" fills the axes this same dict does not set, whatever the order.
    if (tolerance) {
        if (!has_x) s.x_tolerance = *tolerance;
        if (!has_y) s.y_tolerance = *tolerance;
    }
}

TableSettings parse_table_settings(py::handle obj) {
    TableSettings s;
    if (!obj || obj.is_none()) return s;
    if (!is_dict(obj)) tk::throw_value_error("table_settings must be a dict when provided");
    walk_dict(obj, [&](const std::string& key, py::handle value) {
        if (key == "vertical_strategy") {
            s.vertical_strategy = tk::to_text(value);
        } else if (key == "horizontal_strategy") {
            s.horizontal_strategy = tk::to_text(value);
        } else if (key == "snap_tolerance") {
            s.snap_x_tolerance = s.snap_y_tolerance = tk::to_number(value);
        } else if (key == "snap_x_tolerance") {
            s.snap_x_tolerance = tk::to_number(value);
        } else if (key == "snap_y_tolerance") {
            s.snap_y_tolerance = tk::to_number(value);
        } else if (key == "join_tolerance") {
            s.join_x_tolerance = s.join_y_tolerance = tk::to_number(value);
        } else if (key == "join_x_tolerance") {
            s.join_x_tolerance = tk::to_number(value);
        } else if (key == "join_y_tolerance") {
            s.join_y_tolerance = tk::to_number(value);
        } else if (key == "edge_min_length") {
            s.edge_min_length = tk::to_number(value);
        } else if (key == "edge_min_length_prefilter") {
            s.edge_min_length_prefilter = tk::to_number(value);
        } else if (key == "min_words_vertical") {
            s.min_words_vertical = tk::to_count(value);
        } else if (key == "min_words_horizontal") {
            s.min_words_horizontal = tk::to_count(value);
        } else if (key == "intersection_tolerance") {
            s.intersection_x_tolerance = s.intersection_y_tolerance = tk::to_number(value);
        } else if (key == "intersection_x_tolerance") {
            s.intersection_x_tolerance = tk::to_number(value);
        } else if (key == "intersection_y_tolerance") {
            s.intersection_y_tolerance = tk::to_number(value);
        } else if (key == "explicit_vertical_lines") {
            s.explicit_vertical_lines = parse_explicit_lines(value);
        } else if (key == "explicit_horizontal_lines") {
            s.explicit_horizontal_lines = parse_explicit_lines(value);
        } else if (key == "text_settings") {
            if (value.is_none()) return;
            if (!is_dict(value)) tk::throw_value_error("text_settings must be a dict when provided");
            apply_text_settings_from_dict(s.text_settings, value);
        } else if (key == "text_layout") {
            if (!value.is_none()) s.text_settings.layout = tk::to_flag(value);
        } else if (key.starts_with("text_")) {
            // A one-entry text-settings dict, applied at this place in the walk.
            py::object one = tk::steal_checked(PyDict_New());
            py::object inner = tk::make_str(std::string_view(key).substr(5));
            if (PyDict_SetItem(one.ptr(), inner.ptr(), value.ptr()) < 0) tk::throw_current();
            apply_text_settings_from_dict(s.text_settings, one);
        }
    });
    return s;
}

std::vector<ExplicitLine> parse_explicit_lines(py::handle obj) {
    std::vector<ExplicitLine> lines;
    if (obj.is_none()) return lines;
    if (!tk::is_sequence_or_unraisable(obj)) tk::throw_value_error("explicit lines must be a list/tuple");
    for_each_item(obj, "explicit lines", [&](py::handle item) {
        if (auto line = parse_explicit_line(item)) lines.push_back(std::move(*line));
    });
    return lines;
}

std::array<double, 4> parse_bbox(py::handle obj, std::string_view name) {
    if (auto b = four_numbers(obj)) return *b;
    tk::throw_value_error(std::string(name) + " must be a 4-tuple/list of floats");
}

PageGeometry parse_page_geometry(py::handle obj) {
    PageGeometry g;
    if (is_dict(obj)) {
        py::object page_bbox = dict_get(obj, "page_bbox");
        if (!page_bbox) tk::throw_value_error("geometry missing page_bbox");
        py::object mediabox = dict_get(obj, "mediabox");
        if (!mediabox) tk::throw_value_error("geometry missing mediabox");
        if (py::object doctop = dict_get(obj, "initial_doctop")) g.initial_doctop = tk::to_number(doctop);
        if (py::object crop = dict_get(obj, "force_crop")) g.force_crop = tk::to_flag(crop);
        g.page_bbox = as_bbox(parse_bbox(page_bbox, "page_bbox"));
        g.mediabox = parse_bbox(mediabox, "mediabox");
        return g;
    }
    if (!tk::is_sequence_or_unraisable(obj)) tk::throw_value_error("geometry must be a dict or 4-item sequence");
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    if (n < 0) tk::throw_current();
    if (n != 4) tk::throw_value_error("geometry must be a 4-item sequence");
    auto item = [&](Py_ssize_t i) { return tk::steal_checked(PySequence_GetItem(obj.ptr(), i)); };
    g.initial_doctop = tk::to_number(item(2));
    g.force_crop = tk::to_flag(item(3));
    g.page_bbox = as_bbox(parse_bbox(item(0), "page_bbox"));
    g.mediabox = parse_bbox(item(1), "mediabox");
    return g;
}

std::vector<PageGeometry> parse_page_geometries(py::handle obj) {
    if (!tk::is_sequence_or_unraisable(obj)) tk::throw_value_error("geometries must be a list/tuple");
    std::vector<PageGeometry> out;
    for_each_item(obj, "geometries", [&](py::handle entry) { out.push_back(parse_page_geometry(entry)); });
    return out;
}

ObjectsInput objects_to_chars_edges(py::handle objects, double initial_doctop, arena::PageArena& arena) {
    ObjectsInput out;
    // Each key looked up with the dict's own lookup; a failing lookup raises.
    auto group = [&](const char* key, auto&& on_item) {
        py::object name = tk::make_str(key);
        PyObject* value = PyDict_Check(objects.ptr()) ? PyDict_GetItemWithError(objects.ptr(), name.ptr()) : nullptr;
        if (!value) {
            if (PyErr_Occurred()) tk::throw_current();
            return;
        }
        py::object held = py::borrow(value);
        if (!tk::is_sequence(held)) tk::throw_value_error(std::string(key) + " objects must be a list/tuple");
        const std::string what = std::string(key) + " objects";
        for_each_item(held, what, [&](py::handle item) {
            if (is_dict(item)) on_item(item);
        });
    };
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

}  // namespace params

namespace table_family {

namespace table = tessera::layout::table;

namespace {

// A table's rows as lists of str or None.
py::object tables_to_py(const api::PageTables& tables) {
    py::object out = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(tables.size())));
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const table::TableRows& rows = tables[t];
        py::object py_rows = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            py::object py_row = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(rows[r].size())));
            for (std::size_t c = 0; c < rows[r].size(); ++c) {
                py::object cell = rows[r][c] ? tk::make_str(*rows[r][c]) : py::none();
                PyList_SET_ITEM(py_row.ptr(), static_cast<Py_ssize_t>(c), cell.release().ptr());
            }
            PyList_SET_ITEM(py_rows.ptr(), static_cast<Py_ssize_t>(r), py_row.release().ptr());
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(t), py_rows.release().ptr());
    }
    return out;
}

}  // namespace

py::object page_tables_to_py(const api::PageTables& tables) { return tables_to_py(tables); }

std::shared_ptr<const document::PDFDocument> read_document_arg(const tk::Args& a, std::size_t i) {
    return a.convert(i, [](py::handle h) {
        PyPDFDocument* doc = tk::try_cast<PyPDFDocument>(h);
        if (!doc) tk::throw_cannot_convert(h, "PDFDocument");
        return doc->inner;
    });
}

namespace {

constexpr const char* kTablesPrefix = "Failed to extract tables: ";

// The options of the table functions: every page, caching on.
api::ExtractOptions table_extract_options(py::handle laparams) {
    ExtractArgs args;
    args.laparams = laparams;
    return form_options(std::move(args));
}

py::object extract_tables_from_document(const tk::Args& a) {
    std::shared_ptr<const document::PDFDocument> doc = read_document_arg(a, 0);
    py::handle geometries = a.get(1);
    py::handle settings_arg = a.given(2) ? a.get(2) : py::handle();
    py::handle laparams = read_laparams_arg(a, 3);
    const table::TableSettings settings = params::parse_table_settings(settings_arg);
    const api::ExtractOptions options = table_extract_options(laparams);
    const std::vector<table::PageGeometry> geoms = params::parse_page_geometries(geometries);
    interp::refresh_xobj_trace_snapshot();
    std::vector<api::PageTables> pages = tk::with_error_prefix(kTablesPrefix, [&] {
        return tk::without_gil(
            [&] { return api::extract_tables_with_document_geometries(*doc, options, settings, geoms); });
    });
    py::object out = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(pages.size())));
    for (std::size_t i = 0; i < pages.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), tables_to_py(pages[i]).release().ptr());
    return out;
}

py::object extract_tables_core(const tk::Args& a) {
    std::shared_ptr<const document::PDFDocument> doc = read_document_arg(a, 0);
    const std::uint32_t page_index = a.convert(1, tk::to_count);
    const std::array<double, 4> page_bbox = a.convert(2, tk::to_number_tuple<4>);
    const std::array<double, 4> mediabox = a.convert(3, tk::to_number_tuple<4>);
    const double initial_doctop = a.convert_or(4, tk::to_number, 0.0);
    py::handle settings_arg = a.given(5) ? a.get(5) : py::handle();
    py::handle laparams = read_laparams_arg(a, 6);
    const bool force_crop = a.convert_or(7, tk::to_flag, false);
    const table::TableSettings settings = params::parse_table_settings(settings_arg);
    const api::ExtractOptions options = table_extract_options(laparams);
    const table::PageGeometry geom{table::BBox{page_bbox[0], page_bbox[1], page_bbox[2], page_bbox[3]}, mediabox,
                                   initial_doctop, force_crop};
    interp::refresh_xobj_trace_snapshot();
    api::PageTables tables = tk::with_error_prefix(kTablesPrefix, [&] {
        return tk::without_gil(
            [&] { return api::extract_tables_for_page_indexed(*doc, page_index, geom, options, settings); });
    });
    return tables_to_py(tables);
}

py::object extract_tables_from_page_objects(const tk::Args& a) {
    py::handle objects = a.get(0);
    py::handle page_bbox_arg = a.get(1);
    py::handle mediabox_arg = a.get(2);
    const double initial_doctop = a.convert_or(3, tk::to_number, 0.0);
    py::handle settings_arg = a.given(4) ? a.get(4) : py::handle();
    const bool force_crop = a.convert_or(5, tk::to_flag, false);
    const table::TableSettings settings = params::parse_table_settings(settings_arg);
    const std::array<double, 4> page_bbox = params::parse_bbox(page_bbox_arg, "page_bbox");
    const std::array<double, 4> mediabox = params::parse_bbox(mediabox_arg, "mediabox");
    const table::PageGeometry geom{table::BBox{page_bbox[0], page_bbox[1], page_bbox[2], page_bbox[3]}, mediabox,
                                   initial_doctop, force_crop};
    if (!PyDict_Check(objects.ptr())) tk::throw_value_error("page objects must be a dict");
    arena::PageArena arena;
    params::ObjectsInput input = params::objects_to_chars_edges(objects, initial_doctop, arena);
    const table::ArenaTextLookup lookup(arena);
    api::PageTables tables =
        table::extract_tables_from_objects(std::move(input.chars), std::move(input.edges), geom, settings, lookup);
    return tables_to_py(tables);
}

const tk::Function kExtractTablesFromDocument{
    {"extract_tables_from_document", {{"doc"}, {"geometries"}, {"table_settings", "None"}, {"laparams", "None"}}},
    "Extract tables from a document using per-page geometry.",
    &extract_tables_from_document,
};

const tk::Function kExtractTablesCore{
    {"_extract_tables_core",
     {{"doc"},
      {"page_index"},
      {"page_bbox"},
      {"mediabox"},
      {"initial_doctop", "0.0"},
      {"table_settings", "None"},
      {"laparams", "None"},
      {"force_crop", "False"}}},
    "Extract the tables of one page with the core table extraction.",
    &extract_tables_core,
};

const tk::Function kExtractTablesFromPageObjects{
    {"_extract_tables_from_page_objects",
     {{"objects"},
      {"page_bbox"},
      {"mediabox"},
      {"initial_doctop", "0.0"},
      {"table_settings", "None"},
      {"force_crop", "False"}}},
    "Extract tables from page objects.",
    &extract_tables_from_page_objects,
};

py::object repair_pdf(const tk::Args& a) {
    tk::BytesAndPath input = tk::read_bytes_and_path(a.get(0));
    std::vector<std::uint8_t> repaired = tk::with_error_prefix("repair failed: ", [&] {
        return tk::without_gil([&] { return tessera::document::repair_bytes(input.bytes); });
    });
    return tk::make_bytes(repaired.data(), repaired.size());
}

const tk::Function kRepairPdf{
    {"repair_pdf", {{"data"}}},
    "Repair a PDF and return the repaired bytes.",
    &repair_pdf,
};

}  // namespace

}  // namespace table_family

void register_table(tk::Module& m) {
    using namespace table_family;
    add_extract_text_functions(m);
    add_extract_pages_functions(m);
    m.add_function<&kExtractTablesFromDocument>();
    m.add_function<&kExtractTablesCore>();
    m.add_function<&kExtractTablesFromPageObjects>();
    m.add_function<&kRepairPdf>();
}

}  // namespace tessera::py
