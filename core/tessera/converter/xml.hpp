// The XML converter: one <pages> document, a <page> element per page with
// every layout item in order (characters of text lines in display order) and
// the page's group hierarchy in a <layout> element. Generic over a byte
// writer (write_all and flush, results discarded), one call per piece.
//
// Everything the file decides (texts, font and figure names) is escaped;
// the codec comes from the caller and is written as given.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/converter/markup.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/layout/types.hpp"

namespace tessera::converter {

namespace xml_detail {
std::string declaration(std::string_view codec);
std::string page_open(const layout::LTPage& page);
// The start tag of a <text> element for a character (font, bbox, size). The
// font name loses its control characters too when the caller asked for their
// removal: XML has no way to write them.
std::string char_open(const layout::LTChar& c, bool stripcontrol);
std::string curve_element(const layout::LTCurve& c, const char* element);
std::string image_element(const layout::LTImage& img);
std::string bbox_open(std::string_view element, const layout::Rect& bbox);
std::string textbox_open(std::int32_t index, const layout::Rect& bbox, bool vertical, bool empty_element);
std::string figure_open(const layout::LTFigure& f);
// The text as written: presentation forms normalised, control characters
// removed when asked, escaped.
std::string text_content(std::string_view text, bool stripcontrol);
// The order in which a text line's elements are written: display order of
// the line's text, with the line-end annotations last.
std::vector<std::size_t> display_order(std::span<const layout::TextLineElement> elements);
}  // namespace xml_detail

template <class Writer>
class XMLConverter {
public:
    XMLConverter(Writer outfp_, std::string codec_, std::int32_t pageno_, std::optional<layout::LAParams> laparams_)
        : outfp(std::move(outfp_)), codec(std::move(codec_)), pageno(pageno_), laparams(std::move(laparams_)) {
        write(xml_detail::declaration(codec));
        write("<pages>\n");
    }
    static XMLConverter with_options(Writer outfp, std::string codec, std::int32_t pageno,
                                     std::optional<layout::LAParams> laparams, bool stripcontrol) {
        XMLConverter c(std::move(outfp), std::move(codec), pageno, std::move(laparams));
        c.set_stripcontrol(stripcontrol);
        return c;
    }
    void set_stripcontrol(bool v) { stripcontrol = v; }

    void receive_layout(const layout::LTPage& page) {
        write(xml_detail::page_open(page));
        for (const layout::LTItem& item : page.container.items) render_item(item);
        if (page.container.groups) {
            write("<layout>\n");
            for (const layout::LTTextGroup& g : *page.container.groups) show_group(g);
            write("</layout>\n");
        }
        write("</page>\n");
    }

    void close() { write("</pages>\n"); }
    void flush() { (void)outfp.flush(); }
    void write(std::string_view text) { (void)outfp.write_all(text); }
    void write_text(std::string_view text) { write(xml_detail::text_content(text, stripcontrol)); }

    Writer outfp;
    std::string codec;
    std::int32_t pageno;
    std::optional<layout::LAParams> laparams;
    bool stripcontrol = false;

private:
    void render_element(const layout::TextLineElement& e) {
        if (const auto* c = std::get_if<layout::LTChar>(&e)) {
            write(xml_detail::char_open(*c, stripcontrol));
            write_text(c->text);
        } else {
            write("<text>");
            write_text(std::get<layout::LTAnno>(e).text);
        }
        write("</text>\n");
    }
    template <class Line>
    void render_line(const Line& line) {
        write(xml_detail::bbox_open("textline", line.bbox()));
        for (std::size_t i : xml_detail::display_order(line.elements)) render_element(line.elements[i]);
        write("</textline>\n");
    }
    // Figures nest no deeper than forms do (kMaxFormDepth).
    void render_item(const layout::LTItem& item) {
        using namespace layout;
        std::visit(
            [this](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, LTChar> || std::is_same_v<T, LTAnno>) {
                    render_element(TextLineElement(v));
                } else if constexpr (std::is_same_v<T, LTCurve>) {
                    write(xml_detail::curve_element(v, "curve"));
                } else if constexpr (std::is_same_v<T, LTLine>) {
                    write(xml_detail::curve_element(v.curve, "line"));
                } else if constexpr (std::is_same_v<T, LTRect>) {
                    write(xml_detail::curve_element(v.curve, "rect"));
                } else if constexpr (std::is_same_v<T, LTImage>) {
                    write(xml_detail::image_element(v));
                } else if constexpr (std::is_same_v<T, TextLineType>) {
                    std::visit([this](const auto& l) { render_line(l); }, v);
                } else if constexpr (std::is_same_v<T, TextBoxType>) {
                    std::visit(
                        [this](const auto& b) {
                            constexpr bool vertical = std::is_same_v<std::decay_t<decltype(b)>, LTTextBoxVertical>;
                            write(xml_detail::textbox_open(b.index, b.bbox(), vertical, false));
                            for (const auto& line : b.lines) render_line(line);
                            write("</textbox>\n");
                        },
                        v);
                } else if constexpr (std::is_same_v<T, model::Box<LTFigure>>) {
                    write(xml_detail::figure_open(*v));
                    for (const LTItem& child : v->container.items) render_item(child);
                    write("</figure>\n");
                }
                // A nested page writes nothing.
            },
            item);
    }
    // A group hierarchy can be as deep as the page has boxes: walked with a
    // work list of (group, next element).
    void show_group(const layout::LTTextGroup& root) {
        std::vector<std::pair<const layout::LTTextGroup*, std::size_t>> todo;
        write(xml_detail::bbox_open("textgroup", root.bbox()));
        todo.emplace_back(&root, 0);
        while (!todo.empty()) {
            auto& [g, next] = todo.back();
            if (next == g->elements.size()) {
                write("</textgroup>\n");
                todo.pop_back();
                continue;
            }
            const layout::TextGroupElement& e = g->elements[next++];
            if (const auto* box = std::get_if<layout::TextBoxType>(&e)) {
                std::int32_t index = std::visit([](const auto& b) { return b.index; }, *box);
                write(xml_detail::textbox_open(index, layout::bbox_of(*box), layout::is_vertical(*box), true));
            } else {
                const layout::LTTextGroup& sub = *std::get<model::Box<layout::LTTextGroup>>(e);
                write(xml_detail::bbox_open("textgroup", sub.bbox()));
                todo.emplace_back(&sub, 0);
            }
        }
    }
};

}  // namespace tessera::converter
