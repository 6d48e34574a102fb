/*
 * Tests the total order on doubles from tessera::utils. total_less puts every NaN after +infinity
 * and treats NaNs of either sign as one value. total_equal counts -0.0 and 0.0 as equal, and
 * total_hash gives equal values one hash. TotalLess sorts input mixed with NaN, pairs compare by
 * their first members and then their second, and min2 and max2 skip a NaN operand.
 */
#include "tessera/utils/float_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "test_numbers.hpp"

using namespace tessera::utils;

namespace {

const double kInf = std::numeric_limits<double>::infinity();

TEST(FloatOrder, NumbersAscendNaNLastZerosEqual) {
    struct Case {
        double a, b;
        bool less, equal;
    };
    const Case cases[] = {
        {1.0, 2.0, true, false},   {2.0, 1.0, false, false},   {-0.0, 0.0, false, true},   {0.0, -0.0, false, true},
        {kInf, kNaN, true, false}, {kNaN, kInf, false, false}, {kNaN, -kNaN, false, true}, {-kInf, kInf, true, false},
        {kNaN, 1.0, false, false}, {1.0, kNaN, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(total_less(c.a, c.b), c.less) << c.a << " < " << c.b;
        EXPECT_EQ(total_equal(c.a, c.b), c.equal) << c.a << " == " << c.b;
        if (c.equal) {
            // A hash must agree with equality, so both zeros and both NaN signs must hash alike.
            EXPECT_EQ(total_hash(c.a), total_hash(c.b)) << c.a << " hash " << c.b;
        }
    }
}

TEST(FloatOrder, SortsMixedNaNWithoutBreakingTheNumbers) {
    // With the IEEE < as comparator this input is undefined behaviour for
    // std::sort; the total order sorts the numbers and puts NaN last.
    std::vector<double> v;
    for (int i = 0; i < 200; ++i) v.push_back(i % 7 == 0 ? kNaN : static_cast<double>((i * 37) % 101));
    std::stable_sort(v.begin(), v.end(), TotalLess{});
    const auto first_nan = std::find_if(v.begin(), v.end(), [](double x) { return std::isnan(x); });
    EXPECT_TRUE(std::is_sorted(v.begin(), first_nan));
    EXPECT_TRUE(std::all_of(first_nan, v.end(), [](double x) { return std::isnan(x); }));
    // i % 7 == 0 holds for 0, 7, …, 196 in [0, 200), which gives 196 / 7 + 1 = 29 NaNs.
    EXPECT_EQ(v.end() - first_nan, 29);
}

TEST(FloatOrder, PairsCompareFirstMembersFirst) {
    EXPECT_TRUE(total_less_pair(1, 9, 2, 0));
    EXPECT_TRUE(total_less_pair(1, 0, 1, 9));
    EXPECT_FALSE(total_less_pair(1, 9, 1, 9));
    EXPECT_TRUE(total_less_pair(-0.0, 1, 0.0, 2));  // equal zeros: the second members decide
    // 5 is less than NaN, so the first members decide before the second are read.
    EXPECT_TRUE(total_less_pair(5, kNaN, kNaN, 0));
    // The first members are equal NaNs, so 1 against NaN decides, and 1 comes first.
    EXPECT_TRUE(total_less_pair(kNaN, 1, kNaN, kNaN));
}

TEST(FloatOrder, MinMaxIgnoreNaN) {
    EXPECT_EQ(min2(kNaN, 3.0), 3.0);
    EXPECT_EQ(min2(3.0, kNaN), 3.0);
    EXPECT_EQ(max2(kNaN, -3.0), -3.0);
    EXPECT_EQ(max2(-3.0, 5.0), 5.0);
    // With NaN on both sides nothing is left to choose, so the result is NaN.
    EXPECT_TRUE(std::isnan(min2(kNaN, kNaN)));
}

}  // namespace
