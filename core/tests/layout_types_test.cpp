/*
 * Tests the layout value types: the float helpers that skip NaN and clamp, component overlap and
 * distance, the box rules of curves, rects, figures, glyphs, lines and groups, inline and
 * arena-held text, counted and borrowed references, and the validation of layout parameters. Many
 * tests build element, line and group lists on a shared TextArena, copy them, and check that
 * copies share storage until one is changed, which then gives that copy elements of its own while
 * the other keeps what it had. Glyphs and lines copied out of an arena list are checked to stay
 * readable after the arena, its lists and their containers are gone. Threaded tests change copies
 * concurrently and check that every copy and the original keep consistent contents.
 */
#include "tessera/layout/types.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "tessera/error.hpp"
#include "tessera/layout/float_ops.hpp"
#include "tessera/layout/params.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout;

namespace {

// Positive infinity, used for unbounded edges and the saturation and ordering cases.
const double kInf = std::numeric_limits<double>::infinity();

// Equal sign bits plus equal value, or both NaN, so that -0.0 and 0.0 count as different, which
// plain == would miss; NaN payloads are not compared.
bool same_bits(double a, double b) { return std::signbit(a) == std::signbit(b) && (a == b || (a != a && b != b)); }

TEST(LayoutFloat, MinMaxPassOverNaNAndKeepOperandOrder) {
    struct Case {
        double x, y, min, max;
    // clang-format off
    } cases[] = {
        {1, 2, 1, 2},       {2, 1, 1, 2},         {kNaN, 3, 3, 3}, {3, kNaN, 3, 3},
        {-0.0, 0.0, 0.0, -0.0}, {0.0, -0.0, -0.0, 0.0},  // min gives the second, max the first
        {-kInf, kInf, -kInf, kInf},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_TRUE(same_bits(min2(c.x, c.y), c.min)) << c.x << " " << c.y;
        EXPECT_TRUE(same_bits(max2(c.x, c.y), c.max)) << c.x << " " << c.y;
    }
    // With both operands NaN there is nothing to pass over, so the result stays NaN.
    EXPECT_TRUE(std::isnan(min2(kNaN, kNaN)));
}

// Each key must be strictly below the next, so negative NaN sorts first, -0.0 sorts below +0.0,
// and positive NaN sorts after +infinity.
TEST(LayoutFloat, TotalKeyOrdersLikeIeeeTotalOrder) {
    const double order[] = {std::copysign(kNaN, -1.0), -kInf, -1.0, -0.0, 0.0, 1e-300, 1.0, kInf, kNaN};
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(f64_total_key(order[i - 1]), f64_total_key(order[i])) << i;
}

// Truncation goes toward zero, NaN maps to 0 and out-of-range values saturate; 9.3e18 lies past
// 2^63, about 9.22e18, so it yields INT64_MAX.
TEST(LayoutFloat, SaturatingTruncation) {
    EXPECT_EQ(trunc_i64_saturating(kNaN), 0);
    EXPECT_EQ(trunc_i64_saturating(kInf), INT64_MAX);
    EXPECT_EQ(trunc_i64_saturating(-kInf), INT64_MIN);
    EXPECT_EQ(trunc_i64_saturating(9.3e18), INT64_MAX);
    EXPECT_EQ(trunc_i64_saturating(-9.3e18), INT64_MIN);
    EXPECT_EQ(trunc_i64_saturating(-100000.4), -100000);
    EXPECT_EQ(trunc_i64_saturating(0.9999), 0);
    EXPECT_EQ(trunc_i64_saturating(9223372036854774784.0), 9223372036854774784LL);  // largest below 2^63
    // clamp_to_u32 takes an upper bound, here 10: NaN and -inf give 0, +inf gives the bound, and
    // 7.9 truncates to 7.
    EXPECT_EQ(clamp_to_u32(kNaN, 10), 0u);
    EXPECT_EQ(clamp_to_u32(-kInf, 10), 0u);
    EXPECT_EQ(clamp_to_u32(kInf, 10), 10u);
    EXPECT_EQ(clamp_to_u32(7.9, 10), 7u);
}

// Each case is two rects with the expected inclusive overlap flags and edge gaps; the third and
// fourth rows swap the operands to show that the result does not depend on order. For example
// {0,0,10,10} against {13,14,20,20} gives 13-10 = 3 across and 14-10 = 4 down.
TEST(LayoutComponent, GeometryTable) {
    struct Case {
        Rect a, b;
        bool hov, vov;
        double hdist, vdist;
    } cases[] = {
        // Overlapping boxes.
        {{0, 0, 10, 10}, {5, 5, 15, 15}, true, true, 0, 0},
        // Sharing an edge only: inclusive, distance 0.
        {{0, 0, 10, 10}, {10, 10, 20, 20}, true, true, 0, 0},
        // Apart: the smaller of the two edge gaps.
        {{0, 0, 10, 10}, {13, 14, 20, 20}, false, false, 3, 4},
        {{13, 14, 20, 20}, {0, 0, 10, 10}, false, false, 3, 4},
        // An inverted box is taken as it is.
        {{10, 10, 0, 0}, {4, 4, 6, 6}, false, false, 4, 4},
    };
    for (const auto& c : cases) {
        LTComponent a(c.a), b(c.b);
        EXPECT_EQ(a.is_hoverlap(b), c.hov);
        EXPECT_EQ(a.is_voverlap(b), c.vov);
        EXPECT_EQ(a.hdistance(b), c.hdist);
        EXPECT_EQ(a.vdistance(b), c.vdist);
    }
    LTComponent a(Rect{0, 0, 10, 10});
    // Overlap amounts: x spans 0..10 and 4..20 share 6, and y spans 0..10 and -5..3 share 3.
    EXPECT_EQ(a.hoverlap(LTComponent(Rect{4, 0, 20, 10})), 6);
    EXPECT_EQ(a.voverlap(LTComponent(Rect{0, -5, 10, 3})), 3);
}

// A NaN left edge fails the horizontal test from either side, while the vertical test, which uses
// only the intact y edges, still passes.
TEST(LayoutComponent, NaNFailsOverlapAndNeverMakesEmptyByItself) {
    LTComponent a(Rect{0, 0, 10, 10});
    LTComponent n(Rect{kNaN, 0, 5, 5});
    EXPECT_FALSE(a.is_hoverlap(n));
    EXPECT_FALSE(n.is_hoverlap(a));
    EXPECT_TRUE(a.is_voverlap(n));
    EXPECT_FALSE(n.is_empty());  // NaN width compares false with 0
    // Zero width counts as empty, and so does a negative width, since x1 < x0.
    EXPECT_TRUE(LTComponent(Rect{0, 0, 0, 5}).is_empty());
    EXPECT_TRUE(LTComponent(Rect{5, 0, 0, 5}).is_empty());
    EXPECT_FALSE(LTComponent(Rect{0, 0, 1, 1}).is_empty());
}

TEST(LayoutCurve, BoxRuleAndPoints) {
    // A curve with no points keeps the sentinel bounds, low edges at +kMax and high edges at
    // -kMax, which form an empty box and an empty point string.
    LTCurve none = LTCurve::make(1, {}, true, false, false, std::nullopt, std::nullopt);
    EXPECT_EQ(none.bbox(), (Rect{kMax, kMax, -kMax, -kMax}));
    EXPECT_TRUE(none.component.is_empty());
    EXPECT_EQ(none.get_pts(), "");

    LTCurve c = LTCurve::make(1, {{1, 2.5}, {3, 4}}, true, false, false, std::nullopt, std::nullopt);
    // Points are written with three decimals each, all joined by commas.
    EXPECT_EQ(c.get_pts(), "1.000,2.500,3.000,4.000");
    EXPECT_EQ(c.bbox(), (Rect{1, 2.5, 3, 4}));
    EXPECT_FALSE(c.original_path().has_value());

    // A NaN point leaves the others' bounds; two NaN x keep the sentinels.
    LTCurve n = LTCurve::make(1, {{kNaN, 1}, {2, 5}}, false, true, false, std::nullopt, std::nullopt);
    // The NaN x is skipped by the min and max, so x spans only the other point's 2, while y still
    // spans 1 to 5.
    EXPECT_EQ(n.bbox(), (Rect{2, 1, 2, 5}));
    // With both x values NaN nothing replaces the sentinels, so x0 stays kMax and x1 stays -kMax.
    LTLine l = LTLine::make(1, {kNaN, 1}, {kNaN, 2}, true, false, false, std::nullopt, std::nullopt);
    EXPECT_EQ(l.x0(), kMax);
    EXPECT_EQ(l.x1(), -kMax);
    EXPECT_EQ(l.y0(), 1);
    EXPECT_EQ(l.y1(), 2);
}

// Points and drawings come back exactly as given, whether held in place or
// on the heap, and copies and moves keep them.
TEST(LayoutCurve, PointsAndDrawingRoundTrip) {
    using Path = std::vector<tessera::layout::PathSegment>;
    // b carries -0.0 and c a NaN, so the byte comparison below catches any change of sign or any
    // NaN turned into another value.
    const Point a{1, 2}, b{3, -0.0}, c{kNaN, 4}, d{5, 6}, e{7, 8};
    struct Case {
        const char* what;
        std::vector<Point> pts;
        std::optional<Path> original;
    } cases[] = {
        {"no points, no drawing", {}, std::nullopt},
        {"a line without drawing", {a, b}, std::nullopt},
        {"a line drawn over its points", {a, b}, Path{{'m', {a}}, {'l', {b}}}},
        {"a closed rectangle", {a, b, c, d}, Path{{'m', {a}}, {'l', {b}}, {'l', {c}}, {'l', {d}}, {'h', {}}}},
        {"six segments over four points",
         {a, b, c, d},
         Path{{'m', {a}}, {'l', {b}}, {'l', {c}}, {'l', {d}}, {'h', {}}, {'h', {}}}},
        {"seven segments over four points",
         {a, b, c, d},
         Path{{'m', {a}}, {'l', {b}}, {'l', {c}}, {'l', {d}}, {'h', {}}, {'h', {}}, {'h', {}}}},
        {"five points drawn over them",
         {a, b, c, d, e},
         Path{{'m', {a}}, {'l', {b}}, {'l', {c}}, {'l', {d}}, {'l', {e}}}},
        {"a drawing whose zero differs in sign", {a, {3, 0.0}}, Path{{'m', {a}}, {'l', {b}}}},
        {"a drawing with its own points", {a, e}, Path{{'m', {a}}, {'c', {b, c, e}}, {'h', {}}}},
        {"a drawing of other letters", {a, b}, Path{{'v', {a}}, {'y', {b}}}},
        {"a move holding no point", {a}, Path{{'m', {}}}},
        {"an empty drawing", {a}, Path{}},
    };
    // Compares raw bytes, so signed zeros and NaNs must match exactly; the memcmp is skipped for
    // empty input.
    auto same = [](std::span<const Point> x, const std::vector<Point>& y) {
        return x.size() == y.size() && (y.empty() || std::memcmp(x.data(), y.data(), y.size() * sizeof(Point)) == 0);
    };
    // Checks the points, whether a drawing is present, and each segment's operator letter and
    // point bytes against the case.
    auto check = [&](const LTCurve& curve, const Case& k) {
        EXPECT_TRUE(same(curve.pts(), k.pts)) << k.what;
        const auto original = curve.original_path();
        ASSERT_EQ(original.has_value(), k.original.has_value()) << k.what;
        EXPECT_EQ(curve.has_original_path(), k.original.has_value()) << k.what;
        if (!original) return;
        ASSERT_EQ(original->size(), k.original->size()) << k.what;
        for (std::size_t i = 0; i < original->size(); ++i) {
            EXPECT_EQ((*original)[i].first, (*k.original)[i].first) << k.what << " " << i;
            EXPECT_TRUE(same((*original)[i].second, (*k.original)[i].second)) << k.what << " " << i;
        }
    };
    // Each case is checked after make, in a copy, in the moved-to curve, after copy-assignment,
    // and again after the moved-to curve is reset, so the copy must not depend on it.
    for (const Case& k : cases) {
        LTCurve curve = LTCurve::make(1, k.pts, true, false, false, std::nullopt, std::nullopt, k.original);
        check(curve, k);
        LTCurve copy = curve;
        LTCurve moved = std::move(curve);
        check(copy, k);
        check(moved, k);
        copy = moved;
        check(copy, k);
        // Assigning a default curve leaves no points and no drawing behind.
        moved = LTCurve();
        EXPECT_TRUE(moved.pts().empty());
        EXPECT_FALSE(moved.has_original_path());
        check(copy, k);
    }
    // A line or a rectangle drawn the usual way owns no heap memory.
    EXPECT_EQ(LTCurve::make(1, {a, b, c, d}, true, false, false, std::nullopt, std::nullopt, cases[3].original)
                  .points.heap_bytes(),
              0u);
    // A drawing with a curve segment that holds points of its own does need heap storage, unlike
    // the rectangle case above.
    EXPECT_GT(
        LTCurve::make(1, {a, e}, true, false, false, std::nullopt, std::nullopt, cases[8].original).points.heap_bytes(),
        0u);
}

// The points follow the corners as given, (x0,y0), (x1,y0), (x1,y1), (x0,y1) with x0=10, y0=20,
// x1=0, y1=5, while the box is reordered to min and max.
TEST(LayoutRect, PointsKeepOrderWhileBoxIsNormalised) {
    LTRect r = LTRect::make(1, {10, 20, 0, 5}, true, false, false, Color{0.0}, Color{1.0});
    EXPECT_EQ(r.curve.pts(), (std::vector<Point>{{10, 20}, {0, 20}, {0, 5}, {10, 5}}));
    EXPECT_EQ(r.bbox(), (Rect{0, 5, 10, 20}));
}

// The rect is origin plus width and height, mapped through the matrix: the corners (0,0), (10,0),
// (0,20), (10,20) go to (-y, x), giving x from -20 to 0 and y from 0 to 10.
TEST(LayoutFigure, OriginAndSizeUnderTheMatrix) {
    LTFigure quarter("F", {0, 0, 10, 20}, {0, 1, -1, 0, 0, 0});
    EXPECT_EQ(quarter.bbox(), (Rect{-20, 0, 0, 10}));
    LTFigure moved("F", {10, 10, 20, 20}, kMatrixIdentity);
    EXPECT_EQ(moved.bbox(), (Rect{10, 10, 30, 30}));
    // Adding leaves the box alone.
    moved.add(LTAnno("x"));
    EXPECT_EQ(moved.bbox(), (Rect{10, 10, 30, 30}));
    // A page's box is its own and does not grow to take in an added image lying outside it.
    LTPage page(1, {0, 0, 100, 100}, 0);
    page.add(LTImage("im", {500, 500, 600, 600}, {}, false, 8, {}));
    EXPECT_EQ(page.bbox(), (Rect{0, 0, 100, 100}));
}

// Lengths run from empty through fifteen and sixteen bytes to a long text, so both short and long
// storage go through copy, move and assignment.
TEST(LayoutChar, InlineTextKeepsShortAndLongTexts) {
    for (std::string_view t : {std::string_view(""), std::string_view("a"), std::string_view("\xe6\x96\x87"),
                               std::string_view("fifteen bytes!!"), std::string_view("sixteen bytes!!!"),
                               std::string_view("(cid:4294967295) and a long mapping")}) {
        InlineText a(t);
        EXPECT_EQ(a.view(), t);
        InlineText b = a;  // copy
        InlineText c = std::move(a);  // move
        EXPECT_EQ(b, t);
        EXPECT_EQ(c, t);
        b = InlineText("x");
        EXPECT_EQ(b, "x");
        EXPECT_EQ(c, t);  // copies do not share
        c = c;  // self-assignment keeps the text
        EXPECT_EQ(c.str(), std::string(t));
    }
}

// The three lines are tagged by word_margin 10, 30, 20, with tops equal to the tags.
TEST(LayoutBox, CopiesShareLinesUntilOneChanges) {
    LTTextBoxHorizontal box;
    for (double y1 : {10.0, 30.0, 20.0}) {
        LTTextLineHorizontal line(y1);
        line.set_bbox({0, 0, 5, y1});
        box.add(line);
    }
    LTTextBoxHorizontal copy = box;
    EXPECT_EQ(&std::as_const(box).lines[0], &std::as_const(copy).lines[0]);  // shared, not copied
    copy.analyze();  // sorting the copy takes its own lines first
    std::vector<double> original, sorted;
    for (const auto& l : box.lines) original.push_back(l.word_margin);
    for (const auto& l : copy.lines) sorted.push_back(l.word_margin);
    EXPECT_EQ(original, (std::vector<double>{10, 30, 20}));
    EXPECT_EQ(sorted, (std::vector<double>{30, 20, 10}));
}

// ---------------------------------------------------------------- text arena

const std::string kLong = "a text too long to keep inline";

// A unit-square glyph at size 10 with the given text and font.
LTChar styled(std::string text, std::string font) {
    return LTChar::builder({0, 0, 1, 1}, std::move(text), std::move(font), 10).build();
}

// Concatenates the text of every element, chars and annotations alike.
std::string line_text(const ElementList& els) {
    std::string out;
    for (const TextLineElement& e : els) out += element_text(e);
    return out;
}

// In an arena list a long text is stored outside the glyph and its style is borrowed from the
// arena rather than counted.
TEST(LayoutTextArena, ArenaListsHoldTheirElementsInTheArena) {
    auto arena = TextArena::make();
    ElementList list(arena);
    list.push_back(styled(kLong, "F1"));  // text on the heap, style counted
    list.emplace_back(LTAnno(" "));
    ASSERT_TRUE(list.in_arena());
    const auto& c = std::get<LTChar>(list[0]);
    EXPECT_TRUE(c.text.is_external());
    EXPECT_TRUE(c.style.is_borrowed());
    EXPECT_EQ(c.fontname(), "F1");
    EXPECT_EQ(line_text(list), kLong + " ");

    // A copy shares the elements; additions to either leave the other as it was.
    ElementList copy = list;
    // The copy shares the element storage; each later push_back gives the pushing list its own
    // elements.
    EXPECT_EQ(&copy[0], &list[0]);
    copy.push_back(styled("b", "F2"));
    list.push_back(styled("c", "F3"));
    EXPECT_EQ(line_text(list), kLong + " c");
    EXPECT_EQ(line_text(copy), kLong + " b");
    EXPECT_EQ(std::get<LTChar>(copy[2]).fontname(), "F2");

    // A glyph copied out owns its text and counts its style, so it outlives
    // the arena; so does a line holding an arena list.
    LTChar out = std::get<LTChar>(list[0]);
    // A glyph copied out of an arena list owns its text and counts its style, so nothing of it
    // points into the arena.
    EXPECT_FALSE(out.text.is_external());
    EXPECT_FALSE(out.style.is_borrowed());
    LTTextLineHorizontal line;
    // The line keeps the shared elements alive after the arena handle, the original list and the
    // copy are all dropped below.
    line.elements = copy;
    arena = {};
    list = ElementList();
    copy.clear();
    EXPECT_EQ(out.get_text(), kLong);
    EXPECT_EQ(out.fontname(), "F1");
    EXPECT_EQ(line_text(line.elements), kLong + " b");
    EXPECT_EQ(std::get<LTChar>(line.elements[0]).fontname(), "F1");
}

// Glyphs showing one long text share its bytes in the arena.
TEST(LayoutTextArena, LongTextsAreStoredOnce) {
    // The arena stores equal long texts once, so two texts with the same content return the same
    // data pointer and a different text returns another.
    auto arena = TextArena::make();
    const std::string other = kLong + "x";
    const InlineText a = arena->text(kLong), b = arena->text(std::string(kLong)), c = arena->text(other);
    EXPECT_EQ(a.view(), kLong);
    EXPECT_EQ(c.view(), other);
    EXPECT_EQ(a.data(), b.data());
    EXPECT_NE(a.data(), c.data());
    // Short texts are never stored in the arena; each one is kept inline in its own object.
    const InlineText s1 = arena->text("ab"), s2 = arena->text("ab");  // short texts stay in place
    EXPECT_FALSE(s1.is_external());
    EXPECT_NE(s1.data(), s2.data());
}

// Pushing an arena-backed glyph into a heap list converts it to owned text and a counted style, so
// the list stays readable after the arena handle is dropped.
TEST(LayoutTextArena, HeapListsOwnWhatTheyHold) {
    auto arena = TextArena::make();
    const SharedGlyphStyle kept = arena->keep(styled("x", "F1").style);
    LTChar c = LTChar::with_style({0, 0, 1, 1}, arena->text(kLong), 10, true, 1, kMatrixIdentity, kept.borrow());
    ASSERT_TRUE(c.text.is_external() && c.style.is_borrowed());
    ElementList heap;
    heap.push_back(std::move(c));
    heap.push_back(styled("y", "F2"));
    EXPECT_FALSE(heap.in_arena());
    const auto& first = std::get<LTChar>(heap[0]);
    EXPECT_FALSE(first.text.is_external());
    EXPECT_FALSE(first.style.is_borrowed());
    ElementList copy = heap;
    EXPECT_NE(&copy[0], &heap[0]);  // heap lists copy their elements
    arena = {};
    EXPECT_EQ(line_text(heap), kLong + "y");
    EXPECT_EQ(std::get<LTChar>(copy[0]).fontname(), "F1");
}

// Three glyphs touch side by side with zero gaps, so analysis yields one box with one line and no
// spaces; the box keeps its lines in the page's arena.
TEST(LayoutTextArena, AnalysedLinesOutliveTheirContainer) {
    std::optional<LTTextBoxHorizontal> kept;
    {
        LTLayoutContainer page({0, 0, 100, 100});
        double x = 10;
        for (const std::string& t : {kLong, std::string("b"), std::string("c")}) {
            page.items.emplace_back(LTChar::builder({x, 10, x + 5, 20}, t, "F", 10).build());
            x += 5;
        }
        page.analyze(LAParams{});
        ASSERT_EQ(page.items.size(), 1u);
        const auto& box = std::get<LTTextBoxHorizontal>(std::get<TextBoxType>(page.items[0]));
        EXPECT_TRUE(box.lines.in_arena());
        EXPECT_TRUE(box.lines[0].elements.in_arena());
        kept = box;
        EXPECT_EQ(&kept->lines[0], &box.lines[0]);  // shared, not copied
    }
    // The kept copy still reads the text after the page and its container have gone.
    EXPECT_EQ(kept->get_text(), kLong + "bc\n");
    EXPECT_EQ(std::get<LTChar>(kept->lines[0].elements[0]).fontname(), "F");
}

// Lines are tagged by word_margin 10, 30, 20; adding a line of 40 to the original after copying
// must leave the copy's three lines untouched.
TEST(LayoutTextArena, ArenaLineListsShareUntilOneChanges) {
    auto arena = TextArena::make();
    LTTextBoxHorizontal box;
    box.lines = LineList<LTTextLineHorizontal>(arena);
    for (double y1 : {10.0, 30.0, 20.0}) {
        LTTextLineHorizontal line(y1);  // elements on the heap, moved into the arena
        line.add_element(styled(kLong + std::to_string(y1), "F"));
        line.set_bbox({0, 0, 5, y1});
        box.add(std::move(line));
    }
    EXPECT_TRUE(box.lines[0].elements.in_arena());
    LTTextBoxHorizontal copy = box;
    EXPECT_EQ(&copy.lines[0], &box.lines[0]);
    copy.analyze();  // the copy takes lines of its own before sorting them
    LTTextLineHorizontal extra(40);
    extra.set_bbox({0, 0, 5, 40});
    box.add(extra);  // and the original too before adding
    std::vector<double> original, sorted;
    for (const auto& l : box.lines) original.push_back(l.word_margin);
    for (const auto& l : copy.lines) sorted.push_back(l.word_margin);
    EXPECT_EQ(original, (std::vector<double>{10, 30, 20, 40}));
    EXPECT_EQ(sorted, (std::vector<double>{30, 20, 10}));
    // A line copied out of the list outlives the arena and both boxes.
    LTTextLineHorizontal line = copy.lines[0];
    arena = {};
    box = LTTextBoxHorizontal();
    copy = LTTextBoxHorizontal();
    EXPECT_EQ(line_text(line.elements), kLong + std::to_string(30.0));
}

// reserve(1), though smaller than the three lines held, still gives the list storage of its own
// with room for all of them.
TEST(LayoutTextArena, ReservingLessThanASharedListHoldsKeepsEveryLine) {
    auto arena = TextArena::make();
    LineList<LTTextLineHorizontal> lines(arena);
    for (double m : {1.0, 2.0, 3.0}) lines.push_back(LTTextLineHorizontal(m));
    const LineList<LTTextLineHorizontal> copy = lines;
    lines.reserve(1);  // takes lines of its own, with room for all it holds
    // Allocating 64 more bytes from the arena must not overwrite either the list's own lines or
    // the copy's shared ones.
    arena->text(std::string(64, 'z'));  // the arena's next bytes, past that room
    std::vector<double> own, shared;
    for (const auto& l : lines) own.push_back(l.word_margin);
    for (const auto& l : copy) shared.push_back(l.word_margin);
    EXPECT_EQ(own, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(shared, (std::vector<double>{1, 2, 3}));
}

// Each of four copies adds 200 lines from its own thread; the last line, i = 199, uses font F1
// because 199 % 3 = 1.
TEST(LayoutTextArena, ConcurrentChangesToCopiesOfOnePage) {
    // Copies of one page's boxes may be changed on different threads; their
    // lists then take space from the page's one arena.
    LTTextBoxHorizontal box;
    box.lines = LineList<LTTextLineHorizontal>(TextArena::make());
    box.add(LTTextLineHorizontal(-1));
    std::vector<LTTextBoxHorizontal> copies(4, box);
    std::vector<std::thread> threads;
    for (LTTextBoxHorizontal& copy : copies)
        threads.emplace_back([&copy] {
            for (int i = 0; i < 200; ++i) {
                LTTextLineHorizontal line(i);
                line.add_element(styled(kLong, "F" + std::to_string(i % 3)));
                copy.add(std::move(line));
            }
        });
    for (std::thread& t : threads) t.join();
    // The original box keeps its single line, whatever the copies did.
    EXPECT_EQ(box.lines.size(), 1u);
    for (const LTTextBoxHorizontal& copy : copies) {
        ASSERT_EQ(copy.lines.size(), 201u);
        EXPECT_EQ(copy.lines[200].word_margin, 199);
        EXPECT_EQ(line_text(copy.lines[200].elements), kLong);
        EXPECT_EQ(std::get<LTChar>(copy.lines[200].elements[0]).fontname(), "F1");
    }
}

// The texts of a tree's boxes, depth first.
std::vector<std::string> tree_texts(const LTTextGroup& g) {
    // Boxes in collect_textboxes order, depth first, each reduced to its text.
    std::vector<std::string> out;
    for (const TextBoxType& b : g.collect_textboxes()) out.push_back(get_text(b));
    return out;
}

// A box on the given arena holding one line at height y, with bbox {0, y, 5, y+1} and a long text
// ending in the integer y.
LTTextBoxHorizontal box_at(const TextArenaRef& arena, double y) {
    LTTextBoxHorizontal box;
    box.lines = LineList<LTTextLineHorizontal>(arena);
    LTTextLineHorizontal line(y);
    line.add_element(styled(kLong + std::to_string(int(y)), "F"));
    line.set_bbox({0, y, 5, y + 1});
    box.add(std::move(line));
    return box;
}

// A chain as deep as `depth`: each group holds a box and the group before it.
LTTextGroup chain(const TextArenaRef& arena, int depth) {
    // The innermost group holds box 0; each outer level adds box k ahead of the previous group, so
    // the outermost group leads with box depth-1.
    LTTextGroup g({box_at(arena, 0)}, false);
    for (int k = 1; k < depth; ++k) {
        std::vector<TextGroupElement> els;
        els.emplace_back(box_at(arena, k));
        els.emplace_back(tessera::model::Box<LTTextGroup>(std::move(g)));
        g = LTTextGroup(std::move(els), false);
    }
    return g;
}

// Three glyphs far apart give three boxes that analysis groups into one root tree, with nested
// groups held as borrowed boxes in the arena.
TEST(LayoutTextArena, AnalysedGroupTreesLiveInTheArena) {
    std::optional<LTTextGroup> kept;
    std::vector<std::string> texts;
    {
        LTLayoutContainer page({0, 0, 200, 200});
        for (auto [x, y, t] : {std::tuple{10.0, 10.0, "a"}, {10.0, 100.0, "b"}, {120.0, 10.0, "c"}})
            page.items.emplace_back(LTChar::builder({x, y, x + 5, y + 10}, kLong + t, "F", 10).build());
        page.analyze(LAParams{});
        ASSERT_TRUE(page.groups && page.groups->size() == 1u);
        const LTTextGroup& root = page.groups->front();
        ASSERT_TRUE(root.elements.in_arena());
        const LTTextGroup* nested = nullptr;
        for (const TextGroupElement& e : root.elements)
            if (const auto* g = std::get_if<tessera::model::Box<LTTextGroup>>(&e)) {
                EXPECT_TRUE(g->is_borrowed());
                nested = &**g;
            } else {
                EXPECT_TRUE(std::visit([](const auto& b) { return b.lines.in_arena(); }, std::get<TextBoxType>(e)));
            }
        ASSERT_NE(nested, nullptr);
        EXPECT_TRUE(nested->elements.in_arena());
        texts = tree_texts(root);
        ASSERT_EQ(texts.size(), 3u);
        kept = root;
        EXPECT_EQ(&std::as_const(*kept).elements[0], &root.elements[0]);  // shared, not copied
        // A change through the copy gives it elements of its own, down the
        // path it takes; the page's tree is untouched.
        LTTextGroup changed = root;
        // make_mutable gives the copy its own root elements, and the nested box is no longer
        // borrowed on that path.
        for (TextGroupElement& e : changed.elements.make_mutable())
            if (auto* g = std::get_if<tessera::model::Box<LTTextGroup>>(&e)) {
                EXPECT_FALSE(g->is_borrowed());
                // Adding a box built on a new arena leaves that nested group's elements outside
                // the page's arena.
                g->make_mutable().elements.push_back(box_at(TextArena::make(), 150));
                EXPECT_FALSE((*g)->elements.in_arena());
            }
        EXPECT_FALSE(changed.elements.in_arena());
        EXPECT_EQ(tree_texts(changed).size(), 4u);
        // The page's tree still gives the original texts after the copy was changed.
        EXPECT_EQ(tree_texts(root), texts);
    }
    EXPECT_EQ(tree_texts(*kept), texts);
}

TEST(LayoutTextArena, DeepGroupTreesMoveIntoTheArenaWithoutDeepStack) {
    // A chain 300000 levels deep, moved into the arena, copied, analysed, numbered and collected,
    // with no step allowed to recurse once per level on the stack.
    const int depth = 300000;
    auto arena = TextArena::make();
    LTTextGroup g = chain(arena, depth);
    g.rehome(arena);
    ASSERT_TRUE(g.elements.in_arena());
    LTTextGroup copy = g;  // shares the tree
    // Analysing the copy gives it its own elements at every level; IndexAssigner then numbers its
    // boxes 0 through depth-1.
    copy.analyze(LAParams{});  // and takes its own path through every level
    IndexAssigner a;
    a.run(copy);
    auto boxes = copy.collect_textboxes();
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(depth));
    EXPECT_EQ(std::get<LTTextBoxHorizontal>(boxes.back()).index, depth - 1);
    EXPECT_EQ(get_text(boxes.front()), kLong + std::to_string(depth - 1));  // the highest box leads
    const auto first = g.collect_textboxes();
    EXPECT_EQ(get_text(first.front()), kLong + "299999");
    // The shared original keeps index -1 on its boxes, while its first box still carries the text
    // of box 299999.
    EXPECT_EQ(std::get<LTTextBoxHorizontal>(first.back()).index, -1);  // the shared tree kept its numbers
    // Dropping the arena handle and the original leaves the copy's full tree readable.
    arena = {};
    g = LTTextGroup();
    EXPECT_EQ(copy.collect_textboxes().size(), boxes.size());
}

// The tree is moved into the arena, and then the handle is dropped so that only the tree keeps the
// arena alive.
TEST(LayoutTextArena, ConcurrentChangesToCopiesOfOneGroupTree) {
    auto arena = TextArena::make();
    LTTextGroup tree = chain(arena, 50);
    tree.rehome(arena);
    arena = {};
    std::vector<LTTextGroup> copies(4, tree);
    std::vector<std::thread> threads;
    for (LTTextGroup& copy : copies)
        threads.emplace_back([&copy] {
            // Each thread numbers its copy and appends a box of its own; the original's boxes must
            // keep index -1, and each copy holds 51 boxes with box 49 numbered 49.
            IndexAssigner a;
            a.run(copy);
            copy.elements.push_back(box_at(TextArena::make(), 99));
            LTTextGroup again = copy;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::get<LTTextBoxHorizontal>(tree.collect_textboxes().back()).index, -1);
    for (const LTTextGroup& copy : copies) {
        auto boxes = copy.collect_textboxes();
        ASSERT_EQ(boxes.size(), 51u);
        EXPECT_EQ(std::get<LTTextBoxHorizontal>(boxes[49]).index, 49);
        EXPECT_EQ(get_text(boxes[50]), kLong + "99");
    }
}

// A counted and a borrowed reference never turn into one another unasked:
// a conditional expression mixing them does not compile.
template <class A, class B>
concept Mixable = requires(bool c, A a, B b) { c ? a : b; };
// No conditional expression may mix the two kinds, and neither kind converts to the other
// implicitly.
static_assert(!Mixable<const TextArenaRef&, BorrowedRef<TextArena>>);
static_assert(!std::is_convertible_v<BorrowedRef<TextArena>, TextArenaRef>);
static_assert(!std::is_convertible_v<TextArenaRef, BorrowedRef<TextArena>>);
// Destroying a borrowed reference has nothing to release, since it holds no count.
static_assert(std::is_trivially_destructible_v<BorrowedRef<TextArena>>);

// A HeldRef made from a counted reference counts, one made from a borrow does not, and a move
// keeps the kind it had.
TEST(LayoutTextArena, HeldReferencesKeepTheirKindAndCopiesCount) {
    auto arena = TextArena::make();
    HeldRef<TextArena> counted = arena;
    HeldRef<TextArena> borrowed = arena.borrow();
    EXPECT_FALSE(counted.is_borrowed());
    EXPECT_TRUE(borrowed.is_borrowed());
    HeldRef<TextArena> moved = std::move(borrowed);
    EXPECT_TRUE(moved.is_borrowed());
    HeldRef<TextArena> copy = moved;  // a copy counts, so it outlives the others
    EXPECT_FALSE(copy.is_borrowed());
    // The three counts are arena, counted and copy; after the first two are reset, only copy's
    // count remains.
    EXPECT_EQ(arena->refs.load(), 3u);
    arena = {};
    counted = {};
    EXPECT_EQ(copy->refs.load(), 1u);
}

// The builder keeps the box exactly as passed, even with x0 > x1; upright, zero advance and the
// identity matrix are its defaults, and every optional field is absent.
TEST(LayoutChar, BoxKeptAsPassedAndBuilderDefaults) {
    LTChar c = LTChar::builder({5, 0, 1, 2}, "a", "F", 10).build();
    EXPECT_EQ(c.bbox(), (Rect{5, 0, 1, 2}));
    EXPECT_TRUE(c.upright);
    EXPECT_EQ(c.adv, 0.0);
    EXPECT_EQ(c.matrix, kMatrixIdentity);
    EXPECT_FALSE(c.mcid() || c.tag() || c.ncs() || c.scs() || c.non_stroking_color() || c.stroking_color());
    LTImage im("x", {9, 9, 1, 1}, {}, false, 1, {});
    EXPECT_EQ(im.bbox(), (Rect{9, 9, 1, 1}));
}

// A new horizontal line starts with its x1 tracker at kMax and a new vertical line with its y0
// tracker at -kMax; a new line's box is kEmptyBounds.
TEST(LayoutLinesAndBoxes, NewObjectsAndAdding) {
    LTTextLineHorizontal h(0.1);
    LTTextLineVertical v(0.1);
    EXPECT_EQ(h.x1_tracker, kMax);
    EXPECT_EQ(v.y0_tracker, -kMax);
    EXPECT_EQ(h.bbox(), kEmptyBounds);
    LTTextBoxHorizontal box;
    EXPECT_EQ(box.index, -1);
    // h is added by copy twice with different boxes, and the box becomes their union, {0,-2,5,5}.
    h.set_bbox({0, 0, 5, 5});
    box.add(h);
    h.set_bbox({3, -2, 4, 1});
    box.add(h);
    EXPECT_EQ(box.bbox(), (Rect{0, -2, 5, 5}));
    EXPECT_EQ(box.lines.size(), 2u);
}

// Each line is tagged by its insertion index and the box is sorted by top, highest first; analysis
// must not change the box's own bounds.
TEST(LayoutLinesAndBoxes, LineSortIsStableAndStrict) {
    auto sorted_tags = [](std::vector<double> tops) {
        LTTextBoxHorizontal box;
        for (std::size_t i = 0; i < tops.size(); ++i) {
            LTTextLineHorizontal l(static_cast<double>(i));  // word_margin tags the line
            l.set_bbox({0, 0, 1, tops[i]});
            box.add(l);
        }
        const Rect before = box.bbox();
        box.analyze();
        EXPECT_EQ(box.bbox(), before);
        std::vector<double> order;
        for (const auto& l : box.lines) order.push_back(l.word_margin);
        return order;
    };
    // Top first; equal tops keep their order.
    EXPECT_EQ(sorted_tags({5, 9, 9, 7}), (std::vector<double>{1, 2, 3, 0}));
    // NaN counts as equal to everything: no fixed order, but every line stays.
    auto with_nan = sorted_tags({5, kNaN, 9, 7});
    // Sorting the tags checks that every line survives, whatever order the NaN allowed.
    std::sort(with_nan.begin(), with_nan.end());
    EXPECT_EQ(with_nan, (std::vector<double>{0, 1, 2, 3}));

    // Vertical lines sort by right edge, largest first; the tags are x1*10 plus the index, so 31
    // and 33 (both at x1 = 3) stay in insertion order ahead of 22 and 10.
    LTTextBoxVertical vbox;
    for (double x1 : {1.0, 3.0, 2.0, 3.0}) {
        LTTextLineVertical l(x1 * 10 + static_cast<double>(vbox.lines.size()));
        l.set_bbox({0, 0, x1, 1});
        vbox.add(l);
    }
    vbox.analyze();
    std::vector<double> vorder;
    for (const auto& l : vbox.lines) vorder.push_back(l.word_margin);
    EXPECT_EQ(vorder, (std::vector<double>{31, 33, 22, 10}));
}

TEST(LayoutGroups, BoxIsTheUnionAndVerticalFlagReads) {
    LTTextBoxHorizontal a;
    a.component = LTComponent(Rect{0, 0, 10, 10});
    LTTextBoxVertical b;
    b.component = LTComponent(Rect{20, -5, 30, 5});
    LTTextGroup g({TextBoxType(a), TextBoxType(b)}, false);
    // A group's box is the union of its members: {0,0,10,10} and {20,-5,30,5} give {0,-5,30,10}.
    EXPECT_EQ(g.bbox(), (Rect{0, -5, 30, 10}));
    EXPECT_FALSE(is_vertical(TextGroupElement(TextBoxType(a))));
    EXPECT_TRUE(is_vertical(TextGroupElement(TextBoxType(b))));
    // A nested group reads as vertical from its own flag, not from the boxes inside it.
    LTTextGroup v({TextBoxType(a)}, true);
    EXPECT_TRUE(is_vertical(TextGroupElement(tessera::model::Box<LTTextGroup>(v))));
    LTTextGroup copy = g;  // deep copy
    // Setting the index through make_mutable changes only the copy; the original box keeps -1.
    std::get<LTTextBoxHorizontal>(std::get<TextBoxType>(copy.elements.make_mutable()[0])).index = 7;
    EXPECT_EQ(std::get<LTTextBoxHorizontal>(std::get<TextBoxType>(g.elements[0])).index, -1);
}

// boxes_flow is accepted anywhere in [-1, 1] or when absent; just above 1, below -1, NaN and
// infinity each throw InvalidArgument with the message checked below.
TEST(LayoutParams, BoxesFlowRange) {
    for (std::optional<double> ok : {std::optional<double>(-1.0), std::optional<double>(1.0),
                                     std::optional<double>(0.0), std::optional<double>()}) {
        EXPECT_NO_THROW(LAParams::make(0.5, 2, 0.5, 0.1, ok, false, false));
    }
    for (double bad : {1.0000001, -1.5, kNaN, kInf}) {
        try {
            LAParams::make(0.5, 2, 0.5, 0.1, bad, false, false);
            ADD_FAILURE() << bad;
        } catch (const tessera::PdfError& e) {
            EXPECT_EQ(e.kind(), tessera::PdfError::Kind::InvalidArgument);
            EXPECT_EQ(e.text(), "boxes_flow should be None, or a number between -1 and +1");
        }
    }
    // Nothing else is tested.
    LAParams p = LAParams::make(kNaN, -1, kInf, -0.0, std::nullopt, true, true);
    EXPECT_TRUE(std::isnan(p.line_overlap));
    EXPECT_EQ(p.char_margin, -1);
    EXPECT_TRUE(p.detect_vertical && p.all_texts && !p.boxes_flow);
}

}  // namespace
