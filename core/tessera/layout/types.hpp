// The owned layout object model: what a page consists of after
// interpretation (glyphs, paths, images, figures) and what the analysis builds
// from it (text lines, text boxes, groups of boxes). Every type is a plain
// value; copying one copies everything it holds, except what is immutable
// and shared (glyph and path styles, the elements of analysed lines) or
// copied on its first change (a box's lines, a group's elements). What the
// analysis builds of a page's text, its group trees included, lives in the
// page's text arena (see TextArena), so dropping a page frees a few blocks
// instead of every line, glyph text and group node.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/arena/bump.hpp"
#include "tessera/layout/counted_ref.hpp"
#include "tessera/layout/float_ops.hpp"
#include "tessera/layout/inline_text.hpp"
#include "tessera/model/box.hpp"
#include "tessera/utils/geometry.hpp"

namespace tessera::layout {

struct LAParams;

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
#define TESSERA_HAS_BBOX_VIA(member)                          \
    double x0() const { return member.x0; }                   \
    double y0() const { return member.y0; }                   \
    double x1() const { return member.x1; }                   \
    double y1() const { return member.y1; }                   \
    Rect bbox() const { return member.bbox(); }               \
    double width() const { return member.width(); }           \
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
// the default style (every field empty). A borrowed one (see CountedRef) is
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
    bool operator==(const SharedStyle& o) const { return ref_ == o.ref_; }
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
    CountedRef<Node> ref_;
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
    LTImage(std::string name, const Rect& bbox, std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize,
            bool imagemask, std::int32_t bits, std::vector<std::string> colorspace)
        : component(bbox), name(std::move(name)), srcsize(srcsize), imagemask(imagemask), bits(bits),
          colorspace(std::move(colorspace)) {}
    TESSERA_HAS_BBOX_VIA(component)
};

// ---------------------------------------------------------------- lines and boxes

using TextLineElement = std::variant<LTChar, LTAnno>;

inline std::string_view element_text(const TextLineElement& e) {
    return std::visit([](const auto& v) -> std::string_view { return v.text; }, e);
}

// The storage of a page's analysed text: the element arrays of its lines,
// the line arrays of its boxes, its group trees (nodes and element arrays)
// and the glyph texts too long to hold inline are bump-allocated in a few
// large blocks, and the glyphs' styles are kept here once so that the glyphs
// refer to them uncounted. Nothing stored here needs destroying, so a page's
// text is released in one step: the arena's blocks and its styles. Lines,
// boxes and groups share it by reference count. What it holds grows with the
// glyphs a page records, which the page item budget bounds.
class TextArena {
public:
    TextArena() : blocks_(kFirstBlock) {}
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    // A new arena, counted by the reference.
    static CountedRef<TextArena> make() { return CountedRef<TextArena>::adopt(new TextArena); }

    // Lists of different copies of one page may grow on different threads,
    // so taking space and keeping styles are locked (never contended while
    // a page is analysed).
    void* allocate(std::size_t bytes, std::size_t align) {
        std::lock_guard lock(mutex_);
        return blocks_.allocate(bytes, align);
    }
    // Lets the next `bytes` of allocations come from one block.
    void reserve(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        blocks_.reserve(bytes);
    }
    // A borrowed reference to `style`, which the arena keeps alive.
    SharedGlyphStyle keep(const SharedGlyphStyle& style);
    // A text whose bytes, when too long to hold inline, are copied here,
    // once: glyphs showing the same long text share its bytes.
    InlineText text(std::string_view s);
    // Points an element's style and text into the arena.
    void adopt(TextLineElement& e);
private:
    static constexpr std::size_t kFirstBlock = 1024;

    std::mutex mutex_;
    arena::BumpAllocator blocks_;
    std::vector<SharedGlyphStyle> styles_;
    std::unordered_set<std::string_view> texts_;  // the long texts copied here

public:
    std::atomic<std::uint32_t> refs{1};  // for CountedRef
};

using TextArenaRef = CountedRef<TextArena>;

