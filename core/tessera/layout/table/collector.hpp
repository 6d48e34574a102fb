// The table finder's input from one recorded page: its characters and ruling
// edges in top-left page space, clipped to the geometry's page box when that
// box differs from the media box.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tessera/arena/page_arena.hpp"
#include "tessera/arena/types.hpp"
#include "tessera/layout/table/types.hpp"

namespace tessera::layout::table {

// The page arena's interned texts seen through the finder's lookup. The
// finder's keys are bare numbers; in checking builds the lookup stamps them
// with the generation it was made in, so a lookup read after its arena was
// reset stops the program (see arena/page_arena.hpp).
class ArenaTextLookup final : public TextLookup {
public:
#ifdef TESSERA_CHECKED_ARENAS
    explicit ArenaTextLookup(const arena::ArenaLookup& arena) : arena_(&arena), generation_(arena.generation()) {}
    std::string_view resolve(TextKey key) const override { return arena_->resolve({key, generation_}); }
#else
    explicit ArenaTextLookup(const arena::ArenaLookup& arena) : arena_(&arena) {}
    std::string_view resolve(TextKey key) const override { return arena_->resolve(key); }
#endif

private:
    const arena::ArenaLookup* arena_;
#ifdef TESSERA_CHECKED_ARENAS
    std::uint32_t generation_;
#endif
};

// Characters and edges in paint order; the children of a figure at the
// figure's place. Images contribute nothing. Never fails: degenerate or NaN
// coordinates only decide whether an object is kept.
std::pair<std::vector<CharObj>, std::vector<EdgeObj>> collect_table_objects_from_arena(const arena::ArenaPage& page,
                                                                                       const PageGeometry& geom);

// Converts one record (and a figure's children) onto the two lists; with a
// crop box, objects are clipped to it and those left without area dropped.
void visit_item(const arena::ArenaItem& item, const PageGeometry& geom, const std::optional<BBox>& crop,
                std::vector<CharObj>& chars, std::vector<EdgeObj>& edges);

}  // namespace tessera::layout::table
