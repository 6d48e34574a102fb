/*
 * Converts between core values and Python objects in both directions. Going to Python,
 * pstoken_to_py handles lexer tokens and pdf_object_to_py_simple handles parser objects.
 * convert_internal handles document values: it resolves references through the document, with a
 * shared Visited set and a depth bound. Going to the core, one recursive to_pdf walker serves
 * every entry point. It is steered by a Reading mode, a ConversionBudget shared across one call
 * and a BuildShape that separates built parts from parts that are only checked. Python failures
 * travel as C++ exceptions, and are cleared wherever a lenient entry point wants nothing back.
 */
#include "object_conversion.hpp"

#include "document.hpp"
#include "names.hpp"
#include "py_values.hpp"
#include "tessera/limits.hpp"
#include "toolkit/args.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace {

py::object py_bytes(const std::uint8_t* data, std::size_t size) { return tk::make_bytes(data, size); }

py::object new_list() { return tk::steal_checked(PyList_New(0)); }
py::object new_dict() { return tk::steal_checked(PyDict_New()); }

// A failed append turns the pending Python error into a C++ exception, so list building never
// returns half silently.
void append(py::handle list, py::handle item) {
    if (PyList_Append(list.ptr(), item.ptr()) != 0) tk::throw_current();
}

// Imports the module and reads the attribute afresh on every call; a null result from either step
// goes through steal_checked.
py::object companion_attr(const char* module, const char* attr) {
    py::object mod = tk::steal_checked(PyImport_ImportModule(module));
    return tk::steal_checked(PyObject_GetAttrString(mod.ptr(), attr));
}

}  // namespace

// The token is taken by value so its literal name and array items can be moved out rather than
// copied.
py::object pstoken_to_py(parser::PSToken token) {
    using K = parser::PSToken::Kind;
    switch (token.kind()) {
        case K::Int: return py_int(*token.if_int());
        case K::Real: return py_float(*token.if_real());
        case K::Bool: return py_bool(*token.if_bool());
        case K::Literal: return intern_psliteral(std::move(token.if_literal()->name));
        // A keyword's bytes are copied into a new string, while a literal's name is moved.
        case K::Keyword: return intern_pskeyword(std::string(token.if_keyword()->as_bytes()));
        case K::String: {
            const auto& s = *token.if_string();
            return py_bytes(s.data(), s.size());
        }
        case K::Array: {
            py::object list = new_list();
            for (parser::PSToken& item : *token.if_array()) append(list, pstoken_to_py(std::move(item)));
            return list;
        }
        case K::Dict: {
            py::object dict = new_dict();
            // Dict keys become plain str here, while literal names elsewhere become interned
            // PSLiteral objects; each value is copied into the by-value parameter because the
            // entries are const.
            for (const auto& [key, value] : *token.if_dict()) set_item(dict, tk::make_str(key), pstoken_to_py(value));
            return dict;
        }
    }
    // Reached only for a kind the switch does not list.
    return py::none();
}

py::object pdf_object_to_py_simple(const model::PDFObject& obj) {
    using T = model::PDFObject::Type;
    switch (obj.type()) {
        case T::Null: return py::none();
        case T::Bool: return py_bool(*obj.if_bool());
        case T::Int: return py_int(*obj.if_int());
        case T::Real: return py_float(*obj.if_real());
        // Names and dict keys go through the interning table, so the same name met twice yields
        // the same object while anyone holds it.
        case T::Name: return intern_psliteral(obj.if_name()->text);
        case T::String: {
            const auto& s = *obj.if_string();
            return py_bytes(s.data(), s.size());
        }
        case T::Array: {
            py::object list = new_list();
            for (const model::PDFObject& item : *obj.if_array()) append(list, pdf_object_to_py_simple(item));
            return list;
        }
        case T::Dict: {
            py::object dict = new_dict();
            for (const auto& [key, value] : *obj.if_dict())
                set_item(dict, intern_psliteral(key), pdf_object_to_py_simple(value));
            return dict;
        }
        case T::Stream: return py::none();
        case T::Ref: {
            py::object cls = companion_attr("scrivlet.pdftypes", "PDFObjRef");
            const model::PDFObjRef& r = *obj.if_ref();
            // args owns the three references for the call; raw only borrows them, as Vectorcall
            // takes no ownership.
            py::object args[] = {py::none(), py_int(r.objid), py_int(r.genno)};
            PyObject* raw[] = {args[0].ptr(), args[1].ptr(), args[2].ptr()};
            return tk::steal_checked(PyObject_Vectorcall(cls.ptr(), raw, 3, nullptr));
        }
    }
    return py::none();
}

