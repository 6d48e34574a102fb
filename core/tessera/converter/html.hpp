// The HTML converter (absolutely placed pages, boxes and characters, with
// optional coloured borders for debugging) and the hOCR converter (pages,
// blocks, lines and words with their boxes in top-left page coordinates).
// Both are generic over a byte writer (write_all and flush, results
// discarded) and write one writer call per piece of output.
//
// Everything the file decides (texts, font and image names) is escaped for
// markup; colours, the codec and the layout mode come from the caller and are
// written as given.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/converter/markup.hpp"
#include "tessera/layout/bidi.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/utils/number.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::converter {

// Element kind -> CSS colour word.
using ColorMap = std::map<std::string, std::string, std::less<>>;

namespace html_detail {

// The element kinds the HTML converter looks colours up for.
enum Kind : std::uint8_t { kPage, kChar, kCurve, kTextline, kTextbox, kTextgroup, kKindCount };
// Listed in the order of Kind, so slots_of fills a slot from the name at the same position; a
// colour map key not listed here gets no slot.
inline constexpr std::array<std::string_view, kKindCount> kKindNames{"page",     "char",    "curve",
                                                                     "textline", "textbox", "textgroup"};
using ColorSlots = std::array<std::optional<std::string>, kKindCount>;
// Resolved whenever a colour map changes, so each placement reads an array entry instead of
// searching the map.
ColorSlots slots_of(const ColorMap& map);

// The CSS family of a font name: NUL characters dropped, then the part after
// the last "+" (a subset tag's end), escaped for markup.
std::string font_family(std::string_view fontname);

// The part of the header before the charset, and after it.
std::string meta_line(std::string_view codec);

}  // namespace html_detail

// Writes the header when constructed, one stretch of HTML per receive_layout call, and the page
// index and closing tags on close. yoffset grows with every page, so the pages stack down one
// absolutely positioned document.
template <class Writer>
class HTMLConverter {
public:
    // The header is written here, so the writer must accept output as soon as it is passed in; the
    // slots are resolved first, from the default maps.
    HTMLConverter(Writer outfp_, std::string codec_, std::int32_t pageno_, std::optional<layout::LAParams> laparams_)
        : outfp(std::move(outfp_)),
          codec(std::move(codec_)),
          pageno(pageno_),
          laparams(std::move(laparams_)),
          rect_colors(default_rect_colors()),
          text_colors(default_text_colors()) {
        refresh_slots();
        write_header();
    }
    // Scale and font scale affect only placements, none of the header, so setting them after the
    // constructor has written it changes nothing already written.
    static HTMLConverter with_options(Writer outfp, std::string codec, std::int32_t pageno,
                                      std::optional<layout::LAParams> laparams, double scale, double fontscale) {
        HTMLConverter c(std::move(outfp), std::move(codec), pageno, std::move(laparams));
        c.set_scale(scale);
        c.set_fontscale(fontscale);
        return c;
    }
    // Only a positive debug level switches to the debug maps; zero or less keeps the defaults.
    static HTMLConverter with_debug(Writer outfp, std::string codec, std::int32_t pageno,
                                    std::optional<layout::LAParams> laparams, std::int32_t debug) {
        HTMLConverter c(std::move(outfp), std::move(codec), pageno, std::move(laparams));
        if (debug > 0) {
            c.set_rect_colors(debug_rect_colors());
            c.set_text_colors(debug_text_colors());
        }
        return c;
    }

    // By default only page and curve borders and the characters' text are coloured; every other
    // kind has an empty slot, so place_rect and place_text write nothing for it.
    static ColorMap default_rect_colors() { return {{"curve", "black"}, {"page", "gray"}}; }
    static ColorMap default_text_colors() { return {{"char", "black"}}; }
    // emplace keeps an existing key, so a kind already in the defaults would keep its colour; none
    // of these four is among them.
    static ColorMap debug_rect_colors() {
        ColorMap m = default_rect_colors();
        m.emplace("figure", "yellow");
        m.emplace("textline", "magenta");
        m.emplace("textbox", "cyan");
        m.emplace("textgroup", "red");
        return m;
    }
    static ColorMap debug_text_colors() {
        ColorMap m = default_text_colors();
        m.emplace("textbox", "blue");
        return m;
    }

