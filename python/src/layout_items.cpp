// LTPage and the layout item classes. A page is converted in two stages: on
// its first iteration every core item becomes a binding value (kept by the
// page and shared with its iterators), and each time an iterator yields an
// item, a copy of its value becomes a new Python object whose attribute
// dictionary carries the item's attributes.
//
// The second stage runs once per yielded item, so it is kept lean: the
// dictionary keys are interned once per process, each dictionary is made at
// its final size, a float that repeats within one item is made once, and the
// texts, font names and colours a page repeats are Python objects made once
// per page (PageValues), as are the colours, dash patterns and tags of the
// paths that share one style (PathLook).
#include "layout_items.hpp"

#include <cstring>
#include <type_traits>

#include "object_conversion.hpp"
#include "tessera/layout/bidi.hpp"
#include "toolkit/args.hpp"
#include "toolkit/format.hpp"

namespace tessera::py {

namespace {

// ---------------------------------------------------------------- Python values

py::object to_py(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }
py::object to_py(bool v) { return py::borrow(v ? Py_True : Py_False); }
py::object to_py(std::int32_t v) { return tk::steal_checked(PyLong_FromLong(v)); }
py::object to_py(const std::string& v) { return tk::make_str(v); }
// Declared before the templates below so that unqualified calls inside them can find this
// overload, which argument lookup on std::pair would not reach.
py::object to_py(const std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>& size);
template <std::size_t N>
py::object to_py(const std::array<double, N>& values);
template <class T>
py::object to_py(const std::vector<T>& values);

// An empty optional gives None, and a present one gives the conversion of its value.
template <class T>
py::object to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : py::none();
}

template <std::size_t N>
py::object to_py(const std::array<double, N>& values) {
    py::object t = tk::steal_checked(PyTuple_New(N));
    for (std::size_t k = 0; k < N; ++k) PyTuple_SET_ITEM(t.ptr(), k, to_py(values[k]).release().ptr());
    return t;
}

template <class T>
py::object to_py(const std::vector<T>& values) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t k = 0; k < values.size(); ++k)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), to_py(values[k]).release().ptr());
    return list;
}

// Each missing side becomes None; for example, {nullopt, 480} gives (None, 480).
py::object to_py(const std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>& size) {
    py::object w = to_py(size.first);
    py::object h = to_py(size.second);
    return tk::steal_checked(PyTuple_Pack(2, w.ptr(), h.ptr()));
}

// A null entry means the field is absent and gives None.
py::object to_py(const PageValues::Text* t) { return t ? PageValues::str(*t) : py::none(); }
py::object to_py(const PageValues::Colour* c) { return c ? PageValues::list(*c) : py::none(); }

// ---------------------------------------------------------------- dictionary keys

// The attribute names conversion stores, interned once for the process:
// stores then hash nothing and compare keys by identity.
struct Keys {
    // One interned string per attribute key. keys() fills these members by position, so their
    // order here must match the order of its initialiser.
    PyObject *x0, *y0, *x1, *y1, *width, *height, *bbox;
    PyObject *adv, *size, *fontname, *matrix, *upright, *mcid, *tag, *text;
    PyObject *non_stroking_color, *stroking_color;
    PyObject *pts, *linewidth, *stroke, *fill, *evenodd;
    PyObject *name, *srcsize, *imagemask, *bits, *colorspace;
};

// Returns a new reference that is never released, so each key lives for the whole process.
PyObject* intern(const char* s) {
    PyObject* key = PyUnicode_InternFromString(s);
    if (!key) tk::throw_current();
    return key;
}

// Built on the first call under the C++ rule for local statics. If an intern throws, k stays
// unbuilt and the next call tries again.
const Keys& keys() {
    static const Keys k{
        intern("x0"),      intern("y0"),       intern("x1"),
        intern("y1"),      intern("width"),    intern("height"),
        intern("bbox"),    intern("adv"),      intern("size"),
        intern("fontname"), intern("matrix"),  intern("upright"),
        intern("mcid"),    intern("tag"),      intern("text"),
        intern("non_stroking_color"), intern("stroking_color"), intern("pts"),
        intern("linewidth"), intern("stroke"), intern("fill"),
        intern("evenodd"), intern("name"),     intern("srcsize"),
        intern("imagemask"), intern("bits"),   intern("colorspace"),
    };
    return k;
}

// ---------------------------------------------------------------- stage one

std::string_view bytes_of(const std::vector<double>& v) {
    // Views a colour's doubles as raw bytes so colours can be hashed and compared as strings.
    // Equal bytes count as equal colours, which means 0.0 and -0.0 count as different.
    return {reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double)};
}

// Converts the items of one page; every item it makes shares the page's
// values. Repeated values usually come in runs (a font, a colour), so each
// field remembers its last entry before looking in the page's tables.
class ItemConverter {
public:
    // Each converter starts a new PageValues, so the ids it hands out mean something only within
    // the page it converts.
    explicit ItemConverter(const std::shared_ptr<const layout::LTPage>& page)
        : page_(page), values_(std::make_shared<PageValues>()) {}

    // One value per core item, in the same order. A figure's items also pass through here, so they
    // share this converter's tables and caches.
    SharedItems items(const std::vector<layout::LTItem>& items) {
        auto out = std::make_shared<ItemList>();
        out->reserve(items.size());
        for (const layout::LTItem& item : items) out->push_back(convert(item));
        return out;
    }

private:
    using Id = PageValues::Id;
    // The id this field last returned; it is kAbsent until the field first has a value.
    struct Last {
        Id id = PageValues::kAbsent;
    };

