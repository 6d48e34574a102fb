// The asyncio page stream: extract_pages_async,
// extract_pages_async_from_document and async_runtime_poc.
//
// Each stream has one pump thread that pulls the core page stream's results
// in page order (blocking, without the interpreter lock) into a bounded
// queue. Each __anext__ takes a place in a call-order list of waiters, with
// a future of the loop running in the calling thread. Outcomes (pages, a
// page error, the end) are assigned to waiters in call order, on whatever
// thread holds the interpreter lock; a waiter's future is completed only on
// its own loop's thread, and only as a wake-up (its result is None): the
// awaitable takes its outcome from its waiter when its awaiting resumes. A
// page therefore leaves the stream only when a coroutine receives it. Until
// then it goes back to the front of the stream (in page order) when its
// awaitable is cancelled, dropped or closed, when its future is completed
// by someone else, or when its loop is closed.
//
// Wake-ups: a loop is woken through its call_soon_threadsafe, by the pump
// when it queues a result (or ends) while that loop's waiters need one, and
// by the thread that assigned outcomes to waiters of another loop. The call
// back runs the same dispatch on the woken loop's thread. aclose ends every
// waiter, on every loop, and returns once the pump has dropped the core
// stream, so the stream no longer holds the document (nor the caller's
// buffer it may share).
//
// Threads: the pump takes the interpreter lock only to schedule call backs.
// Pump threads are joined at the interpreter's exit (an atexit hook that
// also stops every core stream), so no stream thread runs Python code or
// touches freed state during shutdown.
//
// Fork: a child forgets the parent's pumps without joining them (a handler
// installed at module init), and a stream it inherited raises at once and
// is left behind when dropped: its mutex and its pump belong to the parent.
//
// The stream's Python-side state is changed only with the interpreter lock
// held, in sections that call no Python code and drop no reference (a
// release can run a finalizer, which can re-enter the stream or let another
// thread in): facts are read from Python before such a section and Python
// is called after it. Two loops in two threads may use one stream at once.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "document.hpp"
#include "extract.hpp"
#include "families.hpp"
#include "layout_items.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/interp/operands.hpp"
#include "tessera/limits.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace {

// How long the exit hook waits for other threads to leave the module's calls
// once pools and streams are stopped: they finish at most the core step in
// progress. Only a thread stuck in a callback of its own waits longer; the
// exit then goes on without it.
constexpr double kExitDrainSeconds = 10.0;

// Results a stream's pump may queue ahead of the awaitables; the pump then
// stops pulling from the core stream, whose own bound then stops its workers.
constexpr std::size_t kAsyncQueueCapacity = 50;

constexpr const char* kPagesPrefix = "Failed to extract pages: ";

// One page's outcome as the pump queues it.
struct AsyncEntry {
    std::optional<layout::LTPage> page;
    std::exception_ptr error;
    std::size_t bytes = 0;  // the page's estimated memory
    std::size_t seq = 0;    // its position in the stream's page order
};

// A loop to call back when the pump queues a result or ends, and whether a
// call back is on its way to it.
struct LoopWake {
    PyObject* loop;  // owned
    bool scheduled;
};

// What the pump thread and the Python object share. The Python references
// here are changed and released only with the interpreter lock held.
struct AsyncCore {
    // The fork generation the stream was made in (see api/fork.hpp).
    const std::uint64_t generation = api::fork_generation();
    bool inherited() const { return generation != api::fork_generation(); }
    std::mutex mutex;
    std::condition_variable space;  // the pump waits here for room
    std::deque<AsyncEntry> ready;
    std::size_t ready_bytes = 0;
    // The pump is done and has dropped the core stream: nothing more will
    // be queued, and the stream holds no document any more.
    bool ended = false;
    std::atomic<bool> cancel{false};
    // The core stream's control, to stop its workers at once on aclose.
    std::weak_ptr<api::StreamControl> control;
    // The call back (bound to the Python object) and the loops to call
    // back; empty when no waiter needs the pump.
    PyObject* wake_fn = nullptr;
    std::vector<LoopWake> loops;

    void request_cancel() {
        {
            std::lock_guard lock(mutex);
            cancel.store(true, std::memory_order_relaxed);
        }
        space.notify_all();
        if (std::shared_ptr<api::StreamControl> c = control.lock()) c->cancel();
    }
};

