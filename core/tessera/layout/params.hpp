// Layout parameters: what steers the grouping of glyphs into lines, lines
// into boxes and boxes into a reading order.
#pragma once

#include <optional>

namespace tessera::layout {

struct LAParams {
    double line_overlap = 0.5;
    double char_margin = 2.0;
    double line_margin = 0.5;
    double word_margin = 0.1;
    // Present: boxes are grouped hierarchically and ordered by this flow
    // (-1 left to right ... +1 top to bottom). Absent: a fixed sort key.
    std::optional<double> boxes_flow = 0.5;
    bool detect_vertical = false;
    bool all_texts = false;  // carried for the callers; the analysis never reads it

    // Throws PdfError InvalidArgument "boxes_flow should be None, or a number
    // between -1 and +1" for a present boxes_flow outside [-1, 1] or NaN.
    static LAParams make(double line_overlap, double char_margin, double line_margin, double word_margin,
                         std::optional<double> boxes_flow, bool detect_vertical, bool all_texts);
};

}  // namespace tessera::layout
