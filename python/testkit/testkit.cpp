// A test-only module that drives the binding toolkit directly, so its
// argument rules, number forms, borrow flags and class properties can be
// pinned from pytest before every family that uses them exists. Never
// installed with the package.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <ios>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "extract.hpp"
#include "families.hpp"
#include "object_conversion.hpp"
#include "params.hpp"
#include "stream.hpp"
#include "stream_state.hpp"
#include "table.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/api/threads.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/image/export.hpp"
#include "tessera/meter/charge.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/format.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tk = tessera::py::tk;
namespace py = tessera::py;

namespace {

py::object tuple_of(std::initializer_list<py::object> items) {
    py::object t = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const py::object& item : items) PyTuple_SET_ITEM(t.ptr(), i++, py::object(item).release().ptr());
    return t;
}

py::object py_float(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }
py::object py_int(long long v) { return tk::steal_checked(PyLong_FromLongLong(v)); }
py::object py_bool(bool v) { return py::borrow(v ? Py_True : Py_False); }

// ---------------------------------------------------------------- argument kinds

py::object kinds(const tk::Args& a) {
    auto opt = [&](std::size_t i, auto conv) -> py::object {
        if (!a.given(i)) return py::none();
        return a.convert(i, conv);
    };
    return tuple_of({
        opt(0, [](py::handle h) { return py_float(tk::to_number(h)); }),
        opt(1, [](py::handle h) { return py_bool(tk::to_flag(h)); }),
        opt(2, [](py::handle h) { return tk::make_str(tk::to_text(h)); }),
        opt(3, [](py::handle h) { return py_int(tk::to_count(h)); }),
        opt(4, [](py::handle h) { return py::borrow(tk::to_dict(h)); }),
        opt(5,
            [](py::handle h) {
                auto items = tk::to_list(h, [](py::handle x) { return tk::to_integer<std::size_t>(x); });
                py::object list = tk::steal_checked(PyList_New(0));
                for (auto v : items) PyList_Append(list.ptr(), py_int(static_cast<long long>(v)).ptr());
                return list;
            }),
        opt(6,
            [](py::handle h) {
                auto p = tk::to_number_tuple<2>(h);
                return tuple_of({py_float(p[0]), py_float(p[1])});
            }),
        opt(7, [](py::handle h) { return py_bool(tk::is_sequence(h)); }),
        opt(8, [](py::handle h) { return py_int(tk::to_integer<std::int32_t>(h)); }),
    });
}

const tk::Function kKinds{
    {"kinds",
     {{"number", "None"},
      {"flag", "None"},
      {"text", "None"},
      {"count", "None"},
      {"mapping", "None"},
      {"indices", "None"},
      {"point", "None"},
      {"seq", "None"},
      {"i32", "None"}}},
    "Converts each given argument by its kind and returns the results.",
    &kinds,
};

py::object required(const tk::Args& a) {
    return tuple_of({py::borrow(a.get(0)), py::borrow(a.get(1)), py::borrow(a.get(2))});
}

const tk::Function kRequired{
    {"required", {{"a"}, {"b"}, {"c", "None"}}},
    "Returns its three arguments.",
    &required,
};

py::object one(const tk::Args& a) { return py::borrow(a.get(0)); }

const tk::Function kOne{{"one", {{"x"}}}, "Returns its argument.", &one};

// The share of each page budget that extract_pages over the bytes uses (the
// most one page drew, over what a page may draw), by budget name; for the
// benchmarks' table of how close real files come to the limits.
py::object budget_shares(const tk::Args& a) {
    tessera::api::ExtractOptions options;
    std::shared_ptr<const tessera::document::PDFDocument> doc = open_document_from_data(a.get(0), options);
    tessera::api::CallReport report;
    tk::with_error_prefix("Failed to extract pages: ", [&] {
        return tk::without_gil([&] {
            return tessera::api::extract_pages_with_document(doc, options, tessera::api::default_thread_count(),
                                                             &report);
        });
    });
    py::object out = tk::steal_checked(PyDict_New());
    for (std::size_t i = 0; i < tessera::meter::kBudgetCount; ++i) {
        const auto b = static_cast<tessera::meter::Budget>(i);
        const double share = static_cast<double>(report.most[i]) / static_cast<double>(report.allowance[i]);
        py::object v = tk::steal_checked(PyFloat_FromDouble(share));
        const std::string name(tessera::meter::budget_name(b));
        if (PyDict_SetItemString(out.ptr(), name.c_str(), v.ptr()) < 0) tk::throw_current();
    }
    // What the call returns, against its bound.
    const double result = static_cast<double>(report.result_bytes) / static_cast<double>(report.result_allowance);
    if (PyDict_SetItemString(out.ptr(), "call result bytes", tk::steal_checked(PyFloat_FromDouble(result)).ptr()) < 0)
        tk::throw_current();
    return out;
}
const tk::Function kBudgetShares{
    {"budget_shares", {{"data"}}}, "Each page budget's share used by extract_pages' densest page.", &budget_shares};

// What a whole-document call ("text" or "pages") over the bytes drew on
// each budget, its pages together, by budget name: the work the call counted.
py::object budgets_used(const tk::Args& a) {
    const std::string call = a.convert(0, tk::to_text);
    tessera::api::ExtractOptions options;
    std::shared_ptr<const tessera::document::PDFDocument> doc = open_document_from_data(a.get(1), options);
    tessera::api::CallReport report;
    tk::with_error_prefix("budgets_used: ", [&] {
        tk::without_gil([&] {
            const unsigned threads = tessera::api::default_thread_count();
            if (call == "text") {
                tessera::api::extract_text_with_document(doc, options, threads, &report);
            } else if (call == "pages") {
                tessera::api::extract_pages_with_document(doc, options, threads, &report);
            } else {
                throw std::invalid_argument("unknown call " + call);
            }
        });
    });
    py::object out = tk::steal_checked(PyDict_New());
    for (std::size_t i = 0; i < tessera::meter::kBudgetCount; ++i) {
        const std::string name(tessera::meter::budget_name(static_cast<tessera::meter::Budget>(i)));
        if (PyDict_SetItemString(out.ptr(), name.c_str(), py_int(static_cast<long long>(report.used[i])).ptr()) < 0)
            tk::throw_current();
    }
    return out;
}
const tk::Function kBudgetsUsed{{"budgets_used", {{"call"}, {"data"}}},
                                "What a whole-document call's pages over the bytes drew on each budget.",
                                &budgets_used};

// What extract_pages over the bytes counts each of its pages as holding
// once Python has read them, and what it may return: ([estimated bytes of
// each page], allowance), for setting the estimate beside what a process
// truly holds.
py::object result_bytes(const tk::Args& a) {
    tessera::api::ExtractOptions options;
    std::shared_ptr<const tessera::document::PDFDocument> doc = open_document_from_data(a.get(0), options);
    tessera::api::CallReport report;
    std::vector<tessera::layout::LTPage> pages = tk::with_error_prefix("Failed to extract pages: ", [&] {
        return tk::without_gil([&] {
            return tessera::api::extract_pages_with_document(doc, options, tessera::api::default_thread_count(),
                                                             &report);
        });
    });
    py::object estimates = tk::steal_checked(PyList_New(0));
    for (const tessera::layout::LTPage& page : pages)
        if (PyList_Append(estimates.ptr(), py_int(static_cast<long long>(tessera::api::approx_bytes(page))).ptr()) < 0)
            tk::throw_current();
    return tuple_of({estimates, py_int(static_cast<long long>(report.result_allowance))});
}
const tk::Function kResultBytes{{"result_bytes", {{"data"}}},
                                "extract_pages' estimate of what each page holds, and the call's allowance.",
                                &result_bytes};

// ---------------------------------------------------------------- documents across a fork

// A document of this copy of the library, as an opaque handle: open_document
// opens one; held_document opens one one of whose locked sections a thread
// of its own holds for `seconds` (a thread stuck inside while the process
// forks), and returns once that thread is inside; hold_document holds one of
// the document's sections on the calling thread for `seconds`, with the
// interpreter lock let go (a thread of the caller's inside a long call), and
// holders tells how many threads are inside hold_document on it now.
// document_object(handle, n) reads object n through it; page_runs takes a
// handle in place of the bytes.
struct DocumentHandle {
    std::shared_ptr<const tessera::document::PDFDocument> doc;
    std::atomic<int> holders{0};
};
constexpr const char* kHandleName = "tessera.document_handle";

py::object document_handle(std::shared_ptr<const tessera::document::PDFDocument> doc) {
    auto* handle = new DocumentHandle{std::move(doc)};
    PyObject* capsule = PyCapsule_New(handle, kHandleName, [](PyObject* c) {
        delete static_cast<DocumentHandle*>(PyCapsule_GetPointer(c, kHandleName));
    });
    if (!capsule) {
        delete handle;
        tk::throw_current();
    }
    return py::steal(capsule);
}

