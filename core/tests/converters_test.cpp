// Exact output of the HTML, hOCR and XML converters on small pages, and the
// escaping of everything a file decides.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tessera/converter/html.hpp"
#include "tessera/converter/xml.hpp"

namespace {

using namespace tessera;
using namespace tessera::layout;
using tessera::converter::HOCRConverter;
using tessera::converter::HTMLConverter;
using tessera::converter::XMLConverter;

// Keeps every piece written; fails every write when `fail` is set.
struct Pieces {
    // Each write_all call adds exactly one entry here, so tests can check both how many pieces a
    // converter wrote and what each single piece holds, not only the joined text.
    std::vector<std::string> pieces;
    // While set, nothing is recorded and every write and flush reports failure, which lets a test
    // check what a converter does after its writes fail.
    bool fail = false;
    std::string joined() const {
        std::string s;
        for (const auto& p : pieces) s += p;
        return s;
    }
};
// Stands in as the writer type the converters are templated on. It shares the `Pieces` it points
// to with the test, so the test can clear, inspect or fail the output while the converter still
// holds the writer.
struct RecWriter {
    Pieces* out;
    // Returns false without recording the text when the shared `fail` flag is set. Otherwise it
    // stores a copy of the view, so the piece stays valid after the converter's buffer changes.
    bool write_all(std::string_view s) {
        if (out->fail) return false;
        out->pieces.emplace_back(s);
        return true;
    }
    bool flush() { return !out->fail; }
};

// Builds a character with Helvetica at size 12 unless told otherwise. These defaults are the
// "Helvetica" and "12.000" that the expected XML text shows.
LTChar ch(const Rect& box, std::string text, std::string font = "Helvetica", double size = 12) {
    return LTChar::builder(box, std::move(text), std::move(font), size).build();
}

// A horizontal line of the given elements with the given box.
LTTextLineHorizontal hline(const Rect& box, std::vector<TextLineElement> elements) {
    // The box is given explicitly, and the expected outputs are written against that box.
    LTTextLineHorizontal l;
    for (auto& e : elements) l.add_element(std::move(e));
    l.set_bbox(box);
    return l;
}

// The index is what the converters print for the box: the XML textbox id, the hOCR block id, and,
// plus one, the HTML debug label.
LTTextBoxHorizontal hbox(std::int32_t index, std::vector<LTTextLineHorizontal> lines) {
    LTTextBoxHorizontal b;
    for (auto& l : lines) b.add(std::move(l));
    b.index = index;
    return b;
}

// Rotation defaults to 0. The XML converter prints it as an integer, so 90.7 appears as "90".
LTPage page_of(std::int32_t pageid, const Rect& box, std::vector<LTItem> items, double rotate = 0) {
    LTPage p(pageid, box, rotate);
    for (auto& i : items) p.add(std::move(i));
    return p;
}

// "Hi" in Helvetica-Bold 12 at (72, 700), then the line end.
LTPage hi_page() {
    // With a page 792 high, the hOCR converter turns this line's y range 700..712 into 80..92,
    // which gives the expected 'bbox 72 80 120 92'.
    auto line = hline({72, 700, 120, 712}, {ch({72, 700, 79, 712}, "H", "Helvetica-Bold"),
                                            ch({79, 700, 82, 712}, "i", "Helvetica-Bold"), LTAnno("\n")});
    return page_of(1, {0, 0, 612, 792}, {TextBoxType(hbox(0, {line}))});
}

// ---------------------------------------------------------------- HTML

TEST(HtmlConverter, WorkedExampleWithDefaults) {
    // Worked numbers at scale 1 with a page margin of 50. The page border is drawn at top 50. The
    // box top is 50 + (792 − 712) = 130. After the page, yoffset is 50 + 792 + 50 = 892.
    Pieces out;
    auto line =
        hline({100, 700, 200, 712}, {ch({100, 700, 106, 712}, "a"), ch({106, 700, 112, 712}, "b"), LTAnno("\n")});
    {
        // The start page number is 1. The constructor writes the three header pieces at once,
        // before any page arrives.
        HTMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
        ASSERT_EQ(out.pieces.size(), 3u);
        c.receive_layout(page_of(1, {0, 0, 612, 792}, {TextBoxType(hbox(0, {line}))}));
        // yoffset has moved past the whole page plus one more margin, so it is where the next
        // page's border would start.
        EXPECT_EQ(c.yoffset, 892.0);
        EXPECT_EQ(c.pageno, 2);
        c.close();
    }
    // The line-end annotation "\n" ends up inside the box's text ("ab\n"). The closing index links
    // each page received, here only page 1.
    EXPECT_EQ(out.joined(),
              "<html><head>\n"
              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
              "</head><body>\n"
              "<span style=\"position:absolute; border: gray 1px solid; left:0px; top:50px; width:612px; "
              "height:792px;\"></span>\n"
              "<div style=\"position:absolute; top:50px;\"><a name=\"1\">Page 1</a></div>\n"
              "<div style=\"position:absolute; border: textbox 1px solid; writing-mode:lr-tb; left:100px; top:130px; "
              "width:100px; height:12px;\">ab\n</div>"
              "<div style=\"position:absolute; top:0px;\">Page: <a href=\"#1\">1</a></div>\n"
              "</body></html>\n");
}

// With an empty codec the meta tag has no charset. With no page received, the page index is still
// written, but with no links.
TEST(HtmlConverter, EmptyCodecAndNoPages) {
    Pieces out;
    // Pieces 0 to 2 are the html/head opening, the meta tag and the end of head. Close then writes
    // piece 3, the index, and piece 4, the end of the document.
    HTMLConverter<RecWriter> c(RecWriter{&out}, "", 1, std::nullopt);
    c.close();
    EXPECT_EQ(out.pieces.at(1), "<meta http-equiv=\"Content-Type\" content=\"text/html\">\n");
    EXPECT_EQ(out.pieces.at(3), "<div style=\"position:absolute; top:0px;\">Page: </div>\n");
    EXPECT_EQ(out.pieces.at(4), "</body></html>\n");
}

// Debug level 1 draws coloured borders around layout items. A text box also gets a blue label
// showing its index plus one. For index 4 the label is "5", at font size trunc(20 × 1 × 0.5) = 10
// px.
TEST(HtmlConverter, DebugModeShowsBoxBorderAndLabel) {
    Pieces out;
    auto c = HTMLConverter<RecWriter>::with_debug(RecWriter{&out}, "utf-8", 1, std::nullopt, 1);
    c.set_fontscale(0.5);
    c.set_showpageno(false);
    // Clearing after construction drops the header, so the searches below only see what the page
    // wrote.
    out.pieces.clear();
    auto line = hline({10, 10, 20, 20}, {ch({10, 10, 20, 20}, "x"), LTAnno("\n")});
    c.receive_layout(page_of(1, {0, 0, 100, 100}, {TextBoxType(hbox(4, {line}))}));
    std::string s = out.joined();
    // The box top is 50 + (100 − 20) = 130, and its size is 10 × 10 px.
    EXPECT_NE(s.find("border: cyan 1px solid; left:10px; top:130px; width:10px; height:10px;"), std::string::npos);
    // Label index + 1, at font size trunc(20 * scale * fontscale).
    EXPECT_NE(s.find("<span style=\"position:absolute; color:blue; left:10px; top:130px; font-size:10px;\">5</span>\n"),
              std::string::npos);
    // Debug maps have no entry for text lines in the text map, but a border.
    EXPECT_EQ(s.find("magenta"), std::string::npos) << "text lines inside boxes are not visited";
}

// In exact mode each coordinate is truncated toward zero and clamped to the int32 range. A NaN
// becomes 0. So 12.9 gives 12, −12.9 gives −12, and ±3e10 give the int32 limits.
TEST(HtmlConverter, ExactModeSaturatesCoordinates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x;
        const char* left;
    } cases[] = {{3.0e10, "left:2147483647px"},
                 {-3.0e10, "left:-2147483648px"},
                 {nan, "left:0px"},
                 {12.9, "left:12px"},
                 {-12.9, "left:-12px"}};
    for (const Case& k : cases) {
        Pieces out;
        HTMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
        c.set_layoutmode("exact");
        c.set_showpageno(false);
        out.pieces.clear();
        // The character "<&>" sits directly on a 0×0 page, so its top depends only on the margin.
        // Its text must come out escaped.
        c.receive_layout(page_of(1, {0, 0, 0, 0}, {ch({k.x, 0, 1, 10}, "<&>")}));
        // "char" has a text colour but no border colour by default.
        std::string s = out.joined();
        // Only the left value changes from case to case. It is printed right after the default
        // text colour of a character.
        EXPECT_NE(s.find(std::string("color:black; ") + k.left), std::string::npos) << k.x << "\n" << s;
        EXPECT_NE(s.find(">&lt;&amp;&gt;</span>\n"), std::string::npos) << s;
    }
}