// The pump threads of the process, joined when they have finished (at the
// next stream's start) or at the interpreter's exit.
struct PumpRegistry {
    struct Pump {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::mutex mutex;
    std::vector<Pump> pumps;
    std::vector<std::weak_ptr<AsyncCore>> cores;
};

PumpRegistry*& pump_registry_slot() {
    // Never destroyed: pumps are joined by the exit hook, before statics go.
    static PumpRegistry* r = new PumpRegistry;
    return r;
}

PumpRegistry& pump_registry() { return *pump_registry_slot(); }

// Set by the exit hook: from then on no pump takes the interpreter lock.
std::atomic<bool> g_exiting{false};

// The child handler of fork, with only the forking thread alive. The
// parent's pump threads are not here: their registry (with its joinable
// std::thread objects and a mutex one of them may have held) is left behind
// unjoined, and the child starts with an empty one and an open exit gate.
void after_fork_in_child() {
    pump_registry_slot() = new PumpRegistry;
    g_exiting.store(false);
    tk::exit_gate::reset_after_fork();
}

[[noreturn]] void throw_inherited() { tk::throw_runtime_error(api::kInheritedStreamMessage); }

// Asks `loop` to run `fn` on its own thread (lock held). False when the loop
// refuses (it is closed): its waiters are given up by the next dispatch.
bool schedule_on(PyObject* loop, PyObject* fn) {
    PyObject* r = PyObject_CallMethod(loop, "call_soon_threadsafe", "O", fn);
    if (r) {
        Py_DECREF(r);
        return true;
    }
    PyErr_Clear();
    return false;
}

// Calls back every loop that waits for the pump and has no call back on its
// way. Called by the pump without the interpreter lock.
void wake(AsyncCore& core) {
    {
        std::lock_guard lock(core.mutex);
        if (!core.wake_fn ||
            std::none_of(core.loops.begin(), core.loops.end(), [](const LoopWake& l) { return !l.scheduled; }))
            return;
    }
    // Nobody awaits results once the interpreter exits.
    if (g_exiting.load()) return;
    tk::AcquireGilUnlessExiting gil;
    if (!gil.held()) return;
    PyObject* fn = nullptr;
    std::vector<PyObject*> targets;
    {
        std::lock_guard lock(core.mutex);
        if (!core.wake_fn) return;
        fn = Py_NewRef(core.wake_fn);
        for (LoopWake& l : core.loops) {
            if (l.scheduled) continue;
            l.scheduled = true;
            targets.push_back(Py_NewRef(l.loop));
        }
    }
    for (PyObject* loop : targets) {
        schedule_on(loop, fn);
        Py_DECREF(loop);
    }
    Py_DECREF(fn);
}

void pump(std::shared_ptr<AsyncCore> core, api::PageStream stream, std::shared_ptr<std::atomic<bool>> finished) {
    {
        // Dropped at the end of this scope, on this thread: that cancels the
        // core stream, joins its workers and lets the document go.
        api::PageStream s = std::move(stream);
        std::size_t delivered = 0;
        bool failed = false;
        while (!core->cancel.load(std::memory_order_relaxed)) {
            std::optional<api::StreamResult<layout::LTPage>> r = s.next();
            if (!r || core->cancel.load(std::memory_order_relaxed)) break;
            const bool error = !r->ok();
            {
                std::unique_lock lock(core->mutex);
                // Room by count and by bytes; an empty queue always takes
                // the next page.
                core->space.wait(lock, [&] {
                    return core->cancel.load(std::memory_order_relaxed) || core->ready.empty() ||
                           (core->ready.size() < kAsyncQueueCapacity &&
                            core->ready_bytes < limits::kMaxStreamBytesAhead);
                });
                if (core->cancel.load(std::memory_order_relaxed)) break;
                core->ready_bytes += r->bytes;
                core->ready.push_back(AsyncEntry{std::move(r->value), r->error, r->bytes, delivered});
                ++delivered;
            }
            wake(*core);
            if (error) {
                failed = true;
                break;
            }
        }
        // Cut short by the interpreter's exit: the stream must not look
        // complete to a thread that still asks for pages.
        if (g_exiting.load() && !failed && delivered < s.order().size()) {
            AsyncEntry cut;
            cut.seq = delivered;
            try {
                api::throw_shutdown_refusal();
            } catch (...) {
                cut.error = std::current_exception();
            }
            std::lock_guard lock(core->mutex);
            core->ready.push_back(std::move(cut));
        }
    }
    {
        std::lock_guard lock(core->mutex);
        core->ended = true;
    }
    wake(*core);
    core.reset();
    finished->store(true);
}

// Joins the pumps that have finished (lock released around the joins).
void reap_pumps() {
    std::vector<std::thread> done;
    {
        PumpRegistry& r = pump_registry();
        std::lock_guard lock(r.mutex);
        std::erase_if(r.cores, [](const std::weak_ptr<AsyncCore>& w) { return w.expired(); });
        for (auto it = r.pumps.begin(); it != r.pumps.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(it->thread));
                it = r.pumps.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (done.empty()) return;
    tk::without_gil([&] {
        for (std::thread& t : done) api::join_or_forget(t);
    });
}

std::shared_ptr<AsyncCore> start_pump(api::PageStream stream) {
    if (g_exiting.load()) tk::throw_runtime_error("the interpreter is shutting down");
    reap_pumps();
    auto core = std::make_shared<AsyncCore>();
    core->control = stream.control();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    PumpRegistry& r = pump_registry();
    std::lock_guard lock(r.mutex);
    std::thread thread =
        tk::with_error_prefix(kPagesPrefix, [&] { return std::thread(pump, core, std::move(stream), finished); });
    r.pumps.push_back({std::move(thread), std::move(finished)});
    r.cores.push_back(core);
    return core;
}

// The exit hook: stops every worker pool and stream and joins their threads;
// from then on no other thread takes the interpreter lock again.
PyObject* shutdown_streams(PyObject*, PyObject*) noexcept {
    try {
        g_exiting.store(true);
        std::vector<std::thread> threads;
        {
            PumpRegistry& r = pump_registry();
            std::lock_guard lock(r.mutex);
            for (const std::weak_ptr<AsyncCore>& w : r.cores)
                if (std::shared_ptr<AsyncCore> c = w.lock()) c->request_cancel();
            r.cores.clear();
            for (PumpRegistry::Pump& p : r.pumps) threads.push_back(std::move(p.thread));
            r.pumps.clear();
        }
        // The lock is let go by hand: this thread takes it back through the
        // closed gate, which only it may pass. Closed first, so that threads
        // whose calls the shutdown cuts short sleep instead of raising.
        struct Released {
            PyThreadState* state = PyEval_SaveThread();
            ~Released() { PyEval_RestoreThread(state); }
        } released;
        tk::exit_gate::close();
        api::shutdown_worker_pools();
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

// ---------------------------------------------------------------- Python helpers

py::object running_loop() {
    py::object asyncio = tk::steal_checked(PyImport_ImportModule("asyncio"));
    return tk::steal_checked(PyObject_CallMethod(asyncio.ptr(), "get_running_loop", nullptr));
}

// The loop running in this thread, or None.
py::object this_threads_loop() {
    py::object events = tk::steal_checked(PyImport_ImportModule("asyncio.events"));
    return tk::steal_checked(PyObject_CallMethod(events.ptr(), "_get_running_loop", nullptr));
}

py::object new_future(const py::object& loop) {
    return tk::steal_checked(PyObject_CallMethod(loop.ptr(), "create_future", nullptr));
}

bool future_done(const py::object& future) {
    py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "done", nullptr));
    return r.ptr() == Py_True;
}

bool loop_closed(const py::object& loop) {
    py::object r = tk::steal_checked(PyObject_CallMethod(loop.ptr(), "is_closed", nullptr));
    return r.ptr() == Py_True;
}

// Completes a future of this thread's loop with None, unless someone else
// did first (cancelled it, say).
void wake_future(const py::object& future) {
    if (future_done(future)) return;
    py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "set_result", "O", Py_None));
}

