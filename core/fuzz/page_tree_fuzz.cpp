// Page trees, inherited attributes, page labels and number trees over
// object bodies that always sit where the cross-reference table says: the
// input is cut at NUL bytes into the bodies of objects 1, 2, 3... (object 1
// the catalog), written into a classic file with a correct table, so that
// mutations change the objects rather than break the file's structure.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../tests/classic_pdf.hpp"
#include "page_walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> bodies(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) bodies.emplace_back();
        else bodies.back().push_back(static_cast<char>(data[i]));
    }
    std::string file = classic_pdf(bodies);
    std::shared_ptr<const tessera::document::PDFDocument> doc;
    try {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
        doc = tessera::document::PDFDocument::new_with_cache(bytes, "", size % 2 ? 1024 : 0);
    } catch (const tessera::PdfError&) {
        return 0;
    }
    fuzz_walk_pages(doc);
    return 0;
}
