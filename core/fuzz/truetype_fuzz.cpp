// The TrueType cmap reader and font construction over arbitrary bytes.
//
// Reader: it returns (never throws, hangs or grows without bound); fewer than
// 12 bytes is an IoError; a map holds only glyph indices (below 65536) with
// one Unicode scalar value each (it may be empty when every code the
// subtables map is a surrogate), and reading the same bytes again gives the
// same map (the inversion does not depend on hash order).
// Fonts: the input up to "%%TTF" is read as PDF objects; a dictionary among
// them is a font dictionary, and what follows the marker is both its
// ToUnicode data and its TrueType program. Construction never fails, and the
// lookups keep their promises: one CID per byte with a code map, at most one
// per byte without; text is UTF-8; a horizontal displacement is the width.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "tessera/error.hpp"
#include "tessera/font/font.hpp"
#include "tessera/font/truetype.hpp"
#include "tessera/interp/font_loader.hpp"
#include "tessera/limits.hpp"
#include "tessera/parser/pdf_parser.hpp"

using namespace tessera::font;
using tessera::model::PDFObject;

namespace {

bool valid_utf8(const std::string& text) {
    return is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void check_reader(ByteView data) {
    const TrueTypeResult<UnicodeMap> result = create_unicode_map_from_ttf(data);
    if (const auto* error = std::get_if<TrueTypeFontError>(&result)) {
        if (error->kind == TrueTypeFontError::Kind::InvalidFormat) std::abort();
        return;
    }
    if (data.size() < 12) std::abort();
    const UnicodeMap& map = std::get<UnicodeMap>(result);
    if (map.is_vertical() || !map.ranges().empty()) std::abort();
    for (const auto& [cid, text] : map.cid2unichr()) {
        if (cid > 0xFFFF || text.empty() || text.size() > 4 || !valid_utf8(text)) std::abort();
        // One character: the lead byte's length is the whole text.
        const auto lead = static_cast<unsigned char>(text[0]);
        const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (len != text.size()) std::abort();
    }
    if (!(create_unicode_map_from_ttf(data) == result)) std::abort();
}

void check_font(const PDFCIDFont& font, ByteView shown) {
    const std::vector<std::uint32_t> cids = font.decode(shown);
    if (font.cid2unicode() ? cids.size() != shown.size() : cids.size() > shown.size()) std::abort();
    for (std::uint32_t cid : {0u, 32u, 65u, 255u, 256u, 0x3042u, 0xFFFFu, 0xFFFFFFFFu}) {
        if (const auto text = font.to_unichr(cid); text && !valid_utf8(*text)) std::abort();
        const double width = font.char_width(cid);
        const CharDisp disp = font.char_disp(cid);
        if (disp.is_vertical() != font.is_vertical()) std::abort();
        const auto* h = disp.if_horizontal();
        if (h && !(h->width == width || (std::isnan(width) && std::isnan(h->width)))) std::abort();
    }
    for (std::uint32_t cid : cids) {
        if (const auto text = font.to_unichr(cid); text && !valid_utf8(*text)) std::abort();
    }
}

void check_fonts(ByteView data) {
    static constexpr std::string_view kMarker = "%%TTF";
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    const std::size_t at = text.find(kMarker);
    const ByteView head = data.first(at == std::string_view::npos ? data.size() : at);
    const ByteView tail = at == std::string_view::npos ? ByteView{} : data.subspan(at + kMarker.size());

    auto parser = tessera::parser::PDFParser::borrowed(head);
    for (int n = 0; n < 16; ++n) {
        PDFObject object;
        try {
            object = parser.parse_object();
        } catch (const tessera::PdfError&) {
            return;
        }
        const tessera::model::Dict* font_dict = object.if_dict();
        if (font_dict == nullptr) continue;
        for (const auto& [key, value] : *font_dict) {
            if (const auto* array = value.if_array()) {
                const auto widths = get_widths(*array);
                if (widths.size() > tessera::limits::kMaxWidthEntries) std::abort();
                // A font keeps the same widths in runs.
                tessera::model::Dict w_only;
                w_only.set("W", value);
                const PDFCIDFont font(w_only);
                if (font.widths().size() != widths.size()) std::abort();
                for (const auto& [cid, w] : widths) {
                    const std::optional<double> kept = font.widths().find(cid);
                    if (!kept || !(*kept == w || (std::isnan(*kept) && std::isnan(w)))) std::abort();
                }
            }
        }
        check_font(PDFCIDFont(*font_dict, tail), tail);
        for (bool type0 : {false, true}) {
            check_font(PDFCIDFont::new_with_ttf_and_cid2unicode(*font_dict, tail, tail, type0, "F1", nullptr), tail);
        }
        // As the interpreter loads it, with no document to follow references.
        if (const auto font = tessera::interp::load_cid_font(object, "F1", nullptr)) check_font(*font, tail);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    check_reader(bytes);
    check_fonts(bytes);
    return 0;
}
