// LAParams: a plain mutable holder of the seven layout parameters. Building
// or changing it checks only the Python types; the range of boxes_flow is
// checked when an entry point converts it.
#include "params.hpp"

#include <string>

#include "tessera/error.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/format.hpp"

namespace tessera::py {

namespace {

// The seven values, held unchecked in the core's own record: the range of
// boxes_flow is checked only when an entry point converts them.
struct PyLAParams {
    // The core record. A default-constructed one supplies the values for any constructor argument
    // that is not given.
    layout::LAParams values;

    static PyTypeObject* build_type();
};

// None means boxes_flow is unset (nullopt); any other value must convert to a number.
std::optional<double> to_flow(py::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return tk::to_number(obj);
}

// Each absent argument keeps the field of a default-constructed record. Types are converted here,
// but no ranges are checked, so boxes_flow 5.0 is stored as given.
PyLAParams make_laparams(const tk::Args& a) {
    PyLAParams holder;
    layout::LAParams& p = holder.values;
    p.line_overlap = a.convert_or(0, tk::to_number, p.line_overlap);
    p.char_margin = a.convert_or(1, tk::to_number, p.char_margin);
    p.line_margin = a.convert_or(2, tk::to_number, p.line_margin);
    p.word_margin = a.convert_or(3, tk::to_number, p.word_margin);
    p.boxes_flow = a.convert_or(4, to_flow, p.boxes_flow);
    p.detect_vertical = a.convert_or(5, tk::to_flag, p.detect_vertical);
    p.all_texts = a.convert_or(6, tk::to_flag, p.all_texts);
    return holder;
}

// A setter converts like the constructor and names the attribute in a type
// error; the old value stays when the conversion fails.
template <class Conv, class T>
void set_field(py::handle value, const char* name, Conv&& conv, T& field) {
    // The conversion runs before the assignment, so a failure leaves the field unchanged.
    try {
        field = conv(value);
    } catch (...) {
        // Rethrows the failure as an argument error that names the attribute.
        tk::rethrow_as_argument_error(name);
    }
}

py::object float_of(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }
// Returns the shared True or False singletons, borrowed.
py::object bool_of(bool v) { return py::borrow(v ? Py_True : Py_False); }

// Each getter reads under shared access, and each setter writes under exclusive access.
#define TESSERA_NUMBER_FIELD(field)                                                                         \
    py::object get_##field(PyObject* self) { return float_of(tk::shared<PyLAParams>(self)->values.field); } \
    void set_##field(PyObject* self, py::handle v) {                                                        \
        set_field(v, #field, tk::to_number, tk::exclusive<PyLAParams>(self)->values.field);                 \
    }
TESSERA_NUMBER_FIELD(line_overlap)
TESSERA_NUMBER_FIELD(char_margin)
TESSERA_NUMBER_FIELD(line_margin)
TESSERA_NUMBER_FIELD(word_margin)
#undef TESSERA_NUMBER_FIELD

py::object get_boxes_flow(PyObject* self) {
    auto flow = tk::shared<PyLAParams>(self)->values.boxes_flow;
    // An unset boxes_flow reads as None, mirroring to_flow.
    return flow ? float_of(*flow) : py::none();
}
void set_boxes_flow(PyObject* self, py::handle v) {
    set_field(v, "boxes_flow", to_flow, tk::exclusive<PyLAParams>(self)->values.boxes_flow);
}

py::object get_detect_vertical(PyObject* self) { return bool_of(tk::shared<PyLAParams>(self)->values.detect_vertical); }
void set_detect_vertical(PyObject* self, py::handle v) {
    set_field(v, "detect_vertical", tk::to_flag, tk::exclusive<PyLAParams>(self)->values.detect_vertical);
}
py::object get_all_texts(PyObject* self) { return bool_of(tk::shared<PyLAParams>(self)->values.all_texts); }
void set_all_texts(PyObject* self, py::handle v) {
    set_field(v, "all_texts", tk::to_flag, tk::exclusive<PyLAParams>(self)->values.all_texts);
}

py::object laparams_repr(PyObject* self) {
    auto holder = tk::shared<PyLAParams>(self);
    const layout::LAParams* p = &holder->values;
    std::string out = "LAParams(line_overlap=" + tk::format_plain(p->line_overlap);
    out += ", char_margin=" + tk::format_plain(p->char_margin);
    out += ", line_margin=" + tk::format_plain(p->line_margin);
    out += ", word_margin=" + tk::format_plain(p->word_margin);
    out += ", boxes_flow=";
    // boxes_flow is shown as Some(value) or None; the other fields are shown plainly.
    out += p->boxes_flow ? "Some(" + tk::format_debug(*p->boxes_flow) + ")" : std::string("None");
    out += ", detect_vertical=";
    out += tk::format_flag(p->detect_vertical);
    out += ", all_texts=";
    out += tk::format_flag(p->all_texts);
    out += ")";
    return tk::make_str(out);
}

// make_laparams takes fallback values from a default-constructed record when an argument is
// absent.
const tk::Constructor<PyLAParams> kLAParamsNew{{"LAParams",
                                                {{"line_overlap", "0.5"},
                                                 {"char_margin", "2.0"},
                                                 {"line_margin", "0.5"},
                                                 {"word_margin", "0.1"},
                                                 {"boxes_flow", "..."},
                                                 {"detect_vertical", "False"},
                                                 {"all_texts", "False"}}},
                                               &make_laparams};

PyTypeObject* PyLAParams::build_type() {
    return tk::ClassBuilder<PyLAParams>(
               "LAParams",
               "Layout analysis parameters.\n\nControls how characters are grouped into lines, words, and text boxes.")
        .constructor<&kLAParamsNew>()
        .property<&get_line_overlap, &set_line_overlap>("line_overlap")
        .property<&get_char_margin, &set_char_margin>("char_margin")
        .property<&get_line_margin, &set_line_margin>("line_margin")
        .property<&get_word_margin, &set_word_margin>("word_margin")
        .property<&get_boxes_flow, &set_boxes_flow>("boxes_flow")
        .property<&get_detect_vertical, &set_detect_vertical>("detect_vertical")
        .property<&get_all_texts, &set_all_texts>("all_texts")
        .repr<&laparams_repr>()
        .build();
}

}  // namespace

PyTypeObject* laparams_type() { return tk::type_object<PyLAParams>(); }

layout::LAParams laparams_to_core(py::handle obj) {
    // The record is copied under shared access. The result therefore does not change if the Python
    // object is later modified.
    const layout::LAParams p = tk::shared<PyLAParams>(obj.ptr())->values;
    try {
        return layout::LAParams::make(p.line_overlap, p.char_margin, p.line_margin, p.word_margin, p.boxes_flow,
                                      p.detect_vertical, p.all_texts);
    } catch (const PdfError& e) {
        // A core rejection, e.g. boxes_flow 2.0, becomes ValueError carrying the core error's
        // text.
        tk::throw_value_error(e.text());
    }
}

std::optional<layout::LAParams> laparams_argument(const tk::Args& a, std::size_t i) {
    // An absent argument gives nullopt without a type check.
    if (!a.has(i)) return std::nullopt;
    py::handle obj = a.convert(i, [](py::handle h) {
        // Anything that is not an LAParams fails inside convert, so the error names the argument.
        if (!tk::try_cast<PyLAParams>(h)) tk::throw_cannot_convert(h, "LAParams");
        return h;
    });
    return laparams_to_core(obj);
}

}  // namespace tessera::py
