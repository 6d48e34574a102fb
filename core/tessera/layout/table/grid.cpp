#include "tessera/layout/table/grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <numeric>
#include <span>
#include <tuple>
#include <unordered_map>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/clustering.hpp"
#include "tessera/layout/table/polled_sort.hpp"

namespace tessera::layout::table {

using utils::total_equal;

namespace {

auto edge_id_key(const BBoxKey& k) { return std::make_tuple(k.x0, k.top, k.x1, k.bottom); }

// Edges with equal boxes are one edge here. Each edge of a list gets the
// rank of its box among the distinct boxes (by `edge_id_key`), so that edge
// identity is a comparison of small integers.
std::vector<std::uint32_t> canonical_ids(const std::vector<EdgeObj>& edges) {
    std::vector<std::uint32_t> order(edges.size());
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    std::vector<BBoxKey> keys(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) keys[i] = edges[i].key();
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t a, std::uint32_t b) { return edge_id_key(keys[a]) < edge_id_key(keys[b]); });
    std::vector<std::uint32_t> id(edges.size());
    std::uint32_t next = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && !(keys[order[k]] == keys[order[k - 1]])) ++next;
        id[order[k]] = next;
    }
    return id;
}

// Merge walk over two ascending id lists: do they share an edge?
bool edge_lists_intersect(std::span<const std::uint32_t> a, std::span<const std::uint32_t> b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) return true;
        if (a[i] < b[j]) ++i;
        else ++j;
    }
    return false;
}

// Lists of small integers stored one after another.
struct Lists {
    std::vector<std::uint32_t> items;
    std::vector<std::size_t> offsets{0};

    std::span<const std::uint32_t> operator[](std::size_t i) const {
        return {items.data() + offsets[i], offsets[i + 1] - offsets[i]};
    }
};

// The points sorted by (x, y), the edges through each point and the points
// on each edge.
class PointGraph {
public:
    PointGraph(const EdgeStore& store, const IntersectionMap& intersections) {
        points_.reserve(intersections.size());
        const auto v_ids = canonical_ids(store.v);
        const auto h_ids = canonical_ids(store.h);
        std::vector<std::uint32_t> scratch;
        document::StepPolls polls(limits::kTableStepsPerPoll);
        // The map's points come sorted.
        for (const auto& [point, idx] : intersections) {
            // The work is stopped: the points listed so far are all.
            if (polls.stopped(idx.v.size())) break;
            points_.push_back(point);
            scratch.clear();
            for (VEdgeId id : idx.v) scratch.push_back(v_ids[id.index]);
            append_sorted_unique(scratch, v_edges_);
            scratch.clear();
            for (HEdgeId id : idx.h) scratch.push_back(h_ids[id.index]);
            append_sorted_unique(scratch, h_edges_);
        }
        edge_points_v_ = invert(v_edges_, v_ids.empty() ? 0 : *std::max_element(v_ids.begin(), v_ids.end()) + 1);
        edge_points_h_ = invert(h_edges_, h_ids.empty() ? 0 : *std::max_element(h_ids.begin(), h_ids.end()) + 1);
    }

    std::size_t size() const { return points_.size(); }
    const Point& point(std::size_t i) const { return points_[i]; }

    std::optional<std::size_t> find(const Point& p) const {
        auto it = std::lower_bound(points_.begin(), points_.end(), p, PointLess{});
        if (it == points_.end() || !PointEq{}(*it, p)) return std::nullopt;
        return static_cast<std::size_t>(it - points_.begin());
    }

    // Whether two points lie on one common vertical edge (same x) or one
    // common horizontal edge (same y).
    bool connects(std::size_t p1, std::size_t p2) const {
        if (total_equal(points_[p1].x, points_[p2].x)) return edge_lists_intersect(v_edges_[p1], v_edges_[p2]);
        if (total_equal(points_[p1].y, points_[p2].y)) return edge_lists_intersect(h_edges_[p1], h_edges_[p2]);
        return false;
    }