    // Most glyph texts are one ASCII character: those skip the table.
    Id glyph_text(std::string_view v) {
        // A single byte below 128 indexes ascii_, whose slot caches the id. The first 'a' stores
        // its id there, and every later 'a' on the page reuses it without a hash lookup. Longer
        // texts and non-ASCII bytes go to the table.
        if (v.size() == 1 && static_cast<unsigned char>(v[0]) < ascii_.size()) {
            Id& id = ascii_[static_cast<unsigned char>(v[0])];
            if (id == PageValues::kAbsent) id = values_->text(v);
            return id;
        }
        return values_->text(v);
    }
    // Compares against the text behind the last id before hashing, so a run of glyphs with one
    // font name costs one string compare per glyph.
    Id text(Last& last, std::string_view v) {
        if (last.id == PageValues::kAbsent || values_->text_at(last.id).value != v) last.id = values_->text(v);
        return last.id;
    }
    // An absent value gives kAbsent and leaves last untouched, so the next present value is still
    // compared with the previous one.
    Id text(Last& last, const std::optional<std::string>& v) {
        return v ? text(last, std::string_view(*v)) : PageValues::kAbsent;
    }
    // Works like text, but compares colours by their bytes.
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
        // The same style twice in a row skips the map.
        if (&s == last_style_) return *last_ids_;
        // try_emplace inserts a default entry only for a new address, and fresh reports whether it
        // did, so each distinct style is converted once. Elements of an unordered_map keep their
        // address when it rehashes, so last_ids_ stays valid as styles are added.
        auto [it, fresh] = styles_.try_emplace(&s);
        if (fresh)
            it->second = StyleIds{text(fontname_, std::string_view(s.fontname)), text(tag_, s.tag),
                                  text(ncs_, s.ncs),     text(scs_, s.scs),
                                  colour(ncolour_, s.non_stroking_color), colour(scolour_, s.stroking_color)};
        last_style_ = &s;
        last_ids_ = &it->second;
        return it->second;
    }

    // Copies the glyph's own geometry and takes the ids of its shared style. The text always gets
    // an id from glyph_text, and the font name always gets one from text, so both are present in
    // every converted glyph.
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
        // The glyph holds the page's table so that its ids stay readable for as long as the glyph
        // value lives, even after the page is gone.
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
        // Uses the same caching as style_ids. The returned reference points into looks_, whose
        // elements do not move when it rehashes.
        if (&s == last_path_style_) return *last_look_;
        auto [it, fresh] = looks_.try_emplace(&s);
        if (fresh)
            it->second = std::make_shared<const PathLook>(s.non_stroking_color, s.stroking_color, s.dashing_style,
                                                          s.mcid, s.tag);
        last_path_style_ = &s;
        last_look_ = &it->second;
        return it->second;
    }

    // original_path starts as the core path points. get_original_path turns them into segments
    // only when it is asked.
    PyPathStyle style(const layout::LTCurve& c) {
        PyPathStyle s;
        s.linewidth = c.linewidth;
        s.stroke = c.stroke;
        s.fill = c.fill;
        s.look = look(c.style.get());
        s.original_path = c.points;
        return s;
    }

    // Each line element is either a glyph or an LTAnno; any element that is not a glyph is read as
    // an LTAnno through std::get.
    template <class Line>
    SharedItems line_items(const Line& line) {
        auto out = std::make_shared<ItemList>();
        out->reserve(line.elements.size());
        for (const layout::TextLineElement& e : line.elements) {
            if (const auto* c = std::get_if<layout::LTChar>(&e))
                out->push_back(PyLTItem{glyph(*c)});
            else
                out->push_back(PyLTItem{PyLTAnno{std::get<layout::LTAnno>(e).text}});
        }
        return out;
    }

    // One line value per core line, each with its own item list.
    template <class Out, class Box>
    SharedItems box_items(const Box& box) {
        auto out = std::make_shared<ItemList>();
        out->reserve(box.lines.size());
        for (const auto& line : box.lines) out->push_back(PyLTItem{Out{line.bbox(), line_items(line)}});
        return out;
    }

    // Exactly one test matches, because an item holds a single alternative. Paths, images, figures
    // and nested pages are wrapped in a shared const object by boxed, so copying the item copies
    // only a pointer. Glyphs, annos, lines and boxes are held by value.
    PyLTItem convert(const layout::LTItem& item) {
        if (const auto* c = std::get_if<layout::LTChar>(&item)) return {glyph(*c)};
        if (const auto* a = std::get_if<layout::LTAnno>(&item)) return {PyLTAnno{a->text}};
        if (const auto* c = std::get_if<layout::LTCurve>(&item))
            return {boxed(PyLTCurve{c->component.bbox(), {c->pts().begin(), c->pts().end()}, c->evenodd, style(*c)})};
        // A line with fewer than two points keeps the default values for the points it lacks.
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
        // A text line is itself a variant; a line that is not horizontal is read as vertical.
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
        // The figure's children are converted now by this same converter, so they share the page's
        // values and style caches.
        if (const auto* f = std::get_if<model::Box<layout::LTFigure>>(&item)) {
            const layout::LTFigure& fig = **f;
            return {boxed(PyLTFigure{fig.bbox(), fig.name, fig.matrix, items(fig.container.items)})};
        }
        // A page nested in the page: it shares the outer page's core page,
        // which never changes, instead of copying it, and converts its own
        // items when it is iterated.
        const layout::LTPage& nested = *std::get<model::Box<layout::LTPage>>(item);
        // The aliasing constructor below makes v.core point at the nested page while it shares
        // ownership with page_. This keeps the whole outer core page alive for as long as the
        // nested view exists.
        PyLTPage v;
        v.pageid = nested.pageid;
        v.rotate = nested.rotate;
        v.bbox = nested.bbox();
        v.core = std::shared_ptr<const layout::LTPage>(page_, &nested);
        return {boxed(std::move(v))};
    }

    // Moves the value into a shared const object, so every later copy of the item shares it.
    template <class T>
    static Boxed<T> boxed(T&& v) {
        return {std::make_shared<const T>(std::move(v))};
    }

    // Owns the outer core page, which the style addresses in the maps below point into.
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
    // One slot per ASCII byte, each kAbsent until that byte is first seen.
    std::array<Id, 128> ascii_ = filled_absent();

    static std::array<Id, 128> filled_absent() {
        std::array<Id, 128> a;
        a.fill(PageValues::kAbsent);
        return a;
    }
};

}  // namespace

// Releases the Python objects cached by the entries. An entry that was never asked for an object
// holds null, which Py_XDECREF skips. Because it touches reference counts, the last owner has to
// drop the table with the interpreter lock held.
PageValues::~PageValues() {
    for (const Text& t : texts_) Py_XDECREF(t.py);
    for (const Colour& c : colours_) Py_XDECREF(c.py);
}

// An equal text returns its earlier id; a new text is appended and returns its index. For example,
// "A", "B", "A" give ids 0, 1, 0.
PageValues::Id PageValues::text(std::string_view value) {
    auto it = text_index_.find(value);
    if (it != text_index_.end()) return it->second;
    const Text& t = texts_.emplace_back(Text{std::string(value)});
    const auto id = static_cast<Id>(texts_.size() - 1);
    text_index_.emplace(t.value, id);
    return id;
}

// Works like text, keyed by the raw bytes of the doubles, so {0.5, 0.5, 0.5} added twice gives one
// id.
PageValues::Id PageValues::colour(const std::vector<double>& value) {
    auto it = colour_index_.find(bytes_of(value));
    if (it != colour_index_.end()) return it->second;
    const Colour& c = colours_.emplace_back(Colour{value});
    const auto id = static_cast<Id>(colours_.size() - 1);
    colour_index_.emplace(bytes_of(c.value), id);
    return id;
}

// The str is made on the first request and cached in the entry, whose py field has to be mutable
// because t is const. Each call returns a new reference to the same str.
py::object PageValues::str(const Text& t) {
    if (!t.py) t.py = tk::make_str(t.value).release().ptr();
    return py::borrow(t.py);
}

// The tuple is made once and cached like the str; later calls only add a reference.
py::object PageValues::tuple(const Colour& c) {
    if (!c.py) {
        py::object t = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(c.value.size())));
        for (std::size_t k = 0; k < c.value.size(); ++k)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k), to_py(c.value[k]).release().ptr());
        c.py = t.release().ptr();
    }
    return py::borrow(c.py);
}

// A list is mutable, so each call copies the cached tuple into a new list. A caller who changes
// the list never touches the page's cache.
py::object PageValues::list(const Colour& c) {
    py::object t = tuple(c);
    return tk::steal_checked(PySequence_List(t.ptr()));
}

// Wraps a present colour as an entry that has no cached object yet.
std::optional<PageValues::Colour> PathLook::entry(ItemColor v) {
    if (!v) return std::nullopt;
    return PageValues::Colour{std::move(*v)};
}

// A look owns its own entries rather than page ids. The dash pattern is stored like a colour so
// that its float tuple is cached as well.
PathLook::PathLook(ItemColor non_stroking_color, ItemColor stroking_color, ItemDashing dashing_style,
                   std::optional<std::int32_t> mcid, const std::optional<std::string>& tag)
    : ncolour_(entry(std::move(non_stroking_color))), scolour_(entry(std::move(stroking_color))), mcid_(mcid) {
    if (dashing_style) {
        pattern_ = PageValues::Colour{std::move(dashing_style->first)};
        phase_ = dashing_style->second;
    }
    if (tag) tag_ = PageValues::Text{*tag};
}

// Releases whichever cached objects the colours, the pattern and the tag made.
PathLook::~PathLook() {
    for (const auto* c : {&ncolour_, &scolour_, &pattern_})
        if (*c) Py_XDECREF((*c)->py);
    if (tag_) Py_XDECREF(tag_->py);
}

// Copies every field except the dashing into a new look, so the look that other paths share is
// left unchanged. The new entries start without cached objects.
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

// Returns None without dashing. Otherwise it returns a new (pattern list, phase) pair on each
// call; for example, ([3.0, 2.0], 0.0).
py::object PathLook::dashing_tuple() const {
    if (!pattern_) return py::none();
    py::object pattern = PageValues::list(*pattern_);
    py::object phase = to_py(phase_);
    return tk::steal_checked(PyTuple_Pack(2, pattern.ptr(), phase.ptr()));
}

