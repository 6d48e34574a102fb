// The table finder's ruling steps over random edges and words: merging, the
// intersection sweep, cells, tables and rows; then the whole finder run over
// characters made from the same words, with settings from the input.
//
// Checked: merged edges all have an orientation, horizontal ones first; every
// reported meeting satisfies the meeting rule and sits at (V.x0, H.top); for
// small finite inputs the sweep finds exactly the pairs of a pair-by-pair
// test; every cell's four corners are meeting points; every table has at
// least two cells; every row of a table's grid has one entry per column;
// words take each character at most once; the run's tables are rectangular.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "tessera/layout/table/edges.hpp"
#include "tessera/layout/table/finder.hpp"
#include "tessera/layout/table/grid.hpp"
#include "tessera/layout/table/intersections.hpp"
#include "tessera/layout/table/text.hpp"

using namespace tessera::layout::table;

namespace {

// Hands out the input one byte at a time and returns 0 past its end, so every reader keeps working
// on short input: there coord gives 0.0 and tolerance gives 0.0.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}
    bool done() const { return pos_ >= data_.size(); }
    std::uint8_t byte() { return done() ? 0 : data_[pos_++]; }

    // Mostly coordinates on a coarse grid, so that rulings meet; now and then
    // a value from the awkward corners of the number line.
    double coord() {
        const std::uint8_t head = byte();
        static const double special[] = {std::numeric_limits<double>::quiet_NaN(),
                                         std::numeric_limits<double>::infinity(),
                                         -std::numeric_limits<double>::infinity(),
                                         -0.0,
                                         1e308,
                                         -1e308,
                                         1e9,
                                         4.9e-324};
        // Heads 0xF8 to 0xFF index the eight special values in order.
        if (head >= 0xF8) return special[head - 0xF8];
        // Heads 0xF0 to 0xF7 take the next eight bytes as the raw bits of a double, so any double
        // can occur; bytes past the end read as zero.
        if (head >= 0xF0) {
            double v = 0;
            std::uint8_t raw[8];
            for (auto& b : raw) b = byte();
            std::memcpy(&v, raw, 8);
            return v;
        }
        // The grid step is 5 and the offset is head / 64 halves. For example 0x47 (71) gives 7 * 5
        // + 1 * 0.5 = 35.5.
        return (head % 64) * 5.0 + (head / 64) * 0.5;
    }

