#include "tessera/layout/clustering.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "test_numbers.hpp"

using namespace tessera::layout;
using tessera::model::Box;

namespace {

// A text box with the given box; its index field carries its input number so
// that results can be written out.
TextBoxType text_box(const Rect& r, int number, bool vertical = false) {
    if (vertical) {
        LTTextBoxVertical b;
        b.component = LTComponent(r);
        b.index = number;
        return b;
    }
    LTTextBoxHorizontal b;
    b.component = LTComponent(r);
    b.index = number;
    return b;
}

std::string shape(const TextGroupElement& e);

std::string shape(const LTTextGroup& g) {
    std::string out = g.vertical ? "V[" : "[";
    for (std::size_t k = 0; k < g.elements.size(); ++k) out += (k ? "," : "") + shape(g.elements[k]);
    return out + "]";
}

std::string shape(const TextGroupElement& e) {
    if (const auto* g = std::get_if<Box<LTTextGroup>>(&e)) return shape(**g);
    return std::to_string(std::visit([](const auto& b) { return b.index; }, std::get<TextBoxType>(e)));
}

std::string group(const std::vector<Rect>& boxes, std::vector<bool> vertical = {}) {
    std::vector<TextBoxType> in;
    for (std::size_t i = 0; i < boxes.size(); ++i)
        in.push_back(text_box(boxes[i], static_cast<int>(i), i < vertical.size() && vertical[i]));
    std::string out;
    for (const LTTextGroup& g : group_textboxes_exact_owned(LAParams{}, std::move(in))) out += shape(g);
    return out;
}

TEST(Clustering, DistanceKeys) {
    EXPECT_EQ(dist_key_from_geom({0, 0, 10, 10}, 100, {12, 0, 22, 10}, 100), f64_total_key(20.0));
    EXPECT_EQ(dist_key_from_geom({0, 0, 10, 10}, 100, {0, 20, 10, 30}, 100), f64_total_key(100.0));
    EXPECT_EQ(dist_key_from_geom({12, 0, 22, 10}, 100, {0, 20, 10, 30}, 100), f64_total_key(460.0));
    // Identical boxes: minus one area.
    EXPECT_EQ(dist_key_from_geom({0, 0, 2, 2}, 4, {0, 0, 2, 2}, 4), f64_total_key(-4.0));
    EXPECT_LT(f64_total_key(-0.0), f64_total_key(0.0));
    // The lower bound of two one-element nodes never exceeds their distance.
    NodeStats a = NodeStats::from_bbox_and_id({0, 0, 10, 10}, 0);
    NodeStats b = NodeStats::from_bbox_and_id({12, 0, 22, 10}, 1);
    EXPECT_LE(calc_dist_lower_bound(a, b), dist_key_from_geom(a.bbox, 100, b.bbox, 100));
    EXPECT_EQ(calc_dist_lower_bound(a, a), f64_total_key(-100.0));
}

TEST(Clustering, HeapOrder) {
    GroupHeapEntry p{false, 5, 1, 2, 1, 2};
    FrontierEntry f;
    f.lb_dist = 5;
    f.lb_id1 = 1;
    f.lb_id2 = 2;
    EXPECT_TRUE(pops_before(f, p));  // a full tie: the node pair first
    EXPECT_FALSE(pops_before(p, f));
    GroupHeapEntry flagged{true, -100, 0, 0, 0, 0};
    EXPECT_TRUE(pops_before(p, flagged));
    GroupHeapEntry lower_id{false, 5, 0, 9, 0, 9};
    EXPECT_TRUE(pops_before(lower_id, p));
    GroupHeapEntry negative{false, f64_total_key(-1.0), 7, 8, 7, 8};
    EXPECT_TRUE(pops_before(negative, lower_id));
}

TEST(Clustering, WorkedExamples) {
    struct Case {
        const char* name;
        std::vector<Rect> boxes;
        std::vector<bool> vertical;
        std::string shape;
    } cases[] = {
        {"none", {}, {}, ""},
        {"one vertical box", {{0, 0, 1, 10}}, {true}, "[0]"},
        {"two", {{0, 0, 10, 10}, {50, 50, 60, 60}}, {}, "[0,1]"},
        {"two, one vertical", {{0, 0, 10, 10}, {50, 50, 60, 60}}, {false, true}, "V[0,1]"},
        // Distances 0-1 = 20, 0-2 = 100, 1-2 = 460.
        {"three", {{0, 0, 10, 10}, {12, 0, 22, 10}, {0, 20, 10, 30}}, {}, "[[0,1],2]"},
        // A group's pairs carry the group first.
        {"identical pair first", {{100, 100, 110, 110}, {0, 0, 5, 5}, {100, 100, 110, 110}}, {}, "[[0,2],1]"},
        // Equal distances: the smaller first id, then the smaller second id.
        // (0,1) goes first; then (2,3) before (4,2), both at distance 1.
        {"ties", {{0, 0, 1, 1}, {2, 0, 3, 1}, {4, 0, 5, 1}, {6, 0, 7, 1}}, {}, "[[2,3],[0,1]]"},
        // 0 and 2 are closest, but their covering box holds box 1: postponed
        // behind every untested pair.
        {"postponed", {{0, 0, 10, 10}, {11, 4, 12, 5}, {13, 0, 23, 10}, {0, 40, 10, 50}}, {}, "[[[0,1],2],3]"},
        // A third box that only touches the covering box does not postpone.
        {"touching third", {{0, 0, 10, 10}, {10, 10, 12, 30}, {12, 0, 22, 10}}, {}, "[[0,2],1]"},
    };
    for (const auto& c : cases) EXPECT_EQ(group(c.boxes, c.vertical), c.shape) << c.name;
}

TEST(Clustering, NaNBoxStillEndsInTheRootGroup) {
    // Its distances are NaN keys (where they sort depends on the NaN's sign
    // bit); it blocks no pair, and the run still makes one root.
    std::string s = group({{0, 0, 10, 10}, {kNaN, 0, 10, 10}, {12, 0, 22, 10}, {0, 2, 5, 4}});
    std::string digits;
    for (char c : s)
        if (c >= '0' && c <= '9') digits += c;
    std::sort(digits.begin(), digits.end());
    EXPECT_EQ(digits, "0123");
    EXPECT_EQ(std::count(s.begin(), s.end(), '['), 3);
}

TEST(Clustering, GroupBoxesAndOrderOfMerge) {
    std::vector<TextBoxType> in{text_box({0, 0, 10, 10}, 0), text_box({12, 0, 22, 10}, 1),
                                text_box({0, 20, 10, 30}, 2)};
    auto out = group_textboxes_exact_owned(LAParams{}, std::move(in));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bbox(), (Rect{0, 0, 22, 30}));
    const auto& inner = *std::get<Box<LTTextGroup>>(out[0].elements[0]);
    EXPECT_EQ(inner.bbox(), (Rect{0, 0, 22, 10}));
    EXPECT_FALSE(out[0].vertical);
}

