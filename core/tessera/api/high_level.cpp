/*
 * The per-page work shared by the extraction calls: choosing and ordering pages, sizing the worker
 * count, and running one page through the interpreter into a layout aggregator or a table
 * collector. The single-page calls (process_page, extract_tables_for_page_indexed) run under
 * PolledWork on a fresh CallMeter. one_page_call gives the page its own ledger, so that its draws
 * and cut can be copied into a CallReport. Table work records a page into a reset arena, then
 * hands the recorded objects and a geometry to the finder. On a worker, an edge probe may skip the
 * page first, and the probe's draws are given back so the page is charged once.
 */
#include "tessera/api/high_level.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "tessera/api/edge_probe.hpp"
#include "tessera/api/fork.hpp"
#include "tessera/converter/image_sink.hpp"
#include "tessera/converter/text.hpp"
#include "tessera/error.hpp"
#include "tessera/interp/interpreter.hpp"
#include "tessera/layout/table/collector.hpp"
#include "tessera/layout/table/finder.hpp"
#include "tessera/layout/table/geometry.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::api {

layout::LAParams default_laparams() { return layout::LAParams{}; }

// The affinity count is used when the call succeeds and counts at least one CPU. Otherwise the
// online processor count is used, and 1 when that is not positive.
unsigned default_thread_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

std::vector<std::size_t> build_page_order(const document::PDFDocument& doc, const ExtractOptions& options) {
    const std::size_t count = doc.page_index().len();
    std::vector<std::size_t> order;
    // Without explicit pages the order is the first n indices: with count 10 and maxpages 3 it is
    // 0,1,2, and with maxpages 0 it is all ten.
    if (!options.page_numbers) {
        const std::size_t n = options.maxpages > 0 ? std::min(count, options.maxpages) : count;
        order.reserve(n);
        for (std::size_t i = 0; i < n; ++i) order.push_back(i);
        return order;
    }
    std::vector<std::size_t> wanted;
    // Explicit pages are filtered, sorted and deduplicated before the maxpages cut. With count 10
    // and maxpages 1, {7,2,2,40} becomes {2,7} and then {2}.
    for (std::size_t p : *options.page_numbers)
        if (p < count) wanted.push_back(p);
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    // The list is already sorted, so the cut keeps the lowest indices.
    if (options.maxpages > 0 && wanted.size() > options.maxpages) wanted.resize(options.maxpages);
    return wanted;
}

void run_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
              interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc, interp::SharedContent* shared) {
    interp::PDFPageInterpreter<converter::PDFPageAggregator> interpreter(rsrcmgr, aggregator);
    interpreter.set_shared_content(shared);
    interpreter.process_page(page, &doc);
}

namespace {

// The index of the page whose object is `objid`; kUnknownPage when the page
// index does not list it.
std::size_t page_index_of(const document::PDFDocument& doc, std::uint32_t objid) {
    // A linear scan by object id; a page the index does not list is reported with kUnknownPage in
    // its cut.
    const std::vector<document::PageRef>& pages = doc.page_index().pages;
    for (std::size_t i = 0; i < pages.size(); ++i)
        if (pages[i].objid == objid) return i;
    return kUnknownPage;
}

// `work` on page `index` as a call of its own: on the meter `call`, its cut
// reported in `report`.
template <class F>
auto one_page_call(meter::CallMeter& call, std::size_t index, CallReport* report, F&& work) {
    // The ledger is local to this one-page call, so the report reflects this page alone. used and
    // most are both its draw, and at most one cut is noted.
    meter::Ledger ledger;
    // The lambda is invoked at once, so the Scope ends before the ledger is read below.
    auto out = [&] {
        const meter::Scope scope(&call, &ledger);
        return work();
    }();
    if (report) {
        *report = CallReport{};
        if (!ledger.cut.empty()) report->note_cut(index, ledger.cut);
        report->used = report->most = ledger.drawn;
        report->items = report->most_items = ledger.items;
        report->allowance = ledger.allowance;
    }
    return out;
}

}  // namespace

layout::LTPage process_page(const document::PDFPage& page, converter::PDFPageAggregator& aggregator,
                            interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc, CallReport* report,
                            const StreamPoll& poll) {
    // A fresh meter per call; PolledWork's on_stop halts it when the poll throws, and run() then
    // rethrows the poll's exception.
    meter::CallMeter call;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    // Stopped, the page ends at its next draw.
    PolledWork polled(poll, last, [&call] { call.halt(); });
    polled.run([&] {
        one_page_call(call, page_index_of(doc, page.pageid), report, [&] {
            run_page(page, aggregator, rsrcmgr, doc);
            return 0;
        });
    });
    // This is reached only when run() returned normally; a poll exception leaves before the result
    // is taken.
    return aggregator.get_result();
}

arena::ArenaPage process_page_arena(const document::PDFPage& page, converter::PDFTableCollector& collector,
                                    interp::PDFResourceManager& rsrcmgr, const document::PDFDocument& doc,
                                    interp::SharedContent* shared) {
    interp::PDFPageInterpreter<converter::PDFTableCollector> interpreter(rsrcmgr, collector);
    interpreter.set_shared_content(shared);
    interpreter.process_page(page, &doc);
    // take_result moves the page out of the collector; an empty result becomes a DecodeError.
    std::optional<arena::ArenaPage> result = collector.take_result();
    if (!result) throw PdfError::decode_error("table collector produced no result");
    return std::move(*result);
}

