// The converter classes (TextConverter, HTMLConverter, XMLConverter,
// HOCRConverter) and TagExtractor: the core converters and tag writer over
// PyWriter, a byte sink that hands each piece of output to a Python file
// object's `write`.
//
// The core drops write errors so that one failed write does not stop the
// rest of the output; the writer keeps the first Python exception raised by
// `write` or `flush` and the binding raises it once the call ends, so output
// lost to a closed file, a text stream or a full disk is never reported as
// success.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "families.hpp"
#include "layout_items.hpp"
#include "object_conversion.hpp"
#include "params.hpp"
#include "tessera/converter/html.hpp"
#include "tessera/converter/text.hpp"
#include "tessera/converter/xml.hpp"
#include "tessera/interp/tag_extractor.hpp"
#include "toolkit/args.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py {

namespace {

// The first error a writer met since the binding last looked.
struct WriteErrorSlot {
    std::optional<py::python_error> first;
};

// The byte sink over a Python file object. Any object is taken; one without
// `write` fails every write, one without `flush` flushes as a no-op.
class PyWriter {
public:
    explicit PyWriter(py::handle outfp) : outfp_(py::borrow(outfp)), errors_(std::make_shared<WriteErrorSlot>()) {}

    // One call of outfp.write(bytes) for a non-empty buffer; its return value
    // is ignored and the whole buffer counts as written.
    bool write_all(std::string_view bytes) {
        if (bytes.empty()) return true;
        tk::AcquireGil gil;
        if (!outfp_) return false;  // cleared by the cycle collector
        PyObject* data = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
        if (!data) return record_error();
        static PyObject* const write_name = PyUnicode_InternFromString("write");  // lives for the process
        if (!write_name) {
            Py_DECREF(data);
            return record_error();
        }
        PyObject* result = PyObject_CallMethodOneArg(outfp_.ptr(), write_name, data);
        Py_DECREF(data);
        if (!result) return record_error();
        Py_DECREF(result);
        return true;
    }

    bool flush() {
        tk::AcquireGil gil;
        if (!outfp_) return true;
        PyObject* method = PyObject_GetAttrString(outfp_.ptr(), "flush");
        if (!method) {
            // No flush, or a failing lookup: nothing to flush. An interrupt
            // is kept for the caller like a failing write.
            if (tk::must_propagate(PyErr_Occurred())) return record_error();
            PyErr_Clear();
            return true;
        }
        PyObject* result = PyObject_CallNoArgs(method);
        Py_DECREF(method);
        if (!result) return record_error();
        Py_DECREF(result);
        return true;
    }

    // Raises the first write or flush error met since the last call (lock held).
    void raise_pending() {
        if (!errors_->first) return;
        py::python_error e = std::move(*errors_->first);
        errors_->first.reset();
        throw e;
    }
    // Forgets a pending error (when another error is raised instead).
    void discard_pending() { errors_->first.reset(); }

    int traverse(visitproc visit, void* arg) {
        Py_VISIT(outfp_.ptr());
        return 0;
    }
    void clear() {
        py::object gone = std::move(outfp_);
        errors_->first.reset();
    }

private:
    bool record_error() {
        py::python_error e;  // takes the current Python error and clears it
        if (!errors_->first) errors_->first.emplace(std::move(e));
        return false;
    }