namespace {

// Declared ahead because stream attributes and values recurse into each other.
py::object convert_internal(const model::PDFObject& obj, const document::PDFDocument& doc, Visited& visited,
                            const ConvertSettings& settings, std::size_t depth);

// Attributes are converted with the same visited set and settings, so references inside a stream's
// dictionary share the caller's cycle protection; keys are always str.
py::object stream_from_core(const model::PDFStream& stream, const document::PDFDocument& doc, Visited& visited,
                            const ConvertSettings& settings, std::size_t depth) {
    py::object attrs = new_dict();
    for (const auto& [key, value] : stream.attrs)
        set_item(attrs, tk::make_str(key), convert_internal(value, doc, visited, settings, depth + 1));
    py::object py_doc = settings.py_doc ? py::borrow(settings.py_doc) : py::none();
    return tk::make_instance(PyPDFStream{stream, attrs, py_doc});
}

// depth grows by one for every container level and for every resolved reference.
py::object convert_internal(const model::PDFObject& obj, const document::PDFDocument& doc, Visited& visited,
                            const ConvertSettings& settings, std::size_t depth) {
    // Resolved references can nest without end in a crafted file.
    if (depth > limits::kMaxNesting) tk::throw_value_error("PDF object nesting too deep");
    using T = model::PDFObject::Type;
    switch (obj.type()) {
        case T::Name:
            // This makes a new companion PSLiteral each time, not the module's interned class.
            if (settings.name_as_psliteral) return name_to_psliteral(obj.if_name()->text);
            return tk::make_str(obj.if_name()->text);
        case T::Array: {
            py::object list = new_list();
            for (const model::PDFObject& item : *obj.if_array())
                append(list, convert_internal(item, doc, visited, settings, depth + 1));
            return list;
        }
        case T::Dict: {
            py::object dict = new_dict();
            for (const auto& [key, value] : *obj.if_dict())
                set_item(dict, tk::make_str(key), convert_internal(value, doc, visited, settings, depth + 1));
            return dict;
        }
        // The stream keeps the current depth; stream_from_core adds one for its attributes.
        case T::Stream: return stream_from_core(*obj.if_stream(), doc, visited, settings, depth);
        case T::Ref: {
            const model::PDFObjRef& r = *obj.if_ref();
            // An unresolved reference becomes PDFObjRef(py_doc, objid), a two-argument call
            // without the generation.
            if (!settings.resolve_refs) {
                py::object cls = companion_attr("scrivlet.pdftypes", "PDFObjRef");
                py::object py_doc = settings.py_doc ? py::borrow(settings.py_doc) : py::none();
                py::object id = py_int(r.objid);
                PyObject* args[] = {py_doc.ptr(), id.ptr()};
                return tk::steal_checked(PyObject_Vectorcall(cls.ptr(), args, 2, nullptr));
            }
            // Pairs are never removed from visited, so any repeat becomes None, not only a cycle.
            // For example, an array holding 5 0 R twice resolves the first entry and gives None
            // for the second.
            if (!visited.insert({r.objid, r.genno}).second) return py::none();
            document::SharedObject fetched;
            try {
                // Only PdfError from the fetch is turned into None; any other exception propagates
                // to the caller.
                fetched = doc.getobj_shared(r.objid);
            } catch (const PdfError&) {
                return py::none();
            }
            return convert_internal(*fetched, doc, visited, settings, depth + 1);
        }
        // Null, Bool, Int, Real and String reach here; every other type is handled above.
        default: return pdf_object_to_py_simple(obj);
    }
}

}  // namespace

// The caller owns visited, so several conversions can share one set and its None-on-repeat rule.
py::object pdf_object_to_py_internal(const model::PDFObject& obj, const document::PDFDocument& doc, Visited& visited,
                                     const ConvertSettings& settings) {
    return convert_internal(obj, doc, visited, settings, 0);
}

py::object pdf_object_to_py(const model::PDFObject& obj, const document::PDFDocument& doc) {
    Visited visited;
    // The settings are: names as str, references resolved, streams bound to None.
    return convert_internal(obj, doc, visited, ConvertSettings{false, true, nullptr}, 0);
}