// ---------------------------------------------------------------- differential

// The same rules with every pair of live elements held explicitly: input
// pairs with the smaller id first, each new group paired with every live
// element, the group first.
std::string naive_group(const std::vector<Rect>& boxes) {
    struct Elem {
        Rect box;
        double area;
        std::uint64_t id;
        std::string shape;
        bool done = false;
    };
    struct Pair {
        bool flag;
        std::int64_t dist;
        std::uint64_t id1, id2;
        std::size_t e1, e2;
        auto key() const { return std::tuple(flag, dist, id1, id2); }
    };
    std::vector<Elem> el;
    for (std::size_t i = 0; i < boxes.size(); ++i) el.push_back({boxes[i], bbox_area(boxes[i]), i, std::to_string(i)});
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < el.size(); ++i)
        for (std::size_t j = i + 1; j < el.size(); ++j)
            pairs.push_back({false, dist_key_from_geom(el[i].box, el[i].area, el[j].box, el[j].area), i, j, i, j});
    std::uint64_t next = el.size();
    while (!pairs.empty()) {
        auto best = std::min_element(pairs.begin(), pairs.end(),
                                     [](const Pair& a, const Pair& b) { return a.key() < b.key(); });
        Pair p = *best;
        pairs.erase(best);
        if (el[p.e1].done || el[p.e2].done) continue;
        if (!p.flag) {
            Rect u = bbox_union(el[p.e1].box, el[p.e2].box);
            bool blocked = false;
            for (std::size_t o = 0; o < el.size(); ++o) {
                const Rect& b = el[o].box;
                if (o != p.e1 && o != p.e2 && !el[o].done && b[2] > u[0] && b[0] < u[2] && b[3] > u[1] && b[1] < u[3])
                    blocked = true;
            }
            if (blocked) {
                p.flag = true;
                pairs.push_back(p);
                continue;
            }
        }
        el[p.e1].done = el[p.e2].done = true;
        Rect u = bbox_union(el[p.e1].box, el[p.e2].box);
        el.push_back({u, bbox_area(u), next++, "[" + el[p.e1].shape + "," + el[p.e2].shape + "]"});
        const std::size_t k = el.size() - 1;
        for (std::size_t o = 0; o < k; ++o)
            if (!el[o].done)
                pairs.push_back({false, dist_key_from_geom(el[k].box, el[k].area, el[o].box, el[o].area), el[k].id,
                                 el[o].id, k, o});
    }
    for (const Elem& e : el)
        if (!e.done) return e.shape.front() == '[' ? e.shape : "[" + e.shape + "]";
    return "";
}

