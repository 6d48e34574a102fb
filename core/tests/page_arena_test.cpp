#include "tessera/arena/page_arena.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <vector>

#include "tessera/arena/types.hpp"
#include "tessera/layout/materialize.hpp"
#include "tessera/layout/table/collector.hpp"
#include "tessera/limits.hpp"

using namespace tessera::arena;
using namespace tessera::layout;

namespace {

TEST(PageArena, InterningAndReset) {
    PageArena arena;
    StringKey a = arena.intern("Helvetica");
    StringKey b = arena.intern("Times");
    EXPECT_NE(a, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(arena.intern("Helvetica"), a);
    ArenaContext ctx = arena.context();
    EXPECT_EQ(ctx.intern("Times"), b);
    EXPECT_EQ(ctx.resolve(a), "Helvetica");
    EXPECT_EQ(arena.resolve(b), "Times");
    EXPECT_EQ(arena.intern(""), 3u);

    arena.reset();
    EXPECT_EQ(arena.string_count(), 0u);
    EXPECT_EQ(arena.intern("Times"), 1u);  // a fresh interner counts from 1 again
}

TEST(PageArena, ColoursByExactBits) {
    PageArena arena;
    ArenaContext ctx = arena.context();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> components;
        ColorId id;
    } cases[] = {
        {{0.0}, 0},           {{-0.0}, 1},  // -0.0 is another colour
        {{1.0, 0.0, 0.0}, 2}, {{1.0, 0.0, 0.0}, 2}, {{}, 3}, {{}, 3},  // the empty list is a colour like any other
        {{nan}, 4},           {{nan}, 4},  // the same NaN bits match
        {{-nan}, 5},          {{0.0, 0.0}, 6},
    };
    for (const auto& c : cases) EXPECT_EQ(ctx.intern_color(c.components), c.id);
    EXPECT_EQ(arena.color_count(), 7u);
    EXPECT_TRUE(std::signbit(ctx.color(1)[0]));
    EXPECT_TRUE(ctx.color(3).empty());
    arena.reset();
    EXPECT_EQ(arena.color_count(), 0u);
    EXPECT_EQ(arena.context().intern_color(std::vector<double>{-0.0}), 0u);
}

TEST(PageArena, BumpRewindKeepsOneBlock) {
    PageArena arena;
    std::pmr::memory_resource* mem = arena.context().bump();
    for (int i = 0; i < 200; ++i) static_cast<void>(mem->allocate(4096, 8));
    EXPECT_GT(arena.bump().block_count(), 1u);
    arena.reset();
    EXPECT_EQ(arena.bump().block_count(), 1u);
    // The kept block serves the next page without growing.
    std::size_t cap = arena.bump().capacity();
    void* p = mem->allocate(1024, 16);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % 16, 0u);
    EXPECT_EQ(arena.bump().capacity(), cap);
}

// A vector that grows on the arena past a few megabytes holds what it holds, not
// every size it grew through: the large blocks it left, and those a rewind
// gives back, go to the arena's spare set, which keeps free only the largest
// that fit its bound.
TEST(PageArena, AGrowingVectorGivesBackTheSizesItLeft) {
    constexpr std::size_t own = BumpAllocator::kOwnBlock;
    constexpr std::size_t bound = 4 * own;
    auto spare = std::make_shared<SpareBlocks>(bound);
    PageArena arena(spare);
    std::pmr::memory_resource* mem = arena.context().bump();
    const std::size_t small = arena.bump().capacity();
    // Room for the sizes below a block of its own, grown in the bump blocks.
    const std::size_t slack = 2 * own;
    {
        // Grows by doubling up to twice the bound.
        std::pmr::vector<std::uint64_t> items(mem);
        for (std::uint64_t i = 0; i < 2 * bound / sizeof(std::uint64_t); ++i) {
            items.push_back(i);
            ASSERT_LE(spare->held_bytes(), bound);
        }
        EXPECT_EQ(items[12345], 12345u);
        const std::size_t bytes = items.capacity() * sizeof(std::uint64_t);
        EXPECT_LE(arena.bump().capacity(), small + bytes + slack);
    }
    // Its last two buffers were twice the bound and the bound: the second stays.
    EXPECT_EQ(spare->held_bytes(), bound);
    EXPECT_EQ(spare->free_count(), 1u);
    EXPECT_LE(arena.bump().capacity(), small + slack);
    const std::size_t cap = arena.bump().capacity();
    static_cast<void>(mem->allocate(bound, 8));
    EXPECT_EQ(arena.bump().capacity(), cap + bound);  // served by the free block
    EXPECT_EQ(spare->held_bytes(), 0u);
    // None is free now: a new block, aligned as asked.
    void* big = mem->allocate(bound, 64);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(big) % 64, 0u);
    EXPECT_EQ(arena.bump().capacity(), cap + 2 * bound);
    // The rewind gives both back: one stays (with the other it would pass
    // the bound), and the small blocks but the largest are freed.
    arena.reset();
    EXPECT_EQ(spare->held_bytes(), bound);
    EXPECT_LE(arena.bump().capacity(), cap);
}

