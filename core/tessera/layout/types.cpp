#include "tessera/layout/types.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tessera/utils/matrix.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::layout {

SharedGlyphStyle SharedGlyphStyle::make(GlyphStyle style) {
    SharedGlyphStyle s;
    s.bits_ = reinterpret_cast<std::uintptr_t>(new Node{std::move(style)});
    return s;
}

const GlyphStyle& SharedGlyphStyle::get() const {
    static const GlyphStyle kDefault;
    return bits_ ? node()->value : kDefault;
}

namespace {

bool is_default(const GlyphStyle& s) {
    return s.fontname.empty() && !s.mcid && !s.tag && !s.ncs && !s.scs && !s.non_stroking_color &&
           !s.stroking_color;
}

SharedGlyphStyle share(GlyphStyle s) { return is_default(s) ? SharedGlyphStyle() : SharedGlyphStyle::make(std::move(s)); }

}  // namespace

LTChar LTCharBuilder::build() && {
    GlyphStyle style{std::move(fontname),           mcid,          std::move(tag), std::move(ncs), std::move(scs),
                     std::move(non_stroking_color), std::move(stroking_color)};
    return LTChar::with_style(bbox, InlineText(text), size, upright, adv, matrix, share(std::move(style)));
}

LTChar LTChar::with_style(const Rect& bbox, InlineText text, double size, bool upright, double adv,
                          const Matrix& matrix, SharedGlyphStyle style) {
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
    GlyphStyle s = style.get();
    s.ncs = std::move(v);
    style = share(std::move(s));
}

void LTChar::set_scs(std::optional<std::string> v) {
    GlyphStyle s = style.get();
    s.scs = std::move(v);
    style = share(std::move(s));
}

SharedGlyphStyle TextArena::keep(const SharedGlyphStyle& style) {
    if (!style) return {};
    // Glyphs in a row mostly share one style: keep each run's once.
    if (styles_.empty() || !(styles_.back() == style)) styles_.push_back(style);
    return style.borrow();
}

InlineText TextArena::text(std::string_view s) {
    if (s.size() <= InlineText::kInline) return InlineText(s);
    auto* p = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return InlineText::external({p, s.size()});
}

void TextArena::adopt(TextLineElement& e) {
    auto own_text = [&](InlineText& t) {
        if (t.owns_heap()) t = text(t.view());
    };
    if (auto* c = std::get_if<LTChar>(&e)) {
        own_text(c->text);
        if (c->style && !c->style.is_borrowed()) c->style = keep(c->style);
    } else {
        own_text(std::get<LTAnno>(e).text);
    }
}

namespace {

// A copy of an arena-held element pointing where it points: nothing is
// allocated or counted, and the element copied from is left as it is.
TextLineElement arena_copy(const TextLineElement& e) {
    auto text_copy = [](const InlineText& t) {
        return t.is_external() ? InlineText::external(t.view()) : InlineText(t.view());
    };
    if (const auto* c = std::get_if<LTChar>(&e))
        return LTChar::with_style(c->bbox(), text_copy(c->text), c->size, c->upright, c->adv, c->matrix,
                                  c->style.borrow());
    LTAnno a;
    a.text = text_copy(std::get<LTAnno>(e).text);
    return a;
}

// Makes an element own what it refers to, for a list on the heap.
void detach(TextLineElement& e) {
    auto own_text = [](InlineText& t) {
        if (t.is_external()) t = InlineText(t.view());
    };
    if (auto* c = std::get_if<LTChar>(&e)) {
        own_text(c->text);
        if (c->style.is_borrowed()) c->style = SharedGlyphStyle(c->style);
    } else {
        own_text(std::get<LTAnno>(e).text);
    }
}

}  // namespace

ElementList::ElementList(const ElementList& o) : arena_(o.arena_) {
    if (arena_) {
        // Shared: the copy's first addition moves it to a block of its own.
        data_ = o.data_;
        size_ = cap_ = o.size_;
        return;
    }
    reserve(o.size_);
    for (const TextLineElement& e : o) std::construct_at(data_ + size_++, e);
}

void ElementList::push_back(TextLineElement e) {
    if (arena_) arena_->adopt(e);
    else detach(e);
    if (size_ == cap_) grow(std::max<std::size_t>(4, std::size_t{cap_} * 2));
    std::construct_at(data_ + size_, std::move(e));
    ++size_;
}

void ElementList::grow(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("too many line elements");
    constexpr std::size_t kSize = sizeof(TextLineElement);
    constexpr std::size_t kAlign = alignof(TextLineElement);
    TextLineElement* fresh = arena_ ? static_cast<TextLineElement*>(arena_->allocate(n * kSize, kAlign))
                                    : static_cast<TextLineElement*>(::operator new(n * kSize));
    // Arena-held elements may be shared with copies of this list, so they
    // are copied as they are, never moved from; none needs destroying.
    for (std::uint32_t i = 0; i < size_; ++i) {
        if (arena_) {
            std::construct_at(fresh + i, arena_copy(data_[i]));
        } else {
            std::construct_at(fresh + i, std::move(data_[i]));
            std::destroy_at(data_ + i);
        }
    }
    if (!arena_ && data_) ::operator delete(data_);
    data_ = fresh;
    cap_ = static_cast<std::uint32_t>(n);
}

