// Plane: a spatial index over arbitrary Python objects that carry a box,
// wrapping the core plane. Objects are added one by one or in bulk, removed
// by identity and found by strict overlap with a query box.
#include <optional>

#include "families.hpp"
#include "tessera/layout/plane.hpp"
#include "toolkit/args.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py {

namespace plane_family {

namespace {

using Box = std::array<double, 4>;

// One entry: the box read when the object was added, and the object.
struct PyPlaneItem {
    Box box;
    py::object obj;
    Box bbox() const { return box; }
};

// The object's `bbox` when it is a tuple of four numbers; otherwise (a
// conversion error of `bbox` included) its x0, y0, x1 and y1 attributes,
// whose errors propagate unchanged. Any other error of `bbox` propagates too.
PyPlaneItem plane_item_from_py(py::handle obj) {
    if (PyObject* bb = PyObject_GetAttrString(obj.ptr(), "bbox")) {
        py::object held = py::steal(bb);
        if (PyTuple_Check(bb) && PyTuple_GET_SIZE(bb) == 4) {
            Box box{};
            bool ok = true;
            for (Py_ssize_t k = 0; k < 4 && ok; ++k) {
                box[k] = PyFloat_AsDouble(PyTuple_GET_ITEM(bb, k));
                if (box[k] == -1.0 && PyErr_Occurred()) {
                    tk::discard_current_conversion_error();
                    ok = false;
                }
            }
            if (ok) return {box, py::borrow(obj)};
        }
    } else {
        tk::discard_current_conversion_error();
    }
    Box box{};
    const char* names[] = {"x0", "y0", "x1", "y1"};
    for (std::size_t k = 0; k < 4; ++k) {
        py::object v = tk::steal_checked(PyObject_GetAttrString(obj.ptr(), names[k]));
        box[k] = tk::to_number(v);
    }
    return {box, py::borrow(obj)};
}

struct PyPlane {
    layout::Plane<PyPlaneItem> inner;
    Box bbox{};

    int traverse(visitproc visit, void* arg) {
        for (const PyPlaneItem& item : inner.seq()) Py_VISIT(item.obj.ptr());
        return 0;
    }
    void clear() { inner = layout::Plane<PyPlaneItem>(); }

    static PyTypeObject* build_type();
};

// A snapshot of the objects found when the iterator was made.
struct PyPlaneIter {
    std::vector<py::object> items;
    std::size_t index = 0;

    int traverse(visitproc visit, void* arg) {
        for (const py::object& o : items) Py_VISIT(o.ptr());
        return 0;
    }
    void clear() { items.clear(); }

    static PyTypeObject* build_type();
};

py::object objects_of(const std::vector<const PyPlaneItem*>& found) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(found.size())));
    for (std::size_t k = 0; k < found.size(); ++k)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), py::object(found[k]->obj).release().ptr());
    return list;
}

PyPlane make_plane(const tk::Args& a) {
    PyPlane p;
    p.bbox = a.convert(0, tk::to_number_tuple<4>);
    std::int32_t gridsize = a.convert_or(1, tk::to_integer<std::int32_t>, std::int32_t{50});
    p.inner = layout::Plane<PyPlaneItem>(p.bbox, gridsize);
    return p;
}

py::object plane_add(PyObject* self, const tk::Args& a) {
    auto plane = tk::exclusive<PyPlane>(self);
    plane->inner.add(plane_item_from_py(a.get(0)));
    return py::none();
}

py::object plane_extend(PyObject* self, const tk::Args& a) {
    auto plane = tk::exclusive<PyPlane>(self);
    py::handle objs = a.get(0);
    if (!tk::is_sequence_or_unraisable(objs)) tk::throw_cannot_convert(objs, "Sequence");
    const Py_ssize_t n = PySequence_Size(objs.ptr());
    if (n < 0) tk::throw_current();
    std::vector<PyPlaneItem> items;
    tk::reserve_claimed(items, n);
    for (Py_ssize_t k = 0; k < n; ++k) {
        py::object item = tk::steal_checked(PySequence_GetItem(objs.ptr(), k));
        items.push_back(plane_item_from_py(item));
    }
    plane->inner.extend(std::move(items));
    return py::none();
}