// The line is placed in three ways: in a horizontal box, in a vertical box, and directly on the
// page. In each case exact mode must draw the line border and place each character at its own
// spot. The annotations " " and "\n" are written as bare text between the spans.
TEST(HtmlConverter, ExactModePlacesTheCharsOfEveryLine) {
    const std::vector<TextLineElement> elements = {ch({10, 20, 16, 32}, "a"), LTAnno(" "), ch({16, 20, 22, 32}, "<"),
                                                   LTAnno("\n")};
    auto horizontal = [&] { return hline({10, 20, 22, 32}, elements); };
    auto vertical = [&] {
        LTTextLineVertical l;
        for (const auto& e : elements) l.add_element(e);
        l.set_bbox({10, 20, 22, 32});
        return l;
    };
    LTTextBoxVertical vbox;
    vbox.add(vertical());
    // The items are built once and copied into each converter run, so all runs see the same input.
    const struct {
        const char* what;
        LTItem item;
    } cases[] = {
        {"horizontal box", TextBoxType(hbox(0, {horizontal()}))},
        {"vertical box", TextBoxType(vbox)},
        {"line on the page", TextLineType(horizontal())},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        for (bool exact : {true, false}) {
            Pieces out;
            auto c = HTMLConverter<RecWriter>::with_debug(RecWriter{&out}, "utf-8", 1, std::nullopt, 1);
            c.set_layoutmode(exact ? "exact" : "normal");
            c.set_showpageno(false);
            out.pieces.clear();
            c.receive_layout(page_of(1, {0, 0, 100, 100}, {k.item}));
            // For the char boxes 20..32 on a page 100 high, top = 50 + (100 − 32) = 118. Left
            // comes from each char's x0, 10 and 16.
            const std::string s = out.joined();
            // The line's border, then each char at its place, the
            // annotations between them as text; no box text.
            const std::string placed =
                "<span style=\"position:absolute; border: magenta 1px solid; left:10px; top:118px; width:12px; "
                "height:12px;\"></span>\n"
                "<span style=\"position:absolute; color:black; left:10px; top:118px; font-size:12px;\">a</span>\n "
                "<span style=\"position:absolute; color:black; left:16px; top:118px; font-size:12px;\">&lt;</span>\n"
                "\n";
            // Both the placed spans and any "color:black" appear only in exact mode. In normal
            // mode no character gets its own positioned span.
            EXPECT_EQ(s.find(placed) != std::string::npos, exact) << s;
            EXPECT_EQ(s.find("color:black") != std::string::npos, exact) << s;
            if (exact) {
                // In exact mode no box text div with a writing-mode is written, so the line's text
                // is not also written a second time as flowing text.
                EXPECT_EQ(s.find("writing-mode"), std::string::npos) << s;
            }
        }
    }
}

