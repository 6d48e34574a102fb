// The font family: code maps, Unicode maps and encodings, the font classes,
// and the font tables (glyph names, the Latin table, standard-14 metrics).
#include "font.hpp"
#include "families.hpp"
#include "object_conversion.hpp"
#include "py_values.hpp"
#include "tessera/font/encodings.hpp"
#include "tessera/font/glyph_list.hpp"
#include "tessera/font/metrics.hpp"
#include "toolkit/args.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py {

namespace {

py::object encoding_to_py(const font::EncodingMap& map) {
    // Codes in ascending order, so equal maps print alike.
    std::vector<std::pair<std::uint8_t, const std::string*>> items;
    // Pointers into the map avoid copying the text. The map is held by const reference for the
    // whole call, so the pointers stay valid until the dict is built.
    for (const auto& [code, text] : map) items.emplace_back(code, &text);
    // Pairs compare by code first. For example, codes 65, 32 and 200 come out as 32, 65, 200.
    std::sort(items.begin(), items.end());
    py::object dict = tk::steal_checked(PyDict_New());
    for (const auto& [code, text] : items) set_item(dict, py_int(code), tk::make_str(*text));
    return dict;
}

// ---------------------------------------------------------------- EncodingDB

struct PyEncodingDB {
    static PyTypeObject* build_type();
};

py::object encoding_get(PyObject*, const tk::Args& a) {
    std::string name = a.convert(0, tk::to_text);
    std::vector<font::DiffEntry> diffs;
    py::handle diff = a.get(1);
    // Only a sequence is read. Any other non-None value is ignored, and the base encoding is
    // returned without differences.
    if (!diff.is_none() && tk::is_sequence(diff)) {
        Py_ssize_t n = PySequence_Size(diff.ptr());
        if (n < 0) tk::throw_current();
        // The length is only a claim, and __getitem__ may answer every index.
        ConversionBudget budget;
        for (Py_ssize_t i = 0; i < n; ++i) {
            // Each item takes one unit of the budget before it is fetched, so a sequence that
            // claims a huge length, or answers every index, ends in ValueError rather than an
            // unbounded loop.
            if (!budget.take()) tk::throw_value_error("PDF object too large");
            py::object item = tk::steal_checked(PySequence_GetItem(diff.ptr(), i));
            // An integer is first tried as a code 0..255. A value outside that range (300, say)
            // fails the conversion, its error is dropped, and the item falls through to the name
            // test below.
            if (PyLong_Check(item.ptr()) || PyIndex_Check(item.ptr())) {
                try {
                    diffs.push_back(font::DiffCode{tk::to_integer<std::uint8_t>(item)});
                    continue;
                } catch (...) {
                    tk::discard_caught_error();
                }
            }
            // An item that is neither a usable code nor a literal name is skipped. The items kept
            // stay in sequence order.
            if (auto name_text = psliteral_name(item)) diffs.push_back(font::DiffName{std::move(*name_text)});
        }
    }
    // The map returned by get_encoding is a temporary that lives until this full expression ends,
    // which covers the whole conversion.
    return encoding_to_py(font::EncodingDB::get_encoding(name, diffs));
}

const tk::Method kGetEncoding{{"get_encoding", {{"name"}, {"diff", "None"}}, "EncodingDB"},
                              "The code-to-text map of a base encoding with differences applied.",
                              &encoding_get,
                              tk::MethodKind::Class};

PyTypeObject* PyEncodingDB::build_type() {
    return tk::ClassBuilder<PyEncodingDB>("EncodingDB", "Base encodings of simple fonts.")
        .method<&kGetEncoding>()
        .build();
}

// ---------------------------------------------------------------- functions

py::object name2unicode(const tk::Args& a) {
    std::string name = a.convert(0, tk::to_text);
    // An unknown name raises KeyError with the name quoted in the message, instead of returning
    // None.
    if (auto text = font::try_name2unicode(name)) return tk::make_str(*text);
    std::string message = "Could not convert unicode name \"" + name + "\" to character";
    tk::throw_key_error(std::move(message));
}

py::object glyphname2unicode(const tk::Args&) {
    // A new dict is built on every call, so callers may change it freely. Each code point is
    // encoded to UTF-8 before becoming a str.
    py::object dict = tk::steal_checked(PyDict_New());
    for (const auto& [name, cp] : font::glyphname2unicode()) {
        std::string text;
        font::append_utf8(text, cp);
        set_item(dict, tk::make_str(name), tk::make_str(text));
    }
    return dict;
}

py::object latin_encoding(const tk::Args&) {
    auto rows = font::latin_encoding();
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        // Sized for the name plus one slot for each of the four base encodings. A slot holds None
        // where that encoding has no code for the character.
        py::object t = tk::steal_checked(PyTuple_New(5));
        // PyTuple_SET_ITEM takes over the reference, hence release() rather than a plain ptr().
        PyTuple_SET_ITEM(t.ptr(), 0, tk::make_str(row.name).release().ptr());
        for (std::size_t k = 0; k < font::kBaseEncodingCount; ++k) {
            py::object code = row.codes[k] ? py_int(*row.codes[k]) : py::none();
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(k + 1), code.release().ptr());
        }
        // The list was created with its final length, so each slot is filled exactly once, here.
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), t.release().ptr());
    }
    return list;
}

py::object font_metrics(const tk::Args&) {
    // The dict maps each font name to a pair: a descriptor dict (FontName, Ascent, Descent) and a
    // dict from character to int width.
    py::object out = tk::steal_checked(PyDict_New());
    for (const auto& [name, metrics] : font::font_metrics()) {
        py::object descriptor = tk::steal_checked(PyDict_New());
        set_item(descriptor, tk::make_str("FontName"), tk::make_str(name));
        set_item(descriptor, tk::make_str("Ascent"), tk::steal_checked(PyFloat_FromDouble(metrics.ascent)));
        set_item(descriptor, tk::make_str("Descent"), tk::steal_checked(PyFloat_FromDouble(metrics.descent)));
        py::object widths = tk::steal_checked(PyDict_New());
        for (const auto& [cp, width] : metrics.widths) {
            std::string ch;
            font::append_utf8(ch, cp);
            set_item(widths, tk::make_str(ch), py_int(width));
        }
        set_item(out, tk::make_str(name), tk::steal_checked(PyTuple_Pack(2, descriptor.ptr(), widths.ptr())));
    }
    return out;
}

const tk::Function kName2Unicode{{"name2unicode", {{"name"}}}, "The Unicode text of a glyph name.", &name2unicode};
const tk::Function kGlyphName2Unicode{
    {"glyphname2unicode", {}}, "The glyph list: glyph name to character.", &glyphname2unicode};
const tk::Function kLatinEncoding{
    {"latin_encoding", {}}, "The Latin character set and its codes in the four base encodings.", &latin_encoding};
const tk::Function kFontMetrics{
    {"font_metrics", {}}, "Standard-14 font metrics: name to (descriptor, widths).", &font_metrics};

}  // namespace

// Added in this order: the code-map classes, EncodingDB, the font classes, the glyph and metric
// functions, then get_widths. That order becomes the names' order in the module.
void register_font(tk::Module& m) {
    add_cmap_classes(m);
    m.add_type(tk::type_object<PyEncodingDB>());
    add_font_classes(m);
    m.add_function<&kName2Unicode>();
    m.add_function<&kGlyphName2Unicode>();
    m.add_function<&kLatinEncoding>();
    m.add_function<&kFontMetrics>();
    add_font_functions(m);
}

}  // namespace tessera::py
