// The path item classes (LTCurve, LTRect, LTLine), and the readers of the
// colours, dash styles and drawing paths their constructors and setters take
// from Python.
#include "layout_item_members.hpp"
#include "toolkit/format.hpp"

namespace tessera::py {

using namespace item_members;

// ---------------------------------------------------------------- reading Python values

ItemColor parse_color(py::handle obj) {
    // A str is refused before the sequence check because a string is itself a sequence and would
    // otherwise be read one character at a time.
    if (!obj.ptr() || obj.is_none() || PyUnicode_Check(obj.ptr())) return std::nullopt;
    try {
        // A sequence is read as a list of numbers, for example (0.2, 0.4, 0.6) gives {0.2, 0.4,
        // 0.6}. If any element is not a number, the error is dropped and the value falls through
        // to the single-number reading below, which then fails and gives no colour.
        if (PySequence_Check(obj.ptr())) return tk::to_list(obj, tk::to_number);
    } catch (...) {
        tk::discard_caught_error();
    }
    // PyFloat_AsDouble returns -1.0 with an exception set on failure, so -1.0 alone is ambiguous
    // and PyErr_Occurred decides. A genuine -1 gives {-1.0}, and 0.5 gives {0.5}.
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        tk::discard_current_error();
        return std::nullopt;
    }
    return std::vector<double>{v};
}

// Only an exact 2-tuple is accepted; a list or a tuple of another length gives no dashing rather
// than an error. For example ([3, 2], 0) gives dashes {3, 2} with phase 0. A pattern or phase that
// cannot be converted also gives nullopt, unlike the dashing_style setter, which raises.
ItemDashing parse_dashing(py::handle obj) {
    if (!obj.ptr() || obj.is_none() || !PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2)
        return std::nullopt;
    py::handle pattern = PyTuple_GET_ITEM(obj.ptr(), 0);
    py::handle phase = PyTuple_GET_ITEM(obj.ptr(), 1);
    try {
        std::vector<double> dashes = tk::to_list(pattern, tk::to_number);
        return utils::DashingStyle(std::move(dashes), tk::to_number(phase));
    } catch (...) {
        tk::discard_caught_error();
        return std::nullopt;
    }
}

namespace {

ItemPoint read_point(py::handle obj) { return tk::to_number_tuple<2>(obj); }

// Lets to_list keep each element as a Python object of its own, so the segment's parts can be
// inspected one by one.
py::object as_object(py::handle h) { return py::borrow(h); }

// Accepts a command followed by either points given one by one, as in ('c', p1, p2, p3), or a
// single list of points, as in ('l', [(0, 0), (1, 1)]).
PathSegment read_segment(py::handle obj) {
    std::vector<py::object> parts = tk::to_list(obj, as_object);
    if (parts.empty()) tk::throw_type_error("original_path segment must contain at least a command");
    std::string command = tk::to_text(parts[0]);
    // The length is counted by Python in code points rather than taken from the converted text. A
    // single non-ASCII character therefore counts as one and is stored whole as a char32_t.
    Py_ssize_t chars = PyUnicode_GetLength(parts[0].ptr());
    // A negative length means Python raised, and that error is rethrown as it is.
    if (chars < 0) tk::throw_current();
    if (chars == 0) tk::throw_type_error("original_path command cannot be empty");
    if (chars > 1) tk::throw_type_error("original_path command must be a single character");
    PathSegment seg;
    seg.command = static_cast<char32_t>(PyUnicode_ReadChar(parts[0].ptr(), 0));
    // With exactly one part after the command, a list of points is tried first. ('m', (0, 0))
    // fails that reading because its elements are numbers, not pairs, and is retried as the single
    // point (0, 0).
    if (parts.size() == 2) {
        // Either a list of points or one point.
        try {
            seg.points = tk::to_list(parts[1], read_point);
        } catch (...) {
            tk::discard_caught_error();
            seg.points = {read_point(parts[1])};
        }
    } else {
        // A bare command such as ('h',) leaves the segment with no points.
        for (std::size_t k = 1; k < parts.size(); ++k) seg.points.push_back(read_point(parts[k]));
    }
    return seg;
}

}  // namespace

