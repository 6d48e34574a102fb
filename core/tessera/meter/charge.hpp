// What the layers doing the work call to draw on the running page: charges,
// refusals, whether a thing is paid for, and the ticks of work that draws
// nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/meter/budget.hpp"
#include "tessera/meter/call_meter.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/meter/kinds.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/meter/recording.hpp"
#include "tessera/meter/scope.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::meter {

namespace detail {

// Thing `key` is paid for on the running page.
inline void note_paid(std::uint64_t key, Rule rule) {
    Ledger* ledger = current().ledger;
    if (ledger && !ledger->one_pass && key != 0 && rule != Rule::EachUse) ledger->paid.insert(key);
}

// The page refused the innermost build open a draw past a budget that does
// not end the page. That thing is refused for the rest of the page (the page
// remembers it), and is not kept; the builds around it are bound to the page.
inline void refuse_open_builds() {
    Recording* r = current().record;
    if (r && r->key() != 0) {
        r->refuse();
        note_paid(refusal_key(r->key()), Rule::OncePerPage);
        r = r->outer();
    }
    for (; r; r = r->outer()) r->bind();
}

// Runs the thread's work poll when it is due, and tells whether the call
// goes on: once it is stopped, the running page ends.
[[gnu::always_inline]] inline bool go_on(Current& c) {
    if (c.poll.check && --c.poll.countdown == 0) poll_work_when_due(c);
    if (c.meter && c.meter->halted()) [[unlikely]] {
        if (c.ledger) c.ledger->halt();
        return false;
    }
    return true;
}

}  // namespace detail

// ---- what the layers doing the work call

// A step of work that draws on no budget (operators run, steps of the
// layout analysis): runs the thread's work poll when it is due; false once
// the call is stopped, and the running page has ended.
[[gnu::always_inline]] inline bool tick() { return detail::go_on(current()); }

// Charges `n` units of `b` to the running page, for the thing being built
// (or for nothing); true when there is no page. Taken unless the thing being
// built is paid for already. A refusal spoils the builds open.
inline bool charge(Budget b, std::uint64_t n) {
    Current& c = current();
    const Recording* r = c.record;
    const Draw d{b, r ? r->rule() : Rule::EachUse, r ? r->key() : 0, n};
    if (n == 0) return true;
    if (r && r->free()) {
        detail::record(d);
        return true;
    }
    if (!detail::go_on(c) || (c.ledger && !c.ledger->take(b, n))) {
        if (ends_page(b) || !c.ledger || c.ledger->ended) detail::spoil_open_builds();
        else detail::refuse_open_builds();
        return false;
    }
    detail::record(d);
    return true;
}

// Refuses the running page a draw of `b` that it did not have when the work
// was measured against it (a read cut at what remained). The builds open
// are spoiled, or refused past a budget that does not end the page, as at
// any refusal.
inline void refuse(Budget b) {
    // The page takes what it had left, as at any refused draw.
    if (Ledger* l = current().ledger) l->exhaust(b);
    if (ends_page(b)) detail::spoil_open_builds();
    else detail::refuse_open_builds();
}

// Charges the running page, for the thing being built (or for nothing),
// what a thing charged at each use drew when it was made, found kept instead
// of made again (a read that failed, which is not done again): its user pays
// as if it did that work itself. False once a charge is refused.
inline bool charge_use(const Draws& draws) {
    for (const Draw& d : draws)
        if (!charge(d.budget, d.units)) return false;
    return true;
}

// Whether the running page has paid for thing `key` under `rule`.
inline bool is_paid(std::uint64_t key, Rule rule) {
    if (key == 0 || rule == Rule::EachUse) return false;
    const Ledger* l = current().ledger;
    return l && l->paid.contains(key);
}

inline void record_only(const Draws& draws);

// What a build drew, as it is kept: one draw per thing and budget, the
// units summed, the draws of each thing side by side, things in the order
// their first draws came (so that replaying them charges as the build did).
inline void compact(Draws& draws) {
    if (draws.size() < 2) return;
    // Most builds draw for one thing alone: summed in place.
    const std::uint64_t first = draws.front().key;
    if (std::all_of(draws.begin(), draws.end(), [&](const Draw& d) { return d.key == first; })) {
        const Rule rule = draws.front().rule;
        Totals units{};
        for (const Draw& d : draws) units[static_cast<std::size_t>(d.budget)] += d.units;
        draws.clear();
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (units[i] > 0) draws.push_back({static_cast<Budget>(i), rule, first, units[i]});
        return;
    }
    std::vector<std::uint64_t> order;  // keys, first draw first
    std::unordered_map<std::uint64_t, std::pair<Rule, Totals>> sums;
    for (const Draw& d : draws) {
        auto [it, fresh] = sums.try_emplace(d.key, d.rule, Totals{});
        if (fresh) order.push_back(d.key);
        it->second.second[static_cast<std::size_t>(d.budget)] += d.units;
    }
    Draws out;
    for (std::uint64_t key : order) {
        const auto& [rule, units] = sums.at(key);
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (units[i] > 0) out.push_back({static_cast<Budget>(i), rule, key, units[i]});
    }
    draws = std::move(out);
}

