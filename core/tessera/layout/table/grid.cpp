#include "tessera/layout/table/grid.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <tuple>
#include <unordered_map>

#include "tessera/layout/table/clustering.hpp"

namespace tessera::layout::table {

using utils::total_equal;
using utils::total_less;

namespace {

auto edge_id_key(const BBoxKey& k) { return std::make_tuple(k.x0, k.top, k.x1, k.bottom); }

bool key_less(const BBoxKey& a, const BBoxKey& b) { return edge_id_key(a) < edge_id_key(b); }

void sort_dedup_edge_ids(std::vector<BBoxKey>& ids) {
    std::sort(ids.begin(), ids.end(), key_less);
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

// Merge walk over two lists sorted by `key_less`.
bool edge_lists_intersect(const std::vector<BBoxKey>& a, const std::vector<BBoxKey>& b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i] == b[j]) return true;
        if (key_less(a[i], b[j])) ++i;
        else ++j;
    }
    return false;
}

// Points sorted by (x, y) and the edges through each.
class PointGraph {
public:
    PointGraph(const EdgeStore& store, const IntersectionMap& intersections) {
        points_.reserve(intersections.size());
        for (const auto& entry : intersections) points_.push_back(entry.first);
        std::sort(points_.begin(), points_.end(), PointLess{});
        v_edges_.resize(points_.size());
        h_edges_.resize(points_.size());
        for (std::size_t i = 0; i < points_.size(); ++i) {
            const IntersectionIdx& idx = intersections.find(points_[i])->second;
            for (VEdgeId id : idx.v) v_edges_[i].push_back(store.at(id).key());
            for (HEdgeId id : idx.h) h_edges_[i].push_back(store.at(id).key());
            sort_dedup_edge_ids(v_edges_[i]);
            sort_dedup_edge_ids(h_edges_[i]);
        }
        fill_edge_points(v_edges_, edge_points_v_, &Point::y);
        fill_edge_points(h_edges_, edge_points_h_, &Point::x);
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

    // The points after p (by y) on p's vertical edges, ascending by y, each
    // once; the same along x on its horizontal edges. `steps` counts the
    // entries listed.
    void below(std::size_t p, std::vector<std::size_t>& out, std::size_t& steps) const {
        candidates(p, v_edges_[p], edge_points_v_, &Point::y, out, steps);
    }
    void right(std::size_t p, std::vector<std::size_t>& out, std::size_t& steps) const {
        candidates(p, h_edges_[p], edge_points_h_, &Point::x, out, steps);
    }

private:
    using EdgePoints = std::unordered_map<BBoxKey, std::vector<std::size_t>, BBoxKeyHash>;

    void fill_edge_points(const std::vector<std::vector<BBoxKey>>& per_point, EdgePoints& out,
                          double Point::*along) const {
        for (std::size_t i = 0; i < per_point.size(); ++i) {
            for (const BBoxKey& k : per_point[i]) out[k].push_back(i);
        }
        for (auto& entry : out) {
            auto& list = entry.second;
            std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
                return total_less(points_[a].*along, points_[b].*along);
            });
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    }

    void candidates(std::size_t p, const std::vector<BBoxKey>& keys, const EdgePoints& edge_points,
                    double Point::*along, std::vector<std::size_t>& out, std::size_t& steps) const {
        out.clear();
        const double at = points_[p].*along;
        auto less = [&](std::size_t a, double v) { return total_less(points_[a].*along, v); };
        for (const BBoxKey& k : keys) {
            const auto& list = edge_points.find(k)->second;
            auto it = std::lower_bound(list.begin(), list.end(), at, less);
            if (it == list.end() || !total_equal(points_[*it].*along, at)) continue;
            steps += static_cast<std::size_t>(list.end() - (it + 1));
            out.insert(out.end(), it + 1, list.end());
        }
        std::stable_sort(out.begin(), out.end(),
                         [&](std::size_t a, std::size_t b) { return total_less(points_[a].*along, points_[b].*along); });
        out.erase(std::unique(out.begin(), out.end()), out.end());
    }

    std::vector<Point> points_;
    std::vector<std::vector<BBoxKey>> v_edges_;
    std::vector<std::vector<BBoxKey>> h_edges_;
    EdgePoints edge_points_v_;
    EdgePoints edge_points_h_;
};

// (top, x0) under the finder's order.
bool top_left_less(const BBox& a, const BBox& b) {
    if (total_less(a.top, b.top)) return true;
    if (total_less(b.top, a.top)) return false;
    return total_less(a.x0, b.x0);
}

}  // namespace

std::vector<BBox> intersections_to_cells(const EdgeStore& store, const IntersectionMap& intersections,
                                         std::size_t max_steps) {
    std::vector<BBox> cells;
    if (intersections.empty()) return cells;
    const PointGraph graph(store, intersections);
    std::vector<std::size_t> below, right;
    std::size_t steps = 0;
    for (std::size_t p = 0; p < graph.size(); ++p) {
        graph.below(p, below, steps);
        graph.right(p, right, steps);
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
    std::stable_sort(corner_map.begin(), corner_map.end(),
                     [](const auto& a, const auto& b) { return PointLess{}(a.first, b.first); });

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
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto& a, const auto& b) { return top_left_less(a.first, b.first); });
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

std::vector<CellGroup> Table::rows(std::size_t max_entries) const {
    std::vector<CellGroup> rows;
    if (cells.empty()) return rows;
    std::vector<BBox> sorted = cells;
    std::stable_sort(sorted.begin(), sorted.end(), top_left_less);

    // Column positions: the distinct left edges. A difference of exactly zero
    // merges (so -0 and +0); NaN and repeated infinities stay apart.
    std::vector<double> x0s;
    x0s.reserve(sorted.size());
    for (const BBox& c : sorted) x0s.push_back(c.x0);
    std::stable_sort(x0s.begin(), x0s.end(), utils::TotalLess{});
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
    while (start < sorted.size() && rows.size() < max_rows) {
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
