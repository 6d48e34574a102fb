// Settling a call's pages in page order: what each drew as it would on one
// worker, and what the call holds of what it paid for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "tessera/meter/budget.hpp"
#include "tessera/meter/held_order.hpp"
#include "tessera/meter/holdings.hpp"
#include "tessera/meter/kinds.hpp"
#include "tessera/meter/ledger.hpp"

namespace tessera::meter {

// The bookkeeping of settling, by the one thread that hands pages out in
// page order, over the call's holdings.
class Settling {
public:
    explicit Settling(Holdings& holdings) : holdings_(holdings) {}
    Settling(const Settling&) = delete;
    Settling& operator=(const Settling&) = delete;

    // What `page` drew that it would have drawn on one worker: its draws
    // less what it drew for things paid for once per call that an earlier
    // page settled already, and with what it left to a page before it at
    // work (see Paying) that did not pay for the thing after all, or took as
    // paid by a page settled before it that the call has let go since (on
    // one worker it would have begun after that, and paid for it again).
    Totals exact_draws(const Ledger& page) const {
        Totals d = page.drawn;
        for (const auto& [key, paid] : page.paid) {
            if (paid.rule != Rule::OncePerCall) continue;
            const bool settled = holdings_.settled_now(key);
            if (paid.ahead || paid.relied) {
                if (!settled)
                    for (std::size_t i = 0; i < kBudgetCount; ++i) d[i] += paid.units[i];
            } else if (settled) {
                for (std::size_t i = 0; i < kBudgetCount; ++i) d[i] -= std::min(d[i], paid.units[i]);
            }
        }
        return d;
    }
    // Whether a page drawing `draws` after pages that drew `used` in all
    // (and refused nothing) would have been refused nothing on one worker,
    // under `allowance`.
    static bool fits(const Totals& allowance, const Totals& used, const Totals& draws) {
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (used[i] > allowance[i] || draws[i] > allowance[i] - used[i]) return false;
        return true;
    }
    // The things `page` paid for once per call whole are paid for the pages
    // settled after it, and held by the call (the page kept them for this;
    // see Ledger::end_holding); with the things bound to the call that it
    // holds. What the call holds is bounded in bytes (see HeldOrder), each
    // thing weighed by the memory held for it, or by what building it drew
    // for itself when it holds nothing; past the bound the things no settled
    // page has used for longest are let go, and are paid for no more: the
    // next page that needs one pays for it again, whether it makes it again
    // or finds it kept, as the first page did, so that every make is drawn
    // on the call's allowances. This happens here alone, in page order, from
    // the settled pages' ledgers: what is paid when a page settles is what
    // it would be on one worker, and a page that took a thing as paid and
    // finds it let go when it settles counts what it noted (see
    // exact_draws), so that it need not run again.
    void settle(Ledger& page) {
        // In the order of their keys: the page's own order of use may differ
        // from one run to another, and the order of use decides what is let
        // go first.
        std::vector<std::pair<std::uint64_t, const Ledger::Paid*>> things;
        for (const auto& [key, paid] : page.paid)
            if (paid.rule == Rule::OncePerCall && (paid.whole || paid.relied)) things.emplace_back(key, &paid);
        std::sort(things.begin(), things.end());
        std::vector<Kept> gone;  // let go outside the locks: a last holder may free much
        std::lock_guard lock(keep_.mutex);
        for (const auto& [key, p] : things) {
            const Ledger::Paid& paid = *p;
            // A refusal is remembered for the rest of the call, whatever the
            // call lets go: what it refused is refused the same way again.
            if (is_refusal_key(key)) {
                holdings_.settle_key(key);
                holdings_.note_refusal();
                continue;
            }
            const auto h = page.held.find(key);
            Kept* value = h != page.held.end() ? &h->second : nullptr;
            // Weighed by the memory of what the page holds of it, or by what
            // it drew for it when it holds nothing (a thing inside another
            // that it found kept: paid for, and held by that one's keeper).
            std::uint64_t weight = kHeldEntryBytes;
            if (value) {
                weight += weight_of(*value);
            } else {
                for (const std::uint64_t u : paid.units) weight += u;
            }
            if (keep_.use(key, true)) {
                // Used again by a later page: among the things used again, the
                // last to be let go; weighed by what the call now holds of it.
                if (value && holdings_.hold_settled(key, std::move(*value))) keep_.reweigh(key, weight);
                continue;
            }
            // Paid for here, first or again after the call let it go (then
            // among the things used again, see HeldOrder::add).
            keep_.add(key, weight, false);
            holdings_.settle_key(key, value);
        }
        // The things bound to the call that the page paid for once (by their
        // rule) are held for the pages after it, which pay for them as if
        // they were kept, and are let go with the rest.
        std::vector<std::uint64_t> bound;
        for (const auto& [key, kept] : page.held) {
            const auto it = page.paid.find(key);
            if (kept.bound && (it == page.paid.end() || it->second.rule != Rule::OncePerCall)) bound.push_back(key);
        }
        std::sort(bound.begin(), bound.end());
        for (const std::uint64_t key : bound) {
            Kept& kept = page.held.at(key);
            if (!keep_.use(key, true)) keep_.add(key, kHeldEntryBytes + weight_of(kept), false);
            holdings_.hold_settled(key, std::move(kept));
            holdings_.note_bound();
        }
        page.held.clear();
        std::vector<std::uint64_t> released;
        for (const bool again : {false, true})
            while (std::optional<std::uint64_t> key = keep_.over(again)) released.push_back(*key);
        holdings_.let_go(released, gone);
    }

private:
    // What holding a thing costs beside what building it drew.
    static constexpr std::uint64_t kHeldEntryBytes = 128;
    static std::uint64_t weight_of(const Kept& kept) {
        return kept.bytes + (kept.draws ? kept.draws->size() * sizeof(Draw) : 0);
    }

    Holdings& holdings_;
    // What the call holds, and what it let go (see HeldOrder); used by
    // settle, the one settling thread, under its lock.
    struct Keep : HeldOrder {
        std::mutex mutex;
    } keep_;
};

}  // namespace tessera::meter
