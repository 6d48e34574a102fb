#include "tessera/layout/table/collector.hpp"

#include <variant>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/clustering.hpp"
#include "tessera/layout/table/edges.hpp"
#include "tessera/layout/table/geometry.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout::table {

namespace {

// A pair in ascending order; swapped only when the first is greater, so a
// NaN keeps the given order.
std::pair<double, double> ordered(double a, double b) {
    if (a > b) return {b, a};
    return {a, b};
}

// Appends the edges, clipped to the crop box when there is one.
void append_edges(std::vector<EdgeObj>&& made, const std::optional<BBox>& crop, std::vector<EdgeObj>& edges) {
    for (EdgeObj& e : made) {
        if (crop) {
            const std::optional<BBox> clipped = bbox_overlap(BBox{e.x0, e.top, e.x1, e.bottom}, *crop);
            if (!clipped) continue;
            e.x0 = clipped->x0;
            e.top = clipped->top;
            e.x1 = clipped->x1;
            e.bottom = clipped->bottom;
            e.width = e.x1 - e.x0;
            e.height = e.bottom - e.top;
        }
        edges.push_back(e);
    }
}

}  // namespace

void visit_item(const arena::ArenaItem& item, const PageGeometry& geom, const std::optional<BBox>& crop,
                std::vector<CharObj>& chars, std::vector<EdgeObj>& edges) {
    if (const auto* c = std::get_if<arena::ArenaChar>(&item.value)) {
        BBox box = to_top_left_bbox(geom, c->bbox[0], c->bbox[1], c->bbox[2], c->bbox[3]);
        if (crop) {
            const std::optional<BBox> clipped = bbox_overlap(box, *crop);
            if (!clipped) return;
            box = *clipped;
        }
        chars.push_back(CharObj{c->text, box.x0, box.x1, box.top, box.bottom, box.top + geom.initial_doctop,
                                box.x1 - box.x0, box.bottom - box.top, c->size, c->upright});
    } else if (const auto* l = std::get_if<arena::ArenaLine>(&item.value)) {
        const auto [x0, x1] = ordered(l->p0[0], l->p1[0]);
        const auto [y0, y1] = ordered(l->p0[1], l->p1[1]);
        const BBox box = to_top_left_bbox(geom, x0, y0, x1, y1);
        // Decided on the unclipped box; a slanted line (or NaN) counts as vertical.
        const Orientation o = box.top == box.bottom ? Orientation::Horizontal : Orientation::Vertical;
        std::vector<EdgeObj> one{
            EdgeObj{box.x0, box.x1, box.top, box.bottom, box.x1 - box.x0, box.bottom - box.top, o, object_type::kLine}};
        append_edges(std::move(one), crop, edges);
    } else if (const auto* r = std::get_if<arena::ArenaRect>(&item.value)) {
        const auto [x0, x1] = ordered(r->bbox[0], r->bbox[2]);
        const auto [y0, y1] = ordered(r->bbox[1], r->bbox[3]);
        append_edges(rect_to_edges(to_top_left_bbox(geom, x0, y0, x1, y1)), crop, edges);
    } else if (const auto* cv = std::get_if<arena::ArenaCurve>(&item.value)) {
        CurvePoints points;
        points.reserve(cv->pts.size());
        for (const arena::Point& p : cv->pts) points.push_back(to_top_left_point(geom, p[0], p[1]));
        append_edges(curve_to_edges(points, object_type::kCurveEdge), crop, edges);
    } else if (const auto* f = std::get_if<arena::ArenaFigure>(&item.value)) {
        // Figures nest as deep as forms do, which the interpreter bounds
        // (kMaxFormDepth), so the recursion is bounded too.
        for (const arena::ArenaItem& child : f->items) visit_item(child, geom, crop, chars, edges);
    }
    // Images: nothing.
}

std::pair<std::vector<CharObj>, std::vector<EdgeObj>> collect_table_objects_from_arena(const arena::ArenaPage& page,
                                                                                       const PageGeometry& geom) {
    const std::array<double, 4> page_box{geom.page_bbox.x0, geom.page_bbox.top, geom.page_bbox.x1,
                                         geom.page_bbox.bottom};
    std::optional<BBox> crop;
    if (!rects_equal(page_box, geom.mediabox)) crop = geom.page_bbox;
    std::pair<std::vector<CharObj>, std::vector<EdgeObj>> out;
    // Each object made is a step; once the work is stopped, the objects
    // made so far are all (the finder's caller no longer wants its result).
    document::StepPolls polls(limits::kTableStepsPerPoll);
    for (const arena::ArenaItem& item : page.items) {
        const std::size_t before = out.first.size() + out.second.size();
        visit_item(item, geom, crop, out.first, out.second);
        if (polls.stopped(1 + out.first.size() + out.second.size() - before)) break;
    }
    return out;
}

}  // namespace tessera::layout::table