TEST(HtmlConverter, LayoutModeOtherThanExactFlows) {
    // Only the exact string "exact" turns on exact mode. Another case, a trailing space, "normal"
    // and the empty string all give flowing text.
    for (const char* mode : {"Exact", "exact ", "normal", ""}) {
        Pieces out;
        HTMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
        c.set_layoutmode(mode);
        c.set_showpageno(false);
        out.pieces.clear();
        // The size 9.9 is truncated to 9px, and the subset prefix "ABCDEF+" is dropped from the
        // family.
        c.receive_layout(page_of(1, {0, 0, 10, 10}, {ch({1, 2, 3, 4}, "q", "ABCDEF+Times-Roman", 9.9)}));
        EXPECT_NE(out.joined().find("<span style=\"font-family: Times-Roman; font-size:9px\">q</span>"),
                  std::string::npos)
            << mode;
    }
}

// The family is the part after the last '+'. NUL bytes are removed and the rest is HTML-escaped. A
// name that ends in '+' gives an empty family, and a name without '+' is kept whole.
TEST(HtmlConverter, FontFamilyIsLastSubsetPartWithoutNulAndEscaped) {
    struct Case {
        std::string font, family;
    } cases[] = {
        {"ABCDEF+Times-Roman", "Times-Roman"},
        {"A+B+Courier", "Courier"},
        {std::string("Ti\0mes", 6), "Times"},
        {"Plain", "Plain"},
        {"<script>", "&lt;script&gt;"},
        {"X+a\"b&c", "a&quot;b&amp;c"},
        {"trailing+", ""},
    };
    // font_family is called directly, apart from any page, so only the name handling is tested
    // here.
    for (const Case& k : cases) EXPECT_EQ(converter::html_detail::font_family(k.font), k.family) << k.font;
}

TEST(HtmlConverter, PagesStackWithMarginAndScale) {
    Pieces out;
    // The first number is the scale: the 612 × 792 page comes out 1224 × 1584, and the margin of
    // 50 becomes top 100.
    auto c = HTMLConverter<RecWriter>::with_options(RecWriter{&out}, "utf-8", 1, std::nullopt, 2.0, 1.0);
    c.set_showpageno(false);
    out.pieces.clear();
    // An empty page with showpageno off writes one piece, its border, so two pages give exactly
    // two pieces.
    c.receive_layout(page_of(1, {0, 0, 612, 792}, {}));
    c.receive_layout(page_of(2, {0, 0, 612, 612}, {}));
    ASSERT_EQ(out.pieces.size(), 2u);
    EXPECT_NE(out.pieces[0].find("left:0px; top:100px; width:1224px; height:1584px;"), std::string::npos);
    // The second border starts after margin, first page and margin, all scaled: (50 + 792 + 50) ×
    // 2 = 1784.
    EXPECT_NE(out.pieces[1].find("top:" + std::to_string((50 + 792 + 50) * 2) + "px;"), std::string::npos);
}

