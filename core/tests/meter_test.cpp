#include "tessera/meter/charge.hpp"
#include "tessera/meter/held_order.hpp"
#include "tessera/meter/host_lock.hpp"
#include "tessera/meter/obtain.hpp"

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
#include <tuple>
#include <vector>

#include "pool_only.hpp"
#include "progress.hpp"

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
            mt::Thing{key, t.rule}, nullptr,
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
            },
            // A thing holds as much memory as its build drew.
            [&](const std::uint64_t&) { return t.units; });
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

// With `one_worker` (run in page order), each page is settled as soon as it
// has run, as on one worker.
Outcome run_call(World& w, const std::vector<std::vector<std::uint64_t>>& uses, const std::vector<std::size_t>& run,
                 bool one_worker = false) {
    mt::CallMeter meter;
    std::vector<mt::Ledger> ledgers(uses.size());
    w.builds.clear();
    Outcome out;
    mt::Totals used{};
    auto settle = [&](mt::Ledger& l) {
        const mt::Totals d = meter.exact_draws(l);
        meter.settle(used, d, l);
        out.exact.push_back(d);
    };
    for (std::size_t page : run) {
        {
            const mt::Scope scope(&meter, &ledgers[page]);
            for (std::uint64_t key : uses[page]) EXPECT_NE(w.use(key), nullptr);
        }
        if (one_worker) settle(ledgers[page]);
    }
    if (!one_worker)
        for (mt::Ledger& l : ledgers) settle(l);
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
        bool one_worker;
    } cases[] = {
        {"in page order", {0, 1, 2}, false, true, false},
        {"backwards", {2, 1, 0}, false, true, false},
        {"after a call that kept everything", {1, 2, 0}, true, true, false},
        {"with a store that keeps nothing", {2, 0, 1}, false, false, false},
        {"on one worker, with a store that keeps nothing", {0, 1, 2}, false, false, true},
    };
    for (const auto& c : cases) {
        World w = world();
        w.keep = c.keep;
        if (c.warm) run_call(w, uses, {0, 1, 2});
        Outcome out = run_call(w, uses, c.run, c.one_worker);
        EXPECT_EQ(out.exact, expected) << c.what;
        // A thing paid for once per call is built at most once in the call
        // once a page that paid for it has settled, whatever the store
        // keeps: the call holds it. Pages that run before then may each
        // build it when the store keeps nothing.
        const int most = c.keep || c.one_worker ? 1 : 3;
        EXPECT_LE(out.builds[kStream], most) << c.what;
        EXPECT_LE(out.builds[kObject], most) << c.what;
        EXPECT_LE(out.builds[kFont], 3) << c.what;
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
        const mt::Recording build(draws, 9, Rule::OncePerCall, false);
        EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 3));
        EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 4));
        EXPECT_EQ(draws.size(), 1u);
        EXPECT_TRUE(mt::charge(Budget::FontBytes, 5));
        EXPECT_TRUE(mt::charge(Budget::ParsedBytes, 6));
        EXPECT_TRUE(mt::charge(Budget::Operators, 1));
    }
    using Row = std::tuple<Budget, std::uint64_t, std::uint64_t>;  // budget, thing, units
    auto rows = [](const mt::Draws& list) {
        std::vector<Row> out;
        for (const mt::Draw& d : list) out.emplace_back(d.budget, d.key, d.units);
        return out;
    };
    const std::vector<Row> recorded{
        {Budget::ParsedBytes, 9, 7}, {Budget::FontBytes, 9, 5}, {Budget::ParsedBytes, 9, 6}, {Budget::Operators, 9, 1}};
    EXPECT_EQ(rows(draws), recorded);
    mt::Draws copy = draws;
    mt::compact(draws);
    EXPECT_EQ(rows(draws),
              (std::vector<Row>{{Budget::Operators, 9, 1}, {Budget::ParsedBytes, 9, 13}, {Budget::FontBytes, 9, 5}}));
    EXPECT_EQ(rows(copy), recorded);
    const mt::Draws moved = std::move(copy);
    EXPECT_EQ(rows(moved), recorded);
    EXPECT_TRUE(copy.empty());
    copy = mt::Draws{{Budget::Items, Rule::EachUse, 0, 2}};
    EXPECT_EQ(rows(copy), (std::vector<Row>{{Budget::Items, 0, 2}}));
}

