/*
 * Tests how page labels are built and read. format_roman and format_alpha turn a page number into
 * roman or letter text; get_page_labels yields one label per page from the catalog's PageLabels
 * number tree, and the page index and get_page_by_index carry the same labels. parse_number_tree
 * flattens a tree's node and kids into start-page ranges sorted by start. Each test builds a small
 * in-memory file through open, and a catalog without PageLabels makes get_page_labels throw
 * NoPageLabels.
 */
#include "tessera/document/page_labels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pdf_file.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"

using tessera::PdfError;
using tessera::document::format_alpha;
using tessera::document::format_roman;
using tessera::document::PageLabels;
using tessera::document::PDFDocument;
using tessera::document::PDFPage;
using tessera::model::Array;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;

namespace {

// A document of `objects` (numbered from 1, object 1 the catalog), with the
// bytes it reads.
struct Doc {
    // The span given to new_with_cache points into this string, so it is held in the same Doc as
    // the document.
    std::string bytes;
    std::shared_ptr<const PDFDocument> doc;
};

Doc open(const std::vector<std::string>& objects) {
    Doc d{tessera_test::pdf_of(objects), nullptr};
    d.doc = PDFDocument::new_with_cache(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d.bytes.data()), d.bytes.size()), "", 1024);
    return d;
}

TEST(PageLabels, Formatting) {
    // clang-format off
    const struct {
        std::uint32_t n;
        const char* roman;
        const char* alpha;
    } cases[] = {
        {0, "", ""},          {1, "i", "a"},           {4, "iv", "d"},         {9, "ix", "i"},
        {26, "xxvi", "z"},    {27, "xxvii", "aa"},     {28, "xxviii", "ab"},   {52, "lii", "az"},
        {53, "liii", "ba"},   {702, "dccii", "zz"},    {703, "dcciii", "aaa"}, {1994, "mcmxciv", "bxr"},
        {3999, "mmmcmxcix", "ewu"}, {4000, "mmmm", "ewv"},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(format_roman(c.n), c.roman) << c.n;
        // Letters count in bijective base 26: 1994 = 76×26 + 18 gives r, 76 = 2×26 + 24 gives x,
        // and 2 gives b, so "bxr". Zero gives empty text in both forms, and 4000 repeats m.
        EXPECT_EQ(format_alpha(c.n), c.alpha) << c.n;
    }
    // The largest input still gives a seven-letter label.
    EXPECT_EQ(format_alpha(UINT32_MAX), "mwlqkwu");
    // Roman numerals of huge numbers are cut near the label limit.
    EXPECT_LE(format_roman(UINT32_MAX).size(), 1024u + 15u);
}

TEST(PageLabels, SequenceAndPageLabels) {
    // Nums pairs a zero-based start page with a label dictionary: lowercase roman from page 0,
    // then decimal with prefix "A-" from page 2. The count restarts at 1 for each range, so page 2
    // is "A-1", not "A-3".
    Doc d = open({"<< /Type /Catalog /Pages 2 0 R /PageLabels << /Nums [0 << /S /r >> 2 << /S /D /P (A-) >>] >> >>",
                  "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 1 1] >>", "<< /Type /Page >>",
                  "<< /Type /Page >>", "<< /Type /Page >>"});
    auto labels = d.doc->get_page_labels();
    std::vector<std::string> got;
    while (auto l = labels.next()) got.push_back(*l);
    EXPECT_EQ(got, (std::vector<std::string>{"i", "ii", "A-1"}));
    // Once the pages run out, next keeps returning nothing.
    EXPECT_FALSE(labels.next());
    const auto& index = d.doc->page_index();
    ASSERT_EQ(index.len(), 3u);
    // The index and a fetched page hold the same labels as the sequence.
    EXPECT_EQ(index.pages[2].label, "A-1");
    EXPECT_EQ(PDFPage::get_page_by_index(*d.doc, 1).label, "ii");
}

TEST(PageLabels, NoLabels) {
    Doc d = open({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                  "<< /Type /Page /MediaBox [0 0 1 1] >>"});
    try {
        // Throws rather than yielding an empty sequence.
        d.doc->get_page_labels();
        FAIL() << "no PageLabels in the catalog";
    } catch (const PdfError& e) {
        EXPECT_EQ(e.kind(), PdfError::Kind::NoPageLabels);
        EXPECT_STREQ(e.what(), "document has no page labels");
    }
}

TEST(PageLabels, NumberTreeOrder) {
    Doc d = open({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
                  "<< /Nums [2 << /S /a >> 0 << /S /b >>] >>"});
    Dict root;
    // The kid is object 3, the third body given to open, whose own Nums lists 2 and then 0.
    root.set("Kids", PDFObject(Array{PDFObject(PDFObjRef{3, 0})}));
    root.set("Nums", PDFObject(Array{PDFObject(2), PDFObject(Dict()), PDFObject(5), PDFObject(7)}));
    // The root is a free-standing Dict; the document is needed only to follow the reference to its
    // kid.
    auto ranges = PageLabels::parse_number_tree(*d.doc, root);
    // Stable by start page: the node's own entry for 2 before its kid's; a
    // value that is not a dictionary gives an empty one.
    ASSERT_EQ(ranges.size(), 4u);
    EXPECT_EQ(ranges[0].first, 0);
    EXPECT_EQ(ranges[0].second->get("S")->as_name(), "b");
    EXPECT_EQ(ranges[1].first, 2);
    // The value 7 at start 5 is not a dictionary either, so it also becomes an empty one.
    EXPECT_TRUE(ranges[1].second->empty());
    EXPECT_EQ(ranges[2].first, 2);
    EXPECT_EQ(ranges[2].second->get("S")->as_name(), "a");
    EXPECT_EQ(ranges[3].first, 5);
    EXPECT_TRUE(ranges[3].second->empty());
}

}  // namespace
