#include "tessera/interp/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "pdf_fixture.hpp"
#include "tessera/document/stream_decode.hpp"
#include "tessera/font/font.hpp"
#include "tessera/limits.hpp"

using namespace tessera::interp;
using tessera::document::PDFDocument;
using tessera::document::PDFPage;
using tessera::model::Color;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera_test::pdf_of;
using tessera_test::plain_stream;

namespace {

std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string fmt(const Matrix& m) {
    std::string out = "(";
    for (std::size_t i = 0; i < 6; ++i) out += (i ? "," : "") + fmt(m[i]);
    return out + ")";
}

std::string fmt(const PathSegment& s) {
    switch (s.kind) {
        case PathSegment::Kind::MoveTo: return "M" + fmt(s.p[0]) + "," + fmt(s.p[1]);
        case PathSegment::Kind::LineTo: return "L" + fmt(s.p[0]) + "," + fmt(s.p[1]);
        case PathSegment::Kind::CurveTo: {
            std::string out = "C";
            for (std::size_t i = 0; i < 6; ++i) out += (i ? "," : "") + fmt(s.p[i]);
            return out;
        }
        case PathSegment::Kind::ClosePath: return "h";
    }
    return "?";
}

std::string fmt(const Color& c) {
    std::string out;
    switch (c.kind) {
        case Color::Kind::Gray: out = "gray"; break;
        case Color::Kind::Rgb: out = "rgb"; break;
        case Color::Kind::Cmyk: out = "cmyk"; break;
        case Color::Kind::PatternColored: return "pattern " + c.pattern;
        case Color::Kind::PatternUncolored: return "pattern " + c.pattern + " on " + fmt(*c.base);
    }
    for (double v : c.to_vec()) out += " " + fmt(v);
    return out;
}

std::string fmt(const PDFStackValue& v);
std::string fmt(const StackDict& d) {
    std::string out = "{";
    for (const auto& [k, v] : d) out += (out.size() > 1 ? " " : "") + k + ":" + fmt(v);
    return out + "}";
}
std::string fmt(const PDFStackValue& v) {
    if (auto i = v.if_int()) return std::to_string(*i);
    if (auto r = v.if_real()) return fmt(*r);
    if (auto b = v.if_bool()) return *b ? "true" : "false";
    if (auto n = v.if_name()) return "/" + n->text;
    if (auto s = v.if_string()) return "(" + std::string(s->begin(), s->end()) + ")";
    if (auto a = v.if_array()) {
        std::string out = "[";
        for (const auto& e : *a) out += (out.size() > 1 ? " " : "") + fmt(e);
        return out + "]";
    }
    return fmt(*v.if_dict());
}

// Records every call as one line of text.
struct RecordingDevice : PDFDevice {
    std::vector<std::string> log;
    std::vector<PDFTextState> texts;  // the text state at each render_string
    std::vector<PDFGraphicState> states;  // the graphics state at each paint_path and render_string
    std::vector<tessera::model::PDFStream> images;

    void set_ctm(const Matrix& ctm) { log.push_back("ctm " + fmt(ctm)); }
    void begin_page(std::uint32_t id, const Rect& box, const Matrix& ctm) {
        log.push_back("begin_page " + std::to_string(id) + " " + fmt(box[0]) + "," + fmt(box[1]) + "," + fmt(box[2]) +
                      "," + fmt(box[3]) + " " + fmt(ctm));
    }
    void end_page(std::uint32_t id) { log.push_back("end_page " + std::to_string(id)); }
    void begin_figure(std::string_view name, const Rect& b, const Matrix& m) {
        log.push_back("begin_figure " + std::string(name) + " " + fmt(b[0]) + "," + fmt(b[1]) + "," + fmt(b[2]) + "," +
                      fmt(b[3]) + " " + fmt(m));
    }
    void end_figure(std::string_view name) { log.push_back("end_figure " + std::string(name)); }
    void paint_path(const PDFGraphicState& gs, bool stroke, bool fill, bool evenodd,
                    std::span<const PathSegment> path) {
        std::string line = std::string("paint ") + (stroke ? "S" : "-") + (fill ? "F" : "-") + (evenodd ? "*" : "-");
        for (const PathSegment& s : path) line += " " + fmt(s);
        log.push_back(line);
        states.push_back(gs);
    }
    void render_image(std::string_view name, const tessera::model::PDFStream& stream) {
        log.push_back("image " + std::string(name));
        images.push_back(stream);
    }
    void render_string(PDFTextState& ts, std::span<const PDFTextSeqItem> seq, const PDFColorSpace& ncs,
                       const PDFGraphicState& gs) {
        std::string line = "text " + ncs.name;
        for (const PDFTextSeqItem& item : seq) {
            if (item.kind == PDFTextSeqItem::Kind::Number) line += " " + fmt(item.number);
            else line += " (" + std::string(item.bytes.begin(), item.bytes.end()) + ")";
        }
        log.push_back(line);
        texts.push_back(ts);
        states.push_back(gs);
        ts.linematrix = {7.0, 0.0};  // the device moves the pen
    }
    void begin_tag(const PSLiteral& tag, const StackDict* props) {
        log.push_back("begin_tag " + tag.name + (props ? " " + fmt(*props) : ""));
    }
    void end_tag() { log.push_back("end_tag"); }
};

// The calls made for one page with this content (no document).
struct PageRun {
    RecordingDevice dev;
    PDFResourceManager rm;
    PDFPageInterpreter<RecordingDevice> interp{rm, dev};
};

PDFPage page_of(const std::string& content, Dict resources = {}) {
    PDFPage page;
    page.pageid = 1;
    page.mediabox = tessera::document::Box{0, 0, 612, 792};
    page.resources = std::make_shared<const Dict>(std::move(resources));
    page.contents.push_back(
        tessera::model::SharedBytes::from_vector(tessera::model::Bytes(content.begin(), content.end())));
    return page;
}

// The device calls of the content, without begin_page, the first ctm and end_page.
std::vector<std::string> calls(const std::string& content, PageRun* keep = nullptr) {
    PageRun local;
    PageRun& r = keep ? *keep : local;
    r.interp.process_page(page_of(content), nullptr);
    std::vector<std::string> out(r.dev.log.begin() + 2, r.dev.log.end() - 1);
    return out;
}

using Lines = std::vector<std::string>;

TEST(Interpreter, PageCtmTable) {
    struct C {
        std::optional<tessera::document::Box> box;
        std::int64_t rotate;
        double unit;
        std::string begin;
    };
    const std::vector<C> cases = {
        {tessera::document::Box{0, 0, 595, 842}, 90, 1, "begin_page 1 0,0,595,842 (0,-1,1,0,-0,595)"},
        {tessera::document::Box{0, 0, 595, 842}, 180, 1, "begin_page 1 0,0,595,842 (-1,0,0,-1,595,842)"},
        {tessera::document::Box{0, 0, 595, 842}, 270, 1, "begin_page 1 0,0,595,842 (0,1,-1,0,842,-0)"},
        {tessera::document::Box{0, 0, 595, 842}, 45, 1, "begin_page 1 0,0,595,842 (1,0,0,1,-0,-0)"},
        {tessera::document::Box{10, 20, 110, 220}, 0, 1, "begin_page 1 10,20,110,220 (1,0,0,1,-10,-20)"},
        {tessera::document::Box{0, 0, 100, 200}, 90, 2, "begin_page 1 0,0,100,200 (0,-2,2,0,-0,100)"},
        {tessera::document::Box{0, 0, 100, 200}, -90, 1, "begin_page 1 0,0,100,200 (1,0,0,1,-0,-0)"},
        {std::nullopt, 0, 1, "begin_page 1 0,0,612,792 (1,0,0,1,-0,-0)"},
    };
    for (const C& c : cases) {
        PageRun r;
        PDFPage page = page_of("");
        page.mediabox = c.box;
        page.rotate = c.rotate;
        page.user_unit = c.unit;
        r.interp.process_page(page, nullptr);
        ASSERT_EQ(r.dev.log.size(), 3u);
        EXPECT_EQ(r.dev.log[0], c.begin);
        EXPECT_EQ(r.dev.log[1], "ctm" + c.begin.substr(c.begin.rfind(' ')));
        EXPECT_EQ(r.dev.log[2], "end_page 1");
    }
}

TEST(Interpreter, GraphicsStateOperators) {
    EXPECT_EQ(calls("q 2 0 0 2 0 0 cm Q"), (Lines{"ctm (2,0,0,2,0,0)", "ctm (1,0,0,1,-0,-0)"}));
    EXPECT_EQ(calls("Q Q 10 Q"), Lines{});
    EXPECT_EQ(calls("1 2 3 4 5 6 7 cm"), (Lines{"ctm (2,3,4,5,6,7)"}));
    EXPECT_EQ(calls("1 2 3 4 5 /x cm 1 2 3 4 5 cm"), Lines{});

    struct C {
        std::string content;
        double width;
    };
    for (const C& c : std::vector<C>{{"2 0 0 2 0 0 cm 3 w", 6.0},
                                     {"0 -1 1 0 0 595 cm 3 w", 3.0},
                                     {"3 w 2 0 0 2 0 0 cm", 3.0},
                                     {"3 w /x w", 3.0},
                                     {"-1 w", -1.0}}) {
        PageRun r;
        calls(c.content, &r);
        EXPECT_EQ(r.interp.graphicstate().linewidth, c.width) << c.content;
    }

    PageRun r;
    calls("[3 /x 5] 1 d 1.9 J -2.7 j 4 M /Perceptual ri 0.5 i /GS1 gs", &r);
    const PDFGraphicState& gs = r.interp.graphicstate();
    ASSERT_TRUE(gs.dash);
    EXPECT_EQ(gs.dash->pattern(), (std::vector<double>{3, 5}));
    EXPECT_EQ(gs.dash->phase(), 1.0);
    EXPECT_EQ(gs.linecap, 1);
    EXPECT_EQ(gs.linejoin, -2);
    EXPECT_EQ(gs.miterlimit, 4.0);
    EXPECT_EQ(gs.intent, std::optional<std::string>("Perceptual"));
    EXPECT_EQ(gs.flatness, 0.5);

    PageRun r2;
    calls("[1 2] 3 d /x 2 d", &r2);
    ASSERT_TRUE(r2.interp.graphicstate().dash);
    EXPECT_TRUE(r2.interp.graphicstate().dash->pattern().empty());
    EXPECT_EQ(r2.interp.graphicstate().dash->phase(), 2.0);
    PageRun r3;
    calls("5 d", &r3);
    EXPECT_FALSE(r3.interp.graphicstate().dash);
}

TEST(Interpreter, IntegerTakers) {
    struct C {
        std::string operand;
        std::int32_t value;
    };
    // clang-format off
    const std::vector<C> cases = {
        {"2", 2},          {"2.9", 2},           {"-2.7", -2},        {"4294967297", 1},
        {"4294967295", -1}, {"1e99", 0},          {"3000000000.5", 2147483647},
        {"-3000000000.5", -2147483647 - 1},       {"99999999999999999999.0", 2147483647},
    };
    // clang-format on
    for (const C& c : cases) {
        PageRun r;
        calls(c.operand + " Tr", &r);
        // "1e99" is the number 1 and a keyword: Tr sees a keyword and does nothing.
        EXPECT_EQ(r.interp.textstate().render, c.value) << c.operand;
    }
    EXPECT_EQ(saturate_int32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(saturate_int32(std::numeric_limits<double>::infinity()), 2147483647);
    EXPECT_EQ(saturate_int32(-std::numeric_limits<double>::infinity()), -2147483647 - 1);
}

TEST(Interpreter, PathOperators) {
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"10 20 m 30 40 l S", {"paint S-- M10,20 L30,40"}},
        {"0 0 10 10 re f", {"paint -F- M0,0 L10,0 L10,10 L0,10 h"}},
        {"5 5 m 1 2 3 4 v n 1 2 3 4 v F", {"paint -F- C0,0,1,2,3,4"}},
        {"5 5 m 1 2 3 4 v f*", {"paint -F* M5,5 C5,5,1,2,3,4"}},
        {"1 2 3 4 y B", {"paint SF- C1,2,3,4,3,4"}},
        {"1 2 /x 4 5 6 c 1 2 3 4 5 c B*", {"paint SF* C1,2,0,4,5,6"}},
        {"0 0 m 10 0 l s", {"paint S-- M0,0 L10,0 h"}},
        {"0 0 m b 0 0 m b*", {"paint SF- M0,0 h", "paint SF* M0,0 h"}},
        {"S", {"paint S--"}},
        {"/F1 12 1 2 m 1 /x m 3 4 l h S", {"paint S-- M1,2 L3,4 h"}},
        {"0 0 m q 2 0 0 2 0 0 cm 1 1 l Q S", {"ctm (2,0,0,2,0,0)", "ctm (1,0,0,1,-0,-0)", "paint S-- M0,0 L1,1"}},
        {"0 0 m 10 10 l W n S", {"paint S--"}},
        {"/Sh1 sh BX /Foo 1 2 EX", {}},
    };
    for (const auto& [content, expected] : cases) EXPECT_EQ(calls(content), expected) << content;

