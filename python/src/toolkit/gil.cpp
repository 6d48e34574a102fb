#include "toolkit/gil.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "tessera/api/fork.hpp"

namespace tessera::py::tk::exit_gate {

namespace {

// The counters are atomics so that a call pays no lock while the gate is
// open. Each side writes first and reads the other's after (sequentially
// consistent): a thread that finds the gate open is counted before the
// exit hook reads the counts.
struct Gate {
    std::atomic<bool> closed{false};
    std::thread::id exiting_thread;  // written before `closed`
    std::atomic<std::size_t> passing{0};  // threads between enter() and leave()
    std::atomic<std::size_t> calls{0};    // module calls in progress, all threads
    std::mutex mutex;                     // for the exit hook's wait only
    std::condition_variable changed;
};

// Never destroyed: parked threads outlive every destructor. A forked child
// starts with a fresh one (the old one's mutex may have been held by a
// thread that is not there).
api::ForkLocal<Gate> g_gate;

Gate& gate() { return *g_gate; }

// Module calls in progress on this thread (calls nest through callbacks).
TESSERA_THREAD_LOCAL std::size_t t_calls = 0;

bool refused(const Gate& g) { return g.closed.load() && g.exiting_thread != std::this_thread::get_id(); }

void notify_if_closed(Gate& g) {
    if (!g.closed.load()) return;
    { std::lock_guard lock(g.mutex); }
    g.changed.notify_all();
}

}  // namespace

std::size_t calls_on_this_thread() { return t_calls; }

void reset_after_fork() {
    // The parent's other threads, and their calls in progress, are not in
    // the child. The forking thread's own calls still count.
    gate().calls.store(t_calls);
}

void close() {
    Gate& g = gate();
    if (g.closed.load()) return;
    g.exiting_thread = std::this_thread::get_id();
    g.closed.store(true);
}

void drain(double seconds) {
    Gate& g = gate();
    std::unique_lock lock(g.mutex);
    // A thread blocked for good inside a callback must not hang the exit.
    g.changed.wait_for(lock, std::chrono::duration<double>(seconds),
                       [&] { return g.passing.load() == 0 && g.calls.load() == t_calls; });
}

bool enter() {
    Gate& g = gate();
    g.passing.fetch_add(1);
    if (refused(g)) {
        g.passing.fetch_sub(1);
        notify_if_closed(g);
        return false;
    }
    return true;
}

void leave() {
    Gate& g = gate();
    g.passing.fetch_sub(1);
    notify_if_closed(g);
}

void park() {
    Gate& g = gate();
    // This thread's calls will never return: they no longer count.
    g.calls.fetch_sub(t_calls);
    t_calls = 0;
    notify_if_closed(g);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

CallGuard::CallGuard() {
    Gate& g = gate();
    g.calls.fetch_add(1);
    ++t_calls;
    if (!refused(g)) return;
    PyEval_SaveThread();
    park();
}

CallGuard::~CallGuard() {
    Gate& g = gate();
    g.calls.fetch_sub(1);
    --t_calls;
    notify_if_closed(g);
}

}  // namespace tessera::py::tk::exit_gate

namespace tessera::py::tk {

void* release_for_wait() {
    if (!gil_held()) return nullptr;
    PyThreadState* state = PyEval_SaveThread();
    detail::t_gil_held = false;
    return state;
}

void retake_after_wait(void* state) {
    restore_thread(static_cast<PyThreadState*>(state));
    detail::t_gil_held = true;
}

}  // namespace tessera::py::tk
