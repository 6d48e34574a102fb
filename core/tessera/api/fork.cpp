#include "tessera/api/fork.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <system_error>

namespace tessera::api {

namespace {

std::atomic<std::uint64_t> g_generation{0};

// Threads that can no longer be joined, kept where they are never destroyed.
struct Forgotten {
    std::mutex mutex;
    std::vector<std::thread> threads;
};

Forgotten*& forgotten_slot() {
    static Forgotten* f = new Forgotten;
    return f;
}

void after_fork_in_child() {
    g_generation.fetch_add(1);
    // Each registry may have been locked by a thread that is not here.
    forgotten_slot() = new Forgotten;
    detail::forget_worker_pools_after_fork();
    detail::forget_streams_after_fork();
}

}  // namespace

std::uint64_t fork_generation() { return g_generation.load(); }

void forget_threads(std::vector<std::thread>& threads) noexcept {
    Forgotten& f = *forgotten_slot();
    std::lock_guard lock(f.mutex);
    for (std::thread& t : threads)
        if (t.joinable()) f.threads.push_back(std::move(t));
    threads.clear();
}

void join_or_forget(std::thread& t) noexcept {
    if (!t.joinable()) return;
    if (t.get_id() != std::this_thread::get_id()) {
        try {
            t.join();
            return;
        } catch (const std::system_error&) {
            // Refused (the thread is gone): forgotten below.
        }
    }
    std::vector<std::thread> one;
    one.push_back(std::move(t));
    forget_threads(one);
}

void install_fork_handler() {
    // Registered once: a handler registered twice would run twice.
    static const int installed = pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    (void)installed;
}

}  // namespace tessera::api
