// Walks the pages of a document every way the library does, for the fuzzers:
// the page index with media boxes and cached pages (labels, content
// streams), the lazy iterator with inherited attributes, the page count and
// the labels read through the number tree. Errors are fine; a crash, a hang,
// or the iterator and the index disagreeing are not.
#pragma once

#include <cstdlib>
#include <memory>

#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"

inline void fuzz_walk_pages(const std::shared_ptr<const tessera::document::PDFDocument>& doc) {
    using tessera::PdfError;
    const auto& index = doc->page_index();
    (void)doc->page_count();
    try {
        (void)doc->page_mediaboxes();
    } catch (const PdfError&) {}
    for (std::size_t i = 0; i < index.len(); ++i) {
        try {
            auto page = doc->get_page_cached(i);
            if (page->label && page->label->size() > tessera::limits::kMaxPageLabelBytes) std::abort();
            (void)page->get_contents(*doc);
        } catch (const PdfError&) {}
    }
    // The iterator walks the same tree (or scan) as the index and finds the
    // same pages, failed ones included.
    tessera::document::PageIterator it(doc);
    std::size_t walked = 0;
    while (auto item = it.next()) {
        if (item->page && item->page->resources) (void)item->page->resources->size();
        ++walked;
    }
    if (walked != index.len()) std::abort();
    try {
        tessera::document::PageLabels labels = doc->get_page_labels();
        while (auto label = labels.next())
            if (label->size() > tessera::limits::kMaxPageLabelBytes) std::abort();
    } catch (const PdfError&) {}
}
