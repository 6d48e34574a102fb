// Python errors raised from C++ and the one translator that turns whatever a
// binding throws into the Python error it stands for.
#pragma once

#include <string>
#include <string_view>

#include "toolkit/py.hpp"

namespace tessera::py::tk {

// A Python exception to raise: its type and message. Bindings throw it; the
// call trampolines set it as the current Python error.
struct Error {
    PyObject* type;  // a borrowed exception class, e.g. PyExc_TypeError
    std::string message;
};

[[noreturn]] void throw_type_error(std::string message);
[[noreturn]] void throw_value_error(std::string message);
[[noreturn]] void throw_overflow_error(std::string message);
[[noreturn]] void throw_runtime_error(std::string message);
[[noreturn]] void throw_key_error(std::string message);

// Throws the Python error that is currently set (after a failed C API call).
[[noreturn]] void throw_current();

// Checks a C API result: null means a Python error is set.
inline PyObject* check(PyObject* result) {
    if (!result) throw_current();
    return result;
}
inline nb::object steal_checked(PyObject* result) { return nb::steal(check(result)); }

// Converts the exception in flight into the current Python error. Call only
// from a catch block. A core PdfError with no prefix of its own becomes a
// ValueError carrying the core's text.
void set_python_error_from_current_exception() noexcept;

// Runs `fn`; a core PdfError escaping it becomes ValueError(prefix + text).
// This is how each entry point names its operation in the error message.
template <class F>
decltype(auto) with_error_prefix(std::string_view prefix, F&& fn);

[[noreturn]] void throw_prefixed(std::string_view prefix, const std::exception& core_error);

// The message of the Python error held by a captured python_error, or of
// the one currently set.
std::string error_message(const nb::python_error& e);

// True if the exception in flight is a Python TypeError (ours or captured).
bool current_exception_is_type_error(std::string* message_out);

}  // namespace tessera::py::tk

#include "tessera/error.hpp"

namespace tessera::py::tk {

template <class F>
decltype(auto) with_error_prefix(std::string_view prefix, F&& fn) {
    try {
        return fn();
    } catch (const PdfError& e) {
        throw_prefixed(prefix, e);
    }
}

}  // namespace tessera::py::tk
