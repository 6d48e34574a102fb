// The threads the library starts (a stream's workers, a host's own stream
// threads). A start either gives a thread that runs, or fails the starting
// call; it never leaves a thread to fail later for what the system gives a
// thread lazily:
// - each thread runs its function inside a thread store of its own (see
//   thread_store.hpp), so nothing it keeps needs the system's thread-exit
//   machinery;
// - a start is done once the thread runs, having taken the C++ runtime's
//   thread-local block (which glibc makes on a thread's first exception or
//   call_once, and ends the process when it cannot) and its malloc arena.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

namespace tessera::api {

// Starts threads and waits, once for all of them, until each runs.
class ThreadStarts {
public:
    ThreadStarts();
    // A new thread running `body` inside its own thread store.
    // std::system_error (EAGAIN, "Resource temporarily unavailable") when the
    // system refuses the thread.
    std::thread start(std::function<void()> body);
    // Returns once every thread started so far runs.
    void wait();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// One thread, started and running.
std::thread start_thread(std::function<void()> body);

// For tests: of the thread starts after the next `after`, the following
// `count` are refused as the system refuses one (EAGAIN). (0, 0) ends the
// refusals.
void refuse_thread_starts(std::size_t after, std::size_t count);

}  // namespace tessera::api
