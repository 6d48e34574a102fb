#include "tessera/document/page.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/utils/built_once.hpp"

using tessera::PdfError;
using tessera::document::Box;
using tessera::document::kDefaultMediaBox;
namespace limits = tessera::limits;
using tessera::document::InheritedNode;
using tessera::document::PageIndex;
using tessera::document::PageIterator;
using tessera::document::PDFDocument;
using tessera::document::PDFPage;
using tessera::model::Array;
using tessera::model::Bytes;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera::model::SharedBytes;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A classic file holding `objects` (number -> body between "obj" and
// "endobj"), object 1 as the catalog, and a correct cross-reference table;
// numbers without a body are free entries.
std::string classic_file(const std::map<int, std::string>& objects) {
    std::string out = "%PDF-1.7\n";
    std::map<int, std::size_t> offsets;
    for (const auto& [num, body] : objects) {
        offsets[num] = out.size();
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    }
    int size = objects.rbegin()->first + 1;
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(size) + "\n";
    for (int num = 0; num < size; ++num) {
        char line[32];
        auto it = offsets.find(num);
        if (it == offsets.end()) std::snprintf(line, sizeof line, "0000000000 65535 f \n");
        else std::snprintf(line, sizeof line, "%010zu 00000 n \n", it->second);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(size) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

struct Doc {
    std::string bytes;
    std::shared_ptr<const PDFDocument> doc;
};

Doc open(const std::map<int, std::string>& objects) {
    Doc d{classic_file(objects), nullptr};
    d.doc = PDFDocument::new_with_cache(bytes_of(d.bytes), "", 1024);
    return d;
}

std::string stream(const std::string& data) {
    return "<< /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A one-page document; `page` is the body of object 3.
Doc one_page(const std::string& page, std::map<int, std::string> extra = {}) {
    extra[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    extra[2] = "<< /Type /Pages /Kids [3 0 R] /Count 1 >>";
    extra[3] = page;
    return open(extra);
}

Array box(double a, double b, double c, double d) {
    return Array{PDFObject(a), PDFObject(b), PDFObject(c), PDFObject(d)};
}

Dict attrs_with(const char* key, PDFObject value) {
    Dict d;
    d.set("MediaBox", PDFObject(box(0, 0, 612, 792)));
    d.set(key, std::move(value));
    return d;
}

std::vector<std::string> texts(const std::vector<SharedBytes>& list) {
    std::vector<std::string> out;
    for (const SharedBytes& b : list) out.emplace_back(b.data(), b.data() + b.size());
    return out;
}

TEST(Page, RotationIsNormalised) {
    Doc d = one_page("<< /Type /Page /MediaBox [0 0 612 792] >>");
    // clang-format off
    const struct {
        PDFObject value;
        std::int64_t expected;
    } cases[] = {
        {PDFObject(0), 0},      {PDFObject(90), 90},    {PDFObject(-90), 270},  {PDFObject(-270), 90},
        {PDFObject(360), 0},    {PDFObject(450), 90},   {PDFObject(-360), 0},   {PDFObject(-450), -90},
        {PDFObject(-720), 0},   {PDFObject(45), 45},    {PDFObject(90.0), 0},   {PDFObject(PDFObjRef{7, 0}), 0},
        {PDFObject::name("R"), 0},
        // The addition wraps instead of overflowing: INT64_MAX + 360 is
        // INT64_MIN + 359, whose remainder keeps the dividend's sign.
        {PDFObject(std::int64_t{INT64_MAX}), (INT64_MIN + 359) % 360},
    };
    // clang-format on
    for (const auto& c : cases) {
        PDFPage p = PDFPage::from_attrs(3, attrs_with("Rotate", c.value), std::nullopt, *d.doc);
        EXPECT_EQ(p.rotate, c.expected);
    }
}

TEST(Page, UserUnit) {
    Doc d = one_page("<< /Type /Page /MediaBox [0 0 612 792] >>", {{7, "3"}});
    const struct {
        PDFObject value;
        double expected;
    } cases[] = {
        {PDFObject(2), 2.0},
        {PDFObject(0.5), 0.5},
        {PDFObject(-3), -3.0},  // no range check
        {PDFObject::name("Big"), 1.0},
        {PDFObject::string("2"), 1.0},
        {PDFObject(PDFObjRef{7, 0}), 1.0},  // a reference is not followed
        {PDFObject(), 1.0},
    };
    for (const auto& c : cases) {
        PDFPage p = PDFPage::from_attrs(3, attrs_with("UserUnit", c.value), std::nullopt, *d.doc);
        EXPECT_EQ(p.user_unit, c.expected);
    }
    Dict plain;
    plain.set("MediaBox", PDFObject(box(0, 0, 1, 1)));
    EXPECT_EQ(PDFPage::from_attrs(3, plain, std::nullopt, *d.doc).user_unit, 1.0);
    // Through the page tree as well.
    Doc tree = one_page("<< /Type /Page /MediaBox [0 0 612 792] /UserUnit 2 >>");
    EXPECT_EQ(PDFPage::get_page_by_index(*tree.doc, 0).user_unit, 2.0);
}

TEST(Page, FromAttrsKeepsWhatItWasGiven) {
    Doc d = one_page("<< /Type /Page /MediaBox [0 0 612 792] >>", {{8, "<< /Font << /F1 9 0 R >> >>"}});
    Dict attrs = attrs_with("Resources", PDFObject(PDFObjRef{8, 0}));
    attrs.set("Annots", PDFObject(PDFObjRef{12, 0}));
    PDFPage p = PDFPage::from_attrs(5, attrs, std::string("iv"), *d.doc);
    EXPECT_EQ(p.pageid, 5u);
    EXPECT_EQ(p.label, "iv");
    EXPECT_EQ(p.attrs(), attrs);
    // Annots stays as stored; Resources has its reference followed.
    ASSERT_TRUE(p.dict->get("Annots"));
    EXPECT_EQ(*p.dict->get("Annots"), PDFObject(PDFObjRef{12, 0}));
    ASSERT_TRUE(p.resources->get("Font"));
    EXPECT_EQ(*p.resources->get("Font")->as_dict().get("F1"), PDFObject(PDFObjRef{9, 0}));
    EXPECT_EQ(p.cropbox, p.mediabox);
    EXPECT_FALSE(p.bleedbox || p.trimbox || p.artbox);
    EXPECT_TRUE(p.contents.empty());

    for (PDFObject bad : {PDFObject(Array{PDFObject(1)}), PDFObject(PDFObjRef{99, 0}), PDFObject(5)}) {
        PDFPage q = PDFPage::from_attrs(5, attrs_with("Resources", bad), std::nullopt, *d.doc);
        EXPECT_TRUE(q.resources->empty());
    }
}

// A page without a usable box of its own takes the nearest usable one of its
// chain, else US Letter; it never fails.
TEST(Page, UnusableMediaBoxTakesTheChainsOrTheDefault) {
    Doc d = one_page("<< /Type /Page /MediaBox [0 0 612 792] >>");
    const PDFObject three(Array{PDFObject(0), PDFObject(0), PDFObject(612)});
    Dict root_dict, mid_dict;
    root_dict.set("MediaBox", PDFObject(box(0, 0, 100, 200)));
    mid_dict.set("MediaBox", three);
    auto root = InheritedNode::from_dict(nullptr, root_dict);
    auto mid = InheritedNode::from_dict(root, mid_dict);
    auto bare = InheritedNode::from_dict(nullptr, Dict());
    const struct {
        std::optional<PDFObject> own;
        std::shared_ptr<const InheritedNode> chain;
        Box expected;
    } cases[] = {
        {std::nullopt, nullptr, kDefaultMediaBox},
        {three, nullptr, kDefaultMediaBox},
        {PDFObject(), bare, kDefaultMediaBox},
        {three, mid, Box{0, 0, 100, 200}},  // the malformed middle box is passed over
        {std::nullopt, mid, Box{0, 0, 100, 200}},
        {PDFObject(box(0, 0, 5, 6)), mid, Box{0, 0, 5, 6}},
    };
    for (const auto& c : cases) {
        Dict attrs;
        if (c.own) attrs.set("MediaBox", *c.own);
        PDFPage p = PDFPage::from_attrs(3, attrs, std::nullopt, *d.doc, c.chain);
        EXPECT_EQ(p.mediabox, c.expected);
        EXPECT_EQ(p.cropbox, c.expected);
        EXPECT_EQ(*p.dict, attrs);  // the default is not written into the dictionary
    }
}

TEST(Page, BoxParsing) {
    Doc d = one_page("<< /Type /Page /MediaBox [0 0 612 792] >>",
                     {{7, "[1 2 3 4.5]"}, {8, "10"}, {9, "[7 0 R]"}, {10, "8 0 R"}, {11, "/N"}, {12, "12 0 R"}});
    const PDFObject r8(PDFObjRef{8, 0});
    const PDFObject r10(PDFObjRef{10, 0});
    const PDFObject r11(PDFObjRef{11, 0});
    const PDFObject r12(PDFObjRef{12, 0});
    const PDFObject r99(PDFObjRef{99, 0});
    const struct {
        PDFObject value;
        std::optional<Box> expected;
    } cases[] = {
        {PDFObject(box(0, 0, 612, 792)), Box{0, 0, 612, 792}},
        {PDFObject(box(612, 792, 0, 0)), Box{612, 792, 0, 0}},
        {PDFObject(PDFObjRef{7, 0}), Box{1, 2, 3, 4.5}},
        // Elements stored as objects of their own are followed, reference
        // chains too; a missing, looping or non-numeric one spoils the box.
        {PDFObject(Array{PDFObject(0), r8, r10, r8}), Box{0, 10, 10, 10}},
        {PDFObject(Array{r8, r8, r8, r11}), std::nullopt},
        {PDFObject(Array{r8, r8, r8, r99}), std::nullopt},
        {PDFObject(Array{r8, r8, r8, r12}), std::nullopt},
        {PDFObject(PDFObjRef{9, 0}), std::nullopt},
        {PDFObject(PDFObjRef{99, 0}), std::nullopt},
        {PDFObject(Array{PDFObject(0), PDFObject(0), PDFObject::name("W"), PDFObject(1)}), std::nullopt},
        {PDFObject(Array{PDFObject(0), PDFObject(0), PDFObject(1), PDFObject(1), PDFObject(1)}), std::nullopt},
        {PDFObject(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(PDFPage::parse_box_obj(c.value, *d.doc), c.expected);
}

TEST(Page, InheritanceChain) {
    Dict root_dict, mid_dict, page;
    root_dict.set("MediaBox", PDFObject(box(0, 0, 100, 100)));
    root_dict.set("Rotate", PDFObject(90));
    mid_dict.set("MediaBox", PDFObject(PDFObjRef{7, 0}));  // stored as is
    mid_dict.set("Resources", PDFObject(Dict()));
    mid_dict.set("Kids", PDFObject(Array{}));
    auto root = InheritedNode::from_dict(nullptr, root_dict);
    auto mid = InheritedNode::from_dict(root, mid_dict);
    EXPECT_EQ(*mid->resolve_mediabox(), PDFObject(PDFObjRef{7, 0}));
    EXPECT_EQ(*mid->resolve_rotate(), PDFObject(90));
    EXPECT_EQ(mid->resolve_cropbox(), nullptr);
    EXPECT_EQ(root->resolve_resources(), nullptr);

    // The page's own entries win, even a null one.
    page.set("Rotate", PDFObject());
    page.set("Type", PDFObject::name("Page"));
    mid->apply_to(page);
    EXPECT_EQ(*page.get("Rotate"), PDFObject());
    EXPECT_EQ(*page.get("MediaBox"), PDFObject(PDFObjRef{7, 0}));
    EXPECT_EQ(*page.get("Resources"), PDFObject(Dict()));
    EXPECT_FALSE(page.contains("CropBox"));
    EXPECT_FALSE(page.contains("Kids"));  // only the four inheritable keys
}

TEST(Page, ContentStreams) {
    std::map<int, std::string> extra = {
        {4, stream("BT (a) Tj ET")},
        {5, stream("q Q")},
        {6, "<< /Not /AStream >>"},
        {7, "[4 0 R 5 0 R]"},
    };
    const struct {
        const char* contents;
        std::vector<std::string> expected;
    } cases[] = {
        {"[4 0 R null 5 0 R]", {"BT (a) Tj ET", "q Q"}},
        {"[5 0 R 4 0 R]", {"q Q", "BT (a) Tj ET"}},
        {"4 0 R", {"BT (a) Tj ET"}},
        {"7 0 R", {"BT (a) Tj ET", "q Q"}},
        {"[4 0 R 6 0 R 99 0 R 5 0 R]", {"BT (a) Tj ET", "q Q"}},
        {"99 0 R", {}},
        {"6 0 R", {}},
        {"12", {}},
        {"[]", {}},
    };
    for (const auto& c : cases) {
        Doc d = one_page(std::string("<< /Type /Page /MediaBox [0 0 612 792] /Contents ") + c.contents + " >>", extra);
        PDFPage p = PDFPage::get_page_by_index(*d.doc, 0);
        EXPECT_EQ(texts(PDFPage::parse_contents(*p.dict, *d.doc)), c.expected) << c.contents;
        EXPECT_EQ(texts(p.get_contents(*d.doc)), c.expected) << c.contents;
        EXPECT_TRUE(p.contents.empty());  // decoded on demand, not stored
    }
    Doc d = one_page("<< /Type /Page /MediaBox [0 0 612 792] >>", extra);
    PDFPage p = PDFPage::get_page_by_index(*d.doc, 0);
    EXPECT_TRUE(p.get_contents(*d.doc).empty());
    // Streams a page already carries are returned instead of decoding.
    p.contents = {SharedBytes::from_vector(Bytes{'x'})};
    Dict with_contents = *p.dict;
    with_contents.set("Contents", PDFObject(PDFObjRef{4, 0}));
    p.dict = std::make_shared<const Dict>(std::move(with_contents));
    EXPECT_EQ(texts(p.get_contents(*d.doc)), std::vector<std::string>{"x"});
}

TEST(Page, ContentStreamListedAgainIsShared) {
    Doc d = one_page("<< /Type /Page /MediaBox [0 0 612 792] /Contents [4 0 R 5 0 R 4 0 R] >>",
                     {{4, stream("BT (a) Tj ET")}, {5, stream("q Q")}});
    PDFPage p = PDFPage::get_page_by_index(*d.doc, 0);
    const std::vector<SharedBytes> list = p.get_contents(*d.doc);
    ASSERT_EQ(texts(list), (std::vector<std::string>{"BT (a) Tj ET", "q Q", "BT (a) Tj ET"}));
    // One decode, held once: the second listing is the same bytes, not a copy.
    EXPECT_EQ(list[0].data(), list[2].data());
}

TEST(Page, ContentStreamsDecoded) {
    // "q Q" Flate-compressed.
    const unsigned char deflated[] = {0x78, 0x9c, 0x2b, 0x54, 0x08, 0x04, 0x00, 0x01, 0xe7, 0x00, 0xe3};
    std::string data(reinterpret_cast<const char*>(deflated), sizeof deflated);
    Doc d = one_page(
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents [4 0 R 5 0 R] >>",
        {{4, "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data + "\nendstream"},
         {5, "<< /Length 4 /Filter /FlateDecode >>\nstream\njunk\nendstream"}});
    PDFPage p = PDFPage::get_page_by_index(*d.doc, 0);
    // Damaged Flate data decode to what came before the damage: nothing here,
    // but the stream keeps its place as an empty byte string.
    EXPECT_EQ(texts(p.get_contents(*d.doc)), (std::vector<std::string>{"q Q", ""}));
}

// ---------------------------------------------------------------- the tree

std::map<int, std::string> flat_tree(int pages) {
    std::map<int, std::string> objects;
    objects[1] = "<< /Type /Catalog /Pages 2 0 R >>";
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        kids += std::to_string(10 + i) + " 0 R ";
        objects[10 + i] = "<< /Type /Page /Parent 2 0 R /Rotate " + std::to_string(i) + " >>";
    }
    objects[2] = "<< /Type /Pages /MediaBox [0 0 612 792] /Count " + std::to_string(pages) + " /Kids [" + kids + "] >>";
    return objects;
}

TEST(PageCache, KeepsTheSixtyFourMostRecentPages) {
    Doc d = open(flat_tree(70));
    std::vector<std::shared_ptr<const PDFPage>> first;
    for (std::size_t i = 0; i < 65; ++i) {
        first.push_back(d.doc->get_page_cached(i));
        EXPECT_EQ(first.back()->pageid, 10 + i);
        EXPECT_EQ(first.back()->rotate, static_cast<std::int64_t>(i));
    }
    std::vector<std::size_t> expected;
    for (std::size_t i = 1; i <= 64; ++i) expected.push_back(i);
    EXPECT_EQ(d.doc->cached_page_numbers(), expected);

    // A hit hands out the cached page itself and makes it the most recent.
    EXPECT_EQ(d.doc->get_page_cached(1), first[1]);
    expected.erase(expected.begin());
    expected.push_back(1);
    EXPECT_EQ(d.doc->cached_page_numbers(), expected);

    // Page 0 was evicted: fetching it builds a new page and evicts page 2,
    // now the least recently used.
    auto again = d.doc->get_page_cached(0);
    EXPECT_NE(again, first[0]);
    EXPECT_EQ(again->pageid, 10u);
    expected.erase(expected.begin());
    expected.push_back(0);
    EXPECT_EQ(d.doc->cached_page_numbers(), expected);
    EXPECT_EQ(d.doc->cached_page_numbers().size(), 64u);
}

TEST(PageCache, FailuresAreNotCached) {
    Doc d = open(flat_tree(3));
    EXPECT_EQ(d.doc->get_page_cached(0)->pageid, 10u);
    try {
        d.doc->get_page_cached(3);
        FAIL() << "page 3 of 3";
    } catch (const PdfError& e) {
        EXPECT_EQ(e.kind(), PdfError::Kind::InvalidArgument);
        EXPECT_STREQ(e.what(), "invalid argument: page index out of range");
    }
    EXPECT_EQ(d.doc->cached_page_numbers(), std::vector<std::size_t>{0});
}

TEST(PageCache, ConcurrentFetchesAgree) {
    Doc d = open(flat_tree(100));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round)
                for (std::size_t i = 0; i < 100; ++i) {
                    std::size_t k = (i * 7 + static_cast<std::size_t>(t) * 13) % 100;
                    if (d.doc->get_page_cached(k)->pageid != 10 + k) ++wrong[t];
                }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
    EXPECT_EQ(d.doc->cached_page_numbers().size(), 64u);
    EXPECT_EQ(d.doc->page_index().len(), 100u);
}

TEST(PageIterator, TreeWithPagesIsNotScanned) {
    // Object 5 is a page outside the tree; the scan would find it, but the
    // walk did reach a page, so no scan happens. The tree's only page has a
    // malformed box and comes out with the default one.
    Doc d = open({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                  {2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>"},
                  {3, "<< /Type /Page /MediaBox [0 0 612] >>"},
                  {5, "<< /Type /Page /MediaBox [0 0 612 792] >>"}});
    PageIterator it(d.doc);
    auto item = it.next();
    ASSERT_TRUE(item && item->page);
    EXPECT_FALSE(item->error);
    EXPECT_EQ(item->page->pageid, 3u);
    EXPECT_EQ(item->page->mediabox, kDefaultMediaBox);
    EXPECT_FALSE(it.next());
    EXPECT_FALSE(it.next());
    EXPECT_EQ(d.doc->page_count(), 1u);
}

TEST(PageIterator, ScansWhenTheTreeHasNoPage) {
    Doc d = open({{1, "<< /Type /Catalog /Pages 2 0 R >>"},
                  {2, "<< /Type /Pages /Kids [6 0 R] /Count 2 /MediaBox [0 0 1 1] /Rotate 90 >>"},
                  {3, "<< /Type /Page /MediaBox [0 0 612 792] >>"},
                  {4, "<< /type /Page /MediaBox [0 0 612 792] >>"},
                  {5, "<< /Type /Page /Parent 2 0 R >>"},
                  {7, "<< /Type /Page /MediaBox [0 0 10 20] >>"}});
    PageIterator it(d.doc);
    std::vector<std::uint32_t> pages;
    std::vector<Box> boxes;
    std::vector<std::int64_t> rotations;
    while (auto item = it.next()) {
        ASSERT_TRUE(item->page);
        pages.push_back(item->page->pageid);
        boxes.push_back(*item->page->mediabox);
        rotations.push_back(item->page->rotate);
    }
    // Ascending object order; object 4 has only a lowercase type; object 5
    // inherits from node 2 through its Parent.
    EXPECT_EQ(pages, (std::vector<std::uint32_t>{3, 5, 7}));
    EXPECT_EQ(boxes, (std::vector<Box>{{0, 0, 612, 792}, {0, 0, 1, 1}, {0, 0, 10, 20}}));
    EXPECT_EQ(rotations, (std::vector<std::int64_t>{0, 90, 0}));
    const auto& index = d.doc->page_index();
    ASSERT_EQ(index.len(), 3u);
    EXPECT_TRUE(index.from_scan);
    EXPECT_EQ(index.pages[1].objid, 5u);
    EXPECT_EQ(PDFPage::get_page_by_index(*d.doc, 1).rotate, 90);
    EXPECT_EQ(d.doc->page_mediaboxes(), boxes);
    // The count follows the pages served, not the tree's Count of 2.
    EXPECT_EQ(d.doc->page_count(), 3u);
}

// Parent links are read once per node, and a loop or a chain deeper than the
// tree walk goes is cut, keeping the nodes nearest the page.
TEST(PageIndex, ScanChainsAreBounded) {
    std::map<int, std::string> objects{{1, "<< /Type /Catalog >>"},
                                       {2, "<< /Type /Page /Parent 3 0 R >>"},
                                       {3, "<< /Type /Pages /Parent 4 0 R /Rotate 90 >>"},
                                       {4, "<< /Type /Pages /Parent 3 0 R /MediaBox [0 0 7 8] >>"},
                                       {5, "<< /Type /Page /Parent 100 0 R >>"}};
    const int deep = static_cast<int>(limits::kMaxPageTreeDepth) + 10;
    for (int i = 0; i < deep; ++i) {
        const int num = 100 + i;
        const std::string box = i + 1 == deep ? "/MediaBox [0 0 9 9] " : "";
        objects[num] = "<< /Type /Pages " + box + "/Parent " + std::to_string(num + 1) + " 0 R >>";
    }
    Doc d = open(objects);
    const auto& index = d.doc->page_index();
    ASSERT_EQ(index.len(), 2u);
    EXPECT_EQ(index.pages[0].inherited->depth, 2u);  // 3 and 4 under the catalog, then the loop is cut
    EXPECT_EQ(index.pages[1].inherited->depth, limits::kMaxPageTreeDepth);
    // The farthest node of the deep chain, with its box, was cut away.
    EXPECT_EQ(d.doc->page_mediaboxes(), (std::vector<Box>{{0, 0, 7, 8}, kDefaultMediaBox}));
    EXPECT_EQ(PDFPage::get_page_by_index(*d.doc, 0).rotate, 90);
}

// A stop flag set while the index is built ends the tree walk and the scan
// of every object alike; the document keeps nothing of the stopped build,
// and the next caller builds the index whole.
TEST(PageIndex, StoppedBuildKeepsNothing) {
    const int pages = static_cast<int>(3 * limits::kPageIndexStopCheckNodes);
    for (const bool tree : {true, false}) {
        std::map<int, std::string> objects = flat_tree(pages);
        if (!tree) objects[1] = "<< /Type /Catalog >>";
        Doc d = open(objects);
        std::atomic<bool> stop{true};
        EXPECT_FALSE(PageIndex::build(*d.doc, &stop)) << tree;
        EXPECT_EQ(d.doc->page_index(stop), nullptr) << tree;
        stop = false;
        const PageIndex* whole = d.doc->page_index(stop);
        ASSERT_NE(whole, nullptr) << tree;
        EXPECT_EQ(whole->len(), static_cast<std::size_t>(pages)) << tree;
        EXPECT_EQ(whole->from_scan, !tree);
        EXPECT_EQ(whole, &d.doc->page_index());
        stop = true;  // built: handed out whatever the flag says
        EXPECT_EQ(d.doc->page_index(stop), whole);
    }
}

// The running thread's stop flag (a call's) ends the walks on that thread:
// the index's build, whatever its size (the flag is looked at once more as
// the walk ends), and the counts and lists that need it, which give up with
// WorkStopped and keep nothing, and the lazy walk of get_pages. The walks
// run the thread's work poll between their steps, with or without a meter,
// and a poll that sets the flag ends them.
TEST(PageIndex, TheRunningStopFlagEndsTheWalks) {
    const int many = static_cast<int>(3 * limits::kPageIndexStopCheckNodes);
    for (const int pages : {3, many}) {
        Doc d = open(flat_tree(pages));
        std::atomic<bool> stop{true};
        {
            const tessera::document::StopScope stopping(&stop);
            EXPECT_THROW(d.doc->page_index(), tessera::document::WorkStopped) << pages;
            EXPECT_THROW(d.doc->page_count(), tessera::document::WorkStopped) << pages;
            EXPECT_THROW(d.doc->page_mediaboxes(), tessera::document::WorkStopped) << pages;
            // Its labels come from a tree that is not read then.
            EXPECT_THROW(PageIterator{d.doc}, tessera::document::WorkStopped) << pages;
        }
        EXPECT_EQ(d.doc->page_index().len(), static_cast<std::size_t>(pages)) << pages;
        EXPECT_EQ(d.doc->page_count(), static_cast<std::size_t>(pages)) << pages;
    }
    Doc d = open(flat_tree(many));
    std::atomic<bool> stop{false};
    struct Check {
        std::atomic<bool>* stop;
        int runs = 0;
        static void run(void* self) noexcept {
            auto& c = *static_cast<Check*>(self);
            ++c.runs;
            c.stop->store(true);
        }
    } check{&stop};
    auto long_ago = [] { return std::chrono::steady_clock::now() - 2 * tessera::meter::kWorkPollInterval; };
    {
        const tessera::meter::WorkPoll poll(&Check::run, &check, long_ago());
        const tessera::document::StopScope stopping(&stop);
        std::size_t yielded = 0;
        PageIterator it(d.doc);
        while (it.next()) ++yielded;
        // The poll ran, and its flag ended the walk early. (It may run again
        // before the walk next looks at the flag: on a busy machine a poll's
        // interval can pass between the two.)
        EXPECT_GE(check.runs, 1);
        EXPECT_LT(yielded, static_cast<std::size_t>(many));
    }
    stop = false;
    const int before = check.runs;
    {
        const tessera::meter::WorkPoll poll(&Check::run, &check, long_ago());
        const tessera::document::StopScope stopping(&stop);
        EXPECT_THROW(d.doc->page_index(), tessera::document::WorkStopped);
        EXPECT_GT(check.runs, before);
    }
    EXPECT_EQ(d.doc->page_index().len(), static_cast<std::size_t>(many));
}

// A build that asks for itself on its own thread (a signal handler run from
// inside it calls back) is given nothing at once instead of waiting for
// itself forever.
TEST(PageIndex, ABuildAskingForItselfOnItsThreadGetsNothing) {
    const tessera::utils::SectionOwner owner;
    tessera::utils::BuiltOnce<int> again;
    const int* nested = reinterpret_cast<const int*>(1);
    const int* outer = again.get(owner, [&] {
        nested = again.get(owner, [] { return std::make_shared<const int>(1); });
        return std::make_shared<const int>(2);
    });
    EXPECT_EQ(nested, nullptr);
    ASSERT_NE(outer, nullptr);
    EXPECT_EQ(*outer, 2);
}

// Callers that wait for another's build: a stopped one gives up, the others
// get the index that build made.
TEST(PageIndex, WaitersShareOneBuild) {
    Doc d = open(flat_tree(static_cast<int>(20 * limits::kPageIndexStopCheckNodes)));
    std::atomic<bool> stopped{true}, running{false};
    std::vector<const PageIndex*> got(6, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t)
        threads.emplace_back([&, t] { got[t] = d.doc->page_index(t % 2 ? stopped : running); });
    for (std::thread& th : threads) th.join();
    const PageIndex* index = &d.doc->page_index();
    for (std::size_t t = 0; t < got.size(); ++t) {
        if (t % 2) {
            EXPECT_TRUE(got[t] == nullptr || got[t] == index) << t;
        } else {
            EXPECT_EQ(got[t], index) << t;
        }
    }
}

TEST(PageIndex, InheritanceAndMediaboxes) {
    Doc d = open({{1, "<< /Type /Catalog /Pages 2 0 R /MediaBox [0 0 1 2] >>"},
                  {2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] >>"},
                  {3, "<< /Type /Pages /Kids [6 0 R] /MediaBox 8 0 R >>"},
                  {4, "<< /Type /Page >>"},
                  {5, "<< /Type /Page /MediaBox [0 0 3 4] >>"},
                  {6, "<< /Type /Page >>"},
                  {8, "[0 0 5 6]"}});
    const auto& index = d.doc->page_index();
    EXPECT_EQ(&index, &d.doc->page_index());  // built once
    ASSERT_EQ(index.len(), 3u);
    EXPECT_EQ(index.pages[0].objid, 6u);
    EXPECT_EQ(index.pages[1].objid, 4u);
    EXPECT_EQ(index.pages[2].objid, 5u);
    EXPECT_EQ(d.doc->page_mediaboxes(), (std::vector<std::array<double, 4>>{{0, 0, 5, 6}, {0, 0, 1, 2}, {0, 0, 3, 4}}));
    EXPECT_EQ(d.doc->page_count(), 0u);  // no Count in the root

    // A malformed nearer box is passed over for an ancestor's, and a page
    // with no usable box in its chain takes the default.
    Doc bad = open({{1, "<< /Type /Catalog /Pages 2 0 R /MediaBox [0 0 1 2] >>"},
                    {2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /MediaBox [0 0 9] >>"},
                    {3, "<< /Type /Page /MediaBox [0 0 3 4] >>"},
                    {4, "<< /Type /Page >>"},
                    {5, "<< /Type /Page /Parent 2 0 R >>"}});
    EXPECT_EQ(bad.doc->page_mediaboxes(), (std::vector<Box>{{0, 0, 3, 4}, {0, 0, 1, 2}, {0, 0, 1, 2}}));
    EXPECT_EQ(PDFPage::get_page_by_index(*bad.doc, 1).mediabox, (Box{0, 0, 1, 2}));
    Doc none = open(
        {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [3 0 R] >>"}, {3, "<< /Type /Page >>"}});
    EXPECT_EQ(none.doc->page_mediaboxes(), std::vector<Box>{kDefaultMediaBox});
}

// A chain of inherited attributes far deeper than any tree walk makes is
// freed in a loop, not one stack frame per level.
// A node keeps copies of the inheritable entries its dictionary sets, and
// nothing of the dictionary itself: a walk holding the nodes of its path
// holds no node's kids or other entries.
TEST(InheritedNode, KeepsOnlyItsInheritableEntries) {
    for (const char* key : {"", "Resources", "MediaBox", "CropBox", "Rotate"}) {
        Dict d;
        d.set("Kids", PDFObject(Array{PDFObject(PDFObjRef{4, 0})}));
        d.set("Pad", PDFObject(Array(1000, PDFObject(0))));
        if (*key) d.set(key, PDFObject(7));
        auto shared = std::make_shared<const Dict>(std::move(d));
        const std::weak_ptr<const Dict> weak = shared;
        auto node = InheritedNode::from_dict(nullptr, *shared);
        shared.reset();
        EXPECT_TRUE(weak.expired()) << key;
        std::vector<PDFObject> set;
        for (const PDFObject* entry : {node->resources, node->mediabox, node->cropbox, node->rotate}) {
            if (entry) set.push_back(*entry);
        }
        EXPECT_EQ(set, *key ? std::vector<PDFObject>{PDFObject(7)} : std::vector<PDFObject>{}) << key;
        EXPECT_EQ(node->values.size(), *key ? 1u : 0u) << key;
    }
}

TEST(InheritedNode, MillionLevelChainIsReleased) {
    Dict top;
    top.set("Rotate", PDFObject(90));
    auto node = InheritedNode::from_dict(nullptr, top);
    const auto empty = std::make_shared<const Dict>();
    for (int i = 0; i < 1'000'000; ++i) node = InheritedNode::from_dict(node, *empty);
    EXPECT_EQ(node->depth, 1'000'000u);
    ASSERT_TRUE(node->resolve_rotate());
    EXPECT_EQ(node->resolve_rotate()->as_int(), 90);
    // A second holder of a node halfway keeps the upper half alive.
    auto middle = node;
    for (int i = 0; i < 500'000; ++i) middle = middle->parent;
    node.reset();
    EXPECT_EQ(middle->depth, 500'000u);
    EXPECT_EQ(middle->resolve_rotate()->as_int(), 90);
    middle.reset();
}

// Pages nodes below the depth bound are skipped like broken ones: a page at
// the end of a longer chain is found by the scan, without inheritance.
TEST(PageTree, DepthIsBounded) {
    const struct {
        int levels;
        std::int64_t rotate;  // inherited from the top node, or not
    } cases[] = {{1000, 90}, {1024, 90}, {1025, 0}, {3000, 0}};
    for (const auto& c : cases) {
        std::map<int, std::string> objects{{1, "<< /Type /Catalog /Pages 2 0 R >>"}};
        for (int k = 2; k < c.levels + 2; ++k)
            objects[k] =
                "<< /Type /Pages /Kids [" + std::to_string(k + 1) + " 0 R]" + (k == 2 ? " /Rotate 90" : "") + " >>";
        const int page = c.levels + 2;
        objects[page] = "<< /Type /Page /MediaBox [0 0 1 1] >>";
        Doc d = open(objects);
        const auto& index = d.doc->page_index();
        ASSERT_EQ(index.len(), 1u) << c.levels;
        EXPECT_EQ(index.pages[0].objid, static_cast<std::uint32_t>(page));
        EXPECT_EQ(PDFPage::get_page_by_index(*d.doc, 0).rotate, c.rotate) << c.levels;
        PageIterator it(d.doc);
        auto item = it.next();
        ASSERT_TRUE(item && item->page) << c.levels;
        EXPECT_EQ(item->page->rotate, c.rotate) << c.levels;
        EXPECT_FALSE(it.next());
    }
}

}  // namespace
