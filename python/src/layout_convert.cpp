// Stage one of converting an analysed page: every core item becomes a
// binding value (kept by the page and shared with its iterators). The texts,
// font names and colours a page repeats are kept once per page (PageValues),
// as are the colours, dash patterns and tags of the paths that share one
// style (PathLook).
#include <array>
#include <memory>
#include <unordered_map>

#include "layout_item_members.hpp"

namespace tessera::py {

using namespace item_members;

namespace {

// ---------------------------------------------------------------- stage one

std::string_view bytes_of(const std::vector<double>& v) {
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double)};
}

py::object floats_tuple(const std::vector<double>& v) {
    py::object t = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(v.size())));
    for (std::size_t k = 0; k < v.size(); ++k)
        PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k), to_py(v[k]).release().ptr());
    return t;
}

// Converts the items of one page; every item it makes shares the page's
// values. Repeated values usually come in runs (a font, a colour), so each
// field remembers its last entry before looking in the page's tables.
class ItemConverter {
public:
    explicit ItemConverter(const std::shared_ptr<const layout::LTPage>& page)
        : page_(page), values_(std::make_shared<PageValues>()) {}

    SharedItems items(const std::vector<layout::LTItem>& items) {
        auto out = std::make_shared<ItemList>();
        out->reserve(items.size());
        for (const layout::LTItem& item : items) out->push_back(convert(item));
        return out;
    }

private:
    using Id = PageValues::Id;
    struct Last {
        Id id = PageValues::kAbsent;
    };

    // Most glyph texts are one ASCII character: those skip the table.
    Id glyph_text(std::string_view v) {
        if (v.size() == 1 && static_cast<unsigned char>(v[0]) < ascii_.size()) {
            Id& id = ascii_[static_cast<unsigned char>(v[0])];
            if (id == PageValues::kAbsent) id = values_->text(v);
            return id;
        }
        return values_->text(v);
    }
    Id text(Last& last, std::string_view v) {
        if (last.id == PageValues::kAbsent || values_->text_at(last.id).value != v) last.id = values_->text(v);
        return last.id;
    }
    Id text(Last& last, const std::optional<std::string>& v) {
        return v ? text(last, std::string_view(*v)) : PageValues::kAbsent;
    }
    Id colour(Last& last, const std::optional<layout::Color>& v) {
        if (!v) return PageValues::kAbsent;
        if (last.id == PageValues::kAbsent || bytes_of(values_->colour_at(last.id).value) != bytes_of(*v))
            last.id = values_->colour(*v);
        return last.id;
    }

    // A glyph style's fields as entries of the page's values.
    struct StyleIds {
        Id fontname, tag, ncs, scs, non_stroking_color, stroking_color;
    };

    // Glyphs share their style with the other glyphs of the page that look
    // alike, so a style is converted once, found by its address.
    const StyleIds& style_ids(const layout::GlyphStyle& s) {
        if (&s == last_style_) return *last_ids_;
        auto [it, fresh] = styles_.try_emplace(&s);
        if (fresh)
            it->second = StyleIds{text(fontname_, std::string_view(s.fontname)),
                                  text(tag_, s.tag),
                                  text(ncs_, s.ncs),
                                  text(scs_, s.scs),
                                  colour(ncolour_, s.non_stroking_color),
                                  colour(scolour_, s.stroking_color)};
        last_style_ = &s;
        last_ids_ = &it->second;
        return it->second;
    }

    PyLTChar glyph(const layout::LTChar& c) {
        const layout::GlyphStyle& style = c.style.get();
        const StyleIds& ids = style_ids(style);
        PyLTChar v;
        v.bbox = c.bbox();
        v.size = c.size;
        v.adv = c.adv;
        v.matrix = c.matrix;
        v.mcid = style.mcid;
        v.upright = c.upright;
        v.values = values_;
        v.text = glyph_text(c.text);
        v.fontname = ids.fontname;
        v.tag = ids.tag;
        v.ncs_name = ids.ncs;
        v.scs_name = ids.scs;
        v.non_stroking_color = ids.non_stroking_color;
        v.stroking_color = ids.stroking_color;
        return v;
    }

    // Paths share their core style with the other paths of the page that
    // look alike, so a style becomes one look, found by its address.
    const std::shared_ptr<const PathLook>& look(const layout::PathStyle& s) {
        if (&s == last_path_style_) return *last_look_;
        auto [it, fresh] = looks_.try_emplace(&s);
        if (fresh)
            it->second = std::make_shared<const PathLook>(s.non_stroking_color, s.stroking_color, s.dashing_style,
                                                          s.mcid, s.tag, pattern_floats(s.dashing_style));
        last_path_style_ = &s;
        last_look_ = &it->second;
        return it->second;
    }

