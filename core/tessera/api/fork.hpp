// Process life across fork. A child process holds copies of the parent's
// stream and pool objects, but none of the threads behind them: joining
// those threads, waiting on their condition variables or taking their
// mutexes would hang or abort the child. So every stream and pool records
// the fork generation it was started in; one that sees another generation
// was inherited, and is neither read, stopped nor destroyed, only left
// behind. A child handler, installed once, counts the generation up and
// starts the child with empty registries.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

namespace tessera::api {

// 0 in the process that loaded the library, one more in each child of a
// fork since.
std::uint64_t fork_generation();

// Installs the child handler (pthread_atfork); once per process, from any
// thread, idempotent. Streams and pools install it when they start.
void install_fork_handler();

// Joins `t`, or forgets it when it cannot be joined (it is the calling
// thread itself, or the system refuses the join): no join on a stop or exit
// path may end the process.
void join_or_forget(std::thread& t) noexcept;
// Keeps joinable threads that can no longer be joined (an inherited
// stream's, which stayed in the parent) where they are never destroyed: a
// std::thread destroyed while joinable ends the process. Empties `threads`.
void forget_threads(std::vector<std::thread>& threads) noexcept;

// The text of the error an inherited stream fails with.
inline constexpr const char* kInheritedStreamMessage =
    "this stream was started before os.fork() in another process and cannot be used in this one; "
    "start a new stream here";

namespace detail {
// Called by the child handler, with only the forking thread alive: each
// registry is replaced by an empty one (the old one is left as it was, its
// mutex possibly held by a thread that does not exist here).
void forget_worker_pools_after_fork();
void forget_streams_after_fork();
}  // namespace detail

}  // namespace tessera::api