// Unlike the colour and dashing readers, a malformed segment here raises TypeError instead of
// being ignored.
OriginalPath parse_original_path(py::handle obj) {
    if (!obj.ptr() || obj.is_none()) return std::nullopt;
    return tk::to_list(obj, read_segment);
}

// ---------------------------------------------------------------- path classes

namespace {

// What the three path constructors read.
struct PathArgs {
    std::vector<ItemPoint> pts;
    bool evenodd = false;
};

// The indices follow kPathParams. linewidth and pts are required, and their conversion errors
// propagate. A colour or dashing value that cannot be read is silently dropped instead.
PathArgs read_path_args(const tk::Args& a, PyPathStyle& style) {
    PathArgs p;
    style.linewidth = a.convert(0, tk::to_number);
    p.pts = a.convert(1, [](py::handle h) { return tk::to_list(h, read_point); });
    style.stroke = a.convert_or(2, tk::to_flag, false);
    style.fill = a.convert_or(3, tk::to_flag, false);
    p.evenodd = a.convert_or(4, tk::to_flag, false);
    ItemColor stroking = parse_color(a.get(5));
    ItemColor non_stroking = parse_color(a.get(6));
    // PathLook receives the non-stroking colour before the stroking one, the reverse of the
    // argument order. Each constructed path gets a look of its own.
    style.look = std::make_shared<const PathLook>(std::move(non_stroking), std::move(stroking), parse_dashing(a.get(7)),
                                                  std::nullopt, std::nullopt);
    return p;
}

// The bounds of the points; a NaN coordinate never replaces a value.
ItemBox bounds_of(const std::vector<ItemPoint>& pts) {
    // With no points, the box is all zeros rather than reading pts[0].
    if (pts.empty()) return {0.0, 0.0, 0.0, 0.0};
    // The box is (x0, y0, x1, y1), seeded from the first point. For example, (1, 5) and (3, 2)
    // give (1, 2, 3, 5).
    ItemBox b{pts[0][0], pts[0][1], pts[0][0], pts[0][1]};
    for (std::size_t k = 1; k < pts.size(); ++k) {
        const auto [x, y] = pts[k];
        if (x < b[0]) b[0] = x;
        if (x > b[2]) b[2] = x;
        if (y < b[1]) b[1] = y;
        if (y > b[3]) b[3] = y;
    }
    return b;
}

PyLTCurve make_curve(const tk::Args& a) {
    PyLTCurve v;
    PathArgs p = read_path_args(a, v.style);
    // The box is taken from the points before they are moved into the curve.
    v.bbox = bounds_of(p.pts);
    v.pts = std::move(p.pts);
    v.evenodd = p.evenodd;
    return v;
}

PyLTRect make_rect(const tk::Args& a) {
    PyLTRect v;
    PathArgs p = read_path_args(a, v.style);
    // Only the box is kept; the points and evenodd are dropped. The corners (0, 0), (10, 0), (10,
    // 5), (0, 5) give bbox (0, 0, 10, 5).
    v.bbox = bounds_of(p.pts);
    return v;
}

PyLTLine make_line(const tk::Args& a) {
    PyLTLine v;
    PathArgs p = read_path_args(a, v.style);
    // One point sets both ends to it. Points after the second are ignored, so [(0, 0), (4, 3), (9,
    // 9)] gives p0 (0, 0), p1 (4, 3) and bbox (0, 0, 4, 3). With no points, both ends keep their
    // defaults.
    if (!p.pts.empty()) v.p0 = v.p1 = p.pts[0];
    if (p.pts.size() > 1) v.p1 = p.pts[1];
    v.bbox = bounds_of({v.p0, v.p1});
    return v;
}

// dashing_style assigned from Python: a (pattern, phase) tuple or None; any
// other value is refused and the old pattern kept.
ItemDashing dashing_from_setter(py::handle value) {
    // Assigning None removes the dashing.
    if (value.is_none()) return std::nullopt;
    try {
        py::handle t = value;
        if (!PyTuple_Check(t.ptr())) tk::throw_cannot_convert(t, "PyTuple");
        Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
        if (n != 2) tk::throw_type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
        std::vector<double> dashes = tk::to_list(PyTuple_GET_ITEM(t.ptr(), 0), tk::to_number);
        return utils::DashingStyle(std::move(dashes), tk::to_number(PyTuple_GET_ITEM(t.ptr(), 1)));
    } catch (...) {
        // Every failure, including a wrong type or length, is re-raised as an error naming
        // dashing_style, so the assignment fails and the look is not replaced.
        tk::rethrow_as_argument_error("dashing_style");
    }
}

template <class T>
py::object get_dashing(PyObject* self) {
    return tk::shared<T>(self)->style.look->dashing_tuple();
}
// The look may be shared with other paths of the page: this path gets a new
// one.
template <class T>
void set_dashing(PyObject* self, py::handle value) {
    // The value is parsed before exclusive access is taken, so no Python conversion runs while the
    // object is held.
    ItemDashing d = dashing_from_setter(value);
    auto v = tk::exclusive<T>(self);
    v->style.look = v->style.look->with_dashing(std::move(d));
}

// The segments a page recorded, as the setter would have stored them.
py::object recorded_path_to_py(const layout::PathPoints& points) {
    // A page that recorded no original segments reports None.
    std::optional<std::vector<layout::PathSegment>> original = points.original();
    if (!original) return py::none();
    std::vector<PathSegment> path;
    path.reserve(original->size());
    for (layout::PathSegment& seg : *original)
        path.push_back(
            PathSegment{static_cast<char32_t>(static_cast<unsigned char>(seg.first)), std::move(seg.second)});
    return original_path_to_py(&path);
}

template <class T>
py::object get_original_path(PyObject* self) {
    auto v = tk::shared<T>(self);
    const ItemOriginalPath& path = v->style.original_path;
    // original_path holds either a vector set from Python through the setter, or the points the
    // page recorded. After None is assigned, the set pointer is null, and that null is passed on
    // as it is.
    if (const auto* set = std::get_if<std::shared_ptr<const std::vector<PathSegment>>>(&path))
        return original_path_to_py(set->get());
    return recorded_path_to_py(std::get<layout::PathPoints>(path));
}
template <class T>
void set_original_path(PyObject* self, py::handle value) {
    OriginalPath path = parse_original_path(value);
    std::shared_ptr<const std::vector<PathSegment>> shared;
    // Assigning None stores a null pointer, which still selects the set alternative, so the
    // recorded path is no longer read.
    if (path) shared = std::make_shared<const std::vector<PathSegment>>(std::move(*path));
    tk::exclusive<T>(self)->style.original_path = std::move(shared);
}

// The attributes all three path classes share, after their own.
template <class T>
py::object get_non_stroking_color(PyObject* self) {
    return tk::shared<T>(self)->style.look->non_stroking_color_list();
}
template <class T>
py::object get_stroking_color(PyObject* self) {
    return tk::shared<T>(self)->style.look->stroking_color_list();
}
template <class T>
py::object get_mcid(PyObject* self) {
    return to_py(tk::shared<T>(self)->style.look->mcid());
}
template <class T>
py::object get_tag(PyObject* self) {
    return tk::shared<T>(self)->style.look->tag_str();
}

template <class T>
tk::ClassBuilder<T>& path_style(tk::ClassBuilder<T>& b) {
    // Only dashing_style and original_path get setters; the other style attributes are read-only.
    return b.template property<&get_style<T, &PyPathStyle::linewidth>>("linewidth", "Line width")
        .template property<&get_style<T, &PyPathStyle::stroke>>("stroke", "Whether the path is stroked")
        .template property<&get_style<T, &PyPathStyle::fill>>("fill", "Whether the path is filled")
        .template property<&get_non_stroking_color<T>>("non_stroking_color", "Non-stroking (fill) color")
        .template property<&get_stroking_color<T>>("stroking_color", "Stroking color")
        .template property<&get_dashing<T>, &set_dashing<T>>("dashing_style", "Dashing style: (pattern, phase)")
        .template property<&get_original_path<T>, &set_original_path<T>>("original_path")
        .template property<&get_mcid<T>>("mcid", "Marked Content ID")
        .template property<&get_tag<T>>("tag", "Marked Content tag");
}

// The order must match the indices read_path_args uses. Only linewidth and pts have no default.
const std::vector<tk::Param> kPathParams{{"linewidth"},
                                         {"pts"},
                                         {"stroke", "False"},
                                         {"fill", "False"},
                                         {"evenodd", "False"},
                                         {"stroking_color", "None"},
                                         {"non_stroking_color", "None"},
                                         {"dashing", "None"}};

// The three classes share one parameter list, so their constructors take identical arguments.
const tk::Constructor<PyLTCurve> kCurveNew{{"LTCurve", kPathParams}, &make_curve};
const tk::Constructor<PyLTRect> kRectNew{{"LTRect", kPathParams}, &make_rect};
const tk::Constructor<PyLTLine> kLineNew{{"LTLine", kPathParams}, &make_line};

py::object line_pts(PyObject* self) {
    auto v = tk::shared<PyLTLine>(self);
    // Returns a two-point list, like a curve's pts.
    return to_py(std::vector<ItemPoint>{v->p0, v->p1});
}

py::object curve_repr(PyObject* self) {
    // Shows only the number of points, for example LTCurve(pts=4).
    return tk::make_str("LTCurve(pts=" + std::to_string(tk::shared<PyLTCurve>(self)->pts.size()) + ")");
}

py::object rect_repr(PyObject* self) {
    auto v = tk::shared<PyLTRect>(self);
    return tk::make_str("LTRect(bbox=" + tk::format_debug_tuple(v->bbox) +
                        ", linewidth=" + tk::format_plain(v->style.linewidth) + ")");
}

py::object line_repr(PyObject* self) {
    auto v = tk::shared<PyLTLine>(self);
    return tk::make_str("LTLine(p0=" + tk::format_debug_tuple(v->p0) + ", p1=" + tk::format_debug_tuple(v->p1) + ")");
}

}  // namespace

