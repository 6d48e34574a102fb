/*
 * Checks parse_float_text, which returns an empty optional for text it refuses. It accepts an
 * optional sign, digits with or without a dot on either side, an optional exponent, and infinity
 * and NaN words in any case. Out-of-range exponents saturate to infinity or zero.
 */
#include "tessera/utils/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using tessera::utils::parse_float_text;

namespace {

TEST(ParseFloatText, Accepts) {
    const struct {
        const char* text;
        double value;
    } cases[] = {
        {"0", 0.0},          {"612", 612.0},        {"-3.25", -3.25}, {"+1", 1.0},       {".5", 0.5},
        {"5.", 5.0},         {"1e3", 1000.0},       {"1E-2", 0.01},   {"-.5e+1", -5.0},  {"0.1", 0.1},
        {"1e400", INFINITY}, {"-1e400", -INFINITY}, {"1e-400", 0.0},  {"inf", INFINITY}, {"-Infinity", -INFINITY},
        {"INF", INFINITY},   {"00012", 12.0},
    };
    for (const auto& c : cases) {
        auto v = parse_float_text(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        EXPECT_EQ(*v, c.value) << c.text;
    }
    // Comparing -0 with 0 by EXPECT_EQ would pass either way, so the sign bit is checked directly.
    EXPECT_TRUE(std::signbit(*parse_float_text("-0")));
    EXPECT_TRUE(std::signbit(*parse_float_text("-1e-400")));
    // NaN never compares equal to itself, so std::isnan is the only way to test it.
    EXPECT_TRUE(std::isnan(*parse_float_text("NaN")));
    EXPECT_TRUE(std::isnan(*parse_float_text("-nan")));
    EXPECT_EQ(*parse_float_text("4.9e-324"), std::numeric_limits<double>::denorm_min());
}

// A partial number, surrounding whitespace, a hex or digit-grouped form, or a truncated word must
// all be refused as a whole.
TEST(ParseFloatText, Refuses) {
    for (const char* text : {"", "-", "+", ".", "e5", "1e", "1e+", "1.2.3", " 1", "1 ", "0x10", "1,5", "nan(1)",
                             "infinit", "1_000", "--1", "1e5.5"}) {
        EXPECT_FALSE(parse_float_text(text).has_value()) << text;
    }
}

}  // namespace
