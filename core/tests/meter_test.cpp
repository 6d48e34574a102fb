// The call meter: what each page draws for the things it uses, built or
// found kept, whatever ran before or beside it; refusals where a page runs
// out; the keys of what a page paid; builds shared between threads through
// flights; a thread's work poll run from draws and ticks. What the pages at
// work hold together (items, large decodes) is in meter_held_test.cpp.
#include "tessera/meter/charge.hpp"
#include "tessera/meter/host_lock.hpp"
#include "tessera/meter/obtain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "meter_fixture.hpp"
#include "progress.hpp"

namespace mt = tessera::meter;
using mt::Budget;
using mt::Rule;

namespace {

using meter_test::idx;

// A small world of things built from a file: each draws some units of one
// budget when built, and uses other things while it is built. A thing whose
// draw is refused is not made (null) where the refusal ends the page, and is
// made without what was refused where it does not (a font without its
// stream). A store keeps what it is offered (unless told to keep nothing),
// as a document's caches do.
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
            mt::Thing{key, t.rule}, nullptr,
            [&]() -> std::optional<mt::Kept> {
                const auto it = store.find(key);
                if (it == store.end()) return std::nullopt;
                return it->second;
            },
            [&]() -> std::shared_ptr<const std::uint64_t> {
                ++builds[key];
                for (std::uint64_t inner : t.uses) use(inner);
                if (!mt::charge(t.budget, t.units) && mt::page_ended()) return nullptr;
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
    w.things[kObject] = {Rule::OncePerPage, Budget::ParsedBytes, 10, {}};
    w.things[kStream] = {Rule::OncePerPage, Budget::ParsedBytes, 100, {kObject}};
    w.things[kFont] = {Rule::OncePerPage, Budget::FontBytes, 7, {kStream, kObject}};
    w.things[kContent] = {Rule::EachUse, Budget::ContentBytes, 50, {}};
    w.things[kBig] = {Rule::OncePerPage, Budget::ParsedBytes, 1u << 30, {}};
    return w;
}

// What each of a call's pages drew, in page order, and what was built, when
// the pages use `uses` (page by page) and run in the order `run`: each page
// whole in turn, or, `interleaved`, one use of each page in turn (as pages
// at work beside each other do), each turn in a scope of its own, so that a
// page lets go of what it held between its turns.
struct Outcome {
    std::vector<mt::Totals> drawn;
    std::map<std::uint64_t, int> builds;
};

Outcome run_call(World& w, const std::vector<std::vector<std::uint64_t>>& uses, const std::vector<std::size_t>& run,
                 bool interleaved = false) {
    mt::CallMeter meter;
    std::vector<mt::Ledger> ledgers(uses.size());
    w.builds.clear();
    if (interleaved) {
        for (std::size_t turn = 0;; ++turn) {
            bool any = false;
            for (std::size_t page : run)
                if (turn < uses[page].size()) {
                    any = true;
                    const mt::Scope scope(&meter, &ledgers[page]);
                    EXPECT_NE(w.use(uses[page][turn]), nullptr);
                }
            if (!any) break;
        }
    } else {
        for (std::size_t page : run) {
            const mt::Scope scope(&meter, &ledgers[page]);
            for (std::uint64_t key : uses[page]) EXPECT_NE(w.use(key), nullptr);
        }
    }
    Outcome out;
    for (const mt::Ledger& l : ledgers) {
        out.drawn.push_back(l.drawn);
        EXPECT_FALSE(l.refused);
    }
    out.builds = w.builds;
    return out;
}

mt::Totals totals(std::uint64_t content, std::uint64_t parsed, std::uint64_t font) {
    mt::Totals t{};
    t[idx(Budget::ContentBytes)] = content;
    t[idx(Budget::ParsedBytes)] = parsed;
    t[idx(Budget::FontBytes)] = font;
    return t;
}

}  // namespace

