// Streaming extraction: the pages (or any per-page result) of an open
// document handed out one by one in page order while the stream's own
// workers process pages in parallel behind them.
//
// The machinery is written once, over the result type and the per-page job:
// workers claim positions of the page order from a shared counter, fetch the
// page, run the job with their own reused page arena and send (page index,
// outcome) through a bounded channel; the consumer puts what arrives early
// into a reorder buffer and hands results out strictly in page order.
//
// What it guarantees:
// - in-order delivery; the first error in page order is handed out as that
//   page's result and ends the stream (later pages are never reported);
// - workers never run more than kMaxStreamPagesAhead positions ahead of the
//   page the consumer waits for, so a slow page cannot make every later page
//   pile up in memory;
// - whatever a page's job throws (allocation failures included) becomes that
//   page's error, so a stream never ends early as if it were complete;
// - dropping the stream cancels the work and joins its threads: no worker
//   outlives its stream, and none touches the document or the caller's state
//   after the stream is gone (a page in progress ends at its next draw on
//   the meter, which a cancel halts, and is dropped);
// - a stream inherited by a forked child (whose threads stayed behind in the
//   parent) fails at once when read, and dropping it neither joins nor
//   destroys what those threads used: it is left behind (see fork.hpp);
// - every page draws on a ledger of its own (meter/ledger.hpp), within the
//   page's own bounds, and nothing of it depends on another page: the pages
//   handed out do not depend on the number of workers, no page runs twice,
//   and each carries the first bound that cut its work.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "tessera/api/bounded_channel.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/polled_work.hpp"
#include "tessera/api/stream_control.hpp"
#include "tessera/arena/page_arena.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"
#include "tessera/layout/table/types.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

namespace tessera::api {

// Room for results in transit between the workers and the consumer; a full
// channel blocks the sending worker.
inline constexpr std::size_t kStreamChannelCapacity = 50;

// One page's outcome: the value, or the exception its work met.
template <class T>
struct StreamResult {
    std::size_t page = 0;  // 0-based page index in the document
    std::optional<T> value;
    std::exception_ptr error;
    std::size_t bytes = 0;  // the value's estimated memory
    meter::Ledger ledger;   // what the page drew

    // The first bound that cut the page's work; empty when none.
    std::string_view cut() const { return ledger.cut; }

    bool ok() const { return !error; }
    // The value; the page's error rethrown when it failed.
    T& get() {
        if (error) std::rethrow_exception(error);
        return *value;
    }
};

// The estimated memory of a stream's result: its objects and strings; for
// a page, what it holds once Python has read its items.
std::size_t approx_bytes(const layout::LTPage& page);
std::size_t approx_bytes(const PageTables& tables);
inline std::size_t approx_bytes(const std::string& text) { return sizeof(std::string) + text.size(); }
template <class T>
std::size_t approx_bytes(const T&) {
    return sizeof(T);
}

// Stops every live stream of the process and joins its threads (pages in
// progress end at their next draw). For the host's shutdown (an interpreter's
// exit hook): afterwards no stream thread runs, the streams' consumers see
// their streams end, and a stream started by any other thread is refused
// with throw_shutdown_refusal's error (the calling thread keeps working,
// for exit code of its own). Every whole-document call runs on a stream.
void shutdown_all_streams();

// The per-page work of a stream: given the document, the page index, the
// fetched page and the worker's arena (already reset), the page's value.
template <class T>
using StreamJob =
    std::function<T(const document::PDFDocument&, std::size_t, const document::PDFPage&, arena::PageArena&)>;

// For tests: called with the page index at every run of a page by a stream,
// a first run or a second (see OrderedStream). None by default.
using PageRunHook = void (*)(std::size_t page);
void set_page_run_hook(PageRunHook hook);
// Test seam: the most the pages a call returns at once may hold, in place
// of limits::kMaxPagesResultBytes (0 restores it). Only tests call it.
void set_pages_result_cap_for_tests(std::uint64_t bytes);
// What a call writing a document's images may write in all, for tests: 0
// restores limits::kImageExportCallBytes.
void set_image_export_cap_for_tests(std::uint64_t bytes);
void note_page_run(std::size_t page);

// What a stream with a read-ahead window does when the system refuses every
// one of its workers (see OrderedStream::start).
enum class NoWorker {
    Fail,      // its start fails
    Consumer,  // its consumer runs the pages itself, one by one, where it waits
};

// Pages handed out in page order while workers run them in parallel.
//
// Every page draws on a ledger of its own, within its own bounds, so a page
// comes out the same whichever pages ran beside it; the results that arrive
// are settled (made ready to hand out) in page order. Settling, and a page
// the consumer runs itself, happen only where the consumer waits
// (wait_next, next), never in try_next or next_arrived, which a thread
// holding a host's lock may call.
//
// Locks: a consumer's lock (consumer_mutex) comes before the channel's, the
// window's, and the meter's own; a page's work, and so every lock it takes,
// runs under none of them.
template <class T>
class OrderedStream {
public:
    // Starts `threads` workers (at least 1) over the given page order; when
    // the system refuses one, the stream runs on the workers started before
    // it (see StreamControl::start_threads). With none started, the start
    // fails with PdfError::DecodeError carrying the system's text, or, with
    // NoWorker::Consumer, the consumer runs every page itself where it waits
    // (next, wait_next): a host thread that waits there for the stream (an
    // async stream's pump) makes it run whatever the system refuses.
    // Without `window` the workers run ahead of the consumer as far as they
    // may: for a consumer that keeps every result anyway (a whole-document
    // call), the window would only make them wait. Such a consumer is itself
    // one of the workers, in next(): on one worker it runs every page
    // itself, in page order, starting no thread, and no refused worker fails
    // it.
    static OrderedStream start(std::shared_ptr<const document::PDFDocument> doc, std::vector<std::size_t> order,
                               StreamJob<T> job, unsigned threads, bool window = true,
                               NoWorker no_worker = NoWorker::Fail);

