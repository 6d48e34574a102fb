// A forked child and the streams it inherits: the parent's workers are not
// in the child, so an inherited stream fails at once when read, and
// dropping it returns without joining or waiting for them. The child's own
// streams and pools work, and the parent's stream goes on. (Not a test for
// ThreadSanitizer, which does not follow a multithreaded process's fork.)
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pdf_file.hpp"
#include "progress.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/error.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace {

using namespace tessera;

std::string pages_file(std::size_t n) {
    std::string kids;
    for (std::size_t i = 0; i < n; ++i) kids += std::to_string(3 + i) + " 0 R ";
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>"};
    for (std::size_t i = 0; i < n; ++i) objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>");
    return tessera_test::pdf_of(objects);
}

std::vector<std::size_t> all_pages(std::size_t n) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    return order;
}

// Runs `child` in a forked child and returns its exit status, or -1 when it
// made no progress (it is then killed: the hang rule of progress.hpp).
template <class F>
int in_child(F child) {
    const pid_t pid = fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = child();
        } catch (...) {}
        _exit(status);
    }
    const std::optional<int> status = tessera::test_support::wait_child_progressing(pid);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 100;
}

TEST(StreamFork, AChildLeavesAnInheritedStreamBehindAndStartsItsOwn) {
    const std::size_t n = 200;
    const std::string file = pages_file(n);
    auto doc = document::PDFDocument::new_with_cache(
        std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "", 1024);
    api::StreamJob<std::size_t> job = [](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                         arena::PageArena&) { return index; };
    auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), job, 4);
    ASSERT_EQ(stream.next()->get(), 0u);
    // Let the workers fill the channel and block on it, so that the child
    // inherits a condition variable with waiters that are not there.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const std::uint64_t generation = api::fork_generation();

    const int status = in_child([&]() -> int {
        if (api::fork_generation() != generation + 1) return 2;
        if (!stream.inherited() || stream.has_threads()) return 3;
        try {
            stream.next();
            return 4;
        } catch (const api::InheritedStreamError&) {}
        // Dropped: no join, no wait, no end of the process.
        { api::OrderedStream<std::size_t> dropped = std::move(stream); }
        // A stream of the child's own work.
        auto own = api::OrderedStream<std::size_t>::start(doc, all_pages(n), job, 4);
        std::size_t count = 0;
        while (auto r = own.next())
            if (r->get() == count) ++count;
        if (count != n || own.inherited()) return 6;
        api::shutdown_all_streams();
        return 0;
    });
    EXPECT_EQ(status, 0);

    // The parent's stream is untouched and delivers every later page.
    EXPECT_FALSE(stream.inherited());
    std::size_t next = 1;
    while (auto r = stream.next()) {
        ASSERT_EQ(r->get(), next);
        ++next;
    }
    EXPECT_EQ(next, n);
}

// The gate a fork closes: it waits for a thread inside a section (for at most
// its limit), and holds threads that come meanwhile outside until it opens.
TEST(ForkGate, CloseWaitsForSectionsAndHoldsLaterOnesOutside) {
    namespace gate = utils::fork_gate;
    std::atomic<int> stage{0};
    std::thread inside([&] {
        const utils::ForkGateSection section;
        {
            // Nested sections never wait, even with the gate closed.
            stage = 1;
            while (stage.load() < 2) std::this_thread::yield();
            const utils::ForkGateSection nested;
        }
        while (stage.load() != 3) std::this_thread::yield();
    });
    while (stage.load() != 1) std::this_thread::yield();
    EXPECT_FALSE(gate::close(std::chrono::milliseconds(20)));  // bounded
    stage = 2;
    std::atomic<bool> closed{false};
    std::thread closer([&] { closed = gate::close(std::chrono::minutes(5)); });
    stage = 3;
    closer.join();
    inside.join();
    EXPECT_TRUE(closed.load());

    std::atomic<bool> entered{false};
    std::thread later([&] {
        const utils::ForkGateSection section;
        entered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(entered.load());
    gate::open();
    later.join();
    EXPECT_TRUE(entered.load());
    // A section of the closing thread itself does not count.
    {
        const utils::ForkGateSection own;
        EXPECT_TRUE(gate::close(std::chrono::milliseconds(0)));
        gate::open();
    }
}

// A thread that holds one of an owner's sections past the gate's wait: the
// fork goes on, and the child refuses that owner, and only it. Threads of
// the child's own crowd an owner's sections at once without being refused,
// on an owner nobody touched and on one the child made, and so does a child
// of the child, forked in turn while one of its threads held an owner.
using OwnedLock = utils::OwnedGated<std::lock_guard<std::mutex>>;

bool refused(const utils::SectionOwner& owner) {
    std::mutex m;
    try {
        const OwnedLock lock(owner, m);
        return false;
    } catch (const PdfError&) {
        return true;
    }
}

// Whether four threads entering `owner`'s sections at once were never refused.
bool crowded(const utils::SectionOwner& owner) {
    std::mutex m;
    std::atomic<int> refusals{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                try {
                    const OwnedLock lock(owner, m);
                } catch (const PdfError&) {
                    ++refusals;
                }
            }
        });
    for (std::thread& t : threads) t.join();
    return refusals.load() == 0;
}

// Holds one of `owner`'s sections on a thread of its own until `release`.
std::thread holding(const utils::SectionOwner& owner, std::mutex& m, std::atomic<bool>& release) {
    std::atomic<bool> inside{false};
    std::thread t([&owner, &m, &release, &inside] {
        const OwnedLock lock(owner, m);
        inside = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!inside.load()) std::this_thread::yield();
    return t;
}

TEST(ForkGate, AChildRefusesOnlyTheOwnersAThreadHeldAtTheFork) {
    api::install_fork_handler();
    const utils::SectionOwner held, untouched;
    std::mutex held_mutex;
    std::atomic<bool> release{false};
    std::thread holder = holding(held, held_mutex, release);

    const int status = in_child([&]() -> int {
        if (!refused(held)) return 2;
        const utils::SectionOwner made;
        if (!crowded(untouched) || !crowded(made)) return 3;
        if (!refused(held)) return 4;
        std::mutex made_mutex;
        std::atomic<bool> release_made{false};
        std::thread made_holder = holding(made, made_mutex, release_made);
        const int grandchild = in_child([&]() -> int {
            if (!refused(held) || !refused(made)) return 5;
            const utils::SectionOwner later;
            return crowded(untouched) && crowded(later) ? 0 : 6;
        });
        release_made = true;
        made_holder.join();
        if (grandchild != 0) return grandchild;
        return crowded(made) && !refused(untouched) && refused(held) ? 0 : 7;
    });
    release = true;
    holder.join();
    EXPECT_EQ(status, 0);
    // The parent's own threads are all here: nothing is refused.
    EXPECT_FALSE(refused(held));
    EXPECT_TRUE(crowded(held));
}

}  // namespace
