#include "tessera/meter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mt = tessera::meter;
using mt::Budget;
using mt::Rule;

namespace {

constexpr std::size_t idx(Budget b) { return static_cast<std::size_t>(b); }

// A small world of things built from a file: each draws some units of one
// budget when built, and uses other things while it is built. A store keeps
// what it is offered (unless told to keep nothing), as a document's caches do.
struct World {
    struct Thing {
        Rule rule;
        Budget budget;
        std::uint64_t units;
        std::vector<std::uint64_t> uses;  // things used while building this one
    };
    std::map<std::uint64_t, Thing> things;
    std::map<std::uint64_t, mt::Kept> store;
    bool keep = true;
    std::map<std::uint64_t, int> builds;

    std::shared_ptr<const std::uint64_t> use(std::uint64_t key) {
        const Thing& t = things.at(key);
        return mt::obtain<std::uint64_t>(
            key, t.rule,
            [&]() -> std::optional<mt::Kept> {
                const auto it = store.find(key);
                if (it == store.end()) return std::nullopt;
                return it->second;
            },
            [&]() -> std::shared_ptr<const std::uint64_t> {
                ++builds[key];
                for (std::uint64_t inner : t.uses) use(inner);
                if (!mt::charge(t.budget, t.units)) return nullptr;
                return std::make_shared<const std::uint64_t>(key);
            },
            [&](const std::shared_ptr<const std::uint64_t>& v, const std::shared_ptr<const mt::Draws>& d) {
                if (keep && v) store[key] = mt::Kept{v, d};
            });
    }
};

constexpr std::uint64_t kObject = 1, kStream = 2, kFont = 3, kContent = 4, kBig = 5;

World world() {
    World w;
    w.things[kObject] = {Rule::OncePerCall, Budget::ParsedBytes, 10, {}};
    w.things[kStream] = {Rule::OncePerCall, Budget::ParsedBytes, 100, {kObject}};
    w.things[kFont] = {Rule::OncePerPage, Budget::FontBytes, 7, {kStream, kObject}};
    w.things[kContent] = {Rule::EachUse, Budget::ContentBytes, 50, {}};
    w.things[kBig] = {Rule::OncePerCall, Budget::ParsedBytes, 1u << 30, {}};
    return w;
}

// What each of a call's pages draws, settled in page order as a stream
// settles them, when the pages use `uses` (page by page) and run in the order
// `run`; `warm` runs every page once first in a call of its own, so that the
// store holds everything.
struct Outcome {
    std::vector<mt::Totals> exact;
    std::map<std::uint64_t, int> builds;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome run_call(World& w, const std::vector<std::vector<std::uint64_t>>& uses, const std::vector<std::size_t>& run) {
    mt::CallMeter meter(1000);
    std::vector<mt::Ledger> ledgers(uses.size());
    w.builds.clear();
    for (std::size_t page : run) {
        const mt::Scope scope(&meter, &ledgers[page]);
        for (std::uint64_t key : uses[page]) EXPECT_NE(w.use(key), nullptr);
    }
    Outcome out;
    mt::Totals used{};
    for (const mt::Ledger& l : ledgers) {
        const mt::Totals d = meter.exact_draws(l);
        meter.settle(used, d, l);
        out.exact.push_back(d);
    }
    out.builds = w.builds;
    return out;
}

}  // namespace

// The rules, page by page: what each page draws once settled in page order,
// whatever order the pages ran in and whatever the store held before.
TEST(Meter, EachRuleDrawsTheSameWhateverRanBefore) {
    const std::vector<std::vector<std::uint64_t>> uses = {
        {kFont, kContent, kContent},  // page 0
        {kFont, kObject},             // page 1
        {kContent, kStream},          // page 2
    };
    // Page 0 pays the stream and its object once for the call, and its font
    // (7) once for the page; content is drawn at every use.
    const mt::Totals page0 = [] {
        mt::Totals t{};
        t[idx(Budget::ParsedBytes)] = 110;
        t[idx(Budget::FontBytes)] = 7;
        t[idx(Budget::ContentBytes)] = 100;
        return t;
    }();
    mt::Totals page1{}, page2{};
    page1[idx(Budget::FontBytes)] = 7;  // the font again; its stream and object are paid for
    page2[idx(Budget::ContentBytes)] = 50;
    const std::vector<mt::Totals> expected = {page0, page1, page2};

    const struct {
        const char* what;
        std::vector<std::size_t> run;
        bool warm;
        bool keep;
    } cases[] = {
        {"in page order", {0, 1, 2}, false, true},
        {"backwards", {2, 1, 0}, false, true},
        {"after a call that kept everything", {1, 2, 0}, true, true},
        {"with a store that keeps nothing", {2, 0, 1}, false, false},
    };
    for (const auto& c : cases) {
        World w = world();
        w.keep = c.keep;
        if (c.warm) run_call(w, uses, {0, 1, 2});
        Outcome out = run_call(w, uses, c.run);
        EXPECT_EQ(out.exact, expected) << c.what;
        // A thing paid for once per call is built at most once in the call,
        // whatever the store keeps: the call holds it.
        EXPECT_LE(out.builds[kStream], 1) << c.what;
        EXPECT_LE(out.builds[kObject], 1) << c.what;
        EXPECT_LE(out.builds[kFont], 3) << c.what;
    }
}

// Things used again on a page, or inside another build, are not drawn again,
// and a build records what the things it used drew, once each.
TEST(Meter, ARecordingHoldsEachThingOnce) {
    World w = world();
    w.things[6] = {Rule::OncePerPage, Budget::FontBytes, 1, {kObject, kStream, kObject, kStream}};
    mt::CallMeter meter(1000);
    mt::Ledger page;
    {
        const mt::Scope scope(&meter, &page);
        w.use(6);
        w.use(6);
    }
    EXPECT_EQ(page.drawn[idx(Budget::ParsedBytes)], 110u);
    EXPECT_EQ(page.drawn[idx(Budget::FontBytes)], 1u);
    const mt::Draws& draws = *w.store.at(6).draws;
    std::map<std::uint64_t, std::uint64_t> by_thing;
    for (const mt::Draw& d : draws) by_thing[d.key] += d.units;
    EXPECT_EQ(by_thing, (std::map<std::uint64_t, std::uint64_t>{{kObject, 10}, {kStream, 100}, {6, 1}}));
}

// A thing whose build the call refuses is used where it was made (null
// here), spoils the builds around it and is kept by nothing; a kept thing
// whose draws do not fit what the call has left is built instead, so that
// the page gets what a build gives it.
TEST(Meter, RefusedBuildsAreNotKeptAndKeptThingsThatDoNotFitAreBuilt) {
    World w = world();
    w.things[6] = {Rule::OncePerPage, Budget::FontBytes, 1, {kBig}};
    mt::CallMeter meter(1000);
    mt::Ledger page;
    {
        const mt::Scope scope(&meter, &page);
        EXPECT_NE(w.use(6), nullptr);  // the font is made, its use of kBig refused
    }
    EXPECT_TRUE(page.refused);
    EXPECT_TRUE(page.ended);
    EXPECT_EQ(page.cut, "call parsed bytes");
    EXPECT_FALSE(w.store.contains(6));
    EXPECT_FALSE(w.store.contains(kBig));

    // Kept by an earlier call, the stream's draws (100) do not fit in 99.
    World kept = world();
    run_call(kept, {{kStream}}, {0});
    ASSERT_TRUE(kept.store.contains(kStream));
    mt::Totals spent{};
    spent[idx(Budget::ParsedBytes)] = mt::allowance(Budget::ParsedBytes, 1000) - 99;
    mt::CallMeter short_meter(1000, spent);
    mt::Ledger short_page;
    kept.builds.clear();
    {
        const mt::Scope scope(&short_meter, &short_page);
        EXPECT_EQ(kept.use(kStream), nullptr);
    }
    EXPECT_EQ(kept.builds[kStream], 1);
    EXPECT_TRUE(short_page.refused);
    // The object inside fit and was drawn; the stream took what was left.
    EXPECT_EQ(short_page.drawn[idx(Budget::ParsedBytes)], 99u);
}

TEST(Meter, FontBytesRefusedLetThePageGoOn) {
    const struct {
        Budget budget;
        bool ends;
    } cases[] = {
        {Budget::Operators, true},   {Budget::ContentBytes, true}, {Budget::Items, true},
        {Budget::LayoutSteps, true}, {Budget::ParsedBytes, true},  {Budget::ResourceEntries, true},
        {Budget::FontBytes, false},
    };
    for (const auto& c : cases) {
        mt::CallMeter meter(0);
        mt::Ledger page;
        {
            const mt::Scope scope(&meter, &page);
            EXPECT_TRUE(mt::charge(c.budget, 1));
            EXPECT_FALSE(mt::charge(c.budget, mt::allowance(c.budget, 0)));
            EXPECT_EQ(mt::page_ended(), c.ends);
        }
        EXPECT_TRUE(page.refused);
        EXPECT_EQ(page.cut, mt::budget_name(c.budget));
        // Refused, the page takes what was left: pages after it find none.
        EXPECT_EQ(page.drawn[idx(c.budget)], mt::allowance(c.budget, 0));
        EXPECT_EQ(meter.left(c.budget), 0u);
    }
}

// A page's second run, on the meter of the exact remainder, finds the
// things paid for by the pages settled before it paid and held.
TEST(Meter, ASecondRunInheritsWhatWasSettledAndHeld) {
    World w = world();
    w.keep = false;
    mt::CallMeter meter(1000);
    mt::Ledger first;
    {
        const mt::Scope scope(&meter, &first);
        w.use(kStream);
    }
    mt::Totals used{};
    meter.settle(used, meter.exact_draws(first), first);
    mt::CallMeter exact(1000, used);
    exact.inherit_settled(meter);
    mt::Ledger again;
    w.builds.clear();
    {
        const mt::Scope scope(&exact, &again);
        w.use(kStream);
        w.use(kObject);
    }
    EXPECT_EQ(w.builds, (std::map<std::uint64_t, int>{}));
    EXPECT_EQ(again.drawn, mt::Totals{});
    // What the second run builds is held for the call it runs for.
    w.things[7] = {Rule::OncePerCall, Budget::ParsedBytes, 5, {}};
    {
        const mt::Scope scope(&exact, &again);
        w.use(7);
    }
    EXPECT_TRUE(meter.held(7).has_value());
}

// The settled keys' set: every key inserted is found, through many growths
// and keys that share their slots, and no other key is; 0 is never held.
TEST(Meter, FlatKeysHoldExactlyWhatWasInserted) {
    mt::FlatKeys keys;
    EXPECT_FALSE(keys.contains(5));
    for (std::uint64_t k = 1; k <= 5000; ++k) {
        // Multiples of a large power of two land on few slots.
        const std::uint64_t key = k % 2 ? k : k << 40;
        EXPECT_TRUE(keys.insert(key));
        EXPECT_FALSE(keys.insert(key));
    }
    EXPECT_EQ(keys.size(), 5000u);
    for (std::uint64_t k = 1; k <= 5000; ++k) {
        EXPECT_TRUE(keys.contains(k % 2 ? k : k << 40)) << k;
        EXPECT_FALSE(keys.contains(k % 2 ? k << 40 : k + 100000)) << k;
    }
    EXPECT_FALSE(keys.insert(0));
    EXPECT_FALSE(keys.contains(0));
}

// ---- the items the pages at work hold together

constexpr std::uint64_t kHeld = tessera::limits::kMaxItemsHeldAtOnce;
using namespace std::chrono_literals;

// A page of a stream's worker on a thread of its own: begun at `position`,
// it draws `items` items for each step it is told to take, and ends when
// told; `steps` counts the draws made.
class Worker {
public:
    Worker(mt::CallMeter& meter, std::size_t position) : meter_(meter) {
        done_ = std::async(std::launch::async, [this, position] {
            const std::uint64_t begun = meter_.begin_page(ledger_, position);
            started_ = true;
            {
                const mt::Scope scope(&meter_, &ledger_);
                for (;;) {
                    std::uint64_t n = 0;
                    {
                        std::unique_lock lock(mutex_);
                        told_.wait(lock, [&] { return end_ || !draws_.empty(); });
                        if (draws_.empty()) break;
                        n = draws_.front();
                        draws_.erase(draws_.begin());
                    }
                    granted_.push_back(mt::charge(Budget::Items, n));
                    ++steps_;
                }
            }
            meter_.end_page(ledger_, begun);
        });
    }
    ~Worker() {
        end();
        // A wait that never ends must not hang the test: the call is halted.
        if (done_.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "a page waits for ever";
            meter_.halt();
        }
    }
    void draw(std::uint64_t n) {
        std::lock_guard lock(mutex_);
        draws_.push_back(n);
        told_.notify_one();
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
        for (int i = 0; i < 1000 && (!started_ || steps_ < steps); ++i) std::this_thread::sleep_for(10ms);
        return started_ && steps_ >= steps;
    }
    bool ended() { return done_.wait_for(10s) == std::future_status::ready; }
    const mt::Ledger& ledger() const { return ledger_; }
    const std::vector<bool>& granted() const { return granted_; }

private:
    mt::CallMeter& meter_;
    mt::Ledger ledger_;
    std::mutex mutex_;
    std::condition_variable told_;
    std::vector<std::uint64_t> draws_;
    bool end_ = false;
    std::atomic<bool> started_{false};
    std::atomic<std::size_t> steps_{0};
    std::vector<bool> granted_;
    std::future<void> done_;
};

// A page run on the calling thread, as the consumer runs its own (it never
// waits) or, with `may_wait`, as a worker's page that is first at work.
std::uint64_t run_page(mt::CallMeter& meter, mt::Ledger& page, std::size_t position, Budget budget, std::uint64_t units,
                       bool may_wait) {
    const std::uint64_t begun = meter.begin_page(page, position, may_wait);
    {
        const mt::Scope scope(&meter, &page);
        EXPECT_TRUE(mt::charge(budget, units));
    }
    return begun;
}

TEST(HeldItemsConcurrent, AWorkerBeginsNoPageWhileThePagesAtWorkHoldTheBound) {
    mt::CallMeter meter(std::uint64_t{1} << 20);
    mt::Ledger first;
    const std::uint64_t begun = run_page(meter, first, 0, Budget::Items, kHeld, true);
    {
        Worker second(meter, 1);
        second.draw(10);
        EXPECT_TRUE(second.waits(1));
        // The consumer's own page does not wait, and holds its items at once.
        mt::Ledger own;
        meter.end_page(own, run_page(meter, own, 2, Budget::Items, 100, false));
        // The first page ends: the second begins, and is refused nothing.
        meter.end_page(first, begun);
        EXPECT_TRUE(second.took(1));
        second.end();
        ASSERT_TRUE(second.ended());
        EXPECT_EQ(second.granted(), std::vector<bool>{true});
        EXPECT_FALSE(second.ledger().refused);
        EXPECT_TRUE(second.ledger().cut.empty());
    }
    // Layout steps hold no memory: past the bound of items they hold back
    // no page.
    mt::Ledger steps;
    const std::uint64_t analysed = run_page(meter, steps, 3, Budget::LayoutSteps, 2 * kHeld, true);
    {
        Worker next(meter, 4);
        next.draw(10);
        EXPECT_TRUE(next.took(1));
    }
    meter.end_page(steps, analysed);
}

TEST(HeldItemsConcurrent, APageWaitsUntilItsItemsFitOrItIsFirstAtWork) {
    mt::CallMeter meter(std::uint64_t{1} << 20);
    mt::Ledger first;
    const std::uint64_t begun = run_page(meter, first, 0, Budget::Items, 10, true);
    Worker second(meter, 1), third(meter, 2);
    second.draw(kHeld - 60);
    ASSERT_TRUE(second.took(1));
    // Past the bound beside the pages ahead of it, the third page waits;
    // the first, first at work, never does.
    third.draw(100);
    EXPECT_TRUE(third.waits(1));
    {
        const mt::Scope scope(&meter, &first);
        EXPECT_TRUE(mt::charge(Budget::Items, 1000));
    }
    // A page that ends wakes it: once the second has let go of its items,
    // the third's fit beside the first's.
    second.end();
    ASSERT_TRUE(second.ended());
    EXPECT_TRUE(third.took(1));
    // Past the bound again, it waits for the first page to end, and then,
    // first at work, holds what it draws however many that is.
    third.draw(kHeld);
    EXPECT_TRUE(third.waits(2));
    meter.end_page(first, begun);
    EXPECT_TRUE(third.took(2));
    third.end();
    ASSERT_TRUE(third.ended());
    EXPECT_EQ(third.granted(), (std::vector<bool>{true, true}));
    EXPECT_FALSE(third.ledger().refused);
}

TEST(HeldItemsConcurrent, AHaltedCallStopsEveryWait) {
    mt::CallMeter meter(std::uint64_t{1} << 20);
    mt::Ledger first;
    const std::uint64_t begun = meter.begin_page(first, 0);
    Worker second(meter, 1);
    {
        const mt::Scope scope(&meter, &first);
        EXPECT_TRUE(mt::charge(Budget::Items, kHeld));
    }
    Worker third(meter, 2);  // does not begin
    second.draw(10);
    third.draw(10);
    EXPECT_TRUE(second.waits(1));
    EXPECT_TRUE(third.waits(1));
    meter.halt();
    EXPECT_TRUE(second.took(1));
    EXPECT_TRUE(third.took(1));
    EXPECT_EQ(second.granted(), std::vector<bool>{false});
    EXPECT_EQ(third.granted(), std::vector<bool>{false});
    meter.end_page(first, begun);
}
