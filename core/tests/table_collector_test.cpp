// The table finder's input from recorded pages, the edge probe, and table
// extraction over documents (probe policies, geometry counts, worker counts).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "pdf_file.hpp"
#include "pdf_fixture.hpp"
#include "tessera/api/edge_probe.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/converter/layout_device.hpp"
#include "tessera/error.hpp"
#include "tessera/interp/interpreter.hpp"
#include "tessera/layout/table/collector.hpp"
#include "tessera/meter/charge.hpp"
#include "test_numbers.hpp"

namespace {

using tessera_test::bytes_of;

using namespace tessera;
using layout::table::BBox;
using layout::table::CharObj;
using layout::table::EdgeObj;
using layout::table::Orientation;
using layout::table::PageGeometry;
using layout::table::TableProbePolicy;
using layout::table::TableSettings;

// Fills PageGeometry in aggregate order: page box, media box, doctop, then a flag left false. The
// doctop is added to each top, so in CharactersInTopLeftSpace a top of 80 with doctop 792 gives
// 872, and in the clipping test a top of 772 with doctop 1000 gives 1772.
PageGeometry geometry(std::array<double, 4> mediabox, BBox page_bbox, double doctop = 0.0) {
    return PageGeometry{page_bbox, mediabox, doctop, false};
}

// The geometry whose page box equals the media box (no clipping).
PageGeometry unclipped(std::array<double, 4> mb, double doctop = 0.0) {
    return geometry(mb, BBox{mb[0], mb[1], mb[2], mb[3]}, doctop);
}

// Interns the text in the given arena, so the collected CharObj carries a key that the same
// arena's resolve turns back into the string. The size is always 12, which is the size every
// expected character here lists. The box is in PDF space, with y pointing up.
arena::ArenaItem char_item(arena::PageArena& a, std::string_view text, arena::Rect box) {
    arena::ArenaChar c;
    c.bbox = box;
    c.text = a.intern(text);
    c.size = 12.0;
    return arena::ArenaItem{c};
}

// The endpoints stay in the order given, so a test can check that the collector orders x0 and x1
// itself.
arena::ArenaItem line_item(arena::Point p0, arena::Point p1) {
    arena::ArenaLine l;
    l.p0 = p0;
    l.p1 = p1;
    return arena::ArenaItem{l};
}

// The box is stored as given, corners reversed or not; LinesRectsAndCurves relies on this to pass
// a box whose corners the collector must sort.
arena::ArenaItem rect_item(arena::Rect box) {
    arena::ArenaRect r;
    r.bbox = box;
    return arena::ArenaItem{r};
}

// One character at x 10..20, y 700..712 on a 792-high page: top = 792 - 712 = 80, bottom = 792 -
// 700 = 92, width 10, height 12.
TEST(TableCollector, CharactersInTopLeftSpace) {
    arena::PageArena a;
    arena::ArenaPage page;
    page.items.push_back(char_item(a, "x", {10, 700, 20, 712}));
    struct Case {
        PageGeometry geom;
        CharObj want;
    };
    // The leading 1 is the text key the test expects for the only interned string, compared raw
    // before it is resolved; the trailing flag is never compared.
    const Case cases[] = {
        {unclipped({0, 0, 612, 792}, 792), {1, 10, 20, 80, 92, 872, 10, 12, 12.0, true}},
        // Every x shifted by the media box origin; top = 20 + (792 - y1).
        {unclipped({10, 20, 622, 812}), {1, 20, 30, 100, 112, 100, 10, 12, 12.0, true}},
    };
    for (const Case& c : cases) {
        const auto [chars, edges] = layout::table::collect_table_objects_from_arena(page, c.geom);
        ASSERT_EQ(chars.size(), 1u);
        EXPECT_TRUE(edges.empty());
        const CharObj& got = chars[0];
        EXPECT_EQ(got.text, c.want.text);
        // All eight numbers are compared as one array, so a failure prints the whole row and not
        // just the first field that differs.
        EXPECT_EQ((std::array{got.x0, got.x1, got.top, got.bottom, got.doctop, got.width, got.height, got.size}),
                  (std::array{c.want.x0, c.want.x1, c.want.top, c.want.bottom, c.want.doctop, c.want.width,
                              c.want.height, c.want.size}));
        EXPECT_EQ(a.resolve(got.text), "x");
    }
}

TEST(TableCollector, LinesRectsAndCurves) {
    arena::ArenaPage page;
    page.items.push_back(line_item({100, 50}, {10, 50}));  // horizontal, drawn right to left
    page.items.push_back(line_item({0, 0}, {10, 10}));     // slanted: vertical
    page.items.push_back(line_item({kNaN, 5}, {3, 5}));    // NaN x keeps its order
    page.items.push_back(rect_item({50, 100, 10, 60}));    // corners reversed
    arena::ArenaCurve curve;
    curve.pts = {{0, 0}, {0, 20}, {30, 20}};
    page.items.push_back(arena::ArenaItem{curve});
    // Edges come out in item order, and each rectangle and curve expands in place: three lines,
    // then four sides, then two curve pieces.
    const auto [chars, edges] = layout::table::collect_table_objects_from_arena(page, unclipped({0, 0, 612, 792}));
    EXPECT_TRUE(chars.empty());
    ASSERT_EQ(edges.size(), 3u + 4u + 2u);

    EXPECT_EQ(edges[0].object_type, "line");
    // Drawn from x 100 to 10 at y 50, the line comes out with x0 10, x1 100 and top = bottom = 792
    // - 50 = 742, so the collector sorts the xs and flips y.
    EXPECT_EQ((std::array{edges[0].x0, edges[0].x1, edges[0].top, edges[0].bottom, edges[0].width, edges[0].height}),
              (std::array{10.0, 100.0, 742.0, 742.0, 90.0, 0.0}));
    EXPECT_EQ(edges[0].orientation, Orientation::Horizontal);
    // The slanted line from (0,0) to (10,10) is reported as vertical, not dropped.
    EXPECT_EQ(edges[1].orientation, Orientation::Vertical);
    // With a NaN x, the ordering comparison fails and the endpoints are not swapped: x0 is still
    // NaN and x1 still 3, and the equal ys make the line horizontal.
    EXPECT_TRUE(std::isnan(edges[2].x0));
    EXPECT_EQ(edges[2].x1, 3.0);
    EXPECT_EQ(edges[2].orientation, Orientation::Horizontal);

    // Sides top, bottom, left, right of the box 10..50 x 60..100.
    const std::array<std::array<double, 4>, 4> sides{
        {{10, 50, 692, 692}, {10, 50, 732, 732}, {10, 10, 692, 732}, {50, 50, 692, 732}}};
    // Reversed corners come out sorted, unlike rect_to_edges on a reversed box, which keeps signed
    // extents. The box 10..50 x 60..100 gets tops 792 - 100 = 692 and 792 - 60 = 732.
    for (std::size_t i = 0; i < 4; ++i) {
        const EdgeObj& e = edges[3 + i];
        EXPECT_EQ(e.object_type, "rect_edge");
        EXPECT_EQ((std::array{e.x0, e.x1, e.top, e.bottom}), sides[i]) << i;
    }
    // The curve's first piece runs from (0,0) to (0,20): a vertical at x 0 whose y 0..20 flips to
    // top 772, bottom 792. The second piece, (0,20) to (30,20), is horizontal.
    EXPECT_EQ(edges[7].object_type, "curve_edge");
    EXPECT_EQ(edges[7].orientation, Orientation::Vertical);
    EXPECT_EQ((std::array{edges[7].top, edges[7].bottom}), (std::array{772.0, 792.0}));
    EXPECT_EQ(edges[8].orientation, Orientation::Horizontal);
}

// Three characters and three lines are tested against page boxes that match the media box, cut it
// at x = 100, or exceed it by a hair.
TEST(TableCollector, ClippingOnlyWhenThePageBoxDiffers) {
    arena::PageArena a;
    arena::ArenaPage page;
    page.items.push_back(char_item(a, "in", {10, 10, 20, 20}));
    page.items.push_back(char_item(a, "edge", {95, 10, 105, 20}));  // straddles x = 100
    page.items.push_back(char_item(a, "out", {300, 10, 310, 20}));
    page.items.push_back(line_item({10, 50}, {90, 50}));   // inside
    page.items.push_back(line_item({40, 50}, {40, 50}));   // zero length
    page.items.push_back(line_item({50, 50}, {500, 50}));  // runs out of the box
    const std::array<double, 4> mb{0, 0, 612, 792};
    struct Case {
        BBox page_bbox;
        std::vector<std::string> chars;
        std::size_t edges;
    };
    // Cut at x = 100: "out" goes, "edge" is cut at x 100, the zero-length line goes, and the long
    // line is cut to 50..100.
    const Case cases[] = {
        // Within 1e-6 of the media box: nothing clipped or dropped.
        {{0, 0, 612, 792 + 5e-7}, {"in", "edge", "out"}, 3},
        // A box of (0, 0) to (100, 792) in top-left space.
        {{0, 0, 100, 792}, {"in", "edge"}, 2},
        // A difference of 1e-6 or more switches clipping on: the zero-length
        // line goes, everything else is inside.
        {{0, 0, 612 + 2e-6, 792}, {"in", "edge", "out"}, 2},
    };
    for (const Case& c : cases) {
        const auto [chars, edges] =
            layout::table::collect_table_objects_from_arena(page, geometry(mb, c.page_bbox, 1000.0));
        std::vector<std::string> names;
        for (const CharObj& ch : chars) names.emplace_back(a.resolve(ch.text));
        EXPECT_EQ(names, c.chars) << c.page_bbox.x1;
        EXPECT_EQ(edges.size(), c.edges) << c.page_bbox.x1;
    }
    const auto [chars, edges] =
        layout::table::collect_table_objects_from_arena(page, geometry(mb, BBox{0, 0, 100, 792}, 1000.0));
    // chars[1] is "edge": its x 95..105 is cut to 95..100, width 5, and its top 792 - 20 = 772
    // plus the doctop 1000 gives 1772. edges[1] is the long line, cut from 50..500 to 50..100,
    // width 50.
    EXPECT_EQ(chars[1].x1, 100.0);
    EXPECT_EQ(chars[1].width, 5.0);
    EXPECT_EQ(chars[1].doctop, 1772.0);
    EXPECT_EQ(edges[1].x1, 100.0);
    EXPECT_EQ(edges[1].width, 50.0);
}

// A figure's characters and edges appear where the figure stands in the item list, nested figures
// included, while an image adds nothing. The order is the page's a, then the figure's b and inner
// c, then the page's d.
TEST(TableCollector, FigureChildrenInPlaceAndImagesIgnored) {
    arena::PageArena a;
    arena::ArenaPage page;
    page.items.push_back(char_item(a, "a", {0, 0, 5, 5}));
    arena::ArenaFigure figure;
    figure.items.push_back(char_item(a, "b", {0, 0, 5, 5}));
    figure.items.push_back(line_item({0, 0}, {0, 9}));
    arena::ArenaFigure inner;
    inner.items.push_back(char_item(a, "c", {0, 0, 5, 5}));
    figure.items.push_back(arena::ArenaItem{std::move(inner)});
    page.items.push_back(arena::ArenaItem{std::move(figure)});
    page.items.push_back(arena::ArenaItem{arena::ArenaImage{}});
    page.items.push_back(char_item(a, "d", {0, 0, 5, 5}));
    page.items.push_back(line_item({0, 0}, {9, 0}));
    const auto [chars, edges] = layout::table::collect_table_objects_from_arena(page, unclipped({0, 0, 612, 792}));
    std::string order;
    for (const CharObj& c : chars) order += a.resolve(c.text);
    EXPECT_EQ(order, "abcd");
    ASSERT_EQ(edges.size(), 2u);
    // The figure's vertical line precedes the page's horizontal one, so edges keep the same
    // flattened order as characters.
    EXPECT_EQ(edges[0].orientation, Orientation::Vertical);
    EXPECT_EQ(edges[1].orientation, Orientation::Horizontal);
}

// ---------------------------------------------------------------- documents

// A document of the given page contents on 200 x 200 pages.
std::shared_ptr<const document::PDFDocument> doc_of(const std::vector<std::string>& contents) {
    // The catalog is object 1 and the page tree object 2, so the page objects are 3 onward; the
    // references assume objects are numbered from 1 in the order pushed.
    std::string kids;
    for (std::size_t i = 0; i < contents.size(); ++i) kids += std::to_string(3 + i) + " 0 R ";
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(contents.size()) + " >>"};
    // Content streams follow the pages. With two pages, the pages are objects 3 and 4 and their
    // streams are 5 and 6, page i pointing at stream first_stream + i.
    const std::size_t first_stream = 3 + contents.size();
    for (std::size_t i = 0; i < contents.size(); ++i) {
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " +
                          std::to_string(first_stream + i) +
                          " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
                          ">> >> >>");
    }
    // Streams are pushed after all the page objects, matching the numbers the pages already
    // reference.
    for (const std::string& c : contents) objects.push_back(tessera_test::plain_stream(c));
    const std::string file = tessera_test::pdf_of(objects);
    return document::PDFDocument::new_with_cache(bytes_of(file), "", 64);
}