// A thing whose build the call refuses is used where it was made (null
// here), spoils the builds around it and is kept by nothing; a kept thing
// whose draws do not fit what the call has left is built instead, so that
// the page gets what a build gives it.
TEST(Meter, RefusedBuildsAreNotKeptAndKeptThingsThatDoNotFitAreBuilt) {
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
    EXPECT_EQ(page.cut, "call parsed bytes");
    EXPECT_FALSE(w.store.contains(6));
    EXPECT_FALSE(w.store.contains(kBig));

    // Kept by an earlier call, the stream's draws (100) do not fit in 99.
    World kept = world();
    run_call(kept, {{kStream}}, {0});
    ASSERT_TRUE(kept.store.contains(kStream));
    mt::Totals spent{};
    spent[idx(Budget::ParsedBytes)] = mt::base_allowance(Budget::ParsedBytes) - 99;
    mt::CallMeter short_meter(mt::base_allowances(), spent);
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
        mt::CallMeter meter;
        mt::Ledger page;
        {
            const mt::Scope scope(&meter, &page);
            EXPECT_TRUE(mt::charge(c.budget, 1));
            EXPECT_FALSE(mt::charge(c.budget, mt::base_allowance(c.budget)));
            EXPECT_EQ(mt::page_ended(), c.ends);
        }
        EXPECT_TRUE(page.refused);
        EXPECT_EQ(page.cut, mt::budget_name(c.budget));
        // Refused, the page takes what was left: pages after it find none.
        EXPECT_EQ(page.drawn[idx(c.budget)], mt::base_allowance(c.budget));
        EXPECT_EQ(meter.left(c.budget), 0u);
    }
}

// A page's second run, on the meter of the exact remainder, finds the
// things paid for by the pages settled before it paid and held.
TEST(Meter, ASecondRunInheritsWhatWasSettledAndHeld) {
    World w = world();
    w.keep = false;
    mt::CallMeter meter;
    mt::Ledger first;
    {
        const mt::Scope scope(&meter, &first);
        w.use(kStream);
    }
    mt::Totals used{};
    meter.settle(used, meter.exact_draws(first), first);
    mt::CallMeter exact(mt::base_allowances(), used);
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
    // What the second run builds is held for the call it runs for once
    // the page settles there.
    w.things[7] = {Rule::OncePerCall, Budget::ParsedBytes, 5, {}};
    {
        const mt::Scope scope(&exact, &again);
        w.use(7);
    }
    EXPECT_FALSE(meter.held(7).has_value());
    meter.settle(used, again.drawn, again);
    EXPECT_TRUE(meter.held(7).has_value());
}

// A meter of one pass holds nothing that it obtains outside a build, so a
// second use draws again; what such a build uses inside it is held and drawn
// once. What it offers the store is drawn as on any meter: a later call that
// finds it kept pays for it once.
TEST(Meter, AMeterOfOnePassHoldsOnlyWhatItsThingsUse) {
    for (const bool keep : {false, true}) {
        World w = world();
        w.keep = keep;
        mt::CallMeter meter;
        meter.set_one_pass();
        mt::Ledger page;
        {
            const mt::Scope scope(&meter, &page);
            EXPECT_NE(w.use(kStream), nullptr);
            EXPECT_NE(w.use(kStream), nullptr);
            EXPECT_FALSE(page.held.contains(kStream)) << keep;
            EXPECT_TRUE(page.held.contains(kObject)) << keep;
        }
        EXPECT_EQ(page.drawn[idx(Budget::ParsedBytes)], 210u) << keep;  // the stream twice, its object once
        EXPECT_EQ(w.builds[kObject], 1) << keep;
        EXPECT_EQ(w.builds[kStream], keep ? 1 : 2) << keep;
        EXPECT_FALSE(page.paid.contains(kStream)) << keep;
        // The page keeps what it paid for once per call, for the call to
        // hold when it settles; the stream it passed is not among it.
        EXPECT_FALSE(page.held.contains(kStream)) << keep;
        EXPECT_TRUE(page.held.contains(kObject)) << keep;
        if (keep) {
            const Outcome later = run_call(w, {{kStream, kStream}}, {0});
            EXPECT_EQ(later.exact[0][idx(Budget::ParsedBytes)], 110u);
            EXPECT_TRUE(later.builds.empty());
        }
    }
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
    // Erased keys, among keys probing past them, are gone and the rest stay.
    for (std::uint64_t k = 1; k <= 5000; k += 3) EXPECT_TRUE(keys.erase(k % 2 ? k : k << 40)) << k;
    EXPECT_FALSE(keys.erase(1));
    for (std::uint64_t k = 1; k <= 5000; ++k) EXPECT_EQ(keys.contains(k % 2 ? k : k << 40), k % 3 != 1) << k;
    EXPECT_EQ(keys.size(), 5000u - 1667u);
}

