// Stage two of converting an analysed page: each time an iterator yields an
// item, a copy of its binding value becomes a new Python object whose
// attribute dictionary carries the item's attributes.
//
// This runs once per yielded item, so it is kept lean: the dictionary keys
// are interned once per process, each dictionary is made at its final size,
// a float that repeats within one item is made once, and the values a page
// repeats are the Python objects its PageValues made once.
#include <array>
#include <cstring>
#include <type_traits>

#include "layout_item_members.hpp"

namespace tessera::py {

using namespace item_members;

py::object original_path_to_py(const std::vector<PathSegment>* path) {
    if (!path) return py::none();
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(path->size())));
    for (std::size_t k = 0; k < path->size(); ++k) {
        const PathSegment& seg = (*path)[k];
        py::object t = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(seg.points.size() + 1)));
        PyTuple_SET_ITEM(t.ptr(), 0,
                         tk::steal_checked(PyUnicode_FromOrdinal(static_cast<int>(seg.command))).release().ptr());
        for (std::size_t p = 0; p < seg.points.size(); ++p)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(p + 1), to_py(seg.points[p]).release().ptr());
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), t.release().ptr());
    }
    return list;
}

namespace {

// ---------------------------------------------------------------- dictionary keys

// The attribute names conversion stores, interned once for the process:
// stores then hash nothing and compare keys by identity.
struct Keys {
    PyObject *x0, *y0, *x1, *y1, *width, *height, *bbox;
    PyObject *adv, *size, *fontname, *matrix, *upright, *mcid, *tag, *text;
    PyObject *non_stroking_color, *stroking_color;
    PyObject *pts, *linewidth, *stroke, *fill, *evenodd;
    PyObject *name, *srcsize, *imagemask, *bits, *colorspace;
};

PyObject* intern_key(const char* s) {
    PyObject* key = PyUnicode_InternFromString(s);
    if (!key) tk::throw_current();
    return key;
}

const Keys& keys() {
    // clang-format off
    static const Keys k{
        intern_key("x0"),      intern_key("y0"),       intern_key("x1"),
        intern_key("y1"),      intern_key("width"),    intern_key("height"),
        intern_key("bbox"),    intern_key("adv"),      intern_key("size"),
        intern_key("fontname"), intern_key("matrix"),  intern_key("upright"),
        intern_key("mcid"),    intern_key("tag"),      intern_key("text"),
        intern_key("non_stroking_color"), intern_key("stroking_color"), intern_key("pts"),
        intern_key("linewidth"), intern_key("stroke"), intern_key("fill"),
        intern_key("evenodd"), intern_key("name"),     intern_key("srcsize"),
        intern_key("imagemask"), intern_key("bits"),   intern_key("colorspace"),
    };
    // clang-format on
    return k;
}

// The float objects of one item: a value that repeats within the item (the
// zeros of a matrix, a size equal to its scale) is made once.
class Floats {
public:
    Floats() = default;
    Floats(const Floats&) = delete;
    Floats& operator=(const Floats&) = delete;
    ~Floats() {
        for (std::size_t k = 0; k < n_; ++k) Py_DECREF(made_[k].second);
    }

    // A new reference.
    PyObject* get(double v) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (std::size_t k = 0; k < n_; ++k)
            if (made_[k].first == bits) return Py_NewRef(made_[k].second);
        PyObject* f = PyFloat_FromDouble(v);
        if (!f) tk::throw_current();
        if (n_ < made_.size()) made_[n_++] = {bits, Py_NewRef(f)};
        return f;
    }
    template <std::size_t N>
    PyObject* tuple(const std::array<double, N>& values) {
        py::object t = tk::steal_checked(PyTuple_New(N));
        for (std::size_t k = 0; k < N; ++k) PyTuple_SET_ITEM(t.ptr(), k, get(values[k]));
        return t.release().ptr();
    }

private:
    std::array<std::pair<std::uint64_t, PyObject*>, 16> made_{};
    std::size_t n_ = 0;
};

// Fills the attribute dictionary of a new item object. The dictionary is
// made at its final size and put in the object's dictionary slot before the
// first store, so a failure leaves nothing the object does not own.
class DictFill {
public:
    template <class T>
    static DictFill of(py::handle obj, Py_ssize_t entries) {
        DictFill d;
        auto* inst = reinterpret_cast<tk::Instance<T>*>(obj.ptr());
#if PY_VERSION_HEX < 0x030D0000
        d.dict_ = _PyDict_NewPresized(entries);
#else
        (void)entries;  // the presizing call left the public headers
        d.dict_ = PyDict_New();
#endif
        if (!d.dict_) tk::throw_current();
        Py_XSETREF(inst->dict, d.dict_);
        return d;
    }

    // Stores a new reference (null: the error of the call that made it).
    void put(PyObject* key, PyObject* value) {
        if (!value) tk::throw_current();
        int r = PyDict_SetItem(dict_, key, value);
        Py_DECREF(value);
        if (r != 0) tk::throw_current();
    }
    void put(PyObject* key, py::object value) { put(key, value.release().ptr()); }

