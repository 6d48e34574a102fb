// Module initialisation: one module object per process, filled in a fixed
// order by the families' registration steps.
#include "families.hpp"
#include "params.hpp"
#include "tessera/interp/operands.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/host_lock.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/py.hpp"

namespace tessera::py {

namespace {

constexpr const char* kVersion = "1.2.0";
constexpr const char* kModuleDoc = "Python module for tessera PDF library.";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tessera",
    kModuleDoc,
    // 0 rather than -1: a re-import after removal from sys.modules calls the
    // initialiser again, which hands back the one module object below.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* g_module = nullptr;

void fill(PyObject* module) {
    // Worker threads must not read the environment while Python code may be
    // changing it: the XObject trace answers from a snapshot taken here,
    // under the interpreter lock (and again by each extraction entry point).
    interp::refresh_xobj_trace_snapshot();
    interp::set_xobj_trace_reader(&interp::xobj_trace_snapshot);
    // A thread holding the interpreter lock lets it go while it waits for
    // another thread's build of a thing: that thread may need the lock to go
    // on (it takes it to run signal handlers).
    static constexpr meter::HostLock kInterpreterLock{&tk::release_for_wait, &tk::retake_after_wait};
    meter::set_host_lock(&kInterpreterLock);
    tk::Module m(module);
    m.add("__version__", tk::make_str(kVersion));
    m.add_type(laparams_type());
    register_casting(m);
    register_codec(m);
    register_document(m);
    register_font(m);
    register_image(m);
    register_layout(m);
    register_stream(m);
    register_table(m);
    register_utils(m);
    register_stream_shutdown();
    register_fork_handlers();
}

PyObject* init() {
    // The module keeps process-wide state (interned names, type objects, its
    // threads' lock handling), so it lives in the main interpreter only. A
    // sub-interpreter that tries leaves nothing behind.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "_tessera does not support sub-interpreters: import it in the main interpreter");
        return nullptr;
    }
    if (g_module) return Py_NewRef(g_module);

    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    try {
        fill(module);
    } catch (...) {
        tk::set_python_error_from_current_exception();
        Py_DECREF(module);
        return nullptr;
    }
    g_module = Py_NewRef(module);
    return module;
}

}  // namespace

}  // namespace tessera::py

extern "C" PyMODINIT_FUNC PyInit__tessera() { return tessera::py::init(); }
