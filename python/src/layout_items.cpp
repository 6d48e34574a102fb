// LTPage and the layout item classes. A page is converted in two stages: on
// its first iteration every core item becomes a binding value (a plain copy,
// kept by the page), and each time an iterator yields an item, a copy of its
// value becomes a new Python object whose attribute dictionary carries the
// item's attributes.
#include "layout_items.hpp"

#include <type_traits>

#include "object_conversion.hpp"
#include "tessera/layout/bidi.hpp"
#include "toolkit/args.hpp"
#include "toolkit/format.hpp"

namespace tessera::py {

namespace {

// ---------------------------------------------------------------- Python values

py::object to_py(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }
py::object to_py(bool v) { return py::borrow(v ? Py_True : Py_False); }
py::object to_py(std::int32_t v) { return tk::steal_checked(PyLong_FromLong(v)); }
py::object to_py(const std::string& v) { return tk::make_str(v); }
py::object to_py(const std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>& size);
template <std::size_t N>
py::object to_py(const std::array<double, N>& values);
template <class T>
py::object to_py(const std::vector<T>& values);

template <class T>
py::object to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : py::none();
}

template <std::size_t N>
py::object to_py(const std::array<double, N>& values) {
    py::object t = tk::steal_checked(PyTuple_New(N));
    for (std::size_t k = 0; k < N; ++k) PyTuple_SET_ITEM(t.ptr(), k, to_py(values[k]).release().ptr());
    return t;
}

template <class T>
py::object to_py(const std::vector<T>& values) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t k = 0; k < values.size(); ++k)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), to_py(values[k]).release().ptr());
    return list;
}

py::object to_py(const std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>& size) {
    py::object w = to_py(size.first);
    py::object h = to_py(size.second);
    return tk::steal_checked(PyTuple_Pack(2, w.ptr(), h.ptr()));
}

py::object to_py(const ItemDashing& d) {
    if (!d) return py::none();
    py::object pattern = to_py(d->first);
    py::object phase = to_py(d->second);
    return tk::steal_checked(PyTuple_Pack(2, pattern.ptr(), phase.ptr()));
}

void put(py::handle dict, const char* key, py::object value) {
    if (PyDict_SetItemString(dict.ptr(), key, value.ptr()) != 0) tk::throw_current();
}


// ---------------------------------------------------------------- stage one helpers

std::vector<PyLTItem> line_items(const std::vector<layout::TextLineElement>& elements) {
    std::vector<PyLTItem> out;
    out.reserve(elements.size());
    for (const layout::TextLineElement& e : elements) {
        if (const auto* c = std::get_if<layout::LTChar>(&e))
            out.push_back(PyLTItem{PyLTChar::from_core(*c)});
        else
            out.push_back(PyLTItem{PyLTAnno{std::get<layout::LTAnno>(e).text}});
    }
    return out;
}

OriginalPath path_from_core(const std::optional<std::vector<layout::PathSegment>>& path) {
    if (!path) return std::nullopt;
    std::vector<PathSegment> out;
    out.reserve(path->size());
    for (const layout::PathSegment& seg : *path)
        out.push_back(PathSegment{static_cast<char32_t>(static_cast<unsigned char>(seg.first)), seg.second});
    return out;
}

}  // namespace

// ---------------------------------------------------------------- stage one

PyLTChar PyLTChar::from_core(const layout::LTChar& c) {
    PyLTChar v;
    v.bbox = c.bbox();
    v.text = c.text;
    v.fontname = c.fontname();
    v.size = c.size;
    v.upright = c.upright;
    v.adv = c.adv;
    v.matrix = c.matrix;
    v.mcid = c.mcid();
    v.tag = c.tag();
    v.ncs_name = c.ncs();
    v.scs_name = c.scs();
    v.non_stroking_color = c.non_stroking_color();
    v.stroking_color = c.stroking_color();
    return v;
}

PyPathStyle PyPathStyle::from_core(const layout::LTCurve& c) {
    PyPathStyle s;
    s.linewidth = c.linewidth;
    s.stroke = c.stroke;
    s.fill = c.fill;
    s.non_stroking_color = c.non_stroking_color;
    s.stroking_color = c.stroking_color;
    s.original_path = path_from_core(c.original_path);
    s.dashing_style = c.dashing_style;
    s.mcid = c.mcid;
    s.tag = c.tag;
    return s;
}

PyLTRect PyLTRect::from_core(const layout::LTRect& r) {
    return PyLTRect{r.curve.component.bbox(), PyPathStyle::from_core(r.curve)};
}

PyLTLine PyLTLine::from_core(const layout::LTLine& l) {
    PyLTLine v;
    v.bbox = l.curve.component.bbox();
    if (!l.curve.pts.empty()) v.p0 = l.curve.pts[0];
    if (l.curve.pts.size() > 1) v.p1 = l.curve.pts[1];
    v.style = PyPathStyle::from_core(l.curve);
    return v;
}

