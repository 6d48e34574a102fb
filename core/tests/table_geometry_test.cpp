/*
 * Tests the page-geometry helpers for tables: flipping bottom-left page coordinates into a
 * top-left space offset by the mediabox origin, comparing rectangles within a millionth, and
 * deciding from edge presence, probe policy and strategy names whether table detection is skipped.
 */
#include "tessera/layout/table/geometry.hpp"

#include <gtest/gtest.h>

#include "test_numbers.hpp"

using namespace tessera::layout::table;

namespace {

// Only the mediabox is set; other PageGeometry fields keep their defaults.
PageGeometry media(double x0, double y0, double x1, double y1) {
    PageGeometry g;
    g.mediabox = {x0, y0, x1, y1};
    return g;
}

TEST(TableGeometry, TopLeftPageSpace) {
    const PageGeometry letter = media(0, 0, 612, 792);
    EXPECT_EQ(page_height(letter), 792);
    // With height 792, y1 712 becomes top 792 - 712 = 80 and y0 700 becomes bottom 92, while x is
    // unchanged.
    EXPECT_EQ(to_top_left_bbox(letter, 10, 700, 20, 712), (BBox{10, 80, 20, 92}));
    // Corners are not reordered.
    EXPECT_EQ(to_top_left_bbox(letter, 20, 712, 10, 700), (BBox{20, 92, 10, 80}));

    const PageGeometry shifted = media(10, 20, 622, 812);
    EXPECT_EQ(mb_offsets(shifted), (std::pair<double, double>{10, 20}));
    // With origin (10, 20), x gains 10 and each flipped y gains 20, so 712 maps to 20 + 80 = 100.
    EXPECT_EQ(to_top_left_bbox(shifted, 10, 700, 20, 712), (BBox{20, 20 + (792 - 712), 30, 20 + (792 - 700)}));
    EXPECT_EQ(to_top_left_point(shifted, 0, 0), (std::pair<double, double>{10, 812}));
    EXPECT_EQ(to_top_left_point(letter, 100, 792), (std::pair<double, double>{100, 0}));
}

TEST(TableGeometry, RectsEqualWithinAMillionth) {
    struct Case {
        std::array<double, 4> a, b;
        bool equal;
    };
    // A gap of 0.9e-6 still matches but one just over 1e-6 does not, and NaN coordinates never
    // match, even themselves.
    const Case cases[] = {
        {{0, 0, 612, 792}, {0, 0, 612, 792}, true},
        {{0, 0, 612, 792}, {0, 0, 612, 792 + 0.9e-6}, true},
        {{0, 0, 612, 792}, {0, 0, 612, 792 + 1e-6 + 1e-9}, false},
        {{0, 0, 612, 792}, {1e-5, 0, 612, 792}, false},
        {{kNaN, 0, 612, 792}, {kNaN, 0, 612, 792}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(rects_equal(c.a, c.b), c.equal) << c.b[0] << " " << c.b[3];
}

TEST(TableGeometry, SkipRule) {
    struct Case {
        bool has_edges;
        TableProbePolicy policy;
        const char* vertical;
        const char* horizontal;
        bool skip;
    };
    using P = TableProbePolicy;
    // Under Auto, a page without edges is skipped only when both strategies are exactly "lines",
    // case-sensitively.
    const Case cases[] = {
        {false, P::Auto, "lines", "lines", true},   {false, P::Auto, "text", "lines", false},
        {false, P::Auto, "lines", "text", false},   {false, P::Auto, "Text", "lines", true},  // exactly "text"
        {false, P::Always, "text", "text", true},   {false, P::Never, "lines", "lines", false},
        {true, P::Always, "lines", "lines", false}, {true, P::Auto, "lines", "lines", false},
    };
    for (const Case& c : cases) {
        TableSettings s;
        s.probe_policy = c.policy;
        s.vertical_strategy = c.vertical;
        s.horizontal_strategy = c.horizontal;
        EXPECT_EQ(should_skip_tables(c.has_edges, s), c.skip)
            << c.has_edges << static_cast<int>(c.policy) << c.vertical << c.horizontal;
    }
}

}  // namespace