    OrderedStream(OrderedStream&&) noexcept = default;
    OrderedStream& operator=(OrderedStream&&) noexcept = default;

    // The next result in page order, blocking until it is ready; none when
    // the stream is finished (every page handed out, an error handed out, or
    // the work stopped). InheritedStreamError for an inherited stream.
    // `poll` as StreamPoll says; its exception passes through.
    std::optional<StreamResult<T>> next(const StreamPoll& poll = {});
    // Started before a fork, in the parent: nothing can be read from it here.
    bool inherited() const { return state_ && state_->inherited(); }

    // A consumer that waits on one thread and takes on others uses these
    // instead of next(): wait_next() blocks until the next result in page
    // order is settled, true, or the stream is finished, false, and takes
    // nothing; next_arrived() is the same test without blocking (true also
    // when finished); try_next() takes the next result only when it is
    // settled, and sets `finished` when nothing more will come (which
    // wait_next learns first). Only wait_next and next_arrived take results
    // from the workers, and only wait_next settles or, in a stream that has
    // no worker, runs the pages. Each throws
    // as next() does for an inherited stream.
    bool wait_next();
    bool next_arrived();
    std::optional<StreamResult<T>> try_next(bool& finished);

    const std::vector<std::size_t>& order() const { return state_->order; }
    const document::PDFDocument& document() const { return *state_->doc; }
    // The largest number of results the reorder buffer has held.
    std::size_t max_buffered() const { return max_buffered_; }
    // What the pages settled so far drew together, and the most one of them
    // drew, of each budget.
    const meter::Totals& drawn() const { return drawn_; }
    const meter::Totals& most_drawn() const { return most_drawn_; }
    // The items they recorded together, and the most one of them recorded.
    std::uint64_t items() const { return items_; }
    std::uint64_t most_items() const { return most_items_; }
    // Cancels the work and joins the workers; next() then hands out nothing
    // that was not settled. The pages at work end at their next draw on the
    // meter.
    void stop() { state_->stop(); }
    bool has_threads() { return state_->has_threads(); }
    // The stream's control, for a holder on another thread that must cancel
    // the work without owning the stream (and so without keeping its
    // document alive).
    std::weak_ptr<StreamControl> control() const { return state_.shared(); }

private:
    struct State final : StreamControl {
        State(std::shared_ptr<const document::PDFDocument> d, std::vector<std::size_t> o, StreamJob<T> j,
              std::size_t senders)
            : doc(std::move(d)), order(std::move(o)), job(std::move(j)), channel(kStreamChannelCapacity, senders) {}
        ~State() override {
            stop();
            spare->close();
        }
        void close_channel() override { channel.close_receiver(); }
        // Workers the system refused never send: the channel ends without them.
        void missing_senders(std::size_t n) {
            for (; n > 0; --n) channel.remove_sender();
        }
        void halt_work() override { meter.halt(); }
        void work();
        // The page at `pos` of the order run under a ledger of its own,
        // waiting for the memory the pages ahead of it hold where they hold
        // too much (see meter::PagesAtWork).
        StreamResult<T> run(std::size_t pos, std::unique_ptr<arena::PageArena>& arena);
        // Runs the page's job into `r` under the running thread's scope, its
        // fetch (inherited attributes, boxes and resources) included.
        void run_job(StreamResult<T>& r, std::unique_ptr<arena::PageArena>& arena);

