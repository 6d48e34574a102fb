/*
 * Checks the Plane spatial index against fixed cases and against brute-force scans. Items reach
 * the plane in two ways. extend builds a static packed tree, but only as the first non-empty call
 * on a fresh plane. add puts items in the dynamic part. Ids follow insertion order across both.
 * find reports live items that strictly overlap the query, with static hits before dynamic ones,
 * and items carrying a NaN are never found. Removal hides static items behind a flag and drops
 * dynamic ones. compact renumbers the survivors.
 */
#include "tessera/layout/plane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "test_numbers.hpp"

using namespace tessera::layout;

namespace {

using Box = std::array<double, 4>;

// Equality looks only at tag, so remove can be given an item with an empty box and just the tag to
// match; bbox hands the plane the stored box unchanged.
struct Item {
    Box box;
    int tag;
    Box bbox() const { return box; }
    bool operator==(const Item& o) const { return tag == o.tag; }
};

// Keeps the order find returned, so tests can check that static hits come before dynamic ones.
std::vector<int> tags(const std::vector<const Item*>& found) {
    std::vector<int> out;
    for (const Item* i : found) out.push_back(i->tag);
    return out;
}

std::vector<int> sorted(std::vector<int> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST(Plane, StrictOverlapAndNaN) {
    Plane<Item> plane({0, 0, 1, 1}, 50);
    plane.extend({{{5, 5, 15, 15}, 1}, {{10, 0, 20, 10}, 2}, {{kNaN, 0, 20, 20}, 3}, {{0, 0, 100, kNaN}, 4}});
    // Item 2 spans x 10 to 20 and only touches the query's right edge at x = 10, so strict overlap
    // leaves it out; items 3 and 4 each carry a NaN and are never found.
    EXPECT_EQ(tags(plane.find({0, 0, 10, 10})), (std::vector<int>{1}));
    EXPECT_EQ(sorted(tags(plane.find({-100, -100, 100, 100}))), (std::vector<int>{1, 2}));
    // A NaN in the query makes every comparison false, so nothing matches.
    EXPECT_TRUE(plane.find({kNaN, 0, 100, 100}).empty());
    // An all-NaN item added later is just as invisible.
    plane.add({{kNaN, kNaN, kNaN, kNaN}, 5});
    EXPECT_EQ(sorted(tags(plane.find({-100, -100, 100, 100}))), (std::vector<int>{1, 2}));
}

TEST(Plane, StaticHitsComeBeforeDynamicOnes) {
    Plane<Item> plane;
    plane.extend({{{0, 0, 1, 1}, 1}, {{2, 2, 3, 3}, 2}, {{4, 4, 5, 5}, 3}});
    plane.add({{1, 1, 2, 2}, 4});
    EXPECT_EQ(plane.static_count(), 3u);
    auto found = tags(plane.find({-1, -1, 10, 10}));
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found.back(), 4);
    auto with_ids = plane.find_with_indices({-1, -1, 10, 10});
    // The three bulk-loaded items get ids 0 to 2 and the added one gets id 3; as the only dynamic
    // hit it comes last.
    EXPECT_EQ(with_ids.back().first, 3u);
}

TEST(Plane, StaticTreeOnlyFromTheFirstBulkLoad) {
    Plane<Item> a;
    // An empty extend is not the bulk load: the next non-empty extend still builds the static
    // tree.
    a.extend({});
    EXPECT_EQ(a.static_count(), 0u);
    a.extend({{{0, 0, 1, 1}, 1}, {{0, 0, 2, 2}, 2}});
    EXPECT_EQ(a.static_count(), 2u);

    Plane<Item> b;
    b.add({{0, 0, 1, 1}, 1});
    // Once add has run, a later extend puts its items in the dynamic part.
    b.extend({{{0, 0, 2, 2}, 2}, {{0, 0, 3, 3}, 3}});
    EXPECT_EQ(b.static_count(), 0u);
    EXPECT_EQ(sorted(tags(b.find({0, 0, 5, 5}))), (std::vector<int>{1, 2, 3}));
}

TEST(Plane, Removal) {
    Plane<Item> plane;
    plane.extend({{{0, 0, 1, 1}, 1}, {{0, 0, 2, 2}, 2}});
    plane.add({{0, 0, 3, 3}, 3});
    EXPECT_TRUE(plane.remove({{}, 1}));  // static: hidden by its flag
    EXPECT_FALSE(plane.remove({{}, 1}));
    EXPECT_TRUE(plane.remove({{}, 3}));  // dynamic: leaves the index
    EXPECT_FALSE(plane.remove({{}, 3}));
    EXPECT_FALSE(plane.remove({{}, 9}));
    EXPECT_EQ(tags(plane.find({0, 0, 5, 5})), (std::vector<int>{2}));
    EXPECT_EQ(plane.alive_count(), 1u);
    EXPECT_EQ(plane.size(), 3u);  // ids stay
    // Ids run 0 to 2 here, so id 3 does not exist.
    EXPECT_FALSE(plane.remove_by_id(3));
    // Id 1 is the static item tagged 2.
    EXPECT_TRUE(plane.remove_by_id(1));
    EXPECT_EQ(plane.alive_count(), 0u);
    EXPECT_TRUE(plane.remove_by_id(1));  // a static id answers true again; the count stays at 0
    EXPECT_EQ(plane.alive_count(), 0u);
}

// Removed static items leave whole subtrees of the packed tree, which
// searches then skip: what they find is still exactly the live items that
// overlap, whatever was removed and in whatever order.
TEST(Plane, SearchesAfterManyRemovalsFindExactlyTheLiveItems) {
    // A fixed seed makes any failure replay. The 3000 boxes sit in a 1000 by 1000 area and are at
    // most 40 on a side. Tags equal ids because extend numbers the items in order.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> at(0, 1000), size(0, 40);
    std::vector<Item> items;
    for (int i = 0; i < 3000; ++i) {
        const double x = at(rng), y = at(rng);
        items.push_back({{x, y, x + size(rng), y + size(rng)}, i});
    }
    Plane<Item> plane;
    plane.extend(items);
    std::vector<bool> live(items.size(), true);
    for (int round = 0; round < 6; ++round) {
        // Remove a clustered half of what is left (the left side first), then
        // some at random.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (live[i] && (items[i].box[0] < 150.0 * (round + 1) || rng() % 7 == 0)) {
                // Round r removes everything whose left edge is below x = 150(r+1), plus about one
                // in seven at random; by the sixth round everything left of x = 900 is gone.
                live[i] = false;
                EXPECT_TRUE(plane.remove_by_id(i));
            }
        for (int q = 0; q < 50; ++q) {
            const double x = at(rng), y = at(rng), w = size(rng) * 8, h = size(rng) * 8;
            const Box query{x, y, x + w, y + h};
            std::vector<int> want;
            for (std::size_t i = 0; i < items.size(); ++i) {
                const Box& b = items[i].box;
                // This is the plane's strict-overlap test. Because i counts upward, want is
                // already sorted.
                if (live[i] && b[2] > query[0] && b[0] < query[2] && b[3] > query[1] && b[1] < query[3])
                    want.push_back(static_cast<int>(i));
            }
            EXPECT_EQ(sorted(tags(plane.find(query))), want);
            // With an always-true predicate, any_with_indices must agree with whether find found
            // anything.
            EXPECT_EQ(plane.any_with_indices(query, [](const Item&) { return true; }), !want.empty());
        }
    }
    EXPECT_EQ(plane.alive_count(), static_cast<std::size_t>(std::count(live.begin(), live.end(), true)));
}

