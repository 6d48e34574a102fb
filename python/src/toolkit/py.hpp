// The Python headers and the binding layer's reference types, included
// everywhere in the binding layer. Functions and classes are made with the C
// API directly so that argument errors, docstrings and text signatures are
// exactly ours; these few types only keep reference counts right:
//   handle        a PyObject* that owns nothing;
//   object        an owned reference (copy = new reference, move = transfer);
//   borrow/steal  make an object from a borrowed or a new reference;
//   none()        an owned reference to None;
//   python_error  the current Python error, taken as a C++ exception;
//   error_scope   keeps the current error aside for a scope.
// Every member that touches a reference count needs the interpreter lock,
// except python_error's copy, destruction and what(), which take it
// themselves (an error may be carried out of, or dropped in, a stretch that
// let it go).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// abi::__forced_unwind: while the interpreter exits it ends a thread that
// waits for its lock by unwinding the thread's stack. A catch-all that does
// not rethrow must let that unwind pass (catching it first), or the process
// aborts.
#include <cxxabi.h>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

namespace tessera::py {

class handle {
public:
    constexpr handle() noexcept = default;
    // Implicit: C API results and arguments pass where a handle is asked for.
    constexpr handle(PyObject* p) noexcept : ptr_(p) {}  // NOLINT(google-explicit-constructor)

    PyObject* ptr() const noexcept { return ptr_; }
    bool is_valid() const noexcept { return ptr_ != nullptr; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    bool is_none() const noexcept { return ptr_ == Py_None; }

protected:
    PyObject* ptr_ = nullptr;
};

class object : public handle {
public:
    object() noexcept = default;
    object(const object& other) noexcept : handle(other.ptr_) { Py_XINCREF(ptr_); }
    object(object&& other) noexcept : handle(other.ptr_) { other.ptr_ = nullptr; }
    ~object() { Py_XDECREF(ptr_); }

    // The new value is in place before the old one is dropped: dropping may
    // run a finaliser that reads this very object.
    object& operator=(const object& other) noexcept {
        PyObject* old = ptr_;
        ptr_ = other.ptr_;
        Py_XINCREF(ptr_);
        Py_XDECREF(old);
        return *this;
    }
    object& operator=(object&& other) noexcept {
        if (this != &other) {
            PyObject* old = ptr_;
            ptr_ = other.ptr_;
            other.ptr_ = nullptr;
            Py_XDECREF(old);
        }
        return *this;
    }

    // Gives up the reference without dropping it: the caller owns it now.
    handle release() noexcept {
        handle out(ptr_);
        ptr_ = nullptr;
        return out;
    }
    // Drops the reference; the object is empty afterwards.
    void reset() noexcept {
        PyObject* old = ptr_;
        ptr_ = nullptr;
        Py_XDECREF(old);
    }

    // Takes over `p`, a new reference (or null).
    static object adopt(PyObject* p) noexcept {
        object out;
        out.ptr_ = p;
        return out;
    }
};

// An owned reference from a borrowed one (null stays null).
template <class T = object>
T borrow(handle h) noexcept {
    static_assert(std::is_base_of_v<object, T>);
    Py_XINCREF(h.ptr());
    return T::adopt(h.ptr());
}

// An owned reference that takes over `h`, a new reference (null stays null).
template <class T = object>
T steal(handle h) noexcept {
    static_assert(std::is_base_of_v<object, T>);
    return T::adopt(h.ptr());
}

inline object none() noexcept { return borrow(Py_None); }

// The Python error that was current when it was made, which it clears (a
// SystemError stands in when none was set). restore() makes it current again.
class python_error : public std::exception {
public:
    python_error() noexcept;
    python_error(const python_error& other) noexcept;
    python_error(python_error&& other) noexcept
        : value_(std::exchange(other.value_, nullptr)), what_(std::move(other.what_)) {}
    python_error& operator=(python_error other) noexcept {
        std::swap(value_, other.value_);
        std::swap(what_, other.what_);
        return *this;
    }
    ~python_error() override;

    // The exception instance (null once restored).
    handle value() const noexcept { return value_; }
    // True if the error is an instance of `type` (a class or a tuple of them).
    bool matches(handle type) const noexcept;
    // Makes the error the current Python error again and empties this one.
    void restore() noexcept;
    // "TypeName: message", made when first asked for.
    const char* what() const noexcept override;

private:
    PyObject* value_ = nullptr;  // owned; carries its traceback
    mutable std::string what_;
};

// Keeps the current Python error (if any) aside for its scope and makes it
// current again at the end, dropping whatever was raised meanwhile: for code
// that must run Python calls without disturbing an error in flight (a
// destructor called while an exception propagates). Needs the lock.
class error_scope {
public:
    error_scope() noexcept;
    ~error_scope();
    error_scope(const error_scope&) = delete;
    error_scope& operator=(const error_scope&) = delete;

private:
    PyObject* saved_;  // owned; null when no error was current
};

// Gives the current error (which must be set) the traceback `tb`.
void set_current_traceback(handle tb) noexcept;

}  // namespace tessera::py
