/*
 * Builds the layout model's glyphs and paths, and the storage behind them. Styles become shared
 * handles, null when they equal the default, and the setters here copy a style's value before
 * changing it. PathPoints packs a path's points and its recorded drawing either in place or in one
 * heap block: a header, then points, per-segment counts and letters. Text groups are copied,
 * destroyed and moved into a page's text arena with explicit work lists rather than recursion.
 * Group element lists switch between read-only arena arrays and owned heap vectors.
 */
#include "tessera/layout/types.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "tessera/utils/matrix.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::layout {

namespace {

// Default styles are held as null handles.
template <class T>
SharedStyle<T> share(T s) {
    // Comparing with a value-initialised T makes an all-empty style a null handle, so equal
    // default styles compare equal by handle without allocating.
    return s == T{} ? SharedStyle<T>() : SharedStyle<T>::make(std::move(s));
}

}  // namespace

LTChar LTCharBuilder::build() && {
    // Aggregate order follows GlyphStyle's fields: fontname, mcid, tag, ncs, scs, non-stroking,
    // stroking. The builder's strings are moved out, which is why build needs an rvalue builder.
    GlyphStyle style{std::move(fontname),      mcid,           std::move(tag),
                     std::move(ncs),           std::move(scs), std::move(non_stroking_color),
                     std::move(stroking_color)};
    return LTChar::with_style(bbox, InlineText(text), size, upright, adv, matrix, share(std::move(style)));
}

LTChar LTChar::with_style(const Rect& bbox, InlineText text, double size, bool upright, double adv,
                          const Matrix& matrix, SharedGlyphStyle style) {
    // No normalisation is done: an inverted bbox such as (5,5,1,1) is stored as given.
    LTChar c;
    c.component = LTComponent(bbox);
    c.text = std::move(text);
    c.size = size;
    c.adv = adv;
    c.matrix = matrix;
    c.upright = upright;
    c.style = std::move(style);
    return c;
}

LTCharBuilder LTChar::builder(const Rect& bbox, std::string text, std::string fontname, double size) {
    LTCharBuilder b;
    b.bbox = bbox;
    b.text = std::move(text);
    b.fontname = std::move(fontname);
    b.size = size;
    return b;
}

LTChar LTChar::with_colors_matrix(const Rect& bbox, std::string text, std::string fontname, double size, bool upright,
                                  double adv, const Matrix& matrix, std::optional<std::int32_t> mcid,
                                  std::optional<std::string> tag, std::optional<Color> non_stroking_color,
                                  std::optional<Color> stroking_color) {
    // Goes through the builder so the style is made and shared in one place; ncs and scs stay
    // empty here.
    LTCharBuilder b = builder(bbox, std::move(text), std::move(fontname), size);
    b.upright = upright;
    b.adv = adv;
    b.matrix = matrix;
    b.mcid = mcid;
    b.tag = std::move(tag);
    b.non_stroking_color = std::move(non_stroking_color);
    b.stroking_color = std::move(stroking_color);
    return std::move(b).build();
}

void LTChar::set_ncs(std::optional<std::string> v) {
    // Works on a copy of the current value (the default when null), so glyphs sharing the old node
    // keep it unchanged. Re-sharing may turn the result back into a null handle when every field
    // is empty again.
    GlyphStyle s = style.get();
    s.ncs = std::move(v);
    style = share(std::move(s));
}

void LTChar::set_scs(std::optional<std::string> v) {
    GlyphStyle s = style.get();
    s.scs = std::move(v);
    style = share(std::move(s));
}

// ---------------------------------------------------------------- paths

struct PathPoints::Block {
    // Point count of the path itself, served by pts().
    std::uint32_t points;    // of the path
    std::uint32_t segments;  // of the drawing
    std::uint32_t extra;     // points of the drawing, held after the path's
    bool has_original;
    bool in_order;  // the drawing reads the path's points: no counts nor points of its own
    // Then: Point[points + extra]; std::uint32_t counts[segments] unless
    // in_order; char letters[segments].

