// The asyncio page stream: extract_pages_async,
// extract_pages_async_from_document and async_runtime_poc.
//
// Each stream has one pump thread that pulls the core page stream's results
// in page order (blocking, without the interpreter lock) into a bounded
// queue. An awaitable is a future of the caller's running loop; futures wait
// in call order and are served on the loop's own thread, by the __anext__
// that created them when a result is already queued, or else by a callback
// that the pump schedules with the loop's call_soon_threadsafe when it
// queues one. Because results are matched to futures only on the loop's
// thread, where cancellation happens too, a cancelled future never takes a
// page: the page stays queued for the next __anext__.
//
// Threads: the pump takes the interpreter lock only to schedule that
// callback. Pump threads are joined at the interpreter's exit (an atexit
// hook that also stops every core stream), so no stream thread runs Python
// code or touches freed state during shutdown. A loop that is closed before
// a result arrives refuses the callback, and one closed after accepting it
// drops it unrun: either way the awaitables of a closed loop can never be
// awaited, so they take nothing, and the stream goes on as for a consumer
// that does not ask (reading ahead within its bound) until it is closed,
// dropped or used from another loop.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "document.hpp"
#include "extract.hpp"
#include "families.hpp"
#include "layout_items.hpp"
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
};

// What the pump thread and the Python object share. Python references here
// (the wake-up) are set and cleared only with the interpreter lock held,
// and are always cleared before the last C++ owner can drop the state.
struct AsyncCore {
    std::mutex mutex;
    std::condition_variable space;  // the pump waits here for room
    std::deque<AsyncEntry> ready;
    std::size_t ready_bytes = 0;
    bool ended = false;  // the pump is done: nothing more will be queued
    std::atomic<bool> cancel{false};
    // While futures wait: the loop to call back on and the callable to
    // schedule there (owned references), and whether it is scheduled.
    PyObject* wake_loop = nullptr;
    PyObject* wake_fn = nullptr;
    bool wake_scheduled = false;

    void request_cancel() {
        {
            std::lock_guard lock(mutex);
            cancel.store(true, std::memory_order_relaxed);
        }
        space.notify_all();
    }
    // Takes the wake-up out; the caller drops the references with the lock
    // held.
    std::pair<PyObject*, PyObject*> take_wake() {
        std::lock_guard lock(mutex);
        wake_scheduled = false;
        return {std::exchange(wake_loop, nullptr), std::exchange(wake_fn, nullptr)};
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

PumpRegistry& pump_registry() {
    // Never destroyed: pumps are joined by the exit hook, before statics go.
    static PumpRegistry* r = new PumpRegistry;
    return *r;
}

// Set by the exit hook: from then on no pump takes the interpreter lock.
std::atomic<bool> g_exiting{false};

// Schedules the Python object's dispatch on the loop when futures wait and
// none is scheduled yet. Called by the pump without the interpreter lock.
void wake(AsyncCore& core) {
    {
        std::lock_guard lock(core.mutex);
        if (!core.wake_fn || core.wake_scheduled) return;
        core.wake_scheduled = true;
    }
    // Nobody awaits results once the interpreter exits.
    if (g_exiting.load()) return;
    tk::AcquireGilUnlessExiting gil;
    if (!gil.held()) return;
    PyObject* loop = nullptr;
    PyObject* fn = nullptr;
    {
        std::lock_guard lock(core.mutex);
        loop = core.wake_loop;
        fn = core.wake_fn;
        if (!fn) core.wake_scheduled = false;
        Py_XINCREF(loop);
        Py_XINCREF(fn);
    }
    if (fn) {
        PyObject* r = PyObject_CallMethod(loop, "call_soon_threadsafe", "O", fn);
        if (r) {
            Py_DECREF(r);
        } else {
            // The loop is closed (or refuses callbacks): its awaitables can
            // never be awaited. Drop the wake-up quietly, unless a future of
            // another loop has put its own in place meanwhile; the results
            // stay queued for awaitables of another loop.
            PyErr_Clear();
            PyObject* old_loop = nullptr;
            PyObject* old_fn = nullptr;
            {
                std::lock_guard lock(core.mutex);
                if (core.wake_loop == loop) {
                    core.wake_scheduled = false;
                    old_loop = std::exchange(core.wake_loop, nullptr);
                    old_fn = std::exchange(core.wake_fn, nullptr);
                }
            }
            Py_XDECREF(old_loop);
            Py_XDECREF(old_fn);
        }
    }
    Py_XDECREF(loop);
    Py_XDECREF(fn);
}

void pump(std::shared_ptr<AsyncCore> core, api::PageStream stream, std::shared_ptr<std::atomic<bool>> finished) {
    {
        // Dropped at the end of this scope, on this thread: that cancels the
        // core stream and joins its workers.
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
                    return core->cancel.load(std::memory_order_relaxed) ||
                           core->ready.empty() ||
                           (core->ready.size() < kAsyncQueueCapacity &&
                            core->ready_bytes < limits::kMaxStreamBytesAhead);
                });
                if (core->cancel.load(std::memory_order_relaxed)) break;
                core->ready_bytes += r->bytes;
                core->ready.push_back(AsyncEntry{std::move(r->value), r->error, r->bytes});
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
        for (std::thread& t : done) t.join();
    });
}