// A group's children as a set: "[a,b]" and "[b,a]" read the same.
std::string canonical(const std::string& s) {
    if (s.empty() || s[0] != '[') return s;
    std::vector<std::string> parts;
    int depth = 0;
    std::size_t start = 1;
    for (std::size_t i = 1; i + 1 < s.size(); ++i) {
        if (s[i] == '[') ++depth;
        if (s[i] == ']') --depth;
        if (s[i] == ',' && depth == 0) {
            parts.push_back(canonical(s.substr(start, i - start)));
            start = i + 1;
        }
    }
    parts.push_back(canonical(s.substr(start, s.size() - 1 - start)));
    std::sort(parts.begin(), parts.end());
    std::string out = "[";
    for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "," : "") + parts[k];
    return out + "]";
}

TEST(Clustering, MatchesANaiveRunOnRandomSmallIntegerBoxes) {
    std::mt19937 rng(99);
    int exact = 0, rounds = 400;
    for (int round = 0; round < rounds; ++round) {
        std::uniform_int_distribution<int> count(1, 24), coord(0, 40), size(1, 8);
        std::vector<Rect> boxes;
        for (int i = 0, n = count(rng); i < n; ++i) {
            double x = coord(rng), y = coord(rng);
            boxes.push_back({x, y, x + size(rng), y + size(rng)});
        }
        const std::string fast = group(boxes);
        const std::string slow = naive_group(boxes);
        exact += fast == slow;
        ASSERT_EQ(canonical(fast), canonical(slow)) << "round " << round;
    }
    // Child order differs only where a group meets a later group from its
    // own side first; most runs agree exactly.
    EXPECT_GT(exact, rounds / 2);
}

TEST(Clustering, MatchesANaiveRunOnLargerPages) {
    // Enough boxes for the heap to be swept of dead entries along the way.
    std::mt19937 rng(5);
    for (int round = 0; round < 3; ++round) {
        std::uniform_int_distribution<int> coord(0, 400), size(1, 30);
        std::vector<Rect> boxes;
        for (int i = 0; i < 120; ++i) {
            double x = coord(rng), y = coord(rng);
            boxes.push_back({x, y, x + size(rng), y + size(rng) / 3 + 1});
        }
        ASSERT_EQ(canonical(group(boxes)), canonical(naive_group(boxes))) << "round " << round;
    }
}

}  // namespace