    Point* pts() { return reinterpret_cast<Point*>(this + 1); }
    const Point* pts() const { return reinterpret_cast<const Point*>(this + 1); }
    std::uint32_t* counts() { return reinterpret_cast<std::uint32_t*>(pts() + points + extra); }
    const std::uint32_t* counts() const { return reinterpret_cast<const std::uint32_t*>(pts() + points + extra); }
    char* letters() { return reinterpret_cast<char*>(counts() + (in_order ? 0 : segments)); }
    const char* letters() const { return reinterpret_cast<const char*>(counts() + (in_order ? 0 : segments)); }
    // Total size of header plus trailing arrays. Example, not in order: points 3, extra 5,
    // segments 4 gives sizeof(Block) + 8*sizeof(Point) + 4*4 + 4 bytes. In order, the counts term
    // drops to zero.
    std::size_t bytes() const {
        return sizeof(Block) + (std::size_t{points} + extra) * sizeof(Point) +
               (in_order ? 0 : std::size_t{segments} * sizeof(std::uint32_t)) + segments;
    }

    // Only the header is constructed; the trailing points, counts and letters stay uninitialised
    // until the constructor writes them.
    static Block* allocate(const Block& header) {
        // The points start right after the header, in memory from operator
        // new; the counts right after the points.
        static_assert(sizeof(Block) % alignof(Point) == 0 && alignof(Point) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ &&
                          sizeof(Point) % alignof(std::uint32_t) == 0,
                      "a path block's points and counts must be aligned");
        void* mem = ::operator new(header.bytes());
        return new (mem) Block(header);
    }
    // No destructor runs: header and trailing arrays hold only plain values.
    static void free(Block* b) noexcept { ::operator delete(static_cast<void*>(b)); }
    // One memcpy over bytes() duplicates the header and every trailing array, so the copy needs no
    // per-field work.
    static Block* copy(const Block& b) {
        Block* out = allocate(b);
        std::memcpy(static_cast<void*>(out), static_cast<const void*>(&b), b.bytes());
        return out;
    }
};

namespace {

// Bitwise comparison: 0.0 and -0.0 differ, while two NaNs with the same bits match.
bool same_point(const Point& a, const Point& b) { return std::memcmp(a.data(), b.data(), sizeof(Point)) == 0; }

// Whether a drawing only moves to, lines to and closes, its moves and lines
// taking the path's points in order, bit for bit: the drawing of a line or
// rectangle, which then needs no points of its own.
bool reads_in_order(std::span<const Point> pts, const std::vector<PathSegment>& original) {
    // k indexes the next path point a move or line must reproduce. Points left over at the end do
    // not make the result false.
    std::size_t k = 0;
    for (const auto& [letter, seg] : original) {
        // An empty close takes no point and is rebuilt from its letter alone.
        if (letter == 'h' && seg.empty()) continue;
        if ((letter != 'm' && letter != 'l') || seg.size() != 1 || k >= pts.size() || !same_point(seg[0], pts[k]))
            return false;
        ++k;
    }
    return true;
}

}  // namespace

