// Opening a document from arbitrary bytes and resolving every object it
// names, decoding every stream: errors are fine, crashes and hangs are not.
#include <cstdint>
#include <span>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<const tessera::document::PDFDocument> doc;
    try {
        doc = tessera::document::PDFDocument::new_with_cache(std::span(data, size), "", size % 2 ? 1024 : 0);
    } catch (const tessera::PdfError&) {
        return 0;
    }
    for (std::uint32_t objid : doc->get_objids()) {
        try {
            auto obj = doc->getobj_shared(objid);
            if (const auto* stream = obj->if_stream()) (void)doc->decode_stream(*stream);
            (void)doc->resolve(*obj);
        } catch (const tessera::PdfError&) {
        }
    }
    // Numbers no section knows go through the object-stream index.
    for (std::uint32_t objid : {1u, 2u, 3u, 7u, 100u}) {
        try {
            (void)doc->getobj_shared(objid);
        } catch (const tessera::PdfError&) {
        }
    }
    return 0;
}
