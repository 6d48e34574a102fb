#include "toolkit/py.hpp"

namespace tessera::py {

namespace {

// Holds the interpreter lock for a scope, whether or not the thread held it.
class LockHeld {
public:
    LockHeld() noexcept : state_(PyGILState_Ensure()) {}
    ~LockHeld() { PyGILState_Release(state_); }
    LockHeld(const LockHeld&) = delete;
    LockHeld& operator=(const LockHeld&) = delete;

private:
    PyGILState_STATE state_;
};

// Takes the current error (normalised, its traceback attached) and clears it.
PyObject* take_current_error() noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback) {
        if (value) PyException_SetTraceback(value, traceback);
        Py_DECREF(traceback);
    }
    Py_DECREF(type);
    return value;
#endif
}

// Makes `value` (owned; taken over) the current error.
void set_current_error(PyObject* value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

}  // namespace

python_error::python_error() noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    value_ = take_current_error();
}

python_error::python_error(const python_error& other) noexcept : what_(other.what_) {
    if (!other.value_) return;
    LockHeld lock;
    value_ = Py_NewRef(other.value_);
}

python_error::~python_error() {
    if (!value_) return;
    LockHeld lock;
    Py_DECREF(value_);
}

bool python_error::matches(handle type) const noexcept {
    return value_ && PyErr_GivenExceptionMatches(value_, type.ptr()) != 0;
}

void python_error::restore() noexcept {
    if (!value_) return;
    set_current_error(std::exchange(value_, nullptr));
}

const char* python_error::what() const noexcept {
    if (!what_.empty() || !value_) return what_.c_str();
    try {
        LockHeld lock;
        // Formatting must not disturb an error that is current meanwhile.
        PyObject* pending = take_current_error();
        what_ = Py_TYPE(value_)->tp_name;
        if (PyObject* text = PyObject_Str(value_)) {
            Py_ssize_t size = 0;
            if (const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size)) {
                if (size > 0) what_.append(": ").append(utf8, static_cast<std::size_t>(size));
            }
            Py_DECREF(text);
        }
        PyErr_Clear();
        if (pending) set_current_error(pending);
    } catch (...) {
        // Out of memory while formatting: what_ holds what was made so far.
    }
    return what_.c_str();
}

error_scope::error_scope() noexcept : saved_(take_current_error()) {}

error_scope::~error_scope() {
    PyErr_Clear();
    if (saved_) set_current_error(saved_);
}

void set_current_traceback(handle tb) noexcept {
    PyObject* value = take_current_error();
    if (!value) return;
    PyException_SetTraceback(value, tb.ptr());
    set_current_error(value);
}

}  // namespace tessera::py