// A 2 x 2 ruled grid with a word in each cell; `stroke` picks how it is drawn.
std::string ruled_page(const std::string& tag, const std::string& paint = "S") {
    // Horizontals at y 100, 120 and 140 and verticals at x 20, 100 and 180 make a 2 x 2 grid
    // painted by the given operator. Text starts at (25,125), moves 80 right to (105,125), then
    // back 80 and down 20 to (25,105), then right again. This puts tag+a and tag+b in the top
    // cells and tag+c and tag+d below.
    return "20 100 m 180 100 l 20 120 m 180 120 l 20 140 m 180 140 l "
           "20 100 m 20 140 l 100 100 m 100 140 l 180 100 m 180 140 l " +
           paint + " BT /F1 8 Tf 25 125 Td (" + tag + "a) Tj 80 0 Td (" + tag + "b) Tj -80 -20 Td (" + tag +
           "c) Tj 80 0 Td (" + tag + "d) Tj ET";
}

// Three rows of three words and no painted line or curve.
const std::string kUnruled =
    "BT /F1 8 Tf 20 150 Td (a) Tj 40 0 Td (b) Tj 40 0 Td (c) Tj -80 -15 Td (d) Tj 40 0 Td (e) Tj 40 0 Td (f) Tj "
    "-80 -15 Td (g) Tj 40 0 Td (h) Tj 40 0 Td (i) Tj ET";

