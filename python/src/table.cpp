// The table family's functions: table extraction over a document, over one
// page's objects and over the finder's core input, and the byte-level
// repair. What they read from Python is in table_settings.cpp and
// table_objects.cpp.
#include "table.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "document.hpp"
#include "extract.hpp"
#include "extract_pages.hpp"
#include "families.hpp"
#include "params.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/document/repair.hpp"
#include "tessera/interp/operands.hpp"
#include "tessera/layout/table/clustering.hpp"
#include "tessera/layout/table/collector.hpp"
#include "tessera/layout/table/finder.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace table_family {

namespace table = tessera::layout::table;

namespace {

// A table's rows as lists of str or None.
py::object tables_to_py(const api::PageTables& tables) {
    // Builds three nested lists: one list per table, one per row, and one item per cell, which is
    // a str or None. PyList_New leaves its slots empty and PyList_SET_ITEM steals a reference, so
    // each object is release()d into its slot exactly once. For example, one table with rows [a,
    // b] and [c, missing] becomes [[["a","b"],["c",None]]].
    py::object out = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(tables.size())));
    for (std::size_t t = 0; t < tables.size(); ++t) {
        const table::TableRows& rows = tables[t];
        py::object py_rows = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(rows.size())));
        for (std::size_t r = 0; r < rows.size(); ++r) {
            py::object py_row = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(rows[r].size())));
            for (std::size_t c = 0; c < rows[r].size(); ++c) {
                // An empty optional cell becomes None, so a row keeps its length and every column
                // stays aligned.
                py::object cell = rows[r][c] ? tk::make_str(*rows[r][c]) : py::none();
                PyList_SET_ITEM(py_row.ptr(), static_cast<Py_ssize_t>(c), cell.release().ptr());
            }
            PyList_SET_ITEM(py_rows.ptr(), static_cast<Py_ssize_t>(r), py_row.release().ptr());
        }
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(t), py_rows.release().ptr());
    }
    return out;
}

}  // namespace

// Gives the rest of the module the same conversion that the functions below use.
py::object page_tables_to_py(const api::PageTables& tables) { return tables_to_py(tables); }

// Argument i must be a PyPDFDocument, or a cannot-convert error naming PDFDocument is raised. The
// returned pointer shares ownership of the inner document, so the document stays alive during work
// done without the interpreter lock even if the Python object is dropped.
std::shared_ptr<const document::PDFDocument> read_document_arg(const tk::Args& a, std::size_t i) {
    return a.convert(i, [](py::handle h) {
        PyPDFDocument* doc = tk::try_cast<PyPDFDocument>(h);
        if (!doc) tk::throw_cannot_convert(h, "PDFDocument");
        return doc->inner;
    });
}

namespace {

// Goes in front of the message of each core error raised by the two document-based table
// functions.
constexpr const char* kTablesPrefix = "Failed to extract tables: ";

// The options of the table functions: every page, caching on.
api::ExtractOptions table_extract_options(py::handle laparams) {
    // Only laparams is set; every other field of ExtractArgs keeps its default before form_options
    // turns it into core options.
    ExtractArgs args;
    args.laparams = laparams;
    return form_options(std::move(args));
}

// Every argument is read and converted while the interpreter lock is held. Only the core call runs
// without it, on the default thread count. The cuts it reports are warned of only after the result
// list is fully built.
py::object extract_tables_from_document(const tk::Args& a) {
    std::shared_ptr<const document::PDFDocument> doc = read_document_arg(a, 0);
    py::handle geometries = a.get(1);
    // When table_settings is not given, an empty handle is passed on to parse_table_settings.
    py::handle settings_arg = a.given(2) ? a.get(2) : py::handle();
    py::handle laparams = read_laparams_arg(a, 3);
    const table::TableSettings settings = params::parse_table_settings(settings_arg);
    const api::ExtractOptions options = table_extract_options(laparams);
    const std::vector<table::PageGeometry> geoms = params::parse_page_geometries(geometries);
    // Called on both paths that run the core over a document, but not on the page-objects path,
    // and always while the lock is still held.
    interp::refresh_xobj_trace_snapshot();
    api::CallReport report;
    const api::StreamPoll poll = signal_poll();
    // The prefix wrapper sits outside without_gil, so it sees the core's errors after the
    // interpreter lock is taken back.
    std::vector<api::PageTables> pages = tk::with_error_prefix(kTablesPrefix, [&] {
        return tk::without_gil([&] {
            return api::extract_tables_with_document_geometries(doc, options, settings, geoms,
                                                                api::default_thread_count(), &report, poll);
        });
    });
    // The result has one entry per page, in the order the core returned them, and each entry is a
    // list of tables.
    py::object out = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(pages.size())));
    for (std::size_t i = 0; i < pages.size(); ++i)
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), tables_to_py(pages[i]).release().ptr());
    warn_cuts(report.cuts);
    return out;
}

