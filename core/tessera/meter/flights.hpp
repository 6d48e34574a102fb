// Builds shared between threads: a thing that several threads need at once is
// built once.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessera/meter/host_lock.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/meter/waits.hpp"

namespace tessera::meter {

// The builds under way of a keeper of things (a document: its objects,
// object-stream headers, content decodes, font streams and fonts), so that
// threads that need one thing at once build it once, whichever calls they
// work for: the first claims the build, the others wait for it without a
// lock and take what it made (see obtain). A thread that would wait for a
// build that waits, through others, for one of its own builds (see
// waits.hpp) builds the thing itself instead, so no wait can close a cycle.
// A waiter lets the host's lock go while it waits (see host_lock.hpp): the
// builder may need it to go on. A forked child shares no build with its
// parent's threads: it never takes this lock, which a thread of the parent
// may have held.
class Flights {
public:
    Flights() = default;
    Flights(const Flights&) = delete;
    Flights& operator=(const Flights&) = delete;

    // What a build gives the threads that waited for it.
    struct Landed {
        bool landed = false;
        std::optional<Kept> made;  // none when the build kept nothing to share
    };
    enum class Claim { Build, Alone, Landed };
    struct Ticket {
        Claim claim = Claim::Alone;
        std::uint64_t key = 0;
        std::shared_ptr<Landed> landed;  // Landed: what the build waited for gave
    };

    // Build: the caller builds `key` and lands the ticket; Alone: it builds
    // without sharing; Landed: another thread's build of it ended meanwhile
    // (what it gave in the ticket). `stop` ends a wait early (the call was
    // stopped; the caller then builds alone, and is refused at once), and
    // `poll` runs every slice of a wait.
    template <class Stop, class Poll>
    Ticket claim(std::uint64_t key, Stop&& stop, Poll&& poll) {
        if (generation_ != process_generation()) return {};
        // Declared before the lock, so that the host's lock is taken back
        // once this one is let go, and the wait ends before.
        std::optional<HostLockReleased> released;
        std::optional<Wait> wait;
        std::unique_lock lock(mutex_);
        const auto it = building(key);
        if (it == building_.end()) {
            building_.push_back({key, builder_here(), nullptr});
            return {Claim::Build, key, nullptr};
        }
        wait.emplace();
        if (!wait->on(this, key, it->builder)) return {};
        released.emplace();
        // What the build gives is made for the first thread that waits.
        if (!it->landed) it->landed = std::make_shared<Landed>();
        std::shared_ptr<Landed> landed = it->landed;
        ++waiting_;
        while (!landed->landed) {
            landed_.wait_for(lock, kWaitSlice);
            if (landed->landed) break;
            lock.unlock();
            poll();
            const bool stopped = stop();
            lock.lock();
            if (stopped) break;
        }
        --waiting_;
        if (!landed->landed) return {};
        return {Claim::Landed, key, std::move(landed)};
    }
    // The threads waiting for a build now.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_;
    }
    // The build of `ticket`'s thing ended; `made` is what it gives to share.
    void land(const Ticket& ticket, std::optional<Kept> made) {
        std::shared_ptr<Landed> landed;
        {
            std::lock_guard lock(mutex_);
            const auto it = building(ticket.key);
            if (it == building_.end()) return;
            landed = std::move(it->landed);
            building_.erase(it);
            if (landed) {
                build_ended(this, ticket.key);
                landed->made = std::move(made);
                landed->landed = true;
            }
        }
        if (landed) landed_.notify_all();
    }

private:
    // A build under way: its thing, its builder, and what it gives, made
    // once a thread waits for it.
    struct Build {
        std::uint64_t key;
        Builder builder;
        std::shared_ptr<Landed> landed;
    };
    // The build of `key` under way (mutex_ held). Few builds are under way
    // at once (a few for each thread), so a short list serves them.
    std::vector<Build>::iterator building(std::uint64_t key) {
        return std::find_if(building_.begin(), building_.end(), [&](const Build& b) { return b.key == key; });
    }

    // A waiter looks up (polls, tests its stop) this often.
    static constexpr std::chrono::milliseconds kWaitSlice{50};
    const std::uint64_t generation_ = process_generation();
    std::mutex mutex_;
    std::condition_variable landed_;
    std::vector<Build> building_;                                     // the builds under way
    std::size_t waiting_ = 0;                                         // threads waiting for a build
};

}  // namespace tessera::meter
