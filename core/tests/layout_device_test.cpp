// The layout device: page boxes, figures and images, marked content, glyph
// placement, path classification, the text converter and the worker pool of
// text extraction.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "pdf_file.hpp"
#include "pdf_fixture.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/converter/layout_device.hpp"
#include "tessera/converter/text.hpp"
#include "tessera/error.hpp"
#include "tessera/font/font.hpp"
#include "tessera/interp/interpreter.hpp"
#include "tessera/meter/charge.hpp"

namespace {

using tessera_test::bytes_of;

using namespace tessera;
using converter::PDFLayoutAnalyzer;
using converter::PDFPageAggregator;
using interp::PathSegment;
using interp::PDFTextSeqItem;
using model::Array;
using model::Dict;
using model::PDFObject;
using utils::Matrix;
using utils::Rect;

// The six numbers are an affine matrix in PDF order a b c d e f, and this one is the identity.
constexpr Matrix kId{1, 0, 0, 1, 0, 0};

// An analyser on a fresh arena with a page (0 0 612 792) begun.
struct Fixture {
    // The arena is declared before the analyser because members are built in declaration order,
    // and the analyser is given a reference to it.
    arena::PageArena arena;
    PDFLayoutAnalyzer an{std::nullopt, 1, arena};
    // Both calls take the same matrix, so the page box and everything drawn afterwards go through
    // one transform. Because every fixture begins a page, cur_item() is never null here.
    explicit Fixture(const Matrix& ctm = kId) {
        an.begin_page({0, 0, 612, 792}, ctm);
        an.set_ctm(ctm);
    }
    // These are the items of the current container, which is the page or the figure that is open.
    const std::pmr::vector<arena::ArenaItem>& items() const { return an.cur_item()->items; }
    // A StringKey only means something to the arena that issued it, so it is resolved here into an
    // owned string.
    std::string text(arena::StringKey k) const { return std::string(arena.resolve(k)); }
};

// ---------------------------------------------------------------- page and figures

TEST(LayoutDevice, PageBoxFromMediaBoxAndCtm) {
    struct Case {
        Rect mediabox;
        Matrix ctm;
        Rect expected;
    };
    // In the fourth case the media box 10 20 110 70, scaled by 2 and moved by 5, becomes 25 45 225
    // 145. The page box keeps its size, 200 by 100, but starts at the origin. The second case
    // shows that a reversed box is put in order first, and the third that a quarter turn swaps
    // width and height.
    const Case cases[] = {
        {{0, 0, 612, 792}, kId, {0, 0, 612, 792}},
        {{612, 792, 0, 0}, kId, {0, 0, 612, 792}},
        {{0, 0, 612, 792}, {0, -1, 1, 0, 0, 612}, {0, 0, 792, 612}},
        {{10, 20, 110, 70}, {2, 0, 0, 2, 5, 5}, {0, 0, 200, 100}},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh arena and analyser, so nothing carries over between them.
        arena::PageArena arena;
        PDFLayoutAnalyzer an(std::nullopt, 1, arena);
        an.begin_page(c.mediabox, c.ctm);
        EXPECT_EQ(an.cur_item()->bbox, c.expected);
    }
}

TEST(LayoutDevice, ImageFigureRecordsRawBoxMatrixAndImage) {
    // The ctm maps the unit square to 100 by 50 at (10, 20). The figure keeps its raw box and
    // records the ctm as its matrix, while the image box is the unit square sent through that
    // matrix: 10 20 110 70.
    Fixture f({100, 0, 0, 50, 10, 20});
    f.an.begin_figure("Im1", {0, 0, 1, 1}, kId);
    model::PDFStream stream;
    // The width is given under "W". The height is a real, which the record treats as having no
    // height. The dict has no bits entry, yet the record holds 1.
    stream.attrs.set("W", PDFObject(100));
    stream.attrs.set("Height", PDFObject(100.0));
    // Only the names of the colour space array are kept, so the number and the string after them
    // leave two entries.
    stream.attrs.set("ColorSpace", PDFObject(Array{PDFObject::name("Indexed"), PDFObject::name("DeviceRGB"),
                                                   PDFObject(255), PDFObject::string("x")}));
    f.an.render_image("Im1", stream);
    f.an.end_figure("Im1");
    ASSERT_EQ(f.items().size(), 1u);
    const auto& fig = std::get<arena::ArenaFigure>(f.items()[0].value);
    EXPECT_EQ(fig.bbox, (Rect{0, 0, 1, 1}));
    EXPECT_EQ(fig.matrix, (Matrix{100, 0, 0, 50, 10, 20}));
    ASSERT_EQ(fig.items.size(), 1u);
    const auto& img = std::get<arena::ArenaImage>(fig.items[0].value);
    EXPECT_EQ(img.bbox, (Rect{10, 20, 110, 70}));
    EXPECT_EQ(img.srcsize.first, 100);
    EXPECT_FALSE(img.srcsize.second.has_value());  // a real height counts as none
    EXPECT_EQ(img.bits, 1);
    ASSERT_EQ(img.colorspace.size(), 2u);
    EXPECT_EQ(f.text(img.colorspace[0]), "Indexed");
    EXPECT_EQ(f.text(img.colorspace[1]), "DeviceRGB");
    EXPECT_EQ(f.text(img.name), "Im1");
}

TEST(LayoutDevice, ImageOutsideFigureIsIgnored) {
    Fixture f;
    // No figure is open, so render_image records nothing on the page.
    f.an.render_image("Im1", model::PDFStream());
    EXPECT_TRUE(f.items().empty());
}

TEST(LayoutDevice, UnmatchedEndFigureKeepsThePage) {
    // A stray end (no figure open) must not throw away what the page holds.
    arena::PageArena arena;
    PDFPageAggregator agg(layout::LAParams{}, 1, arena);
    agg.begin_page(1, {0, 0, 612, 792}, kId);
    // A stroked two-point path is recorded as a line, which the stray ends that follow must not
    // remove.
    agg.paint_path(model::PDFGraphicState(), true, false, false,
                   std::vector<PathSegment>{PathSegment::move_to(0, 0), PathSegment::line_to(10, 0)});
    // This end_figure comes with no figure open, and so does the second end for F below. Both are
    // ignored, which leaves the line and then the one closed figure.
    agg.end_figure("X");
    agg.begin_figure("F", {0, 0, 10, 10}, kId);
    agg.end_figure("F");
    agg.end_figure("F");
    agg.end_page(1);
    const layout::LTPage& page = agg.get_result();
    ASSERT_EQ(page.container.items.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<layout::LTLine>(page.container.items[0]));
    EXPECT_TRUE(std::holds_alternative<model::Box<layout::LTFigure>>(page.container.items[1]));
}

TEST(LayoutDevice, PageIdsCountOnAndResultWithoutPageFails) {
    arena::PageArena arena;
    PDFPageAggregator agg(std::nullopt, 7, arena);
    // get_result fails with PdfError until a page has ended.
    EXPECT_THROW(agg.get_result(), PdfError);
    for (int i = 0; i < 2; ++i) {
        agg.begin_page(1, {0, 0, 100, 100}, kId);
        agg.end_page(1);
        // Page ids start at the constructor's second argument, here 7, and go up by one for each
        // page.
        EXPECT_EQ(agg.get_result().pageid, 7 + i);
    }
}

TEST(LayoutDevice, MarkedContentTagsAndMcids) {
    Fixture f;
    interp::StackDict props;
    // Only an integer MCID counts. The real 3.0 set below gives no MCID at all.
    props.set("MCID", interp::PDFStackValue(std::int64_t{3}));
    interp::StackDict real;
    real.set("MCID", interp::PDFStackValue(3.0));
    f.an.begin_tag({"P"}, &props);
    // A tag opened without properties still shows the MCID of the tag around it, while the current
    // tag key becomes its own name.
    f.an.begin_tag({"Span"}, nullptr);
    EXPECT_EQ(f.an.current_mcid(), 3);
    EXPECT_EQ(f.text(*f.an.current_tag_key()), "Span");
    f.an.end_tag();
    EXPECT_EQ(f.text(*f.an.current_tag_key()), "P");
    f.an.end_tag();
    // This third end meets an empty stack and changes nothing.
    f.an.end_tag();  // unmatched: nothing happens
    EXPECT_FALSE(f.an.current_mcid().has_value());
    EXPECT_FALSE(f.an.current_tag_key().has_value());
    f.an.begin_tag({"P"}, &real);
    EXPECT_FALSE(f.an.current_mcid().has_value());
}

// ---------------------------------------------------------------- paths

std::vector<PathSegment> path_of(const std::string& shape, const std::vector<double>& xy) {
    // Each letter takes its coordinates in turn: m and l take two, c takes six, h takes none, and
    // any other letter is skipped. xy must hold as many numbers as the letters take.
    std::vector<PathSegment> out;
    std::size_t k = 0;
    for (char c : shape) {
        if (c == 'm') out.push_back(PathSegment::move_to(xy[k], xy[k + 1])), k += 2;
        if (c == 'l') out.push_back(PathSegment::line_to(xy[k], xy[k + 1])), k += 2;
        if (c == 'c')
            out.push_back(PathSegment::curve_to(xy[k], xy[k + 1], xy[k + 2], xy[k + 3], xy[k + 4], xy[k + 5])), k += 6;
        if (c == 'h') out.push_back(PathSegment::close_path());
    }
    return out;
}

// The kinds of the recorded items: L line, R rect, C curve with its point count.
std::string kinds(const Fixture& f) {
    // A curve is written with its point count, so "C5" is one curve of five points.
    std::string out;
    for (const auto& item : f.items()) {
        if (std::holds_alternative<arena::ArenaLine>(item.value)) out += "L";
        if (std::holds_alternative<arena::ArenaRect>(item.value)) out += "R";
        if (const auto* c = std::get_if<arena::ArenaCurve>(&item.value)) out += "C" + std::to_string(c->pts.size());
    }
    return out;
}

TEST(PathPainting, ClassificationTable) {
    // The cosine and sine of 30 degrees, used to turn a rectangle off the axes.
    const double c30 = std::cos(M_PI / 6), s30 = std::sin(M_PI / 6);
    struct Case {
        const char* what;
        std::string shape;
        std::vector<double> xy;
        Matrix ctm;
        std::string expected;
    };
    // Only an axis-aligned closed quadrilateral becomes R. Turned by 30 degrees, it stays a curve
    // of its five points. An edge that is 1e-7 off level is still treated as aligned, but one 1e-5
    // off is not. Four lines ending back at the start count as closed, while an end 1e-9 away does
    // not. Going out and straight back gives a line. A path that starts with a line records
    // nothing, and two closed subpaths give two records.
    const Case cases[] = {
        {"line", "ml", {10, 10, 100, 10}, kId, "L"},
        {"re", "mlllh", {0, 0, 100, 0, 100, 50, 0, 50}, kId, "R"},
        {"re rotated", "mlllh", {0, 0, 100, 0, 100, 50, 0, 50}, {c30, s30, -s30, c30, 0, 0}, "C5"},
        {"nearly aligned", "mlllh", {0, 0, 100, 1e-7, 100, 50, 0, 50}, kId, "R"},
        {"not aligned", "mlllh", {0, 0, 100, 1e-5, 100, 50, 0, 50}, kId, "C5"},
        {"four lines back", "mllll", {0, 0, 100, 0, 100, 50, 0, 50, 0, 0}, kId, "R"},
        {"not closed", "mllll", {0, 0, 100, 0, 100, 50, 0, 50, 0, 1e-9}, kId, "C5"},
        {"closed and back", "mllllh", {0, 0, 100, 0, 100, 50, 0, 50, 0, 0}, kId, "R"},
        {"triangle", "mlllh", {0, 0, 100, 0, 50, 50, 0, 0}, kId, "C4"},
        {"out and back", "mllh", {0, 0, 100, 0, 0, 0}, kId, "L"},
        {"two rects", "mlllhmlllh", {0, 0, 1, 0, 1, 1, 0, 1, 5, 5, 6, 5, 6, 6, 5, 6}, kId, "RR"},
        {"double move", "mml", {0, 0, 1, 1, 2, 2}, kId, "L"},
        {"starts with line", "ll", {0, 0, 1, 1}, kId, ""},
        {"curve", "mc", {0, 0, 1, 1, 2, 2, 3, 3}, kId, "C2"},
        {"lone move", "m", {0, 0}, kId, "C1"},
    };
    // Each case gets a fixture built with its own ctm, so the rotated case draws through the
    // turned matrix.
    for (const Case& c : cases) {
        Fixture f(c.ctm);
        f.an.paint_path(model::PDFGraphicState(), true, false, false, path_of(c.shape, c.xy));
        EXPECT_EQ(kinds(f), c.expected) << c.what;
    }
}

TEST(PathPainting, RecordsCarryTransformedPointsAndStyle) {
    // Under scale 2 plus 1, (0,0) goes to (1,1) and (3,3) to (7,7). pts keeps only those end
    // points, while original_path keeps every control point of the c segment.
    Fixture f({2, 0, 0, 2, 1, 1});
    model::PDFGraphicState gs;
    gs.linewidth = 3;
    gs.dash = model::Dash({2, 1}, 0.5);
    gs.scolor = model::Color::gray(0.5);
    // The flags are stroke off, fill on and even-odd on, as the checks below read back.
    f.an.paint_path(gs, false, true, true, path_of("mc", {0, 0, 1, 1, 2, 2, 3, 3}));
    const auto& curve = std::get<arena::ArenaCurve>(f.items().at(0).value);
    EXPECT_EQ(curve.pts, (std::vector<layout::Point>{{1, 1}, {7, 7}}));
    ASSERT_TRUE(curve.original_path.has_value());
    ASSERT_EQ(curve.original_path->size(), 2u);
    EXPECT_EQ((*curve.original_path)[1].first, 'c');
    EXPECT_EQ((*curve.original_path)[1].second, (std::vector<layout::Point>{{3, 3}, {5, 5}, {7, 7}}));
    EXPECT_EQ(curve.linewidth, 3);
    EXPECT_FALSE(curve.stroke);
    EXPECT_TRUE(curve.fill);
    EXPECT_TRUE(curve.evenodd);
    EXPECT_EQ(curve.dashing_style, (layout::DashingStyle{{2, 1}, 0.5}));
    // The record holds the state's array, not a copy of it.
    EXPECT_EQ(curve.dashing_style->shared_pattern(), gs.dash->shared_pattern());
    // The stroking colour is kept in the arena and read back by key, and a gray colour has one
    // component.
    EXPECT_EQ(f.arena.color(curve.stroking_color).size(), 1u);
    EXPECT_EQ(f.arena.color(curve.stroking_color)[0], 0.5);
}

// ---------------------------------------------------------------- glyphs

model::PDFTextState text_state(std::shared_ptr<const font::PDFCIDFont> font, double size) {
    // A text state with only a font and a size set, and everything else left at its defaults.
    model::PDFTextState ts;
    ts.font = std::move(font);
    ts.fontsize = size;
    return ts;
}

std::vector<const arena::ArenaChar*> chars(const Fixture& f) {
    std::vector<const arena::ArenaChar*> out;
    for (const auto& item : f.items())
        if (const auto* c = std::get_if<arena::ArenaChar>(&item.value)) out.push_back(c);
    return out;
}

// Copies the bytes of a string view into the byte vector that a text sequence item takes.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
// Widths of 500 per thousand em at size 10 make each glyph 5 wide, and character spacing adds 1.
// That puts A at 0 and B at 6, so the pen stands at 12 after B. The -250 adjustment moves it
// 250/1000 x 10 = 2.5 to the right, placing D at 14.5.
TEST(GlyphPlacement, TjAdjustmentsAndCharacterSpacing) {
    Dict fd;
    fd.set("FirstChar", PDFObject(65));
    fd.set("Widths", PDFObject(Array{PDFObject(500), PDFObject(500), PDFObject(500), PDFObject(500)}));
    auto font = std::make_shared<const font::PDFCIDFont>(fd);
    Fixture f;
    model::PDFTextState ts = text_state(font, 10);
    ts.charspace = 1;
    const auto ab = bytes("AB"), d = bytes("D");
    const std::vector<PDFTextSeqItem> seq{PDFTextSeqItem::str(ab), PDFTextSeqItem::num(-250), PDFTextSeqItem::str(d)};
    f.an.render_text_sequence(ts, seq, model::PDFGraphicState());
    const auto cs = chars(f);
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_DOUBLE_EQ(cs[0]->matrix[4], 0);
    EXPECT_DOUBLE_EQ(cs[1]->matrix[4], 6);
    EXPECT_DOUBLE_EQ(cs[2]->matrix[4], 14.5);
    EXPECT_DOUBLE_EQ(ts.linematrix[0], 19.5);
    EXPECT_EQ(f.text(cs[0]->text), "A");
    EXPECT_DOUBLE_EQ(cs[0]->bbox[2] - cs[0]->bbox[0], 5);
    EXPECT_TRUE(cs[0]->upright);
}

// With no font, a glyph is 0.6 em wide: 10 x 0.6 = 6, halved by the 50 percent scaling to 3.
TEST(GlyphPlacement, FallbackWithoutFont) {
    Fixture f;
    model::PDFTextState ts = text_state(nullptr, 10);
    ts.fontname = "F9";
    ts.scaling = 50;
    ts.wordspace = 4;
    const auto s = bytes(std::string("H \x7f", 3));
    f.an.render_text_sequence(ts, std::vector<PDFTextSeqItem>{PDFTextSeqItem::str(s)}, model::PDFGraphicState());
    const auto cs = chars(f);
    ASSERT_EQ(cs.size(), 3u);
    EXPECT_EQ(f.text(cs[0]->text), "H");
    EXPECT_EQ(f.text(cs[1]->text), " ");
    // Byte 127 becomes the text "(cid:127)", while 'H' and the space keep their characters.
    EXPECT_EQ(f.text(cs[2]->text), "(cid:127)");
    EXPECT_EQ(f.text(cs[0]->fontname), "F9");
    EXPECT_DOUBLE_EQ(cs[0]->bbox[2] - cs[0]->bbox[0], 3);  // 0.6 em at half scaling
    EXPECT_DOUBLE_EQ(cs[0]->bbox[1], -2.5);
    EXPECT_DOUBLE_EQ(cs[0]->bbox[3], 7.5);
    // Two advances of 3, plus word spacing 4 x 0.5 after the space, then 3.
    EXPECT_DOUBLE_EQ(cs[2]->matrix[4], 8);
    // The pen ends 3 past the last glyph, which stood at 8.
    EXPECT_DOUBLE_EQ(ts.linematrix[0], 11);
}

TEST(GlyphPlacement, InvisibleTextRecordsNothingAndKeepsThePen) {
    // Render modes 3 and 7 paint no glyphs. Nothing is recorded, and the pen does not move either.
    for (int mode : {3, 7}) {
        Fixture f;
        model::PDFTextState ts = text_state(nullptr, 10);
        ts.render = mode;
        const auto s = bytes("Hi");
        f.an.render_text_sequence(ts, std::vector<PDFTextSeqItem>{PDFTextSeqItem::str(s)}, model::PDFGraphicState());
        EXPECT_TRUE(chars(f).empty());
        EXPECT_EQ(ts.linematrix[0], 0);
    }
}

TEST(GlyphPlacement, MirroredAndRotatedGlyphsAreNotUpright) {
    // A horizontally mirrored matrix and one with the axes swapped both produce glyphs that are
    // not upright.
    for (const Matrix& m : {Matrix{-1, 0, 0, 1, 0, 0}, Matrix{0, 1, 1, 0, 0, 0}}) {
        Fixture f;
        model::PDFTextState ts = text_state(nullptr, 10);
        ts.matrix = m;
        const auto s = bytes("x");
        f.an.render_text_sequence(ts, std::vector<PDFTextSeqItem>{PDFTextSeqItem::str(s)}, model::PDFGraphicState());
        ASSERT_EQ(chars(f).size(), 1u);
        EXPECT_FALSE(chars(f)[0]->upright);
    }
}

// With no page begun, the pen still moves on by two glyphs of 6 (0.6 em at size 10), but cur_item
// stays null and nothing is recorded.
TEST(GlyphPlacement, GlyphsBeforeThePageAdvanceButAreNotRecorded) {
    arena::PageArena arena;
    PDFLayoutAnalyzer an(std::nullopt, 1, arena);
    model::PDFTextState ts = text_state(nullptr, 10);
    const auto s = bytes("ab");
    an.render_text_sequence(ts, std::vector<PDFTextSeqItem>{PDFTextSeqItem::str(s)}, model::PDFGraphicState());
    EXPECT_DOUBLE_EQ(ts.linematrix[0], 12);
    EXPECT_EQ(an.cur_item(), nullptr);
}

// A one-page document: `content`, with a font F1, a form X (a line and a
// glyph) and a one-pixel image Im.
std::shared_ptr<const document::PDFDocument> page_with(const std::string& content) {
    // Objects are numbered in the order listed: catalog 1, pages 2, page 3, content 4, font 5,
    // form X 6, image Im 7.
    const std::string file = tessera_test::pdf_of({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
        "/XObject << /X 6 0 R /Im 7 0 R >> >> >>",
        tessera_test::plain_stream(content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        tessera_test::plain_stream(
            "0 0 m 1 1 l S BT /F1 1 Tf (x) Tj ET",
            "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /Font << /F1 5 0 R >> >>"),
        tessera_test::plain_stream(std::string(1, '\0'),
                                   "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                                   "/ColorSpace /DeviceGray"),
    });
    return document::PDFDocument::new_with_cache(bytes_of(file), "", 64);
}

// The items a page took, and what it holds of them for the call, after it
// ran.
struct Taken {
    // Items taken by the page's analyser.
    std::uint64_t items;
    // Items held for the call, as the ledger reports once the page has run.
    std::uint64_t held;
};
// held is read after the block closes, so it is what the ledger still holds once the scope, the
// aggregator and the arena have gone, and it must match what the call meter reports.
Taken items_taken(const document::PDFDocument& doc, bool text_only) {
    meter::CallMeter call;
    meter::Ledger ledger;
    Taken out{};
    {
        const meter::Scope scope(&call, &ledger);
        arena::PageArena arena;
        PDFPageAggregator agg(std::nullopt, 1, arena);
        agg.analyzer().set_text_only(text_only);
        interp::PDFResourceManager rm;
        api::run_page(document::PDFPage::get_page_by_index(doc, 0), agg, rm, doc);
        out.items = agg.analyzer().items_taken();
    }
    out.held = ledger.items_held;
    EXPECT_EQ(call.items_held(), out.held);
    EXPECT_FALSE(ledger.refused);
    return out;
}

// 32 pairs of "3 1" make a dash array of 64 numbers.
const std::string kLongDash = [] {
    std::string d = "[";
    for (int i = 0; i < 32; ++i) d += "3 1 ";
    return d + "] 0 d ";
}();

// "/X Do" takes a figure, a line and a glyph, which is 3 items, or 2 in the text-only recording
// without the path. Two forms and three glyphs take 3+3+3 = 9, or 2+2+3 = 7. "n" ends a path
// without painting it, so that page takes nothing. In the first long-dash case, two lines plus 2
// for the one array give 4. Setting the array twice gives 6. With q/Q, three lines plus the one
// long array give 5.
TEST(LayoutDevice, ItemsAreCountedExactlyInEveryRecording) {
    // One item per glyph, path piece, image and figure (in the text-only
    // recording too, paths apart), however the device draws them: a page
    // recording none takes none, and holds none for the call; a page that
    // takes some holds a block of them.
    struct Case {
        std::string content;
        std::uint64_t full, text_only;
    };
    const Case cases[] = {
        {"0 0 m 10 10 l n", 0, 0},
        {"BT /F1 10 Tf (abc) Tj ET", 3, 3},
        {"0 0 m 10 10 l S 0 0 m 5 5 l 7 7 m 8 8 l S", 3, 0},
        {std::string("BI /W 1 /H 1 /BPC 8 /CS /G ID \0 EI", 34), 2, 2},
        {"/Im Do", 2, 2},
        {"/X Do", 3, 2},
        {"/X Do /X Do BT /F1 10 Tf (abc) Tj ET", 9, 7},
        // A dash array of 64 numbers costs two items, once for every path
        // painted under it; each array set anew costs them again, and a
        // short one nothing.
        {kLongDash + "0 0 m 10 10 l S 5 5 m 6 6 l S", 4, 0},
        {kLongDash + "0 0 m 10 10 l S " + kLongDash + "5 5 m 6 6 l S", 6, 0},
        {kLongDash + "q [2 1] 0 d 0 0 m 10 10 l S Q 5 5 m 6 6 l S 7 7 m 8 8 l S", 5, 0},
        {"[2 1] 0 d 0 0 m 10 10 l S 5 5 m 6 6 l S", 2, 0},
    };
    for (const Case& c : cases) {
        const auto doc = page_with(c.content);
        for (const bool text_only : {false, true}) {
            SCOPED_TRACE(c.content + (text_only ? " (text only)" : ""));
            const std::uint64_t want = text_only ? c.text_only : c.full;
            const Taken taken = items_taken(*doc, text_only);
            EXPECT_EQ(taken.items, want);
            // Any page that takes items at all holds a whole block of 1024 for the call.
            EXPECT_EQ(taken.held, want == 0 ? 0u : 1024u);
        }
    }
}

// The items of a page: past a bound below the cap the page ends; past the
// cap itself it drops paths, images and figures and goes on recording
// glyphs, so many more, and then ends. What it takes is held for the call,
// in blocks.
TEST(PageItems, PastTheCapAPageKeepsRecordingGlyphs) {
    // page_bound adds the extra items to the base and saturates at kMaxPageItems, so UINT64_MAX
    // cannot overflow it.
    EXPECT_EQ(limits::page_bound(limits::kMaxItemsPerPage, 0), limits::kMaxItemsPerPage);
    EXPECT_EQ(limits::page_bound(limits::kMaxItemsPerPage, 100), limits::kMaxItemsPerPage + 100);
    EXPECT_EQ(limits::page_bound(limits::kMaxItemsPerPage, UINT64_MAX), limits::kMaxPageItems);

    // restart() is called before each run so the count starts from zero.
    converter::PageItems items;
    items.restart();
    items.set_bound(10);
    // The second argument marks a glyph. With a bound of 10, takes of 4 and 6 use it all up, and
    // the next take fails and ends the page. capped stays false because the bound lies below the
    // cap.
    EXPECT_TRUE(items.take(4, false));
    EXPECT_TRUE(items.take(6, true));
    EXPECT_EQ(items.available(), 0u);
    EXPECT_FALSE(items.take(1, true));
    EXPECT_TRUE(items.ended());
    EXPECT_FALSE(items.capped());
    EXPECT_EQ(items.taken(), 10u);

    constexpr std::uint64_t kCap = limits::kMaxPageItems, kPast = limits::kMaxGlyphsPastPageItems;
    items.restart();
    EXPECT_FALSE(items.ended());
    items.set_bound(limits::page_bound(limits::kMaxItemsPerPage, UINT64_MAX));
    // At the cap, kPast more glyphs are still available. A non-glyph take fails and marks the page
    // capped without ending it, and glyph takes go on until those kPast are used.
    EXPECT_TRUE(items.take(kCap - 1, false));
    EXPECT_TRUE(items.take(1, false));
    EXPECT_EQ(items.available(), kPast);
    EXPECT_FALSE(items.take(1, false));  // a path, an image or a figure: dropped
    EXPECT_TRUE(items.capped());
    EXPECT_FALSE(items.ended());
    EXPECT_TRUE(items.take(kPast - 1, true));
    EXPECT_FALSE(items.take(1, false));
    EXPECT_FALSE(items.ended());
    EXPECT_TRUE(items.take(1, true));
    EXPECT_EQ(items.available(), 0u);
    EXPECT_FALSE(items.take(1, true));
    EXPECT_TRUE(items.ended());
    EXPECT_EQ(items.taken(), kCap + kPast);

    meter::CallMeter call;
    meter::Ledger ledger;
    {
        const meter::Scope scope(&call, &ledger);
        items.restart();
        // Taking items holds them in blocks of 1024. The first item holds one block, which still
        // covers the 1024th, and the 1025th holds a second.
        EXPECT_TRUE(items.take(1, true));
        EXPECT_EQ(ledger.items_held, 1024u);
        EXPECT_TRUE(items.take(1023, false));
        EXPECT_EQ(ledger.items_held, 1024u);
        EXPECT_TRUE(items.take(1, true));
        EXPECT_EQ(ledger.items_held, 2048u);
    }
    EXPECT_EQ(call.items_held(), 2048u);
    // Releasing against the ledger returns the call's held items and the ledger's to zero.
    call.release_items(ledger);
    EXPECT_EQ(call.items_held(), 0u);
    EXPECT_EQ(ledger.items_held, 0u);
}

// A text extraction keeps the large item lists of a page it has written,
// cleared, under the bound of the call's spare set, for the lists of its next
// pages; small lists, lists past the bound and any list once the call has
// ended are let go.
TEST(SpareItemLists, KeepsLargeListsWithinTheBound) {
    constexpr std::size_t own = arena::BumpAllocator::kOwnBlock;
    // A list of this many items is too large for a shared block and gets a block of its own.
    const std::size_t large = own / sizeof(layout::LTItem) + 1;  // items in a list of its own
    auto figure_of = [](std::size_t capacity) {
        layout::LTFigure f("F", Rect{0, 0, 10, 10}, kId);
        f.container.items.reserve(capacity);
        f.add(layout::LTAnno{});
        return model::Box<layout::LTFigure>(std::move(f));
    };
    // The spare set may hold three own blocks' worth of bytes.
    arena::SpareBlocks spare(3 * own);
    converter::SpareItemLists lists;
    layout::LTPage page(1, Rect{0, 0, 100, 100}, 0);
    page.container.items.reserve(2);
    page.container.items.emplace_back(figure_of(large));  // kept
    page.container.items.emplace_back(figure_of(10));     // too small to keep
    // keep empties the page, but only the figure's large list is stored; the list of capacity 10
    // is let go.
    lists.keep(page, spare);
    EXPECT_TRUE(page.container.items.empty());
    EXPECT_EQ(lists.count(), 1u);
    const std::size_t held = spare.held_bytes();
    EXPECT_GE(held, own);
    // A request for twice the kept capacity finds no list large enough and gets an empty one.
    EXPECT_TRUE(lists.take(2 * large, spare).empty());  // none has the room
    // A smaller request gets the kept list, emptied but with its capacity, and the spare set then
    // holds no bytes.
    std::vector<layout::LTItem> list = lists.take(large / 2, spare);
    EXPECT_TRUE(list.empty());
    EXPECT_GE(list.capacity(), large);
    EXPECT_EQ(lists.count(), 0u);
    EXPECT_EQ(spare.held_bytes(), 0u);
    // A list past the bound is let go; so is every list once the set is closed.
    for (const bool closed : {false, true}) {
        if (closed) spare.close();
        layout::LTPage next(2, Rect{0, 0, 100, 100}, 0);
        // A list of four times the large size is past the 3 x own bound. Once the set is closed,
        // even a list of the large size is let go.
        next.container.items.emplace_back(figure_of(closed ? large : 4 * large));
        lists.keep(next, spare);
        EXPECT_EQ(lists.count(), 0u) << closed;
        EXPECT_EQ(spare.held_bytes(), 0u) << closed;
    }
}

// Each byte of an encoded surrogate becomes its own U+FFFD, while a multi-byte sequence cut short
// becomes a single one.
TEST(ValidUtf8, IllFormedSequencesBecomeReplacementCharacters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        {"a\xff"
         "b",
         "a\xef\xbf\xbd"
         "b"},
        {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // an encoded surrogate
        {"\xe4\xbd", "\xef\xbf\xbd"},                              // cut short
    };
    for (const Case& c : cases) {
        std::string storage;
        EXPECT_EQ(converter::valid_utf8(c.in, storage), c.out) << c.in;
    }
}

// ---------------------------------------------------------------- converter

TEST(TextConverter, PageNumbersBoxesAndFormFeeds) {
    // The lines hold only annotations, so the text comes out exactly as written into them.
    layout::LTTextLineHorizontal l1, l2;
    for (auto* l : {&l1, &l2}) l->set_bbox({0, 0, 10, 10});
    l1.add_element(layout::LTAnno("ab"));
    l1.add_element(layout::LTAnno("\n"));
    l2.add_element(layout::LTAnno("cd"));
    l2.add_element(layout::LTAnno("\n"));
    layout::LTTextBoxHorizontal box;
    box.add(l1);
    box.add(l2);
    layout::LTPage page(3, {0, 0, 100, 100}, 0);
    page.add(layout::TextBoxType(box));
    layout::LTPage empty(-2, {0, 0, 100, 100}, 0);
    std::string out;
    // With the last argument true, each page opens with "Page N". A box's text is followed by a
    // blank line and each page ends with a form feed, so an empty page gives just its header and
    // the form feed.
    converter::TextConverter<converter::StringWriter> conv(converter::StringWriter{&out}, "utf-8", 1, std::nullopt,
                                                           true);
    conv.receive_layout(page);
    conv.receive_layout(empty);
    EXPECT_EQ(out, "Page 3\nab\ncd\n\n\fPage -2\n\f");
}

// ---------------------------------------------------------------- extraction

TEST(Extraction, DefaultThreadCountIsPositive) { EXPECT_GE(api::default_thread_count(), 1u); }

// Objects 3 to 7 are the pages and 8 to 12 their contents, each showing "Page" and its index.
std::shared_ptr<const document::PDFDocument> five_pages() {
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 6 0 R 7 0 R] /Count 5 >>"};
    for (int i = 0; i < 5; ++i) {
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(8 + i) +
            " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>");
    }
    for (int i = 0; i < 5; ++i)
        objects.push_back(tessera_test::plain_stream("BT /F1 10 Tf 20 100 Td (Page" + std::to_string(i) + ") Tj ET"));
    const std::string file = tessera_test::pdf_of(objects);
    return document::PDFDocument::new_with_cache(bytes_of(file), "", 64);
}

TEST(Extraction, PageOrderAndSelection) {
    auto doc = five_pages();
    struct Case {
        std::optional<std::vector<std::size_t>> numbers;
        std::size_t maxpages;
        std::vector<std::size_t> order;
        std::string text;
    };
    // Page numbers are 0-based, duplicates are dropped, and the result is sorted: {2, 0, 2} gives
    // {0, 2}. An out-of-range 7 gives nothing. maxpages then keeps the first entries of the sorted
    // order, so {4, 3, 1} with 2 gives {1, 3}.
    const Case cases[] = {
        {std::nullopt, 0, {0, 1, 2, 3, 4}, "Page0\n\n\fPage1\n\n\fPage2\n\n\fPage3\n\n\fPage4\n\n\f"},
        {std::vector<std::size_t>{2, 0, 2}, 0, {0, 2}, "Page0\n\n\fPage2\n\n\f"},
        {std::vector<std::size_t>{7}, 0, {}, ""},
        {std::nullopt, 2, {0, 1}, "Page0\n\n\fPage1\n\n\f"},
        {std::vector<std::size_t>{4, 3, 1}, 2, {1, 3}, "Page1\n\n\fPage3\n\n\f"},
    };
    for (const Case& c : cases) {
        api::ExtractOptions o;
        o.page_numbers = c.numbers;
        o.maxpages = c.maxpages;
        EXPECT_EQ(api::build_page_order(*doc, o), c.order);
        // One worker and three give the same text, in page order.
        for (unsigned threads : {1u, 3u}) EXPECT_EQ(api::extract_text_with_document(doc, o, threads), c.text);
    }
}

// `mib` MiB of blanks, Flate-compressed: about a thousandth of their size,
// which one content stream may inflate (a Flate of Flate data may not).
std::string deflated_blanks(std::size_t mib) {
    // The stream is zero-initialised so that zlib uses its default allocators. Level 9 is the best
    // compression.
    z_stream z{};
    EXPECT_EQ(deflateInit(&z, 9), Z_OK);
    std::string once;
    const std::string blanks(std::size_t{1} << 20, ' ');
    std::vector<char> buf(1 << 16);
    // deflate is called again while it fills the whole buffer; any room left over means it has
    // written all it has.
    auto feed = [&](std::string_view in, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf.data());
            z.avail_out = static_cast<uInt>(buf.size());
            deflate(&z, flush);
            once.append(buf.data(), buf.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    for (std::size_t i = 0; i < mib; ++i) feed(blanks, Z_NO_FLUSH);
    // Z_FINISH with no input flushes the remaining output and writes the end of the stream.
    feed({}, Z_FINISH);
    deflateEnd(&z);
    return once;
}

// /Length is the data's own size, and the filters go inside an array.
std::string filtered_stream(const std::string& data, std::string_view filters, std::string_view extra = {}) {
    return "<< /Length " + std::to_string(data.size()) + " /Filter [" + std::string(filters) + "] " +
           std::string(extra) + " >>\nstream\n" + data + "\nendstream";
}

// The text of each analysed page.
std::vector<std::string> texts_of(const std::vector<layout::LTPage>& pages) {
    std::vector<std::string> out;
    for (const layout::LTPage& page : pages) {
        std::string text;
        for (const layout::LTItem& item : page.container.items)
            if (const auto* box = std::get_if<layout::TextBoxType>(&item)) text += layout::get_text(*box);
        out.push_back(text);
    }
    return out;
}

TEST(Extraction, PagesSharingContentGiveTheSameResultsOnOneWorkerAsOnEight) {
    // Every page running shared content is charged for it at every use, on
    // its own content bytes, the same however many workers run pages beside
    // it. Page k runs one stream of 8 MiB of blanks 3 + k % 3 times before
    // its text, and may run 36 MiB: the pages that run it five times do not
    // reach their text, whatever ran before them.
    constexpr std::size_t kPages = 9;
    constexpr std::size_t kBlankMiB = 8;
    meter::Totals allowances = meter::page_allowances();
    allowances[static_cast<std::size_t>(meter::Budget::ContentBytes)] = std::uint64_t{36} << 20;
    // The destructor restores the default allowances even when an assertion returns early.
    struct Seam {
        explicit Seam(const meter::Totals* table) { meter::set_page_allowances_for_tests(table); }
        ~Seam() { meter::set_page_allowances_for_tests(nullptr); }
    } seam(&allowances);
    const auto uses_of = [](std::size_t page) { return 3 + page % 3; };
    const std::string text =
        "20 20 160 160 re S 100 20 m 100 180 l S 20 100 m 180 100 l S BT /F1 10 Tf 30 130 Td (shared) Tj ET ";
    // Object 12 is the font (ref(0)), 13 the blanks form (ref(1)) and 14 the text (ref(2)).
    // Objects 15 to 17 paint the form 3, 4 and 5 times before the text (ref(3) to ref(5)).
    const std::size_t first = 3 + kPages;  // the objects after the pages
    const auto ref = [&](std::size_t k) { return std::to_string(first + k) + " 0 R"; };
    const struct {
        const char* what;
        bool form;
    } cases[] = {
        // The blanks listed in Contents, then the text and rulings.
        {"blanks then text", false},
        // The same stream as a form, painted before them.
        {"form of blanks, then text", true},
    };
    const std::string blanks = deflated_blanks(kBlankMiB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>", ""};
        std::string kids;
        for (std::size_t i = 0; i < kPages; ++i) {
            kids += std::to_string(3 + i) + " 0 R ";
            std::string contents;
            if (c.form) {
                // ref(uses) picks the stream that paints the form as many times as the page uses
                // it.
                contents = ref(3 + uses_of(i) - 3);
            } else {
                // The blanks object also serves directly as a content stream, listed uses times
                // before the text.
                for (std::size_t k = 0; k < uses_of(i); ++k) contents += ref(1) + " ";
                contents = "[" + contents + ref(2) + "]";
            }
            objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + contents +
                              " /Resources << /Font << /F1 " + ref(0) + " >> /XObject << /X " + ref(1) + " >> >> >>");
        }
        objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPages) + " >>";
        objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
        objects.push_back(filtered_stream(blanks, "/FlateDecode", "/Type /XObject /Subtype /Form /BBox [0 0 1 1]"));
        objects.push_back(tessera_test::plain_stream(text));
        for (std::size_t n = 3; n <= 5; ++n) {
            std::string paints;
            for (std::size_t k = 0; k < n; ++k) paints += "/X Do ";
            objects.push_back(tessera_test::plain_stream(paints + text));
        }
        const std::string file = tessera_test::pdf_of(objects);
        auto doc = document::PDFDocument::new_with_cache(bytes_of(file), "", 1024);
        // One worker is the reference: the pages of five runs are cut by
        // their content bytes, each taking all it had, and the cut is
        // reported with the first page it hit.
        api::CallReport report1;
        const std::string one = api::extract_text_with_document(doc, {}, 1, &report1);
        EXPECT_EQ(report1.cuts, (std::vector<api::CutReport>{{"page content bytes", 2, true}}));
        EXPECT_EQ(report1.most[static_cast<std::size_t>(meter::Budget::ContentBytes)], std::uint64_t{36} << 20);
        // Pages 2, 5 and 8 give only a form feed.
        EXPECT_EQ(one, "shared\n\n\fshared\n\n\f\fshared\n\n\fshared\n\n\f\fshared\n\n\fshared\n\n\f\f");
        const std::vector<std::string> texts = texts_of(api::extract_pages_with_document(doc, {}, 1));
        ASSERT_EQ(texts.size(), kPages);
        for (std::size_t i = 0; i < kPages; ++i) EXPECT_EQ(texts[i], uses_of(i) < 5 ? "shared\n" : "") << i;
        // The rectangle and its two crossing rulings make one table of 2 rows on every page that
        // reaches its text.
        const layout::table::PageGeometry geom{{0, 0, 200, 200}, {0, 0, 200, 200}, 0.0, false};
        const std::vector<api::PageTables> tables1 = api::extract_tables_with_document_geometries(
            doc, {}, layout::table::TableSettings{}, std::vector(kPages, geom), 1);
        ASSERT_EQ(tables1.size(), kPages);
        for (std::size_t i = 0; i < kPages; ++i) EXPECT_EQ(tables1[i].size(), uses_of(i) < 5 ? 1u : 0u) << i;
        for (unsigned threads : {2u, 8u}) {
            SCOPED_TRACE(threads);
            api::CallReport report;
            EXPECT_EQ(api::extract_text_with_document(doc, {}, threads, &report), one);
            // Used amounts, maxima and cuts must be identical at every worker count, not only the
            // text.
            EXPECT_EQ(report.used, report1.used);
            EXPECT_EQ(report.most, report1.most);
            EXPECT_EQ(report.cuts, report1.cuts);
            EXPECT_EQ(texts_of(api::extract_pages_with_document(doc, {}, threads)), texts);
            const std::vector<api::PageTables> tables = api::extract_tables_with_document_geometries(
                doc, {}, layout::table::TableSettings{}, std::vector(kPages, geom), threads);
            ASSERT_EQ(tables.size(), kPages);
            ASSERT_EQ(tables[0].size(), 1u);
            EXPECT_EQ(tables[0][0].size(), 2u);  // rows
            EXPECT_EQ(tables, tables1);
        }
    }
}

