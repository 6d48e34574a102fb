#include "tessera/layout/table/finder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "table_chars.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/layout/table/edges.hpp"
#include "tessera/limits.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout::table;
using table_test::concat;
using table_test::Texts;

namespace {

using Row = std::vector<std::optional<std::string>>;
using Rows = std::vector<Row>;

EdgeObj h_line(double x0, double x1, double y) {
    return EdgeObj{x0, x1, y, y, x1 - x0, 0.0, Orientation::Horizontal, object_type::kLine};
}
EdgeObj v_line(double x, double top, double bottom) {
    return EdgeObj{x, x, top, bottom, 0.0, bottom - top, Orientation::Vertical, object_type::kLine};
}

// Ruling lines at `xs` and `ys` over their full spans.
std::vector<EdgeObj> ruled(const std::vector<double>& xs, const std::vector<double>& ys) {
    std::vector<EdgeObj> edges;
    for (double x : xs) edges.push_back(v_line(x, ys.front(), ys.back()));
    for (double y : ys) edges.push_back(h_line(xs.front(), xs.back(), y));
    return edges;
}

PageGeometry page(double w = 600, double h = 800, bool force_crop = false) {
    PageGeometry g;
    g.page_bbox = BBox{0, 0, w, h};
    g.mediabox = {0, 0, w, h};
    g.force_crop = force_crop;
    return g;
}

// ---------------------------------------------------------------- cell assignment

Rows extract_one(const Table& table, const std::vector<CharObj>& chars, const Texts& t, const TextSettings& s = {}) {
    return table.extract(chars, s, t);
}

TEST(TableCellAssignment, CentreInHalfOpenBox) {
    Texts t;
    // Centre (15, 10): on the top edge of the first cell (in), on the right
    // and bottom edges of the second (out).
    const Table table{{BBox{10, 10, 20, 20}, BBox{0, 0, 15, 10}}};
    const std::vector<CharObj> chars = {t.ch("x", 10, 5, 20, 15)};
    EXPECT_EQ(extract_one(table, chars, t), (Rows{{"", std::nullopt}, {std::nullopt, "x"}}));
}

TEST(TableCellAssignment, SharedEdgesGoToTheRightAndLowerCell) {
    Texts t;
    const Table table{{BBox{0, 0, 50, 10}, BBox{50, 0, 100, 10}, BBox{0, 10, 50, 20}, BBox{50, 10, 100, 20}}};
    const std::vector<CharObj> chars = {
        t.ch("v", 49, 4, 51, 6),   // centre (50, 5): shared vertical edge
        t.ch("h", 24, 9, 26, 11),  // centre (25, 10): shared horizontal edge
        t.ch("o", 200, 0, 210, 10),  // outside the table
    };
    EXPECT_EQ(extract_one(table, chars, t), (Rows{{"", "v"}, {"h", ""}}));
}

TEST(TableCellAssignment, GridShapeAndEmptyCells) {
    Texts t;
    // Rows [E, -] and [G, H].
    const Table table{{BBox{0, 0, 10, 10}, BBox{0, 10, 10, 20}, BBox{10, 10, 20, 20}}};
    const auto chars = concat({t.run("e", 2, 0), t.run("g", 2, 10), t.run("h", 12, 10)});
    EXPECT_EQ(extract_one(table, chars, t), (Rows{{"e", std::nullopt}, {"g", "h"}}));
    EXPECT_EQ(extract_one(table, {}, t), (Rows{{"", std::nullopt}, {"", ""}}));
    TextSettings layout;
    layout.layout = true;  // an empty cell is "" in layout mode too, never a blank grid
    EXPECT_EQ(extract_one(table, {}, t, layout), (Rows{{"", std::nullopt}, {"", ""}}));
}

TEST(TableCellAssignment, CharactersReachTheCellInListOrder) {
    Texts t;
    // c0 lies lower than c1; in text flow the cell's characters keep their
    // list order, so it shows which order they were handed over in.
    const Table table{{BBox{0, 0, 100, 40}, BBox{100, 0, 200, 40}}};
    const std::vector<CharObj> chars = {t.ch("a", 0, 11, 5, 21), t.ch("b", 5, 10, 10, 20)};
    TextSettings flow;
    flow.use_text_flow = true;
    EXPECT_EQ(extract_one(table, chars, t, flow), (Rows{{"ab", ""}}));
}

TEST(TableCellAssignment, OverlappingAndDegenerateCells) {
    Texts t;
    // A character centred in two overlapping cells is in both; a cell of
    // zero height gets nothing.
    const Table table{{BBox{0, 0, 20, 20}, BBox{10, 0, 30, 20}, BBox{40, 5, 50, 5}, BBox{40, 0, 50, 5}}};
    const std::vector<CharObj> chars = {t.ch("x", 12, 5, 18, 15), t.ch("z", 40, 0, 50, 10)};
    const Rows rows = extract_one(table, chars, t);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (Row{"x", "x", ""}));
    EXPECT_EQ(rows[1], (Row{std::nullopt, std::nullopt, ""}));
}

