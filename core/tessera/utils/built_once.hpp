// A value built once, on first need, by one thread that holds no lock while
// it builds (the build may take as long as the file makes it): the others
// wait outside every lock, the host's included (the builder may take it to
// run signal handlers), running their thread's work poll, and then share
// the value. A fork meanwhile need not wait for the build, and a child
// forked during one builds anew (the builder's thread is not in it). Once
// built, the value is handed out without a lock.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "tessera/meter/current.hpp"
#include "tessera/meter/host_lock.hpp"
#include "tessera/meter/waits.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::utils {

template <class T>
class BuiltOnce {
public:
    // The value, built by `build` (giving a shared_ptr<const T>) unless it is
    // built already. Null when `stop` is set before it is there, or by the
    // time the build ends (the build, which may give null itself then, or
    // a result that the stop cut short, keeps nothing); null too when the
    // wait for another's build would be forever: when this thread builds it
    // already, further out (a signal handler that the build ran asks for
    // it), or when the builder waits, through the builders it waits for,
    // for a build of this thread's (see meter/waits.hpp). What `build`
    // throws passes through, and the next caller builds again.
    template <class Build>
    const T* get(const SectionOwner& owner, Build&& build, const std::atomic<bool>* stop = nullptr) const {
        if (const T* ready = ready_.load(std::memory_order_acquire)) return ready;
        const std::int64_t self = ::getpid();
        auto stopped = [stop] { return stop && stop->load(std::memory_order_relaxed); };
        // Made at the first wait, ended before this thread builds or returns
        // (after the library's lock is let go; the wait before the host's
        // lock is taken back).
        std::optional<meter::HostLockReleased> released;
        std::optional<meter::Wait> wait;
        for (;;) {
            {
                const OwnedGated<std::lock_guard<std::mutex>> lock(owner, mutex_);
                if (value_) return value_.get();
                if (stopped()) return nullptr;
                if (builder_ != self) {
                    builder_ = self;
                    builder_at_ = meter::builder_here();
                    break;
                }
                if (!wait) wait.emplace();
                // Looked at again at each turn: another thread may have
                // taken the build over.
                if (!wait->on(this, 0, builder_at_)) return nullptr;
                waited_ = true;
            }
            if (!released) released.emplace();
            // A call on a host's main thread answers signals while it waits
            // (and may then set `stop`).
            meter::poll_work();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // The build runs as the caller asked it, holding what it held.
        wait.reset();
        released.reset();
        std::shared_ptr<const T> built;
        try {
            built = build();
        } catch (...) {
            const OwnedGated<std::lock_guard<std::mutex>> lock(owner, mutex_);
            end_build();
            throw;
        }
        const OwnedGated<std::lock_guard<std::mutex>> lock(owner, mutex_);
        end_build();
        if (!built || stopped()) return nullptr;
        value_ = std::move(built);
        ready_.store(value_.get(), std::memory_order_release);
        return value_.get();
    }
    // The value when it is built; null otherwise.
    const T* peek() const { return ready_.load(std::memory_order_acquire); }

private:
    // The build ended (mutex_ held): its waiters wait for it no more.
    void end_build() const {
        builder_ = 0;
        if (std::exchange(waited_, false)) meter::build_ended(this, 0);
    }

    mutable std::mutex mutex_;
    mutable std::shared_ptr<const T> value_;
    mutable std::atomic<const T*> ready_{nullptr};
    mutable std::int64_t builder_ = 0;  // the process whose thread builds it now; 0 when none
    mutable meter::Builder builder_at_;  // its thread, when it builds in this process
    mutable bool waited_ = false;       // a thread waited for the build under way
};

}  // namespace tessera::utils