// Matches the 200 x 200 MediaBox every doc_of page has, with no clipping.
PageGeometry page_geom() { return unclipped({0, 0, 200, 200}); }

using Rows = layout::table::TableRows;
// Moves each string into a cell of TableRows, so expected tables can be written as nested string
// lists.
Rows rows_of(std::vector<std::vector<std::string>> cells) {
    Rows out;
    for (auto& r : cells) {
        out.emplace_back();
        for (auto& c : r) out.back().emplace_back(std::move(c));
    }
    return out;
}

TEST(TableExtraction, EdgeProbe) {
    // The pages in order are: the ruled grid, kUnruled's text only, a stroked line, the same path
    // ended with n, a filled rectangle, a stroked Bézier, and text followed by a stroked lone
    // moveto.
    auto doc = doc_of({ruled_page("x"), kUnruled, "0 0 m 10 10 l S", "0 0 m 10 10 l n", "10 10 50 50 re f",
                       "0 0 m 10 0 20 10 30 30 c S", "BT /F1 10 Tf (x) Tj ET 0 0 m S"});
    // Stroked lines, filled rectangles and curves count; a path ended
    // without painting (n) and a lone moveto do not.
    const std::vector<bool> want{true, false, true, false, true, true, false};
    for (std::size_t i = 0; i < want.size(); ++i) {
        const document::PDFPage page = document::PDFPage::get_page_by_index(*doc, i);
        EXPECT_EQ(api::edge_probe::page_has_edges(page, *doc, true), want[i]) << i;
    }
}