TEST(Plane, AnyWithIndices) {
    Plane<Item> plane;
    // An empty plane has nothing to report.
    EXPECT_FALSE(plane.any_with_indices({0, 0, 10, 10}, [](const Item&) { return true; }));
    plane.extend({{{0, 0, 1, 1}, 1}, {{2, 2, 3, 3}, 2}});
    plane.add({{4, 4, 5, 5}, 3});
    EXPECT_FALSE(plane.any_with_indices({0, 0, 10, 10}, [](const Item&) { return false; }));
    EXPECT_TRUE(plane.any_with_indices({0, 0, 10, 10}, [](const Item& i) { return i.tag == 3; }));
    // Box 1 ends at (1,1) and box 2 starts at (2,2); the query touches each only at a corner.
    EXPECT_FALSE(plane.any_with_indices({1, 1, 2, 2}, [](const Item&) { return true; }));  // touching only
}

TEST(Plane, MatchesABruteForceScan) {
    std::mt19937 rng(11);
    // Sizes can be as low as -2, which gives inverted boxes, and about one item in ten gets a NaN
    // coordinate; the brute-force predicate decides what matches in both cases.
    std::uniform_int_distribution<int> coord(-20, 20), size(-2, 10), op(0, 9);
    for (int round = 0; round < 40; ++round) {
        Plane<Item> plane;
        std::vector<Item> all;
        std::vector<bool> alive;
        auto random_item = [&] {
            double x = coord(rng), y = coord(rng);
            // Each tag is the item's position in all, so alive[tag] is its flag.
            Item it{{x, y, x + size(rng), y + size(rng)}, static_cast<int>(all.size())};
            if (op(rng) == 0) it.box[op(rng) % 4] = kNaN;
            return it;
        };
        std::vector<Item> first;
        // n = coord + 20 ranges from 0 to 40, so the first bulk load may be empty.
        for (int k = 0, n = coord(rng) + 20; k < n; ++k) {
            first.push_back(random_item());
            all.push_back(first.back());
            alive.push_back(true);
        }
        plane.extend(first);
        for (int step = 0; step < 300; ++step) {
            int o = op(rng);
            // op 0 to 3 adds an item (40%), 4 and 5 remove a random tag (20%), and the rest run a
            // query (40%).
            if (o < 4) {
                Item it = random_item();
                all.push_back(it);
                alive.push_back(true);
                plane.add(it);
            } else if (o < 6 && !all.empty()) {
                int t = static_cast<int>(rng() % all.size());
                bool was = alive[t];
                alive[t] = false;
                // Removing a tag that is already dead must return false; its alive flag only ever
                // goes from true to false.
                EXPECT_EQ(plane.remove({{}, t}), was);
            } else {
                double x = coord(rng), y = coord(rng);
                Box q{x, y, x + size(rng), y + size(rng)};
                std::vector<int> expect;
                for (const Item& it : all)
                    if (alive[it.tag] && it.box[2] > q[0] && it.box[0] < q[2] && it.box[3] > q[1] && it.box[1] < q[3])
                        expect.push_back(it.tag);
                EXPECT_EQ(sorted(tags(plane.find(q))), expect);
                EXPECT_EQ(plane.any_with_indices(q, [](const Item&) { return true; }), !expect.empty());
            }
            // Stops at the first failing step and reports its round and step.
            ASSERT_FALSE(HasFailure()) << "round " << round << " step " << step;
        }
    }
}

