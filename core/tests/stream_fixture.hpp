// The page stream tests' documents: files of numbered pages, each showing
// its number (some without a MediaBox), opened as the tests' streams read
// them, and the order of all their pages.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_file.hpp"
#include "pdf_fixture.hpp"
#include "tessera/document/document.hpp"

namespace stream_test {

using namespace tessera;
using tessera_test::bytes_of;

// A file of `n` pages of 200 x 200, page i showing "Page<i>"; the pages in
// `broken` have no MediaBox anywhere, so they are laid out on US Letter.
inline std::string pages_file(std::size_t n, const std::set<std::size_t>& broken = {}) {
    std::string kids;
    for (std::size_t i = 0; i < n; ++i) kids += std::to_string(3 + i) + " 0 R ";
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>"};
    for (std::size_t i = 0; i < n; ++i) {
        const std::string box = broken.count(i) ? "" : "/MediaBox [0 0 200 200] ";
        objects.push_back("<< /Type /Page /Parent 2 0 R " + box + "/Contents " + std::to_string(3 + n + i) +
                          " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
                          ">> >> >>");
    }
    for (std::size_t i = 0; i < n; ++i)
        objects.push_back(tessera_test::plain_stream("BT /F1 10 Tf 20 100 Td (Page" + std::to_string(i) + ") Tj ET"));
    return tessera_test::pdf_of(objects);
}

// The document of `file`, opened with `password`, caching up to 1024 objects.
inline std::shared_ptr<const document::PDFDocument> open(const std::string& file, std::string_view password = "") {
    return document::PDFDocument::new_with_cache(bytes_of(file), password, 1024);
}

// The indices 0 to n - 1, in order.
inline std::vector<std::size_t> all_pages(std::size_t n) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    return order;
}

}  // namespace stream_test
