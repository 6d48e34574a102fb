// Interpreter-lock helpers. Core work runs with the lock released; Python
// objects are touched only with it held.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "toolkit/py.hpp"

namespace tessera::py::tk {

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

// Held by every call from Python into the module, for its duration. Entered
// after close() on another thread, it lets the lock go and parks.
class CallGuard {
public:
    CallGuard();
    ~CallGuard();
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
};
}  // namespace exit_gate

// Releases the interpreter lock for its scope (the calling thread must hold it).
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() {
        if (!exit_gate::enter()) exit_gate::park();
        PyEval_RestoreThread(state_);
        exit_gate::leave();
    }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for its scope from any thread, holding it or not.
class AcquireGil {
public:
    AcquireGil() {
        // A thread that holds the lock already takes nothing (and so cannot
        // be parked with the lock in hand).
        if (PyGILState_Check()) return;
        if (!exit_gate::enter()) exit_gate::park();
        state_ = PyGILState_Ensure();
        taken_ = true;
        exit_gate::leave();
    }
    ~AcquireGil() {
        if (taken_) PyGILState_Release(state_);
    }
    AcquireGil(const AcquireGil&) = delete;
    AcquireGil& operator=(const AcquireGil&) = delete;

private:
    PyGILState_STATE state_{};
    bool taken_ = false;
};

// Takes the interpreter lock for its scope, like AcquireGil, unless the
// interpreter is exiting and this thread may no longer take it: then nothing
// is taken and held() is false, for work that can simply be skipped.
class AcquireGilUnlessExiting {
public:
    AcquireGilUnlessExiting() {
        if (PyGILState_Check()) {
            held_ = true;
            return;
        }
        if (!exit_gate::enter()) return;
        state_ = PyGILState_Ensure();
        held_ = taken_ = true;
        exit_gate::leave();
    }
    ~AcquireGilUnlessExiting() {
        if (taken_) PyGILState_Release(state_);
    }
    AcquireGilUnlessExiting(const AcquireGilUnlessExiting&) = delete;
    AcquireGilUnlessExiting& operator=(const AcquireGilUnlessExiting&) = delete;
    bool held() const { return held_; }

private:
    bool held_ = false;
    bool taken_ = false;
    PyGILState_STATE state_{};
};

// Runs `fn` with the lock released and returns its result; exceptions pass
// through after the lock is taken back.
template <class F>
decltype(auto) without_gil(F&& fn) {
    ReleaseGil released;
    return std::forward<F>(fn)();
}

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
