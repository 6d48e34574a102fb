// A call's poll, for a host that must answer signals on the thread that
// made the call, and the call's own work run on that thread under it.
#pragma once

#include <cxxabi.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "tessera/document/stop.hpp"
#include "tessera/meter/current.hpp"

namespace tessera::api {

// A consumer's check, for a host that must answer signals on the
// consumer's thread (a Python call on the main thread): the consumer calls
// it at least every kStreamPollInterval, while it waits and while it runs
// work itself (a page as one of the workers, a page run again as it
// settles, the page-index walk before the pages), where the work's draws on
// the meter and the document's long builds between their steps call it
// (see PolledWork). It stops the call by throwing: the stream is cancelled,
// its pages at work end at their next draw on the meter, and the exception
// leaves the call once the consumer's own work has ended. Empty: no check.
using StreamPoll = std::function<void()>;
inline constexpr std::chrono::milliseconds kStreamPollInterval = meter::kWorkPollInterval;

// Work of the call on the calling thread, polled: while run() runs it, the
// poll is its thread's work poll (meter::WorkPoll: called from its draws,
// and from the long builds of a document between their steps, at least
// every kStreamPollInterval), and its stop flag the thread's (see
// document/stop.hpp). What the poll throws sets the flag and calls
// `on_stop` (from inside the work: it may not throw, nor wait for a lock
// the work can hold), so that the work ends soon; once it has ended, run()
// throws that exception in place of what the work gave or threw. Without a
// poll the work simply runs.
class PolledWork {
public:
    // `last`: when the poll last ran, updated whenever it runs.
    PolledWork(const StreamPoll& poll, std::chrono::steady_clock::time_point& last, std::function<void()> on_stop = {})
        : poll_(poll), last_(last), on_stop_(std::move(on_stop)) {}
    PolledWork(const PolledWork&) = delete;
    PolledWork& operator=(const PolledWork&) = delete;

    void run(const std::function<void()>& work) {
        if (!poll_) {
            work();
            return;
        }
        try {
            const meter::WorkPoll polling(&PolledWork::check, this, last_);
            const document::StopScope stopping(&stop_);
            work();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // What the stopped work threw (a build given up, a page cut
            // short) only follows from the poll's exception.
            if (!thrown_) throw;
        }
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    }

private:
    static void check(void* context) noexcept {
        PolledWork& self = *static_cast<PolledWork*>(context);
        if (self.thrown_) return;
        self.last_ = std::chrono::steady_clock::now();
        try {
            self.poll_();
        } catch (...) {
            self.thrown_ = std::current_exception();
            self.stop_.store(true, std::memory_order_relaxed);
            if (self.on_stop_) self.on_stop_();
        }
    }

    const StreamPoll& poll_;
    std::chrono::steady_clock::time_point& last_;
    std::function<void()> on_stop_;
    std::atomic<bool> stop_{false};
    std::exception_ptr thrown_;
};

// `work`'s result (a value, or nothing), computed polled (see PolledWork).
template <class F>
auto run_polled(const StreamPoll& poll, F&& work) {
    using R = decltype(work());
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    PolledWork polled(poll, last);
    if constexpr (std::is_void_v<R>) {
        polled.run([&] { work(); });
    } else {
        std::optional<R> out;
        polled.run([&] { out.emplace(work()); });
        return R(std::move(*out));
    }
}

}  // namespace tessera::api
