#include <gtest/gtest.h>

#include "tessera/layout/bidi.hpp"
#include "tessera/layout/clustering.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/layout/steps.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/scope.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout;
using tessera::model::Box;

namespace {

TextBoxType hbox(const Rect& r, int tag) {
    LTTextBoxHorizontal b;
    b.component = LTComponent(r);
    b.index = tag;
    return b;
}

int index_of(const TextGroupElement& e) {
    return std::visit([](const auto& b) { return b.index; }, std::get<TextBoxType>(e));
}

LAParams flow(std::optional<double> bf) {
    LAParams p;
    p.boxes_flow = bf;
    return p;
}

// ---------------------------------------------------------------- group order

TEST(GroupOrder, KeysAndFlows) {
    struct Case {
        const char* name;
        std::optional<double> bf;
        bool vertical;
        std::vector<Rect> boxes;
        std::vector<int> order;  // tags after sorting
    } cases[] = {
        {"vertical, right before left", 0.5, true, {{0, 0, 10, 100}, {10, 0, 20, 100}}, {1, 0}},
        {"horizontal, top before bottom", 0.5, false, {{50, 0, 60, 10}, {0, 90, 10, 100}}, {1, 0}},
        {"bf -1: x0 alone", -1.0, false, {{5, 90, 6, 100}, {1, 0, 2, 1}, {3, 50, 4, 51}}, {1, 2, 0}},
        {"bf +1: y0 + y1 alone, highest first", 1.0, false, {{0, 0, 1, 1}, {9, 50, 10, 51}, {5, 90, 6, 91}}, {2, 1, 0}},
        {"absent flow keys use 0.5", std::nullopt, false, {{50, 0, 60, 10}, {0, 90, 10, 100}}, {1, 0}},
        {"equal keys keep merge order", 0.5, false, {{0, 0, 1, 1}, {0, 0, 1, 1}}, {0, 1}},
    };
    for (const auto& c : cases) {
        std::vector<TextGroupElement> els;
        for (std::size_t i = 0; i < c.boxes.size(); ++i) els.emplace_back(hbox(c.boxes[i], static_cast<int>(i)));
        LTTextGroup g(std::move(els), c.vertical);
        g.analyze(flow(c.bf));
        std::vector<int> got;
        for (const auto& e : g.elements) got.push_back(index_of(e));
        EXPECT_EQ(got, c.order) << c.name;
    }
}

TEST(GroupOrder, WrappersUseTheirOwnKey) {
    std::vector<TextGroupElement> els;
    els.emplace_back(hbox({0, 0, 10, 100}, 0));
    els.emplace_back(hbox({10, 0, 20, 100}, 1));
    LTTextGroupTBRL tbrl{LTTextGroup(els, false)};
    tbrl.analyze(flow(0.5));
    EXPECT_EQ(index_of(tbrl.group.elements[0]), 1);
    LTTextGroupLRTB lrtb{LTTextGroup(els, true)};
    lrtb.analyze(flow(0.5));
    EXPECT_EQ(index_of(lrtb.group.elements[0]), 0);
}

TEST(GroupOrder, NumberingIsDepthFirstAcrossGroups) {
    std::vector<TextGroupElement> inner;
    inner.emplace_back(hbox({0, 0, 1, 1}, -1));  // Q
    inner.emplace_back(hbox({0, 0, 1, 1}, -1));  // R
    std::vector<TextGroupElement> outer;
    outer.emplace_back(hbox({0, 0, 1, 1}, -1));  // P
    outer.emplace_back(Box<LTTextGroup>(LTTextGroup(std::move(inner), false)));
    LTTextGroup g(std::move(outer), false);
    std::vector<TextGroupElement> second_els;
    second_els.emplace_back(hbox({0, 0, 1, 1}, -1));
    LTTextGroup second(std::move(second_els), false);

    IndexAssigner a;
    a.run(g);
    a.run(second);
    std::vector<int> got;
    for (const TextBoxType& b : g.collect_textboxes()) got.push_back(std::visit([](auto& x) { return x.index; }, b));
    for (const TextBoxType& b : second.collect_textboxes())
        got.push_back(std::visit([](auto& x) { return x.index; }, b));
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
}

TEST(GroupOrder, ThreeBoxExampleEndToEnd) {
    std::vector<TextBoxType> boxes{hbox({0, 0, 10, 10}, 0), hbox({12, 0, 22, 10}, 1), hbox({0, 20, 10, 30}, 2)};
    auto groups = group_textboxes_exact_owned(flow(0.5), std::move(boxes));
    ASSERT_EQ(groups.size(), 1u);
    groups[0].analyze(flow(0.5));
    // Box 2 (key -75) before the inner group (-15); inside it box 0 (-15)
    // before box 1 (-9).
    EXPECT_EQ(index_of(groups[0].elements[0]), 2);
    const auto& inner = *std::get<Box<LTTextGroup>>(groups[0].elements[1]);
    EXPECT_EQ(index_of(inner.elements[0]), 0);
    EXPECT_EQ(index_of(inner.elements[1]), 1);
    IndexAssigner a;
    a.run(groups[0]);
    auto collected = groups[0].collect_textboxes();
    std::vector<Rect> order;
    for (const auto& b : collected) order.push_back(bbox_of(b));
    EXPECT_EQ(order, (std::vector<Rect>{{0, 20, 10, 30}, {0, 0, 10, 10}, {12, 0, 22, 10}}));
    EXPECT_EQ(std::get<LTTextBoxHorizontal>(collected[2]).index, 2);
}

TEST(GroupOrder, DeepHierarchiesNeedNoDeepStack) {
    // A chain as deep as a page of many boxes can make it: each group holds
    // a box and the group before it.
    const int depth = 300000;
    LTTextGroup g({hbox({0, 0, 1, 1}, 0)}, false);
    for (int k = 1; k < depth; ++k) {
        std::vector<TextGroupElement> els;
        els.emplace_back(hbox({0, static_cast<double>(k), 1, k + 1.0}, k));
        els.emplace_back(Box<LTTextGroup>(std::move(g)));
        g = LTTextGroup(std::move(els), false);
    }
    LTTextGroup copy = g;
    copy.analyze(flow(0.5));
    IndexAssigner a;
    a.run(copy);
    auto boxes = copy.collect_textboxes();
    ASSERT_EQ(boxes.size(), static_cast<std::size_t>(depth));
    EXPECT_EQ(std::get<LTTextBoxHorizontal>(boxes.back()).index, depth - 1);
    // The highest box leads after ordering, top to bottom.
    EXPECT_EQ(bbox_of(boxes.front())[1], depth - 1.0);
    g = copy;  // assignment over a deep tree
    EXPECT_EQ(g.collect_textboxes().size(), boxes.size());
}

// ---------------------------------------------------------------- driver

LTChar glyph(double x0, double y0, double x1, double y1, std::string text) {
    return LTChar::builder({x0, y0, x1, y1}, std::move(text), "F", y1 - y0).build();
}

// A word of one-unit-wide glyphs starting at (x, y), 10 high.
void word(LTPage& page, double x, double y, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        page.add(glyph(x + 8.0 * i, y, x + 8.0 * i + 8, y + 10, std::string(1, text[i])));
}

std::vector<std::string> box_texts(const LTPage& page) {
    std::vector<std::string> out;
    for (const LTItem& item : page.container.items)
        if (const auto* b = std::get_if<TextBoxType>(&item)) out.push_back(get_text(*b));
    return out;
}

TEST(Analysis, ContainerWithoutCharsIsUnchanged) {
    for (auto bf : {std::optional<double>(), std::optional<double>(0.5)}) {
        LTPage page(1, {0, 0, 100, 100}, 0);
        page.add(LTRect::make(1, {0, 0, 5, 5}, true, false, false, std::nullopt, std::nullopt));
        page.add(LTAnno("x"));
        page.container.groups = std::vector<LTTextGroup>{};
        page.analyze(flow(bf));
        ASSERT_EQ(page.container.items.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<LTRect>(page.container.items[0]));
        EXPECT_TRUE(page.container.groups.has_value());
    }
}

TEST(Analysis, ReadingOrderWithoutBoxesFlow) {
    LTPage page(1, {0, 0, 600, 800}, 0);
    word(page, 300, 100, "low");
    word(page, 10, 700, "top");
    LTFigure fig("F", {0, 0, 10, 10}, kMatrixIdentity);
    fig.add(glyph(0, 0, 5, 5, "f"));
    page.add(Box<LTFigure>(fig));
    word(page, 300, 700, "right");
    page.add(glyph(500, 500, 505, 510, " "));
    page.analyze(flow(std::nullopt));
    EXPECT_EQ(box_texts(page), (std::vector<std::string>{"top\n", "right\n", "low\n"}));
    const auto& items = page.container.items;
    ASSERT_EQ(items.size(), 5u);
    // Boxes, then the other items, then the empty lines.
    const auto& f = *std::get<Box<LTFigure>>(items[3]);
    EXPECT_TRUE(std::holds_alternative<LTChar>(f.container.items[0]));  // figures keep their chars
    EXPECT_TRUE(std::holds_alternative<TextLineType>(items[4]));
    for (std::size_t k = 0; k < 3; ++k)
        EXPECT_EQ(std::get<LTTextBoxHorizontal>(std::get<TextBoxType>(items[k])).index, -1);
    EXPECT_FALSE(page.container.groups.has_value());

    // A second analysis changes nothing.
    LTPage again = page;
    again.analyze(flow(std::nullopt));
    EXPECT_EQ(box_texts(again), box_texts(page));
    EXPECT_EQ(again.container.items.size(), 5u);
}

TEST(Analysis, ReadingKeyCountsWholeThousandths) {
    // Bottom edges 100.0004 and 100.0001 share the key part; the left edge
    // decides. A NaN edge counts as 0.
    LTPage page(1, {0, 0, 600, 800}, 0);
    word(page, 200, 100.0001, "b");
    word(page, 100, 100.0004, "a");
    page.analyze(flow(std::nullopt));
    EXPECT_EQ(box_texts(page), (std::vector<std::string>{"a\n", "b\n"}));

    LTPage v(1, {0, 0, 600, 800}, 0);
    LAParams p = flow(std::nullopt);
    p.detect_vertical = true;
    word(v, 10, 10, "hh");  // horizontal, even far above
    v.add(glyph(50, 50, 60, 60, "x"));
    v.add(glyph(50, 40.5, 60, 50.5, "y"));  // a vertical line
    v.analyze(p);
    ASSERT_EQ(box_texts(v).size(), 2u);
    EXPECT_EQ(box_texts(v)[0], "xy\n");  // vertical boxes come first
}

TEST(Analysis, WithBoxesFlowBoxesAreNumberedAndGrouped) {
    LTPage page(1, {0, 0, 600, 800}, 0);
    word(page, 10, 10, "bottom");
    word(page, 10, 700, "top");
    word(page, 300, 700, "right");
    page.analyze(flow(0.5));
    EXPECT_EQ(box_texts(page), (std::vector<std::string>{"top\n", "right\n", "bottom\n"}));
    int expect = 0;
    for (const LTItem& item : page.container.items) {
        if (const auto* b = std::get_if<TextBoxType>(&item)) {
            EXPECT_EQ(std::get<LTTextBoxHorizontal>(*b).index, expect++);
        }
    }
    ASSERT_TRUE(page.container.groups.has_value());
    ASSERT_EQ(page.container.groups->size(), 1u);
    auto in_groups = (*page.container.groups)[0].collect_textboxes();
    ASSERT_EQ(in_groups.size(), 3u);
    EXPECT_EQ(get_text(in_groups[1]), "right\n");
    EXPECT_EQ(std::get<LTTextBoxHorizontal>(in_groups[1]).index, 1);
}

TEST(Analysis, PagesOfVeryManyBoxesTakeTheFixedOrder) {
    // One more box than the hierarchy is built for: a grid of lone glyphs
    // far enough apart to stay apart.
    LTPage page(1, {0, 0, 600, 800}, 0);
    const int columns = 200, rows = 101;  // 20200 boxes
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) page.add(glyph(c * 50.0, r * 50.0, c * 50.0 + 5, r * 50.0 + 10, "g"));
    page.analyze(flow(0.5));
    ASSERT_TRUE(page.container.groups.has_value());
    EXPECT_TRUE(page.container.groups->empty());
    ASSERT_EQ(page.container.items.size(), static_cast<std::size_t>(columns * rows));
    const auto& first = std::get<LTTextBoxHorizontal>(std::get<TextBoxType>(page.container.items[0]));
    EXPECT_EQ(first.index, -1);
    EXPECT_EQ(first.bbox(), (Rect{0, 5000, 5, 5010}));  // top row, leftmost
}

