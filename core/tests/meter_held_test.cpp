// The memory the pages at work hold together: the items a call's pages hold
// at once and their large decodes, the pages that wait until theirs fit
// (unless first at work), what an ended page still holds, and the waits a
// halted call or a page another thread waits for never make.
#include "tessera/meter/charge.hpp"
#include "tessera/meter/obtain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "meter_fixture.hpp"
#include "progress.hpp"
#include "tessera/limits.hpp"

namespace mt = tessera::meter;
using meter_test::idx;
using mt::Budget;

constexpr std::uint64_t kHeld = tessera::limits::kMaxItemsHeldAtOnce;
constexpr std::uint64_t kLargeHeld = tessera::limits::kMaxLargeDecodesHeldAtOnce;
constexpr std::uint64_t kBlock = tessera::limits::kLargeDecodeBytes;
using namespace std::chrono_literals;

// A page of a stream's worker on a thread of its own: begun at `position`,
// it takes each step it is told to take (holding items, decoding...) in
// turn, then ticks (false once the call is stopped), and ends when told;
// `steps` counts the steps taken.
class Worker {
public:
    Worker(mt::CallMeter& meter, std::size_t position) : meter_(meter) {
        done_ = std::async(std::launch::async, [this, position] {
            meter_.begin_page(ledger_, position);
            started_ = true;
            {
                const mt::Scope scope(&meter_, &ledger_);
                for (;;) {
                    std::function<void()> step;
                    {
                        std::unique_lock lock(mutex_);
                        told_.wait(lock, [&] { return end_ || !steps_told_.empty(); });
                        if (steps_told_.empty()) break;
                        step = std::move(steps_told_.front());
                        steps_told_.pop_front();
                    }
                    step();
                    went_on_.push_back(mt::tick());
                    ++steps_;
                }
            }
            meter_.end_page(ledger_);
        });
    }
    ~Worker() {
        end();
        // A wait that never ends must not hang the test: the call is halted.
        if (!ended()) {
            ADD_FAILURE() << "a page waits for ever";
            meter_.halt();
        }
    }
    void run(std::function<void()> step) {
        std::lock_guard lock(mutex_);
        steps_told_.push_back(std::move(step));
        told_.notify_one();
    }
    // The page holds `n` items more.
    void hold(std::uint64_t n) {
        run([n] { mt::hold_items(n); });
    }
    // The page's decode `hold` has made `made` bytes so far.
    void decode(mt::LargeHold& hold, std::uint64_t made) {
        run([&hold, made] { hold.grow(made); });
    }
    void end() {
        std::lock_guard lock(mutex_);
        end_ = true;
        told_.notify_one();
    }
    // Whether the page is still at work after the steps it was told to
    // take (or has not begun) a while later: a page that may go on does so
    // well within it.
    bool waits(std::size_t steps) {
        done_.wait_for(100ms);
        return !started_ || steps_ < steps;
    }
    // Waits for the steps it was told to take (the page goes on).
    bool took(std::size_t steps) {
        return tessera::test_support::wait_progressing([&] { return started_ && steps_ >= steps; });
    }
    bool ended() {
        return tessera::test_support::wait_progressing([&] { return done_.wait_for(0s) == std::future_status::ready; });
    }
    const mt::Ledger& ledger() const { return ledger_; }
    // Whether the call went on after each step (read once the page ended).
    const std::vector<bool>& went_on() const { return went_on_; }

private:
    mt::CallMeter& meter_;
    mt::Ledger ledger_;
    std::mutex mutex_;
    std::condition_variable told_;
    std::deque<std::function<void()>> steps_told_;
    bool end_ = false;
    std::atomic<bool> started_{false};
    std::atomic<std::size_t> steps_{0};
    std::vector<bool> went_on_;
    std::future<void> done_;
};

