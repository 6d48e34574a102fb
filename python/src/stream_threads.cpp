#include "stream_threads.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "families.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/api/threads.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py::stream_threads {

namespace {

// How long the exit hook waits for other threads to leave the module's calls
// once the streams are stopped: they finish at most the core step in
// progress. Only a thread stuck in a callback of its own waits longer; the
// exit then goes on without it.
constexpr double kExitDrainSeconds = 10.0;

// How many threads of stopping owners may still run when another starts: a
// program that makes and drops streams faster than their threads end would
// otherwise pile them up, and run out of threads or address space.
constexpr std::size_t kStoppingThreads = 4;

struct Entry {
    std::thread thread;
    std::shared_ptr<bool> finished;  // under the registry's mutex
    std::weak_ptr<Stoppable> owner;
};

struct Registry {
    std::mutex mutex;
    std::condition_variable ended;  // a thread has finished its body
    std::vector<Entry> threads;
};

// Never destroyed: threads are joined by the exit hook, before statics go. A
// forked child starts with none: the inherited pumps are not there.
api::ForkLocal<Registry> g_registry;

Registry& registry() { return *g_registry; }

std::atomic<bool> g_exiting{false};

void refuse_if_exiting() {
    if (g_exiting.load()) tk::throw_runtime_error("the interpreter is shutting down");
}

// Takes the finished threads out of the registry (its mutex held).
std::vector<std::thread> take_finished(Registry& r) {
    std::vector<std::thread> done;
    std::erase_if(r.threads, [&](Entry& e) {
        if (!*e.finished) return false;
        done.push_back(std::move(e.thread));
        return true;
    });
    return done;
}

// The threads still running for owners that are gone or stopping (mutex
// held).
std::size_t stopping_threads(const Registry& r) {
    return static_cast<std::size_t>(std::count_if(r.threads.begin(), r.threads.end(), [](const Entry& e) {
        std::shared_ptr<Stoppable> owner = e.owner.lock();
        return !owner || owner->stopping();
    }));
}

// Joins the threads that have finished, outside the registry's lock (held
// by `lock`, and held again on return): false when none had.
bool join_finished(Registry& r, std::unique_lock<std::mutex>& lock) {
    std::vector<std::thread> done = take_finished(r);
    if (done.empty()) return false;
    lock.unlock();
    for (std::thread& t : done) api::join_or_forget(t);
    lock.lock();
    return true;
}

// make_room() with the interpreter lock released.
void wait_for_room() {
    Registry& r = registry();
    std::unique_lock lock(r.mutex);
    for (;;) {
        refuse_if_exiting();
        if (join_finished(r, lock)) continue;
        if (stopping_threads(r) <= kStoppingThreads) return;
        r.ended.wait(lock);
    }
}

// start() with the interpreter lock released.
void launch(std::weak_ptr<Stoppable> owner, std::function<void()> body) {
    Registry& r = registry();
    auto task = std::make_shared<std::function<void()>>(std::move(body));
    auto finished = std::make_shared<bool>(false);
    std::unique_lock lock(r.mutex);
    for (;;) {
        refuse_if_exiting();
        if (join_finished(r, lock)) continue;
        const std::size_t stopping = stopping_threads(r);
        if (stopping <= kStoppingThreads) {
            try {
                std::thread thread = api::start_thread([task, finished, &r] {
                    (*task)();
                    {
                        std::lock_guard done(r.mutex);
                        *finished = true;
                    }
                    r.ended.notify_all();
                });
                r.threads.push_back({std::move(thread), std::move(finished), std::move(owner)});
                return;
            } catch (const std::system_error&) {
                // Out of threads: those about to end make room.
                if (stopping == 0) throw;
            }
        }
        r.ended.wait(lock);
    }
}

// The exit hook: stops every stream and pump and joins their
// threads; from then on no other thread takes the interpreter lock again.
PyObject* shutdown_streams(PyObject*, PyObject*) noexcept {
    try {
        g_exiting.store(true);
        std::vector<std::thread> threads;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            for (Entry& e : r.threads) {
                if (std::shared_ptr<Stoppable> owner = e.owner.lock()) owner->request_stop();
                threads.push_back(std::move(e.thread));
            }
            r.threads.clear();
        }
        // The lock is let go by hand: this thread takes it back through the
        // closed gate, which only it may pass. Closed first, so that threads
        // whose calls the shutdown cuts short sleep instead of raising.
        struct Released {
            PyThreadState* state = PyEval_SaveThread();
            tk::GilHeldFlag not_held{false};
            ~Released() { PyEval_RestoreThread(state); }
        } released;
        tk::exit_gate::close();
        api::shutdown_all_streams();
        for (std::thread& t : threads) api::join_or_forget(t);
        tk::exit_gate::drain(kExitDrainSeconds);
    } catch (...) {
        tk::set_python_error_from_current_exception();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef kShutdownDef{"_tessera_shutdown_streams", &shutdown_streams, METH_NOARGS, nullptr};

// The child handler of fork, with only the forking thread alive (after the
// registry was started afresh): the child starts with an open exit gate.
void after_fork_in_child() {
    g_exiting.store(false);
    tk::exit_gate::reset_after_fork();
}

}  // namespace

void start(std::weak_ptr<Stoppable> owner, std::function<void()> body) {
    refuse_if_exiting();
    // Released first: the threads waited for may need the lock to end.
    tk::without_gil([&] { launch(std::move(owner), std::move(body)); });
}

void make_room() {
    refuse_if_exiting();
    tk::without_gil([] { wait_for_room(); });
}

bool exiting() { return g_exiting.load(); }

}  // namespace tessera::py::stream_threads

namespace tessera::py {

void register_fork_handlers() {
    // Once, from the module's init (under the interpreter lock).
    static bool added = false;
    if (added) return;
    api::install_fork_handler();
    api::add_fork_hooks({.child = &stream_threads::after_fork_in_child});
    added = true;
}

void register_stream_shutdown() {
    // Before the interpreter tears anything down, every stream thread is
    // stopped and joined: core workers, and the pumps that would take the
    // interpreter lock.
    py::object atexit = tk::steal_checked(PyImport_ImportModule("atexit"));
    py::object fn = tk::steal_checked(PyCFunction_New(&stream_threads::kShutdownDef, nullptr));
    py::object r = tk::steal_checked(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
}

}  // namespace tessera::py
