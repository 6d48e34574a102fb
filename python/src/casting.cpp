// Lenient number readers: Python values become PDF values, then the core's
// casting helpers read them; every value that cannot be read gives None.
#include <optional>

#include "families.hpp"
#include "object_conversion.hpp"
#include "tessera/limits.hpp"
#include "tessera/model/casting.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"

namespace tessera::py {

namespace casting_family {

namespace {

using model::PDFObject;

// Nothing where the value cannot be used; Python errors on the way are
// cleared. A str stays text (a String), so numbers in text are parsed by
// the core helpers, not by Python. `shape` says what is built; the rest is
// only checked (a checked value that would convert gives Null), and once the
// budget is spent a check stops without failing, while a value that must be
// built gives nothing.
std::optional<PDFObject> obj_to_pdf(PyObject* o, std::size_t depth, ConversionBudget& budget, BuildShape shape) {
    if (depth > limits::kMaxNesting) return std::nullopt;  // also ends self-containing lists
    const bool build = shape.levels > 0;
    if (!budget.take()) return build ? std::nullopt : std::optional<PDFObject>(PDFObject());
    const BuildShape inner{build ? shape.levels - (shape.levels != SIZE_MAX) : 0, SIZE_MAX};
    const BuildShape checked{0, SIZE_MAX};
    if (o == Py_None) return PDFObject();
    if (PyBool_Check(o)) return PDFObject(o == Py_True);
    if (tk::is_numpy_bool(o)) {
        int truth = PyObject_IsTrue(o);
        if (truth < 0) return PyErr_Clear(), std::nullopt;
        return PDFObject(truth == 1);
    }
    if (auto number = py_number_to_pdf(o)) return number;
    if (PyBytes_Check(o)) {
        if (!build) return PDFObject();
        return PDFObject::string(std::string_view(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)));
    }
    if (PyUnicode_Check(o)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(o, &size);
        if (!utf8) return PyErr_Clear(), std::nullopt;
        if (!build) return PDFObject();
        return PDFObject::string(std::string_view(utf8, static_cast<std::size_t>(size)));
    }
    if (PyDict_Check(o)) {
        // Iterate a snapshot: values' Python code may change the dict. Each
        // pair is held, as that code may reach the snapshot too (gc.get_objects).
        py::object items = py::steal(PyDict_Items(o));
        if (!items.is_valid()) return PyErr_Clear(), std::nullopt;
        std::vector<model::Dict::Entry> entries;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
            if (!build && budget.exhausted()) break;
            py::object held = py::borrow(PyList_GET_ITEM(items.ptr(), i));
            PyObject* pair = held.ptr();
            PyObject* key = PyTuple_GET_ITEM(pair, 0);
            if (!PyUnicode_Check(key)) return std::nullopt;
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
            if (!utf8) return PyErr_Clear(), std::nullopt;
            auto value = obj_to_pdf(PyTuple_GET_ITEM(pair, 1), depth + 1, budget, inner);
            if (!value) return std::nullopt;
            if (build) entries.emplace_back(std::string(utf8, static_cast<std::size_t>(size)), std::move(*value));
        }
        return build ? PDFObject(model::Dict::from_entries(std::move(entries))) : PDFObject();
    }
    bool sequence = false;
    try {
        sequence = tk::is_sequence(o);
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ending this thread at exit
    } catch (...) {
        PyErr_Clear();
    }
    if (sequence) {
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0) return PyErr_Clear(), std::nullopt;
        model::Array items;
        // A length is only a claim: room for what the budget allows at most.
        if (build) items.reserve(std::min<std::size_t>({static_cast<std::size_t>(n), shape.items,
                                                        tessera::limits::kMaxConvertedValues}));
        for (Py_ssize_t i = 0; i < n; ++i) {
            const bool keep = build && static_cast<std::size_t>(i) < shape.items;
            if (!keep && budget.exhausted()) break;
            PyObject* item = PySequence_GetItem(o, i);
            if (!item) return PyErr_Clear(), std::nullopt;
            auto value = obj_to_pdf(item, depth + 1, budget, keep ? inner : checked);
            Py_DECREF(item);
            if (!value) return std::nullopt;
            if (keep) items.push_back(std::move(*value));
        }
        return build ? PDFObject(std::move(items)) : PDFObject();
    }
    return std::nullopt;
}

