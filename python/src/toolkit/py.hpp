// The Python headers and nanobind's handle types, included everywhere in the
// binding layer. nanobind supplies the reference-counting wrappers; functions
// and classes are made with the C API directly so that argument errors,
// docstrings and text signatures are exactly ours.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <nanobind/nanobind.h>

namespace tessera::py {
namespace nb = nanobind;
}  // namespace tessera::py