TEST(TableExtraction, EdgeProbeStopsAtTheFirstEdge) {
    // The rest of the page cannot change the answer.
    std::string content = "0 0 m 10 10 l S";
    // One stroked line comes first, then 100,000 bare movetos; a probe that read the whole stream
    // would count far more than 10 operators.
    for (int i = 0; i < 100000; ++i) content += " 0 0 m";
    auto doc = doc_of({content});
    const document::PDFPage page = document::PDFPage::get_page_by_index(*doc, 0);
    // Driving the interpreter by hand with a PDFEdgeProbe device lets the test read how many
    // operators it processed.
    interp::PDFResourceManager rsrcmgr = interp::PDFResourceManager::with_caching(true);
    converter::PDFEdgeProbe probe;
    interp::PDFPageInterpreter<converter::PDFEdgeProbe> interpreter(rsrcmgr, probe);
    interpreter.process_page(page, doc.get());
    EXPECT_TRUE(probe.has_edges);
    // m, l and S are three operators, so a count below 10 shows processing ended right after the
    // stroke.
    EXPECT_LT(interpreter.operators(), 10u);
}

TEST(TableExtraction, APageIsChargedOnceWhetherProbedOrNot) {
    // The content bytes a page's work draws on its ledger: the
    // recording's, once, where the probe ran first too; a page the probe
    // lets be skipped pays for the probe.
    auto doc = doc_of({ruled_page("x"), kUnruled});
    const struct {
        const char* what;
        TableProbePolicy policy;
        bool text_strategy;
        std::size_t ruled_runs, unruled_runs;
    } cases[] = {
        // Probed, and a page without edges skipped without being recorded.
        {"lines", TableProbePolicy::Auto, false, 1, 1},
        {"always", TableProbePolicy::Always, true, 1, 1},
        // No page is skipped: nothing is probed.
        {"text", TableProbePolicy::Auto, true, 1, 1},
        {"never", TableProbePolicy::Never, false, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TableSettings s;
        s.probe_policy = c.policy;
        if (c.text_strategy) s.vertical_strategy = "text";
        for (std::size_t i = 0; i < 2; ++i) {
            const document::PDFPage page = document::PDFPage::get_page_by_index(*doc, i);
            // The first content stream's length is what one pass over the page is expected to
            // charge; each doc_of page has exactly one stream.
            const std::size_t size = page.get_contents(*doc).at(0).size();
            meter::CallMeter call;
            meter::Ledger ledger;
            arena::PageArena arena;
            const PageGeometry geom = page_geom();
            {
                // The scope makes call and ledger the meters charged for the work inside the
                // block, so the ledger is read only after the block closes.
                const meter::Scope scope(&call, &ledger);
                api::page_tables_on_worker(page, i, *doc, layout::LAParams{}, true, s, &geom, arena);
            }
            // Every case expects a run count of 1, so a page is charged its content bytes once
            // whether it is probed, recorded, or both.
            EXPECT_EQ(ledger.drawn[static_cast<std::size_t>(meter::Budget::ContentBytes)],
                      size * (i == 0 ? c.ruled_runs : c.unruled_runs))
                << i;
        }
    }
}

TEST(TableExtraction, ProbePolicies) {
    auto doc = doc_of({ruled_page("x"), kUnruled});
    // These explicit lines bracket kUnruled's words, which start at x 20, 60 and 100. Without a
    // text strategy, the unruled page therefore yields a 3 x 3 table of its letters.
    TableSettings explicit_lines;
    explicit_lines.explicit_vertical_lines = {15.0, 55.0, 95.0, 135.0};
    explicit_lines.explicit_horizontal_lines = {38.0, 53.0, 68.0, 83.0};
    const Rows unruled = rows_of({{"a", "b", "c"}, {"d", "e", "f"}, {"g", "h", "i"}});
    struct Case {
        TableProbePolicy policy;
        bool text_strategy;
        bool second_page_found;
    };
    // Auto skips the edgeless page only when no strategy reads text; Always skips it even with a
    // text strategy; Never runs every page.
    const Case cases[] = {
        {TableProbePolicy::Auto, false, false},
        {TableProbePolicy::Auto, true, true},
        {TableProbePolicy::Always, true, false},
        {TableProbePolicy::Never, false, true},
    };
    for (const Case& c : cases) {
        TableSettings s = explicit_lines;
        s.probe_policy = c.policy;
        if (c.text_strategy) s.vertical_strategy = "text";
        // The single-page function never probes.
        const auto single = api::extract_tables_for_page_indexed(*doc, 1, page_geom(), api::ExtractOptions{}, s);
        ASSERT_EQ(single.size(), 1u);
        // With a text vertical strategy the columns come from the words as well, so only the
        // line-strategy runs are compared with the known rows.
        if (!c.text_strategy) {
            EXPECT_EQ(single[0], unruled);
        }
        // One and three workers must give the same per-page results.
        for (unsigned threads : {1u, 3u}) {
            const auto pages = api::extract_tables_with_document_geometries(doc, api::ExtractOptions{}, s,
                                                                            {page_geom(), page_geom()}, threads);
            ASSERT_EQ(pages.size(), 2u);
            // A page with rulings is never skipped.
            EXPECT_FALSE(pages[0].empty());
            if (c.second_page_found) {
                EXPECT_EQ(pages[1], single) << static_cast<int>(c.policy);
            } else {
                EXPECT_TRUE(pages[1].empty()) << static_cast<int>(c.policy);
            }
        }
    }
}

TEST(TableExtraction, SelectionGeometriesAndErrors) {
    // Three ruled pages are tagged p, q and r; page_numbers selects pages 2 and 0.
    auto doc = doc_of({ruled_page("p"), ruled_page("q"), ruled_page("r")});
    api::ExtractOptions o;
    o.page_numbers = std::vector<std::size_t>{2, 0};
    const auto pages =
        api::extract_tables_with_document_geometries(doc, o, TableSettings{}, {page_geom(), page_geom()});
    ASSERT_EQ(pages.size(), 2u);
    // Results come in document order, page 0 ("pa") before page 2 ("ra"), though the selection
    // lists 2 first. at(0).at(0).at(0) is the first table's top-left cell.
    EXPECT_EQ(pages[0].at(0).at(0).at(0), "pa");
    EXPECT_EQ(pages[1].at(0).at(0).at(0), "ra");

    try {
        api::extract_tables_with_document_geometries(doc, o, TableSettings{}, {page_geom(), page_geom(), page_geom()});
        ADD_FAILURE() << "no error";
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "decode error: geometry count mismatch: expected 2, got 3");
    }
    // Nothing selected: no geometry wanted, nothing returned.
    o.page_numbers = std::vector<std::size_t>{7};
    // Page 7 does not exist in a three-page document.
    EXPECT_TRUE(api::extract_tables_with_document_geometries(doc, o, TableSettings{}, {}).empty());

    try {
        // Index 3 is one past the last of three pages.
        api::extract_tables_for_page_indexed(*doc, 3, page_geom(), api::ExtractOptions{}, TableSettings{});
        ADD_FAILURE() << "no error";
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "invalid argument: page index out of range");
    }
}