std::shared_ptr<AsyncCore> start_pump(api::PageStream stream) {
    if (g_exiting.load()) tk::throw_runtime_error("the interpreter is shutting down");
    reap_pumps();
    auto core = std::make_shared<AsyncCore>();
    auto finished = std::make_shared<std::atomic<bool>>(false);
    PumpRegistry& r = pump_registry();
    std::lock_guard lock(r.mutex);
    std::thread thread = tk::with_error_prefix(kPagesPrefix, [&] {
        return std::thread(pump, core, std::move(stream), finished);
    });
    r.pumps.push_back({std::move(thread), std::move(finished)});
    r.cores.push_back(core);
    return core;
}

// The exit hook: stops every worker pool and stream and joins their threads;
// from then on no other thread takes the interpreter lock again.
PyObject* shutdown_streams(PyObject*, PyObject*) {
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
    PyThreadState* state = PyEval_SaveThread();
    tk::exit_gate::close();
    api::shutdown_worker_pools();
    api::shutdown_all_streams();
    for (std::thread& t : threads) t.join();
    tk::exit_gate::drain(kExitDrainSeconds);
    PyEval_RestoreThread(state);
    Py_RETURN_NONE;
}

PyMethodDef kShutdownDef{"_tessera_shutdown_streams", &shutdown_streams, METH_NOARGS, nullptr};

// ---------------------------------------------------------------- AsyncPageStream

py::object running_loop() {
    py::object asyncio = tk::steal_checked(PyImport_ImportModule("asyncio"));
    return tk::steal_checked(PyObject_CallMethod(asyncio.ptr(), "get_running_loop", nullptr));
}

py::object new_future(const py::object& loop) {
    return tk::steal_checked(PyObject_CallMethod(loop.ptr(), "create_future", nullptr));
}

void set_result(const py::object& future, py::handle value) {
    py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "set_result", "O", value.ptr()));
}

void set_exception(const py::object& future, py::handle exc) {
    py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "set_exception", "O", exc.ptr()));
}

// The Python exception object for the exception in flight (from a catch
// block), as the module's translator would raise it.
py::object current_exception_object() {
    tk::set_python_error_from_current_exception();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return py::steal(value);
}

void set_stop(const py::object& future) {
    py::object exc = tk::steal_checked(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    set_exception(future, exc);
}

bool future_done(const py::object& future) {
    py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "done", nullptr));
    return r.ptr() == Py_True;
}

// A future nobody can await any more: its loop is closed.
bool future_orphaned(const py::object& future) {
    py::object loop = tk::steal_checked(PyObject_CallMethod(future.ptr(), "get_loop", nullptr));
    py::object r = tk::steal_checked(PyObject_CallMethod(loop.ptr(), "is_closed", nullptr));
    return r.ptr() == Py_True;
}

bool future_cancelled(const py::object& future) {
    py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "cancelled", nullptr));
    return r.ptr() == Py_True;
}

struct PyAsyncPageStream {
    std::shared_ptr<AsyncCore> core;
    // Futures of __anext__ not yet served, in call order.
    std::deque<py::object> waiting;
    // Outcomes served to an awaitable whose awaiting was cancelled (or that
    // was dropped) before it handed them on: pages by page id, and a page
    // error. They go to the next awaitables before anything else.
    std::map<long, py::object> returned_pages;
    py::object returned_error;
    // aclose was called: nothing more is handed out.
    bool closed = false;
    // The core's end or a page error was handed out: nothing more comes
    // from the pump.
    bool finished = false;

