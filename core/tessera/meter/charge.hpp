// What the layers doing the work call to draw on the running page's call:
// charges, refusals, and whether a thing is paid for.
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

// The ledger entry of thing `key` on the running page, made on first need.
inline Ledger::Paid* paid_entry(std::uint64_t key, Rule rule) {
    Ledger* ledger = current().ledger;
    if (!ledger || key == 0 || rule == Rule::EachUse) return nullptr;
    auto [it, fresh] = ledger->paid.try_emplace(key);
    if (fresh) it->second.rule = rule;
    return &it->second;
}

// What `draws` (compacted) hold for each thing that the running page took as
// paid by a page settled before it (or for `only` alone, when given) is
// noted for the page as what a make of it draws (see Ledger::Paid::relied).
inline void note_relied(const Draws& draws, std::uint64_t only = 0) {
    Ledger* ledger = current().ledger;
    if (!ledger) return;
    Ledger::Paid* p = nullptr;
    std::uint64_t last = 0;
    for (const Draw& d : draws) {
        if (d.key == 0 || (only != 0 && d.key != only)) continue;
        if (d.key != last) {
            last = d.key;
            const auto it = ledger->paid.find(d.key);
            p = it != ledger->paid.end() && it->second.relied ? &it->second : nullptr;
            if (p) p->units = {};
        }
        if (p) p->units[static_cast<std::size_t>(d.budget)] += d.units;
    }
}

// The call refused the innermost build open a draw past a budget that does
// not end the page. A thing paid for once per call is refused for the rest
// of the call (the page remembers it; the call, once the page settles), and
// is not kept; a thing built for the page is what the call gives it, and
// the builds around either are bound to the call.
inline void refuse_open_builds() {
    Recording* r = current().record;
    if (r && r->rule() == Rule::OncePerCall && r->key() != 0) {
        r->refuse();
        paid_entry(refusal_key(r->key()), Rule::OncePerCall);
        r = r->outer();
    }
    for (; r; r = r->outer()) r->bind();
}

}  // namespace detail

// ---- what the layers doing the work call

// Charges `n` units of `b` to the running call, for the thing being built
// (or for nothing); true when there is no call. Taken unless the thing
// being built is paid for already. A refusal spoils the builds open.
inline bool charge(Budget b, std::uint64_t n) {
    const Current& c = current();
    const Recording* r = c.record;
    const Draw d{b, r ? r->rule() : Rule::EachUse, r ? r->key() : 0, n};
    if (n == 0) return true;
    if (r && r->free()) {
        detail::record(d);
        if (r->ahead())
            if (Ledger::Paid* p = detail::paid_entry(d.key, d.rule)) p->units[static_cast<std::size_t>(b)] += n;
        return true;
    }
    if (c.meter && !c.meter->take(b, n, d.key)) {
        if (ends_page(b)) detail::spoil_open_builds();
        else detail::refuse_open_builds();
        return false;
    }
    // The thing being built outside any other on a meter of one pass is
    // passed, not paid (see obtain).
    const bool passing = r && !r->outer() && c.meter && c.meter->one_pass();
    if (!passing)
        if (Ledger::Paid* p = detail::paid_entry(d.key, d.rule)) p->units[static_cast<std::size_t>(b)] += n;
    detail::record(d);
    return true;
}

// The thing being built read `bytes` stored bytes of the file (an object
// fetched, a stream with its data): drawn as ReadBytes, which is never
// refused, so that every page that obtains the thing, made or found kept,
// counts the read.
inline void note_read(std::uint64_t bytes) { charge(Budget::ReadBytes, bytes); }

// Refuses the running page a draw of `b` that the call had not left when the
// work was measured against it (a read cut at what remained), however much
// remains now: beside other pages, what the call has left may have grown
// since (pages give back what they drew and did not use). The builds open
// are spoiled, or refused past a budget that does not end the page, as at
// any refusal.
inline void refuse(Budget b) {
    const Current& c = current();
    if (c.meter) c.meter->take(b, UINT64_MAX);
    if (ends_page(b)) detail::spoil_open_builds();
    else detail::refuse_open_builds();
}

