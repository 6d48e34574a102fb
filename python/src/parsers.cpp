/*
 * Exposes three parser classes and four helper functions to Python. Each parser copies its whole
 * input into one immutable shared buffer when it is built and wraps a core parser over that
 * buffer. Reading methods take exclusive access to the object because they move the parser's
 * position, and they return (position, value) tuples. Core errors become PSSyntaxError and end of
 * input becomes PSEOF, both raised through raise_ps_exception. add_classes, add_name_functions,
 * add_decode_text and add_isnumber register the types and functions on a module.
 */
#include "parsers.hpp"

#include <optional>
#include <string>
#include <vector>

#include "names.hpp"
#include "object_conversion.hpp"
#include "tessera/error.hpp"
#include "tessera/parser/pdf_parser.hpp"
#include "tessera/parser/stack_parser.hpp"
#include "tessera/utils/text.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py::parsers {

namespace {

// Packs a byte offset and a converted value into the (position, value) tuple that every read
// method returns.
py::object spanned_to_py(std::size_t pos, py::object value) {
    py::object p = tk::steal_checked(PyLong_FromSize_t(pos));
    return tk::steal_checked(PyTuple_Pack(2, p.ptr(), value.ptr()));
}

// End of data raises PSEOF, a core error PSSyntaxError with its text.
template <class Read>
py::object read_or_raise(Read&& read) {
    // read returns nullopt at end of data, which is reported as PSEOF below.
    std::optional<parser::Spanned> next;
    try {
        next = read();
    } catch (const PdfError& e) {
        raise_ps_exception("PSSyntaxError", e.what());
    }
    if (!next) raise_ps_exception("PSEOF", "Unexpected EOF");
    return spanned_to_py(next->first, pstoken_to_py(std::move(next->second)));
}

// ---------------------------------------------------------------- PSBaseParser

struct PyPSBaseParser {
    parser::PSBaseParser parser;
    static PyTypeObject* build_type();
};

PyPSBaseParser make_base_parser(const tk::Args& a) {
    // The path from read_bytes_and_path is not kept by this parser; only the bytes are.
    tk::BytesAndPath input = tk::read_bytes_and_path(a.get(0));
    return PyPSBaseParser{parser::PSBaseParser::new_shared(model::SharedBytes::from_vector(std::move(input.bytes)))};
}

py::object base_nexttoken(PyObject* self, const tk::Args&) {
    // Exclusive access, because reading a token advances the parser.
    auto p = tk::exclusive<PyPSBaseParser>(self);
    return read_or_raise([&] { return p->parser.next_token(); });
}

py::object base_tell(PyObject* self, const tk::Args&) {
    return tk::steal_checked(PyLong_FromSize_t(tk::shared<PyPSBaseParser>(self)->parser.tell()));
}

// The position is converted to size_t and handed to set_pos unchecked here. A negative value fails
// conversion.
py::object base_seek(PyObject* self, const tk::Args& a) {
    std::size_t pos = a.convert(0, tk::to_integer<std::size_t>);
    tk::exclusive<PyPSBaseParser>(self)->parser.set_pos(pos);
    return py::none();
}

const tk::Constructor<PyPSBaseParser> kBaseNew{{"PSBaseParser", {{"fp"}}}, &make_base_parser};
const tk::Method kBaseNextToken{
    {"nexttoken", {}, "PSBaseParser"}, "The next token as (position, value).", &base_nexttoken};
const tk::Method kBaseTell{{"tell", {}, "PSBaseParser"}, "Where the next scan starts.", &base_tell};
const tk::Method kBaseSeek{{"seek", {{"pos"}}, "PSBaseParser"}, "Moves the next scan to pos.", &base_seek};

PyTypeObject* PyPSBaseParser::build_type() {
    // The two PostScript parsers are registered as subclassable; PDFParser is built without that
    // option.
    return tk::ClassBuilder<PyPSBaseParser>("PSBaseParser", "PostScript base parser.", {.subclassable = true})
        .constructor<&kBaseNew>()
        .method<&kBaseNextToken>()
        .method<&kBaseTell>()
        .method<&kBaseSeek>()
        .build();
}

// ---------------------------------------------------------------- PSStackParser

struct PyPSStackParser {
    parser::PSStackParser parser;
    static PyTypeObject* build_type();
};

PyPSStackParser make_stack_parser(const tk::Args& a) {
    tk::BytesAndPath input = tk::read_bytes_and_path(a.get(0));
    return PyPSStackParser{parser::PSStackParser(
        parser::PSBaseParser::new_shared(model::SharedBytes::from_vector(std::move(input.bytes))))};
}

py::object stack_nextobject(PyObject* self, const tk::Args&) {
    auto p = tk::exclusive<PyPSStackParser>(self);
    return read_or_raise([&] { return p->parser.next_object(); });
}

const tk::Constructor<PyPSStackParser> kStackNew{{"PSStackParser", {{"fp"}}}, &make_stack_parser};
const tk::Method kStackNextObject{
    {"nextobject", {}, "PSStackParser"}, "The next object as (position, value).", &stack_nextobject};

PyTypeObject* PyPSStackParser::build_type() {
    return tk::ClassBuilder<PyPSStackParser>("PSStackParser", "PostScript stack parser.", {.subclassable = true})
        .constructor<&kStackNew>()
        .method<&kStackNextObject>()
        .build();
}

// ---------------------------------------------------------------- PDFParser

struct PyPDFParser {
    parser::PDFParser parser;
    model::SharedBytes data;  // the input, for get_data
    // The path read_bytes_and_path reported, if any; get_path returns None without one.
    std::optional<std::string> path;
    static PyTypeObject* build_type();
};

PyPDFParser make_pdf_parser(const tk::Args& a) {
    tk::BytesAndPath input = tk::read_bytes_and_path(a.get(0));
    // The parser and get_data read the same immutable buffer.
    model::SharedBytes bytes = model::SharedBytes::from_vector(std::move(input.bytes));
    return PyPDFParser{parser::PDFParser::new_shared(bytes), bytes, std::move(input.path)};
}

py::object pdf_get_data(PyObject* self, const tk::Args&) {
    auto p = tk::shared<PyPDFParser>(self);
    return tk::make_bytes(p->data.data(), p->data.size());
}

py::object pdf_get_path(PyObject* self, const tk::Args&) {
    auto p = tk::shared<PyPDFParser>(self);
    return p->path ? tk::fs_decoded(*p->path) : py::none();
}

py::object pdf_nextobject(PyObject* self, const tk::Args&) {
    auto p = tk::exclusive<PyPDFParser>(self);
    // The offset is taken before parsing, so the tuple gives where the scan for this object began.
    std::size_t pos = p->parser.tell();
    model::PDFObject obj;
    try {
        obj = p->parser.parse_object();
    } catch (const PdfError& e) {
        // There is no separate PSEOF check here; end of data surfaces only as parse_object reports
        // it.
        raise_ps_exception("PSSyntaxError", e.what());
    }
    return spanned_to_py(pos, pdf_object_to_py_simple(obj));
}

const tk::Constructor<PyPDFParser> kPdfNew{{"PDFParser", {{"fp"}}}, &make_pdf_parser};
const tk::Method kPdfGetData{{"get_data", {}, "PDFParser"}, "The whole input.", &pdf_get_data};
const tk::Method kPdfGetPath{{"get_path", {}, "PDFParser"}, "The input file's path, or None.", &pdf_get_path};
const tk::Method kPdfNextObject{
    {"nextobject", {}, "PDFParser"}, "The next PDF object as (position, value).", &pdf_nextobject};

PyTypeObject* PyPDFParser::build_type() {
    return tk::ClassBuilder<PyPDFParser>("PDFParser", "PDF object parser.")
        .constructor<&kPdfNew>()
        .method<&kPdfGetData>()
        .method<&kPdfGetPath>()
        .method<&kPdfNextObject>()
        .build();
}

// ---------------------------------------------------------------- functions

py::object lit(const tk::Args& a) { return intern_psliteral(ps_name_to_bytes(a.get(0))); }
// Both LIT and KWD intern, so the same name gives the same object each time.
py::object kwd(const tk::Args& a) { return intern_pskeyword(ps_name_to_bytes(a.get(0))); }

// Tries an int64 conversion first, then a float one. For example, 2**70 fails int64 but converts
// to a float, so it counts as a number. True converts as an integer, while a str fails both tests
// and gives False.
py::object isnumber(const tk::Args& a) {
    PyObject* o = a.get(0).ptr();
    bool number = false;
    try {
        tk::to_integer<std::int64_t>(o);
        number = true;
    } catch (...) {
        tk::discard_caught_error();
    }
    if (!number) {
        double v = PyFloat_AsDouble(o);
        number = !(v == -1.0 && PyErr_Occurred());
        if (!number) tk::discard_current_error();
    }
    return py::borrow(number ? Py_True : Py_False);
}

py::object decode_text(const tk::Args& a) {
    // Copying the data means the caller's buffer is not read after the lock is released.
    std::vector<std::uint8_t> data = tk::copy_bytes_or_raise(a.get(0), "decode_text expects bytes-like object");
    // Decoded from our own copy, so the caller's buffer is not read unlocked.
    std::string text = tk::without_gil([&] { return tessera::utils::decode_text(data); });
    return tk::make_str(text);
}

const tk::Function kLit{{"LIT", {{"name"}}}, "LIT function - create an interned PSLiteral.", &lit};
const tk::Function kKwd{{"KWD", {{"name"}}}, "KWD function - create an interned PSKeyword.", &kwd};
const tk::Function kDecodeText{{"decode_text", {{"data"}}}, "Decode text using tessera_core utilities.", &decode_text};
const tk::Function kIsNumber{{"isnumber", {{"obj"}}}, "Check if an object is a number.", &isnumber};

}  // namespace

// Registers the PSLiteral and PSKeyword types along with the three parser classes.
void add_classes(tk::Module& m) {
    m.add_type(tk::type_object<PyPSLiteral>());
    m.add_type(tk::type_object<PyPSKeyword>());
    m.add_type(tk::type_object<PyPSBaseParser>());
    m.add_type(tk::type_object<PyPSStackParser>());
    m.add_type(tk::type_object<PyPDFParser>());
}

void add_name_functions(tk::Module& m) {
    m.add_function<&kLit>();
    m.add_function<&kKwd>();
}

void add_decode_text(tk::Module& m) { m.add_function<&kDecodeText>(); }
void add_isnumber(tk::Module& m) { m.add_function<&kIsNumber>(); }

}  // namespace tessera::py::parsers
