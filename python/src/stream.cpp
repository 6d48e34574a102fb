// The asyncio page stream: extract_pages_async,
// extract_pages_async_from_document and async_runtime_poc.
//
// The Python objects over a stream's shared state (stream_state.hpp): the
// AsyncPageStream, the awaitables of its __anext__, and the call backs that
// its loops and futures run. What goes beyond a plain asyncio stream: pages
// reach the awaitables in call order, a page leaves the stream only when a
// coroutine receives it (a cancelled, dropped or closed awaitable, one whose
// step raised, or one of a closed loop, gives it back for the next), several
// loops in several threads may read one stream at once, and aclose ends every
// waiting awaitable and returns once the stream no longer holds the document
// (nor the caller's buffer it may share). Calling a stream function never walks
// the page tree: the pump builds the page order on its own thread.
//
// Fork: a child forgets the parent's pumps without joining them (see
// stream_threads.hpp), and a stream it inherited raises at once and is left
// behind when dropped: its mutex and its pump belong to the parent.
#include "stream.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "document.hpp"
#include "extract.hpp"
#include "families.hpp"
#include "layout_items.hpp"
#include "stream_state.hpp"
#include "stream_threads.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/interp/operands.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace {

using async_stream::running_loop;
using async_stream::State;
using async_stream::Ticket;

constexpr const char* kPagesPrefix = "Failed to extract pages: ";

// ---------------------------------------------------------------- the call backs

// What a loop or a future calls: with a loop, the wake-up that brings the
// stream up to date on that loop's thread (it only runs there, so the loop is
// the running one); without, the done call back of every ticket's future.
struct PyStreamCallBack {
    std::weak_ptr<State> state;
    PyObject* loop = nullptr;  // identity only: the running loop when called

    static PyTypeObject* build_type();
};

PyObject* call_back(PyObject* self, PyObject* args, PyObject*) noexcept {
    tk::exit_gate::CallGuard guard;
    try {
        auto* cb = tk::try_cast<PyStreamCallBack>(self);
        std::shared_ptr<State> st = cb ? cb->state.lock() : nullptr;
        if (st && !st->inherited() && !st->gone) {
            if (cb->loop) {
                async_stream::dispatch(*st, cb->loop);
            } else if (PyTuple_GET_SIZE(args) == 1) {
                async_stream::future_done(*st, PyTuple_GET_ITEM(args, 0));
            }
        }
        Py_RETURN_NONE;
    } catch (...) {
        tk::set_python_error_from_current_exception();
        return nullptr;
    }
}

PyTypeObject* PyStreamCallBack::build_type() {
    return tk::ClassBuilder<PyStreamCallBack>("AsyncPageStreamCallBack", "A call back of an AsyncPageStream.")
        .slot(Py_tp_call, reinterpret_cast<void*>(&call_back))
        .build();
}

// ---------------------------------------------------------------- AsyncPageStream

struct PyAsyncPageStream {
    std::shared_ptr<State> st;

    explicit PyAsyncPageStream(std::shared_ptr<State> s) : st(std::move(s)) {}
    PyAsyncPageStream(PyAsyncPageStream&&) = default;
    ~PyAsyncPageStream() {
        // With the lock held (deallocation): the pump ends at once, or after
        // the core's page in progress.
        if (st) leave_or_release();
    }
    void leave_or_release() {
        if (st->inherited()) {
            api::leave_behind(std::move(st));
            return;
        }
        st->release();
    }

    // The stream holds its tickets' futures and its loops, whose queues may
    // hold its call backs: the collector must see those references (not
    // those of an inherited stream, which are never released).
    int traverse(visitproc visit, void* arg) {
        if (!st || st->inherited()) return 0;
        for (const std::shared_ptr<Ticket>& t : st->tickets) Py_VISIT(t->future.ptr());
        for (const std::shared_ptr<async_stream::LoopRecord>& rec : st->loops) {
            Py_VISIT(rec->loop.ptr());
            Py_VISIT(rec->wake.ptr());
            for (const py::object& c : rec->closers) Py_VISIT(c.ptr());
        }
        Py_VISIT(st->done_callback.ptr());
        return 0;
    }
    void clear() {
        if (st) leave_or_release();
    }

    static PyTypeObject* build_type();
};

// The state of a live stream made in this process, or null.
State* state_of(py::handle stream) {
    PyAsyncPageStream* s = stream ? tk::try_cast<PyAsyncPageStream>(stream) : nullptr;
    return s && s->st && !s->st->inherited() && !s->st->gone ? s->st.get() : nullptr;
}

bool inherited(py::handle stream) {
    PyAsyncPageStream* s = stream ? tk::try_cast<PyAsyncPageStream>(stream) : nullptr;
    return s && s->st && s->st->inherited();
}

State& state_or_raise(py::handle stream) {
    if (inherited(stream)) tk::throw_runtime_error(tk::kInheritedStreamMessage);
    State* st = state_of(stream);
    if (!st) tk::throw_runtime_error("the stream is gone");
    return *st;
}