PyTypeObject* PyLTCurve::build_type() {
    tk::ClassBuilder<PyLTCurve> b("LTCurve", "Python wrapper for LTCurve", kItemClass);
    b.constructor<&kCurveNew>();
    geometry(b, kBboxDoc);
    b.property<&get_field<&PyLTCurve::pts>>("pts", "Control points");
    path_style(b);
    return b.property<&get_field<&PyLTCurve::evenodd>>("evenodd", "Even-odd fill rule").repr<&curve_repr>().build();
}

PyTypeObject* PyLTRect::build_type() {
    tk::ClassBuilder<PyLTRect> b("LTRect", "Layout rectangle - a rectangle in the PDF.", kItemClass);
    b.constructor<&kRectNew>();
    geometry(b, kBboxDoc);
    path_style(b);
    return b.repr<&rect_repr>().build();
}

PyTypeObject* PyLTLine::build_type() {
    tk::ClassBuilder<PyLTLine> b("LTLine", "Layout line - a straight line in the PDF.", kItemClass);
    b.constructor<&kLineNew>();
    geometry(b, kBboxDoc);
    // pts is computed from p0 and p1 on each read and has no setter.
    b.property<&line_pts>("pts", "Get points as list for gridwright compatibility")
        .property<&get_field<&PyLTLine::p0>>("p0", "Start point")
        .property<&get_field<&PyLTLine::p1>>("p1", "End point");
    path_style(b);
    return b.repr<&line_repr>().build();
}

}  // namespace tessera::py
