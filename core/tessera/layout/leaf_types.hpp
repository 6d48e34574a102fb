// The leaf values of a page's layout: what interpretation records of a page
// (placed glyphs, synthetic text, painted paths, images), with the box every
// layout object starts with. Every type is a plain value; copying one copies
// everything it holds, except the styles, which are immutable and shared.
// These types know nothing of the text arena (text_arena.hpp); only two of
// their fields (a glyph's text and style) can refer into one, and a value
// copied out of an arena owns or counts what it refers to.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/layout/counted_ref.hpp"
#include "tessera/layout/float_ops.hpp"
#include "tessera/layout/inline_text.hpp"
#include "tessera/utils/geometry.hpp"

namespace tessera::layout {

using utils::DashingStyle;
using utils::kMatrixIdentity;
using utils::Matrix;
using utils::PathSegment;
using utils::Point;
using utils::Rect;
using Color = std::vector<double>;

inline constexpr Rect kEmptyBounds{kMax, kMax, -kMax, -kMax};

// Folds b into the accumulator a: minimum of the lower edges, maximum of the
// upper ones, NaN passed over.
inline Rect fold_bounds(const Rect& a, const Rect& b) {
    return {min2(a[0], b[0]), min2(a[1], b[1]), max2(a[2], b[2]), max2(a[3], b[3])};
}

// The box at the head of every layout object. The overlap tests are
// inclusive (touching boxes overlap); a NaN coordinate fails them.
struct LTComponent {
    double x0 = kMax, y0 = kMax, x1 = -kMax, y1 = -kMax;

    LTComponent() = default;
    explicit LTComponent(const Rect& r) : x0(r[0]), y0(r[1]), x1(r[2]), y1(r[3]) {}

    double width() const { return x1 - x0; }
    double height() const { return y1 - y0; }
    Rect bbox() const { return {x0, y0, x1, y1}; }
    void set_bbox(const Rect& r) { x0 = r[0], y0 = r[1], x1 = r[2], y1 = r[3]; }
    void fold(const Rect& r) { set_bbox(fold_bounds(bbox(), r)); }
    bool is_empty() const { return width() <= 0 || height() <= 0; }

    bool is_hoverlap(const LTComponent& o) const { return o.x0 <= x1 && x0 <= o.x1; }
    double hoverlap(const LTComponent& o) const { return min2(std::abs(x0 - o.x1), std::abs(x1 - o.x0)); }
    double hdistance(const LTComponent& o) const { return is_hoverlap(o) ? 0.0 : hoverlap(o); }
    bool is_voverlap(const LTComponent& o) const { return o.y0 <= y1 && y0 <= o.y1; }
    double voverlap(const LTComponent& o) const { return min2(std::abs(y0 - o.y1), std::abs(y1 - o.y0)); }
    double vdistance(const LTComponent& o) const { return is_voverlap(o) ? 0.0 : voverlap(o); }
};

// Adds the HasBBox reads to a type whose box is its `component`.
#define TESSERA_HAS_BBOX_VIA(member)                \
    double x0() const { return member.x0; }         \
    double y0() const { return member.y0; }         \
    double x1() const { return member.x1; }         \
    double y1() const { return member.y1; }         \
    Rect bbox() const { return member.bbox(); }     \
    double width() const { return member.width(); } \
    double height() const { return member.height(); }

struct LTChar;

// What a glyph carries besides its box, text and placement. It is the same
// for every glyph of a shown string, so the glyphs of a page share one copy
// per distinct value instead of each owning its own.
struct GlyphStyle {
    std::string fontname;
    std::optional<std::int32_t> mcid;
    std::optional<std::string> tag;
    std::optional<std::string> ncs;
    std::optional<std::string> scs;
    std::optional<Color> non_stroking_color;
    std::optional<Color> stroking_color;
    bool operator==(const GlyphStyle&) const = default;
};

// A counted reference to an immutable style shared by the items of a page
// that look alike; copying one costs a count, not a copy. Null stands for
// the default style (every field empty). A borrowed one (see HeldRef) is
// kept alive by the text arena it lives in.
template <class T>
class SharedStyle {
public:
    SharedStyle() = default;
    static SharedStyle make(T style) {
        SharedStyle s;
        s.ref_ = CountedRef<Node>::adopt(new Node{std::move(style)});
        return s;
    }
    void swap(SharedStyle& o) noexcept { ref_.swap(o.ref_); }