py::object new_future(const py::object& loop) {
    return tk::steal_checked(PyObject_CallMethod(loop.ptr(), "create_future", nullptr));
}

// ---------------------------------------------------------------- the awaitable of __anext__

// What __anext__ returns: an awaitable over the stream's ticket for it. It
// waits on the ticket's future, and when its awaiting resumes it takes the
// ticket's outcome. If its awaiting is cancelled (or the awaitable is dropped
// or closed) first, the ticket goes back, with its outcome.
struct PyAnextAwaitable {
    py::object stream;
    py::object future;
    std::shared_ptr<Ticket> ticket;
    bool finished = false;   // the outcome was handed on, or given back
    bool suspended = false;  // the awaiting has waited once

    PyAnextAwaitable(py::object s, py::object f, std::shared_ptr<Ticket> t)
        : stream(std::move(s)), future(std::move(f)), ticket(std::move(t)) {}
    PyAnextAwaitable(PyAnextAwaitable&&) = default;
    ~PyAnextAwaitable() {
        if (finished || !stream) return;
        // Dropped before handing its outcome on (lock held: deallocation).
        // What the rounds this starts raise cannot pass on from here: it is
        // reported as unraisable (their work stays queued).
        py::error_scope keep;
        try {
            give_back();
        } catch (const abi::__forced_unwind&) {
            // The interpreter ending this thread at exit: no destructor may
            // pass that on, so the thread sleeps until the process ends.
            tk::exit_gate::park();
        } catch (...) {
            tk::set_python_error_from_current_exception();
            PyErr_WriteUnraisable(future.ptr());
        }
    }

    void give_back() {
        finished = true;
        if (State* st = state_of(stream); st && ticket) async_stream::give_back(*st, *ticket);
    }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(stream.ptr());
        Py_VISIT(future.ptr());
        return 0;
    }
    void clear() {
        if (!finished) give_back();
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
PyObject* hand_on(std::optional<async_stream::Outcome> outcome) {
    if (!outcome) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return nullptr;
    }
    if (outcome->error) tk::with_error_prefix(kPagesPrefix, [&] { std::rethrow_exception(outcome->error); });
    if (!outcome->cut.empty()) warn_cut(outcome->index, outcome->cut);
    // A failed conversion fails this awaitable only; the stream goes on.
    py::object page = ltpage_object(ltpage_to_py(std::move(*outcome->page)));
    return stop_iteration_with(page);
}

// Suspends the awaiting until the future is done: through the future's own
// awaiting, which hands the future to the task; once done (the outcome came at
// once), with a bare yield, so that the task still resumes from the loop and
// a consumer of pages that are all ready never keeps the loop from its other
// tasks.
PyObject* wait_on(const py::object& future) {
    if (async_stream::future_is_done(future)) Py_RETURN_NONE;
    py::object it = tk::steal_checked(PyObject_CallMethod(future.ptr(), "__await__", nullptr));
    PyObject* yielded = PyIter_Next(it.ptr());
    if (yielded) return yielded;
    // The future refuses to be handed out twice while it is marked as
    // handed out: a driver took it before and resumed us without waiting
    // for it. It is still marked, so it is handed out as it is.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
        PyErr_Clear();
        return Py_NewRef(future.ptr());
    }
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the future did not wait");
    return nullptr;
}

// What one step of the awaiting does once it may go on: what to wait on, or
// the outcome (a StopIteration carrying the page, or the outcome's
// exception). Null with a Python error set, or a thrown error, when it fails.
PyObject* advance(PyAnextAwaitable& a) {
    if (!a.suspended) {
        a.suspended = true;
        return wait_on(a.future);
    }
    Ticket& t = *a.ticket;
    State* st = state_of(a.stream);
    if (st && t.state == Ticket::State::Signalled) {
        // Received: the outcome leaves the stream now.
        a.finished = true;
        return hand_on(async_stream::receive(*st, t));
    }
    if (!async_stream::future_is_done(a.future)) return wait_on(a.future);
    // Completed by someone other than the stream (cancelled, or given a
    // result or an exception): the awaiting takes that, and nothing from
    // the stream.
    const bool lost = t.state == Ticket::State::Lost;
    a.give_back();
    if (lost) {
        PyErr_SetString(PyExc_RuntimeError, "the event loop of this __anext__() was closed");
        return nullptr;
    }
    py::object result = tk::steal_checked(PyObject_CallMethod(a.future.ptr(), "result", nullptr));
    return stop_iteration_with(result);
}

// A step failed before it handed its outcome on (its error is current): the
// awaiting ends there, whoever still holds the awaitable (a traceback keeps
// the frame that holds it), so its ticket goes back at once, as close() gives
// it. An error met by the rounds this starts does not hide the step's: it is
// reported as unraisable, unless it is an interrupt or a lack of memory and
// the step's is not; that one then goes on, with the step's as its context.
void give_back_after_failure(PyAnextAwaitable& a) noexcept {
    py::python_error first;
    try {
        a.give_back();
    } catch (...) {
        tk::set_python_error_from_current_exception();
        if (tk::must_propagate(PyErr_Occurred()) && !tk::must_propagate(first.value().ptr())) {
            py::python_error second;
            PyException_SetContext(second.value().ptr(), Py_NewRef(first.value().ptr()));
            second.restore();
            return;
        }
        PyErr_WriteUnraisable(a.future.ptr());
    }
    first.restore();
}