DocumentHandle& handle_of(py::handle h) {
    auto* handle = static_cast<DocumentHandle*>(PyCapsule_GetPointer(h.ptr(), kHandleName));
    if (!handle) tk::throw_current();
    return *handle;
}

// What release_holds lets go: the holds under way when it is called.
struct Releases {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t count = 0;
};
Releases& releases() {
    static Releases r;
    return r;
}

// Holds one of `doc`'s sections for `seconds`, or until release_holds,
// counted in `holders` while it does; sets `entered` once inside.
void hold_section(const tessera::document::PDFDocument& doc, double seconds, std::atomic<int>& holders,
                  std::atomic<bool>& entered) {
    // A lock of its own: only the section matters, and no other hold (in a
    // child, say) waits for this one.
    std::mutex m;
    const tessera::utils::OwnedGated<std::lock_guard<std::mutex>> lock(doc.sections(), m);
    holders.fetch_add(1);
    entered.store(true);
    {
        Releases& r = releases();
        std::unique_lock wait(r.m);
        const std::uint64_t seen = r.count;
        r.cv.wait_for(wait, std::chrono::duration<double>(seconds), [&] { return r.count != seen; });
    }
    holders.fetch_sub(1);
}

double seconds_arg(const tk::Args& a, std::size_t i) {
    const double seconds = PyFloat_AsDouble(a.get(i).ptr());
    if (seconds == -1.0 && PyErr_Occurred()) tk::throw_current();
    return seconds;
}

py::object open_document(const tk::Args& a) {
    tessera::api::ExtractOptions options;
    return document_handle(open_document_from_data(a.get(0), options));
}
const tk::Function kOpenDocument{{"open_document", {{"data"}}}, "Opens a document as a handle.", &open_document};

