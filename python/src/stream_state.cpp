#include "stream_state.hpp"

#include <algorithm>
#include <utility>

#include "tessera/api/high_level.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py::async_stream {

namespace {

PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) tk::throw_current();
    return s;
}

// Method names, made once (never released).
struct Names {
    PyObject* set_result = interned("set_result");
    PyObject* done = interned("done");
    PyObject* is_closed = interned("is_closed");
    PyObject* call_soon_threadsafe = interned("call_soon_threadsafe");
    PyObject* remove_done_callback = interned("remove_done_callback");
};

const Names& names() {
    static const Names n;
    return n;
}

bool true_result(PyObject* r) {
    if (!r) tk::throw_current();
    const bool yes = r == Py_True;
    Py_DECREF(r);
    return yes;
}

// Calls `obj.name(arg)`, dropping the result.
void call_method(const py::object& obj, PyObject* name, PyObject* arg) {
    PyObject* r = PyObject_CallMethodOneArg(obj.ptr(), name, arg);
    if (!r) tk::throw_current();
    Py_DECREF(r);
}

// A loop that cannot answer counts as closed: its tickets go back.
bool loop_is_closed(const py::object& loop) {
    PyObject* r = PyObject_CallMethodNoArgs(loop.ptr(), names().is_closed);
    if (!r) {
        PyErr_Clear();
        return true;
    }
    return true_result(r);
}

// Asks `rec`'s loop to run its call back on its own thread. False when the
// loop refuses (it is closed).
bool schedule(State& st, const LoopRecord& rec) {
    for (const py::object& l : st.refusing)
        if (l.ptr() == rec.loop.ptr()) return false;
    PyObject* r = PyObject_CallMethodOneArg(rec.loop.ptr(), names().call_soon_threadsafe, rec.wake.ptr());
    if (!r) {
        PyErr_Clear();
        return false;
    }
    Py_DECREF(r);
    ++st.call_backs;
    return true;
}

// Completes the future of an assigned ticket, on its loop's thread.
void signal(State& st, const std::shared_ptr<Ticket>& t) {
    if (t->state != Ticket::State::Assigned) return;
    py::object future = t->future;
    if (future_is_done(future)) {
        // Completed by someone else: the ticket goes back.
        give_back(st, *t);
        return;
    }
    if (t->state != Ticket::State::Assigned) return;
    t->state = Ticket::State::Signalled;
    if (std::exchange(t->watched, false)) call_method(future, names().remove_done_callback, st.done_callback.ptr());
    call_method(future, names().set_result, Py_None);
}

void resolve(const py::object& future) {
    if (!future_is_done(future)) call_method(future, names().set_result, Py_None);
}

enum class Why { Received, GivenBack };

// Takes a ticket out of the stream (mutex held). Its page goes back to the
// stream when it is given back while the stream is open. True when a page
// went back.
bool leave(State& st, Ticket& t, Why why, Trash& trash) {
    using S = Ticket::State;
    bool returned = false;
    switch (t.state) {
        case S::Owed:
            if (st.cursor == t.pos) ++st.cursor;
            --t.loop->owed;
            break;
        case S::Assigned:
        case S::Signalled:
            if (t.seq) {
                if (why == Why::GivenBack && !st.closed) {
                    st.given_back.insert(*t.seq);
                    returned = true;
                } else if (auto node = st.pages.extract(*t.seq)) {
                    trash.outcomes.push_back(std::move(node.mapped()));
                }
            }
            break;
        case S::Left:
        case S::Lost: return false;
    }
    t.state = (t.state == S::Signalled && why == Why::GivenBack) ? S::Lost : S::Left;
    t.seq.reset();
    st.by_future.erase(t.future.ptr());
    trash.tickets.push_back(std::move(*t.pos));
    st.tickets.erase(t.pos);
    --t.loop->tickets;
    trash.objects.push_back(std::move(t.future));
    return returned;
}

// Gives back every ticket of a closed loop (mutex held).
void close_loop(State& st, LoopRecord& rec, Trash& trash) {
    rec.closed = true;
    for (auto it = st.tickets.begin(); it != st.tickets.end();) {
        Ticket& t = **it++;
        if (t.loop.get() == &rec) leave(st, t, Why::GivenBack, trash);
    }
    for (py::object& c : rec.closers) trash.objects.push_back(std::move(c));
    rec.closers.clear();
    for (std::shared_ptr<Ticket>& t : rec.to_signal) trash.tickets.push_back(std::move(t));
    rec.to_signal.clear();
}