// ---------------------------------------------------------------- AsyncPageStream

// One __anext__'s place in the stream, shared by the stream (while the
// place is held) and the awaitable.
struct Waiter {
    py::object future;  // of `loop`; released when the place is given up
    py::object loop;
    bool ready = false;      // an outcome is assigned: `entry`, or the end
    bool signalled = false;  // the stream completes (completed) the future
    bool woken = false;      // its loop was asked to call back for it
    bool gone = false;       // received or given up
    std::optional<AsyncEntry> entry;
};

// An aclose waiting for the pump to end.
struct Closer {
    py::object future;
    py::object loop;
    bool woken = false;  // its loop was asked to call back for it
};

// References and results that a section without Python code leaves to be
// dropped after it.
struct Trash {
    std::vector<py::object> objects;
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<AsyncEntry> entries;
    std::vector<PyObject*> owned;
    Trash() = default;
    Trash(const Trash&) = delete;
    Trash& operator=(const Trash&) = delete;
    ~Trash() {
        for (PyObject* o : owned) Py_DECREF(o);
    }
};

struct PyAsyncPageStream {
    std::shared_ptr<AsyncCore> core;
    // The places of __anext__ not yet received or given up, in call order.
    std::deque<std::shared_ptr<Waiter>> pending;
    // Outcomes given back by awaitables that did not receive them, in page
    // order; they go out before the pump's queue.
    std::deque<AsyncEntry> returned;
    std::vector<Closer> closers;
    // aclose was called: nothing more is handed out.
    bool closed = false;
    // A page error or the end was assigned: nothing more comes from the pump.
    bool finished = false;

    explicit PyAsyncPageStream(std::shared_ptr<AsyncCore> c) : core(std::move(c)) {}
    PyAsyncPageStream(PyAsyncPageStream&&) = default;
    ~PyAsyncPageStream() {
        if (!core) return;
        if (core->inherited()) {
            // Its mutex and pump belong to the parent: left behind whole.
            new std::shared_ptr<AsyncCore>(std::move(core));
            return;
        }
        // With the lock held (deallocation). The pump ends at its next
        // result, or at once when it waits for room.
        core->request_cancel();
        drop_wake_ups();
    }

