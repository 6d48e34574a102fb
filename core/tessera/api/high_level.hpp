// Whole-document extraction: the options every extraction function shares,
// the two ways of selecting pages, the worker count, the single-page
// functions and the text extraction over a per-call worker pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessera/arena/types.hpp"
#include "tessera/converter/layout_device.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/interp/budget.hpp"
#include "tessera/interp/resources.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/layout/table/grid.hpp"
#include "tessera/layout/table/types.hpp"
#include "tessera/layout/types.hpp"

namespace tessera::api {

struct ExtractOptions {
    std::string password;
    // 0-based page indices; none selects every page.
    std::optional<std::vector<std::size_t>> page_numbers;
    // At most this many pages; 0 means no limit.
    std::size_t maxpages = 0;
    // Object cache of documents opened for the call, and font-id caching.
    bool caching = true;
    // None: the default parameters (every page is analysed).
    std::optional<layout::LAParams> laparams;
};

// The parameters used in place of absent ones.
layout::LAParams default_laparams();
// Object-cache capacity of a document opened with these options.
inline std::size_t cache_capacity(const ExtractOptions& o) { return o.caching ? 1024 : 0; }

// The processors this process may run on (its CPU affinity); 1 when that
// cannot be determined.
unsigned default_thread_count();

// The selected page indices by the page index: ascending, each once, those
// past the page count ignored, cut after maxpages. No page is fetched.
std::vector<std::size_t> build_page_order(const document::PDFDocument& doc, const ExtractOptions& options);

// The selected pages by walking the page tree, with their 0-based numbers.
// A selected page that cannot be built fails the call with its error; the
// walk stops at the first page past the maxpages'th selected one (whose own
// error is then ignored).
std::vector<std::pair<std::size_t, document::PDFPage>> select_pages_by_walking(
    const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options);
// The same walk handing each selected page to `fn` as soon as it is built,
// in document order.
void for_each_selected_page(const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options,
                            const std::function<void(std::size_t, document::PDFPage&&)>& fn);

// Interprets one page into the aggregator, which then holds the page.
// `budget`, when given, is the call's budget shared with its other pages.
void run_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
              interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
              interp::CallBudget* budget = nullptr);
// Interprets one page into the aggregator and returns a copy of its page.
layout::LTPage process_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
                            interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc);
// The same into the table collector, moving its page out; DecodeError
// "table collector produced no result" when it holds none.
arena::ArenaPage process_page_arena(const document::PDFPage& page, converter::PDFTableCollector& collector,
                                    interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
                                    interp::CallBudget* budget = nullptr);

// The text of the selected pages in page order, each followed by a form
// feed, laid out on a pool of default_thread_count() workers. The first
// failing page in page order (any exception a worker met, allocation
// failures included) fails the call with that exception.
std::string extract_text_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                       const ExtractOptions& options);
// The same on exactly `threads` workers (at least 1); the text does not
// depend on the count.
std::string extract_text_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                       const ExtractOptions& options, unsigned threads);

// The analysed selected pages in page order, their images written into
// `output_dir` (created with its missing parents first; Io error). Pages run
// one after another on the calling thread with one resource manager and one
// image writer, so image files are numbered in one sequence for the call.
// The first error met fetching or processing a selected page fails the call.
std::vector<layout::LTPage> extract_pages_with_images_with_document(
    const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options,
    const std::string& output_dir);

// Runs work(i, arena) for every i below `count` on `threads` workers (the
// calling thread among them), each worker taking the next index from a shared
// counter. A worker's arena slot starts empty and is kept for its next pages;
// `work` fills it when it first needs one. `work` must not throw: it keeps
// each page's error itself. A worker thread that cannot be started fails the
// call with DecodeError carrying the system's text; so does a call that the
// host's shutdown stopped or refused (see shutdown_worker_pools).
void run_indexed_on_workers(std::size_t count, unsigned threads,
                            const std::function<void(std::size_t, std::optional<arena::PageArena>&)>& work);

