#include "tessera/utils/fork_gate.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "tessera/error.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::utils::fork_gate {

namespace {

// Threads inside a section, counted on one of several lines so that workers
// entering at once do not all write the same one. A thread keeps its line.
constexpr std::size_t kLines = 64;
struct alignas(64) Line {
    std::atomic<std::uint32_t> inside{0};
};
Line g_lines[kLines];
constinit std::atomic<bool> g_closed{false};
// The last close() ran out of time (set before the fork; the child keeps it).
constinit std::atomic<bool> g_gave_up{false};
constinit std::atomic<std::uint32_t> g_era{0};
constinit std::atomic<std::size_t> g_next_line{0};

// This thread's nesting depth and line (none yet: kLines).
TESSERA_THREAD_LOCAL std::size_t t_depth = 0;
TESSERA_THREAD_LOCAL std::size_t t_line = kLines;

// How often a thread waiting outside, or the closing fork, looks again. Both
// only happen while a fork is under way.
constexpr std::chrono::microseconds kPoll{50};

Line& own_line() {
    if (t_line == kLines) t_line = g_next_line.fetch_add(1, std::memory_order_relaxed) % kLines;
    return g_lines[t_line];
}

}  // namespace

void enter() noexcept {
    if (t_depth++ > 0) return;
    Line& line = own_line();
    for (;;) {
        // Counted first, then the gate read (both sequentially consistent):
        // either the fork's close sees this thread inside, or this thread
        // sees the gate closed and steps back out.
        line.inside.fetch_add(1);
        if (!g_closed.load()) return;
        line.inside.fetch_sub(1);
        while (g_closed.load()) std::this_thread::sleep_for(kPoll);
    }
}

void leave() noexcept {
    if (--t_depth > 0) return;
    g_lines[t_line].inside.fetch_sub(1, std::memory_order_release);
}

bool close(std::chrono::milliseconds limit) noexcept {
    g_closed.store(true);
    // The caller cannot wait for its own sections.
    const std::uint32_t own = t_depth > 0 ? 1 : 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::uint32_t inside = 0;
        for (const Line& line : g_lines) inside += line.inside.load();
        if (inside <= own) {
            g_gave_up.store(false);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            g_gave_up.store(true);
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
}

void open() noexcept { g_closed.store(false); }

std::uint32_t era() noexcept { return g_era.load(std::memory_order_relaxed); }

void reset_in_child() noexcept {
    // Only the threads inside at this fork are missing here: the counts made
    // so far are of an era gone by.
    if (g_gave_up.exchange(false)) g_era.fetch_add(1);
    // The other threads, and the sections they were in, are not here.
    for (Line& line : g_lines) line.inside.store(0, std::memory_order_relaxed);
    if (t_depth > 0) g_lines[t_line].inside.store(1, std::memory_order_relaxed);
    g_closed.store(false);
}

}  // namespace tessera::utils::fork_gate

namespace tessera::utils {

void SectionOwner::enter(const char* what) const {
    if (era_.load() != fork_gate::era()) take_up_era(what, fork_gate::era());
    inside_.fetch_add(1);
}

void SectionOwner::take_up_era(const char* what, std::uint32_t era) const {
    // All sequentially consistent: a thread that took the era up stored it
    // before it counted itself in, so a count seen here beside an old era is
    // one left from before the fork, never a thread of this process that
    // took the era up meanwhile.
    if (inside_.load() > 0 && era_.load() != era)
        throw PdfError::decode_error(std::string(what) +
                                     " was in use by another thread when the process forked, and cannot be used here");
    era_.store(era);
}

}  // namespace tessera::utils