    PageRun r;
    calls("0 0 m 10 10 l 0 0 1 rg S", &r);
    ASSERT_EQ(r.dev.states.size(), 1u);
    EXPECT_EQ(fmt(r.dev.states[0].ncolor), "rgb 0 0 1");
    EXPECT_TRUE(r.interp.curpath().empty());
    EXPECT_FALSE(r.interp.current_point());
}

TEST(Interpreter, ColourOperators) {
    struct C {
        std::string content;
        std::string stroke, stroke_space, fill, fill_space;
    };
    const std::vector<C> cases = {
        {"", "gray 0", "DeviceGray", "gray 0", "DeviceGray"},
        {"1 0 0 RG 0.5 SC", "gray 0.5", "DeviceRGB", "gray 0", "DeviceGray"},
        {"0.1 0.2 SC", "gray 0", "DeviceGray", "gray 0", "DeviceGray"},
        {"/P1 0.1 0.2 0.3 scn", "gray 0", "DeviceGray",
         "rgb 0.10000000000000001 0.20000000000000001 0.29999999999999999", "DeviceGray"},
        {"/Pattern cs /P1 scn", "gray 0", "DeviceGray", "gray 0", "DeviceGray"},
        {"0.5 G /x G", "gray 0.5", "DeviceGray", "gray 0", "DeviceGray"},
        {"1 /x 3 RG", "rgb 1 0 3", "DeviceRGB", "gray 0", "DeviceGray"},
        {"1 2 rg", "gray 0", "DeviceGray", "gray 0", "DeviceGray"},
        {"9 0.1 0.2 0.3 0.4 k 1 2 3 4 K", "cmyk 1 2 3 4", "DeviceCMYK",
         "cmyk 0.10000000000000001 0.20000000000000001 0.29999999999999999 0.40000000000000002", "DeviceCMYK"},
        {"1 2 3 4 5 sc 0.25 g", "gray 0", "DeviceGray", "gray 0.25", "DeviceGray"},
    };
    for (const C& c : cases) {
        PageRun r;
        calls(c.content + " S", &r);
        ASSERT_EQ(r.dev.states.size(), 1u);
        const PDFGraphicState& gs = r.dev.states[0];
        EXPECT_EQ(fmt(gs.scolor), c.stroke) << c.content;
        EXPECT_EQ(gs.scs.name, c.stroke_space) << c.content;
        EXPECT_EQ(fmt(gs.ncolor), c.fill) << c.content;
        EXPECT_EQ(gs.ncs.name, c.fill_space) << c.content;
    }
    EXPECT_EQ(tessera::model::predefined_colorspace("Pattern")->ncomponents, 1u);
    EXPECT_EQ(tessera::model::predefined_colorspace("ICCBased"), nullptr);
    EXPECT_EQ(tessera::model::predefined_colorspace("DeviceN"), nullptr);
    const Color nested = Color::pattern_uncolored(Color::pattern_uncolored(Color::rgb(0.1, 0.2, 0.3), "P1"), "P2");
    EXPECT_EQ(nested.to_vec(), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_TRUE(Color::pattern_uncolored(Color::pattern_colored("P"), "Q").to_vec().empty());
}

TEST(Interpreter, QRestoresStateButNotPath) {
    PageRun r;
    calls("1 0 0 RG 2 w q 0 1 0 RG 5 w 2 Tc Q", &r);
    EXPECT_EQ(fmt(r.interp.graphicstate().scolor), "rgb 1 0 0");
    EXPECT_EQ(r.interp.graphicstate().linewidth, 2.0);
    EXPECT_EQ(r.interp.textstate().charspace, 0.0);
    EXPECT_EQ(r.interp.gstack_depth(), 0u);
}

TEST(Interpreter, TextOperators) {
    EXPECT_EQ(
        calls("(A) Tj [(A) -250 (B) /X 3 (Z)] TJ [] TJ (A) TJ /x ' (x) '"),
        (Lines{"text DeviceGray (A)", "text DeviceGray (A) -250 (B) 3 (Z)", "text DeviceGray", "text DeviceGray (x)"}));

    PageRun r;
    calls("/F1 Tf", &r);
    EXPECT_EQ(r.interp.textstate().fontname, std::nullopt);
    calls("/F9 10 Tf", &r);
    EXPECT_EQ(r.interp.textstate().fontname, std::optional<std::string>("F9"));
    EXPECT_EQ(r.interp.textstate().fontsize, 10.0);
    EXPECT_EQ(r.interp.textstate().font, nullptr);
    PageRun r2;
    calls("/F1 (x) Tf", &r2);
    EXPECT_EQ(r2.interp.textstate().fontsize, 12.0);
    EXPECT_EQ(r2.interp.textstate().fontname, std::optional<std::string>("F1"));

    // Names are shared between Tf operators: a page switching between more
    // fonts than are kept still names each one right, and a state saved by q
    // keeps its own name however many others came since.
    PageRun many;
    std::string content = "/F0 1 Tf q";
    for (int round = 0; round < 3; ++round)
        for (int k = 1; k < 40; ++k) content += " /F" + std::to_string(k) + " 1 Tf";
    calls(content + " Q", &many);
    EXPECT_EQ(many.interp.textstate().fontname, std::optional<std::string>("F0"));
    for (const char* name : {"F39", "F5", "F17", "F5"}) {
        calls(std::string("/") + name + " 2 Tf", &many);
        EXPECT_EQ(many.interp.textstate().fontname, std::optional<std::string>(name));
    }

    struct C {
        std::string content;
        std::string matrix;
    };
    const std::vector<C> cases = {
        {"5 TL T*", "(1,0,0,1,0,-5)"},
        {"2 0 0 3 10 20 Tm 5 TL T*", "(2,0,0,3,10,5)"},
        {"0 -14 TD T*", "(1,0,0,1,0,-28)"},
        {"1 2 Td 3 4 Td", "(1,0,0,1,4,6)"},
        {"2 0 0 2 0 0 Tm 1 1 Td", "(2,0,0,2,2,2)"},
        {"1 2 Td BT", "(1,0,0,1,0,0)"},
        {"1 /x Td", "(1,0,0,1,0,0)"},
    };
    for (const C& c : cases) {
        PageRun run;
        calls(c.content, &run);
        EXPECT_EQ(fmt(run.interp.textstate().matrix), c.matrix) << c.content;
    }

    PageRun q;
    EXPECT_EQ(calls("10 TL 1 2 (x) \" 1 2 /x \" (x) \"", &q), (Lines{"text DeviceGray (x)", "text DeviceGray ()"}));
    EXPECT_EQ(q.interp.textstate().charspace, 2.0);
    EXPECT_EQ(q.interp.textstate().wordspace, 1.0);
    EXPECT_EQ(fmt(q.interp.textstate().matrix), "(1,0,0,1,0,-20)");

    PageRun s;
    calls("2 Tc /F1 9 Tf 50 Tz 3 TL 1 Tr 4 Ts 1 2 Td (a) Tj BT", &s);
    const PDFTextState& ts = s.interp.textstate();
    EXPECT_EQ(ts.charspace, 2.0);
    EXPECT_EQ(ts.scaling, 50.0);
    EXPECT_EQ(ts.leading, -3.0);
    EXPECT_EQ(ts.render, 1);
    EXPECT_EQ(ts.rise, 4.0);
    EXPECT_EQ(ts.fontsize, 9.0);
    EXPECT_EQ(ts.linematrix, (Point{0, 0}));
    // The pen the device reached is kept until the next positioning.
    PageRun pen;
    calls("(a) Tj", &pen);
    EXPECT_EQ(pen.interp.textstate().linematrix, (Point{7, 0}));
}

TEST(Interpreter, UnknownAndIgnoredOperatorsEmptyTheStack) {
    EXPECT_EQ(calls("1 2 foo m"), Lines{});
    EXPECT_EQ(calls("1 2 ET 3 4 m S"), (Lines{"paint S-- M3,4"}));
    EXPECT_EQ(calls("1 2 ) m S"), (Lines{"paint S--"}));
    EXPECT_EQ(calls("/P MP /P <<>> DP"), Lines{});
}

// ------------------------------------------------------------ from documents

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct DocRun {
    std::string file;
    std::shared_ptr<const PDFDocument> doc;
    RecordingDevice dev;
    PDFResourceManager rm;

    explicit DocRun(const std::vector<std::string>& objects) : file(pdf_of(objects)) {
        doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    }
    void run_page(std::size_t index = 0) {
        PDFPage page = PDFPage::get_page_by_index(*doc, index);
        PDFPageInterpreter<RecordingDevice> interp(rm, dev);
        interp.process_page(page, doc.get());
    }
};

// The text of each shown string, through the font the device was given.
std::vector<std::string> shown_text(const RecordingDevice& dev, const std::vector<std::string>& strings) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < dev.texts.size() && i < strings.size(); ++i) {
        const auto& font = dev.texts[i].font;
        std::string text = std::string(font ? font->fontname().value_or("?") : "none") + ":";
        if (font) {
            const auto& s = strings[i];
            for (std::uint32_t cid : font->decode(tessera::font::ByteView(bytes_of(s))))
                text += font->to_unichr(cid).value_or("?");
        }
        out.push_back(text);
    }
    return out;
}

