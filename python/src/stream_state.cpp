#include "stream_state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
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

// asyncio.get_running_loop, looked up once (never released).
PyObject* get_running_loop() {
    static PyObject* fn = nullptr;
    if (!fn) {
        py::object asyncio = tk::steal_checked(PyImport_ImportModule("asyncio"));
        fn = tk::check(PyObject_GetAttrString(asyncio.ptr(), "get_running_loop"));
    }
    return fn;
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

// The seam of a test module's copy of the binding, or null.
std::atomic<Seam*> g_seam{nullptr};

Seam* seam() { return g_seam.load(std::memory_order_acquire); }

// How long the pump waits before it tries again a wake-up that failed, at
// first and at most: a loop that keeps failing is asked again without
// spinning, a loop that failed once without a noticeable delay.
constexpr std::chrono::milliseconds kFirstRetryDelay{1};
constexpr std::chrono::milliseconds kLastRetryDelay{200};
// How often the pump looks whether a loop has closed while the end waits for
// a page that a ticket of it holds: nothing tells it when a loop closes.
constexpr std::chrono::milliseconds kLoopPoll{100};

// A locked section over the state. Its end verifies the invariants (in
// checking builds) before the mutex is let go.
class Section {
public:
    explicit Section(State& st) : st_(st), lock_(st.mutex) {}
    ~Section() { check_invariants(st_); }
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;
    std::unique_lock<std::mutex>& lock() { return lock_; }

private:
    State& st_;
    std::unique_lock<std::mutex> lock_;
};

// Reports the exception in flight as unraisable (from a catch block, lock
// held), with `where` as its context.
void report_unraisable(PyObject* where) noexcept {
    tk::set_python_error_from_current_exception();
    PyErr_WriteUnraisable(where);
}

// The first interrupt or lack of memory met by a dispatch's calls into the
// loops it asks or questions. Such an error is meant for the caller, not for
// those loops: the dispatch goes on, so that what it has for them (a page
// given back, say) still reaches them, and throws it at its end. Any other
// error of those calls, and any later one, is reported as unraisable; so is
// every error where no caller waits for one (`keeps` false: the pump).
class Deferred {
public:
    explicit Deferred(bool keeps = true) : keeps_(keeps) {}
    bool keeps() const noexcept { return keeps_; }
    // After a failed call into `loop` (its error current).
    void keep_or_report(PyObject* loop) noexcept {
        if (keeps_ && !error_ && tk::must_propagate(PyErr_Occurred())) {
            error_.emplace();
            return;
        }
        PyErr_WriteUnraisable(loop);
    }
    bool holds() const noexcept { return error_.has_value(); }
    void rethrow() {
        if (!error_) return;
        py::python_error e = std::move(*error_);
        error_.reset();
        throw e;
    }

private:
    bool keeps_;
    std::optional<py::python_error> error_;
};

// Whether `loop` is closed. Only its own answer says so: when it cannot
// answer it keeps its tickets.
bool loop_is_closed(const py::object& loop, Deferred& met) {
    PyObject* r = PyObject_CallMethodNoArgs(loop.ptr(), names().is_closed);
    if (!r) {
        met.keep_or_report(loop.ptr());
        return false;
    }
    return true_result(r);
}

// Whether the current error is asyncio's refusal of a closed loop.
bool closed_loop_error() {
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) return false;
    py::python_error e;
    py::object text = tk::steal_checked(PyObject_Str(e.value().ptr()));
    const bool closed = PyUnicode_CompareWithASCIIString(text.ptr(), "Event loop is closed") == 0;
    e.restore();
    return closed;
}

enum class Asked {
    Yes,     // the call back is on its way
    Closed,  // the loop refused it: it is closed
    Failed,  // it failed otherwise (reported, or kept to go on): the loop is to be asked again
};