    // The points after p on its vertical edges (below it, ascending y) or on
    // its horizontal edges (right of it, ascending x), each once. With one
    // edge through p that is a tail of the edge's own list and nothing is
    // copied; otherwise the tails are merged into `scratch`. `steps` counts
    // the entries merged.
    std::span<const std::uint32_t> below(std::size_t p, std::vector<std::uint32_t>& scratch, std::size_t& steps) const {
        return after(p, v_edges_[p], edge_points_v_, scratch, steps);
    }
    std::span<const std::uint32_t> right(std::size_t p, std::vector<std::uint32_t>& scratch, std::size_t& steps) const {
        return after(p, h_edges_[p], edge_points_h_, scratch, steps);
    }

private:
    static void append_sorted_unique(std::vector<std::uint32_t>& ids, Lists& out) {
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.items.insert(out.items.end(), ids.begin(), ids.end());
        out.offsets.push_back(out.items.size());
    }

    // Edge -> its points in ascending point index. The points of one
    // vertical edge share their x, so that is ascending y; those of one
    // horizontal edge share their y, so ascending x.
    static Lists invert(const Lists& per_point, std::size_t edge_count) {
        Lists out;
        out.offsets.assign(edge_count + 1, 0);
        for (std::uint32_t id : per_point.items) ++out.offsets[id + 1];
        for (std::size_t e = 0; e < edge_count; ++e) out.offsets[e + 1] += out.offsets[e];
        out.items.resize(per_point.items.size());
        std::vector<std::size_t> fill(out.offsets.begin(), out.offsets.end() - 1);
        for (std::size_t p = 0; p + 1 < per_point.offsets.size(); ++p) {
            for (std::uint32_t id : per_point[p]) out.items[fill[id]++] = static_cast<std::uint32_t>(p);
        }
        return out;
    }

    static std::span<const std::uint32_t> after(std::size_t p, std::span<const std::uint32_t> edges,
                                                const Lists& edge_points, std::vector<std::uint32_t>& scratch,
                                                std::size_t& steps) {
        auto tail = [&](std::uint32_t e) {
            const auto list = edge_points[e];
            auto it = std::upper_bound(list.begin(), list.end(), static_cast<std::uint32_t>(p));
            return list.subspan(static_cast<std::size_t>(it - list.begin()));
        };
        if (edges.size() == 1) return tail(edges[0]);
        scratch.clear();
        for (std::uint32_t e : edges) {
            const auto t = tail(e);
            steps += t.size();
            scratch.insert(scratch.end(), t.begin(), t.end());
        }
        std::sort(scratch.begin(), scratch.end());
        scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
        return scratch;
    }

    std::vector<Point> points_;
    Lists v_edges_;
    Lists h_edges_;
    Lists edge_points_v_;
    Lists edge_points_h_;
};

// (top, x0) under the finder's order.
bool top_left_less(const BBox& a, const BBox& b) { return utils::total_less_pair(a.top, a.x0, b.top, b.x0); }

}  // namespace

std::vector<BBox> intersections_to_cells(const EdgeStore& store, const IntersectionMap& intersections,
                                         std::size_t max_steps) {
    std::vector<BBox> cells;
    if (intersections.empty()) return cells;
    const PointGraph graph(store, intersections);
    std::vector<std::uint32_t> below_scratch, right_scratch;
    std::size_t steps = 0;
    document::StepPolls polls(limits::kTableStepsPerPoll);
    for (std::size_t p = 0, polled = 0; p < graph.size(); ++p) {
        if (polls.stopped(1 + steps - polled)) return cells;
        polled = steps;
        const auto below = graph.below(p, below_scratch, steps);
        if (below.empty()) continue;
        const auto right = graph.right(p, right_scratch, steps);
        if (steps > max_steps) return cells;
        bool found = false;
        for (std::size_t b : below) {
            if (!graph.connects(p, b)) continue;
            for (std::size_t r : right) {
                if (++steps > max_steps) return cells;
                if (!graph.connects(p, r)) continue;
                const auto br = graph.find(Point{graph.point(r).x, graph.point(b).y});
                if (!br) continue;
                if (graph.connects(*br, r) && graph.connects(*br, b)) {
                    const Point& tl = graph.point(p);
                    cells.push_back(BBox{tl.x, tl.y, graph.point(r).x, graph.point(b).y});
                    found = true;
                    break;
                }
            }
            if (found) break;
        }
    }
    return cells;
}

