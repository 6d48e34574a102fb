/*
 * Checks the conversions from PDFObject to numbers. safe_float accepts integers, reals and strings
 * that spell a number, and refuses infinite results, names, booleans, null and arrays. safe_int
 * accepts integers only. The tuple helpers succeed only when every member converts, and
 * safe_rect_list reads the first four entries of an array.
 */
#include "tessera/model/casting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessera::model;

namespace {

const double inf = std::numeric_limits<double>::infinity();

TEST(SafeFloat, Accepts) {
    const struct {
        PDFObject o;
        double value;
    } cases[] = {
        {PDFObject(3), 3.0},
        {PDFObject(std::int64_t{-7}), -7.0},
        // 2^53 + 1 lies halfway between 2^53 and 2^53 + 2: the even one wins.
        {PDFObject(std::int64_t{9007199254740993}), 9007199254740992.0},
        {PDFObject(std::numeric_limits<std::int64_t>::max()), 9223372036854775808.0},
        {PDFObject(2.5), 2.5},
        {PDFObject(inf), inf},
        {PDFObject(-inf), -inf},
        {PDFObject::string("1.5"), 1.5},
        {PDFObject::string("-.25e2"), -25.0},
        {PDFObject::string("1e-999"), 0.0},  // underflow is fine, only infinities are refused
    };
    for (const auto& c : cases) {
        auto v = safe_float(c.o);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, c.value);
    }
    // NaN is not refused: both a NaN real and the text "NaN" give a value, so a check on has_value
    // alone lets NaN through.
    auto nan_real = safe_float(PDFObject(std::numeric_limits<double>::quiet_NaN()));
    ASSERT_TRUE(nan_real.has_value());
    EXPECT_TRUE(std::isnan(*nan_real));
    auto nan_text = safe_float(PDFObject::string("NaN"));
    ASSERT_TRUE(nan_text.has_value());
    EXPECT_TRUE(std::isnan(*nan_text));
}

TEST(SafeFloat, Refuses) {
    const PDFObject cases[] = {
        PDFObject::string("inf"),
        PDFObject::string("-Infinity"),
        PDFObject::string("1e999"),
        PDFObject::string("-1e999"),
        PDFObject::string(" 1.5"),
        PDFObject::string("1.5x"),
        PDFObject::string(""),
        PDFObject::string("\xFF"),
        PDFObject::string(std::string_view("1\0", 2)),
        PDFObject::name("1.5"),
        PDFObject(true),
        PDFObject(),
        PDFObject(Array{PDFObject(1)}),
    };
    // The type name is printed with a failure, to tell which case it was.
    for (const auto& o : cases) EXPECT_FALSE(safe_float(o).has_value()) << o.type_name();
}

// Integral reals such as 1.0, numeric strings and booleans all give nothing, while the smallest
// int64 comes back unchanged.
TEST(SafeInt, IntOnly) {
    EXPECT_EQ(safe_int(PDFObject(42)), 42);
    EXPECT_EQ(safe_int(PDFObject(std::numeric_limits<std::int64_t>::min())), std::numeric_limits<std::int64_t>::min());
    EXPECT_FALSE(safe_int(PDFObject(1.0)).has_value());
    EXPECT_FALSE(safe_int(PDFObject::string("1")).has_value());
    EXPECT_FALSE(safe_int(PDFObject(false)).has_value());
}

TEST(SafeTuples, AllOrNothing) {
    const PDFObject one(1), half(0.5), text = PDFObject::string("2"), name = PDFObject::name("x");
    // Order is kept member by member, and the string "2" converts to 2 wherever it stands.
    EXPECT_EQ(safe_float_triple(one, half, text), (std::array<double, 3>{1, 0.5, 2}));
    EXPECT_EQ(safe_rgb(text, one, half), (std::array<double, 3>{2, 1, 0.5}));
    EXPECT_FALSE(safe_float_triple(one, name, half).has_value());
    EXPECT_FALSE(safe_float_triple(one, half, name).has_value());

    EXPECT_EQ(safe_float_quadruple(one, half, text, one), (std::array<double, 4>{1, 0.5, 2, 1}));
    EXPECT_EQ(safe_cmyk(half, half, one, text), (std::array<double, 4>{0.5, 0.5, 1, 2}));
    EXPECT_FALSE(safe_rect(name, one, one, one).has_value());

    EXPECT_EQ(safe_matrix(one, half, text, one, half, text), (std::array<double, 6>{1, 0.5, 2, 1, 0.5, 2}));
    EXPECT_FALSE(safe_matrix(one, one, one, one, one, name).has_value());
}

TEST(SafeRectList, FirstFourOfAnArray) {
    const Array five{PDFObject(0), PDFObject(1.5), PDFObject(612), PDFObject::string("792"), PDFObject::name("x")};
    // The fifth entry is a name, but only the first four are read, so it does no harm; the string
    // "792" converts to 792.
    EXPECT_EQ(safe_rect_list(PDFObject(five)), (std::array<double, 4>{0, 1.5, 612, 792}));

    // Refused: three entries, a name among the first four, an empty array, a lone number, and a
    // string that spells four numbers.
    const PDFObject refused[] = {
        PDFObject(Array{PDFObject(0), PDFObject(0), PDFObject(612)}),
        PDFObject(Array{PDFObject(0), PDFObject::name("x"), PDFObject(612), PDFObject(792)}),
        PDFObject(Array{}),
        PDFObject(5),
        PDFObject::string("0 0 612 792"),
    };
    for (const auto& o : refused) EXPECT_FALSE(safe_rect_list(o).has_value());
}

}  // namespace