// A list larger than the spare set may keep (a page near its items cap) lets
// the free blocks go before it takes its own: the sizes it grew through are
// not held beside it. Blocks given back after it are kept again.
TEST(PageArena, AListPastWhatTheSpareSetKeepsLetsItsFreeBlocksGo) {
    constexpr std::size_t own = BumpAllocator::kOwnBlock;
    constexpr std::size_t bound = 4 * own;
    auto spare = std::make_shared<SpareBlocks>(bound);
    PageArena arena(spare);
    std::pmr::memory_resource* mem = arena.context().bump();
    mem->deallocate(mem->allocate(own, 8), own, 8);
    mem->deallocate(mem->allocate(2 * own, 8), 2 * own, 8);
    EXPECT_EQ(spare->held_bytes(), 3 * own);
    EXPECT_EQ(spare->free_count(), 2u);
    void* big = mem->allocate(2 * bound, 8);
    EXPECT_EQ(spare->held_bytes(), 0u);
    EXPECT_EQ(spare->free_count(), 0u);
    mem->deallocate(mem->allocate(own, 8), own, 8);
    EXPECT_EQ(spare->held_bytes(), own);
    mem->deallocate(big, 2 * bound, 8);  // larger than the set keeps: freed
    EXPECT_EQ(spare->held_bytes(), own);
}

// Pages that grow the same large vector take its sizes from the blocks the
// first page left: the arena and its spare set hold no more on the fifth page
// than after the first, and a large allocation later in a page takes a block
// freed earlier.
TEST(PageArena, LargeBlocksServeTheNextPages) {
    constexpr std::size_t own = BumpAllocator::kOwnBlock;
    auto spare = std::make_shared<SpareBlocks>(3 * own);
    PageArena arena(spare);
    std::pmr::memory_resource* mem = arena.context().bump();
    auto page = [&] {
        // Grows through one and two large blocks, each of its own.
        std::pmr::vector<std::uint64_t> items(mem);
        items.reserve(own / sizeof(std::uint64_t));
        for (std::uint64_t i = 0; i < 2 * own / sizeof(std::uint64_t); ++i) items.push_back(i);
        EXPECT_EQ(items.back(), 2 * own / sizeof(std::uint64_t) - 1);
    };
    auto held = [&] { return arena.bump().capacity() + spare->held_bytes(); };
    const std::size_t small = held();
    page();
    const std::size_t cap = held();
    EXPECT_EQ(cap, small + 3 * own);  // both blocks, free
    arena.reset();
    EXPECT_EQ(held(), cap);
    for (int i = 2; i <= 5; ++i) {
        page();
        static_cast<void>(mem->allocate(own + own / 2, 8));  // takes the larger block
        EXPECT_EQ(held(), cap) << "page " << i;
        arena.reset();
        EXPECT_EQ(held(), cap) << "page " << i;
    }
}