    // The floats of a dash pattern array, one for every look over it.
    std::shared_ptr<const PatternFloats> pattern_floats(const std::optional<utils::DashingStyle>& dash) {
        if (!dash) return nullptr;
        std::shared_ptr<const PatternFloats>& floats = patterns_[dash->shared_pattern()];
        if (!floats) floats = std::make_shared<const PatternFloats>();
        return floats;
    }

    PyPathStyle style(const layout::LTCurve& c) {
        PyPathStyle s;
        s.linewidth = c.linewidth;
        s.stroke = c.stroke;
        s.fill = c.fill;
        s.look = look(c.style.get());
        s.original_path = c.points;
        return s;
    }

    template <class Line>
    SharedItems line_items(const Line& line) {
        auto out = std::make_shared<ItemList>();
        out->reserve(line.elements.size());
        for (const layout::TextLineElement& e : line.elements) {
            if (const auto* c = std::get_if<layout::LTChar>(&e)) out->push_back(PyLTItem{glyph(*c)});
            else out->push_back(PyLTItem{PyLTAnno{std::get<layout::LTAnno>(e).text}});
        }
        return out;
    }

    template <class Out, class Box>
    SharedItems box_items(const Box& box) {
        auto out = std::make_shared<ItemList>();
        out->reserve(box.lines.size());
        for (const auto& line : box.lines) out->push_back(PyLTItem{Out{line.bbox(), line_items(line)}});
        return out;
    }

    PyLTItem convert(const layout::LTItem& item) {
        if (const auto* c = std::get_if<layout::LTChar>(&item)) return {glyph(*c)};
        if (const auto* a = std::get_if<layout::LTAnno>(&item)) return {PyLTAnno{a->text}};
        if (const auto* c = std::get_if<layout::LTCurve>(&item))
            return {boxed(PyLTCurve{c->component.bbox(), {c->pts().begin(), c->pts().end()}, c->evenodd, style(*c)})};
        if (const auto* l = std::get_if<layout::LTLine>(&item)) {
            PyLTLine v;
            v.bbox = l->curve.component.bbox();
            const layout::PointSpan pts = l->curve.pts();
            if (!pts.empty()) v.p0 = pts[0];
            if (pts.size() > 1) v.p1 = pts[1];
            v.style = style(l->curve);
            return {boxed(std::move(v))};
        }
        if (const auto* r = std::get_if<layout::LTRect>(&item))
            return {boxed(PyLTRect{r->curve.component.bbox(), style(r->curve)})};
        if (const auto* i = std::get_if<layout::LTImage>(&item))
            return {boxed(PyLTImage{i->bbox(), i->name, i->srcsize, i->imagemask, i->bits, i->colorspace})};
        if (const auto* l = std::get_if<layout::TextLineType>(&item)) {
            if (const auto* h = std::get_if<layout::LTTextLineHorizontal>(l))
                return {PyLTTextLineHorizontal{h->bbox(), line_items(*h)}};
            const auto& v = std::get<layout::LTTextLineVertical>(*l);
            return {PyLTTextLineVertical{v.bbox(), line_items(v)}};
        }
        if (const auto* b = std::get_if<layout::TextBoxType>(&item)) {
            if (const auto* h = std::get_if<layout::LTTextBoxHorizontal>(b))
                return {PyLTTextBoxHorizontal{h->bbox(), box_items<PyLTTextLineHorizontal>(*h)}};
            const auto& v = std::get<layout::LTTextBoxVertical>(*b);
            return {PyLTTextBoxVertical{v.bbox(), box_items<PyLTTextLineVertical>(v)}};
        }
        if (const auto* f = std::get_if<model::Box<layout::LTFigure>>(&item)) {
            const layout::LTFigure& fig = **f;
            return {boxed(PyLTFigure{fig.bbox(), fig.name, fig.matrix, items(fig.container.items)})};
        }
        // A page nested in the page: it shares the outer page's core page,
        // which never changes, instead of copying it, and converts its own
        // items when it is iterated.
        const layout::LTPage& nested = *std::get<model::Box<layout::LTPage>>(item);
        PyLTPage v;
        v.pageid = nested.pageid;
        v.rotate = nested.rotate;
        v.bbox = nested.bbox();
        v.core = std::shared_ptr<const layout::LTPage>(page_, &nested);
        return {boxed(std::move(v))};
    }

    template <class T>
    static Boxed<T> boxed(T&& v) {
        return {std::make_shared<const T>(std::move(v))};
    }