TEST(Extraction, ProcessPageGivesTheAnalysedPage) {
    auto doc = five_pages();
    arena::PageArena arena;
    PDFPageAggregator agg(api::default_laparams(), 4, arena);
    interp::PDFResourceManager rm;
    // The page id comes from the aggregator's 4, not from the index 3.
    const layout::LTPage page = api::process_page(document::PDFPage::get_page_by_index(*doc, 3), agg, rm, *doc);
    EXPECT_EQ(page.pageid, 4);
    ASSERT_EQ(page.container.items.size(), 1u);
    EXPECT_EQ(layout::get_text(std::get<layout::TextBoxType>(page.container.items[0])), "Page3\n");
    converter::PDFTableCollector collector(std::nullopt, 1, arena);
    // The arena is reset before the collector records into it, so the earlier page's records do
    // not carry over.
    arena.reset();
    const arena::ArenaPage recorded =
        api::process_page_arena(document::PDFPage::get_page_by_index(*doc, 0), collector, rm, *doc);
    EXPECT_EQ(recorded.items.size(), 5u);  // five glyphs, no analysis
}

// A one-page call (process_page) over a page of 100 glyphs reports what its
// page drew and what a page may draw: whole within the page's content
// bytes, cut by them one byte short, whatever it read.
TEST(Extraction, AOnePageCallReportsItsPagesDraws) {
    const std::string glyphs(100, 'A');
    const std::string content = "BT /F1 10 Tf 20 100 Td (" + glyphs + ") Tj ET";
    const std::string file = tessera_test::pdf_of(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 2000 200] /Contents 4 0 R /Resources << /Font << /F1 "
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >> >>",
         tessera_test::plain_stream(content)});
    constexpr auto kContent = static_cast<std::size_t>(meter::Budget::ContentBytes);
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole);
        meter::Totals table = meter::page_allowances();
        // An allowance of exactly the content size lets the page run whole, and one byte less cuts
        // it.
        table[kContent] = whole ? content.size() : content.size() - 1;
        // These allowances apply only until the reset below, after the page has run.
        meter::set_page_allowances_for_tests(&table);
        auto doc = document::PDFDocument::new_with_cache(bytes_of(file), "", 64);
        arena::PageArena arena;
        PDFPageAggregator agg(api::default_laparams(), 1, arena);
        interp::PDFResourceManager rm;
        api::CallReport report;
        layout::LTPage page = api::process_page(document::PDFPage::get_page_by_index(*doc, 0), agg, rm, *doc, &report);
        meter::set_page_allowances_for_tests(nullptr);
        std::string text;
        converter::TextConverter<converter::StringWriter> conv(converter::StringWriter{&text}, "utf-8", 1, std::nullopt,
                                                               false);
        conv.receive_layout(std::move(page));
        EXPECT_EQ(report.allowance, table);
        // In both runs the page takes its whole content allowance.
        EXPECT_EQ(report.used[kContent], table[kContent]);
        if (whole) {
            EXPECT_EQ(text, glyphs + "\n\n\f");
            EXPECT_TRUE(report.cuts.empty());
        } else {
            // The cut page gives none of the 100-glyph run.
            EXPECT_EQ(text.find(glyphs), std::string::npos) << text;
            ASSERT_EQ(report.cuts.size(), 1u);
            EXPECT_EQ(report.cuts[0].budget, "page content bytes");
        }
    }
}