// The arenas of one call share one spare set: what a page on one worker let
// go serves the next page on another, a list on an arena's scratch takes a
// large block only when it is large, and once the call ends (the set is
// closed) nothing is kept.
TEST(PageArena, ArenasOfACallShareTheirSpareBlocks) {
    constexpr std::size_t own = BumpAllocator::kOwnBlock;
    auto spare = std::make_shared<SpareBlocks>(8 * own);
    PageArena first(spare), second(spare);
    {
        std::pmr::vector<std::uint64_t> items(first.context().bump());
        items.reserve(2 * own / sizeof(std::uint64_t));
    }
    EXPECT_EQ(spare->held_bytes(), 2 * own);
    const std::size_t cap = second.bump().capacity();
    void* p = second.context().bump()->allocate(own, 8);
    EXPECT_EQ(spare->held_bytes(), 0u);  // the first worker's block
    EXPECT_EQ(second.bump().capacity(), cap + 2 * own);
    second.reset();
    EXPECT_EQ(spare->held_bytes(), 2 * own);
    static_cast<void>(p);
    {
        // Small scratch lists are the heap's; a large one takes the free block.
        std::pmr::vector<std::uint64_t> small(first.context().scratch()), large(first.context().scratch());
        small.reserve(1000);
        EXPECT_EQ(spare->held_bytes(), 2 * own);
        large.reserve(own / sizeof(std::uint64_t));
        EXPECT_EQ(spare->held_bytes(), 0u);
    }
    EXPECT_EQ(spare->held_bytes(), 2 * own);  // given back when freed
    // Lists kept elsewhere count under the bound: the free block gives way.
    EXPECT_TRUE(spare->admit(7 * own));
    EXPECT_EQ(spare->held_bytes(), 7 * own);
    EXPECT_FALSE(spare->admit(2 * own));
    spare->release(7 * own);
    spare->close();
    EXPECT_EQ(spare->held_bytes(), 0u);
    {
        std::pmr::vector<std::uint64_t> items(first.context().bump());
        items.reserve(own / sizeof(std::uint64_t));
    }
    EXPECT_EQ(spare->held_bytes(), 0u);
    EXPECT_FALSE(spare->admit(own));
}

// A small recorded page: a glyph, a path of each kind and an image at the top
// level, and a figure holding a glyph and a nested figure.
ArenaPage record_page(PageArena& arena) {
    ArenaContext ctx = arena.context();
    ArenaPage page(ctx.bump());
    page.pageid = 3;
    page.bbox = {0, 0, 612, 792};
    page.rotate = 90;

    ArenaChar ch;
    ch.bbox = {10, 20, 5, 30};  // kept as recorded
    ch.text = ctx.intern("A");
    ch.fontname = ctx.intern("Helvetica");
    ch.size = 12;
    ch.mcid = 4;
    ch.tag = ctx.intern("P");
    ch.ncs_name = ctx.intern("DeviceRGB");
    ch.ncolor = ctx.intern_color(std::vector<double>{1, 0, 0});
    ch.scolor = ctx.intern_color(std::vector<double>{});
    page.items.push_back({ch});

    ArenaLine line;
    line.p0 = {0, 0};
    line.p1 = {5, 5};
    line.stroke = true;
    line.stroking_color = ch.ncolor;
    line.non_stroking_color = ch.scolor;
    page.items.push_back({line});

    ArenaRect rect;
    rect.bbox = {10, 20, 0, 5};
    rect.dashing_style = DashingStyle{{3, 1}, 0.5};
    rect.mcid = 9;
    rect.tag = ctx.intern("Artifact");
    page.items.push_back({rect});

    ArenaCurve curve;
    curve.pts = {{1, 1}, {4, -2}, {2, 7}};
    curve.original_path = std::vector<PathSegment>{{'m', {{1, 1}}}, {'c', {{4, -2}, {2, 7}}}};
    page.items.push_back({curve});

    ArenaImage image;
    image.name = ctx.intern("Im0");
    image.bbox = {0, 0, 10, 10};
    image.srcsize = {640, std::nullopt};
    image.bits = 8;
    image.colorspace = {ctx.intern("DeviceRGB"), ctx.intern("ICCBased")};
    page.items.push_back({image});

    ArenaFigure outer(ctx.bump());
    outer.name = ctx.intern("Fm0");
    outer.bbox = {10, 10, 20, 20};
    ArenaChar inner_char = ch;
    inner_char.text = ctx.intern("B");
    outer.items.push_back({inner_char});
    ArenaFigure nested(ctx.bump());
    nested.name = ctx.intern("Fm1");
    nested.bbox = {0, 0, 10, 20};
    nested.items.push_back({curve});
    nested.items.push_back({inner_char});
    outer.items.push_back({nested});
    ArenaChar after = ch;
    after.text = ctx.intern("C");
    outer.items.push_back({after});
    page.items.push_back({std::move(outer)});
    return page;
}