// A page begun on the calling thread that holds `items` items there: one
// that never waits (the first at work, or one whose items fit).
void run_page(mt::CallMeter& meter, mt::Ledger& page, std::size_t position, std::uint64_t items) {
    meter.begin_page(page, position);
    const mt::Scope scope(&meter, &page);
    mt::hold_items(items);
}

TEST(HeldItemsConcurrent, AWorkerBeginsNoPageWhileThePagesAtWorkHoldTheBound) {
    mt::CallMeter meter;
    mt::Ledger first;
    run_page(meter, first, 0, kHeld);
    EXPECT_EQ(meter.items_held(), kHeld);
    {
        Worker second(meter, 1);
        second.hold(10);
        EXPECT_TRUE(second.waits(1));
        EXPECT_EQ(meter.items_held(), kHeld);
        // The first page ends: the second begins, and goes on.
        meter.end_page(first);
        EXPECT_TRUE(second.took(1));
        EXPECT_EQ(meter.items_held(), 10u);
        second.end();
        ASSERT_TRUE(second.ended());
        EXPECT_EQ(second.went_on(), std::vector<bool>{true});
        EXPECT_FALSE(second.ledger().refused);
        EXPECT_TRUE(second.ledger().cut.empty());
    }
    EXPECT_EQ(meter.items_held(), 0u);
    // What a page draws holds no memory: a page at work that drew its whole
    // content bytes holds back no page.
    mt::Ledger drawn;
    meter.begin_page(drawn, 3);
    {
        const mt::Scope scope(&meter, &drawn);
        EXPECT_TRUE(mt::charge(Budget::ContentBytes, drawn.allowance[idx(Budget::ContentBytes)]));
    }
    {
        Worker next(meter, 4);
        next.hold(10);
        EXPECT_TRUE(next.took(1));
    }
    meter.end_page(drawn);
}

TEST(HeldItemsConcurrent, APageWaitsUntilItsItemsFitOrItIsFirstAtWork) {
    mt::CallMeter meter;
    Worker first(meter, 0);
    first.hold(10);
    ASSERT_TRUE(first.took(1));
    Worker second(meter, 1), third(meter, 2);
    second.hold(kHeld - 60);
    ASSERT_TRUE(second.took(1));
    // Past the bound beside the pages ahead of it, the third page waits;
    // the first, first at work, never does.
    third.hold(100);
    EXPECT_TRUE(third.waits(1));
    EXPECT_EQ(meter.items_held(), kHeld - 50);
    first.hold(1000);
    EXPECT_TRUE(first.took(2));
    EXPECT_EQ(meter.items_held(), kHeld + 950);
    // A page that ends wakes it: once the second has let go of its items,
    // the third's fit beside the first's.
    second.end();
    ASSERT_TRUE(second.ended());
    EXPECT_TRUE(third.took(1));
    EXPECT_EQ(meter.items_held(), 1110u);
    // Past the bound again, it waits for the first page to end, and then,
    // first at work, holds what it draws however many that is.
    third.hold(kHeld);
    EXPECT_TRUE(third.waits(2));
    first.end();
    ASSERT_TRUE(first.ended());
    EXPECT_TRUE(third.took(2));
    EXPECT_EQ(meter.items_held(), kHeld + 100);
    third.end();
    ASSERT_TRUE(third.ended());
    EXPECT_EQ(first.went_on(), (std::vector<bool>{true, true}));
    EXPECT_EQ(third.went_on(), (std::vector<bool>{true, true}));
    EXPECT_FALSE(third.ledger().refused);
}

