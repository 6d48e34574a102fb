// The font classes for Python (PDFFont over a table of widths, PDFCIDFont
// over a font dictionary) and W-array widths.
#include <algorithm>

#include "font.hpp"
#include "object_conversion.hpp"
#include "py_values.hpp"
#include "tessera/font/font.hpp"
#include "toolkit/args.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py {

namespace {

// ---------------------------------------------------------------- PDFFont

struct PyPDFFont {
    font::MockPdfFont inner;
    static PyTypeObject* build_type();
};

// A widths key: an int in 0..2^32-1 or its decimal text ("+" allowed).
std::optional<std::uint32_t> width_key(py::handle key) {
    if (PyLong_Check(key.ptr())) {
        try {
            // Negative ints, and ints of 2^32 or more, fail the conversion. Their error is dropped
            // and the key is treated as unusable. A bool passes PyLong_Check, so True reads as 1.
            return tk::to_integer<std::uint32_t>(key);
        } catch (...) {
            tk::discard_caught_error();
            return std::nullopt;
        }
    }
    // Keys of any other type, a float such as 1.0 included, are not widths keys.
    if (!PyUnicode_Check(key.ptr())) return std::nullopt;
    std::string text;
    try {
        text = tk::to_text(key);
    } catch (...) {
        tk::discard_caught_error();
        return std::nullopt;
    }
    // One leading '+' is skipped. The empty string and a bare "+" both end at the check below.
    std::size_t i = !text.empty() && text[0] == '+' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        v = v * 10 + static_cast<unsigned>(text[i] - '0');
        // The bound is checked after every digit, so `v` never exceeds 10 × (2^32 − 1) + 9 and the
        // uint64 cannot overflow. "4294967295" is accepted, and "4294967296" gives none.
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

PyPDFFont make_font(const tk::Args& a) {
    py::handle widths = a.get(1);
    // PyDict_Check also accepts dict subclasses. Any other mapping raises TypeError.
    if (!PyDict_Check(widths.ptr())) tk::throw_type_error("widths must be a dict");
    // Omitted, the default width is 0.0.
    double default_width = a.convert_or(2, tk::to_number, 0.0);
    font::WidthMap map;
    // A snapshot of the items: a value's own conversion code may change the dict.
    py::object items = tk::steal_checked(PyDict_Items(widths.ptr()));
    // The size is read from the snapshot, so a value's conversion code that changes the original
    // dict cannot change how many items are visited.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        // Held: the list can be reached (gc.get_objects) by the values' code.
        py::object pair = py::borrow(PyList_GET_ITEM(items.ptr(), i));
        auto cid = width_key(PyTuple_GET_ITEM(pair.ptr(), 0));
        // Entries whose key is not a usable widths key are skipped silently.
        if (!cid) continue;
        PyObject* value = PyTuple_GET_ITEM(pair.ptr(), 1);
        if (value == Py_None) {
            // None is stored as an entry with no width. This differs from a code missing from the
            // map.
            map[*cid] = std::nullopt;
            continue;
        }
        // PyFloat_AsDouble returns −1.0 on failure, so an error must be checked for before an
        // actual width of −1.0 can be told apart. Values that cannot be converted are skipped.
        double w = PyFloat_AsDouble(value);
        if (w == -1.0 && PyErr_Occurred()) {
            tk::discard_current_error();
            continue;
        }
        // Keys such as 5 and "5" land on the same code. The one later in the dict's order
        // overwrites the earlier.
        map[*cid] = w;
    }
    // The descriptor argument (index 0) is not read. The font is built over an empty dictionary.
    return PyPDFFont{font::MockPdfFont(model::Dict(), std::move(map), default_width)};
}

py::object font_to_unichr(PyObject* self, const tk::Args& a) {
    std::uint32_t cid = a.convert(0, tk::to_count);
    auto text = tk::shared<PyPDFFont>(self)->inner.to_unichr(cid);
    return tk::make_str(*text);
}

py::object font_char_width(PyObject* self, const tk::Args& a) {
    std::uint32_t cid = a.convert(0, tk::to_count);
    return py_float(tk::shared<PyPDFFont>(self)->inner.char_width(cid));
}

const tk::Constructor<PyPDFFont> kFontNew{{"PDFFont", {{"descriptor"}, {"widths"}, {"default_width", "0.0"}}},
                                          &make_font};
const tk::Method kFontToUnichr{
    {"to_unichr", {{"cid"}}, "PDFFont"}, "The text of a character code: its decimal digits.", &font_to_unichr};
const tk::Method kFontCharWidth{{"char_width", {{"cid"}}, "PDFFont"},
                                "The width of a character code in text space (the table's width / 1000).",
                                &font_char_width};

// ---------------------------------------------------------------- PDFCIDFont

struct PyPDFCIDFont {
    font::PDFCIDFont inner;
    static PyTypeObject* build_type();
};

PyPDFCIDFont make_cidfont(const tk::Args& a) {
    // The strict flag is converted only when it is given. Its value is not used further.
    if (a.given(2)) a.convert(2, tk::to_flag);
    py::handle font_dict = a.get(1);
    if (!PyDict_Check(font_dict.ptr())) tk::throw_type_error("spec must be a dict");
    // One budget covers every value reached through the dictionary, however deeply nested.
    ConversionBudget budget;  // one for all the values
    return PyPDFCIDFont{font::PDFCIDFont(py_to_pdf_dict(font_dict, budget))};
}

// Each access builds a new Python code-map object from the font's map, so two reads do not give
// the same object.
py::object cidfont_cmap(PyObject* self) { return dyn_cmap_to_py(tk::shared<PyPDFCIDFont>(self)->inner.cmap()); }

// The spec argument is not read. The result is the same as that of the `cmap` property.
py::object cidfont_get_cmap_from_spec(PyObject* self, const tk::Args& a) {
    if (a.given(1)) a.convert(1, tk::to_flag);
    return cidfont_cmap(self);
}

py::object cidfont_to_unichr(PyObject* self, const tk::Args& a) {
    std::uint32_t cid = a.convert(0, tk::to_count);
    auto text = tk::shared<PyPDFCIDFont>(self)->inner.to_unichr(cid);
    // Unlike PDFFont.to_unichr, a code with no text gives None.
    return text ? tk::make_str(*text) : py::none();
}

py::object cidfont_char_width(PyObject* self, const tk::Args& a) {
    std::uint32_t cid = a.convert(0, tk::to_count);
    return py_float(tk::shared<PyPDFCIDFont>(self)->inner.char_width(cid));
}

const tk::Constructor<PyPDFCIDFont> kCidFontNew{{"PDFCIDFont", {{"rsrcmgr"}, {"spec"}, {"strict", "False"}}},
                                                &make_cidfont};
const tk::Method kCidGetCMap{{"get_cmap_from_spec", {{"spec"}, {"strict", "False"}}, "PDFCIDFont"},
                             "The font's code map.",
                             &cidfont_get_cmap_from_spec};
const tk::Method kCidToUnichr{
    {"to_unichr", {{"cid"}}, "PDFCIDFont"}, "The text of a CID, or None.", &cidfont_to_unichr};
const tk::Method kCidCharWidth{
    {"char_width", {{"cid"}}, "PDFCIDFont"}, "The width of a CID in text space units.", &cidfont_char_width};

// ---------------------------------------------------------------- get_widths

py::object get_widths(const tk::Args& a) {
    py::handle seq = a.get(0);
    // A non-sequence is refused with TypeError. A sequence of length zero gives an empty dict.
    if (!tk::is_sequence(seq)) tk::throw_type_error("get_widths expects a sequence");
    Py_ssize_t n = PySequence_Size(seq.ptr());
    if (n < 0) tk::throw_current();
    std::vector<model::PDFObject> items;
    // A length is only a claim; every item takes from the one budget.
    items.reserve(std::min<std::size_t>(static_cast<std::size_t>(n), tessera::limits::kMaxConvertedValues));
    ConversionBudget budget;
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object item = tk::steal_checked(PySequence_GetItem(seq.ptr(), i));
        // The widths read only numbers and lists of numbers: deeper values
        // are checked, not built.
        items.push_back(py_to_pdf_object_resolving_refs(item, budget, BuildShape{2, SIZE_MAX}));
    }
    // The widths are computed over the whole converted list at once, after every item has been
    // built.
    font::CidWidths widths = font::get_widths(items);
    // Ascending CIDs, so equal inputs give equal dicts in the same order.
    std::vector<std::pair<std::uint32_t, double>> sorted(widths.begin(), widths.end());
    std::sort(sorted.begin(), sorted.end());
    py::object dict = tk::steal_checked(PyDict_New());
    for (const auto& [cid, w] : sorted) {
        // PyDict_SetItem does not take over references, so both the key and the temporary float
        // stay owned by their py::object holders.
        py::object key = tk::steal_checked(PyLong_FromUnsignedLong(cid));
        if (PyDict_SetItem(dict.ptr(), key.ptr(), py_float(w).ptr()) != 0) tk::throw_current();
    }
    return dict;
}