std::vector<std::vector<BBox>> cells_to_tables_graph(const std::vector<BBox>& cells) {
    std::vector<std::vector<BBox>> tables;
    if (cells.empty()) return tables;
    auto corners = [](const BBox& c) {
        return std::array<Point, 4>{Point{c.x0, c.top}, Point{c.x0, c.bottom}, Point{c.x1, c.top},
                                    Point{c.x1, c.bottom}};
    };
    // Corner -> cells having it, ascending cell index: a sorted list of
    // (corner, cell) entries, searched by corner.
    std::vector<std::pair<Point, std::size_t>> corner_map;
    corner_map.reserve(cells.size() * 4);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        for (const Point& c : corners(cells[i])) corner_map.emplace_back(c, i);
    }
    // The work is stopped (here or below): what the finder gives is not used.
    document::StepPolls polls(limits::kTableStepsPerPoll);
    polled_stable_sort(
        corner_map.begin(), corner_map.end(),
        [](const auto& a, const auto& b) { return PointLess{}(a.first, b.first); }, polls);
    if (polls.stopped(0)) return tables;

    std::vector<bool> visited(cells.size(), false);
    std::deque<std::size_t> queue;
    std::vector<std::size_t> group;
    std::vector<std::pair<BBox, std::vector<BBox>>> keyed;  // (top-left key, cells)
    for (std::size_t start = 0; start < cells.size(); ++start) {
        if (visited[start]) continue;
        visited[start] = true;
        queue.clear();
        queue.push_back(start);
        group.clear();
        while (!queue.empty()) {
            if (polls.stopped()) return tables;
            const std::size_t i = queue.front();
            queue.pop_front();
            group.push_back(i);
            for (const Point& c : corners(cells[i])) {
                auto it = std::lower_bound(corner_map.begin(), corner_map.end(), c,
                                           [](const auto& e, const Point& p) { return PointLess{}(e.first, p); });
                for (; it != corner_map.end() && PointEq{}(it->first, c); ++it) {
                    if (!visited[it->second]) {
                        visited[it->second] = true;
                        queue.push_back(it->second);
                    }
                }
            }
        }
        std::vector<BBox> members;
        members.reserve(group.size());
        BBox key = cells[group[0]];
        for (std::size_t i : group) {
            members.push_back(cells[i]);
            if (top_left_less(cells[i], key)) key = cells[i];
        }
        keyed.emplace_back(key, std::move(members));
    }
    polled_stable_sort(
        keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return top_left_less(a.first, b.first); },
        polls);
    if (polls.stopped(0)) return tables;
    for (auto& entry : keyed) {
        if (entry.second.size() > 1) tables.push_back(std::move(entry.second));
    }
    return tables;
}

std::vector<Table> cells_to_tables(std::vector<BBox> cells) {
    std::vector<Table> tables;
    for (auto& group : cells_to_tables_graph(cells)) tables.push_back(Table{std::move(group)});
    return tables;
}

BBox Table::bbox() const {
    return bbox_fold(cells, [](const BBox& b) -> const BBox& { return b; });
}

