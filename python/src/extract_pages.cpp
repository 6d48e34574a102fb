// The page extraction functions: analysed pages as Python LTPage objects,
// for a whole document (extract_pages, process_pages), while exporting its
// images (extract_pages_with_images), or for one page of an open document
// (process_page).
#include "extract_pages.hpp"

#include "document.hpp"
#include "extract.hpp"
#include "layout_items.hpp"
#include "params.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/interp/operands.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py {

namespace {

// ---------------------------------------------------------------- whole documents

// The pages one after another, their images written into `output_dir`,
// with the lock released.
py::object run_extract_pages_with_images(const std::shared_ptr<const document::PDFDocument>& doc,
                                         const api::ExtractOptions& options, const std::string& output_dir) {
    // Called on the calling thread with the lock still held, before the work below moves off the
    // lock.
    interp::refresh_xobj_trace_snapshot();
    api::CallReport report;
    // Built here, while the lock is still held, as signal_poll requires; on a thread other than
    // the main one it may be empty, and the work then runs unpolled.
    const api::StreamPoll poll = signal_poll();
    // Any error the core raises is re-raised with this prefix. The lock is released only around
    // the core call, so other Python threads run while the pages are made, and `report` collects
    // the cuts that bounds made.
    std::vector<layout::LTPage> pages = tk::with_error_prefix("Failed to extract pages: ", [&] {
        return tk::without_gil(
            [&] { return api::extract_pages_with_images_with_document(doc, options, output_dir, &report, poll); });
    });
    // The Python objects are built once the lock is back. The warnings come after the list exists,
    // so a warning that an "error" filter turns into an exception propagates and the built list is
    // dropped.
    py::object out = ltpages_to_py_list(std::move(pages));
    warn_cuts(report.cuts);
    return out;
}

py::object extract_pages_with_images(const tk::Args& a) {
    // The output directory is argument 1, so the shared arguments start at index 2 here rather
    // than at 1.
    std::string output_dir = a.convert(1, tk::to_path);
    ExtractArgs args = read_extract_args(a, 2);
    api::ExtractOptions options = form_options(std::move(args));
    // Opened with the formed options so the password applies. Any layout-parameter error is
    // therefore raised before the bytes are parsed.
    std::shared_ptr<const document::PDFDocument> doc = open_document_from_data(a.get(0), options);
    return run_extract_pages_with_images(doc, options, output_dir);
}

py::object extract_pages_with_images_from_path(const tk::Args& a) {
    std::string path = a.convert(0, tk::to_path);
    std::string output_dir = a.convert(1, tk::to_path);
    ExtractArgs args = read_extract_args(a, 2);
    // Here the document is opened from `args.options` before `args` is moved into form_options on
    // the next line, so this order must stay. A bad boxes_flow is reported only after the file has
    // been opened and parsed.
    std::shared_ptr<const document::PDFDocument> doc = open_document_from_path(path, args.options);
    api::ExtractOptions options = form_options(std::move(args));
    return run_extract_pages_with_images(doc, options, output_dir);
}

// Returns a reference into the Python argument's object, which the caller's argument tuple keeps
// alive for the call. A non-document raises the cannot-convert error naming PDFDocument.
PyPDFDocument& document_argument(const tk::Args& a, std::size_t i) {
    return *a.convert(i, [](py::handle h) {
        PyPDFDocument* doc = tk::try_cast<PyPDFDocument>(h);
        if (!doc) tk::throw_cannot_convert(h, "PDFDocument");
        return doc;
    });
}

// The analysed pages of the document as a list of Python LTPage objects. The
// page stream works on the document as it was opened (its password applied,
// any bytes before the header accepted) rather than opening the bytes again.
py::object run_extract_pages(const std::shared_ptr<const document::PDFDocument>& doc,
                             const api::ExtractOptions& options, std::string_view error_prefix) {
    interp::refresh_xobj_trace_snapshot();
    api::CallReport report;
    const api::StreamPoll poll = signal_poll();
    // The prefix is a parameter so that process_pages reports its failures under its own wording.
    std::vector<layout::LTPage> pages = tk::with_error_prefix(error_prefix, [&] {
        return tk::without_gil(
            [&] { return api::extract_pages_with_document(doc, options, api::default_thread_count(), &report, poll); });
    });
    py::object out = ltpages_to_py_list(std::move(pages));
    warn_cuts(report.cuts);
    return out;
}

py::object extract_pages(const tk::Args& a) {
    ExtractArgs args = read_extract_args(a, 1);
    api::ExtractOptions options = form_options(std::move(args));
    std::shared_ptr<const document::PDFDocument> doc = open_document_from_data(a.get(0), options);
    return run_extract_pages(doc, options, "Failed to extract pages: ");
}

py::object extract_pages_from_path(const tk::Args& a) {
    std::string path = a.convert(0, tk::to_path);
    ExtractArgs args = read_extract_args(a, 1);
    std::shared_ptr<const document::PDFDocument> doc = open_document_from_path(path, args.options);
    api::ExtractOptions options = form_options(std::move(args));
    return run_extract_pages(doc, options, "Failed to extract pages: ");
}

// The document is already open, so no password, page selection, maxpages or caching is read. Only
// the layout parameters are set, and every other option keeps its default.
py::object process_pages(const tk::Args& a) {
    std::shared_ptr<const document::PDFDocument> doc = document_argument(a, 0).inner;
    api::ExtractOptions options;
    options.laparams = laparams_argument(a, 1);
    return run_extract_pages(doc, options, "Failed to process pages: ");
}

// ---------------------------------------------------------------- process_page

py::object process_page(const tk::Args& a) {
    // The document and the page are borrowed from the call's arguments. The copy of `inner` below
    // keeps the document alive while the lock is released.
    const PyPDFDocument& py_doc = document_argument(a, 0);
    const PyPDFPage& py_page = *a.convert(1, [](py::handle h) {
        PyPDFPage* page = tk::try_cast<PyPDFPage>(h);
        if (!page) tk::throw_cannot_convert(h, "PDFPage");
        return page;
    });
    std::optional<layout::LAParams> laparams = laparams_argument(a, 2);

    // The page as the Python object holds it. Its content streams are read
    // as it runs, within its meter; a page of another document brings them
    // decoded (here, under the lock) through its own.
    document::PDFPage page;
    // The fields are copied one by one into a fresh core page. The Python page's core data is
    // shared rather than reused as is.
    page.dict = py_page.core->dict;
    page.inherited = py_page.core->inherited;
    page.pageid = py_page.pageid;
    page.label = py_page.label;
    page.mediabox = py_page.mediabox;
    page.cropbox = py_page.cropbox;
    page.bleedbox = py_page.bleedbox;
    page.trimbox = py_page.trimbox;
    page.artbox = py_page.artbox;
    page.rotate = py_page.rotate;
    page.resources = py_page.core->resources;
    // Fixed at 1.0 whatever the Python page carries.
    page.user_unit = 1.0;
    std::shared_ptr<const document::PDFDocument> doc = py_doc.inner;
    // The documents are compared by pointer identity. When the page belongs to the document passed
    // in, `contents` stays empty and the core reads the streams itself.
    if (py_page.doc != doc) page.contents = py_page.core->get_contents(*py_page.doc);

    interp::refresh_xobj_trace_snapshot();
    api::CallReport report;
    // The page runs on this thread, polled from its own work.
    const api::StreamPoll poll = signal_poll();
    layout::LTPage result = tk::without_gil([&] {
        // Each call gets a new resource manager (with caching) and a new arena, so nothing carries
        // over from one call to the next. The arena is declared before the aggregator, which holds
        // it, so it is destroyed after it.
        interp::PDFResourceManager rsrcmgr = interp::PDFResourceManager::with_caching(true);
        arena::PageArena arena;
        // The page id is narrowed to int32 for the aggregator.
        converter::PDFPageAggregator aggregator(std::move(laparams), static_cast<std::int32_t>(page.pageid), nullptr,
                                                arena);
        // `*doc` is valid here because `doc` is a shared_ptr copy held for the whole call.
        return api::process_page(page, aggregator, rsrcmgr, *doc, &report, poll);
    });
    // Converted only after the lock is taken back, since building Python objects needs it.
    py::object out = ltpage_object(ltpage_to_py(std::move(result)));
    warn_cuts(report.cuts);
    return out;
}

// `laparams` defaults to None, and `doc` and `page` are required.
const tk::Function kProcessPage{
    {"process_page", {{"doc"}, {"page"}, {"laparams", "None"}}},
    "Process a PDF page and return its layout.\n\n"
    "Args:\n"
    "    doc: PDFDocument instance\n"
    "    page: PDFPage to process\n"
    "    laparams: Layout analysis parameters\n\n"
    "Returns:\n"
    "    LTPage with layout analysis results",
    &process_page,
};

// with_shared_params appends password, page_numbers, maxpages, caching and laparams after `data`,
// matching read_extract_args(a, 1).
const tk::Function kExtractPages{
    {"extract_pages", with_shared_params({{"data"}})},
    "Extract pages (layout) from PDF bytes.",
    &extract_pages,
};

const tk::Function kExtractPagesFromPath{
    {"extract_pages_from_path", with_shared_params({{"path"}})},
    "Extract pages (layout) from a PDF file path.",
    &extract_pages_from_path,
};

// Two leading parameters, so the shared ones begin at index 2, as read in
// extract_pages_with_images.
const tk::Function kExtractPagesWithImages{
    {"extract_pages_with_images", with_shared_params({{"data"}, {"output_dir"}})},
    "Extract pages (layout) from PDF bytes while exporting images.",
    &extract_pages_with_images,
};

const tk::Function kExtractPagesWithImagesFromPath{
    {"extract_pages_with_images_from_path", with_shared_params({{"path"}, {"output_dir"}})},
    "Extract pages (layout) from a PDF file path while exporting images.",
    &extract_pages_with_images_from_path,
};

const tk::Function kProcessPages{
    {"process_pages", {{"doc"}, {"laparams", "None"}}},
    "Process all PDF pages and return their layouts.\n\n"
    "Args:\n"
    "    doc: PDFDocument instance\n"
    "    laparams: Layout analysis parameters\n\n"
    "Returns:\n"
    "    List of LTPage objects",
    &process_pages,
};

}  // namespace

// The order of these calls is the order in which the names are added to the module.
void add_extract_pages_functions(tk::Module& m) {
    m.add_function<&kExtractPages>();
    m.add_function<&kExtractPagesFromPath>();
    m.add_function<&kExtractPagesWithImages>();
    m.add_function<&kExtractPagesWithImagesFromPath>();
    m.add_function<&kProcessPage>();
    m.add_function<&kProcessPages>();
}

}  // namespace tessera::py