// Compaction drops the dead slots and renumbers the live items in insertion
// order; what searches find, and static hits coming first, stay as they were.
TEST(Plane, CompactKeepsWhatIsFound) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> at(0, 100), size(0, 10);
    auto random_item = [&](int tag) {
        const double x = at(rng), y = at(rng);
        return Item{{x, y, x + size(rng), y + size(rng)}, tag};
    };
    std::vector<Item> first;
    for (int tag = 0; tag < 300; ++tag) first.push_back(random_item(tag));
    Plane<Item> plane;
    plane.extend(first);
    // live mirrors the plane's insertion order, which compaction keeps when it assigns new ids.
    std::vector<Item> live = first;
    for (int tag = 300; tag < 600; ++tag) {
        plane.add(random_item(tag));
        // seq().back() is the item as the plane stored it.
        live.push_back(plane.seq().back());
    }
    for (int round = 0; round < 4; ++round) {
        for (std::size_t k = 0; k < live.size();) {
            if (rng() % 3 == 0) {
                // take_if removes the matching item and returns it.
                auto taken = plane.take_if([&](const Item& i) { return i.tag == live[k].tag; });
                ASSERT_TRUE(taken.has_value());
                EXPECT_EQ(taken->tag, live[k].tag);
                live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
            } else {
                ++k;
            }
        }
        plane.compact();
        EXPECT_EQ(plane.size(), live.size());
        EXPECT_EQ(plane.alive_count(), live.size());
        // After compaction, id k holds the k-th surviving item in insertion order.
        for (std::size_t id = 0; id < live.size(); ++id) EXPECT_EQ(plane.seq()[id].tag, live[id].tag);
        for (int q = 0; q < 30; ++q) {
            const double x = at(rng), y = at(rng);
            const Box query{x, y, x + size(rng) * 3, y + size(rng) * 3};
            std::vector<int> want;
            for (const Item& i : live)
                if (i.box[2] > query[0] && i.box[0] < query[2] && i.box[3] > query[1] && i.box[1] < query[3])
                    want.push_back(i.tag);
            const auto found = tags(plane.find(query));
            EXPECT_EQ(sorted(found), sorted(want));
            // Tags below 300 were bulk loaded. Compaction must keep them ahead of every added
            // item, including those added after earlier compactions (tags 1000 and up).
            EXPECT_TRUE(std::is_partitioned(found.begin(), found.end(), [](int tag) { return tag < 300; }));
        }
        for (int tag = 0; tag < 50; ++tag) {  // later additions still work
            plane.add(random_item(1000 * (round + 1) + tag));
            live.push_back(plane.seq().back());
        }
    }
    // A predicate that matches nothing yields an empty optional.
    EXPECT_FALSE(plane.take_if([](const Item& i) { return i.tag == -1; }).has_value());
}

TEST(Plane, CompactedEmptyPlaneDoesNotBulkLoadAgain) {
    Plane<Item> plane;
    plane.add({{0, 0, 1, 1}, 1});
    EXPECT_TRUE(plane.remove({{}, 1}));
    plane.compact();
    EXPECT_EQ(plane.size(), 0u);
    plane.extend({{{0, 0, 2, 2}, 2}, {{0, 0, 3, 3}, 3}});
    EXPECT_EQ(plane.static_count(), 0u);  // as before the compaction: only a new plane bulk-loads
    EXPECT_EQ(sorted(tags(plane.find({0, 0, 5, 5}))), (std::vector<int>{2, 3}));
}

}  // namespace