    void set_layoutmode(std::string v) { layoutmode = std::move(v); }
    void set_showpageno(bool v) { showpageno = v; }
    void set_pagemargin(std::int32_t v) { pagemargin = v; }
    void set_scale(double v) { scale = v; }
    void set_fontscale(double v) { fontscale = v; }
    // Rendering reads only the slots, so a new map takes effect through these setters; assigning
    // rect_colors or text_colors directly leaves the slots as they were.
    void set_rect_colors(ColorMap m) {
        rect_colors = std::move(m);
        refresh_slots();
    }
    void set_text_colors(ColorMap m) {
        text_colors = std::move(m);
        refresh_slots();
    }

    // yoffset is advanced by the page's height first, so top(y) = scale * (yoffset - y) measures
    // from this page's top: with yoffset 50 and a page whose y1 is 792, yoffset becomes 842 and
    // the page's top edge lands at 50 px.
    void receive_layout(const layout::LTPage& page) {
        // Read per page, so a set_layoutmode call between pages applies from the next page on.
        exact_ = layoutmode == "exact";
        yoffset += page.y1();
        place_border(html_detail::kPage, page.x0(), page.y0(), page.x1(), page.y1());
        if (showpageno) {
            std::string s = "<div style=\"position:absolute; top:";
            // yoffset - page.y1 is the value before this page, the top of the gap above it, which
            // is where the page number goes.
            append_int(s, utils::saturate_int32((yoffset - page.y1()) * scale));
            s += "px;\"><a name=\"";
            append_int(s, page.pageid);
            s += "\">Page ";
            append_int(s, page.pageid);
            s += "</a></div>\n";
            write(s);
        }
        // The page's items are written first, then the group borders.
        for (const layout::LTItem& item : page.container.items) render_item(item);
        if (page.container.groups)
            for (const layout::LTTextGroup& g : *page.container.groups) show_group(g);
        // Added after the page, so the next page's top sits pagemargin below this page's bottom.
        yoffset += pagemargin;
        // Incremented through unsigned arithmetic so the largest int32 wraps instead of
        // overflowing as signed arithmetic.
        pageno = static_cast<std::int32_t>(static_cast<std::uint32_t>(pageno) + 1u);
    }

    // Writes the footer only; flushing is left to flush.
    void close() { write_footer(); }
    void flush() { (void)outfp.flush(); }
    void write(std::string_view text) { (void)outfp.write_all(text); }
    // Every text from the document passes through utils::enc before it reaches the writer.
    void write_text(std::string_view text) {
        std::string storage;
        write(utils::enc(text, storage));
    }

    // Public, so a caller can read or change them between pages; scale, fontscale and pagemargin
    // are read at each use.
    Writer outfp;
    std::string codec;
    std::int32_t pageno;
    std::optional<layout::LAParams> laparams;
    double scale = 1.0;
    double fontscale = 1.0;
    std::string layoutmode = "normal";
    bool showpageno = true;
    std::int32_t pagemargin = 50;
    ColorMap rect_colors;
    ColorMap text_colors;
    // The first page's top starts 50 px down, the same gap as the default pagemargin.
    double yoffset = 50.0;

private:
    void refresh_slots() {
        rect_slots_ = html_detail::slots_of(rect_colors);
        text_slots_ = html_detail::slots_of(text_colors);
    }
    // sc scales a length, top turns a PDF y into pixels down from the document's top, and font_px
    // scales a size by both factors; all three go through saturate_int32.
    std::int32_t sc(double v) const { return utils::saturate_int32(v * scale); }
    std::int32_t top(double y) const { return utils::saturate_int32(scale * (yoffset - y)); }
    std::int32_t font_px(double size) const { return utils::saturate_int32((size * scale) * fontscale); }

    void write_header() {
        write("<html><head>\n");
        write(html_detail::meta_line(codec));
        write("</head><body>\n");
    }
    void write_footer() {
        std::string s = "<div style=\"position:absolute; top:0px;\">Page: ";
        // Links go to anchors 1 through pageno - 1: starting from 1, three pages leave pageno at 4
        // and give links 1, 2 and 3.
        for (std::int64_t j = 1; j < pageno; ++j) {
            if (j > 1) s += ", ";
            s += "<a href=\"#";
            append_int(s, j);
            s += "\">";
            append_int(s, j);
            s += "</a>";
        }
        s += "</div>\n";
        write(s);
        write("</body></html>\n");
    }