TEST(TableCellAssignment, ManyCellsAgainstABruteForceTest) {
    Texts t;
    // A 7 x 5 grid of uneven cells and characters scattered over and around
    // it, centres on edges included: each cell's text holds exactly the
    // characters a direct half-open test accepts (compared as sorted letters:
    // the order within a cell is the renderer's).
    const std::vector<double> xs = {0, 10, 15, 40, 41, 60, 90, 100}, ys = {0, 7, 20, 21, 35, 50};
    Table table;
    for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
        for (std::size_t j = 0; j + 1 < ys.size(); ++j) table.cells.push_back(BBox{xs[i], ys[j], xs[i + 1], ys[j + 1]});
    }
    std::vector<CharObj> chars;
    const char* letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
    for (int k = 0; k < 200; ++k) {
        const double cx = (k * 37 % 110) - 5.0, cy = (k * 53 % 60) - 5.0;
        chars.push_back(t.ch(letters[k % 13], cx - 1, cy - 1, cx + 1, cy + 1));
    }
    const Rows rows = table.extract(chars, TextSettings{}, t);
    auto letters_of = [](std::string s) {
        std::erase(s, ' ');
        std::erase(s, '\n');
        std::sort(s.begin(), s.end());
        return s;
    };
    ASSERT_EQ(rows.size(), ys.size() - 1);
    for (std::size_t j = 0; j + 1 < ys.size(); ++j) {
        ASSERT_EQ(rows[j].size(), xs.size() - 1);
        for (std::size_t i = 0; i + 1 < xs.size(); ++i) {
            std::string expected;
            for (const CharObj& c : chars) {
                const double h = (c.x0 + c.x1) * 0.5, v = (c.top + c.bottom) * 0.5;
                if (xs[i] <= h && h < xs[i + 1] && ys[j] <= v && v < ys[j + 1]) expected += t.resolve(c.text);
            }
            ASSERT_TRUE(rows[j][i].has_value());
            EXPECT_EQ(letters_of(*rows[j][i]), letters_of(expected)) << i << "," << j;
        }
    }
}

TEST(TableCellAssignment, NanCoordinatesAndTheTestBound) {
    Texts t;
    const Table table{{BBox{0, 0, 10, 10}, BBox{10, 0, 20, 10}}};
    const std::vector<CharObj> chars = {t.ch("n", kNaN, kNaN, kNaN, kNaN), t.ch("a", 2, 2, 4, 4),
                                        t.ch("b", 12, 6, 14, 8)};
    EXPECT_EQ(extract_one(table, chars, t), (Rows{{"a", "b"}}));
    const Table nan_cell{{BBox{0, 0, 10, 10}, BBox{10, 0, 20, kNaN}}};
    EXPECT_EQ(extract_one(nan_cell, chars, t), (Rows{{"a", ""}}));
    // With room for one test only the upper character is assigned.
    LayoutBudget budget;
    EXPECT_EQ(table.extract(chars, TextSettings{}, t, budget, 2), (Rows{{"a", ""}}));
}

// ---------------------------------------------------------------- the pipeline

std::vector<Rows> run(std::vector<CharObj> chars, std::vector<EdgeObj> edges, const TableSettings& s, const Texts& t,
                      const PageGeometry& g = page()) {
    return extract_tables_from_objects(std::move(chars), std::move(edges), g, s, t);
}

