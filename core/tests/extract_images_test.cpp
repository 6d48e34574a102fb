// Page extraction with images: the directory made first, the pages walked in
// order with one image writer, so files are numbered across pages.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "pdf_file.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/document/document.hpp"
#include "tessera/error.hpp"

namespace {

namespace fs = std::filesystem;
using tessera_test::pdf_of;
using tessera_test::plain_stream;

std::shared_ptr<const tessera::document::PDFDocument> two_pages_with_images() {
    // The static string is built once, and each call opens a new document over it. Page 3 paints
    // ImA (object 6, raw 2x2 gray) and ImB (object 7, with DCTDecode); page 4 paints only ImA.
    static const std::string pdf = pdf_of({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /ImA 6 0 R /ImB 7 0 R >> "
        ">> /Contents 5 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /Resources << /XObject << /ImA 6 0 R >> >> "
        "/Contents 8 0 R >>",
        plain_stream("q 10 0 0 10 0 0 cm /ImA Do Q q 10 0 0 10 20 20 cm /ImB Do Q"),
        plain_stream("\x01\x02\x03\x04",
                     "/Type /XObject /Subtype /Image /Width 2 /Height 2 /BitsPerComponent 8 /ColorSpace /DeviceGray"),
        plain_stream("\xFF\xD8\xFF\xD9",
                     "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
                     "/ColorSpace /DeviceRGB /Filter /DCTDecode"),
        plain_stream("q 10 0 0 10 0 0 cm /ImA Do Q"),
    });
    return tessera::document::PDFDocument::new_with_cache(
        {reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size()}, "", 1024);
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    // Only file names are collected, into a sorted set, so the comparisons do not depend on the
    // order of the directory listing.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class ExtractImages : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX suffix in place and returns null on failure, so each test
        // works in its own new directory.
        std::string tmpl = (fs::temp_directory_path() / "tessera-extract-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing during teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path root_;
};

TEST_F(ExtractImages, FilesAreNumberedAcrossPages) {
    // Neither x nor y exists beforehand, so the call has to create every missing level of the
    // output path.
    const fs::path out = root_ / "x" / "y";
    const auto pages = tessera::api::extract_pages_with_images_with_document(two_pages_with_images(), {}, out.string());
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].pageid, 1);
    EXPECT_EQ(pages[1].pageid, 2);
    // ImA, painted on both pages, is one object and is written once.
    EXPECT_EQ(listing(out), (std::set<std::string>{"ImA_1.bmp", "ImB_2.jpg"}));
    std::ifstream jpg(out / "ImB_2.jpg", std::ios::binary);
    // The DCT stream's bytes are written to the .jpg file unchanged.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(jpg), {}), "\xFF\xD8\xFF\xD9");
}

TEST_F(ExtractImages, ThePagesOfTheImagesCallDrawWhatThoseOfThePagesCallDraw) {
    // ImA, painted on both pages, is drawn by each page that paints it,
    // whether the page writes it or finds it written: the images call's
    // pages draw what the pages call's draw.
    tessera::api::CallReport images;
    tessera::api::CallReport pages;
    tessera::api::extract_pages_with_images_with_document(two_pages_with_images(), {}, (root_ / "out").string(),
                                                          &images);
    tessera::api::extract_pages_with_document(two_pages_with_images(), {}, 1, &pages);
    EXPECT_GT(pages.used[static_cast<std::size_t>(tessera::meter::Budget::ParsedBytes)], 0u);
    // The two calls must record the same totals and the same peak values for every budget.
    EXPECT_EQ(images.used, pages.used);
    EXPECT_EQ(images.most, pages.most);
    // For parsed bytes, the recorded peak is below the total, so the two reports hold distinct
    // measures.
    EXPECT_LT(pages.most[static_cast<std::size_t>(tessera::meter::Budget::ParsedBytes)],
              pages.used[static_cast<std::size_t>(tessera::meter::Budget::ParsedBytes)]);
}

TEST_F(ExtractImages, SelectionAndLimit) {
    tessera::api::ExtractOptions second;
    // page_numbers counts from zero: index 1 selects the page with pageid 2. Numbering restarts at
    // 1 in each call, so that page's ImA is ImA_1.
    second.page_numbers = std::vector<std::size_t>{1};
    const auto one = tessera::api::extract_pages_with_images_with_document(two_pages_with_images(), second,
                                                                           (root_ / "second").string());
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].pageid, 2);
    EXPECT_EQ(listing(root_ / "second"), (std::set<std::string>{"ImA_1.bmp"}));

    tessera::api::ExtractOptions first;
    // maxpages 1 keeps only the first page, which paints both images.
    first.maxpages = 1;
    EXPECT_EQ(tessera::api::extract_pages_with_images_with_document(two_pages_with_images(), first,
                                                                    (root_ / "first").string())
                  .size(),
              1u);
    EXPECT_EQ(listing(root_ / "first"), (std::set<std::string>{"ImA_1.bmp", "ImB_2.jpg"}));

    // Nothing selected: the directory is still made.
    tessera::api::ExtractOptions none;
    // Index 7 is past both pages, so no page is extracted, yet the output directory is still
    // created.
    none.page_numbers = std::vector<std::size_t>{7};
    EXPECT_TRUE(
        tessera::api::extract_pages_with_images_with_document(two_pages_with_images(), none, (root_ / "none").string())
            .empty());
    EXPECT_TRUE(fs::is_directory(root_ / "none"));
}

TEST_F(ExtractImages, DirectoryUnderAFileFails) {
    std::ofstream(root_ / "file") << "x";
    try {
        // The output directory would have to sit under a regular file, so creating it fails with a
        // PdfError of kind Io; the check after the block confirms nothing else was created under
        // root_.
        tessera::api::extract_pages_with_images_with_document(two_pages_with_images(), {},
                                                              (root_ / "file" / "out").string());
        ADD_FAILURE() << "no error";
    } catch (const tessera::PdfError& e) {
        EXPECT_EQ(e.kind(), tessera::PdfError::Kind::Io);
    }
    EXPECT_EQ(listing(root_), (std::set<std::string>{"file"}));
}

}  // namespace