// Asks each loop of `due` to call back; a loop that refuses is closed, its
// tickets given back. True when one refused: its tickets' outcomes are then
// to be handed on by another round.
bool schedule_all(State& st, const std::vector<std::shared_ptr<LoopRecord>>& due) {
    bool refused = false;
    for (const std::shared_ptr<LoopRecord>& rec : due) {
        if (schedule(st, *rec)) continue;
        Trash dropped;
        std::lock_guard lock(st.mutex);
        close_loop(st, *rec, dropped);
        refused = true;
    }
    return refused;
}

// The next outcome for an owed ticket (mutex held): false when none is
// there yet; true with a page's number, or with none for the end.
bool draw(State& st, std::optional<std::size_t>& seq) {
    seq.reset();
    if (st.closed) return true;
    if (!st.given_back.empty()) {
        seq = *st.given_back.begin();
        st.given_back.erase(st.given_back.begin());
        return true;
    }
    if (st.finished) return true;
    bool exhausted = st.source_done || (st.source && st.taken >= st.order_size);
    if (!exhausted && st.source && (!st.permits || *st.permits > 0)) {
        std::optional<api::StreamResult<layout::LTPage>> r = st.source->try_next(exhausted);
        if (r) {
            if (st.permits) --*st.permits;
            ++st.taken;
            seq = st.next_seq++;
            if (!r->ok()) st.finished = true;  // nothing comes after a page's error
            Outcome o;
            o.page = std::move(r->value);
            o.error = r->error;
            if (!r->cut().empty() && !st.cut_seen) {
                st.cut_seen = true;
                o.index = r->page;
                o.cut = r->cut();
            }
            st.pages.emplace(*seq, std::move(o));
            return true;
        }
    }
    if (!exhausted) return false;
    st.finished = true;
    std::exception_ptr error = st.start_error;
    if (!error && st.taken < st.order_size) {
        // Stopped before its end with no error: only the process's shutdown
        // does that, and the stream must not look complete.
        try {
            api::throw_shutdown_refusal();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (error) {
        seq = st.next_seq++;
        Outcome o;
        o.error = error;
        st.pages.emplace(*seq, std::move(o));
    }
    return true;
}

// What one round of dispatch does in Python after its section.
struct Actions {
    std::vector<std::shared_ptr<Ticket>> signal;
    std::vector<std::shared_ptr<LoopRecord>> wake;
    std::vector<py::object> resolve;
};

// Assigns outcomes to the owed tickets in call order (mutex held).
void assign(State& st) {
    while (st.cursor != st.tickets.end()) {
        std::optional<std::size_t> seq;
        if (!draw(st, seq)) break;
        const std::shared_ptr<Ticket>& t = *st.cursor;
        t->state = Ticket::State::Assigned;
        t->seq = seq;
        --t->loop->owed;
        t->loop->to_signal.push_back(t);
        ++st.cursor;
    }
}

// One round: true when it must be run again (a loop refused its call back).
bool round(State& st, PyObject* here) {
    // Facts from Python first: which other loops are closed.
    std::vector<std::shared_ptr<LoopRecord>> seen_closed;
    for (const std::shared_ptr<LoopRecord>& rec : std::vector(st.loops.all()))
        if (rec->loop.ptr() != here && !rec->closed && loop_is_closed(rec->loop)) seen_closed.push_back(rec);

    Actions act;
    Trash trash;
    bool wake_pump = false;
    {
        std::lock_guard lock(st.mutex);
        if (st.gone) return false;
        for (const std::shared_ptr<LoopRecord>& rec : seen_closed) close_loop(st, *rec, trash);
        assign(st);
        if (std::shared_ptr<LoopRecord> mine = here ? st.loops.find_open(here) : nullptr) {
            mine->scheduled = false;
            act.signal.swap(mine->to_signal);
            if (st.source_done) act.resolve.swap(mine->closers);
        }
        st.loops.take_due(false, st.source_done, act.wake);
        st.loops.drop_idle(trash.loops);
        wake_pump = st.finished || st.loops.pump_needed();
    }
    if (wake_pump) st.pump_wait.notify_one();

    for (const std::shared_ptr<Ticket>& t : act.signal) signal(st, t);
    for (const py::object& f : act.resolve) resolve(f);
    // A loop that refuses the call back is closed: the next round hands its
    // tickets' outcomes on.
    return schedule_all(st, act.wake);
}

// The record of `loop`, made when it has none (its call back is made first,
// outside the mutex).
std::shared_ptr<LoopRecord> record_for(State& st, PyObject* loop) {
    {
        std::lock_guard lock(st.mutex);
        if (std::shared_ptr<LoopRecord> r = st.loops.find_open(loop)) return r;
    }
    auto made = std::make_shared<LoopRecord>();
    made->loop = py::borrow(loop);
    made->wake = make_wake_callback(st.weak_from_this(), loop);
    std::lock_guard lock(st.mutex);
    if (std::shared_ptr<LoopRecord> r = st.loops.find_open(loop)) return r;
    st.loops.add(made);
    return made;
}

// Asks the loops whose tickets are owed a result, now that the core has
// one, to call back (pump thread). False when the interpreter is exiting.
bool wake_owed(State& st) {
    tk::AcquireGilUnlessExiting gil;
    if (!gil.held()) return false;
    try {
        std::vector<std::shared_ptr<LoopRecord>> due;
        {
            std::lock_guard lock(st.mutex);
            if (st.gone) return true;
            st.loops.take_due(true, st.source_done, due);
        }
        if (schedule_all(st, due)) dispatch(st, nullptr);
    } catch (...) {
        tk::set_python_error_from_current_exception();
        PyErr_WriteUnraisable(nullptr);
    }
    return true;
}

// Waits for the core's next result while a ticket is owed one, and wakes the
// loops that can take it.
void watch(State& st, api::PageStream& stream) {
    for (;;) {
        {
            std::unique_lock lock(st.mutex);
            st.pump_wait.wait(lock, [&] {
                // A test's hold keeps results back, not the end.
                return st.cancel || st.finished ||
                       (st.loops.pump_needed() && (!st.permits || *st.permits > 0 || st.taken >= st.order_size));
            });
            if (st.cancel || st.finished) return;
        }
        if (!stream.next_arrived()) {
            if (!stream.wait_next()) return;
            continue;
        }
        if (!wake_owed(st)) return;
    }
}

}  // namespace

// ---------------------------------------------------------------- LoopSet

std::shared_ptr<LoopRecord> LoopSet::find_open(PyObject* loop) const {
    for (const std::shared_ptr<LoopRecord>& r : records_)
        if (r->loop.ptr() == loop && !r->closed) return r;
    return nullptr;
}

void LoopSet::add(std::shared_ptr<LoopRecord> rec) { records_.push_back(std::move(rec)); }

bool LoopSet::pump_needed() const {
    return std::any_of(records_.begin(), records_.end(),
                       [](const std::shared_ptr<LoopRecord>& r) { return r->owed > 0 && !r->scheduled && !r->closed; });
}

void LoopSet::take_due(bool result_ready, bool ended, std::vector<std::shared_ptr<LoopRecord>>& out) {
    for (const std::shared_ptr<LoopRecord>& r : records_) {
        if (r->scheduled || r->closed) continue;
        if (!r->to_signal.empty() || (ended && !r->closers.empty()) || (result_ready && r->owed > 0)) {
            r->scheduled = true;
            out.push_back(r);
        }
    }
}

void LoopSet::drop_idle(std::vector<std::shared_ptr<LoopRecord>>& trash) {
    std::erase_if(records_, [&](std::shared_ptr<LoopRecord>& r) {
        if (r->tickets > 0 || !r->closers.empty()) return false;
        trash.push_back(std::move(r));
        return true;
    });
}

void LoopSet::clear(std::vector<std::shared_ptr<LoopRecord>>& trash) {
    for (std::shared_ptr<LoopRecord>& r : records_) trash.push_back(std::move(r));
    records_.clear();
}

// ---------------------------------------------------------------- State

void State::request_stop() {
    std::weak_ptr<api::StreamControl> c;
    {
        std::lock_guard lock(mutex);
        cancel = true;
        c = control;
    }
    pump_wait.notify_all();
    if (std::shared_ptr<api::StreamControl> s = c.lock()) s->cancel();
}

void State::release() {
    Trash trash;
    {
        std::lock_guard lock(mutex);
        gone = true;
        for (std::shared_ptr<Ticket>& t : tickets) {
            t->state = Ticket::State::Left;
            trash.objects.push_back(std::move(t->future));
            trash.tickets.push_back(std::move(t));
        }
        tickets.clear();
        cursor = tickets.end();
        by_future.clear();
        for (auto& [seq, outcome] : pages) trash.outcomes.push_back(std::move(outcome));
        pages.clear();
        given_back.clear();
        loops.clear(trash.loops);
        trash.objects.push_back(std::move(done_callback));
        for (py::object& l : refusing) trash.objects.push_back(std::move(l));
        refusing.clear();
    }
    request_stop();
}

// ---------------------------------------------------------------- operations

namespace {

// asyncio.get_running_loop, looked up once (never released).
PyObject* get_running_loop() {
    static PyObject* fn = nullptr;
    if (!fn) {
        py::object asyncio = tk::steal_checked(PyImport_ImportModule("asyncio"));
        fn = tk::check(PyObject_GetAttrString(asyncio.ptr(), "get_running_loop"));
    }
    return fn;
}

}  // namespace

bool future_is_done(const py::object& future) {
    return true_result(PyObject_CallMethodNoArgs(future.ptr(), names().done));
}

py::object running_loop() { return tk::steal_checked(PyObject_CallNoArgs(get_running_loop())); }

PyObject* running_loop_or_null() {
    PyObject* loop = PyObject_CallNoArgs(get_running_loop());
    if (loop) {
        // The running loop stays alive while it runs: its identity is enough.
        Py_DECREF(loop);
        return loop;
    }
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) tk::throw_current();
    PyErr_Clear();
    return nullptr;
}

