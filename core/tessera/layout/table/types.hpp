// The table finder's value types and the settings of one finder run.
//
// Coordinates are 64-bit floats in top-left page space: x grows to the right,
// `top` and `bottom` grow downwards. Widths and heights are differences of the
// stored coordinates, never made absolute.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/utils/float_order.hpp"

namespace tessera::layout::table {

struct BBox {
    double x0 = 0.0;
    double top = 0.0;
    double x1 = 0.0;
    double bottom = 0.0;

    double width() const { return x1 - x0; }
    double height() const { return bottom - top; }
    bool operator==(const BBox&) const = default;
};

// A rectangle's identity: the raw bits of x0, top, x1, bottom, unnormalised
// (-0 and +0 differ, each NaN pattern is its own key).
struct BBoxKey {
    std::uint64_t x0 = 0;
    std::uint64_t top = 0;
    std::uint64_t x1 = 0;
    std::uint64_t bottom = 0;

    static BBoxKey of(double x0, double top, double x1, double bottom) {
        return {std::bit_cast<std::uint64_t>(x0), std::bit_cast<std::uint64_t>(top), std::bit_cast<std::uint64_t>(x1),
                std::bit_cast<std::uint64_t>(bottom)};
    }
    static BBoxKey of(const BBox& b) { return of(b.x0, b.top, b.x1, b.bottom); }
    bool operator==(const BBoxKey&) const = default;
};

struct BBoxKeyHash {
    std::size_t operator()(const BBoxKey& k) const noexcept {
        std::uint64_t h = utils::mix_bits(k.x0);
        for (std::uint64_t w : {k.top, k.x1, k.bottom}) h = utils::mix_bits(h ^ w);
        return static_cast<std::size_t>(h);
    }
};

// A float map key under the finder's one order (-0 equal to +0, NaN equal to
// NaN and after every number).
struct KeyF64 {
    double value = 0.0;

    friend bool operator==(KeyF64 a, KeyF64 b) { return utils::total_equal(a.value, b.value); }
    friend std::weak_ordering operator<=>(KeyF64 a, KeyF64 b) { return utils::total_compare(a.value, b.value); }
};

inline KeyF64 key_f64(double v) { return KeyF64{v}; }

struct KeyF64Hash {
    std::size_t operator()(KeyF64 k) const noexcept { return utils::total_hash(k.value); }
};

// The page arena's interned-string key of a character's text (counted from 1).
using TextKey = std::uint32_t;

// What the finder needs of the page arena: the text behind a character's key.
// The arena's lookup implements it (or is adapted to it) when the finder is
// connected to the layout device; keys it never issued are outside the contract.
class TextLookup {
public:
    virtual ~TextLookup() = default;
    virtual std::string_view resolve(TextKey key) const = 0;
};

// Index of a character in the list handed to cell text.
struct CharId {
    std::size_t index = 0;
    auto operator<=>(const CharId&) const = default;
};

struct CharObj {
    TextKey text = 0;
    double x0 = 0.0;
    double x1 = 0.0;
    double top = 0.0;
    double bottom = 0.0;
    double doctop = 0.0;
    double width = 0.0;
    double height = 0.0;
    double size = 0.0;
    bool upright = true;
};

enum class TextDir : std::uint8_t { Ttb = 0, Btt = 1, Ltr = 2, Rtl = 3 };

struct WordObj {
    std::string text;
    double x0 = 0.0;
    double x1 = 0.0;
    double top = 0.0;
    double bottom = 0.0;
    double doctop = 0.0;
    double width = 0.0;
    double height = 0.0;
    bool upright = true;
    TextDir direction = TextDir::Ltr;
};

enum class Orientation : std::uint8_t { Horizontal = 0, Vertical = 1 };

// Where an edge came from. Only "line" is ever compared (by "lines_strict").
namespace object_type {
inline constexpr std::string_view kLine = "line";
inline constexpr std::string_view kRectEdge = "rect_edge";
inline constexpr std::string_view kCurveEdge = "curve_edge";
inline constexpr std::string_view kWordEdge = "word_edge";
inline constexpr std::string_view kExplicitEdge = "explicit_edge";
}  // namespace object_type

// One ruling segment. `object_type` always views a static text.
struct EdgeObj {
    double x0 = 0.0;
    double x1 = 0.0;
    double top = 0.0;
    double bottom = 0.0;
    double width = 0.0;
    double height = 0.0;
    std::optional<Orientation> orientation;  // none for a slanted piece
    std::string_view object_type = object_type::kLine;

    BBoxKey key() const { return BBoxKey::of(x0, top, x1, bottom); }
};

// Indices of a vertical / horizontal edge in the sweep's edge store.
struct VEdgeId {
    std::size_t index = 0;
    auto operator<=>(const VEdgeId&) const = default;
};
struct HEdgeId {
    std::size_t index = 0;
    auto operator<=>(const HEdgeId&) const = default;
};

using CurvePoints = std::vector<std::pair<double, double>>;

// A caller-given ruling: a coordinate across the page box, a ready edge, a
// rectangle or a polyline (alternatives in that order).
using ExplicitLine = std::variant<double, EdgeObj, BBox, CurvePoints>;

enum class TableProbePolicy : std::uint8_t { Auto = 0, Always = 1, Never = 2 };

struct TextSettings {
    double x_tolerance = 3.0;
    double y_tolerance = 3.0;
    std::optional<double> x_tolerance_ratio;
    std::optional<double> y_tolerance_ratio;
    bool keep_blank_chars = false;
    bool use_text_flow = false;
    bool vertical_ttb = true;
    bool horizontal_ltr = true;
    TextDir line_dir = TextDir::Ttb;
    TextDir char_dir = TextDir::Ltr;
    std::optional<TextDir> line_dir_rotated;
    std::optional<TextDir> char_dir_rotated;
    std::string split_at_punctuation;
    bool expand_ligatures = true;
    bool layout = false;
};

// A default-constructed value holds the defaults; a copy is a deep copy.
struct TableSettings {
    TableProbePolicy probe_policy = TableProbePolicy::Auto;
    std::string vertical_strategy = "lines";
    std::string horizontal_strategy = "lines";
    std::vector<ExplicitLine> explicit_vertical_lines;
    std::vector<ExplicitLine> explicit_horizontal_lines;
    double snap_x_tolerance = 3.0;
    double snap_y_tolerance = 3.0;
    double join_x_tolerance = 3.0;
    double join_y_tolerance = 3.0;
    double edge_min_length = 3.0;
    double edge_min_length_prefilter = 1.0;
    std::size_t min_words_vertical = 3;
    std::size_t min_words_horizontal = 1;
    double intersection_x_tolerance = 3.0;
    double intersection_y_tolerance = 3.0;
    TextSettings text_settings;
};

// One page's placement for table extraction.
struct PageGeometry {
    BBox page_bbox;                       // top-left page space; the finder's page box
    std::array<double, 4> mediabox{};     // x0, y0, x1, y1 in PDF user space
    double initial_doctop = 0.0;          // document offset of the page's top
    bool force_crop = false;              // keep only tables overlapping page_bbox
};

}  // namespace tessera::layout::table
