// The table settings, explicit lines and page geometries of the table
// functions, read from Python values.
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "table.hpp"
#include "table_reading.hpp"
#include "tessera/limits.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"

namespace tessera::py::params {

namespace {

using namespace reading;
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
    // The key is converted to a std::string before the handler runs, so handlers compare by value.
    // A failing conversion raises before the value is looked at.
    tk::for_each_dict_item(dict, [&](py::handle key, py::handle value) {
        const std::string name = tk::to_text(key);
        on_entry(name, value);
    });
}

// Only a str counts; bytes and any other kind read as missing, whereas char_text in
// table_objects.cpp decodes bytes.
std::optional<std::string> lenient_text(py::handle dict, const char* key) {
    py::object value = dict_get(dict, key);
    if (!value || !PyUnicode_Check(value.ptr())) return std::nullopt;
    return tk::to_text(value);
}

std::optional<ExplicitLine> parse_explicit_line(py::handle item) {
    // A plain number is tried first. Anything PyFloat_AsDouble accepts, such as 72 or 72.5,
    // becomes a line at that position, and -1.0 is kept because no error is set.
    const double number = PyFloat_AsDouble(item.ptr());
    if (!(number == -1.0 && PyErr_Occurred())) return ExplicitLine{number};
    // The failed conversion's error is cleared before the dict branch. An item that is neither a
    // number nor a dict is skipped.
    tk::discard_current_error();
    if (!is_dict(item)) return std::nullopt;

    // A "pts" key wins over any coordinates in the same dict. Its points are read through
    // tk::to_list with a count limit rather than the lenient readers.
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
    // object_type is read first but matters only once all four coordinates are present. Any
    // missing coordinate skips the item.
    if (!x0 || !x1 || !top || !bottom) return std::nullopt;
    // BBox takes x0, top, x1, bottom, so {x0: 10, x1: 30, top: 5, bottom: 25, object_type: "rect"}
    // gives BBox{10, 5, 30, 25}.
    if (type == "rect") return ExplicitLine{BBox{*x0, *top, *x1, *bottom}};

    EdgeObj e;
    e.object_type = table::object_type::kExplicitEdge;
    e.x0 = *x0;
    e.x1 = *x1;
    e.top = *top;
    e.bottom = *bottom;
    // The defaults are signed differences: x0 30 and x1 10 give width -20.
    e.width = lenient_number(item, "width").value_or(*x1 - *x0);
    e.height = lenient_number(item, "height").value_or(*bottom - *top);
    const auto orientation = lenient_text(item, "orientation");
    // A given "v" or "h" wins. Otherwise orientation is inferred within 1e-9, vertical first, and
    // a slanted line keeps the EdgeObj default. x0 = x1 = 100 gives Vertical.
    if (orientation == "v") e.orientation = Orientation::Vertical;
    else if (orientation == "h") e.orientation = Orientation::Horizontal;
    else if (std::fabs(*x0 - *x1) < 1e-9) e.orientation = Orientation::Vertical;
    else if (std::fabs(*top - *bottom) < 1e-9) e.orientation = Orientation::Horizontal;
    return ExplicitLine{e};
}

// Four numbers from a tuple or any other value of the sequence protocol
// (not a str), or none.
std::optional<std::array<double, 4>> four_numbers(py::handle obj) {
    // A str is refused even when it has four characters.
    if (PyUnicode_Check(obj.ptr()) || !PySequence_Check(obj.ptr())) return std::nullopt;
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    // Covers both a wrong length and a failing size (-1). The error is cleared so the caller can
    // raise its own message.
    if (n != 4) {
        tk::discard_current_error();
        return std::nullopt;
    }
    std::array<double, 4> out{};
    for (Py_ssize_t i = 0; i < 4; ++i) {
        // A new reference, released right after its value is converted.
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

// Copies the four numbers in order, so a bounding box is read as (x0, top, x1, bottom).
BBox as_bbox(const std::array<double, 4>& b) { return BBox{b[0], b[1], b[2], b[3]}; }

}  // namespace

TextDir parse_text_dir(std::string_view text) {
    if (text == "ttb") return TextDir::Ttb;
    if (text == "btt") return TextDir::Btt;
    if (text == "ltr") return TextDir::Ltr;
    if (text == "rtl") return TextDir::Rtl;
    // The message carries the text given, e.g. "Invalid text direction: up". Matching is
    // case-sensitive, so "TTB" raises too.
    tk::throw_value_error("Invalid text direction: " + std::string(text));
}

void apply_text_settings_from_dict(TextSettings& s, py::handle dict) {
    // "tolerance" is held until the whole dict is walked. has_x and has_y record whether this dict
    // named each axis.
    std::optional<double> tolerance;
    bool has_x = false, has_y = false;
    // Keys not listed below are ignored without error. A failing conversion raises at once,
    // leaving earlier entries applied.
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
            // These four direction keys go through tk::to_text and then the exact direction names.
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
        // {"tolerance": 3, "x_tolerance": 1} gives x 1 and y 3 in either key order. The flags
        // cover only this call, so an axis set by an earlier call is overwritten.
        if (!has_x) s.x_tolerance = *tolerance;
        if (!has_y) s.y_tolerance = *tolerance;
    }
}

TableSettings parse_table_settings(py::handle obj) {
    TableSettings s;
    // A null handle and None both give the TableSettings defaults.
    if (!obj || obj.is_none()) return s;
    if (!is_dict(obj)) tk::throw_value_error("table_settings must be a dict when provided");
    walk_dict(obj, [&](const std::string& key, py::handle value) {
        if (key == "vertical_strategy") {
            s.vertical_strategy = tk::to_text(value);
        } else if (key == "horizontal_strategy") {
            s.horizontal_strategy = tk::to_text(value);
        } else if (key == "snap_tolerance") {
            // A combined key sets both axes when it is reached, so order matters.
            // {"snap_x_tolerance": 1, "snap_tolerance": 3} gives x 3 and y 3, while the reverse
            // order gives x 1 and y 3. The join and intersection keys work the same way.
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
            // Word counts go through tk::to_count, not tk::to_number.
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
            // The return leaves only this entry's handler. The walk continues, and earlier text
            // settings stay as they were.
            if (value.is_none()) return;
            if (!is_dict(value)) tk::throw_value_error("text_settings must be a dict when provided");
            // Applied onto the current text settings, so it merges with "text_" keys met earlier
            // and can be partly overwritten by later ones.
            apply_text_settings_from_dict(s.text_settings, value);
        } else if (key == "text_layout") {
            // Handled before the "text_" branch, so None is ignored here instead of being passed
            // to tk::to_flag.
            if (!value.is_none()) s.text_settings.layout = tk::to_flag(value);
        } else if (key.starts_with("text_")) {
            // A one-entry text-settings dict, applied at this place in the walk.
            py::object one = tk::steal_checked(PyDict_New());
            // Strips the five-character prefix: "text_x_tolerance" becomes "x_tolerance". A suffix
            // that apply_text_settings_from_dict does not know, such as "text_foo", is ignored
            // there.
            py::object inner = tk::make_str(std::string_view(key).substr(5));
            if (PyDict_SetItem(one.ptr(), inner.ptr(), value.ptr()) < 0) tk::throw_current();
            // Each entry is a separate call, so the tolerance rule works per entry.
            // "text_x_tolerance": 1 then "text_tolerance": 3 ends with x 3, because the second
            // call did not name x; the reverse order ends with x 1.
            apply_text_settings_from_dict(s.text_settings, one);
        }
    });
    return s;
}

std::vector<ExplicitLine> parse_explicit_lines(py::handle obj) {
    std::vector<ExplicitLine> lines;
    // The sequence is walked strictly and raises beyond kMaxSettingsItems items. Items that are
    // neither numbers nor dicts are skipped.
    if (obj.is_none()) return lines;
    if (!tk::is_sequence_or_unraisable(obj)) tk::throw_value_error("explicit lines must be a list/tuple");
    for_each_item(obj, "explicit lines", [&](py::handle item) {
        if (auto line = parse_explicit_line(item)) lines.push_back(std::move(*line));
    });
    return lines;
}

std::array<double, 4> parse_bbox(py::handle obj, std::string_view name) {
    // Any failure inside four_numbers becomes one ValueError naming the field, e.g. "page_bbox
    // must be a 4-tuple/list of floats".
    if (auto b = four_numbers(obj)) return *b;
    tk::throw_value_error(std::string(name) + " must be a 4-tuple/list of floats");
}

PageGeometry parse_page_geometry(py::handle obj) {
    PageGeometry g;
    if (is_dict(obj)) {
        py::object page_bbox = dict_get(obj, "page_bbox");
        // Both required keys are checked before any value is converted, so a missing mediabox is
        // reported even when page_bbox is malformed.
        if (!page_bbox) tk::throw_value_error("geometry missing page_bbox");
        py::object mediabox = dict_get(obj, "mediabox");
        if (!mediabox) tk::throw_value_error("geometry missing mediabox");
        // initial_doctop and force_crop are optional and keep the PageGeometry defaults when
        // absent. When present, a bad value raises.
        if (py::object doctop = dict_get(obj, "initial_doctop")) g.initial_doctop = tk::to_number(doctop);
        if (py::object crop = dict_get(obj, "force_crop")) g.force_crop = tk::to_flag(crop);
        // page_bbox becomes a BBox, while mediabox stays four plain numbers.
        g.page_bbox = as_bbox(parse_bbox(page_bbox, "page_bbox"));
        g.mediabox = parse_bbox(mediabox, "mediabox");
        return g;
    }
    // The sequence form is (page_bbox, mediabox, initial_doctop, force_crop).
    if (!tk::is_sequence_or_unraisable(obj)) tk::throw_value_error("geometry must be a dict or 4-item sequence");
    const Py_ssize_t n = PySequence_Size(obj.ptr());
    if (n < 0) tk::throw_current();
    if (n != 4) tk::throw_value_error("geometry must be a 4-item sequence");
    auto item = [&](Py_ssize_t i) { return tk::steal_checked(PySequence_GetItem(obj.ptr(), i)); };
    // Items 2 and 3 are read before items 0 and 1, so a bad doctop or flag is reported before a
    // bad box.
    g.initial_doctop = tk::to_number(item(2));
    g.force_crop = tk::to_flag(item(3));
    g.page_bbox = as_bbox(parse_bbox(item(0), "page_bbox"));
    g.mediabox = parse_bbox(item(1), "mediabox");
    return g;
}

std::vector<PageGeometry> parse_page_geometries(py::handle obj) {
    if (!tk::is_sequence_or_unraisable(obj)) tk::throw_value_error("geometries must be a list/tuple");
    std::vector<PageGeometry> out;
    // Every entry must parse. The first bad one raises, and none is skipped.
    for_each_item(obj, "geometries", [&](py::handle entry) { out.push_back(parse_page_geometry(entry)); });
    return out;
}

}  // namespace tessera::py::params