void dispatch(State& st, PyObject* here) {
    // Rounds of several threads, or a round nested in another by a
    // finalizer, interleave only at their Python calls: each section sees
    // the whole state, and hands each ticket to signal and each call back to
    // make to one round only.
    while (!st.gone && round(st, here)) {}
}

std::shared_ptr<Ticket> take_ticket(State& st, const py::object& loop, const py::object& future) {
    auto t = std::make_shared<Ticket>();
    t->future = future;
    t->loop = record_for(st, loop.ptr());
    std::lock_guard lock(st.mutex);
    ++t->loop->tickets;
    ++t->loop->owed;
    t->pos = st.tickets.insert(st.tickets.end(), t);
    if (st.cursor == st.tickets.end()) st.cursor = t->pos;
    st.by_future.emplace(future.ptr(), t.get());
    return t;
}

void give_back(State& st, Ticket& t) {
    bool returned = false;
    {
        Trash trash;
        std::lock_guard lock(st.mutex);
        returned = leave(st, t, Why::GivenBack, trash);
    }
    // Only a page that went back changes anything for the other tickets.
    if (returned) dispatch(st, running_loop_or_null());
}

std::optional<Outcome> receive(State& st, Ticket& t) {
    std::optional<Outcome> out;
    Trash trash;
    std::lock_guard lock(st.mutex);
    if (t.seq) {
        if (auto node = st.pages.extract(*t.seq)) out = std::move(node.mapped());
        t.seq.reset();
    }
    leave(st, t, Why::Received, trash);
    return out;
}