PathPoints::PathPoints(std::span<const Point> pts, const std::vector<PathSegment>* original) {
    // With no recorded drawing there is nothing to rebuild, so it counts as in order.
    const bool in_order = !original || reads_in_order(pts, *original);
    const std::size_t segments = original ? original->size() : 0;
    // The in-place form needs an in-order drawing of at most four points and six letters. Example:
    // a rectangle drawn as m,l,l,l,h fits; one drawn with a curve goes to the heap.
    if (in_order && pts.size() <= kInline && segments <= kLetters) {
        std::copy(pts.begin(), pts.end(), inline_);
        count_ = static_cast<std::uint8_t>(pts.size());
        // Without a drawing, letter_count_ keeps kNoPath, which has_original() reads as no
        // drawing.
        if (original) {
            letter_count_ = static_cast<std::uint8_t>(segments);
            for (std::size_t i = 0; i < segments; ++i) letters_[i] = (*original)[i].first;
        }
        return;
    }
    std::size_t extra = 0;
    // Only a drawing with points of its own needs the extra run; original is non-null here, since
    // no drawing means in order.
    if (!in_order)
        for (const PathSegment& seg : *original) extra += seg.second.size();
    // Counts are stored as 32 bits, so larger inputs are refused before anything is allocated.
    if (std::max({pts.size(), segments, extra}) > UINT32_MAX) throw std::length_error("too many path points");
    const Block header{static_cast<std::uint32_t>(pts.size()), static_cast<std::uint32_t>(segments),
                       static_cast<std::uint32_t>(extra), original != nullptr, in_order};
    Block* b = Block::allocate(header);
    // The path's points come first; the drawing's own points follow them through `out`.
    Point* out = std::copy(pts.begin(), pts.end(), b->pts());
    if (original) {
        for (std::size_t i = 0; i < segments; ++i) {
            const PathSegment& seg = (*original)[i];
            b->letters()[i] = seg.first;
            // An in-order drawing stores only letters; its points are the path's own.
            if (in_order) continue;
            b->counts()[i] = static_cast<std::uint32_t>(seg.second.size());
            out = std::copy(seg.second.begin(), seg.second.end(), out);
        }
    }
    heap_ = b;
    count_ = kOnHeap;
}

// letters_ is copied whole, even for a heap path where it is unused.
PathPoints::PathPoints(const PathPoints& o) : count_(o.count_), letter_count_(o.letter_count_) {
    std::copy(std::begin(o.letters_), std::end(o.letters_), letters_);
    // A heap path gets its own deep block copy, so the two objects never share a block.
    if (o.on_heap()) heap_ = Block::copy(*o.heap_);
    else std::copy(o.inline_, o.inline_ + o.count_, inline_);
}

PathPoints::PathPoints(PathPoints&& o) noexcept { take(o); }

PathPoints& PathPoints::operator=(const PathPoints& o) {
    // Copy then move-assign: if the copy throws, this object is left unchanged.
    if (this != &o) *this = PathPoints(o);
    return *this;
}

PathPoints& PathPoints::operator=(PathPoints&& o) noexcept {
    if (this != &o) {
        // Frees this object's block before taking o's pointer.
        clear();
        take(o);
    }
    return *this;
}

PathPoints::~PathPoints() { clear(); }

void PathPoints::take(PathPoints& o) noexcept {
    count_ = o.count_;
    letter_count_ = o.letter_count_;
    std::copy(std::begin(o.letters_), std::end(o.letters_), letters_);
    if (o.on_heap()) heap_ = o.heap_;
    else std::copy(o.inline_, o.inline_ + o.count_, inline_);
    // Resetting o to an empty in-place path without a drawing keeps o's destructor from freeing
    // the block now owned here.
    o.count_ = 0;
    o.letter_count_ = kNoPath;
}

void PathPoints::clear() noexcept {
    if (on_heap()) Block::free(heap_);
    count_ = 0;
    letter_count_ = kNoPath;
}

PointSpan PathPoints::pts() const {
    // Only the path's points; the drawing's extra points are never exposed here.
    if (on_heap()) return PointSpan(heap_->pts(), heap_->points);
    return PointSpan(inline_, count_);
}

bool PathPoints::has_original() const { return on_heap() ? heap_->has_original : letter_count_ != kNoPath; }