    // "left:Lpx; top:Tpx;" for the point (x, y) in PDF space.
    void append_origin(std::string& s, double x, double y) const {
        s += "left:";
        append_int(s, sc(x));
        s += "px; top:";
        append_int(s, top(y));
        s += "px;";
    }
    // "left:Lpx; top:Tpx; width:Wpx; height:Hpx;" for a box whose top-left
    // corner is (x, y) in PDF space.
    void append_placement(std::string& s, double x, double y, double w, double h) const {
        append_origin(s, x, y);
        s += " width:";
        append_int(s, sc(w));
        s += "px; height:";
        append_int(s, sc(h));
        s += "px;";
    }
    // A kind with no colour writes nothing, which is how output without debugging leaves out most
    // borders.
    void place_rect(html_detail::Kind kind, double x, double y, double w, double h) {
        const auto& color = rect_slots_[kind];
        if (!color) return;
        std::string s = "<span style=\"position:absolute; border: ";
        s += *color;
        s += " 1px solid; ";
        append_placement(s, x, y, w, h);
        s += "\"></span>\n";
        write(s);
    }
    // Turns PDF corners into a top-left origin: (10, 20) to (110, 70) is placed at x 10, y 70, 100
    // wide and 50 high.
    void place_border(html_detail::Kind kind, double x0, double y0, double x1, double y1) {
        place_rect(kind, x0, y1, x1 - x0, y1 - y0);
    }
    template <class T>
    void place_border(html_detail::Kind kind, const T& item) {
        place_border(kind, item.x0(), item.y0(), item.x1(), item.y1());
    }
    // Only the opening tag carries the colour and placement; the text itself goes through
    // write_text and is escaped.
    void place_text(html_detail::Kind kind, std::string_view text, double x, double y, double size) {
        const auto& color = text_slots_[kind];
        if (!color) return;
        std::string s = "<span style=\"position:absolute; color:";
        s += *color;
        s += "; ";
        append_origin(s, x, y);
        s += " font-size:";
        append_int(s, font_px(size));
        s += "px;\">";
        write(s);
        write_text(text);
        write("</span>\n");
    }
    // color and mode are written as given, not escaped; the callers here pass fixed words.
    void begin_div(std::string_view color, double x, double y, double w, double h, std::string_view mode) {
        std::string s = "<div style=\"position:absolute; border: ";
        s += color;
        s += " 1px solid; writing-mode:";
        s += mode;
        s += "; ";
        append_placement(s, x, y, w, h);
        s += "\">";
        write(s);
    }
    void end_div() { write("</div>"); }
    // Flowing text: no position, only family and size, so the spans follow one another in the
    // page's flow.
    void put_text(std::string_view text, std::string_view fontname, double size) {
        std::string s = "<span style=\"font-family: ";
        s += html_detail::font_family(fontname);
        s += "; font-size:";
        append_int(s, font_px(size));
        s += "px\">";
        write(s);
        write_text(text);
        write("</span>");
    }
    // Placed from its top-left corner (x0, y1); width and height go in attributes rather than the
    // style, scaled like everything else.
    void place_image(const layout::LTImage& img) {
        std::string s = "<img src=\"";
        s += utils::enc(img.name);
        s += "\" border=\"1\" style=\"position:absolute; ";
        append_origin(s, img.x0(), img.y1());
        s += "\" width=\"";
        append_int(s, sc(img.x1() - img.x0()));
        s += "\" height=\"";
        append_int(s, sc(img.y1() - img.y0()));
        s += "\" />\n";
        write(s);
    }