    py::object outfp_;
    std::shared_ptr<WriteErrorSlot> errors_;
};

// Runs `fn`, which writes through `writer`, then raises the first write or
// flush error it met. When `fn` itself fails, that error is raised and the
// write error is dropped, so that no stale error surfaces in a later call.
template <class F>
void writing(PyWriter& writer, F&& fn) {
    try {
        fn();
    } catch (...) {
        writer.discard_pending();
        throw;
    }
    writer.raise_pending();
}

// ---------------------------------------------------------------- converters

template <class Core>
struct ConverterBox {
    Core converter;
    int traverse(visitproc visit, void* arg) { return converter.outfp.traverse(visit, arg); }
    void clear() { converter.outfp.clear(); }
};

struct PyTextConverter : ConverterBox<converter::TextConverter<PyWriter>> {
    static PyTypeObject* build_type();
};
struct PyHTMLConverter : ConverterBox<converter::HTMLConverter<PyWriter>> {
    static PyTypeObject* build_type();
};
struct PyXMLConverter : ConverterBox<converter::XMLConverter<PyWriter>> {
    static PyTypeObject* build_type();
};
struct PyHOCRConverter : ConverterBox<converter::HOCRConverter<PyWriter>> {
    static PyTypeObject* build_type();
};

std::int32_t to_i32(py::handle obj) { return tk::to_integer<std::int32_t>(obj); }

// The arguments the four converters share: codec, pageno, laparams.
struct CommonArgs {
    std::string codec;
    std::int32_t pageno;
    std::optional<layout::LAParams> laparams;
};
CommonArgs common_args(const tk::Args& a) {
    CommonArgs c;
    c.codec = a.convert_or(2, tk::to_text, std::string("utf-8"));
    c.pageno = a.convert_or(3, to_i32, std::int32_t{1});
    c.laparams = laparams_argument(a, 4);
    return c;
}

PyTextConverter make_text(const tk::Args& a) {
    CommonArgs c = common_args(a);
    const bool showpageno = a.convert_or(5, tk::to_flag, false);
    return PyTextConverter{{converter::TextConverter<PyWriter>(PyWriter(a.get(1)), std::move(c.codec), c.pageno,
                                                               std::move(c.laparams), showpageno)}};
}

PyXMLConverter make_xml(const tk::Args& a) {
    CommonArgs c = common_args(a);
    const bool stripcontrol = a.convert_or(5, tk::to_flag, false);
    PyXMLConverter out{{converter::XMLConverter<PyWriter>::with_options(
        PyWriter(a.get(1)), std::move(c.codec), c.pageno, std::move(c.laparams), stripcontrol)}};
    out.converter.outfp.raise_pending();  // the header
    return out;
}

PyHOCRConverter make_hocr(const tk::Args& a) {
    CommonArgs c = common_args(a);
    const bool stripcontrol = a.convert_or(5, tk::to_flag, false);
    PyHOCRConverter out{{converter::HOCRConverter<PyWriter>::with_options(
        PyWriter(a.get(1)), std::move(c.codec), c.pageno, std::move(c.laparams), stripcontrol)}};
    out.converter.outfp.raise_pending();  // the header
    return out;
}

converter::ColorMap color_map(py::handle obj) {
    std::map<std::string, std::string> m = py_any_to_string_map(obj);
    return converter::ColorMap(m.begin(), m.end());
}

PyHTMLConverter make_html(const tk::Args& a) {
    CommonArgs c = common_args(a);
    const double scale = a.convert_or(5, tk::to_number, 1.0);
    const double fontscale = a.convert_or(6, tk::to_number, 1.0);
    std::string layoutmode = a.convert_or(7, tk::to_text, std::string("normal"));
    const bool showpageno = a.convert_or(8, tk::to_flag, true);
    const std::int32_t pagemargin = a.convert_or(9, to_i32, std::int32_t{50});
    const std::int32_t debug = a.convert_or(11, to_i32, std::int32_t{0});

    PyHTMLConverter out{
        {converter::HTMLConverter<PyWriter>(PyWriter(a.get(1)), std::move(c.codec), c.pageno, std::move(c.laparams))}};
    auto& conv = out.converter;
    conv.set_layoutmode(std::move(layoutmode));
    conv.set_showpageno(showpageno);
    conv.set_pagemargin(pagemargin);
    conv.set_scale(scale);
    conv.set_fontscale(fontscale);
    // The colour maps are read after the header went out; their conversion
    // errors carry no argument prefix.
    try {
        if (a.has(12)) conv.set_rect_colors(color_map(a.get(12)));
        else if (debug > 0) conv.set_rect_colors(conv.debug_rect_colors());
        if (a.has(13)) conv.set_text_colors(color_map(a.get(13)));
        else if (debug > 0) conv.set_text_colors(conv.debug_text_colors());
    } catch (...) {
        conv.outfp.discard_pending();
        throw;
    }
    conv.outfp.raise_pending();
    return out;
}

template <class T>
py::object receive_layout(PyObject* self, const tk::Args& a) {
    auto conv = tk::exclusive<T>(self);
    const py::handle page_obj = a.convert(0, [](py::handle obj) {
        if (!tk::try_cast<PyLTPage>(obj)) tk::throw_cannot_convert(obj, "LTPage");
        return obj;
    });
    auto page = tk::shared<PyLTPage>(page_obj.ptr());
    // The core page is borrowed, not copied: it never changes.
    writing(conv->converter.outfp, [&] { conv->converter.receive_layout(py_ltpage_to_core(*page)); });
    return py::none();
}

template <class T>
py::object close_converter(PyObject* self, const tk::Args&) {
    auto conv = tk::exclusive<T>(self);
    writing(conv->converter.outfp, [&] {
        if constexpr (!std::is_same_v<T, PyTextConverter>) conv->converter.close();
        conv->converter.flush();
    });
    return py::none();
}

std::vector<tk::Param> common_params(std::initializer_list<tk::Param> own) {
    std::vector<tk::Param> p{{"rsrcmgr"}, {"outfp"}, {"codec", "\"utf-8\""}, {"pageno", "1"}, {"laparams", "None"}};
    p.insert(p.end(), own);
    return p;
}

const tk::Constructor<PyTextConverter> kTextNew{
    {"TextConverter", common_params({{"showpageno", "False"}, {"imagewriter", "None"}})}, &make_text};
const tk::Constructor<PyHTMLConverter> kHtmlNew{{"HTMLConverter", common_params({{"scale", "1.0"},
                                                                                 {"fontscale", "1.0"},
                                                                                 {"layoutmode", "\"normal\""},
                                                                                 {"showpageno", "True"},
                                                                                 {"pagemargin", "50"},
                                                                                 {"imagewriter", "None"},
                                                                                 {"debug", "0"},
                                                                                 {"rect_colors", "None"},
                                                                                 {"text_colors", "None"}})},
                                                &make_html};
const tk::Constructor<PyXMLConverter> kXmlNew{
    {"XMLConverter", common_params({{"stripcontrol", "False"}, {"imagewriter", "None"}})}, &make_xml};
const tk::Constructor<PyHOCRConverter> kHocrNew{
    {"HOCRConverter", common_params({{"stripcontrol", "False"}, {"imagewriter", "None"}})}, &make_hocr};

#define TESSERA_CONVERTER_METHODS(T, NAME)                                                                      \
    const tk::Method k##T##Receive{                                                                             \
        {"_receive_layout", {{"ltpage"}}, NAME}, "Write one analysed page.", &receive_layout<T>};               \
    const tk::Method k##T##Close{{"close", {}, NAME},                                                           \
                                 "Write the end of the document, if the format has one, and flush the output.", \
                                 &close_converter<T>};

