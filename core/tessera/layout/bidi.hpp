// Output text: each line brought from logical into display order with the
// Unicode bidirectional algorithm, and Arabic presentation forms normalised.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessera/layout/types.hpp"

namespace tessera::layout::bidi {

// Every line (ended by "\n") reordered on its own; the newlines stay where
// they are. Paragraph direction from the first strong character, left to
// right without one; no mirroring.
std::string reorder_text_per_line(std::string_view text);
// NFKC of the whole text when it holds a character of U+FB50..U+FDFF or
// U+FE70..U+FEFF; the text unchanged otherwise.
std::string normalize_presentation_forms_for_output(std::string_view text);
std::string reorder_text_for_output(std::string_view text);
// Loads the Unicode normaliser's data, which the normalising above (and the
// password preparation of document/) load on first use otherwise: the
// library builds it before any thread of its own runs (see api/fork.hpp).
void load_normalizer();

// The elements' texts concatenated, then reordered for output.
std::string collect_reordered_text(std::span<const TextLineElement> elements);

}  // namespace tessera::layout::bidi