py::object PathLook::tag_str() const { return tag_ ? PageValues::str(*tag_) : py::none(); }

// Stage one for a whole page, run from materialize_items with a single converter.
SharedItems ltitems_to_py(const std::shared_ptr<const layout::LTPage>& page) {
    return ItemConverter(page).items(page->container.items);
}

// ---------------------------------------------------------------- the page view

PyLTPage::PyLTPage(const PyLTPage& other) {
    {
        // Only the source's lock is taken, to read its list pointer; the new object starts with
        // its own unlocked mutex.
        std::lock_guard<std::mutex> lock(other.items_mutex);
        items = other.items;
    }
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    core = other.core;
    // The count is only a cached number, so it is read and written with relaxed order.
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Only a wrapper that no other thread can see yet is moved (into its Python
// object), so its items are taken without the lock.
PyLTPage::PyLTPage(PyLTPage&& other) noexcept
    : pageid(other.pageid),
      rotate(other.rotate),
      bbox(other.bbox),
      items(std::move(other.items)),
      core(std::move(other.core)),
      items_len(other.items_len.load(std::memory_order_relaxed)) {}

PyLTPage& PyLTPage::operator=(const PyLTPage& other) {
    if (this == &other) return *this;
    // The list is read under the source's lock and stored under this object's lock, and the two
    // locks are never held together.
    SharedItems copied;
    {
        std::lock_guard<std::mutex> lock(other.items_mutex);
        copied = other.items;
    }
    std::lock_guard<std::mutex> lock(items_mutex);
    items = std::move(copied);
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    core = other.core;
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// Takes no lock, unlike copy assignment.
PyLTPage& PyLTPage::operator=(PyLTPage&& other) noexcept {
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    items = std::move(other.items);
    core = std::move(other.core);
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// Once items are converted, their count is exact and is cached. Before that, the count is the core
// page's item count, which is cached after the first read, so len() never triggers a conversion.
// The two counts agree because stage one makes one value per core item. kNoCount marks that no
// count is cached yet.
std::size_t PyLTPage::len() const {
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        if (items) {
            items_len.store(items->size(), std::memory_order_relaxed);
            return items->size();
        }
    }
    std::size_t n = items_len.load(std::memory_order_relaxed);
    if (n == kNoCount) {
        n = core->container.items.size();
        items_len.store(n, std::memory_order_relaxed);
    }
    return n;
}

// Converts outside the lock, so a slow conversion does not block len or other readers. Two racing
// callers may both convert; the list stored first is kept and returned to both.
SharedItems PyLTPage::materialize_items() const {
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        if (items) return items;
    }
    SharedItems fresh = ltitems_to_py(core);
    items_len.store(fresh->size(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(items_mutex);
    // Another caller may have stored its list meanwhile: the first one wins.
    if (!items) items = std::move(fresh);
    return items;
}

// Moves the core page into a shared const object. Its items stay unconverted until the page is
// first iterated.
PyLTPage ltpage_to_py(layout::LTPage page) {
    PyLTPage v;
    v.pageid = page.pageid;
    v.rotate = page.rotate;
    v.bbox = page.bbox();
    v.core = std::make_shared<const layout::LTPage>(std::move(page));
    return v;
}

py::object ltpage_object(PyLTPage page) { return tk::make_instance(std::move(page)); }

// Each page is moved out of the vector into its own object, and clear() then drops the moved-from
// pages. If building an object throws, the list is freed, and its empty slots are null, which list
// deallocation skips.
py::object ltpages_to_py_list(std::vector<layout::LTPage>&& pages) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(pages.size())));
    for (std::size_t k = 0; k < pages.size(); ++k) {
        py::object page = ltpage_object(ltpage_to_py(std::move(pages[k])));
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), page.release().ptr());
    }
    pages.clear();
    return list;
}

const layout::LTPage& py_ltpage_to_core(const PyLTPage& page) { return *page.core_ref(); }

// ---------------------------------------------------------------- stage two

py::object original_path_to_py(const std::vector<PathSegment>* path) {
    // A null path gives None. Each segment becomes a tuple whose first item is the one-character
    // command and whose other items are its points; for example, command 'l' with point (1, 2)
    // gives ('l', (1.0, 2.0)).
    if (!path) return py::none();
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(path->size())));
    for (std::size_t k = 0; k < path->size(); ++k) {
        const PathSegment& seg = (*path)[k];
        py::object t = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(seg.points.size() + 1)));
        // The command is stored as a code point, so PyUnicode_FromOrdinal turns it back into a
        // one-character str.
        PyTuple_SET_ITEM(t.ptr(), 0, tk::steal_checked(PyUnicode_FromOrdinal(static_cast<int>(seg.command))).release().ptr());
        for (std::size_t p = 0; p < seg.points.size(); ++p)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(p + 1), to_py(seg.points[p]).release().ptr());
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), t.release().ptr());
    }
    return list;
}

namespace {

// The float objects of one item: a value that repeats within the item (the
// zeros of a matrix, a size equal to its scale) is made once.
class Floats {
public:
    // Holds one reference to each cached float. Copying is deleted because a copy would release
    // those references twice.
    Floats() = default;
    Floats(const Floats&) = delete;
    Floats& operator=(const Floats&) = delete;
    // Drops only the cache's own references; the items the floats went into keep theirs.
    ~Floats() {
        for (std::size_t k = 0; k < n_; ++k) Py_DECREF(made_[k].second);
    }

    // A new reference.
    PyObject* get(double v) {
        // Matches by bit pattern rather than ==, so 0.0 and -0.0 stay distinct and a NaN still
        // finds its own object.
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        for (std::size_t k = 0; k < n_; ++k)
            if (made_[k].first == bits) return Py_NewRef(made_[k].second);
        PyObject* f = PyFloat_FromDouble(v);
        if (!f) tk::throw_current();
        // Only the first 16 distinct values are cached. After that a new value is still returned,
        // but it is made again each time it comes up. The cache keeps its own reference, and the
        // caller gets f.
        if (n_ < made_.size()) made_[n_++] = {bits, Py_NewRef(f)};
        return f;
    }
    // The items come from get, so a matrix (1, 0, 0, 1, 0, 0) makes two float objects, not six,
    // and may reuse floats already made for the box.
    template <std::size_t N>
    PyObject* tuple(const std::array<double, N>& values) {
        py::object t = tk::steal_checked(PyTuple_New(N));
        for (std::size_t k = 0; k < N; ++k) PyTuple_SET_ITEM(t.ptr(), k, get(values[k]));
        return t.release().ptr();
    }

private:
    std::array<std::pair<std::uint64_t, PyObject*>, 16> made_{};
    std::size_t n_ = 0;
};

// Fills the attribute dictionary of a new item object. The dictionary is
// made at its final size and put in the object's dictionary slot before the
// first store, so a failure leaves nothing the object does not own.
class DictFill {
public:
    // Casts to the toolkit's instance layout to reach the dictionary slot, so obj must really be
    // an instance of T; new_object makes it from the value's own class.
    template <class T>
    static DictFill of(py::handle obj, Py_ssize_t entries) {
        DictFill d;
        auto* inst = reinterpret_cast<tk::Instance<T>*>(obj.ptr());
#if PY_VERSION_HEX < 0x030D0000
        // Sizes the table for the given number of keys so the stores below do not resize it.
        d.dict_ = _PyDict_NewPresized(entries);
#else
        (void)entries;  // the presizing call left the public headers
        d.dict_ = PyDict_New();
#endif
        if (!d.dict_) tk::throw_current();
        // Py_XSETREF hands the new dictionary to the object and drops any dictionary it held
        // before. dict_ is then borrowed, so if a later store throws, the object frees what was
        // filled.
        Py_XSETREF(inst->dict, d.dict_);
        return d;
    }

