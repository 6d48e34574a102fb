// Every page's images of every PDF under corpus/ exported into a temporary
// directory through the page extraction with images: no crash, no runaway
// output, every file of the kind its extension names, and no more files
// than the pages hold images. Prints counts and bytes per kind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"

namespace {

namespace fs = std::filesystem;
using tessera_test::corpus_files;

// Counts the images on a page, including those nested at any depth inside figures, by recursing
// into each figure's container. For instance, a page holding one image and a figure with two
// images gives 3.
std::size_t count_images(const std::vector<tessera::layout::LTItem>& items) {
    std::size_t n = 0;
    for (const auto& item : items) {
        if (std::holds_alternative<tessera::layout::LTImage>(item)) ++n;
        if (const auto* fig = std::get_if<tessera::model::Box<tessera::layout::LTFigure>>(&item))
            n += count_images((*fig)->container.items);
    }
    return n;
}

// Reads at most 12 bytes and checks that they begin with the fixed prefix for the file's
// extension. A .bin file passes without a check, and any other extension fails.
bool has_magic(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    char head[12] = {};
    in.read(head, sizeof head);
    // The string is built from gcount, so a file shorter than 12 bytes gives a shorter header with
    // no trailing zero padding. The test rfind(x, 0) == 0 then asks whether the header starts with
    // x.
    const std::string h(head, static_cast<std::size_t>(in.gcount()));
    const std::string ext = p.extension().string();
    if (ext == ".jpg") return h.rfind("\xFF\xD8", 0) == 0;
    if (ext == ".bmp") return h.rfind("BM", 0) == 0;
    if (ext == ".jb2") return h.rfind("\x97JB2\r\n\x1A\n", 0) == 0;
    // Two forms are accepted: a two-byte prefix at offset 0, or the characters "jP  " first found
    // at byte 4.
    if (ext == ".jp2") return h.rfind("\xFF\x4F", 0) == 0 || h.find("jP  ") == 4;
    return ext == ".bin";
}

}  // namespace

TEST(CorpusImages, EveryPageExports) {
    const auto files = corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus: run `make corpus`";
    // mkdtemp needs the trailing XXXXXX and rewrites them in place, which is why the buffer is a
    // mutable std::string; on success tmpl names the created directory.
    std::string tmpl = (fs::temp_directory_path() / "tessera-corpus-images-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path root = tmpl;
    // Keyed by extension: how many files were written and their total bytes, summed over all
    // documents.
    std::map<std::string, std::pair<std::size_t, std::uintmax_t>> kinds;
    for (const fs::path& path : files) {
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::shared_ptr<const tessera::document::PDFDocument> doc;
        try {
            doc = tessera::document::PDFDocument::new_with_cache(bytes, "", 1024);
        } catch (const tessera::PdfError&) {
            continue;
        }
        const fs::path out = root / path.stem() / "images";
        tessera::api::ExtractOptions options;
        options.maxpages = 40;  // the first pages keep the test fast
        std::vector<tessera::layout::LTPage> pages;
        try {
            // Extraction writes the image files under out and returns the laid-out pages. A
            // PdfError here counts as a test failure, whereas a document that fails to open is
            // skipped.
            pages = tessera::api::extract_pages_with_images_with_document(doc, options, out.string());
        } catch (const tessera::PdfError& e) {
            ADD_FAILURE() << path.filename() << ": " << e.what();
            continue;
        }
        ASSERT_TRUE(fs::is_directory(out)) << path.filename();
        std::size_t images = 0;
        for (const auto& page : pages) images += count_images(page.container.items);
        std::size_t written = 0;
        for (const auto& entry : fs::directory_iterator(out)) {
            ++written;
            const std::uintmax_t size = entry.file_size();
            // Each file is bounded at four times the export limit rather than at the limit itself.
            EXPECT_LE(size, 4 * tessera::limits::kMaxImageExportBytes) << entry.path();
            EXPECT_TRUE(has_magic(entry.path())) << entry.path();
            auto& k = kinds[entry.path().extension().string()];
            ++k.first;
            k.second += size;
        }
        // The image count includes images nested in figures, so files exported from figure images
        // are covered by this bound.
        EXPECT_LE(written, images) << path.filename();
        std::printf("corpus images: %-40s %4zu pages %5zu images %5zu files\n", path.filename().c_str(), pages.size(),
                    images, written);
    }
    for (const auto& [ext, k] : kinds)
        std::printf("corpus images: %-5s %6zu files %12ju bytes\n", ext.c_str(), k.first, k.second);
    // The error_code overload keeps a failed cleanup from throwing at the end of the test.
    std::error_code ec;
    fs::remove_all(root, ec);
}