TEST(HtmlConverter, ImageNameAndAnnotationEscaped) {
    Pieces out;
    HTMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    c.set_showpageno(false);
    out.pieces.clear();
    // The image name is used as the src attribute, so its quote and angle brackets must be escaped
    // there.
    LTImage img("\"><script>", {10, 20, 30, 60}, {std::nullopt, std::nullopt}, false, 8, {});
    c.receive_layout(page_of(1, {0, 0, 100, 100}, {img, LTAnno("a<b")}));
    std::string s = out.joined();
    // Image top = 50 + 100 − 60 = 90. Width is 30 − 10 = 20 and height is 60 − 20 = 40.
    EXPECT_NE(s.find("<img src=\"&quot;&gt;&lt;script&gt;\" border=\"1\" style=\"position:absolute; left:10px; "
                     "top:90px;\" width=\"20\" height=\"40\" />\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("a&lt;b"), std::string::npos);
    // No raw "<script>" may remain anywhere, whether from the image name or from the annotation
    // text.
    EXPECT_EQ(s.find("<script>"), std::string::npos);
}

// Writes fail for the whole page, yet the page is still counted and listed in the index. Once
// writes work again, close produces its own pieces normally.
TEST(HtmlConverter, WriteFailureDoesNotStopLaterPieces) {
    Pieces out;
    HTMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.fail = true;
    c.receive_layout(hi_page());
    out.fail = false;
    c.close();
    EXPECT_EQ(c.pageno, 2);
    // The 3 header pieces from construction, then the index and the end of the document. Nothing
    // from the failed page was recorded.
    ASSERT_EQ(out.pieces.size(), 3u + 2u);
    EXPECT_EQ(out.pieces[3], "<div style=\"position:absolute; top:0px;\">Page: <a href=\"#1\">1</a></div>\n");
}

// ---------------------------------------------------------------- hOCR

const std::string kHocrHead =
    "<head>\n<title></title>\n<meta http-equiv='Content-Type' content='text/html;charset=utf-8' />\n"
    "<meta name='ocr-system' content='tessera' />\n"
    "  <meta name='ocr-capabilities' content='ocr_page ocr_block ocr_line ocrx_word'/>\n</head>\n<body>\n";

// The constructor writes the root element and the head as 8 pieces. Each page flips y with its own
// height: 792 − 712 = 80 and 792 − 700 = 92.
TEST(HocrConverter, WorkedExample) {
    Pieces out;
    HOCRConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    ASSERT_EQ(out.pieces.size(), 8u);
    EXPECT_EQ(out.joined(),
              "<html xmlns='http://www.w3.org/1999/xhtml' xml:lang='en' lang='en' charset='utf-8'>\n" + kHocrHead);
    out.pieces.clear();
    c.receive_layout(hi_page());
    EXPECT_EQ(out.joined(),
              "<div class='ocr_page' id='1' title='bbox 0 0 612 792'>\n"
              "<div class='ocr_block' id='0' title='bbox 72 80 120 92'>\n"
              "<span class='ocr_line' title='bbox 72 80 120 92'>"
              "<span style='font:\"Helvetica-Bold\"; font-size:12; font-weight: bold; ' class='ocrx_word' "
              "title='bbox 72 80 82 92; x_font Helvetica-Bold; x_fsize 12'>Hi</span>\n"
              "</span>\n</div>\n</div>\n");
    // pageno moves from the start value 1 to 2 once one page has been received.
    EXPECT_EQ(c.pageno, 2);
    out.pieces.clear();
    c.close();
    EXPECT_EQ(out.joined(),
              "<!-- comment in the following line to debug -->\n"
              "<!--script src='https://unpkg.com/hocrjs'></script--></body></html>\n");
}

// An empty codec drops only the charset attribute of the root element. The meta tag in the head
// still declares utf-8.
TEST(HocrConverter, EmptyCodecRoot) {
    Pieces out;
    HOCRConverter<RecWriter> c(RecWriter{&out}, "", 1, std::nullopt);
    EXPECT_EQ(out.pieces.at(0), "<html xmlns='http://www.w3.org/1999/xhtml' xml:lang='en' lang='en'>\n");
    EXPECT_EQ(out.pieces.at(3), "<meta http-equiv='Content-Type' content='text/html;charset=utf-8' />\n");
}

// The words two characters on the page form (characters outside lines, one
// closing annotation at the end).
std::vector<std::string> words_of(const LTChar& a, const LTChar& b) {
    // The characters are put straight on a page 100 high, outside any line, and the final
    // annotation closes the word they form. Only the pieces that contain word spans are kept.
    Pieces out;
    HOCRConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.pieces.clear();
    c.receive_layout(page_of(1, {0, 0, 100, 100}, {a, b, LTAnno("\n")}));
    std::vector<std::string> words;
    for (const auto& p : out.pieces)
        if (p.find("ocrx_word") != std::string::npos) words.push_back(p);
    return words;
}

TEST(HocrConverter, WordMergeTolerances) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double y0b, sizeb;
        std::string fontb;
        std::size_t words;
    } cases[] = {
        {10.0, 12.0, "F", 1},     // same line, far apart horizontally: one word
        {10.0005, 12.0, "F", 1},  // bottom edges within 0.001
        {10.002, 12.0, "F", 2},   // bottom edges apart
        {10.0, 12.0005, "F", 1},  // sizes within 0.001
        {10.0, 12.002, "F", 2},  {nan, 12.0, "F", 1},  // a NaN difference counts as equal
        {10.0, 12.0, "G", 2}, // another font
    };
    for (const Case& k : cases) {
        // The first character is fixed. Only the second one's bottom edge, size and font vary from
        // case to case.
        auto words = words_of(ch({10, 10, 15, 20}, "a", "F", 12), ch({500, k.y0b, 505, 20}, "b", k.fontb, k.sizeb));
        ASSERT_EQ(words.size(), k.words) << k.y0b << " " << k.sizeb << " " << k.fontb;
        if (k.words == 1) {
            EXPECT_NE(words[0].find("title='bbox 10 80 505 90;"), std::string::npos) << words[0];
        }
    }
}

