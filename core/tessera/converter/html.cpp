/*
 * Builds the strings the HTML and hOCR converters write: colour slots, CSS font families, the meta
 * and root elements, hOCR boxes and word spans.
 */
#include "tessera/converter/html.hpp"

#include "tessera/layout/bidi.hpp"
#include "tessera/utils/format.hpp"

namespace tessera::converter {

namespace html_detail {

ColorSlots slots_of(const ColorMap& map) {
    ColorSlots slots;
    for (std::size_t k = 0; k < kKindCount; ++k) {
        // A key that is not in kKindNames gets no slot; {"curve": "black"} fills only
        // slots[kCurve].
        auto it = map.find(kKindNames[k]);
        if (it != map.end()) slots[k] = it->second;
    }
    return slots;
}

std::string font_family(std::string_view fontname) {
    std::string name = utils::make_compat_str(fontname);
    // The last '+' wins: "ABCDEF+Times-Roman" gives "Times-Roman", and a name with no '+' is kept
    // whole.
    std::size_t plus = name.rfind('+');
    std::string_view family =
        plus == std::string::npos ? std::string_view(name) : std::string_view(name).substr(plus + 1);
    return utils::enc(family);
}

std::string meta_line(std::string_view codec) {
    // An empty codec gives no charset.
    if (codec.empty()) return "<meta http-equiv=\"Content-Type\" content=\"text/html\">\n";
    std::string s = "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=";
    s += codec;
    s += "\">\n";
    return s;
}

}  // namespace html_detail

namespace hocr_detail {

std::string header_root(std::string_view codec) {
    std::string s = "<html xmlns='http://www.w3.org/1999/xhtml' xml:lang='en' lang='en'";
    if (!codec.empty()) {
        s += " charset='";
        s += codec;
        s += "'";
    }
    s += ">\n";
    return s;
}

std::string bbox_repr(double page_y1, double x0, double y0, double x1, double y1) {
    std::string s = "bbox ";
    append_int(s, utils::saturate_int32(x0));
    s += ' ';
    // y is flipped against the page's top: with page_y1 at 792, a box from y0 700 to y1 712 gives
    // top 80 and bottom 92.
    append_int(s, utils::saturate_int32(page_y1 - y1));
    s += ' ';
    append_int(s, utils::saturate_int32(x1));
    s += ' ';
    append_int(s, utils::saturate_int32(page_y1 - y0));
    return s;
}

std::string word_span(std::string_view text, std::string_view font, double size, double page_y1,
                      const layout::Rect& bbox, bool stripcontrol) {
    std::string style;
    // Styles follow only from these substrings of the font name, case as written.
    if (font.find("Italic") != std::string_view::npos) style += "font-style: italic; ";
    if (font.find("Bold") != std::string_view::npos) style += "font-weight: bold; ";
    // The text is trimmed before the bidi reordering, and control characters are stripped after
    // it.
    std::string shown = layout::bidi::reorder_text_for_output(utils::trim_unicode_space(text));
    // Escaped once and used in both the style and the title.
    std::string efont = utils::enc(stripcontrol ? strip_control(font) : std::string(font));
    std::string fsize = utils::format_plain(size);
    std::string s = "<span style='font:\"";
    s += efont;
    s += "\"; font-size:";
    s += fsize;
    s += "; ";
    s += style;
    s += "' class='ocrx_word' title='";
    s += bbox_repr(page_y1, bbox[0], bbox[1], bbox[2], bbox[3]);
    s += "; x_font ";
    s += efont;
    s += "; x_fsize ";
    s += fsize;
    s += "'>";
    s += utils::enc(stripcontrol ? strip_control(shown) : shown);
    s += "</span>";
    return s;
}

}  // namespace hocr_detail

}  // namespace tessera::converter