py::object held_document(const tk::Args& a) {
    tessera::api::ExtractOptions options;
    const double seconds = seconds_arg(a, 1);
    py::object capsule = document_handle(open_document_from_data(a.get(0), options));
    DocumentHandle& handle = handle_of(capsule);
    // The thread keeps what it uses: the handle may be gone before it ends.
    struct Hold {
        std::atomic<int> holders{0};
        std::atomic<bool> entered{false};
    };
    auto hold = std::make_shared<Hold>();
    std::thread([doc = handle.doc, seconds, hold] {
        hold_section(*doc, seconds, hold->holders, hold->entered);
    }).detach();
    tk::without_gil([&] {
        while (!hold->entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return capsule;
}
const tk::Function kHeldDocument{{"held_document", {{"data"}, {"seconds"}}},
                                 "Opens a document one of whose sections a thread holds for a while.",
                                 &held_document};

py::object hold_document(const tk::Args& a) {
    DocumentHandle& handle = handle_of(a.get(0));
    const double seconds = seconds_arg(a, 1);
    // The capsule is the caller's argument: it outlives the call.
    std::atomic<bool> entered{false};
    tk::without_gil([&] { hold_section(*handle.doc, seconds, handle.holders, entered); });
    return py::none();
}
const tk::Function kHoldDocument{{"hold_document", {{"handle"}, {"seconds"}}},
                                 "Holds one of a document's sections on the calling thread for a while.",
                                 &hold_document};

py::object release_holds(const tk::Args&) {
    Releases& r = releases();
    {
        std::lock_guard lock(r.m);
        ++r.count;
    }
    r.cv.notify_all();
    return py::none();
}
const tk::Function kReleaseHolds{
    {"release_holds", {}}, "Ends every hold of a document's section under way, whatever its time.", &release_holds};

py::object holders(const tk::Args& a) { return py_int(handle_of(a.get(0)).holders.load()); }
const tk::Function kHolders{
    {"holders", {{"handle"}}}, "How many threads are inside hold_document on a document now.", &holders};

py::object document_object(const tk::Args& a) {
    DocumentHandle& handle = handle_of(a.get(0));
    const auto n = static_cast<std::uint32_t>(PyLong_AsUnsignedLong(a.get(1).ptr()));
    if (PyErr_Occurred()) tk::throw_current();
    return tk::with_error_prefix("Failed to resolve object: ",
                                 [&] { return tk::make_str(handle.doc->getobj_shared(n)->type_name()); });
}
const tk::Function kDocumentObject{
    {"document_object", {{"handle"}, {"n"}}}, "The type of object n of a held document.", &document_object};

// The bytes that the fetches of a held document have parsed so far (each
// object read, failures remembered and not read again): what its calls
// cost in parsing, however often they name the same objects.
py::object document_parsed_bytes(const tk::Args& a) {
    return tk::steal_checked(PyLong_FromUnsignedLongLong(handle_of(a.get(0)).doc->parsed_bytes()));
}
const tk::Function kDocumentParsedBytes{{"document_parsed_bytes", {{"handle"}}},
                                        "The bytes a held document's fetches have parsed.",
                                        &document_parsed_bytes};

// ---------------------------------------------------------------- reference types

// The reference count of `obj` after each step of a fixed walk through the
// reference types, less its count before: borrow, copy, move, self-moves and
// assignments, reset, release and steal. The count is back at the start once
// the walk's objects are gone.
py::object reference_walk(const tk::Args& a) {
    PyObject* obj = a.get(0).ptr();
    const Py_ssize_t base = Py_REFCNT(obj);
    std::vector<Py_ssize_t> deltas;
    auto note = [&] { deltas.push_back(Py_REFCNT(obj) - base); };
    {
        py::object x = py::borrow(obj);
        note();  // 1
        py::object y = x;
        note();  // 2
        py::object z = std::move(y);
        note();  // 2
        if (y.is_valid() || !z) tk::throw_runtime_error("a moved-from object must be empty");
        x = z;
        note();  // 2: the same object again
        py::object& alias = x;
        x = std::move(alias);
        note();  // 2: a self-move keeps it
        z.reset();
        note();  // 1
        py::handle h = x.release();
        note();  // 1: released, not dropped
        py::object w = py::steal(h);
        note();  // 1
        y = py::none();
        if (!y.is_none() || w.is_none()) tk::throw_runtime_error("is_none is wrong");
    }
    note();  // 0
    py::object out = tk::steal_checked(PyTuple_New(static_cast<Py_ssize_t>(deltas.size())));
    for (std::size_t i = 0; i < deltas.size(); ++i) {
        py::object delta = tk::steal_checked(PyLong_FromSsize_t(deltas[i]));
        PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), delta.release().ptr());
    }
    return out;
}

const tk::Function kReferenceWalk{{"reference_walk", {{"obj"}}},
                                  "Reference count changes along a walk through the reference types.",
                                  &reference_walk};

// Sets `exc` as the current error, takes it as a python_error (which must
// clear it), and returns (what(), matches(TypeError), matches(exc's class)).
// With None, takes a python_error when no error is set.
py::object captured_error(const tk::Args& a) {
    py::handle exc = a.get(0);
    if (!exc.is_none()) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    py::python_error e;
    if (PyErr_Occurred()) tk::throw_runtime_error("taking the error must clear it");
    py::object own_class = py::borrow(reinterpret_cast<PyObject*>(Py_TYPE(e.value().ptr())));
    return tuple_of({tk::make_str(e.what()), py::borrow(e.matches(PyExc_TypeError) ? Py_True : Py_False),
                     py::borrow(e.matches(own_class) ? Py_True : Py_False)});
}

const tk::Function kCapturedError{
    {"captured_error", {{"exc"}}}, "Takes an error as a python_error; returns what it reports.", &captured_error};

// Raises `exc` (with its traceback) after it went through a python_error, a
// copy of it and a move of that copy, dropping the original on the way.
py::object rethrown_error(const tk::Args& a) {
    py::handle exc = a.get(0);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    std::optional<py::python_error> first(std::in_place);
    py::python_error copy = *first;
    first.reset();
    py::python_error moved = std::move(copy);
    throw moved;
}

const tk::Function kRethrownError{
    {"rethrown_error", {{"exc"}}}, "Raises an error again after copying and moving it.", &rethrown_error};

// ---------------------------------------------------------------- forms

py::object plain(const tk::Args& a) { return tk::make_str(tk::format_plain(a.convert(0, tk::to_number))); }
py::object debug(const tk::Args& a) { return tk::make_str(tk::format_debug(a.convert(0, tk::to_number))); }
py::object debug_tuple(const tk::Args& a) {
    auto values = a.convert(0, [](py::handle h) { return tk::to_list(h, tk::to_number); });
    return tk::make_str(tk::format_debug_tuple(values));
}
py::object quoted(const tk::Args& a) { return tk::make_str(tk::quoted(a.convert(0, tk::to_text))); }
py::object flag(const tk::Args& a) { return tk::make_str(tk::format_flag(a.convert(0, tk::to_flag))); }

const tk::Function kPlain{{"plain", {{"x"}}}, "Plain number form.", &plain};
const tk::Function kDebug{{"debug", {{"x"}}}, "Debug number form.", &debug};
const tk::Function kDebugTuple{{"debug_tuple", {{"values"}}}, "Debug form of a tuple.", &debug_tuple};
const tk::Function kQuoted{{"quoted", {{"text"}}}, "Quoted string form.", &quoted};
const tk::Function kFlag{{"flag", {{"value"}}}, "Flag form.", &flag};

// ---------------------------------------------------------------- inputs

py::object pdf_input(const tk::Args& a) {
    tk::PdfInput input = tk::pdf_input_from_py(a.get(0));
    bool shared = std::holds_alternative<tessera::model::SharedBytes>(input);
    tessera::model::SharedBytes bytes = tk::share(std::move(input));
    return tuple_of({tk::make_str(shared ? "Shared" : "Owned"), tk::make_bytes(bytes.data(), bytes.size())});
}

const tk::Function kPdfInput{{"pdf_input", {{"data"}}}, "Reads document bytes; returns (kind, bytes).", &pdf_input};

py::object read_bytes_and_path(const tk::Args& a) {
    tk::BytesAndPath r = tk::read_bytes_and_path(a.get(0));
    return tuple_of({tk::make_bytes(r.bytes.data(), r.bytes.size()), r.path ? tk::make_str(*r.path) : py::none()});
}

const tk::Function kReadBytesAndPath{
    {"read_bytes_and_path", {{"obj"}}}, "Reads bytes and an optional path.", &read_bytes_and_path};

// Throws the failure named `kind`: core errors, standard-library exceptions,
// a Python error or one of the binding's own.
void throw_kind(const std::string& kind) {
    if (kind == "eof") throw tessera::PdfError::unexpected_eof();
    if (kind == "token") throw tessera::PdfError::token_error(12, "invalid number");
    if (kind == "range") throw std::out_of_range("index 9 out of range");
    if (kind == "stream") throw std::ios_base::failure("basic_filebuf::underflow error reading the file");
    if (kind == "system") throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    if (kind == "length") throw std::length_error("vector::reserve");
    if (kind == "alloc") throw std::bad_alloc();
    if (kind == "python") {
        PyErr_SetString(PyExc_KeyError, "from Python");
        tk::throw_current();
    }
    if (kind == "type") tk::throw_type_error("the binding's own");
}

py::object prefixed_failure(const tk::Args& a) {
    std::string kind = a.convert(0, tk::to_text);
    return tk::with_error_prefix("Failed to do it: ", [&]() -> py::object {
        throw_kind(kind);
        return py::none();
    });
}

const tk::Function kPrefixedFailure{
    {"prefixed_failure", {{"kind"}}}, "Raises a core error under an operation prefix.", &prefixed_failure};

py::object bare_failure(const tk::Args& a) {
    if (a.given(0)) throw_kind(a.convert(0, tk::to_text));
    throw tessera::PdfError::object_not_found(7);
}

const tk::Function kBareFailure{
    {"bare_failure", {{"kind", "None"}}}, "Raises a core error (or the failure named) with no prefix.", &bare_failure};

// ---------------------------------------------------------------- conversions

// A plain description of a PDF object, so tests can see exactly which core
// value a Python value became.
std::string describe(const tessera::model::PDFObject& o) {
    using T = tessera::model::PDFObject::Type;
    switch (o.type()) {
        case T::Null: return "Null";
        case T::Bool: return *o.if_bool() ? "Bool(true)" : "Bool(false)";
        case T::Int: return "Int(" + std::to_string(*o.if_int()) + ")";
        case T::Real: return "Real(" + tk::format_debug(*o.if_real()) + ")";
        case T::Name: return "Name(" + o.if_name()->text + ")";
        case T::String: return "String(" + std::string(o.if_string()->begin(), o.if_string()->end()) + ")";
        case T::Array: {
            std::string out = "Array[";
            bool first = true;
            for (const auto& item : *o.if_array()) {
                if (!first) out += ", ";
                first = false;
                out += describe(item);
            }
            return out + "]";
        }
        case T::Dict: {
            std::string out = "Dict{";
            bool first = true;
            for (const auto& [k, v] : *o.if_dict()) {
                if (!first) out += ", ";
                first = false;
                out += k + ": " + describe(v);
            }
            return out + "}";
        }
        case T::Stream: return "Stream";
        case T::Ref: return "Ref(" + std::to_string(o.if_ref()->objid) + ")";
    }
    return "?";
}

py::object to_pdf(const tk::Args& a) { return tk::make_str(describe(tessera::py::py_to_pdf_object(a.get(0)))); }
py::object to_pdf_resolving(const tk::Args& a) {
    return tk::make_str(describe(tessera::py::py_to_pdf_object_resolving_refs(a.get(0))));
}
py::object ps_exception(const tk::Args& a) {
    std::string cls = a.convert(0, tk::to_text);
    tessera::py::raise_ps_exception(cls.c_str(), a.convert(1, tk::to_text));
}
py::object string_map(const tk::Args& a) {
    auto m = tessera::py::py_any_to_string_map(a.get(0));
    py::object d = tk::steal_checked(PyDict_New());
    for (const auto& [k, v] : m) PyDict_SetItem(d.ptr(), tk::make_str(k).ptr(), tk::make_str(v).ptr());
    return d;
}

const tk::Function kToPdf{{"to_pdf", {{"obj"}}}, "Describes the PDF object a Python value becomes.", &to_pdf};
const tk::Function kToPdfResolving{
    {"to_pdf_resolving", {{"obj"}}}, "As to_pdf, resolving a reference first.", &to_pdf_resolving};
const tk::Function kPsException{{"ps_exception", {{"name"}, {"msg"}}}, "Raises a companion exception.", &ps_exception};
const tk::Function kStringMap{{"string_map", {{"obj"}}}, "Reads a dict of str to str.", &string_map};

// ---------------------------------------------------------------- table settings

namespace lt = tessera::layout::table;

py::object py_text_dir(lt::TextDir d) {
    static const char* const names[] = {"ttb", "btt", "ltr", "rtl"};
    return tk::make_str(names[static_cast<int>(d)]);
}

template <class T, class F>
py::object py_optional(const std::optional<T>& v, F&& conv) {
    return v ? conv(*v) : py::none();
}

py::object py_dict(std::initializer_list<std::pair<const char*, py::object>> items) {
    py::object d = tk::steal_checked(PyDict_New());
    for (const auto& [k, v] : items) PyDict_SetItemString(d.ptr(), k, v.ptr());
    return d;
}

py::object py_box4(double a, double b, double c, double d) {
    return tuple_of({py_float(a), py_float(b), py_float(c), py_float(d)});
}

// An explicit line as (kind, value): ("coord", x), ("rect", box),
// ("curve", [(x, y), ...]) or ("edge", {fields}).
py::object py_explicit_line(const lt::ExplicitLine& line) {
    if (const double* x = std::get_if<double>(&line)) return tuple_of({tk::make_str("coord"), py_float(*x)});
    if (const lt::BBox* b = std::get_if<lt::BBox>(&line)) {
        return tuple_of({tk::make_str("rect"), py_box4(b->x0, b->top, b->x1, b->bottom)});
    }
    if (const lt::CurvePoints* pts = std::get_if<lt::CurvePoints>(&line)) {
        py::object list = tk::steal_checked(PyList_New(0));
        for (const auto& [x, y] : *pts) PyList_Append(list.ptr(), tuple_of({py_float(x), py_float(y)}).ptr());
        return tuple_of({tk::make_str("curve"), list});
    }
    const lt::EdgeObj& e = std::get<lt::EdgeObj>(line);
    py::object orientation =
        !e.orientation ? py::none() : tk::make_str(*e.orientation == lt::Orientation::Vertical ? "v" : "h");
    return tuple_of({tk::make_str("edge"), py_dict({{"object_type", tk::make_str(e.object_type)},
                                                    {"x0", py_float(e.x0)},
                                                    {"x1", py_float(e.x1)},
                                                    {"top", py_float(e.top)},
                                                    {"bottom", py_float(e.bottom)},
                                                    {"width", py_float(e.width)},
                                                    {"height", py_float(e.height)},
                                                    {"orientation", orientation}})});
}

py::object py_explicit_lines(const std::vector<lt::ExplicitLine>& lines) {
    py::object list = tk::steal_checked(PyList_New(0));
    for (const auto& line : lines) PyList_Append(list.ptr(), py_explicit_line(line).ptr());
    return list;
}

// Every field of the parsed settings, text settings under "text_settings".
py::object table_settings(const tk::Args& a) {
    const lt::TableSettings s = tessera::py::params::parse_table_settings(a.given(0) ? a.get(0) : py::handle());
    const lt::TextSettings& t = s.text_settings;
    static const char* const policies[] = {"auto", "always", "never"};
    auto f = [](double v) { return py_float(v); };
    py::object text = py_dict({
        {"x_tolerance", py_float(t.x_tolerance)},
        {"y_tolerance", py_float(t.y_tolerance)},
        {"x_tolerance_ratio", py_optional(t.x_tolerance_ratio, f)},
        {"y_tolerance_ratio", py_optional(t.y_tolerance_ratio, f)},
        {"keep_blank_chars", py_bool(t.keep_blank_chars)},
        {"use_text_flow", py_bool(t.use_text_flow)},
        {"vertical_ttb", py_bool(t.vertical_ttb)},
        {"horizontal_ltr", py_bool(t.horizontal_ltr)},
        {"line_dir", py_text_dir(t.line_dir)},
        {"char_dir", py_text_dir(t.char_dir)},
        {"line_dir_rotated", py_optional(t.line_dir_rotated, py_text_dir)},
        {"char_dir_rotated", py_optional(t.char_dir_rotated, py_text_dir)},
        {"split_at_punctuation", tk::make_str(t.split_at_punctuation)},
        {"expand_ligatures", py_bool(t.expand_ligatures)},
        {"layout", py_bool(t.layout)},
    });
    return py_dict({
        {"probe_policy", tk::make_str(policies[static_cast<int>(s.probe_policy)])},
        {"vertical_strategy", tk::make_str(s.vertical_strategy)},
        {"horizontal_strategy", tk::make_str(s.horizontal_strategy)},
        {"explicit_vertical_lines", py_explicit_lines(s.explicit_vertical_lines)},
        {"explicit_horizontal_lines", py_explicit_lines(s.explicit_horizontal_lines)},
        {"snap_x_tolerance", py_float(s.snap_x_tolerance)},
        {"snap_y_tolerance", py_float(s.snap_y_tolerance)},
        {"join_x_tolerance", py_float(s.join_x_tolerance)},
        {"join_y_tolerance", py_float(s.join_y_tolerance)},
        {"edge_min_length", py_float(s.edge_min_length)},
        {"edge_min_length_prefilter", py_float(s.edge_min_length_prefilter)},
        {"min_words_vertical", py_int(static_cast<long long>(s.min_words_vertical))},
        {"min_words_horizontal", py_int(static_cast<long long>(s.min_words_horizontal))},
        {"intersection_x_tolerance", py_float(s.intersection_x_tolerance)},
        {"intersection_y_tolerance", py_float(s.intersection_y_tolerance)},
        {"text_settings", text},
    });
}

const tk::Function kTableSettings{
    {"table_settings", {{"settings", "None"}}},
    "Parses table settings (absent when not given) and returns every field.",
    &table_settings,
};

py::object explicit_lines(const tk::Args& a) {
    return py_explicit_lines(tessera::py::params::parse_explicit_lines(a.get(0)));
}

const tk::Function kExplicitLines{{"explicit_lines", {{"lines"}}}, "Parses explicit lines.", &explicit_lines};

py::object py_geometry(const lt::PageGeometry& g) {
    return tuple_of({py_box4(g.page_bbox.x0, g.page_bbox.top, g.page_bbox.x1, g.page_bbox.bottom),
                     py_box4(g.mediabox[0], g.mediabox[1], g.mediabox[2], g.mediabox[3]), py_float(g.initial_doctop),
                     py_bool(g.force_crop)});
}

// Each geometry as (page_bbox, mediabox, initial_doctop, force_crop).
py::object page_geometries(const tk::Args& a) {
    py::object list = tk::steal_checked(PyList_New(0));
    for (const auto& g : tessera::py::params::parse_page_geometries(a.get(0))) {
        PyList_Append(list.ptr(), py_geometry(g).ptr());
    }
    return list;
}

const tk::Function kPageGeometries{{"page_geometries", {{"geometries"}}}, "Parses page geometries.", &page_geometries};

// ---------------------------------------------------------------- documents

// Opens a document over the caller's bytes and resolves every object from
// several threads at once with the interpreter lock released; returns, per
// thread, how many objects resolved.
py::object resolve_all_parallel(const tk::Args& a) {
    tk::PdfInput input = tk::pdf_input_from_py(a.get(0));
    std::uint32_t nthreads = a.convert(1, tk::to_count);
    bool caching = a.convert(2, tk::to_flag);
    auto doc = tk::with_error_prefix("Failed to parse PDF: ", [&] {
        return tessera::document::PDFDocument::new_from_bytes_with_cache(tk::share(std::move(input)), "",
                                                                         caching ? 1024 : 0);
    });
    std::vector<long long> counts(nthreads, 0);
    tk::without_gil([&] {
        std::vector<std::thread> threads;
        for (std::uint32_t t = 0; t < nthreads; ++t) {
            threads.emplace_back([&, t] {
                auto ids = doc->get_objids();
                for (std::size_t k = 0; k < ids.size(); ++k) {
                    std::uint32_t id = ids[(k + t * 7) % ids.size()];
                    try {
                        auto obj = doc->getobj_shared(id);
                        if (const auto* stream = obj->if_stream()) (void)doc->decode_stream(*stream);
                        ++counts[t];
                    } catch (const tessera::PdfError&) {}
                }
            });
        }
        for (auto& th : threads) th.join();
    });
    py::object list = tk::steal_checked(PyList_New(0));
    for (long long c : counts) PyList_Append(list.ptr(), py_int(c).ptr());
    return list;
}

const tk::Function kResolveAllParallel{{"resolve_all_parallel", {{"data"}, {"threads"}, {"caching"}}},
                                       "Resolves every object from several threads.",
                                       &resolve_all_parallel};

// ---------------------------------------------------------------- locks

// A mutex held by a thread that needs the interpreter lock before it lets go:
// locking it while holding the interpreter lock would deadlock, so this only
// returns if the wait lets the interpreter lock go.
py::object contended_lock(const tk::Args&) {
    std::mutex mutex;
    std::atomic<bool> holding{false};
    std::thread worker([&] {
        std::lock_guard<std::mutex> held(mutex);
        holding = true;
        tk::AcquireGil gil;
        py::object touched = tk::make_str("needs the interpreter");
    });
    while (!holding) std::this_thread::yield();
    { auto lock = tk::lock_with_gil_released(mutex); }
    tk::without_gil([&] { worker.join(); });
    return py::borrow(Py_True);
}

const tk::Function kContendedLock{
    {"contended_lock", {}}, "Locks a mutex whose holder needs the interpreter.", &contended_lock};

// Calls `fn` from a section that let the interpreter lock go and takes it
// back for the call, as the path read's signal call back does.
py::object call_with_lock_released(const tk::Args& a) {
    py::handle fn = a.get(0);
    py::object result;
    tk::without_gil([&] {
        tk::AcquireGil gil;
        result = tk::steal_checked(PyObject_CallNoArgs(fn.ptr()));
    });
    return result;
}

const tk::Function kCallWithLockReleased{
    {"call_with_lock_released", {{"fn"}}}, "Calls fn with the lock let go and taken back.", &call_with_lock_released};

// ---------------------------------------------------------------- classes

// Holds document bytes as the core would, to test the buffer's lifetime.
struct Holder {
    tessera::model::SharedBytes bytes;

    static PyTypeObject* build_type();
};

Holder make_holder(const tk::Args& a) { return Holder{tk::share(tk::pdf_input_from_py(a.get(0)))}; }
const tk::Constructor<Holder> kHolderNew{{"Holder", {{"data"}}}, &make_holder};

py::object holder_data(PyObject* self, const tk::Args&) {
    auto h = tk::shared<Holder>(self);
    return tk::make_bytes(h->bytes.data(), h->bytes.size());
}
const tk::Method kHolderData{{"data", {}, "Holder"}, "The held bytes.", &holder_data};

// Drops the last share on a thread that does not hold the interpreter lock.
py::object holder_drop_on_thread(PyObject* self, const tk::Args&) {
    auto h = tk::exclusive<Holder>(self);
    tessera::model::SharedBytes moved = std::move(h->bytes);
    h->bytes = {};
    tk::without_gil([&] {
        std::thread t([b = std::move(moved)]() mutable { b = {}; });
        t.join();
    });
    return py::none();
}
const tk::Method kHolderDrop{
    {"drop_on_thread", {}, "Holder"}, "Drops the bytes on another thread.", &holder_drop_on_thread};

PyTypeObject* Holder::build_type() {
    return tk::ClassBuilder<Holder>("Holder", "Holds document bytes.")
        .constructor<&kHolderNew>()
        .method<&kHolderData>()
        .method<&kHolderDrop>()
        .build();
}

// A counter with every kind of member.
struct Counter {
    std::uint32_t value = 0;
    static PyTypeObject* build_type();
};

Counter make_counter(const tk::Args& a) { return Counter{a.convert_or(0, tk::to_count, 0u)}; }
const tk::Constructor<Counter> kCounterNew{{"Counter", {{"start", "0"}}}, &make_counter};

py::object counter_incr(PyObject* self, const tk::Args& a) {
    auto c = tk::exclusive<Counter>(self);
    c->value += a.convert_or(0, tk::to_count, 1u);
    return py_int(c->value);
}
const tk::Method kCounterIncr{{"incr", {{"by", "1"}}, "Counter"}, "Adds to the counter.", &counter_incr};

// Calls fn(self) while holding the counter exclusively / shared.
py::object counter_with_exclusive(PyObject* self, const tk::Args& a) {
    auto c = tk::exclusive<Counter>(self);
    return tk::steal_checked(PyObject_CallOneArg(a.get(0).ptr(), self));
}
py::object counter_with_shared(PyObject* self, const tk::Args& a) {
    auto c = tk::shared<Counter>(self);
    return tk::steal_checked(PyObject_CallOneArg(a.get(0).ptr(), self));
}
const tk::Method kCounterWithExclusive{
    {"with_exclusive", {{"fn"}}, "Counter"}, "Calls fn(self) under exclusive use.", &counter_with_exclusive};
const tk::Method kCounterWithShared{
    {"with_shared", {{"fn"}}, "Counter"}, "Calls fn(self) under shared use.", &counter_with_shared};

py::object counter_zero(PyObject* cls, const tk::Args&) { return tk::steal_checked(PyObject_CallNoArgs(cls)); }
const tk::Method kCounterZero{{"zero", {}, "Counter"}, "A new counter at zero.", &counter_zero, tk::MethodKind::Class};

py::object counter_get_value(PyObject* self) { return py_int(tk::shared<Counter>(self)->value); }
void counter_set_value(PyObject* self, py::handle v) {
    std::uint32_t value;
    try {
        value = tk::to_count(v);
    } catch (...) {
        tk::rethrow_as_argument_error("value");
    }
    tk::exclusive<Counter>(self)->value = value;
}

py::object counter_repr(PyObject* self) {
    return tk::make_str("Counter(" + std::to_string(tk::shared<Counter>(self)->value) + ")");
}

PyTypeObject* Counter::build_type() {
    return tk::ClassBuilder<Counter>("Counter", "A counter.")
        .constructor<&kCounterNew>()
        .method<&kCounterIncr>()
        .method<&kCounterWithExclusive>()
        .method<&kCounterWithShared>()
        .method<&kCounterZero>()
        .property<&counter_get_value, &counter_set_value>("value", "The current value.")
        .repr<&counter_repr>()
        .build();
}

// Subclassable, with instance attributes.
struct Base {
    static PyTypeObject* build_type();
};
Base make_base(const tk::Args&) { return Base{}; }
const tk::Constructor<Base> kBaseNew{{"Base", {}}, &make_base};
PyTypeObject* Base::build_type() {
    return tk::ClassBuilder<Base>("Base", "A class Python may derive from.", {.subclassable = true, .has_dict = true})
        .constructor<&kBaseNew>()
        .build();
}

// No constructor: Python cannot instantiate it.
struct Sealed {
    static PyTypeObject* build_type();
};
PyTypeObject* Sealed::build_type() { return tk::ClassBuilder<Sealed>("Sealed", "Made only by the library.").build(); }

py::object make_sealed(const tk::Args&) { return tk::make_instance(Sealed{}); }
const tk::Function kMakeSealed{{"make_sealed", {}}, "Returns a Sealed object.", &make_sealed};

// The conversion every entry point applies to its `laparams` argument:
// None, or the seven core values.
py::object core_laparams(const tk::Args& a) {
    auto p = tessera::py::laparams_argument(a, 0);
    if (!p) return py::none();
    return tuple_of({py_float(p->line_overlap), py_float(p->char_margin), py_float(p->line_margin),
                     py_float(p->word_margin), p->boxes_flow ? py_float(*p->boxes_flow) : py::none(),
                     py_bool(p->detect_vertical), py_bool(p->all_texts)});
}
const tk::Function kCoreLAParams{
    {"core_laparams", {{"laparams", "None"}}}, "Converts layout parameters.", &core_laparams};

// ---------------------------------------------------------------- the async stream's seam

// The seam of this module's copy of the async stream: every stream it makes
// holds its pages until release_pages lets some go, so that tests reach its
// states on cue (awaitables that wait, pages given to awaitables whose loops
// never run, loops that close or refuse); a loop may be made to refuse the
// stream's call backs, and the call backs loops took are counted.
class HeldStreams final : public tessera::py::async_stream::Seam {
public:
    using State = tessera::py::async_stream::State;

    void hold(const std::shared_ptr<State>& st) {
        std::lock_guard lock(mutex_);
        std::erase_if(held_, [](const auto& kv) { return kv.second.state.expired(); });
        Entry& e = held_[st.get()];
        e = Entry();
        e.state = st;
    }
    void release(const std::shared_ptr<State>& st, std::size_t count) {
        {
            std::lock_guard lock(mutex_);
            if (Entry* e = find(*st)) e->permits += count;
        }
        // Taken and let go, so that the pump is either still to test its
        // wait or already waits for this notification.
        { std::lock_guard lock(st->mutex); }
        st->pump_wait.notify_all();
    }
    void refuse(const std::shared_ptr<State>& st, PyObject* loop) {
        std::lock_guard lock(mutex_);
        if (Entry* e = find(*st)) e->refusing.push_back(loop);
    }
    std::size_t call_backs(const std::shared_ptr<State>& st) {
        std::lock_guard lock(mutex_);
        Entry* e = find(*st);
        return e ? e->call_backs : 0;
    }

    bool may_take(const State& st) override {
        std::lock_guard lock(mutex_);
        Entry* e = find(st);
        return !e || e->permits > 0;
    }
    void took(const State& st) override {
        std::lock_guard lock(mutex_);
        if (Entry* e = find(st); e && e->permits > 0) --e->permits;
    }
    bool refuses(const State& st, PyObject* loop) override {
        std::lock_guard lock(mutex_);
        Entry* e = find(st);
        return e && std::find(e->refusing.begin(), e->refusing.end(), loop) != e->refusing.end();
    }
    void called_back(const State& st) override {
        std::lock_guard lock(mutex_);
        if (Entry* e = find(st)) ++e->call_backs;
    }
    void fail_taking_in(const std::shared_ptr<State>& st) {
        std::lock_guard lock(mutex_);
        if (Entry* e = find(*st)) e->fail_taking_in = true;
    }
    void taking_in(const State& st) override {
        std::lock_guard lock(mutex_);
        if (Entry* e = find(st); e && e->fail_taking_in) throw std::bad_alloc();
    }

private:
    struct Entry {
        std::weak_ptr<State> state;  // an entry whose stream is gone is stale
        std::size_t permits = 0;
        std::vector<PyObject*> refusing;  // identities: the tests keep these loops alive
        std::size_t call_backs = 0;
        bool fail_taking_in = false;
    };
    Entry* find(const State& st) {
        auto it = held_.find(&st);
        return it != held_.end() && !it->second.state.expired() ? &it->second : nullptr;
    }
    std::mutex mutex_;
    std::unordered_map<const State*, Entry> held_;
};

HeldStreams& held_streams() {
    static HeldStreams* seam = new HeldStreams;  // never destroyed: pumps may use it until the exit
    return *seam;
}

py::object held_pages_async(const tk::Args& a) {
    tk::PdfInput input = tk::pdf_input_from_py(a.get(0));
    tessera::api::ExtractOptions options;
    options.page_numbers = tessera::py::read_page_numbers_arg(a, 1);
    tessera::model::SharedBytes bytes = tk::share(std::move(input));
    auto doc = tk::with_error_prefix("Failed to extract pages: ",
                                     [&] { return tessera::api::open_stream_document(bytes.span(), options); });
    // Held before Python sees it: no result is taken before a ticket asks.
    py::object stream = tessera::py::async_stream::make_stream(std::move(doc), std::move(options));
    held_streams().hold(tessera::py::async_stream::state_of_stream(stream));
    return stream;
}
const tk::Function kHeldPagesAsync{{"held_pages_async", {{"data"}, {"page_numbers", "None"}}},
                                   "An async page stream that holds its pages.",
                                   &held_pages_async};

py::object release_pages(const tk::Args& a) {
    held_streams().release(tessera::py::async_stream::state_of_stream(a.get(0)),
                           a.convert(1, tk::to_integer<std::size_t>));
    return py::none();
}
const tk::Function kReleasePages{
    {"release_pages", {{"stream"}, {"count"}}}, "Lets `count` more pages of a held stream go.", &release_pages};

py::object refuse_call_backs(const tk::Args& a) {
    held_streams().refuse(tessera::py::async_stream::state_of_stream(a.get(0)), a.get(1).ptr());
    return py::none();
}
const tk::Function kRefuseCallBacks{{"refuse_call_backs", {{"stream"}, {"loop"}}},
                                    "Makes a loop refuse the stream's call backs, as a closed loop does.",
                                    &refuse_call_backs};

py::object fail_taking_in(const tk::Args& a) {
    held_streams().fail_taking_in(tessera::py::async_stream::state_of_stream(a.get(0)));
    return py::none();
}
const tk::Function kFailTakingIn{{"fail_taking_in", {{"stream"}}},
                                 "Makes the pump of a held stream run out of memory as it takes its results in.",
                                 &fail_taking_in};

py::object refuse_thread_starts(const tk::Args& a) {
    tessera::api::refuse_thread_starts(a.convert(0, tk::to_integer<std::size_t>),
                                       a.convert(1, tk::to_integer<std::size_t>));
    return py::none();
}
const tk::Function kRefuseThreadStarts{
    {"refuse_thread_starts", {{"after"}, {"count"}}},
    "Of this copy's thread starts after the next `after`, refuses the following `count` as the system does.",
    &refuse_thread_starts};

py::object hold_thread_starts(const tk::Args& a) {
    tessera::api::hold_thread_starts(a.convert(0, tk::to_flag));
    return py::none();
}
const tk::Function kHoldThreadStarts{
    {"hold_thread_starts", {{"held"}}},
    "While held, every thread this copy starts waits before its function until let go.",
    &hold_thread_starts};

py::object threads_held(const tk::Args&) { return py_int(static_cast<long long>(tessera::api::threads_held())); }
const tk::Function kThreadsHeld{
    {"threads_held", {}}, "How many of this copy's threads wait at the hold.", &threads_held};

py::object library_threads(const tk::Args&) { return py_int(static_cast<long long>(tessera::api::library_threads())); }
const tk::Function kLibraryThreads{
    {"library_threads", {}}, "How many threads this copy has made whose function has not returned.", &library_threads};

py::object call_backs_taken(const tk::Args& a) {
    return py_int(
        static_cast<long long>(held_streams().call_backs(tessera::py::async_stream::state_of_stream(a.get(0)))));
}
const tk::Function kCallBacksTaken{
    {"call_backs_taken", {{"stream"}}}, "How many call backs the stream's loops have taken.", &call_backs_taken};

// Every run of one page index, by a stream of this copy, waits at its start
// until let go: the stream's pump then waits in the core for that page while
// the pages before it are read (hold_page_run(index), let_page_run_go()).
std::mutex g_hold_mutex;
std::condition_variable g_hold_cv;
std::optional<std::size_t> g_held_page;

void wait_while_held(std::size_t page) {
    std::unique_lock lock(g_hold_mutex);
    g_hold_cv.wait(lock, [&] { return g_held_page != page; });
}

py::object hold_page_run(const tk::Args& a) {
    const auto page = a.convert(0, tk::to_integer<std::size_t>);
    {
        std::lock_guard lock(g_hold_mutex);
        g_held_page = page;
    }
    tessera::api::set_page_run_hook(&wait_while_held);
    return py::none();
}
const tk::Function kHoldPageRun{
    {"hold_page_run", {{"index"}}}, "Makes every run of a page index wait at its start until let go.", &hold_page_run};

py::object let_page_run_go(const tk::Args&) {
    {
        std::lock_guard lock(g_hold_mutex);
        g_held_page.reset();
    }
    g_hold_cv.notify_all();
    return py::none();
}
const tk::Function kLetPageRunGo{{"let_page_run_go", {}}, "Lets the runs of the held page index go.", &let_page_run_go};

// The text of each selection of pages, read by calls one after another on
// one document of this copy of the library, with its object-stream backstop
// set to `backstop` bytes meanwhile.
py::object texts_with_objstm_backstop(const tk::Args& a) {
    tk::PdfInput input = tk::pdf_input_from_py(a.get(0));
    const auto backstop = a.convert(1, tk::to_integer<std::uint64_t>);
    std::vector<std::vector<std::size_t>> selections;
    py::handle list = a.get(2);
    for (Py_ssize_t i = 0; i < PyList_Size(list.ptr()); ++i) {
        py::handle pages = PyList_GET_ITEM(list.ptr(), i);
        std::vector<std::size_t>& sel = selections.emplace_back();
        for (Py_ssize_t k = 0; k < PyList_Size(pages.ptr()); ++k)
            sel.push_back(tk::to_integer<std::size_t>(PyList_GET_ITEM(pages.ptr(), k)));
    }
    tessera::model::SharedBytes bytes = tk::share(std::move(input));
    std::vector<std::string> texts;
    tk::without_gil([&] {
        tessera::document::set_objstm_backstop_for_tests(backstop);
        struct Restore {
            ~Restore() { tessera::document::set_objstm_backstop_for_tests(0); }
        } restore;
        tessera::api::ExtractOptions options;
        auto doc = tessera::api::open_stream_document(bytes.span(), options);
        for (std::vector<std::size_t>& sel : selections) {
            options.page_numbers = std::move(sel);
            texts.push_back(tessera::api::extract_text_with_document(doc, options));
        }
    });
    py::object out = tk::steal_checked(PyList_New(0));
    for (const std::string& t : texts) PyList_Append(out.ptr(), tk::make_str(t).ptr());
    return out;
}
const tk::Function kTextsWithObjstmBackstop{
    {"texts_with_objstm_backstop", {{"data"}, {"backstop"}, {"selections"}}},
    "Texts of calls made one after another on one document, with a scaled object-stream backstop.",
    &texts_with_objstm_backstop};

// ---------------------------------------------------------------- page runs

// How often each page ran (a first run or a second) in the calls of this
// copy of the library, and on which threads (their native ids), through the
// core's page run hook.
std::mutex g_runs_mutex;
std::map<std::size_t, std::size_t> g_runs;
std::set<long> g_run_threads;
// The reports of the meters of the last page_runs call: one for a
// whole-document call, one per page through process_page.
std::vector<tessera::api::CallReport> g_reports;

void count_run(std::size_t page) {
    const long thread = static_cast<long>(::gettid());
    std::lock_guard lock(g_runs_mutex);
    ++g_runs[page];
    g_run_threads.insert(thread);
}

// Each analysed page as (the text of its text boxes, how many items it
// holds at its top level).
py::object page_texts(const std::vector<tessera::layout::LTPage>& pages) {
    py::object out = tk::steal_checked(PyList_New(0));
    for (const tessera::layout::LTPage& page : pages) {
        std::string text;
        for (const tessera::layout::LTItem& item : page.container.items)
            if (const auto* box = std::get_if<tessera::layout::TextBoxType>(&item))
                text += tessera::layout::get_text(*box);
        py::object entry = tuple_of({tk::make_str(text), py_int(static_cast<long long>(page.container.items.size()))});
        if (PyList_Append(out.ptr(), entry.ptr()) < 0) tk::throw_current();
    }
    return out;
}

// Each page of the document in page order through process_page, as a
// caller of the module's process_page runs them: a call of its own for each
// page, on the calling thread, its report appended to `reports`.
std::vector<tessera::layout::LTPage> pages_processed_alone(
    const std::shared_ptr<const tessera::document::PDFDocument>& doc, std::vector<tessera::api::CallReport>& reports,
    const tessera::api::StreamPoll& poll) {
    namespace api = tessera::api;
    std::vector<tessera::layout::LTPage> pages;
    tessera::document::PageIterator it(doc);
    for (std::size_t index = 0;; ++index) {
        std::optional<tessera::document::PageIterator::Item> item = it.next();
        if (!item) break;
        if (item->error) throw *item->error;
        const tessera::document::PDFPage& page = *item->page;
        tessera::interp::PDFResourceManager rsrcmgr = tessera::interp::PDFResourceManager::with_caching(true);
        tessera::arena::PageArena arena;
        tessera::converter::PDFPageAggregator aggregator(api::default_laparams(),
                                                         static_cast<std::int32_t>(page.pageid), nullptr, arena);
        api::CallReport& report = reports.emplace_back();
        count_run(index);
        pages.push_back(api::process_page(page, aggregator, rsrcmgr, *doc, &report, poll));
    }
    return pages;
}

// Runs a whole-document call ("text", "pages", "tables" or "images", the
// images written into `output_dir`; or "process_page", each page a call of
// its own on the calling thread) over `data` (bytes, or a document
// handle) on exactly `threads` workers; returns
// (runs, result, cuts): how many times each page index ran, the result (the
// text; each page's text and item count; the number of tables of each
// page), and the report's cuts as (bound, first page, others) tuples. With
// `polled`, the call polls as the module's calls do (signal_poll: on the
// main thread only).
py::object page_runs(const tk::Args& a) {
    namespace api = tessera::api;
    const std::string call = a.convert(0, tk::to_text);
    const auto threads = a.convert(2, tk::to_integer<unsigned>);
    const std::string output_dir = a.convert_or(3, tk::to_path, std::string());
    const bool polled = a.convert_or(4, tk::to_flag, false);
    const api::StreamPoll poll = polled ? py::signal_poll() : api::StreamPoll();
    api::ExtractOptions options;
    std::shared_ptr<const tessera::document::PDFDocument> doc =
        PyCapsule_CheckExact(a.get(1).ptr()) ? handle_of(a.get(1)).doc : open_document_from_data(a.get(1), options);
    {
        std::lock_guard lock(g_runs_mutex);
        g_runs.clear();
        g_run_threads.clear();
    }
    g_reports.clear();
    std::vector<api::CallReport> reports;
    api::CallReport report;
    std::string text;
    std::vector<tessera::layout::LTPage> pages;
    std::vector<api::PageTables> tables;
    tessera::api::set_page_run_hook(&count_run);
    struct Unhook {
        ~Unhook() { tessera::api::set_page_run_hook(nullptr); }
    } unhook;
    tk::with_error_prefix("page_runs: ", [&] {
        tk::without_gil([&] {
            if (call == "text") {
                text = api::extract_text_with_document(doc, options, threads, &report, poll);
            } else if (call == "pages") {
                pages = api::extract_pages_with_document(doc, options, threads, &report, poll);
            } else if (call == "images") {
                pages = api::extract_pages_with_images_with_document(doc, options, output_dir, &report, poll);
            } else if (call == "process_page") {
                pages = pages_processed_alone(doc, reports, poll);
            } else if (call == "tables") {
                const std::vector<std::size_t> order = api::build_page_order(*doc, options);
                const tessera::layout::table::PageGeometry geom{{0, 0, 612, 792}, {0, 0, 612, 792}, 0.0, false};
                tables = api::extract_tables_with_document_geometries(doc, options, {}, std::vector(order.size(), geom),
                                                                      threads, &report, poll);
            } else {
                throw std::invalid_argument("unknown call " + call);
            }
        });
    });
    py::object runs = tk::steal_checked(PyDict_New());
    {
        std::lock_guard lock(g_runs_mutex);
        for (const auto& [page, n] : g_runs)
            if (PyDict_SetItem(runs.ptr(), py_int(static_cast<long long>(page)).ptr(),
                               py_int(static_cast<long long>(n)).ptr()) < 0)
                tk::throw_current();
    }
    py::object result;
    if (call == "text") {
        result = tk::make_str(text);
    } else if (call == "tables") {
        result = tk::steal_checked(PyList_New(0));
        for (const api::PageTables& t : tables)
            if (PyList_Append(result.ptr(), py_int(static_cast<long long>(t.size())).ptr()) < 0) tk::throw_current();
    } else {
        result = page_texts(pages);
    }
    if (call == "process_page") {
        for (const api::CallReport& r : reports) report.cuts.insert(report.cuts.end(), r.cuts.begin(), r.cuts.end());
    } else {
        reports.push_back(report);
    }
    g_reports = std::move(reports);
    py::object cuts = tk::steal_checked(PyList_New(0));
    for (const api::CutReport& c : report.cuts) {
        py::object cut =
            tuple_of({tk::make_str(std::string(c.budget)), py_int(static_cast<long long>(c.page)), py_bool(c.others)});
        if (PyList_Append(cuts.ptr(), cut.ptr()) < 0) tk::throw_current();
    }
    return tuple_of({runs, result, cuts});
}
// Sets the most the pages a call of the test kit's library returns at once
// may hold (0 restores the usual cap).
py::object set_pages_result_cap(const tk::Args& a) {
    tessera::api::set_pages_result_cap_for_tests(a.convert(0, tk::to_integer<std::uint64_t>));
    return py::none();
}
const tk::Function kSetPagesResultCap{{"set_pages_result_cap", {{"bytes"}}},
                                      "Sets what the pages a call returns at once may hold (0: the usual cap).",
                                      &set_pages_result_cap};

// Sets what a call of the test kit's library writing a document's images
// may write in all (0 restores the usual cap).
py::object set_image_export_cap(const tk::Args& a) {
    tessera::api::set_image_export_cap_for_tests(a.convert(0, tk::to_integer<std::uint64_t>));
    return py::none();
}
const tk::Function kSetImageExportCap{{"set_image_export_cap", {{"bytes"}}},
                                      "Sets what a call writing a document's images may write (0: the usual cap).",
                                      &set_image_export_cap};

const tk::Function kPageRuns{
    {"page_runs", {{"call"}, {"data"}, {"threads"}, {"output_dir", "None"}, {"polled", "False"}}},
    "Runs a whole-document call on a given number of workers, counting each page's runs.",
    &page_runs};

// The native ids of the threads that ran pages in the last page_runs call.
py::object page_run_threads(const tk::Args&) {
    py::object out = tk::steal_checked(PyList_New(0));
    std::lock_guard lock(g_runs_mutex);
    for (long thread : g_run_threads)
        if (PyList_Append(out.ptr(), py_int(thread).ptr()) < 0) tk::throw_current();
    return out;
}
const tk::Function kPageRunThreads{{"page_run_threads", {}},
                                   "The native ids of the threads that ran the last page_runs call's pages.",
                                   &page_run_threads};

// Totals by budget name ("page parsed bytes", ...).
py::object totals_by_name(const tessera::meter::Totals& totals) {
    py::object out = tk::steal_checked(PyDict_New());
    for (std::size_t i = 0; i < tessera::meter::kBudgetCount; ++i) {
        const std::string name(tessera::meter::budget_name(static_cast<tessera::meter::Budget>(i)));
        if (PyDict_SetItemString(out.ptr(), name.c_str(),
                                 tk::steal_checked(PyLong_FromUnsignedLongLong(totals[i])).ptr()) < 0)
            tk::throw_current();
    }
    return out;
}

// The same with the items the pages recorded beside (counted, not a budget:
// its allowance is the most a page may hold).
py::object totals_with_items(const tessera::meter::Totals& totals, std::uint64_t items) {
    py::object out = totals_by_name(totals);
    if (PyDict_SetItemString(out.ptr(), "page items", tk::steal_checked(PyLong_FromUnsignedLongLong(items)).ptr()) < 0)
        tk::throw_current();
    return out;
}

py::object draws_dict(const tessera::meter::Totals& used, const tessera::meter::Totals& most,
                      const tessera::meter::Totals& allowance, std::uint64_t items = 0, std::uint64_t most_items = 0) {
    namespace limits = tessera::limits;
    py::object out = tk::steal_checked(PyDict_New());
    if (PyDict_SetItemString(out.ptr(), "used", totals_with_items(used, items).ptr()) < 0 ||
        PyDict_SetItemString(out.ptr(), "most", totals_with_items(most, most_items).ptr()) < 0 ||
        PyDict_SetItemString(
            out.ptr(), "allowance",
            totals_with_items(allowance, limits::kMaxPageItems + limits::kMaxGlyphsPastPageItems).ptr()) < 0)
        tk::throw_current();
    return out;
}

// What the meters of the last page_runs call counted: for each (one for a
// whole-document call, one per page through "process_page") a dict of
// "used" (what its pages drew together), "most" (the most one page drew) and
// "allowance" (what a page may draw), each by budget name, and "result
// bytes" (the estimated bytes the call returns).
py::object page_run_reports(const tk::Args&) {
    py::object out = tk::steal_checked(PyList_New(0));
    for (const tessera::api::CallReport& r : g_reports) {
        py::object d = draws_dict(r.used, r.most, r.allowance, r.items, r.most_items);
        if (PyDict_SetItemString(d.ptr(), "result bytes",
                                 tk::steal_checked(PyLong_FromUnsignedLongLong(r.result_bytes)).ptr()) < 0 ||
            PyDict_SetItemString(d.ptr(), "image bytes decoded",
                                 tk::steal_checked(PyLong_FromUnsignedLongLong(r.image_bytes_decoded)).ptr()) < 0 ||
            PyList_Append(out.ptr(), d.ptr()) < 0)
            tk::throw_current();
    }
    return out;
}
const tk::Function kPageRunReports{{"page_run_reports", {}},
                                   "What the meters of the last page_runs call drew, and their allowances.",
                                   &page_run_reports};

// What the document's own meters (its page walk, page count probe and label
// tree read, which no call pays for) counted while a document call ran.
std::mutex g_own_mutex;
std::vector<std::pair<tessera::meter::Totals, tessera::meter::Totals>> g_own_draws;

void note_own_draws(const tessera::meter::Totals& drawn, const tessera::meter::Totals& allowance) {
    std::lock_guard lock(g_own_mutex);
    g_own_draws.emplace_back(drawn, allowance);
}

// Runs a document-level call ("page_count", or "labels": every label) over
// `data` on a fresh document of this copy of the library; returns (result,
// draws): the page count, the labels, or the text of the error the call
// failed with; and for each piece of the document's own work that ran (its
// page walk, count probe, label tree read), a dict of "used" and
// "allowance" by budget name.
py::object document_draws(const tk::Args& a) {
    const std::string call = a.convert(0, tk::to_text);
    if (call != "page_count" && call != "labels") throw std::invalid_argument("unknown call " + call);
    tessera::api::ExtractOptions options;
    std::shared_ptr<const tessera::document::PDFDocument> doc = open_document_from_data(a.get(1), options);
    {
        std::lock_guard lock(g_own_mutex);
        g_own_draws.clear();
    }
    tessera::document::set_own_meter_hook(&note_own_draws);
    struct Unhook {
        ~Unhook() { tessera::document::set_own_meter_hook(nullptr); }
    } unhook;
    std::size_t count = 0;
    std::vector<std::string> labels;
    std::string error;
    tk::without_gil([&] {
        try {
            if (call == "page_count") {
                count = doc->page_count();
            } else {
                tessera::document::PageLabels read = doc->get_page_labels();
                while (std::optional<std::string> label = read.next()) labels.push_back(std::move(*label));
            }
        } catch (const tessera::PdfError& e) {
            error = e.what();
        }
    });
    py::object result;
    if (!error.empty()) {
        result = tk::make_str(error);
    } else if (call == "page_count") {
        result = py_int(static_cast<long long>(count));
    } else {
        result = tk::steal_checked(PyList_New(0));
        for (const std::string& label : labels)
            if (PyList_Append(result.ptr(), tk::make_str(label).ptr()) < 0) tk::throw_current();
    }
    py::object draws = tk::steal_checked(PyList_New(0));
    std::lock_guard lock(g_own_mutex);
    for (const auto& [used, allowance] : g_own_draws)
        if (PyList_Append(draws.ptr(), draws_dict(used, used, allowance).ptr()) < 0) tk::throw_current();
    return tuple_of({result, draws});
}
const tk::Function kDocumentDraws{
    {"document_draws", {{"call"}, {"data"}}},
    "Runs a document-level call, with what the document's own meters drew, and their allowances.",
    &document_draws};

// Exports `count` times, through one image writer into `output_dir`, a 4 x 4
// image of 8 bits in the Indexed space over DeviceRGB whose lookup is object
// `objnum` of the document over `data`, as a caller of ImageWriter from
// Python hands it one; returns (the last file name, the bytes the writer
// decoded).
py::object lookup_exports(const tk::Args& a) {
    namespace model = tessera::model;
    tessera::api::ExtractOptions options;
    std::shared_ptr<const tessera::document::PDFDocument> doc = open_document_from_data(a.get(0), options);
    const auto objnum = a.convert(1, tk::to_integer<std::uint32_t>);
    const auto count = a.convert(2, tk::to_count);
    const std::string dir = a.convert(3, tk::to_path);
    model::Dict attrs;
    attrs.set("ColorSpace", model::Array{model::PDFObject::name("Indexed"), model::PDFObject::name("DeviceRGB"),
                                         model::PDFObject(255), doc->getobj(objnum)});
    model::Bytes pixels(16);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i);
    const model::PDFStream image(std::move(attrs), std::move(pixels));
    const std::string_view spaces[] = {"Indexed", "DeviceRGB"};
    std::string name;
    tessera::image::ImageWriter writer{std::filesystem::path(dir)};
    tk::with_error_prefix("lookup_exports: ", [&] {
        tk::without_gil([&] {
            for (std::size_t i = 0; i < count; ++i) name = writer.export_image("im", image, {4, 4}, 8, spaces);
        });
    });
    return tuple_of({tk::make_str(name), tk::steal_checked(PyLong_FromUnsignedLongLong(writer.bytes_decoded()))});
}
const tk::Function kLookupExports{{"lookup_exports", {{"data"}, {"objnum"}, {"count"}, {"output_dir"}}},
                                  "Exports an Indexed image over a document's lookup object, with the bytes decoded.",
                                  &lookup_exports};

