// Process life across fork, in one place. A child process holds copies of
// the parent's objects, but only the thread that forked: joining the other
// threads, waiting on their condition variables or taking a lock one of them
// held would hang or abort the child. So:
// - before the fork, the library's threads are brought out of every section
//   in which they hold a lock a child could use (utils/fork_gate.hpp), and
//   the tables the process shares are built before any thread of ours runs,
//   so that no child finds one half-built;
// - every stream records the fork generation it was started in;
//   one that sees another generation was inherited, and is neither read,
//   stopped nor destroyed, only left behind (leave_behind);
// - each process-wide registry is a ForkLocal, which the child starts afresh.
// One pthread_atfork registration runs all of it; the host adds its own
// handlers to it (add_fork_hooks).
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace tessera::api {

// 0 in the process that loaded the library, one more in each child of a
// fork since.
std::uint64_t fork_generation();

// Builds the shared tables and registers the fork handlers; once per process,
// from any thread, idempotent. The host calls it at start-up; streams call
// it when they start.
void install_fork_handler();

// The host's own fork handlers, run by the library's: `prepare` after the
// library's threads are out of their sections, `parent` and `child` before
// the gate opens again (in the child, after every ForkLocal is renewed). Any
// may be null. For a few hosts' start-up code (at most kMaxForkHooks sets).
struct ForkHooks {
    void (*prepare)() = nullptr;
    void (*parent)() = nullptr;
    void (*child)() = nullptr;
};
inline constexpr std::size_t kMaxForkHooks = 4;
void add_fork_hooks(const ForkHooks& hooks);

// Keeps `object` where it is never destroyed: for what an inherited stream
// owns (its threads, channel and locks belong to the parent: destroying a
// joinable std::thread ends the process, and destroying a condition variable
// that counts waiters of the parent waits for them forever).
template <class T>
void leave_behind(T&& object) noexcept {
    new std::decay_t<T>(std::forward<T>(object));  // deliberately never freed
}

// Joins `t` when it can be joined, else leaves it behind: no join on a stop
// or exit path ends the process.
void join_or_forget(std::thread& t) noexcept;
// Leaves every joinable thread of `threads` behind; empties `threads`.
void forget_threads(std::vector<std::thread>& threads) noexcept;

// What reading an inherited stream throws. The host gives it its own text.
class InheritedStreamError : public std::runtime_error {
public:
    InheritedStreamError() : std::runtime_error("the stream was started in another process, before a fork") {}
};

// A process-wide object that a forked child starts afresh: the child handler
// replaces it with a new T and leaves the old one as it was (its mutex may
// have been held by a thread that is not in the child). Defined at namespace
// scope, so that it is made when the library loads, before any thread.
class ForkLocalBase {
public:
    ForkLocalBase(const ForkLocalBase&) = delete;
    ForkLocalBase& operator=(const ForkLocalBase&) = delete;

protected:
    ForkLocalBase();
    ~ForkLocalBase() = default;

private:
    friend void renew_fork_locals();
    virtual void renew() = 0;
    ForkLocalBase* next_ = nullptr;
};

template <class T>
class ForkLocal final : public ForkLocalBase {
public:
    ForkLocal() : ptr_(new T) {}
    // Never destroyed: threads may use it while the process exits.
    ~ForkLocal() = default;
    T& operator*() const { return *ptr_.load(std::memory_order_acquire); }
    T* operator->() const { return ptr_.load(std::memory_order_acquire); }

private:
    void renew() override { ptr_.store(new T, std::memory_order_release); }
    std::atomic<T*> ptr_;
};

// Called by the child handler only.
void renew_fork_locals();

}  // namespace tessera::api
