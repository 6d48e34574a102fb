// Units of one budget drawn in blocks, for work counted a unit at a time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>

#include "tessera/meter/charge.hpp"

namespace tessera::meter {

// Draws units of one budget for work counted a unit at a time (items
// recorded, steps of the layout analysis). Units are drawn in blocks, so
// that workers do not contend over the meter at every unit, and no block is
// larger than what the call has left, so that a draw is refused only when
// the units themselves are not there. finish() gives back what is left of
// the last block: the page's ledger then holds exactly the units taken.
// A limit of the page's own may cap the units taken in all; a take past it
// fails without a refusal. Once a take fails, every later one fails too.
// Not for work under a Recording (what it gives back is not recorded).
class BlockDraw {
public:
    BlockDraw(Budget b, std::uint64_t block, std::uint64_t limit = UINT64_MAX)
        : budget_(b), block_(block), limit_(limit) {}
    BlockDraw(BlockDraw&& other) noexcept
        : budget_(other.budget_),
          block_(other.block_),
          limit_(other.limit_),
          held_(std::exchange(other.held_, 0)),
          stashed_(std::exchange(other.stashed_, 0)),
          reserved_(other.reserved_),
          ended_(other.ended_),
          refused_(other.refused_),
          meter_(std::exchange(other.meter_, nullptr)),
          ledger_(std::exchange(other.ledger_, nullptr)) {}
    BlockDraw& operator=(BlockDraw&&) = delete;
    ~BlockDraw() { finish(); }

    // Takes `n` units; false, taking none, once they are not there.
    bool take(std::uint64_t n) {
        if (n <= held_) {
            held_ -= n;
            return true;
        }
        return draw(n);
    }
    std::uint64_t taken() const { return reserved_ - held_; }
    // Whether a take failed: the call refused it, or it was past the limit.
    bool ended() const { return ended_; }
    bool refused() const { return refused_; }
    // A new limit (a page's bound grows with what it stores).
    void set_limit(std::uint64_t limit) { limit_ = limit; }
    // The most units a take may still get.
    std::uint64_t available() const {
        if (ended_) return 0;
        const std::uint64_t rest = left(budget_);
        const std::uint64_t call = rest > UINT64_MAX - held_ ? UINT64_MAX : held_ + rest;
        const std::uint64_t taken = reserved_ - held_;
        return std::min(call, limit_ > taken ? limit_ - taken : 0);
    }
    // Gives back what is left of the last block, to the page that drew it
    // when it is still the running one; after a refusal the page keeps
    // what it drew, as every refused page does.
    void finish() {
        const std::uint64_t back = held_ + stashed_;
        const Current& c = current();
        if (back > 0 && !refused_ && meter_ && c.meter == meter_ && c.ledger == ledger_)
            meter_->put_back(budget_, back, ledger_);
        held_ = stashed_ = 0;
        meter_ = nullptr;
        ledger_ = nullptr;
    }
    // finish(), and a count from nothing (the next page).
    void restart() {
        finish();
        reserved_ = 0;
        ended_ = refused_ = false;
    }

private:
    [[gnu::noinline]] bool draw(std::uint64_t n) {
        if (ended_) return false;
        const std::uint64_t taken = reserved_ - held_;
        const std::uint64_t within = limit_ > taken ? limit_ - taken : 0;
        if (n > within) return end();
        const std::uint64_t block = std::max(n - held_, std::min({block_, left(budget_), within - held_}));
        const Current& c = current();
        if (!charge(budget_, block)) {
            refused_ = true;
            return end();
        }
        meter_ = c.meter;
        ledger_ = c.meter ? c.ledger : nullptr;
        held_ = held_ + block - n;
        reserved_ += block;
        return true;
    }
    bool end() {
        ended_ = true;
        reserved_ -= held_;
        stashed_ += std::exchange(held_, 0);
        return false;
    }

    Budget budget_;
    std::uint64_t block_;
    std::uint64_t limit_;
    std::uint64_t held_ = 0;      // drawn, and free to take
    std::uint64_t stashed_ = 0;   // drawn and untaken when the takes ended
    std::uint64_t reserved_ = 0;  // taken since the count started, and held
    bool ended_ = false;
    bool refused_ = false;
    CallMeter* meter_ = nullptr;  // where the units held came from
    Ledger* ledger_ = nullptr;
};

}  // namespace tessera::meter
