// The waits of threads for each other's builds, process-wide (a document's
// shared things, its page index, its scan for object streams, whatever
// keeper holds them), so that no wait closes a cycle: a thread that would
// wait for a build that waits, through the builders it waits for, for a
// build of its own is told so at once and does not wait. A signal handler
// that a build runs on its thread and that asks for a thing another thread
// builds while it waits for that very build is such a wait.
//
// A thread's builds and waits nest: a wait runs the host's signal handlers,
// which may build and wait again. A build is held up only by the waits its
// thread began inside it, never by the waits beneath it (a handler run by
// one of them made the build, and the build ends before the handler
// returns to that wait): so a build knows how many waits its thread had
// under way when it began.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "tessera/thread_store.hpp"

namespace tessera::meter {

namespace detail {
// Forks this process has gone through: what a forked child inherited from
// its parent's threads is told by the count it was made under.
inline std::atomic<std::uint64_t>& fork_count() {
    static std::atomic<std::uint64_t> forks{0};
    return forks;
}
// The waits under way on the running thread (its Wait objects).
TESSERA_THREAD_LOCAL inline std::uint32_t t_waits = 0;
}  // namespace detail

inline std::uint64_t process_generation() {
    static const bool counting = [] {
        ::pthread_atfork(nullptr, nullptr, [] { detail::fork_count().fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)counting;
    return detail::fork_count().load(std::memory_order_relaxed);
}

// A build under way, as the threads that wait for it see it: its thread, and
// the waits that thread had under way when it began the build.
struct Builder {
    std::thread::id thread;
    std::uint32_t depth = 0;
};

// The running thread, as the builder of what it begins to build now.
inline Builder builder_here() { return {std::this_thread::get_id(), detail::t_waits}; }

namespace detail {

// Every wait under way of this process's threads for a build. Made anew in
// a forked child: the parent's threads are not in it, and one of them may
// have held this lock at the fork.
class WaitGraph {
public:
    struct Edge {
        const void* token;  // the Wait
        std::thread::id waiter;
        std::uint32_t level;  // the waiter's waits under way when it began this one
        const void* keeper;
        std::uint64_t key;
        Builder builder;
    };

    explicit WaitGraph(std::uint64_t generation) : generation(generation) {}

    // The graph of the running process (never destroyed: a thread may
    // still wait while the process exits).
    static WaitGraph& of_process() {
        static std::atomic<WaitGraph*> current{nullptr};
        const std::uint64_t generation = process_generation();
        WaitGraph* graph = current.load(std::memory_order_acquire);
        while (!graph || graph->generation != generation) {
            auto* made = new WaitGraph(generation);
            if (current.compare_exchange_strong(graph, made, std::memory_order_acq_rel)) return *made;
            delete made;
        }
        return *graph;
    }

    // Replaces `edge.token`'s edge with `edge`, unless the builder is the
    // waiter or waits, through the builders it waits for, for a build of the
    // waiter: false then, with no edge left for the token.
    bool add(const Edge& edge) {
        const std::lock_guard lock(mutex_);
        drop_locked(edge.token);
        if (closes_cycle(edge.waiter, edge.builder)) return false;
        edges_.push_back(edge);
        return true;
    }
    void drop(const void* token) {
        const std::lock_guard lock(mutex_);
        drop_locked(token);
    }
    // Whether a thread waits for a build of `builder`'s now.
    bool waited_for(std::thread::id builder) {
        const std::lock_guard lock(mutex_);
        return std::any_of(edges_.begin(), edges_.end(), [&](const Edge& e) { return e.builder.thread == builder; });
    }
    // The build of `keeper`'s `key` ended: nothing waits for it any more.
    void ended(const void* keeper, std::uint64_t key) {
        const std::lock_guard lock(mutex_);
        std::erase_if(edges_, [&](const Edge& e) { return e.keeper == keeper && e.key == key; });
    }

    const std::uint64_t generation;

private:
    void drop_locked(const void* token) {
        std::erase_if(edges_, [&](const Edge& e) { return e.token == token; });
    }
    // Whether `builder`'s build waits, directly or through the builders it
    // waits for, for a build of `waiter` (mutex_ held). Each edge is
    // followed once.
    bool closes_cycle(std::thread::id waiter, Builder builder) {
        if (builder.thread == waiter) return true;
        followed_.assign(edges_.size(), false);
        frontier_.assign(1, builder);
        while (!frontier_.empty()) {
            const Builder at = frontier_.back();
            frontier_.pop_back();
            for (std::size_t i = 0; i < edges_.size(); ++i) {
                const Edge& e = edges_[i];
                // Only the waits its thread began inside the build hold it up.
                if (followed_[i] || e.waiter != at.thread || e.level < at.depth) continue;
                followed_[i] = true;
                // Every build of the waiter's still under way lies beneath
                // the wait it begins now.
                if (e.builder.thread == waiter) return true;
                frontier_.push_back(e.builder);
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::vector<Edge> edges_;        // few: a wait or two for each thread
    std::vector<Builder> frontier_;  // the walk's, kept for their memory
    std::vector<bool> followed_;
};

}  // namespace detail

// One wait of the running thread for another's build, for its lifetime;
// made before the thread begins to wait, ended once it has stopped (its
// build claimed or the thing taken).
class Wait {
public:
    Wait() : level_(detail::t_waits++) {}
    ~Wait() {
        --detail::t_waits;
        // A wait that spans a fork is not in the child's graph.
        if (graph_ && graph_->generation == process_generation()) graph_->drop(this);
    }
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;

    // This wait is for `keeper`'s build of `key`, which `builder` builds now
    // (set again when another thread takes the build over). False, and then
    // the thread must not wait, when that would close a cycle: the builder
    // is this thread, further out, or waits for one of its builds, through
    // the builders it waits for. Called under the keeper's lock, under which
    // the build's end calls build_ended.
    bool on(const void* keeper, std::uint64_t key, Builder builder) {
        graph_ = &detail::WaitGraph::of_process();
        return graph_->add({this, std::this_thread::get_id(), level_, keeper, key, builder});
    }

private:
    const std::uint32_t level_;
    detail::WaitGraph* graph_ = nullptr;
};

// Whether another thread waits for a build of the running thread's now: the
// running thread must then wait for nothing that the waiter may hold.
inline bool others_wait_for_here() { return detail::WaitGraph::of_process().waited_for(std::this_thread::get_id()); }

// `keeper`'s build of `key` ended (called, under the keeper's lock, when a
// thread waited for it): no thread waits for it any more.
inline void build_ended(const void* keeper, std::uint64_t key) { detail::WaitGraph::of_process().ended(keeper, key); }

}  // namespace tessera::meter