    const T& get() const {
        static const T kDefault{};
        return ref_ ? ref_->value : kDefault;
    }
    explicit operator bool() const { return static_cast<bool>(ref_); }
    bool operator==(const SharedStyle& o) const { return ref_.get() == o.ref_.get(); }
    // The same style, uncounted: valid while a counted reference lives.
    SharedStyle borrow() const noexcept {
        SharedStyle s;
        s.ref_ = ref_.borrow();
        return s;
    }
    bool is_borrowed() const { return ref_.is_borrowed(); }

private:
    struct Node {
        T value;
        std::atomic<std::uint32_t> refs{1};
    };
    HeldRef<Node> ref_;
};

using SharedGlyphStyle = SharedStyle<GlyphStyle>;

// The fields of a glyph as owned values, for building one.
struct LTCharFields {
    std::string text;
    std::string fontname;
    double size = 0.0;
    bool upright = true;
    double adv = 0.0;
    Matrix matrix = kMatrixIdentity;
    std::optional<std::int32_t> mcid;
    std::optional<std::string> tag;
    std::optional<std::string> ncs;
    std::optional<std::string> scs;
    std::optional<Color> non_stroking_color;
    std::optional<Color> stroking_color;
};

// The fields of a glyph with its box as four numbers; `build` makes the char.
struct LTCharBuilder : LTCharFields {
    Rect bbox{};
    LTChar build() &&;
};

// One placed glyph. Its box is kept exactly as given, also when inverted.
// Font name, marked content and colours are read through the shared style.
struct LTChar {
    LTComponent component;
    InlineText text;
    double size = 0.0;
    double adv = 0.0;
    Matrix matrix = kMatrixIdentity;
    bool upright = true;
    SharedGlyphStyle style;

    static LTCharBuilder builder(const Rect& bbox, std::string text, std::string fontname, double size);
    static LTChar with_colors_matrix(const Rect& bbox, std::string text, std::string fontname, double size,
                                     bool upright, double adv, const Matrix& matrix, std::optional<std::int32_t> mcid,
                                     std::optional<std::string> tag, std::optional<Color> non_stroking_color,
                                     std::optional<Color> stroking_color);
    // A glyph over a style that others may share.
    static LTChar with_style(const Rect& bbox, InlineText text, double size, bool upright, double adv,
                             const Matrix& matrix, SharedGlyphStyle style);

    std::string_view get_text() const { return text; }
    const std::string& fontname() const { return style.get().fontname; }
    const std::optional<std::int32_t>& mcid() const { return style.get().mcid; }
    const std::optional<std::string>& tag() const { return style.get().tag; }
    const std::optional<std::string>& ncs() const { return style.get().ncs; }
    const std::optional<std::string>& scs() const { return style.get().scs; }
    const std::optional<Color>& non_stroking_color() const { return style.get().non_stroking_color; }
    const std::optional<Color>& stroking_color() const { return style.get().stroking_color; }
    // Changes this glyph's style alone (a shared style is copied first).
    void set_ncs(std::optional<std::string> v);
    void set_scs(std::optional<std::string> v);
    TESSERA_HAS_BBOX_VIA(component)
};

// Synthetic text the analysis puts between glyphs (word spaces, line ends).
struct LTAnno {
    InlineText text;
    explicit LTAnno(std::string_view t = {}) : text(t) {}
    std::string_view get_text() const { return text; }
};

// What a painted path carries besides its geometry and stroke flags. Many
// paths of a page look alike (rules, table borders, boxes), so they share one
// copy per distinct value instead of each owning its own.
struct PathStyle {
    std::optional<Color> stroking_color;
    std::optional<Color> non_stroking_color;
    std::optional<DashingStyle> dashing_style;
    std::optional<std::int32_t> mcid;
    std::optional<std::string> tag;
    bool operator==(const PathStyle&) const = default;
};

using SharedPathStyle = SharedStyle<PathStyle>;

// A run of points that compares equal to a vector holding the same points.
struct PointSpan : std::span<const Point> {
    using std::span<const Point>::span;
    bool operator==(const std::vector<Point>& v) const { return std::ranges::equal(*this, v); }
};

// The points of a path and, when recorded, the segments it was drawn with.
// Up to four points are held in place, together with a drawing that only
// moves to, lines to and closes over those same points in order (the usual
// line or rectangle): such a path owns no heap memory. Any other path keeps
// everything in one heap block, segments as letters, point counts and one
// run of points.
class PathPoints {
public:
    PathPoints() = default;
    PathPoints(std::span<const Point> pts, const std::vector<PathSegment>* original);
    PathPoints(const PathPoints& o);
    PathPoints(PathPoints&& o) noexcept;
    PathPoints& operator=(const PathPoints& o);
    PathPoints& operator=(PathPoints&& o) noexcept;
    ~PathPoints();

