/*
 * Builds the pieces of text that the XML converter writes: the declaration, the start tags and
 * empty elements for pages, characters, curves, images, boxes and figures, and escaped text
 * content. Each function returns a new string that the converter writes as one piece, with
 * bounding boxes formatted by bbox2str and integer attributes saturated to 32 bits. display_order
 * picks the order in which a text line's elements are written by mapping the line's reordered
 * display text back onto its elements.
 */
#include "tessera/converter/xml.hpp"

#include <algorithm>

#include "tessera/layout/bidi.hpp"
#include "tessera/utils/number.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::converter::xml_detail {

namespace {

std::string bbox_text(const layout::Rect& r) { return utils::bbox2str(r[0], r[1], r[2], r[3]); }

// The code points of UTF-8 text (U+FFFD for ill-formed bytes).
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the byte count is an upper bound on the output
    // size.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 1;
        out.push_back(utils::utf8_decode_at(s, i, len));
        i += len;
    }
    return out;
}

}  // namespace

std::string declaration(std::string_view codec) {
    // With an empty codec, the encoding attribute is left out entirely.
    if (codec.empty()) return "<?xml version=\"1.0\" ?>\n";
    std::string s = "<?xml version=\"1.0\" encoding=\"";
    s += codec;
    s += "\" ?>\n";
    return s;
}

std::string page_open(const layout::LTPage& page) {
    std::string s = "<page id=\"";
    append_int(s, page.pageid);
    s += "\" bbox=\"";
    s += bbox_text(page.bbox());
    s += "\" rotate=\"";
    append_int(s, utils::saturate_int32(page.rotate));
    s += "\">\n";
    return s;
}

std::string char_open(const layout::LTChar& c, bool stripcontrol) {
    std::string s = "<text font=\"";
    s += utils::enc(stripcontrol ? strip_control(c.fontname()) : c.fontname());
    s += "\" bbox=\"";
    s += bbox_text(c.bbox());
    s += "\" size=\"";
    utils::append_fixed3(s, c.size);
    s += "\">";
    return s;
}

std::string curve_element(const layout::LTCurve& c, const char* element) {
    std::string s = "<";
    s += element;
    s += " linewidth=\"";
    append_int(s, utils::saturate_int32(c.linewidth));
    s += "\" bbox=\"";
    s += bbox_text(c.bbox());
    // A curve lists its points and closes without a blank before "/>".
    if (std::string_view(element) == "curve") {
        s += "\" pts=\"";
        s += c.get_pts();
        s += "\"/>\n";
    } else {
        s += "\" />\n";
    }
    return s;
}

std::string image_element(const layout::LTImage& img) {
    std::string s = "<image width=\"";
    // Width and height come from the image's coordinate differences and are saturated to int32
    // before printing.
    append_int(s, utils::saturate_int32(img.x1() - img.x0()));
    s += "\" height=\"";
    append_int(s, utils::saturate_int32(img.y1() - img.y0()));
    s += "\" />\n";
    return s;
}

std::string bbox_open(std::string_view element, const layout::Rect& bbox) {
    std::string s = "<";
    s += element;
    s += " bbox=\"";
    s += bbox_text(bbox);
    s += "\">\n";
    return s;
}

std::string textbox_open(std::int32_t index, const layout::Rect& bbox, bool vertical, bool empty_element) {
    std::string s = "<textbox id=\"";
    append_int(s, index);
    s += "\" bbox=\"";
    s += bbox_text(bbox);
    s += '"';
    // The layout hierarchy asks for a self-closing tag, which never carries wmode even for a
    // vertical box.
    if (empty_element) {
        s += " />\n";
    } else {
        if (vertical) s += " wmode=\"vertical\"";
        s += ">\n";
    }
    return s;
}

std::string figure_open(const layout::LTFigure& f) {
    std::string s = "<figure name=\"";
    s += utils::enc(f.name);
    s += "\" bbox=\"";
    s += bbox_text(f.bbox());
    s += "\">\n";
    return s;
}

std::string text_content(std::string_view text, bool stripcontrol) {
    std::string t = layout::bidi::normalize_presentation_forms_for_output(text);
    if (stripcontrol) t = strip_control(t);
    return utils::enc(t);
}

std::vector<std::size_t> display_order(std::span<const layout::TextLineElement> elements) {
    // The trailing run of line-end annotations is written last, as stored.
    std::size_t core = elements.size();
    // Counts back over trailing "\n" annotations: for elements [a, b, "\n"], core becomes 2, so
    // only a and b are reordered.
    while (core > 0) {
        const auto* a = std::get_if<layout::LTAnno>(&elements[core - 1]);
        if (!a || a->text != "\n") break;
        --core;
    }
    std::vector<std::size_t> order;
    order.reserve(elements.size());
    std::string logical;
    for (std::size_t i = 0; i < core; ++i) logical += layout::element_text(elements[i]);
    std::string visual = layout::bidi::reorder_text_per_line(logical);

    auto stored = [&] {
        for (std::size_t i = 0; i < core; ++i) order.push_back(i);
    };
    // If reordering leaves the text unchanged, the elements keep their stored order.
    if (visual == logical) {
        stored();
    } else {
        // Match each character of the display text to the first unused
        // element holding that one character: (character, element) pairs
        // sorted by character, stable, so equal characters keep their order.
        std::vector<std::pair<char32_t, std::size_t>> keyed;
        keyed.reserve(core);
        bool mappable = true;
        // The mapping needs each element to hold exactly one code point; any other element makes
        // it impossible.
        for (std::size_t i = 0; i < core && mappable; ++i) {
            std::vector<char32_t> cps = code_points(layout::element_text(elements[i]));
            if (cps.size() != 1) mappable = false;
            else keyed.emplace_back(cps[0], i);
        }
        if (mappable) {
            std::stable_sort(keyed.begin(), keyed.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            // Each entry is indexed by the first position of a run of equal characters in the
            // sorted list and counts how many of that run have been taken.
            std::vector<std::size_t> used(keyed.size(), 0);  // per first index of a run: how many taken
            for (char32_t c : code_points(visual)) {
                auto it = std::lower_bound(keyed.begin(), keyed.end(), c,
                                           [](const auto& e, char32_t v) { return e.first < v; });
                std::size_t run = static_cast<std::size_t>(it - keyed.begin());
                // When lower_bound finds nothing, run equals the size, so index 0 stands in and
                // the check below rejects the character. For example, logical "ab" with display
                // "ba": 'b' finds run 1 and takes element 1, then 'a' takes element 0, giving the
                // order [1, 0].
                std::size_t pos = run + used[run < used.size() ? run : 0];
                if (it == keyed.end() || pos >= keyed.size() || keyed[pos].first != c) {
                    mappable = false;
                    break;
                }
                ++used[run];
                order.push_back(keyed[pos].second);
            }
            // If every display character matched but the count differs from the elements, the
            // mapping is discarded.
            if (mappable && order.size() != core) mappable = false;
        }
        if (!mappable) {
            order.clear();
            std::vector<char32_t> lc = code_points(logical);
            std::vector<char32_t> vc = code_points(visual);
            std::reverse(lc.begin(), lc.end());
            // Fallback: if the display text is exactly the logical text reversed by code points,
            // the elements are written in reverse; otherwise they keep their stored order.
            if (!logical.empty() && lc == vc) {
                for (std::size_t i = core; i > 0; --i) order.push_back(i - 1);
            } else {
                stored();
            }
        }
    }
    // The stripped line-end annotations follow, in their stored order.
    for (std::size_t i = core; i < elements.size(); ++i) order.push_back(i);
    return order;
}

}  // namespace tessera::converter::xml_detail