PyLTCurve PyLTCurve::from_core(const layout::LTCurve& c) {
    return PyLTCurve{c.component.bbox(), c.pts, c.evenodd, PyPathStyle::from_core(c)};
}

PyLTTextLineHorizontal PyLTTextLineHorizontal::from_core(const layout::LTTextLineHorizontal& l) {
    return {l.bbox(), line_items(l.elements)};
}

PyLTTextLineVertical PyLTTextLineVertical::from_core(const layout::LTTextLineVertical& l) {
    return {l.bbox(), line_items(l.elements)};
}

PyLTTextBoxHorizontal PyLTTextBoxHorizontal::from_core(const layout::LTTextBoxHorizontal& b) {
    PyLTTextBoxHorizontal v{b.bbox(), {}};
    v.items.reserve(b.lines.size());
    for (const auto& line : b.lines) v.items.push_back(PyLTItem{PyLTTextLineHorizontal::from_core(line)});
    return v;
}

PyLTTextBoxVertical PyLTTextBoxVertical::from_core(const layout::LTTextBoxVertical& b) {
    PyLTTextBoxVertical v{b.bbox(), {}};
    v.items.reserve(b.lines.size());
    for (const auto& line : b.lines) v.items.push_back(PyLTItem{PyLTTextLineVertical::from_core(line)});
    return v;
}

PyLTImage PyLTImage::from_core(const layout::LTImage& i) {
    return PyLTImage{i.bbox(), i.name, i.srcsize, i.imagemask, i.bits, i.colorspace};
}

PyLTFigure PyLTFigure::from_core(const layout::LTFigure& f) {
    PyLTFigure v;
    v.bbox = f.bbox();
    v.name = f.name;
    v.matrix = f.matrix;
    v.items.reserve(f.container.items.size());
    for (const layout::LTItem& item : f.container.items) v.items.push_back(ltitem_to_py(item));
    return v;
}

PyLTItem ltitem_to_py(const layout::LTItem& item) {
    struct Visit {
        PyLTItem operator()(const layout::LTChar& c) const { return {PyLTChar::from_core(c)}; }
        PyLTItem operator()(const layout::LTAnno& a) const { return {PyLTAnno{a.text}}; }
        PyLTItem operator()(const layout::LTCurve& c) const { return {PyLTCurve::from_core(c)}; }
        PyLTItem operator()(const layout::LTLine& l) const { return {PyLTLine::from_core(l)}; }
        PyLTItem operator()(const layout::LTRect& r) const { return {PyLTRect::from_core(r)}; }
        PyLTItem operator()(const layout::LTImage& i) const { return {PyLTImage::from_core(i)}; }
        PyLTItem operator()(const layout::TextLineType& l) const {
            if (const auto* h = std::get_if<layout::LTTextLineHorizontal>(&l))
                return {PyLTTextLineHorizontal::from_core(*h)};
            return {PyLTTextLineVertical::from_core(std::get<layout::LTTextLineVertical>(l))};
        }
        PyLTItem operator()(const layout::TextBoxType& b) const {
            if (const auto* h = std::get_if<layout::LTTextBoxHorizontal>(&b))
                return {PyLTTextBoxHorizontal::from_core(*h)};
            return {PyLTTextBoxVertical::from_core(std::get<layout::LTTextBoxVertical>(b))};
        }
        PyLTItem operator()(const model::Box<layout::LTFigure>& f) const { return {PyLTFigure::from_core(*f)}; }
        PyLTItem operator()(const model::Box<layout::LTPage>& p) const { return {ltpage_to_py(layout::LTPage(*p))}; }
    };
    return std::visit(Visit{}, item);
}

// ---------------------------------------------------------------- the page view