    std::shared_ptr<const layout::LTPage> page_;
    std::shared_ptr<PageValues> values_;
    Last fontname_, tag_, ncs_, scs_, ncolour_, scolour_;
    // The converted styles; the core page they live in outlives this
    // conversion, so their addresses stay valid keys.
    std::unordered_map<const layout::GlyphStyle*, StyleIds> styles_;
    const layout::GlyphStyle* last_style_ = nullptr;
    const StyleIds* last_ids_ = nullptr;
    // The same for path styles.
    std::unordered_map<const layout::PathStyle*, std::shared_ptr<const PathLook>> looks_;
    const layout::PathStyle* last_path_style_ = nullptr;
    const std::shared_ptr<const PathLook>* last_look_ = nullptr;
    // The floats of the dash patterns, by their array (which the core page
    // keeps alive).
    std::unordered_map<const std::vector<double>*, std::shared_ptr<const PatternFloats>> patterns_;
    std::array<Id, 128> ascii_ = filled_absent();

    static std::array<Id, 128> filled_absent() {
        std::array<Id, 128> a;
        a.fill(PageValues::kAbsent);
        return a;
    }
};

}  // namespace

PageValues::~PageValues() {
    for (const Text& t : texts_) Py_XDECREF(t.py);
    for (const Colour& c : colours_) Py_XDECREF(c.py);
}

PageValues::Id PageValues::text(std::string_view value) {
    auto it = text_index_.find(value);
    if (it != text_index_.end()) return it->second;
    const Text& t = texts_.emplace_back(Text{std::string(value)});
    const auto id = static_cast<Id>(texts_.size() - 1);
    text_index_.emplace(t.value, id);
    return id;
}

PageValues::Id PageValues::colour(const std::vector<double>& value) {
    auto it = colour_index_.find(bytes_of(value));
    if (it != colour_index_.end()) return it->second;
    const Colour& c = colours_.emplace_back(Colour{value});
    const auto id = static_cast<Id>(colours_.size() - 1);
    colour_index_.emplace(bytes_of(c.value), id);
    return id;
}

py::object PageValues::str(const Text& t) {
    if (!t.py) t.py = tk::make_str(t.value).release().ptr();
    return py::borrow(t.py);
}

py::object PageValues::tuple(const Colour& c) {
    if (!c.py) c.py = floats_tuple(c.value).release().ptr();
    return py::borrow(c.py);
}

py::object PageValues::list(const Colour& c) {
    py::object t = tuple(c);
    return tk::steal_checked(PySequence_List(t.ptr()));
}

std::optional<PageValues::Colour> PathLook::entry(ItemColor v) {
    if (!v) return std::nullopt;
    return PageValues::Colour{std::move(*v)};
}

PathLook::PathLook(ItemColor non_stroking_color, ItemColor stroking_color, ItemDashing dashing_style,
                   std::optional<std::int32_t> mcid, const std::optional<std::string>& tag,
                   std::shared_ptr<const PatternFloats> floats)
    : ncolour_(entry(std::move(non_stroking_color))),
      scolour_(entry(std::move(stroking_color))),
      dash_(std::move(dashing_style)),
      mcid_(mcid) {
    if (dash_) pattern_ = floats ? std::move(floats) : std::make_shared<const PatternFloats>();
    if (tag) tag_ = PageValues::Text{*tag};
}

PathLook::~PathLook() {
    for (const auto* c : {&ncolour_, &scolour_})
        if (*c) Py_XDECREF((*c)->py);
    if (tag_) Py_XDECREF(tag_->py);
}

std::shared_ptr<const PathLook> PathLook::with_dashing(ItemDashing dashing_style) const {
    auto values = [](const std::optional<PageValues::Colour>& c) -> ItemColor {
        if (!c) return std::nullopt;
        return c->value;
    };
    std::optional<std::string> tag;
    if (tag_) tag = tag_->value;
    return std::make_shared<const PathLook>(values(ncolour_), values(scolour_), std::move(dashing_style), mcid_, tag);
}

py::object PathLook::colour_list(const std::optional<PageValues::Colour>& c) {
    return c ? PageValues::list(*c) : py::none();
}

py::object PathLook::dashing_tuple() const {
    if (!dash_) return py::none();
    if (!pattern_->py) pattern_->py = floats_tuple(dash_->pattern()).release().ptr();
    py::object pattern = tk::steal_checked(PySequence_List(pattern_->py));
    py::object phase = to_py(dash_->phase());
    return tk::steal_checked(PyTuple_Pack(2, pattern.ptr(), phase.ptr()));
}

py::object PathLook::tag_str() const { return tag_ ? PageValues::str(*tag_) : py::none(); }

SharedItems ltitems_to_py(const std::shared_ptr<const layout::LTPage>& page) {
    return ItemConverter(page).items(page->container.items);
}

}  // namespace tessera::py