// A page that ended keeping its items (its result waits for the consumer)
// holds them as a page at work does, until they are let go.
TEST(HeldItemsConcurrent, AnEndedPageHoldsItsItemsUntilTheyAreLetGo) {
    mt::CallMeter meter;
    mt::Ledger ended;
    // The second page, begun and ended first (so it never waits), keeps its
    // items; the first holds more beside them, first at work.
    run_page(meter, ended, 1, kHeld);
    meter.end_page(ended, true);
    Worker first(meter, 0);
    first.hold(10);
    EXPECT_TRUE(first.took(1));
    Worker third(meter, 2);
    third.hold(10);
    EXPECT_TRUE(third.waits(1));
    meter.release_items(ended);
    EXPECT_EQ(ended.items_held, 0u);
    EXPECT_TRUE(third.took(1));
    third.end();
    ASSERT_TRUE(third.ended());
    EXPECT_EQ(third.went_on(), std::vector<bool>{true});
    first.end();
    ASSERT_TRUE(first.ended());
    EXPECT_EQ(meter.items_held(), 0u);
}

// The consumer's own page waits like a worker's, its thread answering its
// caller meanwhile: its poll runs while it waits, and a poll that stops the
// call ends the wait.
TEST(HeldItemsConcurrent, TheConsumersPageWaitsAndPollsMeanwhile) {
    mt::CallMeter meter;
    mt::Ledger first, own;
    run_page(meter, first, 0, kHeld);
    struct Caller {
        mt::CallMeter& meter;
        std::atomic<int> polls{0};
        // The third poll stops the call (the caller was interrupted).
        static void check(void* context) noexcept {
            auto& self = *static_cast<Caller*>(context);
            if (++self.polls == 3) self.meter.halt();
        }
    } caller{meter};
    auto consumer = std::async(std::launch::async, [&] {
        const mt::WorkPoll poll(&Caller::check, &caller, std::chrono::steady_clock::now());
        meter.begin_page(own, 1);
        meter.end_page(own);
    });
    const bool ended =
        tessera::test_support::wait_progressing([&] { return consumer.wait_for(0s) == std::future_status::ready; });
    if (!ended) meter.halt();
    EXPECT_TRUE(ended);
    EXPECT_EQ(caller.polls.load(), 3);
    EXPECT_EQ(first.items_held, kHeld);
    meter.end_page(first);
}

TEST(HeldItemsConcurrent, AHaltedCallStopsEveryWait) {
    mt::CallMeter meter;
    mt::Ledger first;
    meter.begin_page(first, 0);
    Worker second(meter, 1);
    {
        const mt::Scope scope(&meter, &first);
        mt::hold_items(kHeld);
    }
    Worker third(meter, 2);  // does not begin
    // Should a page wait for ever, the first page's items are let go (before
    // the workers end), so that the test ends.
    struct LetGo {
        mt::CallMeter& meter;
        mt::Ledger& page;
        ~LetGo() { meter.release_items(page); }
    } let_go{meter, first};
    second.hold(10);
    third.hold(10);
    EXPECT_TRUE(second.waits(1));
    EXPECT_TRUE(third.waits(1));
    meter.halt();
    EXPECT_TRUE(second.took(1));
    EXPECT_TRUE(third.took(1));
    second.end();
    third.end();
    ASSERT_TRUE(second.ended() && third.ended());
    // The pages end at their next step.
    EXPECT_EQ(second.went_on(), std::vector<bool>{false});
    EXPECT_EQ(third.went_on(), std::vector<bool>{false});
    EXPECT_TRUE(second.ledger().ended);
    meter.end_page(first);
}