    // Stores a new reference (null: the error of the call that made it).
    void put(PyObject* key, PyObject* value) {
        // A null value means the call that made it failed with a Python error set, which is raised
        // here. Otherwise the reference is consumed whether or not the store succeeds.
        if (!value) tk::throw_current();
        int r = PyDict_SetItem(dict_, key, value);
        Py_DECREF(value);
        if (r != 0) tk::throw_current();
    }
    // Releases the object's reference into the raw overload, which consumes it.
    void put(PyObject* key, py::object value) { put(key, value.release().ptr()); }

    // x0, y0, x1, y1, width, height, bbox; the box tuple shares the four
    // coordinate objects.
    void box(Floats& f, const ItemBox& b) {
        // For bbox (10, 20, 40, 70), the four coordinates are the tuple's own items. Width 30 and
        // height 50 come from f, so a width equal to a coordinate reuses that coordinate's object;
        // for example, bbox (0, 0, 10, 10) makes only two floats.
        const Keys& k = keys();
        // The tuple owns the four coordinates as they are made, so a failure
        // part way leaks none of them.
        py::object t = tk::steal_checked(PyTuple_New(4));
        for (int i = 0; i < 4; ++i) PyTuple_SET_ITEM(t.ptr(), i, f.get(b[i]));
        auto coordinate = [&t](int i) { return Py_NewRef(PyTuple_GET_ITEM(t.ptr(), i)); };
        put(k.x0, coordinate(0));
        put(k.y0, coordinate(1));
        put(k.x1, coordinate(2));
        put(k.y1, coordinate(3));
        put(k.width, f.get(b[2] - b[0]));
        put(k.height, f.get(b[3] - b[1]));
        put(k.bbox, std::move(t));
    }

private:
    PyObject* dict_ = nullptr;  // borrowed from the object
};

// Returns a new reference to True or False.
PyObject* flag(bool v) { return Py_NewRef(v ? Py_True : Py_False); }

// Each point becomes a tuple through f, so a coordinate repeated across points is a single object.
// owner holds the list until it is returned, so a failure frees the points made so far.
PyObject* points(Floats& f, const ItemPoint* pts, std::size_t n) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(n));
    if (!list) tk::throw_current();
    py::object owner = py::steal(list);
    for (std::size_t k = 0; k < n; ++k) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), f.tuple(pts[k]));
    return owner.release().ptr();
}

// Stores linewidth, stroke, fill and the two colours; evenodd is stored only when a pointer is
// given, which happens only for curves. The colours come from the look as new lists.
void put_style(DictFill& d, Floats& f, const PyPathStyle& s, const bool* evenodd) {
    const Keys& k = keys();
    d.put(k.linewidth, f.get(s.linewidth));
    d.put(k.stroke, flag(s.stroke));
    d.put(k.fill, flag(s.fill));
    if (evenodd) d.put(k.evenodd, flag(*evenodd));
    d.put(k.non_stroking_color, s.look->non_stroking_color_list());
    d.put(k.stroking_color, s.look->stroking_color_list());
}

// A new object of the value's class holding a copy of the value.
template <class T>
std::pair<py::object, const T*> new_object(const T& value) {
    // The returned pointer reads the copy held inside the object, so the dictionary is filled from
    // the object's own value. The pointer stays valid while obj lives.
    py::object obj = tk::make_instance(T(value));
    return {obj, &reinterpret_cast<tk::Instance<T>*>(obj.ptr())->value()};
}

struct ToObject {
    py::object operator()(const PyLTChar& value) const {
        auto [obj, v] = new_object(value);
        const Keys& k = keys();
        Floats f;
        // 17 entries: the 7 that box stores plus the 10 stored below.
        DictFill d = DictFill::of<PyLTChar>(obj, 17);
        d.box(f, v->bbox);
        d.put(k.adv, f.get(v->adv));
        d.put(k.size, f.get(v->size));
        // fontname, tag and text come from the page's cached str objects, and a null entry gives
        // None.
        d.put(k.fontname, to_py(v->text_of(v->fontname)));
        d.put(k.matrix, f.tuple(v->matrix));
        d.put(k.upright, flag(v->upright));
        d.put(k.mcid, to_py(v->mcid));
        d.put(k.tag, to_py(v->text_of(v->tag)));
        d.put(k.text, to_py(v->text_of(v->text)));
        d.put(k.non_stroking_color, to_py(v->colour_of(v->non_stroking_color)));
        d.put(k.stroking_color, to_py(v->colour_of(v->stroking_color)));
        return obj;
    }
    py::object operator()(const PyLTRect& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        // 12 entries: 7 from the box and 5 style keys.
        DictFill d = DictFill::of<PyLTRect>(obj, 12);
        d.box(f, v->bbox);
        put_style(d, f, v->style, nullptr);
        return obj;
    }
    py::object operator()(const PyLTLine& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        // 13 entries: the box, pts and five style keys; pts is always [p0, p1].
        DictFill d = DictFill::of<PyLTLine>(obj, 13);
        d.box(f, v->bbox);
        const std::array<ItemPoint, 2> pts{v->p0, v->p1};
        d.put(keys().pts, points(f, pts.data(), pts.size()));
        put_style(d, f, v->style, nullptr);
        return obj;
    }
    py::object operator()(const PyLTCurve& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        // 14 entries: the box, pts, five style keys and evenodd.
        DictFill d = DictFill::of<PyLTCurve>(obj, 14);
        d.box(f, v->bbox);
        d.put(keys().pts, points(f, v->pts.data(), v->pts.size()));
        put_style(d, f, v->style, &v->evenodd);
        return obj;
    }
    py::object operator()(const PyLTAnno& value) const {
        auto [obj, v] = new_object(value);
        // One entry, because an LTAnno has no box.
        DictFill d = DictFill::of<PyLTAnno>(obj, 1);
        d.put(keys().text, to_py(v->text));
        return obj;
    }
    template <class T>
        requires std::is_same_v<T, PyLTTextLineHorizontal> || std::is_same_v<T, PyLTTextLineVertical> ||
                 std::is_same_v<T, PyLTTextBoxHorizontal> || std::is_same_v<T, PyLTTextBoxVertical>
    py::object operator()(const T& value) const {
        auto [obj, v] = new_object(value);
        Floats f;
        // Text lines and boxes store only their 7 geometry entries; their children are reached by
        // iterating.
        DictFill d = DictFill::of<T>(obj, 7);
        d.box(f, v->bbox);
        return obj;
    }
    py::object operator()(const PyLTImage& value) const {
        auto [obj, v] = new_object(value);
        const Keys& k = keys();
        Floats f;
        // 12 entries: the box plus name, srcsize, imagemask, bits and colorspace.
        DictFill d = DictFill::of<PyLTImage>(obj, 12);
        d.box(f, v->bbox);
        d.put(k.name, to_py(v->name));
        d.put(k.srcsize, to_py(v->srcsize));
        d.put(k.imagemask, flag(v->imagemask));
        d.put(k.bits, to_py(v->bits));
        d.put(k.colorspace, to_py(v->colorspace));
        return obj;
    }
    py::object operator()(const PyLTFigure& value) const {
        auto [obj, v] = new_object(value);
        const Keys& k = keys();
        Floats f;
        // 9 entries: the box plus name and matrix.
        DictFill d = DictFill::of<PyLTFigure>(obj, 9);
        d.box(f, v->bbox);
        d.put(k.name, to_py(v->name));
        d.put(k.matrix, f.tuple(v->matrix));
        return obj;
    }
    // A nested page becomes a copy of its view. The copy shares the outer core page, and it shares
    // the converted list only if the stored view already had one.
    py::object operator()(const PyLTPage& value) const { return ltpage_object(PyLTPage(value)); }
    template <class T>
    py::object operator()(const Boxed<T>& b) const {
        // A boxed value is unwrapped and converted like the plain value.
        return (*this)(*b.value);
    }
};

}  // namespace