// The style is read from the font name, and the match is case-sensitive: "BoldItalic" gives italic
// and bold, "Italic" gives italic only, and the lowercase "bold" adds no weight.
TEST(HocrConverter, FontStyles) {
    struct Case {
        const char* font;
        const char* style;
    } cases[] = {{"Times-BoldItalic", "font-size:12; font-style: italic; font-weight: bold; '"},
                 {"Times-Italic", "font-size:12; font-style: italic; '"},
                 {"Times-bold", "font-size:12; '"},
                 {"Times", "font-size:12; '"}};
    for (const Case& k : cases) {
        auto words = words_of(ch({1, 1, 2, 2}, "a", k.font), ch({2, 1, 3, 2}, "b", k.font));
        ASSERT_EQ(words.size(), 1u);
        EXPECT_NE(words[0].find(k.style), std::string::npos) << words[0];
    }
}

// The size is printed in its shortest exact form: 12 with no decimals, 1e-7 written out without an
// exponent, and negative zero kept as "-0".
TEST(HocrConverter, FontSizeShortestForm) {
    struct Case {
        double size;
        const char* text;
    } cases[] = {
        {12.0, "x_fsize 12'"}, {11.5, "x_fsize 11.5'"}, {0.0000001, "x_fsize 0.0000001'"}, {-0.0, "x_fsize -0'"}};
    for (const Case& k : cases) {
        auto words = words_of(ch({1, 1, 2, 2}, "a", "F", k.size), ch({2, 1, 3, 2}, "b", "F", k.size));
        ASSERT_EQ(words.size(), 1u);
        EXPECT_NE(words[0].find(k.text), std::string::npos) << words[0];
    }
}

// A space character ends the pending word and is written as its own bare " " piece. The line's
// "\n" annotation and the "</span>\n" close follow it.
TEST(HocrConverter, SpaceCharacterClosesWordAndWhiteSpaceWord) {
    Pieces out;
    HOCRConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.pieces.clear();
    auto line = hline({0, 0, 30, 10},
                      {ch({0, 0, 5, 10}, "a"), ch({5, 0, 10, 10}, " "), ch({10, 0, 15, 10}, "b"), LTAnno("\n")});
    // A word started by a space (nothing pending) is written with empty text.
    c.receive_layout(page_of(1, {0, 0, 100, 100}, {TextLineType(line), ch({0, 0, 1, 1}, " "), LTAnno("\n")}));
    // Piece 0 is the page div and piece 1 the line span, so the words of the line start at piece
    // 2.
    std::vector<std::string> p = out.pieces;
    ASSERT_GE(p.size(), 9u);
    EXPECT_NE(p[2].find(">a</span>"), std::string::npos);
    EXPECT_EQ(p[3], " ");
    EXPECT_NE(p[4].find(">b</span>"), std::string::npos);
    EXPECT_EQ(p[5], "\n");
    EXPECT_EQ(p[6], "</span>\n");
    // The space on the page, outside any line, had no word pending before it, so piece 7 is a word
    // span with nothing between its tags.
    EXPECT_NE(p[7].find("'></span>"), std::string::npos) << p[7];
}