PyLTPage::PyLTPage(const PyLTPage& other) {
    {
        std::lock_guard<std::mutex> lock(other.items_mutex);
        items = other.items;
    }
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    core = other.core;
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Only a wrapper that no other thread can see yet is moved (into its Python
// object), so its items are taken without the lock.
PyLTPage::PyLTPage(PyLTPage&& other) noexcept
    : pageid(other.pageid),
      rotate(other.rotate),
      bbox(other.bbox),
      items(std::move(other.items)),
      core(std::move(other.core)),
      items_len(other.items_len.load(std::memory_order_relaxed)) {}

PyLTPage& PyLTPage::operator=(const PyLTPage& other) {
    if (this == &other) return *this;
    std::optional<std::vector<PyLTItem>> copied;
    {
        std::lock_guard<std::mutex> lock(other.items_mutex);
        copied = other.items;
    }
    std::lock_guard<std::mutex> lock(items_mutex);
    items = std::move(copied);
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    core = other.core;
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

PyLTPage& PyLTPage::operator=(PyLTPage&& other) noexcept {
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    items = std::move(other.items);
    core = std::move(other.core);
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

std::size_t PyLTPage::len() const {
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        if (items) {
            items_len.store(items->size(), std::memory_order_relaxed);
            return items->size();
        }
    }
    std::size_t n = items_len.load(std::memory_order_relaxed);
    if (n == kNoCount) {
        n = core->container.items.size();
        items_len.store(n, std::memory_order_relaxed);
    }
    return n;
}

std::vector<PyLTItem> PyLTPage::materialize_items() const {
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        if (items) return *items;
    }
    std::vector<PyLTItem> fresh;
    std::size_t hint = items_len.load(std::memory_order_relaxed);
    fresh.reserve(hint == kNoCount ? 0 : hint);
    for (const layout::LTItem& item : core->container.items) fresh.push_back(ltitem_to_py(item));
    items_len.store(fresh.size(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(items_mutex);
    // Another caller may have stored its list meanwhile: the first one wins.
    if (items) return *items;
    items = fresh;
    return fresh;
}

PyLTPage ltpage_to_py(layout::LTPage page) {
    PyLTPage v;
    v.pageid = page.pageid;
    v.rotate = page.rotate;
    v.bbox = page.bbox();
    v.core = std::make_shared<const layout::LTPage>(std::move(page));
    return v;
}

py::object ltpage_object(PyLTPage page) { return tk::make_instance(std::move(page)); }

py::object ltpages_to_py_list(std::vector<layout::LTPage>&& pages) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(pages.size())));
    for (std::size_t k = 0; k < pages.size(); ++k) {
        py::object page = ltpage_object(ltpage_to_py(std::move(pages[k])));
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), page.release().ptr());
    }
    pages.clear();
    return list;
}

layout::LTPage py_ltpage_to_core(const PyLTPage& page) { return layout::LTPage(*page.core_ref()); }

// ---------------------------------------------------------------- stage two

py::object instance_dict(py::handle obj) {
    py::object dict = tk::steal_checked(PyObject_GetAttrString(obj.ptr(), "__dict__"));
    if (!PyDict_Check(dict.ptr())) tk::throw_cannot_convert(dict, "PyDict");
    return dict;
}

void set_bbox_attrs(py::handle obj, const ItemBox& bbox) {
    py::object dict = instance_dict(obj);
    put(dict, "x0", to_py(bbox[0]));
    put(dict, "y0", to_py(bbox[1]));
    put(dict, "x1", to_py(bbox[2]));
    put(dict, "y1", to_py(bbox[3]));
    put(dict, "width", to_py(bbox[2] - bbox[0]));
    put(dict, "height", to_py(bbox[3] - bbox[1]));
    put(dict, "bbox", to_py(bbox));
}

py::object original_path_to_py(const OriginalPath& path) {
    if (!path) return py::none();
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(path->size())));
    for (std::size_t k = 0; k < path->size(); ++k) {
        const PathSegment& seg = (*path)[k];
        py::object t = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(seg.points.size() + 1)));
        PyTuple_SET_ITEM(t.ptr(), 0, tk::steal_checked(PyUnicode_FromOrdinal(static_cast<int>(seg.command))).release().ptr());
        for (std::size_t p = 0; p < seg.points.size(); ++p)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(p + 1), to_py(seg.points[p]).release().ptr());
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), t.release().ptr());
    }
    return list;
}

