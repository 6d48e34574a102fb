/*
 * Keeps C strings alive for the process, hands binding results to the C API as owned references,
 * and fills a module so that each name lands in __all__ and as an attribute; the constructor
 * creates __all__, so it must run before any add call.
 */
#include "toolkit/callable.hpp"
#include "toolkit/classes.hpp"

#include <mutex>

namespace tessera::py::tk {

const char* persistent(std::string text) {
    // Registration runs under the interpreter lock, but types may be created
    // lazily from any thread that holds it; a mutex keeps this honest anyway.
    static std::mutex mutex;
    // A deque keeps earlier elements in place on push_back, so every pointer handed out stays
    // valid; nothing is ever removed.
    static std::deque<std::string> store;
    std::lock_guard<std::mutex> lock(mutex);
    store.push_back(std::move(text));
    return store.back().c_str();
}

namespace {
const char* g_class_module = "_tessera";
}

const char* class_module_name() { return g_class_module; }
void set_class_module_name(const char* name) { g_class_module = name; }

PyObject* release_result(py::object result) {
    if (!result.is_valid()) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "binding returned no value");
        return nullptr;
    }
    return result.release().ptr();
}

Module::Module(PyObject* module) : module_(module) {
    all_ = steal_checked(PyList_New(0));
    // The module takes its own reference, so all_ keeps one and later appends show up in the
    // module's __all__.
    if (PyModule_AddObjectRef(module_, "__all__", all_.ptr()) != 0) throw_current();
    module_name_ = steal_checked(PyModule_GetNameObject(module_));
}

void Module::add(const char* name, py::handle value) {
    py::object key = make_str(name);
    if (PyList_Append(all_.ptr(), key.ptr()) != 0) throw_current();
    if (PyObject_SetAttr(module_, key.ptr(), value.ptr()) != 0) throw_current();
}

void Module::add_type(PyTypeObject* type) { add(type->tp_name, reinterpret_cast<PyObject*>(type)); }

}  // namespace tessera::py::tk