    explicit PyAsyncPageStream(std::shared_ptr<AsyncCore> c) : core(std::move(c)) {}
    PyAsyncPageStream(PyAsyncPageStream&&) = default;
    ~PyAsyncPageStream() {
        if (!core) return;
        // With the lock held (deallocation). The pump ends at its next
        // result, or at once when it waits for room.
        core->request_cancel();
        auto [loop, fn] = core->take_wake();
        Py_XDECREF(loop);
        Py_XDECREF(fn);
    }

    bool ended() const { return closed || (finished && returned_pages.empty() && !returned_error); }

    // The wake-up the core holds refers back to this object. When a loop
    // takes its call back and is closed without running it, nothing else
    // refers to either, so the collector must see that reference to free
    // the stream (and, through the destructor, end its threads).
    int traverse(visitproc visit, void* arg) {
        for (const py::object& f : waiting) Py_VISIT(f.ptr());
        for (const auto& [id, page] : returned_pages) Py_VISIT(page.ptr());
        Py_VISIT(returned_error.ptr());
        if (core) {
            std::lock_guard lock(core->mutex);
            Py_VISIT(core->wake_loop);
            Py_VISIT(core->wake_fn);
        }
        return 0;
    }
    void clear() {
        waiting.clear();
        returned_pages.clear();
        returned_error = py::object();
        if (core) {
            auto [loop, fn] = core->take_wake();
            Py_XDECREF(loop);
            Py_XDECREF(fn);
        }
    }

    static PyTypeObject* build_type();
};

// Serves the waiting futures, on the loop's thread: returned outcomes first,
// then the pump's queue in page order.
void dispatch(PyObject* self, PyAsyncPageStream& s);

PyObject* wake_trampoline(PyObject* self, PyObject*) noexcept {
    tk::exit_gate::CallGuard guard;
    try {
        PyAsyncPageStream* s = tk::try_cast<PyAsyncPageStream>(self);
        if (s) {
            {
                std::lock_guard lock(s->core->mutex);
                s->core->wake_scheduled = false;
            }
            dispatch(self, *s);
        }
        Py_RETURN_NONE;
    } catch (...) {
        tk::set_python_error_from_current_exception();
        return nullptr;
    }
}

PyMethodDef kWakeDef{"_wake", &wake_trampoline, METH_NOARGS, nullptr};

void serve(PyAsyncPageStream& s, const py::object& future, AsyncEntry&& entry) {
    if (entry.error) {
        s.finished = true;
        s.core->request_cancel();
        try {
            tk::with_error_prefix(kPagesPrefix, [&] { std::rethrow_exception(entry.error); });
        } catch (...) {
            set_exception(future, current_exception_object());
        }
        return;
    }
    py::object page;
    try {
        page = ltpage_object(ltpage_to_py(std::move(*entry.page)));
    } catch (...) {
        // A failed conversion fails this awaitable only; the stream goes on.
        set_exception(future, current_exception_object());
        return;
    }
    set_result(future, page);
}

void dispatch(PyObject* self, PyAsyncPageStream& s) {
    for (;;) {
        while (!s.waiting.empty()) {
            py::object future = s.waiting.front();
            // Cancelled, or of a closed loop: it takes nothing.
            if (future_done(future) || future_orphaned(future)) {
                s.waiting.pop_front();
                continue;
            }
            s.waiting.pop_front();
            if (s.closed) {
                set_stop(future);
                continue;
            }
            if (!s.returned_pages.empty()) {
                auto first = s.returned_pages.begin();
                py::object page = std::move(first->second);
                s.returned_pages.erase(first);
                set_result(future, page);
                continue;
            }
            if (s.returned_error) {
                py::object exc = std::move(s.returned_error);
                s.returned_error = py::object();
                set_exception(future, exc);
                continue;
            }
            if (s.finished) {
                set_stop(future);
                continue;
            }
            std::optional<AsyncEntry> entry;
            bool ended = false;
            {
                std::lock_guard lock(s.core->mutex);
                if (!s.core->ready.empty()) {
                    entry.emplace(std::move(s.core->ready.front()));
                    s.core->ready.pop_front();
                    s.core->ready_bytes -= std::min(entry->bytes, s.core->ready_bytes);
                }
                ended = s.core->ended;
            }
            if (entry) {
                s.core->space.notify_one();
                serve(s, future, std::move(*entry));
                continue;
            }
            if (ended) {
                s.finished = true;
                set_stop(future);
                continue;
            }
            s.waiting.push_front(std::move(future));  // nothing ready yet
            break;
        }
        if (s.waiting.empty()) {
            auto [loop, fn] = s.core->take_wake();
            Py_XDECREF(loop);
            Py_XDECREF(fn);
            return;
        }
        // Futures wait: let the pump call us back on their loop. A result
        // queued before the wake-up was in place is served here instead.
        py::object loop = tk::steal_checked(PyObject_CallMethod(s.waiting.front().ptr(), "get_loop", nullptr));
        PyObject* old_loop = nullptr;
        PyObject* new_fn = nullptr;
        bool more = false;
        if (!s.core->wake_fn) new_fn = tk::check(PyCFunction_New(&kWakeDef, self));
        {
            std::lock_guard lock(s.core->mutex);
            if (s.core->wake_loop != loop.ptr()) {
                old_loop = s.core->wake_loop;
                s.core->wake_loop = Py_NewRef(loop.ptr());
                // A wake-up scheduled on the old loop may never run (that
                // loop may be closed, or never run again): schedule anew.
                s.core->wake_scheduled = false;
            }
            if (new_fn) s.core->wake_fn = std::exchange(new_fn, nullptr);
            more = !s.core->ready.empty() || s.core->ended;
        }
        Py_XDECREF(old_loop);
        Py_XDECREF(new_fn);
        if (!more) return;
    }
}