    // Releases the call back and the loops the core holds (lock held).
    void drop_wake_ups() {
        PyObject* fn = nullptr;
        std::vector<LoopWake> loops;
        {
            std::lock_guard lock(core->mutex);
            fn = std::exchange(core->wake_fn, nullptr);
            loops.swap(core->loops);
        }
        Py_XDECREF(fn);
        for (const LoopWake& l : loops) Py_DECREF(l.loop);
    }

    // The call back the core holds refers back to this object, and loops
    // may hold it unrun: the collector must see those references.
    int traverse(visitproc visit, void* arg) {
        for (const std::shared_ptr<Waiter>& w : pending) {
            Py_VISIT(w->future.ptr());
            Py_VISIT(w->loop.ptr());
        }
        for (const Closer& c : closers) {
            Py_VISIT(c.future.ptr());
            Py_VISIT(c.loop.ptr());
        }
        if (core && !core->inherited()) {
            std::lock_guard lock(core->mutex);
            Py_VISIT(core->wake_fn);
            for (const LoopWake& l : core->loops) Py_VISIT(l.loop);
        }
        return 0;
    }
    void clear() {
        std::deque<std::shared_ptr<Waiter>> places;
        places.swap(pending);
        std::vector<Closer> gone_closers;
        gone_closers.swap(closers);
        for (const std::shared_ptr<Waiter>& w : places) {
            w->gone = true;
            w->entry.reset();
            w->future = py::object();
            w->loop = py::object();
        }
        if (core && !core->inherited()) drop_wake_ups();
    }

    static PyTypeObject* build_type();
};

// Gives up a waiter's place (no Python code runs): its outcome, if any, goes
// back to the front of the stream when `give_back` and the stream is open.
void leave(PyAsyncPageStream& s, Waiter& w, Trash& trash, bool give_back) {
    if (w.gone) return;
    w.gone = true;
    if (w.entry) {
        if (give_back && !s.closed) {
            auto at = std::upper_bound(s.returned.begin(), s.returned.end(), w.entry->seq,
                                       [](std::size_t seq, const AsyncEntry& e) { return seq < e.seq; });
            s.returned.insert(at, std::move(*w.entry));
        } else {
            trash.entries.push_back(std::move(*w.entry));
        }
        w.entry.reset();
    }
    trash.objects.push_back(std::move(w.future));
    trash.objects.push_back(std::move(w.loop));
    for (auto it = s.pending.begin(); it != s.pending.end(); ++it) {
        if (it->get() == &w) {
            trash.waiters.push_back(std::move(*it));
            s.pending.erase(it);
            break;
        }
    }
}

// The next outcome for a waiter, taken from the stream (core mutex held, no
// Python code): false when none is there yet; true with an entry, or with
// none for the end. `taken` is set when the pump's queue gave room.
bool next_outcome(PyAsyncPageStream& s, std::optional<AsyncEntry>& out, bool& taken) {
    AsyncCore& core = *s.core;
    if (s.closed) return true;
    if (!s.returned.empty()) {
        out.emplace(std::move(s.returned.front()));
        s.returned.pop_front();
        return true;
    }
    if (s.finished) return true;
    if (!core.ready.empty()) {
        out.emplace(std::move(core.ready.front()));
        core.ready.pop_front();
        core.ready_bytes -= std::min(out->bytes, core.ready_bytes);
        taken = true;
        if (out->error) s.finished = true;
        return true;
    }
    if (core.ended) {
        s.finished = true;
        return true;
    }
    return false;
}

PyObject* wake_trampoline(PyObject* self, PyObject*) noexcept;
PyMethodDef kWakeDef{"_wake", &wake_trampoline, METH_NOARGS, nullptr};