py::object py_float(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }

template <std::size_t N>
py::object float_tuple(const std::array<double, N>& values) {
    py::object t = tk::steal_checked(PyTuple_New(N));
    for (std::size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(t.ptr(), i, py_float(values[i]).release().ptr());
    return t;
}

// The arguments in order, with one budget for the call; `shape` says what is
// built of each.
template <std::size_t N>
std::optional<std::array<PDFObject, N>> convert_all(const tk::Args& a, BuildShape shape = {}) {
    ConversionBudget budget;
    std::array<PDFObject, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto v = obj_to_pdf(a.get(i).ptr(), 0, budget, shape);
        if (!v) return std::nullopt;
        out[i] = std::move(*v);
    }
    return out;
}

template <class Opt>
py::object tuple_or_none(const Opt& value) {
    return value ? float_tuple(*value) : py::none();
}

py::object safe_int(const tk::Args& a) {
    auto v = convert_all<1>(a);
    if (!v) return py::none();
    auto r = tessera::model::safe_int((*v)[0]);
    return r ? tk::steal_checked(PyLong_FromLongLong(*r)) : py::none();
}

py::object safe_float(const tk::Args& a) {
    auto v = convert_all<1>(a);
    if (!v) return py::none();
    auto r = tessera::model::safe_float((*v)[0]);
    return r ? py_float(*r) : py::none();
}

py::object safe_matrix(const tk::Args& a) {
    auto v = convert_all<6>(a);
    if (!v) return py::none();
    auto& o = *v;
    return tuple_or_none(tessera::model::safe_matrix(o[0], o[1], o[2], o[3], o[4], o[5]));
}

py::object safe_rgb(const tk::Args& a) {
    auto v = convert_all<3>(a);
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_rgb((*v)[0], (*v)[1], (*v)[2]));
}

py::object safe_cmyk(const tk::Args& a) {
    auto v = convert_all<4>(a);
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_cmyk((*v)[0], (*v)[1], (*v)[2], (*v)[3]));
}

py::object safe_rect(const tk::Args& a) {
    auto v = convert_all<4>(a);
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_rect((*v)[0], (*v)[1], (*v)[2], (*v)[3]));
}

py::object safe_rect_list(const tk::Args& a) {
    // Only the first four items are read; the rest must convert too, which
    // is checked without building them.
    auto v = convert_all<1>(a, BuildShape{SIZE_MAX, 4});
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_rect_list((*v)[0]));
}

const tk::Function kSafeInt{{"safe_int", {{"obj"}}}, "", &safe_int};
const tk::Function kSafeFloat{{"safe_float", {{"obj"}}}, "", &safe_float};
const tk::Function kSafeMatrix{{"safe_matrix", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}}, "", &safe_matrix};
const tk::Function kSafeRgb{{"safe_rgb", {{"r"}, {"g"}, {"b"}}}, "", &safe_rgb};
const tk::Function kSafeCmyk{{"safe_cmyk", {{"c"}, {"m"}, {"y"}, {"k"}}}, "", &safe_cmyk};
const tk::Function kSafeRect{{"safe_rect", {{"a"}, {"b"}, {"c"}, {"d"}}}, "", &safe_rect};
const tk::Function kSafeRectList{{"safe_rect_list", {{"obj"}}}, "", &safe_rect_list};

}  // namespace

}  // namespace casting_family

void register_casting(tk::Module& m) {
    using namespace casting_family;
    m.add_function<&kSafeInt>();
    m.add_function<&kSafeFloat>();
    m.add_function<&kSafeMatrix>();
    m.add_function<&kSafeRgb>();
    m.add_function<&kSafeCmyk>();
    m.add_function<&kSafeRect>();
    m.add_function<&kSafeRectList>();
}

}  // namespace tessera::py