// Asks `rec`'s loop to run its call back on its own thread. A call that an
// interrupt or a lack of memory meant for the caller cut short is made once
// more at once: the pump, which asks again otherwise, may be waiting for the
// core's next page.
Asked ask(State& st, const LoopRecord& rec, Deferred& met) {
    Seam* s = seam();
    if (s && s->refuses(st, rec.loop.ptr())) return Asked::Closed;
    for (int tries = 2;;) {
        PyObject* r = PyObject_CallMethodOneArg(rec.loop.ptr(), names().call_soon_threadsafe, rec.wake.ptr());
        if (r) {
            Py_DECREF(r);
            if (s) s->called_back(st);
            return Asked::Yes;
        }
        if (closed_loop_error()) {
            PyErr_Clear();
            return Asked::Closed;
        }
        const bool cut_short = met.keeps() && tk::must_propagate(PyErr_Occurred());
        met.keep_or_report(rec.loop.ptr());
        if (!cut_short || --tries == 0) return Asked::Failed;
    }
}

// ---------------------------------------------------------------- the loops (mutex held)

using Loops = std::vector<std::shared_ptr<LoopRecord>>;

std::shared_ptr<LoopRecord> find_open(const State& st, PyObject* loop) {
    for (const std::shared_ptr<LoopRecord>& r : st.loops)
        if (r->loop.ptr() == loop && !r->closed) return r;
    return nullptr;
}

// Open, and no call back on its way to it.
bool askable(const LoopRecord& r) { return !r.scheduled && !r.closed; }

// Whether `r` has outcomes, or (once the core stream is dropped) acloses, to
// deliver.
bool has_delivery(const State& st, const LoopRecord& r) {
    return !r.to_signal.empty() || (st.source_done && !r.closers.empty());
}

bool owes(const State& st, const LoopRecord& r) {
    return std::any_of(std::list<std::shared_ptr<Ticket>>::const_iterator(st.cursor), st.tickets.end(),
                       [&](const std::shared_ptr<Ticket>& t) { return t->loop.get() == &r; });
}

// Whether the pump must watch the core for an owed ticket: its loop has no
// call back on its way.
bool pump_needed(const State& st) {
    return std::any_of(std::list<std::shared_ptr<Ticket>>::const_iterator(st.cursor), st.tickets.end(),
                       [](const std::shared_ptr<Ticket>& t) { return askable(*t->loop); });
}

// Whether a loop has something to deliver and no call back on its way (a
// call that asked for one failed).
bool wake_due(const State& st) {
    return std::any_of(st.loops.begin(), st.loops.end(),
                       [&](const std::shared_ptr<LoopRecord>& r) { return askable(*r) && has_delivery(st, *r); });
}

// Whether a round of the pump has work once the core stream is dropped: a
// loop to ask again, or owed tickets to give a page given back, or the end
// once no page is held.
bool round_due(const State& st) {
    return wake_due(st) || (st.cursor != st.tickets.end() && (!st.given_back.empty() || st.pages.empty()));
}

// The loops to call back now, marked as asked, but for `skip` (the loop whose
// round delivers its own): those with something to deliver, and with
// `result_ready`, those with owed tickets.
Loops take_due(const State& st, bool result_ready, const LoopRecord* skip) {
    Loops out;
    for (const std::shared_ptr<LoopRecord>& r : st.loops) {
        if (!askable(*r) || r.get() == skip) continue;
        if (has_delivery(st, *r) || (result_ready && owes(st, *r))) {
            r->scheduled = true;
            out.push_back(r);
        }
    }
    return out;
}

// Forgets the loops with nothing left in them.
void drop_idle(State& st, Loops& trash) {
    std::erase_if(st.loops, [&](std::shared_ptr<LoopRecord>& r) {
        if (!r->closers.empty() || std::any_of(st.tickets.begin(), st.tickets.end(),
                                               [&](const std::shared_ptr<Ticket>& t) { return t->loop == r; }))
            return false;
        trash.push_back(std::move(r));
        return true;
    });
}

// ---------------------------------------------------------------- tickets and outcomes (mutex held)

enum class Why { Received, GivenBack };

void erase_from(std::vector<std::shared_ptr<Ticket>>& list, const Ticket& t) {
    std::erase_if(list, [&](const std::shared_ptr<Ticket>& p) { return p.get() == &t; });
}

