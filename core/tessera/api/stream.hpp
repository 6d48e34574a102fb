// Streaming extraction: the pages (or any per-page result) of an open
// document handed out one by one in page order while a per-stream pool of
// workers processes pages in parallel behind them.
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
//   after the stream is gone (a page in progress is finished first);
// - a stream inherited by a forked child (whose threads stayed behind in the
//   parent) fails at once when read, and dropping it neither joins nor
//   destroys what those threads used: it is left behind (see fork.hpp);
// - every page draws on the stream's call meter (meter.hpp) under a ledger
//   of its own, and is settled in page order as it is handed out: a page
//   that may have drawn otherwise than on one worker is run again on the
//   consumer's thread against the exact remainder, so the pages handed out
//   do not depend on the number of workers, and each carries the first
//   bound that cut its work.
#pragma once

#include <atomic>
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

#include "tessera/api/fork.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/arena/page_arena.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"
#include "tessera/layout/table/types.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter.hpp"

namespace tessera::api {

// Room for results in transit between the workers and the consumer; a full
// channel blocks the sending worker.
inline constexpr std::size_t kStreamChannelCapacity = 50;

// Workers waiting at the edge of the read-ahead window are woken once the
// consumer has moved this many positions (at once for the page it waits for
// itself): a consumer that takes pages one by one then pays one wake-up per
// batch, not one per page, and each woken worker finds room for more than one
// page.
inline constexpr std::size_t kStreamWakeBatch = 8;

// One page's outcome: the value, or the exception its work met.
template <class T>
struct StreamResult {
    std::size_t page = 0;  // 0-based page index in the document
    std::optional<T> value;
    std::exception_ptr error;
    std::size_t bytes = 0;  // the value's estimated memory
    meter::Ledger ledger;   // what the page drew; once settled, exactly what it would draw on one worker

    // The first bound that cut the page's work; empty when none.
    std::string_view cut() const { return ledger.cut; }

    bool ok() const { return !error; }
    // The value; the page's error rethrown when it failed.
    T& get() {
        if (error) std::rethrow_exception(error);
        return *value;
    }
};

// A bounded channel with blocking send and receive, for many senders and one
// receiver. Its slots are allocated up front, so sending never allocates.
template <class T>
class BoundedChannel {
public:
    BoundedChannel(std::size_t capacity, std::size_t senders) : slots_(capacity), senders_(senders) {}
    BoundedChannel(const BoundedChannel&) = delete;
    BoundedChannel& operator=(const BoundedChannel&) = delete;

    // Blocks while the channel is full. False when the receiver is gone (the
    // item is then dropped).
    // The waiting side is woken after the lock is let go: woken inside it,
    // it would only wait again at once, for the lock, and be woken twice.
    bool send(T&& item) {
        bool wake = false;
        {
            std::unique_lock lock(mutex_);
            not_full_.wait(lock, [&] { return receiver_closed_ || count_ < slots_.size(); });
            if (receiver_closed_) return false;
            slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
            ++count_;
            wake = count_ >= wake_at_;
        }
        if (wake) not_empty_.notify_one();
        return true;
    }

    // A receiver that keeps every item anyway, and so need not see each as
    // it comes, is woken only once the channel is full (or none will come):
    // once per channel's worth of items, not once per item. Set before any
    // item is sent.
    void wake_when_full() { wake_at_ = slots_.size(); }

    // Blocks until an item arrives (or the channel is full, see
    // wake_when_full) and takes every waiting item, in order; none once
    // every sender is gone and the channel is empty, or once the receiver
    // was closed.
    std::vector<T> receive_all() {
        std::vector<T> out;
        {
            std::unique_lock lock(mutex_);
            not_empty_.wait(lock, [&] { return count_ >= wake_at_ || senders_ == 0 || receiver_closed_; });
            if (receiver_closed_) return out;
            out.reserve(count_);
            while (count_ > 0) out.push_back(*take_head());
        }
        not_full_.notify_all();
        return out;
    }

    // Without blocking: the next item, or none; `ended` is set when none will
    // ever come (every sender gone and the channel empty, or the receiver
    // closed).
    std::optional<T> try_receive(bool& ended) {
        std::optional<T> out;
        {
            std::lock_guard lock(mutex_);
            ended = false;
            if (count_ == 0 || receiver_closed_) {
                ended = receiver_closed_ || senders_ == 0;
                return std::nullopt;
            }
            out = take_head();
        }
        not_full_.notify_one();
        return out;
    }