TEST(TableFinderRun, RuledGrid) {
    Texts t;
    const auto chars = concat(
        {t.run("a1", 12, 12), t.run("b1", 62, 12), t.run("a2", 12, 42), t.run("b2", 62, 42), t.run("out", 300, 300)});
    const auto tables = run(chars, ruled({10, 60, 110}, {10, 40, 70}), TableSettings{}, t);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0], (Rows{{"a1", "b1"}, {"a2", "b2"}}));
    EXPECT_TRUE(run(chars, {}, TableSettings{}, t).empty());  // no edges, no tables
}

TEST(TableFinderRun, TwoTablesTopToBottomAndMergedCells) {
    Texts t;
    auto lower = ruled({10, 60, 110}, {200, 230, 260});
    lower.push_back(v_line(160, 200, 230));  // a third column in the first row only
    lower.push_back(h_line(110, 160, 200));
    lower.push_back(h_line(110, 160, 230));
    auto edges = lower;
    const auto upper = ruled({10, 110}, {10, 40, 70});  // one column: cells span the width
    edges.insert(edges.end(), upper.begin(), upper.end());
    const auto chars = concat({t.run("top", 12, 12), t.run("x", 62, 202), t.run("y", 112, 202), t.run("z", 12, 232)});
    const auto tables = run(chars, edges, TableSettings{}, t);
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(tables[0], (Rows{{"top"}, {""}}));
    EXPECT_EQ(tables[1], (Rows{{"", "x", "y"}, {"z", "", std::nullopt}}));
}

TEST(TableFinderRun, StrategyNames) {
    Texts t;
    const auto chars = concat({t.run("a", 12, 12), t.run("b", 62, 12)});
    auto edges = ruled({10, 60, 110}, {10, 40});
    TableSettings unknown;
    unknown.vertical_strategy = "Lines";  // case matters: no vertical strategy edges
    EXPECT_TRUE(run(chars, edges, unknown, t).empty());
    unknown.explicit_vertical_lines = {10.0, 60.0, 110.0};
    const auto tables = run(chars, edges, unknown, t);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0], (Rows{{"a", "b"}}));
}

TEST(TableFinderRun, LinesStrictTakesPaintedLinesOnly) {
    Texts t;
    // Rectangle sides and curve pieces make the same grid as lines would.
    std::vector<EdgeObj> edges;
    for (const BBox& b : {BBox{10, 10, 60, 40}, BBox{60, 10, 110, 40}}) {
        const auto sides = rect_to_edges(b);
        edges.insert(edges.end(), sides.begin(), sides.end());
    }
    const std::vector<std::pair<double, double>> pts = {{10, 70}, {110, 70}};
    const auto pieces = curve_to_edges(pts, object_type::kCurveEdge);
    edges.insert(edges.end(), pieces.begin(), pieces.end());
    edges.push_back(v_line(10, 40, 70));
    edges.push_back(v_line(110, 40, 70));
    const auto chars = concat({t.run("a", 12, 12), t.run("b", 62, 12), t.run("c", 12, 42)});

    const auto lines = run(chars, edges, TableSettings{}, t);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (Rows{{"a", "b"}, {"c", std::nullopt}}));
    TableSettings strict;
    strict.vertical_strategy = strict.horizontal_strategy = "lines_strict";
    EXPECT_TRUE(run(chars, edges, strict, t).empty());
    TableFinder finder = TableFinder::from_objects(page().page_bbox, {}, edges, strict, t);
    for (const EdgeObj& e : finder.get_edges()) EXPECT_EQ(e.orientation, Orientation::Vertical);
}