    // 0xFF gives NaN and 0xFE gives -1; any other byte gives 0 to 7.5 in steps of 0.5, so 0x13
    // gives 1.5.
    double tolerance() {
        const std::uint8_t b = byte();
        if (b == 0xFF) return std::numeric_limits<double>::quiet_NaN();
        if (b == 0xFE) return -1.0;
        return (b % 16) * 0.5;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// Gates the pair-by-pair check: a single NaN or infinite tolerance or edge coordinate rules it
// out.
bool all_finite(const std::vector<EdgeObj>& edges, double x_tol, double y_tol) {
    if (!std::isfinite(x_tol) || !std::isfinite(y_tol)) return false;
    for (const EdgeObj& e : edges) {
        if (!std::isfinite(e.x0) || !std::isfinite(e.x1) || !std::isfinite(e.top) || !std::isfinite(e.bottom)) {
            return false;
        }
    }
    return true;
}

void check_sweep(const std::vector<EdgeObj>& edges, double x_tol, double y_tol) {
    const auto [store, map] = edges_to_intersections(edges, x_tol, y_tol);
    using Pair = std::tuple<std::size_t, std::size_t>;
    std::set<Pair> found;
    for (const auto& [p, idx] : map) {
        // The v and h lists of a point are paired by position, and each point must hold at least
        // one pair.
        if (idx.v.size() != idx.h.size() || idx.v.empty()) std::abort();
        for (std::size_t i = 0; i < idx.v.size(); ++i) {
            const EdgeObj& v = store.at(idx.v[i]);
            const EdgeObj& h = store.at(idx.h[i]);
            if (!PointEq{}(p, Point{v.x0, h.top})) std::abort();
            // A vertical edge must span the horizontal edge's top within y_tol, and its x must lie
            // in the horizontal edge's x range widened by x_tol.
            if (!(v.top <= h.top + y_tol && v.bottom >= h.top - y_tol && h.x0 - x_tol <= v.x0 &&
                  v.x0 <= x_tol + h.x1)) {
                std::abort();
            }
            // Pairs are keyed by the edges' store indices, so a pair reported at two points fails
            // here.
            if (!found.emplace(idx.v[i].index, idx.h[i].index).second) std::abort();  // reported twice
        }
    }
    // Small finite inputs against the pair-by-pair test (bucket widths finite).
    if (edges.size() <= 64 && all_finite(edges, x_tol, y_tol) && std::isfinite(x_tol + x_tol)) {
        std::set<Pair> expected;
        // Expected pairs are keyed by position in store.v and store.h, to be compared with the
        // index values the sweep reported.
        for (std::size_t i = 0; i < store.v.size(); ++i) {
            for (std::size_t j = 0; j < store.h.size(); ++j) {
                const EdgeObj& v = store.v[i];
                const EdgeObj& h = store.h[j];
                // Active: added at or before the query's y and not removed
                // since (an edge whose removal comes before its addition
                // stays active once added).
                const double add = v.top - y_tol, remove = v.bottom + y_tol;
                // For example, with v.top 10, v.bottom 20 and y_tol 1, add is 9 and remove is 21,
                // so the edge is active for h.top from 9 on. An inverted edge (top 20, bottom 10)
                // has remove 11 < add 19, so it stays active from 19 on, but then the meeting
                // rule's v.bottom >= h.top - 1 fails.
                const bool active = add <= h.top && !(remove >= add && remove < h.top);
                if (active && v.top <= h.top + y_tol && v.bottom >= h.top - y_tol && h.x0 - x_tol <= v.x0 &&
                    v.x0 <= x_tol + h.x1) {
                    expected.emplace(i, j);
                }
            }
        }
        if (expected != found) std::abort();
    }

    const std::vector<BBox> cells = intersections_to_cells(store, map);
    for (const BBox& c : cells) {
        for (const Point& corner :
             {Point{c.x0, c.top}, Point{c.x1, c.top}, Point{c.x0, c.bottom}, Point{c.x1, c.bottom}}) {
            // Cells must be built only from corners that the sweep reported.
            if (!map.count(corner)) std::abort();
        }
    }
    const std::size_t cell_count = cells.size();
    std::size_t in_tables = 0;
    for (const Table& t : cells_to_tables(cells)) {
        // A lone cell must never be reported as a table.
        if (t.cells.size() < 2) std::abort();
        in_tables += t.cells.size();
        (void)t.bbox();
        const auto rows = t.rows();
        for (const CellGroup& row : rows) {
            if (row.cells.size() != rows.front().cells.size()) std::abort();
        }
    }
    // The total cell count of all tables cannot exceed the number of cells found, so no cell is
    // counted twice.
    if (in_tables > cell_count) std::abort();
}

// A handful of texts: letters, blanks, a ligature, right-to-left letters,
// an Arabic presentation form, an empty text and punctuation.
class FuzzTexts : public TextLookup {
public:
    // Keys 1 to kCount map to the texts in order, and larger keys cycle through them.
    static constexpr std::size_t kCount = 10;
    std::string_view resolve(TextKey key) const override {
        static constexpr std::string_view kTexts[kCount] = {"a",      "b",      " ", "\u00A0", "\uFB03",
                                                            "\u05D0", "\uFEFC", "",  "!",      "7"};
        return kTexts[(key - 1) % kCount];
    }
};

// Uses only the low two bits, so the callers shift a byte to pick each direction.
TextDir text_dir(std::uint8_t b) { return static_cast<TextDir>(b % 4); }

// Reads the settings in a fixed order. Optional values are read only when their flag bit is set,
// so a set flag shifts every later byte.
TableSettings pipeline_settings(Reader& in) {
    static const char* const kStrategies[] = {"lines", "lines_strict", "text", "none"};
    TableSettings s;
    const std::uint8_t strategies = in.byte();
    // The low two bits pick the vertical strategy and the next two the horizontal one: 0x06 gives
    // "text" and "lines_strict".
    s.vertical_strategy = kStrategies[strategies % 4];
    s.horizontal_strategy = kStrategies[(strategies / 4) % 4];
    s.snap_x_tolerance = in.tolerance();
    s.snap_y_tolerance = in.tolerance();
    s.edge_min_length = in.tolerance();
    s.min_words_vertical = in.byte() % 4;
    s.min_words_horizontal = in.byte() % 3;
    TextSettings& t = s.text_settings;
    const std::uint8_t flags = in.byte();
    t.layout = flags & 1;
    t.use_text_flow = flags & 2;
    t.keep_blank_chars = flags & 4;
    // These three flags are true unless their bit is set.
    t.vertical_ttb = !(flags & 8);
    t.horizontal_ltr = !(flags & 16);
    t.expand_ligatures = !(flags & 32);
    if (flags & 64) t.x_tolerance_ratio = in.tolerance();
    if (flags & 128) t.split_at_punctuation = "!?";
    const std::uint8_t dirs = in.byte();
    // Directions are set only when the top bit is set, taken from bits 0-1, 2-3 and 4-5.
    if (dirs & 0x80) {
        t.line_dir = text_dir(dirs);
        t.char_dir = text_dir(dirs >> 2);
        t.line_dir_rotated = text_dir(dirs >> 4);
    }
    t.x_tolerance = in.tolerance();
    t.y_tolerance = in.tolerance();
    // Braced initialisers are evaluated left to right, so the coordinates are read in the order
    // written.
    if (in.byte() & 1) s.explicit_vertical_lines = {in.coord(), BBox{in.coord(), in.coord(), in.coord(), in.coord()}};
    if (in.byte() & 1)
        s.explicit_horizontal_lines = {in.coord(), CurvePoints{{in.coord(), in.coord()}, {in.coord(), in.coord()}}};
    return s;
}

// refs points into chars, so the word check runs before chars is moved into the finder.
void check_pipeline(std::vector<CharObj> chars, std::vector<EdgeObj> edges, const TableSettings& s, double page_w) {
    const FuzzTexts texts;
    std::vector<const CharObj*> refs;
    for (const CharObj& c : chars) refs.push_back(&c);
    std::size_t in_words = 0;
    for (const WordEntry& e : extract_word_map(refs, s.text_settings, texts)) {
        if (e.chars.empty()) std::abort();
        in_words += e.chars.size();
    }
    // Words may drop characters but may not share them, so together they hold at most as many
    // characters as were given.
    if (in_words > chars.size()) std::abort();

    PageGeometry geom;
    geom.page_bbox = BBox{0, 0, page_w, page_w};
    geom.mediabox = {0, 0, page_w, page_w};
    // Pages narrower than 100 are cropped. page_w comes from coord, so the page can also be NaN,
    // infinite or negative.
    geom.force_crop = page_w < 100;
    for (const TableRows& table : extract_tables_from_objects(std::move(chars), std::move(edges), geom, s, texts)) {
        for (const auto& row : table) {
            if (row.size() != table.front().size()) std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(std::span<const std::uint8_t>(data, size));
    // Input layout: six tolerances, the run's settings, the page width, then records of a kind
    // byte and four coordinates each.
    const double snap_x = in.tolerance(), snap_y = in.tolerance();
    const double join_x = in.tolerance(), join_y = in.tolerance();
    const double x_tol = in.tolerance(), y_tol = in.tolerance();

    const TableSettings pipeline = pipeline_settings(in);
    const double page_w = in.coord();

    std::vector<EdgeObj> edges;
    std::vector<WordObj> words;
    std::vector<CharObj> chars;
    // The edge cap bounds the sweep's work; words are bounded only by the input length.
    while (!in.done() && edges.size() < 4096) {
        const std::uint8_t kind = in.byte() % 5;
        const double a = in.coord(), b = in.coord(), c = in.coord(), d = in.coord();
        switch (kind) {
            case 0: {
                const auto sides = rect_to_edges(BBox{a, b, c, d});
                edges.insert(edges.end(), sides.begin(), sides.end());
                break;
            }
            case 1: {
                // The three points trace a vertical step from (a, b) to (a, c), then a horizontal
                // step to (d, c).
                const std::vector<std::pair<double, double>> pts = {{a, b}, {a, c}, {d, c}};
                const auto pieces = curve_to_edges(pts, object_type::kCurveEdge);
                edges.insert(edges.end(), pieces.begin(), pieces.end());
                break;
            }
            // A vertical line at x = a from b to c; when c < b its height is negative.
            case 2: edges.push_back(EdgeObj{a, a, b, c, 0.0, c - b, Orientation::Vertical, object_type::kLine}); break;
            case 3:
                edges.push_back(EdgeObj{a, b, c, c, b - a, 0.0, Orientation::Horizontal, object_type::kLine});
                break;
            default: {
                WordObj w;
                // With finite inputs, fabs keeps x1 >= x0 and bottom >= top, so the word box is
                // never inverted.
                w.x0 = a, w.top = b, w.x1 = a + std::fabs(c - a), w.bottom = b + std::fabs(d - b);
                words.push_back(w);
                // The same box as a character, text and orientation from the kind byte's
                // spare bits.
                const std::uint8_t extra = in.byte();
                // The byte after the coordinates picks the text (extra % 10 + 1), a value of 0 to
                // 15 from its high four bits, and a flag from its top bit.
                chars.push_back(CharObj{static_cast<TextKey>(extra % FuzzTexts::kCount + 1), w.x0, w.x1, w.top,
                                        w.bottom, w.top, w.x1 - w.x0, w.bottom - w.top, (extra >> 4) * 1.0,
                                        (extra & 0x80) == 0});
                break;
            }
        }
    }
    // Thresholds 0, 1 and 3 make word edges from every word, from some or from none; each must
    // still get the orientation asked for.
    for (const std::size_t threshold : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        for (const EdgeObj& e : words_to_edges_h(words, threshold)) {
            if (e.orientation != Orientation::Horizontal) std::abort();
        }
        for (const EdgeObj& e : words_to_edges_v(words, threshold)) {
            if (e.orientation != Orientation::Vertical) std::abort();
        }
    }
    const auto text_edges = words_to_edges_v(words, 1);
    // Vertical edges from text join the rulings, so the sweep also meets edges derived from words.
    edges.insert(edges.end(), text_edges.begin(), text_edges.end());

    check_sweep(edges, x_tol, y_tol);
    const std::vector<EdgeObj> merged = merge_edges(edges, snap_x, snap_y, join_x, join_y);
    bool seen_vertical = false;
    for (const EdgeObj& e : merged) {
        // Orientation is optional in EdgeObj, but merged edges must each have one.
        if (!e.orientation) std::abort();
        if (*e.orientation == Orientation::Vertical) seen_vertical = true;
        else if (seen_vertical) std::abort();  // horizontal after vertical
    }
    check_sweep(merged, x_tol, y_tol);
    // The unmerged edges go to the finder, which applies its own snap and join settings.
    check_pipeline(std::move(chars), std::move(edges), pipeline, page_w);
    return 0;
}