    // Blocks until an item is waiting or none will come, taking nothing.
    void wait_for_item() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return count_ > 0 || senders_ == 0 || receiver_closed_; });
    }

    // A sender is done; the last one ends the channel for the receiver.
    void remove_sender() {
        std::lock_guard lock(mutex_);
        if (senders_ > 0 && --senders_ == 0) not_empty_.notify_all();
    }

    // The receiver is gone: senders blocked now or later fail, and the
    // waiting items are dropped (outside the lock).
    void close_receiver() {
        std::vector<std::optional<T>> dropped;
        {
            std::lock_guard lock(mutex_);
            receiver_closed_ = true;
            dropped.reserve(count_);
            for (; count_ > 0; --count_, head_ = (head_ + 1) % slots_.size())
                dropped.push_back(std::exchange(slots_[head_], std::nullopt));
            not_full_.notify_all();
            not_empty_.notify_all();
        }
    }

private:
    std::optional<T> take_head() {
        std::optional<T> out = std::exchange(slots_[head_], std::nullopt);
        head_ = (head_ + 1) % slots_.size();
        --count_;
        return out;
    }

    std::mutex mutex_;
    std::condition_variable not_full_, not_empty_;
    std::vector<std::optional<T>> slots_;
    std::size_t head_ = 0, count_ = 0;
    std::size_t wake_at_ = 1;  // the waiting items that wake the receiver
    std::size_t senders_;
    bool receiver_closed_ = false;
};

// The part of a stream's shared state that does not depend on the result
// type: the cancel flag, the position counter, the read-ahead window and the
// worker threads. Every live stream is known to a process-wide registry so
// that shutdown_all_streams() can stop them.
class StreamControl : public std::enable_shared_from_this<StreamControl> {
public:
    StreamControl() = default;
    virtual ~StreamControl();
    StreamControl(const StreamControl&) = delete;
    StreamControl& operator=(const StreamControl&) = delete;

    // Only a hint to stop: results travel through the channel.
    bool cancelled() const { return cancel_.load(std::memory_order_relaxed); }
    // Started in another process, before a fork: its threads are not here.
    bool inherited() const { return generation_ != fork_generation(); }
    void cancel();
    // The next position for a worker to take; past the end when none is left.
    std::size_t claim() { return next_claim_.fetch_add(1, std::memory_order_relaxed); }
    // Blocks while `pos` lies kMaxStreamPagesAhead or more positions beyond
    // the consumer's, or lies beyond it while the finished results not yet
    // handed out hold kMaxStreamBytesAhead bytes; false once the stream is
    // cancelled.
    bool wait_for_window(std::size_t pos);
    // Workers no longer wait for the window (set before they start).
    void unbounded_window() { unbounded_ = true; }
    // The consumer handed out a result of about `bytes` and now waits for
    // position `next_pos`.
    void advance(std::size_t next_pos, std::size_t bytes);
    // A worker finished a result of about `bytes`; the consumer handed one
    // out (and stops).
    void add_held(std::size_t bytes);
    void release_held(std::size_t bytes);

    // Cancels the work, releases blocked senders and joins the threads
    // (pages in progress are finished first). Idempotent, from any thread
    // but a worker's own. An inherited stream is only marked cancelled.
    void stop();
    // Workers that have not yet finished (for tests and shutdown).
    bool has_threads();

    // Starts `count` threads running `body`; on failure to start one, the
    // ones started are stopped and PdfError::DecodeError carries the
    // system's text. Registers the stream.
    void start_threads(std::size_t count, const std::function<void()>& body);

protected:
    // Wakes senders blocked on the channel and makes later sends fail.
    virtual void close_channel() = 0;

private:
    const std::uint64_t generation_ = fork_generation();
    std::atomic<bool> cancel_{false};
    std::atomic<std::size_t> next_claim_{0};
    // A worker waiting for the window. Each is woken alone, when it may go
    // on: a change of the window lets one worker go, and the consumer that
    // makes it (a loop's thread, say) should not wake them all.
    struct WindowWaiter {
        std::size_t pos;
        std::condition_variable cv;
    };
    bool may_go(std::size_t pos) const;
    // Wakes the waiters that may go: all of them at once with `now`, or once
    // the consumer has moved kStreamWakeBatch positions since the last time;
    // the one of the consumer's own page always.
    void wake_window_waiters(bool now);
    std::size_t woken_at_ = 0;  // the consumer's position at the last wake-up
    bool unbounded_ = false;    // no window: see OrderedStream::start