    // Figures nest no deeper than forms do (kMaxFormDepth), so recursion is
    // bounded.
    void render_item(const layout::LTItem& item) {
        using namespace layout;
        // if constexpr keeps each branch to its own alternative; an alternative with no branch
        // gets an empty body and writes nothing.
        std::visit(
            [this](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, LTChar>) {
                    if (exact_) {
                        place_char(v);
                    } else {
                        // Outside exact mode a loose character is written as an inline span with
                        // no position.
                        put_text(v.text, v.fontname(), v.size);
                    }
                } else if constexpr (std::is_same_v<T, LTAnno>) {
                    // An annotation's text is written escaped, with no span around it.
                    write_text(v.text);
                } else if constexpr (std::is_same_v<T, LTCurve>) {
                    place_border(html_detail::kCurve, v);
                } else if constexpr (std::is_same_v<T, LTImage>) {
                    place_image(v);
                } else if constexpr (std::is_same_v<T, TextLineType>) {
                    std::visit([this](const auto& l) { render_line(l); }, v);
                } else if constexpr (std::is_same_v<T, TextBoxType>) {
                    std::visit([this](const auto& b) { render_box(b); }, v);
                } else if constexpr (std::is_same_v<T, model::Box<LTFigure>>) {
                    const LTFigure& f = *v;
                    // A figure becomes a bordered div over its own box, with its children written
                    // inside it in order.
                    begin_div("figure", f.x0(), f.y1(), f.width(), f.height(), "lr-tb");
                    for (const LTItem& child : f.container.items) render_item(child);
                    end_div();
                }
                // Lines, rectangles and nested pages write nothing.
            },
            item);
    }
    // A char is written as the other outputs write it: presentation forms
    // as the letters they stand for.
    void place_char(const layout::LTChar& c) {
        // Border and text are separate absolutely placed spans, both anchored at the character's
        // top-left corner (x0, y1).
        place_border(html_detail::kChar, c);
        place_text(html_detail::kChar, layout::bidi::normalize_presentation_forms_for_output(c.text), c.x0(), c.y1(),
                   c.size);
    }
    // Exact mode places every character of a line where it stands, as it
    // does a loose one; the flowing mode writes a box's text whole instead,
    // so a line gives no more than its border there.
    template <class Line>
    void render_line(const Line& line) {
        place_border(html_detail::kTextline, line);
        if (!exact_) return;
        for (const layout::TextLineElement& e : line.elements) {
            if (const auto* c = std::get_if<layout::LTChar>(&e)) {
                place_char(*c);
            } else {
                // Any element that is not an LTChar is read as an LTAnno; std::get throws
                // bad_variant_access if it holds anything else.
                write_text(std::get<layout::LTAnno>(e).text);
            }
        }
    }
    template <class Box>
    void render_box(const Box& b) {
        place_border(html_detail::kTextbox, b);
        std::string label;
        // Widened before adding one, so the largest index cannot overflow; boxes are numbered from
        // 1.
        append_int(label, std::int64_t{b.index} + 1);
        // The label shows only when textbox has a text colour, as in the debug maps, and always at
        // size 20.
        place_text(html_detail::kTextbox, label, b.x0(), b.y1(), 20.0);
        // Exact mode places each line's characters instead of the box's text, and opens no div.
        if (exact_) {
            for (const auto& line : b.lines) render_line(line);
            return;
        }
        // Chosen at compile time for each box type: vertical boxes flow top to bottom, right to
        // left.
        constexpr bool vertical = std::is_same_v<Box, layout::LTTextBoxVertical>;
        begin_div("textbox", b.x0(), b.y1(), b.width(), b.height(), vertical ? "tb-rl" : "lr-tb");
        write_text(b.get_text());
        end_div();
    }
    // A group hierarchy can be as deep as the page has boxes: walked with a
    // work list, each group's border before those of the groups inside it.
    void show_group(const layout::LTTextGroup& root) {
        // Children go on the stack last first, so they come off in their own order: for groups A
        // then B, B is pushed first, so A and all of A's subgroups are drawn before B.
        std::vector<const layout::LTTextGroup*> todo{&root};
        while (!todo.empty()) {
            const layout::LTTextGroup* g = todo.back();
            todo.pop_back();
            place_border(html_detail::kTextgroup, *g);
            for (auto it = g->elements.rbegin(); it != g->elements.rend(); ++it)
                if (const auto* sub = std::get_if<model::Box<layout::LTTextGroup>>(&*it)) todo.push_back(&**sub);
        }
    }

    // Kept in step with rect_colors and text_colors by refresh_slots.
    html_detail::ColorSlots rect_slots_;
    html_detail::ColorSlots text_slots_;
    // Set at the start of each page from layoutmode.
    bool exact_ = false;
};

