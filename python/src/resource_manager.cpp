// PDFResourceManager: the font-id counter that converters and fonts accept as
// their resource manager.
#include <cstdint>
#include <optional>

#include "document.hpp"
#include "tessera/interp/resources.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py {

namespace {

struct PyPDFResourceManager {
    interp::PDFResourceManager inner;
    static PyTypeObject* build_type();
};

// The caching flag defaults to true when it is not passed; otherwise it goes through tk::to_flag.
PyPDFResourceManager make_manager(const tk::Args& a) {
    const bool caching = a.convert_or(0, tk::to_flag, true);
    return PyPDFResourceManager{interp::PDFResourceManager::with_caching(caching)};
}

py::object manager_caching(PyObject* self) {
    return py::borrow(tk::shared<PyPDFResourceManager>(self)->inner.caching_enabled() ? Py_True : Py_False);
}

py::object manager_get_font(PyObject* self, const tk::Args& a) {
    std::optional<std::uint64_t> objid;
    if (a.has(0)) objid = a.convert(0, tk::to_integer<std::uint64_t>);
    // An objid of 0 counts as no objid, so a call like get_font(0, font) falls back to the font's
    // own objid.
    if (objid == std::uint64_t{0}) objid.reset();
    if (!objid) {
        // Without objid, the font argument's own objid when it carries a usable one;
        // a missing or unreadable attribute just means a fresh id.
        PyObject* attr = PyObject_GetAttrString(a.get(1).ptr(), "objid");
        if (attr) {
            // A non-int objid reads as 0, which means a fresh id. A negative or too-large int
            // makes PyLong_AsUnsignedLongLong set an error, which is discarded below; for example,
            // font.objid == -1 gives a fresh id.
            const unsigned long long v = PyLong_Check(attr) ? PyLong_AsUnsignedLongLong(attr) : 0;
            Py_DECREF(attr);
            if (PyErr_Occurred()) tk::discard_current_error();
            else if (v != 0) objid = v;
        } else {
            tk::discard_current_error();
        }
    }
    // The manager is taken exclusively only after the attribute read, so any Python code that read
    // runs never finds the manager held.
    const std::uint64_t id = tk::exclusive<PyPDFResourceManager>(self)->inner.get_font(objid);
    // The id is returned as an unsigned Python int, and a failed conversion raises.
    return tk::steal_checked(PyLong_FromUnsignedLongLong(id));
}

const tk::Constructor<PyPDFResourceManager> kManagerNew{{"PDFResourceManager", {{"caching", "True"}}}, &make_manager};
const tk::Method kGetFont{
    {"get_font", {{"objid"}, {"spec"}}, "PDFResourceManager"},
    "The font id for objid (or, without one, the font's own objid); remembered per object number when caching.",
    &manager_get_font};

PyTypeObject* PyPDFResourceManager::build_type() {
    return tk::ClassBuilder<PyPDFResourceManager>(
               "PDFResourceManager",
               "Resource manager of this module, compatible with the companion package's object model.")
        .constructor<&kManagerNew>()
        .method<&kGetFont>()
        .property<&manager_caching>("caching")
        .build();
}

}  // namespace

void add_resource_manager(tk::Module& m) { m.add_type(tk::type_object<PyPDFResourceManager>()); }

}  // namespace tessera::py
