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
// a result arrives refuses the callback; the pump then drops its pending
// wake-up quietly and ends, and with it the core stream's workers.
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
#include "tessera/api/stream.hpp"
#include "tessera/interp/operands.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace {

// Results a stream's pump may queue ahead of the awaitables; the pump then
// stops pulling from the core stream, whose own bound then stops its workers.
constexpr std::size_t kAsyncQueueCapacity = 50;

constexpr const char* kPagesPrefix = "Failed to extract pages: ";

// One page's outcome as the pump queues it.
struct AsyncEntry {
    std::optional<layout::LTPage> page;
    std::exception_ptr error;
};

// What the pump thread and the Python object share. Python references here
// (the wake-up) are set and cleared only with the interpreter lock held,
// and are always cleared before the last C++ owner can drop the state.
struct AsyncCore {
    std::mutex mutex;
    std::condition_variable space;  // the pump waits here for room
    std::deque<AsyncEntry> ready;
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
    if (g_exiting.load()) return;
    tk::AcquireGil gil;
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
            // The loop is closed (or refuses callbacks): nobody will await
            // these results. Drop the wake-up quietly and end the work.
            PyErr_Clear();
            core.request_cancel();
            auto [l, f] = core.take_wake();
            Py_XDECREF(l);
            Py_XDECREF(f);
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
        while (!core->cancel.load(std::memory_order_relaxed)) {
            std::optional<api::StreamResult<layout::LTPage>> r = s.next();
            if (!r || core->cancel.load(std::memory_order_relaxed)) break;
            const bool error = !r->ok();
            {
                std::unique_lock lock(core->mutex);
                core->space.wait(lock, [&] {
                    return core->cancel.load(std::memory_order_relaxed) || core->ready.size() < kAsyncQueueCapacity;
                });
                if (core->cancel.load(std::memory_order_relaxed)) break;
                core->ready.push_back(AsyncEntry{std::move(r->value), r->error});
            }
            wake(*core);
            if (error) break;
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

// The exit hook: stops every stream and joins every stream thread.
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
    tk::without_gil([&] {
        api::shutdown_all_streams();
        for (std::thread& t : threads) t.join();
    });
    Py_RETURN_NONE;
}

PyMethodDef kShutdownDef{"_tessera_shutdown_streams", &shutdown_streams, METH_NOARGS, nullptr};

// ---------------------------------------------------------------- AsyncPageStream

nb::object running_loop() {
    nb::object asyncio = tk::steal_checked(PyImport_ImportModule("asyncio"));
    return tk::steal_checked(PyObject_CallMethod(asyncio.ptr(), "get_running_loop", nullptr));
}

nb::object new_future(const nb::object& loop) {
    return tk::steal_checked(PyObject_CallMethod(loop.ptr(), "create_future", nullptr));
}

void set_result(const nb::object& future, nb::handle value) {
    nb::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "set_result", "O", value.ptr()));
}

void set_exception(const nb::object& future, nb::handle exc) {
    nb::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "set_exception", "O", exc.ptr()));
}

// The Python exception object for the exception in flight (from a catch
// block), as the module's translator would raise it.
nb::object current_exception_object() {
    tk::set_python_error_from_current_exception();
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return nb::steal(value);
}

void set_stop(const nb::object& future) {
    nb::object exc = tk::steal_checked(PyObject_CallNoArgs(PyExc_StopAsyncIteration));
    set_exception(future, exc);
}

bool future_done(const nb::object& future) {
    nb::object r = tk::steal_checked(PyObject_CallMethod(future.ptr(), "done", nullptr));
    return r.ptr() == Py_True;
}

struct PyAsyncPageStream {
    std::shared_ptr<AsyncCore> core;
    // Futures of __anext__ not yet served, in call order.
    std::deque<nb::object> waiting;
    // The stream has ended for its consumer: end of pages, a page error, or
    // aclose.
    mutable bool done = false;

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

    int traverse(visitproc visit, void* arg) {
        for (const nb::object& f : waiting) Py_VISIT(f.ptr());
        return 0;
    }
    void clear() { waiting.clear(); }

    static PyTypeObject* build_type();
};

