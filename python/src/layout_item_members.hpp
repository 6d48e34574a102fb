// What the layout item files share: the C++-to-Python value conversions of
// item fields, the read-only attribute getters over a binding value's
// fields, the geometry attributes every item class has, and iteration over a
// container's converted items.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "layout_items.hpp"
#include "toolkit/args.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py::item_members {

// ---------------------------------------------------------------- Python values

inline py::object to_py(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }
// Returns the shared True or False singleton with a new reference instead of making an object.
inline py::object to_py(bool v) { return py::borrow(v ? Py_True : Py_False); }
// PyLong_FromLong takes a long, which holds every 32-bit value.
inline py::object to_py(std::int32_t v) { return tk::steal_checked(PyLong_FromLong(v)); }
inline py::object to_py(const std::string& v) { return tk::make_str(v); }
// Declared before the templates below because a call on a std::pair finds only std by argument
// lookup at instantiation. Without this declaration, the optional overload could not see this one.
inline py::object to_py(const std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>& size);
template <std::size_t N>
py::object to_py(const std::array<double, N>& values);
template <class T>
py::object to_py(const std::vector<T>& values);

// An empty optional gives None, and a present one gives the conversion of its value; for example,
// an mcid of 7 gives the int 7.
template <class T>
py::object to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : py::none();
}

// Each float is released into the tuple as soon as it is made, so the tuple owns it. If a later
// conversion throws, t frees the items made before it.
template <std::size_t N>
py::object to_py(const std::array<double, N>& values) {
    py::object t = tk::steal_checked(PyTuple_New(N));
    for (std::size_t k = 0; k < N; ++k) PyTuple_SET_ITEM(t.ptr(), k, to_py(values[k]).release().ptr());
    return t;
}

// One converted element per entry, so a vector of two-double arrays becomes a list of 2-float
// tuples.
template <class T>
py::object to_py(const std::vector<T>& values) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t k = 0; k < values.size(); ++k)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), to_py(values[k]).release().ptr());
    return list;
}

// Each missing side becomes None; for example, {640, nullopt} gives (640, None).
inline py::object to_py(const std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>& size) {
    py::object w = to_py(size.first);
    py::object h = to_py(size.second);
    return tk::steal_checked(PyTuple_Pack(2, w.ptr(), h.ptr()));
}

// A null entry means the field is absent and gives None. A present text gives the page's cached
// str, and a present colour gives a new list.
inline py::object to_py(const PageValues::Text* t) { return t ? PageValues::str(*t) : py::none(); }
inline py::object to_py(const PageValues::Colour* c) { return c ? PageValues::list(*c) : py::none(); }

// ---------------------------------------------------------------- class members

template <class M>
struct member_of;
// Recovers the class that owns a data-member pointer, so get_field needs only the member as its
// template argument.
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
    // K indexes the bbox stored as (x0, y0, x1, y1).
    return to_py(tk::shared<T>(self)->bbox[K]);
}
template <class T>
py::object get_width(PyObject* self) {
    auto v = tk::shared<T>(self);
    // Computed from the box on every read; for example, bbox (10, 20, 40, 70) gives a width of 30
    // and a height of 50.
    return to_py(v->bbox[2] - v->bbox[0]);
}
template <class T>
py::object get_height(PyObject* self) {
    auto v = tk::shared<T>(self);
    return to_py(v->bbox[3] - v->bbox[1]);
}

inline constexpr const char* kBboxDoc = "Get bounding box as (x0, y0, x1, y1)";

template <class T>
tk::ClassBuilder<T>& geometry(tk::ClassBuilder<T>& b, const char* bbox_doc = nullptr) {
    // Adds the seven geometry attributes, all read-only. Only bbox receives bbox_doc, which may be
    // null.
    return b.template property<&get_field<&T::bbox>>("bbox", bbox_doc)
        .template property<&get_coord<T, 0>>("x0")
        .template property<&get_coord<T, 1>>("y0")
        .template property<&get_coord<T, 2>>("x1")
        .template property<&get_coord<T, 3>>("y1")
        .template property<&get_width<T>>("width")
        .template property<&get_height<T>>("height");
}

// Item classes cannot be subclassed and keep an instance dictionary, which the per-item object
// builder fills with the item's attributes.
inline constexpr tk::ClassOptions kItemClass{.subclassable = false, .has_dict = true};

// ---------------------------------------------------------------- iteration

template <class T>
py::object container_iter(PyObject* self) {
    // The iterator shares the container's list instead of copying it. A container with a null list
    // gives an iterator that yields nothing.
    PyLTPageIter it;
    it.items = tk::shared<T>(self)->items;
    return tk::make_instance(std::move(it));
}

template <class T>
Py_ssize_t container_len(PyObject* self) {
    // A container with a null list reports a length of zero.
    const SharedItems& items = tk::shared<T>(self)->items;
    return static_cast<Py_ssize_t>(items ? items->size() : 0);
}

}  // namespace tessera::py::item_members