TEST(InterpreterDocument, PagesWithEachKindOfFont) {
    const std::string content =
        "BT /F1 12 Tf (Hi) Tj /F2 10 Tf (AB) Tj /F3 9 Tf <00240025> Tj /F4 8 Tf (ab) Tj /F5 7 Tf (A) Tj ET";
    DocRun d({
        "<< /Type /Catalog /Pages 2 0 R >>",                                                           // 1
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",                                                  // 2
        "<< /Type /Page /MediaBox [0 0 200 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
        "/F2 6 0 R /F3 7 0 R /F4 11 0 R /F5 << /Type /Font /Subtype /Type1 /BaseFont /Courier >> >> >> >>",  // 3
        plain_stream(content),                                                                        // 4
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",          // 5
        "<< /Type /Font /Subtype /TrueType /BaseFont /Arial /Encoding 13 0 R /FirstChar 65 /Widths [500 600] >>",  // 6
        "<< /Type /Font /Subtype /Type0 /BaseFont /Uni /Encoding /Identity-H /DescendantFonts [8 0 R] "
        "/ToUnicode 10 0 R >>",  // 7
        "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /Uni /CIDSystemInfo << /Registry (Adobe) "
        "/Ordering (Identity) >> /W [36 [700]] >>",  // 8
        "<< >>",  // 9
        plain_stream("beginbfchar\n<0024> <0051>\n<0025> <0052>\nendbfchar\n"),  // 10
        "<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1 1] /FontMatrix [0.001 0 0 0.001 0 0] "
        "/CharProcs << /a 12 0 R >> /Encoding << /Differences [97 /a /b] >> /Widths [500 500] /FirstChar 97 >>",  // 11
        plain_stream("500 0 d0"),  // 12
        "<< /BaseEncoding /WinAnsiEncoding /Differences [65 /Z] >>",  // 13
    });
    d.run_page();
    EXPECT_EQ(shown_text(d.dev, {"Hi", "AB", std::string("\x00\x24\x00\x25", 4), "ab", "A"}),
              (std::vector<std::string>{"Helvetica:Hi", "Arial:ZB", "Uni:QR", "F4:ab", "Courier:A"}));
    ASSERT_EQ(d.dev.texts.size(), 5u);
    EXPECT_EQ(d.dev.texts[1].font->char_width(65), 0.5);
    EXPECT_TRUE(d.dev.texts[2].font->cid2unicode() == nullptr);
}

TEST(InterpreterDocument, FontsAreBuiltOncePerDocument) {
    DocRun d({
        "<< /Type /Catalog /Pages 2 0 R >>",  // 1
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",  // 2
        "<< /Type /Page /MediaBox [0 0 9 9] /Contents 5 0 R /Resources << /Font << /F1 6 0 R /G 7 0 R >> >> >>",  // 3
        "<< /Type /Page /MediaBox [0 0 9 9] /Contents 5 0 R /Resources << /Font << /F1 6 0 R /H 7 0 R >> >> >>",  // 4
        plain_stream("/F1 1 Tf (a) Tj /G 1 Tf (a) Tj /H 1 Tf (a) Tj"),  // 5
        "<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>",  // 6
        "<< /Type /Font /Subtype /Type1 >>",  // 7: named by its resource
    });
    d.run_page(0);
    d.run_page(1);
    ASSERT_EQ(d.dev.texts.size(), 6u);
    // F1 on both pages: the same font. The nameless font takes each page's name.
    EXPECT_EQ(d.dev.texts[0].font, d.dev.texts[3].font);
    EXPECT_EQ(d.dev.texts[1].font->fontname(), std::optional<std::string_view>("G"));
    EXPECT_EQ(d.dev.texts[5].font->fontname(), std::optional<std::string_view>("H"));
}

TEST(InterpreterDocument, ContentsArrayAndMissingResources) {
    DocRun d({
        "<< /Type /Catalog /Pages 2 0 R >>",  // 1
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",  // 2
        "<< /Type /Page /MediaBox [0 0 10 10] /Contents [4 0 R 9 0 R 5 0 R] /Resources 6 0 R >>",  // 3
        plain_stream("0 0 m 5 5 l (Hel"),  // 4
        plain_stream("lo) Tj S /F1 3 Tf"),  // 5
        "<< /Font 7 0 R >>",  // 6
        "<< /F1 42 /F2 8 0 R >>",  // 7
        "(not a font)",  // 8
    });
    d.run_page();
    EXPECT_EQ(d.dev.log, (Lines{"begin_page 3 0,0,10,10 (1,0,0,1,-0,-0)", "ctm (1,0,0,1,-0,-0)",
                                "text DeviceGray (Hello)", "paint S-- M0,0 L5,5", "end_page 3"}));
}

TEST(Resources, ManagerIds) {
    PDFResourceManager on(true), off(false);
    EXPECT_EQ(on.get_font(5), 1u);
    EXPECT_EQ(on.get_font(5), 1u);
    EXPECT_EQ(on.get_font(6), 2u);
    EXPECT_EQ(on.get_font(std::nullopt), 3u);
    EXPECT_EQ(on.get_font(std::nullopt), 4u);
    EXPECT_EQ(off.get_font(5), 1u);
    EXPECT_EQ(off.get_font(5), 2u);
    EXPECT_TRUE(on.caching_enabled());
    EXPECT_FALSE(off.caching_enabled());
}

TEST(Resources, Jbig2GlobalsAndDecodeParms) {
    const std::string file = pdf_of({
        "<< /Type /Catalog >>",  // 1
        plain_stream("globals"),  // 2
        "<< /JBIG2Globals 2 0 R >>",  // 3
        "[5 0 R 5 0 R 5 0 R 5 0 R]",  // 4: refers to itself below
        "[4 0 R 4 0 R 4 0 R 4 0 R]",  // 5
    });
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    using tessera::model::Array;
    using tessera::model::PDFStream;
    PDFStream a(
        Dict::from_entries(
            {{"Filter", PDFObject(Array{PDFObject::name("FlateDecode"), PDFObject::name("jbig2decode")})},
             {"DecodeParms",
              PDFObject(Array{PDFObject(), PDFObject(Dict::from_entries(
                                               {{"JBIG2Globals", PDFObject(tessera::model::PDFObjRef{2, 0})}}))})}}),
        tessera::model::Bytes{});
    EXPECT_TRUE(stream_has_jbig2_filter(a));
    resolve_jbig2_globals(a, *doc);
    const Array& parms = *a.get("DecodeParms")->if_array();
    ASSERT_EQ(parms.size(), 2u);
    EXPECT_TRUE(parms[0].is_null());
    ASSERT_TRUE(parms[1].if_dict());
    EXPECT_TRUE(parms[1].if_dict()->get("JBIG2Globals")->if_stream());

    PDFStream b(Dict::from_entries({{"Filter", PDFObject::name("JBIG2Decode")},
                                    {"DecodeParms", PDFObject(tessera::model::PDFObjRef{3, 0})}}),
                tessera::model::Bytes{});
    resolve_jbig2_globals(b, *doc);
    ASSERT_TRUE(b.get("DecodeParms")->if_dict());

    PDFStream c(Dict::from_entries({{"Filter", PDFObject::name("DCTDecode")},
                                    {"DecodeParms", PDFObject(tessera::model::PDFObjRef{3, 0})}}),
                tessera::model::Bytes{});
    resolve_jbig2_globals(c, *doc);
    EXPECT_TRUE(c.get("DecodeParms")->if_ref());

    // Parameters that expand 4^depth through shared self-references stop at
    // the bounds, leaving a reference where they cut in.
    PDFObject expanded = resolve_decode_parms(PDFObject(tessera::model::PDFObjRef{4, 0}), *doc);
    std::size_t depth = 0;
    const PDFObject* at = &expanded;
    while (const Array* arr = at->if_array()) {
        ASSERT_EQ(arr->size(), 4u);
        at = &arr->front();
        ++depth;
    }
    EXPECT_TRUE(at->if_ref());
    EXPECT_GT(depth, 2u);
    EXPECT_LE(depth, tessera::limits::kMaxDecodeParmsDepth);
    // The last element of the top array was cut by the node budget.
    EXPECT_TRUE(expanded.if_array()->back().if_array() || expanded.if_array()->back().if_ref());
}

}  // namespace

// ------------------------------------------------------------ forms, images, marked content