// ---------------------------------------------------------------- hOCR

namespace hocr_detail {
std::string header_root(std::string_view codec);
// "bbox x0 top x1 bottom" in top-left page coordinates.
std::string bbox_repr(double page_y1, double x0, double y0, double x1, double y1);
// The word span. Control characters leave the word's text and font name too
// when the caller asked for their removal (XML cannot hold them).
std::string word_span(std::string_view text, std::string_view font, double size, double page_y1,
                      const layout::Rect& bbox, bool stripcontrol);
inline constexpr std::string_view kViewerScript = "https://unpkg.com/hocrjs";
}  // namespace hocr_detail

// Writes the hOCR header when constructed, one ocr_page div per receive_layout call, and the
// closing tags on close. Characters are gathered into a word in the working_ fields, and the word
// is written when white space, an annotation, a change of font, baseline or size, or the page's
// end closes it.
template <class Writer>
class HOCRConverter {
public:
    // Unlike the HTML converter, the header here needs nothing but the codec.
    HOCRConverter(Writer outfp_, std::string codec_, std::int32_t pageno_, std::optional<layout::LAParams> laparams_)
        : outfp(std::move(outfp_)), codec(std::move(codec_)), pageno(pageno_), laparams(std::move(laparams_)) {
        write_header();
    }
    static HOCRConverter with_options(Writer outfp, std::string codec, std::int32_t pageno,
                                      std::optional<layout::LAParams> laparams, bool stripcontrol) {
        HOCRConverter c(std::move(outfp), std::move(codec), pageno, std::move(laparams));
        // Set after construction; the header already written holds no document text for it to
        // strip.
        c.stripcontrol = stripcontrol;
        return c;
    }

    void receive_layout(const layout::LTPage& page) {
        // Set before anything else is written, because every box on the page, the page's own
        // included, is flipped against page_bbox[3].
        page_bbox = page.bbox();
        std::string s = "<div class='ocr_page' id='";
        append_int(s, page.pageid);
        s += "' title='";
        // The page's own box starts at the top: a page from (0, 0) to (612, 792) gives "bbox 0 0
        // 612 792".
        s += bbox_repr(page.bbox());
        s += "'>\n";
        write(s);
        for (const layout::LTItem& item : page.container.items) render_item(item);
        // A word still open at the page's end belongs to this page: written
        // here, with this page's box, not carried into the next one.
        if (within_chars) write_word();
        write("</div>\n");
        // Wraps through unsigned arithmetic, as in the HTML converter.
        pageno = static_cast<std::int32_t>(static_cast<std::uint32_t>(pageno) + 1u);
    }

    void close() {
        if (within_chars) write_word();
        // The viewer script is written inside a comment, so the page loads nothing unless that
        // comment is removed.
        write("<!-- comment in the following line to debug -->\n");
        std::string s = "<!--script src='";
        s += hocr_detail::kViewerScript;
        s += "'></script--></body></html>\n";
        write(s);
    }
    void flush() { (void)outfp.flush(); }
    void write(std::string_view text) { (void)outfp.write_all(text); }
    // Texts between words (annotations, white-space characters): control
    // characters removed when asked, then escaped like every other text.
    void write_text(std::string_view text) {
        std::string storage;
        if (stripcontrol) {
            std::string clean = strip_control(text);
            write(utils::enc(clean, storage));
        } else {
            write(utils::enc(text, storage));
        }
    }

