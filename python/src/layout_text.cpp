// The text item classes: LTChar, LTAnno, and the text lines and boxes with
// their get_text.
#include "layout_item_members.hpp"
#include "object_conversion.hpp"
#include "tessera/layout/bidi.hpp"
#include "toolkit/format.hpp"

namespace tessera::py {

using namespace item_members;

namespace {

// ---------------------------------------------------------------- text

std::string line_text(const SharedItems& items) {
    // Joins the text of LTChar and LTAnno items in stored order and skips any other item kind. The
    // whole line is then reordered for display at once, so a right-to-left run spanning several
    // glyphs is reordered as a unit. A missing list gives an empty string with no reordering.
    std::string text;
    if (!items) return text;
    for (const PyLTItem& item : *items) {
        if (const auto* c = std::get_if<PyLTChar>(&item.value)) text += c->text_of(c->text)->value;
        else if (const auto* a = std::get_if<PyLTAnno>(&item.value)) text += a->text;
    }
    return layout::bidi::reorder_text_for_output(text);
}

// Only horizontal and vertical line items contribute, and each line is reordered on its own. No
// separator is added between lines beyond whatever LTAnno items the lines hold.
std::string box_text(const SharedItems& items) {
    std::string text;
    if (!items) return text;
    for (const PyLTItem& item : *items) {
        if (const auto* h = std::get_if<PyLTTextLineHorizontal>(&item.value)) text += line_text(h->items);
        else if (const auto* v = std::get_if<PyLTTextLineVertical>(&item.value)) text += line_text(v->items);
    }
    return text;
}

template <class T>
py::object line_get_text(PyObject* self, const tk::Args&) {
    // The call's arguments are ignored; get_text takes none.
    return tk::make_str(line_text(tk::shared<T>(self)->items));
}
template <class T>
py::object box_get_text(PyObject* self, const tk::Args&) {
    return tk::make_str(box_text(tk::shared<T>(self)->items));
}

}  // namespace

// ---------------------------------------------------------------- LTChar

namespace {

py::object char_get_text(PyObject* self, const tk::Args&) {
    auto v = tk::shared<PyLTChar>(self);
    return to_py(v->text_of(v->text));
}

// A glyph's shared text or colour field.
template <PageValues::Id PyLTChar::* M>
py::object char_text(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    return to_py(v->text_of((*v).*M));
}
template <PageValues::Id PyLTChar::* M>
py::object char_colour(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    return to_py(v->colour_of((*v).*M));
}

py::object psliteral_or_none(const PageValues::Text* name) {
    // A missing colour-space name gives None here, while graphicstate leaves the attribute out
    // entirely.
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
    // A missing colour gives the integer 0, not None or an empty tuple.
    if (!color) return tk::steal_checked(PyLong_FromLong(0));
    return PageValues::tuple(*color);
}

py::object char_graphicstate(PyObject* self) {
    // The glyph is copied out, so shared access ends with this statement, before any Python import
    // or call below runs.
    PyLTChar v = *tk::shared<PyLTChar>(self);
    // A new SimpleNamespace is built on each access, so changing it does not affect the glyph or
    // later reads.
    py::object types = tk::steal_checked(PyImport_ImportModule("types"));
    py::object cls = tk::steal_checked(PyObject_GetAttrString(types.ptr(), "SimpleNamespace"));
    py::object ns = tk::steal_checked(PyObject_CallNoArgs(cls.ptr()));
    auto set = [&](const char* name, py::object value) {
        if (PyObject_SetAttrString(ns.ptr(), name, value.ptr()) != 0) tk::throw_current();
    };
    set("scolor", color_tuple_or_zero(v.colour_of(v.stroking_color)));
    set("ncolor", color_tuple_or_zero(v.colour_of(v.non_stroking_color)));
    // ncs and scs are set only when present, so hasattr distinguishes a missing colour space,
    // while scolor and ncolor are always set.
    if (const auto* ncs = v.text_of(v.ncs_name)) set("ncs", name_to_psliteral(ncs->value));
    if (const auto* scs = v.text_of(v.scs_name)) set("scs", name_to_psliteral(scs->value));
    return ns;
}

py::object char_repr(PyObject* self) {
    auto v = tk::shared<PyLTChar>(self);
    return tk::make_str("LTChar(" + tk::quoted(v->text_of(v->text)->value) +
                        ", fontname=" + tk::quoted(v->text_of(v->fontname)->value) + ")");
}

// get_text is declared with no parameters.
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

// The single required argument is converted to text; a value that cannot be converted raises from
// the constructor.
PyLTAnno make_anno(const tk::Args& a) { return PyLTAnno{a.convert(0, tk::to_text)}; }

py::object anno_get_text(PyObject* self, const tk::Args&) { return to_py(tk::shared<PyLTAnno>(self)->text); }

py::object anno_repr(PyObject* self) {
    return tk::make_str("LTAnno(" + tk::quoted(tk::shared<PyLTAnno>(self)->text) + ")");
}

const tk::Constructor<PyLTAnno> kAnnoNew{{"LTAnno", {{"text"}}}, &make_anno};
const tk::Method kAnnoGetText{{"get_text", {}, "LTAnno"}, "The text.", &anno_get_text};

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

constexpr const char* kLineGetTextDoc = "The text of the line's characters and LTAnno items, in display order.";
constexpr const char* kBoxGetTextDoc = "The text of the box's lines, one after another.";

const tk::Method kLineHGetText{
    {"get_text", {}, "LTTextLineHorizontal"}, kLineGetTextDoc, &line_get_text<PyLTTextLineHorizontal>};
const tk::Method kLineVGetText{
    {"get_text", {}, "LTTextLineVertical"}, kLineGetTextDoc, &line_get_text<PyLTTextLineVertical>};
const tk::Method kBoxHGetText{
    {"get_text", {}, "LTTextBoxHorizontal"}, kBoxGetTextDoc, &box_get_text<PyLTTextBoxHorizontal>};
const tk::Method kBoxVGetText{
    {"get_text", {}, "LTTextBoxVertical"}, kBoxGetTextDoc, &box_get_text<PyLTTextBoxVertical>};

// The four text containers differ only in their item type and their get_text method, both supplied
// as template arguments. Iteration and len use the generic container helpers.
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

}  // namespace tessera::py