// The order in which a call lets go of what it holds: each part lets go
// first what was used longest ago, a thing used again, or held again once
// let go from the first part, moves to the part of things used again, and a
// thing let go from that part and held again is pinned: it is never let go
// again, whatever else comes.
TEST(Meter, HeldOrderLetsGoWhatWasUsedLongestAgo) {
    namespace limits = tessera::limits;
    mt::HeldOrder order;
    const std::uint64_t third = limits::kMaxCallHeldFirstUseBytes / 3 + 1;  // three do not fit
    for (std::uint64_t key : {1, 2, 3}) order.add(key, third, false);
    EXPECT_TRUE(order.use(1, false));
    EXPECT_EQ(order.over(false), std::optional<std::uint64_t>(2));
    EXPECT_EQ(order.over(false), std::nullopt);
    EXPECT_FALSE(order.use(2, true));  // let go: not held
    EXPECT_FALSE(order.reweigh(2, 1));
    // 3 leaves the first part for the part of things used again.
    EXPECT_TRUE(order.use(3, true));
    order.add(4, third, false);
    order.add(5, third, false);
    EXPECT_EQ(order.over(false), std::optional<std::uint64_t>(1));
    EXPECT_EQ(order.over(false), std::nullopt);
    EXPECT_EQ(order.over(true), std::nullopt);
    // Weighed anew past the bound of its part, 3 is let go from it...
    EXPECT_TRUE(order.reweigh(3, limits::kMaxCallHeldBytes + 1));
    EXPECT_EQ(order.over(true), std::optional<std::uint64_t>(3));
    EXPECT_FALSE(order.use(3, true));
    // ...and held again, it is pinned, outside both bounds.
    order.add(3, limits::kMaxCallHeldBytes + 1, true);
    EXPECT_TRUE(order.use(3, true));
    order.add(6, limits::kMaxCallHeldBytes, true);
    order.add(7, 1, true);
    EXPECT_EQ(order.over(true), std::optional<std::uint64_t>(6));
    EXPECT_EQ(order.over(true), std::nullopt);
    EXPECT_TRUE(order.use(3, true));
    EXPECT_TRUE(order.use(7, true));
    // A thing let go from the first part and held again goes to the part of
    // things used again: the first part, past its bound, lets go of others.
    auto drain_first = [&] {
        std::vector<std::uint64_t> out;
        while (std::optional<std::uint64_t> key = order.over(false)) out.push_back(*key);
        return out;
    };
    order.add(8, limits::kMaxCallHeldFirstUseBytes + 1, false);
    EXPECT_EQ(drain_first(), (std::vector<std::uint64_t>{4, 5, 8}));
    order.add(8, third, false);
    order.add(9, limits::kMaxCallHeldFirstUseBytes + 1, false);
    EXPECT_EQ(drain_first(), std::vector<std::uint64_t>{9});
    EXPECT_TRUE(order.use(8, true));
}

