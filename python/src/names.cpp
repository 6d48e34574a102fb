#include "names.hpp"

#include <mutex>
#include <unordered_map>

#include "object_conversion.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py {

namespace {

py::object name_bytes(const std::string& name) { return tk::make_bytes(name.data(), name.size()); }

// "/" and the name decoded as UTF-8, invalid sequences as U+FFFD.
py::object slash_repr(const std::string& name) {
    py::object text =
        tk::steal_checked(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    py::object slash = tk::make_str("/");
    return tk::steal_checked(PyUnicode_Concat(slash.ptr(), text.ptr()));
}

PyPSLiteral make_literal(const tk::Args& a) { return PyPSLiteral{ps_name_to_bytes(a.get(0))}; }
PyPSKeyword make_keyword(const tk::Args& a) { return PyPSKeyword{ps_name_to_bytes(a.get(0))}; }

const tk::Constructor<PyPSLiteral> kLiteralNew{{"PSLiteral", {{"name"}}}, &make_literal};
const tk::Constructor<PyPSKeyword> kKeywordNew{{"PSKeyword", {{"name"}}}, &make_keyword};

// Names never change after construction, so reading them needs no borrow.
py::object literal_name(PyObject* self) { return name_bytes(tk::instance_of<PyPSLiteral>(self)->value().name); }
py::object keyword_name(PyObject* self) { return name_bytes(tk::instance_of<PyPSKeyword>(self)->value().name); }
py::object literal_repr(PyObject* self) { return slash_repr(tk::instance_of<PyPSLiteral>(self)->value().name); }
py::object keyword_repr(PyObject* self) { return slash_repr(tk::instance_of<PyPSKeyword>(self)->value().name); }

// One table per class: name bytes to the one object for that name. Entries
// are never removed; the table owns a reference to each object.
template <class T>
py::object intern(std::string name) {
    static std::recursive_mutex mutex;
    static auto* table = new std::unordered_map<std::string, PyObject*>();
    // Making the object can run Python code (a collection); the recursive
    // mutex lets that code intern too, and the wait never holds the
    // interpreter lock.
    auto lock = tk::lock_with_gil_released(mutex);
    if (auto it = table->find(name); it != table->end()) return py::borrow(it->second);
    py::object obj = tk::make_instance(T{name});
    auto [it, inserted] = table->emplace(std::move(name), obj.ptr());
    if (!inserted) return py::borrow(it->second);
    Py_INCREF(obj.ptr());
    return obj;
}

}  // namespace

PyTypeObject* PyPSLiteral::build_type() {
    return tk::ClassBuilder<PyPSLiteral>("PSLiteral", "PostScript literal name.")
        .constructor<&kLiteralNew>()
        .property<&literal_name>("name", "The name's bytes.")
        .repr<&literal_repr>()
        .build();
}

PyTypeObject* PyPSKeyword::build_type() {
    return tk::ClassBuilder<PyPSKeyword>("PSKeyword", "PostScript keyword.")
        .constructor<&kKeywordNew>()
        .property<&keyword_name>("name", "The keyword's bytes.")
        .repr<&keyword_repr>()
        .build();
}

py::object intern_psliteral(std::string name) { return intern<PyPSLiteral>(std::move(name)); }
py::object intern_pskeyword(std::string name) { return intern<PyPSKeyword>(std::move(name)); }

}  // namespace tessera::py