void future_done(State& st, PyObject* future) {
    auto it = st.by_future.find(future);
    if (it == st.by_future.end()) return;
    Ticket& t = *it->second;
    if (t.state != Ticket::State::Owed && t.state != Ticket::State::Assigned) return;
    PyObject* here = t.loop->loop.ptr();
    bool returned = false;
    {
        Trash trash;
        std::lock_guard lock(st.mutex);
        t.watched = false;
        returned = leave(st, t, Why::GivenBack, trash);
    }
    if (returned) dispatch(st, here);
}

void close(State& st, const py::object& loop, const py::object& future) {
    std::shared_ptr<LoopRecord> rec = record_for(st, loop.ptr());
    {
        Trash trash;
        std::lock_guard lock(st.mutex);
        st.closed = true;
        st.cancel = true;
        for (auto& [seq, outcome] : st.pages) trash.outcomes.push_back(std::move(outcome));
        st.pages.clear();
        st.given_back.clear();
        for (const std::shared_ptr<Ticket>& t : st.tickets) {
            t->seq.reset();
            if (t->state != Ticket::State::Owed) continue;
            t->state = Ticket::State::Assigned;
            --t->loop->owed;
            t->loop->to_signal.push_back(t);
        }
        st.cursor = st.tickets.end();
        rec->closers.push_back(future);
    }
    st.request_stop();
    dispatch(st, loop.ptr());
}

void pump(std::shared_ptr<State> st, std::function<api::PageStream()> start) {
    std::optional<api::PageStream> stream;
    std::exception_ptr failed;
    try {
        stream.emplace(start());
    } catch (...) {
        failed = std::current_exception();
    }
    start = nullptr;  // what it holds of the document goes with the stream
    bool cancelled = false;
    {
        std::lock_guard lock(st->mutex);
        if (stream) {
            st->source = &*stream;
            st->order_size = stream->order().size();
            st->control = stream->control();
            cancelled = st->cancel;
        } else {
            st->start_error = failed;
        }
    }
    if (stream) {
        if (cancelled) stream->control().lock()->cancel();
        watch(*st, *stream);
        std::lock_guard lock(st->mutex);
        st->source = nullptr;
    }
    // Dropped here, on this thread: that stops the core stream, joins its
    // workers and lets the document go.
    stream.reset();
    {
        std::lock_guard lock(st->mutex);
        st->source_done = true;
    }
    // The end, and the acloses waiting for it, are delivered by a last round.
    tk::AcquireGilUnlessExiting gil;
    if (!gil.held()) return;
    try {
        dispatch(*st, nullptr);
    } catch (...) {
        tk::set_python_error_from_current_exception();
        PyErr_WriteUnraisable(nullptr);
    }
    st.reset();
}

}  // namespace tessera::py::async_stream