    Writer outfp;
    std::string codec;
    std::int32_t pageno;
    std::optional<layout::LAParams> laparams;
    // Applies to word spans and to the text between words alike.
    bool stripcontrol = false;
    // True while working_text, working_bbox, working_font and working_size hold a word not yet
    // written.
    bool within_chars = false;
    // Set per page; all boxes are written in top-left coordinates against its top edge,
    // page_bbox[3].
    layout::Rect page_bbox{0.0, 0.0, 0.0, 0.0};
    std::string working_text;
    layout::Rect working_bbox{0.0, 0.0, 0.0, 0.0};
    std::string working_font;
    double working_size = 0.0;

private:
    void write_header() {
        write(hocr_detail::header_root(codec));
        write("<head>\n");
        write("<title></title>\n");
        write("<meta http-equiv='Content-Type' content='text/html;charset=utf-8' />\n");
        write("<meta name='ocr-system' content='tessera' />\n");
        write("  <meta name='ocr-capabilities' content='ocr_page ocr_block ocr_line ocrx_word'/>\n");
        write("</head>\n");
        write("<body>\n");
    }
    std::string bbox_repr(const layout::Rect& r) const {
        return hocr_detail::bbox_repr(page_bbox[3], r[0], r[1], r[2], r[3]);
    }
    void write_word() {
        // An empty word writes no span, yet the flag is cleared either way, so the next character
        // starts a new word.
        if (!working_text.empty()) {
            std::string s = hocr_detail::word_span(working_text, working_font, working_size, page_bbox[3], working_bbox,
                                                   stripcontrol);
            write(s);
        }
        within_chars = false;
    }
    void start_word(const layout::LTChar& c) {
        within_chars = true;
        // The word's box starts as this character's box; only its right edge grows as characters
        // join.
        working_text = c.text;
        working_bbox = c.bbox();
        working_font = c.fontname();
        working_size = c.size;
    }
    void process_char(const layout::LTChar& c) {
        if (!within_chars) {
            start_word(c);
            return;
        }
        // A character that is only white space, or empty, ends the word and is written between
        // words instead of joining the next one.
        if (utils::trim_unicode_space(c.text).empty()) {
            write_word();
            write_text(c.text);
            return;
        }
        // Not-more-than tests: a NaN difference counts as equal.
        if (c.fontname() == working_font && !(std::abs(working_bbox[1] - c.y0()) > 0.001) &&
            !(std::abs(working_size - c.size) > 0.001)) {
            // Example: "a" at y0 100 and size 12, then "b" at y0 100.0005 and size 12 in the same
            // font, join as "ab", with the box widened to b's x1; a y0 of 101 would start a new
            // word.
            working_text += c.text;
            working_bbox[2] = c.x1();
            return;
        }
        // Anything else ends the current word and begins a new one with this character.
        write_word();
        start_word(c);
    }
    template <class Line>
    void render_line(const Line& line) {
        // A word open from before the line is not closed here; it continues into the line's first
        // characters if they match it.
        std::string s = "<span class='ocr_line' title='";
        s += bbox_repr(line.bbox());
        s += "'>";
        write(s);
        for (const layout::TextLineElement& e : line.elements) {
            if (const auto* c = std::get_if<layout::LTChar>(&e)) {
                process_char(*c);
            } else {
                // Annotations end the word, so their text lands between words.
                if (within_chars) write_word();
                write_text(std::get<layout::LTAnno>(e).text);
            }
        }
        write("</span>\n");
    }
    void render_item(const layout::LTItem& item) {
        using namespace layout;
        // An annotation directly among the page's items also ends the open word before its text is
        // written, since write_text never closes a word itself.
        if (within_chars && std::holds_alternative<LTAnno>(item)) write_word();
        std::visit(
            [this](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, LTChar>) {
                    process_char(v);
                } else if constexpr (std::is_same_v<T, LTAnno>) {
                    write_text(v.text);
                } else if constexpr (std::is_same_v<T, TextLineType>) {
                    std::visit([this](const auto& l) { render_line(l); }, v);
                } else if constexpr (std::is_same_v<T, TextBoxType>) {
                    std::visit(
                        [this](const auto& b) {
                            // Blocks take their id from b.index as it is, counting from 0, unlike
                            // the 1-based labels of the HTML converter.
                            std::string s = "<div class='ocr_block' id='";
                            append_int(s, b.index);
                            s += "' title='";
                            s += bbox_repr(b.bbox());
                            s += "'>\n";
                            write(s);
                            for (const auto& line : b.lines) render_line(line);
                            write("</div>\n");
                        },
                        v);
                } else if constexpr (std::is_same_v<T, model::Box<LTFigure>>) {
                    // Figures and nested pages add no element of their own; their items are walked
                    // as if they lay on the page, so a word can run across their edges.
                    for (const LTItem& child : v->container.items) render_item(child);
                } else if constexpr (std::is_same_v<T, model::Box<LTPage>>) {
                    for (const LTItem& child : v->container.items) render_item(child);
                }
                // Paths and images write nothing.
            },
            item);
    }
};

}  // namespace tessera::converter
