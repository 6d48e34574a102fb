// Timing and waiting in tests without a wall clock, which measures the load
// of the machine rather than the code: what a step costs is the CPU time of
// the thread that ran it, and a wait for other threads, or for a child
// process, gives up only once they make no progress (the hang rule of
// python/tests/fixtures/limited.py: their CPU time, the waiting thread's
// left out, gains less than 0.1 s over 30 s).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace tessera::test_support {

inline double cpu_seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU seconds the running thread has used.
inline double thread_cpu_seconds() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }

// The hang rule over CPU seconds read one look at a time: hung once less
// than 0.1 s was gained over 30 s.
class Progress {
public:
    template <class Read>
    explicit Progress(Read read) : read_(read), last_(read()), since_(std::chrono::steady_clock::now()) {}
    bool hung() {
        using namespace std::chrono_literals;
        const double now = read_();
        gained_ += now - last_;
        last_ = now;
        if (gained_ >= 0.1) {
            gained_ = 0.0;
            since_ = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - since_ >= 30s;
    }

private:
    std::function<double()> read_;
    double last_;
    double gained_ = 0.0;
    std::chrono::steady_clock::time_point since_;
};

// The CPU seconds of the process's threads but the calling one.
inline double others_cpu_seconds() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - thread_cpu_seconds(); }

// Waits until `done` holds; false once the process's other threads have
// stopped making progress without it.
template <class Pred>
bool wait_progressing(Pred&& done) {
    using namespace std::chrono_literals;
    Progress progress(others_cpu_seconds);
    while (!done()) {
        std::this_thread::sleep_for(1ms);
        if (progress.hung()) return false;
    }
    return true;
}

// The same for a wait on a condition variable under `lock`: the waiting
// thread sleeps on it between looks, using no CPU time of its own.
template <class Pred>
bool wait_progressing(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred&& done) {
    using namespace std::chrono_literals;
    Progress progress(others_cpu_seconds);
    while (!cv.wait_for(lock, 100ms, done)) {
        if (progress.hung()) return false;
    }
    return true;
}

// The CPU seconds of process `pid` (its threads and the children it has
// reaped), from /proc; -1 once it cannot be read.
inline double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return -1.0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    double ticks = 0.0;
    // state, ppid, ..., utime, stime, cutime, cstime: fields 3, 4, ..., 14-17.
    for (int k = 3; k <= 17 && fields >> field; ++k) {
        if (k >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits for child process `pid` to end: its wait status, or nothing once it
// makes no progress (it is then killed).
inline std::optional<int> wait_child_progressing(pid_t pid) {
    using namespace std::chrono_literals;
    Progress progress([pid] { return process_cpu_seconds(pid); });
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        if (progress.hung()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(10ms);
    }
}

}  // namespace tessera::test_support
