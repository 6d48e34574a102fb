// The document family: the readers and name classes, documents and streams,
// and the module constants, added in their fixed order.
#include "document.hpp"

#include <array>
#include <cstring>

#include "extract.hpp"
#include "families.hpp"
#include "names.hpp"
#include "object_conversion.hpp"
#include "parsers.hpp"
#include "py_values.hpp"
#include "tessera/limits.hpp"
#include "tessera/utils/text.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace {

// Pairs the shared core document with a new empty dict, which becomes the getobj cache of this
// Python object only.
py::object wrap_document(std::shared_ptr<const document::PDFDocument> doc) {
    return tk::make_instance(PyPDFDocument{std::move(doc), tk::steal_checked(PyDict_New())});
}

// ---------------------------------------------------------------- PDFDocument

PyPDFDocument make_document(const tk::Args& a) {
    // Arguments are data, then password (default empty) and caching (default true). data is handed
    // unconverted to open_document_from_data.
    api::ExtractOptions options;
    options.password = a.convert_or(1, tk::to_text, std::string());
    options.caching = a.convert_or(2, tk::to_flag, true);
    return PyPDFDocument{open_document_from_data(a.get(0), options), tk::steal_checked(PyDict_New())};
}

// cls is ignored, so from_path builds a plain PDFDocument even when called on a subclass.
py::object doc_from_path(PyObject* cls, const tk::Args& a) {
    (void)cls;
    const std::string path = a.convert(0, tk::to_path);
    api::ExtractOptions options;
    options.password = a.convert_or(1, tk::to_text, std::string());
    options.caching = a.convert_or(2, tk::to_flag, true);
    return wrap_document(open_document_from_path(path, options));
}

// Assumes self is a PyPDFDocument; the reference is valid only while the shared inner document
// lives.
const document::PDFDocument& core(PyObject* self) { return *tk::shared<PyPDFDocument>(self)->inner; }

// Conversion settings that carry this document object, with the caller choosing whether references
// are resolved.
ConvertSettings bound(PyObject* self, bool resolve_refs) { return ConvertSettings{true, resolve_refs, self}; }

// The Python int of objid is the cache key, so a hit returns the same object a previous call
// stored.
py::object doc_getobj(PyObject* self, const tk::Args& a) {
    std::uint32_t objid = a.convert(0, tk::to_count);
    auto ref = tk::shared<PyPDFDocument>(self);
    py::object key = py_int(objid);
    // PyDict_GetItemWithError returns null both on a miss and on an error; only PyErr_Occurred
    // tells them apart.
    if (PyObject* hit = PyDict_GetItemWithError(ref->resolved_cache.ptr(), key.ptr())) return py::borrow(hit);
    if (PyErr_Occurred()) tk::throw_current();
    // Resolution runs the signal handlers between steps, and its errors get the "Failed to resolve
    // object: " prefix.
    document::SharedObject obj = with_signal_checks([&] {
        return tk::with_error_prefix("Failed to resolve object: ", [&] { return ref->inner->getobj_shared(objid); });
    });
    // The size is taken from the core object before conversion, so the budget counts model bytes,
    // not Python memory.
    std::size_t bytes = model::estimated_bytes(*obj);
    Visited visited;
    py::object value = pdf_object_to_py_internal(*obj, *ref->inner, visited, bound(self, false));
    // The conversion runs Python code, so another thread may have converted
    // the same object meanwhile: the value stored first is kept, and every
    // caller returns it, so a number kept always gives the same object.
    if (bytes > limits::kGetobjCacheMaxEntryBytes || bytes > limits::kGetobjCacheBytes - ref->resolved_bytes) {
        // No room: a hostile file can make every object as large as the rest
        // of the file. The value is handed out without being kept.
        if (PyObject* hit = PyDict_GetItemWithError(ref->resolved_cache.ptr(), key.ptr())) return py::borrow(hit);
        // Even when this value is not stored, an entry another thread stored meanwhile is
        // preferred, as the lookup just above returns it.
        if (PyErr_Occurred()) tk::throw_current();
        return value;
    }
    // PyDict_SetDefault inserts only when the key is absent and returns the entry now present,
    // borrowed. If another thread won, its value comes back and ours is dropped.
    PyObject* kept = PyDict_SetDefault(ref->resolved_cache.ptr(), key.ptr(), value.ptr());
    if (!kept) tk::throw_current();
    // Bytes are counted only when our value went in, so each entry is counted once. The test above
    // compares against cap minus the bytes already kept, so no sum overflows: with cap 100 and 90
    // kept, a 15-byte object fails 15 > 10 and is not stored.
    if (kept == value.ptr()) ref->resolved_bytes += bytes;
    return py::borrow(kept);
}

// A dictionary of the core document converted entry by entry, each with a
// fresh visited set.
py::object dict_to_py(PyObject* self, const model::Dict& dict, bool resolve_refs) {
    // Because each entry gets its own visited set, a value reached from two entries is converted
    // separately in each.
    const document::PDFDocument& doc = core(self);
    py::object out = tk::steal_checked(PyDict_New());
    for (const auto& [key, value] : dict) {
        Visited visited;
        py::object v = pdf_object_to_py_internal(value, doc, visited, bound(self, resolve_refs));
        // PyDict_SetItem takes its own references, so the temporary key string is released after
        // the call.
        if (PyDict_SetItem(out.ptr(), tk::make_str(key).ptr(), v.ptr()) != 0) tk::throw_current();
    }
    return out;
}