namespace {

// A one-page document: the page's resources and content, then more objects
// numbered from 5.
std::vector<std::string> page_objects(const std::string& resources, const std::string& content,
                                      const std::vector<std::string>& more) {
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /MediaBox [0 0 200 200] /Contents 4 0 R /Resources " + resources + " >>",
        plain_stream(content),
    };
    objs.insert(objs.end(), more.begin(), more.end());
    return objs;
}

std::string form(const std::string& dict, const std::string& content) {
    return plain_stream(content, "/Type /XObject /Subtype /Form " + dict);
}

struct FormRun {
    DocRun d;
    std::optional<PDFPageInterpreter<RecordingDevice>> interp;
    explicit FormRun(const std::vector<std::string>& objs) : d(objs) {
        PDFPage page = PDFPage::get_page_by_index(*d.doc, 0);
        interp.emplace(d.rm, d.dev);
        interp->process_page(page, d.doc.get());
    }
    Lines body() const { return Lines(d.dev.log.begin() + 2, d.dev.log.end() - 1); }
};

}  // namespace

TEST(InterpreterForms, MatrixBBoxResourcesAndRestoredState) {
    FormRun r(page_objects(
        "<< /XObject << /Fm0 5 0 R >> /Font << /F1 7 0 R >> >>", "1 0 0 1 5 5 cm 0 0 1 rg 0 0 m q /Fm0 Do 1 1 l S",
        {
            form("/BBox [0 0 100 50 7] /Matrix [2 0 0 2 10 10] /Resources << /XObject << /Fm0 6 0 R >> >>",
                 "q 1 0 0 RG 3 w [2] 0 d 9 9 m /Fm0 Do"),  // 5
            form("/BBox [0 0 1 1]", "/F1 5 Tf (inner) Tj 0 0 m 2 2 l S"),  // 6: a nested namesake
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",  // 7
        }));
    EXPECT_EQ(r.body(), (Lines{
                            "ctm (1,0,0,1,5,5)",
                            "begin_figure Fm0 0,0,100,50 (2,0,0,2,10,10)",
                            "ctm (2,0,0,2,15,15)",
                            "begin_figure Fm0 0,0,1,1 (1,0,0,1,0,0)",
                            "ctm (2,0,0,2,15,15)",
                            "text DeviceGray (inner)",
                            "paint S-- M0,0 L2,2",
                            "end_figure Fm0",
                            "ctm (2,0,0,2,15,15)",
                            "end_figure Fm0",
                            "ctm (1,0,0,1,5,5)",
                            "paint S-- M0,0 L1,1",
                        }));
    // The inner form has no resources: it sees a copy of the outer form's,
    // which hold no F1, so its text has no font.
    EXPECT_EQ(r.d.dev.texts[0].font, nullptr);
    // After the form: the page's state, path and q stack as they were.
    const PDFGraphicState& after = r.d.dev.states.back();
    EXPECT_EQ(fmt(after.ncolor), "rgb 0 0 1");
    EXPECT_EQ(fmt(after.scolor), "gray 0");
    EXPECT_EQ(after.linewidth, 0.0);
    EXPECT_FALSE(after.dash);
    EXPECT_EQ(r.interp->gstack_depth(), 1u);
}

TEST(InterpreterForms, FormWithoutResourcesUsesThePagesAndPaintsItsImages) {
    FormRun r(page_objects("<< /XObject << /F 5 0 R /Im 6 0 R >> /Font << /T 7 0 R >> >>", "/F Do /F Do",
                           {
                               form("/BBox [0 0 1 1]", "/T 3 Tf (a) Tj /Im Do"),  // 5
                               plain_stream("xyz", "/Type /XObject /Subtype /Image /Width 1 /Height 1"),  // 6
                               "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",  // 7
                           }));
    const Lines one = {"begin_figure F 0,0,1,1 (1,0,0,1,0,0)",
                       "ctm (1,0,0,1,0,0)",
                       "text DeviceGray (a)",
                       "begin_figure Im 0,0,1,1 (1,0,0,1,0,0)",
                       "image Im",
                       "end_figure Im",
                       "end_figure F",
                       "ctm (1,0,0,1,-0,-0)"};
    Lines twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(r.body(), twice);
    ASSERT_EQ(r.d.dev.texts.size(), 2u);
    EXPECT_EQ(r.d.dev.texts[0].font->fontname(), std::optional<std::string_view>("Courier"));
    ASSERT_EQ(r.d.dev.images.size(), 2u);
    EXPECT_EQ(r.d.dev.images[0].get_rawdata().size(), 3u);  // handed over undecoded
}

TEST(InterpreterForms, RecursionIsRefusedByObject) {
    // A form painting itself (under its own name and under a second name),
    // and two forms painting each other.
    FormRun self(page_objects("<< /XObject << /S 5 0 R /T 5 0 R >> >>", "/S Do",
                              {form("/BBox [0 0 1 1]", "/S Do /T Do (x) Tj")}));
    EXPECT_EQ(self.body(), (Lines{"begin_figure S 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)", "text DeviceGray (x)",
                                  "end_figure S", "ctm (1,0,0,1,-0,-0)"}));

    FormRun mutual(page_objects("<< /XObject << /A 5 0 R >> >>", "/A Do",
                                {form("/BBox [0 0 1 1] /Resources << /XObject << /B 6 0 R >> >>", "/B Do (a) Tj"),
                                 form("/BBox [0 0 1 1] /Resources << /XObject << /A 5 0 R >> >>", "/A Do (b) Tj")}));
    EXPECT_EQ(mutual.body(),
              (Lines{"begin_figure A 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)",
                     "begin_figure B 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)", "text DeviceGray (b)", "end_figure B",
                     "ctm (1,0,0,1,0,0)", "text DeviceGray (a)", "end_figure A", "ctm (1,0,0,1,-0,-0)"}));
}

TEST(InterpreterForms, WhatPaintsNothing) {
    FormRun r(
        page_objects("<< /XObject << /Short 5 0 R /RefBox 6 0 R /NoBox 7 0 R /PS 8 0 R /NoH 9 0 R /Name 10 0 R >> >>",
                     "/Missing Do /Short Do /RefBox Do /NoBox Do /PS Do /NoH Do 5 Do () Do /Name Do",
                     {
                         form("/BBox [0 0 100]", "(x) Tj"),  // 5
                         form("/BBox 11 0 R", "(x) Tj"),  // 6
                         form("", "(x) Tj"),  // 7
                         plain_stream("(x) Tj", "/Subtype /PS /BBox [0 0 1 1]"),  // 8
                         plain_stream("x", "/Subtype /Image /Width 1"),  // 9
                         plain_stream("(x) Tj", "/Subtype (Form) /BBox [0 0 1 1]"),  // 10
                         "[0 0 1 1]",  // 11
                     }));
    EXPECT_EQ(r.body(), Lines{});
}

TEST(InterpreterForms, MatrixAndBBoxParsing) {
    using tessera::model::Array;
    auto arr = [](std::vector<PDFObject> v) { return PDFObject(Array(std::move(v))); };
    const PDFObject five = arr({1, 2, 3, 4, 5});
    const PDFObject named = arr({1, 0, 0, 1, PDFObject::name("x"), 0});
    const PDFObject named_early = arr({1, 0, PDFObject::name("x"), 1});
    const PDFObject seven = arr({2, 0, 0, 2.5, 1, 1, 9});
    EXPECT_EQ(parse_matrix(&five), tessera::utils::kMatrixIdentity);
    EXPECT_EQ(parse_matrix(&named), tessera::utils::kMatrixIdentity);
    EXPECT_EQ(parse_matrix(nullptr), tessera::utils::kMatrixIdentity);
    EXPECT_EQ(parse_matrix(&seven), (Matrix{2, 0, 0, 2.5, 1, 1}));
    EXPECT_EQ(parse_bbox(&five), (Rect{1, 2, 3, 4}));
    EXPECT_EQ(parse_bbox(&named), (Rect{1, 0, 0, 1}));
    EXPECT_EQ(parse_bbox(&named_early), std::nullopt);
    const PDFObject ref(tessera::model::PDFObjRef{1, 0});
    EXPECT_EQ(parse_bbox(&ref), std::nullopt);
}

TEST(InterpreterForms, WithoutDocumentAFormRunsItsStoredBytes) {
    using tessera::model::PDFStream;
    Dict xobjects = Dict::from_entries(
        {{"F", PDFObject(PDFStream(Dict::from_entries({{"Subtype", PDFObject::name("Form")},
                                                       {"BBox", PDFObject(tessera::model::Array{0, 0, 1, 1})}}),
                                   tessera::model::Bytes{'(', 'r', 'a', 'w', ')', ' ', 'T', 'j'}))}});
    PageRun r;
    r.interp.process_page(page_of("/F Do"), nullptr);
    r.interp.process_page(page_of("/F Do", Dict::from_entries({{"XObject", PDFObject(xobjects)}})), nullptr);
    EXPECT_EQ(std::count(r.dev.log.begin(), r.dev.log.end(), "text DeviceGray (raw)"), 1);
}

TEST(InterpreterImages, InlineImages) {
    FormRun r(page_objects("<< /XObject << /F 5 0 R >> >>",
                           "5 6 BI /W 2 /H 3 /BPC 8 /CS /RGB /F /AHx /DP << /K -1 /A [1] >> /IM false /D [1 [2] 0] "
                           "/Width 9 ID 0a0b EI l S "
                           "/F Do BI /F [/A85] ID 9~> EI",
                           {form("/BBox [0 0 1 1]", "BI ID z EI")}));
    EXPECT_EQ(r.body(), (Lines{"begin_figure inline0 0,0,1,1 (1,0,0,1,0,0)", "image inline0", "end_figure inline0",
                               "paint S--", "begin_figure F 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)",
                               "begin_figure inline1 0,0,1,1 (1,0,0,1,0,0)", "image inline1", "end_figure inline1",
                               "end_figure F", "ctm (1,0,0,1,-0,-0)", "begin_figure inline2 0,0,1,1 (1,0,0,1,0,0)",
                               "image inline2", "end_figure inline2"}));
    ASSERT_EQ(r.d.dev.images.size(), 3u);
    const auto& img = r.d.dev.images[0];
    std::string keys;
    for (const auto& [k, v] : img.attrs) keys += k + " ";
    EXPECT_EQ(keys, "BitsPerComponent ColorSpace D DecodeParms Filter Height ImageMask Width ");
    EXPECT_EQ(img.get("ColorSpace")->as_name(), "RGB");
    EXPECT_EQ(img.get("Filter")->as_name(), "AHx");
    EXPECT_EQ(img.get("Height")->as_int(), 3);
    const tessera::model::Array& decode = img.get("D")->as_array();
    ASSERT_EQ(decode.size(), 3u);  // the nested array stands as null in its place
    EXPECT_EQ(decode[0].as_int(), 1);
    EXPECT_TRUE(decode[1].is_null());
    EXPECT_EQ(decode[2].as_int(), 0);
    const Dict& parms = img.get("DecodeParms")->as_dict();
    EXPECT_EQ(parms.get("K")->as_int(), -1);
    EXPECT_TRUE(parms.get("A")->is_null());  // an array inside a dictionary becomes null
    EXPECT_EQ(std::string(img.get_rawdata().begin(), img.get_rawdata().end()), "0a0b ");
    EXPECT_FALSE(img.objid);
    EXPECT_EQ(std::string(r.d.dev.images[2].get_rawdata().begin(), r.d.dev.images[2].get_rawdata().end()), "9");
    EXPECT_EQ(r.interp->inline_image_id(), 3u);
}