namespace {

template <class T>
std::pair<py::object, const T*> new_object(T&& value) {
    py::object obj = tk::make_instance(std::move(value));
    return {obj, tk::try_cast<T>(obj)};
}

void put_colors(py::handle dict, const ItemColor& non_stroking, const ItemColor& stroking) {
    put(dict, "non_stroking_color", to_py(non_stroking));
    put(dict, "stroking_color", to_py(stroking));
}

void put_style_head(py::handle dict, const PyPathStyle& s) {
    put(dict, "linewidth", to_py(s.linewidth));
    put(dict, "stroke", to_py(s.stroke));
    put(dict, "fill", to_py(s.fill));
}

struct ToObject {
    py::object operator()(PyLTChar&& value) const {
        auto [obj, v] = new_object(std::move(value));
        set_bbox_attrs(obj, v->bbox);
        py::object d = instance_dict(obj);
        put(d, "adv", to_py(v->adv));
        put(d, "size", to_py(v->size));
        put(d, "fontname", to_py(v->fontname));
        put(d, "matrix", to_py(v->matrix));
        put(d, "upright", to_py(v->upright));
        put(d, "mcid", to_py(v->mcid));
        put(d, "tag", to_py(v->tag));
        put(d, "text", to_py(v->text));
        put_colors(d, v->non_stroking_color, v->stroking_color);
        return obj;
    }
    py::object operator()(PyLTRect&& value) const {
        auto [obj, v] = new_object(std::move(value));
        set_bbox_attrs(obj, v->bbox);
        py::object d = instance_dict(obj);
        put_style_head(d, v->style);
        put_colors(d, v->style.non_stroking_color, v->style.stroking_color);
        return obj;
    }
    py::object operator()(PyLTLine&& value) const {
        auto [obj, v] = new_object(std::move(value));
        set_bbox_attrs(obj, v->bbox);
        py::object d = instance_dict(obj);
        put(d, "pts", to_py(std::vector<ItemPoint>{v->p0, v->p1}));
        put_style_head(d, v->style);
        put_colors(d, v->style.non_stroking_color, v->style.stroking_color);
        return obj;
    }
    py::object operator()(PyLTCurve&& value) const {
        auto [obj, v] = new_object(std::move(value));
        set_bbox_attrs(obj, v->bbox);
        py::object d = instance_dict(obj);
        put(d, "pts", to_py(v->pts));
        put_style_head(d, v->style);
        put(d, "evenodd", to_py(v->evenodd));
        put_colors(d, v->style.non_stroking_color, v->style.stroking_color);
        return obj;
    }
    py::object operator()(PyLTAnno&& value) const {
        auto [obj, v] = new_object(std::move(value));
        put(instance_dict(obj), "text", to_py(v->text));
        return obj;
    }
    template <class T>
        requires std::is_same_v<T, PyLTTextLineHorizontal> || std::is_same_v<T, PyLTTextLineVertical> ||
                 std::is_same_v<T, PyLTTextBoxHorizontal> || std::is_same_v<T, PyLTTextBoxVertical>
    py::object operator()(T&& value) const {
        auto [obj, v] = new_object(std::move(value));
        set_bbox_attrs(obj, v->bbox);
        return obj;
    }
    py::object operator()(PyLTImage&& value) const {
        auto [obj, v] = new_object(std::move(value));
        set_bbox_attrs(obj, v->bbox);
        py::object d = instance_dict(obj);
        put(d, "name", to_py(v->name));
        put(d, "srcsize", to_py(v->srcsize));
        put(d, "imagemask", to_py(v->imagemask));
        put(d, "bits", to_py(v->bits));
        put(d, "colorspace", to_py(v->colorspace));
        return obj;
    }
    py::object operator()(PyLTFigure&& value) const {
        auto [obj, v] = new_object(std::move(value));
        set_bbox_attrs(obj, v->bbox);
        py::object d = instance_dict(obj);
        put(d, "name", to_py(v->name));
        put(d, "matrix", to_py(v->matrix));
        return obj;
    }
    py::object operator()(PyLTPage&& value) const { return ltpage_object(std::move(value)); }
};

}  // namespace

py::object ltitem_object(PyLTItem item) { return std::visit(ToObject{}, std::move(item.value)); }

// ---------------------------------------------------------------- reading Python values

ItemColor parse_color(py::handle obj) {
    if (!obj.ptr() || obj.is_none() || PyUnicode_Check(obj.ptr())) return std::nullopt;
    try {
        if (PySequence_Check(obj.ptr())) return tk::to_list(obj, tk::to_number);
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ending this thread at exit
    } catch (...) {
        PyErr_Clear();
    }
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::vector<double>{v};
}

ItemDashing parse_dashing(py::handle obj) {
    if (!obj.ptr() || obj.is_none() || !PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2)
        return std::nullopt;
    py::handle pattern = PyTuple_GET_ITEM(obj.ptr(), 0);
    py::handle phase = PyTuple_GET_ITEM(obj.ptr(), 1);
    try {
        std::vector<double> dashes = tk::to_list(pattern, tk::to_number);
        return std::make_pair(std::move(dashes), tk::to_number(phase));
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ending this thread at exit
    } catch (...) {
        PyErr_Clear();
        return std::nullopt;
    }
}

namespace {

ItemPoint read_point(py::handle obj) { return tk::to_number_tuple<2>(obj); }

py::object as_object(py::handle h) { return py::borrow(h); }

PathSegment read_segment(py::handle obj) {
    std::vector<py::object> parts = tk::to_list(obj, as_object);
    if (parts.empty()) tk::throw_type_error("original_path segment must contain at least a command");
    std::string command = tk::to_text(parts[0]);
    Py_ssize_t chars = PyUnicode_GetLength(parts[0].ptr());
    if (chars < 0) tk::throw_current();
    if (chars == 0) tk::throw_type_error("original_path command cannot be empty");
    if (chars > 1) tk::throw_type_error("original_path command must be a single character");
    PathSegment seg;
    seg.command = static_cast<char32_t>(PyUnicode_ReadChar(parts[0].ptr(), 0));
    if (parts.size() == 2) {
        // Either a list of points or one point.
        try {
            seg.points = tk::to_list(parts[1], read_point);
        } catch (const abi::__forced_unwind&) {
            throw;  // the interpreter ending this thread at exit
        } catch (...) {
            PyErr_Clear();
            seg.points = {read_point(parts[1])};
        }
    } else {
        for (std::size_t k = 1; k < parts.size(); ++k) seg.points.push_back(read_point(parts[k]));
    }
    return seg;
}

}  // namespace