// The list starts with n empty slots. PyList_SET_ITEM steals a reference, hence release() on each
// item.
py::object list_of(std::size_t n, auto&& item) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(n)));
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list.ptr(), i, item(i).release().ptr());
    return list;
}

py::object doc_info(PyObject* self) {
    const auto& info = core(self).info();
    // Info dictionaries are converted with references resolved, unlike the xref trailers and
    // catalog below, which keep references.
    return list_of(info.size(), [&](std::size_t i) { return dict_to_py(self, info[i], true); });
}

py::object doc_xrefs(PyObject* self) {
    const auto& xrefs = core(self).xrefs();
    return list_of(xrefs.size(), [&](std::size_t i) { return dict_to_py(self, xrefs[i].trailer, false); });
}

py::object doc_xref_objids(PyObject* self) {
    // get_xref_objids returns its result by value, so it is held here while the nested lists are
    // built.
    auto ids = core(self).get_xref_objids();
    return list_of(ids.size(), [&](std::size_t i) {
        return list_of(ids[i].size(), [&](std::size_t k) { return py_int(ids[i][k]); });
    });
}

py::object doc_xref_fallbacks(PyObject* self) {
    const auto& xrefs = core(self).xrefs();
    // py::borrow adds a reference to the shared True or False singleton.
    return list_of(xrefs.size(), [&](std::size_t i) { return py::borrow(xrefs[i].is_fallback ? Py_True : Py_False); });
}

py::object doc_catalog(PyObject* self) { return dict_to_py(self, core(self).catalog(), false); }

const char kDocumentDoc[] =
    "PDF Document - main entry point for PDF parsing.\n\nCreates a document from PDF bytes and provides access to "
    "pages.";
const char kFromPathDoc[] =
    "Create a new PDFDocument from a file path using memory-mapped I/O.\n\nArgs:\n    "
    "path: Path to PDF file (a str or os.PathLike)\n    "
    "password: Optional password for encrypted PDFs (default: empty)\n\nReturns:\n    PDFDocument instance\n\n"
    "Raises:\n    ValueError: If the PDF cannot be parsed";

// Parameter names and default texts as the signature shows them; the defaults must match those
// make_document applies.
const tk::Constructor<PyPDFDocument> kDocumentNew{
    {"PDFDocument", {{"data"}, {"password", "\"\""}, {"caching", "True"}}}, &make_document};
const tk::Method kFromPath{{"from_path", {{"path"}, {"password", "\"\""}, {"caching", "True"}}, "PDFDocument"},
                           kFromPathDoc,
                           &doc_from_path,
                           tk::MethodKind::Class};
const tk::Method kGetobj{{"getobj", {{"objid"}}, "PDFDocument"}, "Resolve an indirect object by ID.", &doc_getobj};

// ---------------------------------------------------------------- PDFStream

PyPDFStream make_stream(const tk::Args& a) {
    // attrs must be a dict; it is converted once, here, into the stream's own dictionary.
    py::handle attrs = a.convert(0, tk::to_dict);
    ConversionBudget budget;  // one for all the values
    model::Dict dict = py_to_pdf_dict(attrs, budget);
    py::handle raw = a.get(1);
    model::Bytes bytes;
    // bytes are copied unchanged.
    if (PyBytes_Check(raw.ptr())) {
        const char* p = PyBytes_AS_STRING(raw.ptr());
        bytes.assign(p, p + PyBytes_GET_SIZE(raw.ptr()));
    } else if (PyUnicode_Check(raw.ptr())) {
        // A str goes through tk::to_text and its resulting bytes are stored.
        std::string text = tk::to_text(raw);
        bytes.assign(text.begin(), text.end());
    } else {
        // Any other rawdata type raises TypeError before the stream is built.
        tk::throw_type_error("rawdata must be bytes or str");
    }
    // doc is stored as given without a type check; a non-document only fails later, in get_data.
    py::object doc = a.given(2) ? py::borrow(a.get(2)) : py::none();
    // The original Python dict is kept as attrs, so later changes to it show in the attrs property
    // but not in the converted dictionary the stream decodes with.
    return PyPDFStream{model::PDFStream(std::move(dict), std::move(bytes)), py::borrow(attrs), doc};
}

py::object stream_attrs(PyObject* self) { return tk::shared<PyPDFStream>(self)->attrs; }

py::object stream_rawdata(PyObject* self) {
    auto s = tk::shared<PyPDFStream>(self);
    // Each access copies the raw data into a new bytes object.
    auto raw = s->stream.get_rawdata();
    return tk::make_bytes(raw.data(), raw.size());
}

// decipher is always None.
py::object stream_decipher(PyObject*) { return py::none(); }

py::object stream_get_rawdata(PyObject* self, const tk::Args&) { return stream_rawdata(self); }

