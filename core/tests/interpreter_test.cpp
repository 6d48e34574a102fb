// The page interpreter: its operators on a page of content alone (graphics
// and text state, paths, colours, what it ignores), and documents' pages
// shown in each kind of font, fonts built once per document and shared by
// pages on many threads. Forms, images and marked content are in
// interpreter_forms_test.cpp, resources and the page's budgets in
// interpreter_resources_test.cpp.
#include "tessera/interp/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interpreter_fixture.hpp"
#include "tessera/font/font.hpp"

using namespace tessera::interp;
using tessera::document::PDFPage;
using tessera::model::Color;
using tessera_test::plain_stream;

namespace {

using interpreter_test::DocRun;
using interpreter_test::fmt;
using interpreter_test::Lines;
using interpreter_test::page_of;
using interpreter_test::PageRun;
using interpreter_test::RecordingDevice;
using tessera_test::bytes_of;

// The device calls of the content, without begin_page, the first ctm and end_page.
std::vector<std::string> calls(const std::string& content, PageRun* keep = nullptr) {
    PageRun local;
    PageRun& r = keep ? *keep : local;
    r.interp.process_page(page_of(content), nullptr);
    // The log always opens with begin_page and the first ctm and closes with end_page, so dropping
    // two entries at the front and one at the back leaves only what the content itself caused;
    // this relies on the log holding at least those three entries.
    std::vector<std::string> out(r.dev.log.begin() + 2, r.dev.log.end() - 1);
    return out;
}

// Each case pairs a MediaBox, Rotate and UserUnit with the begin_page line expected. A 90° turn of
// a 595×842 box gives (0,-1,1,0,-0,595), taking the box width as the vertical shift. Rotations
// that are not a multiple of 90, such as 45, and the case -90 both give the identity. A missing
// box becomes 0,0,612,792. A UserUnit of 2 doubles the rotation entries (0,-2,2,0) but leaves the
// shift at 100.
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
        // The substring starts at the last space, so it keeps the leading blank and the matrix,
        // e.g. " (0,-1,1,0,-0,595)".
        EXPECT_EQ(r.dev.log[1], "ctm" + c.begin.substr(c.begin.rfind(' ')));
        EXPECT_EQ(r.dev.log[2], "end_page 1");
    }
}