OriginalPath parse_original_path(py::handle obj) {
    if (!obj.ptr() || obj.is_none()) return std::nullopt;
    return tk::to_list(obj, read_segment);
}

// ---------------------------------------------------------------- class members

namespace {

template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
    using owner = C;
};

// A read-only attribute over a field of the binding value.
template <auto M>
py::object get_field(PyObject* self) {
    using T = typename member_of<decltype(M)>::owner;
    auto v = tk::shared<T>(self);
    return to_py((*v).*M);
}

// The same over a field of a path class's style.
template <class T, auto M>
py::object get_style(PyObject* self) {
    auto v = tk::shared<T>(self);
    return to_py(v->style.*M);
}

template <class T, std::size_t K>
py::object get_coord(PyObject* self) {
    return to_py(tk::shared<T>(self)->bbox[K]);
}
template <class T>
py::object get_width(PyObject* self) {
    auto v = tk::shared<T>(self);
    return to_py(v->bbox[2] - v->bbox[0]);
}
template <class T>
py::object get_height(PyObject* self) {
    auto v = tk::shared<T>(self);
    return to_py(v->bbox[3] - v->bbox[1]);
}

constexpr const char* kBboxDoc = "Get bounding box as (x0, y0, x1, y1)";

template <class T>
tk::ClassBuilder<T>& geometry(tk::ClassBuilder<T>& b, const char* bbox_doc = nullptr) {
    return b.template property<&get_field<&T::bbox>>("bbox", bbox_doc)
        .template property<&get_coord<T, 0>>("x0")
        .template property<&get_coord<T, 1>>("y0")
        .template property<&get_coord<T, 2>>("x1")
        .template property<&get_coord<T, 3>>("y1")
        .template property<&get_width<T>>("width")
        .template property<&get_height<T>>("height");
}

constexpr tk::ClassOptions kItemClass{.subclassable = false, .has_dict = true};

// ---------------------------------------------------------------- iteration

py::object iter_self(PyObject* self) { return py::borrow(self); }

py::object iter_next(PyObject* self) {
    std::optional<PyLTItem> item;
    {
        auto it = tk::exclusive<PyLTPageIter>(self);
        // Each position is read once, so the item is moved out, not copied.
        if (it->index < it->items.size()) item = std::move(it->items[it->index++]);
    }
    if (!item) return py::object();  // null without an error: the end
    return ltitem_object(std::move(*item));
}

template <class T>
py::object container_iter(PyObject* self) {
    PyLTPageIter it;
    it.items = tk::shared<T>(self)->items;
    return tk::make_instance(std::move(it));
}

template <class T>
Py_ssize_t container_len(PyObject* self) {
    return static_cast<Py_ssize_t>(tk::shared<T>(self)->items.size());
}

// ---------------------------------------------------------------- text

std::string line_text(const std::vector<PyLTItem>& items) {
    std::string text;
    for (const PyLTItem& item : items) {
        if (const auto* c = std::get_if<PyLTChar>(&item.value))
            text += c->text;
        else if (const auto* a = std::get_if<PyLTAnno>(&item.value))
            text += a->text;
    }
    return layout::bidi::reorder_text_for_output(text);
}

std::string box_text(const std::vector<PyLTItem>& items) {
    std::string text;
    for (const PyLTItem& item : items) {
        if (const auto* h = std::get_if<PyLTTextLineHorizontal>(&item.value))
            text += line_text(h->items);
        else if (const auto* v = std::get_if<PyLTTextLineVertical>(&item.value))
            text += line_text(v->items);
    }
    return text;
}

template <class T>
py::object line_get_text(PyObject* self, const tk::Args&) {
    return tk::make_str(line_text(tk::shared<T>(self)->items));
}
template <class T>
py::object box_get_text(PyObject* self, const tk::Args&) {
    return tk::make_str(box_text(tk::shared<T>(self)->items));
}

// ---------------------------------------------------------------- LTPage

py::object page_iter(PyObject* self) {
    PyLTPageIter it;
    it.items = tk::shared<PyLTPage>(self)->materialize_items();
    return tk::make_instance(std::move(it));
}

Py_ssize_t page_len(PyObject* self) { return static_cast<Py_ssize_t>(tk::shared<PyLTPage>(self)->len()); }

py::object page_repr(PyObject* self) {
    auto v = tk::shared<PyLTPage>(self);
    return tk::make_str("LTPage(pageid=" + std::to_string(v->pageid) + ", bbox=" + tk::format_debug_tuple(v->bbox) +
                        ")");
}

}  // namespace

PyTypeObject* PyLTPage::build_type() {
    tk::ClassBuilder<PyLTPage> b("LTPage", "Layout page - result of processing a PDF page.", kItemClass);
    geometry(b, kBboxDoc);
    return b.property<&get_field<&PyLTPage::pageid>>("pageid", "Page identifier (1-based page number)")
        .property<&get_field<&PyLTPage::rotate>>("rotate", "Page rotation in degrees")
        .iter<&page_iter>()
        .len<&page_len>()
        .repr<&page_repr>()
        .build();
}

