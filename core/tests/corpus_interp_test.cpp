// Every page of every PDF under corpus/ (filled by scripts/fetch-corpus; the
// test skips when it is empty) runs through the interpreter with a counting
// device: no crash, no hang, and the device sees a well-formed call sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"
#include "tessera/interp/interpreter.hpp"

using namespace tessera::interp;
using tessera::document::PDFDocument;
using tessera::document::PDFPage;

namespace {

namespace fs = std::filesystem;
using tessera_test::corpus_files;

// Counts each kind of drawing call and checks nesting. depth_errors grows when a page begins
// inside a page, when a page ends outside one or with figures still open, or when figures close
// more often than they open. Tags are only counted, not balanced.
struct CountingDevice : PDFDevice {
    std::size_t pages = 0, paths = 0, strings = 0, items = 0, figures = 0, images = 0, tags = 0;
    long open_figures = 0, depth_errors = 0;
    bool in_page = false;

    void begin_page(std::uint32_t, const Rect&, const Matrix&) {
        if (in_page) ++depth_errors;
        in_page = true;
    }
    // The page is counted even when this call records a nesting error, so the page total stays
    // comparable with the document's page count.
    void end_page(std::uint32_t) {
        if (!in_page || open_figures != 0) ++depth_errors;
        in_page = false;
        ++pages;
    }
    void begin_figure(std::string_view, const Rect&, const Matrix&) {
        ++figures;
        ++open_figures;
    }
    void end_figure(std::string_view) {
        // open_figures is signed, so an extra end_figure drops it below zero and is seen here
        // instead of wrapping around.
        if (--open_figures < 0) ++depth_errors;
    }
    void paint_path(const PDFGraphicState&, bool, bool, bool, std::span<const tessera::interp::PathSegment>) {
        ++paths;
    }
    void render_image(std::string_view, const tessera::model::PDFStream&) { ++images; }
    void render_string(PDFTextState&, std::span<const PDFTextSeqItem> seq, const PDFColorSpace&,
                       const PDFGraphicState&) {
        ++strings;
        items += seq.size();
    }
    void begin_tag(const PSLiteral&, const StackDict*) { ++tags; }
};

TEST(CorpusInterpreter, EveryPageRuns) {
    const auto files = corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus: run `make corpus`";
    CountingDevice total;
    std::size_t operators = 0, failed_pages = 0;
    for (const fs::path& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::shared_ptr<const PDFDocument> doc;
        try {
            doc = PDFDocument::new_with_cache(bytes, "", 1024);
        } catch (const tessera::PdfError&) {
            continue;
        }
        // dev and rm are per document: the device's nesting state spans all of its pages, and one
        // resource manager is shared by every page's interpreter.
        const std::size_t npages = doc->page_index().len();
        CountingDevice dev;
        PDFResourceManager rm;
        for (std::size_t i = 0; i < npages; ++i) {
            PDFPage page;
            try {
                page = PDFPage::get_page_by_index(*doc, i);
            } catch (const tessera::PdfError&) {
                ++failed_pages;
                continue;
            }
            // A fresh interpreter runs each page. Its operators() count is read after process_page
            // and added to the corpus total.
            PDFPageInterpreter<CountingDevice> interp(rm, dev);
            interp.process_page(page, doc.get());
            operators += interp.operators();
            // process_page must not end with the interpreter stopped.
            EXPECT_FALSE(interp.stopped()) << path.filename() << " page " << i;
        }
        EXPECT_EQ(dev.depth_errors, 0) << path.filename();
        EXPECT_EQ(dev.pages + failed_pages, npages) << path.filename();
        total.pages += dev.pages;
        total.paths += dev.paths;
        total.strings += dev.strings;
        total.items += dev.items;
        total.figures += dev.figures;
        total.images += dev.images;
        total.tags += dev.tags;
    }
    std::printf(
        "corpus: %zu files, %zu pages, %zu operators, %zu glyph strings (%zu items), %zu paths, "
        "%zu figures, %zu images, %zu tags\n",
        files.size(), total.pages, operators, total.strings, total.items, total.paths, total.figures, total.images,
        total.tags);
    EXPECT_GT(total.pages, 0u);
    // Across the corpus there must be more glyph strings than pages, that is, more than one
    // string-drawing call per page on average.
    EXPECT_GT(total.strings, total.pages);
}

}  // namespace
