// Metrics of the standard 14 fonts and of twelve common aliases (Arial,
// CourierNew, TimesNewRoman and their styles), for fonts that a file shows
// without widths of their own. Widths come from the fonts' AFM files, keyed
// by character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessera/font/glyph_list.hpp"

namespace tessera::font {

struct FontMetrics {
    double ascent = 0;   // 1/1000 of the font size
    double descent = 0;  // 1/1000 of the font size, negative below the baseline
    std::unordered_map<char32_t, std::uint32_t> widths;  // advance widths, 1/1000 of the font size
};

// Font name -> metrics; GlyphNameHash lets it be searched with a string_view.
using FontMetricsMap = std::unordered_map<std::string, FontMetrics, GlyphNameHash, std::equal_to<>>;

// FONT_METRICS: the 26 fonts, built once on first use (thread-safely) and
// never changed; references into it stay valid for the whole process.
const FontMetricsMap& font_metrics();

// The metrics of the font named exactly `font_name` (case-sensitive, no
// subset prefix or other spelling taken off), or nullptr.
const FontMetrics* get_font_metrics(std::string_view font_name);

}  // namespace tessera::font