py::object stream_get_data(PyObject* self, const tk::Args&) {
    auto s = tk::shared<PyPDFStream>(self);
    // A stream without a document returns its raw data, with no filters applied.
    if (s->doc.is_none()) {
        auto raw = s->stream.get_rawdata();
        return tk::make_bytes(raw.data(), raw.size());
    }
    // try_cast gives null for an object that is not a PyPDFDocument, which becomes a conversion
    // error naming PDFDocument.
    PyPDFDocument* doc = tk::try_cast<PyPDFDocument>(s->doc);
    if (!doc) tk::throw_cannot_convert(s->doc, "PDFDocument");
    // A large stream's inflate, predictor or decryption runs the handlers
    // between its steps.
    model::Bytes data = with_signal_checks(
        [&] { return tk::with_error_prefix("decode failed: ", [&] { return doc->inner->decode_stream(s->stream); }); });
    return tk::make_bytes(data.data(), data.size());
}

py::object stream_repr(PyObject* self) {
    auto s = tk::shared<PyPDFStream>(self);
    // The size shown is the raw, undecoded length.
    return tk::make_str("PDFStream(" + std::to_string(s->stream.get_rawdata().size()) + " bytes)");
}

const tk::Constructor<PyPDFStream> kStreamNew{{"PDFStream", {{"attrs"}, {"rawdata"}, {"doc", "None"}}}, &make_stream};
const tk::Method kStreamGetData{{"get_data", {}, "PDFStream"},
                                "The stream data, decoded through its filters when it belongs to a document.",
                                &stream_get_data};
const tk::Method kStreamGetRawdata{{"get_rawdata", {}, "PDFStream"}, "The stream data as stored.", &stream_get_rawdata};

// ---------------------------------------------------------------- constants

void add_constants(tk::Module& m) {
    // The text of the bytes 0..255, so one character per byte.
    std::array<std::uint8_t, 256> all;
    // Each value 0..255 appears exactly once, in order.
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    m.add("PDFDocEncoding", tk::make_str(tessera::utils::decode_text(all)));
    // 2147483647 is the largest signed 32-bit integer.
    m.add("INF", tk::steal_checked(PyLong_FromLong(2147483647)));
    // The six-number matrix (a b c d e f) with a = d = 1 and the rest 0, as floats.
    m.add("MATRIX_IDENTITY", tk::steal_checked(Py_BuildValue("(dddddd)", 1.0, 0.0, 0.0, 1.0, 0.0, 0.0)));
    // The bracket keywords come from intern_pskeyword rather than being built fresh here.
    m.add("KEYWORD_PROC_BEGIN", intern_pskeyword("{"));
    m.add("KEYWORD_PROC_END", intern_pskeyword("}"));
    m.add("KEYWORD_ARRAY_BEGIN", intern_pskeyword("["));
    m.add("KEYWORD_ARRAY_END", intern_pskeyword("]"));
    m.add("KEYWORD_DICT_BEGIN", intern_pskeyword("<<"));
    m.add("KEYWORD_DICT_END", intern_pskeyword(">>"));
}

}  // namespace

// Methods are added in a fixed sequence: constructor, from_path, the page methods, getobj, then
// the read-only properties.
PyTypeObject* PyPDFDocument::build_type() {
    tk::ClassBuilder<PyPDFDocument> builder("PDFDocument", kDocumentDoc);
    builder.constructor<&kDocumentNew>().method<&kFromPath>();
    add_page_methods(builder);
    return builder.method<&kGetobj>()
        .property<&doc_info>("info",
                             "Get document info dictionaries.\n\nReturns:\n    List of dictionaries containing "
                             "document metadata (Producer, Creator, etc.)")
        .property<&doc_xrefs>("xrefs", "Get xref trailers as raw PDF objects (references preserved).")
        .property<&doc_xref_objids>("xref_objids", "Get object IDs for each xref table.")
        .property<&doc_xref_fallbacks>("xref_fallbacks", "Get fallback flags for each xref table.")
        .property<&doc_catalog>("catalog", "Get document catalog dictionary.")
        .build();
}

PyTypeObject* PyPDFStream::build_type() {
    return tk::ClassBuilder<PyPDFStream>("PDFStream", "PDF Stream - dictionary attributes + binary data.")
        .constructor<&kStreamNew>()
        .method<&kStreamGetData>()
        .method<&kStreamGetRawdata>()
        .property<&stream_attrs>("attrs")
        .property<&stream_rawdata>("rawdata")
        .property<&stream_decipher>("decipher")
        .repr<&stream_repr>()
        .build();
}

// Classes are registered before the functions and constants, with the resource manager and parser
// classes first.
void register_document(tk::Module& m) {
    add_resource_manager(m);
    parsers::add_classes(m);
    m.add_type(tk::type_object<PyPDFDocument>());
    m.add_type(tk::type_object<PyPDFStream>());
    m.add_type(tk::type_object<PyPDFPage>());
    m.add_type(tk::type_object<PyNumberTree>());
    parsers::add_name_functions(m);
    parsers::add_decode_text(m);
    parsers::add_isnumber(m);
    add_constants(m);
}

}  // namespace tessera::py