// An inline image's arrays keep their dictionaries and nulls in place (a
// keyword or a nested array standing for null): element i of DecodeParms
// stays the parameters of filter i. A dictionary's containers still become
// null.
TEST(InterpreterImages, InlineParameterArrays) {
    FormRun r(page_objects("<< >>",
                           "BI /F [/AHx /LZW /Fl /Fl] /DP [null << /EarlyChange 0 /A [1] >> [2 [3]] bogus "
                           "<< /K -1 >>] ID 0a EI",
                           {}));
    ASSERT_EQ(r.d.dev.images.size(), 1u);
    const tessera::model::Array& parms = r.d.dev.images[0].get("DecodeParms")->as_array();
    ASSERT_EQ(parms.size(), 5u);
    EXPECT_TRUE(parms[0].is_null());
    EXPECT_EQ(parms[1].as_dict().get("EarlyChange")->as_int(), 0);
    EXPECT_TRUE(parms[1].as_dict().get("A")->is_null());
    EXPECT_TRUE(parms[2].is_null());
    EXPECT_TRUE(parms[3].is_null());
    EXPECT_EQ(parms[4].as_dict().get("K")->as_int(), -1);
}

TEST(InterpreterMarkedContent, Tags) {
    FormRun r(page_objects(
        "<< /Properties << /MC0 5 0 R /Str 6 0 R /Num 7 >> >>",
        "/Span BMC EMC /Span << /MCID 3 /Lang (en) /N null /A [1 null true /x] /D << /E 2.5 >> >> BDC "
        "/OC /MC0 BDC /OC /Missing BDC /P 5 BDC /P (x) BDC /P BDC (text) BMC EMC EMC /X /Str BDC /Y /Num BDC "
        "/P MP /P << /A 1 >> DP",
        {
            "<< /MCID 4 /Self 5 0 R /Ref 8 0 R /S 9 0 R >>",  // 5: refers to itself
            "(not a dict)",  // 6
            "7",  // 7
            "[1 2]",  // 8
            plain_stream("x"),  // 9
        }));
    const Lines body = r.body();
    ASSERT_EQ(body.size(), 11u);
    EXPECT_EQ(body[0], "begin_tag Span");
    EXPECT_EQ(body[1], "end_tag");
    EXPECT_EQ(body[2], "begin_tag Span {A:[1 true /x] D:{E:2.5} Lang:(en) MCID:3}");
    // Named properties: references resolved (the stream S left out), the
    // dictionary's reference to itself cut at the depth bound.
    EXPECT_EQ(body[3].substr(0, 37), "begin_tag OC {MCID:4 Ref:[1 2] Self:{");
    EXPECT_EQ(body[3].find("S:"), std::string::npos);
    EXPECT_EQ(body[4], "begin_tag OC {}");
    EXPECT_EQ(body[5], "begin_tag P {}");
    EXPECT_EQ(body[6], "begin_tag P {}");
    // /P BDC (one operand) and (text) BMC make no call; EMC always does.
    EXPECT_EQ(body[7], "end_tag");
    EXPECT_EQ(body[8], "end_tag");
    EXPECT_EQ(body[9], "begin_tag X {}");
    EXPECT_EQ(body[10], "begin_tag Y {}");
}

TEST(InterpreterMarkedContent, SelfReferencingPropertiesAreBounded) {
    // Each level holds two references to the next: 2^depth values unbounded.
    std::vector<std::string> more;
    for (int i = 0; i < 40; ++i)
        more.push_back("<< /A " + std::to_string(6 + i) + " 0 R /B " + std::to_string(6 + i) + " 0 R /Up 5 0 R >>");
    more.push_back("<< /End true >>");
    FormRun r(page_objects("<< /Properties << /P 5 0 R >> >>", "/T /P BDC", more));
    ASSERT_EQ(r.body().size(), 1u);
    EXPECT_EQ(r.body()[0].substr(0, 16), "begin_tag T {A:{");

    // Named 5000 times: converted once and the same list handed out again.
    struct TagDevice : PDFDevice {
        std::vector<const StackDict*> seen;
        std::size_t entries = 0;
        void begin_tag(const PSLiteral&, const StackDict* props) {
            seen.push_back(props);
            entries = props ? props->size() : 0;
        }
    };
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "/T /P BDC ";
    DocRun d(page_objects("<< /Properties << /P 5 0 R >> >>", content, more));
    TagDevice tags;
    PDFPageInterpreter<TagDevice> interp(d.rm, tags);
    interp.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    ASSERT_EQ(tags.seen.size(), 5000u);
    EXPECT_EQ(std::count(tags.seen.begin(), tags.seen.end(), tags.seen[0]), 5000);
    EXPECT_GE(tags.entries, 1u);  // A alone may use up the budget; what is cut is left out

    const std::optional<PDFStackValue> v =
        pdfobject_to_stackvalue(PDFObject(tessera::model::PDFObjRef{5, 0}), r.d.doc.get());
    ASSERT_TRUE(v && v->if_dict());
    // Converting again gives an equal value; without a document a reference gives nothing.
    EXPECT_TRUE(*v == *pdfobject_to_stackvalue(PDFObject(tessera::model::PDFObjRef{5, 0}), r.d.doc.get()));
    EXPECT_FALSE(PDFStackValue(std::int64_t{1}) == PDFStackValue(1.0));
    EXPECT_EQ(pdfobject_to_stackvalue(PDFObject(tessera::model::PDFObjRef{5, 0}), nullptr), std::nullopt);
}

TEST(InterpreterForms, HostileFormsFinishInBoundedWork) {
    // A chain of forms, each painting the next ten times: 10^20 runs unbounded.
    std::vector<std::string> chain;
    for (int i = 0; i < 20; ++i) {
        const std::string next = std::to_string(6 + i);
        chain.push_back(form("/BBox [0 0 1 1] /Resources << /XObject << /N " + next + " 0 R >> >>",
                             "(x) Tj /N Do /N Do /N Do /N Do /N Do /N Do /N Do /N Do /N Do /N Do"));
    }
    chain.push_back(form("/BBox [0 0 1 1]", "(leaf) Tj"));
    std::vector<std::string> objs = page_objects("<< /XObject << /N 5 0 R >> >>", "/N Do (after) Tj", chain);
    // A second page after the hostile one.
    objs[1] = "<< /Type /Pages /Kids [3 0 R " + std::to_string(objs.size() + 1) + " 0 R] /Count 2 >>";
    objs.push_back("<< /Type /Page /MediaBox [0 0 1 1] /Contents " + std::to_string(objs.size() + 2) + " 0 R >>");
    objs.push_back(plain_stream("(second) Tj"));
    DocRun d(objs);
    PDFPageInterpreter<RecordingDevice> first(d.rm, d.dev);
    first.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    EXPECT_TRUE(first.stopped());
    const std::size_t figures = std::count_if(d.dev.log.begin(), d.dev.log.end(),
                                              [](const std::string& l) { return l.rfind("begin_figure", 0) == 0; });
    EXPECT_LE(figures, tessera::limits::kMaxFormsPerPage);
    EXPECT_GT(figures, 1000u);
    EXPECT_EQ(d.dev.log.back(), "end_page 3");
    d.run_page(1);
    EXPECT_EQ(d.dev.log[d.dev.log.size() - 2], "text DeviceGray (second)");

    // A form painting itself under many names runs once.
    std::string names, calls;
    for (int i = 0; i < 50; ++i) {
        names += "/N" + std::to_string(i) + " 5 0 R ";
        calls += "/N" + std::to_string(i) + " Do ";
    }
    FormRun self(page_objects("<< /XObject << " + names + ">> >>", "/N0 Do", {form("/BBox [0 0 1 1]", calls)}));
    EXPECT_EQ(self.body().size(), 4u);

    // Deep q stacks with a long dash array: each saved state shares the array.
    std::string dash = "[";
    for (int i = 0; i < 1'000'000; ++i) dash += "1 ";
    PageRun q;
    std::string content = dash + "] 0 d ";
    for (int i = 0; i < 1'000'000; ++i) content += "q ";
    content += "0 0 m 1 1 l S";
    for (int i = 0; i < 1'000'000; ++i) content += " Q";
    q.interp.process_page(page_of(content), nullptr);
    EXPECT_EQ(q.interp.gstack_depth(), 0u);
    EXPECT_EQ(q.dev.states.back().dash->pattern().size(), 1'000'000u);
}

