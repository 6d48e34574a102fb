// Python errors raised from C++ and the one translator that turns whatever a
// binding throws into the Python error it stands for.
#pragma once

#include <exception>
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

// What reading a stream inherited across a fork raises (RuntimeError); the
// core's InheritedStreamError becomes it too.
inline constexpr const char* kInheritedStreamMessage =
    "this stream was started before os.fork() in another process and cannot be used in this one; "
    "start a new stream here";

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
inline py::object steal_checked(PyObject* result) { return py::steal(check(result)); }

// Converts the exception in flight into the current Python error. Call only
// from a catch block. No C++ exception reaches Python as a bare RuntimeError:
// allocation failures (std::bad_alloc, and std::length_error for a size past
// what can be allocated) become MemoryError; a core PdfError with no prefix
// of its own, and any other standard exception (a failure of the operation
// on its input), become ValueError carrying their text.
void set_python_error_from_current_exception() noexcept;

// Runs `fn`; a core PdfError, or another standard exception that is not an
// allocation failure, escaping it becomes ValueError(prefix + text). This is
// how each entry point names its operation in the error message. Python
// errors and the binding's own errors pass unchanged.
template <class F>
decltype(auto) with_error_prefix(std::string_view prefix, F&& fn);

// True for the exceptions that mean memory ran out.
bool is_allocation_failure(const std::exception& e) noexcept;

[[noreturn]] void throw_prefixed(std::string_view prefix, const std::exception& core_error);

// The message of the Python error held by a captured python_error, or of
// the one currently set.
std::string error_message(const py::python_error& e);

// True if the exception in flight is a Python TypeError (ours or captured).
bool current_exception_is_type_error(std::string* message_out);

// ---------------------------------------------------------------- discarding failures
// Readers that take a failure to mean "no value" or "not this kind" never
// swallow an interrupt or a lack of memory: KeyboardInterrupt, SystemExit
// (anything that is no Exception) and MemoryError always pass on.

// True for an exception (class or instance) that no reader may discard.
bool must_propagate(PyObject* exception) noexcept;

// Clears the current Python error, or throws it when it must propagate.
void discard_current_error();
// From a catch block: drops a binding error or a Python error that may be
// discarded (clearing the indicator); rethrows anything else, a C++
// allocation failure and a thread's forced unwind included.
void discard_caught_error();

// The narrower forms for the readers of a number, a name or a box, which
// translate only the conversion errors: TypeError, ValueError (so
// UnicodeError), AttributeError and OverflowError (an integer out of range).
// Any other error passes on unchanged.
void discard_current_conversion_error();
void discard_caught_conversion_error();

}  // namespace tessera::py::tk

#include "tessera/error.hpp"

namespace tessera::py::tk {

template <class F>
decltype(auto) with_error_prefix(std::string_view prefix, F&& fn) {
    try {
        return fn();
    } catch (const PdfError& e) {
        throw_prefixed(prefix, e);
    } catch (const py::python_error&) {
        throw;
    } catch (const std::exception& e) {
        if (is_allocation_failure(e)) throw;
        throw_prefixed(prefix, e);
    }
}

}  // namespace tessera::py::tk