// Runs work(i, budget, arena) for every i below `count` on `threads` workers
// as run_indexed_on_workers does, the pages drawing on one call budget for a
// file of `file_bytes`. Pages on several workers draw on it in no set order,
// so every page from the first that may have gone otherwise on one worker
// (see CallBudget::first_unsettled) is then run again, in order on one
// worker, with what the pages before it left: what the budget lets each
// page do does not depend on the worker count. `again(first)` is called
// before that; `work` must replace whatever an earlier run of its page gave.
void run_pages_with_call_budget(
    std::size_t count, unsigned threads, std::size_t file_bytes,
    const std::function<void(std::size_t, interp::CallBudget&, std::optional<arena::PageArena>&)>& work,
    const std::function<void(std::size_t)>& again = nullptr);

// For the host's shutdown (an interpreter's exit hook): every running worker
// pool stops taking pages, and the call returns once each has finished the
// pages in progress and joined its threads. From then on a pool or a stream
// started by any other thread is refused with DecodeError, so no worker runs
// while the process tears down; the calling thread keeps working, for exit
// code of its own. Idempotent.
void shutdown_worker_pools();
// Throws that DecodeError when the host's shutdown has begun on another
// thread.
void refuse_work_after_shutdown();
[[noreturn]] void throw_shutdown_refusal();

// One page's outcome on a worker: its text, or the exception it met.
struct PageOutcome {
    std::string text;
    std::exception_ptr error;
};
// Runs work(i, arena, text) for every i below `count` on `threads` workers
// (the calling thread among them); each worker owns one page arena, made
// when it takes its first page and reused for the next ones. Whatever a
// page's work throws, allocation failures included, becomes that page's
// error; the other pages go on. A worker thread that cannot be started
// fails the call with DecodeError carrying the system's text.
std::vector<PageOutcome> run_on_workers(std::size_t count, unsigned threads,
                                        const std::function<void(std::size_t, arena::PageArena&, std::string&)>& work);
// The texts joined in order; the first page with an error rethrows it.
std::string join_page_texts(std::vector<PageOutcome>&& outcomes);

// ---------------------------------------------------------------- tables

// The tables of one page, each a list of rows of optional cell texts.
using PageTables = std::vector<layout::table::TableRows>;

// The tables of an interpreted page: its recorded objects placed by the
// geometry and handed to the finder, texts resolved through `arena`.
PageTables find_page_tables(const arena::ArenaPage& recorded, const arena::ArenaLookup& arena,
                            const layout::table::PageGeometry& geom, const layout::table::TableSettings& settings);

// One page's tables: the page interpreted into the table collector on the
// calling thread, every page handed to the finder (no edge probe). An index
// past the last page fails with InvalidArgument "page index out of range".
PageTables extract_tables_for_page_indexed(const document::PDFDocument& doc, std::size_t page_index,
                                           const layout::table::PageGeometry& geometry, const ExtractOptions& options,
                                           const layout::table::TableSettings& settings);

// The tables of every selected page, in selection order, on a pool of
// default_thread_count() workers; geometry i serves the i-th selected page
// (DecodeError "geometry count mismatch: expected {selected}, got {given}"
// before any page is read). Each page is probed first and, under the
// settings' probe policy, a page without rulings gives no tables without
// being recorded. A failing page fails the call; when several fail, the
// lowest selected position's error is reported.
std::vector<PageTables> extract_tables_with_document_geometries(
    const document::PDFDocument& doc, const ExtractOptions& options, const layout::table::TableSettings& settings,
    const std::vector<layout::table::PageGeometry>& geometries);
// The same on exactly `threads` workers (at least 1); the result does not
// depend on the count.
std::vector<PageTables> extract_tables_with_document_geometries(
    const document::PDFDocument& doc, const ExtractOptions& options, const layout::table::TableSettings& settings,
    const std::vector<layout::table::PageGeometry>& geometries, unsigned threads);

// The table work for one page on a worker: probe, skip rule, record, find.
// The probe runs only where the skip rule could skip a page without edges,
// and only up to the page's first edge. `arena` is the worker's own, reset
// here before the page is recorded.
// Without a geometry the page is placed by its recorded box (page box and
// media box both that box, document offset 0).
PageTables page_tables_on_worker(const document::PDFPage& page, std::size_t page_index,
                                 const document::PDFDocument& doc, const layout::LAParams& laparams, bool caching,
                                 const layout::table::TableSettings& settings, const layout::table::PageGeometry* geom,
                                 arena::PageArena& arena, interp::CallBudget* budget = nullptr);

}  // namespace tessera::api