// A page's large decode waits as it grows while it would hold more than the
// bound beside the pages at work, until they let theirs go (the bytes held
// do not move meanwhile), or until the page is the first at work: the first
// page at work never waits, and holds however many the others hold.
TEST(HeldLargeDecodesConcurrent, APageWaitsUntilItsDecodeFitsOrItIsFirstAtWork) {
    mt::CallMeter meter;
    auto a = std::make_unique<mt::LargeHold>(), c = std::make_unique<mt::LargeHold>();
    mt::LargeHold b;
    {
        Worker first(meter, 0);
        first.decode(*a, kLargeHeld);
        ASSERT_TRUE(first.took(1));
        EXPECT_EQ(meter.large_held(), kLargeHeld);
        Worker second(meter, 1);
        second.decode(b, kBlock + 1);
        EXPECT_TRUE(second.waits(1));
        EXPECT_EQ(meter.large_held(), kLargeHeld);
        first.decode(*c, kBlock);
        EXPECT_TRUE(first.took(2));
        EXPECT_EQ(meter.large_held(), kLargeHeld + kBlock);
        // The first page's large decode is let go: the second's fits.
        a.reset();
        EXPECT_TRUE(second.took(1));
        EXPECT_EQ(meter.large_held(), 3 * kBlock);
        // Past the bound again, it waits until the first page ends (its
        // decode, kept by the document, lives on), and then, first at work,
        // holds it.
        second.decode(b, kLargeHeld);
        EXPECT_TRUE(second.waits(2));
        EXPECT_EQ(meter.large_held(), 3 * kBlock);
        first.end();
        ASSERT_TRUE(first.ended());
        EXPECT_TRUE(second.took(2));
        EXPECT_EQ(meter.large_held(), kLargeHeld + kBlock);
        second.end();
        ASSERT_TRUE(second.ended());
        EXPECT_EQ(first.went_on(), (std::vector<bool>{true, true}));
        EXPECT_EQ(second.went_on(), (std::vector<bool>{true, true}));
        EXPECT_FALSE(second.ledger().refused);
    }
    c.reset();
    EXPECT_EQ(meter.large_held(), kLargeHeld);
}

// A page whose thread builds a thing another thread waits for does not wait
// as it decodes: the waiter may hold what the page waits for. Nor does any
// page of a halted call.
TEST(HeldLargeDecodesConcurrent, APageWaitedForOrHaltedHoldsItsDecodeAtOnce) {
    for (const bool halt : {false, true}) {
        SCOPED_TRACE(halt);
        mt::CallMeter meter;
        mt::Ledger first;
        meter.begin_page(first, 0);
        auto a = std::make_unique<mt::LargeHold>();
        mt::LargeHold b;
        {
            const mt::Scope scope(&meter, &first);
            a->grow(kLargeHeld);
        }
        mt::Flights flights;
        mt::Flights::Ticket ticket;
        std::optional<mt::Flights::Ticket> waited;
        std::jthread waiter;
        {
            Worker second(meter, 1);
            // Should the page wait for ever, the first page's decode is let
            // go and the build landed (before the worker ends), so that the
            // test ends.
            struct Unblock {
                std::unique_ptr<mt::LargeHold>& decode;
                mt::Flights& flights;
                const mt::Flights::Ticket& ticket;
                ~Unblock() {
                    decode.reset();
                    if (ticket.claim == mt::Flights::Claim::Build) flights.land(ticket, std::nullopt);
                }
            } unblock{a, flights, ticket};
            second.run([&] { ticket = flights.claim(9, [] { return false; }, [] {}); });
            ASSERT_TRUE(second.took(1));
            ASSERT_EQ(ticket.claim, mt::Flights::Claim::Build);
            second.decode(b, kBlock);
            EXPECT_TRUE(second.waits(2));
            EXPECT_EQ(meter.large_held(), kLargeHeld);
            if (halt) {
                meter.halt();
            } else {
                waiter = std::jthread([&] { waited = flights.claim(9, [] { return false; }, [] {}); });
                EXPECT_TRUE(tessera::test_support::wait_progressing([&] { return flights.waiting() == 1; }));
            }
            EXPECT_TRUE(second.took(2));
            EXPECT_EQ(meter.large_held(), kLargeHeld + kBlock);
            second.run([&] { flights.land(ticket, std::nullopt); });
            second.end();
            ASSERT_TRUE(second.ended());
            EXPECT_EQ(second.went_on(), (std::vector<bool>{true, !halt, !halt}));
        }
        if (!halt) {
            waiter.join();
            ASSERT_TRUE(waited.has_value());
            EXPECT_EQ(waited->claim, mt::Flights::Claim::Landed);
        }
        meter.end_page(first);
    }
}
