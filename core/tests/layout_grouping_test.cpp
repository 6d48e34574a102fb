#include "tessera/layout/grouping.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "tessera/layout/soa.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout;

namespace {

LTChar box_glyph(double x0, double y0, double x1, double y1, std::string text = "x") {
    return LTChar::builder({x0, y0, x1, y1}, std::move(text), "F", y1 - y0).build();
}

LAParams params(bool detect_vertical = false, double line_margin = 0.5) {
    LAParams p;
    p.detect_vertical = detect_vertical;
    p.line_margin = line_margin;
    return p;
}

// The line's text, chars and annotations in order.
std::string line_text(const AnalysisStore& a, LineId id) {
    std::string out;
    for (const LineElem& e : a.lines[id].elements)
        out += e.kind == LineElem::Kind::Char ? a.chars[e.id].text : a.annos[e.id].text;
    return out;
}

std::vector<std::string> run_lines(const std::vector<LTChar>& chars, const LAParams& p = params()) {
    AnalysisStore a;
    for (const auto& c : chars) a.push_char(c);
    std::vector<std::string> out;
    for (LineId id : group_chars_into_lines(p, a))
        out.push_back((a.line_is_vertical(id) ? "V:" : "H:") + line_text(a, id));
    return out;
}

using Lines = std::vector<std::string>;

TEST(LinePass, Table) {
    struct Case {
        const char* name;
        std::vector<LTChar> chars;
        LAParams p;
        Lines lines;
    } cases[] = {
        {"no chars", {}, params(), {}},
        {"one char", {box_glyph(0, 0, 10, 10, "a")}, params(), {"H:a\n"}},
        // char_margin 2 x width 10 = 20: a gap of 19.5 pairs, a gap of exactly 20 does not.
        {"gap below char_margin",
         {box_glyph(0, 0, 10, 10, "a"), box_glyph(29.5, 0, 39.5, 10, "b")},
         params(),
         {"H:a b\n"}},
        {"gap equal to char_margin",
         {box_glyph(0, 0, 10, 10, "a"), box_glyph(30, 0, 40, 10, "b")},
         params(),
         {"H:a\n", "H:b\n"}},
        // line_overlap 0.5 x height 10 = 5: an overlap of exactly 5 does not pair.
        {"overlap equal to line_overlap",
         {box_glyph(0, 0, 10, 10, "a"), box_glyph(10, 5, 20, 15, "b")},
         params(),
         {"H:a\n", "H:b\n"}},
        {"overlap above line_overlap",
         {box_glyph(0, 0, 10, 10, "a"), box_glyph(10, 4.9, 20, 14.9, "b")},
         params(),
         {"H:ab\n"}},
        // word_margin 0.1 x 10 = 1: a gap of exactly 1 inserts nothing, a wider one a space.
        {"word gap equal", {box_glyph(0, 0, 10, 10, "a"), box_glyph(11, 0, 21, 10, "b")}, params(), {"H:ab\n"}},
        {"word gap wider", {box_glyph(0, 0, 10, 10, "a"), box_glyph(11.01, 0, 21.01, 10, "b")}, params(), {"H:a b\n"}},
        // The gap is measured from the previous char, not the line's box.
        {"gap from previous char",
         {box_glyph(0, 0, 30, 10, "a"), box_glyph(5, 0, 15, 10, "b"), box_glyph(16.5, 0, 26.5, 10, "c")},
         params(),
         {"H:ab c\n"}},
        // Pairing both ways with no open line: the first char alone.
        {"both alignments",
         {box_glyph(0, 0, 10, 10, "a"), box_glyph(0, 0, 10, 10, "b"), box_glyph(0, -11, 10, -1, "c")},
         params(true),
         {"H:a\n", "V:bc\n"}},
        // An open horizontal line meeting a vertical-only pair is closed; the
        // next char goes into no line for that pair.
        {"horizontal then vertical",
         {box_glyph(0, 0, 10, 10, "a"), box_glyph(10, 0, 20, 10, "b"), box_glyph(10, -12, 20, -2, "c"),
          box_glyph(10, -22.5, 20, -12.5, "d")},
         params(true),
         {"H:ab\n", "V:cd\n"}},
        {"vertical word space",
         {box_glyph(0, 20, 10, 30, "a"), box_glyph(0, 8, 10, 18, "b")},
         params(true),
         {"V:a b\n"}},
        // NaN coordinates fail every pairing.
        // A NaN bottom edge fails the vertical overlap test. (A NaN left edge
        // alone would not: the distance takes the smaller of two gaps and the
        // minimum passes over NaN.)
        {"nan",
         {box_glyph(0, kNaN, 10, 10, "a"), box_glyph(10, 0, 20, 10, "b"), box_glyph(20, 0, 30, 10, "c")},
         params(),
         {"H:a\n", "H:bc\n"}},
        {"nan left edge", {box_glyph(kNaN, 0, 10, 10, "a"), box_glyph(10, 0, 20, 10, "b")}, params(), {"H:ab\n"}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_lines(c.chars, c.p), c.lines) << c.name;
}

TEST(LinePass, EveryCharInExactlyOneLineEndingInOneLineFeed) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> pos(0, 30);
    AnalysisStore a;
    for (int i = 0; i < 300; ++i) {
        double x = pos(rng), y = pos(rng);
        a.push_char(box_glyph(x, y, x + 1 + pos(rng) % 3, y + 1 + pos(rng) % 3));
    }
    auto ids = group_chars_into_lines(params(true), a);
    std::vector<int> seen(a.chars.size(), 0);
    for (std::size_t k = 0; k < ids.size(); ++k) {
        EXPECT_EQ(ids[k], k);  // closed in id order
        const auto& els = a.lines[ids[k]].elements;
        ASSERT_FALSE(els.empty());
        EXPECT_EQ(els.back().kind, LineElem::Kind::Anno);
        EXPECT_EQ(a.annos[els.back().id].text, "\n");
        int line_feeds = 0;
        for (const auto& e : els) {
            if (e.kind == LineElem::Kind::Char) ++seen[e.id];
            else line_feeds += a.annos[e.id].text == "\n";
        }
        EXPECT_EQ(line_feeds, 1);
    }
    for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(LinePass, Emptiness) {
    struct Case {
        std::vector<LTChar> chars;
        bool empty;
    } cases[] = {
        {{box_glyph(0, 0, 10, 10, " "), box_glyph(10, 0, 20, 10, "\u00a0")}, true},  // white space only
        {{box_glyph(0, 0, 10, 0, "a")}, true},                                    // zero height
        {{box_glyph(0, 0, 10, 10, " "), box_glyph(10, 0, 20, 10, "a")}, false},
        {{box_glyph(0, 0, 10, 10, "")}, true},                                    // only the line feed has text
        // A NaN left edge is passed over, leaving the sentinel +MAX: negative width.
        {{box_glyph(kNaN, 0, 10, 10, "a")}, true},
    };
    for (const auto& c : cases) {
        AnalysisStore a;
        for (const auto& ch : c.chars) a.push_char(ch);
        auto ids = group_chars_into_lines(params(), a);
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_EQ(a.line_is_empty(ids[0]), c.empty) << line_text(a, ids[0]);
    }
    // A NaN width or height does not make a line empty by itself.
    AnalysisStore a;
    a.push_char(box_glyph(0, 0, 1, 1, "a"));
    LineId id = group_chars_into_lines(params(), a)[0];
    a.lines[id].component = LTComponent(Rect{kNaN, 0, 10, kNaN});
    EXPECT_FALSE(a.line_is_empty(id));
}

// ---------------------------------------------------------------- box pass

LineId push_line(AnalysisStore& a, Rect r, bool vertical = false) {
    StoredLine l = vertical ? StoredLine::vertical_line(0.1) : StoredLine::horizontal(0.1);
    l.component = LTComponent(r);
    a.lines.push_back(l);
    return static_cast<LineId>(a.lines.size() - 1);
}

using Boxes = std::vector<std::vector<LineId>>;

Boxes boxes_of(const AnalysisStore& a, const std::vector<BoxId>& ids) {
    Boxes out;
    for (BoxId b : ids) out.push_back(a.boxes[b].lines);
    return out;
}

// Runs both box passes over the same lines and checks that they agree.
Boxes run_boxes(const std::vector<Rect>& rects, const LAParams& p = params(), std::vector<bool> vertical = {}) {
    AnalysisStore fast, slow;
    std::vector<LineId> ids;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        bool v = i < vertical.size() && vertical[i];
        ids.push_back(push_line(fast, rects[i], v));
        push_line(slow, rects[i], v);
    }
    Boxes a = boxes_of(fast, group_lines_into_boxes(p, fast, ids));
    Boxes b = boxes_of(slow, group_lines_into_boxes_by_scan(p, slow, ids));
    EXPECT_EQ(a, b);
    for (std::size_t k = 0; k < fast.boxes.size(); ++k) EXPECT_EQ(fast.boxes[k].vertical, slow.boxes[k].vertical);
    return a;
}

TEST(BoxPass, Table) {
    struct Case {
        const char* name;
        std::vector<Rect> rects;
        LAParams p;
        Boxes boxes;
    } cases[] = {
        {"nothing", {}, params(), {}},
        {"one line", {{0, 0, 50, 10}}, params(), {{0}}},
        // d = 5: a gap of 4.9 is reached, a search rectangle that only
        // touches (gap exactly 5) is not.
        {"reached", {{0, 20, 50, 30}, {0, 5.1, 50, 15.1}}, params(), {{1, 0}}},
        {"only touching", {{0, 20, 50, 30}, {0, 5, 50, 15}}, params(), {{0}, {1}}},
        // Equal left edges but heights differing by more than either line's d;
        // the later line of a merge leads the group.
        {"heights apart", {{0, 20, 50, 30}, {0, -3, 50, 19}}, params(), {{0}, {1}}},
        {"heights within d", {{0, 20, 50, 30}, {0, 6, 50, 19}}, params(), {{1, 0}}},
        // Three stacked lines, the middle one reaching both: the last merge
        // leads with the third line.
        {"three line order", {{0, 40, 50, 50}, {0, 26, 50, 36}, {0, 12, 50, 22}}, params(), {{2, 1, 0}}},
        {"negative margin", {{0, 40, 50, 50}, {0, 39, 50, 49}, {0, 12, 50, 22}}, params(false, -0.5), {{0}, {1}, {2}}},
        // Two columns whose lines alternate in the input.
        {"interleaved columns",
         {{0, 40, 50, 50}, {100, 40, 150, 50}, {0, 28, 50, 38}, {100, 28, 150, 38}, {0, 16, 50, 26}},
         params(),
         {{4, 2, 0}, {3, 1}}},
        // Aligned by the centre alone, and not aligned at all.
        {"centres within d", {{0, 40, 50, 50}, {22, 30, 28, 39.5}}, params(), {{1, 0}}},
        {"no edge within d", {{0, 40, 50, 50}, {30, 30, 40, 39}}, params(), {{0}, {1}}},
        {"nan line", {{0, 40, 50, 50}, {kNaN, 30, 50, 39}, {0, 30, 50, 39}}, params(), {{2, 0}, {1}}},
    };
    for (const auto& c : cases) EXPECT_EQ(run_boxes(c.rects, c.p), c.boxes) << c.name;
}

TEST(BoxPass, VerticalLinesAndKinds) {
    // Vertical lines side by side join by width; a horizontal line on top of
    // them never joins a vertical one.
    std::vector<Rect> rects = {{100, 0, 110, 80}, {88, 0, 98, 80}, {88, 0, 110, 80}, {0, 0, 10, 80}};
    Boxes b = run_boxes(rects, params(true), {true, true, false, true});
    EXPECT_EQ(b, (Boxes{{1, 0}, {2}, {3}}));
    AnalysisStore a;
    std::vector<LineId> ids;
    for (std::size_t i = 0; i < 2; ++i) ids.push_back(push_line(a, rects[i], true));
    auto out = group_lines_into_boxes(params(true), a, ids);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(a.boxes[out[0]].vertical);
}

TEST(BoxPass, FastPassMatchesTheLiteralOneOnRandomPages) {
    std::mt19937 rng(2024);
    for (int round = 0; round < 300; ++round) {
        std::uniform_int_distribution<int> count(1, 40), coord(0, 60), size(0, 12), kind(0, 9);
        std::vector<Rect> rects;
        std::vector<bool> vertical;
        int n = count(rng);
        for (int i = 0; i < n; ++i) {
            double x = coord(rng), y = coord(rng);
            double w = size(rng), h = size(rng);
            int k = kind(rng);
            // Mostly ordinary boxes, some degenerate: zero or negative sides,
            // NaN and infinite edges.
            if (k == 0) w = -w;
            if (k == 1) h = 0;
            Rect r{x, y, x + w, y + h};
            if (k == 2) r[0] = kNaN;
            if (k == 3) r[3] = std::numeric_limits<double>::infinity();
            rects.push_back(r);
            vertical.push_back(kind(rng) < 3);
        }
        double margin = std::uniform_real_distribution<double>(-0.2, 1.5)(rng);
        run_boxes(rects, params(true, margin), vertical);
        if (HasFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
}

TEST(BoxPass, RectSoAStrictScan) {
    std::vector<std::array<double, 4>> r = {{0, 0, 10, 10}, {10, 0, 20, 10}, {5, 5, 6, 6}};
    RectSoA s = RectSoA::from_bboxes(r);
    EXPECT_EQ(s.len, 3u);
    ASSERT_EQ(s.x0.size(), 2u);
    EXPECT_EQ(s.x1[0][1], -20.0);  // right edges negated
    EXPECT_EQ(s.x0[1][1], 0.0);    // the odd count pads with zero
    EXPECT_EQ(s.overlap_simd({0, 0, 10, 10}), (std::vector<std::uint32_t>{0, 2}));
    EXPECT_EQ(s.overlap_simd({-1, -1, 0, 0}), (std::vector<std::uint32_t>{}));  // the padding is never reported
    EXPECT_EQ(s.overlap_simd({kNaN, 0, 30, 10}), (std::vector<std::uint32_t>{}));
}

TEST(BoxPass, MaterialisedBoxesAndLines) {
    AnalysisStore a;
    for (auto c : {box_glyph(0, 40, 10, 50, "a"), box_glyph(10, 40, 20, 50, "b"), box_glyph(0, 27, 10, 37, "c"),
                   box_glyph(200, 0, 210, 10, " ")})
        a.push_char(c);
    auto lines = group_chars_into_lines(params(), a);
    ASSERT_EQ(lines.size(), 3u);
    std::vector<LineId> full, empty;
    for (LineId l : lines) (a.line_is_empty(l) ? empty : full).push_back(l);
    EXPECT_EQ(empty, (std::vector<LineId>{2}));
    auto boxes = a.materialize_boxes(group_lines_into_boxes(params(), a, full));
    ASSERT_EQ(boxes.size(), 1u);
    auto& box = std::get<LTTextBoxHorizontal>(boxes[0]);
    EXPECT_EQ(box.index, -1);
    EXPECT_EQ(box.bbox(), (Rect{0, 27, 20, 50}));
    ASSERT_EQ(box.lines.size(), 2u);
    // The box pass lists the lower line first (it made the group); the line
    // sort then puts the top line first.
    EXPECT_EQ(box.lines[0].bbox(), (Rect{0, 27, 10, 37}));
    box.analyze();
    EXPECT_EQ(box.lines[0].bbox(), (Rect{0, 40, 20, 50}));
    EXPECT_EQ(box.lines[0].x1_tracker, 20);
    ASSERT_EQ(box.lines[0].elements.size(), 3u);
    EXPECT_EQ(std::get<LTChar>(box.lines[0].elements[1]).text, "b");
    EXPECT_EQ(std::get<LTAnno>(box.lines[0].elements[2]).text, "\n");
    auto spaces = a.materialize_lines(empty);
    ASSERT_EQ(spaces.size(), 1u);
    EXPECT_EQ(bbox_of(spaces[0]), (Rect{200, 0, 210, 10}));
}

}  // namespace
