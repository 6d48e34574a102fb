#include "stream_state.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

// The seam of a test module's copy of the binding, or null.
std::atomic<Seam*> g_seam{nullptr};

Seam* seam() { return g_seam.load(std::memory_order_acquire); }

// How long the pump waits before it tries again a wake-up that failed, at
// first and at most: a loop that keeps failing is asked again without
// spinning, a loop that failed once without a noticeable delay.
constexpr std::chrono::milliseconds kFirstRetryDelay{1};
constexpr std::chrono::milliseconds kLastRetryDelay{200};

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

// After a failed call into a loop: an interrupt or a lack of memory is
// thrown on; any other error is reported as unraisable.
void pass_on_or_report(PyObject* loop) {
    if (tk::must_propagate(PyErr_Occurred())) tk::throw_current();
    PyErr_WriteUnraisable(loop);
}

// Whether `loop` is closed. Only its own answer says so: when it cannot
// answer it keeps its tickets.
bool loop_is_closed(const py::object& loop) {
    PyObject* r = PyObject_CallMethodNoArgs(loop.ptr(), names().is_closed);
    if (!r) {
        pass_on_or_report(loop.ptr());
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
    Failed,  // it failed otherwise (reported): the loop is to be asked again
};

// Asks `rec`'s loop to run its call back on its own thread.
Asked ask(State& st, const LoopRecord& rec) {
    Seam* s = seam();
    if (s && s->refuses(st, rec.loop.ptr())) return Asked::Closed;
    PyObject* r = PyObject_CallMethodOneArg(rec.loop.ptr(), names().call_soon_threadsafe, rec.wake.ptr());
    if (!r) {
        if (closed_loop_error()) {
            PyErr_Clear();
            return Asked::Closed;
        }
        pass_on_or_report(rec.loop.ptr());
        return Asked::Failed;
    }
    Py_DECREF(r);
    if (s) s->called_back(st);
    return Asked::Yes;
}

enum class Why { Received, GivenBack };

void erase_from(std::vector<std::shared_ptr<Ticket>>& list, const Ticket& t) {
    std::erase_if(list, [&](const std::shared_ptr<Ticket>& p) { return p.get() == &t; });
}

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
        case S::Signalling:
        case S::Signalled:
            if (t.state == S::Assigned) erase_from(t.loop->to_signal, t);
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
}

// What asking loops for call backs came to.
struct Wakes {
    bool refused = false;  // a loop is closed: its tickets' outcomes are to be handed on by another round
    bool failed = false;   // a loop is to be asked again
};