// What a call holds is bounded, and every make of a thing is paid for: past
// the bound the things no settled page has used for longest are let go, and
// are paid for no more. The next page that needs one pays for it again, as
// the first did; a page that ran before it was let go and took it as paid
// pays for it when it settles (on one worker it would have begun after),
// without running again. A thing paid for again is held among the things
// used again, and once let go from those and paid for again, for the rest
// of the call, so that pages taking turns over more than the bound pay for
// each thing a few times, not once per page.
TEST(Meter, TheCallHoldsABoundedShareOfWhatItPaidFor) {
    namespace lim = tessera::limits;
    World w = world();
    w.keep = false;
    // Things of 3/8 of the bound of things used once: two fit it, three do not.
    constexpr std::uint64_t big = lim::kMaxCallHeldFirstUseBytes / 8 * 3;
    for (std::uint64_t key = 10; key < 20; ++key) w.things[key] = {Rule::OncePerCall, Budget::ParsedBytes, big, {}};
    // Things used in turn, each past a third of the bound of things used
    // again: three do not fit.
    const std::uint64_t share = lim::kMaxCallHeldBytes / 3 + 1;
    for (std::uint64_t key = 30; key < 33; ++key) w.things[key] = {Rule::OncePerCall, Budget::ParsedBytes, share, {}};
    mt::CallMeter meter;
    mt::Totals used{};
    auto page = [&](std::vector<std::uint64_t> uses) {
        mt::Ledger l;
        {
            const mt::Scope scope(&meter, &l);
            for (std::uint64_t key : uses) w.use(key);
        }
        return l;
    };
    auto settle = [&](mt::Ledger& l) { meter.settle(used, meter.exact_draws(l), l); };
    const auto parsed = idx(Budget::ParsedBytes);

    mt::Ledger p0 = page({10});
    settle(p0);
    mt::Ledger p1 = page({11});
    settle(p1);
    mt::Ledger p2 = page({10});  // 10 is used again
    settle(p2);
    EXPECT_EQ(p1.drawn[parsed], big);
    EXPECT_EQ(p2.drawn[parsed], 0u);
    EXPECT_TRUE(meter.held(10) && meter.held(11));
    // Page 4 runs ahead and takes 11 as paid; page 3 pays for 12 and 13, and
    // 11, the thing used once that was used longest ago, is let go when page
    // 3 settles, and is paid no more. 10, used again, stays.
    mt::Ledger p4 = page({11});
    mt::Ledger p3 = page({12, 13});
    settle(p3);
    EXPECT_FALSE(meter.held(11).has_value());
    EXPECT_FALSE(meter.is_settled(11));
    EXPECT_TRUE(meter.held(10) && meter.held(12) && meter.held(13));
    // A page that needs 11 while page 4 still holds it takes that, and pays
    // for it again: no page makes it again while another holds it.
    {
        w.builds.clear();
        const mt::Ledger beside = page({11});
        EXPECT_EQ(w.builds[11], 0);
        EXPECT_EQ(beside.drawn[parsed], big);
    }
    // Page 4 drew nothing for 11, and pays what it noted of its make when it
    // settles, as it would have on one worker, after page 3. The call holds
    // 11 again, among the things used again: three more things used once
    // push out 12 and 13, not 11 or 10.
    EXPECT_EQ(p4.drawn[parsed], 0u);
    EXPECT_EQ(meter.exact_draws(p4)[parsed], big);
    settle(p4);
    EXPECT_TRUE(meter.held(11) && meter.is_settled(11));
    w.builds.clear();
    mt::Ledger p5 = page({11});
    EXPECT_EQ(p5.drawn[parsed], 0u);
    EXPECT_EQ(w.builds[11], 0);
    settle(p5);
    mt::Ledger p6 = page({14, 15, 16});
    settle(p6);
    EXPECT_TRUE(meter.held(10) && meter.held(11) && meter.held(15) && meter.held(16));
    EXPECT_FALSE(meter.held(12) || meter.held(13) || meter.held(14));
    EXPECT_FALSE(meter.is_settled(12) || meter.is_settled(13) || meter.is_settled(14));
    // The next page that needs 12 makes it again and pays for it.
    mt::Ledger p7 = page({12});
    EXPECT_EQ(p7.drawn[parsed], big);
    EXPECT_EQ(w.builds[12], 1);
    settle(p7);

    // Pages taking turns over 30, 31 and 32, which the part of things used
    // again cannot hold together: each make is paid for, three for 30 (its
    // first, once let go from the things used once, once let go from the
    // things used again: then held for the rest of the call) and two for the
    // others, however many pages use them.
    w.builds.clear();
    mt::Totals turns{};
    for (int k = 0; k < 30; ++k) {
        mt::Ledger l = page({30 + static_cast<std::uint64_t>(k % 3)});
        EXPECT_EQ(l.drawn[parsed], k < 7 ? share : 0u) << k;
        turns[parsed] += l.drawn[parsed];
        settle(l);
    }
    EXPECT_EQ(w.builds, (std::map<std::uint64_t, int>{{30, 3}, {31, 2}, {32, 2}}));
    for (std::uint64_t key = 30; key < 33; ++key) EXPECT_TRUE(meter.held(key).has_value()) << key;
    EXPECT_EQ(turns[parsed], 7 * share);
    EXPECT_EQ(used[parsed], 9 * big + 7 * share);
}

