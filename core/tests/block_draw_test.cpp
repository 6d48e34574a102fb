// meter::BlockDraw: units drawn in blocks, given back exactly.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tessera/meter/block_draw.hpp"
#include "tessera/meter/charge.hpp"

namespace {

using namespace tessera::meter;

constexpr Budget kItems = Budget::Items;
constexpr std::size_t kI = static_cast<std::size_t>(kItems);

// A meter of a call that has `left` items left.
Totals spent_leaving(std::uint64_t left) {
    Totals spent{};
    spent[kI] = CallMeter().allowance_of(kItems) - left;
    return spent;
}

TEST(BlockDraw, LedgerHoldsExactlyWhatWasTakenAndARefusalTakesTheRest) {
    struct Case {
        std::uint64_t left;
        std::vector<std::uint64_t> takes;
        std::uint64_t taken;  // what the takes got, none after the first refusal
        bool refused;
        std::uint64_t drawn;  // what the ledger holds once finished
        std::uint64_t after;  // left on the meter
        std::uint64_t limit = UINT64_MAX;
    };
    const Case cases[] = {
        {10'000, {1, 1, 1}, 3, false, 3, 9'997},
        {10'000, {}, 0, false, 0, 10'000},
        {10'000, {5000, 3000, 2000}, 10'000, false, 10'000, 0},     // blocks never take more than is left
        {3, {1, 1, 1}, 3, false, 3, 0},                              // exactly as many as left
        {3, {1, 1, 1, 1}, 3, true, 3, 0},                            // one more is refused
        {10'000, {1, 20'000, 1}, 1, true, 10'000, 0},                // a refused page keeps the rest
        {100'000, {3000, 2000, 700}, 5'700, false, 5'700, 94'300},  // takes past a block draw more
        {10'000, {3, 3, 1}, 3, false, 3, 9'997, 5},                  // past the limit: no refusal
        {10'000, {1000, 100}, 1'100, false, 1'100, 8'900, 1'100},    // blocks stop at the limit
    };
    for (const Case& c : cases) {
        CallMeter call(base_allowances(), spent_leaving(c.left));
        Ledger ledger;
        {
            const Scope scope(&call, &ledger);
            BlockDraw draw(kItems, 1024, c.limit);
            bool ok = true;
            for (std::uint64_t n : c.takes) ok = draw.take(n) && ok;  // none after a refusal
            EXPECT_EQ(draw.taken(), c.taken);
            EXPECT_EQ(draw.refused(), c.refused);
            EXPECT_EQ(!ok, draw.ended());
            EXPECT_EQ(
                !ok, c.taken < [&] {
                    std::uint64_t all = 0;
                    for (std::uint64_t n : c.takes) all += n;
                    return all;
                }());
            draw.finish();
        }
        EXPECT_EQ(ledger.drawn[kI], c.drawn) << c.left;
        EXPECT_EQ(ledger.refused, c.refused);
        EXPECT_EQ(call.left(kItems), c.after) << c.left;
    }
}

TEST(BlockDraw, WhatIsLeftGoesBackOnlyToThePageThatDrewIt) {
    CallMeter call(base_allowances(), spent_leaving(10'000));
    Ledger ledger;
    BlockDraw draw(kItems, 1024);
    {
        const Scope scope(&call, &ledger);
        ASSERT_TRUE(draw.take(1));
        EXPECT_EQ(ledger.drawn[kI], 1024u);
    }
    // The page's scope has ended: nothing is given back to it.
    draw.finish();
    EXPECT_EQ(ledger.drawn[kI], 1024u);
    EXPECT_EQ(call.left(kItems), 10'000u - 1024u);

    // Dropped in its page's scope, a draw gives back what it holds.
    Ledger second;
    {
        const Scope scope(&call, &second);
        BlockDraw other(kItems, 1024);
        ASSERT_TRUE(other.take(2));
    }
    EXPECT_EQ(second.drawn[kI], 2u);
    EXPECT_EQ(call.left(kItems), 10'000u - 1024u - 2u);
}

}  // namespace