// Every page draws what it uses, each thing once for the page (content at
// every use), whatever ran before or beside it and whatever the store kept:
// a thing found kept is charged what building it drew.
TEST(Meter, EveryPageDrawsWhatItUsesWhateverRanBefore) {
    const std::vector<std::vector<std::uint64_t>> uses = {
        {kFont, kContent, kContent},  // page 0
        {kFont, kObject},             // page 1
        {kContent, kStream},          // page 2
    };
    // The font (7 font bytes) with its stream (100) and the stream's object
    // (10) on each page that shows it; the object again, and the stream
    // alone, draw what they drew inside it.
    const std::vector<mt::Totals> expected = {totals(100, 110, 7), totals(0, 110, 7), totals(50, 110, 0)};
    using Builds = std::map<std::uint64_t, int>;
    const struct {
        const char* what;
        std::vector<std::size_t> run;
        bool warm;
        bool keep;
        bool interleaved;
        Builds builds;
    } cases[] = {
        {"in page order", {0, 1, 2}, false, true, false, {{kObject, 1}, {kStream, 1}, {kFont, 1}, {kContent, 1}}},
        {"backwards", {2, 1, 0}, false, true, false, {{kObject, 1}, {kStream, 1}, {kFont, 1}, {kContent, 1}}},
        {"after a call that kept everything", {1, 2, 0}, true, true, false, {}},
        {"beside each other", {1, 0, 2}, false, true, true, {{kObject, 1}, {kStream, 1}, {kFont, 1}, {kContent, 1}}},
        {"with a store that keeps nothing",
         {0, 1, 2},
         false,
         false,
         false,
         {{kObject, 3}, {kStream, 3}, {kFont, 2}, {kContent, 3}}},
        // Between its turns a page lets go of what it held: the object it
        // paid for inside its font is built again, drawing nothing more.
        {"beside each other, with a store that keeps nothing",
         {2, 0, 1},
         false,
         false,
         true,
         {{kObject, 4}, {kStream, 3}, {kFont, 2}, {kContent, 3}}},
    };
    for (const auto& c : cases) {
        World w = world();
        w.keep = c.keep;
        if (c.warm) run_call(w, uses, {0, 1, 2});
        const Outcome out = run_call(w, uses, c.run, c.interleaved);
        EXPECT_EQ(out.drawn, expected) << c.what;
        EXPECT_EQ(out.builds, c.builds) << c.what;
    }
}

// Things used again on a page, or inside another build, are not drawn again,
// and a build records what the things it used drew, once each.
TEST(Meter, ARecordingHoldsEachThingOnce) {
    World w = world();
    w.things[6] = {Rule::OncePerPage, Budget::FontBytes, 1, {kObject, kStream, kObject, kStream}};
    mt::CallMeter meter;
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

// What a build keeps of its draws: one a thing and budget, summed, a
// thing's budgets in their order, whether its draws came in a row (summed
// as they come) or apart; a list past the two draws it holds in place is
// copied and moved whole.
TEST(Meter, ABuildKeepsOneDrawPerThingAndBudget) {
    mt::CallMeter meter;
    mt::Ledger page;
    const mt::Scope scope(&meter, &page);
    mt::Draws draws;
    {
        const mt::Recording build(draws, 9, Rule::OncePerPage, false);
        EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 3));
        EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 4));
        EXPECT_EQ(draws.size(), 1u);
        EXPECT_TRUE(mt::charge(Budget::FontBytes, 5));
        EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 6));
        EXPECT_TRUE(mt::charge(Budget::ContentBytes, 1));
    }
    using Row = std::tuple<Budget, std::uint64_t, std::uint64_t>;  // budget, thing, units
    auto rows = [](const mt::Draws& list) {
        std::vector<Row> out;
        for (const mt::Draw& d : list) out.emplace_back(d.budget, d.key, d.units);
        return out;
    };
    const std::vector<Row> recorded{{Budget::ParsedBytes, 9, 7},
                                    {Budget::FontBytes, 9, 5},
                                    {Budget::ParsedBytes, 9, 6},
                                    {Budget::ContentBytes, 9, 1}};
    EXPECT_EQ(rows(draws), recorded);
    mt::Draws copy = draws;
    mt::compact(draws);
    EXPECT_EQ(rows(draws), (std::vector<Row>{
                               {Budget::ContentBytes, 9, 1}, {Budget::ParsedBytes, 9, 13}, {Budget::FontBytes, 9, 5}}));
    EXPECT_EQ(rows(copy), recorded);
    const mt::Draws moved = std::move(copy);
    EXPECT_EQ(rows(moved), recorded);
    EXPECT_TRUE(copy.empty());
    copy = mt::Draws{{Budget::ResourceEntries, Rule::EachUse, 0, 2}};
    EXPECT_EQ(rows(copy), (std::vector<Row>{{Budget::ResourceEntries, 0, 2}}));
}