// Charges again what a build drew (a thing found kept; `draws` compacted):
// for each thing in them that the running page has not paid for yet, what
// was drawn for it, and draws for nothing at every replay; every draw is
// recorded in the open builds. False, taking nothing, when the charges do
// not fit what the page has left: the caller builds the thing instead, so
// that a page gets what a build would give it, refusal and all, whether the
// thing was kept or not.
inline bool replay(const Draws& draws) {
    Current& c = current();
    // Whether a thing was paid for is decided before any draw here makes it
    // paid: once per thing, its draws being side by side. The thread's
    // buffer is taken for this replay: a draw may run the thread's work
    // poll, whose handlers may call the library, and replay, again.
    struct Spare {
        std::vector<char> v;
    };
    struct Buffer {
        std::vector<char>& slot;
        std::vector<char> v = std::move(slot);
        ~Buffer() { slot = std::move(v); }
    } buffer{thread_store::get<Spare, thread_store::Slot::ReplayBuffer>().v};
    std::vector<char>& unpaid = buffer.v;
    unpaid.assign(draws.size(), 0);
    Totals due{};
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const Draw& d = draws[i];
        if (d.key == 0) unpaid[i] = 1;
        else if (i > 0 && draws[i - 1].key == d.key) unpaid[i] = unpaid[i - 1];
        else unpaid[i] = !is_paid(d.key, d.rule);
        if (unpaid[i]) due[static_cast<std::size_t>(d.budget)] += d.units;
    }
    if (c.ledger)
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (due[i] > c.ledger->left(static_cast<Budget>(i))) return false;
    if (!detail::go_on(c)) {
        detail::spoil_open_builds();
        return false;
    }
    if (c.ledger)
        for (std::size_t i = 0; i < draws.size(); ++i)
            if (unpaid[i]) {
                c.ledger->take(draws[i].budget, draws[i].units);
                detail::note_paid(draws[i].key, draws[i].rule);
            }
    if (c.record) record_only(draws);
    return true;
}

// Records `draws` (compacted) in the open builds without charging them: a
// thing the page holds, used again inside a build.
inline void record_only(const Draws& draws) {
    const Current& c = current();
    if (!c.record) return;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        detail::record(draws[i]);
        const std::uint64_t key = draws[i].key;
        if (key != 0 && (i + 1 == draws.size() || draws[i + 1].key != key))
            for (Recording* r = c.record; r; r = r->outer()) r->close(key);
    }
}

// Whether the thing being built is paid for already (built again only
// because nothing held it): it may be built whole, whatever the page has left.
inline bool building_paid() {
    const Recording* r = current().record;
    return r && r->free();
}

// What the running page has left of `b`; unbounded when there is none.
inline std::uint64_t left(Budget b) {
    const Ledger* l = current().ledger;
    return l ? l->left(b) : UINT64_MAX;
}
// Whether a refused draw ended the running page: it reads nothing more.
inline bool page_ended() {
    const Ledger* l = current().ledger;
    return l && l->ended;
}
// The flag page_ended reads, for a loop that checks it at every step: it
// stays the running page's while the page runs (a scope opened meanwhile
// restores it on leaving). Never set without a page.
inline const bool& page_end_flag() {
    static constexpr bool kNever = false;
    const Ledger* l = current().ledger;
    return l ? l->ended : kNever;
}

// A bound of the page cut its work: reported with the page. What the builds
// open made may lack what the bound cut: none is kept.
inline void note_cut(std::string_view what) {
    const Current& c = current();
    if (c.ledger) c.ledger->note_cut(what);
    detail::spoil_open_builds();
}
// A failure that the open builds' context caused rather than the file (a
// reference cycle through an outer fetch, a bound of the page or of a
// scan): what they made is used, never kept.
inline void spoil() { detail::spoil_open_builds(); }

// The running page holds `n` items more (the memory of the call's pages at
// work together is bounded: it may wait for them; see PagesAtWork).
inline void hold_items(std::uint64_t n) {
    const Current& c = current();
    if (c.meter && c.ledger) c.meter->hold_items(n, *c.ledger);
}

}  // namespace tessera::meter
