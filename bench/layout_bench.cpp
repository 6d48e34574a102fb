// Layout analysis on synthetic pages, timed. Run by bench/run.py (make bench);
// never a test.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tessera/layout/clustering.hpp"
#include "tessera/layout/grouping.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/limits.hpp"

using namespace tessera::layout;

namespace {

template <class F>
double best_seconds(int repeat, F&& fn) {
    double best = 1e300;
    for (int r = 0; r < repeat; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return best;
}

// Columns of single glyphs, written column after column: no two consecutive
// glyphs pair, so every glyph is a line of its own, and each column's lines
// stack into one tall box.
AnalysisStore one_char_lines(int columns, int rows) {
    AnalysisStore a;
    for (int c = 0; c < columns; ++c)
        for (int r = 0; r < rows; ++r) {
            double x = c * 20.0, y = r * 12.0;
            a.push_char(LTChar::builder({x, y, x + 5, y + 10}, "x", "F", 10).build());
        }
    return a;
}

void bench_box_pass(int columns, int rows, bool literal) {
    LAParams p;
    std::size_t boxes = 0;
    double s = best_seconds(3, [&] {
        AnalysisStore a = one_char_lines(columns, rows);
        std::vector<LineId> lines = group_chars_into_lines(p, a);
        boxes = (literal ? group_lines_into_boxes_by_scan(p, a, lines) : group_lines_into_boxes(p, a, lines)).size();
    });
    std::printf("%-44s %8d lines %6zu boxes %9.1f ms\n",
                literal ? "line+box pass, literal scan (reference)" : "line+box pass", columns * rows, boxes, s * 1e3);
}

// A grid of text boxes, jittered so that distances are not all equal.
std::vector<TextBoxType> box_grid(int columns, int rows) {
    std::vector<TextBoxType> boxes;
    unsigned seed = 12345;
    auto jitter = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 16) % 100) / 50.0;
    };
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            LTTextBoxHorizontal b;
            double x = c * 60.0 + jitter(), y = r * 25.0 + jitter();
            b.component = LTComponent(Rect{x, y, x + 40 + jitter() * 5, y + 12 + jitter()});
            boxes.emplace_back(std::move(b));
        }
    return boxes;
}

void bench_grouping(int columns, int rows) {
    std::size_t groups = 0;
    double s =
        best_seconds(3, [&] { groups = group_textboxes_exact_owned(LAParams{}, box_grid(columns, rows)).size(); });
    std::printf("%-44s %8d boxes  %6zu roots %9.1f ms\n", "hierarchical grouping of text boxes", columns * rows, groups,
                s * 1e3);
}

// One-glyph boxes at random places, and boxes piled over one another: most
// pairs are blocked by a third box, so the grouping tests nearly every pair.
// Run at the largest count the grouping takes.
std::vector<TextBoxType> scattered_boxes(int n, bool piled) {
    std::vector<TextBoxType> boxes;
    unsigned seed = 777;
    auto uniform = [&] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) & 0xFFFF) / 65536.0;
    };
    for (int i = 0; i < n; ++i) {
        LTTextBoxHorizontal b;
        double x = uniform() * (piled ? 100 : 600), y = uniform() * (piled ? 100 : 780);
        double w = piled ? uniform() * 200 : 6, h = piled ? uniform() * 30 : 10;
        b.component = LTComponent(Rect{x, y, x + w, y + h});
        boxes.emplace_back(std::move(b));
    }
    return boxes;
}

void bench_blocked_grouping(bool piled) {
    const int n = static_cast<int>(tessera::limits::kMaxGroupedTextBoxes);
    std::size_t groups = 0;
    double s =
        best_seconds(3, [&] { groups = group_textboxes_exact_owned(LAParams{}, scattered_boxes(n, piled)).size(); });
    std::printf("%-44s %8d boxes  %6zu roots %9.1f ms\n",
                piled ? "grouping, boxes piled on one spot" : "grouping, one-glyph boxes at random places", n, groups,
                s * 1e3);
}

// A page of 20,000 glyphs at random places, each a box of its own: more
// boxes than the grouping takes, so they go in the fixed reading order.
void bench_scattered_page(int n) {
    LAParams p;
    std::size_t items = 0;
    double s = best_seconds(1, [&] {
        LTPage page(1, {0, 0, 6000, 6000}, 0);
        unsigned seed = 99;
        for (int i = 0; i < n; ++i) {
            seed = seed * 1103515245u + 12345u;
            double x = ((seed >> 8) & 0xFFFF) / 65536.0 * 6000;
            seed = seed * 1103515245u + 12345u;
            double y = ((seed >> 8) & 0xFFFF) / 65536.0 * 6000;
            page.add(LTChar::builder({x, y, x + 6, y + 10}, "a", "F", 10).build());
        }
        page.analyze(p);
        items = page.container.items.size();
    });
    std::printf("%-44s %8d chars  %6zu items %9.1f ms\n", "page of scattered glyphs with boxes_flow", n, items,
                s * 1e3);
}

// A page of words in columns, analysed end to end with the grouping on.
void bench_page_analysis(int columns, int rows) {
    LAParams p;
    std::size_t items = 0;
    double s = best_seconds(3, [&] {
        LTPage page(1, {0, 0, 612, 792}, 0);
        for (int c = 0; c < columns; ++c)
            for (int r = 0; r < rows; ++r)
                for (int k = 0; k < 5; ++k) {
                    double x = c * 60.0 + k * 6.0, y = r * 14.0;
                    page.add(LTChar::builder({x, y, x + 6, y + 10}, "a", "F", 10).build());
                }
        page.analyze(p);
        items = page.container.items.size();
    });
    std::printf("%-44s %8d chars  %6zu items %9.1f ms\n", "page analysis with boxes_flow", columns * rows * 5, items,
                s * 1e3);
}

// Lines stacked on two spots, as overprinted text makes them: every line
// overlaps half the page. The box pass stops examining neighbours at its
// budget, so this stays bounded.
void bench_stacked_lines(int lines) {
    LAParams p;
    std::size_t boxes = 0;
    double s = best_seconds(1, [&] {
        AnalysisStore a;
        for (int k = 0; k < lines; ++k) {
            double y = (k % 2) * 40.0;
            a.push_char(LTChar::builder({0, y, 5, y + 10}, "x", "F", 10).build());
        }
        std::vector<LineId> ids = group_chars_into_lines(p, a);
        boxes = group_lines_into_boxes(p, a, ids).size();
    });
    std::printf("%-44s %8d lines %6zu boxes %9.1f ms\n", "line+box pass, lines stacked on two spots", lines, boxes,
                s * 1e3);
}

}  // namespace

int main() {
    bench_box_pass(100, 1000, false);
    bench_box_pass(10, 10000, false);
    bench_box_pass(20, 500, true);
    bench_box_pass(20, 500, false);
    bench_grouping(100, 100);
    bench_grouping(10, 1000);
    bench_page_analysis(10, 1000);
    bench_blocked_grouping(false);
    bench_blocked_grouping(true);
    bench_scattered_page(20000);
    bench_stacked_lines(100000);
    return 0;
}
