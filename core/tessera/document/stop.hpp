// The stop flag of the running thread's work: a call that can be stopped
// (Ctrl-C on a host's main thread, a stream dropped) sets it for the work it
// runs on a thread, and the document's long builds on that thread give up
// soon after it is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>

#include "tessera/meter/current.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::document {

namespace detail {
TESSERA_THREAD_LOCAL inline const std::atomic<bool>* t_running_stop = nullptr;
}

// The running thread's stop flag; null when its work cannot be stopped.
inline const std::atomic<bool>* running_stop() { return detail::t_running_stop; }
inline bool stop_requested(const std::atomic<bool>* stop) { return stop && stop->load(std::memory_order_relaxed); }

// Between two steps of one long piece of work (a read, a decode, an image's
// export; limits.hpp says how long a step is): runs the thread's work poll,
// which no draw on a meter runs meanwhile, and tells whether the running
// work is stopped, so that the work ends there.
inline bool stopped_after_poll() {
    meter::poll_work();
    return stop_requested(running_stop());
}

// The look of stopped_after_poll for a long loop whose steps are cheap: it
// runs every `per_poll` steps (limits.hpp names the counts), so that the loop
// answers within milliseconds of work. True from the first look that finds
// the running work stopped.
class StepPolls {
public:
    explicit StepPolls(std::size_t per_poll) : per_poll_(per_poll), next_(per_poll) {}
    // Counts `steps` more; whether the work is stopped, as the last look saw.
    bool stopped(std::size_t steps = 1) {
        done_ += steps;
        if (done_ < next_ || stopped_) return stopped_;
        next_ = done_ + per_poll_;
        stopped_ = stopped_after_poll();
        return stopped_;
    }

private:
    std::size_t per_poll_;
    std::size_t next_;
    std::size_t done_ = 0;
    bool stopped_ = false;
};

// Sets the running thread's stop flag for its lifetime (null: none). While
// it is set, the page-index walk and the scan of the file for object streams
// look at it between their steps; a build it ends keeps nothing, so the
// next caller builds the thing whole. The builds inside one that no stop
// may end set none.
class StopScope {
public:
    explicit StopScope(const std::atomic<bool>* stop) : saved_(detail::t_running_stop) {
        detail::t_running_stop = stop;
    }
    ~StopScope() { detail::t_running_stop = saved_; }
    StopScope(const StopScope&) = delete;
    StopScope& operator=(const StopScope&) = delete;

private:
    const std::atomic<bool>* saved_;
};

// What an accessor that must give a value (the page index, the page count,
// the label tree) throws when the stop flag ended its build, or when this
// thread is building it already further out (a signal handler run from
// inside the build asks for it). Not a PdfError: no reader takes it for a
// failure of the file.
class WorkStopped : public std::exception {
public:
    const char* what() const noexcept override {
        return "the document's work was stopped, or is under way on this thread in the call this one interrupted";
    }
};

}  // namespace tessera::document