TESSERA_CONVERTER_METHODS(PyTextConverter, "TextConverter")
TESSERA_CONVERTER_METHODS(PyHTMLConverter, "HTMLConverter")
TESSERA_CONVERTER_METHODS(PyXMLConverter, "XMLConverter")
TESSERA_CONVERTER_METHODS(PyHOCRConverter, "HOCRConverter")
#undef TESSERA_CONVERTER_METHODS

PyTypeObject* PyTextConverter::build_type() {
    return tk::ClassBuilder<PyTextConverter>("TextConverter", "TextConverter for converting layout to text.")
        .constructor<&kTextNew>()
        .method<&kPyTextConverterReceive>()
        .method<&kPyTextConverterClose>()
        .build();
}
PyTypeObject* PyHTMLConverter::build_type() {
    return tk::ClassBuilder<PyHTMLConverter>("HTMLConverter", "HTMLConverter for converting layout to HTML.")
        .constructor<&kHtmlNew>()
        .method<&kPyHTMLConverterReceive>()
        .method<&kPyHTMLConverterClose>()
        .build();
}
PyTypeObject* PyXMLConverter::build_type() {
    return tk::ClassBuilder<PyXMLConverter>("XMLConverter", "XMLConverter for converting layout to XML.")
        .constructor<&kXmlNew>()
        .method<&kPyXMLConverterReceive>()
        .method<&kPyXMLConverterClose>()
        .build();
}
PyTypeObject* PyHOCRConverter::build_type() {
    return tk::ClassBuilder<PyHOCRConverter>("HOCRConverter", "HOCRConverter for converting layout to hOCR.")
        .constructor<&kHocrNew>()
        .method<&kPyHOCRConverterReceive>()
        .method<&kPyHOCRConverterClose>()
        .build();
}

// ---------------------------------------------------------------- TagExtractor

struct PyTagExtractor {
    interp::TagExtractor<PyWriter> inner;
    int traverse(visitproc visit, void* arg) { return inner.outfp.traverse(visit, arg); }
    void clear() { inner.outfp.clear(); }
    static PyTypeObject* build_type();
};

// A tag: the name of a PostScript name object (or of anything whose `name`
// is str or bytes), else a str.
parser::PSLiteral tag_from_py(py::handle obj) {
    if (std::optional<std::string> name = psliteral_name(obj)) return parser::PSLiteral{std::move(*name)};
    return parser::PSLiteral{tk::to_text(obj)};
}

