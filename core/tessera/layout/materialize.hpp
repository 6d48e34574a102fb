// The owned layout objects of a recorded page: every arena record becomes
// the layout object it stands for, texts and colours read back from the arena.
#pragma once

#include "tessera/arena/types.hpp"
#include "tessera/layout/analysis_store.hpp"
#include "tessera/layout/types.hpp"

namespace tessera::layout {

// The page with every record materialised in order, consuming the records;
// its box is the recorded one, not grown by the items.
LTPage materialize(arena::ArenaPage&& page, const arena::ArenaLookup& arena);
// The same with the page's own chars (not those of its figures) put into
// `glyphs` in recorded order instead of among the page's items, ready for
// LTLayoutContainer::analyze.
LTPage materialize(arena::ArenaPage&& page, const arena::ArenaLookup& arena, AnalysisStore& glyphs);

}  // namespace tessera::layout