// Stage two makes one new Python object on each call, built from a copy of the item's value.
py::object ltitem_object(const PyLTItem& item) { return std::visit(ToObject{}, item.value); }

// ---------------------------------------------------------------- reading Python values

ItemColor parse_color(py::handle obj) {
    // Lenient by design. Null, None or a str gives no colour; a str is excluded because it is also
    // a sequence. Any other sequence is read as a list of numbers. If that fails, the error is
    // cleared and the object is tried as one float, so 0.5 gives [0.5]. Anything else gives no
    // colour instead of raising.
    if (!obj.ptr() || obj.is_none() || PyUnicode_Check(obj.ptr())) return std::nullopt;
    try {
        if (PySequence_Check(obj.ptr())) return tk::to_list(obj, tk::to_number);
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ending this thread at exit
    } catch (...) {
        PyErr_Clear();
    }
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::vector<double>{v};
}

// Only a 2-tuple (pattern, phase) is read; for example, ((3, 2), 0) gives ({3.0, 2.0}, 0.0). Any
// other shape, or an item that is not numeric, gives no dashing, and the error is cleared.
ItemDashing parse_dashing(py::handle obj) {
    if (!obj.ptr() || obj.is_none() || !PyTuple_Check(obj.ptr()) || PyTuple_GET_SIZE(obj.ptr()) != 2)
        return std::nullopt;
    py::handle pattern = PyTuple_GET_ITEM(obj.ptr(), 0);
    py::handle phase = PyTuple_GET_ITEM(obj.ptr(), 1);
    try {
        std::vector<double> dashes = tk::to_list(pattern, tk::to_number);
        return std::make_pair(std::move(dashes), tk::to_number(phase));
    } catch (const abi::__forced_unwind&) {
        throw;  // the interpreter ending this thread at exit
    } catch (...) {
        PyErr_Clear();
        return std::nullopt;
    }
}

namespace {

// A point is exactly two numbers.
ItemPoint read_point(py::handle obj) { return tk::to_number_tuple<2>(obj); }

// The converter for to_list that keeps each item as it is.
py::object as_object(py::handle h) { return py::borrow(h); }

// Accepts (cmd,), (cmd, [p, ...]), (cmd, p) and (cmd, p1, p2, ...). The command must be text, and
// its length is then checked in code points, so it has to be exactly one character.
PathSegment read_segment(py::handle obj) {
    std::vector<py::object> parts = tk::to_list(obj, as_object);
    if (parts.empty()) tk::throw_type_error("original_path segment must contain at least a command");
    std::string command = tk::to_text(parts[0]);
    Py_ssize_t chars = PyUnicode_GetLength(parts[0].ptr());
    if (chars < 0) tk::throw_current();
    if (chars == 0) tk::throw_type_error("original_path command cannot be empty");
    if (chars > 1) tk::throw_type_error("original_path command must be a single character");
    PathSegment seg;
    seg.command = static_cast<char32_t>(PyUnicode_ReadChar(parts[0].ptr(), 0));
    // A single item after the command is first tried as a list of points. If that fails, the error
    // is cleared and the item is read as one point. For example, ('m', (1, 2)) gives one point,
    // because 1 and 2 are not points themselves.
    if (parts.size() == 2) {
        // Either a list of points or one point.
        try {
            seg.points = tk::to_list(parts[1], read_point);
        } catch (const abi::__forced_unwind&) {
            throw;  // the interpreter ending this thread at exit
        } catch (...) {
            PyErr_Clear();
            seg.points = {read_point(parts[1])};
        }
    } else {
        // No item after the command gives no points, as for ('h',); two or more items are each
        // read as a point.
        for (std::size_t k = 1; k < parts.size(); ++k) seg.points.push_back(read_point(parts[k]));
    }
    return seg;
}

}  // namespace

// Null or None gives no path. Any other value must be a list of valid segments, and an error in
// any segment is raised, unlike the lenient colour and dashing readers.
OriginalPath parse_original_path(py::handle obj) {
    if (!obj.ptr() || obj.is_none()) return std::nullopt;
    return tk::to_list(obj, read_segment);
}

// ---------------------------------------------------------------- class members

namespace {

template <class M>
struct member_of;
// Recovers the class that owns a data-member pointer, so get_field needs only the member.
template <class C, class V>
struct member_of<V C::*> {
    using owner = C;
};

// A read-only attribute over a field of the binding value.
template <auto M>
py::object get_field(PyObject* self) {
    using T = typename member_of<decltype(M)>::owner;
    auto v = tk::shared<T>(self);
    return to_py((*v).*M);
}

// The same over a field of a path class's style.
template <class T, auto M>
py::object get_style(PyObject* self) {
    auto v = tk::shared<T>(self);
    return to_py(v->style.*M);
}

template <class T, std::size_t K>
py::object get_coord(PyObject* self) {
    // K indexes the bbox stored as (x0, y0, x1, y1).
    return to_py(tk::shared<T>(self)->bbox[K]);
}
template <class T>
py::object get_width(PyObject* self) {
    auto v = tk::shared<T>(self);
    // Computed on every read from x1 - x0; the height below is likewise y1 - y0.
    return to_py(v->bbox[2] - v->bbox[0]);
}
template <class T>
py::object get_height(PyObject* self) {
    auto v = tk::shared<T>(self);
    return to_py(v->bbox[3] - v->bbox[1]);
}

constexpr const char* kBboxDoc = "Get bounding box as (x0, y0, x1, y1)";

template <class T>
tk::ClassBuilder<T>& geometry(tk::ClassBuilder<T>& b, const char* bbox_doc = nullptr) {
    // Adds the seven read-only geometry attributes; only bbox receives bbox_doc, which may be
    // null.
    return b.template property<&get_field<&T::bbox>>("bbox", bbox_doc)
        .template property<&get_coord<T, 0>>("x0")
        .template property<&get_coord<T, 1>>("y0")
        .template property<&get_coord<T, 2>>("x1")
        .template property<&get_coord<T, 3>>("y1")
        .template property<&get_width<T>>("width")
        .template property<&get_height<T>>("height");
}

// Item classes cannot be subclassed and keep an instance dictionary, which stage two fills.
constexpr tk::ClassOptions kItemClass{.subclassable = false, .has_dict = true};

// ---------------------------------------------------------------- iteration

py::object iter_self(PyObject* self) { return py::borrow(self); }

// The index advances under exclusive access, so two threads on one iterator never receive the same
// item. The Python object is made only after that access ends.
py::object iter_next(PyObject* self) {
    const PyLTItem* item = nullptr;
    {
        auto it = tk::exclusive<PyLTPageIter>(self);
        // The iterator's list is shared and never changes, and the caller
        // keeps the iterator alive: the item is read in place.
        if (it->items && it->index < it->items->size()) item = &(*it->items)[it->index++];
    }
    if (!item) return py::object();  // null without an error: the end
    return ltitem_object(*item);
}

template <class T>
py::object container_iter(PyObject* self) {
    PyLTPageIter it;
    // Shares the container's list; a null list gives an iterator that ends at once.
    it.items = tk::shared<T>(self)->items;
    return tk::make_instance(std::move(it));
}

template <class T>
Py_ssize_t container_len(PyObject* self) {
    const SharedItems& items = tk::shared<T>(self)->items;
    // A container with a null list reports a length of zero.
    return static_cast<Py_ssize_t>(items ? items->size() : 0);
}

// ---------------------------------------------------------------- text

std::string line_text(const SharedItems& items) {
    // Joins glyph and anno texts in list order and then reorders the result for bidirectional
    // output. The text_of dereference relies on every converted glyph having a text id. A null
    // list gives an empty string without reordering.
    std::string text;
    if (!items) return text;
    for (const PyLTItem& item : *items) {
        if (const auto* c = std::get_if<PyLTChar>(&item.value))
            text += c->text_of(c->text)->value;
        else if (const auto* a = std::get_if<PyLTAnno>(&item.value))
            text += a->text;
    }
    return layout::bidi::reorder_text_for_output(text);
}

// Each line is reordered on its own before the lines are joined, so no bidirectional run crosses a
// line. Items that are not lines are skipped.
std::string box_text(const SharedItems& items) {
    std::string text;
    if (!items) return text;
    for (const PyLTItem& item : *items) {
        if (const auto* h = std::get_if<PyLTTextLineHorizontal>(&item.value))
            text += line_text(h->items);
        else if (const auto* v = std::get_if<PyLTTextLineVertical>(&item.value))
            text += line_text(v->items);
    }
    return text;
}

template <class T>
py::object line_get_text(PyObject* self, const tk::Args&) {
    return tk::make_str(line_text(tk::shared<T>(self)->items));
}
template <class T>
py::object box_get_text(PyObject* self, const tk::Args&) {
    return tk::make_str(box_text(tk::shared<T>(self)->items));
}

// ---------------------------------------------------------------- LTPage

py::object page_iter(PyObject* self) {
    // Iterating is what triggers stage one: the first iterator converts every item, and later
    // iterators share that same list.
    PyLTPageIter it;
    it.items = tk::shared<PyLTPage>(self)->materialize_items();
    return tk::make_instance(std::move(it));
}

// Never triggers a conversion; see len().
Py_ssize_t page_len(PyObject* self) { return static_cast<Py_ssize_t>(tk::shared<PyLTPage>(self)->len()); }

py::object page_repr(PyObject* self) {
    auto v = tk::shared<PyLTPage>(self);
    return tk::make_str("LTPage(pageid=" + std::to_string(v->pageid) + ", bbox=" + tk::format_debug_tuple(v->bbox) +
                        ")");
}

}  // namespace