    std::mutex window_mutex_;
    std::vector<WindowWaiter*> window_waiters_;
    std::size_t consumer_pos_ = 0;
    std::size_t held_bytes_ = 0;
    std::mutex threads_mutex_;
    std::vector<std::thread> threads_;
};

// The estimated memory of a stream's result: its objects and strings.
std::size_t approx_bytes(const layout::LTPage& page);
std::size_t approx_bytes(const PageTables& tables);
inline std::size_t approx_bytes(const std::string& text) { return sizeof(std::string) + text.size(); }
template <class T>
std::size_t approx_bytes(const T&) {
    return sizeof(T);
}

// Stops every live stream of the process and joins its threads (pages in
// progress are finished first). For the host's shutdown (an interpreter's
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

template <class T>
class OrderedStream {
public:
    // Starts `threads` workers (at least 1) over the given page order.
    // PdfError::DecodeError when a thread cannot be started (none is left
    // running then). Without `window` the workers run ahead of the consumer
    // as far as they may: for a consumer that keeps every result anyway (a
    // whole-document call), the window would only make them wait. Such a
    // consumer is itself one of the workers, in next().
    static OrderedStream start(std::shared_ptr<const document::PDFDocument> doc, std::vector<std::size_t> order,
                               StreamJob<T> job, unsigned threads, bool window = true);

    OrderedStream(OrderedStream&&) noexcept = default;
    OrderedStream& operator=(OrderedStream&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            buffer_ = std::move(other.buffer_);
            next_pos_ = other.next_pos_;
            done_ = other.done_;
            failed_ = other.failed_;
            max_buffered_ = other.max_buffered_;
            settled_ = other.settled_;
            own_arena_ = std::move(other.own_arena_);
            consumer_works_ = other.consumer_works_;
        }
        return *this;
    }
    ~OrderedStream() { release(); }

    // The next result in page order, blocking until it is ready; none when
    // the stream is finished (every page handed out, an error handed out, or
    // the work stopped). InheritedStreamError for an inherited stream.
    std::optional<StreamResult<T>> next();
    // Started before a fork, in the parent: nothing can be read from it here.
    bool inherited() const { return state_ && state_->inherited(); }

    // A consumer that waits on one thread and takes on others uses these
    // instead of next(): wait_next() blocks until the next result in page
    // order has arrived, true, or the stream is finished, false, and takes
    // nothing; next_arrived() is the same test without blocking (true also
    // when finished); try_next() takes the next result only when it has
    // arrived, and sets `finished` when nothing more will come. Each throws
    // as next() does for an inherited stream.
    bool wait_next();
    bool next_arrived();
    std::optional<StreamResult<T>> try_next(bool& finished);

    const std::vector<std::size_t>& order() const { return state_->order; }
    // The largest number of results the reorder buffer has held.
    std::size_t max_buffered() const { return max_buffered_; }
    // What the pages handed out so far drew on the call's meter, settled,
    // and its allowances.
    const meter::Totals& used() const { return settled_; }
    std::uint64_t allowance(meter::Budget b) const { return state_->meter.allowance_of(b); }
    // Cancels the work and joins the workers; next() then hands out nothing
    // that had not arrived.
    void stop() { state_->stop(); }
    bool has_threads() { return state_->has_threads(); }
    // The stream's control, for a holder on another thread that must cancel
    // the work without owning the stream (and so without keeping its
    // document alive).
    std::weak_ptr<StreamControl> control() const { return state_; }

