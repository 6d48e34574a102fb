// A Python value built on first access and then kept, for read-only
// attributes that convert once (a page's attrs, a CMap's code2cid): the same
// object at every later access.
#pragma once

#include <mutex>
#include <utility>

#include "toolkit/py.hpp"

namespace tessera::py::tk {

// Filling the slot does not change what its owner stands for, so a getter
// holds its owner shared and lets the slot guard itself. The mutex guards
// only the kept value, never the build: a build runs Python code (companion
// classes, collection callbacks) that may let other threads in or read other
// slots, and holding a lock across it could deadlock two threads that read
// two slots in opposite orders. Two threads may therefore build at once; the
// value stored first is kept, and every caller returns that one.
class CachedObject {
public:
    CachedObject() = default;
    // Moved only while its owner is being made, before any thread can see it.
    CachedObject(CachedObject&& other) noexcept : value_(std::move(other.value_)) {}
    CachedObject& operator=(CachedObject&&) = delete;

    // The kept value, or what `build` returns, kept from now on. An error of
    // `build` passes through and keeps nothing: the next access tries again.
    // Const: keeping a value changes nothing its owner stands for.
    template <class Build>
    py::object get_or_build(Build&& build) const {
        if (py::object kept = get()) return kept;
        py::object built = std::forward<Build>(build)();
        std::lock_guard<std::mutex> lock(mutex_);
        if (!value_.is_valid()) value_ = std::move(built);
        return value_;
    }

    // The kept value, or an invalid handle.
    py::object get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return value_;
    }

    // For the owner's cycle collection, which runs with the interpreter lock
    // held and only on objects no thread is using.
    int traverse(visitproc visit, void* arg) const {
        Py_VISIT(value_.ptr());
        return 0;
    }
    void clear() { value_.reset(); }

private:
    mutable std::mutex mutex_;
    mutable py::object value_;
};

}  // namespace tessera::py::tk