TEST(InterpreterForms, Trace) {
    FormRun* run = nullptr;
    auto trace = [&](const char* value) {
        if (value) setenv("TESSERA_DEBUG_XOBJ", value, 1);
        else unsetenv("TESSERA_DEBUG_XOBJ");
        testing::internal::CaptureStderr();
        FormRun r(
            page_objects("<< /XObject << /S 5 0 R /A#01B 6 0 R >> >>", "/Nope Do /S Do /A#01B Do BI ID x EI",
                         {form("/BBox [0 0 1 1]", "/S Do"), plain_stream("x", "/Subtype /Image /Width 1 /Height 1")}));
        (void)run;
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(trace("1"),
              "Do XObject: Nope\n"
              "Do XObject: S\n"
              "Do Form XObject: S\n"
              "Do Form XObject: S data len 5\n"
              "Do XObject: S\n"
              "Skip recursive Form XObject: S\n"
              "Do XObject: A\\x01B\n");
    EXPECT_EQ(trace("1 "), "");
    EXPECT_EQ(trace("true"), "");
    EXPECT_EQ(trace(nullptr), "");
}

TEST(InterpreterForms, TraceFromASnapshot) {
    // A host that installs the snapshot reader sees the value of its last refresh.
    setenv("TESSERA_DEBUG_XOBJ", "1", 1);
    refresh_xobj_trace_snapshot();
    unsetenv("TESSERA_DEBUG_XOBJ");
    set_xobj_trace_reader(&xobj_trace_snapshot);
    EXPECT_TRUE(xobj_trace_enabled());
    refresh_xobj_trace_snapshot();
    EXPECT_FALSE(xobj_trace_enabled());
    set_xobj_trace_reader(nullptr);
    setenv("TESSERA_DEBUG_XOBJ", "1", 1);
    EXPECT_TRUE(xobj_trace_enabled());
    unsetenv("TESSERA_DEBUG_XOBJ");
}

TEST(InterpreterDocument, ConcurrentPagesShareFontsAndAgree) {
    // Worker threads interpret pages of one document at once; fonts come
    // from the document's shared cache and every thread sees the same calls.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    const int pages = 8;
    for (int i = 0; i < pages; ++i) {
        const int page = 3 + 2 * i;
        kids += std::to_string(page) + " 0 R ";
        objs.push_back("<< /Type /Page /MediaBox [0 0 9 9] /Contents " + std::to_string(page + 1) +
                       " 0 R /Resources << /Font << /F1 " + std::to_string(3 + 2 * pages) + " 0 R /F2 " +
                       std::to_string(4 + 2 * pages) + " 0 R >> >> >>");
        objs.push_back(plain_stream("BT /F1 9 Tf (page " + std::to_string(i) + ") Tj /F2 3 Tf <0024> Tj ET"));
    }
    objs[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objs.push_back(
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 >>] "
        "/ToUnicode " +
        std::to_string(5 + 2 * pages) + " 0 R >>");
    objs.push_back(plain_stream("beginbfchar\n<0024> <0051>\nendbfchar\n"));
    DocRun d(objs);

    auto run_all = [&](std::vector<std::string>& out) {
        RecordingDevice dev;
        PDFResourceManager rm;
        for (int i = 0; i < pages; ++i) {
            PDFPageInterpreter<RecordingDevice> interp(rm, dev);
            interp.process_page(PDFPage::get_page_by_index(*d.doc, static_cast<std::size_t>(i)), d.doc.get());
        }
        out = dev.log;
        for (const auto& ts : dev.texts)
            out.push_back(ts.font ? std::string(ts.font->fontname().value_or("-")) : "none");
    };
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back(run_all, std::ref(r));
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(std::count(results[0].begin(), results[0].end(), "Helvetica"), pages);
}

// ---------------------------------------------------------------- the page's meter

TEST(SharedContent, KeepsADecodeWhilePagesHoldIt) {
    SharedContent shared;
    const auto draws = std::make_shared<const tessera::meter::Draws>(
        tessera::meter::Draws{{tessera::meter::Budget::ContentBytes, tessera::meter::Rule::EachUse, 1, 10}});
    EXPECT_FALSE(shared.find(7));
    {
        const tessera::model::SharedBytes held = tessera::model::SharedBytes::from_vector({1, 2, 3});
        shared.offer(7, held, draws);
        const std::optional<tessera::meter::Kept> found = shared.find(7);
        ASSERT_TRUE(found);
        const auto& bytes = *std::static_pointer_cast<const tessera::model::SharedBytes>(found->value);
        EXPECT_EQ(bytes.data(), held.data());  // the same decode, not a copy
        EXPECT_EQ(found->draws, draws);
    }
    EXPECT_FALSE(shared.find(7));  // no page holds it any more
    // A decode owned by nobody (borrowed bytes) is not kept.
    const std::vector<std::uint8_t> mine{1, 2};
    shared.offer(8, tessera::model::SharedBytes::borrowed(mine), draws);
    EXPECT_FALSE(shared.find(8));
}

namespace mt = tessera::meter;

TEST(PageMeter, ConcurrentPagesDrawOnTheirOwnLedgers) {
    // Pages on threads draw on one call at once: each ledger holds what its
    // own page drew, nothing drawn on another page's, and each page may draw
    // its whole allowance whatever the others drew.
    mt::CallMeter meter;
    constexpr std::size_t kPages = 8;
    const auto parsed = static_cast<std::size_t>(mt::Budget::ParsedBytes);
    const auto content = static_cast<std::size_t>(mt::Budget::ContentBytes);
    std::vector<mt::Ledger> ledgers(kPages), others(kPages);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kPages; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_TRUE(mt::charge(mt::Budget::ParsedBytes, 1));  // no page running yet: free
            const mt::Scope scope(&meter, &ledgers[i]);
            for (std::size_t k = 0; k < 1000; ++k) {
                mt::charge(mt::Budget::ParsedBytes, i + 1);
                mt::charge(mt::Budget::ContentBytes, 2 * (i + 1));
                // Another page's draws are not this ledger's.
                const mt::Scope other(&meter, &others[i]);
                mt::charge(mt::Budget::ContentBytes, 1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < kPages; ++i) {
        EXPECT_EQ(ledgers[i].drawn[parsed], 1000 * (i + 1)) << i;
        EXPECT_EQ(ledgers[i].drawn[content], 2000 * (i + 1)) << i;
        EXPECT_EQ(others[i].drawn[content], 1000u) << i;
        EXPECT_FALSE(ledgers[i].refused) << i;
        EXPECT_TRUE(ledgers[i].cut.empty()) << i;
    }
    const std::uint64_t allowance = mt::page_allowances()[content];
    mt::Ledger full;
    {
        const mt::Scope scope(&meter, &full);
        EXPECT_TRUE(mt::charge(mt::Budget::ContentBytes, allowance - 1));
        EXPECT_TRUE(mt::charge(mt::Budget::ContentBytes, 1));
        EXPECT_FALSE(mt::page_ended());
        EXPECT_FALSE(mt::charge(mt::Budget::ContentBytes, 1));
        EXPECT_TRUE(mt::page_ended());
    }
    EXPECT_TRUE(full.refused);
    EXPECT_EQ(full.cut, "page content bytes");
    EXPECT_EQ(full.drawn[content], allowance);
}

TEST(InterpreterForms, FormContentPerPageIsBounded) {
    // A 4 MB form (a comment, so cheap to read) painted 100 times: decoding
    // stops at the page's budget instead of running 400 MB.
    const std::string comment = "(x) Tj %" + std::string(4 << 20, 'c') + "\n";
    std::string calls;
    for (int i = 0; i < 100; ++i) calls += "/F Do ";
    DocRun d(page_objects("<< /XObject << /F 5 0 R >> >>", calls + "(after) Tj",
                          {tessera_test::flate_stream("/Subtype /Form /BBox [0 0 1 1]",
                                                      tessera::model::Bytes(comment.begin(), comment.end()))}));
    PDFPageInterpreter<RecordingDevice> interp(d.rm, d.dev);
    interp.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    EXPECT_TRUE(interp.stopped());
    const auto runs = std::count(d.dev.log.begin(), d.dev.log.end(), "text DeviceGray (x)");
    EXPECT_EQ(static_cast<std::size_t>(runs), tessera::limits::kMaxContentBytesPerPage / comment.size());
    EXPECT_EQ(std::count(d.dev.log.begin(), d.dev.log.end(), "text DeviceGray (after)"), 0);
    EXPECT_EQ(d.dev.log.back(), "end_page 3");
}

TEST(InterpreterForms, AFormsResourcesAreLoadedOncePerPage) {
    // A form with 20000 fonts in its resources, painted 1000 times: the
    // resources are loaded and counted once (counted at each run, 20
    // million entries would end the page), and every run paints.
    std::string fonts;
    for (int i = 0; i < 20000; ++i) fonts += "/F" + std::to_string(i) + " 6 0 R ";
    std::string calls;
    for (int i = 0; i < 1000; ++i) calls += "/X Do ";
    DocRun d(page_objects("<< /XObject << /X 5 0 R >> >>", calls,
                          {form("/BBox [0 0 1 1] /Resources << /Font << " + fonts + ">> >>", "(x) Tj"),
                           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
    mt::CallMeter meter;
    mt::Ledger page;
    PDFPageInterpreter<RecordingDevice> interp(d.rm, d.dev);
    {
        const mt::Scope scope(&meter, &page);
        interp.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    }
    EXPECT_FALSE(interp.stopped());
    EXPECT_EQ(std::count(d.dev.log.begin(), d.dev.log.end(), "text DeviceGray (x)"), 1000);
    EXPECT_TRUE(page.cut.empty());
}

// An image's values given by reference reach its readers resolved: a
// filter name (and with it a JBIG2 image's globals), its size and depth,
// Decode elements; no more references than the bound are followed.
TEST(Resources, ImageEntriesByReference) {
    std::string many = "[";
    for (std::size_t i = 0; i < tessera::limits::kMaxImageEntryRefs + 10; ++i) many += "4 0 R ";
    const std::string file = pdf_of({
        "<< /Type /Catalog >>",  // 1
        "/JBIG2Decode",  // 2
        plain_stream("globals"),  // 3
        "1",  // 4
        "<< /JBIG2Globals 3 0 R >>",  // 5
        many + "]",  // 6
        "[0 4 0 R]",  // 7
    });
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    using tessera::model::PDFObjRef;
    using tessera::model::PDFStream;
    auto image = [](std::vector<tessera::model::Dict::Entry> entries) {
        entries.emplace_back("Subtype", PDFObject::name("Image"));
        return std::make_shared<const PDFStream>(Dict::from_entries(std::move(entries)), tessera::model::Bytes{});
    };
    const SharedStream jbig2 = prepare_image_xobject(image({{"Filter", PDFObject(PDFObjRef{2, 0})},
                                                            {"DecodeParms", PDFObject(PDFObjRef{5, 0})},
                                                            {"Width", PDFObject(PDFObjRef{4, 0})},
                                                            {"BPC", PDFObject(PDFObjRef{4, 0})},
                                                            {"D", PDFObject(PDFObjRef{7, 0})}}),
                                                     nullptr, *doc);
    EXPECT_EQ(jbig2->get("Filter")->as_name(), "JBIG2Decode");
    EXPECT_TRUE(jbig2->get("DecodeParms")->as_dict().get("JBIG2Globals")->if_stream());
    EXPECT_EQ(jbig2->get("Width")->as_int(), 1);
    EXPECT_EQ(jbig2->get("BPC")->as_int(), 1);
    EXPECT_EQ(jbig2->get("D")->as_array(), (tessera::model::Array{0, 1}));

    const SharedStream bounded = prepare_image_xobject(image({{"Decode", PDFObject(PDFObjRef{6, 0})}}), nullptr, *doc);
    const tessera::model::Array& decode = bounded->get("Decode")->as_array();
    const auto resolved = std::count_if(decode.begin(), decode.end(), [](const PDFObject& e) { return e.if_int(); });
    EXPECT_EQ(static_cast<std::size_t>(resolved), tessera::limits::kMaxImageEntryRefs - 1);  // one went to the array
    EXPECT_TRUE(decode.back().if_ref());

    // Nothing to resolve: the same stream comes back.
    const SharedStream direct = image({{"Width", PDFObject(3)}, {"Filter", PDFObject::name("FlateDecode")}});
    EXPECT_EQ(prepare_image_xobject(direct, nullptr, *doc), direct);
}

// A page copies its XObjects at every paint: the copies count on a handle of
// the page's own, never on the count of what holds them for every page (the
// resources dictionary here, the document's objects otherwise), which workers
// running other pages would contend over.
TEST(Resources, CopiesOfAPagesXObjectsLeaveTheSharedCountAlone) {
    using tessera::model::PDFStream;
    const auto resources = std::make_shared<const Dict>(Dict::from_entries(
        {{"XObject",
          PDFObject(Dict::from_entries({{"X1", PDFObject(PDFStream(Dict{}, tessera::model::Bytes{'x'}))}}))}}));
    PageResources r = load_resources(resources, nullptr);
    const SharedStream* x1 = r.xobjmap.get("X1");
    ASSERT_TRUE(x1);
    EXPECT_EQ(x1->get(), resources->get("XObject")->if_dict()->get("X1")->if_stream());
    const long shared = resources.use_count();
    std::vector<SharedStream> copies(100, *x1);
    EXPECT_EQ(resources.use_count(), shared);
    // The copies keep what holds the stream alive, through the one count
    // their handle holds.
    r = PageResources();
    EXPECT_EQ(resources.use_count(), 2);
    copies.clear();
    EXPECT_EQ(resources.use_count(), 1);
}

TEST(Resources, WithoutDocumentOnlyDirectValuesLoad) {
    using tessera::model::PDFObjRef;
    using tessera::model::PDFStream;
    const Dict font = Dict::from_entries({{"Type", PDFObject::name("Font")},
                                          {"Subtype", PDFObject::name("Type1")},
                                          {"BaseFont", PDFObject::name("Courier")}});
    const Dict resources = Dict::from_entries(
        {{"Font", PDFObject(Dict::from_entries({{"F1", PDFObject(font)},
                                                {"F2", PDFObject(PDFObjRef{9, 0})},
                                                {"F3", PDFObject(7)},
                                                {"F4", PDFObject(PDFStream(font, tessera::model::Bytes{}))}}))},
         {"XObject", PDFObject(Dict::from_entries({{"X1", PDFObject(PDFStream(Dict{}, tessera::model::Bytes{'x'}))},
                                                   {"X2", PDFObject(PDFObjRef{8, 0})}}))},
         {"ColorSpace", PDFObject(PDFObjRef{3, 0})}});
    PageResources r = load_resources(resources, nullptr);
    // Fonts are built as they are selected, and only names the category
    // holds are remembered.
    EXPECT_EQ(r.font_entries, 4u);
    EXPECT_TRUE(r.fontmap.empty());
    for (const char* name : {"F2", "F3", "F4", "F9"}) EXPECT_FALSE(select_font(r, name, nullptr)) << name;
    const SharedFont f1 = select_font(r, "F1", nullptr);
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->fontname(), std::optional<std::string_view>("Courier"));
    EXPECT_EQ(select_font(r, "F1", nullptr), f1);
    EXPECT_EQ(r.fontmap.size(), 4u);
    // The XObject category holds two entries; only X1 gives a stream.
    EXPECT_EQ(r.xobjmap.size(), 2u);
    EXPECT_TRUE(r.xobjmap.get("X1"));
    EXPECT_FALSE(r.xobjmap.get("X2"));
    EXPECT_FALSE(r.xobjmap.get("X3"));
    EXPECT_EQ(*r.resources, resources);
    // Moved with its dictionary, the category is still found.
    PageResources moved = std::move(r);
    r = PageResources();
    EXPECT_TRUE(moved.xobjmap.get("X1"));
    EXPECT_EQ(moved.xobjmap.size(), 2u);

    // Categories given by reference need a document.
    PageResources by_ref = load_resources(
        Dict::from_entries({{"Font", PDFObject(PDFObjRef{1, 0})}, {"XObject", PDFObject(PDFObjRef{2, 0})}}), nullptr);
    EXPECT_FALSE(select_font(by_ref, "F1", nullptr));
    EXPECT_EQ(by_ref.font_entries, 0u);
    EXPECT_TRUE(by_ref.xobjmap.empty());
}

namespace {

// Resource entries the running page has drawn from the call.
std::uint64_t entries_drawn(const mt::Ledger& ledger) {
    return ledger.drawn[static_cast<std::size_t>(mt::Budget::ResourceEntries)];
}

// A document of image XObjects: 2 is the XObject category, 3 an image whose
// colour space (4) is given by reference, 5 an image no page paints.
std::shared_ptr<const PDFDocument> painted_images_document() {
    const std::string image = "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 ";
    return PDFDocument::new_with_cache(bytes_of(pdf_of({
                                           "<< /Type /Catalog >>",  // 1
                                           "<< /Im1 3 0 R /Im2 5 0 R /N 7 >>",  // 2
                                           plain_stream("x", image + "/ColorSpace 4 0 R"),  // 3
                                           "[/Indexed /DeviceRGB 1 <000000FFFFFF>]",  // 4
                                           plain_stream("x", image + "/ColorSpace 4 0 R /Decode [6 0 R 6 0 R]"),  // 5
                                           "1",  // 6
                                       })),
                                       "", 64);
}

}  // namespace

// The XObject category is not walked when the resources are loaded: an
// image is taken and prepared when its name is painted, once per resources,
// and its copies are charged to the call's resource entries as the
// resources dictionary is.
TEST(Resources, ImagesArePreparedWhenPainted) {
    using tessera::model::PDFObjRef;
    const auto doc = painted_images_document();
    mt::CallMeter call;
    mt::Ledger ledger;
    const mt::Scope scope(&call, &ledger);
    PageResources r = load_resources(Dict::from_entries({{"XObject", PDFObject(PDFObjRef{2, 0})}}), doc.get());
    EXPECT_EQ(entries_drawn(ledger), 0u);  // the dictionary is shared, not walked
    EXPECT_EQ(r.xobjmap.size(), 3u);
    const SharedStream* im1 = r.xobjmap.get("Im1");
    ASSERT_TRUE(im1);
    const SharedStream first = *im1;
    EXPECT_EQ(first->get("ColorSpace")->as_array().size(), 4u);
    // The image's seven values, then the colour space's array and its four.
    EXPECT_EQ(entries_drawn(ledger), 7u + 5u);
    EXPECT_EQ(*r.xobjmap.get("Im1"), first);
    EXPECT_EQ(entries_drawn(ledger), 12u);
    EXPECT_FALSE(r.xobjmap.get("N"));
    EXPECT_FALSE(r.xobjmap.get("Im9"));
    EXPECT_EQ(entries_drawn(ledger), 12u);
    EXPECT_FALSE(ledger.refused);
}

// A copy the page refuses is never made: an image comes as stored, and the
// page is marked refused.
TEST(Resources, RefusedCopiesAreNotMade) {
    using tessera::model::PDFObjRef;
    const auto doc = painted_images_document();
    const std::size_t kEntries = static_cast<std::size_t>(mt::Budget::ResourceEntries);
    const Dict resources = Dict::from_entries({{"XObject", PDFObject(PDFObjRef{2, 0})}});
    // Room for the image's own values, not its colour space.
    mt::CallMeter call;
    mt::Ledger ledger;
    ledger.allowance[kEntries] = 9;
    const mt::Scope scope(&call, &ledger);
    PageResources r = load_resources(resources, doc.get());
    const SharedStream* im1 = r.xobjmap.get("Im1");
    ASSERT_TRUE(im1);
    EXPECT_TRUE((*im1)->get("ColorSpace")->if_ref());
    EXPECT_TRUE(ledger.refused);
    EXPECT_EQ(ledger.cut, "page resource entries");
}

// Each target is weighed before it is copied: one too large for what the
// image may still copy stays a reference, however often it is named, while
// small ones are resolved.
TEST(Resources, TargetsAreWeighedBeforeTheyAreCopied) {
    using tessera::model::PDFObjRef;
    using tessera::model::PDFStream;
    const std::size_t kCap = tessera::limits::kMaxImageCopiedEntries;
    std::string large = "[";
    for (std::size_t i = 0; i < kCap; ++i) large += "0 ";
    std::string large_dict = "<<";
    for (std::size_t i = 0; i < kCap; ++i) large_dict += " /K" + std::to_string(i) + " 1";
    std::string hundred_numbers = "[";
    for (int i = 0; i < 100; ++i) hundred_numbers += "0 ";
    // A string weighs one entry per 64 bytes: this one the whole allowance.
    const std::string long_string = "(" + std::string(kCap * 64, 'a') + ")";
    const auto doc = PDFDocument::new_with_cache(bytes_of(pdf_of({
                                                     "<< /Type /Catalog >>",  // 1
                                                     large + "]",  // 2
                                                     "[0 1]",  // 3
                                                     large_dict + " >>",  // 4
                                                     "<< /K 1 >>",  // 5
                                                     "[/Indexed /DeviceRGB 1 7 0 R]",  // 6
                                                     long_string,  // 7
                                                     hundred_numbers + "]",  // 8
                                                 })),
                                                 "", 64);
    auto image = [](std::string_view key, PDFObject value) {
        return std::make_shared<const PDFStream>(
            Dict::from_entries({{"Subtype", PDFObject::name("Image")}, {std::string(key), std::move(value)}}),
            tessera::model::Bytes{});
    };
    const PDFObject big{PDFObjRef{2, 0}}, small{PDFObjRef{3, 0}}, big_dict{PDFObjRef{4, 0}},
        small_dict{PDFObjRef{5, 0}};
    const SharedStream decode =
        prepare_image_xobject(image("Decode", tessera::model::Array{big, small, big, small}), nullptr, *doc);
    EXPECT_EQ(decode->get("Decode")->as_array(), (tessera::model::Array{big, PDFObject(tessera::model::Array{0, 1}),
                                                                        big, PDFObject(tessera::model::Array{0, 1})}));
    const SharedStream parms =
        prepare_image_xobject(image("DecodeParms", tessera::model::Array{big_dict, small_dict}), nullptr, *doc);
    EXPECT_EQ(parms->get("DecodeParms")->as_array()[0], big_dict);
    EXPECT_TRUE(parms->get("DecodeParms")->as_array()[1].if_dict());
    const SharedStream space = prepare_image_xobject(image("ColorSpace", big_dict), nullptr, *doc);
    EXPECT_EQ(*space->get("ColorSpace"), big_dict);
    // The lookup string of an Indexed space is weighed by its length.
    EXPECT_EQ(resolve_image_colorspace(PDFObject(PDFObjRef{6, 0}), *doc).as_array()[3], PDFObject(PDFObjRef{7, 0}));
    EXPECT_EQ(resolve_decode_parms(big_dict, *doc), big_dict);

    // Targets named again and again are copied while the image's allowance
    // lasts: after the dictionary's 202 entries, each array of 100 weighs 101.
    const PDFObject hundred{PDFObjRef{8, 0}};
    const SharedStream many =
        prepare_image_xobject(image("Decode", tessera::model::Array(200, hundred)), nullptr, *doc);
    const tessera::model::Array& elements = many->get("Decode")->as_array();
    const auto resolved =
        std::count_if(elements.begin(), elements.end(), [](const PDFObject& e) { return e.if_array(); });
    EXPECT_EQ(static_cast<std::size_t>(resolved), (kCap - 202) / 101);
    EXPECT_EQ(elements.back(), hundred);
}

namespace {

// A stream object whose data is Flate data of Flate data of `text`.
std::string twice_deflated_stream(const std::string& text) {
    auto deflate = [](const std::string& in) {
        uLongf size = compressBound(static_cast<uLong>(in.size()));
        std::string out(size, '\0');
        EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                            static_cast<uLong>(in.size()), 9),
                  Z_OK);
        out.resize(size);
        return out;
    };
    const std::string data = deflate(deflate(text));
    return "<< /Length " + std::to_string(data.size()) + " /Filter [/FlateDecode /FlateDecode] >>\nstream\n" + data +
           "\nendstream";
}

}  // namespace

// A content stream that inflates past its own bound runs as far as it was
// decoded, and the page ends there, the bound named as its cut; a page with
// no content bytes left decodes no content at all.
TEST(InterpreterContent, DecodesAreWeighedBeforeTheyRun) {
    const std::string bomb = "(before) Tj " + std::string(std::size_t{16} << 20, ' ') + "(lost) Tj";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /MediaBox [0 0 200 200] /Contents [4 0 R 5 0 R] /Resources << >> >>",
        twice_deflated_stream(bomb),
        plain_stream("(after) Tj"),
    };
    const struct {
        const char* what;
        bool content_spent;
        Lines texts;
        std::string_view cut;
    } cases[] = {
        {"cut", false, {"text DeviceGray (before)"}, "content stream inflation"},
        {"no content bytes left", true, {}, "page content bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DocRun d(objects);
        mt::CallMeter call;
        mt::Ledger ledger;
        if (c.content_spent) ledger.allowance[static_cast<std::size_t>(mt::Budget::ContentBytes)] = 0;
        {
            const mt::Scope scope(&call, &ledger);
            d.run_page();
        }
        Lines texts;
        for (const std::string& line : d.dev.log)
            if (line.starts_with("text")) texts.push_back(line);
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(ledger.cut, c.cut);
        EXPECT_EQ(ledger.refused, c.content_spent);
        // The cut decode's work, all its stages counted; nothing listed after
        // it is decoded. Nothing at all without content bytes to run.
        const std::size_t stored = d.doc->getobj_shared(4)->if_stream()->get_rawdata().size();
        const std::uint64_t work = c.content_spent ? 0 : tessera::document::content_inflation_limit(stored) + 1;
        EXPECT_EQ(ledger.drawn[static_cast<std::size_t>(mt::Budget::ContentBytes)], work);
    }
}

namespace {

// Records an item per byte shown, path painted, figure and image.
struct ItemDevice : PDFDevice {
    std::uint64_t items = 0;
    void begin_figure(std::string_view, const Rect&, const Matrix&) { ++items; }
    void render_image(std::string_view, const tessera::model::PDFStream&) { ++items; }
    void paint_path(const PDFGraphicState&, bool, bool, bool, std::span<const PathSegment>) { ++items; }
    void render_string(PDFTextState&, std::span<const PDFTextSeqItem> seq, const PDFColorSpace&,
                       const PDFGraphicState&) {
        for (const PDFTextSeqItem& item : seq) items += item.bytes.size();
    }
    std::uint64_t items_recorded() const { return items; }
};

// The items page `index` recorded and bought, the page run alone (`meter`
// null) or as a call's page.
std::pair<std::uint64_t, std::uint64_t> items_bought(const PDFDocument& doc, std::size_t index,
                                                     mt::CallMeter* meter = nullptr, mt::Ledger* ledger = nullptr) {
    const mt::Scope scope(meter, ledger);
    ItemDevice dev;
    PDFResourceManager rm;
    PDFPageInterpreter<ItemDevice> interp(rm, dev);
    interp.process_page(PDFPage::get_page_by_index(doc, index), &doc);
    return {dev.items, interp.items_bought()};
}

}  // namespace

TEST(InterpreterItemShares, AStreamBuysTheItemsItsOwnOperatorsRecordedOnItsFirstRun) {
    // The page's content stored as it is, and forms: E records nothing, X a
    // line, T six glyphs, N paints T twice. A paint buys its figure; a
    // form's operators buy what it draws on its first run on the page, and
    // what it draws when painted again is bought by the stream that painted
    // it (through a form painted again itself, by the stream that painted
    // that one).
    struct Case {
        std::string content;
        std::uint64_t recorded, bought;
    };
    const Case cases[] = {
        {"% a comment that records nothing\n% and another\n", 0, 0},
        {"q 1 0 0 1 5 5 cm 0.5 g 2 w Q 0 0 m 10 10 l n", 0, 0},  // placed and built, never painted
        {"BT () Tj () Tj [] TJ ET", 0, 0},
        {"BT (abc) Tj ET 0 0 m 10 10 l S", 4, 4},
        {"/E Do /E Do", 2, 2},  // two figures
        {"/X Do /X Do /X Do", 6, 6},  // three figures and lines: the first line the form's, the others the page's
        {"/T Do /T Do", 14, 14},
        {"/N Do /N Do", 30, 30},
        {std::string("BI /W 1 /H 1 /BPC 8 /CS /G ID \0 EI", 34), 2, 2},  // a figure and its image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        DocRun d(page_objects("<< /XObject << /E 5 0 R /X 6 0 R /T 7 0 R /N 8 0 R >> >>", c.content,
                              {form("/BBox [0 0 1 1]", ""), form("/BBox [0 0 1 1]", "0 0 m 1 1 l S"),
                               form("/BBox [0 0 1 1]", "BT (abcdef) Tj ET"), form("/BBox [0 0 1 1]", "/T Do /T Do")}));
        EXPECT_EQ(items_bought(*d.doc, 0), std::make_pair(c.recorded, c.bought));
    }
}

