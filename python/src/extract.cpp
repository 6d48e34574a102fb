// extract_text and extract_text_from_path, and the argument rules that every
// extraction function shares.
#include "extract.hpp"

#include <csignal>

#include "params.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/interp/operands.hpp"
#include "tessera/model/file_bytes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace {

std::size_t to_page_index(py::handle h) { return tk::to_integer<std::size_t>(h); }

// A Ctrl-C that a call made inside another took (see signal_poll), owed to
// Python's default handler: the first of the call around it and the
// caller's own code to run raises it as KeyboardInterrupt. Main thread only,
// lock held.
bool g_owed_interrupt = false;

// Raises the KeyboardInterrupt owed, if one is (lock held): true when it did.
bool raise_owed_interrupt() {
    if (!g_owed_interrupt) return false;
    g_owed_interrupt = false;
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    return true;
}

// Runs in the caller's code once Python next runs there (a pending call), in
// case no poll of the call around comes first.
int deliver_owed_interrupt(void*) { return raise_owed_interrupt() ? -1 : 0; }

// Whether SIGINT's handler is Python's default one, which raises
// KeyboardInterrupt.
bool sigint_raises() {
    py::object signal = tk::steal_checked(PyImport_ImportModule("_signal"));
    py::object raising = tk::steal_checked(PyObject_GetAttrString(signal.ptr(), "default_int_handler"));
    py::object handler = tk::steal_checked(PyObject_CallMethod(signal.ptr(), "getsignal", "i", SIGINT));
    return handler.ptr() == raising.ptr();
}

// The signal handlers, then the interrupt a call made by one of them owes.
void run_signal_handlers() {
    if (PyErr_CheckSignals() < 0 || raise_owed_interrupt()) tk::throw_current();
}

}  // namespace

ExtractArgs read_selection_args(const tk::Args& a, std::size_t first) {
    ExtractArgs out;
    out.options.page_numbers = read_page_numbers_arg(a, first);
    out.options.maxpages = a.convert_or(first + 1, tk::to_integer<std::size_t>, std::size_t{0});
    out.options.caching = a.convert_or(first + 2, tk::to_flag, true);
    out.laparams = read_laparams_arg(a, first + 3);
    return out;
}

ExtractArgs read_extract_args(const tk::Args& a, std::size_t first) {
    std::string password = a.convert_or(first, tk::to_text, std::string());
    ExtractArgs out = read_selection_args(a, first + 1);
    out.options.password = std::move(password);
    return out;
}

std::optional<std::vector<std::size_t>> read_page_numbers_arg(const tk::Args& a, std::size_t i) {
    if (!a.given(i) || a.get(i).is_none()) return std::nullopt;
    return a.convert(i, [](py::handle h) { return tk::to_list(h, to_page_index); });
}

py::handle read_laparams_arg(const tk::Args& a, std::size_t i) {
    if (!a.has(i)) return py::none();
    return a.convert(i, [](py::handle h) {
        if (!PyObject_TypeCheck(h.ptr(), laparams_type())) tk::throw_cannot_convert(h, "LAParams");
        return h;
    });
}

api::ExtractOptions form_options(ExtractArgs&& args) {
    if (!args.laparams.is_none()) args.options.laparams = laparams_to_core(args.laparams);
    return std::move(args.options);
}

std::shared_ptr<const document::PDFDocument> open_document_from_data(py::handle data,
                                                                     const api::ExtractOptions& options) {
    tk::PdfInput input = tk::pdf_input_from_py(data);
    return with_signal_checks([&] {
        return tk::with_error_prefix("Failed to parse PDF: ", [&] {
            return document::PDFDocument::new_from_bytes_with_cache(tk::share(std::move(input)), options.password,
                                                                    api::cache_capacity(options));
        });
    });
}

std::shared_ptr<const document::PDFDocument> open_document_from_path(const std::string& path,
                                                                     const api::ExtractOptions& options) {
    // The file is read rather than mapped (see file_bytes.hpp): a mapping of
    // a file that someone shortens meanwhile would fault the process. A slow
    // file holds up only this thread: the lock is taken back only when a
    // signal interrupts the read, to run the handlers (whose exception, a
    // KeyboardInterrupt say, ends the read) before the call is retried.
    model::SharedBytes file;
    try {
        file = tk::without_gil([&] {
            return model::read_file(path, [] {
                tk::AcquireGil lock;
                run_signal_handlers();
            });
        });
    } catch (const model::FileReadError& e) {
        const char* prefix =
            e.stage == model::FileReadError::Stage::Open ? "Failed to open PDF: " : "Failed to mmap PDF: ";
        // The read refuses what is neither a regular file nor a directory
        // (a FIFO, a device) with ENODEV, whose text alone would puzzle.
        const bool irregular = e.stage == model::FileReadError::Stage::Read && e.code == std::errc::no_such_device;
        tk::throw_value_error(prefix + e.code.message() + (irregular ? " (not a regular file)" : ""));
    }
    return with_signal_checks([&] {
        return tk::with_error_prefix("Failed to parse PDF: ", [&] {
            return document::PDFDocument::new_from_bytes_with_cache(std::move(file), options.password,
                                                                    api::cache_capacity(options));
        });
    });
}

std::vector<tk::Param> with_shared_params(std::initializer_list<tk::Param> leading) {
    std::vector<tk::Param> params(leading);
    params.insert(
        params.end(),
        {{"password", "\"\""}, {"page_numbers", "None"}, {"maxpages", "0"}, {"caching", "True"}, {"laparams", "None"}});
    return params;
}