PyTagExtractor make_tag_extractor(const tk::Args& a) {
    std::string codec = a.convert_or(2, tk::to_text, std::string("utf-8"));
    return PyTagExtractor{interp::TagExtractor<PyWriter>(PyWriter(a.get(1)), std::move(codec))};
}

// The properties argument is required but never read: tags are written
// without attributes.
py::object tag_begin(PyObject* self, const tk::Args& a) {
    auto tags = tk::exclusive<PyTagExtractor>(self);
    parser::PSLiteral tag = a.convert(0, tag_from_py);
    writing(tags->inner.outfp, [&] { tags->inner.begin_tag(tag, nullptr); });
    return py::none();
}
py::object tag_end(PyObject* self, const tk::Args&) {
    auto tags = tk::exclusive<PyTagExtractor>(self);
    writing(tags->inner.outfp, [&] { tags->inner.end_tag(); });
    return py::none();
}
py::object tag_do(PyObject* self, const tk::Args& a) {
    auto tags = tk::exclusive<PyTagExtractor>(self);
    parser::PSLiteral tag = a.convert(0, tag_from_py);
    writing(tags->inner.outfp, [&] { tags->inner.do_tag(tag, nullptr); });
    return py::none();
}
py::object tag_write(PyObject* self, const tk::Args& a) {
    auto tags = tk::exclusive<PyTagExtractor>(self);
    const std::string text = a.convert(0, tk::to_text);
    writing(tags->inner.outfp, [&] { tags->inner.write(text); });
    return py::none();
}
py::object tag_pageno(PyObject* self, const tk::Args&) {
    auto tags = tk::shared<PyTagExtractor>(self);
    return py::steal(tk::check(PyLong_FromUnsignedLong(tags->inner.get_pageno())));
}
py::object tag_increment_pageno(PyObject* self, const tk::Args&) {
    auto tags = tk::exclusive<PyTagExtractor>(self);
    tags->inner.increment_pageno();
    return py::none();
}
py::object tag_close(PyObject* self, const tk::Args&) {
    auto tags = tk::exclusive<PyTagExtractor>(self);
    writing(tags->inner.outfp, [&] { tags->inner.flush(); });
    return py::none();
}

const tk::Constructor<PyTagExtractor> kTagNew{{"TagExtractor", {{"rsrcmgr"}, {"outfp"}, {"codec", "\"utf-8\""}}},
                                              &make_tag_extractor};
const tk::Method kTagBegin{{"begin_tag", {{"tag"}, {"_props"}}, "TagExtractor"},
                           "Write the opening tag and push it on the tag stack.",
                           &tag_begin};
const tk::Method kTagEnd{{"end_tag", {}, "TagExtractor"}, "Write the closing tag of the innermost open tag.", &tag_end};
const tk::Method kTagDo{
    {"do_tag", {{"tag"}, {"_props"}}, "TagExtractor"}, "Write an opening tag that is never closed.", &tag_do};
const tk::Method kTagWrite{{"write", {{"text"}}, "TagExtractor"}, "Write the text unchanged.", &tag_write};
const tk::Method kTagPageno{{"pageno", {}, "TagExtractor"}, "The page counter.", &tag_pageno};
const tk::Method kTagIncrement{
    {"increment_pageno", {}, "TagExtractor"}, "Add one to the page counter.", &tag_increment_pageno};
const tk::Method kTagClose{{"close", {}, "TagExtractor"}, "Flush the output.", &tag_close};

PyTypeObject* PyTagExtractor::build_type() {
    return tk::ClassBuilder<PyTagExtractor>("TagExtractor", "TagExtractor for extracting marked content tags.")
        .constructor<&kTagNew>()
        .method<&kTagBegin>()
        .method<&kTagEnd>()
        .method<&kTagDo>()
        .method<&kTagWrite>()
        .method<&kTagPageno>()
        .method<&kTagIncrement>()
        .method<&kTagClose>()
        .build();
}

}  // namespace

void add_converter_classes(tk::Module& m) {
    m.add_type(tk::type_object<PyTextConverter>());
    m.add_type(tk::type_object<PyHTMLConverter>());
    m.add_type(tk::type_object<PyXMLConverter>());
    m.add_type(tk::type_object<PyHOCRConverter>());
    m.add_type(tk::type_object<PyTagExtractor>());
}

}  // namespace tessera::py
