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
constinit std::atomic<bool> g_left_held{false};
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

bool sections_left_held() noexcept { return g_left_held.load(std::memory_order_relaxed); }

bool inside() noexcept { return t_depth > 0; }

void reset_in_child() noexcept {
    if (g_gave_up.load()) g_left_held.store(true);
    // The other threads, and the sections they were in, are not here.
    for (Line& line : g_lines) line.inside.store(0, std::memory_order_relaxed);
    if (t_depth > 0) g_lines[t_line].inside.store(1, std::memory_order_relaxed);
    g_closed.store(false);
}

}  // namespace tessera::utils::fork_gate

namespace tessera::utils {

void SectionOwner::check(const char* what) const {
    // A thread inside sections already (the owner's own, nested) holds them
    // itself; the count is looked at on entering the first.
    if (!fork_gate::sections_left_held() || fork_gate::inside()) return;
    if (inside_.load(std::memory_order_relaxed) > 0)
        throw PdfError::decode_error(std::string(what) +
                                     " was in use by another thread when the process forked, and cannot be used here");
}

}  // namespace tessera::utils
