// The compact records of a page as the devices record it: geometry as plain
// numbers, texts as interned keys and colours as ids into the page arena.
// layout/materialize.hpp turns them into owned layout objects.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/arena/page_arena.hpp"
#include "tessera/utils/geometry.hpp"

namespace tessera::arena {

using utils::DashingStyle;
using utils::Matrix;
using utils::PathSegment;
using utils::Point;
using utils::Rect;

struct ArenaChar {
    Rect bbox{};
    StringKey text = 0;
    StringKey fontname = 0;
    double size = 0.0;
    bool upright = true;
    double adv = 0.0;
    Matrix matrix = utils::kMatrixIdentity;
    std::optional<std::int32_t> mcid;
    std::optional<StringKey> tag;
    std::optional<StringKey> ncs_name;
    std::optional<StringKey> scs_name;
    ColorId ncolor = 0;  // non-stroking
    ColorId scolor = 0;  // stroking
};

// The path fields shared by lines, rectangles and curves.
struct ArenaPathStyle {
    double linewidth = 0.0;
    bool stroke = false;
    bool fill = false;
    bool evenodd = false;
    ColorId stroking_color = 0;
    ColorId non_stroking_color = 0;
    std::optional<std::vector<PathSegment>> original_path;
    std::optional<DashingStyle> dashing_style;
    std::optional<std::int32_t> mcid;
    std::optional<StringKey> tag;
};

struct ArenaLine : ArenaPathStyle {
    Point p0{};
    Point p1{};
};

struct ArenaRect : ArenaPathStyle {
    Rect bbox{};
};

struct ArenaCurve : ArenaPathStyle {
    std::vector<Point> pts;
};

struct ArenaImage {
    StringKey name = 0;
    Rect bbox{};
    std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize;
    bool imagemask = false;
    std::int32_t bits = 0;
    std::vector<StringKey> colorspace;
};

struct ArenaItem;

struct ArenaFigure {
    StringKey name = 0;
    // The four numbers the device received with the figure (a form's BBox);
    // materialisation reads them as origin and size.
    Rect bbox{};
    Matrix matrix = utils::kMatrixIdentity;
    std::pmr::vector<ArenaItem> items;

    // Defined below, where the item type is complete.
    explicit ArenaFigure(std::pmr::memory_resource* mem = std::pmr::get_default_resource());
};

struct ArenaItem {
    std::variant<ArenaChar, ArenaLine, ArenaRect, ArenaCurve, ArenaImage, ArenaFigure> value;
};

inline ArenaFigure::ArenaFigure(std::pmr::memory_resource* mem) : items(mem) {}

struct ArenaPage {
    std::int32_t pageid = 0;
    Rect bbox{};
    double rotate = 0.0;
    std::pmr::vector<ArenaItem> items;

    explicit ArenaPage(std::pmr::memory_resource* mem = std::pmr::get_default_resource()) : items(mem) {}
};

}  // namespace tessera::arena
