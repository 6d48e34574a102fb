// Python classes over C++ values.
//
// A class is a C++ type T stored inline in the Python object, next to a borrow
// flag. A T that holds Python objects gives `int traverse(visitproc, void*)`
// and `void clear()`, and the class then takes part in cycle collection. Its type object is made once per process, on
// first use, by `type_object<T>()`, which calls `T::build_type()`; that function describes the class with a
// ClassBuilder. Methods take the object for shared or exclusive use explicitly (`shared<T>(self)`,
// `exclusive<T>(self)`), so each binding states which it needs.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "toolkit/py.hpp"

#include <structmember.h>

#include "toolkit/args.hpp"
#include "toolkit/borrow.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::tk {

template <class T>
struct Instance {
    PyObject_HEAD BorrowFlag borrow;
    bool constructed;
    PyObject* dict;  // instance attributes, for classes that have them
    alignas(T) unsigned char storage[sizeof(T)];

    T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

// The module whose classes are being made ("_tessera" unless a test module
// says otherwise); set before the first class is created.
const char* class_module_name();
void set_class_module_name(const char* name);

template <class T>
PyTypeObject* type_object() {
    static PyTypeObject* type = T::build_type();
    return type;
}

template <class T>
Instance<T>* instance_of(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (!inst->constructed) throw_runtime_error(std::string(Py_TYPE(self)->tp_name) + " object is not initialized");
    return inst;
}

// The C++ value of `obj` when it is an instance of T's class (or a subclass).
template <class T>
T* try_cast(py::handle obj) {
    if (!PyObject_TypeCheck(obj.ptr(), type_object<T>())) return nullptr;
    auto* inst = reinterpret_cast<Instance<T>*>(obj.ptr());
    return inst->constructed ? &inst->value() : nullptr;
}

// Scoped shared or exclusive access to the value of `self`.
template <class T>
class SharedRef {
public:
    explicit SharedRef(PyObject* self) : inst_(instance_of<T>(self)), borrow_(inst_->borrow) {}
    const T& operator*() const { return inst_->value(); }
    const T* operator->() const { return &inst_->value(); }

private:
    Instance<T>* inst_;
    SharedBorrow borrow_;
};

template <class T>
class ExclusiveRef {
public:
    explicit ExclusiveRef(PyObject* self) : inst_(instance_of<T>(self)), borrow_(inst_->borrow) {}
    T& operator*() const { return inst_->value(); }
    T* operator->() const { return &inst_->value(); }

private:
    Instance<T>* inst_;
    ExclusiveBorrow borrow_;
};

template <class T>
SharedRef<T> shared(PyObject* self) {
    return SharedRef<T>(self);
}
template <class T>
ExclusiveRef<T> exclusive(PyObject* self) {
    return ExclusiveRef<T>(self);
}

// Makes a new Python object of T's class holding `value`.
template <class T>
py::object make_instance(T value) {
    PyTypeObject* type = type_object<T>();
    py::object self = steal_checked(type->tp_alloc(type, 0));
    auto* inst = reinterpret_cast<Instance<T>*>(self.ptr());
    new (inst->storage) T(std::move(value));
    inst->constructed = true;
    return self;
}

// ---------------------------------------------------------------- descriptors

template <class T>
struct Constructor {
    Signature sig;  // sig.name is the class name
    T (*impl)(const Args&);
};

using MethodImpl = py::object (*)(PyObject* self, const Args&);

enum class MethodKind { Instance, Class, Static };

struct Method {
    Signature sig;  // sig.owner names the class, for messages
    const char* description;
    MethodImpl impl;  // for class methods `self` is the class
    MethodKind kind = MethodKind::Instance;
};

using Getter = py::object (*)(PyObject* self);
using Setter = void (*)(PyObject* self, py::handle value);

struct ClassOptions {
    bool subclassable = false;  // Python classes may derive from it
    bool has_dict = false;      // instances take arbitrary attributes
};

// ---------------------------------------------------------------- trampolines

namespace detail {

template <class T>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if (PyType_IS_GC(type)) PyObject_GC_UnTrack(self);
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (inst->constructed) {
        inst->constructed = false;
        inst->value().~T();
    }
    Py_CLEAR(inst->dict);
    type->tp_free(self);
    Py_DECREF(type);
}

template <class T>
constexpr bool has_gc_members = requires(T& t, visitproc visit, void* arg) {
    { t.traverse(visit, arg) } -> std::same_as<int>;
    t.clear();
};

template <class T>
int traverse_dict(PyObject* self, visitproc visit, void* arg) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    Py_VISIT(inst->dict);
    Py_VISIT(Py_TYPE(self));
    if constexpr (has_gc_members<T>) {
        if (inst->constructed)
            if (int r = inst->value().traverse(visit, arg)) return r;
    }
    return 0;
}

