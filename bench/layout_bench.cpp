// Layout analysis on synthetic pages, timed. Run by bench/run.py (make bench);
// never a test.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tessera/layout/grouping.hpp"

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
LayoutArena one_char_lines(int columns, int rows) {
    LayoutArena a;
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
        LayoutArena a = one_char_lines(columns, rows);
        std::vector<LineId> lines = group_objects_arena(p, a);
        boxes = (literal ? group_textlines_arena_soa(p, a, lines) : group_textlines_arena(p, a, lines)).size();
    });
    std::printf("%-44s %8d lines %6zu boxes %9.1f ms\n",
                literal ? "line+box pass, literal scan (reference)" : "line+box pass", columns * rows, boxes,
                s * 1e3);
}

}  // namespace

int main() {
    bench_box_pass(100, 1000, false);
    bench_box_pass(10, 10000, false);
    bench_box_pass(20, 500, true);
    bench_box_pass(20, 500, false);
    return 0;
}