PyTypeObject* PyLTPage::build_type() {
    // The geometry attributes are added first, then the page's own attributes.
    tk::ClassBuilder<PyLTPage> b("LTPage", "Layout page - result of processing a PDF page.", kItemClass);
    geometry(b, kBboxDoc);
    return b.property<&get_field<&PyLTPage::pageid>>("pageid", "Page identifier (1-based page number)")
        .property<&get_field<&PyLTPage::rotate>>("rotate", "Page rotation in degrees")
        .iter<&page_iter>()
        .len<&page_len>()
        .repr<&page_repr>()
        .build();
}

PyTypeObject* PyLTPageIter::build_type() {
    return tk::ClassBuilder<PyLTPageIter>("PyLTPageIter", "Iterator over LTPage items")
        .iter<&iter_self>()
        .next<&iter_next>()
        .build();
}

// ---------------------------------------------------------------- LTChar

namespace {

// Converted glyphs always have a text, so the result is a str.
py::object char_get_text(PyObject* self, const tk::Args&) {
    auto v = tk::shared<PyLTChar>(self);
    return to_py(v->text_of(v->text));
}

// A glyph's shared text or colour field.
template <PageValues::Id PyLTChar::*M>
py::object char_text(PyObject* self) {
    // M selects which text field of the glyph to read, such as fontname or tag.
    auto v = tk::shared<PyLTChar>(self);
    return to_py(v->text_of((*v).*M));
}
template <PageValues::Id PyLTChar::*M>
py::object char_colour(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    return to_py(v->colour_of((*v).*M));
}

// A present name becomes a PostScript literal through name_to_psliteral; an absent name gives
// None.
py::object psliteral_or_none(const PageValues::Text* name) {
    return name ? name_to_psliteral(name->value) : py::none();
}

py::object char_ncs(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    return psliteral_or_none(v->text_of(v->ncs_name));
}
py::object char_scs(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    return psliteral_or_none(v->text_of(v->scs_name));
}

// A colour's tuple is immutable, so the page's shared one is handed out.
py::object color_tuple_or_zero(const PageValues::Colour* color) {
    // An absent colour appears as the int 0 inside graphicstate rather than as None.
    if (!color) return tk::steal_checked(PyLong_FromLong(0));
    return PageValues::tuple(*color);
}

py::object char_graphicstate(PyObject* self) {
    // Copies the glyph value first. The copy shares the page's values, so the entry pointers read
    // below stay valid while v lives.
    PyLTChar v = *tk::shared<PyLTChar>(self);
    // types.SimpleNamespace is looked up on every call. ncs and scs are set only when present, so
    // reading an absent one from the namespace raises AttributeError instead of giving None.
    py::object types = tk::steal_checked(PyImport_ImportModule("types"));
    py::object cls = tk::steal_checked(PyObject_GetAttrString(types.ptr(), "SimpleNamespace"));
    py::object ns = tk::steal_checked(PyObject_CallNoArgs(cls.ptr()));
    auto set = [&](const char* name, py::object value) {
        if (PyObject_SetAttrString(ns.ptr(), name, value.ptr()) != 0) tk::throw_current();
    };
    set("scolor", color_tuple_or_zero(v.colour_of(v.stroking_color)));
    set("ncolor", color_tuple_or_zero(v.colour_of(v.non_stroking_color)));
    if (const auto* ncs = v.text_of(v.ncs_name)) set("ncs", name_to_psliteral(ncs->value));
    if (const auto* scs = v.text_of(v.scs_name)) set("scs", name_to_psliteral(scs->value));
    return ns;
}

py::object char_repr(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    // Dereferences text and fontname directly, which relies on converted glyphs always having
    // both.
    return tk::make_str("LTChar(" + tk::quoted(v->text_of(v->text)->value) +
                        ", fontname=" + tk::quoted(v->text_of(v->fontname)->value) + ")");
}

const tk::Method kCharGetText{{"get_text", {}, "LTChar"}, "Get the character text", &char_get_text};

}  // namespace

PyTypeObject* PyLTChar::build_type() {
    tk::ClassBuilder<PyLTChar> b("LTChar", "Layout character - a single character with position and font info.",
                                 kItemClass);
    geometry(b, kBboxDoc);
    return b.method<&kCharGetText>()
        .property<&char_text<&PyLTChar::fontname>>("fontname", "Font name")
        .property<&get_field<&PyLTChar::size>>("size", "Font size")
        .property<&get_field<&PyLTChar::upright>>("upright", "Whether the character is upright")
        .property<&get_field<&PyLTChar::adv>>("adv", "Character advance width")
        .property<&get_field<&PyLTChar::matrix>>("matrix", "Text rendering matrix (a, b, c, d, e, f)")
        .property<&get_field<&PyLTChar::mcid>>("mcid", "Marked Content ID (for tagged PDF accessibility)")
        .property<&char_text<&PyLTChar::tag>>("tag", "Marked Content tag (e.g., \"P\", \"Span\", \"H1\")")
        .property<&char_colour<&PyLTChar::non_stroking_color>>("non_stroking_color",
                                                               "Non-stroking (fill) color as tuple of floats")
        .property<&char_colour<&PyLTChar::stroking_color>>("stroking_color", "Stroking color as tuple of floats")
        .property<&char_ncs>("ncs")
        .property<&char_scs>("scs")
        .property<&char_graphicstate>("graphicstate")
        .repr<&char_repr>()
        .build();
}

// ---------------------------------------------------------------- LTAnno

namespace {

// Argument 0 is converted as text.
PyLTAnno make_anno(const tk::Args& a) { return PyLTAnno{a.convert(0, tk::to_text)}; }

py::object anno_get_text(PyObject* self, const tk::Args&) { return to_py(tk::shared<PyLTAnno>(self)->text); }

py::object anno_repr(PyObject* self) {
    return tk::make_str("LTAnno(" + tk::quoted(tk::shared<PyLTAnno>(self)->text) + ")");
}

const tk::Constructor<PyLTAnno> kAnnoNew{{"LTAnno", {{"text"}}}, &make_anno};
const tk::Method kAnnoGetText{{"get_text", {}, "LTAnno"}, "", &anno_get_text};

}  // namespace