    // x0, y0, x1, y1, width, height, bbox; the box tuple shares the four
    // coordinate objects.
    void box(Floats& f, const ItemBox& b) {
        const Keys& k = keys();
        // The tuple owns the four coordinates as they are made, so a failure
        // part way leaks none of them.
        py::object t = tk::steal_checked(PyTuple_New(4));
        for (int i = 0; i < 4; ++i) PyTuple_SET_ITEM(t.ptr(), i, f.get(b[i]));
        auto coordinate = [&t](int i) { return Py_NewRef(PyTuple_GET_ITEM(t.ptr(), i)); };
        put(k.x0, coordinate(0));
        put(k.y0, coordinate(1));
        put(k.x1, coordinate(2));
        put(k.y1, coordinate(3));
        put(k.width, f.get(b[2] - b[0]));
        put(k.height, f.get(b[3] - b[1]));
        put(k.bbox, std::move(t));
    }

private:
    PyObject* dict_ = nullptr;  // borrowed from the object
};

PyObject* flag(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

PyObject* points(Floats& f, const ItemPoint* pts, std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) tk::throw_current();
    py::object owner = py::steal(list);
    for (std::size_t k = 0; k < n; ++k) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), f.tuple(pts[k]));
    return owner.release().ptr();
}

void put_style(DictFill& d, Floats& f, const PyPathStyle& s, const bool* evenodd) {
    const Keys& k = keys();
    d.put(k.linewidth, f.get(s.linewidth));
    d.put(k.stroke, flag(s.stroke));
    d.put(k.fill, flag(s.fill));
    if (evenodd) d.put(k.evenodd, flag(*evenodd));
    d.put(k.non_stroking_color, s.look->non_stroking_color_list());
    d.put(k.stroking_color, s.look->stroking_color_list());
}

// A new object of the value's class holding a copy of the value.
template <class T>
std::pair<py::object, const T*> new_object(const T& value) {
    py::object obj = tk::make_instance(T(value));
    return {obj, &reinterpret_cast<tk::Instance<T>*>(obj.ptr())->value()};
}

struct ToObject {
    py::object operator()(const PyLTChar& value) const {
        auto [obj, v] = new_object(value);
        const Keys& k = keys();
        Floats f;
        DictFill d = DictFill::of<PyLTChar>(obj, 17);
        d.box(f, v->bbox);
        d.put(k.adv, f.get(v->adv));
        d.put(k.size, f.get(v->size));
        d.put(k.fontname, to_py(v->text_of(v->fontname)));
        d.put(k.matrix, f.tuple(v->matrix));
        d.put(k.upright, flag(v->upright));
        d.put(k.mcid, to_py(v->mcid));
        d.put(k.tag, to_py(v->text_of(v->tag)));
        d.put(k.text, to_py(v->text_of(v->text)));
        d.put(k.non_stroking_color, to_py(v->colour_of(v->non_stroking_color)));
        d.put(k.stroking_color, to_py(v->colour_of(v->stroking_color)));
        return obj;
    }
    py::object operator()(const PyLTRect& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        DictFill d = DictFill::of<PyLTRect>(obj, 12);
        d.box(f, v->bbox);
        put_style(d, f, v->style, nullptr);
        return obj;
    }
    py::object operator()(const PyLTLine& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        DictFill d = DictFill::of<PyLTLine>(obj, 13);
        d.box(f, v->bbox);
        const std::array<ItemPoint, 2> pts{v->p0, v->p1};
        d.put(keys().pts, points(f, pts.data(), pts.size()));
        put_style(d, f, v->style, nullptr);
        return obj;
    }
    py::object operator()(const PyLTCurve& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        DictFill d = DictFill::of<PyLTCurve>(obj, 14);
        d.box(f, v->bbox);
        d.put(keys().pts, points(f, v->pts.data(), v->pts.size()));
        put_style(d, f, v->style, &v->evenodd);
        return obj;
    }
    py::object operator()(const PyLTAnno& value) const {
        auto [obj, v] = new_object(value);
        DictFill d = DictFill::of<PyLTAnno>(obj, 1);
        d.put(keys().text, to_py(v->text));
        return obj;
    }
    template <class T>
        requires std::is_same_v<T, PyLTTextLineHorizontal> || std::is_same_v<T, PyLTTextLineVertical> ||
                 std::is_same_v<T, PyLTTextBoxHorizontal> || std::is_same_v<T, PyLTTextBoxVertical>
    py::object operator()(const T& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        DictFill d = DictFill::of<T>(obj, 7);
        d.box(f, v->bbox);
        return obj;
    }
    py::object operator()(const PyLTImage& value) const {
        auto [obj, v] = new_object(value);
        const Keys& k = keys();
        Floats f;
        DictFill d = DictFill::of<PyLTImage>(obj, 12);
        d.box(f, v->bbox);
        d.put(k.name, to_py(v->name));
        d.put(k.srcsize, to_py(v->srcsize));
        d.put(k.imagemask, flag(v->imagemask));
        d.put(k.bits, to_py(v->bits));
        d.put(k.colorspace, to_py(v->colorspace));
        return obj;
    }
    py::object operator()(const PyLTFigure& value) const {
        auto [obj, v] = new_object(value);
        const Keys& k = keys();
        Floats f;
        DictFill d = DictFill::of<PyLTFigure>(obj, 9);
        d.box(f, v->bbox);
        d.put(k.name, to_py(v->name));
        d.put(k.matrix, f.tuple(v->matrix));
        return obj;
    }
    py::object operator()(const PyLTPage& value) const { return ltpage_object(PyLTPage(value)); }
    template <class T>
    py::object operator()(const Boxed<T>& b) const {
        return (*this)(*b.value);
    }
};

}  // namespace

py::object ltitem_object(const PyLTItem& item) { return std::visit(ToObject{}, item.value); }

}  // namespace tessera::py