// Charges the running page, for the thing being built (or for nothing),
// what a thing charged at each use drew when it was made, found kept instead
// of made again (a read that failed, which is not done again): its user pays
// as if it did that work itself, by its own rule. False once a charge is
// refused.
inline bool charge_use(const Draws& draws) {
    for (const Draw& d : draws)
        if (!charge(d.budget, d.units)) return false;
    return true;
}

// Whether the running page has paid for thing `key` under `rule`: drawn for
// it on this page, or, once per call, found settled by an earlier page.
// A thing found settled is noted on the page as taken paid (Paid::relied).
inline bool is_paid(std::uint64_t key, Rule rule) {
    if (key == 0 || rule == Rule::EachUse) return false;
    const Current& c = current();
    if (c.ledger && c.ledger->paid.contains(key)) return true;
    if (rule != Rule::OncePerCall || !c.meter || !c.meter->is_settled(key)) return false;
    if (c.ledger) {
        Ledger::Paid& p = c.ledger->paid[key];
        p.rule = rule;
        p.relied = true;
    }
    return true;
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
// not fit what the call has left: the caller builds the thing instead, so
// that a page gets what a build would give it, refusal and all, whether the
// thing was kept or not. (Workers drawing at once can still refuse a charge
// midway; a page so refused is run again when it is settled.) The draws for
// `noted`, when not paid, are noted and not drawn, as for a thing a page at
// work before this one draws for: it was made, and paid for, by another page
// at work.
inline bool replay(const Draws& draws, std::uint64_t noted = 0) {
    const Current& c = current();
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
    // 0: paid; 1: drawn here; 2: drawn by a page at work before this one
    // (see Paying), noted only.
    std::vector<char>& unpaid = buffer.v;
    unpaid.assign(draws.size(), 0);
    Totals due{};
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const Draw& d = draws[i];
        if (d.key == 0) unpaid[i] = 1;
        else if (i > 0 && draws[i - 1].key == d.key) unpaid[i] = unpaid[i - 1];
        else if (is_paid(d.key, d.rule)) unpaid[i] = 0;
        else if (d.key == noted && c.ledger) unpaid[i] = 2;
        else
            unpaid[i] =
                d.rule == Rule::OncePerCall && c.meter && c.ledger && c.meter->paid_ahead(d.key, *c.ledger) ? 2 : 1;
        if (unpaid[i] == 1) due[static_cast<std::size_t>(d.budget)] += d.units;
    }
    if (c.meter)
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (due[i] > c.meter->left(static_cast<Budget>(i), c.ledger)) return false;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const Draw& d = draws[i];
        if (unpaid[i]) {
            if (unpaid[i] == 1 && d.units > 0 && c.meter && !c.meter->take(d.budget, d.units, d.key)) {
                detail::spoil_open_builds();
                return false;
            }
            if (Ledger::Paid* p = detail::paid_entry(d.key, d.rule)) {
                p->units[static_cast<std::size_t>(d.budget)] += d.units;
                p->ahead = unpaid[i] == 2;
            }
        }
    }
    // What it found paid by a page settled before this one is noted, in
    // case the call lets it go before this page settles.
    detail::note_relied(draws);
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
// because nothing held it): it may be built whole, whatever the call has left.
inline bool building_paid() {
    const Recording* r = current().record;
    return r && r->free();
}

// What the running call has left of `b`; unbounded when there is none.
inline std::uint64_t left(Budget b) {
    const Current& c = current();
    return c.meter ? c.meter->left(b, c.ledger) : UINT64_MAX;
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

// A bound of the page (not the call) cut its work: reported with the page.
// What the builds open made may lack what the bound cut: none is kept.
inline void note_cut(std::string_view what) {
    const Current& c = current();
    if (c.ledger) c.ledger->note_cut(what);
    detail::spoil_open_builds();
}
// A failure that the open builds' context caused rather than the file (a
// reference cycle through an outer fetch, a bound of the call or of a scan):
// what they made is used, never kept.
inline void spoil() { detail::spoil_open_builds(); }

}  // namespace tessera::meter
