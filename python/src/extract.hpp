// The extraction functions' shared argument rules: reading the common
// arguments, forming the core options, opening the document from bytes or
// from a path, and running the core with the interpreter lock released.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"

namespace tessera::py {

// The shared arguments as read, before the layout parameters are converted.
struct ExtractArgs {
    api::ExtractOptions options;  // everything but laparams
    py::handle laparams;          // an LAParams object or None
};

// Reads password, page_numbers, maxpages, caching and laparams from
// arguments first..first+4, in that order, with their argument errors.
ExtractArgs read_extract_args(const tk::Args& a, std::size_t first);
// The same without a password: page_numbers, maxpages, caching and
// laparams from arguments first..first+3 (the password stays empty).
ExtractArgs read_selection_args(const tk::Args& a, std::size_t first);
// Argument i as 0-based page indices (any non-str sequence of non-negative
// integers), or none when it is absent or None.
std::optional<std::vector<std::size_t>> read_page_numbers_arg(const tk::Args& a, std::size_t i);
// Argument i as an LAParams object, or None when it is absent or None; any
// other object is the argument's TypeError.
py::handle read_laparams_arg(const tk::Args& a, std::size_t i);
// Converts the layout parameters into the options (ValueError for a
// boxes_flow outside -1..+1).
api::ExtractOptions form_options(ExtractArgs&& args);

// Opens a document over a bytes-like argument ("data must be a bytes-like
// object", "Failed to parse PDF: ").
std::shared_ptr<const document::PDFDocument> open_document_from_data(py::handle data,
                                                                     const api::ExtractOptions& options);
// Opens a document over a file's bytes ("Failed to open PDF: ", "Failed to
// mmap PDF: ", "Failed to parse PDF: ").
std::shared_ptr<const document::PDFDocument> open_document_from_path(const std::string& path,
                                                                     const api::ExtractOptions& options);

// The parameter list of an extraction function: its leading parameters,
// then password, page_numbers, maxpages, caching and laparams.
std::vector<tk::Param> with_shared_params(std::initializer_list<tk::Param> leading);

// Adds extract_text and extract_text_from_path.
void add_extract_text_functions(tk::Module& m);

// Adds LimitWarning, the category (a UserWarning) of the warning a call
// gives when a bound cut the work of one of its pages.
void add_limit_warning(tk::Module& m);
// Warns, with the lock held, that bounds cut a call's pages: one warning
// naming each bound with the first page it cut (a call's budget cuts the
// pages after it too; a page's bound may have cut others). Nothing when
// none did. The warning raised instead (an "error" filter) propagates.
void warn_cuts(const std::vector<api::CutReport>& cuts);
// The same for one page (0-based index) that a bound cut, as a stream warns
// when it hands that page out: the pages after it are not made yet, so the
// warning names that page alone and says that later ones may be cut too.
void warn_cut(std::size_t page, std::string_view budget);

// The poll of a whole-document call (api::StreamPoll), with the lock held:
// on the main thread, one that runs the signal handlers (taking the lock)
// and raises what one of them raised (KeyboardInterrupt, say), which stops
// the call; for a call made there inside another call of the module, one
// that runs no handler but stops the call (document::WorkStopped) for a
// Ctrl-C that Python's own SIGINT handler would raise KeyboardInterrupt for,
// which it leaves owed to the call around it; none elsewhere, where no
// handler runs.
api::StreamPoll signal_poll();

// Core work that runs with the lock held and whose length the file decides
// (opening a document, the page-index walk of a long one, a scan of the
// file for object streams): on the main thread, the signal handlers run
// between its steps (the lock is held, so they may), and when one raises,
// the work stops and its exception is raised once the work has ended
// (api::PolledWork).
template <class F>
decltype(auto) with_signal_checks(F&& work) {
    const api::StreamPoll poll = signal_poll();
    if (!poll) return work();
    return api::run_polled(poll, work);
}

}  // namespace tessera::py