PyTypeObject* PyLTPageIter::build_type() {
    return tk::ClassBuilder<PyLTPageIter>("PyLTPageIter", "Iterator over LTPage items")
        .iter<&iter_self>()
        .next<&iter_next>()
        .build();
}

// ---------------------------------------------------------------- LTChar

namespace {

py::object char_get_text(PyObject* self, const tk::Args&) { return to_py(tk::shared<PyLTChar>(self)->text); }

py::object psliteral_or_none(const std::optional<std::string>& name) {
    return name ? name_to_psliteral(*name) : py::none();
}

py::object char_ncs(PyObject* self) { return psliteral_or_none(tk::shared<PyLTChar>(self)->ncs_name); }
py::object char_scs(PyObject* self) { return psliteral_or_none(tk::shared<PyLTChar>(self)->scs_name); }

py::object color_tuple_or_zero(const ItemColor& color) {
    if (!color) return tk::steal_checked(PyLong_FromLong(0));
    py::object list = to_py(*color);
    return tk::steal_checked(PyList_AsTuple(list.ptr()));
}

py::object char_graphicstate(PyObject* self) {
    PyLTChar v = *tk::shared<PyLTChar>(self);
    py::object types = tk::steal_checked(PyImport_ImportModule("types"));
    py::object cls = tk::steal_checked(PyObject_GetAttrString(types.ptr(), "SimpleNamespace"));
    py::object ns = tk::steal_checked(PyObject_CallNoArgs(cls.ptr()));
    auto set = [&](const char* name, py::object value) {
        if (PyObject_SetAttrString(ns.ptr(), name, value.ptr()) != 0) tk::throw_current();
    };
    set("scolor", color_tuple_or_zero(v.stroking_color));
    set("ncolor", color_tuple_or_zero(v.non_stroking_color));
    if (v.ncs_name) set("ncs", name_to_psliteral(*v.ncs_name));
    if (v.scs_name) set("scs", name_to_psliteral(*v.scs_name));
    return ns;
}

py::object char_repr(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    return tk::make_str("LTChar(" + tk::quoted(v->text) + ", fontname=" + tk::quoted(v->fontname) + ")");
}

const tk::Method kCharGetText{{"get_text", {}, "LTChar"}, "Get the character text", &char_get_text};

}  // namespace

PyTypeObject* PyLTChar::build_type() {
    tk::ClassBuilder<PyLTChar> b("LTChar", "Layout character - a single character with position and font info.",
                                 kItemClass);
    geometry(b, kBboxDoc);
    return b.method<&kCharGetText>()
        .property<&get_field<&PyLTChar::fontname>>("fontname", "Font name")
        .property<&get_field<&PyLTChar::size>>("size", "Font size")
        .property<&get_field<&PyLTChar::upright>>("upright", "Whether the character is upright")
        .property<&get_field<&PyLTChar::adv>>("adv", "Character advance width")
        .property<&get_field<&PyLTChar::matrix>>("matrix", "Text rendering matrix (a, b, c, d, e, f)")
        .property<&get_field<&PyLTChar::mcid>>("mcid", "Marked Content ID (for tagged PDF accessibility)")
        .property<&get_field<&PyLTChar::tag>>("tag", "Marked Content tag (e.g., \"P\", \"Span\", \"H1\")")
        .property<&get_field<&PyLTChar::non_stroking_color>>("non_stroking_color",
                                                             "Non-stroking (fill) color as tuple of floats")
        .property<&get_field<&PyLTChar::stroking_color>>("stroking_color", "Stroking color as tuple of floats")
        .property<&char_ncs>("ncs")
        .property<&char_scs>("scs")
        .property<&char_graphicstate>("graphicstate")
        .repr<&char_repr>()
        .build();
}

// ---------------------------------------------------------------- LTAnno

namespace {

PyLTAnno make_anno(const tk::Args& a) { return PyLTAnno{a.convert(0, tk::to_text)}; }

py::object anno_get_text(PyObject* self, const tk::Args&) { return to_py(tk::shared<PyLTAnno>(self)->text); }

py::object anno_repr(PyObject* self) {
    return tk::make_str("LTAnno(" + tk::quoted(tk::shared<PyLTAnno>(self)->text) + ")");
}

const tk::Constructor<PyLTAnno> kAnnoNew{{"LTAnno", {{"text"}}}, &make_anno};
const tk::Method kAnnoGetText{{"get_text", {}, "LTAnno"}, "", &anno_get_text};

}  // namespace

PyTypeObject* PyLTAnno::build_type() {
    return tk::ClassBuilder<PyLTAnno>("LTAnno", "Python wrapper for LTAnno (virtual annotation like spaces/newlines)",
                                      kItemClass)
        .constructor<&kAnnoNew>()
        .property<&get_field<&PyLTAnno::text>>("text", "The text content (space, newline, etc.)")
        .method<&kAnnoGetText>()
        .repr<&anno_repr>()
        .build();
}

