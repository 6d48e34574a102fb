// One run of the table finder over a page's characters and ruling edges:
// edges from the two strategies and the explicit lines, merged and filtered;
// their intersections, cells and tables; and each table's cell texts.
//
// Strategies: "lines" takes the page's edges of the strategy's orientation,
// "lines_strict" only its painted lines, "text" edges from word alignment;
// any other name gives no strategy edges. Nothing here reports an error: bad
// input only yields fewer edges, cells or tables.
//
// Every step counts its work and looks at the running work's stop every
// limits::kTableStepsPerPoll steps (see document::StepPolls); a stopped run
// gives up with nothing, since its caller no longer wants what it finds.
#pragma once

#include <vector>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/grid.hpp"
#include "tessera/layout/table/types.hpp"

namespace tessera::layout::table {

class TableFinder {
public:
    static TableFinder from_objects(const BBox& page_bbox, std::vector<CharObj> chars, std::vector<EdgeObj> edges,
                                    TableSettings settings, const TextLookup& lookup) {
        return TableFinder(page_bbox, std::move(chars), std::move(edges), std::move(settings), lookup);
    }

    // The merged edges, without those shorter than `edge_min_length`.
    std::vector<EdgeObj> get_edges(document::StepPolls& polls) const;
    std::vector<EdgeObj> get_edges() const {
        document::StepPolls polls(limits::kTableStepsPerPoll);
        return get_edges(polls);
    }
    // The tables, top to bottom.
    std::vector<Table> find_tables(document::StepPolls& polls) const;
    std::vector<Table> find_tables() const {
        document::StepPolls polls(limits::kTableStepsPerPoll);
        return find_tables(polls);
    }

    const BBox& page_bbox() const { return page_bbox_; }
    const std::vector<CharObj>& chars() const { return chars_; }
    const TableSettings& settings() const { return settings_; }
    const TextLookup& lookup() const { return *lookup_; }

private:
    TableFinder(const BBox& page_bbox, std::vector<CharObj> chars, std::vector<EdgeObj> edges, TableSettings settings,
                const TextLookup& lookup)
        : page_bbox_(page_bbox),
          chars_(std::move(chars)),
          edges_(std::move(edges)),
          settings_(std::move(settings)),
          lookup_(&lookup) {}

    BBox page_bbox_;
    std::vector<CharObj> chars_;
    std::vector<EdgeObj> edges_;
    TableSettings settings_;
    const TextLookup* lookup_;
};

// The page's tables as rows of optional cell texts. With the geometry's
// `force_crop` only tables whose box overlaps the page box with positive
// area are kept.
std::vector<TableRows> extract_tables_from_objects(std::vector<CharObj> chars, std::vector<EdgeObj> edges,
                                                   const PageGeometry& geom, const TableSettings& settings,
                                                   const TextLookup& lookup);

}  // namespace tessera::layout::table
