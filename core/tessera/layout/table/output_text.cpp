/*
 * Hands the table finder's text to the layout's own bidirectional reordering for display.
 */
#include "tessera/layout/table/output_text.hpp"

#include "tessera/layout/bidi.hpp"

namespace tessera::layout::table {

std::string reorder_text_for_output(std::string_view text) { return bidi::reorder_text_for_output(text); }

}  // namespace tessera::layout::table