std::vector<CellGroup> Table::rows(document::StepPolls& polls, std::size_t max_entries) const {
    std::vector<CellGroup> rows;
    if (cells.empty()) return rows;
    // The work is stopped (here or below): what the finder gives is not used.
    std::vector<BBox> sorted = cells;
    polled_stable_sort(sorted.begin(), sorted.end(), top_left_less, polls);

    // Column positions: the distinct left edges. A difference of exactly zero
    // merges (so -0 and +0); NaN and repeated infinities stay apart.
    std::vector<double> x0s;
    x0s.reserve(sorted.size());
    for (const BBox& c : sorted) x0s.push_back(c.x0);
    polled_stable_sort(x0s.begin(), x0s.end(), utils::TotalLess{}, polls);
    if (polls.stopped(0)) return rows;
    std::vector<double> columns;
    for (double x : x0s) {
        if (!columns.empty() && x - columns.back() == 0.0) continue;
        columns.push_back(x);
    }
    if (columns.size() > max_entries) return rows;
    const std::size_t max_rows = max_entries / columns.size();

    // Rows: a chain of tops, each within 2^-52 of the one before.
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
    std::unordered_map<double, std::size_t, utils::TotalHash> by_x0;
    std::size_t start = 0;
    while (start < sorted.size() && rows.size() < max_rows && !polls.stopped(columns.size())) {
        std::size_t end = start + 1;
        while (end < sorted.size() && std::fabs(sorted[end].top - sorted[end - 1].top) < kEpsilon) ++end;
        // Exact left edge -> the row's last cell there. A NaN edge matches no
        // column, so it is not entered.
        by_x0.clear();
        for (std::size_t i = start; i < end; ++i) {
            if (!std::isnan(sorted[i].x0)) by_x0[sorted[i].x0 == 0.0 ? 0.0 : sorted[i].x0] = i;
        }
        CellGroup row;
        row.cells.reserve(columns.size());
        for (double x : columns) {
            auto it = std::isnan(x) ? by_x0.end() : by_x0.find(x == 0.0 ? 0.0 : x);
            row.cells.push_back(it == by_x0.end() ? std::nullopt : std::optional<BBox>(sorted[it->second]));
        }
        rows.push_back(std::move(row));
        start = end;
    }
    return rows;
}

}  // namespace tessera::layout::table

namespace tessera::layout::table {

namespace {

enum class CellEventKind : std::uint8_t { Add = 0, Remove = 1 };

struct CellEvent {
    double y;
    CellEventKind kind;
    std::size_t cell_id;
};

// The cells the sweep currently spans, as parallel coordinate lists so that
// four cells are tested at once; a cell leaves by moving the last one into
// its place.
class ActiveCells {
public:
    explicit ActiveCells(std::size_t cell_count) : pos_(cell_count, kNone) {}

    void add(std::size_t id, const BBox& b) {
        pos_[id] = ids_.size();
        ids_.push_back(id);
        x0_.push_back(b.x0);
        x1_.push_back(b.x1);
        top_.push_back(b.top);
        bottom_.push_back(b.bottom);
    }

    void remove(std::size_t id) {
        const std::size_t at = pos_[id];
        if (at == kNone) return;
        pos_[id] = kNone;
        const std::size_t last = ids_.size() - 1;
        if (at != last) {
            ids_[at] = ids_[last];
            x0_[at] = x0_[last];
            x1_[at] = x1_[last];
            top_[at] = top_[last];
            bottom_[at] = bottom_[last];
            pos_[ids_[at]] = at;
        }
        ids_.pop_back();
        x0_.pop_back();
        x1_.pop_back();
        top_.pop_back();
        bottom_.pop_back();
    }

    std::size_t size() const { return ids_.size(); }

