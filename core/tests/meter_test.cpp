#include "tessera/meter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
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
        {Budget::Operators, true},   {Budget::ContentBytes, true},    {Budget::Items, true},
        {Budget::ParsedBytes, true}, {Budget::ResourceEntries, true}, {Budget::FontBytes, false},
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

// A thread's work poll: draws run its check once it is due, reading the
// clock only every few dozen draws; poll_work() runs it at once when due;
// the check runs outside the page (no meter, ledger or build of the page is
// the thread's while it runs) and never inside itself, and a check that
// halts the meter refuses the draw that ran it, so the page ends there.
// Outside its scope (and after it, in an enclosing one) the thread's own
// poll is back.
TEST(Meter, AWorkPollRunsFromDrawsWhenDue) {
    struct Check {
        mt::CallMeter* meter;
        int runs = 0;
        bool halt = false;
        bool outside = true;
        static void run(void* context) noexcept {
            Check& c = *static_cast<Check*>(context);
            ++c.runs;
            c.outside = c.outside && mt::current().meter == nullptr && mt::current().ledger == nullptr &&
                        mt::current().record == nullptr;
            // Draws and waits inside the check poll nothing.
            for (std::uint32_t k = 0; k < 4 * mt::kDrawsPerClockRead; ++k) (void)c.meter->take(Budget::Items, 1);
            mt::poll_work();
            if (c.halt) c.meter->halt();
        }
    };
    const auto long_ago = std::chrono::steady_clock::now() - 2 * mt::kWorkPollInterval;
    mt::CallMeter meter(1000);
    mt::Ledger ledger;
    const mt::Scope scope(&meter, &ledger);
    Check check{&meter};
    {
        const mt::WorkPoll poll(&Check::run, &check, long_ago);
        for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(meter.take(Budget::Operators, 1));
        EXPECT_EQ(check.runs, 0);
        EXPECT_TRUE(meter.take(Budget::Operators, 1));
        EXPECT_EQ(check.runs, 1);
        EXPECT_TRUE(check.outside);
        EXPECT_EQ(mt::current().meter, &meter);
        EXPECT_EQ(mt::current().ledger, &ledger);
        // Not due again for kWorkPollInterval.
        for (std::uint32_t k = 0; k < 4 * mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(meter.take(Budget::Operators, 1));
        mt::poll_work();
        EXPECT_EQ(check.runs, 1);
        Check inner{&meter, 0, true};
        {
            const mt::WorkPoll nested(&Check::run, &inner, long_ago);
            mt::poll_work();
            EXPECT_EQ(inner.runs, 1);
            EXPECT_TRUE(meter.halted());
            // Halted by the check that this draw ran: refused.
            mt::CallMeter page(1000);
            inner.meter = &page;
            const mt::WorkPoll again(&Check::run, &inner, long_ago);
            for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(page.take(Budget::Operators, 1));
            EXPECT_FALSE(page.take(Budget::Operators, 1));
            EXPECT_EQ(inner.runs, 2);
        }
        EXPECT_EQ(check.runs, 1);
    }
    // Out of every scope: no check.
    mt::CallMeter after(1000);
    for (std::uint32_t k = 0; k < 4 * mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(after.take(Budget::Operators, 1));
    mt::poll_work();
    EXPECT_EQ(check.runs, 1);
}

// A replay whose draw runs the thread's work poll, whose check replays other
// draws for a call of its own (a handler calling the library), still
// charges everything it found unpaid.
TEST(Meter, AReplayInterruptedByAnotherChargesAllItFoundUnpaid) {
    const mt::Draws outer{{Budget::ParsedBytes, Rule::OncePerCall, 11, 10},
                          {Budget::ParsedBytes, Rule::OncePerCall, 12, 20},
                          {Budget::ParsedBytes, Rule::EachUse, 0, 5}};
    struct Check {
        int runs = 0;
        static void run(void* context) noexcept {
            ++static_cast<Check*>(context)->runs;
            // Every thing paid for already: nothing of it is unpaid.
            mt::CallMeter other(1000);
            mt::Ledger page;
            const mt::Scope scope(&other, &page);
            mt::Draws paid;
            for (std::uint64_t key = 21; key <= 24; ++key) {
                page.paid[key].rule = Rule::OncePerPage;
                paid.push_back({Budget::FontBytes, Rule::OncePerPage, key, 7});
            }
            EXPECT_TRUE(mt::replay(paid));
            EXPECT_EQ(page.drawn, mt::Totals{});
        }
    } check;
    mt::CallMeter meter(1000);
    mt::Ledger page;
    const mt::Scope scope(&meter, &page);
    const mt::WorkPoll poll(&Check::run, &check, std::chrono::steady_clock::now() - 2 * mt::kWorkPollInterval);
    // The replay's first draw runs the check.
    for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) ASSERT_TRUE(meter.take(Budget::Operators, 1));
    EXPECT_TRUE(mt::replay(outer));
    EXPECT_EQ(check.runs, 1);
    EXPECT_EQ(page.drawn[static_cast<std::size_t>(Budget::ParsedBytes)], 35u);
}