private:
    struct State final : StreamControl {
        State(std::shared_ptr<const document::PDFDocument> d, std::vector<std::size_t> o, StreamJob<T> j,
              std::size_t senders)
            : doc(std::move(d)),
              order(std::move(o)),
              job(std::move(j)),
              channel(kStreamChannelCapacity, senders),
              file_bytes(doc->bytes().size()),
              meter(file_bytes) {}
        ~State() override { stop(); }
        void close_channel() override { channel.close_receiver(); }
        void work();
        // The result of the page at `pos` of the order.
        StreamResult<T> run(std::size_t pos, std::unique_ptr<arena::PageArena>& arena);

        std::shared_ptr<const document::PDFDocument> doc;
        std::vector<std::size_t> order;
        StreamJob<T> job;
        BoundedChannel<StreamResult<T>> channel;
        // Guards the consumer's side for wait_next, next_arrived and try_next.
        std::mutex consumer_mutex;
        // The call's meter, drawn on by the workers first come, first served.
        const std::uint64_t file_bytes;
        meter::CallMeter meter;
    };

    explicit OrderedStream(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // Moves what has arrived into the reorder buffer, without blocking.
    void take_arrivals();
    // The next result in page order when it is in the reorder buffer.
    std::optional<StreamResult<T>> take_buffered();
    // Settles the next result in page order against what the pages before
    // it drew, running its page again when it may have gone otherwise on
    // one worker.
    void settle(StreamResult<T>& r);
    // Whether the consumer can expect nothing more.
    bool finished() const { return failed_ || next_pos_ >= state_->order.size() || done_; }

    // Stops and joins the work; an inherited state is left behind whole,
    // since its channel's condition variables may count waiters that stayed
    // in the parent, and destroying them would wait for those forever.
    void release() noexcept {
        if (!state_) return;
        if (state_->inherited()) {
            leave_behind(std::move(state_));
            return;
        }
        state_->stop();
        state_.reset();
    }

    std::shared_ptr<State> state_;
    std::map<std::size_t, StreamResult<T>> buffer_;  // results that came before their turn
    std::size_t next_pos_ = 0;
    bool done_ = false;    // every sender is gone
    bool failed_ = false;  // an error was handed out
    std::size_t max_buffered_ = 0;
    meter::Totals settled_{};                   // what the pages handed out drew
    // For the pages the consumer runs itself: as a worker (see start()), or
    // again when it settles them. No result holds memory of an arena.
    std::unique_ptr<arena::PageArena> own_arena_;
    bool consumer_works_ = false;  // see start()
};

template <class T>
OrderedStream<T> OrderedStream<T>::start(std::shared_ptr<const document::PDFDocument> doc,
                                         std::vector<std::size_t> order, StreamJob<T> job, unsigned threads,
                                         bool window) {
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
    }
    State* raw = state.get();
    state->start_threads(count, [raw] { raw->work(); });
    OrderedStream stream(std::move(state));
    stream.consumer_works_ = !window;
    return stream;
}

template <class T>
StreamResult<T> OrderedStream<T>::State::run(std::size_t pos, std::unique_ptr<arena::PageArena>& arena) {
    StreamResult<T> result;
    result.page = order[pos];
    try {
        const std::shared_ptr<const document::PDFPage> page = doc->get_page_cached(result.page);
        if (!arena) arena = std::make_unique<arena::PageArena>();
        arena->reset();
        const meter::Scope scope(&meter, &result.ledger);
        result.value.emplace(job(*doc, result.page, *page, *arena));
        result.bytes = approx_bytes(*result.value);
    } catch (...) {
        result.value.reset();
        result.error = std::current_exception();
        result.bytes = 0;
    }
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
        if (!wait_for_window(pos)) break;
        StreamResult<T> result = run(pos, arena);
        if (cancelled()) break;
        add_held(result.bytes);
        if (!channel.send(std::move(result))) {
            cancel();
            break;
        }
    }
}

template <class T>
std::optional<StreamResult<T>> OrderedStream<T>::take_buffered() {
    if (failed_ || next_pos_ >= state_->order.size()) return std::nullopt;
    auto it = buffer_.find(state_->order[next_pos_]);
    if (it == buffer_.end()) return std::nullopt;
    StreamResult<T> out = std::move(it->second);
    buffer_.erase(it);
    settle(out);
    ++next_pos_;
    if (!out.ok()) {
        failed_ = true;
        state_->release_held(out.bytes);
        state_->cancel();
    } else {
        state_->advance(next_pos_, out.bytes);
    }
    return out;
}

template <class T>
void OrderedStream<T>::settle(StreamResult<T>& r) {
    meter::CallMeter& m = state_->meter;
    meter::Totals draws = m.exact_draws(r.ledger);
    if (r.ledger.refused || !m.fits(settled_, draws)) {
        // Drawn first come, first served, the page may have been refused
        // what it would have had on one worker, or given what it would
        // not: it runs again with exactly what the pages before it left.
        meter::CallMeter exact(state_->file_bytes, settled_);
        exact.inherit_settled(m);
        meter::Ledger ledger;
        r.value.reset();
        r.error = nullptr;
        try {
            const std::shared_ptr<const document::PDFPage> page = state_->doc->get_page_cached(r.page);
            if (!own_arena_) own_arena_ = std::make_unique<arena::PageArena>();
            own_arena_->reset();
            const meter::Scope scope(&exact, &ledger);
            r.value.emplace(state_->job(*state_->doc, r.page, *page, *own_arena_));
        } catch (...) {
            r.value.reset();
            r.error = std::current_exception();
        }
        r.ledger = std::move(ledger);
        draws = r.ledger.drawn;
    }
    m.settle(settled_, draws, r.ledger);
}

