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
#include "tessera/interp/resources.hpp"
#include "tessera/interp/shared_content.hpp"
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

// The first page of a call whose work a bound cut, and the bound's name.
struct CutReport {
    std::size_t page = 0;  // 0-based page index
    std::string_view budget;
};

// Interprets one page into the aggregator, which then holds the page.
// `shared`, when given, holds the decodes shared with the call's other pages.
void run_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
              interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
              interp::SharedContent* shared = nullptr);
// Interprets one page into the aggregator and returns a copy of its page.
layout::LTPage process_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
                            interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc);
// The same into the table collector, moving its page out; DecodeError
// "table collector produced no result" when it holds none.
arena::ArenaPage process_page_arena(const document::PDFPage& page, converter::PDFTableCollector& collector,
                                    interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
                                    interp::SharedContent* shared = nullptr);

// The analysed selected pages in page order, their images written into
// `output_dir` (created with its missing parents first; Io error). Pages run
// one after another on the calling thread with one resource manager and one
// image writer, so image files are numbered in one sequence for the call.
// The first error met fetching or processing a selected page fails the call.
// `cut` as for the other whole-document calls.
std::vector<layout::LTPage> extract_pages_with_images_with_document(
    const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options,
    const std::string& output_dir, std::optional<CutReport>* cut = nullptr);

// Runs work(i, arena) for every i below `count` on `threads` workers (the
// calling thread among them), each worker taking the next index from a shared
// counter. A worker's arena slot starts empty and is kept for its next pages;
// `work` fills it when it first needs one. `work` must not throw: it keeps
// each page's error itself. A worker thread that cannot be started fails the
// call with DecodeError carrying the system's text; so does a call that the
// host's shutdown stopped or refused (see shutdown_worker_pools).
void run_indexed_on_workers(std::size_t count, unsigned threads,
                            const std::function<void(std::size_t, std::optional<arena::PageArena>&)>& work);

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

// The table work for one page on a worker: probe, skip rule, record, find.
// The probe runs only where the skip rule could skip a page without edges,
// and only up to the page's first edge; what it drew on the call's meter is
// given back before the recording, so a page's work is charged once. `arena` is the worker's own, reset
// here before the page is recorded.
// Without a geometry the page is placed by its recorded box (page box and
// media box both that box, document offset 0).
PageTables page_tables_on_worker(const document::PDFPage& page, std::size_t page_index,
                                 const document::PDFDocument& doc, const layout::LAParams& laparams, bool caching,
                                 const layout::table::TableSettings& settings, const layout::table::PageGeometry* geom,
                                 arena::PageArena& arena, interp::SharedContent* shared = nullptr);

}  // namespace tessera::api