TEST(TableFinderRun, ShortEdgesBeforeAndAfterMerging) {
    Texts t;
    struct Case {
        const char* what;
        std::vector<EdgeObj> edges;
        double prefilter, min_length;
        std::size_t kept;
    };
    const Case cases[] = {
        {"shorter than the prefilter", {h_line(0, 0.5, 10)}, 1.0, 0.0, 0},
        {"at the prefilter", {h_line(0, 1, 10)}, 1.0, 0.0, 1},
        {"a short piece after merging", {h_line(0, 2, 10)}, 1.0, 3.0, 0},
        {"two short pieces join into a long one", {h_line(0, 2, 10), h_line(2, 4, 10)}, 1.0, 3.0, 1},
        {"vertical length is the height", {v_line(5, 0, 2.5), v_line(9, 0, 3)}, 1.0, 3.0, 1},
        {"NaN length passes both", {EdgeObj{0, 1, 5, 5, kNaN, 0.0, Orientation::Horizontal}}, 1.0, 3.0, 1},
    };
    for (const Case& c : cases) {
        TableSettings s;
        s.edge_min_length_prefilter = c.prefilter;
        s.edge_min_length = c.min_length;
        s.join_x_tolerance = 0.0;
        EXPECT_EQ(TableFinder::from_objects(page().page_bbox, {}, c.edges, s, t).get_edges().size(), c.kept) << c.what;
    }
}

TEST(TableFinderRun, ExplicitLines) {
    Texts t;
    TableSettings s;
    s.vertical_strategy = s.horizontal_strategy = "none";
    s.edge_min_length = 0.0;
    s.explicit_vertical_lines = {
        25.0,
        h_line(0, 50, 5),  // wrong orientation: ignored
        v_line(70, 10, 20),
        BBox{80, 30, 90, 40},  // its left and right sides
        CurvePoints{{100, 0}, {100, 10}, {120, 10}},  // its vertical piece
    };
    s.explicit_horizontal_lines = {33.0, v_line(1, 2, 30)};
    const PageGeometry g = page(600, 800);
    const auto edges = TableFinder::from_objects(g.page_bbox, {}, {}, s, t).get_edges();
    // Merged: horizontal edges first.
    ASSERT_EQ(edges.size(), 6u);
    // (x0, x1, top, bottom, width, height)
    auto extent = [](const EdgeObj& e) { return std::vector<double>{e.x0, e.x1, e.top, e.bottom, e.width, e.height}; };
    EXPECT_EQ(edges[0].object_type, object_type::kExplicitEdge);
    EXPECT_EQ(extent(edges[0]), (std::vector<double>{0, 600, 33, 33, 600, 0}));
    EXPECT_EQ(edges[1].object_type, object_type::kExplicitEdge);
    EXPECT_EQ(extent(edges[1]), (std::vector<double>{25, 25, 0, 800, 0, 800}));
    std::vector<double> xs;
    for (std::size_t i = 1; i < edges.size(); ++i) xs.push_back(edges[i].x0);
    EXPECT_EQ(xs, (std::vector<double>{25, 70, 80, 90, 100}));
    EXPECT_EQ(edges[5].object_type, object_type::kCurveEdge);

    // Explicit lines alone make a table.
    s.explicit_vertical_lines = {10.0, 60.0, 110.0};
    s.explicit_horizontal_lines = {10.0, 40.0};
    const auto chars = concat({t.run("a", 12, 12), t.run("b", 62, 12)});
    const auto tables = run(chars, {}, s, t, g);
    ASSERT_EQ(tables.size(), 1u);
    // The horizontal explicit edges span the whole page width: the cells
    // between 110 and the page's right side have no vertical to close them.
    EXPECT_EQ(tables[0], (Rows{{"a", "b"}}));
}

TEST(TableFinderRun, ForceCrop) {
    Texts t;
    struct Case {
        const char* what;
        double x_offset;
        std::size_t kept_with_crop;
    };
    // The page box is (0, 0, 200, 200); the table is 100 wide.
    const Case cases[] = {
        {"inside", 10, 1},
        {"straddling the right side", 150, 1},
        {"touching the right side", 200, 0},
        {"outside", 400, 0},
    };
    for (const Case& c : cases) {
        const auto edges = ruled({c.x_offset, c.x_offset + 50, c.x_offset + 100}, {10, 40});
        PageGeometry g = page(200, 200, false);
        EXPECT_EQ(run({}, edges, TableSettings{}, t, g).size(), 1u) << c.what;
        g.force_crop = true;
        EXPECT_EQ(run({}, edges, TableSettings{}, t, g).size(), c.kept_with_crop) << c.what;
    }
}