void ElementList::clear() noexcept {
    if (!arena_) {
        std::destroy(data_, data_ + size_);
        if (data_) ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = cap_ = 0;
}

LTCurve LTCurve::make(double linewidth, std::vector<Point> pts, bool stroke, bool fill, bool evenodd,
                      std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                      std::optional<std::vector<PathSegment>> original_path,
                      std::optional<DashingStyle> dashing_style) {
    LTCurve c;
    for (const Point& p : pts) c.component.fold({p[0], p[1], p[0], p[1]});
    c.pts = std::move(pts);
    c.linewidth = linewidth;
    c.stroke = stroke;
    c.fill = fill;
    c.evenodd = evenodd;
    c.stroking_color = std::move(stroking_color);
    c.non_stroking_color = std::move(non_stroking_color);
    c.original_path = std::move(original_path);
    c.dashing_style = std::move(dashing_style);
    return c;
}

std::string LTCurve::get_pts() const {
    std::string out;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        if (i > 0) out.push_back(',');
        utils::append_fixed3(out, pts[i][0]);
        out.push_back(',');
        utils::append_fixed3(out, pts[i][1]);
    }
    return out;
}

LTLine LTLine::make(double linewidth, Point p0, Point p1, bool stroke, bool fill, bool evenodd,
                    std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                    std::optional<std::vector<PathSegment>> original_path, std::optional<DashingStyle> dashing_style) {
    return LTLine{{LTCurve::make(linewidth, {p0, p1}, stroke, fill, evenodd, std::move(stroking_color),
                                 std::move(non_stroking_color), std::move(original_path), std::move(dashing_style))}};
}

LTRect LTRect::make(double linewidth, const Rect& r, bool stroke, bool fill, bool evenodd,
                    std::optional<Color> stroking_color, std::optional<Color> non_stroking_color,
                    std::optional<std::vector<PathSegment>> original_path, std::optional<DashingStyle> dashing_style) {
    const auto [x0, y0, x1, y1] = r;
    return LTRect{{LTCurve::make(linewidth, {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, stroke, fill, evenodd,
                                 std::move(stroking_color), std::move(non_stroking_color), std::move(original_path),
                                 std::move(dashing_style))}};
}

// A line goes before another only when its edge is strictly greater; NaN
// compares as equal, so such lines keep their order.
void LTTextBoxHorizontal::analyze() {
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.y1() > b.y1(); });
}

void LTTextBoxVertical::analyze() {
    std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.x1() > b.x1(); });
}

Rect bbox_of(const TextGroupElement& e) {
    if (const auto* box = std::get_if<TextBoxType>(&e)) return bbox_of(*box);
    return std::get<model::Box<LTTextGroup>>(e)->bbox();
}

bool is_vertical(const TextGroupElement& e) {
    if (const auto* box = std::get_if<TextBoxType>(&e)) return is_vertical(*box);
    return std::get<model::Box<LTTextGroup>>(e)->vertical;
}

LTTextGroup::LTTextGroup(std::vector<TextGroupElement> elems, bool vert) : elements(std::move(elems)), vertical(vert) {
    for (const auto& e : elements) component.fold(bbox_of(e));
}

LTTextGroup::LTTextGroup(const LTTextGroup& other) : component(other.component), vertical(other.vertical) {
    // Each pending pair is a source group and its copy, whose elements are
    // still to be filled.
    std::vector<std::pair<const LTTextGroup*, LTTextGroup*>> work{{&other, this}};
    while (!work.empty()) {
        auto [src, dst] = work.back();
        work.pop_back();
        dst->elements.reserve(src->elements.size());
        for (const TextGroupElement& e : src->elements) {
            if (const auto* box = std::get_if<TextBoxType>(&e)) {
                dst->elements.emplace_back(*box);
                continue;
            }
            const LTTextGroup& sub = *std::get<model::Box<LTTextGroup>>(e);
            LTTextGroup shell;
            shell.component = sub.component;
            shell.vertical = sub.vertical;
            dst->elements.emplace_back(model::Box<LTTextGroup>(std::move(shell)));
            work.emplace_back(&sub, &*std::get<model::Box<LTTextGroup>>(dst->elements.back()));
        }
    }
}

LTTextGroup& LTTextGroup::operator=(const LTTextGroup& other) {
    if (this != &other) *this = LTTextGroup(other);
    return *this;
}

LTTextGroup& LTTextGroup::operator=(LTTextGroup&& other) noexcept {
    if (this != &other) {
        LTTextGroup old(std::move(*this));  // destroyed by the walk below
        component = other.component;
        elements = std::move(other.elements);
        vertical = other.vertical;
    }
    return *this;
}

LTTextGroup::~LTTextGroup() {
    // Nested groups are taken out before they are destroyed, so that no
    // destructor meets more than one level.
    std::vector<model::Box<LTTextGroup>> pending;
    auto take_groups = [&](std::vector<TextGroupElement>& els) {
        for (TextGroupElement& e : els)
            if (auto* g = std::get_if<model::Box<LTTextGroup>>(&e)) pending.push_back(std::move(*g));
        els.clear();
    };
    take_groups(elements);
    while (!pending.empty()) {
        model::Box<LTTextGroup> g = std::move(pending.back());
        pending.pop_back();
        take_groups(g->elements);
    }
}

LTFigure::LTFigure(std::string n, const Rect& origin_size, const Matrix& m) : name(std::move(n)), matrix(m) {
    const auto [x, y, w, h] = origin_size;
    container.component = LTComponent(utils::apply_matrix_rect(m, {x, y, x + w, y + h}));
}

}  // namespace tessera::layout