// A word still pending when the page ends is written before the page is closed, so it cannot leak
// into the next page or into close.
TEST(HocrConverter, PendingWordIsWrittenInItsOwnPage) {
    Pieces out;
    HOCRConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.pieces.clear();
    // A word outside any line with nothing after it on a page 100 high...
    c.receive_layout(page_of(1, {0, 0, 100, 100}, {ch({10, 10, 20, 20}, "w")}));
    ASSERT_EQ(out.pieces.size(), 3u);
    // ...is written before the page's end, in that page's coordinates.
    EXPECT_NE(out.pieces[1].find("title='bbox 10 80 20 90;"), std::string::npos) << out.pieces[1];
    EXPECT_EQ(out.pieces[2], "</div>\n");
    out.pieces.clear();
    c.receive_layout(page_of(2, {0, 0, 500, 500}, {}));
    c.close();
    EXPECT_EQ(out.joined().find("ocrx_word"), std::string::npos) << "nothing left pending";
}

// With strip on, control characters such as \x01 and \f are dropped, while \t, \r and \n are kept.
// Text and font names are escaped either way, and the apostrophe becomes &#x27;.
TEST(HocrConverter, EscapingAndControlCharacters) {
    for (bool strip : {false, true}) {
        Pieces out;
        auto c = HOCRConverter<RecWriter>::with_options(RecWriter{&out}, "utf-8", 1, std::nullopt, strip);
        out.pieces.clear();
        c.receive_layout(page_of(1, {0, 0, 100, 100},
                                 {ch({1, 1, 2, 2}, "<", "<script>"), ch({2, 1, 3, 2}, "\x01&", "<script>"),
                                  LTAnno("\t\f<\r\n"), ch({1, 1, 2, 2}, "x", "a\"b&c'"), LTAnno("\n")}));
        std::string s = out.joined();
        EXPECT_EQ(s.find("<script>"), std::string::npos);
        // Both characters share the font "<script>" and size 12, so they merge into one word. Its
        // box x 1..3 and y 1..2 flips to 1 98 3 99.
        EXPECT_NE(s.find("font:\"&lt;script&gt;\"; font-size:12; ' class='ocrx_word' title='bbox 1 98 3 99; x_font "
                         "&lt;script&gt;; x_fsize 12'>&lt;" +
                         std::string(strip ? "" : "\x01") + "&amp;</span>"),
                  std::string::npos)
            << s;
        EXPECT_NE(s.find(strip ? "\t&lt;\r\n" : "\t\f&lt;\r\n"), std::string::npos);
        EXPECT_NE(s.find("x_font a&quot;b&amp;c&#x27;;"), std::string::npos);
    }
}

// ---------------------------------------------------------------- XML

TEST(XmlConverter, HeaderPageAndClose) {
    // With an empty codec the XML declaration has no encoding. Boxes are printed with three
    // decimals, and rotation as a truncated integer.
    struct Case {
        const char* codec;
        const char* decl;
    } cases[] = {{"utf-8", "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"}, {"", "<?xml version=\"1.0\" ?>\n"}};
    for (const Case& k : cases) {
        Pieces out;
        XMLConverter<RecWriter> c(RecWriter{&out}, k.codec, 1, std::nullopt);
        c.receive_layout(page_of(1, {0, 0, 612, 792}, {}, 90.7));
        c.close();
        EXPECT_EQ(out.joined(), std::string(k.decl) +
                                    "<pages>\n<page id=\"1\" bbox=\"0.000,0.000,612.000,792.000\" rotate=\"90\">\n"
                                    "</page>\n</pages>\n");
    }
}

// Line widths are truncated to integers: 0.5 gives "0" and 2.9 gives "2". The image size is also
// truncated: 31.9 − 1 = 30.9 gives 30, and 12.5 − 2 = 10.5 gives 10.
TEST(XmlConverter, GraphicsElements) {
    Pieces out;
    XMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.pieces.clear();
    LTImage img("Im0", {1, 2, 31.9, 12.5}, {std::nullopt, std::nullopt}, false, 8, {});
    c.receive_layout(
        page_of(3, {0, 0, 10, 10},
                {LTRect::make(0.5, {1, 2, 3, 4}, true, false, false, std::nullopt, std::nullopt),
                 LTLine::make(2.9, {0, 0}, {5, 0}, true, false, false, std::nullopt, std::nullopt),
                 LTCurve::make(1, {{1, 2}, {3.5, 4}}, true, false, false, std::nullopt, std::nullopt), img}));
    // One piece each for the page open, the four items and the page close.
    ASSERT_EQ(out.pieces.size(), 6u);
    EXPECT_EQ(out.pieces[1], "<rect linewidth=\"0\" bbox=\"1.000,2.000,3.000,4.000\" />\n");
    EXPECT_EQ(out.pieces[2], "<line linewidth=\"2\" bbox=\"0.000,0.000,5.000,0.000\" />\n");
    EXPECT_EQ(out.pieces[3],
              "<curve linewidth=\"1\" bbox=\"1.000,2.000,3.500,4.000\" pts=\"1.000,2.000,3.500,4.000\"/>\n");
    EXPECT_EQ(out.pieces[4], "<image width=\"30\" height=\"10\" />\n");
}

