#include "names.hpp"

#include <mutex>
#include <unordered_map>

#include "object_conversion.hpp"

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

// Below this many buckets a table is not worth shrinking.
constexpr std::size_t kMinNameBuckets = 1024;

PyPSLiteral make_literal(const tk::Args& a) { return PyPSLiteral{ps_name_to_bytes(a.get(0))}; }
PyPSKeyword make_keyword(const tk::Args& a) { return PyPSKeyword{ps_name_to_bytes(a.get(0))}; }

const tk::Constructor<PyPSLiteral> kLiteralNew{{"PSLiteral", {{"name"}}}, &make_literal};
const tk::Constructor<PyPSKeyword> kKeywordNew{{"PSKeyword", {{"name"}}}, &make_keyword};

// Names never change after construction, so reading them needs no borrow.
py::object literal_name(PyObject* self) { return name_bytes(tk::instance_of<PyPSLiteral>(self)->value().name); }
py::object keyword_name(PyObject* self) { return name_bytes(tk::instance_of<PyPSKeyword>(self)->value().name); }
py::object literal_repr(PyObject* self) { return slash_repr(tk::instance_of<PyPSLiteral>(self)->value().name); }
py::object keyword_repr(PyObject* self) { return slash_repr(tk::instance_of<PyPSKeyword>(self)->value().name); }

// One table per class: name bytes to the live object handed out for that
// name. The table holds no reference: an object's destructor removes its own
// entry, so entries live exactly as long as their objects. The mutex is held
// only around table work that runs no Python code and never waits for the
// interpreter lock (every caller holds that lock), so it cannot deadlock
// with a thread that holds the mutex and needs the interpreter.
template <class T>
struct NameTable {
    std::mutex mutex;
    std::unordered_map<std::string, PyObject*> objects;
};

template <class T>
NameTable<T>& name_table() {
    // Never destroyed: objects may be freed during interpreter exit, after
    // static destructors would have run.
    static auto* table = new NameTable<T>();
    return *table;
}

template <class T>
T& value_of(PyObject* obj) {
    return reinterpret_cast<tk::Instance<T>*>(obj)->value();
}

// The live object of the table for `name`, with a new reference, or null.
// An entry whose object is already being freed (no references left, its
// destructor not yet run) counts as absent.
template <class T>
PyObject* find_live(NameTable<T>& table, const std::string& name) {
    auto it = table.objects.find(name);
    if (it == table.objects.end() || Py_REFCNT(it->second) == 0) return nullptr;
    Py_INCREF(it->second);
    return it->second;
}

template <class T>
py::object intern(std::string name) {
    NameTable<T>& table = name_table<T>();
    {
        std::lock_guard lock(table.mutex);
        if (PyObject* found = find_live(table, name)) return py::steal(found);
    }
    // Made outside the lock: allocating can run Python code (a collection
    // freeing other names, finalizers letting other threads in).
    py::object made = tk::make_instance(T{name});
    std::lock_guard lock(table.mutex);
    // Another thread may have interned the name meanwhile; the first one
    // stays, and ours is dropped (outside the lock, after this returns).
    if (PyObject* found = find_live(table, name)) return py::steal(found);
    table.objects.insert_or_assign(std::move(name), made.ptr());
    value_of<T>(made.ptr()).interned = true;
    return made;
}

// Called by an interned object's destructor: drops the entry when it still
// names this object (a dying entry may already have been replaced).
template <class T>
void forget(const T& value) {
    NameTable<T>& table = name_table<T>();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(value.name);
    if (it == table.objects.end() || &value_of<T>(it->second) != &value) return;
    table.objects.erase(it);
    // Give back the bucket array once most of it stands empty (a burst of
    // names read and dropped), amortised over the erasures that emptied it.
    if (table.objects.bucket_count() > kMinNameBuckets && table.objects.size() < table.objects.bucket_count() / 8)
        table.objects.rehash(0);
}

}  // namespace

PyPSLiteral::~PyPSLiteral() {
    if (interned) forget(*this);
}

PyPSKeyword::~PyPSKeyword() {
    if (interned) forget(*this);
}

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