// Takes a ticket out of the stream (mutex held). Its page goes back to the
// stream when it is given back while the stream is open. True when a page
// went back.
bool leave(State& st, Ticket& t, Why why, Trash& trash) {
    using S = Ticket::State;
    if (t.state == S::Left || t.state == S::Lost) return false;
    bool returned = false;
    if (t.state == S::Owed && st.cursor == t.pos) ++st.cursor;
    if (t.state == S::Assigned) erase_from(t.loop->to_signal, t);
    if (t.seq && why == Why::GivenBack && !st.closed) {
        st.given_back.insert(*t.seq);
        returned = true;
    } else if (t.seq) {
        if (auto node = st.pages.extract(*t.seq)) trash.outcomes.push_back(std::move(node.mapped()));
    }
    t.state = (t.state == S::Signalled && why == Why::GivenBack) ? S::Lost : S::Left;
    t.seq.reset();
    st.by_future.erase(t.future.ptr());
    trash.tickets.push_back(std::move(*t.pos));
    st.tickets.erase(t.pos);
    trash.objects.push_back(std::move(t.future));
    return returned;
}

// Drops every page the stream holds (mutex held).
void drop_pages(State& st, Trash& trash) {
    for (auto& [seq, outcome] : st.pages) trash.outcomes.push_back(std::move(outcome));
    st.pages.clear();
    st.given_back.clear();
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
}

// What asking loops for call backs came to.
struct Wakes {
    bool refused = false;  // a loop is closed: its tickets' outcomes are to be handed on by another round
    bool failed = false;   // a loop is to be asked again
};

// Asks each loop of `due` (marked as asked) to call back; a loop that
// refuses is closed, its tickets given back. On an error thrown on, the loops
// not asked yet stay due.
Wakes schedule_all(State& st, const std::vector<std::shared_ptr<LoopRecord>>& due, Deferred& met) {
    Wakes w;
    for (std::size_t i = 0; i < due.size(); ++i) {
        LoopRecord& rec = *due[i];
        Asked a = Asked::Yes;
        try {
            a = ask(st, rec, met);
        } catch (...) {
            {
                Section s(st);
                for (std::size_t j = i; j < due.size(); ++j) due[j]->scheduled = false;
            }
            st.pump_wait.notify_one();
            throw;
        }
        if (a == Asked::Yes) continue;
        Trash dropped;
        Section s(st);
        if (a == Asked::Closed) {
            close_loop(st, rec, dropped);
            w.refused = true;
        } else {
            rec.scheduled = false;
            w.failed = true;
        }
    }
    if (w.failed) st.pump_wait.notify_one();
    return w;
}

// What an owed ticket draws: nothing yet, a page (its number in `pages`),
// or the end.
struct Drawn {
    enum Kind { Nothing, Page, End } kind = Nothing;
    std::size_t seq = 0;
};

Drawn keep(State& st, Outcome o) {
    const std::size_t seq = st.next_seq++;
    st.pages.emplace(seq, std::move(o));
    return {Drawn::Page, seq};
}

// The core's next result, if it has arrived; `finished` once it has
// handed out every page (a stream stopped short is left to finish()).
Drawn take_from_core(State& st) {
    Seam* s = seam();
    bool exhausted = false;
    std::optional<api::StreamResult<layout::LTPage>> r;
    if (st.source && st.taken < st.order_size && (!s || s->may_take(st))) r = st.source->try_next(exhausted);
    if (!r) {
        st.finished = st.source && st.taken >= st.order_size;
        return {};
    }
    if (s) s->took(st);
    ++st.taken;
    st.finished = !r->ok();  // nothing comes after a page's error
    // The first page each bound cut: the awaiting it is handed to warns of
    // it (a page cut by its own bound and the call's later ones each named).
    const std::string_view cut = r->cut();
    const bool first_cut =
        !cut.empty() && std::find(st.cuts_seen.begin(), st.cuts_seen.end(), cut) == st.cuts_seen.end();
    if (first_cut) st.cuts_seen.push_back(cut);
    return keep(st, {std::move(r->value), r->error, first_cut ? r->page : 0, first_cut ? r->cut() : ""});
}