// With strip on, \x01 is dropped from the figure's character while \t is kept. The font and the
// figure name are attribute-escaped, and the size 9.5 prints as "9.500".
TEST(XmlConverter, TextEscapingAndControlCharacters) {
    for (bool strip : {false, true}) {
        Pieces out;
        auto c = XMLConverter<RecWriter>::with_options(RecWriter{&out}, "utf-8", 1, std::nullopt, strip);
        out.pieces.clear();
        LTFigure fig("<Fm\"0>", {0, 0, 1, 1}, kMatrixIdentity);
        fig.add(ch({0, 0, 1, 1}, "\x01\t", "A&B", 9.5));
        // The figure holds its own character, so stripping has to apply to nested characters as
        // well as to top-level ones.
        c.receive_layout(page_of(1, {0, 0, 10, 10}, {ch({1, 2, 3, 4}, "<", "A&B", 12), model::Box<LTFigure>(fig)}));
        std::string s = out.joined();
        EXPECT_NE(s.find("<text font=\"A&amp;B\" bbox=\"1.000,2.000,3.000,4.000\" size=\"12.000\">&lt;</text>\n"),
                  std::string::npos)
            << s;
        EXPECT_NE(s.find("<figure name=\"&lt;Fm&quot;0&gt;\" bbox=\"0.000,0.000,1.000,1.000\">\n"), std::string::npos)
            << s;
        EXPECT_NE(s.find(strip ? "size=\"9.500\">\t</text>" : "size=\"9.500\">\x01\t</text>"), std::string::npos) << s;
    }
}

TEST(XmlConverter, RightToLeftLineInDisplayOrder) {
    // Hebrew alef, bet, gimel in logical order, then the line end.
    auto line = hline({0, 0, 30, 10}, {ch({20, 0, 30, 10}, "\u05d0"), ch({10, 0, 20, 10}, "\u05d1"),
                                       ch({0, 0, 10, 10}, "\u05d2"), LTAnno("\n")});
    Pieces out;
    XMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.pieces.clear();
    c.receive_layout(page_of(1, {0, 0, 100, 100}, {TextLineType(line)}));
    std::string texts;
    for (const auto& p : out.pieces)
        if (p != "</text>\n" && p.rfind("<", 0) != 0) texts += p + "|";
    // The characters are written right to left: gimel, bet, alef, with the line end kept last.
    EXPECT_EQ(texts, "\u05d2|\u05d1|\u05d0|\n|");
}

// display_order returns, for each element, the index of the element written at that position. The
// cases cover the fallbacks: stored order, whole reversal, duplicate letters and mixed text.
TEST(XmlConverter, DisplayOrderFallbacks) {
    using converter::xml_detail::display_order;
    struct Case {
        std::vector<std::string> texts;  // "\n" as the last entries are annotations
        std::vector<std::size_t> order;
    } cases[] = {
        {{"a", "b", "\n"}, {0, 1, 2}},
        // Exact reversal with a two-letter element: whole line reversed.
        {{"\u05d0", "\u05d1\u05d2", "\n", "\n"}, {1, 0, 2, 3}},
        // Repeated characters match first-come first-served.
        {{"\u05d0", "\u05d1", "\u05d0", "\u05d2"}, {3, 0, 1, 2}},
        // Mixed text with a two-letter element: not a plain reversal, stored order.
        {{"\u05d0\u05d1", "x", "y"}, {0, 1, 2}},
        {{}, {}},
    };
    for (const Case& k : cases) {
        // Each "\n" entry becomes an annotation and the others become characters. All characters
        // share one box, so their positions cannot decide the order.
        std::vector<TextLineElement> elements;
        for (std::size_t i = 0; i < k.texts.size(); ++i) {
            bool trailing_anno = k.texts[i] == "\n";
            if (trailing_anno) {
                elements.emplace_back(LTAnno("\n"));
            } else {
                elements.emplace_back(ch({0, 0, 1, 1}, k.texts[i]));
            }
        }
        EXPECT_EQ(display_order(elements), k.order) << k.texts.size();
    }
}