std::optional<std::vector<PathSegment>> PathPoints::original() const {
    if (!has_original()) return std::nullopt;
    const PointSpan own = pts();
    // The in-place form is always in order, as the constructor only chooses it then.
    const bool in_order = !on_heap() || heap_->in_order;
    const std::size_t segments = on_heap() ? heap_->segments : letter_count_;
    const char* letters = on_heap() ? heap_->letters() : letters_;
    std::vector<PathSegment> out;
    out.reserve(segments);
    std::size_t k = 0;
    // The drawing's own points start right after the path's points in the block.
    const Point* extra = on_heap() ? heap_->pts() + heap_->points : nullptr;
    for (std::size_t i = 0; i < segments; ++i) {
        // Example: letters m,l,h over points p0,p1 rebuild as (m,[p0]), (l,[p1]), (h,[]).
        if (in_order) {
            if (letters[i] == 'h') out.emplace_back('h', std::vector<Point>{});
            else out.emplace_back(letters[i], std::vector<Point>{own[k++]});
            continue;
        }
        const std::uint32_t n = heap_->counts()[i];
        // A non-in-order segment takes its stored count of points from the extra run, in segment
        // order.
        out.emplace_back(letters[i], std::vector<Point>(extra + k, extra + k + n));
        k += n;
    }
    return out;
}

std::size_t PathPoints::heap_bytes() const { return on_heap() ? heap_->bytes() : 0; }

LTCurve LTCurve::with_style(double linewidth, std::span<const Point> pts, bool stroke, bool fill, bool evenodd,
                            const std::vector<PathSegment>* original_path, SharedPathStyle style) {
    LTCurve c;
    // The box starts inverted at kEmptyBounds and grows over each point, so a curve without points
    // keeps that inverted box.
    for (const Point& p : pts) c.component.fold({p[0], p[1], p[0], p[1]});
    c.points = PathPoints(pts, original_path);
    c.linewidth = linewidth;
    c.style = std::move(style);
    c.stroke = stroke;
    c.fill = fill;
    c.evenodd = evenodd;
    return c;
}

LTCurve LTCurve::make(double linewidth, std::vector<Point> pts, bool stroke, bool fill, bool evenodd,
                      std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                      std::optional<std::vector<PathSegment>> original_path,
                      std::optional<DashingStyle> dashing_style) {
    PathStyle style{std::move(stroking_color), std::move(non_stroking_color), std::move(dashing_style), std::nullopt,
                    std::nullopt};
    // The points are copied into PathPoints, so the span over the local vector need not outlive
    // this call.
    return with_style(linewidth, pts, stroke, fill, evenodd, original_path ? &*original_path : nullptr,
                      share(std::move(style)));
}

void LTCurve::set_marked_content(std::optional<std::int32_t> m, std::optional<std::string> t) {
    // Same copy-then-reshare as LTChar::set_ncs: only this path's style changes.
    PathStyle s = style.get();
    s.mcid = m;
    s.tag = std::move(t);
    style = share(std::move(s));
}

std::string LTCurve::get_pts() const {
    std::string out;
    const PointSpan ps = pts();
    for (std::size_t i = 0; i < ps.size(); ++i) {
        // Points are separated by commas just as coordinates are, so (1,2),(3,4) gives four
        // comma-separated numbers. No points gives an empty string.
        if (i > 0) out.push_back(',');
        utils::append_fixed3(out, ps[i][0]);
        out.push_back(',');
        utils::append_fixed3(out, ps[i][1]);
    }
    return out;
}

LTLine LTLine::make(double linewidth, Point p0, Point p1, bool stroke, bool fill, bool evenodd,
                    std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                    std::optional<std::vector<PathSegment>> original_path, std::optional<DashingStyle> dashing_style) {
    // Two points and no recorded drawing keep the path in place, with no heap block.
    return LTLine{{LTCurve::make(linewidth, {p0, p1}, stroke, fill, evenodd, std::move(stroking_color),
                                 std::move(non_stroking_color), std::move(original_path), std::move(dashing_style))}};
}