// Serves the waiting futures from the queued results, on the loop's thread.
void dispatch(PyObject* self, PyAsyncPageStream& s);

PyObject* wake_trampoline(PyObject* self, PyObject*) noexcept {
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

void serve(PyAsyncPageStream& s, const nb::object& future, AsyncEntry&& entry) {
    if (entry.error) {
        s.done = true;
        s.core->request_cancel();
        try {
            tk::with_error_prefix(kPagesPrefix, [&] { std::rethrow_exception(entry.error); });
        } catch (...) {
            set_exception(future, current_exception_object());
        }
        return;
    }
    nb::object page;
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
            nb::object future = s.waiting.front();
            if (future_done(future)) {  // cancelled: it takes nothing
                s.waiting.pop_front();
                continue;
            }
            if (s.done) {
                s.waiting.pop_front();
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
                }
                ended = s.core->ended;
            }
            if (entry) {
                s.core->space.notify_one();
                s.waiting.pop_front();
                serve(s, future, std::move(*entry));
                continue;
            }
            if (!ended) break;
            s.done = true;
            s.waiting.pop_front();
            set_stop(future);
        }
        if (s.waiting.empty()) {
            auto [loop, fn] = s.core->take_wake();
            Py_XDECREF(loop);
            Py_XDECREF(fn);
            return;
        }
        // Futures wait: let the pump call us back on their loop. A result
        // queued before the wake-up was in place is served here instead.
        nb::object loop = tk::steal_checked(PyObject_CallMethod(s.waiting.front().ptr(), "get_loop", nullptr));
        PyObject* old_loop = nullptr;
        PyObject* new_fn = nullptr;
        bool more = false;
        if (!s.core->wake_fn) new_fn = tk::check(PyCFunction_New(&kWakeDef, self));
        {
            std::lock_guard lock(s.core->mutex);
            if (s.core->wake_loop != loop.ptr()) {
                old_loop = s.core->wake_loop;
                s.core->wake_loop = Py_NewRef(loop.ptr());
            }
            if (new_fn) s.core->wake_fn = std::exchange(new_fn, nullptr);
            more = !s.core->ready.empty() || s.core->ended;
        }
        Py_XDECREF(old_loop);
        Py_XDECREF(new_fn);
        if (!more) return;
    }
}

nb::object anext(PyObject* self) {
    nb::object loop = running_loop();
    nb::object future = new_future(loop);
    auto s = tk::exclusive<PyAsyncPageStream>(self);
    if (s->done) {
        set_stop(future);
        return future;
    }
    s->waiting.push_back(future);
    dispatch(self, *s);
    return future;
}

nb::object aiter(PyObject* self) {
    auto s = tk::shared<PyAsyncPageStream>(self);
    return nb::borrow(self);
}

nb::object aclose(PyObject* self, const tk::Args&) {
    nb::object loop = running_loop();
    nb::object future = new_future(loop);
    {
        auto s = tk::shared<PyAsyncPageStream>(self);
        s->done = true;
        s->core->request_cancel();
    }
    // Waiting futures learn of the end now.
    if (PyAsyncPageStream* s = tk::try_cast<PyAsyncPageStream>(self)) dispatch(self, *s);
    set_result(future, nb::none());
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

nb::object make_stream(api::PageStream stream) {
    return tk::make_instance(PyAsyncPageStream(start_pump(std::move(stream))));
}

// ---------------------------------------------------------------- functions

nb::object extract_pages_async(const tk::Args& a) {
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

nb::object extract_pages_async_from_document(const tk::Args& a) {
    const PyPDFDocument& doc = *a.convert(0, [](nb::handle h) {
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

nb::object async_runtime_poc(const tk::Args&) {
    nb::object future = new_future(running_loop());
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
}

void register_stream_shutdown() {
    // Before the interpreter tears anything down, every stream thread is
    // stopped and joined: core workers, and the pumps that would take the
    // interpreter lock.
    nb::object atexit = tk::steal_checked(PyImport_ImportModule("atexit"));
    nb::object fn = tk::steal_checked(PyCFunction_New(&kShutdownDef, nullptr));
    nb::object r = tk::steal_checked(PyObject_CallMethod(atexit.ptr(), "register", "O", fn.ptr()));
}

}  // namespace tessera::py