// Many pages over a few workers sharing one document: the same tables in
// page order whatever the worker count (run under TSan too).
TEST(TableExtraction, ConcurrentWorkersGiveTheSameTables) {
    std::vector<std::string> contents;
    // Every third page (2, 5, 8, ...) is kUnruled, in which the default line strategy finds no
    // table; the others carry their index in the tag.
    for (int i = 0; i < 24; ++i) contents.push_back(i % 3 == 2 ? kUnruled : ruled_page("n" + std::to_string(i)));
    auto doc = doc_of(contents);
    const std::vector<PageGeometry> geoms(contents.size(), page_geom());
    const auto one =
        api::extract_tables_with_document_geometries(doc, api::ExtractOptions{}, TableSettings{}, geoms, 1);
    ASSERT_EQ(one.size(), contents.size());
    for (std::size_t i = 0; i < one.size(); ++i) {
        if (i % 3 == 2) {
            EXPECT_TRUE(one[i].empty()) << i;
        } else {
            ASSERT_EQ(one[i].size(), 1u) << i;
            EXPECT_EQ(one[i][0][0][0], "n" + std::to_string(i) + "a");
        }
    }
    // Four workers over one shared document must match the single-worker run exactly, page for
    // page.
    EXPECT_EQ(api::extract_tables_with_document_geometries(doc, api::ExtractOptions{}, TableSettings{}, geoms, 4), one);
}