void throw_shutdown_refusal() { throw PdfError::decode_error("the process is shutting down"); }

// ---------------------------------------------------------------- tables

PageTables find_page_tables(const arena::ArenaPage& recorded, const arena::ArenaLookup& arena,
                            const layout::table::PageGeometry& geom, const layout::table::TableSettings& settings) {
    // chars and edges are moved into the finder, and lookup resolves their texts through the arena
    // the page was recorded into.
    auto [chars, edges] = layout::table::collect_table_objects_from_arena(recorded, geom);
    const layout::table::ArenaTextLookup lookup(arena);
    return layout::table::extract_tables_from_objects(std::move(chars), std::move(edges), geom, settings, lookup);
}

namespace {

PageTables record_and_find(const document::PDFPage& page, std::size_t page_index, const document::PDFDocument& doc,
                           const layout::LAParams& laparams, bool caching, const layout::table::TableSettings& settings,
                           const layout::table::PageGeometry* geom, arena::PageArena& arena,
                           interp::SharedContent* shared) {
    // The reset leaves the arena holding only this page, even when a worker reuses it across
    // pages. The arena must outlive find_page_tables, because the recorded page refers into it.
    arena.reset();
    interp::PDFResourceManager rsrcmgr = interp::PDFResourceManager::with_caching(caching);
    // Page numbers given to the collector are 1-based: index 0 becomes page 1.
    converter::PDFTableCollector collector(laparams, static_cast<std::int32_t>(page_index + 1), arena);
    const arena::ArenaPage recorded = process_page_arena(page, collector, rsrcmgr, doc, shared);
    if (geom) return find_page_tables(recorded, arena, *geom, settings);
    const arena::Rect& b = recorded.bbox;
    // With no geometry, the recorded box serves as both the page box and the media box, with
    // offset 0 and the flag false.
    const layout::table::PageGeometry own{layout::table::BBox{b[0], b[1], b[2], b[3]}, b, 0.0, false};
    return find_page_tables(recorded, arena, own, settings);
}

}  // namespace

PageTables extract_tables_for_page_indexed(const document::PDFDocument& doc, std::size_t page_index,
                                           const layout::table::PageGeometry& geometry, const ExtractOptions& options,
                                           const layout::table::TableSettings& settings, CallReport* report,
                                           const StreamPoll& poll) {
    // Absent layout parameters fall back to the defaults.
    const layout::LAParams laparams = options.laparams.value_or(default_laparams());
    arena::PageArena arena;
    meter::CallMeter call;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
    PolledWork polled(poll, last, [&call] { call.halt(); });
    // PolledWork::run takes work returning nothing, so the result is assigned from inside the
    // lambda.
    PageTables tables;
    polled.run([&] {
        tables = one_page_call(call, page_index, report, [&] {
            // The page is fetched inside the metered, polled call, so the fetch is charged and can
            // be stopped like the rest of the page's work.
            const document::PDFPage page = document::PDFPage::get_page_by_index(doc, page_index);
            // A null shared-content pointer means a single page shares no decodes with other
            // pages.
            return record_and_find(page, page_index, doc, laparams, options.caching, settings, &geometry, arena,
                                   nullptr);
        });
    });
    return tables;
}

PageTables page_tables_on_worker(const document::PDFPage& page, std::size_t page_index,
                                 const document::PDFDocument& doc, const layout::LAParams& laparams, bool caching,
                                 const layout::table::TableSettings& settings, const layout::table::PageGeometry* geom,
                                 arena::PageArena& arena, interp::SharedContent* shared) {
    // A page with edges is never skipped, so the probe is run only where the
    // settings would skip a page without; elsewhere its answer changes nothing.
    if (layout::table::should_skip_tables(false, settings)) {
        // This is the ledger of the thread's current meter scope. It may be null, and then nothing
        // is snapshotted or restored.
        meter::Ledger* ledger = meter::current().ledger;
        std::optional<meter::Ledger> before;
        // The snapshot is taken before the probe, so the probe's draws can be undone afterwards.
        if (ledger) before = *ledger;
        // The settings skip pages without edges here, so a probe that finds none ends the page
        // with no tables and no recording.
        if (!edge_probe::page_has_edges(page, doc, caching, shared)) return {};
        // The recording runs what the probe ran again, and pays for it then:
        // a page's work is charged once. (What the page holds toward the
        // memory of the pages at work stays: it is let go when the page ends.)
        if (before) {
            // Restoring the snapshot gives back the probe's draws. items_held, position and
            // may_wait are carried over from the live ledger, so the page's held memory and place
            // are kept.
            before->items_held = ledger->items_held;
            before->position = ledger->position;
            before->may_wait = ledger->may_wait;
            *ledger = std::move(*before);
        }
    }
    // Reached either when the settings never skip an edgeless page or when the probe found an
    // edge.
    return record_and_find(page, page_index, doc, laparams, caching, settings, geom, arena, shared);
}

}  // namespace tessera::api