// Dead slots are compacted away once they outnumber the live ones (and are
// at least this many), so a long-lived plane's size follows what it holds.
constexpr std::size_t kMinDeadToCompact = 64;

py::object plane_remove(PyObject* self, const tk::Args& a) {
    // The removed object is released at once, but after the plane is let
    // go: whatever its release runs finds the plane free.
    std::optional<PyPlaneItem> taken;
    {
        auto plane = tk::exclusive<PyPlane>(self);
        PyObject* target = a.get(0).ptr();
        layout::Plane<PyPlaneItem>& inner = plane->inner;
        taken = inner.take_if([&](const PyPlaneItem& item) { return item.obj.ptr() == target; });
        const std::size_t dead = inner.size() - inner.alive_count();
        if (dead >= kMinDeadToCompact && dead > inner.alive_count()) inner.compact();
    }
    return py::borrow(taken ? Py_True : Py_False);
}

py::object plane_find(PyObject* self, const tk::Args& a) {
    Box q = a.convert(0, tk::to_number_tuple<4>);
    auto plane = tk::shared<PyPlane>(self);
    return objects_of(plane->inner.find(q));
}

py::object plane_iter(PyObject* self) {
    auto plane = tk::shared<PyPlane>(self);
    PyPlaneIter it;
    for (const PyPlaneItem* item : plane->inner.find(plane->bbox)) it.items.push_back(item->obj);
    return tk::make_instance(std::move(it));
}

Py_ssize_t plane_len(PyObject* self) {
    auto plane = tk::shared<PyPlane>(self);
    return static_cast<Py_ssize_t>(plane->inner.find(plane->bbox).size());
}

py::object iter_self(PyObject* self) { return py::borrow(self); }

py::object iter_next(PyObject* self) {
    auto it = tk::exclusive<PyPlaneIter>(self);
    if (it->index >= it->items.size()) return py::object();  // null without an error: the end
    return it->items[it->index++];
}

const tk::Constructor<PyPlane> kPlaneNew{{"Plane", {{"bbox"}, {"gridsize", "50"}}}, &make_plane};
const tk::Method kPlaneAdd{{"add", {{"obj"}}, "Plane"}, "Adds an object with a box.", &plane_add};
const tk::Method kPlaneExtend{{"extend", {{"objs"}}, "Plane"}, "Adds a sequence of objects with boxes.", &plane_extend};
const tk::Method kPlaneRemove{{"remove", {{"obj"}}, "Plane"}, "Removes one entry for this very object.", &plane_remove};
const tk::Method kPlaneFind{
    {"find", {{"bbox"}}, "Plane"}, "The objects whose boxes strictly overlap bbox.", &plane_find};

PyTypeObject* PyPlane::build_type() {
    return tk::ClassBuilder<PyPlane>("Plane", "A spatial index of objects with boxes.")
        .constructor<&kPlaneNew>()
        .method<&kPlaneAdd>()
        .method<&kPlaneExtend>()
        .method<&kPlaneRemove>()
        .method<&kPlaneFind>()
        .iter<&plane_iter>()
        .len<&plane_len>()
        .build();
}

PyTypeObject* PyPlaneIter::build_type() {
    return tk::ClassBuilder<PyPlaneIter>("PyPlaneIter", "Iterator over the objects of a Plane.")
        .iter<&iter_self>()
        .next<&iter_next>()
        .build();
}

}  // namespace

}  // namespace plane_family

void register_plane(tk::Module& m) { m.add_type(tk::type_object<plane_family::PyPlane>()); }

}  // namespace tessera::py