// Pages at work beside each other that need the same thing not yet paid for
// draw for it once, by the first in page order: a page after it notes what
// it would have drawn, which counts for it when it settles only if the page
// before it did not pay for the thing after all. A page before the one that
// drew first draws too, and the later one's draw goes back to the call when
// it settles. (The pages here are the second and third in page order, the
// first not begun: neither runs alone.)
TEST(Meter, PagesAtWorkDrawForAThingOnce) {
    World w = world();
    w.keep = false;
    const auto parsed = idx(Budget::ParsedBytes);
    auto run = [&](mt::CallMeter& meter, mt::Ledger& l, std::uint64_t key) {
        const mt::Scope scope(&meter, &l);
        w.use(key);
    };
    const tessera_test::PoolOnly pool_only;
    {
        mt::CallMeter meter;
        const std::uint64_t allowance = meter.left(Budget::ParsedBytes);
        mt::Ledger first, second;
        const std::uint64_t a = meter.begin_page(first, 1);
        const std::uint64_t b = meter.begin_page(second, 2);
        run(meter, first, kObject);
        run(meter, second, kObject);
        meter.end_page(first, a);
        meter.end_page(second, b);
        EXPECT_EQ(first.drawn[parsed], 10u);
        EXPECT_EQ(second.drawn[parsed], 0u);
        EXPECT_TRUE(second.paid.at(kObject).ahead);
        EXPECT_EQ(meter.left(Budget::ParsedBytes), allowance - 10);
        mt::Totals used{};
        meter.settle(used, meter.exact_draws(first), first);
        EXPECT_EQ(meter.exact_draws(second)[parsed], 0u);
        meter.settle(used, meter.exact_draws(second), second);
        EXPECT_EQ(used[parsed], 10u);
    }
    {
        // The later page draws first and makes the thing: the page before
        // takes what it made, which it still holds, and notes what it would
        // have drawn; that counts for it when it settles, and the later
        // page's draw goes back.
        mt::CallMeter meter;
        const std::uint64_t allowance = meter.left(Budget::ParsedBytes);
        mt::Ledger first, second;
        const std::uint64_t a = meter.begin_page(first, 1);
        const std::uint64_t b = meter.begin_page(second, 2);
        w.builds.clear();
        run(meter, second, kObject);
        run(meter, first, kObject);
        meter.end_page(first, a);
        meter.end_page(second, b);
        EXPECT_EQ(w.builds[kObject], 1);
        EXPECT_EQ(first.drawn[parsed], 0u);
        EXPECT_EQ(second.drawn[parsed], 10u);
        EXPECT_EQ(meter.exact_draws(first)[parsed], 10u);
        mt::Totals used{};
        meter.settle(used, meter.exact_draws(first), first);
        meter.settle(used, meter.exact_draws(second), second);
        EXPECT_EQ(used[parsed], 10u);
        EXPECT_EQ(meter.left(Budget::ParsedBytes), allowance - 10);
    }
    {
        // The page before is refused the thing: the page after, which noted
        // it, counts it when it settles, and does not fit what is left.
        w.things[40] = {Rule::OncePerCall, Budget::ParsedBytes, 600, {}};
        const tessera::limits::CallAllowance table[] = {{1000, 0, 0}, {1000, 0, 0}, {1000, 0, 0}, {1000, 0, 0},
                                                        {1000, 0, 0}, {1000, 0, 0}, {1000, 0, 0}};
        mt::set_allowances_for_tests(table);
        mt::CallMeter meter;
        mt::set_allowances_for_tests(nullptr);
        mt::Ledger first, second;
        const std::uint64_t a = meter.begin_page(first, 1);
        const std::uint64_t b = meter.begin_page(second, 2);
        {
            const mt::Scope scope(&meter, &first);
            mt::charge(Budget::ParsedBytes, 500);
            w.use(40);
        }
        run(meter, second, 40);
        meter.end_page(first, a);
        meter.end_page(second, b);
        EXPECT_TRUE(first.refused);
        EXPECT_FALSE(second.refused);
        EXPECT_TRUE(second.paid.at(40).ahead);
        mt::Totals used{};
        meter.settle(used, meter.exact_draws(first), first);
        EXPECT_FALSE(meter.is_settled(40));
        EXPECT_EQ(meter.exact_draws(second)[parsed], 600u);
        EXPECT_FALSE(meter.fits(used, meter.exact_draws(second)));
    }
}