// The elements of a text line, read-only once added. A line the analysis
// builds keeps them in its page's text arena: copying it shares them,
// destroying it destroys none of them. A line built by hand keeps them on
// the heap, as owned values.
class ElementList {
public:
    using value_type = TextLineElement;
    using const_iterator = const TextLineElement*;
    using iterator = const_iterator;

    ElementList() = default;
    explicit ElementList(TextArenaRef arena) noexcept : arena_(std::move(arena)) {}
    ElementList(const ElementList& o);
    ElementList(ElementList&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)), cap_(std::exchange(o.cap_, 0)),
          arena_(std::move(o.arena_)) {}
    ElementList& operator=(const ElementList& o) {
        if (this != &o) ElementList(o).swap(*this);
        return *this;
    }
    ElementList& operator=(ElementList&& o) noexcept {
        ElementList(std::move(o)).swap(*this);
        return *this;
    }
    ~ElementList() { clear(); }
    void swap(ElementList& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        arena_.swap(o.arena_);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const TextLineElement* data() const { return data_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const TextLineElement& operator[](std::size_t i) const { return data_[i]; }
    const TextLineElement& front() const { return data_[0]; }
    const TextLineElement& back() const { return data_[size_ - 1]; }
    operator std::span<const TextLineElement>() const { return {data_, size_}; }  // NOLINT
    bool in_arena() const { return static_cast<bool>(arena_); }

    void push_back(TextLineElement e) { emplace_back(std::move(e)); }
    template <class... A>
    const TextLineElement& emplace_back(A&&... args) {
        TextLineElement* e;
        if (size_ < cap_) {
            e = std::construct_at(data_ + size_, std::forward<A>(args)...);
        } else {
            // Made before growing: the arguments may refer into this list.
            TextLineElement made(std::forward<A>(args)...);
            grow(std::max<std::size_t>(4, std::size_t{cap_} * 2));
            e = std::construct_at(data_ + size_, std::move(made));
        }
        try {
            settle(*e);
        } catch (...) {
            std::destroy_at(e);
            throw;
        }
        ++size_;
        return *e;
    }
    void reserve(std::size_t n) {
        if (n > cap_) grow(n);
    }
    // Empties the list; arena-held elements are left to the arena.
    void clear() noexcept;
    // Makes the elements live in `arena` and refer to it uncounted, for a
    // line that storage in that arena holds.
    void rehome(const TextArenaRef& arena);

private:
    void grow(std::size_t n);
    // Makes a new element refer into the arena (or own what it refers to,
    // on the heap).
    void settle(TextLineElement& e);

    TextLineElement* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
    TextArenaRef arena_;  // null: the elements are on the heap
};

struct LTTextLineHorizontal {
    LTComponent component;
    double word_margin = 0.0;
    double x1_tracker = kMax;  // right edge of the last glyph added
    ElementList elements;

    explicit LTTextLineHorizontal(double wm = 0.0) : word_margin(wm) {}
    void add_element(TextLineElement e) { elements.push_back(std::move(e)); }
    void set_bbox(const Rect& r) { component.set_bbox(r); }
    // The elements' texts in display order (see bidi.hpp).
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

struct LTTextLineVertical {
    LTComponent component;
    double word_margin = 0.0;
    double y0_tracker = -kMax;  // bottom edge of the last glyph added
    ElementList elements;

    explicit LTTextLineVertical(double wm = 0.0) : word_margin(wm) {}
    void add_element(TextLineElement e) { elements.push_back(std::move(e)); }
    void set_bbox(const Rect& r) { component.set_bbox(r); }
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

using TextLineType = std::variant<LTTextLineHorizontal, LTTextLineVertical>;

inline Rect bbox_of(const TextLineType& l) {
    return std::visit([](const auto& v) { return v.bbox(); }, l);
}
std::string get_text(const TextLineType& line);

// The lines of a text box; a page's text boxes appear both among its items
// and in its group trees, and their lines are held once. Reads never copy.
// A box the analysis builds keeps its lines in its page's text arena: copies
// share them, the first change made through a list whose lines are shared
// gives it lines of its own, and destroying it destroys none of them. A box
// built by hand keeps its lines on the heap, shared the same way.
template <class Line>
class LineList {
public:
    using value_type = Line;
    using const_iterator = const Line*;
    using iterator = const_iterator;

    LineList() = default;
    explicit LineList(TextArenaRef arena) noexcept : arena_(std::move(arena)) {}
    LineList(std::initializer_list<Line> init) : heap_(std::make_shared<std::vector<Line>>(init)) {}
    LineList(const LineList& o)
        : heap_(o.heap_), data_(o.data_), size_(o.size_), cap_(o.size_), shared_(true), arena_(o.arena_) {
        // Threads may copy one page at once: the mark is atomic.
        o.shared_.store(true, std::memory_order_relaxed);
    }
    LineList(LineList&& o) noexcept
        : heap_(std::move(o.heap_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)), shared_(o.shared_.exchange(false, std::memory_order_relaxed)),
          arena_(std::move(o.arena_)) {}
    LineList& operator=(const LineList& o) {
        if (this != &o) LineList(o).swap(*this);
        return *this;
    }
    LineList& operator=(LineList&& o) noexcept {
        LineList(std::move(o)).swap(*this);
        return *this;
    }
    // Arena-held lines refer to their arena uncounted: nothing to destroy.
    ~LineList() = default;
    void swap(LineList& o) noexcept {
        heap_.swap(o.heap_);
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        shared_.store(o.shared_.exchange(shared_.load(std::memory_order_relaxed), std::memory_order_relaxed),
                      std::memory_order_relaxed);
        arena_.swap(o.arena_);
    }

    std::size_t size() const { return arena_ ? size_ : heap_ ? heap_->size() : 0; }
    bool empty() const { return size() == 0; }
    const Line* data() const { return arena_ ? data_ : heap_ ? heap_->data() : nullptr; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const Line& operator[](std::size_t i) const { return data()[i]; }
    const Line& front() const { return data()[0]; }
    const Line& back() const { return data()[size() - 1]; }
    bool in_arena() const { return static_cast<bool>(arena_); }

    void push_back(Line line) {
        if (!arena_) {
            own_heap().push_back(std::move(line));
            return;
        }
        own(size_ + 1, std::size_t{cap_} * 2);
        line.elements.rehome(arena_);
        std::construct_at(data_ + size_, std::move(line));
        ++size_;
    }
    void reserve(std::size_t n) {
        if (arena_) own(n, n);
        else own_heap().reserve(n);
    }
    // Sorts the lines, keeping the order of equal ones.
    template <class Less>
    void stable_sort(Less less) {
        if (arena_) {
            own(size_, size_);
            std::stable_sort(data_, data_ + size_, less);
        } else if (heap_) {
            std::vector<Line>& v = own_heap();
            std::stable_sort(v.begin(), v.end(), less);
        }
    }
    void clear() noexcept {
        heap_.reset();
        data_ = nullptr;
        size_ = cap_ = 0;
        shared_.store(false, std::memory_order_relaxed);
    }
    // Makes the lines live in `arena` and the list refer to it uncounted,
    // for a box that storage in that arena holds (and never destroys).
    void rehome(const TextArenaRef& arena) {
        if (arena_ == arena) {
            arena_ = arena.borrow();
            return;
        }
        LineList moved(arena);
        moved.reserve(size());
        for (const Line& line : *this) moved.push_back(line);
        moved.arena_ = arena.borrow();
        *this = std::move(moved);
    }

private:
    std::vector<Line>& own_heap() {
        if (!heap_) heap_ = std::make_shared<std::vector<Line>>();
        else if (heap_.use_count() > 1) heap_ = std::make_shared<std::vector<Line>>(*heap_);
        return *heap_;
    }
    // Lines of this list's own with room for `n`, in the arena; a new block
    // has room for `want` when that is more, and always for the lines held.
    void own(std::size_t n, std::size_t want) {
        const bool shared = shared_.load(std::memory_order_relaxed);
        if (!shared && n <= cap_) return;
        if (n > UINT32_MAX || want > UINT32_MAX) throw std::length_error("too many lines");
        const std::size_t cap = std::max({n, want, std::size_t{size_}});
        auto* fresh = static_cast<Line*>(arena_->allocate(cap * sizeof(Line), alignof(Line)));
        for (std::uint32_t i = 0; i < size_; ++i) {
            if (shared) {
                // Copied, never moved from: a copy of this list reads them.
                Line* copy = std::construct_at(fresh + i, data_[i]);
                copy->elements.rehome(arena_);
            } else {
                std::construct_at(fresh + i, std::move(data_[i]));
            }
        }
        data_ = fresh;
        cap_ = static_cast<std::uint32_t>(cap);
        shared_.store(false, std::memory_order_relaxed);
    }

    std::shared_ptr<std::vector<Line>> heap_;  // lines on the heap, when not in an arena
    Line* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
    // Whether a copy may read these arena lines (set on both sides of a copy).
    mutable std::atomic<bool> shared_{false};
    TextArenaRef arena_;
};

struct LTTextBoxHorizontal {
    LTComponent component;
    LineList<LTTextLineHorizontal> lines;
    std::int32_t index = -1;  // reading-order number once numbered

    void add(LTTextLineHorizontal line) {
        component.fold(line.bbox());
        lines.push_back(std::move(line));
    }
    // Sorts the lines top first (y1 descending), stable.
    void analyze();
    // The lines' texts in order, each line reordered on its own.
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

struct LTTextBoxVertical {
    LTComponent component;
    LineList<LTTextLineVertical> lines;
    std::int32_t index = -1;

    void add(LTTextLineVertical line) {
        component.fold(line.bbox());
        lines.push_back(std::move(line));
    }
    // Sorts the lines rightmost first (x1 descending), stable.
    void analyze();
    std::string get_text() const;
    TESSERA_HAS_BBOX_VIA(component)
};

using TextBoxType = std::variant<LTTextBoxHorizontal, LTTextBoxVertical>;

inline Rect bbox_of(const TextBoxType& b) {
    return std::visit([](const auto& v) { return v.bbox(); }, b);
}
inline bool is_vertical(const TextBoxType& b) { return std::holds_alternative<LTTextBoxVertical>(b); }
std::string get_text(const TextBoxType& box);

// ---------------------------------------------------------------- groups

struct LTTextGroup;

}  // namespace tessera::layout

namespace tessera::model {

// A group node is owned on the heap like any box, or borrowed from the text
// arena its page's analysed group tree lives in. A borrowed node is never
// destroyed through the box and is read-only: a change made through the box
// first gives it a heap copy of its own (which shares the node's elements
// until they change). Copying either kind copies the node onto the heap.
template <>
class Box<layout::LTTextGroup> {
public:
    using Node = layout::LTTextGroup;
    Box();
    explicit Box(Node value);
    Box(const Box& other);
    Box(Box&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)), borrowed_(std::exchange(o.borrowed_, false)) {}
    Box& operator=(const Box& other) {
        if (this != &other) Box(other).swap(*this);
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        Box(std::move(o)).swap(*this);
        return *this;
    }
    ~Box();
    void swap(Box& o) noexcept {
        std::swap(ptr_, o.ptr_);
        std::swap(borrowed_, o.borrowed_);
    }
    // A box over a node that an arena keeps alive.
    static Box borrow(Node* node) noexcept {
        Box b(nullptr);
        b.ptr_ = node;
        b.borrowed_ = true;
        return b;
    }
    bool is_borrowed() const noexcept { return borrowed_; }

    Node& operator*();
    const Node& operator*() const { return *ptr_; }
    Node* operator->() { return &**this; }
    const Node* operator->() const { return ptr_; }

private:
    explicit Box(std::nullptr_t) noexcept {}
    Node* ptr_ = nullptr;
    bool borrowed_ = false;
};

}  // namespace tessera::model

namespace tessera::layout {

using TextGroupElement = std::variant<TextBoxType, model::Box<LTTextGroup>>;

// The elements of a group. A group the analysis builds keeps them in its
// page's text arena, read-only: copying the group shares them, destroying
// it destroys none of them, and the first change made through a list (any
// non-const access) gives it a heap copy of its own, whose nested groups
// are heap copies sharing their own elements in turn. A group built by hand
// keeps its elements on the heap as owned values. Const reads never copy.
class GroupElementList {
public:
    using value_type = TextGroupElement;
    using iterator = TextGroupElement*;
    using const_iterator = const TextGroupElement*;

    GroupElementList() = default;
    GroupElementList(std::vector<TextGroupElement> elements) : heap_(std::move(elements)) {}  // NOLINT
    GroupElementList(const GroupElementList& o) = default;
    GroupElementList(GroupElementList&& o) noexcept
        : heap_(std::move(o.heap_)), data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)),
          arena_(std::move(o.arena_)) {}
    GroupElementList& operator=(const GroupElementList& o) {
        if (this != &o) GroupElementList(o).swap(*this);
        return *this;
    }
    GroupElementList& operator=(GroupElementList&& o) noexcept {
        GroupElementList(std::move(o)).swap(*this);
        return *this;
    }
    GroupElementList& operator=(std::vector<TextGroupElement> elements) {
        GroupElementList(std::move(elements)).swap(*this);
        return *this;
    }
    // Arena-held elements refer to their arena uncounted: nothing to destroy.
    ~GroupElementList() = default;
    void swap(GroupElementList& o) noexcept {
        heap_.swap(o.heap_);
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        arena_.swap(o.arena_);
    }

    std::size_t size() const { return arena_ ? size_ : heap_.size(); }
    bool empty() const { return size() == 0; }
    const TextGroupElement* data() const { return arena_ ? data_ : heap_.data(); }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
    std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }
    const TextGroupElement& operator[](std::size_t i) const { return data()[i]; }
    const TextGroupElement& front() const { return data()[0]; }
    const TextGroupElement& back() const { return data()[size() - 1]; }
    bool in_arena() const { return static_cast<bool>(arena_); }

    TextGroupElement* data() { return own().data(); }
    iterator begin() { return data(); }
    iterator end() { return data() + size(); }
    TextGroupElement& operator[](std::size_t i) { return own()[i]; }
    TextGroupElement& front() { return own().front(); }
    TextGroupElement& back() { return own().back(); }
    void push_back(TextGroupElement e) { own().push_back(std::move(e)); }
    template <class... A>
    TextGroupElement& emplace_back(A&&... args) {
        return own().emplace_back(std::forward<A>(args)...);
    }
    void reserve(std::size_t n) { own().reserve(n); }
    void clear() noexcept { GroupElementList().swap(*this); }

    // Makes the elements live in `arena`, referring to it counted when
    // `counted`, else uncounted (for a group that storage in that arena
    // holds). The groups nested here are moved into the arena too and
    // returned, for the caller to do the same with their elements.
    void rehome(const TextArenaRef& arena, bool counted, std::vector<LTTextGroup*>& nested);

private:
    // The elements as a heap vector of this list's own.
    std::vector<TextGroupElement>& own();

    std::vector<TextGroupElement> heap_;  // when not in an arena
    const TextGroupElement* data_ = nullptr;
    std::uint32_t size_ = 0;
    TextArenaRef arena_;
};

struct LTTextGroup {
    LTComponent component;
    GroupElementList elements;
    bool vertical = false;

    LTTextGroup() = default;
    LTTextGroup(std::vector<TextGroupElement> elements, bool vertical);
    // A hierarchy can be as deep as the page has boxes (each merge may add
    // one box to the group before it), so copying and destroying walk it
    // with a work list instead of recursing.
    LTTextGroup(const LTTextGroup& other);
    LTTextGroup(LTTextGroup&&) noexcept = default;
    LTTextGroup& operator=(const LTTextGroup& other);
    LTTextGroup& operator=(LTTextGroup&&) noexcept;
    ~LTTextGroup();
    bool is_vertical() const { return vertical; }
    // Orders the whole tree in place: children first, then this group's
    // elements by the TBRL key when vertical, else the LRTB key.
    void analyze(const LAParams& laparams);
    // Copies of the tree's text boxes, depth first in element order; the
    // copies share their lines with the tree's boxes.
    std::vector<TextBoxType> collect_textboxes() const;
    // Moves the whole tree (nested groups, element lists, boxes' lines)
    // into `arena`, so that dropping it frees no node one by one.
    void rehome(const TextArenaRef& arena);
    TESSERA_HAS_BBOX_VIA(component)
};

}  // namespace tessera::layout