    PointSpan pts() const;
    bool has_original() const;
    // The recorded segments, rebuilt as owned values.
    std::optional<std::vector<PathSegment>> original() const;
    // Heap bytes held beyond the object itself.
    std::size_t heap_bytes() const;

private:
    struct Block;
    static constexpr std::size_t kInline = 4;
    static constexpr std::size_t kLetters = 6;
    static constexpr std::uint8_t kOnHeap = 0xff;    // in count_
    static constexpr std::uint8_t kNoPath = 0xff;    // in letter_count_
    bool on_heap() const { return count_ == kOnHeap; }
    void clear() noexcept;
    void take(PathPoints& o) noexcept;

    union {
        Point inline_[kInline];
        Block* heap_;
    };
    std::uint8_t count_ = 0;               // points held in place, or kOnHeap
    std::uint8_t letter_count_ = kNoPath;  // in place: letters of the drawing
    char letters_[kLetters]{};
};

// A painted path; its box is the bounds of its points. Colours, dashing and
// marked content are read through the shared style.
struct LTCurve {
    LTComponent component;
    PathPoints points;
    double linewidth = 0.0;
    SharedPathStyle style;
    bool stroke = false;
    bool fill = false;
    bool evenodd = false;

    static LTCurve make(double linewidth, std::vector<Point> pts, bool stroke, bool fill, bool evenodd,
                        std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                        std::optional<std::vector<PathSegment>> original_path = std::nullopt,
                        std::optional<DashingStyle> dashing_style = std::nullopt);
    // A curve over a style that others may share.
    static LTCurve with_style(double linewidth, std::span<const Point> pts, bool stroke, bool fill, bool evenodd,
                              const std::vector<PathSegment>* original_path, SharedPathStyle style);

    PointSpan pts() const { return points.pts(); }
    std::optional<std::vector<PathSegment>> original_path() const { return points.original(); }
    bool has_original_path() const { return points.has_original(); }
    const std::optional<Color>& stroking_color() const { return style.get().stroking_color; }
    const std::optional<Color>& non_stroking_color() const { return style.get().non_stroking_color; }
    const std::optional<DashingStyle>& dashing_style() const { return style.get().dashing_style; }
    const std::optional<std::int32_t>& mcid() const { return style.get().mcid; }
    const std::optional<std::string>& tag() const { return style.get().tag; }
    // Changes this path's marked content alone (a shared style is copied first).
    void set_marked_content(std::optional<std::int32_t> m, std::optional<std::string> t);
    // "x,y,x,y..." with three decimals per coordinate.
    std::string get_pts() const;
    TESSERA_HAS_BBOX_VIA(component)
};

// What lines and rectangles share: a curve with a fixed shape of points.
struct LTShapedCurve {
    LTCurve curve;
    void set_marked_content(std::optional<std::int32_t> m, std::optional<std::string> t) {
        curve.set_marked_content(m, std::move(t));
    }
    TESSERA_HAS_BBOX_VIA(curve.component)
};

// A curve of exactly two points.
struct LTLine : LTShapedCurve {
    static LTLine make(double linewidth, Point p0, Point p1, bool stroke, bool fill, bool evenodd,
                       std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                       std::optional<std::vector<PathSegment>> original_path = std::nullopt,
                       std::optional<DashingStyle> dashing_style = std::nullopt);
};

// A curve whose points are the four corners (x0,y0) (x1,y0) (x1,y1) (x0,y1)
// of the given box, in that order; its own box is normalised.
struct LTRect : LTShapedCurve {
    static LTRect make(double linewidth, const Rect& bbox, bool stroke, bool fill, bool evenodd,
                       std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                       std::optional<std::vector<PathSegment>> original_path = std::nullopt,
                       std::optional<DashingStyle> dashing_style = std::nullopt);
    // The four corners of `bbox` as above.
    static std::array<Point, 4> corners(const Rect& bbox);
};

struct LTImage {
    LTComponent component;
    std::string name;
    std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize;
    bool imagemask = false;
    std::int32_t bits = 0;
    std::vector<std::string> colorspace;

    LTImage() = default;
    LTImage(std::string name, const Rect& bbox,
            std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize, bool imagemask,
            std::int32_t bits, std::vector<std::string> colorspace)
        : component(bbox),
          name(std::move(name)),
          srcsize(srcsize),
          imagemask(imagemask),
          bits(bits),
          colorspace(std::move(colorspace)) {}
    TESSERA_HAS_BBOX_VIA(component)
};

// The elements of a text line.
using TextLineElement = std::variant<LTChar, LTAnno>;

inline std::string_view element_text(const TextLineElement& e) {
    return std::visit([](const auto& v) -> std::string_view { return v.text; }, e);
}

}  // namespace tessera::layout