        std::shared_ptr<const document::PDFDocument> doc;
        std::vector<std::size_t> order;
        StreamJob<T> job;
        BoundedChannel<StreamResult<T>> channel;
        // Guards the consumer's side; settled tells the consumers waiting
        // for a page run outside the lock that it ended.
        std::mutex consumer_mutex;
        std::condition_variable settled;
        // The call's meter: its pages at work, and whether it was stopped.
        meter::CallMeter meter;
        // The large blocks the call's page arenas keep free for its next
        // pages, shared by them all; freed when the call ends.
        const std::shared_ptr<arena::SpareBlocks> spare = std::make_shared<arena::SpareBlocks>(limits::kCallSpareBytes);
    };

    // Owns the state: dropping it (or assigning over it) stops and joins the
    // work. An inherited state is left behind whole, since its channel's
    // condition variables may count waiters that stayed in the parent, and
    // destroying them would wait for those forever.
    class Owner {
    public:
        explicit Owner(std::shared_ptr<State> s) : s_(std::move(s)) {}
        Owner(Owner&&) noexcept = default;
        Owner& operator=(Owner&& other) noexcept {
            if (this != &other) {
                release();
                s_ = std::move(other.s_);
            }
            return *this;
        }
        ~Owner() { release(); }
        State* operator->() const { return s_.get(); }
        explicit operator bool() const { return s_ != nullptr; }
        const std::shared_ptr<State>& shared() const { return s_; }

    private:
        void release() noexcept {
            if (!s_) return;
            if (s_->inherited()) {
                leave_behind(std::move(s_));
                return;
            }
            s_->stop();
            s_.reset();
        }
        std::shared_ptr<State> s_;
    };

    explicit OrderedStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Moves what has arrived into the reorder buffer, without blocking.
    void take_arrivals();
    // Settles, in page order, the results that have arrived at the settling
    // position (the consumer's lock held). True when it settled any.
    bool settle_arrived();
    // Page work of the consumer's own, on its thread, polled (PolledWork):
    // what the poll throws cancels the stream, and is rethrown once the
    // work has ended.
    void own_work(const std::function<void()>& work, const StreamPoll& poll);
    // Calls `poll` (without the consumer's lock) when kStreamPollInterval
    // has passed since it last did; what it throws cancels the stream.
    void poll_when_due(const StreamPoll& poll);
    // Whether a consumer runs a page outside the lock now.
    bool outside() const { return own_at_work_ > 0; }
    // Waits, the consumer's lock held by `lock`, until no other consumer
    // runs a page outside it; with `poll`, polling meanwhile without the
    // lock.
    void wait_settled(std::unique_lock<std::mutex>& lock, const StreamPoll& poll);
    // The next result in page order, settled (the consumer's lock held).
    StreamResult<T> hand_out();
    // Whether the consumer can expect nothing more (the lock held).
    bool finished() const;
    // For a consumer that works: claims a position and runs its page on this
    // thread, outside the lock (held by `lock` on entry and on return), into
    // the reorder buffer. False when it claimed none.
    bool run_own_page(std::unique_lock<std::mutex>& lock, const StreamPoll& poll);