// Every box is written in full first. Then a layout element repeats the group tree, referring to
// each box by id in a self-closing tag. A group's box covers its members, here 0..30 by 0..10.
// Only the vertical box gets a wmode attribute.
TEST(XmlConverter, BoxesAndGroups) {
    auto l1 = hline({0, 0, 10, 10}, {ch({0, 0, 10, 10}, "a"), LTAnno("\n")});
    LTTextBoxVertical vb;
    LTTextLineVertical vl;
    vl.add_element(ch({20, 0, 30, 10}, "v"));
    vl.set_bbox({20, 0, 30, 10});
    vb.add(vl);
    vb.index = 1;
    TextBoxType b0(hbox(0, {l1}));
    TextBoxType b1(vb);
    LTTextGroup inner(std::vector<TextGroupElement>{b1}, false);
    LTTextGroup outer(std::vector<TextGroupElement>{b0, model::Box<LTTextGroup>(inner)}, false);
    LTPage page = page_of(1, {0, 0, 100, 100}, {b0, b1});
    // The groups are set on the page directly, so this checks their output apart from any layout
    // analysis.
    page.container.groups = std::vector<LTTextGroup>{outer};

    Pieces out;
    XMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.pieces.clear();
    c.receive_layout(page);
    EXPECT_EQ(out.joined(),
              "<page id=\"1\" bbox=\"0.000,0.000,100.000,100.000\" rotate=\"0\">\n"
              "<textbox id=\"0\" bbox=\"0.000,0.000,10.000,10.000\">\n"
              "<textline bbox=\"0.000,0.000,10.000,10.000\">\n"
              "<text font=\"Helvetica\" bbox=\"0.000,0.000,10.000,10.000\" size=\"12.000\">a</text>\n"
              "<text>\n</text>\n"
              "</textline>\n</textbox>\n"
              "<textbox id=\"1\" bbox=\"20.000,0.000,30.000,10.000\" wmode=\"vertical\">\n"
              "<textline bbox=\"20.000,0.000,30.000,10.000\">\n"
              "<text font=\"Helvetica\" bbox=\"20.000,0.000,30.000,10.000\" size=\"12.000\">v</text>\n"
              "</textline>\n</textbox>\n"
              "<layout>\n"
              "<textgroup bbox=\"0.000,0.000,30.000,10.000\">\n"
              "<textbox id=\"0\" bbox=\"0.000,0.000,10.000,10.000\" />\n"
              "<textgroup bbox=\"20.000,0.000,30.000,10.000\">\n"
              "<textbox id=\"1\" bbox=\"20.000,0.000,30.000,10.000\" />\n"
              "</textgroup>\n</textgroup>\n"
              "</layout>\n</page>\n");

    // An empty but set list of groups still writes an empty layout element. A page whose groups
    // were never set writes none, as the header test shows.
    out.pieces.clear();
    LTPage empty_groups = page_of(2, {0, 0, 1, 1}, {});
    empty_groups.container.groups = std::vector<LTTextGroup>{};
    c.receive_layout(empty_groups);
    EXPECT_EQ(out.joined(),
              "<page id=\"2\" bbox=\"0.000,0.000,1.000,1.000\" rotate=\"0\">\n<layout>\n</layout>\n</page>\n");
}

// Each step wraps the previous group in a new one, so the chain ends up depth + 1 groups deep.
TEST(XmlConverter, DeepGroupHierarchyDoesNotRecurse) {
    // A chain of nested groups as deep as a page's boxes may make it: written
    // with a work list, not by recursion.
    LTTextGroup g(std::vector<TextGroupElement>{TextBoxType(hbox(0, {}))}, false);
    const int depth = 20000;
    for (int i = 0; i < depth; ++i) {
        std::vector<TextGroupElement> one;  // not an initializer list: that would copy the chain
        one.emplace_back(model::Box<LTTextGroup>(std::move(g)));
        // The old chain has been moved out of g before g is assigned, so each step only moves the
        // nested groups and does not copy them.
        g = LTTextGroup(std::move(one), false);
    }
    LTPage page = page_of(1, {0, 0, 1, 1}, {});
    page.container.groups = std::vector<LTTextGroup>{std::move(g)};
    Pieces out;
    XMLConverter<RecWriter> c(RecWriter{&out}, "utf-8", 1, std::nullopt);
    out.pieces.clear();
    c.receive_layout(std::move(page));
    std::size_t opens = 0, closes = 0;
    for (const auto& p : out.pieces) {
        opens += p.rfind("<textgroup", 0) == 0;
        closes += p == "</textgroup>\n";
    }
    // One textgroup per wrapping step, plus the innermost group that holds the empty box. Every
    // opening tag has its matching close.
    EXPECT_EQ(opens, static_cast<std::size_t>(depth) + 1);
    EXPECT_EQ(closes, opens);
}

}  // namespace
