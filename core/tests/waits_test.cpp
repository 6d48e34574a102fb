#include "tessera/meter/waits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "progress.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/meter/flights.hpp"
#include "tessera/utils/built_once.hpp"

namespace mt = tessera::meter;

namespace {

// Waits until `done` holds, while the other threads make progress: whether
// it came.
template <class Pred>
bool until(Pred&& done) {
    return tessera::test_support::wait_progressing(done);
}

// A thing two threads may build at once, kept either way the library keeps
// one: a value built once (the page index, the scan for object streams) or
// a shared build of a document's things.
class Shared {
public:
    explicit Shared(bool flights) : flights_(flights) {}

    // Built here, by `build`.
    int build(const std::function<int()>& build) {
        if (!flights_) return *once_.get(owner_, [&] { return std::make_shared<const int>(build()); });
        const mt::Flights::Ticket ticket = flights(mt::Flights::Claim::Build);
        const int value = build();
        many_.land(ticket, mt::Kept{std::make_shared<const int>(value), std::make_shared<mt::Draws>()});
        return value;
    }
    // Asked for while another thread builds it: what that build made, or
    // nothing when the wait was refused.
    std::optional<int> ask() {
        if (!flights_) {
            const int* got = once_.get(owner_, [] { return std::make_shared<const int>(-1); });
            return got ? std::optional<int>(*got) : std::nullopt;
        }
        const mt::Flights::Ticket ticket = flights(mt::Flights::Claim::Landed, mt::Flights::Claim::Alone);
        if (ticket.claim == mt::Flights::Claim::Alone) return std::nullopt;
        return *static_cast<const int*>(ticket.landed->made->value.get());
    }
    mt::Flights& many() { return many_; }

private:
    template <class... Claims>
    mt::Flights::Ticket flights(Claims... expected) {
        mt::Flights::Ticket ticket = many_.claim(7, [] { return false; }, [] { mt::poll_work(); });
        EXPECT_TRUE(((ticket.claim == expected) || ...));
        return ticket;
    }

    const bool flights_;
    tessera::utils::SectionOwner owner_;
    tessera::utils::BuiltOnce<int> once_;
    mt::Flights many_;
};

}  // namespace

// Two threads each build one thing and, inside that build, ask for the
// other's (a signal handler that a build runs asks the way code inside it
// does): the second to ask would close a cycle and is refused at once (a
// value built once gives nothing, a shared thing is built alone), while the
// first waits for the other's build and takes what it made. Both builds end.
// The two kinds of keeping share one graph of waits, so a cycle through
// both is found too.
TEST(ConcurrentWaits, TheWaitThatWouldCloseACycleIsRefusedAtOnce) {
    for (const auto& [a_flights, b_flights] : {std::pair{false, false}, {true, true}, {false, true}, {true, false}}) {
        SCOPED_TRACE(std::to_string(a_flights) + std::to_string(b_flights));
        Shared x(a_flights), y(b_flights);
        std::atomic<bool> a_in{false}, b_in{false};
        std::optional<int> a_got, b_got;
        int a_built = 0, b_built = 0;
        std::thread a([&] {
            a_built = x.build([&] {
                a_in = true;
                EXPECT_TRUE(until([&] { return b_in.load(); }));
                a_got = y.ask();
                return 1;
            });
        });
        std::thread b([&] {
            b_built = y.build([&] {
                b_in = true;
                EXPECT_TRUE(until([&] { return a_in.load(); }));
                b_got = x.ask();
                return 2;
            });
        });
        a.join();
        b.join();
        EXPECT_EQ((std::pair{a_built, b_built}), (std::pair{1, 2}));
        // One refused, the other given what the refused one's build made.
        EXPECT_TRUE((a_got == std::nullopt && b_got == 1) || (a_got == 2 && b_got == std::nullopt))
            << a_got.value_or(0) << " " << b_got.value_or(0);
    }
}

// A build that a signal handler makes while its thread waits is held up
// only by the waits begun inside it, not by the wait beneath it. T waits for
// X, which A builds while it waits for Z, which C builds; T's handler builds
// M, and C, inside Z, asks for M: no cycle (M ends whatever A and C do), so
// C waits for M and takes what it made rather than build it alone.
TEST(ConcurrentWaits, AWaitBeneathABuildDoesNotHoldItUp) {
    Shared x(false), z(true), m(true);
    std::atomic<bool> a_in{false}, c_in{false}, m_claimed{false};
    std::optional<int> c_got;
    std::thread c([&] {
        z.build([&] {
            c_in = true;
            EXPECT_TRUE(until([&] { return m_claimed.load(); }));
            c_got = m.ask();
            return 3;
        });
    });
    std::thread a([&] {
        EXPECT_TRUE(until([&] { return c_in.load(); }));
        x.build([&] {
            a_in = true;
            return *z.ask() + 1;
        });
    });
    // The handler, run once by T's wait for X.
    struct Handler {
        Shared& m;
        Shared& z;
        std::atomic<bool>& claimed;
        int runs = 0;
        static void run(void* self) noexcept {
            auto& h = *static_cast<Handler*>(self);
            if (h.runs++) return;
            h.m.build([&] {
                EXPECT_TRUE(until([&] { return h.z.many().waiting() == 1; }));  // A waits for Z
                h.claimed = true;
                EXPECT_TRUE(until([&] { return h.m.many().waiting() == 1; }));  // C waits for M
                return 5;
            });
        }
    } handler{m, z, m_claimed};
    std::optional<int> t_got;
    {
        EXPECT_TRUE(until([&] { return a_in.load(); }));
        const mt::WorkPoll poll(&Handler::run, &handler, std::chrono::steady_clock::now() - mt::kWorkPollInterval);
        t_got = x.ask();
    }
    a.join();
    c.join();
    EXPECT_GT(handler.runs, 0);
    EXPECT_EQ(c_got, 5);
    EXPECT_EQ(t_got, 4);
}
