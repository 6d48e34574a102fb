// The state of one asyncio page stream, shared by its Python object, its
// awaitables, its call backs and its pump thread.
//
// Each __anext__ takes a ticket, in call order. Outcomes (a page, a page's
// error, the end) are given to tickets in that order: a page taken from the
// core stream waits in one map under its sequence number until the awaiting
// of its ticket resumes and receives it. A ticket that is cancelled, dropped,
// whose awaiting raised or whose loop is closed goes back, and its page with
// it: the page goes to the next ticket that needs one, ahead of any page
// still in the core. The end promises that nothing more comes, so it is
// given out only once no ticket holds a page (which could still come back):
// until then the tickets owed one wait, and so does the pump, to hand it out.
//
// The core stream's window bounds what is made ahead of the tickets. A loop
// takes pages from the core without blocking whenever a ticket is owed one
// (at __anext__, or in a call back); the pump thread only waits for the core's
// next result and then wakes the loops whose tickets are owed one.
//
// A ticket's future is completed only on its own loop's thread, and only as
// a wake-up (its result is None): the awaitable takes the outcome from the
// stream when its awaiting resumes. A page therefore leaves the stream only
// when a coroutine receives it.
//
// Errors of the loops and futures: a loop is closed only when its is_closed()
// says so or its call_soon_threadsafe raises asyncio's closed-loop error. Any
// other failure of a call into a loop or a future leaves the work it was for
// queued (a ticket to signal, an aclose to resolve, a loop to wake); an
// interrupt or a lack of memory then reaches the caller whose call met it,
// and a round on a loop's own thread asks that loop for another call back
// first. Met in a call into another loop, such an error waits until the
// rounds of that call are done, so that what they have for the other loops
// (a page given back, say) still reaches them, and a wake-up it cut short is
// asked for once more at once. On the pump thread such an error is reported
// as unraisable and the wake-up tried again; so are the loop's other errors,
// on any thread.
//
// Invariants, true at the end of every locked section (checked there in
// checking builds, see check_invariants):
// - `tickets` holds the live tickets in call order, each Owed, Assigned,
//   Signalling or Signalled; those before `cursor` have an outcome, those
//   from `cursor` on are owed one; `by_future` maps exactly their futures;
// - every live ticket's loop is in `loops`; a loop's `to_signal` holds
//   exactly its Assigned tickets, once each; a closed loop holds no ticket
//   and nothing to deliver;
// - every page in `pages` is owned once: by exactly one live ticket (its
//   `seq`), or else it is in `given_back`; every seq is below `next_seq`;
// - while a ticket holds the end, `pages` is empty;
// - a closed (aclosed) stream holds no page; a gone one holds nothing at all.
//
// Locking: the state below is changed only with the interpreter lock held,
// and also under `mutex`, in sections that call no Python code and drop no
// Python reference (a release can run a finalizer that re-enters the stream).
// The pump reads what it needs under `mutex` alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "stream_threads.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/api/stream.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::async_stream {

// A page's outcome while it waits for the awaiting it is given to.
struct Outcome {
    std::optional<layout::LTPage> page;
    std::exception_ptr error;
    // The first page of the stream whose work a bound cut, for each bound:
    // the awaiting it is handed to warns of it.
    std::size_t index = 0;
    std::string_view cut;
};

struct LoopRecord;

// One __anext__'s place in the stream.
struct Ticket {
    enum class State {
        Owed,        // waits for an outcome
        Assigned,    // has one; its future is not completed yet
        Signalling,  // a round is completing its future now
        Signalled,   // its future was completed by the stream
        Left,        // received its outcome, or was given back unsignalled
        Lost,        // given back after it was signalled (its loop closed)
    };
    State state = State::Owed;
    std::optional<std::size_t> seq;  // once assigned: its page in `pages`, or none for the end
    py::object future;               // released when the ticket leaves
    std::shared_ptr<LoopRecord> loop;
    // Read and written by Python's side alone (interpreter lock held).
    bool watched = false;      // the stream's done call back is on the future
    bool result_tried = false;  // the stream called set_result on the future
    std::list<std::shared_ptr<Ticket>>::iterator pos;
};

// A loop with tickets or acloses in it. It is asked for a call back once
// until that call back runs: when it has something to deliver, or when the
// core has a result for a ticket of it that is owed one.
struct LoopRecord {
    py::object loop;
    py::object wake;  // the call back that brings the stream up to date there
    // Assigned tickets whose futures wait for this loop's thread.
    std::vector<std::shared_ptr<Ticket>> to_signal;
    std::vector<py::object> closers;  // acloses waiting for the pump's end
    bool scheduled = false;           // a call back is on its way to it
    bool closed = false;              // found closed: its tickets were given back
};

// Python references and outcomes that a section without Python code leaves
// to be dropped after it (and after `mutex` is released).
struct Trash {
    std::vector<py::object> objects;
    std::vector<Outcome> outcomes;
    std::vector<std::shared_ptr<LoopRecord>> loops;
    std::vector<std::shared_ptr<Ticket>> tickets;
};