// The bounds of one page's work, by their names in limits.hpp, for tests
// that bound what a page counted without copying them.
py::object page_limits(const tk::Args&) {
    namespace limits = tessera::limits;
    py::object out = tk::steal_checked(PyDict_New());
    const std::pair<const char*, std::size_t> rows[] = {
        {"kMaxOperatorsPerPage", limits::kMaxOperatorsPerPage},
        {"kMaxFormsPerPage", limits::kMaxFormsPerPage},
        {"kMaxContentBytesPerPage", limits::kMaxContentBytesPerPage},
        {"kMaxContentInflationPerByte", limits::kMaxContentInflationPerByte},
        {"kMaxDecodedStreamBytes", limits::kMaxDecodedStreamBytes},
        {"kMaxItemsPerPage", limits::kMaxItemsPerPage},
        {"kItemsPerStoredByte", limits::kItemsPerStoredByte},
    };
    for (const auto& [name, value] : rows)
        if (PyDict_SetItemString(out.ptr(), name, py_int(static_cast<long long>(value)).ptr()) < 0) tk::throw_current();
    return out;
}
const tk::Function kPageLimits{{"page_limits", {}}, "The bounds of one page's work, by name.", &page_limits};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_tessera_testkit", "Toolkit test module.", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

extern "C" PyMODINIT_FUNC PyInit__tessera_testkit() {
    PyObject* module = PyModule_Create(&module_def);
    if (!module) return nullptr;
    try {
        tk::set_class_module_name("_tessera_testkit");
        tk::Module m(module);
        m.add_function<&kKinds>();
        m.add_function<&kRequired>();
        m.add_function<&kOne>();
        m.add_function<&kBudgetShares>();
        m.add_function<&kBudgetsUsed>();
        m.add_function<&kResultBytes>();
        m.add_function<&kOpenDocument>();
        m.add_function<&kHeldDocument>();
        m.add_function<&kHoldDocument>();
        m.add_function<&kHolders>();
        m.add_function<&kReleaseHolds>();
        m.add_function<&kDocumentObject>();
        m.add_function<&kDocumentParsedBytes>();
        m.add_function<&kPlain>();
        m.add_function<&kDebug>();
        m.add_function<&kDebugTuple>();
        m.add_function<&kQuoted>();
        m.add_function<&kFlag>();
        m.add_function<&kPdfInput>();
        m.add_function<&kReadBytesAndPath>();
        m.add_function<&kPrefixedFailure>();
        m.add_function<&kBareFailure>();
        m.add_function<&kMakeSealed>();
        m.add_function<&kContendedLock>();
        m.add_function<&kCallWithLockReleased>();
        m.add_function<&kReferenceWalk>();
        m.add_function<&kCapturedError>();
        m.add_function<&kRethrownError>();
        m.add_function<&kToPdf>();
        m.add_function<&kToPdfResolving>();
        m.add_function<&kPsException>();
        m.add_function<&kStringMap>();
        m.add_function<&kResolveAllParallel>();
        m.add_function<&kTableSettings>();
        m.add_function<&kExplicitLines>();
        m.add_function<&kPageGeometries>();
        m.add_function<&kTextsWithObjstmBackstop>();
        m.add_function<&kPageRuns>();
        m.add_function<&kSetPagesResultCap>();
        m.add_function<&kSetImageExportCap>();
        m.add_function<&kPageRunThreads>();
        m.add_function<&kPageRunReports>();
        m.add_function<&kDocumentDraws>();
        m.add_function<&kPageLimits>();
        m.add_function<&kLookupExports>();
        m.add_type(tk::type_object<Holder>());
        m.add_type(tk::type_object<Counter>());
        m.add_type(tk::type_object<Base>());
        m.add_type(tk::type_object<Sealed>());
        m.add_function<&kCoreLAParams>();
        m.add_type(tessera::py::laparams_type());
        tessera::py::async_stream::install_seam(&held_streams());
        m.add_function<&kHeldPagesAsync>();
        m.add_function<&kReleasePages>();
        m.add_function<&kRefuseCallBacks>();
        m.add_function<&kFailTakingIn>();
        m.add_function<&kCallBacksTaken>();
        m.add_function<&kHoldPageRun>();
        m.add_function<&kLetPageRunGo>();
        m.add_function<&kRefuseThreadStarts>();
        m.add_function<&kHoldThreadStarts>();
        m.add_function<&kThreadsHeld>();
        m.add_function<&kLibraryThreads>();
        // Its streams' pumps are stopped and joined at the exit, and
        // forgotten in a forked child, like the module's own.
        tessera::py::register_stream_shutdown();
        tessera::py::register_fork_handlers();
    } catch (...) {
        tk::set_python_error_from_current_exception();
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