    Owner state_;
    std::map<std::size_t, StreamResult<T>> buffer_;  // arrived; settled at positions [next_pos_, settle_pos_)
    std::size_t next_pos_ = 0;    // the position handed out next
    std::size_t settle_pos_ = 0;  // the position settled next
    std::size_t limit_ = 0;       // no position from here on is handed out (set by start)
    bool done_ = false;           // every sender is gone
    std::size_t max_buffered_ = 0;
    meter::Totals drawn_{};       // what the pages settled drew together
    meter::Totals most_drawn_{};  // the most one of them drew of each budget
    std::uint64_t items_ = 0, most_items_ = 0;
    // For the pages the consumer runs itself as a worker (see start()). No
    // result holds memory of an arena.
    std::unique_ptr<arena::PageArena> own_arena_;
    bool consumer_works_ = false;  // see start()
    std::size_t own_at_work_ = 0;  // pages consumers run outside the lock now
    std::chrono::steady_clock::time_point polled_{};  // the last poll
};

template <class T>
OrderedStream<T> OrderedStream<T>::start(std::shared_ptr<const document::PDFDocument> doc,
                                         std::vector<std::size_t> order, StreamJob<T> job, unsigned threads,
                                         bool window, NoWorker no_worker) {
    // No more workers than pages: an idle worker would only start and end.
    std::size_t count = std::min<std::size_t>(std::max(threads, 1u), order.size());
    // A consumer that keeps every result works as one of the workers while
    // the page it waits for is not there: a one-page call, or a call on one
    // worker, then starts no thread at all.
    if (!window && count > 0) --count;
    auto state = std::make_shared<State>(std::move(doc), std::move(order), std::move(job), count);
    if (!window) {
        state->unbounded_window();
        state->channel.wake_when_full();
        // Results waiting for the consumer hold their items: a page that
        // waits for them to be let go first wakes the consumer to take them.
        state->meter.set_before_items_wait([raw = state.get()] { raw->channel.flush(); });
    }
    State* raw = state.get();
    const bool one_needed = window && no_worker == NoWorker::Fail;
    const std::size_t started = state->start_threads(count, one_needed, [raw] { raw->work(); });
    state->missing_senders(count - started);
    OrderedStream stream(std::move(state));
    stream.limit_ = stream.state_->order.size();
    stream.consumer_works_ = !window || started == 0;
    return stream;
}

template <class T>
void OrderedStream<T>::State::run_job(StreamResult<T>& r, std::unique_ptr<arena::PageArena>& arena) {
    note_page_run(r.page);
    // The document's long builds that the page reaches (a scan of the file
    // for object streams) end when the stream is cancelled.
    const document::StopScope stopping(&stop_flag());
    try {
        // Inside the page's scope: the page cache charges a hit what the
        // build drew.
        const std::shared_ptr<const document::PDFPage> page = doc->get_page_cached(r.page);
        if (!arena) arena = std::make_unique<arena::PageArena>(spare);
        arena->reset();
        r.value.emplace(job(*doc, r.page, *page, *arena));
        r.bytes = approx_bytes(*r.value);
    } catch (...) {
        r.value.reset();
        r.error = std::current_exception();
        r.bytes = 0;
    }
}

template <class T>
StreamResult<T> OrderedStream<T>::State::run(std::size_t pos, std::unique_ptr<arena::PageArena>& arena) {
    StreamResult<T> result;
    result.page = order[pos];
    meter.begin_page(result.ledger, pos);
    {
        const meter::Scope scope(&meter, &result.ledger);
        run_job(result, arena);
    }
    // Its items stay held until the consumer takes the result: pages ended
    // ahead of the one the consumer waits for hold them as much as pages at
    // work, and a call on many workers would otherwise run that far ahead.
    meter.end_page(result.ledger, true);
    return result;
}

template <class T>
void OrderedStream<T>::State::work() {
    // The channel ends for the consumer once every worker has left.
    struct SenderGuard {
        BoundedChannel<StreamResult<T>>& channel;
        ~SenderGuard() { channel.remove_sender(); }
    } guard{channel};
    std::unique_ptr<arena::PageArena> arena;
    while (!cancelled()) {
        const std::size_t pos = claim();
        if (pos >= order.size()) break;
        StreamResult<T> result;
        try {
            if (!wait_for_window(pos)) break;
            result = run(pos, arena);
        } catch (...) {
            // What the page's own work does not catch (memory for the
            // bookkeeping around it ran out) fails the page: nothing may
            // leave a worker's function.
            result = StreamResult<T>();
            result.page = order[pos];
            result.error = std::current_exception();
        }
        // A page at work when the stream was cancelled may have been cut
        // short by the halted meter: it is dropped.
        if (cancelled()) break;
        add_held(result.bytes);
        if (!channel.send(std::move(result))) {
            cancel();
            break;
        }
    }
}

template <class T>
void OrderedStream<T>::poll_when_due(const StreamPoll& poll) {
    if (!poll) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - polled_ < kStreamPollInterval) return;
    polled_ = now;
    try {
        poll();
    } catch (...) {
        state_->cancel();
        throw;
    }
}