class State final : public stream_threads::Stoppable, public std::enable_shared_from_this<State> {
public:
    // The fork generation the stream was made in (see api/fork.hpp). An
    // inherited stream is left behind whole: its mutex and its pump belong
    // to the parent.
    const std::uint64_t generation = api::fork_generation();
    bool inherited() const { return generation != api::fork_generation(); }

    // Shared with the pump.
    std::mutex mutex;
    std::condition_variable pump_wait;
    bool cancel = false;                // stop the pump
    // Set with `cancel`: the pump's build of the page order gives up.
    std::atomic<bool> stop_start{false};
    api::PageStream* source = nullptr;  // the pump's core stream, while it lends it
    bool source_done = false;           // the pump has dropped it
    std::size_t order_size = 0;
    std::weak_ptr<api::StreamControl> control;
    std::vector<std::shared_ptr<LoopRecord>> loops;  // those with tickets or acloses in them
    // What the pump starts from, held here (its body holds the stream
    // weakly) until the pump takes it: a stream dropped before its pump runs
    // lets its document go at the drop.
    std::shared_ptr<const document::PDFDocument> doc;
    api::ExtractOptions options;

    // Python's side.
    std::list<std::shared_ptr<Ticket>> tickets;  // in call order
    std::list<std::shared_ptr<Ticket>>::iterator cursor = tickets.end();  // the first owed
    std::unordered_map<PyObject*, Ticket*> by_future;
    std::map<std::size_t, Outcome> pages;
    // The bounds that cut a page drawn so far (each page that a bound cut
    // first is marked to be warned of, as a whole-document call names the
    // first page each bound cut).
    std::vector<std::string_view> cuts_seen;
    std::set<std::size_t> given_back;  // pages in `pages` that no ticket holds
    std::size_t next_seq = 0;
    std::size_t taken = 0;   // results taken from the core
    bool finished = false;   // the end or an error came: nothing more from the core
    bool closed = false;     // aclose: every outcome is the end
    bool gone = false;       // the Python object is gone
    py::object done_callback;

    void request_stop() override;
    bool stopping() const override { return stop_start.load(std::memory_order_relaxed); }
    // Releases every Python reference (lock held); the stream serves no
    // one any more, and its pump ends.
    void release();
};

// Verifies the invariants above (mutex held); a checking build aborts on a
// broken one, others check nothing.
#if !defined(NDEBUG) || defined(TESSERA_CHECKING)
void check_invariants(const State& st);
#else
inline void check_invariants(const State&) {}
#endif

// What a test module may watch or hold back of the streams it makes; the
// module itself installs none.
class Seam {
public:
    virtual ~Seam() = default;
    // Whether the core's next result may be taken now, and that it was
    // (mutex held; the interpreter lock may not be).
    virtual bool may_take(const State& st) = 0;
    virtual void took(const State& st) = 0;
    // Whether `loop` refuses call backs, as a closed loop does, and that it
    // took one (interpreter lock held).
    virtual bool refuses(const State& st, PyObject* loop) = 0;
    virtual void called_back(const State& st) = 0;
    // Before the pump takes in the results that arrived (no lock held): it
    // may throw what running out of memory there throws.
    virtual void taking_in(const State& st) = 0;
};
// Installs the seam of this copy of the binding (before any stream starts).
void install_seam(Seam* seam);

// The call back that runs dispatch for `loop` on its own thread (made by the
// stream's Python side).
py::object make_wake_callback(std::weak_ptr<State> st, PyObject* loop);

// The loop running in this thread, or null (lock held).
PyObject* running_loop_or_null();
// The same, raising asyncio's RuntimeError when no loop runs.
py::object running_loop();
// future.done().
bool future_is_done(const py::object& future);

// Brings the stream up to date, on any thread that holds the interpreter
// lock: gives up the tickets of closed loops, assigns outcomes in call order,
// completes the futures of `here` (the loop running in this thread, or null)
// and asks the other loops that have something to deliver to call back.
void dispatch(State& st, PyObject* here);

// A new ticket for __anext__ on `loop` with `future`.
std::shared_ptr<Ticket> take_ticket(State& st, const py::object& loop, const py::object& future);
// Gives a ticket back: its outcome, if any, goes to the next ticket.
void give_back(State& st, Ticket& t);
// Takes a signalled ticket's outcome out of the stream: none for the end.
std::optional<Outcome> receive(State& st, Ticket& t);
// The done call back of a ticket's future: a future completed by someone
// other than the stream gives its ticket back.
void future_done(State& st, PyObject* future);
// aclose: every ticket ends, the pump stops; `future` resolves once the pump
// has dropped the core stream.
void close(State& st, const py::object& loop, const py::object& future);

// The pump thread's body: takes the stream's document and options, builds
// the page order (giving up when the stream is dropped, closed or shut down
// meanwhile), starts the core stream over it, then watches it for the
// tickets that wait.
void pump(std::shared_ptr<State> st);

}  // namespace tessera::py::async_stream