// Threads that need one thing at once build it once through the keeper's
// flights: the others wait and take what it made, charged as a kept thing
// is, a thread holding the host's lock letting it go while it waits.
TEST(Meter, FlightsShareOneBuildBetweenThreads) {
    mt::Flights flights;
    std::atomic<int> builds{0};
    constexpr int kThreads = 6;
    auto obtain = [&](mt::CallMeter& meter, mt::Ledger& ledger) {
        const mt::Scope scope(&meter, &ledger);
        return mt::obtain<int>(
            mt::thing(mt::Kind::Font, 3), &flights, [] { return std::optional<mt::Kept>(); },
            [&] {
                ++builds;
                // Slow enough for every other thread to come and wait.
                tessera::testing::wait_progressing([&] { return flights.waiting() >= kThreads - 1; });
                mt::charge(Budget::FontBytes, 40);
                return std::make_shared<const int>(9);
            },
            [](const std::shared_ptr<const int>&, const std::shared_ptr<const mt::Draws>&) {}, mt::kNoWeight);
    };
    std::vector<std::unique_ptr<mt::CallMeter>> meters;
    std::vector<mt::Ledger> ledgers(kThreads);
    for (int i = 0; i < kThreads; ++i) meters.push_back(std::make_unique<mt::CallMeter>());
    std::vector<std::thread> threads;
    std::vector<int> got(kThreads, 0);
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The others come once the first builds.
            if (i > 0)
                while (builds.load() == 0) std::this_thread::yield();
            got[i] = *obtain(*meters[i], ledgers[i]);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(builds.load(), 1);
    for (int i = 0; i < kThreads; ++i) {
        EXPECT_EQ(got[i], 9);
        EXPECT_EQ(ledgers[i].drawn[idx(Budget::FontBytes)], 40u) << i;  // each page pays, built or taken
    }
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
                while (other.waiting() == 0) std::this_thread::yield();
                const std::lock_guard signals(host);
                return std::make_shared<const int>(1);
            },
            [](const std::shared_ptr<const int>&, const std::shared_ptr<const mt::Draws>&) {}, mt::kNoWeight);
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
                      [](const std::shared_ptr<const int>&, const std::shared_ptr<const mt::Draws>&) {}, mt::kNoWeight),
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
        if (!ended()) {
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
        return tessera::testing::wait_progressing([&] { return started_ && steps_ >= steps; });
    }
    bool ended() {
        return tessera::testing::wait_progressing([&] { return done_.wait_for(0s) == std::future_status::ready; });
    }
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

// A page run on the calling thread, one that never waits there (the first
// at work, or one whose items fit).
std::uint64_t run_page(mt::CallMeter& meter, mt::Ledger& page, std::size_t position, Budget budget,
                       std::uint64_t units) {
    const std::uint64_t begun = meter.begin_page(page, position);
    {
        const mt::Scope scope(&meter, &page);
        EXPECT_TRUE(mt::charge(budget, units));
    }
    return begun;
}

