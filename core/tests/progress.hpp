// Timing and waiting in tests without a wall clock, which measures the load
// of the machine rather than the code: what a step costs is the CPU time of
// the thread that ran it, and a wait for other threads gives up only once
// they make no progress (the hang rule of python/tests/fixtures/limited.py:
// the process's CPU time, the waiting thread's left out, gains less than
// 0.1 s over 30 s).
#pragma once

#include <time.h>

#include <chrono>
#include <thread>

namespace tessera::testing {

inline double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU seconds the running thread has used.
inline double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// Waits until `done` holds; false once the process's other threads have
// stopped making progress without it.
template <class Pred>
bool wait_progressing(Pred&& done) {
    using namespace std::chrono_literals;
    auto others = [] { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - thread_cpu_seconds(); };
    double last = others(), gained = 0.0;
    auto since = std::chrono::steady_clock::now();
    while (!done()) {
        std::this_thread::sleep_for(1ms);
        const double now = others();
        gained += now - last;
        last = now;
        if (gained >= 0.1) {
            gained = 0.0;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since >= 30s) {
            return false;
        }
    }
    return true;
}

}  // namespace tessera::testing
