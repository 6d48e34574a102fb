// Python ints, floats and bools made from C++ values, and a store into a
// dict, each throwing the Python error a failed call leaves; shared by the
// binding files that build their results by hand.
#pragma once

#include "toolkit/errors.hpp"
#include "toolkit/py.hpp"

namespace tessera::py {

inline py::object py_int(long long v) { return tk::steal_checked(PyLong_FromLongLong(v)); }
inline py::object py_float(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }
inline py::object py_bool(bool v) { return py::borrow(v ? Py_True : Py_False); }

inline void set_item(py::handle dict, py::handle key, py::handle value) {
    if (PyDict_SetItem(dict.ptr(), key.ptr(), value.ptr()) != 0) tk::throw_current();
}

}  // namespace tessera::py
