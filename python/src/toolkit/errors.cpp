/*
 * Raises Python errors from C++ as thrown Error or captured python_error values, and turns the
 * exception in flight back into the Python error indicator at call boundaries. Its discard helpers
 * let readers drop a failure as "no value" while interrupts and memory errors get through. The
 * translators and catch-side discard helpers rethrow with a bare throw, so each must run inside a
 * catch block.
 */
#include "toolkit/errors.hpp"

#include <new>
#include <stdexcept>

#include "tessera/api/fork.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py::tk {

void throw_type_error(std::string message) { throw Error{PyExc_TypeError, std::move(message)}; }
void throw_value_error(std::string message) { throw Error{PyExc_ValueError, std::move(message)}; }
void throw_overflow_error(std::string message) { throw Error{PyExc_OverflowError, std::move(message)}; }
void throw_runtime_error(std::string message) { throw Error{PyExc_RuntimeError, std::move(message)}; }
void throw_key_error(std::string message) { throw Error{PyExc_KeyError, std::move(message)}; }

void throw_current() {
    // A failed C API call with no error set still raises, as SystemError, instead of throwing an
    // empty python_error.
    if (!PyErr_Occurred()) throw Error{PyExc_SystemError, "error return without exception set"};
    throw py::python_error();
}

void throw_prefixed(std::string_view prefix, const std::exception& core_error) {
    std::string message(prefix);
    message += core_error.what();
    throw Error{PyExc_ValueError, std::move(message)};
}

std::string error_message(const py::python_error& e) {
    PyObject* text = PyObject_Str(e.value().ptr());
    // If str() itself fails, its error is cleared and the message is empty, so building a message
    // never leaves a second error set.
    if (!text) {
        PyErr_Clear();
        return {};
    }
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    std::string out = utf8 ? std::string(utf8, static_cast<std::size_t>(size)) : std::string();
    if (!utf8) PyErr_Clear();
    Py_DECREF(text);
    return out;
}

void set_python_error_from_current_exception() noexcept {
    try {
        throw;
    } catch (const Error& e) {
        PyErr_SetString(e.type, e.message.c_str());
    } catch (py::python_error& e) {
        e.restore();
    } catch (const PdfError& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const api::InheritedStreamError&) {
        PyErr_SetString(PyExc_RuntimeError, kInheritedStreamMessage);
    } catch (const std::exception& e) {
        if (is_allocation_failure(e)) PyErr_NoMemory();
        else PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const abi::__forced_unwind&) {
        // The interpreter is ending this thread at its exit; a call
        // trampoline cannot pass the unwind on to C, so the thread sleeps
        // until the process ends.
        exit_gate::park();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

bool is_allocation_failure(const std::exception& e) noexcept {
    return dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const std::length_error*>(&e) != nullptr;
}

bool current_exception_is_type_error(std::string* message_out) {
    try {
        throw;
    } catch (const Error& e) {
        if (e.type != PyExc_TypeError) return false;
        *message_out = e.message;
        return true;
    } catch (py::python_error& e) {
        if (!e.matches(PyExc_TypeError)) return false;
        *message_out = error_message(e);
        return true;
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return false;
    }
}

namespace {

bool is_conversion_error(PyObject* exception) noexcept {
    for (PyObject* kind : {PyExc_TypeError, PyExc_ValueError, PyExc_AttributeError, PyExc_OverflowError})
        if (PyErr_GivenExceptionMatches(exception, kind)) return true;
    return false;
}

}  // namespace

bool must_propagate(PyObject* exception) noexcept {
    // SystemExit is not an Exception subclass, so it gives true; MemoryError is an Exception but
    // gives true through the second test; ValueError gives false.
    return !PyErr_GivenExceptionMatches(exception, PyExc_Exception) ||
           PyErr_GivenExceptionMatches(exception, PyExc_MemoryError);
}

void discard_current_error() {
    PyObject* type = PyErr_Occurred();
    // With no error set, the PyErr_Clear below does nothing.
    if (type && must_propagate(type)) throw_current();
    PyErr_Clear();
}

void discard_current_conversion_error() {
    PyObject* type = PyErr_Occurred();
    if (type && !is_conversion_error(type)) throw_current();
    PyErr_Clear();
}

void discard_caught_error() {
    try {
        throw;
    } catch (const Error&) {
    } catch (const py::python_error& e) {
        // A discardable python_error and any Error fall through to the clear; other exceptions
        // match no clause and leave unchanged through the bare throw.
        if (must_propagate(e.value().ptr())) throw;
    }
    PyErr_Clear();
}

void discard_caught_conversion_error() {
    try {
        throw;
    } catch (const Error& e) {
        // Subclasses count through PyErr_GivenExceptionMatches: a UnicodeDecodeError is a
        // ValueError and is dropped, while an Error of type KeyError is rethrown.
        if (!is_conversion_error(e.type)) throw;
    } catch (const py::python_error& e) {
        if (!is_conversion_error(e.value().ptr())) throw;
    }
    PyErr_Clear();
}

}  // namespace tessera::py::tk