TEST(PageArena, MaterialisesEveryRecordInOrder) {
    PageArena arena;
    arena.reset();
    ArenaPage recorded = record_page(arena);
    LTPage page = materialize(std::move(recorded), arena.context());

    EXPECT_EQ(page.pageid, 3);
    EXPECT_EQ(page.rotate, 90);
    EXPECT_EQ(page.bbox(), (Rect{0, 0, 612, 792}));
    const auto& items = page.container.items;
    ASSERT_EQ(items.size(), 6u);

    const auto& ch = std::get<LTChar>(items[0]);
    EXPECT_EQ(ch.bbox(), (Rect{10, 20, 5, 30}));
    EXPECT_EQ(ch.text, "A");
    EXPECT_EQ(ch.fontname(), "Helvetica");
    EXPECT_EQ(ch.mcid(), 4);
    EXPECT_EQ(ch.tag(), "P");
    EXPECT_EQ(ch.ncs(), "DeviceRGB");
    EXPECT_FALSE(ch.scs().has_value());
    EXPECT_EQ(ch.non_stroking_color(), (Color{1, 0, 0}));
    ASSERT_TRUE(ch.stroking_color().has_value());  // both colours always present
    EXPECT_TRUE(ch.stroking_color()->empty());

    const auto& line = std::get<LTLine>(items[1]);
    EXPECT_FALSE(line.curve.original_path() || line.curve.dashing_style() || line.curve.mcid() || line.curve.tag());
    EXPECT_EQ(line.curve.stroking_color(), (Color{1, 0, 0}));
    EXPECT_EQ(line.bbox(), (Rect{0, 0, 5, 5}));

    const auto& rect = std::get<LTRect>(items[2]);
    EXPECT_EQ(rect.curve.pts(), (std::vector<Point>{{10, 20}, {0, 20}, {0, 5}, {10, 5}}));
    EXPECT_EQ(rect.bbox(), (Rect{0, 5, 10, 20}));
    EXPECT_FALSE(rect.curve.original_path().has_value());
    EXPECT_EQ(rect.curve.dashing_style(), (DashingStyle{{3, 1}, 0.5}));
    EXPECT_EQ(rect.curve.mcid(), 9);
    EXPECT_EQ(rect.curve.tag(), "Artifact");

    const auto& curve = std::get<LTCurve>(items[3]);
    EXPECT_EQ(curve.bbox(), (Rect{1, -2, 4, 7}));
    ASSERT_TRUE(curve.original_path().has_value());
    EXPECT_EQ(curve.original_path()->size(), 2u);
    EXPECT_FALSE(curve.dashing_style().has_value());

    const auto& image = std::get<LTImage>(items[4]);
    EXPECT_EQ(image.name, "Im0");
    EXPECT_EQ(image.srcsize.first, 640);
    EXPECT_FALSE(image.srcsize.second.has_value());
    EXPECT_EQ(image.colorspace, (std::vector<std::string>{"DeviceRGB", "ICCBased"}));

    // The figure's four numbers are origin and size.
    const auto& outer = *std::get<tessera::model::Box<LTFigure>>(items[5]);
    EXPECT_EQ(outer.name, "Fm0");
    EXPECT_EQ(outer.bbox(), (Rect{10, 10, 30, 30}));
    ASSERT_EQ(outer.container.items.size(), 3u);
    EXPECT_EQ(std::get<LTChar>(outer.container.items[0]).text, "B");
    const auto& nested = *std::get<tessera::model::Box<LTFigure>>(outer.container.items[1]);
    EXPECT_EQ(nested.bbox(), (Rect{0, 0, 10, 20}));
    ASSERT_EQ(nested.container.items.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<LTCurve>(nested.container.items[0]));
    EXPECT_EQ(std::get<LTChar>(nested.container.items[1]).text, "B");
    EXPECT_EQ(std::get<LTChar>(outer.container.items[2]).text, "C");
}