// A thing whose build the page refuses is used where it was made (null
// here), spoils the builds around it and is kept by nothing; a kept thing
// whose draws do not fit what the page has left is built instead, and is
// refused where the page runs out, as it would be if nothing kept it.
TEST(Meter, KeptThingsThatDoNotFitAreBuiltAndRefusedWhereThePageRunsOut) {
    World w = world();
    w.things[6] = {Rule::OncePerPage, Budget::FontBytes, 1, {kBig}};
    mt::CallMeter meter;
    mt::Ledger page;
    {
        const mt::Scope scope(&meter, &page);
        EXPECT_NE(w.use(6), nullptr);  // the font is made, its use of kBig refused
    }
    EXPECT_TRUE(page.refused);
    EXPECT_TRUE(page.ended);
    EXPECT_EQ(page.cut, "page parsed bytes");
    EXPECT_EQ(page.drawn[idx(Budget::ParsedBytes)], mt::page_allowances()[idx(Budget::ParsedBytes)]);
    EXPECT_FALSE(w.store.contains(6));
    EXPECT_FALSE(w.store.contains(kBig));

    // Kept by an earlier page, the stream and its object draw 110 on a page
    // that has it, and nothing is built.
    World kept = world();
    run_call(kept, {{kStream}}, {0});
    ASSERT_TRUE(kept.store.contains(kStream) && kept.store.contains(kObject));
    for (const std::uint64_t left : {110u, 109u, 99u, 5u}) {
        mt::Ledger short_page;
        short_page.allowance[idx(Budget::ParsedBytes)] = left;
        kept.builds.clear();
        std::shared_ptr<const std::uint64_t> got;
        {
            const mt::Scope scope(&meter, &short_page);
            got = kept.use(kStream);
        }
        EXPECT_EQ(short_page.drawn[idx(Budget::ParsedBytes)], std::min<std::uint64_t>(left, 110)) << left;
        EXPECT_EQ(got != nullptr, left >= 110) << left;
        EXPECT_EQ(short_page.refused, left < 110) << left;
        // The stream is built when its draws do not fit; its object, kept,
        // is taken when its own do (its 10 fit in 99, not in 5), and built
        // and refused otherwise.
        const std::map<std::uint64_t, int> builds =
            left >= 110 ? std::map<std::uint64_t, int>{}
                        : (left >= 10 ? std::map<std::uint64_t, int>{{kStream, 1}}
                                      : std::map<std::uint64_t, int>{{kStream, 1}, {kObject, 1}});
        EXPECT_EQ(kept.builds, builds) << left;
        // What was kept is kept as it was: a refused build replaces nothing.
        EXPECT_TRUE(kept.store.contains(kStream)) << left;
    }
}

// Past the font bytes the page goes on, its fonts built without what was
// refused; past any other budget it ends. Refused, the page takes what it
// had left.
TEST(Meter, FontBytesRefusedLetThePageGoOn) {
    const struct {
        Budget budget;
        bool ends;
    } cases[] = {
        {Budget::ContentBytes, true},
        {Budget::ParsedBytes, true},
        {Budget::ResourceEntries, true},
        {Budget::FontBytes, false},
    };
    for (const auto& c : cases) {
        mt::CallMeter meter;
        mt::Ledger page;
        const std::uint64_t allowance = page.allowance[idx(c.budget)];
        EXPECT_EQ(allowance, mt::page_allowances()[idx(c.budget)]);
        {
            const mt::Scope scope(&meter, &page);
            EXPECT_TRUE(mt::charge(c.budget, 1));
            EXPECT_EQ(mt::left(c.budget), allowance - 1);
            EXPECT_FALSE(mt::charge(c.budget, allowance));
            EXPECT_EQ(mt::page_ended(), c.ends);
        }
        EXPECT_TRUE(page.refused);
        EXPECT_EQ(page.cut, mt::budget_name(c.budget));
        EXPECT_EQ(page.drawn[idx(c.budget)], allowance);
        // Another page draws on its own allowance.
        mt::Ledger next;
        {
            const mt::Scope scope(&meter, &next);
            EXPECT_TRUE(mt::charge(c.budget, allowance));
        }
        EXPECT_FALSE(next.refused);
    }
    EXPECT_EQ(mt::budget_name(Budget::ContentBytes), "page content bytes");
    EXPECT_EQ(mt::budget_name(Budget::ParsedBytes), "page parsed bytes");
    EXPECT_EQ(mt::budget_name(Budget::ResourceEntries), "page resource entries");
    EXPECT_EQ(mt::budget_name(Budget::FontBytes), "page font bytes");
}