// The text of a page through the full recording and through the text-only
// recording of text extraction.
std::string page_text_both_ways(const document::PDFDocument& doc, std::size_t index, bool text_only) {
    arena::PageArena arena;
    PDFPageAggregator agg(api::default_laparams(), 1, arena);
    // The same page runs through either the text-only recording or the full one, with everything
    // else equal.
    agg.analyzer().set_text_only(text_only);
    interp::PDFResourceManager rm;
    layout::LTPage page = api::process_page(document::PDFPage::get_page_by_index(doc, index), agg, rm, doc);
    std::string out;
    converter::TextConverter<converter::StringWriter> conv(converter::StringWriter{&out}, "utf-8", 1, std::nullopt,
                                                           false);
    conv.receive_layout(std::move(page));
    return out;
}

TEST(Extraction, TextOnlyRecordingGivesTheSameText) {
    const auto files = tessera_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus";
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto doc = document::PDFDocument::new_with_cache(bytes_of(file), "", 1024);
        // At most 8 pages of each corpus file are compared.
        const std::size_t pages = std::min<std::size_t>(doc->page_index().len(), 8);
        for (std::size_t i = 0; i < pages; ++i)
            EXPECT_EQ(page_text_both_ways(*doc, i, true), page_text_both_ways(*doc, i, false)) << path << " " << i;
    }
}

// Every page of every corpus file, on two workers: no crash, hang or
// sanitizer report, and the same text as on one worker.
TEST(Extraction, CorpusFilesOnOneAndTwoWorkers) {
    const auto files = tessera_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus";
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto doc = document::PDFDocument::new_with_cache(bytes_of(file), "", 1024);
        api::ExtractOptions o;
        // At most 60 pages per file, and each file must yield some text.
        o.maxpages = 60;
        const std::string one = api::extract_text_with_document(doc, o, 1);
        EXPECT_EQ(api::extract_text_with_document(doc, o, 2), one) << path;
        EXPECT_FALSE(one.empty()) << path;
    }
}

}  // namespace