// ---------------------------------------------------------------- the awaitable of __anext__

// What __anext__ returns: an awaitable over a future of the caller's loop
// that the stream serves in call order. The outcome counts as taken only
// when the awaiting code resumes with it; if that code is cancelled (or the
// awaitable is dropped) first, a page or page error already served goes back
// to the stream for the next __anext__.
struct PyAnextAwaitable {
    py::object stream;
    py::object future;
    bool finished = false;  // the outcome was handed on, or given back
    bool suspended = false;  // the awaiting has waited once

    PyAnextAwaitable(py::object s, py::object f) : stream(std::move(s)), future(std::move(f)) {}
    PyAnextAwaitable(PyAnextAwaitable&&) = default;
    ~PyAnextAwaitable() {
        if (finished || !future) return;
        // Dropped before handing its outcome on (lock held: deallocation).
        PyObject *type, *value, *tb;
        PyErr_Fetch(&type, &value, &tb);
        try {
            give_back();
        } catch (const abi::__forced_unwind&) {
            // The interpreter ending this thread at exit: no destructor may
            // pass that on, so the thread sleeps until the process ends.
            tk::exit_gate::park();
        } catch (...) {
            PyErr_Clear();
        }
        PyErr_Restore(type, value, tb);
    }

    // Returns a served page or page error to the stream, or cancels the
    // future when nothing was served yet, so that the stream skips it.
    void give_back() {
        finished = true;
        PyAsyncPageStream* s = tk::try_cast<PyAsyncPageStream>(stream);
        if (!future_done(future)) {
            py::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "cancel", nullptr));
            return;
        }
        if (!s || s->closed || future_cancelled(future)) return;
        py::object exc = tk::steal_checked(PyObject_CallMethod(future.ptr(), "exception", nullptr));
        if (exc.is_none()) {
            py::object page = tk::steal_checked(PyObject_CallMethod(future.ptr(), "result", nullptr));
            py::object id = tk::steal_checked(PyObject_GetAttrString(page.ptr(), "pageid"));
            s->returned_pages.emplace(PyLong_AsLong(id.ptr()), std::move(page));
        } else if (!PyErr_GivenExceptionMatches(exc.ptr(), PyExc_StopAsyncIteration)) {
            s->returned_error = std::move(exc);
        } else {
            return;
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
        // The first step always waits, even for a page that is ready: the
        // awaiting code resumes from the loop, so a consumer of pages that
        // are all ready never keeps the loop from its other tasks.
        if (!a->suspended || !future_done(a->future)) {
            a->suspended = true;
            if (PyObject_SetAttrString(a->future.ptr(), "_asyncio_future_blocking", Py_True) < 0) return nullptr;
            return Py_NewRef(a->future.ptr());
        }
        a->finished = true;
        py::object result = tk::steal_checked(PyObject_CallMethod(a->future.ptr(), "result", nullptr));
        py::object stop = tk::steal_checked(PyObject_CallOneArg(PyExc_StopIteration, result.ptr()));
        PyErr_SetObject(PyExc_StopIteration, stop.ptr());
        return nullptr;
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

// An exception thrown in where the awaiting waits (a cancelled task): the
// outcome goes back to the stream, and the exception goes on.
py::object anext_throw(PyObject* self, const tk::Args& a) {
    py::handle typ = a.get(0), val = a.get(1), tb = a.get(2);
    {
        auto aw = tk::exclusive<PyAnextAwaitable>(self);
        if (!aw->finished && aw->future) {
            // A task resumes an awaiting whose future failed by throwing the
            // future's own exception in: that is the outcome handed on.
            bool own = false;
            if (future_done(aw->future) && !future_cancelled(aw->future)) {
                py::object exc = tk::steal_checked(PyObject_CallMethod(aw->future.ptr(), "exception", nullptr));
                own = !exc.is_none() && (exc.ptr() == typ.ptr() || exc.ptr() == val.ptr());
            }
            if (own) {
                aw->finished = true;
            } else {
                aw->give_back();
            }
        }
    }
    if (PyExceptionInstance_Check(typ.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ.ptr())), typ.ptr());
    } else if (PyExceptionClass_Check(typ.ptr())) {
        PyErr_SetObject(typ.ptr(), val.is_none() ? nullptr : val.ptr());
    } else {
        tk::throw_type_error("exceptions must be classes or instances deriving from BaseException");
    }
    if (!tb.is_none()) {
        PyObject *t, *v, *b;
        PyErr_Fetch(&t, &v, &b);
        PyErr_NormalizeException(&t, &v, &b);
        PyException_SetTraceback(v, tb.ptr());
        Py_XDECREF(b);
        PyErr_Restore(t, v, Py_NewRef(tb.ptr()));
    }
    tk::throw_current();
}