// A thing refused its font bytes is made without what was refused, for the
// page alone: held for the page and kept by nothing, as is what was built
// around it. Once the page let go of them, the thing is refused again
// without a draw (the page remembers the refusal), and what uses it is
// built again for the page, drawing nothing more. Another page that can pay
// builds it whole, and the store keeps it.
TEST(Meter, AThingRefusedItsFontBytesServesItsPageAlone) {
    World w = world();
    constexpr std::uint64_t kProgram = 6, kFace = 7;
    w.things[kProgram] = {Rule::OncePerPage, Budget::FontBytes, 100, {}};
    w.things[kFace] = {Rule::OncePerPage, Budget::ParsedBytes, 5, {kProgram}};
    mt::CallMeter meter;
    for (int page = 0; page < 2; ++page) {
        mt::Ledger ledger;
        ledger.allowance[idx(Budget::FontBytes)] = 50;
        w.builds.clear();
        {
            const mt::Scope scope(&meter, &ledger);
            EXPECT_NE(w.use(kFace), nullptr) << page;
            EXPECT_FALSE(mt::page_ended()) << page;
            EXPECT_NE(w.use(kProgram), nullptr) << page;
            EXPECT_NE(w.use(kFace), nullptr) << page;
        }
        EXPECT_EQ(w.builds, (std::map<std::uint64_t, int>{{kProgram, 1}, {kFace, 1}})) << page;
        {
            const mt::Scope again(&meter, &ledger);
            EXPECT_EQ(w.use(kProgram), nullptr) << page;
            EXPECT_NE(w.use(kFace), nullptr) << page;
        }
        EXPECT_EQ(w.builds, (std::map<std::uint64_t, int>{{kProgram, 1}, {kFace, 2}})) << page;
        EXPECT_EQ(ledger.drawn, totals(0, 5, 50)) << page;
        EXPECT_EQ(ledger.cut, "page font bytes") << page;
        EXPECT_FALSE(w.store.contains(kFace)) << page;
        EXPECT_FALSE(w.store.contains(kProgram)) << page;
    }
    mt::Ledger paid;
    {
        const mt::Scope scope(&meter, &paid);
        EXPECT_NE(w.use(kFace), nullptr);
    }
    EXPECT_EQ(paid.drawn, totals(0, 5, 100));
    EXPECT_TRUE(w.store.contains(kFace) && w.store.contains(kProgram));
}

// A ledger of one pass (the document's own walk) holds and pays for nothing:
// every use draws again what its build drew, inside a build too, and a use
// found kept is charged whole. What it offers the store is kept as a page's
// build is: a later page that finds it kept pays for it once.
TEST(Meter, ALedgerOfOnePassHoldsAndPaysNothing) {
    for (const bool keep : {false, true}) {
        World w = world();
        w.keep = keep;
        w.things[6] = {Rule::OncePerPage, Budget::FontBytes, 1, {kObject, kObject}};
        mt::CallMeter meter;
        mt::Ledger page;
        page.one_pass = true;
        {
            const mt::Scope scope(&meter, &page);
            EXPECT_NE(w.use(kStream), nullptr);
            EXPECT_NE(w.use(kStream), nullptr);
            EXPECT_NE(w.use(6), nullptr);
        }
        EXPECT_TRUE(page.held.empty()) << keep;
        EXPECT_EQ(page.paid.size(), 0u) << keep;
        // The stream and its object twice; the object twice more inside 6
        // unless the store kept it.
        EXPECT_EQ(page.drawn, totals(0, 220 + 20, 1)) << keep;
        EXPECT_EQ(w.builds, keep ? (std::map<std::uint64_t, int>{{kObject, 1}, {kStream, 1}, {6, 1}})
                                 : (std::map<std::uint64_t, int>{{kObject, 4}, {kStream, 2}, {6, 1}}))
            << keep;
        if (keep) {
            const Outcome later = run_call(w, {{kStream, kStream}}, {0});
            EXPECT_EQ(later.drawn[0], totals(0, 110, 0));
            EXPECT_TRUE(later.builds.empty());
        }
    }
}