std::array<Point, 4> LTRect::corners(const Rect& r) {
    const auto [x0, y0, x1, y1] = r;
    // Example: r = (0,0,2,1) gives (0,0), (2,0), (2,1), (0,1).
    return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

LTRect LTRect::make(double linewidth, const Rect& r, bool stroke, bool fill, bool evenodd,
                    std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                    std::optional<std::vector<PathSegment>> original_path, std::optional<DashingStyle> dashing_style) {
    // The curve's box is folded from these corners, so an inverted r such as (2,1,0,0) still
    // yields the box (0,0,2,1).
    const auto c = corners(r);
    return LTRect{{LTCurve::make(linewidth, std::vector<Point>(c.begin(), c.end()), stroke, fill, evenodd,
                                 std::move(stroking_color), std::move(non_stroking_color), std::move(original_path),
                                 std::move(dashing_style))}};
}

// A line goes before another only when its edge is strictly greater; NaN
// compares as equal, so such lines keep their order.
void LTTextBoxHorizontal::analyze() {
    // Through LineList::stable_sort, a list whose arena lines are shared is first given lines of
    // its own, so copies keep their order.
    lines.stable_sort([](const auto& a, const auto& b) { return a.y1() > b.y1(); });
}

void LTTextBoxVertical::analyze() {
    // Rightmost line first; NaN keeps lines in place as in the horizontal case.
    lines.stable_sort([](const auto& a, const auto& b) { return a.x1() > b.x1(); });
}

Rect bbox_of(const TextGroupElement& e) {
    if (const auto* box = std::get_if<TextBoxType>(&e)) return bbox_of(*box);
    // A nested group answers with its stored box, which is not recomputed from its elements.
    return std::get<model::Box<LTTextGroup>>(e)->bbox();
}

bool is_vertical(const TextGroupElement& e) {
    if (const auto* box = std::get_if<TextBoxType>(&e)) return is_vertical(*box);
    return std::get<model::Box<LTTextGroup>>(e)->vertical;
}

LTTextGroup::LTTextGroup(std::vector<TextGroupElement> elems, bool vert) : elements(std::move(elems)), vertical(vert) {
    // An empty element list leaves the box at its inverted default.
    for (const auto& e : elements) component.fold(bbox_of(e));
}

LTTextGroup::LTTextGroup(const LTTextGroup& other) : component(other.component), vertical(other.vertical) {
    // Each pending pair is a source group and its copy, whose elements are
    // still to be filled.
    std::vector<std::pair<const LTTextGroup*, LTTextGroup*>> work{{&other, this}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        if (src->elements.in_arena()) {
            // Read-only in the arena: the copy shares them.
            dst->elements = src->elements;
            continue;
        }
        // Work entries point at heap nodes, not vector slots, so growing this vector does not
        // invalidate them.
        dst->elements.reserve(src->elements.size());
        for (const TextGroupElement& e : src->elements) {
            if (const auto* box = std::get_if<TextBoxType>(&e)) {
                // A text box copy shares its lines with the source through LineList.
                dst->elements.emplace_back(*box);
                continue;
            }
            const LTTextGroup& sub = *std::get<model::Box<LTTextGroup>>(e);
            // Only the box and flag go in now. Copying sub whole would recurse; its elements are
            // filled when its work entry is popped.
            LTTextGroup shell;
            shell.component = sub.component;
            shell.vertical = sub.vertical;
            dst->elements.emplace_back(model::Box<LTTextGroup>(std::move(shell)));
            work.emplace_back(&sub,
                              &std::get<model::Box<LTTextGroup>>(dst->elements.make_mutable().back()).make_mutable());
        }
    }
}

LTTextGroup& LTTextGroup::operator=(const LTTextGroup& other) {
    // Copy then move-assign, so a failed copy leaves this group unchanged.
    if (this != &other) *this = LTTextGroup(other);
    return *this;
}

LTTextGroup& LTTextGroup::operator=(LTTextGroup&& other) noexcept {
    if (this != &other) {
        LTTextGroup old(std::move(*this));  // destroyed by the walk below
        component = other.component;
        // After the move, other keeps its box and flag and only gives up its elements.
        elements = std::move(other.elements);
        vertical = other.vertical;
    }
    return *this;
}

LTTextGroup::~LTTextGroup() {
    // Nested groups are taken out before they are destroyed, so that no
    // destructor meets more than one level.
    // Elements in an arena are left to it.
    std::vector<model::Box<LTTextGroup>> pending;
    auto take_groups = [&](GroupElementList& els) {
        if (!els.in_arena())
            for (TextGroupElement& e : els.make_mutable())
                if (auto* g = std::get_if<model::Box<LTTextGroup>>(&e); g && !g->is_borrowed())
                    pending.push_back(std::move(*g));
        els.clear();
    };
    take_groups(elements);
    while (!pending.empty()) {
        // When g leaves scope its node is deleted, but its elements were already cleared, so that
        // destructor finds nothing nested.
        model::Box<LTTextGroup> g = std::move(pending.back());
        pending.pop_back();
        take_groups(g.make_mutable().elements);
    }
}

template <>
std::vector<TextGroupElement>& GroupElementList::own() {
    if (arena_) {
        // Copied, never moved from: copies of this list read them. A copied
        // nested group is a heap node sharing its elements.
        std::vector<TextGroupElement> mine(data_, data_ + size_);
        heap_ = std::move(mine);
        data_ = nullptr;
        size_ = 0;
        // Dropping the arena reference marks the list as heap-held for size(), data() and
        // in_arena().
        arena_ = HeldRef<TextArena>();
    }
    return heap_;
}

template <>
void GroupElementList::rehome(HeldRef<TextArena> arena, std::vector<LTTextGroup*>& nested) {
    if (arena_) {
        // Already in this arena: only a borrowed reference replaces the held one, so storage
        // inside the arena does not count it.
        if (arena_.get() == arena.get()) {
            if (arena.is_borrowed()) arena_ = std::move(arena);
            return;
        }
        own();
    }
    // size_ is 32 bits, so larger lists are refused before arena space is taken.
    if (heap_.size() > UINT32_MAX) throw std::length_error("too many group elements");
    // Taking the vector first leaves heap_ empty, as the list is switched to the arena array
    // below.
    std::vector<TextGroupElement> elements = std::move(heap_);
    heap_ = {};
    TextGroupElement* fresh = arena->allocate_array<TextGroupElement>(elements.size());
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (auto* box = std::get_if<TextBoxType>(&elements[k])) {
            auto& placed = std::get<TextBoxType>(*std::construct_at(fresh + k, std::move(*box)));
            std::visit([&](auto& b) { b.lines.rehome(arena.borrow()); }, placed);
            continue;
        }
        LTTextGroup& owned = std::get<model::Box<LTTextGroup>>(elements[k]).make_mutable();
        // A new node allocated in the arena takes the group's box, flag and elements. The slot
        // holds a borrowed box to it, and the node is returned through `nested` so the caller
        // rehomes its elements.
        LTTextGroup* node = std::construct_at(arena->allocate_array<LTTextGroup>(1));
        node->component = owned.component;
        node->vertical = owned.vertical;
        node->elements = std::move(owned.elements);
        std::construct_at(fresh + k, model::Box<LTTextGroup>::borrow(node));
        nested.push_back(node);
    }
    data_ = fresh;
    size_ = static_cast<std::uint32_t>(elements.size());
    arena_ = std::move(arena);
}

void LTTextGroup::rehome(const TextArenaRef& arena) {
    std::vector<LTTextGroup*> nested;
    // The root list gets the reference as passed; nested nodes, held by arena storage, get
    // borrowed ones. The work list avoids recursing down a deep tree.
    elements.rehome(arena, nested);
    while (!nested.empty()) {
        LTTextGroup* g = nested.back();
        nested.pop_back();
        g->elements.rehome(arena.borrow(), nested);
    }
}

LTFigure::LTFigure(std::string n, const Rect& origin_size, const Matrix& m) : name(std::move(n)), matrix(m) {
    // Read as x, y, width, height. Example: (10,20,30,40) is the rectangle (10,20,40,60), which
    // the identity matrix leaves unchanged.
    const auto [x, y, w, h] = origin_size;
    container.component = LTComponent(utils::apply_matrix_rect(m, {x, y, x + w, y + h}));
}

}  // namespace tessera::layout
