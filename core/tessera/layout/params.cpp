#include "tessera/layout/params.hpp"

#include <cmath>

#include "tessera/error.hpp"

namespace tessera::layout {

LAParams LAParams::make(double line_overlap, double char_margin, double line_margin, double word_margin,
                        std::optional<double> boxes_flow, bool detect_vertical, bool all_texts) {
    // Written so that NaN fails: it is not "at most 1".
    if (boxes_flow && !(std::abs(*boxes_flow) <= 1.0))
        throw PdfError::invalid_argument("boxes_flow should be None, or a number between -1 and +1");
    return LAParams{line_overlap, char_margin, line_margin, word_margin, boxes_flow, detect_vertical, all_texts};
}

}  // namespace tessera::layout