TEST(PageArena, EmptyPageAndReuseAcrossPages) {
    PageArena arena;
    for (int round = 0; round < 3; ++round) {
        arena.reset();
        ArenaPage empty(arena.context().bump());
        empty.bbox = {0, 0, 100, 50};
        LTPage page = materialize(std::move(empty), arena);
        EXPECT_TRUE(page.container.items.empty());
        EXPECT_EQ(page.bbox(), (Rect{0, 0, 100, 50}));
        EXPECT_FALSE(page.container.groups.has_value());

        arena.reset();
        ArenaPage full = record_page(arena);
        // Materialised objects own their texts and outlive the generation.
        LTPage out = materialize(std::move(full), arena);
        arena.reset();
        arena.intern("something else");
        EXPECT_EQ(std::get<LTChar>(out.container.items[0]).fontname(), "Helvetica");
    }
}

TEST(PageArena, GlyphsOfOneStyleShareItAndGlyphsGoStraightToTheAnalysis) {
    PageArena arena;
    arena.reset();
    ArenaPage page = record_page(arena);
    ArenaContext ctx = arena.context();
    // A second top-level glyph in the first one's style, and a third whose
    // stroking colour differs only in the sign of a zero.
    ArenaChar same = std::get<ArenaChar>(page.items[0].value);
    same.text = ctx.intern("a long text of more than fifteen bytes");
    ArenaChar other = same;
    other.scolor = ctx.intern_color(std::vector<double>{-0.0});
    page.items.push_back({same});
    page.items.push_back({other});

    AnalysisStore glyphs;
    LTPage out = materialize(std::move(page), arena, glyphs);
    ASSERT_EQ(glyphs.chars.size(), 3u);  // the figures keep theirs
    EXPECT_EQ(out.container.items.size(), 5u);
    for (const LTItem& item : out.container.items) EXPECT_FALSE(std::holds_alternative<LTChar>(item));
    const LTChar& first = glyphs.chars[0];
    EXPECT_EQ(glyphs.chars[1].text, "a long text of more than fifteen bytes");
    EXPECT_TRUE(first.style == glyphs.chars[1].style);
    EXPECT_FALSE(first.style == glyphs.chars[2].style);
    EXPECT_EQ(glyphs.chars[2].stroking_color(), (Color{-0.0}));
    // The figures' glyphs were recorded in the same style: it is shared there too.
    const auto& fig = *std::get<tessera::model::Box<LTFigure>>(out.container.items[4]);
    EXPECT_TRUE(std::get<LTChar>(fig.container.items[0]).style == first.style);

    // Changing one glyph's colour space leaves the others' shared style alone.
    LTChar changed = first;
    changed.set_scs("DeviceCMYK");
    EXPECT_EQ(changed.scs(), "DeviceCMYK");
    EXPECT_FALSE(glyphs.chars[1].scs().has_value());
    EXPECT_EQ(changed.fontname(), "Helvetica");
}

