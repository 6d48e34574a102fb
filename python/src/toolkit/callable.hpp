// Module-level functions and the module registrar.
//
// A function is a static `Function` constant (signature, description,
// implementation); `Module::add_function<&kConstant>()` turns it into a
// built-in function whose docstring starts with the text signature and whose
// argument errors come from `Args`.
#pragma once

#include <deque>
#include <string>

#include "toolkit/args.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::tk {

using FunctionImpl = py::object (*)(const Args&);

struct Function {
    Signature sig;
    const char* description;
    FunctionImpl impl;
};

// Keeps strings that C API tables point at for the life of the process.
const char* persistent(std::string text);

// Hands a result to Python: a null object without an error set is a bug in a
// binding, reported as SystemError instead of crashing the interpreter.
PyObject* release_result(py::object result);

template <const Function* F>
PyObject* function_trampoline(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    exit_gate::CallGuard guard;
    try {
        Args a(F->sig, args, nargs, kwnames);
        return release_result(F->impl(a));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <const Function* F>
PyMethodDef* function_def() {
    static PyMethodDef def{
        F->sig.name,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&function_trampoline<F>)),
        METH_FASTCALL | METH_KEYWORDS,
        persistent(docstring(F->sig, F->description)),
    };
    return &def;
}

// Fills a module: every addition appends its name to __all__ and sets the
// attribute, in call order.
class Module {
public:
    explicit Module(PyObject* module);

    PyObject* ptr() const { return module_; }

    void add(const char* name, py::handle value);

    template <const Function* F>
    void add_function() {
        py::object fn = steal_checked(PyCFunction_NewEx(function_def<F>(), module_, module_name_.ptr()));
        add(F->sig.name, fn);
    }

    // Adds a class under its own name.
    void add_type(PyTypeObject* type);

private:
    PyObject* module_;  // borrowed: the module outlives registration
    py::object all_;
    py::object module_name_;
};

}  // namespace tessera::py::tk
