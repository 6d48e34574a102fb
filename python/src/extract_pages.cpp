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
#include "tessera/interp/operands.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py {

namespace {

// ---------------------------------------------------------------- process_page

PyPDFDocument& document_argument(const tk::Args& a, std::size_t i) {
    return *a.convert(i, [](nb::handle h) {
        PyPDFDocument* doc = tk::try_cast<PyPDFDocument>(h);
        if (!doc) tk::throw_cannot_convert(h, "PDFDocument");
        return doc;
    });
}

nb::object process_page(const tk::Args& a) {
    const PyPDFDocument& py_doc = document_argument(a, 0);
    const PyPDFPage& py_page = *a.convert(1, [](nb::handle h) {
        PyPDFPage* page = tk::try_cast<PyPDFPage>(h);
        if (!page) tk::throw_cannot_convert(h, "PDFPage");
        return page;
    });
    std::optional<layout::LAParams> laparams = laparams_argument(a, 2);

    // The page as the Python object holds it; its content streams are
    // decoded here, through the page's own document, under the lock.
    document::PDFPage page;
    page.pageid = py_page.pageid;
    page.label = py_page.label;
    page.mediabox = py_page.mediabox;
    page.cropbox = py_page.cropbox;
    page.bleedbox = py_page.bleedbox;
    page.trimbox = py_page.trimbox;
    page.artbox = py_page.artbox;
    page.rotate = py_page.rotate;
    page.resources = py_page.core->resources;
    page.contents = py_page.core->get_contents(*py_page.doc);
    page.user_unit = 1.0;
    std::shared_ptr<const document::PDFDocument> doc = py_doc.inner;

    interp::refresh_xobj_trace_snapshot();
    layout::LTPage result = tk::without_gil([&] {
        interp::PDFResourceManager rsrcmgr = interp::PDFResourceManager::with_caching(true);
        arena::PageArena arena;
        converter::PDFPageAggregator aggregator(std::move(laparams), static_cast<std::int32_t>(page.pageid), nullptr,
                                                arena);
        return api::process_page(page, aggregator, rsrcmgr, *doc);
    });
    return ltpage_object(ltpage_to_py(std::move(result)));
}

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

}  // namespace

void add_extract_pages_functions(tk::Module& m) { m.add_function<&kProcessPage>(); }

}  // namespace tessera::py
