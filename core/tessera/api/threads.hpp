// The threads the library starts (a stream's workers, a host's own stream
// threads). A start returns as soon as the system has made the thread: it
// never waits for the thread to be scheduled or to run. A thread the system
// refuses fails the start (std::system_error); a thread it makes never ends
// the process later for what the system gives a thread lazily:
// - its thread-locals, and the C++ runtime's, come with the thread: the
//   library's are plain values in the initial-exec model (see
//   thread_store.hpp), and a host module links the C++ runtime into itself,
//   so that the runtime's per-thread data (used by a thread's exceptions and
//   call_once) is part of the module's static block too. glibc sets that
//   block up with the thread's stack, where a failure is the start's own;
//   the shared runtime's would be made by malloc at first use, where a
//   failure ends the process;
// - the process-wide tables of the libraries below that are built under
//   their own locks on first use (the Unicode normaliser's) are built before
//   any thread (see fork.hpp): the shared C++ runtime those libraries use
//   would take its per-thread data on the thread that builds them;
// - each thread runs its function inside a thread store of its own, so
//   nothing it keeps needs the system's thread-exit machinery;
// - its malloc arena, which glibc need not give it (the thread then shares
//   another), it takes first thing.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace tessera::api {

// A new thread running `body` inside its own thread store; returns once the
// system has made it. std::system_error (EAGAIN, "Resource temporarily
// unavailable") when the system refuses the thread.
std::thread start_thread(std::function<void()> body);

// For tests: of the thread starts after the next `after`, the following
// `count` are refused as the system refuses one (EAGAIN). (0, 0) ends the
// refusals.
void refuse_thread_starts(std::size_t after, std::size_t count);

// For tests: while held, a thread started by start_thread waits before its
// body until the hold ends (a thread made but not yet run). Letting go wakes
// every thread held.
void hold_thread_starts(bool held);
// How many threads wait at the hold now.
std::size_t threads_held();

// For tests: how many threads start_thread has made whose function has not
// returned (those at the hold included). A thread joined is no longer
// counted, though the system may list it a moment longer.
std::size_t library_threads();

}  // namespace tessera::api