template <class T>
void OrderedStream<T>::own_work(const std::function<void()>& work, const StreamPoll& poll) {
    PolledWork polled(poll, polled_, [this] { state_->cancel(); });
    polled.run(work);
}

template <class T>
void OrderedStream<T>::wait_settled(std::unique_lock<std::mutex>& lock, const StreamPoll& poll) {
    if (!poll) {
        state_->settled.wait(lock, [&] { return !outside(); });
        return;
    }
    while (!state_->settled.wait_for(lock, kStreamPollInterval, [&] { return !outside(); })) {
        lock.unlock();
        poll_when_due(poll);
        lock.lock();
    }
}

template <class T>
bool OrderedStream<T>::settle_arrived() {
    bool any = false;
    while (settle_pos_ < limit_ && !state_->cancelled()) {
        const auto it = buffer_.find(state_->order[settle_pos_]);
        if (it == buffer_.end()) break;
        const StreamResult<T>& r = it->second;
        for (std::size_t i = 0; i < meter::kBudgetCount; ++i) {
            drawn_[i] += r.ledger.drawn[i];
            most_drawn_[i] = std::max(most_drawn_[i], r.ledger.drawn[i]);
        }
        items_ += r.ledger.items;
        most_items_ = std::max(most_items_, r.ledger.items);
        // Nothing comes after a page's error.
        if (!r.ok()) {
            limit_ = settle_pos_ + 1;
            state_->cancel();
        }
        ++settle_pos_;
        any = true;
    }
    return any;
}

template <class T>
StreamResult<T> OrderedStream<T>::hand_out() {
    auto node = buffer_.extract(state_->order[next_pos_]);
    StreamResult<T> out = std::move(node.mapped());
    state_->meter.release_items(out.ledger);
    ++next_pos_;
    if (out.ok()) {
        state_->advance(next_pos_, out.bytes);
    } else {
        state_->release_held(out.bytes);
    }
    return out;
}

template <class T>
bool OrderedStream<T>::finished() const {
    // A page run outside the lock may yet hand a result to the others.
    if (next_pos_ < settle_pos_ || outside()) return false;
    if (next_pos_ >= limit_ || state_->cancelled()) return true;
    // Nothing settled is waiting: finished once the next result will never
    // come (a consumer that works may still claim pages of its own).
    if (!done_ || buffer_.contains(state_->order[settle_pos_])) return false;
    return !consumer_works_ || state_->all_claimed(state_->order.size());
}