// Once the pump has dropped the core stream nothing more comes from it. If
// the stream could not start, or stopped short with no error (only the
// process's shutdown does that, and the stream must not look complete), an
// error is handed out first, to the next ticket owed an outcome.
void finish(State& st, std::exception_ptr error) {
    if (st.finished || st.closed || st.gone) return;
    st.finished = true;
    if (!error && st.taken < st.order_size) {
        try {
            api::throw_shutdown_refusal();
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!error) return;
    Outcome o;
    o.error = error;
    st.given_back.insert(keep(st, std::move(o)).seq);
}

Drawn draw(State& st) {
    if (st.closed) return {Drawn::End};
    if (!st.given_back.empty()) return {Drawn::Page, st.given_back.extract(st.given_back.begin()).value()};
    if (!st.finished)
        if (Drawn d = take_from_core(st); d.kind == Drawn::Page) return d;
    // Not while a ticket holds a page: it may still come back.
    return st.finished && st.pages.empty() ? Drawn{Drawn::End} : Drawn{};
}

// Assigns outcomes to the owed tickets in call order.
void assign(State& st) {
    for (; st.cursor != st.tickets.end(); ++st.cursor) {
        const Drawn d = draw(st);
        if (d.kind == Drawn::Nothing) return;
        Ticket& t = **st.cursor;
        t.state = Ticket::State::Assigned;
        if (d.kind == Drawn::Page) t.seq = d.seq;
        t.loop->to_signal.push_back(*st.cursor);
    }
}

// Completes the future of the first ticket `mine` has to signal, on its
// loop's thread. False when there is none. A call that fails leaves the
// ticket to signal.
bool signal_next(State& st, LoopRecord& mine) {
    using S = Ticket::State;
    std::shared_ptr<Ticket> t;
    py::object future;
    {
        Section s(st);
        if (st.gone || mine.to_signal.empty()) return false;
        t = mine.to_signal.front();
        mine.to_signal.erase(mine.to_signal.begin());
        t->state = S::Signalling;
        future = t->future;
    }
    // Back to be signalled, unless it left meanwhile.
    auto requeue = [&] {
        Section s(st);
        if (t->state != S::Signalling) return;
        t->state = S::Assigned;
        mine.to_signal.insert(mine.to_signal.begin(), t);
    };
    try {
        const bool done = future_is_done(future);
        if (done && !t->result_tried) {
            // Completed by someone else: the ticket goes back.
            requeue();
            give_back(st, *t);
            return true;
        }
        if (!done) {
            // Done once the stream's set_result went in (tried again after
            // a failure, it may have).
            if (t->watched) {
                call_method(future, names().remove_done_callback, st.done_callback.ptr());
                t->watched = false;
            }
            t->result_tried = true;
            call_method(future, names().set_result, Py_None);
        }
        Section s(st);
        if (t->state == S::Signalling) t->state = S::Signalled;
    } catch (...) {
        requeue();
        throw;
    }
    return true;
}

// Resolves the first aclose of `mine` once the pump has dropped the core
// stream. False when there is none. A call that fails leaves it to resolve.
bool resolve_next(State& st, LoopRecord& mine) {
    py::object future;
    {
        Section s(st);
        if (st.gone || !st.source_done || mine.closers.empty()) return false;
        future = std::move(mine.closers.front());
        mine.closers.erase(mine.closers.begin());
    }
    try {
        if (!future_is_done(future)) call_method(future, names().set_result, Py_None);
    } catch (...) {
        Section s(st);
        if (!mine.closed && !st.gone) mine.closers.insert(mine.closers.begin(), std::move(future));
        throw;
    }
    return true;
}

// After a round on `mine`'s thread failed: the work it left there needs
// another call back (the error in flight goes on; one met here is reported).
void ask_again(State& st, const std::shared_ptr<LoopRecord>& mine) {
    Loops due;
    {
        Section s(st);
        if (st.gone || !askable(*mine) || !has_delivery(st, *mine)) return;
        mine->scheduled = true;
        due.push_back(mine);
    }
    Deferred reported(false);
    try {
        // A loop that refuses is closed; one that fails, the pump asks again.
        schedule_all(st, due, reported);
    } catch (...) {
        report_unraisable(mine->loop.ptr());
    }
    st.pump_wait.notify_one();
}

// One round: true when it must be run again (a loop refused its call back).
// An interrupt or a lack of memory met in a call into another loop is kept
// in `met` (see Deferred); one met in this loop's own futures is thrown on.
bool round(State& st, PyObject* here, Deferred& met) {
    // A call back of this loop that was on its way has run, or is not needed:
    // this round delivers what the loop has.
    std::shared_ptr<LoopRecord> mine;
    if (here) {
        Section s(st);
        if (st.gone) return false;
        mine = find_open(st, here);
        if (mine) mine->scheduled = false;
    }
    try {
        // Facts from Python first: which other loops are closed.
        std::vector<std::shared_ptr<LoopRecord>> seen_closed;
        for (const std::shared_ptr<LoopRecord>& rec : Loops(st.loops))
            if (rec->loop.ptr() != here && !rec->closed && loop_is_closed(rec->loop, met)) seen_closed.push_back(rec);

        Loops wake;
        Trash trash;
        bool wake_pump = false;
        {
            Section s(st);
            if (st.gone) return false;
            for (const std::shared_ptr<LoopRecord>& rec : seen_closed) close_loop(st, *rec, trash);
            assign(st);
            wake = take_due(st, false, mine.get());
            drop_idle(st, trash.loops);
            wake_pump = st.finished || pump_needed(st);
        }
        if (wake_pump) st.pump_wait.notify_one();

        // The other loops are asked first: a failure below, in this loop's
        // own futures, then leaves none of them marked as asked but never
        // asked. A loop that refuses the call back is closed: the next round
        // hands its tickets' outcomes on.
        const bool refused = schedule_all(st, wake, met).refused;
        if (mine && !mine->closed) {
            while (signal_next(st, *mine)) {}
            while (resolve_next(st, *mine)) {}
        }
        return refused;
    } catch (...) {
        if (mine) ask_again(st, mine);
        throw;
    }
}

// The record of `loop`, made when it has none (its call back is made first,
// outside the mutex).
std::shared_ptr<LoopRecord> record_for(State& st, PyObject* loop) {
    {
        Section s(st);
        if (std::shared_ptr<LoopRecord> r = find_open(st, loop)) return r;
    }
    auto made = std::make_shared<LoopRecord>();
    made->loop = py::borrow(loop);
    made->wake = make_wake_callback(st.weak_from_this(), loop);
    Section s(st);
    if (std::shared_ptr<LoopRecord> r = find_open(st, loop)) return r;
    st.loops.push_back(made);
    return made;
}

enum class Woke { Done, Failed, Exiting };

// Asks the loops whose tickets are owed a result, now that the core has
// one, and the loops whose wake-up failed, to call back (pump thread). An
// error is reported as unraisable.
Woke wake_owed(State& st) {
    tk::AcquireGilUnlessExiting gil;
    if (!gil.held()) return Woke::Exiting;
    try {
        Loops due;
        {
            Section s(st);
            if (st.gone) return Woke::Done;
            due = take_due(st, true, nullptr);
        }
        Deferred reported(false);
        Wakes w = schedule_all(st, due, reported);
        if (w.refused) dispatch(st, nullptr);
        return w.failed ? Woke::Failed : Woke::Done;
    } catch (...) {
        report_unraisable(nullptr);
        return Woke::Failed;
    }
}

std::chrono::milliseconds longer(std::chrono::milliseconds delay) { return std::min(2 * delay, kLastRetryDelay); }

// Waits for the core's next result while a ticket is owed one, and wakes the
// loops that can take it; tries again the wake-ups that failed.
void watch(State& st, api::PageStream& stream) {
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (;;) {
        bool retry = false;
        {
            Section s(st);
            st.pump_wait.wait(s.lock(), [&] {
                // A test's hold keeps results back, not the end.
                Seam* seam_ = seam();
                return st.cancel || st.finished || wake_due(st) ||
                       (pump_needed(st) && (!seam_ || seam_->may_take(st) || st.taken >= st.order_size));
            });
            if (st.cancel || st.finished) return;
            retry = wake_due(st);
        }
        if (Seam* seam_ = seam(); seam_ && !retry) seam_->taking_in(st);
        if (!retry && !stream.next_arrived()) {
            if (!stream.wait_next()) return;
            continue;
        }
        switch (wake_owed(st)) {
            case Woke::Exiting: return;
            case Woke::Done: delay = kFirstRetryDelay; break;
            case Woke::Failed: {
                Section s(st);
                st.pump_wait.wait_for(s.lock(), delay, [&] { return st.cancel || st.finished; });
                delay = longer(delay);
                break;
            }
        }
    }
}

}  // namespace