namespace tessera::model {

inline Box<layout::LTTextGroup>::Box() : ptr_(new Node) {}
inline Box<layout::LTTextGroup>::Box(Node value) : ptr_(new Node(std::move(value))) {}
inline Box<layout::LTTextGroup>::Box(const Box& other) : ptr_(new Node(*other.ptr_)) {}
inline Box<layout::LTTextGroup>::~Box() {
    if (!borrowed_) delete ptr_;
}
inline layout::LTTextGroup& Box<layout::LTTextGroup>::operator*() {
    if (borrowed_) {
        ptr_ = new Node(*ptr_);
        borrowed_ = false;
    }
    return *ptr_;
}

}  // namespace tessera::model

namespace tessera::layout {

Rect bbox_of(const TextGroupElement& e);
bool is_vertical(const TextGroupElement& e);

// Numbers text boxes depth first, counting on across the groups it runs on.
struct IndexAssigner {
    std::int32_t index = 0;
    void run(LTTextGroup& group);
};

// Wrappers whose ordering is fixed to one key whatever the group's flag.
struct LTTextGroupLRTB {
    LTTextGroup group;
    void analyze(const LAParams& laparams);
};
struct LTTextGroupTBRL {
    LTTextGroup group;
    void analyze(const LAParams& laparams);
};

// ---------------------------------------------------------------- containers

struct LTFigure;
struct LTPage;
class AnalysisStore;

using LTItem = std::variant<LTChar, LTAnno, LTCurve, LTLine, LTRect, LTImage, TextLineType, TextBoxType,
                            model::Box<LTFigure>, model::Box<LTPage>>;

struct LTLayoutContainer {
    LTComponent component;
    std::vector<LTItem> items;
    std::optional<std::vector<LTTextGroup>> groups;

