#include "tessera/api/threads.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "tessera/api/fork.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::api {

namespace {

// The test refusals: starts still to let through (high half) and starts to
// refuse after them (low half), changed together.
constinit std::atomic<std::uint64_t> g_refusals{0};

bool refused_by_test() {
    std::uint64_t r = g_refusals.load(std::memory_order_relaxed);
    while (r != 0) {
        const std::uint64_t after = r >> 32;
        const std::uint64_t next = after > 0 ? r - (std::uint64_t{1} << 32) : r - 1;
        if (g_refusals.compare_exchange_weak(r, next, std::memory_order_relaxed)) return after == 0;
    }
    return false;
}

// The test hold. A forked child starts with a hold of its own, let go: the
// parent's may have waiters that are not in the child.
struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    std::atomic<bool> held{false};  // changed under `mutex`
    std::size_t waiting = 0;
};
ForkLocal<Hold> g_hold;

// The threads made whose function has not returned. A forked child starts
// with none: the parent's are not there.
ForkLocal<std::atomic<std::size_t>> g_running;

void wait_while_held() {
    Hold& h = *g_hold;
    if (!h.held.load(std::memory_order_acquire)) return;
    std::unique_lock lock(h.mutex);
    ++h.waiting;
    h.released.wait(lock, [&] { return !h.held.load(std::memory_order_relaxed); });
    --h.waiting;
}

// A thread's malloc arena is chosen, and made when the process has fewer
// than glibc's limit, at its first allocation. Taken first thing, so that
// under an address-space limit the arenas of a stream's threads take their
// space as soon as the threads run, before later streams' stacks do: the
// pages of a stream made then find the memory they need. (An arena glibc
// cannot make is no failure: the thread shares another.)
void take_malloc_arena() {
    void* volatile p = std::malloc(1);
    std::free(p);
}

}  // namespace

std::thread start_thread(std::function<void()> body) {
    // As std::thread reports the system's refusal.
    if (refused_by_test()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::atomic<std::size_t>& running = *g_running;
    running.fetch_add(1, std::memory_order_relaxed);
    try {
        return std::thread([body = std::move(body), &running] {
            struct Ended {
                std::atomic<std::size_t>& running;
                ~Ended() { running.fetch_sub(1, std::memory_order_release); }
            } ended{running};
            wait_while_held();
            take_malloc_arena();
            const thread_store::Scope store;
            body();
        });
    } catch (...) {
        running.fetch_sub(1, std::memory_order_relaxed);
        throw;
    }
}

void refuse_thread_starts(std::size_t after, std::size_t count) {
    const std::uint64_t a = std::min<std::uint64_t>(after, UINT32_MAX), c = std::min<std::uint64_t>(count, UINT32_MAX);
    g_refusals.store(c == 0 ? 0 : (a << 32) | c, std::memory_order_relaxed);
}

void hold_thread_starts(bool held) {
    Hold& h = *g_hold;
    {
        std::lock_guard lock(h.mutex);
        h.held.store(held, std::memory_order_release);
    }
    if (!held) h.released.notify_all();
}

std::size_t threads_held() {
    Hold& h = *g_hold;
    std::lock_guard lock(h.mutex);
    return h.waiting;
}

std::size_t library_threads() { return g_running->load(std::memory_order_acquire); }

}  // namespace tessera::api
