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

// Each budget's allowance for the call, and what is left of it. Workers
// draw at once, so what is left is atomic; a draw that does not fit takes
// what was left, so that the pages settled after it find nothing either.
class Counters {
public:
    explicit Counters(std::uint64_t file_bytes) {
        const limits::CallAllowance* seam = detail::allowances_for_tests().load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            allowance_[i] = seam ? seam[i].base : allowance(static_cast<Budget>(i), file_bytes);
            left_[i].store(allowance_[i], std::memory_order_relaxed);
        }
    }
    // With `spent` already drawn.
    Counters(std::uint64_t file_bytes, const Totals& spent) : Counters(file_bytes) { start_after(spent); }
    Counters(const Counters&) = delete;
    Counters& operator=(const Counters&) = delete;

    // Takes `n` units of `b`, recorded in `ledger` when given; false
    // (leaving nothing) once they are not there.
    bool take(Budget b, std::uint64_t n, Ledger* ledger) {
        const std::size_t i = static_cast<std::size_t>(b);
        std::uint64_t cur = left_[i].load(std::memory_order_relaxed);
        for (;;) {
            if (cur < n) {
                // Refused: the page takes what was left, so that the pages
                // settled after it find nothing either.
                if (!left_[i].compare_exchange_weak(cur, 0, std::memory_order_relaxed)) continue;
                if (ledger) {
                    ledger->drawn[i] += cur;
                    ledger->refused = true;
                    ledger->ended = ledger->ended || ends_page(b);
                    ledger->note_cut(budget_name(b));
                }
                return false;
            }
            if (left_[i].compare_exchange_weak(cur, cur - n, std::memory_order_relaxed)) break;
        }
        if (ledger) ledger->drawn[i] += n;
        return true;
    }
    std::uint64_t left(Budget b) const { return left_[static_cast<std::size_t>(b)].load(std::memory_order_relaxed); }
    // Gives back `n` units of `b`, drawn by the page of `ledger` when given.
    void put_back(Budget b, std::uint64_t n, Ledger* ledger) {
        const std::size_t i = static_cast<std::size_t>(b);
        left_[i].fetch_add(n, std::memory_order_relaxed);
        if (ledger) ledger->drawn[i] -= n;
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
            ledger.drawn[i] -= back[i];
            if (!halted) left_[i].fetch_add(back[i], std::memory_order_relaxed);
        }
    }
    // Draws of `drawn` give way to `draws`: what is left grows by the
    // difference, or shrinks by it; what it cannot shrink by (nothing is
    // left) is owed, and paid from what comes back later. By the one thread
    // that settles pages, under its lock (see PagesAtWork::settled).
    void replace(const Totals& drawn, const Totals& draws) {
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            if (drawn[i] >= draws[i]) {
                const std::uint64_t back = drawn[i] - draws[i];
                const std::uint64_t paid = std::min(owed_[i], back);
                owed_[i] -= paid;
                if (back > paid) left_[i].fetch_add(back - paid, std::memory_order_relaxed);
                continue;
            }
            const std::uint64_t more = draws[i] - drawn[i];
            std::uint64_t cur = left_[i].load(std::memory_order_relaxed);
            while (!left_[i].compare_exchange_weak(cur, cur - std::min(cur, more), std::memory_order_relaxed)) {}
            if (more > cur) owed_[i] += more - cur;
        }
    }
    std::uint64_t allowance_of(Budget b) const { return allowance_[static_cast<std::size_t>(b)]; }
    const Totals& allowances() const { return allowance_; }
    // What is left is exactly what the allowances leave after `spent`.
    void start_after(const Totals& spent) {
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            left_[i].store(allowance_[i] - std::min(spent[i], allowance_[i]), std::memory_order_relaxed);
        owed_ = {};
    }
    // Nothing is left of any budget.
    void drain() {
        for (std::atomic<std::uint64_t>& l : left_) l.store(0, std::memory_order_relaxed);
    }

private:
    Totals allowance_{};
    std::array<std::atomic<std::uint64_t>, kBudgetCount> left_{};
    Totals owed_{};  // see replace
};

}  // namespace tessera::meter