// Brings the stream up to date, on any thread that holds the interpreter
// lock: gives up the places of waiters whose future someone else completed
// or whose loop is closed, assigns outcomes to waiters in call order,
// completes the futures of this thread's loop, and asks the other loops that
// have something to do, and those that wait for the pump, to call back.
void dispatch(PyObject* self, PyAsyncPageStream& s) {
    if (s.core->inherited()) return;
    py::object here = this_threads_loop();
    {
        std::lock_guard lock(s.core->mutex);
        for (LoopWake& l : s.core->loops)
            if (l.loop == here.ptr()) l.scheduled = false;  // this is (or stands for) its call back
    }
    for (int round = 0; round < 4; ++round) {
        // Facts from Python first (a call may let other threads in).
        struct Seen {
            std::shared_ptr<Waiter> waiter;
            py::object future, loop;
            bool done = false, closed = false;
        };
        std::vector<Seen> seen;
        seen.reserve(s.pending.size());
        for (const std::shared_ptr<Waiter>& w : s.pending) seen.push_back({w, w->future, w->loop});
        for (Seen& x : seen) {
            x.done = future_done(x.future);
            x.closed = loop_closed(x.loop);
        }
        std::vector<Closer> closers_seen = s.closers;
        std::vector<char> closer_dead;
        for (const Closer& c : closers_seen) closer_dead.push_back(future_done(c.future) || loop_closed(c.loop));
        PyObject* new_fn = nullptr;
        if ((!s.pending.empty() || !s.closers.empty()) && !s.core->wake_fn)
            new_fn = tk::check(PyCFunction_New(&kWakeDef, self));

        // The section without Python code.
        Trash trash;
        if (new_fn) trash.owned.push_back(new_fn);
        std::vector<py::object> to_complete;  // futures of this thread's loop
        std::vector<PyObject*> to_wake;       // borrowed from the core's list
        PyObject* fn = nullptr;
        bool space = false;
        {
            for (Seen& x : seen) {
                Waiter& w = *x.waiter;
                if (w.gone) continue;
                if ((x.done && !w.signalled) || x.closed) leave(s, w, trash, true);
            }
            for (std::size_t i = 0; i < closers_seen.size(); ++i) {
                if (!closer_dead[i]) continue;
                auto it = std::find_if(s.closers.begin(), s.closers.end(),
                                       [&](const Closer& c) { return c.future.ptr() == closers_seen[i].future.ptr(); });
                if (it == s.closers.end()) continue;
                trash.objects.push_back(std::move(it->future));
                trash.objects.push_back(std::move(it->loop));
                s.closers.erase(it);
            }
            std::lock_guard lock(s.core->mutex);
            for (const std::shared_ptr<Waiter>& w : s.pending) {
                if (w->ready) continue;
                std::optional<AsyncEntry> out;
                if (!next_outcome(s, out, space)) break;
                w->ready = true;
                w->entry = std::move(out);
            }
            const bool ended = s.core->ended;
            // The loops the core must know: those with a waiter that waits
            // for the pump, an outcome to deliver on another thread, or an
            // aclose waiting for the end.
            std::vector<PyObject*> needed;
            std::vector<PyObject*> wake_now;
            auto need = [&](PyObject* loop, bool now) {
                if (std::find(needed.begin(), needed.end(), loop) == needed.end()) needed.push_back(loop);
                if (now && std::find(wake_now.begin(), wake_now.end(), loop) == wake_now.end())
                    wake_now.push_back(loop);
            };
            for (const std::shared_ptr<Waiter>& w : s.pending) {
                if (!w->ready) {
                    need(w->loop.ptr(), false);
                } else if (!w->signalled) {
                    if (w->loop.ptr() == here.ptr()) {
                        w->signalled = true;
                        to_complete.push_back(w->future);
                    } else {
                        need(w->loop.ptr(), !w->woken);
                        w->woken = true;
                    }
                }
            }
            for (Closer& c : s.closers) {
                if (ended && c.loop.ptr() == here.ptr()) {
                    to_complete.push_back(c.future);
                } else {
                    need(c.loop.ptr(), ended && !c.woken);
                    c.woken = c.woken || ended;
                }
            }
            if (ended) {
                std::erase_if(s.closers, [&](Closer& c) {
                    if (c.loop.ptr() != here.ptr()) return false;
                    trash.objects.push_back(std::move(c.future));
                    trash.objects.push_back(std::move(c.loop));
                    return true;
                });
            }
            // The core's list becomes `needed`, keeping what is on its way.
            std::vector<LoopWake> loops;
            for (PyObject* loop : needed) {
                auto it = std::find_if(s.core->loops.begin(), s.core->loops.end(),
                                       [&](const LoopWake& l) { return l.loop == loop; });
                if (it != s.core->loops.end()) {
                    loops.push_back(*it);
                    it->loop = nullptr;
                } else {
                    Py_INCREF(loop);
                    loops.push_back({loop, false});
                }
            }
            for (const LoopWake& l : s.core->loops)
                if (l.loop) trash.owned.push_back(l.loop);
            s.core->loops.swap(loops);
            // Asked once per waiter, whatever call back the pump may have on
            // its way: this one brings the outcome that was just assigned.
            to_wake = wake_now;
            if (s.core->loops.empty()) {
                if (s.core->wake_fn) trash.owned.push_back(std::exchange(s.core->wake_fn, nullptr));
            } else if (!s.core->wake_fn && new_fn) {
                s.core->wake_fn = new_fn;
                trash.owned.erase(std::find(trash.owned.begin(), trash.owned.end(), new_fn));
            }
            fn = s.core->wake_fn;
        }
        if (space) s.core->space.notify_one();

        // Python again: references held across the calls.
        std::vector<py::object> wake_loops;
        for (PyObject* loop : to_wake) wake_loops.push_back(py::borrow(loop));
        py::object wake_fn = py::borrow(fn);
        for (const py::object& f : to_complete) wake_future(f);
        bool refused = false;
        for (const py::object& loop : wake_loops)
            if (!schedule_on(loop.ptr(), wake_fn.ptr())) refused = true;
        // A loop that refused the call back is closed: give up its waiters'
        // places and hand their outcomes on.
        if (!refused) break;
    }
}

