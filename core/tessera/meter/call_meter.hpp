// The meter of one call: its counters, what it settled and holds, the
// bookkeeping of settling its pages, and its pages at work, each a class of
// its own, composed here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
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
    CallMeter() = default;
    // The meter of the same call, whose pools are `allowances`, with `spent`
    // already drawn: the exact remainder a page settled after those pages
    // starts from.
    CallMeter(const Totals& allowances, const Totals& spent) : counters_(allowances, spent) {}
    CallMeter(const CallMeter&) = delete;
    CallMeter& operator=(const CallMeter&) = delete;

    // ---- the counters (see Counters)

    // Takes `n` units of `b`; false (leaving nothing) once they are not
    // there. Recorded in the running page's ledger when it draws on this
    // meter; items it holds count toward the bound of the pages at work.
    // ReadBytes, drawn for thing `key`, grows the pools at once on a meter
    // that credits reads so (see credit_reads_at_once), once per thing: as
    // if at once, since what was read is credited before any draw that the
    // pools would not hold without it.
    [[gnu::always_inline]] bool take(Budget b, std::uint64_t n, std::uint64_t key = 0) {
        Current& c = current();
        if (c.poll.check && --c.poll.countdown == 0) detail::poll_work_when_due(c);
        Ledger* ledger = c.meter == this ? c.ledger : nullptr;
        if (b == Budget::Items && ledger) at_work_.hold(n, *ledger);
        if (b == Budget::ReadBytes) {
            if (reads_at_once_ && key != 0 && first_credit(key)) unread_ += n;
        } else if (unread_ != 0 && left_now(b, ledger) < n) {
            credit(std::exchange(unread_, 0));
        }
        return counters_.take(b, n, ledger);
    }
    // What is left of the pool of `b`, and beside it what the page of
    // `ledger` (when given) has left of its own: with what was read and not
    // yet credited, which the work asking may count on.
    std::uint64_t left(Budget b, const Ledger* ledger = nullptr) {
        if (unread_ != 0) credit(std::exchange(unread_, 0));
        return left_now(b, ledger);
    }
    // The same, as credited so far.
    std::uint64_t left_now(Budget b, const Ledger* ledger = nullptr) const {
        const std::uint64_t pool = counters_.left(b);
        if (!ledger || halted()) return pool;
        const std::size_t i = static_cast<std::size_t>(b);
        const std::uint64_t own = ledger->own[i] > ledger->drawn[i] ? ledger->own[i] - ledger->drawn[i] : 0;
        return own > UINT64_MAX - pool ? UINT64_MAX : pool + own;
    }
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
    // The pools as they have grown (with what was read and not yet
    // credited: see take).
    std::uint64_t allowance_of(Budget b) const { return counters_.allowance_of(b, unread_); }
    Totals allowances() const {
        Totals t{};
        for (std::size_t i = 0; i < kBudgetCount; ++i) t[i] = allowance_of(static_cast<Budget>(i));
        return t;
    }
    // What each page of the call may draw of its own (a page's Ledger::own).
    const Totals& per_page() const { return counters_.per_page(); }

    // ---- what the call settled and holds (see Holdings)

    bool is_settled(std::uint64_t key) const { return holdings_.is_settled(key); }
    std::optional<Kept> held(std::uint64_t key) const { return holdings_.held(key); }
    // What a page at work made, or the call let go, while a page still
    // holds it (see Holdings::alive).
    std::optional<Kept> alive(std::uint64_t key) const { return holdings_.alive(key); }
    // A page at work made `key`, not paid for yet: the pages beside take it
    // while anything holds it (see Holdings::note_made). Work on one thread
    // that settles no pages has no page beside it.
    void note_made(std::uint64_t key, const Kept& kept) {
        if (!reads_at_once_) holdings_.note_made(key, kept);
    }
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
    // Whether `page`, drawing `draws` in all, fits what the pages settled
    // before it left of the pools, `used` being what they drew on them.
    bool fits(const Totals& used, const Totals& draws, const Ledger& page) const {
        return fits(used, page.pooled(draws));
    }
    // The same for draws on the pools alone.
    bool fits(const Totals& used, const Totals& pooled) const { return Settling::fits(allowances(), used, pooled); }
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
    // `used` gathers what the settled pages drew on the pools; what the page
    // read that no page settled before it read grows them for the pages
    // after it.
    void settle(Totals& used, const Totals& draws, Ledger& page, bool last = false, const Totals* drawn = nullptr) {
        const Totals pooled = page.pooled(draws);
        for (std::size_t i = 0; i < kBudgetCount; ++i) used[i] += pooled[i];
        std::uint64_t read = 0;
        if (!last)
            for (const auto& [key, paid] : page.paid) {
                const std::uint64_t bytes = paid.units[static_cast<std::size_t>(Budget::ReadBytes)];
                if (bytes > 0 && first_credit(key)) read += bytes;
            }
        // What it paid for is settled before the page counts as settled: a
        // page that begins once it counts may run alone (see
        // PagesAtWork::begin), and must find paid what this one paid for.
        if (page.beside)
            for (const auto& [key, paid] : page.paid)
                if (paid.rule == Rule::OncePerCall && !paid.relied && !paid.ahead) paying_.settled(key, page.position);
        if (last) page.held.clear();
        else settling_.settle(page);
        at_work_.settled(pooled, page.pooled(drawn ? *drawn : page.drawn), read, counters_);
        read_bytes_.fetch_add(read, std::memory_order_relaxed);
    }
    // The stored bytes that grew the pools: what the pages settled so far
    // (or the work so far, on a meter that credits reads at once) read,
    // each thing once.
    std::uint64_t read_bytes() const { return read_bytes_.load(std::memory_order_relaxed) + unread_; }

    // ---- the pages at work (see PagesAtWork)

    // A page's run on this meter, told by the caller that runs pages.
    std::uint64_t begin_page(Ledger& page, std::size_t ahead) { return at_work_.begin(page, ahead, counters_); }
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
    // Makes this a meter of work on one thread that settles no pages (a
    // document's own work, a call of one page): what its work reads grows
    // its pools as it is read, once per thing, for the work after it. Set
    // before the meter is used.
    void credit_reads_at_once() { reads_at_once_ = true; }

private:
    Counters counters_;
    Holdings holdings_;
    Settling settling_{holdings_};
    PagesAtWork at_work_;
    Paying paying_;
    bool one_pass_ = false;       // see set_one_pass
    bool reads_at_once_ = false;  // see credit_reads_at_once
    // The things whose reads grew the pools (by the settling thread, or the
    // one thread of a meter that credits reads at once).
    // A bit a thing, by 64 keys a word: the things read are objects, whose
    // numbers lie close together.
    std::unordered_map<std::uint64_t, std::uint64_t> credited_;
    std::atomic<std::uint64_t> read_bytes_{0};
    // What was read and not yet credited, on a meter that credits reads at
    // once (one thread draws on it): credited before a draw that needs it.
    std::uint64_t unread_ = 0;

    // Whether thing `key` grows the pools now: the first time it is asked.
    bool first_credit(std::uint64_t key) {
        std::uint64_t& word = credited_[key >> 6];
        const std::uint64_t bit = std::uint64_t{1} << (key & 63);
        if (word & bit) return false;
        word |= bit;
        return true;
    }
    void credit(std::uint64_t bytes) {
        counters_.credit(bytes);
        read_bytes_.fetch_add(bytes, std::memory_order_relaxed);
    }
};

}  // namespace tessera::meter