TEST(HeldItemsConcurrent, AWorkerBeginsNoPageWhileThePagesAtWorkHoldTheBound) {
    mt::CallMeter meter;
    mt::Ledger first;
    const std::uint64_t begun = run_page(meter, first, 0, Budget::Items, kHeld);
    {
        Worker second(meter, 1);
        second.draw(10);
        EXPECT_TRUE(second.waits(1));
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
    const std::uint64_t analysed = run_page(meter, steps, 3, Budget::LayoutSteps, 2 * kHeld);
    {
        Worker next(meter, 4);
        next.draw(10);
        EXPECT_TRUE(next.took(1));
    }
    meter.end_page(steps, analysed);
}

TEST(HeldItemsConcurrent, APageWaitsUntilItsItemsFitOrItIsFirstAtWork) {
    mt::CallMeter meter;
    mt::Ledger first;
    const std::uint64_t begun = run_page(meter, first, 0, Budget::Items, 10);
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

// A page that ended keeping its items (its result waits for the consumer)
// holds them as a page at work does, until they are let go.
TEST(HeldItemsConcurrent, AnEndedPageHoldsItsItemsUntilTheyAreLetGo) {
    mt::CallMeter meter;
    mt::Ledger first, ended;
    // The second page, begun and ended first (so it never waits), keeps its
    // items; the first holds more beside them, first at work.
    meter.end_page(ended, run_page(meter, ended, 1, Budget::Items, kHeld), true);
    const std::uint64_t begun = run_page(meter, first, 0, Budget::Items, 10);
    Worker third(meter, 2);
    third.draw(10);
    EXPECT_TRUE(third.waits(1));
    meter.release_items(ended);
    EXPECT_EQ(ended.items_held, 0u);
    EXPECT_TRUE(third.took(1));
    third.end();
    ASSERT_TRUE(third.ended());
    EXPECT_EQ(third.granted(), std::vector<bool>{true});
    meter.end_page(first, begun);
}

// The consumer's own page waits like a worker's, its thread answering its
// caller meanwhile: its poll runs while it waits, and a poll that stops the
// call ends the wait.
TEST(HeldItemsConcurrent, TheConsumersPageWaitsAndPollsMeanwhile) {
    mt::CallMeter meter;
    mt::Ledger first, own;
    const std::uint64_t begun = run_page(meter, first, 0, Budget::Items, kHeld);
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
        meter.end_page(own, meter.begin_page(own, 1));
    });
    const bool ended =
        tessera::testing::wait_progressing([&] { return consumer.wait_for(0s) == std::future_status::ready; });
    if (!ended) meter.halt();
    EXPECT_TRUE(ended);
    EXPECT_EQ(caller.polls.load(), 3);
    EXPECT_EQ(first.items_held, kHeld);
    meter.end_page(first, begun);
}

TEST(HeldItemsConcurrent, AHaltedCallStopsEveryWait) {
    mt::CallMeter meter;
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
    mt::CallMeter meter;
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
            mt::CallMeter page;
            inner.meter = &page;
            const mt::WorkPoll again(&Check::run, &inner, long_ago);
            for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) EXPECT_TRUE(page.take(Budget::Operators, 1));
            EXPECT_FALSE(page.take(Budget::Operators, 1));
            EXPECT_EQ(inner.runs, 2);
        }
        EXPECT_EQ(check.runs, 1);
    }
    // Out of every scope: no check.
    mt::CallMeter after;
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
            mt::CallMeter other;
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
    mt::CallMeter meter;
    mt::Ledger page;
    const mt::Scope scope(&meter, &page);
    const mt::WorkPoll poll(&Check::run, &check, std::chrono::steady_clock::now() - 2 * mt::kWorkPollInterval);
    // The replay's first draw runs the check.
    for (std::uint32_t k = 1; k < mt::kDrawsPerClockRead; ++k) ASSERT_TRUE(meter.take(Budget::Operators, 1));
    EXPECT_TRUE(mt::replay(outer));
    EXPECT_EQ(check.runs, 1);
    EXPECT_EQ(page.drawn[static_cast<std::size_t>(Budget::ParsedBytes)], 35u);
}
