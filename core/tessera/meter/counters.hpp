// The counters of a call: what each budget allows it, and what it has left.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "tessera/meter/budget.hpp"
#include "tessera/meter/ledger.hpp"

namespace tessera::meter {

// Each budget's pool for the call, and what is left of it; and what each
// page may draw of its own before it draws on the pool (a ledger's `own`,
// which the runner of the pages sets from per_page()). Workers draw at
// once, so what is left is atomic; a draw that does not fit takes what was
// left, so that the pages settled after it find nothing either. The pools
// grow with what the call's pages read (see credit).
class Counters {
public:
    Counters() {
        const limits::CallAllowance* seam = detail::allowances_for_tests().load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            std::uint64_t base = UINT64_MAX;  // ReadBytes is never refused
            if (i < kMeteredCount) {
                const limits::CallAllowance a = seam ? seam[i] : limits::kCallAllowances[i];
                base = a.base;
                per_page_[i] = a.per_page;
                rate_[i] = a.per_read_byte;
            }
            allowance_[i].store(base, std::memory_order_relaxed);
            left_[i].store(base, std::memory_order_relaxed);
        }
    }
    // The pools `allowances` (those of the same call, grown as its pages
    // read), with `spent` already drawn: the exact remainder a page settled
    // after those pages starts from.
    Counters(const Totals& allowances, const Totals& spent) : Counters() {
        for (std::size_t i = 0; i < kMeteredCount; ++i) allowance_[i].store(allowances[i], std::memory_order_relaxed);
        start_after(spent);
    }
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;

