#include "tessera/api/fork.hpp"

#include <pthread.h>

#include <atomic>

namespace tessera::api {

namespace {

std::atomic<std::uint64_t> g_generation{0};

void after_fork_in_child() {
    g_generation.fetch_add(1);
    detail::forget_worker_pools_after_fork();
    detail::forget_streams_after_fork();
}

}  // namespace

std::uint64_t fork_generation() { return g_generation.load(); }

void install_fork_handler() {
    // Registered once: a handler registered twice would run twice.
    static const int installed = pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    (void)installed;
}

}  // namespace tessera::api