// A halted call refuses every draw, tick and replay of its pages, which end
// there; what a page builds then is kept by nothing.
TEST(Meter, AHaltedCallRefusesDrawsTicksAndReplays) {
    World w = world();
    run_call(w, {{kStream}}, {0});
    const std::shared_ptr<const void> kept = w.store.at(kStream).value;
    mt::CallMeter meter;
    mt::Ledger page;
    {
        const mt::Scope scope(&meter, &page);
        EXPECT_TRUE(mt::tick());
        EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 5));
        meter.halt();
        EXPECT_TRUE(meter.halted());
        EXPECT_FALSE(mt::tick());
        EXPECT_TRUE(mt::page_ended());
        EXPECT_FALSE(mt::charge(Budget::ParsedBytes, 1));
        EXPECT_FALSE(mt::replay(*w.store.at(kStream).draws));
        w.builds.clear();
        EXPECT_EQ(w.use(kStream), nullptr);
    }
    EXPECT_TRUE(page.refused);
    EXPECT_TRUE(page.ended);
    EXPECT_TRUE(page.cut.empty());
    EXPECT_EQ(page.drawn, totals(0, 5, 0));
    EXPECT_EQ(w.builds, (std::map<std::uint64_t, int>{{kObject, 1}, {kStream, 1}}));
    EXPECT_EQ(w.store.at(kStream).value, kept);
}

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
    // Erased keys, among keys probing past them, are gone and the rest stay.
    for (std::uint64_t k = 1; k <= 5000; k += 3) EXPECT_TRUE(keys.erase(k % 2 ? k : k << 40)) << k;
    EXPECT_FALSE(keys.erase(1));
    for (std::uint64_t k = 1; k <= 5000; ++k) EXPECT_EQ(keys.contains(k % 2 ? k : k << 40), k % 3 != 1) << k;
    EXPECT_EQ(keys.size(), 5000u - 1667u);
}