    // Calls hit(cell id) for every active cell whose half-open box holds
    // (h, v); comparisons with NaN fail.
    template <class Hit>
    void contains(double h, double v, Hit&& hit) const {
        const std::size_t n = ids_.size();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            bool lane[4];
            for (std::size_t k = 0; k < 4; ++k) {
                lane[k] = x0_[i + k] <= h && h < x1_[i + k] && top_[i + k] <= v && v < bottom_[i + k];
            }
            for (std::size_t k = 0; k < 4; ++k) {
                if (lane[k]) hit(ids_[i + k]);
            }
        }
        for (; i < n; ++i) {
            if (x0_[i] <= h && h < x1_[i] && top_[i] <= v && v < bottom_[i]) hit(ids_[i]);
        }
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<std::size_t> pos_;
    std::vector<std::size_t> ids_;
    std::vector<double> x0_, x1_, top_, bottom_;
};

}  // namespace

TableRows Table::extract(std::span<const CharObj> chars, const TextSettings& settings, const TextLookup& lookup,
                         LayoutBudget& budget, document::StepPolls& polls, std::size_t max_tests) const {
    const std::vector<CellGroup> grid = rows(polls);
    if (polls.stopped(0)) return {};
    std::vector<BBox> cell_infos;
    std::vector<std::vector<std::optional<std::size_t>>> cell_id_grid;
    cell_id_grid.reserve(grid.size());
    for (const CellGroup& row : grid) {
        auto& ids = cell_id_grid.emplace_back();
        ids.reserve(row.cells.size());
        for (const auto& cell : row.cells) {
            if (!cell) {
                ids.push_back(std::nullopt);
                continue;
            }
            ids.push_back(cell_infos.size());
            cell_infos.push_back(*cell);
        }
    }

    // Events top to bottom, entering before leaving at one height; the
    // finder's order puts NaN heights last, where no centre reaches them.
    std::vector<CellEvent> events;
    events.reserve(cell_infos.size() * 2);
    for (std::size_t id = 0; id < cell_infos.size(); ++id) {
        events.push_back(CellEvent{cell_infos[id].top, CellEventKind::Add, id});
        events.push_back(CellEvent{cell_infos[id].bottom, CellEventKind::Remove, id});
    }
    // The work is stopped (here or below): what the finder gives is not used.
    polled_stable_sort(
        events.begin(), events.end(),
        [](const CellEvent& a, const CellEvent& b) {
            if (utils::total_less(a.y, b.y)) return true;
            if (utils::total_less(b.y, a.y)) return false;
            if (a.kind != b.kind) return a.kind < b.kind;
            return a.cell_id < b.cell_id;
        },
        polls);

    struct CharPoint {
        std::size_t index;
        double v_mid;
        double h_mid;
    };
    std::vector<CharPoint> points;
    points.reserve(chars.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const CharObj& c = chars[i];
        points.push_back(CharPoint{i, (c.top + c.bottom) * 0.5, (c.x0 + c.x1) * 0.5});
    }
    polled_stable_sort(
        points.begin(), points.end(),
        [](const CharPoint& a, const CharPoint& b) { return utils::total_less(a.v_mid, b.v_mid); }, polls);
    if (polls.stopped(0)) return {};

    std::vector<std::vector<CharId>> cell_chars(cell_infos.size());
    ActiveCells active(cell_infos.size());
    std::size_t cursor = 0;
    std::size_t tests = 0;
    for (const CharPoint& p : points) {
        if (polls.stopped(1 + active.size())) break;
        while (cursor < events.size() && events[cursor].y <= p.v_mid) {
            const CellEvent& e = events[cursor++];
            if (e.kind == CellEventKind::Add) active.add(e.cell_id, cell_infos[e.cell_id]);
            else active.remove(e.cell_id);
        }
        tests += active.size();
        if (tests > max_tests) break;
        active.contains(p.h_mid, p.v_mid, [&](std::size_t id) { cell_chars[id].push_back(CharId{p.index}); });
    }
    for (auto& list : cell_chars) {
        if (list.size() > 1) std::sort(list.begin(), list.end());
    }

    TableRows result;
    result.reserve(cell_id_grid.size());
    for (const auto& row : cell_id_grid) {
        if (polls.stopped(row.size())) break;
        auto& texts = result.emplace_back();
        texts.reserve(row.size());
        for (const auto& id : row) {
            if (!id) {
                texts.push_back(std::nullopt);
            } else if (cell_chars[*id].empty()) {
                texts.emplace_back(std::string());
            } else if (settings.layout) {
                texts.emplace_back(extract_text_from_char_ids_layout(chars, cell_chars[*id], settings, cell_infos[*id],
                                                                     lookup, budget, polls));
            } else {
                texts.emplace_back(extract_text_from_char_ids(chars, cell_chars[*id], settings, lookup, polls));
            }
        }
    }
    return result;
}

}  // namespace tessera::layout::table
