// The first two passes of layout analysis: consecutive chars into text lines,
// and text lines into text boxes, over the ids of an AnalysisStore.
#pragma once

#include <vector>

#include "tessera/layout/analysis_store.hpp"
#include "tessera/layout/params.hpp"

namespace tessera::layout {

// The line pass over all chars in `store`; returns the ids of the lines it
// made, in the order they were closed (which is also id order).
std::vector<LineId> group_chars_into_lines(const LAParams& laparams, AnalysisStore& store);

// Append a char to a line, with a word space first when the gap from the
// previous char is wider than word_margin times the char's larger side.
void add_char_to_horizontal_line(std::vector<LTAnno>& annos, StoredLine& line, const LTChar& ch, CharId char_idx,
                                 double word_margin);
void add_char_to_vertical_line(std::vector<LTAnno>& annos, StoredLine& line, const LTChar& ch, CharId char_idx,
                               double word_margin);
// Closes a line with its line-end annotation.
void analyze_line(std::vector<LTAnno>& annos, std::vector<StoredLine>& lines, LineId id);

// Whether line b lines up with line a within d (same kind, similar height
// or width, and a shared left, right or centre edge); inclusive.
bool lines_aligned(const AnalysisStore& store, LineId a, LineId b, double d);

// The box pass over the given lines; returns the ids of the boxes it pushed,
// in the order of each box's lowest position. Neighbours are found through a
// packed R-tree and groups are merged as linked lists, so the pass is
// near-linear on real pages.
std::vector<BoxId> group_lines_into_boxes(const LAParams& laparams, AnalysisStore& store,
                                          const std::vector<LineId>& line_ids);

// The same pass by a plain scan of every rectangle for every line and with
// member lists copied at each merge: quadratic, the reference that the fast
// pass must reproduce.
std::vector<BoxId> group_lines_into_boxes_by_scan(const LAParams& laparams, AnalysisStore& store,
                                                  const std::vector<LineId>& line_ids);

}  // namespace tessera::layout
