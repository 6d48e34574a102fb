#include "stream_threads.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "families.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/api/threads.hpp"
#include "tessera/thread_store.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py::stream_threads {

namespace {

// How long the exit hook waits for other threads to leave the module's calls
// once the streams are stopped: they finish at most the core step in
// progress. Only a thread stuck in a callback of its own waits longer; the
// exit then goes on without it.
constexpr double kExitDrainSeconds = 10.0;

// How many threads of stopping owners may still run when another owner
// starts its thread: a program that makes and drops streams faster than
// their threads end would otherwise pile them up, and run out of threads or
// address space. Past it, an owner's body waits for the thread of one of
// them (see start).
constexpr std::size_t kStoppingThreads = 4;

// A thread's place in the registry, shared with the thread itself; changed
// under the registry's mutex.
struct Slot {
    std::weak_ptr<Stoppable> owner;  // whom its body serves now
    bool finished = false;           // it is about to end
};

struct Entry {
    std::thread thread;
    std::shared_ptr<Slot> slot;
};

// An owner's body waiting for a thread. Its body holds nothing that the
// owner does not (a document, say): an entry whose owner is gone is mere
// bytes, dropped under the mutex.
struct Later {
    std::weak_ptr<Stoppable> owner;
    std::function<void()> body;
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> threads;
    std::deque<Later> later;  // in the order they came
};

// Never destroyed: threads are joined by the exit hook, before statics go. A
// forked child starts with none: the inherited pumps are not there.
api::ForkLocal<Registry> g_registry;

Registry& registry() { return *g_registry; }

std::atomic<bool> g_exiting{false};

void refuse_if_exiting() {
    if (g_exiting.load()) tk::throw_runtime_error("the interpreter is shutting down");
}

// The threads still running for owners that are gone or stopping (mutex
// held).
std::size_t stopping_threads(const Registry& r) {
    return static_cast<std::size_t>(std::count_if(r.threads.begin(), r.threads.end(), [](const Entry& e) {
        if (e.slot->finished) return false;
        std::shared_ptr<Stoppable> owner = e.slot->owner.lock();
        return !owner || owner->stopping();
    }));
}

// Takes one thread whose body has returned, other than `self`'s, out of the
// registry (its mutex held); none when there is none.
std::thread take_finished(Registry& r, const Slot* self) {
    auto it = std::find_if(r.threads.begin(), r.threads.end(),
                           [&](const Entry& e) { return e.slot->finished && e.slot.get() != self; });
    if (it == r.threads.end()) return {};
    std::thread t = std::move(it->thread);
    r.threads.erase(it);
    return t;
}

void run(Registry& r, const std::shared_ptr<Slot>& slot, std::function<void()> body);

// Starts a thread running `body` for `owner` (mutex held, so that the
// thread's entry is there before its body can return). std::system_error
// when the system refuses it, std::bad_alloc without memory for its entry;
// nothing is started then.
void launch(Registry& r, std::weak_ptr<Stoppable> owner, std::function<void()> body) {
    auto slot = std::make_shared<Slot>();
    slot->owner = std::move(owner);
    if (r.threads.size() == r.threads.capacity()) r.threads.reserve(std::max<std::size_t>(8, 2 * r.threads.size()));
    std::thread thread =
        api::start_thread([&r, slot, body = std::move(body)]() mutable { run(r, slot, std::move(body)); });
    r.threads.push_back({std::move(thread), std::move(slot)});
}

// After a thread's body has returned: the next body for it, or none when it
// is to end. It serves the first owner waiting for a thread, and starts
// threads for the others while the threads of stopping owners leave room (a
// start that fails is tried again when the next thread ends). Owners gone
// meanwhile are forgotten. A thread that ends first joins the threads that
// ended before it, and only then counts as ended itself, so that no two
// join each other: the last to end is joined by the next, or by the exit
// hook, never by a caller of start(). Nothing here may throw: it runs at the
// end of a thread's function.
std::function<void()> next_body(Registry& r, Slot& self) noexcept {
    std::function<void()> next;
    std::unique_lock lock(r.mutex);
    while (!g_exiting.load() && !r.later.empty()) {
        Later& first = r.later.front();
        if (first.owner.expired()) {
            r.later.pop_front();
            continue;
        }
        if (!next) {
            self.owner = std::move(first.owner);
            next = std::move(first.body);
        } else if (stopping_threads(r) > kStoppingThreads) {
            break;
        } else {
            try {
                launch(r, first.owner, first.body);
            } catch (...) {
                break;
            }
        }
        r.later.pop_front();
    }
    if (next) return next;
    for (;;) {
        std::thread done = take_finished(r, &self);
        if (!done.joinable()) break;
        lock.unlock();
        api::join_or_forget(done);
        lock.lock();
    }
    self.finished = true;
    return next;
}

void run(Registry& r, const std::shared_ptr<Slot>& slot, std::function<void()> body) {
    while (body) {
        {
            // Each body with a store of its own.
            const thread_store::Scope store;
            body();
        }
        body = nullptr;  // what it holds goes before the next one comes
        body = next_body(r, *slot);
    }
}

// The exit hook: stops every stream and pump and joins their
// threads; from then on no other thread takes the interpreter lock again.
PyObject* shutdown_streams(PyObject*, PyObject*) noexcept {
    try {
        g_exiting.store(true);
        std::vector<std::thread> threads;
        std::deque<Later> later;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            for (Entry& e : r.threads) {
                if (std::shared_ptr<Stoppable> owner = e.slot->owner.lock()) owner->request_stop();
                threads.push_back(std::move(e.thread));
            }
            r.threads.clear();
            later.swap(r.later);
        }
        // The owners still waiting for a thread never get one.
        for (Later& l : later)
            if (std::shared_ptr<Stoppable> owner = l.owner.lock()) owner->request_stop();
        later.clear();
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
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Past the stopping owners' room, a thread of theirs takes it when it
    // ends (see next_body). The owners gone meanwhile are forgotten first,
    // so that the queue holds no more than the owners still waiting, however
    // many are made and dropped before a thread ends.
    if (stopping_threads(r) > kStoppingThreads) {
        std::erase_if(r.later, [](const Later& l) { return l.owner.expired(); });
        r.later.push_back({std::move(owner), std::move(body)});
        return;
    }
    launch(r, std::move(owner), std::move(body));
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
