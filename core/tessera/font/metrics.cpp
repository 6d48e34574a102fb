/*
 * Builds, once per process, the map from font name to ascent, descent and per-character widths for
 * each entry of kFonts, using the width arrays of the included data file. build turns every
 * FontEntry into a FontMetrics, font_metrics keeps the result for the rest of the process, and
 * get_font_metrics looks a name up in it.
 */
#include "tessera/font/metrics.hpp"

#include <span>

namespace tessera::font {

namespace {

// One character's advance width, in 1/1000 of the font size.
struct WidthEntry {
    char32_t cp;
    std::uint16_t width;
};

#include "tessera/data/font_metrics.inc"

// Several entries may point at the same width array; build copies it into each font's own map.
struct FontEntry {
    std::string_view name;
    std::span<const WidthEntry> widths;
    double ascent;
    double descent;
};

// The 14 standard fonts first, then the aliases. The Oblique styles share
// the upright widths (their AFM files agree, which the generator checks).
// Ascent and descent are fixed per family; Symbol and ZapfDingbats have none.
constexpr FontEntry kFonts[] = {
    {"Courier", kCourierWidths, 627, -194},
    {"Courier-Bold", kCourierWidths, 627, -194},
    {"Courier-BoldOblique", kCourierWidths, 627, -194},
    {"Courier-Oblique", kCourierWidths, 627, -194},
    {"Helvetica", kHelveticaWidths, 718, -207},
    {"Helvetica-Oblique", kHelveticaWidths, 718, -207},
    {"Helvetica-Bold", kHelveticaBoldWidths, 718, -207},
    {"Helvetica-BoldOblique", kHelveticaBoldWidths, 718, -207},
    {"Symbol", kSymbolWidths, 0, 0},
    {"Times-Roman", kTimesRomanWidths, 683, -217},
    {"Times-Bold", kTimesBoldWidths, 683, -217},
    {"Times-Italic", kTimesItalicWidths, 683, -217},
    {"Times-BoldItalic", kTimesBoldItalicWidths, 683, -217},
    {"ZapfDingbats", kZapfDingbatsWidths, 0, 0},
    {"Arial", kHelveticaWidths, 718, -207},
    {"Arial,Italic", kHelveticaWidths, 718, -207},
    {"Arial,Bold", kHelveticaBoldWidths, 718, -207},
    {"Arial,BoldItalic", kHelveticaBoldWidths, 718, -207},
    {"CourierNew", kCourierWidths, 627, -194},
    {"CourierNew,Italic", kCourierWidths, 627, -194},
    {"CourierNew,Bold", kCourierWidths, 627, -194},
    {"CourierNew,BoldItalic", kCourierWidths, 627, -194},
    {"TimesNewRoman", kTimesRomanWidths, 683, -217},
    {"TimesNewRoman,Italic", kTimesItalicWidths, 683, -217},
    {"TimesNewRoman,Bold", kTimesBoldWidths, 683, -217},
    {"TimesNewRoman,BoldItalic", kTimesBoldItalicWidths, 683, -217},
};

FontMetricsMap build() {
    FontMetricsMap map;
    map.reserve(std::size(kFonts));
    for (const FontEntry& font : kFonts) {
        FontMetrics m;
        m.ascent = font.ascent;
        m.descent = font.descent;
        m.widths.reserve(font.widths.size());
        // emplace keeps the first width listed for a character; widths widen from 16 to 32 bits.
        for (const WidthEntry& w : font.widths) m.widths.emplace(w.cp, w.width);
        // A name listed twice would keep its later entry.
        map.insert_or_assign(std::string(font.name), std::move(m));
    }
    return map;
}

}  // namespace

const FontMetricsMap& font_metrics() {
    // Allocated and never freed, so references stay valid even while statics are destroyed at
    // exit; static initialisation runs once, thread-safely.
    static const FontMetricsMap& map = *new FontMetricsMap(build());
    return map;
}

// The transparent hash finds the name without building a std::string; the pointer stays valid for
// the process.
const FontMetrics* get_font_metrics(std::string_view font_name) {
    const FontMetricsMap& map = font_metrics();
    const auto it = map.find(font_name);
    return it == map.end() ? nullptr : &it->second;
}

}  // namespace tessera::font