PyTypeObject* PyLTAnno::build_type() {
    return tk::ClassBuilder<PyLTAnno>("LTAnno", "Python wrapper for LTAnno (virtual annotation like spaces/newlines)",
                                      kItemClass)
        .constructor<&kAnnoNew>()
        .property<&get_field<&PyLTAnno::text>>("text", "The text content (space, newline, etc.)")
        .method<&kAnnoGetText>()
        .repr<&anno_repr>()
        .build();
}

// ---------------------------------------------------------------- lines and boxes

namespace {

const tk::Method kLineHGetText{{"get_text", {}, "LTTextLineHorizontal"}, "", &line_get_text<PyLTTextLineHorizontal>};
const tk::Method kLineVGetText{{"get_text", {}, "LTTextLineVertical"}, "", &line_get_text<PyLTTextLineVertical>};
const tk::Method kBoxHGetText{{"get_text", {}, "LTTextBoxHorizontal"}, "", &box_get_text<PyLTTextBoxHorizontal>};
const tk::Method kBoxVGetText{{"get_text", {}, "LTTextBoxVertical"}, "", &box_get_text<PyLTTextBoxVertical>};

// The shared shape of the four text containers: geometry without a bbox docstring, get_text, and
// iteration and len over the item list.
template <class T, const tk::Method* GetText>
PyTypeObject* text_container_type(const char* name, const char* doc) {
    tk::ClassBuilder<T> b(name, doc, kItemClass);
    geometry(b);
    return b.template method<GetText>().template iter<&container_iter<T>>().template len<&container_len<T>>().build();
}

}  // namespace

PyTypeObject* PyLTTextLineHorizontal::build_type() {
    return text_container_type<PyLTTextLineHorizontal, &kLineHGetText>("LTTextLineHorizontal",
                                                                       "Layout text line - horizontal.");
}
PyTypeObject* PyLTTextLineVertical::build_type() {
    return text_container_type<PyLTTextLineVertical, &kLineVGetText>("LTTextLineVertical",
                                                                     "Layout text line - vertical.");
}
PyTypeObject* PyLTTextBoxHorizontal::build_type() {
    return text_container_type<PyLTTextBoxHorizontal, &kBoxHGetText>("LTTextBoxHorizontal",
                                                                     "Layout text box - horizontal.");
}
PyTypeObject* PyLTTextBoxVertical::build_type() {
    return text_container_type<PyLTTextBoxVertical, &kBoxVGetText>("LTTextBoxVertical", "Layout text box - vertical.");
}

// ---------------------------------------------------------------- LTImage, LTFigure

PyTypeObject* PyLTImage::build_type() {
    tk::ClassBuilder<PyLTImage> b("LTImage", "Layout image.", kItemClass);
    geometry(b);
    // All five attributes are read-only, and each comes straight from the stored value on every
    // read.
    return b.property<&get_field<&PyLTImage::name>>("name")
        .property<&get_field<&PyLTImage::srcsize>>("srcsize")
        .property<&get_field<&PyLTImage::imagemask>>("imagemask")
        .property<&get_field<&PyLTImage::bits>>("bits")
        .property<&get_field<&PyLTImage::colorspace>>("colorspace")
        .build();
}

PyTypeObject* PyLTFigure::build_type() {
    tk::ClassBuilder<PyLTFigure> b("LTFigure", "Layout figure (Form XObject).", kItemClass);
    geometry(b);
    // Iterates and measures the figure's children, which stage one converted together with the
    // page.
    return b.property<&get_field<&PyLTFigure::name>>("name")
        .property<&get_field<&PyLTFigure::matrix>>("matrix")
        .iter<&container_iter<PyLTFigure>>()
        .len<&container_len<PyLTFigure>>()
        .build();
}

// ---------------------------------------------------------------- path classes