// ---------------------------------------------------------------- lines and boxes

namespace {

const tk::Method kLineHGetText{{"get_text", {}, "LTTextLineHorizontal"}, "", &line_get_text<PyLTTextLineHorizontal>};
const tk::Method kLineVGetText{{"get_text", {}, "LTTextLineVertical"}, "", &line_get_text<PyLTTextLineVertical>};
const tk::Method kBoxHGetText{{"get_text", {}, "LTTextBoxHorizontal"}, "", &box_get_text<PyLTTextBoxHorizontal>};
const tk::Method kBoxVGetText{{"get_text", {}, "LTTextBoxVertical"}, "", &box_get_text<PyLTTextBoxVertical>};

template <class T, const tk::Method* GetText>
PyTypeObject* text_container_type(const char* name, const char* doc) {
    tk::ClassBuilder<T> b(name, doc, kItemClass);
    geometry(b);
    return b.template method<GetText>().template iter<&container_iter<T>>().template len<&container_len<T>>().build();
}

}  // namespace

PyTypeObject* PyLTTextLineHorizontal::build_type() {
    return text_container_type<PyLTTextLineHorizontal, &kLineHGetText>("LTTextLineHorizontal",
                                                                       "Layout text line - horizontal.");
}
PyTypeObject* PyLTTextLineVertical::build_type() {
    return text_container_type<PyLTTextLineVertical, &kLineVGetText>("LTTextLineVertical",
                                                                     "Layout text line - vertical.");
}
PyTypeObject* PyLTTextBoxHorizontal::build_type() {
    return text_container_type<PyLTTextBoxHorizontal, &kBoxHGetText>("LTTextBoxHorizontal",
                                                                     "Layout text box - horizontal.");
}
PyTypeObject* PyLTTextBoxVertical::build_type() {
    return text_container_type<PyLTTextBoxVertical, &kBoxVGetText>("LTTextBoxVertical", "Layout text box - vertical.");
}

// ---------------------------------------------------------------- LTImage, LTFigure

PyTypeObject* PyLTImage::build_type() {
    tk::ClassBuilder<PyLTImage> b("LTImage", "Layout image.", kItemClass);
    geometry(b);
    return b.property<&get_field<&PyLTImage::name>>("name")
        .property<&get_field<&PyLTImage::srcsize>>("srcsize")
        .property<&get_field<&PyLTImage::imagemask>>("imagemask")
        .property<&get_field<&PyLTImage::bits>>("bits")
        .property<&get_field<&PyLTImage::colorspace>>("colorspace")
        .build();
}

PyTypeObject* PyLTFigure::build_type() {
    tk::ClassBuilder<PyLTFigure> b("LTFigure", "Layout figure (Form XObject).", kItemClass);
    geometry(b);
    return b.property<&get_field<&PyLTFigure::name>>("name")
        .property<&get_field<&PyLTFigure::matrix>>("matrix")
        .iter<&container_iter<PyLTFigure>>()
        .len<&container_len<PyLTFigure>>()
        .build();
}

// ---------------------------------------------------------------- path classes