// A staircase of lone glyphs, each overlapping the next: every pair's
// covering box meets a third box, so the grouping tests nearly all pairs.
LTPage staircase(int words) {
    LTPage page(1, {0, 0, 600, 800}, 0);
    for (int i = 0; i < words; ++i) page.add(glyph(6.0 * i, 6.0 * i, 6.0 * i + 9.4, 6.0 * i + 10, "W"));
    return page;
}

// The page a staircase makes, and what cut it, under a ledger of its own.
struct MeteredAnalysis {
    LTPage page;
    tessera::meter::Ledger ledger;
};
MeteredAnalysis analyse(int words) {
    MeteredAnalysis out{staircase(words), {}};
    const tessera::meter::Scope scope(nullptr, &out.ledger);
    out.page.analyze(flow(0.5));
    return out;
}

// The steps a page's analysis may take: a base, and so many per glyph for
// every doubling of its glyphs.
TEST(Analysis, LayoutStepsGrowWithThePagesOwnGlyphs) {
    namespace limits = tessera::limits;
    EXPECT_EQ(limits::layout_steps_bound(0), 65'536u);
    EXPECT_EQ(limits::layout_steps_bound(60), 69'136u);
    EXPECT_EQ(limits::layout_steps_bound(999), 165'436u);
    EXPECT_EQ(limits::layout_steps_bound(1024), 178'176u);
    EXPECT_EQ(limits::layout_steps_bound(UINT64_MAX), UINT64_MAX);

    // Steps are taken to the bound and no further: a take past it fails,
    // takes none, cuts the page's layout, and every later take fails.
    tessera::meter::Ledger ledger;
    {
        const tessera::meter::Scope scope(nullptr, &ledger);
        AnalysisSteps steps(100);
        EXPECT_TRUE(steps.take(60));
        EXPECT_TRUE(steps.take(40));
        EXPECT_FALSE(steps.ended());
        EXPECT_FALSE(steps.take(1));
        EXPECT_TRUE(steps.ended());
        EXPECT_FALSE(steps.take(0));
        EXPECT_EQ(steps.taken(), 100u);
    }
    EXPECT_EQ(ledger.cut, "page layout steps");
    EXPECT_FALSE(ledger.ended);

    // A stopped call ends the analysis at its next block of steps.
    tessera::meter::CallMeter call;
    tessera::meter::Ledger stopped;
    const tessera::meter::Scope scope(&call, &stopped);
    AnalysisSteps steps;
    EXPECT_TRUE(steps.take(limits::kAnalysisStepBlock - 1));
    call.halt();
    EXPECT_FALSE(steps.take(1));
    EXPECT_TRUE(steps.ended());
    EXPECT_TRUE(stopped.ended);
    EXPECT_TRUE(stopped.cut.empty());
}

TEST(Analysis, AStaircasePastItsStepsTakesTheFixedOrder) {
    // Within its steps the staircase is grouped, as nearly every pair of its
    // boxes is tested.
    const MeteredAnalysis small = analyse(60);
    ASSERT_TRUE(small.page.container.groups && small.page.container.groups->size() == 1u);
    EXPECT_TRUE(small.ledger.cut.empty());

    // 999 words would take millions of steps: the grouping ends, the page
    // reports the cut, and the boxes come in the fixed order with no
    // hierarchy, as past the bound of boxes.
    LTPage fixed = staircase(999);
    fixed.analyze(flow(std::nullopt));
    const MeteredAnalysis cut = analyse(999);
    EXPECT_EQ(cut.ledger.cut, "page layout steps");
    EXPECT_FALSE(cut.ledger.ended);
    EXPECT_EQ(box_texts(cut.page), box_texts(fixed));
    EXPECT_EQ(box_texts(cut.page).size(), 999u);
    ASSERT_TRUE(cut.page.container.groups.has_value());
    EXPECT_TRUE(cut.page.container.groups->empty());
    for (const LTItem& item : cut.page.container.items)
        if (const auto* b = std::get_if<TextBoxType>(&item)) {
            EXPECT_EQ(std::get<LTTextBoxHorizontal>(*b).index, -1);
        }
}

TEST(Analysis, AllSpacesGiveEmptyLinesAndNoGroups) {
    LTPage page(1, {0, 0, 600, 800}, 0);
    word(page, 10, 10, "   ");
    page.add(LTRect::make(1, {0, 0, 5, 5}, true, false, false, std::nullopt, std::nullopt));
    page.analyze(flow(0.5));
    ASSERT_EQ(page.container.items.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<LTRect>(page.container.items[0]));
    EXPECT_TRUE(std::holds_alternative<TextLineType>(page.container.items[1]));
    ASSERT_TRUE(page.container.groups.has_value());
    EXPECT_TRUE(page.container.groups->empty());
}

TEST(Analysis, NaNAndHugeEdgesDoNotBreakTheKey) {
    LTPage page(1, {0, 0, 600, 800}, 0);
    page.add(glyph(kNaN, kNaN, 10, 10, "n"));
    page.add(glyph(1e300, -1e300, 2e300, 5e299, "h"));
    word(page, 0, 0, "ok");
    page.analyze(flow(std::nullopt));
    std::size_t chars = 0;
    for (const LTItem& item : page.container.items) {
        if (const auto* b = std::get_if<TextBoxType>(&item)) chars += get_text(*b).size();
        if (const auto* l = std::get_if<TextLineType>(&item)) chars += get_text(*l).size();
    }
    EXPECT_GE(chars, 4u);
}

// ---------------------------------------------------------------- output text

TEST(Bidi, ReorderTable) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {"\n\n", "\n\n"},
        {"plain text, 123.", "plain text, 123."},
        {"\u05d0\u05d1\u05d2", "\u05d2\u05d1\u05d0"},
        {"\u05d0\u05d1\u05d2 abc", "abc \u05d2\u05d1\u05d0"},
        {"abc \u05d0\u05d1\u05d2", "abc \u05d2\u05d1\u05d0"},
        {"\u05d0\u05d1\n\u05d2\u05d3", "\u05d1\u05d0\n\u05d3\u05d2"},
        {"\u05d0\u05d1\n", "\u05d1\u05d0\n"},
        // Two paragraphs in one line, each with its own direction; the first
        // keeps its separator at its (right-to-left) end.
        {"\u05d0\u05d1 x\u2029abc \u05d2", "\u2029x \u05d1\u05d0abc \u05d2"},
        // Parentheses move but are not mirrored.
        {"\u05d0(\u05d1)", ")\u05d1(\u05d0"},
    };
    for (const auto& c : cases) EXPECT_EQ(bidi::reorder_text_for_output(c.in), c.out) << c.in;
}

TEST(Bidi, PresentationFormsNormaliseTheWholeText) {
    EXPECT_EQ(bidi::normalize_presentation_forms_for_output("\ufb01"), "\ufb01");
    EXPECT_EQ(bidi::normalize_presentation_forms_for_output("\ufb01\ufefc"), "fi\u0644\u0627");
    EXPECT_EQ(bidi::normalize_presentation_forms_for_output("\u2460\ufeff"), "1\ufeff");
    EXPECT_EQ(bidi::normalize_presentation_forms_for_output("\u2460"), "\u2460");
    // Reordered first, then normalised.
    EXPECT_EQ(bidi::reorder_text_for_output("\ufefc\ufe8d"), "\u0627\u0644\u0627");
}

TEST(Bidi, LineAndBoxText) {
    LTTextLineHorizontal a, b;
    a.add_element(glyph(0, 0, 1, 1, "\u05d0"));
    a.add_element(glyph(1, 0, 2, 1, "\u05d1"));
    a.add_element(LTAnno("\n"));
    b.add_element(glyph(0, 0, 1, 1, "x"));
    b.add_element(LTAnno(" "));
    b.add_element(glyph(0, 0, 1, 1, "y"));
    b.add_element(LTAnno("\n"));
    EXPECT_EQ(a.get_text(), "\u05d1\u05d0\n");
    LTTextBoxHorizontal box;
    box.add(a);
    box.add(b);
    EXPECT_EQ(box.get_text(), "\u05d1\u05d0\nx y\n");
}

}  // namespace
