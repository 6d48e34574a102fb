// What every extraction shares: the options, the two ways of selecting
// pages, the worker count and what a call reports of its cuts; and the work
// on one page (a page interpreted, its tables). The whole-document calls
// drain streams (stream.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessera/api/polled_work.hpp"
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
#include "tessera/meter/charge.hpp"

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

// A bound that cut the work of a call's pages: its name, the first page it
// cut, and whether it cut others.
inline constexpr std::size_t kUnknownPage = SIZE_MAX;
// The page of a cut of the walk that lists the pages: the pages past it may
// be missing from the call.
inline constexpr std::size_t kPageList = SIZE_MAX - 1;
struct CutReport {
    std::string_view budget;
    // 0-based page index; kUnknownPage for a page the page index does not
    // list, kPageList for the page index itself
    std::size_t page = 0;
    bool others = false;
    bool operator==(const CutReport&) const = default;
};
// What a call's pages drew (together, and the most one page drew of each
// budget), what a page may draw, and the call's cuts: each bound that cut a
// page once, in the order of the pages they first cut, then the bound that
// cut the page index, when one did.
struct CallReport {
    std::vector<CutReport> cuts;
    meter::Totals used{};
    meter::Totals most{};
    meter::Totals allowance = meter::page_allowances();
    // The items the pages recorded (in the blocks they held them in), and
    // the most one page recorded.
    std::uint64_t items = 0, most_items = 0;
    std::uint64_t result_bytes = 0;  // the estimated bytes of what the call returns
    // What the call could return (limits::kMaxPagesResultBytes); set by the
    // calls that return pages at once.
    std::uint64_t result_allowance = 0;
    std::uint64_t image_bytes_decoded = 0;  // what the images call's writer decoded (every stage)

    // `budget` cut page `page` (noted in page order).
    void note_cut(std::size_t page, std::string_view budget) {
        for (CutReport& c : cuts)
            if (c.budget == budget) {
                c.others = true;
                return;
            }
        cuts.push_back({budget, page, false});
    }
};

// Interprets one page into the aggregator, which then holds the page.
// `shared`, when given, holds the decodes shared with the call's other pages.
void run_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
              interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
              interp::SharedContent* shared = nullptr);
// Interprets one page into the aggregator and returns a copy of its page.
// The page draws on a meter of its own, for a call of one page; `report`,
// when given, gets the bound that cut its work. It runs on the calling
// thread under `poll` (PolledWork): the poll's exception ends the page (and
// the page-index walk that finds its number) and passes through.
layout::LTPage process_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
                            interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
                            CallReport* report = nullptr, const StreamPoll& poll = {});
// The same into the table collector, moving its page out; DecodeError
// "table collector produced no result" when it holds none.
arena::ArenaPage process_page_arena(const document::PDFPage& page, converter::PDFTableCollector& collector,
                                    interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
                                    interp::SharedContent* shared = nullptr);

// The error of work refused or stopped by the host's shutdown (see
// shutdown_all_streams): DecodeError "the process is shutting down".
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
// The page draws on a meter of its own; `report` and `poll` as for
// process_page.
PageTables extract_tables_for_page_indexed(const document::PDFDocument& doc, std::size_t page_index,
                                           const layout::table::PageGeometry& geometry, const ExtractOptions& options,
                                           const layout::table::TableSettings& settings, CallReport* report = nullptr,
                                           const StreamPoll& poll = {});

// The table work for one page on a worker: probe, skip rule, record, find.
// The probe runs only where the skip rule could skip a page without edges,
// and only up to the page's first edge; what it drew on the page's ledger is
// given back before the recording, so a page's work is charged once.
// `arena` is the worker's own, reset here before the page is recorded.
// Without a geometry the page is placed by its recorded box (page box and
// media box both that box, document offset 0).
PageTables page_tables_on_worker(const document::PDFPage& page, std::size_t page_index,
                                 const document::PDFDocument& doc, const layout::LAParams& laparams, bool caching,
                                 const layout::table::TableSettings& settings, const layout::table::PageGeometry* geom,
                                 arena::PageArena& arena, interp::SharedContent* shared = nullptr);

}  // namespace tessera::api
