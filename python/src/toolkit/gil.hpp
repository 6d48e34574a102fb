// Interpreter-lock helpers. Core work runs with the lock released; Python
// objects are touched only with it held.
#pragma once

#include <mutex>
#include <type_traits>
#include <utility>

#include "toolkit/py.hpp"

namespace tessera::py::tk {

// Releases the interpreter lock for its scope (the calling thread must hold it).
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { PyEval_RestoreThread(state_); }
    ReleaseGil(const ReleaseGil&) = delete;
    ReleaseGil& operator=(const ReleaseGil&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for its scope from any thread, holding it or not.
class AcquireGil {
public:
    AcquireGil() : state_(PyGILState_Ensure()) {}
    ~AcquireGil() { PyGILState_Release(state_); }
    AcquireGil(const AcquireGil&) = delete;
    AcquireGil& operator=(const AcquireGil&) = delete;

private:
    PyGILState_STATE state_;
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
        ReleaseGil released;
        lock.lock();
    }
    return lock;
}

}  // namespace tessera::py::tk
