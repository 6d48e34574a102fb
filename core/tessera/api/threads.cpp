#include "tessera/api/threads.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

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

// What the system gives a thread on first use, taken at its start: the C++
// runtime's thread-local block (read by std::uncaught_exceptions) and the
// thread's malloc arena (chosen at its first allocation).
void take_lazy_resources() {
    (void)std::uncaught_exceptions();
    void* volatile p = std::malloc(1);
    std::free(p);
}

}  // namespace

struct ThreadStarts::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t started = 0;
    std::size_t running = 0;
};

ThreadStarts::ThreadStarts() : state_(std::make_shared<State>()) {}

std::thread ThreadStarts::start(std::function<void()> body) {
    // As std::thread reports the system's refusal.
    if (refused_by_test()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    std::thread thread([body = std::move(body), state = state_]() mutable {
        take_lazy_resources();
        {
            std::lock_guard lock(state->mutex);
            ++state->running;
        }
        state->cv.notify_all();
        state.reset();
        const thread_store::Scope store;
        body();
    });
    std::lock_guard lock(state_->mutex);
    ++state_->started;
    return thread;
}

void ThreadStarts::wait() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->running == state_->started; });
}

std::thread start_thread(std::function<void()> body) {
    ThreadStarts starts;
    std::thread thread = starts.start(std::move(body));
    starts.wait();
    return thread;
}

void refuse_thread_starts(std::size_t after, std::size_t count) {
    const std::uint64_t a = std::min<std::uint64_t>(after, UINT32_MAX), c = std::min<std::uint64_t>(count, UINT32_MAX);
    g_refusals.store(c == 0 ? 0 : (a << 32) | c, std::memory_order_relaxed);
}

}  // namespace tessera::api
