// What a thread keeps for itself between calls into the library.
//
// The library is loaded into a host as a shared object. A shared object's
// thread-locals in the default model get their memory from malloc on each
// thread's first use of them, and glibc ends the process when that malloc
// fails; a thread-local with a destructor registers it through calloc, with
// the same end. Both would happen on a thread the library has just started
// while memory is short. So:
// - every thread-local of the library is a plain value or a pointer,
//   constant-initialised, in the initial-exec model (TESSERA_THREAD_LOCAL):
//   its memory comes with the thread, from the static block the thread's
//   start sets up (a failure there is the thread start's own);
// - what needs a destructor (a buffer, a small cache, a key to wipe) lives in
//   the thread's Store, made on first use. A thread the library starts keeps
//   its store on its own stack (Scope) and destroys it when its function
//   returns; another thread (a host's) gets one that its exit destroys.
#pragma once

#include <cstddef>

// A thread-local of the library: see above. The type must be trivially
// destructible and constant-initialised. (musl makes every thread's
// thread-locals with the thread, and refuses the initial-exec model in a
// module loaded later.)
#if defined(__GLIBC__)
#define TESSERA_THREAD_LOCAL [[gnu::tls_model("initial-exec")]] constinit thread_local
#else
#define TESSERA_THREAD_LOCAL constinit thread_local
#endif

namespace tessera::thread_store {

// The kinds of kept object, one slot each. Named here, once, so that every
// copy of the library in a process (a test module beside the module) numbers
// them alike; each slot is used with one type only.
enum class Slot : std::size_t {
    FetchState,    // the objects a thread is fetching (document/)
    ObjectKey,     // the key of the object decrypted last (document/)
    ReplayBuffer,  // a buffer for charging kept things again (meter/)
    SettledKeys,   // the keys a thread found settled (meter/)
    Count
};

// One thread's kept objects, one per slot, each made on first use and
// destroyed with the store (the last made first).
class Store {
public:
    Store() = default;
    ~Store() { clear(); }
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    template <class T, Slot S>
    T& get() {
        Entry& e = entries_[static_cast<std::size_t>(S)];
        if (!e.object) {
            e.object = new T();
            e.destroy = [](void* p) noexcept { delete static_cast<T*>(p); };
            e.made = ++made_;
        }
        return *static_cast<T*>(e.object);
    }
    template <class T, Slot S>
    T* peek() const {
        return static_cast<T*>(entries_[static_cast<std::size_t>(S)].object);
    }
    // Destroys every object, the last made first (and any that a destructor
    // makes meanwhile).
    void clear() noexcept;

private:
    struct Entry {
        void* object = nullptr;
        void (*destroy)(void*) noexcept = nullptr;
        std::size_t made = 0;  // order of making
    };
    Entry entries_[static_cast<std::size_t>(Slot::Count)]{};
    std::size_t made_ = 0;
};

namespace detail {
// The running thread's store, while a Scope (or a host thread's own store)
// is in place.
TESSERA_THREAD_LOCAL inline Store* t_store = nullptr;
// The store of a thread the library did not start, made on its first use
// and destroyed at its exit.
Store& host_thread_store();
}  // namespace detail

// The running thread's object in slot S, made on first use.
template <class T, Slot S>
T& get() {
    Store* s = detail::t_store;
    return (s ? *s : detail::host_thread_store()).get<T, S>();
}

// The running thread's object in slot S when it has one; null otherwise
// (also late in a host thread's exit, once its store is gone).
template <class T, Slot S>
T* peek() {
    Store* s = detail::t_store;
    return s ? s->peek<T, S>() : nullptr;
}

// The store of a thread the library starts, for the whole of the thread's
// function: on that function's stack, its objects destroyed when it returns.
class Scope {
public:
    Scope() : saved_(detail::t_store) { detail::t_store = &store_; }
    ~Scope() {
        store_.clear();
        detail::t_store = saved_;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Store store_;
    Store* saved_;
};

}  // namespace tessera::thread_store