PyObject* wake_trampoline(PyObject* self, PyObject*) noexcept {
    tk::exit_gate::CallGuard guard;
    try {
        if (PyAsyncPageStream* s = tk::try_cast<PyAsyncPageStream>(self)) dispatch(self, *s);
        Py_RETURN_NONE;
    } catch (...) {
        tk::set_python_error_from_current_exception();
        return nullptr;
    }
}

// ---------------------------------------------------------------- the awaitable of __anext__

// What __anext__ returns: an awaitable over the stream's place for it. It
// waits on the place's future, and when its awaiting resumes it takes the
// outcome assigned to the place. If its awaiting is cancelled (or the
// awaitable is dropped or closed) first, the place is given up and its
// outcome goes back to the stream for the next __anext__.
struct PyAnextAwaitable {
    py::object stream;
    py::object future;
    std::shared_ptr<Waiter> waiter;
    bool finished = false;   // the outcome was handed on, or given back
    bool suspended = false;  // the awaiting has waited once

    PyAnextAwaitable(py::object s, py::object f, std::shared_ptr<Waiter> w)
        : stream(std::move(s)), future(std::move(f)), waiter(std::move(w)) {}
    PyAnextAwaitable(PyAnextAwaitable&&) = default;
    ~PyAnextAwaitable() {
        if (finished || !stream) return;
        // Dropped before handing its outcome on (lock held: deallocation).
        py::error_scope keep;
        try {
            give_back();
        } catch (const abi::__forced_unwind&) {
            // The interpreter ending this thread at exit: no destructor may
            // pass that on, so the thread sleeps until the process ends.
            tk::exit_gate::park();
        } catch (...) {}
    }

    // Gives up the place: an outcome assigned to it goes back to the stream.
    void give_back() {
        finished = true;
        PyAsyncPageStream* s = stream ? tk::try_cast<PyAsyncPageStream>(stream) : nullptr;
        if (!s || !waiter || waiter->gone) return;
        {
            Trash trash;
            leave(*s, *waiter, trash, true);
        }
        dispatch(stream.ptr(), *s);
    }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(stream.ptr());
        Py_VISIT(future.ptr());
        return 0;
    }
    void clear() {
        finished = true;
        stream = py::object();
        future = py::object();
    }

    static PyTypeObject* build_type();
};

PyObject* stop_iteration_with(py::handle value) {
    py::object stop = tk::steal_checked(PyObject_CallOneArg(PyExc_StopIteration, value.ptr()));
    PyErr_SetObject(PyExc_StopIteration, stop.ptr());
    return nullptr;
}

// Hands a received outcome on: the page (as StopIteration's value), the
// page's error, or StopAsyncIteration for the end.
PyObject* hand_on(std::optional<AsyncEntry> entry) {
    if (!entry) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }
    if (entry->error) tk::with_error_prefix(kPagesPrefix, [&] { std::rethrow_exception(entry->error); });
    // A failed conversion fails this awaitable only; the stream goes on.
    py::object page = ltpage_object(ltpage_to_py(std::move(*entry->page)));
    return stop_iteration_with(page);
}

