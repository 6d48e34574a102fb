#include "tessera/utils/matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessera::utils;

namespace {

// p = 1 + 2^-30, so p*p = 1 + 2^-29 + 2^-60 exactly. Rounded to a double the
// 2^-60 is lost (the spacing near 1 is 2^-52), so p*p - 1 is 2^-29 when the
// product is rounded first and 2^-29 + 2^-60 (representable) when fused.
const double p = 1.0 + std::ldexp(1.0, -30);
const double fused = std::ldexp(1.0, -29) + std::ldexp(1.0, -60);
const double unfused = std::ldexp(1.0, -29);

TEST(Matrix, FusedStepsKeepTheLowBits) {
    // The chosen values really separate the two ways of evaluating (volatile
    // keeps the compiler from folding the unfused expression).
    volatile double vp = p;
    EXPECT_EQ(vp * vp - 1.0, unfused);
    EXPECT_NE(fused, unfused);

    // Every slot of the product evaluates fma(p, p, -1 * 1) (+ 0).
    const Matrix m1{p, 1, p, 1, p, 1};
    const Matrix m0{p, p, -1, -1, 0, 0};
    const Matrix product = mult_matrix(m1, m0);
    for (double v : product) EXPECT_EQ(v, fused);

    EXPECT_EQ(translate_matrix({p, p, -1, -1, 0, 0}, {p, 1}), (Matrix{p, p, -1, -1, fused, fused}));

    EXPECT_EQ(apply_matrix_pt({p, p, -1, -1, 0, 0}, {p, 1}), (Point{fused, fused}));
    const Rect r = apply_matrix_rect({p, 0, -1, 1, 0, 0}, {p, 1, p, 1});
    EXPECT_EQ(r, (Rect{fused, 1, fused, 1}));
}

TEST(Matrix, TranslationIsAddedAfterTheFusedStep) {
    // fma(p, p, 0) rounds p*p to 1 + 2^-29 before the -1 is added, giving
    // 2^-29; adding -1 inside the fused step would keep the 2^-60.
    const Matrix product = mult_matrix({0, 0, 0, 0, p, 0}, {p, p, 0, 0, -1, -1});
    EXPECT_EQ(product[4], unfused);
    EXPECT_EQ(product[5], unfused);
    EXPECT_EQ(translate_matrix({p, p, 0, 0, -1, -1}, {p, 0}), (Matrix{p, p, 0, 0, unfused, unfused}));
    EXPECT_EQ(apply_matrix_pt({p, p, 0, 0, -1, -1}, {p, 0}), (Point{unfused, unfused}));
}

TEST(Matrix, ProductAppliesFirstMatrixThenSecond) {
    // Small integers: every step is exact, so composition must agree exactly.
    const Matrix m1{1, 2, 3, 4, 5, 6};
    const Matrix m0{7, 8, 9, 10, 11, 12};
    // a = 7*1 + 9*2, b = 8*1 + 10*2, c = 7*3 + 9*4, d = 8*3 + 10*4,
    // e = 7*5 + 9*6 + 11, f = 8*5 + 10*6 + 12.
    EXPECT_EQ(mult_matrix(m1, m0), (Matrix{25, 28, 57, 64, 100, 112}));
    for (const Point& v : {Point{0, 0}, Point{1, 0}, Point{0, 1}, Point{-3, 5}}) {
        EXPECT_EQ(apply_matrix_pt(mult_matrix(m1, m0), v), apply_matrix_pt(m0, apply_matrix_pt(m1, v)));
    }
}

TEST(Matrix, Cases) {
    const Matrix scale{2, 0, 0, 2, 0, 0};
    const Matrix shift{1, 0, 0, 1, 10, 20};
    EXPECT_EQ(mult_matrix(scale, shift), (Matrix{2, 0, 0, 2, 10, 20}));
    EXPECT_EQ(mult_matrix(shift, scale), (Matrix{2, 0, 0, 2, 20, 40}));
    EXPECT_EQ(mult_matrix(kMatrixIdentity, shift), shift);
    EXPECT_EQ(mult_matrix(shift, kMatrixIdentity), shift);

    const Matrix quarter{0, 1, -1, 0, 0, 0};
    EXPECT_EQ(apply_matrix_pt(quarter, {1, 0}), (Point{0, 1}));
    EXPECT_EQ(apply_matrix_pt(quarter, {0, 1}), (Point{-1, 0}));
    EXPECT_EQ(apply_matrix_pt(shift, {1, 2}), (Point{11, 22}));

    EXPECT_EQ(translate_matrix(kMatrixIdentity, {5, 7}), (Matrix{1, 0, 0, 1, 5, 7}));
    // The new origin is where (1, 1) of the matrix's own coordinates lands.
    EXPECT_EQ(translate_matrix({2, 0, 0, 3, 10, 20}, {1, 1}), (Matrix{2, 0, 0, 3, 12, 23}));
    EXPECT_EQ(translate_matrix(quarter, {1, 0}), (Matrix{0, 1, -1, 0, 0, 1}));

    EXPECT_EQ(apply_matrix_rect(quarter, {0, 0, 2, 1}), (Rect{-1, 0, 0, 2}));
    EXPECT_EQ(apply_matrix_rect({-1, 0, 0, 1, 0, 0}, {1, 2, 3, 4}), (Rect{-3, 2, -1, 4}));
}

TEST(Matrix, RectSkipsNaNCorners) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();

    // x0 is NaN: two corners have a NaN x, the other two decide.
    Rect r = apply_matrix_rect(kMatrixIdentity, {nan, 0, 1, 2});
    EXPECT_EQ(r, (Rect{1, 0, 1, 2}));

    // inf * 0 gives NaN at x = 0, inf at x = 1.
    r = apply_matrix_rect({inf, 0, 0, 1, 0, 0}, {0, 0, 1, 1});
    EXPECT_EQ(r, (Rect{inf, 0, inf, 1}));

    r = apply_matrix_rect(kMatrixIdentity, {nan, nan, nan, nan});
    for (double v : r) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