TEST(TableFinderRun, TextStrategy) {
    Texts t;
    // Three rows of three aligned words, no rulings at all.
    std::vector<CharObj> chars;
    const char* cells[3][3] = {{"aa", "bb", "cc"}, {"dd", "ee", "ff"}, {"gg", "hh", "ii"}};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            const auto word = t.run(cells[r][c], 100.0 + 100 * c, 100.0 + 20 * r);
            chars.insert(chars.end(), word.begin(), word.end());
        }
    }
    TableSettings text;
    text.vertical_strategy = text.horizontal_strategy = "text";
    // Rows run from each word row's top to its bottom, and across the gaps
    // between word rows.
    const auto tables = run(chars, {}, text, t);
    ASSERT_EQ(tables.size(), 1u);
    const Row gap{"", "", ""};
    EXPECT_EQ(tables[0], (Rows{{"aa", "bb", "cc"}, gap, {"dd", "ee", "ff"}, gap, {"gg", "hh", "ii"}}));

    // Only the strategy that is "text" uses the words: with horizontal rules
    // from lines and columns from text, the rows come from the rules.
    TableSettings mixed;
    mixed.vertical_strategy = "text";
    const auto rules = std::vector<EdgeObj>{h_line(90, 400, 100), h_line(90, 400, 130), h_line(90, 400, 150)};
    const auto mixed_tables = run(chars, rules, mixed, t);
    ASSERT_EQ(mixed_tables.size(), 1u);
    ASSERT_EQ(mixed_tables[0].size(), 2u);
    EXPECT_EQ(mixed_tables[0][0], (Row{"aa\ndd", "bb\nee", "cc\nff"}));
    EXPECT_EQ(mixed_tables[0][1], (Row{"gg", "hh", "ii"}));
    // Horizontal strategy "text" alone, no verticals: no table.
    TableSettings rows_only;
    rows_only.horizontal_strategy = "text";
    EXPECT_TRUE(run(chars, {}, rows_only, t).empty());
}

TEST(TableFinderRun, LayoutTextAndRotatedText) {
    Texts t;
    const auto edges = ruled({0, 72.5, 145}, {0, 26});
    std::vector<CharObj> chars = t.run("ab", 14.5, 0);
    chars.push_back(t.ch("r", 80, 2, 90, 7, 10, false));
    chars.push_back(t.ch("s", 80, 7, 90, 12, 10, false));
    TableSettings s;
    auto tables = run(chars, edges, s, t);
    ASSERT_EQ(tables.size(), 1u);
    EXPECT_EQ(tables[0], (Rows{{"ab", "rs"}}));
    s.text_settings.layout = true;
    tables = run(chars, edges, s, t);
    ASSERT_EQ(tables.size(), 1u);
    // Cells 72.5 by 26: ten columns and two grid lines, of which the last,
    // blank, is dropped.
    EXPECT_EQ(tables[0], (Rows{{"  ab      ", " rs       "}}));
}

TEST(TableFinderRun, SettingsAreCopiedAndResultsRepeat) {
    Texts t;
    const auto chars = concat({t.run("a", 12, 12), t.run("b", 62, 12)});
    TableSettings s;
    s.explicit_vertical_lines = {CurvePoints{{10, 10}, {10, 40}}};
    TableFinder finder = TableFinder::from_objects(page().page_bbox, chars, ruled({10, 60, 110}, {10, 40}), s, t);
    std::get<CurvePoints>(s.explicit_vertical_lines[0])[0].first = 500;
    EXPECT_EQ(std::get<CurvePoints>(finder.settings().explicit_vertical_lines[0])[0].first, 10);
    const auto first = run(chars, ruled({10, 60, 110}, {10, 40}), s, t);
    EXPECT_EQ(first, run(chars, ruled({10, 60, 110}, {10, 40}), s, t));
}

// ---------------------------------------------------------------- stopping

// Texts that count their reads and stop the running work at the first: a
// probe that the run hits once it is at work on the characters.
class StoppingTexts : public Texts {
public:
    explicit StoppingTexts(std::atomic<bool>& stop) : stop_(&stop) {}
    std::string_view resolve(TextKey key) const override {
        ++reads;
        stop_->store(true);
        return Texts::resolve(key);
    }
    mutable std::size_t reads = 0;

private:
    std::atomic<bool>* stop_;
};