namespace {

// The core text extraction with the lock released; the document is dropped
// by the caller, with the lock held.
py::object run_extract_text(const std::shared_ptr<const document::PDFDocument>& doc,
                            const api::ExtractOptions& options) {
    // Worker threads read the XObject trace switch from this snapshot.
    interp::refresh_xobj_trace_snapshot();
    api::CallReport report;
    const api::StreamPoll poll = signal_poll();
    std::string text = tk::with_error_prefix("Failed to extract text: ", [&] {
        return tk::without_gil(
            [&] { return api::extract_text_with_document(doc, options, api::default_thread_count(), &report, poll); });
    });
    py::object out = tk::make_str(text);
    warn_cuts(report.cuts);
    return out;
}

py::object extract_text(const tk::Args& a) {
    ExtractArgs args = read_extract_args(a, 1);
    api::ExtractOptions options = form_options(std::move(args));
    std::shared_ptr<const document::PDFDocument> doc = open_document_from_data(a.get(0), options);
    return run_extract_text(doc, options);
}

py::object extract_text_from_path(const tk::Args& a) {
    std::string path = a.convert(0, tk::to_path);
    ExtractArgs args = read_extract_args(a, 1);
    std::shared_ptr<const document::PDFDocument> doc = open_document_from_path(path, args.options);
    api::ExtractOptions options = form_options(std::move(args));
    return run_extract_text(doc, options);
}

std::vector<tk::Param> with_leading(tk::Param first) { return with_shared_params({first}); }

PyObject* g_limit_warning = nullptr;

const tk::Function kExtractText{
    {"extract_text", with_leading({"data"})},
    "Extract text from PDF bytes.",
    &extract_text,
};

const tk::Function kExtractTextFromPath{
    {"extract_text_from_path", with_leading({"path"})},
    "Extract text from a PDF file path.",
    &extract_text_from_path,
};

}  // namespace

void add_extract_text_functions(tk::Module& m) {
    m.add_function<&kExtractText>();
    m.add_function<&kExtractTextFromPath>();
}

void add_limit_warning(tk::Module& m) {
    if (!g_limit_warning) {
        g_limit_warning = tk::check(PyErr_NewExceptionWithDoc(
            "_tessera.LimitWarning",
            "Warned when a bound on the work a file may cause cut a page's work short: the partial result is\n"
            "still returned. The message names each bound and the first page it cut, counted from 1, with its\n"
            "index (as page_numbers counts) in parentheses.",
            PyExc_UserWarning, nullptr));
    }
    m.add("LimitWarning", g_limit_warning);
}

namespace {

// "the {budget} budget was reached: page {n} (index {n - 1}) ...": pages
// counted from 1, as a reader counts them, with the index that
// page_numbers takes.
std::string cut_sentence(const api::CutReport& cut) {
    std::string out = "the " + std::string(cut.budget) + " budget was reached: ";
    if (cut.page == api::kUnknownPage) return out + "the page is incomplete";
    if (cut.page == api::kPageList) return out + "the list of pages is incomplete";
    out += "page " + std::to_string(cut.page + 1) + " (index " + std::to_string(cut.page) + ")";
    // Past a call's budget a later page may still be whole (what it needs
    // of its own share), so a call's budget is reported as a page's is.
    return out + (cut.others ? " and others are incomplete" : " is incomplete");
}

// Gives `message` as a LimitWarning; what an "error" filter raises propagates.
void warn(const std::string& message) {
    if (PyErr_WarnEx(g_limit_warning ? g_limit_warning : PyExc_UserWarning, message.c_str(), 1) < 0)
        tk::throw_current();
}

}  // namespace

void warn_cuts(const std::vector<api::CutReport>& cuts) {
    if (cuts.empty()) return;
    std::string message;
    for (const api::CutReport& cut : cuts) {
        if (!message.empty()) message += "; ";
        message += cut_sentence(cut);
    }
    warn(message);
}

// A stream warns as it hands out the first page a bound cut, before the
// pages after it are made: it names that page, and leaves the others open.
void warn_cut(std::size_t page, std::string_view budget) {
    warn(cut_sentence(api::CutReport{budget, page, false}) + ", and later pages may be too");
}

api::StreamPoll signal_poll() {
    if (!_PyOS_IsMainThread()) return {};
    // A call made inside another call of the module (by a signal handler
    // that the other call ran, say) runs no handler: a handler slower than
    // its signal would run again inside it, and again, through every
    // page's work, until the stack ran out. Its signals are handled once it
    // returns. Only a Ctrl-C that would raise KeyboardInterrupt is looked at
    // meanwhile: it stops this call as stopped work (a ValueError), and is
    // owed to whoever runs next, the call around it or the caller's own
    // code. Taking it clears the signal's mark, and sending it again would
    // write it to a wakeup fd twice. Under any other SIGINT handler (one
    // that counts, or asyncio's) the call goes on, and the handler runs,
    // once, after it.
    if (tk::exit_gate::calls_on_this_thread() > 1) {
        return [] {
            tk::AcquireGil lock;
            if (!g_owed_interrupt) {
                if (!sigint_raises() || !PyOS_InterruptOccurred()) return;
                g_owed_interrupt = true;
                Py_AddPendingCall(&deliver_owed_interrupt, nullptr);  // a full queue leaves it to the polls
            }
            throw document::WorkStopped();
        };
    }
    // As the path read does while it waits: the handlers run with the lock.
    return [] {
        tk::AcquireGil lock;
        run_signal_handlers();
    };
}

}  // namespace tessera::py
