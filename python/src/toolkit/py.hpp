// The Python headers and nanobind's handle types, included everywhere in the
// binding layer. nanobind supplies the reference-counting wrappers; functions
// and classes are made with the C API directly so that argument errors,
// docstrings and text signatures are exactly ours.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// abi::__forced_unwind: while the interpreter exits it ends a thread that
// waits for its lock by unwinding the thread's stack. A catch-all that does
// not rethrow must let that unwind pass (catching it first), or the process
// aborts.
#include <cxxabi.h>

#include <nanobind/nanobind.h>

namespace tessera::py {
namespace nb = nanobind;
}  // namespace tessera::py
