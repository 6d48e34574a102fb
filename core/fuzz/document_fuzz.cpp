// Opening a document from arbitrary bytes, resolving every object it names,
// decoding every stream, then walking its pages every way the library does:
// the page index with media boxes and cached pages, the lazy iterator with
// inherited attributes and content streams, the page count and the labels
// read through the number tree. Errors are fine, crashes and hangs are not.
#include <cstdint>
#include <span>

#include "page_walk.hpp"
#include "tessera/document/document.hpp"
#include "tessera/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tessera::PdfError;
    std::shared_ptr<const tessera::document::PDFDocument> doc;
    try {
        doc = tessera::document::PDFDocument::new_with_cache(std::span(data, size), "", size % 2 ? 1024 : 0);
    } catch (const PdfError&) {
        return 0;
    }
    for (std::uint32_t objid : doc->get_objids()) {
        try {
            auto obj = doc->getobj_shared(objid);
            if (const auto* stream = obj->if_stream()) (void)doc->decode_stream(*stream);
            (void)doc->resolve(*obj);
        } catch (const PdfError&) {}
    }
    // Numbers no section knows go through the object-stream index.
    for (std::uint32_t objid : {1u, 2u, 3u, 7u, 100u}) {
        try {
            (void)doc->getobj_shared(objid);
        } catch (const PdfError&) {}
    }
    fuzz_walk_pages(doc);
    return 0;
}