// ---------------------------------------------------------------- State

void State::request_stop() {
    std::weak_ptr<api::StreamControl> c;
    {
        Section s(*this);
        cancel = true;
        c = control;
    }
    stop_start.store(true, std::memory_order_relaxed);
    pump_wait.notify_all();
    if (std::shared_ptr<api::StreamControl> s = c.lock()) s->cancel();
}

void State::release() {
    Trash trash;
    std::shared_ptr<const document::PDFDocument> unread;  // let go after the section
    {
        Section s(*this);
        gone = true;
        unread = std::move(doc);
        for (std::shared_ptr<Ticket>& t : tickets) {
            t->state = Ticket::State::Left;
            trash.objects.push_back(std::move(t->future));
            trash.tickets.push_back(std::move(t));
        }
        tickets.clear();
        cursor = tickets.end();
        by_future.clear();
        drop_pages(*this, trash);
        trash.loops.swap(loops);
        trash.objects.push_back(std::move(done_callback));
    }
    request_stop();
}

// ---------------------------------------------------------------- operations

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

void install_seam(Seam* s) { g_seam.store(s, std::memory_order_release); }

void dispatch(State& st, PyObject* here) {
    // Rounds of several threads, or a round nested in another by a
    // finalizer, interleave only at their Python calls: each section sees
    // the whole state, and hands each ticket to signal and each call back to
    // make to one round only.
    Deferred met;
    try {
        while (!st.gone && round(st, here, met)) {}
    } catch (const py::python_error&) {
        // Met in this loop's own futures: the error met first goes on.
        if (!met.holds()) throw;
        report_unraisable(here);
    }
    met.rethrow();
}