const tk::Function kGetWidths{{"get_widths", {{"seq"}}}, "CID widths from a W array.", &get_widths};

}  // namespace

// The constructor takes (descriptor, widths, default_width), and the two methods read the width
// table built by make_font.
PyTypeObject* PyPDFFont::build_type() {
    return tk::ClassBuilder<PyPDFFont>("PDFFont", "A font defined by a table of widths.")
        .constructor<&kFontNew>()
        .method<&kFontToUnichr>()
        .method<&kFontCharWidth>()
        .build();
}

// `cmap` is exposed both as a property and through get_cmap_from_spec, and both go through
// cidfont_cmap.
PyTypeObject* PyPDFCIDFont::build_type() {
    return tk::ClassBuilder<PyPDFCIDFont>("PDFCIDFont", "A simple or composite font built from its dictionary.")
        .constructor<&kCidFontNew>()
        .method<&kCidGetCMap>()
        .method<&kCidToUnichr>()
        .method<&kCidCharWidth>()
        .property<&cidfont_cmap>("cmap")
        .build();
}

// PDFFont is added before PDFCIDFont, and that order is kept in the module.
void add_font_classes(tk::Module& m) {
    m.add_type(tk::type_object<PyPDFFont>());
    m.add_type(tk::type_object<PyPDFCIDFont>());
}

void add_font_functions(tk::Module& m) { m.add_function<&kGetWidths>(); }

}  // namespace tessera::py
