// The meter of one call: its counters, what it settled and holds, the
// bookkeeping of settling its pages, and its pages at work, each a class of
// its own, composed here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "tessera/meter/budget.hpp"
#include "tessera/meter/counters.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/meter/holdings.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/meter/pages_at_work.hpp"
#include "tessera/meter/paying.hpp"
#include "tessera/meter/settling.hpp"

namespace tessera::meter {

class CallMeter {
public:
    explicit CallMeter(std::uint64_t file_bytes) : counters_(file_bytes) {}
    // The meter of the same call with `spent` already drawn: the exact
    // remainder a page settled after those pages starts from.
    CallMeter(std::uint64_t file_bytes, const Totals& spent) : counters_(file_bytes, spent) {}
    CallMeter(const CallMeter&) = delete;
    CallMeter& operator=(const CallMeter&) = delete;

    // ---- the counters (see Counters)

    // Takes `n` units of `b`; false (leaving nothing) once they are not
    // there. Recorded in the running page's ledger when it draws on this
    // meter; items it holds count toward the bound of the pages at work.
    [[gnu::always_inline]] bool take(Budget b, std::uint64_t n) {
        Current& c = current();
        if (c.poll.check && --c.poll.countdown == 0) detail::poll_work_when_due(c);
        Ledger* ledger = c.meter == this ? c.ledger : nullptr;
        if (b == Budget::Items && ledger) at_work_.hold(n, *ledger);
        return counters_.take(b, n, ledger);
    }
    std::uint64_t left(Budget b) const { return counters_.left(b); }
    // Gives back `n` units of `b` drawn and not used (the rest of a block;
    // see BlockDraw), by the page of `ledger` when given.
    void put_back(Budget b, std::uint64_t n, Ledger* ledger) {
        counters_.put_back(b, n, ledger);
        if (b == Budget::Items && ledger) at_work_.put_back(n, *ledger);
    }
    // Gives back what the page of `ledger` drew since it held `before`
    // (work that it is about to do again, and pay for then), but for the
    // things it paid for meanwhile, which stay paid.
    void give_back(Ledger& ledger, const Ledger& before) { counters_.give_back(ledger, before, at_work_.halted()); }
    std::uint64_t allowance_of(Budget b) const { return counters_.allowance_of(b); }

    // ---- what the call settled and holds (see Holdings)

    bool is_settled(std::uint64_t key) const { return holdings_.is_settled(key); }
    std::optional<Kept> held(std::uint64_t key) const { return holdings_.held(key); }
    // A page at work made `key` again after the call let it go: the call
    // holds it for the pages beside (see Holdings::hold_remade).
    void hold_remade(std::uint64_t key, const Kept& kept) { holdings_.hold_remade(key, kept); }
    // Whether the call may hold things bound to it that are paid for once
    // per page (see Kept::bound); the others are looked up only when paid
    // for once per call.
    bool may_hold_bound() const { return holdings_.may_hold_bound(); }
    // Whether a page settled so far was refused a thing it remembers.
    bool remembers_refusals() const { return holdings_.remembers_refusals(); }
    // The keys settled and the things held on `from` count here too, for
    // the meter of a second run. They are read through `from`, which
    // outlives this meter, not copied.
    void inherit_settled(const CallMeter& from) { holdings_.inherit(from.holdings_); }

    // Whether a page at work before the one of `page` in page order draws
    // for thing `key`, not yet paid for: `page` then draws nothing for it
    // (see Paying). Only a page that began beside others asks.
    bool paid_ahead(std::uint64_t key, const Ledger& page) {
        return page.beside && paying_.ahead(key, page.position, at_work_.settled_count());
    }

    // ---- settling, by the one thread that hands pages out in page order
    // (see Settling)

    Totals exact_draws(const Ledger& page) const { return settling_.exact_draws(page); }
    bool fits(const Totals& used, const Totals& draws) const {
        return Settling::fits(counters_.allowances(), used, draws);
    }
    // The page is settled: its draws count, and what it paid for once per
    // call is paid for the pages after it (on this meter, and on the meter
    // of any second run that inherits from it), and held by the call,
    // within its bound, until the call lets it go. This happens here, in
    // page order, so every page finds paid what it would find on one
    // worker.
    // What the page drew here (`drawn`, its ledger's unless it ran again on
    // a meter of its own) gives way to `draws` in what the call has left:
    // what it drew beside other pages and would not have drawn on one worker
    // (a thing an earlier page paid for meanwhile, what a refused draw took)
    // goes back, so that what is left is the allowances less the draws
    // settled and those of the pages at work, and refuses no later page.
    // With `last`, no page settles after this one: what it paid for is of no
    // use to any, and is neither settled nor held.
    void settle(Totals& used, const Totals& draws, Ledger& page, bool last = false, const Totals* drawn = nullptr) {
        for (std::size_t i = 0; i < kBudgetCount; ++i) used[i] += draws[i];
        // What it paid for is settled before the page counts as settled: a
        // page that begins once it counts may run alone (see
        // PagesAtWork::begin), and must find paid what this one paid for.
        if (page.beside)
            for (const auto& [key, paid] : page.paid)
                if (paid.rule == Rule::OncePerCall && !paid.relied && !paid.ahead) paying_.settled(key, page.position);
        if (last) page.held.clear();
        else settling_.settle(page);
        at_work_.settled(draws, drawn ? *drawn : page.drawn, counters_);
    }

    // ---- the pages at work (see PagesAtWork)

    // A page's run on this meter, told by the caller that runs pages. The
    // consumer of a stream runs its own pages without waiting (`may_wait`
    // false): its thread answers the caller.
    std::uint64_t begin_page(Ledger& page, std::size_t ahead, bool may_wait = true) {
        return at_work_.begin(page, ahead, may_wait, counters_);
    }
    void end_page(Ledger& page, std::uint64_t begun, bool keep_items = false) { at_work_.end(page, begun, keep_items); }
    void set_before_items_wait(std::function<void()> hook) { at_work_.set_before_items_wait(std::move(hook)); }
    void release_items(Ledger& page) { at_work_.release(page); }
    // Ends the call's work (the call was stopped): every later draw is
    // refused, so the pages at work end at their next draw.
    void halt() { at_work_.halt(counters_); }
    bool halted() const { return at_work_.halted(); }

    // Makes this a meter of one pass (the page-index walk, on one thread),
    // which asks for most things once: holding each for later and
    // remembering it paid would keep the whole document in memory for no
    // use. What it obtains outside any build is used where it is obtained,
    // neither held nor remembered paid, so that asking for it again draws
    // again; what is obtained inside such a build (an object stream that
    // many objects share) is held and paid once, as on any meter. Set before
    // the meter is used.
    void set_one_pass() { one_pass_ = true; }
    bool one_pass() const { return one_pass_; }

private:
    Counters counters_;
    Holdings holdings_;
    Settling settling_{holdings_};
    PagesAtWork at_work_;
    Paying paying_;
    bool one_pass_ = false;  // see set_one_pass
};

}  // namespace tessera::meter
