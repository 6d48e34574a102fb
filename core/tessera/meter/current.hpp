// The running thread's page: its meter, ledger and open build, and its work
// poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include "tessera/thread_store.hpp"

namespace tessera::meter {

class CallMeter;
class Recording;
struct Ledger;

// The running thread's work poll: a check that a host which must answer on
// the thread doing page work (Python's main thread runs the signal handlers
// there) sets for that thread with a WorkPoll. Every draw passes through
// CallMeter::take, which runs the check once kWorkPollInterval has passed
// since it last ran, reading the clock only every kDrawsPerClockRead draws;
// a long wait inside page work calls poll_work(). The check does not throw:
// to stop the work it halts the meter, and the page ends at its next draw.
// It must hold no lock that a thread waiting for the host could hold, so no
// draw happens while a lock is held (builds run outside locks; results are
// stored under them).
inline constexpr std::chrono::milliseconds kWorkPollInterval{100};
inline constexpr std::uint32_t kDrawsPerClockRead = 32;
using WorkCheck = void (*)(void* context) noexcept;
struct WorkPollState {
    WorkCheck check = nullptr;
    void* context = nullptr;
    std::uint32_t countdown = 0;
    std::chrono::steady_clock::time_point due{};
};

// The meter and ledger of the page the running thread works on, while a
// Scope lives, and the innermost build being recorded, while a Recording
// lives; and the thread's work poll, while a WorkPoll lives (kept here, so
// that a draw finds it with the meter).
struct Current {
    CallMeter* meter = nullptr;
    Ledger* ledger = nullptr;
    Recording* record = nullptr;
    WorkPollState poll{};
};
inline Current& current() {
    TESSERA_THREAD_LOCAL Current c;
    return c;
}

namespace detail {
// Runs the check when it is due, outside the page: while it runs the thread
// has no check, meter, ledger or build open, so that what the host does then
// (a handler calling the library) draws on no page and polls nothing.
[[gnu::noinline]] inline void poll_work_when_due(Current& c) {
    c.poll.countdown = kDrawsPerClockRead;
    if (std::chrono::steady_clock::now() < c.poll.due) return;
    const Current page = std::exchange(c, Current{});
    page.poll.check(page.poll.context);
    c = page;
    c.poll.due = std::chrono::steady_clock::now() + kWorkPollInterval;
}
}  // namespace detail

// Sets the running thread's work poll for its lifetime: `check(context)`,
// first due kWorkPollInterval after `last` (when it, or its like, last ran).
class WorkPoll {
public:
    WorkPoll(WorkCheck check, void* context, std::chrono::steady_clock::time_point last)
        : saved_(std::exchange(current().poll, {check, context, kDrawsPerClockRead, last + kWorkPollInterval})) {}
    ~WorkPoll() { current().poll = saved_; }
    WorkPoll(const WorkPoll&) = delete;
    WorkPoll& operator=(const WorkPoll&) = delete;

private:
    WorkPollState saved_;
};

// Runs the running thread's work poll when it is due: for a wait inside page
// work (a build that another thread makes).
inline void poll_work() {
    Current& c = current();
    if (c.poll.check) detail::poll_work_when_due(c);
}

}  // namespace tessera::meter