namespace {

// What the three path constructors read.
struct PathArgs {
    // The points and the fill rule, which only some of the constructors use.
    std::vector<ItemPoint> pts;
    bool evenodd = false;
};

// Reads the arguments by their index in kPathParams. stroking_color is argument 5 and
// non_stroking_color is argument 6, so PathLook receives them swapped into its own order,
// non-stroking first. Colours and dashing are parsed leniently, so a bad value becomes None.
// Constructed paths have no mcid and no tag.
PathArgs read_path_args(const tk::Args& a, PyPathStyle& style) {
    PathArgs p;
    style.linewidth = a.convert(0, tk::to_number);
    p.pts = a.convert(1, [](py::handle h) { return tk::to_list(h, read_point); });
    style.stroke = a.convert_or(2, tk::to_flag, false);
    style.fill = a.convert_or(3, tk::to_flag, false);
    p.evenodd = a.convert_or(4, tk::to_flag, false);
    ItemColor stroking = parse_color(a.get(5));
    ItemColor non_stroking = parse_color(a.get(6));
    style.look = std::make_shared<const PathLook>(std::move(non_stroking), std::move(stroking),
                                                  parse_dashing(a.get(7)), std::nullopt, std::nullopt);
    return p;
}

// The bounds of the points; a NaN coordinate never replaces a value.
ItemBox bounds_of(const std::vector<ItemPoint>& pts) {
    // An empty list gives an all-zero box; for example, (3, 1) and (0, 5) give (0, 1, 3, 5).
    if (pts.empty()) return {0.0, 0.0, 0.0, 0.0};
    ItemBox b{pts[0][0], pts[0][1], pts[0][0], pts[0][1]};
    for (std::size_t k = 1; k < pts.size(); ++k) {
        const auto [x, y] = pts[k];
        if (x < b[0]) b[0] = x;
        if (x > b[2]) b[2] = x;
        if (y < b[1]) b[1] = y;
        if (y > b[3]) b[3] = y;
    }
    return b;
}

// Keeps the points and the fill rule, and takes its box from the points.
PyLTCurve make_curve(const tk::Args& a) {
    PyLTCurve v;
    PathArgs p = read_path_args(a, v.style);
    v.bbox = bounds_of(p.pts);
    v.pts = std::move(p.pts);
    v.evenodd = p.evenodd;
    return v;
}

// Takes its box from the points and then discards them; a rectangle stores no points and no fill
// rule.
PyLTRect make_rect(const tk::Args& a) {
    PyLTRect v;
    PathArgs p = read_path_args(a, v.style);
    v.bbox = bounds_of(p.pts);
    return v;
}

// With a single point, both ends sit at it. With no points, both keep their defaults. Points after
// the second are dropped, and the box covers only the two ends.
PyLTLine make_line(const tk::Args& a) {
    PyLTLine v;
    PathArgs p = read_path_args(a, v.style);
    if (!p.pts.empty()) v.p0 = v.p1 = p.pts[0];
    if (p.pts.size() > 1) v.p1 = p.pts[1];
    v.bbox = bounds_of({v.p0, v.p1});
    return v;
}

// dashing_style assigned from Python: a (pattern, phase) tuple or None; any
// other value is refused and the old pattern kept.
ItemDashing dashing_from_setter(py::handle value) {
    // Unlike the constructor's lenient reader, a malformed value raises here, and the error is
    // reported against dashing_style.
    if (value.is_none()) return std::nullopt;
    try {
        py::handle t = value;
        if (!PyTuple_Check(t.ptr())) tk::throw_cannot_convert(t, "PyTuple");
        Py_ssize_t n = PyTuple_GET_SIZE(t.ptr());
        if (n != 2)
            tk::throw_type_error("expected tuple of length 2, but got tuple of length " + std::to_string(n));
        std::vector<double> dashes = tk::to_list(PyTuple_GET_ITEM(t.ptr(), 0), tk::to_number);
        return std::make_pair(std::move(dashes), tk::to_number(PyTuple_GET_ITEM(t.ptr(), 1)));
    } catch (...) {
        tk::rethrow_as_argument_error("dashing_style");
    }
}

template <class T>
py::object get_dashing(PyObject* self) {
    return tk::shared<T>(self)->style.look->dashing_tuple();
}
// The look may be shared with other paths of the page: this path gets a new
// one.
template <class T>
void set_dashing(PyObject* self, py::handle value) {
    // Parsed before exclusive access is taken, so a bad value raises without touching the object.
    ItemDashing d = dashing_from_setter(value);
    auto v = tk::exclusive<T>(self);
    v->style.look = v->style.look->with_dashing(std::move(d));
}

// The segments a page recorded, as the setter would have stored them.
py::object recorded_path_to_py(const layout::PathPoints& points) {
    // Each command byte passes through unsigned char, so bytes above 127 become code points 128 to
    // 255 rather than negative numbers.
    std::optional<std::vector<layout::PathSegment>> original = points.original();
    if (!original) return py::none();
    std::vector<PathSegment> path;
    path.reserve(original->size());
    for (layout::PathSegment& seg : *original)
        path.push_back(PathSegment{static_cast<char32_t>(static_cast<unsigned char>(seg.first)), std::move(seg.second)});
    return original_path_to_py(&path);
}

template <class T>
py::object get_original_path(PyObject* self) {
    auto v = tk::shared<T>(self);
    // The variant holds either a list set from Python, which is null after None was set, or the
    // core page's recorded points.
    const ItemOriginalPath& path = v->style.original_path;
    if (const auto* set = std::get_if<std::shared_ptr<const std::vector<PathSegment>>>(&path))
        return original_path_to_py(set->get());
    return recorded_path_to_py(std::get<layout::PathPoints>(path));
}
template <class T>
void set_original_path(PyObject* self, py::handle value) {
    // None stores a null list, so a later read gives None instead of falling back to the recorded
    // points.
    OriginalPath path = parse_original_path(value);
    std::shared_ptr<const std::vector<PathSegment>> shared;
    if (path) shared = std::make_shared<const std::vector<PathSegment>>(std::move(*path));
    tk::exclusive<T>(self)->style.original_path = std::move(shared);
}

// The attributes all three path classes share, after their own.
template <class T>
py::object get_non_stroking_color(PyObject* self) {
    // A new list on each read, so changing it leaves the path unchanged.
    return tk::shared<T>(self)->style.look->non_stroking_color_list();
}
template <class T>
py::object get_stroking_color(PyObject* self) {
    return tk::shared<T>(self)->style.look->stroking_color_list();
}
template <class T>
py::object get_mcid(PyObject* self) {
    // The look gives no mcid to constructed paths, so mcid and tag read as None for them.
    return to_py(tk::shared<T>(self)->style.look->mcid());
}
template <class T>
py::object get_tag(PyObject* self) {
    return tk::shared<T>(self)->style.look->tag_str();
}

template <class T>
tk::ClassBuilder<T>& path_style(tk::ClassBuilder<T>& b) {
    // Only dashing_style and original_path have setters; every other style attribute is read-only.
    return b.template property<&get_style<T, &PyPathStyle::linewidth>>("linewidth", "Line width")
        .template property<&get_style<T, &PyPathStyle::stroke>>("stroke", "Whether the path is stroked")
        .template property<&get_style<T, &PyPathStyle::fill>>("fill", "Whether the path is filled")
        .template property<&get_non_stroking_color<T>>("non_stroking_color", "Non-stroking (fill) color")
        .template property<&get_stroking_color<T>>("stroking_color", "Stroking color")
        .template property<&get_dashing<T>, &set_dashing<T>>("dashing_style", "Dashing style: (pattern, phase)")
        .template property<&get_original_path<T>, &set_original_path<T>>("original_path")
        .template property<&get_mcid<T>>("mcid", "Marked Content ID")
        .template property<&get_tag<T>>("tag", "Marked Content tag");
}

// The order here is the argument index that read_path_args reads from; reordering an entry changes
// which value each index reads.
const std::vector<tk::Param> kPathParams{{"linewidth"},
                                         {"pts"},
                                         {"stroke", "False"},
                                         {"fill", "False"},
                                         {"evenodd", "False"},
                                         {"stroking_color", "None"},
                                         {"non_stroking_color", "None"},
                                         {"dashing", "None"}};

const tk::Constructor<PyLTCurve> kCurveNew{{"LTCurve", kPathParams}, &make_curve};
const tk::Constructor<PyLTRect> kRectNew{{"LTRect", kPathParams}, &make_rect};
const tk::Constructor<PyLTLine> kLineNew{{"LTLine", kPathParams}, &make_line};

// Always two points, built from p0 and p1.
py::object line_pts(PyObject* self) {
    auto v = tk::shared<PyLTLine>(self);
    return to_py(std::vector<ItemPoint>{v->p0, v->p1});
}

py::object curve_repr(PyObject* self) {
    return tk::make_str("LTCurve(pts=" + std::to_string(tk::shared<PyLTCurve>(self)->pts.size()) + ")");
}

py::object rect_repr(PyObject* self) {
    auto v = tk::shared<PyLTRect>(self);
    return tk::make_str("LTRect(bbox=" + tk::format_debug_tuple(v->bbox) +
                        ", linewidth=" + tk::format_plain(v->style.linewidth) + ")");
}

py::object line_repr(PyObject* self) {
    auto v = tk::shared<PyLTLine>(self);
    return tk::make_str("LTLine(p0=" + tk::format_debug_tuple(v->p0) + ", p1=" + tk::format_debug_tuple(v->p1) + ")");
}

}  // namespace

PyTypeObject* PyLTCurve::build_type() {
    tk::ClassBuilder<PyLTCurve> b("LTCurve", "Python wrapper for LTCurve", kItemClass);
    b.constructor<&kCurveNew>();
    geometry(b, kBboxDoc);
    // pts is added after the geometry attributes and before the shared style attributes.
    b.property<&get_field<&PyLTCurve::pts>>("pts", "Control points");
    path_style(b);
    return b.property<&get_field<&PyLTCurve::evenodd>>("evenodd", "Even-odd fill rule").repr<&curve_repr>().build();
}

PyTypeObject* PyLTRect::build_type() {
    tk::ClassBuilder<PyLTRect> b("LTRect", "Layout rectangle - a rectangle in the PDF.", kItemClass);
    b.constructor<&kRectNew>();
    geometry(b, kBboxDoc);
    path_style(b);
    return b.repr<&rect_repr>().build();
}

PyTypeObject* PyLTLine::build_type() {
    tk::ClassBuilder<PyLTLine> b("LTLine", "Layout line - a straight line in the PDF.", kItemClass);
    b.constructor<&kLineNew>();
    geometry(b, kBboxDoc);
    // pts is computed from p0 and p1 on every read.
    b.property<&line_pts>("pts", "Get points as list for gridwright compatibility")
        .property<&get_field<&PyLTLine::p0>>("p0", "Start point")
        .property<&get_field<&PyLTLine::p1>>("p1", "End point");
    path_style(b);
    return b.repr<&line_repr>().build();
}

// ---------------------------------------------------------------- registration

void add_layout_item_classes(tk::Module& m) {
    m.add_type(tk::type_object<PyLTPage>());
    m.add_type(tk::type_object<PyLTChar>());
    m.add_type(tk::type_object<PyLTTextLineHorizontal>());
    m.add_type(tk::type_object<PyLTTextLineVertical>());
    m.add_type(tk::type_object<PyLTTextBoxHorizontal>());
    m.add_type(tk::type_object<PyLTTextBoxVertical>());
    m.add_type(tk::type_object<PyLTImage>());
    m.add_type(tk::type_object<PyLTFigure>());
    m.add_type(tk::type_object<PyLTRect>());
    m.add_type(tk::type_object<PyLTLine>());
    m.add_type(tk::type_object<PyLTCurve>());
    m.add_type(tk::type_object<PyLTAnno>());
}

}  // namespace tessera::py