namespace {

// What the three path constructors read.
struct PathArgs {
    double linewidth = 0.0;
    std::vector<ItemPoint> pts;
    bool stroke = false, fill = false, evenodd = false;
    PyPathStyle style() const {
        PyPathStyle s;
        s.linewidth = linewidth;
        s.stroke = stroke;
        s.fill = fill;
        return s;
    }
};

PathArgs read_path_args(const tk::Args& a, PyPathStyle& style) {
    PathArgs p;
    p.linewidth = a.convert(0, tk::to_number);
    p.pts = a.convert(1, [](py::handle h) { return tk::to_list(h, read_point); });
    p.stroke = a.convert_or(2, tk::to_flag, false);
    p.fill = a.convert_or(3, tk::to_flag, false);
    p.evenodd = a.convert_or(4, tk::to_flag, false);
    style = p.style();
    style.stroking_color = parse_color(a.get(5));
    style.non_stroking_color = parse_color(a.get(6));
    style.dashing_style = parse_dashing(a.get(7));
    return p;
}

// The bounds of the points; a NaN coordinate never replaces a value.
ItemBox bounds_of(const std::vector<ItemPoint>& pts) {
    if (pts.empty()) return {0.0, 0.0, 0.0, 0.0};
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
    v.bbox = bounds_of(p.pts);
    v.pts = std::move(p.pts);
    v.evenodd = p.evenodd;
    return v;
}

PyLTRect make_rect(const tk::Args& a) {
    PyLTRect v;
    PathArgs p = read_path_args(a, v.style);
    v.bbox = bounds_of(p.pts);
    return v;
}

PyLTLine make_line(const tk::Args& a) {
    PyLTLine v;
    PathArgs p = read_path_args(a, v.style);
    if (!p.pts.empty()) v.p0 = v.p1 = p.pts[0];
    if (p.pts.size() > 1) v.p1 = p.pts[1];
    v.bbox = bounds_of({v.p0, v.p1});
    return v;
}

// dashing_style assigned from Python: a (pattern, phase) tuple or None; any
// other value is refused and the old pattern kept.
ItemDashing dashing_from_setter(py::handle value) {
    if (value.is_none()) return std::nullopt;
    try {
        py::handle t = value;
        if (!PyTuple_Check(t.ptr())) tk::throw_cannot_convert(t, "PyTuple");
        Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
        if (n != 2)
            tk::throw_type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
        std::vector<double> dashes = tk::to_list(PyTuple_GET_ITEM(t.ptr(), 0), tk::to_number);
        return std::make_pair(std::move(dashes), tk::to_number(PyTuple_GET_ITEM(t.ptr(), 1)));
    } catch (...) {
        tk::rethrow_as_argument_error("dashing_style");
    }
}

template <class T>
py::object get_dashing(PyObject* self) {
    return to_py(tk::shared<T>(self)->style.dashing_style);
}
template <class T>
void set_dashing(PyObject* self, py::handle value) {
    ItemDashing d = dashing_from_setter(value);
    tk::exclusive<T>(self)->style.dashing_style = std::move(d);
}
template <class T>
py::object get_original_path(PyObject* self) {
    OriginalPath path = tk::shared<T>(self)->style.original_path;
    return original_path_to_py(path);
}
template <class T>
void set_original_path(PyObject* self, py::handle value) {
    OriginalPath path = parse_original_path(value);
    tk::exclusive<T>(self)->style.original_path = std::move(path);
}

// The attributes all three path classes share, after their own.
template <class T>
tk::ClassBuilder<T>& path_style(tk::ClassBuilder<T>& b) {
    return b.template property<&get_style<T, &PyPathStyle::linewidth>>("linewidth", "Line width")
        .template property<&get_style<T, &PyPathStyle::stroke>>("stroke", "Whether the path is stroked")
        .template property<&get_style<T, &PyPathStyle::fill>>("fill", "Whether the path is filled")
        .template property<&get_style<T, &PyPathStyle::non_stroking_color>>("non_stroking_color",
                                                                             "Non-stroking (fill) color")
        .template property<&get_style<T, &PyPathStyle::stroking_color>>("stroking_color", "Stroking color")
        .template property<&get_dashing<T>, &set_dashing<T>>("dashing_style", "Dashing style: (pattern, phase)")
        .template property<&get_original_path<T>, &set_original_path<T>>("original_path")
        .template property<&get_style<T, &PyPathStyle::mcid>>("mcid", "Marked Content ID")
        .template property<&get_style<T, &PyPathStyle::tag>>("tag", "Marked Content tag");
}

const std::vector<tk::Param> kPathParams{{"linewidth"},
                                         {"pts"},
                                         {"stroke", "False"},
                                         {"fill", "False"},
                                         {"evenodd", "False"},
                                         {"stroking_color", "None"},
                                         {"non_stroking_color", "None"},
                                         {"dashing", "None"}};

const tk::Constructor<PyLTCurve> kCurveNew{{"LTCurve", kPathParams}, &make_curve};
const tk::Constructor<PyLTRect> kRectNew{{"LTRect", kPathParams}, &make_rect};
const tk::Constructor<PyLTLine> kLineNew{{"LTLine", kPathParams}, &make_line};

py::object line_pts(PyObject* self) {
    auto v = tk::shared<PyLTLine>(self);
    return to_py(std::vector<ItemPoint>{v->p0, v->p1});
}

py::object curve_repr(PyObject* self) {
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
    b.property<&line_pts>("pts", "Get points as list for gridwright compatibility")
        .property<&get_field<&PyLTLine::p0>>("p0", "Start point")
        .property<&get_field<&PyLTLine::p1>>("p1", "End point");
    path_style(b);
    return b.repr<&line_repr>().build();
}

// ---------------------------------------------------------------- registration

void add_layout_item_classes(tk::Module& m) {
    m.add_type(tk::type_object<PyLTPage>());
    m.add_type(tk::type_object<PyLTChar>());
    m.add_type(tk::type_object<PyLTTextLineHorizontal>());
    m.add_type(tk::type_object<PyLTTextLineVertical>());
    m.add_type(tk::type_object<PyLTTextBoxHorizontal>());
    m.add_type(tk::type_object<PyLTTextBoxVertical>());
    m.add_type(tk::type_object<PyLTImage>());
    m.add_type(tk::type_object<PyLTFigure>());
    m.add_type(tk::type_object<PyLTRect>());
    m.add_type(tk::type_object<PyLTLine>());
    m.add_type(tk::type_object<PyLTCurve>());
    m.add_type(tk::type_object<PyLTAnno>());
}

}  // namespace tessera::py