// No interning here: each call builds a fresh companion object from the name's bytes.
py::object name_to_psliteral(std::string_view name) {
    py::object cls = companion_attr("scrivlet.psparser", "PSLiteral");
    py::object arg = tk::make_bytes(name.data(), name.size());
    return tk::steal_checked(PyObject_CallOneArg(cls.ptr(), arg.ptr()));
}

// Each step runs only if the one before it succeeded. On any failure the Python error is cleared
// and ValueError(msg) is thrown instead, so the function always throws.
void raise_ps_exception(const char* class_name, std::string_view msg) {
    py::object text = tk::make_str(msg);
    PyObject* mod = PyImport_ImportModule("scrivlet.psexceptions");
    PyObject* cls = mod ? PyObject_GetAttrString(mod, class_name) : nullptr;
    PyObject* exc = cls ? PyObject_CallOneArg(cls, text.ptr()) : nullptr;
    Py_XDECREF(cls);
    Py_XDECREF(mod);
    if (!exc) {
        PyErr_Clear();
        tk::throw_value_error(std::string(msg));
    }
    // The exception is raised with the created instance's own type, so a subclass returned by the
    // constructor keeps its identity.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    tk::throw_current();
}

namespace {

// Decoding with "replace" and re-encoding yields valid UTF-8. For example, the bytes A, 0xFF
// become A followed by EF BF BD.
std::string lossy_utf8(const std::string& bytes) {
    py::object text =
        tk::steal_checked(PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace"));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!utf8) tk::throw_current();
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace

// The module's own name classes are read directly; any other object is asked for a `name`
// attribute.
std::optional<std::string> psliteral_name(py::handle obj) {
    if (auto* lit = tk::try_cast<PyPSLiteral>(obj)) return lossy_utf8(lit->name);
    if (auto* kwd = tk::try_cast<PyPSKeyword>(obj)) return lossy_utf8(kwd->name);
    PyObject* name = PyObject_GetAttrString(obj.ptr(), "name");
    if (!name) {
        tk::discard_current_conversion_error();
        return std::nullopt;
    }
    py::object held = py::steal(name);
    if (PyBytes_Check(name))
        return lossy_utf8(std::string(PyBytes_AS_STRING(name), static_cast<std::size_t>(PyBytes_GET_SIZE(name))));
    // A str name is taken as its UTF-8 unchanged; a str with lone surrogates cannot be encoded and
    // yields nothing.
    if (PyUnicode_Check(name)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
        if (!utf8) {
            tk::discard_current_conversion_error();
            return std::nullopt;
        }
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    // A `name` attribute of any other type gives nothing.
    return std::nullopt;
}

// Integers are tried first so that values fitting 64 bits stay exact Ints. Larger ones fall
// through to float: 2**64 becomes the Real 1.8446744073709552e19, while 10**400 overflows the
// float conversion too and yields nothing.
std::optional<model::PDFObject> py_number_to_pdf(PyObject* o) {
    if (PyLong_Check(o) || PyIndex_Check(o)) {
        try {
            return model::PDFObject(tk::to_integer<std::int64_t>(o));
        } catch (...) {
            tk::discard_caught_conversion_error();
        }
    }
    PyNumberMethods* num = Py_TYPE(o)->tp_as_number;
    if (PyFloat_Check(o) || PyLong_Check(o) || (num && (num->nb_float || num->nb_index))) {
        double v = PyFloat_AsDouble(o);
        // -1.0 is a legitimate value, so it counts as failure only when an error is also set.
        if (!(v == -1.0 && PyErr_Occurred())) return model::PDFObject(v);
        tk::discard_current_conversion_error();
    }
    return std::nullopt;
}

namespace {

// How the one Python-to-PDF walker reads a value. Objects: the PDF-object
// readers, for which a str is a name, PSLiteral/PSKeyword (and anything with
// a `name`) are names and PDFStream objects are streams, and dicts are read
// live. Lenient: the casting family's number readers, for which a str stays
// text (a String, whose numbers the core's helpers parse), and dicts are read
// from a snapshot of their items. Either way every failure raises; the
// lenient entry point turns that into nothing.
enum class Reading { Objects, Lenient };

// Calls on_item(key, value) for each entry until it returns false. A live
// read raises RuntimeError when a value's Python code changes the dict, as a
// loop over it in Python does; a snapshot read holds each pair, as that code
// may reach the snapshot too (gc.get_objects).
template <class F>
void each_entry(py::handle dict, Reading reading, F&& on_item) {
    if (reading == Reading::Objects) return tk::for_each_dict_item(dict, on_item);
    py::object items = tk::steal_checked(PyDict_Items(dict.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object pair = py::borrow(PyList_GET_ITEM(items.ptr(), i));
        // A false return from on_item stops the walk early in both modes.
        if (!on_item(py::handle(PyTuple_GET_ITEM(pair.ptr(), 0)), py::handle(PyTuple_GET_ITEM(pair.ptr(), 1)))) return;
    }
}

// Builds what `shape` asks for and only checks the rest (a checked value
// gives Null; see BuildShape).
model::PDFObject to_pdf(py::handle obj, std::size_t depth, ConversionBudget& budget, BuildShape shape,
                        Reading reading) {
    // Nesting is checked before the budget, so an over-deep value fails even while units remain.
    if (depth > limits::kMaxNesting) tk::throw_value_error("PDF object nesting too deep");
    const bool build = shape.levels > 0;
    // Every visited value costs one unit. When none is left, a value that should be built raises
    // "too large", while a merely checked value becomes Null and the check ends quietly.
    if (!budget.take()) {
        if (build) tk::throw_value_error("PDF object too large");
        return model::PDFObject();
    }
    const bool objects = reading == Reading::Objects;
    // Items of a value built in full are built in full; past its first
    // `items` items, or below its last built level, they are only checked.
    const BuildShape inner{build ? shape.levels - (shape.levels != SIZE_MAX) : 0, SIZE_MAX};
    const BuildShape checked{0, SIZE_MAX};
    PyObject* o = obj.ptr();
    if (o == Py_None) return model::PDFObject();
    if (objects)
        if (auto* stream = tk::try_cast<PyPDFStream>(obj))
            return build ? model::PDFObject(stream->stream) : model::PDFObject();
    // bool is tested before numbers because it is an int subclass; otherwise True would become the
    // Int 1.
    if (PyBool_Check(o)) return model::PDFObject(o == Py_True);
    // A NumPy bool is not a Python bool, so its truth is asked for and kept as a Bool rather than
    // a number.
    if (tk::is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(o);
        if (truth < 0) tk::throw_current();
        return model::PDFObject(truth == 1);
    }
    if (auto number = py_number_to_pdf(o)) return std::move(*number);
    if (PyBytes_Check(o)) {
        if (!build) return model::PDFObject();
        return model::PDFObject::string(std::string_view(PyBytes_AS_STRING(o), PyBytes_GET_SIZE(o)));
    }
    if (objects)
        if (auto name = psliteral_name(obj)) return model::PDFObject::name(std::move(*name));
    if (PyUnicode_Check(o)) {
        // The text is converted before the build test, so a str that fails conversion still fails
        // inside a merely checked value.
        std::string text = tk::to_text(obj);
        if (!build) return model::PDFObject();
        // Objects reading makes a str a name; Lenient reading keeps it as a String.
        return objects ? model::PDFObject::name(std::move(text)) : model::PDFObject::string(text);
    }
    if (PyDict_Check(o)) {
        std::vector<model::Dict::Entry> entries;
        each_entry(obj, reading, [&](py::handle key, py::handle value) {
            // A checked dict stops once the budget is spent. A built dict carries on, so the next
            // take() raises "too large".
            if (!build && budget.exhausted()) return false;
            // The key is converted even when nothing is built, so a bad key still fails the check.
            std::string text = tk::to_text(key);
            model::PDFObject item = to_pdf(value, depth + 1, budget, inner, reading);
            if (build) entries.emplace_back(std::move(text), std::move(item));
            return true;
        });
        return build ? model::PDFObject(model::Dict::from_entries(std::move(entries))) : model::PDFObject();
    }
    if (tk::is_sequence(obj)) {
        Py_ssize_t n = PySequence_Size(o);
        if (n < 0) tk::throw_current();
        model::Array items;
        // A length is only a claim: room for what the budget allows at most.
        if (build)
            items.reserve(std::min<std::size_t>(
                {static_cast<std::size_t>(n), shape.items, tessera::limits::kMaxConvertedValues}));
        for (Py_ssize_t i = 0; i < n; ++i) {
            // An item is kept only while building and within the first shape.items. For example,
            // shape {SIZE_MAX, 2} on [1, 2, "x"] keeps 1 and 2 and only checks "x".
            const bool keep = build && static_cast<std::size_t>(i) < shape.items;
            if (!keep && budget.exhausted()) break;
            py::object item = tk::steal_checked(PySequence_GetItem(o, i));
            model::PDFObject value = to_pdf(item, depth + 1, budget, keep ? inner : checked, reading);
            if (keep) items.push_back(std::move(value));
        }
        return build ? model::PDFObject(std::move(items)) : model::PDFObject();
    }
    // Reached for any value no branch above accepted, in either reading.
    tk::throw_type_error("unsupported PDF object type");
}

model::PDFObject to_pdf(py::handle obj, std::size_t depth, ConversionBudget& budget, BuildShape shape) {
    return to_pdf(obj, depth, budget, shape, Reading::Objects);
}

}  // namespace

// Any exception from the walk is handed to discard_caught_error, and the caller sees nothing.
std::optional<model::PDFObject> py_to_pdf_value_lenient(py::handle obj, ConversionBudget& budget, BuildShape shape) {
    try {
        return to_pdf(obj, 0, budget, shape, Reading::Lenient);
    } catch (...) {
        tk::discard_caught_error();
    }
    return std::nullopt;
}

model::PDFObject py_to_pdf_object(py::handle obj, ConversionBudget& budget, BuildShape shape) {
    return to_pdf(obj, 0, budget, shape);
}

// Each call gets a fresh budget and builds the whole value.
model::PDFObject py_to_pdf_object(py::handle obj) {
    ConversionBudget budget;
    return to_pdf(obj, 0, budget, {});
}

// Every value starts at depth 0 with a full shape, but all of them draw on the one budget passed
// in.
model::Dict py_to_pdf_dict(py::handle dict, ConversionBudget& budget) {
    std::vector<model::Dict::Entry> entries;
    tk::for_each_dict_item(dict, [&](py::handle key, py::handle value) {
        std::string name = tk::to_text(key);
        entries.emplace_back(std::move(name), to_pdf(value, 0, budget, {}));
    });
    return model::Dict::from_entries(std::move(entries));
}

// Only one level is resolved: whatever resolve returns is converted as it is, even if it has a
// resolve method itself.
model::PDFObject py_to_pdf_object_resolving_refs(py::handle obj, ConversionBudget& budget, BuildShape shape) {
    if (PyObject* method = PyObject_GetAttrString(obj.ptr(), "resolve")) {
        py::object held_method = py::steal(method);
        PyObject* resolved = PyObject_CallNoArgs(method);
        if (resolved) {
            py::object held = py::steal(resolved);
            return py_to_pdf_object(held, budget, shape);
        }
    }
    // Clears the error from a missing attribute or a failing call, then converts the original
    // object.
    tk::discard_current_error();  // no resolve, or a failing one: the object as it is
    return py_to_pdf_object(obj, budget, shape);
}

model::PDFObject py_to_pdf_object_resolving_refs(py::handle obj) {
    ConversionBudget budget;
    return py_to_pdf_object_resolving_refs(obj, budget, {});
}

std::map<std::string, std::string> py_any_to_string_map(py::handle obj) {
    tk::to_dict(obj);
    std::map<std::string, std::string> out;
    // The result is ordered by key text as std::map orders it; a later key with the same text
    // overwrites an earlier one.
    tk::for_each_dict_item(obj, [&](py::handle key, py::handle value) { out[tk::to_text(key)] = tk::to_text(value); });
    return out;
}

// A non-str name is read as raw bytes: bytes and bytearray directly, and other objects as a list
// of integers 0 to 255, so [80, 68] gives "PD". On any failure it falls back to to_text, whose
// error is the one the caller sees.
std::string ps_name_to_bytes(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) {
        try {
            std::vector<std::uint8_t> bytes;
            if (PyBytes_Check(obj.ptr()) || PyByteArray_Check(obj.ptr())) {
                bytes = tk::to_byte_vector(obj);
            } else {
                bytes = tk::to_list(obj, [](py::handle item) { return tk::to_integer<std::uint8_t>(item); });
            }
            return std::string(bytes.begin(), bytes.end());
        } catch (...) {
            tk::discard_caught_error();
        }
    }
    return tk::to_text(obj);
}

}  // namespace tessera::py