// One step of the awaiting (see advance).
PyObject* anext_step(PyObject* self) noexcept {
    tk::exit_gate::CallGuard guard;
    try {
        auto a = tk::exclusive<PyAnextAwaitable>(self);
        if (a->finished || !a->future) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()");
            return nullptr;
        }
        if (inherited(a->stream)) {
            a->finished = true;
            tk::throw_runtime_error(tk::kInheritedStreamMessage);
        }
        PyObject* r = nullptr;
        try {
            r = advance(*a);
        } catch (...) {
            tk::set_python_error_from_current_exception();
        }
        if (!r && !a->finished) give_back_after_failure(*a);
        return r;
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
// future someone else failed): the ticket goes back, and the exception goes
// on.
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

py::object anext(PyObject* self) {
    py::object loop = running_loop();
    py::object future = new_future(loop);
    State& st = state_or_raise(self);
    std::shared_ptr<Ticket> ticket = async_stream::take_ticket(st, loop, future);
    // Made first, so that a failure below gives the ticket back with it.
    py::object awaitable = tk::make_instance(PyAnextAwaitable(py::borrow(self), future, ticket));
    async_stream::dispatch(st, loop.ptr());
    if (ticket->state == Ticket::State::Owed || ticket->state == Ticket::State::Assigned) {
        // From now on someone else may complete the future.
        py::object r =
            tk::steal_checked(PyObject_CallMethod(future.ptr(), "add_done_callback", "O", st.done_callback.ptr()));
        ticket->watched = true;
    }
    return awaitable;
}

py::object aiter(PyObject* self) {
    auto s = tk::shared<PyAsyncPageStream>(self);
    return py::borrow(self);
}

// Ends every waiting awaitable with StopAsyncIteration and stops the stream;
// the awaitable resolves to None once the pump has dropped the core stream.
py::object aclose(PyObject* self, const tk::Args&) {
    py::object loop = running_loop();
    py::object future = new_future(loop);
    async_stream::close(state_or_raise(self), loop, future);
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

// ---------------------------------------------------------------- functions

py::object extract_pages_async(const tk::Args& a) {
    ExtractArgs args = read_extract_args(a, 1);
    api::ExtractOptions options = form_options(std::move(args));
    tk::PdfInput input = tk::pdf_input_from_py(a.get(0));
    model::SharedBytes bytes = tk::share(std::move(input));
    interp::refresh_xobj_trace_snapshot();
    // The core copies the bytes, so the stream never refers to the caller's
    // buffer.
    std::shared_ptr<const document::PDFDocument> doc =
        tk::with_error_prefix(kPagesPrefix, [&] { return api::open_stream_document(bytes.span(), options); });
    return async_stream::make_stream(std::move(doc), std::move(options));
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
    return async_stream::make_stream(std::move(inner), std::move(options));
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

namespace async_stream {

py::object make_wake_callback(std::weak_ptr<State> st, PyObject* loop) {
    return tk::make_instance(PyStreamCallBack{std::move(st), loop});
}

py::object make_stream(std::shared_ptr<const document::PDFDocument> doc, api::ExtractOptions options) {
    auto st = std::make_shared<State>();
    st->done_callback = tk::make_instance(PyStreamCallBack{st, nullptr});
    py::object stream = tk::make_instance(PyAsyncPageStream(st));
    // The stream's one thread starts here, its pump, without waiting for it
    // to run: walking the page tree of a long document would block the
    // caller's loop, so the pump builds the page order and then starts the
    // workers. A pump the system refuses fails this call, and nothing else
    // has started then: a refused making leaves no thread behind. While the
    // threads of dropped streams still end, the pump runs on one of theirs
    // instead, and a stream dropped before then never runs it. The body
    // holds the stream weakly, and the stream its document: a body waiting
    // for a thread holds no document.
    st->doc = std::move(doc);
    st->options = std::move(options);
    tk::with_error_prefix(kPagesPrefix, [&] {
        stream_threads::start(st, [weak = std::weak_ptr<State>(st)] {
            if (std::shared_ptr<State> live = weak.lock()) pump(std::move(live));
        });
    });
    return stream;
}

std::shared_ptr<State> state_of_stream(py::handle stream) {
    auto* s = tk::try_cast<PyAsyncPageStream>(stream);
    if (!s || !s->st) tk::throw_type_error("not an AsyncPageStream");
    return s->st;
}

}  // namespace async_stream

void register_stream(tk::Module& m) {
    m.add_function<&kAsyncRuntimePoc>();
    m.add_function<&kExtractPagesAsync>();
    m.add_function<&kExtractPagesAsyncFromDocument>();
    register_table_stream(m);
}

}  // namespace tessera::py