    // Takes `n` units of `b`, recorded in `ledger` when given (from what the
    // page has of its own first, then from the pool); false (leaving
    // nothing) once they are not there. ReadBytes is recorded only.
    bool take(Budget b, std::uint64_t n, Ledger* ledger) {
        const std::size_t i = static_cast<std::size_t>(b);
        if (i >= kMeteredCount) {
            if (ledger) ledger->drawn[i] += n;
            return true;
        }
        std::uint64_t own = 0;  // what the page had of its own for it
        if (ledger && !drained_.load(std::memory_order_relaxed)) {
            own = ledger->own[i] > ledger->drawn[i] ? ledger->own[i] - ledger->drawn[i] : 0;
            if (n <= own) {
                ledger->drawn[i] += n;
                return true;
            }
        }
        const std::uint64_t need = n - own;
        std::uint64_t cur = left_[i].load(std::memory_order_relaxed);
        for (;;) {
            if (cur < need) {
                // Refused: the page takes what was left, so that the pages
                // settled after it find nothing either.
                if (!left_[i].compare_exchange_weak(cur, 0, std::memory_order_relaxed)) continue;
                if (ledger) {
                    ledger->drawn[i] += own + cur;
                    ledger->refuse(b);
                }
                return false;
            }
            if (left_[i].compare_exchange_weak(cur, cur - need, std::memory_order_relaxed)) break;
        }
        if (ledger) ledger->drawn[i] += n;
        return true;
    }
    std::uint64_t left(Budget b) const { return left_[static_cast<std::size_t>(b)].load(std::memory_order_relaxed); }
    // Gives back `n` units of `b`, drawn by the page of `ledger` when given
    // (to the pool, what of them the pool gave).
    void put_back(Budget b, std::uint64_t n, Ledger* ledger) {
        const std::size_t i = static_cast<std::size_t>(b);
        std::uint64_t pooled = n;
        if (ledger) {
            const std::uint64_t before = over(ledger->drawn[i], ledger->own[i]);
            ledger->drawn[i] -= n;
            pooled = before - over(ledger->drawn[i], ledger->own[i]);
        }
        if (i < kMeteredCount) left_[i].fetch_add(pooled, std::memory_order_relaxed);
    }
    // Gives back what the page of `ledger` drew since it held `before`, but
    // for the things it paid for meanwhile, which stay paid; to the call
    // unless it was `halted` (then the page's ledger alone forgets it).
    void give_back(Ledger& ledger, const Ledger& before, bool halted) {
        Totals back{};
        for (std::size_t i = 0; i < kBudgetCount; ++i) back[i] = ledger.drawn[i] - before.drawn[i];
        for (const auto& [key, paid] : ledger.paid) {
            if (paid.ahead || paid.relied) continue;  // noted, not drawn
            const auto it = before.paid.find(key);
            for (std::size_t i = 0; i < kBudgetCount; ++i)
                back[i] -= std::min(back[i], paid.units[i] - (it == before.paid.end() ? 0 : it->second.units[i]));
        }
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            const std::uint64_t pooled = over(ledger.drawn[i], ledger.own[i]);
            ledger.drawn[i] -= back[i];
            if (!halted && i < kMeteredCount)
                left_[i].fetch_add(pooled - over(ledger.drawn[i], ledger.own[i]), std::memory_order_relaxed);
        }
    }
    // Draws of `drawn` give way to `draws` (both what fell on the pool):
    // what is left grows by the difference, or shrinks by it; what it
    // cannot shrink by (nothing is left) is owed, and paid from what comes
    // back later. By the one thread that settles pages, under its lock (see
    // PagesAtWork::settled).
    void replace(const Totals& drawn, const Totals& draws) {
        for (std::size_t i = 0; i < kMeteredCount; ++i) {
            if (drawn[i] >= draws[i]) {
                give(i, drawn[i] - draws[i]);
                continue;
            }
            const std::uint64_t more = draws[i] - drawn[i];
            std::uint64_t cur = left_[i].load(std::memory_order_relaxed);
            while (!left_[i].compare_exchange_weak(cur, cur - std::min(cur, more), std::memory_order_relaxed)) {}
            if (more > cur) owed_[i] += more - cur;
        }
    }
    // A page settled having read `bytes` stored bytes that no page settled
    // before it read: each pool grows by its rate over them, for the pages
    // after it. By the one thread that settles pages, under its lock, or on
    // a meter that one thread alone draws on.
    void credit(std::uint64_t bytes) {
        if (bytes == 0) return;
        for (std::size_t i = 0; i < kMeteredCount; ++i) {
            const std::uint64_t more = limits::per_bytes(rate_[i], bytes);
            const std::uint64_t was = allowance_[i].load(std::memory_order_relaxed);
            const std::uint64_t grown = more > UINT64_MAX - was ? UINT64_MAX : was + more;
            allowance_[i].store(grown, std::memory_order_relaxed);
            give(i, grown - was);
        }
    }
    // The pool of `b`, and what it would be once `more` bytes read were
    // credited.
    std::uint64_t allowance_of(Budget b, std::uint64_t more = 0) const {
        const std::size_t i = static_cast<std::size_t>(b);
        const std::uint64_t a = allowance_[i].load(std::memory_order_relaxed);
        if (more == 0) return a;
        const std::uint64_t grown = limits::per_bytes(rate_[i], more);
        return grown > UINT64_MAX - a ? UINT64_MAX : a + grown;
    }
    // What each page may draw of its own.
    const Totals& per_page() const { return per_page_; }
    // What is left is exactly what the allowances leave after `spent`.
    void start_after(const Totals& spent) {
        for (std::size_t i = 0; i < kMeteredCount; ++i) {
            const std::uint64_t a = allowance_[i].load(std::memory_order_relaxed);
            left_[i].store(a - std::min(spent[i], a), std::memory_order_relaxed);
        }
        owed_ = {};
    }
    // Nothing is left of any budget, and no page has anything of its own.
    void drain() {
        drained_.store(true, std::memory_order_relaxed);
        for (std::size_t i = 0; i < kMeteredCount; ++i) left_[i].store(0, std::memory_order_relaxed);
    }

private:
    static std::uint64_t over(std::uint64_t drawn, std::uint64_t own) { return drawn > own ? drawn - own : 0; }
    // `n` units come back to budget `i`'s pool: what is owed first.
    void give(std::size_t i, std::uint64_t n) {
        const std::uint64_t paid = std::min(owed_[i], n);
        owed_[i] -= paid;
        if (n > paid) left_[i].fetch_add(n - paid, std::memory_order_relaxed);
    }

    Totals per_page_{};
    Totals rate_{};
    std::array<std::atomic<std::uint64_t>, kBudgetCount> allowance_{};
    std::array<std::atomic<std::uint64_t>, kBudgetCount> left_{};
    Totals owed_{};  // see replace
    std::atomic<bool> drained_{false};
};

}  // namespace tessera::meter
