// Interpreter-lock helpers. Core work runs with the lock released; Python
// objects are touched only with it held.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "tessera/thread_store.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::tk {

// Whether this thread holds the interpreter lock through the module: a call
// from Python (CallGuard) and AcquireGil set it, ReleaseGil clears it, each
// for its scope. A thread the module knows nothing of (a core worker, a
// stream's pump) holds nothing. CPython's own answer, PyGILState_Check,
// decides nothing: once a sub-interpreter has existed it says yes on every
// thread.
namespace detail {
TESSERA_THREAD_LOCAL inline bool t_gil_held = false;
}
inline bool gil_held() { return detail::t_gil_held; }

// Sets the flag above for a scope and puts the old value back after.
class GilHeldFlag {
public:
    explicit GilHeldFlag(bool held) : saved_(detail::t_gil_held) { detail::t_gil_held = held; }
    ~GilHeldFlag() { detail::t_gil_held = saved_; }
    GilHeldFlag(const GilHeldFlag&) = delete;
    GilHeldFlag& operator=(const GilHeldFlag&) = delete;

private:
    bool saved_;
};

// The interpreter's exit. Once the interpreter has begun to tear itself
// down, a thread that waits for its lock is ended by a forced unwind. That
// unwind aborts the process when it meets a noexcept frame, and the
// destructors it runs on the way touch Python objects without the lock. So
// the module's exit hook closes this gate: from then on, a thread other than
// the exiting one never takes the lock again and never enters the module
// again, but sleeps until the process ends (nobody can use its results),
// and the hook waits until every other thread has left the module's calls
// or sleeps.
namespace exit_gate {
// Called by the exit hook with the lock released. close() shuts the gate;
// drain() then waits, for at most `seconds`, until no other thread is inside
// a module call or on its way to the lock.
void close();
void drain(double seconds);
// Whether this thread may take the lock; when true, it counts as on its way
// until leave(). False only after close(), on another thread.
bool enter();
void leave();
// Sleeps forever, the lock not held: for a thread that may not go on.
[[noreturn]] void park();
// In a forked child, with only the forking thread alive and the gate made
// afresh (open): it counts this thread's calls.
void reset_after_fork();
// The module calls in progress on this thread: more than one when a call
// was made inside another (from a callback or a signal handler).
std::size_t calls_on_this_thread();

// Held by every call from Python into the module, for its duration (the
// lock is held meanwhile). Entered after close() on another thread, it lets
// the lock go and parks.
class CallGuard {
public:
    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

private:
    GilHeldFlag held_{true};
};
}  // namespace exit_gate

// Takes the interpreter lock back with what PyEval_SaveThread gave, unless
// the interpreter is exiting (the thread then parks for good).
inline void restore_thread(PyThreadState* state) {
    if (!exit_gate::enter()) exit_gate::park();
    PyEval_RestoreThread(state);
    exit_gate::leave();
}

// Releases the interpreter lock for its scope (the calling thread must hold it).
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { restore_thread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
    GilHeldFlag held_{false};  // set back once the lock is taken back
};

// Takes the interpreter lock for its scope, unless this thread holds it
// through the module already (and so cannot be parked with the lock in
// hand); any other thread, the module's own threads among them, takes it
// with PyGILState_Ensure. Unless `may_skip`, a thread that may no longer take
// it (the interpreter exits) sleeps for good; with it, nothing is taken and
// held() is false, for work that can simply be skipped.
class AcquireGil {
public:
    explicit AcquireGil(bool may_skip = false) {
        if (gil_held()) {
            held_ = true;
            return;
        }
        if (!exit_gate::enter()) {
            if (may_skip) return;
            exit_gate::park();
        }
        state_ = PyGILState_Ensure();
        held_ = true;
        flag_.emplace(true);
        exit_gate::leave();
    }
    ~AcquireGil() {
        if (!flag_) return;
        flag_.reset();
        PyGILState_Release(state_);
    }
    AcquireGil(const AcquireGil&) = delete;
    AcquireGil& operator=(const AcquireGil&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
    PyGILState_STATE state_{};
    std::optional<GilHeldFlag> flag_;  // set while this object holds the lock
};

// AcquireGil that skips (see there) once the interpreter exits.
class AcquireGilUnlessExiting : public AcquireGil {
public:
    AcquireGilUnlessExiting() : AcquireGil(true) {}
};

// Runs `fn` with the lock released and returns its result; exceptions pass
// through after the lock is taken back.
template <class F>
decltype(auto) without_gil(F&& fn) {
    ReleaseGil released;
    return std::forward<F>(fn)();
}

// The interpreter lock as the core's waits see it (meter::HostLock): a thread
// that waits for another thread's work lets go of the lock it holds through
// the module, and takes it back after (through the exit gate, as ReleaseGil
// does). release_for_wait gives null when the thread holds none.
void* release_for_wait();
void retake_after_wait(void* state);

// Locks `m` from a thread that holds the interpreter lock without ever
// blocking while holding it: if the mutex is busy, the interpreter lock is let
// go for the wait, so a holder that needs the interpreter cannot deadlock us.
template <class Mutex>
std::unique_lock<Mutex> lock_with_gil_released(Mutex& m) {
    std::unique_lock<Mutex> lock(m, std::try_to_lock);
    if (!lock.owns_lock()) {
        PyThreadState* state = PyEval_SaveThread();
        lock.lock();
        if (!exit_gate::enter()) {
            // A parked thread must not keep the mutex from the exiting one.
            lock.unlock();
            exit_gate::park();
        }
        PyEval_RestoreThread(state);
        exit_gate::leave();
    }
    return lock;
}

}  // namespace tessera::py::tk