// Runs a value's clear() for the collector. No exception may leave a
// tp_clear slot (the collector's caller could not take it): what clear()
// raises is reported as unraisable, and an error already set is kept.
template <class T>
void clear_members(PyObject* self, T& value) noexcept {
    py::error_scope keep;
    try {
        value.clear();
    } catch (const abi::__forced_unwind&) {
        // The interpreter ending this thread at exit: it sleeps until the
        // process ends (see exit_gate).
        exit_gate::park();
    } catch (...) {
        set_python_error_from_current_exception();
        PyErr_WriteUnraisable(self);
    }
}

template <class T>
int clear_dict(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    Py_CLEAR(inst->dict);
    if constexpr (has_gc_members<T>) {
        if (inst->constructed) clear_members(self, inst->value());
    }
    return 0;
}

template <class T>
int traverse_value(PyObject* self, visitproc visit, void* arg) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    Py_VISIT(Py_TYPE(self));
    if (inst->constructed) return inst->value().traverse(visit, arg);
    return 0;
}

template <class T>
int clear_value(PyObject* self) {
    auto* inst = reinterpret_cast<Instance<T>*>(self);
    if (inst->constructed) clear_members(self, inst->value());
    return 0;
}

template <class T, const Constructor<T>* C>
PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    exit_gate::CallGuard guard;
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    try {
        Args a(C->sig, args, kwargs);
        auto* inst = reinterpret_cast<Instance<T>*>(self);
        new (inst->storage) T(C->impl(a));
        inst->constructed = true;
        return self;
    } catch (...) {
        Py_DECREF(self);
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <const Method* M>
PyObject* method_trampoline(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    exit_gate::CallGuard guard;
    try {
        Args a(M->sig, args, nargs, kwnames);
        return release_result(M->impl(self, a));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <Getter G>
PyObject* getter_trampoline(PyObject* self, void*) noexcept {
    exit_gate::CallGuard guard;
    try {
        return release_result(G(self));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <Setter S>
int setter_trampoline(PyObject* self, PyObject* value, void*) noexcept {
    exit_gate::CallGuard guard;
    if (!value) {
        PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
        return -1;
    }
    try {
        S(self, value);
        return 0;
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

template <py::object (*F)(PyObject*)>
PyObject* unary_trampoline(PyObject* self) noexcept {
    exit_gate::CallGuard guard;
    try {
        return release_result(F(self));
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

// tp_iternext: a null result without an error set ends the iteration.
template <py::object (*F)(PyObject*)>
PyObject* next_trampoline(PyObject* self) noexcept {
    exit_gate::CallGuard guard;
    try {
        return F(self).release().ptr();
    } catch (...) {
        set_python_error_from_current_exception();
        return nullptr;
    }
}

template <Py_ssize_t (*F)(PyObject*)>
Py_ssize_t len_trampoline(PyObject* self) noexcept {
    exit_gate::CallGuard guard;
    try {
        return F(self);
    } catch (...) {
        set_python_error_from_current_exception();
        return -1;
    }
}

}  // namespace detail

// ---------------------------------------------------------------- builder

template <class T>
class ClassBuilder {
public:
    // `doc` is the class description; a constructible class gets its text
    // signature in front of it from the constructor.
    ClassBuilder(const char* name, const char* doc, ClassOptions options = {})
        : name_(name), doc_(doc), options_(options) {}

    template <const Constructor<T>* C>
    ClassBuilder& constructor() {
        doc_text_ = docstring(C->sig, doc_);
        slots_.push_back({Py_tp_new, reinterpret_cast<void*>(&detail::tp_new<T, C>)});
        has_constructor_ = true;
        return *this;
    }

    template <const Method* M>
    ClassBuilder& method() {
        int flags = METH_FASTCALL | METH_KEYWORDS;
        const char* self_param = "$self";
        if (M->kind == MethodKind::Class) flags |= METH_CLASS, self_param = "$cls";
        if (M->kind == MethodKind::Static) flags |= METH_STATIC, self_param = nullptr;
        methods_.push_back({M->sig.name,
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::method_trampoline<M>)),
                            flags, persistent(docstring(M->sig, M->description, self_param))});
        return *this;
    }

    template <Getter G, Setter S = nullptr>
    ClassBuilder& property(const char* name, const char* doc = nullptr) {
        setter set = nullptr;
        if constexpr (S != nullptr) set = &detail::setter_trampoline<S>;
        getsets_.push_back({name, &detail::getter_trampoline<G>, set, doc, nullptr});
        return *this;
    }

    template <py::object (*F)(PyObject*)>
    ClassBuilder& repr() {
        slots_.push_back({Py_tp_repr, reinterpret_cast<void*>(&detail::unary_trampoline<F>)});
        return *this;
    }
    template <py::object (*F)(PyObject*)>
    ClassBuilder& iter() {
        slots_.push_back({Py_tp_iter, reinterpret_cast<void*>(&detail::unary_trampoline<F>)});
        return *this;
    }
    template <py::object (*F)(PyObject*)>
    ClassBuilder& next() {
        slots_.push_back({Py_tp_iternext, reinterpret_cast<void*>(&detail::next_trampoline<F>)});
        return *this;
    }
    template <Py_ssize_t (*F)(PyObject*)>
    ClassBuilder& len() {
        slots_.push_back({Py_sq_length, reinterpret_cast<void*>(&detail::len_trampoline<F>)});
        slots_.push_back({Py_mp_length, reinterpret_cast<void*>(&detail::len_trampoline<F>)});
        return *this;
    }
    // Any other slot, for what the helpers above do not cover.
    ClassBuilder& slot(int id, void* fn) {
        slots_.push_back({id, fn});
        return *this;
    }

    PyTypeObject* build() {
        // The tables below are referenced by the type for its whole life.
        auto* methods = new std::vector<PyMethodDef>(methods_);
        methods->push_back({nullptr, nullptr, 0, nullptr});
        auto* getsets = new std::vector<PyGetSetDef>(getsets_);
        unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
        if (options_.subclassable) flags |= Py_TPFLAGS_BASETYPE;
        if (!has_constructor_) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
        auto* members = new std::vector<PyMemberDef>();
        if (options_.has_dict) {
            flags |= Py_TPFLAGS_HAVE_GC;
            members->push_back({"__dictoffset__", T_PYSSIZET, static_cast<Py_ssize_t>(offsetof(Instance<T>, dict)),
                                READONLY, nullptr});
            getsets->push_back({"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr});
            slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_dict<T>)});
            slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(&detail::clear_dict<T>)});
        }
        // Values that hold Python objects take part in cycle collection.
        if constexpr (detail::has_gc_members<T>) {
            if (!options_.has_dict) {
                flags |= Py_TPFLAGS_HAVE_GC;
                slots_.push_back({Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_value<T>)});
                slots_.push_back({Py_tp_clear, reinterpret_cast<void*>(&detail::clear_value<T>)});
            }
        }
        members->push_back({nullptr, 0, 0, 0, nullptr});
        getsets->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

        const char* doc = has_constructor_ ? persistent(doc_text_) : doc_;
        slots_.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc<T>)});
        slots_.push_back({Py_tp_methods, methods->data()});
        slots_.push_back({Py_tp_getset, getsets->data()});
        slots_.push_back({Py_tp_members, members->data()});
        if (doc) slots_.push_back({Py_tp_doc, const_cast<char*>(doc)});
        slots_.push_back({0, nullptr});

        // Created under "module.Name" so that __module__ names our module
        // (a bare name draws a DeprecationWarning), then tp_name is pointed
        // at the bare class name inside the same buffer, which messages use.
        std::string qualified = std::string(class_module_name()) + "." + name_;
        PyType_Spec type_spec{qualified.c_str(), static_cast<int>(sizeof(Instance<T>)), 0, flags, slots_.data()};
        PyObject* type = PyType_FromSpec(&type_spec);
        if (!type) throw_current();
        auto* tp = reinterpret_cast<PyTypeObject*>(type);
        tp->tp_name += qualified.size() - std::strlen(name_);
        return tp;
    }

private:
    const char* name_;
    const char* doc_;
    ClassOptions options_;
    std::string doc_text_;
    bool has_constructor_ = false;
    std::vector<PyType_Slot> slots_;
    std::vector<PyMethodDef> methods_;
    std::vector<PyGetSetDef> getsets_;
};

}  // namespace tessera::py::tk