template <class T>
std::optional<StreamResult<T>> OrderedStream<T>::next() {
    if (inherited()) throw InheritedStreamError();
    if (failed_) return std::nullopt;
    while (next_pos_ < state_->order.size()) {
        if (std::optional<StreamResult<T>> out = take_buffered()) return out;
        if (consumer_works_ && !state_->cancelled()) {
            // What the workers finished first; then, while the page waited
            // for is not there, a page of its own.
            take_arrivals();
            if (buffer_.contains(state_->order[next_pos_])) continue;
            if (const std::size_t pos = state_->claim(); pos < state_->order.size()) {
                StreamResult<T> r = state_->run(pos, own_arena_);
                const std::size_t page = r.page;
                buffer_.insert_or_assign(page, std::move(r));
                max_buffered_ = std::max(max_buffered_, buffer_.size());
                continue;
            }
        }
        if (done_) break;
        std::vector<StreamResult<T>> received = state_->channel.receive_all();
        if (received.empty()) {
            done_ = true;
            continue;
        }
        for (StreamResult<T>& r : received) {
            const std::size_t page = r.page;
            buffer_.insert_or_assign(page, std::move(r));
        }
        max_buffered_ = std::max(max_buffered_, buffer_.size());
    }
    return std::nullopt;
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
    if (failed_ || next_pos_ >= state_->order.size()) return true;
    return buffer_.contains(state_->order[next_pos_]) || done_;
}

template <class T>
bool OrderedStream<T>::wait_next() {
    if (inherited()) throw InheritedStreamError();
    for (;;) {
        {
            std::lock_guard lock(state_->consumer_mutex);
            take_arrivals();
            if (failed_ || next_pos_ >= state_->order.size()) return false;
            if (buffer_.contains(state_->order[next_pos_])) return true;
            if (done_) return false;
        }
        // Whatever arrives goes into the buffer at the next turn, here or
        // in a try_next on another thread.
        state_->channel.wait_for_item();
    }
}

template <class T>
std::optional<StreamResult<T>> OrderedStream<T>::try_next(bool& finished) {
    if (inherited()) throw InheritedStreamError();
    std::lock_guard lock(state_->consumer_mutex);
    // The channel is emptied only when the buffer lacks the page: a taker of
    // pages one by one then takes the channel's lock (which the workers
    // contend for) once per batch, not once per page.
    std::optional<StreamResult<T>> out = take_buffered();
    if (!out) {
        take_arrivals();
        out = take_buffered();
    }
    finished = !out && this->finished();
    return out;
}

// ---------------------------------------------------------------- pages

// Pages as analysed LTPage values.
using PageStream = OrderedStream<layout::LTPage>;

// A page stream over an open, shared document, on default_thread_count()
// workers (or exactly `threads`). Absent layout parameters mean the defaults.
// The options' password plays no part: the document is already open.
PageStream extract_pages_stream_from_doc(std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options);
PageStream extract_pages_stream_from_doc(std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options,
                                         unsigned threads);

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
// `report`, when given, gets the first page whose work a bound cut, with
// that bound, and what the call drew on its meter.
std::vector<layout::LTPage> extract_pages_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                                        const ExtractOptions& options,
                                                        unsigned threads = default_thread_count(),
                                                        CallReport* report = nullptr);

// The text of the selected pages in page order, each followed by a form
// feed.
std::string extract_text_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                       const ExtractOptions& options, unsigned threads = default_thread_count(),
                                       CallReport* report = nullptr);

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
    unsigned threads = default_thread_count(), CallReport* report = nullptr);

// The same without the count check; with no geometries each page is placed
// by its recorded box. `window` as for OrderedStream::start.
TableStream extract_tables_stream_from_doc_with_geometries_internal(
    std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options, layout::table::TableSettings settings,
    std::shared_ptr<const std::vector<layout::table::PageGeometry>> geometries, unsigned threads, bool window = true);

}  // namespace tessera::api