template <class T>
std::optional<StreamResult<T>> OrderedStream<T>::next(const StreamPoll& poll) {
    if (inherited()) throw InheritedStreamError();
    poll_when_due(poll);
    std::unique_lock lock(state_->consumer_mutex);
    for (;;) {
        if (next_pos_ < settle_pos_) return hand_out();
        if (finished()) return std::nullopt;
        if (outside()) {
            wait_settled(lock, poll);
            continue;
        }
        // What the workers finished first.
        take_arrivals();
        if (settle_arrived()) continue;
        if (finished()) return std::nullopt;
        if (run_own_page(lock, poll)) continue;
        if (done_) continue;  // finished() decides, with what is buffered
        std::vector<StreamResult<T>> received;
        bool ended = false;
        lock.unlock();
        if (poll) {
            // Results may come faster than the interval: the poll is due by
            // the clock, not by a wait that found nothing.
            received = state_->channel.receive_all_for(kStreamPollInterval, ended);
            poll_when_due(poll);
        } else {
            received = state_->channel.receive_all();
            ended = received.empty();
        }
        lock.lock();
        if (ended) done_ = true;
        for (StreamResult<T>& r : received) {
            const std::size_t page = r.page;
            buffer_.insert_or_assign(page, std::move(r));
        }
        max_buffered_ = std::max(max_buffered_, buffer_.size());
    }
}

template <class T>
bool OrderedStream<T>::run_own_page(std::unique_lock<std::mutex>& lock, const StreamPoll& poll) {
    if (!consumer_works_ || state_->cancelled()) return false;
    const std::size_t pos = state_->claim();
    if (pos >= state_->order.size()) return false;
    std::optional<StreamResult<T>> r;
    {
        // Out of the lock: other consumers take what is settled meanwhile,
        // and know that a page of their stream is still at work.
        struct Outside {
            OrderedStream& s;
            std::unique_lock<std::mutex>& lock;
            Outside(OrderedStream& st, std::unique_lock<std::mutex>& l) : s(st), lock(l) {
                ++s.own_at_work_;
                lock.unlock();
            }
            ~Outside() {
                lock.lock();
                --s.own_at_work_;
                s.state_->settled.notify_all();
            }
        } outside(*this, lock);
        own_work([&] { r.emplace(state_->run(pos, own_arena_)); }, poll);
    }
    // Cut short by a cancel, it is no result.
    if (!state_->cancelled()) {
        const std::size_t page = r->page;
        buffer_.insert_or_assign(page, std::move(*r));
        max_buffered_ = std::max(max_buffered_, buffer_.size());
    }
    return true;
}

template <class T>
void OrderedStream<T>::take_arrivals() {
    bool ended = false;
    while (std::optional<StreamResult<T>> received = state_->channel.try_receive(ended)) {
        const std::size_t page = received->page;
        buffer_.insert_or_assign(page, std::move(*received));
        max_buffered_ = std::max(max_buffered_, buffer_.size());
    }
    if (ended) done_ = true;
}

template <class T>
bool OrderedStream<T>::next_arrived() {
    if (inherited()) throw InheritedStreamError();
    std::lock_guard lock(state_->consumer_mutex);
    take_arrivals();
    return next_pos_ < settle_pos_ || finished();
}

template <class T>
bool OrderedStream<T>::wait_next() {
    if (inherited()) throw InheritedStreamError();
    std::unique_lock lock(state_->consumer_mutex);
    for (;;) {
        if (next_pos_ < settle_pos_) return true;
        if (finished()) return false;
        if (outside()) {
            wait_settled(lock, {});
            continue;
        }
        take_arrivals();
        if (settle_arrived()) continue;
        if (finished()) return false;
        // A stream that has no worker runs its pages here.
        if (run_own_page(lock, {})) continue;
        if (done_) continue;  // finished() decides, with what is buffered
        // Whatever arrives goes into the buffer at the next turn.
        lock.unlock();
        state_->channel.wait_for_item();
        lock.lock();
    }
}

template <class T>
std::optional<StreamResult<T>> OrderedStream<T>::try_next(bool& finished) {
    if (inherited()) throw InheritedStreamError();
    std::lock_guard lock(state_->consumer_mutex);
    // The channel is left to the waiting thread: an arrival taken here would
    // wake it for nothing, and it would wait on for one more while the
    // workers wait at the window's edge for the result taken from under it.
    // The end, too, is learnt from the waiting thread.
    finished = this->finished();
    if (next_pos_ < settle_pos_) return hand_out();
    return std::nullopt;
}

// ---------------------------------------------------------------- pages

// Pages as analysed LTPage values.
using PageStream = OrderedStream<layout::LTPage>;