TEST(InterpreterItemShares, AStreamBuysAtMostSoManyItemsPerStoredByte) {
    // Two thousand glyphs stored in a few bytes, on the page and in a form
    // painted twice: each stream buys up to its stored bytes' worth, the
    // second paint's glyphs bought by the page's stream that painted it.
    const std::string text = "BT (" + std::string(2000, 'a') + ") Tj ET";
    const tessera_test::FixtureBytes data(text.begin(), text.end());
    const std::uint64_t most = tessera_test::deflated(data).size() * tessera::limits::kItemsPerStoredByte;
    ASSERT_LT(most, 2000u);
    std::vector<std::string> objs = page_objects("<< /XObject << /G 5 0 R >> >>", "", {""});
    objs[3] = tessera_test::flate_stream("", data);
    objs[4] = tessera_test::flate_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", data);
    DocRun d(objs);
    EXPECT_EQ(items_bought(*d.doc, 0), std::make_pair(std::uint64_t{2000}, most));
    const std::string paints = "/G Do /G Do";
    objs[3] = plain_stream(paints);
    DocRun forms(objs);
    EXPECT_EQ(items_bought(*forms.doc, 0),
              std::make_pair(std::uint64_t{4002}, most + paints.size() * tessera::limits::kItemsPerStoredByte));
}

TEST(InterpreterItemShares, EveryPageThatRunsAStreamCountsIt) {
    // Two pages list stream 5 (a line) after their own stream 4 / 6, the
    // second twice: each counts it once, on one call alike.
    DocRun d({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents [4 0 R 5 0 R] >>",
        plain_stream("0 0 m 1 1 l S"),
        plain_stream("0 0 m 10 10 l S 5 5 m 6 6 l S"),
        plain_stream("1 1 m 2 2 l S"),
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents [6 0 R 5 0 R 5 0 R] >>",
    });
    EXPECT_EQ(items_bought(*d.doc, 1), std::make_pair(std::uint64_t{5}, std::uint64_t{3}));
    mt::CallMeter call;
    mt::Ledger first, second;
    EXPECT_EQ(items_bought(*d.doc, 0, &call, &first), std::make_pair(std::uint64_t{3}, std::uint64_t{3}));
    EXPECT_EQ(items_bought(*d.doc, 1, &call, &second), std::make_pair(std::uint64_t{5}, std::uint64_t{3}));
}
