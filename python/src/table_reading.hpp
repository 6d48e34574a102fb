// Reading Python values for the table functions: the small helpers that the
// table settings (table_settings.cpp) and the page objects
// (table_objects.cpp) share.
#pragma once

#include <optional>
#include <string_view>

#include "tessera/limits.hpp"
#include "toolkit/args.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::params::reading {

inline bool is_dict(py::handle obj) { return PyDict_Check(obj.ptr()); }

// The value under a str key of a dict, or a null object. Held: reading the
// other entries runs Python code that may take it out of the dict.
inline py::object dict_get(py::handle dict, const char* key) {
    return py::borrow(PyDict_GetItemString(dict.ptr(), key));
}

// Lenient reads of an explicit-line dict: a missing key and a value of
// another kind both count as missing.
inline std::optional<double> lenient_number(py::handle dict, const char* key) {
    py::object value = dict_get(dict, key);
    if (!value) return std::nullopt;
    const double v = PyFloat_AsDouble(value.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        tk::discard_current_error();
        return std::nullopt;
    }
    return v;
}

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

}  // namespace tessera::py::params::reading