TEST(PageArena, PathsOfOneStyleShareIt) {
    PageArena arena;
    arena.reset();
    ArenaContext ctx = arena.context();
    ArenaPage page(ctx.bump());
    ArenaLine line;
    line.p0 = {0, 0};
    line.p1 = {5, 0};
    line.linewidth = 2;
    line.stroking_color = ctx.intern_color(std::vector<double>{0.5});
    line.dashing_style = DashingStyle{{3, 1}, 0.5};
    line.mcid = 2;
    line.tag = ctx.intern("Span");
    ArenaRect rect;  // the line's style with another width: shared
    static_cast<ArenaPathStyle&>(rect) = line;
    rect.linewidth = 4;
    rect.bbox = {0, 0, 5, 5};
    ArenaCurve curve;  // a dash phase of negative zero: its own style
    static_cast<ArenaPathStyle&>(curve) = line;
    curve.dashing_style = DashingStyle{{3, 1}, -0.0};
    curve.pts = {{0, 0}, {1, 1}};
    ArenaLine plain;  // another line between them: the cache of the last style is no help
    plain.p1 = {1, 1};
    ArenaLine again = line;
    ArenaLine alike = line;  // an array of its own with the same numbers: shared
    alike.dashing_style = DashingStyle{{3, 1}, 0.5};
    ArenaLine red = line;  // another colour: a style of its own over the same array
    red.stroking_color = ctx.intern_color(std::vector<double>{1, 0, 0});
    for (ArenaItem item : {ArenaItem{line}, ArenaItem{plain}, ArenaItem{rect}, ArenaItem{curve}, ArenaItem{again},
                           ArenaItem{alike}, ArenaItem{red}})
        page.items.push_back(std::move(item));

    const LTPage out = materialize(std::move(page), arena);
    const auto& items = out.container.items;
    ASSERT_EQ(items.size(), 7u);
    const LTCurve& first = std::get<LTLine>(items[0]).curve;
    EXPECT_EQ(first.linewidth, 2);
    EXPECT_EQ(first.stroking_color(), (Color{0.5}));
    EXPECT_EQ(first.dashing_style(), (DashingStyle{{3, 1}, 0.5}));
    EXPECT_EQ(first.mcid(), 2);
    EXPECT_EQ(first.tag(), "Span");
    EXPECT_FALSE(std::get<LTLine>(items[1]).curve.style == first.style);
    EXPECT_TRUE(std::get<LTRect>(items[2]).curve.style == first.style);
    EXPECT_EQ(std::get<LTRect>(items[2]).curve.linewidth, 4);
    const LTCurve& negative = std::get<LTCurve>(items[3]);
    EXPECT_FALSE(negative.style == first.style);
    EXPECT_TRUE(std::signbit(negative.dashing_style()->phase()));
    EXPECT_TRUE(std::get<LTLine>(items[4]).curve.style == first.style);
    EXPECT_TRUE(std::get<LTLine>(items[5]).curve.style == first.style);
    const LTCurve& other = std::get<LTLine>(items[6]).curve;
    EXPECT_FALSE(other.style == first.style);
    EXPECT_EQ(other.dashing_style()->shared_pattern(), first.dashing_style()->shared_pattern());

    // Changing one path's marked content leaves the shared style alone.
    LTCurve changed = first;
    changed.set_marked_content(7, "P");
    EXPECT_EQ(changed.mcid(), 7);
    EXPECT_EQ(changed.dashing_style(), first.dashing_style());
    EXPECT_EQ(first.mcid(), 2);
}

// In checking builds, a key, a colour id, a table-text lookup or a recorded
// page from before a reset stops the program when read through the arena:
// after the reset their numbers name the next page's texts and colours.
TEST(PageArenaDeathTest, ReadAfterResetStops) {
#ifndef TESSERA_CHECKED_ARENAS
    GTEST_SKIP() << "keys carry no generation in this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PageArena arena;
    ArenaContext ctx = arena.context();
    const StringKey key = ctx.intern("Helvetica");
    const ColorId id = ctx.intern_color(std::vector<double>{0.5});
    const ArenaPage recorded = record_page(arena);
    const tessera::layout::table::ArenaTextLookup lookup(arena);
    const char* const stale_key = "string key made in generation 1 was read in generation 2";
    const char* const stale_colour = "colour id made in generation 1 was read in generation 2";
    struct Case {
        const char* read;
        std::function<void()> run;
        const char* message;
    } cases[] = {
        {"key through the arena", [&] { static_cast<void>(arena.resolve(key)); }, stale_key},
        {"key through a context", [&] { static_cast<void>(ctx.resolve(key)); }, stale_key},
        {"colour id", [&] { static_cast<void>(ctx.color(id)); }, stale_colour},
        {"table-text lookup", [&] { static_cast<void>(lookup.resolve(key)); }, stale_key},
        {"recorded page", [&] { static_cast<void>(materialize(ArenaPage(recorded), arena)); },
         "(string key|colour id) made in generation 1 was read in generation 2"},
    };
    for (const Case& c : cases) c.run();  // within the generation every read succeeds
    EXPECT_EQ(lookup.resolve(key), "Helvetica");

    arena.reset();
    ASSERT_EQ(arena.intern("Times"), key);
    ASSERT_EQ(ctx.intern_color(std::vector<double>{1.0}), id);
    for (const Case& c : cases) EXPECT_DEATH(c.run(), c.message) << c.read;
    EXPECT_EQ(arena.resolve(arena.intern("Times")), "Times");  // the new generation's keys read as usual
#endif
}

}  // namespace