// One step of the awaiting: the future to wait on, or the outcome (a
// StopIteration carrying the page, or the outcome's exception).
PyObject* anext_step(PyObject* self) noexcept {
    tk::exit_gate::CallGuard guard;
    try {
        auto a = tk::exclusive<PyAnextAwaitable>(self);
        if (a->finished || !a->future) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()");
            return nullptr;
        }
        if (PyAsyncPageStream* inherited = tk::try_cast<PyAsyncPageStream>(a->stream);
            inherited && inherited->core && inherited->core->inherited()) {
            a->finished = true;
            throw_inherited();
        }
        auto wait = [&]() -> PyObject* {
            a->suspended = true;
            if (PyObject_SetAttrString(a->future.ptr(), "_asyncio_future_blocking", Py_True) < 0) return nullptr;
            return Py_NewRef(a->future.ptr());
        };
        // The first step always waits, even for a page that is ready: the
        // awaiting code resumes from the loop, so a consumer of pages that
        // are all ready never keeps the loop from its other tasks.
        if (!a->suspended) return wait();
        Waiter& w = *a->waiter;
        PyAsyncPageStream* s = tk::try_cast<PyAsyncPageStream>(a->stream);
        if (s && !w.gone && w.ready && w.signalled) {
            // Received: the outcome leaves the stream now.
            std::optional<AsyncEntry> entry = std::move(w.entry);
            w.entry.reset();
            a->finished = true;
            {
                Trash trash;
                leave(*s, w, trash, false);
            }
            return hand_on(std::move(entry));
        }
        if (!future_done(a->future)) return wait();
        // Completed by someone other than the stream (cancelled, or given a
        // result or an exception): the awaiting takes that, and nothing from
        // the stream.
        const bool ours = w.signalled;
        a->give_back();
        if (ours) {
            PyErr_SetString(PyExc_RuntimeError, "the event loop of this __anext__() was closed");
            return nullptr;
        }
        py::object result = tk::steal_checked(PyObject_CallMethod(a->future.ptr(), "result", nullptr));
        return stop_iteration_with(result);
    } catch (...) {
        tk::set_python_error_from_current_exception();
        return nullptr;
    }
}

py::object anext_send(PyObject* self, const tk::Args&) {
    PyObject* r = anext_step(self);
    if (!r) tk::throw_current();
    return py::steal(r);
}

// An exception thrown in where the awaiting waits (a cancelled task, or a
// future someone else failed): the place is given up, and the exception
// goes on.
py::object anext_throw(PyObject* self, const tk::Args& a) {
    py::handle typ = a.get(0), val = a.get(1), tb = a.get(2);
    {
        auto aw = tk::exclusive<PyAnextAwaitable>(self);
        if (!aw->finished) aw->give_back();
    }
    if (PyExceptionInstance_Check(typ.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ.ptr())), typ.ptr());
    } else if (PyExceptionClass_Check(typ.ptr())) {
        PyErr_SetObject(typ.ptr(), val.is_none() ? nullptr : val.ptr());
    } else {
        tk::throw_type_error("exceptions must be classes or instances deriving from BaseException");
    }
    if (!tb.is_none()) py::set_current_traceback(tb);
    tk::throw_current();
}

py::object anext_close(PyObject* self, const tk::Args&) {
    auto aw = tk::exclusive<PyAnextAwaitable>(self);
    if (!aw->finished) aw->give_back();
    return py::none();
}

py::object anext_await(PyObject* self) { return py::borrow(self); }

const tk::Method kAnextSend{{"send", {{"value"}}, "__anext__"}, "Resume the awaiting.", &anext_send};
const tk::Method kAnextThrow{{"throw", {{"typ"}, {"val", "None"}, {"tb", "None"}}, "__anext__"},
                             "Raise an exception where it waits.",
                             &anext_throw};
const tk::Method kAnextClose{{"close", {}, "__anext__"}, "Abandon the awaiting.", &anext_close};

PyTypeObject* PyAnextAwaitable::build_type() {
    return tk::ClassBuilder<PyAnextAwaitable>("AsyncPageStreamNext", "The awaitable of AsyncPageStream.__anext__.")
        .slot(Py_am_await, reinterpret_cast<void*>(&tk::detail::unary_trampoline<&anext_await>))
        .slot(Py_tp_iter, reinterpret_cast<void*>(&tk::detail::unary_trampoline<&anext_await>))
        .slot(Py_tp_iternext, reinterpret_cast<void*>(&anext_step))
        .method<&kAnextSend>()
        .method<&kAnextThrow>()
        .method<&kAnextClose>()
        .build();
}

// ---------------------------------------------------------------- AsyncPageStream methods

PyAsyncPageStream& stream_of(PyObject* self) {
    PyAsyncPageStream* s = tk::try_cast<PyAsyncPageStream>(self);
    if (!s || !s->core) tk::throw_runtime_error("the stream is gone");
    if (s->core->inherited()) throw_inherited();
    return *s;
}

py::object anext(PyObject* self) {
    py::object loop = running_loop();
    py::object future = new_future(loop);
    PyAsyncPageStream& s = stream_of(self);
    auto waiter = std::make_shared<Waiter>();
    waiter->future = future;
    waiter->loop = loop;
    // Made first, so that a failure below gives the place up with it.
    py::object awaitable = tk::make_instance(PyAnextAwaitable(py::borrow(self), std::move(future), waiter));
    s.pending.push_back(std::move(waiter));
    dispatch(self, s);
    return awaitable;
}

py::object aiter(PyObject* self) {
    auto s = tk::shared<PyAsyncPageStream>(self);
    return py::borrow(self);
}