// `n` one-letter words 10 apart on each of `n` lines 20 apart.
std::vector<CharObj> word_grid(Texts& t, int n) {
    std::vector<CharObj> chars;
    for (int r = 0; r < n; ++r) {
        for (int c = 0; c < n; ++c) chars.push_back(t.ch("a", 10.0 * c, 20.0 * r, 10.0 * c + 5, 20.0 * r + 10));
    }
    return chars;
}

// Once the work is stopped, the run looks at the stop within
// kTableStepsPerPoll steps, whichever step it is in, and gives nothing.
TEST(TableFinderStop, TheRunEndsSoonAfterTheStop) {
    constexpr std::size_t kPoll = tessera::limits::kTableStepsPerPoll;
    struct Case {
        const char* what;
        std::function<std::vector<CharObj>(Texts&)> chars;
        std::vector<EdgeObj> edges;
        TableSettings settings;
        std::size_t max_reads;  // the texts read after the first, at most
    };
    TableSettings text;
    text.vertical_strategy = text.horizontal_strategy = "text";
    // A page of 1,000 tables of two cells, a character in each first cell:
    // each table's text goes over the page's characters, 1,000 steps, so
    // a run that counts them together looks within a few tables.
    std::vector<EdgeObj> tables;
    for (int k = 0; k < 1000; ++k) {
        const double x = 30.0 * (k % 40), y = 30.0 * (k / 40);
        for (const EdgeObj& e : ruled({x, x + 10, x + 20}, {y, y + 10})) tables.push_back(e);
    }
    const Case cases[] = {
        {"words of the text strategy (200 x 200)", [](Texts& t) { return word_grid(t, 200); }, {}, text, kPoll},
        {"the text of one cell of 40,000 characters", [](Texts& t) { return word_grid(t, 200); },
         ruled({-5, 2000, 3000}, {-5, 4000}), TableSettings{}, kPoll},
        {"the texts of 1,000 small tables",
         [](Texts& t) {
             std::vector<CharObj> chars;
             for (int k = 0; k < 1000; ++k) {
                 const double x = 30.0 * (k % 40) + 2, y = 30.0 * (k / 40) + 2;
                 chars.push_back(t.ch("a", x, y, x + 5, y + 5));
             }
             return chars;
         },
         tables, TableSettings{}, kPoll / 1000 + 1},
    };
    for (const Case& c : cases) {
        // Unstopped, the run finds tables and reads every character.
        Texts plain;
        const auto chars = c.chars(plain);
        ASSERT_FALSE(run(chars, c.edges, c.settings, plain).empty()) << c.what;
        std::atomic<bool> stop{false};
        StoppingTexts probe(stop);
        const auto probed = c.chars(probe);
        const tessera::document::StopScope stopping(&stop);
        EXPECT_TRUE(run(probed, c.edges, c.settings, probe).empty()) << c.what;
        EXPECT_GE(probe.reads, 1u) << c.what;
        EXPECT_LE(probe.reads, 1 + c.max_reads) << c.what;
    }
}

// The steps between the words and the rulings give nothing once the work is
// stopped.
TEST(TableFinderStop, StoppedStepsGiveNothing) {
    Texts t;
    const std::vector<WordObj> words = extract_words(word_grid(t, 200), TextSettings{}, t);
    std::vector<EdgeObj> edges;
    for (int k = 0; k < 20000; ++k) {
        edges.push_back(h_line(0, 100, 0.5 * k));
        edges.push_back(v_line(0.5 * k, 0, 100));
    }
    const std::function<std::size_t()> steps[] = {
        [&] { return words_to_edges_h(words, 3).size(); },
        [&] { return words_to_edges_v(words, 3).size(); },
        [&] { return merge_edges(edges, 0, 0, 0, 0).size(); },
        [&] { return extract_words(word_grid(t, 200), TextSettings{}, t).size(); },
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_GT(steps[i](), 0u) << i;
        const std::atomic<bool> stop{true};
        const tessera::document::StopScope stopping(&stop);
        EXPECT_EQ(steps[i](), 0u) << i;
    }
}

}  // namespace