std::shared_ptr<Ticket> take_ticket(State& st, const py::object& loop, const py::object& future) {
    auto t = std::make_shared<Ticket>();
    t->future = future;
    t->loop = record_for(st, loop.ptr());
    Section s(st);
    t->pos = st.tickets.insert(st.tickets.end(), t);
    if (st.cursor == st.tickets.end()) st.cursor = t->pos;
    st.by_future.emplace(future.ptr(), t.get());
    return t;
}

void give_back(State& st, Ticket& t) {
    bool returned = false;
    {
        Trash trash;
        Section s(st);
        returned = leave(st, t, Why::GivenBack, trash);
    }
    // Only a page that went back changes anything for the other tickets.
    if (returned) dispatch(st, running_loop_or_null());
}

std::optional<Outcome> receive(State& st, Ticket& t) {
    std::optional<Outcome> out;
    Trash trash;
    Section s(st);
    if (t.seq) {
        if (auto node = st.pages.extract(*t.seq)) out = std::move(node.mapped());
        t.seq.reset();
    }
    leave(st, t, Why::Received, trash);
    // The last page held: the end may go to the owed tickets now, and the
    // pump waits for that to deliver it.
    if (st.source_done && st.pages.empty()) st.pump_wait.notify_one();
    return out;
}

void future_done(State& st, PyObject* future) {
    auto it = st.by_future.find(future);
    if (it == st.by_future.end()) return;
    Ticket& t = *it->second;
    if (t.state != Ticket::State::Owed && t.state != Ticket::State::Assigned) return;
    t.watched = false;
    give_back(st, t);
}