py::object anext_close(PyObject* self, const tk::Args&) {
    auto aw = tk::exclusive<PyAnextAwaitable>(self);
    if (!aw->finished && aw->future) aw->give_back();
    return py::none();
}

py::object anext_await(PyObject* self) { return py::borrow(self); }

const tk::Method kAnextSend{{"send", {{"value"}}, "__anext__"}, "Resume the awaiting.", &anext_send};
const tk::Method kAnextThrow{
    {"throw", {{"typ"}, {"val", "None"}, {"tb", "None"}}, "__anext__"}, "Raise an exception where it waits.",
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

py::object anext(PyObject* self) {
    py::object loop = running_loop();
    py::object future = new_future(loop);
    {
        auto s = tk::exclusive<PyAsyncPageStream>(self);
        if (s->ended()) {
            set_stop(future);
        } else {
            s->waiting.push_back(future);
            dispatch(self, *s);
        }
    }
    return tk::make_instance(PyAnextAwaitable(py::borrow(self), std::move(future)));
}

py::object aiter(PyObject* self) {
    auto s = tk::shared<PyAsyncPageStream>(self);
    return py::borrow(self);
}

py::object aclose(PyObject* self, const tk::Args&) {
    py::object loop = running_loop();
    py::object future = new_future(loop);
    {
        auto s = tk::exclusive<PyAsyncPageStream>(self);
        s->closed = true;
        s->returned_pages.clear();
        s->returned_error = py::object();
        s->core->request_cancel();
        // Waiting futures learn of the end now.
        dispatch(self, *s);
    }
    set_result(future, py::none());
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
    set_result(future, tk::steal_checked(PyLong_FromLong(42)));
    return future;
}

const tk::Function kAsyncRuntimePoc{
    {"async_runtime_poc", {}},
    "Sanity check of the async runtime: an awaitable that resolves to 42.",
    &async_runtime_poc,
};

const tk::Function kExtractPagesAsync{
    {"extract_pages_async",
     {{"data"}, {"password", "\"\""}, {"page_numbers", "None"}, {"maxpages", "0"}, {"caching", "True"},
      {"laparams", "None"}}},
    "Extract pages asynchronously from PDF bytes.",
    &extract_pages_async,
};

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

void register_stream_shutdown() {
    // Before the interpreter tears anything down, every stream thread is
    // stopped and joined: core workers, and the pumps that would take the
    // interpreter lock.
    py::object atexit = tk::steal_checked(PyImport_ImportModule("atexit"));
    py::object fn = tk::steal_checked(PyCFunction_New(&kShutdownDef, nullptr));
    py::object r = tk::steal_checked(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
}

}  // namespace tessera::py