// Threads that need one thing at once build it once through the keeper's
// flights: the others wait and take what it made, each page charged what
// the build drew, as for a kept thing; a page whose charges do not fit
// builds the thing itself, and is refused where it runs out. A thread
// holding the host's lock lets it go while it waits.
TEST(Meter, FlightsShareOneBuildBetweenThreads) {
    mt::Flights flights;
    std::atomic<int> builds{0};
    constexpr int kThreads = 6;
    auto obtain = [&](mt::CallMeter& meter, mt::Ledger& ledger) {
        const mt::Scope scope(&meter, &ledger);
        return mt::obtain<int>(
            mt::thing(mt::Kind::Font, 3), &flights, [] { return std::optional<mt::Kept>(); },
            [&]() -> std::shared_ptr<const int> {
                // The first build is slow enough for every other thread to
                // come and wait.
                if (++builds == 1)
                    tessera::test_support::wait_progressing([&] { return flights.waiting() >= kThreads - 1; });
                if (!mt::charge(Budget::FontBytes, 40)) return nullptr;
                return std::make_shared<const int>(9);
            },
            [](const std::shared_ptr<const int>&, const std::shared_ptr<const mt::Draws>&) {});
    };
    std::vector<std::unique_ptr<mt::CallMeter>> meters;
    std::vector<mt::Ledger> ledgers(kThreads);
    for (int i = 0; i < kThreads; ++i) meters.push_back(std::make_unique<mt::CallMeter>());
    // The last page may draw one font byte less than the build drew.
    ledgers.back().allowance[idx(Budget::FontBytes)] = 39;
    std::vector<std::thread> threads;
    std::vector<int> got(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The others come once the first builds.
            if (i > 0)
                while (builds.load() == 0) std::this_thread::yield();
            const std::shared_ptr<const int> value = obtain(*meters[i], ledgers[i]);
            got[i] = value ? *value : -1;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(builds.load(), 2);
    for (int i = 0; i + 1 < kThreads; ++i) {
        EXPECT_EQ(got[i], 9) << i;
        EXPECT_EQ(ledgers[i].drawn[idx(Budget::FontBytes)], 40u) << i;  // each page pays, built or taken
        EXPECT_FALSE(ledgers[i].refused) << i;
    }
    EXPECT_EQ(got.back(), -1);
    EXPECT_EQ(ledgers.back().drawn[idx(Budget::FontBytes)], 39u);
    EXPECT_EQ(ledgers.back().cut, "page font bytes");
    // A thread holding the host's lock lets it go while it waits, so a
    // builder that takes that lock (to run signal handlers) goes on, and the
    // thing is built once.
    static std::mutex host;
    static thread_local bool holds = false;
    static std::atomic<int> releases{0}, retakes{0};
    static constexpr mt::HostLock kHost{[]() -> void* {
                                            if (!holds) return nullptr;
                                            holds = false;
                                            ++releases;
                                            host.unlock();
                                            return &host;
                                        },
                                        [](void*) {
                                            host.lock();
                                            holds = true;
                                            ++retakes;
                                        }};
    mt::set_host_lock(&kHost);
    builds = 0;
    mt::Flights other;
    host.lock();
    holds = true;
    std::thread builder([&] {
        mt::CallMeter meter;
        mt::Ledger l;
        const mt::Scope scope(&meter, &l);
        mt::obtain<int>(
            mt::Thing{5, Rule::OncePerPage}, &other, [] { return std::optional<mt::Kept>(); },
            [&] {
                ++builds;
                tessera::test_support::wait_progressing([&] { return other.waiting() > 0; });
                const std::lock_guard signals(host);
                return std::make_shared<const int>(1);
            },
            [](const std::shared_ptr<const int>&, const std::shared_ptr<const mt::Draws>&) {});
    });
    while (builds.load() == 0) std::this_thread::yield();
    {
        mt::CallMeter meter;
        mt::Ledger l;
        const mt::Scope scope(&meter, &l);
        EXPECT_EQ(*mt::obtain<int>(
                      mt::Thing{5, Rule::OncePerPage}, &other, [] { return std::optional<mt::Kept>(); },
                      [&] {
                          ++builds;
                          return std::make_shared<const int>(2);
                      },
                      [](const std::shared_ptr<const int>&, const std::shared_ptr<const mt::Draws>&) {}),
                  1);
    }
    EXPECT_TRUE(holds);
    holds = false;
    host.unlock();
    builder.join();
    mt::set_host_lock(nullptr);
    EXPECT_EQ(builds.load(), 1);
    EXPECT_EQ((std::pair{releases.load(), retakes.load()}), (std::pair{1, 1}));
}

// A thread's work poll: draws and ticks run its check once it is due,
// reading the clock only every few dozen of them; poll_work() runs it at
// once when due; the check runs outside the page (no meter, ledger or build
// of the page is the thread's while it runs) and never inside itself, and a
// check that halts the call refuses the draw or tick that ran it, so the
// page ends there. Outside its scope (and after it, in an enclosing one)
// the thread's own poll is back.
TEST(Meter, AWorkPollRunsFromDrawsAndTicksWhenDue) {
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
            // Draws, ticks and waits inside the check poll nothing.
            for (std::uint32_t k = 0; k < 4 * mt::kDrawsPerClockRead; ++k) {
                (void)mt::charge(Budget::ContentBytes, 1);
                (void)mt::tick();
            }
            mt::poll_work();
            if (c.halt) c.meter->halt();
        }
    };
    const auto long_ago = std::chrono::steady_clock::now() - 2 * mt::kWorkPollInterval;
    mt::CallMeter meter;
    mt::Ledger ledger;
    Check check{&meter};
    {
        const mt::Scope scope(&meter, &ledger);
        const mt::WorkPoll poll(&Check::run, &check, long_ago);
        for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(mt::tick());
        EXPECT_EQ(check.runs, 0);
        // The poll runs no sooner than this, so it is not due again before
        // `due_again`.
        const auto due_again = std::chrono::steady_clock::now() + mt::kWorkPollInterval;
        EXPECT_TRUE(mt::charge(Budget::ContentBytes, 1));
        EXPECT_EQ(check.runs, 1);
        EXPECT_TRUE(check.outside);
        EXPECT_EQ(mt::current().meter, &meter);
        EXPECT_EQ(mt::current().ledger, &ledger);
        // Not due again for kWorkPollInterval (a busy machine may pause the
        // thread longer than that: then the poll is due, and ran again).
        for (std::uint32_t k = 0; k < 4 * mt::kDrawsPerClockRead; ++k) {
            EXPECT_TRUE(mt::tick());
            EXPECT_TRUE(mt::charge(Budget::ContentBytes, 1));
        }
        mt::poll_work();
        if (std::chrono::steady_clock::now() < due_again) {
            EXPECT_EQ(check.runs, 1);
        }
        const int outer_runs = check.runs;
        EXPECT_EQ(ledger.drawn[idx(Budget::ContentBytes)], 1 + 4 * mt::kDrawsPerClockRead);
        for (const bool by_tick : {true, false}) {
            // Halted by the check that this tick or draw ran: refused.
            mt::CallMeter other;
            mt::Ledger page;
            Check inner{&other, 0, true};
            const mt::Scope inner_scope(&other, &page);
            const mt::WorkPoll nested(&Check::run, &inner, long_ago);
            for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 1));
            EXPECT_FALSE(by_tick ? mt::tick() : mt::charge(Budget::ParsedBytes, 1)) << by_tick;
            EXPECT_EQ(inner.runs, 1) << by_tick;
            EXPECT_TRUE(other.halted()) << by_tick;
            EXPECT_TRUE(page.ended) << by_tick;
            EXPECT_EQ(page.drawn[idx(Budget::ParsedBytes)], mt::kDrawsPerClockRead - 1) << by_tick;
        }
        // The nested polls ran in place of the outer one.
        EXPECT_EQ(check.runs, outer_runs);
        EXPECT_FALSE(meter.halted());
        EXPECT_TRUE(mt::tick());
    }
    // Out of every poll's scope: no check.
    const int runs_in_scope = check.runs;
    for (std::uint32_t k = 0; k < 4 * mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(mt::tick());
    mt::poll_work();
    EXPECT_EQ(check.runs, runs_in_scope);
}

