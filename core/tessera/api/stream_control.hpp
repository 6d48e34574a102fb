// The part of a stream's shared state that does not depend on its result
// type: cancelling, the position counter, the read-ahead window and the
// worker threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tessera/api/fork.hpp"

namespace tessera::api {

// Workers waiting at the edge of the read-ahead window are woken once the
// consumer has moved this many positions (at once for the page it waits for
// itself): a consumer that takes pages one by one then pays one wake-up per
// batch, not one per page, and each woken worker finds room for more than one
// page.
inline constexpr std::size_t kStreamWakeBatch = 8;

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
    // The flag cancelled() reads, for the document's long builds that a
    // page reaches (see document/stop.hpp).
    const std::atomic<bool>& stop_flag() const { return cancel_; }
    // Started in another process, before a fork: its threads are not here.
    bool inherited() const { return generation_ != fork_generation(); }
    // Stops the work: no page starts, and the pages at work end soon.
    void cancel();
    // The next position for a worker to take; past the end when none is left.
    std::size_t claim() { return next_claim_.fetch_add(1, std::memory_order_relaxed); }
    // Whether every one of `count` positions has been taken.
    bool all_claimed(std::size_t count) const { return next_claim_.load(std::memory_order_relaxed) >= count; }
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
    // (pages in progress end at their next draw). Idempotent, from any thread
    // but a worker's own. An inherited stream is only marked cancelled.
    void stop();
    // Workers that have not yet finished (for tests and shutdown).
    bool has_threads();

    // Starts up to `count` threads running `body` (api::start_thread) and
    // returns how many it started, without waiting for any of them to run.
    // The first thread the system refuses ends the starts: the stream runs
    // on the threads started before it. With none started and `one_needed`,
    // PdfError::DecodeError carries the system's text. No thread is ever
    // joined here, so a refusal costs the caller no more than a start.
    // Registers the stream.
    std::size_t start_threads(std::size_t count, bool one_needed, const std::function<void()>& body);

protected:
    // Wakes senders blocked on the channel and makes later sends fail.
    virtual void close_channel() = 0;
    // Makes the pages at work end soon (cancel() calls it).
    virtual void halt_work() = 0;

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

}  // namespace tessera::api
