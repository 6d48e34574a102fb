// Text handed out by the table finder (word texts, layout cell text): each
// line brought from logical into display order with the Unicode
// bidirectional algorithm, then, only when Arabic presentation forms occur,
// the whole text NFKC-normalised.
//
// The layout text of lines and boxes needs the same transformation; this one
// function is the finder's only entry to it, and it is the layout's own
// (layout/bidi.hpp).
#pragma once

#include <string>
#include <string_view>

namespace tessera::layout::table {

// Lines end at "\n" and the newlines stay in place. Each line splits into
// paragraphs at paragraph separators; a paragraph's direction comes from its
// first strong character (left to right without one); no mirroring.
std::string reorder_text_for_output(std::string_view text);

}  // namespace tessera::layout::table