// Asks each loop of `due` (marked as asked) to call back; a loop that
// refuses is closed, its tickets given back. On an error thrown on, the loops
// not asked yet stay due.
Wakes schedule_all(State& st, const std::vector<std::shared_ptr<LoopRecord>>& due) {
    Wakes w;
    for (std::size_t i = 0; i < due.size(); ++i) {
        LoopRecord& rec = *due[i];
        Asked a = Asked::Yes;
        try {
            a = ask(st, rec);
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
    Seam* s = seam();
    if (!exhausted && st.source && (!s || s->may_take(st))) {
        std::optional<api::StreamResult<layout::LTPage>> r = st.source->try_next(exhausted);
        if (r) {
            if (s) s->took(st);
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
    try {
        const bool done = future_is_done(future);
        if (done && !t->result_tried) {
            // Completed by someone else: the ticket goes back.
            {
                Section s(st);
                if (t->state == S::Signalling) {
                    t->state = S::Assigned;
                    mine.to_signal.insert(mine.to_signal.begin(), t);
                }
            }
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
        Section s(st);
        if (t->state == S::Signalling) {
            t->state = S::Assigned;
            mine.to_signal.insert(mine.to_signal.begin(), t);
        }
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
    bool due = false;
    {
        Section s(st);
        due = !st.gone && !mine->closed && !mine->scheduled &&
              (!mine->to_signal.empty() || (st.source_done && !mine->closers.empty()));
        if (due) mine->scheduled = true;
    }
    if (!due) return;
    Asked a = Asked::Failed;
    try {
        a = ask(st, *mine);
    } catch (...) {
        report_unraisable(mine->loop.ptr());
    }
    if (a != Asked::Yes) {
        Trash dropped;
        Section s(st);
        if (a == Asked::Closed) close_loop(st, *mine, dropped);
        else mine->scheduled = false;
    }
    st.pump_wait.notify_one();
}

// One round: true when it must be run again (a loop refused its call back).
bool round(State& st, PyObject* here) {
    // A call back of this loop that was on its way has run, or is not needed:
    // this round delivers what the loop has.
    std::shared_ptr<LoopRecord> mine;
    if (here) {
        Section s(st);
        if (st.gone) return false;
        mine = st.loops.find_open(here);
        if (mine) mine->scheduled = false;
    }
    try {
        // Facts from Python first: which other loops are closed.
        std::vector<std::shared_ptr<LoopRecord>> seen_closed;
        for (const std::shared_ptr<LoopRecord>& rec : std::vector(st.loops.all()))
            if (rec->loop.ptr() != here && !rec->closed && loop_is_closed(rec->loop)) seen_closed.push_back(rec);

        std::vector<std::shared_ptr<LoopRecord>> wake;
        Trash trash;
        bool wake_pump = false;
        {
            Section s(st);
            if (st.gone) return false;
            for (const std::shared_ptr<LoopRecord>& rec : seen_closed) close_loop(st, *rec, trash);
            assign(st);
            st.loops.take_due(false, st.source_done, mine.get(), wake);
            st.loops.drop_idle(trash.loops);
            wake_pump = st.finished || st.loops.pump_needed();
        }
        if (wake_pump) st.pump_wait.notify_one();

        // The other loops are asked first: a failure below, in this loop's
        // own futures, then leaves none of them marked as asked but never
        // asked. A loop that refuses the call back is closed: the next round
        // hands its tickets' outcomes on.
        const bool refused = schedule_all(st, wake).refused;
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
        if (std::shared_ptr<LoopRecord> r = st.loops.find_open(loop)) return r;
    }
    auto made = std::make_shared<LoopRecord>();
    made->loop = py::borrow(loop);
    made->wake = make_wake_callback(st.weak_from_this(), loop);
    Section s(st);
    if (std::shared_ptr<LoopRecord> r = st.loops.find_open(loop)) return r;
    st.loops.add(made);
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
        std::vector<std::shared_ptr<LoopRecord>> due;
        {
            Section s(st);
            if (st.gone) return Woke::Done;
            st.loops.take_due(true, st.source_done, nullptr, due);
        }
        Wakes w = schedule_all(st, due);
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
                return st.cancel || st.finished || st.loops.wake_due(false) ||
                       (st.loops.pump_needed() && (!seam_ || seam_->may_take(st) || st.taken >= st.order_size));
            });
            if (st.cancel || st.finished) return;
            retry = st.loops.wake_due(false);
        }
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

bool LoopSet::wake_due(bool ended) const {
    return std::any_of(records_.begin(), records_.end(), [&](const std::shared_ptr<LoopRecord>& r) {
        return !r->scheduled && !r->closed && (!r->to_signal.empty() || (ended && !r->closers.empty()));
    });
}

void LoopSet::take_due(bool result_ready, bool ended, const LoopRecord* skip,
                       std::vector<std::shared_ptr<LoopRecord>>& out) {
    for (const std::shared_ptr<LoopRecord>& r : records_) {
        if (r->scheduled || r->closed || r.get() == skip) continue;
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
    {
        Section s(*this);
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

void install_seam(Seam* s) { g_seam.store(s, std::memory_order_release); }

#if !defined(NDEBUG) || defined(TESSERA_CHECKING)
namespace {

[[noreturn]] void broken(const char* what) {
    std::fprintf(stderr, "async page stream: broken invariant: %s\n", what);
    std::abort();
}

}  // namespace

void check_invariants(const State& st) {
    using S = Ticket::State;
    auto expect = [](bool ok, const char* what) {
        if (!ok) broken(what);
    };
    if (st.gone) {
        expect(st.tickets.empty() && st.pages.empty() && st.given_back.empty() && st.by_future.empty() &&
                   st.loops.all().empty(),
               "a gone stream holds nothing");
        return;
    }
    std::unordered_map<const LoopRecord*, std::pair<std::size_t, std::size_t>> counts;  // tickets, owed
    std::set<std::size_t> held;
    bool owed_part = false;
    for (auto it = st.tickets.begin(); it != st.tickets.end(); ++it) {
        const Ticket& t = **it;
        if (it == st.cursor) owed_part = true;
        expect(t.pos == it, "a ticket knows its place");
        expect(t.state == S::Owed || t.state == S::Assigned || t.state == S::Signalling || t.state == S::Signalled,
               "a live ticket is owed, assigned or signalled");
        expect((t.state == S::Owed) == owed_part, "the cursor is at the first owed ticket, all after it are owed");
        auto f = st.by_future.find(t.future.ptr());
        expect(f != st.by_future.end() && f->second == &t, "each ticket's future maps to it");
        auto& [tickets, owed] = counts[t.loop.get()];
        ++tickets;
        if (t.state == S::Owed) ++owed;
        if (t.seq) {
            expect(t.state != S::Owed, "an owed ticket holds no page");
            expect(st.pages.count(*t.seq) == 1, "a ticket's page waits in the stream");
            expect(held.insert(*t.seq).second, "no two tickets hold one page");
            expect(st.given_back.count(*t.seq) == 0, "a held page is not given back");
        }
    }
    expect(owed_part || st.cursor == st.tickets.end(), "the cursor is in the list");
    expect(st.by_future.size() == st.tickets.size(), "the futures map only live tickets");
    for (const std::size_t seq : st.given_back)
        expect(st.pages.count(seq) == 1, "a given-back page waits in the stream");
    expect(held.size() + st.given_back.size() == st.pages.size(), "every page is owned once");
    if (!st.pages.empty()) expect(st.pages.rbegin()->first < st.next_seq, "sequence numbers are below next_seq");
    if (st.closed) expect(st.pages.empty(), "a closed stream holds no page");
    for (const std::shared_ptr<LoopRecord>& rec : st.loops.all()) {
        const auto [tickets, owed] = counts[rec.get()];
        expect(rec->tickets == tickets && rec->owed == owed, "a loop counts its tickets and its owed ones");
        std::set<const Ticket*> to_signal;
        for (const std::shared_ptr<Ticket>& t : rec->to_signal) {
            expect(t->loop == rec && t->state == S::Assigned, "a loop signals its own assigned tickets");
            expect(to_signal.insert(t.get()).second, "a ticket is to be signalled once");
        }
        if (rec->closed) expect(tickets == 0 && rec->closers.empty(), "a closed loop holds nothing");
        counts.erase(rec.get());
    }
    for (const std::shared_ptr<Ticket>& t : st.tickets)
        if (t->state == S::Assigned) {
            const auto& list = t->loop->to_signal;
            expect(std::count(list.begin(), list.end(), t) == 1, "an assigned ticket is to be signalled");
        }
    expect(counts.empty(), "every ticket's loop is known");
}
#else
void check_invariants(const State&) {}
#endif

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
    Section s(st);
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
        Section s(st);
        t.watched = false;
        returned = leave(st, t, Why::GivenBack, trash);
    }
    if (returned) dispatch(st, here);
}

void close(State& st, const py::object& loop, const py::object& future) {
    std::shared_ptr<LoopRecord> rec = record_for(st, loop.ptr());
    {
        Trash trash;
        Section s(st);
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

void pump(std::shared_ptr<State> st, StartStream start) {
    std::optional<api::PageStream> stream;
    std::exception_ptr failed;
    try {
        stream.emplace(start(st->stop_start));
    } catch (...) {
        failed = std::current_exception();
    }
    start = nullptr;  // what it holds of the document goes with the stream
    bool cancelled = false;
    {
        Section s(*st);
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
        Section s(*st);
        st->source = nullptr;
    }
    // Dropped here, on this thread: that stops the core stream, joins its
    // workers and lets the document go.
    stream.reset();
    {
        Section s(*st);
        st->source_done = true;
    }
    // The end, and the acloses waiting for it, are delivered by a last round,
    // tried again (without the interpreter lock in between) while a wake-up
    // it asked for failed. A dropped stream has no one to deliver to: its
    // pump ends without the lock (the state holds no Python reference).
    for (std::chrono::milliseconds delay = kFirstRetryDelay;; delay = longer(delay)) {
        {
            Section s(*st);
            if (st->gone) return;
        }
        {
            tk::AcquireGilUnlessExiting gil;
            if (!gil.held()) return;
            // A round that failed may have stopped before it gave the end to
            // the owed tickets: it is run again.
            bool failed = false;
            try {
                dispatch(*st, nullptr);
            } catch (...) {
                report_unraisable(nullptr);
                failed = true;
            }
            bool again = false;
            {
                Section s(*st);
                again = !st->gone && (failed || st->loops.wake_due(true));
            }
            if (!again) {
                st.reset();
                return;
            }
        }
        Section s(*st);
        st->pump_wait.wait_for(s.lock(), delay, [&] { return st->gone; });
    }
}

}  // namespace tessera::py::async_stream