// The table stream on several workers hands out what the batch function
// returns, page by page in selection order; a stream dropped after its first
// page stops (run under TSan too).
TEST(TableExtraction, ConcurrentTableStreamMatchesTheBatch) {
    std::vector<std::string> contents;
    // Pages with i % 4 == 1 are unruled. The batch over all pages is indexed by page number, so
    // each streamed page is checked against batch[page].
    for (int i = 0; i < 30; ++i) contents.push_back(i % 4 == 1 ? kUnruled : ruled_page("s" + std::to_string(i)));
    auto doc = doc_of(contents);
    const std::vector<PageGeometry> geoms(contents.size(), page_geom());
    api::ExtractOptions all;
    const auto batch = api::extract_tables_with_document_geometries(doc, all, TableSettings{}, geoms, 2);

    api::ExtractOptions some;
    // The selection is unordered and lists page 3 twice; build_page_order gives the order the
    // stream is expected to follow, whatever it does with the repeat.
    some.page_numbers = std::vector<std::size_t>{29, 3, 1, 17, 3};
    for (const api::ExtractOptions& o : {all, some}) {
        api::TableStream stream =
            api::extract_tables_stream_from_doc_with_geometries(doc, o, TableSettings{}, geoms, 3);
        const std::vector<std::size_t> order = api::build_page_order(*doc, o);
        std::size_t n = 0;
        // next() returns an empty optional once every page in the order has been handed out.
        while (auto r = stream.next()) {
            ASSERT_LT(n, order.size());
            EXPECT_EQ(r->page, order[n]);
            EXPECT_EQ(r->get(), batch[r->page]) << r->page;
            ++n;
        }
        EXPECT_EQ(n, order.size());
    }

    // Stopping after one page must leave no worker threads behind.
    api::TableStream early = api::extract_tables_stream_from_doc_with_geometries(doc, all, TableSettings{}, geoms, 3);
    ASSERT_TRUE(early.next().has_value());
    early.stop();
    EXPECT_FALSE(early.has_threads());

    try {
        // The stream wants one geometry per document page (30), not one per selected page; 29
        // raises the mismatch error.
        api::extract_tables_stream_from_doc_with_geometries(doc, some, TableSettings{},
                                                            std::vector<PageGeometry>(29, page_geom()));
        ADD_FAILURE() << "no error";
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "decode error: geometry count mismatch: expected 30, got 29");
    }
}

// Without geometries each page is placed by its own recorded box.
TEST(TableExtraction, StreamWithoutGeometriesUsesThePageBox) {
    auto doc = doc_of({ruled_page("g")});
    // The call passes nullptr for the geometries and uses one worker.
    api::TableStream stream = api::extract_tables_stream_from_doc_with_geometries_internal(doc, api::ExtractOptions{},
                                                                                           TableSettings{}, nullptr, 1);
    auto r = stream.next();
    ASSERT_TRUE(r.has_value());
    // page_geom() equals this page's 200 x 200 box, so both paths must give the same tables; the
    // single page gives one result and then none.
    EXPECT_EQ(r->get(), api::extract_tables_for_page_indexed(*doc, 0, page_geom(), api::ExtractOptions{}, {}));
    EXPECT_FALSE(stream.next().has_value());
}

}  // namespace