// A page stream over an open, shared document, on default_thread_count()
// workers (or exactly `threads`). Absent layout parameters mean the defaults.
// The options' password plays no part: the document is already open.
PageStream extract_pages_stream_from_doc(std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options);
PageStream extract_pages_stream_from_doc(std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options,
                                         unsigned threads, NoWorker no_worker = NoWorker::Fail);

// A page stream over a document opened from a copy of `pdf_data` with the
// options' password and cache capacity. SyntaxError "Invalid PDF header" for
// data shorter than 8 bytes or not beginning with "%PDF-"; then the opening
// error.
PageStream extract_pages_stream(std::span<const std::uint8_t> pdf_data, std::optional<ExtractOptions> options);
// The document extract_pages_stream opens, with the same errors, for a
// caller that starts the stream later (on another thread, say).
std::shared_ptr<const document::PDFDocument> open_stream_document(std::span<const std::uint8_t> pdf_data,
                                                                  const ExtractOptions& options);

// The whole-document calls drain a stream: the analysed pages (or texts,
// or tables) of the selection in page order, on default_thread_count()
// workers (or exactly `threads`; the result does not depend on the count).
// The first failed page in page order fails the call with its exception.
// `report`, when given, gets the first page each bound cut, and what the
// call drew on its meter. `poll` as StreamPoll says: its exception stops the
// call and passes through.
std::vector<layout::LTPage> extract_pages_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                                        const ExtractOptions& options,
                                                        unsigned threads = default_thread_count(),
                                                        CallReport* report = nullptr, const StreamPoll& poll = {});

// The text of the selected pages in page order, each followed by a form
// feed.
std::string extract_text_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                       const ExtractOptions& options, unsigned threads = default_thread_count(),
                                       CallReport* report = nullptr, const StreamPoll& poll = {});

// The analysed selected pages in page order, their images written into
// `output_dir` (created with its missing parents first; Io error). The pages
// run one after another with one resource manager and one image writer, so
// image files are numbered in one sequence for the call, and no page runs
// twice. The first error met fetching or processing a selected page fails
// the call; the images of the pages before it are written by then.
std::vector<layout::LTPage> extract_pages_with_images_with_document(
    const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options,
    const std::string& output_dir, CallReport* report = nullptr, const StreamPoll& poll = {});

// ---------------------------------------------------------------- tables

// Each selected page's tables (an empty list for a page the probe policy
// skips), on the same machinery as the page stream.
using TableStream = OrderedStream<PageTables>;

// A table stream over an open, shared document on default_thread_count()
// workers (or exactly `threads`). `geometries` holds one geometry per page
// of the document, whatever the selection, indexed by page index; another
// count fails with DecodeError "geometry count mismatch: expected {pages},
// got {given}" before anything starts. Absent layout parameters mean the
// defaults.
TableStream extract_tables_stream_from_doc_with_geometries(std::shared_ptr<const document::PDFDocument> doc,
                                                           ExtractOptions options,
                                                           layout::table::TableSettings settings,
                                                           std::vector<layout::table::PageGeometry> geometries);
TableStream extract_tables_stream_from_doc_with_geometries(std::shared_ptr<const document::PDFDocument> doc,
                                                           ExtractOptions options,
                                                           layout::table::TableSettings settings,
                                                           std::vector<layout::table::PageGeometry> geometries,
                                                           unsigned threads);
// The tables of every selected page, in selection order; geometry i serves
// the i-th selected page (DecodeError "geometry count mismatch: expected
// {selected}, got {given}" before any page is read). Each page is probed
// first and, under the settings' probe policy, a page without rulings gives
// no tables without being recorded.
std::vector<PageTables> extract_tables_with_document_geometries(
    const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options,
    const layout::table::TableSettings& settings, const std::vector<layout::table::PageGeometry>& geometries,
    unsigned threads = default_thread_count(), CallReport* report = nullptr, const StreamPoll& poll = {});

// The same without the count check; with no geometries each page is placed
// by its recorded box. `window` as for OrderedStream::start.
TableStream extract_tables_stream_from_doc_with_geometries_internal(
    std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options, layout::table::TableSettings settings,
    std::shared_ptr<const std::vector<layout::table::PageGeometry>> geometries, unsigned threads, bool window = true);

}  // namespace tessera::api