TEST(Interpreter, GraphicsStateOperators) {
    // Q reports the restored identity ctm, and a Q with nothing saved, even after an operand,
    // calls nothing. cm with seven operands uses the last six. In the fourth case the /x spoils
    // the first cm, and the second cm then has only five operands; so the stack is emptied after
    // each operator, even one it refuses.
    EXPECT_EQ(calls("q 2 0 0 2 0 0 cm Q"), (Lines{"ctm (2,0,0,2,0,0)", "ctm (1,0,0,1,-0,-0)"}));
    EXPECT_EQ(calls("Q Q 10 Q"), Lines{});
    EXPECT_EQ(calls("1 2 3 4 5 6 7 cm"), (Lines{"ctm (2,3,4,5,6,7)"}));
    EXPECT_EQ(calls("1 2 3 4 5 /x cm 1 2 3 4 5 cm"), Lines{});

    struct C {
        std::string content;
        double width;
    };
    // A width is scaled by the ctm in force when w runs: a 2× scale gives 6, a pure rotation keeps
    // 3, and a cm after w does not change it. A non-number leaves the width as it was, and a
    // negative width is kept.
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
    // The dash pattern drops the name /x. Cap 1.9 and join -2.7 truncate toward zero, to 1 and -2.
    // gs with a name the page lacks changes none of the fields checked.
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
    // A non-array first operand still replaces the earlier dash: the pattern becomes empty and the
    // phase becomes 2. A lone operand, as in "5 d", sets no dash at all.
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
        // Integer operands wrap modulo 2^32: 4294967297 gives 1 and 4294967295 gives -1. Reals
        // truncate toward zero and saturate past the int32 range, so 3000000000.5 gives
        // 2147483647.
        calls(c.operand + " Tr", &r);
        // "1e99" is the number 1 and a keyword: Tr sees a keyword and does nothing.
        EXPECT_EQ(r.interp.textstate().render, c.value) << c.operand;
    }
    // NaN maps to 0, and the infinities map to the int32 bounds.
    EXPECT_EQ(saturate_int32(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(saturate_int32(std::numeric_limits<double>::infinity()), 2147483647);
    EXPECT_EQ(saturate_int32(-std::numeric_limits<double>::infinity()), -2147483647 - 1);
}

TEST(Interpreter, PathOperators) {
    // Each paint logs three flags (stroke, fill, even-odd) and then its segments. re becomes M,
    // three L and h. v takes the current point as its first control, or 0,0 once n has cleared it.
    // y repeats the end point as the second control. In a c, a name counts as 0, while a c with
    // five operands is dropped. s and b append h. W n discards the path, so the S after it paints
    // an empty one. sh and BX/EX call nothing.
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
    // The path survives q/Q, and its points are logged as given, without the ctm in force at the
    // time.
    for (const auto& [content, expected] : cases) EXPECT_EQ(calls(content), expected) << content;

    PageRun r;
    // The device receives the state as it stood at paint time, including the fill colour. After
    // the paint, the path and the current point are both cleared.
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
    // SC with one operand in an RGB space logs a gray value but keeps the DeviceRGB space. Two
    // operands in a gray space are refused. A name among RG operands counts as 0, so "1 /x 3 RG"
    // gives rgb 1 0 3. Too few operands for rg are refused. An extra leading operand to k is
    // ignored, and the last four are used.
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
    // Pattern is a predefined space with one component. ICCBased and DeviceN are not predefined,
    // so they give null.
    EXPECT_EQ(tessera::model::predefined_colorspace("Pattern")->ncomponents, 1u);
    EXPECT_EQ(tessera::model::predefined_colorspace("ICCBased"), nullptr);
    EXPECT_EQ(tessera::model::predefined_colorspace("DeviceN"), nullptr);
    // A pattern colour nested in another yields the components of its innermost base colour. An
    // uncoloured pattern over a coloured one yields none.
    const Color nested = Color::pattern_uncolored(Color::pattern_uncolored(Color::rgb(0.1, 0.2, 0.3), "P1"), "P2");
    EXPECT_EQ(nested.to_vec(), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_TRUE(Color::pattern_uncolored(Color::pattern_colored("P"), "Q").to_vec().empty());
}

TEST(Interpreter, QRestoresStateButNotPath) {
    PageRun r;
    // Q restores the stroke colour, the line width and the character spacing saved by q. The stack
    // depth returns to 0.
    calls("1 0 0 RG 2 w q 0 1 0 RG 5 w 2 Tc Q", &r);
    EXPECT_EQ(fmt(r.interp.graphicstate().scolor), "rgb 1 0 0");
    EXPECT_EQ(r.interp.graphicstate().linewidth, 2.0);
    EXPECT_EQ(r.interp.textstate().charspace, 0.0);
    EXPECT_EQ(r.interp.gstack_depth(), 0u);
}

TEST(Interpreter, TextOperators) {
    // TJ logs strings and numbers but drops the name /X, and an empty array still logs a text
    // call. TJ with a string operand and ' with a name operand call nothing.
    EXPECT_EQ(
        calls("(A) Tj [(A) -250 (B) /X 3 (Z)] TJ [] TJ (A) TJ /x ' (x) '"),
        (Lines{"text DeviceGray (A)", "text DeviceGray (A) -250 (B) 3 (Z)", "text DeviceGray", "text DeviceGray (x)"}));

    PageRun r;
    // Tf with only a name is refused. An unknown name is still recorded with its size, but the
    // font stays null.
    calls("/F1 Tf", &r);
    EXPECT_EQ(r.interp.textstate().fontname, std::nullopt);
    calls("/F9 10 Tf", &r);
    EXPECT_EQ(r.interp.textstate().fontname, std::optional<std::string>("F9"));
    EXPECT_EQ(r.interp.textstate().fontsize, 10.0);
    EXPECT_EQ(r.interp.textstate().font, nullptr);
    PageRun r2;
    // A string in the size position still sets the name, and the size read afterwards is 12.
    calls("/F1 (x) Tf", &r2);
    EXPECT_EQ(r2.interp.textstate().fontsize, 12.0);
    EXPECT_EQ(r2.interp.textstate().fontname, std::optional<std::string>("F1"));

    // Names are shared between Tf operators: a page switching between more
    // fonts than are kept still names each one right, and a state saved by q
    // keeps its own name however many others came since.
    PageRun many;
    // This content sets F0, saves with q, then switches fonts 117 times (3 rounds of F1 to F39)
    // before Q. Q must bring back F0, and later switches must still report each name correctly.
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
    // T* moves down by the leading times the matrix's vertical scale: with Tm scale 3, ty goes
    // from 20 to 20 − 5·3 = 5. TD -14 sets the leading to 14, so it and the T* after it move −28
    // in total. Td offsets add up (4,6) and are scaled by Tm (2,2). BT resets the matrix, and a Td
    // with a name does nothing.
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
    // The first " sets the word spacing to 1 and the character spacing to 2 and shows (x). Across
    // the three " operators the line moves twice by leading 10, ending at −20, and two of them log
    // text.
    EXPECT_EQ(calls("10 TL 1 2 (x) \" 1 2 /x \" (x) \"", &q), (Lines{"text DeviceGray (x)", "text DeviceGray ()"}));
    EXPECT_EQ(q.interp.textstate().charspace, 2.0);
    EXPECT_EQ(q.interp.textstate().wordspace, 1.0);
    EXPECT_EQ(fmt(q.interp.textstate().matrix), "(1,0,0,1,0,-20)");

    PageRun s;
    // A leading of 3 is stored as −3. BT after Td and Tj puts the line matrix back to 0,0.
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
    // With no positioning after it, the line matrix keeps the pen position the device reported for
    // the shown string.
    calls("(a) Tj", &pen);
    EXPECT_EQ(pen.interp.textstate().linematrix, (Point{7, 0}));
}

TEST(Interpreter, UnknownAndIgnoredOperatorsEmptyTheStack) {
    // An unknown operator empties the stack, so the m after it has no operands. ET and a stray ")"
    // do the same. MP and DP call nothing.
    EXPECT_EQ(calls("1 2 foo m"), Lines{});
    EXPECT_EQ(calls("1 2 ET 3 4 m S"), (Lines{"paint S-- M3,4"}));
    EXPECT_EQ(calls("1 2 ) m S"), (Lines{"paint S--"}));
    EXPECT_EQ(calls("/P MP /P <<>> DP"), Lines{});
}

// ------------------------------------------------------------ from documents

// The text of each shown string, through the font the device was given.
std::vector<std::string> shown_text(const RecordingDevice& dev, const std::vector<std::string>& strings) {
    // Each recorded text is paired, by position, with the raw bytes the caller supplies. The bytes
    // are decoded to CIDs through the font the device received, and each CID is mapped to Unicode,
    // with "?" where there is no mapping. The font is written "none" when there is no font.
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
    // Each font kind is covered once. F2's Differences map 65 to /Z, so "AB" reads "ZB", and its
    // 500 width reads back as 0.5. F3's ToUnicode maps 0024 and 0025 to Q and R. F4 is a Type3
    // font without a BaseFont, so it takes its resource name. F5 is a direct dictionary rather
    // than a reference.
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
    // Both pages run through one DocRun, so their fonts come from the same document. F1 resolves
    // to object 6 on each page and gives the same font pointer. Object 7, which has no BaseFont,
    // is named G on the first page and H on the second.
    d.run_page(0);
    d.run_page(1);
    ASSERT_EQ(d.dev.texts.size(), 6u);
    // F1 on both pages: the same font. The nameless font takes each page's name.
    EXPECT_EQ(d.dev.texts[0].font, d.dev.texts[3].font);
    EXPECT_EQ(d.dev.texts[1].font->fontname(), std::optional<std::string_view>("G"));
    EXPECT_EQ(d.dev.texts[5].font->fontname(), std::optional<std::string_view>("H"));
}

TEST(InterpreterDocument, ContentsArrayAndMissingResources) {
    // The contents array names object 9, which the document does not hold, and the run continues
    // with object 5. The string split across streams 4 and 5 joins into "Hello". The Tf at the end
    // selects 42, which is not a font, and no call comes of it.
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

}  // namespace

TEST(InterpreterDocument, ConcurrentPagesShareFontsAndAgree) {
    // Worker threads interpret pages of one document at once; fonts come
    // from the document's shared cache and every thread sees the same calls.
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    const int pages = 8;
    for (int i = 0; i < pages; ++i) {
        // Page i is object 3+2i and its content is 4+2i. With 8 pages, the two fonts become
        // objects 19 and 20 and the ToUnicode stream becomes 21. Objects are pushed in number
        // order, since objs[0] is object 1.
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

    // Each run has its own device and resource manager, but all runs use the same document. Pages
    // run in order, and the font names shown are appended to the log for comparison.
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
    // Four threads run every page at the same time. Each must produce the same log as the first,
    // and Helvetica must appear once per page.
    std::vector<std::vector<std::string>> results(4);
    std::vector<std::thread> threads;
    for (auto& r : results) threads.emplace_back(run_all, std::ref(r));
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
    EXPECT_EQ(std::count(results[0].begin(), results[0].end(), "Helvetica"), pages);
}