py::object extract_tables_core(const tk::Args& a) {
    std::shared_ptr<const document::PDFDocument> doc = read_document_arg(a, 0);
    // page_index goes through to_count into 32 bits. The geometry below comes from four-number
    // tuples in the order x0, y0, x1, y1.
    const std::uint32_t page_index = a.convert(1, tk::to_count);
    const std::array<double, 4> page_bbox = a.convert(2, tk::to_number_tuple<4>);
    const std::array<double, 4> mediabox = a.convert(3, tk::to_number_tuple<4>);
    // initial_doctop and force_crop fall back to 0.0 and False when they are not given, matching
    // the defaults in kExtractTablesCore.
    const double initial_doctop = a.convert_or(4, tk::to_number, 0.0);
    py::handle settings_arg = a.given(5) ? a.get(5) : py::handle();
    py::handle laparams = read_laparams_arg(a, 6);
    const bool force_crop = a.convert_or(7, tk::to_flag, false);
    const table::TableSettings settings = params::parse_table_settings(settings_arg);
    const api::ExtractOptions options = table_extract_options(laparams);
    const table::PageGeometry geom{table::BBox{page_bbox[0], page_bbox[1], page_bbox[2], page_bbox[3]}, mediabox,
                                   initial_doctop, force_crop};
    interp::refresh_xobj_trace_snapshot();
    api::CallReport report;
    const api::StreamPoll poll = signal_poll();
    api::PageTables tables = tk::with_error_prefix(kTablesPrefix, [&] {
        return tk::without_gil([&] {
            return api::extract_tables_for_page_indexed(*doc, page_index, geom, options, settings, &report, poll);
        });
    });
    py::object out = tables_to_py(tables);
    warn_cuts(report.cuts);
    return out;
}

// Works only on Python-supplied objects: there is no document, no lock is released and there is no
// call report, so no cut warnings can come from here.
py::object extract_tables_from_page_objects(const tk::Args& a) {
    py::handle objects = a.get(0);
    py::handle page_bbox_arg = a.get(1);
    py::handle mediabox_arg = a.get(2);
    const double initial_doctop = a.convert_or(3, tk::to_number, 0.0);
    py::handle settings_arg = a.given(4) ? a.get(4) : py::handle();
    const bool force_crop = a.convert_or(5, tk::to_flag, false);
    const table::TableSettings settings = params::parse_table_settings(settings_arg);
    const std::array<double, 4> page_bbox = params::parse_bbox(page_bbox_arg, "page_bbox");
    const std::array<double, 4> mediabox = params::parse_bbox(mediabox_arg, "mediabox");
    const table::PageGeometry geom{table::BBox{page_bbox[0], page_bbox[1], page_bbox[2], page_bbox[3]}, mediabox,
                                   initial_doctop, force_crop};
    // The dict check comes after the settings and both boxes are parsed, so a bad bbox raises
    // before a non-dict objects argument does.
    if (!PyDict_Check(objects.ptr())) tk::throw_value_error("page objects must be a dict");
    // The arena holds what the chars and edges point into, and lookup reads from it, so it must
    // outlive the extraction call below.
    arena::PageArena arena;
    params::ObjectsInput input = params::objects_to_chars_edges(objects, initial_doctop, arena);
    const table::ArenaTextLookup lookup(arena);
    api::PageTables tables =
        table::extract_tables_from_objects(std::move(input.chars), std::move(input.edges), geom, settings, lookup);
    return tables_to_py(tables);
}

const tk::Function kExtractTablesFromDocument{
    {"extract_tables_from_document", {{"doc"}, {"geometries"}, {"table_settings", "None"}, {"laparams", "None"}}},
    "Extract tables from a document using per-page geometry.",
    &extract_tables_from_document,
};

const tk::Function kExtractTablesCore{
    {"_extract_tables_core",
     {{"doc"},
      {"page_index"},
      {"page_bbox"},
      {"mediabox"},
      {"initial_doctop", "0.0"},
      {"table_settings", "None"},
      {"laparams", "None"},
      {"force_crop", "False"}}},
    "Extract the tables of one page with the core table extraction.",
    &extract_tables_core,
};

const tk::Function kExtractTablesFromPageObjects{
    {"_extract_tables_from_page_objects",
     {{"objects"},
      {"page_bbox"},
      {"mediabox"},
      {"initial_doctop", "0.0"},
      {"table_settings", "None"},
      {"force_crop", "False"}}},
    "Extract tables from page objects.",
    &extract_tables_from_page_objects,
};

py::object repair_pdf(const tk::Args& a) {
    tk::BytesAndPath input = tk::read_bytes_and_path(a.get(0));
    // The repair runs without the interpreter lock on the bytes read, and its failures get the
    // "repair failed: " prefix. The repaired bytes are then copied into a new bytes object.
    std::vector<std::uint8_t> repaired = tk::with_error_prefix("repair failed: ", [&] {
        return tk::without_gil([&] { return tessera::document::repair_bytes(input.bytes); });
    });
    return tk::make_bytes(repaired.data(), repaired.size());
}

const tk::Function kRepairPdf{
    {"repair_pdf", {{"data"}}},
    "Repair a PDF and return the repaired bytes.",
    &repair_pdf,
};

}  // namespace

}  // namespace table_family

// Registers the text-extraction, limit-warning and page-extraction functions along with the four
// functions of this family.
void register_table(tk::Module& m) {
    using namespace table_family;
    add_extract_text_functions(m);
    add_limit_warning(m);
    add_extract_pages_functions(m);
    m.add_function<&kExtractTablesFromDocument>();
    m.add_function<&kExtractTablesCore>();
    m.add_function<&kExtractTablesFromPageObjects>();
    m.add_function<&kRepairPdf>();
}

}  // namespace tessera::py