// A replay whose draw runs the thread's work poll, whose check replays other
// draws for a page of its own (a handler calling the library), still
// charges everything it found unpaid.
TEST(Meter, AReplayInterruptedByAnotherChargesAllItFoundUnpaid) {
    const mt::Draws outer{{Budget::ParsedBytes, Rule::OncePerPage, 11, 10},
                          {Budget::ParsedBytes, Rule::OncePerPage, 12, 20},
                          {Budget::ParsedBytes, Rule::EachUse, 0, 5}};
    struct Check {
        int runs = 0;
        static void run(void* context) noexcept {
            ++static_cast<Check*>(context)->runs;
            // Every thing paid for already: nothing of it is unpaid.
            mt::CallMeter other;
            mt::Ledger page;
            const mt::Scope scope(&other, &page);
            mt::Draws paid;
            for (std::uint64_t key = 21; key <= 24; ++key) {
                page.paid.insert(key);
                paid.push_back({Budget::FontBytes, Rule::OncePerPage, key, 7});
            }
            EXPECT_TRUE(mt::replay(paid));
            EXPECT_EQ(page.drawn, mt::Totals{});
        }
    } check;
    mt::CallMeter meter;
    mt::Ledger page;
    const mt::Scope scope(&meter, &page);
    const mt::WorkPoll poll(&Check::run, &check, std::chrono::steady_clock::now() - 2 * mt::kWorkPollInterval);
    // The replay's first draw runs the check.
    for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) ASSERT_TRUE(mt::tick());
    EXPECT_TRUE(mt::replay(outer));
    EXPECT_EQ(check.runs, 1);
    EXPECT_EQ(page.drawn[idx(Budget::ParsedBytes)], 35u);
    EXPECT_TRUE(page.paid.contains(11) && page.paid.contains(12));
    // Replayed again on the page, only what is charged at every use is drawn.
    EXPECT_TRUE(mt::replay(outer));
    EXPECT_EQ(page.drawn[idx(Budget::ParsedBytes)], 40u);
}