    LTLayoutContainer() = default;
    explicit LTLayoutContainer(const Rect& bbox) : component(bbox) {}
    // Groups the container's chars into lines and boxes and puts them in
    // reading order (see analyze.cpp); figures keep their chars.
    void analyze(const LAParams& laparams);
    // The same for a container whose chars were put straight into `glyphs`
    // (in item order) instead of among its items.
    void analyze(const LAParams& laparams, AnalysisStore&& glyphs);
    TESSERA_HAS_BBOX_VIA(component)
};

struct LTFigure {
    LTLayoutContainer container;
    std::string name;
    Matrix matrix = kMatrixIdentity;

    LTFigure() = default;
    // `origin_size` is read as (x, y, width, height); the box is the bounds
    // of that rectangle's corners under `matrix`.
    LTFigure(std::string name, const Rect& origin_size, const Matrix& matrix);
    void add(LTItem item) { container.items.push_back(std::move(item)); }
    TESSERA_HAS_BBOX_VIA(container.component)
};

struct LTPage {
    LTLayoutContainer container;
    std::int32_t pageid = 0;
    double rotate = 0.0;

    LTPage() = default;
    LTPage(std::int32_t pageid, const Rect& bbox, double rotate) : container(bbox), pageid(pageid), rotate(rotate) {}
    void add(LTItem item) { container.items.push_back(std::move(item)); }
    void analyze(const LAParams& laparams) { container.analyze(laparams); }
    TESSERA_HAS_BBOX_VIA(container.component)
};

#undef TESSERA_HAS_BBOX_VIA

}  // namespace tessera::layout