void close(State& st, const py::object& loop, const py::object& future) {
    std::shared_ptr<LoopRecord> rec = record_for(st, loop.ptr());
    {
        Trash trash;
        Section s(st);
        st.closed = true;
        st.cancel = true;
        drop_pages(st, trash);
        for (const std::shared_ptr<Ticket>& t : st.tickets) t->seq.reset();
        assign(st);  // the end, for every owed ticket
        rec->closers.push_back(future);
    }
    st.request_stop();
    dispatch(st, loop.ptr());
}

void pump(std::shared_ptr<State> st) {
    std::shared_ptr<const document::PDFDocument> doc;
    api::ExtractOptions options;
    {
        Section s(*st);
        doc = std::move(st->doc);
        options = std::move(st->options);
    }
    std::optional<api::PageStream> stream;
    std::exception_ptr failed;
    try {
        // The page index is built first, and the build gives up when the
        // stream is stopped meanwhile (only a shutdown leaves a reader, who
        // gets its error); the order is then made from the index. The
        // stream runs on the workers the system gives it; with none, this
        // thread runs its pages where it waits for them.
        // No document: the stream was dropped first.
        if (!doc || !doc->page_index(st->stop_start) || st->stop_start.load()) api::throw_shutdown_refusal();
        stream.emplace(api::extract_pages_stream_from_doc(std::move(doc), std::move(options),
                                                          api::default_thread_count(), api::NoWorker::Consumer));
    } catch (...) {
        failed = std::current_exception();
    }
    doc.reset();  // the stream holds the document from now on
    bool cancelled = false;
    if (stream) {
        Section s(*st);
        st->source = &*stream;
        st->order_size = stream->order().size();
        st->control = stream->control();
        cancelled = st->cancel;
    }
    if (stream) {
        if (cancelled) stream->control().lock()->cancel();
        try {
            watch(*st, *stream);
        } catch (...) {
            // Memory for taking the results in ran out (what a page's work
            // meets is that page's outcome): the stream ends with that error
            // after the pages it gave, as it does with the first page that
            // failed. Nothing may leave the thread's function.
            failed = std::current_exception();
            if (std::shared_ptr<api::StreamControl> c = stream->control().lock()) c->cancel();
        }
        Section s(*st);
        st->source = nullptr;
    }
    // Dropped here, on this thread: that stops the core stream, joins its
    // workers and lets the document go.
    stream.reset();
    {
        Section s(*st);
        st->source_done = true;
        finish(*st, failed);
    }
    // Rounds of this thread then deliver the end and the acloses waiting for
    // it. While a ticket holds a page the end waits, and so does the pump,
    // with a round now and then that finds the loops closed meanwhile (their
    // tickets give their pages back). A round whose wake-up failed is tried
    // again, without the interpreter lock in between. The pump ends once no
    // page is held and nothing is left to deliver, or once the stream is
    // dropped (its state then holds no Python reference: no lock is needed).
    std::chrono::milliseconds delay = kFirstRetryDelay;
    for (bool retry = false;;) {
        {
            Section s(*st);
            if (retry) {
                st->pump_wait.wait_for(s.lock(), delay, [&] { return st->gone; });
                delay = longer(delay);
            } else {
                delay = kFirstRetryDelay;
                const bool woke = st->pump_wait.wait_for(s.lock(), kLoopPoll, [&] {
                    return st->gone || stream_threads::exiting() || st->pages.empty() || round_due(*st);
                });
                if (woke && !round_due(*st)) return;
                if (!woke && st->cursor == st->tickets.end()) continue;  // no one waits for the end
            }
            if (st->gone || stream_threads::exiting()) return;
        }
        tk::AcquireGilUnlessExiting gil;
        if (!gil.held()) return;
        bool failed = false;
        try {
            dispatch(*st, nullptr);
        } catch (...) {
            report_unraisable(nullptr);
            failed = true;
        }
        Section s(*st);
        retry = failed || wake_due(*st);
    }
}

}  // namespace tessera::py::async_stream