// Ends every waiter with StopAsyncIteration and stops the stream; the
// awaitable resolves to None once the pump has dropped the core stream.
py::object aclose(PyObject* self, const tk::Args&) {
    py::object loop = running_loop();
    py::object future = new_future(loop);
    PyAsyncPageStream& s = stream_of(self);
    {
        Trash trash;
        s.closed = true;
        for (AsyncEntry& e : s.returned) trash.entries.push_back(std::move(e));
        s.returned.clear();
        for (const std::shared_ptr<Waiter>& w : s.pending) {
            if (w->entry) trash.entries.push_back(std::move(*w->entry));
            w->entry.reset();
            w->ready = true;
        }
        s.closers.push_back({future, loop});
    }
    s.core->request_cancel();
    dispatch(self, s);
    return future;
}

const tk::Method kAclose{{"aclose", {}, "AsyncPageStream"}, "Close the stream.", &aclose};

PyTypeObject* PyAsyncPageStream::build_type() {
    return tk::ClassBuilder<PyAsyncPageStream>("AsyncPageStream", "Asynchronous iterator of analysed pages.")
        .slot(Py_am_aiter, reinterpret_cast<void*>(&tk::detail::unary_trampoline<&aiter>))
        .slot(Py_am_anext, reinterpret_cast<void*>(&tk::detail::unary_trampoline<&anext>))
        .method<&kAclose>()
        .build();
}

py::object make_stream(api::PageStream stream) {
    return tk::make_instance(PyAsyncPageStream(start_pump(std::move(stream))));
}

// ---------------------------------------------------------------- functions

py::object extract_pages_async(const tk::Args& a) {
    ExtractArgs args = read_extract_args(a, 1);
    api::ExtractOptions options = form_options(std::move(args));
    tk::PdfInput input = tk::pdf_input_from_py(a.get(0));
    model::SharedBytes bytes = tk::share(std::move(input));
    interp::refresh_xobj_trace_snapshot();
    // The core copies the bytes, so the stream never refers to the caller's
    // buffer.
    api::PageStream stream = tk::with_error_prefix(
        kPagesPrefix, [&] { return api::extract_pages_stream(bytes.span(), std::move(options)); });
    return make_stream(std::move(stream));
}

py::object extract_pages_async_from_document(const tk::Args& a) {
    const PyPDFDocument& doc = *a.convert(0, [](py::handle h) {
        PyPDFDocument* d = tk::try_cast<PyPDFDocument>(h);
        if (!d) tk::throw_cannot_convert(h, "PDFDocument");
        return d;
    });
    std::shared_ptr<const document::PDFDocument> inner = doc.inner;
    ExtractArgs args = read_selection_args(a, 1);
    api::ExtractOptions options = form_options(std::move(args));
    interp::refresh_xobj_trace_snapshot();
    api::PageStream stream = tk::with_error_prefix(
        kPagesPrefix, [&] { return api::extract_pages_stream_from_doc(std::move(inner), std::move(options)); });
    return make_stream(std::move(stream));
}

py::object async_runtime_poc(const tk::Args&) {
    py::object future = new_future(running_loop());
    py::object answer = tk::steal_checked(PyLong_FromLong(42));
    py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "set_result", "O", answer.ptr()));
    return future;
}

const tk::Function kAsyncRuntimePoc{
    {"async_runtime_poc", {}},
    "Sanity check of the async runtime: an awaitable that resolves to 42.",
    &async_runtime_poc,
};

// clang-format off
const tk::Function kExtractPagesAsync{
    {"extract_pages_async",
     {{"data"}, {"password", "\"\""}, {"page_numbers", "None"}, {"maxpages", "0"}, {"caching", "True"},
      {"laparams", "None"}}},
    "Extract pages asynchronously from PDF bytes.",
    &extract_pages_async,
};
// clang-format on

const tk::Function kExtractPagesAsyncFromDocument{
    {"extract_pages_async_from_document",
     {{"doc"}, {"page_numbers", "None"}, {"maxpages", "0"}, {"caching", "True"}, {"laparams", "None"}}},
    "Extract pages asynchronously from an existing PDFDocument.",
    &extract_pages_async_from_document,
};

}  // namespace

void register_stream(tk::Module& m) {
    m.add_function<&kAsyncRuntimePoc>();
    m.add_function<&kExtractPagesAsync>();
    m.add_function<&kExtractPagesAsyncFromDocument>();
    register_table_stream(m);
}

void register_fork_handlers() {
    api::install_fork_handler();
    static const int installed = pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    (void)installed;
}

void register_stream_shutdown() {
    // Before the interpreter tears anything down, every stream thread is
    // stopped and joined: core workers, and the pumps that would take the
    // interpreter lock.
    py::object atexit = tk::steal_checked(PyImport_ImportModule("atexit"));
    py::object fn = tk::steal_checked(PyCFunction_New(&kShutdownDef, nullptr));
    py::object r = tk::steal_checked(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
}

}  // namespace tessera::py
