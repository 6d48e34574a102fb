// The document: its object cache, numbers and object headers as read from
// the file, opening and resolving objects (reference cycles and chains,
// streams whose Length is wrong, merged cross-reference sections,
// cross-reference streams bounded by their data), and many threads
// resolving objects of one document at once. What its reads cost is in
// document_reads_test.cpp.
#include "tessera/document/document.hpp"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "pdf_fixture.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"

using tessera::PdfError;
using tessera::document::ObjectCache;
using tessera::document::PDFDocument;
using tessera::document::read_number;
using tessera::model::PDFObject;
using tessera_test::bytes_of;

namespace {

// A classic file with `n` small objects, each "<< /N i >>", and a correct
// cross-reference table.
std::string classic_file(int n) {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets;
    for (int i = 1; i <= n; ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i) + " 0 obj\n<< /N " + std::to_string(i) + " >>\nendobj\n";
    }
    std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(n + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(n + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
           "\n%%EOF\n";
    return out;
}

TEST(ObjectCache, LeastRecentlyUsedGoesFirst) {
    ObjectCache cache(2);
    auto obj = [](int v) { return std::make_shared<const PDFObject>(PDFObject(v)); };
    cache.insert(1, obj(1));
    cache.insert(2, obj(2));
    ASSERT_TRUE(cache.get(1));
    cache.insert(3, obj(3));
    EXPECT_EQ(cache.keys(), (std::vector<std::uint32_t>{1, 3}));
    EXPECT_FALSE(cache.get(2));
    // Re-inserting a number moves it to the newest end without growing.
    cache.insert(1, obj(10));
    EXPECT_EQ(cache.keys(), (std::vector<std::uint32_t>{3, 1}));
    EXPECT_EQ(cache.get(1)->as_int(), 10);
}

TEST(ObjectCache, CapacityZeroStoresNothing) {
    ObjectCache cache(0);
    cache.insert(1, std::make_shared<const PDFObject>(PDFObject(1)));
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_FALSE(cache.get(1));
}

TEST(ObjectCache, BytesBoundEvictsOldestFirstAndSkipsHeavyEntries) {
    // Room for 10 entries weighing 100 bytes together, none above 60.
    ObjectCache cache(10, 100, 60);
    auto obj = [](int v) { return std::make_shared<const PDFObject>(PDFObject(v)); };
    const struct {
        std::uint32_t key;   // inserted with `bytes`, or 0 for a hit on `bytes`
        std::size_t bytes;
        std::vector<std::uint32_t> keys;
        std::size_t total;
    } steps[] = {
        {1, 40, {1}, 40},      {2, 40, {1, 2}, 80},    {0, 1, {2, 1}, 80},         // a hit on 1 makes 2 the oldest
        {3, 40, {1, 3}, 80},        // 120 bytes: 2 goes
        {4, 50, {3, 4}, 90},        // 130 bytes: 1 goes
        {5, 61, {3, 4}, 90},        // heavier than an entry may be: not kept, nothing evicted
        {3, 70, {4}, 50},           // a heavy replacement drops the old entry of its key
        {4, 20, {4}, 20},           // a replacement reweighs its key
        {6, 30, {4, 6}, 50},   {7, 30, {4, 6, 7}, 80}, {8, 60, {7, 8}, 90},  // one insertion may evict several entries
        {9, 0, {7, 8, 9}, 90},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const auto& s = steps[i];
        if (s.key == 0) ASSERT_TRUE(cache.get(static_cast<std::uint32_t>(s.bytes))) << "step " << i;
        else cache.insert(s.key, obj(static_cast<int>(s.key)), s.bytes);
        EXPECT_EQ(cache.keys(), s.keys) << "step " << i;
        EXPECT_EQ(cache.bytes(), s.total) << "step " << i;
        EXPECT_EQ(cache.size(), s.keys.size()) << "step " << i;
    }
    EXPECT_FALSE(cache.get(5));
    EXPECT_FALSE(cache.get(3));
    EXPECT_EQ(cache.get(8)->as_int(), 8);
}

TEST(ObjectCache, EntryBoundStillHoldsUnderTheBytesBound) {
    ObjectCache cache(2, 100, 100);
    auto obj = [](int v) { return std::make_shared<const PDFObject>(PDFObject(v)); };
    for (int k = 1; k <= 3; ++k) cache.insert(k, obj(k), 10);
    EXPECT_EQ(cache.keys(), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(cache.bytes(), 20u);
}

TEST(ReadNumber, Cases) {
    const struct {
        const char* text;
        std::int64_t value;
        std::size_t used;
    } ok[] = {{"0", 0, 1},
              {"42 ", 42, 2},
              {"-7x", -7, 2},
              {"9223372036854775807", INT64_MAX, 19},
              {"-9223372036854775808", INT64_MIN, 20},
              {"007", 7, 3}};
    for (const auto& c : ok) {
        auto [v, n] = read_number(bytes_of(c.text));
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(n, c.used) << c.text;
    }
    const struct {
        const char* text;
        const char* error;
    } bad[] = {{"", "PDF syntax error: expected number"},
               {"+1", "PDF syntax error: expected number"},
               {" 1", "PDF syntax error: expected number"},
               {"-", "PDF syntax error: expected number"},
               {"9223372036854775808", "PDF syntax error: invalid number"},
               {"99999999999999999999999", "PDF syntax error: invalid number"}};
    for (const auto& c : bad) {
        try {
            read_number(bytes_of(c.text));
            ADD_FAILURE() << c.text;
        } catch (const PdfError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.text;
        }
    }
}

TEST(ObjectHeaders, ScanLikeTheRegularExpression) {
    using namespace std::literals;
    // clang-format off
    const struct {
        std::string_view text;
        std::vector<std::size_t> starts;
    } cases[] = {
        {"1 0 obj"sv, {0}},
        {"x12 0 obj"sv, {1}},
        {"12 34 56 obj"sv, {3}},
        {"1 0 objx 2 0 obj_ 3 0 obj"sv, {18}},
        {"1\t0\r\nobj 4 0 obj"sv, {0, 9}},
        {"1 0 obj2 0 obj"sv, {7}},
        {"1 0 obj\n2 0 obj"sv, {0, 8}},
        {"1\x00" "0 obj"sv, {}},
        {"1\xC2\xA0" "0\xE3\x80\x80obj"sv, {0}},
        {"1 0 obj\xC3\xA9"sv, {}},
        {"1 -0 obj 2 0 obj"sv, {9}},  // a signed generation, which only a stream's end takes
    };
    // clang-format on
    for (const auto& c : cases) {
        std::vector<std::size_t> got;
        tessera::document::scan_object_headers(
            bytes_of(std::string(c.text)),
            [&](std::size_t off, std::string_view, std::string_view) { got.push_back(off); });
        EXPECT_EQ(got, c.starts) << c.text;
    }
}

TEST(ObjectHeaders, LongDigitRunsStayLinear) {
    std::string text(2'000'000, '7');
    text += " 0 obj";
    std::size_t found = 0;
    tessera::document::scan_object_headers(
        bytes_of(text), [&](std::size_t off, std::string_view, std::string_view) { found = off + 1; });
    EXPECT_EQ(found, 1u);
}

TEST(Document, OpensAndResolves) {
    std::string file = classic_file(5);
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    ASSERT_EQ(doc->xrefs().size(), 1u);
    EXPECT_FALSE(doc->xrefs()[0].is_fallback);
    for (std::uint32_t i = 1; i <= 5; ++i) EXPECT_EQ(doc->getobj(i).as_dict().get("N")->as_int(), i);
    EXPECT_EQ(doc->catalog().get("N")->as_int(), 1);
    try {
        doc->getobj(0);
        ADD_FAILURE();
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "PDF object not found: 0");
    }
}

TEST(Document, CacheCapacityZeroReadsAgain) {
    std::string file = classic_file(3);
    auto cached = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    auto uncached = PDFDocument::new_with_cache(bytes_of(file), "", 0);
    EXPECT_EQ(cached->getobj_shared(2), cached->getobj_shared(2));
    EXPECT_NE(uncached->getobj_shared(2), uncached->getobj_shared(2));
    EXPECT_EQ(*uncached->getobj_shared(2), *cached->getobj_shared(2));
    EXPECT_TRUE(uncached->cached_objids().empty());
}

TEST(Document, HeavyObjectsAreHandedOutUncached) {
    const std::size_t heavy = tessera::limits::kObjectCacheMaxEntryBytes;
    std::string file =
        tessera_test::pdf_of({"<< /Type /Catalog >>", "(" + std::string(heavy, 'x') + ")", "<< /N 3 >>"});
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    auto first = doc->getobj_shared(2);
    auto again = doc->getobj_shared(2);
    EXPECT_EQ(first->as_string().size(), heavy);
    EXPECT_NE(first, again);
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(doc->getobj_shared(3), doc->getobj_shared(3));
    auto cached = doc->cached_objids();
    EXPECT_EQ(std::count(cached.begin(), cached.end(), 2u), 0);
    EXPECT_EQ(std::count(cached.begin(), cached.end(), 3u), 1);
    EXPECT_LT(doc->cached_bytes(), std::size_t{64} << 10);
}

TEST(Document, CachedObjectsStayWithinTheirBytes) {
    // Every object opens a string that the parentheses at the end of the
    // file close: each is as large as the rest of the file, 3 MiB, so that
    // no more than 21 of the 24 fit in the cache's bytes.
    constexpr std::uint32_t n = 24;
    std::string file = "%PDF-1.7\n";
    for (std::uint32_t k = 1; k <= n; ++k) file += std::to_string(k) + " 0 obj (";
    file += std::string(std::size_t{3} << 20, 'x') + std::string(n, ')');
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    for (std::uint32_t k = 1; k <= n; ++k) EXPECT_GE(doc->getobj_shared(k)->as_string().size(), std::size_t{3} << 20);
    EXPECT_LE(doc->cached_bytes(), tessera::limits::kObjectCacheBytes);
    EXPECT_GT(doc->cached_bytes(), tessera::limits::kObjectCacheBytes / 2);
    // The most recently fetched objects stay, in the order they came.
    auto cached = doc->cached_objids();
    ASSERT_FALSE(cached.empty());
    ASSERT_LT(cached.size(), n);
    for (std::size_t i = 0; i < cached.size(); ++i) EXPECT_EQ(cached[i], n - cached.size() + 1 + i);
}

TEST(Document, ReferenceCyclesAreReported) {
    std::string file = "%PDF-1.7\n1 0 obj\n2 0 R\nendobj\n2 0 obj\n1 0 R\nendobj\n";
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    EXPECT_TRUE(doc->getobj(1).if_ref());
    try {
        doc->resolve(PDFObject(tessera::model::PDFObjRef{1, 0}));
        ADD_FAILURE();
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "PDF syntax error: circular reference detected for obj 1");
    }
}

TEST(Document, TryFetchesGiveAbsenceWhereFetchesFail) {
    // 1 and 2 refer to each other, 3 refers to the missing 9, 4 is a value.
    std::string file =
        "%PDF-1.7\n1 0 obj\n2 0 R\nendobj\n2 0 obj\n1 0 R\nendobj\n3 0 obj\n9 0 R\nendobj\n"
        "4 0 obj\n<< /N 4 >>\nendobj\n";
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    const auto ref = [](std::uint32_t objid) { return PDFObject(tessera::model::PDFObjRef{objid, 0}); };
    const auto what = [](auto&& fetch) -> std::string {
        try {
            fetch();
        } catch (const PdfError& e) {
            return e.what();
        }
        return "no error";
    };

    // Present objects come out as the throwing forms give them.
    ASSERT_TRUE(doc->try_getobj(4));
    EXPECT_EQ(*doc->try_getobj(4), doc->getobj(4));
    ASSERT_TRUE(doc->try_resolve(ref(4)));
    EXPECT_EQ(*doc->try_resolve(ref(4)), doc->getobj(4));
    EXPECT_EQ(doc->try_resolve_shared(ref(4)), doc->getobj_shared(4));
    EXPECT_EQ(doc->try_resolve(PDFObject(std::int64_t{5})), PDFObject(std::int64_t{5}));

    // Where the throwing forms fail, the try forms give nothing.
    const struct {
        std::uint32_t objid;
        const char* error;
    } cases[] = {
        {0, "PDF object not found: 0"},
        {9, "PDF object not found: 9"},
        {3, "PDF object not found: 9"},  // the chain's second link is missing
        {1, "PDF syntax error: circular reference detected for obj 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.objid);
        EXPECT_EQ(what([&] { doc->resolve(ref(c.objid)); }), c.error);
        EXPECT_EQ(doc->try_resolve(ref(c.objid)), std::nullopt);
        EXPECT_EQ(doc->try_resolve_shared(ref(c.objid)), nullptr);
    }
    EXPECT_EQ(what([&] { doc->getobj(9); }), "PDF object not found: 9");
    EXPECT_EQ(doc->try_getobj(9), std::nullopt);
    EXPECT_EQ(doc->try_getobj_shared(0), nullptr);
}

TEST(Document, ReferenceChainsPastTheBoundReadAsNull) {
    // Object k refers to k + 1; the last of `links` objects holds 7. A
    // chain that needs more fetches than the bound reads as null, so that
    // a long chain named many times is not walked many times.
    const std::size_t bound = tessera::limits::kMaxReferenceChain;
    const struct {
        std::size_t links;
        bool resolved;
    } cases[] = {{1, true}, {bound, true}, {bound + 1, false}, {3000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.links);
        std::vector<std::string> objects;
        for (std::size_t k = 1; k < c.links; ++k) objects.push_back(std::to_string(k + 1) + " 0 R");
        objects.push_back("7");
        const std::string file = tessera_test::pdf_of(objects);
        auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
        const PDFObject head(tessera::model::PDFObjRef{1, 0});
        const PDFObject expected = c.resolved ? PDFObject(std::int64_t{7}) : PDFObject();
        EXPECT_EQ(doc->resolve(head), expected);
        ASSERT_NE(doc->try_resolve_shared(head), nullptr);
        EXPECT_EQ(*doc->try_resolve_shared(head), expected);
        std::size_t fetches = 0;
        ASSERT_NE(doc->try_resolve_shared(head, fetches), nullptr);
        EXPECT_EQ(fetches, std::min(c.links, bound));
    }
}

TEST(Document, SelfReferentialLengthFallsBackToSearch) {
    std::string file = "%PDF-1.7\n1 0 obj\n<< /Length 1 0 R >>\nstream\nabc\nendstream\nendobj\n";
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    auto data = doc->getobj(1).as_stream().get_rawdata();
    EXPECT_EQ(std::string(data.begin(), data.end()), "abc");
}

TEST(Document, SearchedStreamsKeepTrailingBytesWhenLengthIsExact) {
    // No cross-reference table: every stream end is searched for, which
    // would drop the space and line feed that end this stream's data.
    const struct {
        const char* length;
        const char* data;
    } cases[] = {{"4", "ab \n"}, {"2", "ab"}, {"9", "ab"}, {"1 0 R", "ab"}};
    for (const auto& c : cases) {
        std::string file =
            std::string("%PDF-1.7\n1 0 obj\n<< /Length ") + c.length + " >>\nstream\nab \n\nendstream\nendobj\n";
        auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
        ASSERT_TRUE(doc->xrefs()[0].is_fallback);
        auto data = doc->getobj(1).as_stream().get_rawdata();
        EXPECT_EQ(std::string(data.begin(), data.end()), c.data) << c.length;
    }
}

TEST(Document, ObjectHeaderErrors) {
    std::string file = "%PDF-1.7\n1 0 obj\n(x)\nendobj\n7 0 xy\"\\\t\x01zzzz";
    ASSERT_EQ(file.size(), 42u);
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    const struct {
        std::size_t offset;
        const char* error;
    } cases[] = {
        {1000, "PDF syntax error: object offset 1000 exceeds file size 42"},
        {28, "PDF syntax error: expected 'obj' at offset 28, got \"xy\\\"\\\\\\t\\u{1}zzzz\""},
        {13, "PDF syntax error: expected number"},
    };
    for (const auto& c : cases) {
        try {
            doc->parse_object_at(c.offset, false);
            ADD_FAILURE() << c.offset;
        } catch (const PdfError& e) {
            EXPECT_STREQ(e.what(), c.error) << c.offset;
        }
    }
}

// Stream ends searched in a file without sections: each "endstream",
// "endobj" and object header and the spaces before it are found once for the
// whole file, and every stream ends at the first "endstream" after its data,
// less the line-end and space bytes just before it; at an "endobj" or header
// before it only where no "endstream" comes before the next header at which
// an object parses, and never at a header inside a string. A direct Length
// is kept where the data may end: before "endstream", or an "endobj" that
// may end them, spaces between.
TEST(Document, SearchedStreamEnds) {
    const struct {
        const char* body;  // everything after "1 0 obj"
        const char* data;  // object 1's stream data
    } cases[] = {
        {"<<>>stream\nabc\nendstream", "abc"},
        {"<<>>stream\r\nabc \r\n endstream", "abc"},
        {"<<>>stream\n  \n endstream", ""},
        {"<<>>stream\nendstream", ""},
        {"<<>>stream\nab\tc\t\nendstream", "ab\tc\t"},  // a tab is data
        {"<<>>stream\nendstrea endstreamendstream", "endstrea"},
        {"<<>>stream\nabc", "abc"},  // no end: to the end of the file
        // No endstream: the object's own end, not the next endstream.
        {"<<>>stream\nabc\r\n endobj\n2 0 obj<<>>stream\nB\nendstream", "abc"},
        {"<<>>stream\nA\n2 0 obj<<>>stream\nB  \nendstream", "A"},
        {"<<>>stream\nA 12\r\n0\tobj<<>>stream\nB\nendstream", "A"},
        {"<<>>stream\nA 2 0 objx\nendstream", "A 2 0 objx"},  // no header: a letter follows
        {"<<>>stream\nA 2 obj\nendstream", "A 2 obj"},  // nor with one number
        {"<<>>stream\nA\n2 -0 obj<<>>stream\nB\nendstream", "A"},  // a signed generation
        // An endobj or header that endstream follows before the next object
        // is data.
        {"<<>>stream\nA\nendobj\nB\nendstream\nendobj\n2 0 obj 5 endobj", "A\nendobj\nB"},
        {"<<>>stream\nA\nendobj 2 0 obj >>\nendstream", "A\nendobj 2 0 obj >>"},  // no object after it
        {"<<>>stream\nA 2 0 obj >> endobj\nendstream 3 0 obj 5", "A 2 0 obj >> endobj"},
        {"<<>>stream\nA\nendobj 2 0 obj >> 3 0 obj<<>>stream\nB\nendstream", "A"},
        // A header inside a string is none, one in bytes that open a string
        // no keyword later closes is.
        {"<<>>stream\n(3 0 obj) Tj\nendstream", "(3 0 obj) Tj"},
        {"<<>>stream\n[(a (b) 3 0 obj<<>>) (c\\) 4 0 obj)] TJ 5 0 obj<<>>stream\nB\nendstream",
         "[(a (b) 3 0 obj<<>>) (c\\) 4 0 obj)] TJ"},
        {"<<>>stream\n%(\n(3 0 obj) Tj\nendstream", "%(\n(3 0 obj) Tj"},
        {"<<>>stream\n(3 0 obj 5 endobj) Tj\nendstream", "(3 0 obj 5 endobj) Tj"},
        {"<<>>stream\n(upstream 3 0 obj) Tj\nendstream", "(upstream 3 0 obj) Tj"},
        {"<<>>stream\nA ( B\n2 0 obj<<>>stream\n(\nendstream", "A ( B"},
        {"<< /Type /XRef /Length 2 >>stream\nab  endstream", "ab"},  // a Length that meets it is kept
        {"<< /Type /XRef /Length 4 >>stream\nab  endstream", "ab  "},
        {"<< /Type /XRef /Length 3 >>stream\nab  endstream", "ab "},
        {"<< /Type /XRef /Length 1 >>stream\nab  endstream", "ab"},  // one that does not is not
        {"<< /Length 5 >>stream\nab \r\nendobj", "ab \r\n"},
        {"<< /Length 3 >>stream\nab \r\nendobj", "ab "},
        {"<< /Length 1 >>stream\nab \r\nendobj", "ab"},
        {"<< /Length 3 >>stream\nab 2 0 obj", "ab"},  // an object header ends no Length
        {"<< /Length 1 >>stream\nA\nendobj\nB\nendstream", "A\nendobj\nB"},  // nor an endobj in the data
    };
    for (const auto& c : cases) {
        std::string file = std::string("%PDF-1.7\n1 0 obj") + c.body;
        auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 0);
        ASSERT_TRUE(doc->all_xrefs_are_fallback()) << c.body;
        auto data = doc->getobj(1).as_stream().get_rawdata();
        EXPECT_EQ(std::string(data.begin(), data.end()), c.data) << c.body;
    }
    // The second object of the two-stream case ends at the endstream.
    std::string file = "%PDF-1.7\n1 0 obj<<>>stream\nA\n2 0 obj<<>>stream\nB  \nendstream";
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 0);
    auto data = doc->getobj(2).as_stream().get_rawdata();
    EXPECT_EQ(std::string(data.begin(), data.end()), "B");
}

// A search that looks past headers at which no object parses, for the next
// one that does, looks at each once for the file: here every stream ends at
// the endobj in its data only because an object parses at the end of the
// file, before its one endstream, past every later stream's header (each
// inside a string that the next dictionary closes) and the header in its
// data (at which none parses).
TEST(Document, SearchedEndsLookPastEachHeaderOnce) {
    constexpr int kStreams = 2000;
    std::string file = "%PDF-1.7\n";
    for (int k = 0; k < kStreams; ++k)
        file += std::to_string(10 + k) + " 0 obj << /A ) >> stream\nabc\nendobj\n9 0 obj >>\n(\n";
    file += "5 0 obj 5 endobj\n6 0 obj << >> stream\nendstream\n";
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 0);
    ASSERT_TRUE(doc->all_xrefs_are_fallback());
    for (int k = 0; k < kStreams; ++k) {
        auto data = doc->getobj(10 + k).as_stream().get_rawdata();
        ASSERT_EQ(std::string(data.begin(), data.end()), "abc") << k;
    }
    // Each looked at again for each stream before it would parse some 6 MB.
    EXPECT_LT(doc->parsed_bytes(), file.size());
}

// Sections are merged into one index at opening; lookups still take the
// newest section that knows a number and fall back to older ones when its
// entry cannot be read.
TEST(Document, MergedSectionsKeepTheirOrder) {
    std::string file = "%PDF-1.7\n";
    auto add = [&](int num, const char* text) {
        std::size_t at = file.size();
        file += std::to_string(num) + " 0 obj (" + text + ") endobj\n";
        return at;
    };
    auto entry = [](std::size_t offset) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        return std::string(line);
    };
    std::size_t o1 = add(1, "one"), o2 = add(2, "two-old"), o3 = add(3, "three-old");
    std::size_t x1 = file.size();
    file += "xref\n0 4\n0000000000 65535 f \n" + entry(o1) + entry(o2) + entry(o3) + "trailer\n<< /Size 4 >>\n";
    std::size_t o2b = add(2, "two-new"), o4 = add(4, "four");
    std::size_t x2 = file.size();
    // Object 3's newest entry points at the header line: unreadable.
    file += "xref\n2 3\n" + entry(o2b) + entry(1) + entry(o4) + "trailer\n<< /Size 5 /Prev " + std::to_string(x1) +
            " >>\nstartxref\n" + std::to_string(x2) + "\n%%EOF\n";
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 0);
    // The entry that misses its object brings the scan's section in, last.
    ASSERT_EQ(doc->xrefs().size(), 3u);
    EXPECT_TRUE(doc->xrefs()[2].is_fallback);
    const std::pair<std::uint32_t, const char*> expected[] = {
        {1, "one"}, {2, "two-new"}, {3, "three-old"}, {4, "four"}};
    for (const auto& [num, text] : expected) {
        PDFObject obj = doc->getobj(num);
        auto s = obj.as_string();
        EXPECT_EQ(std::string(s.begin(), s.end()), text) << num;
    }
    EXPECT_EQ(doc->get_objids(), (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(doc->get_xref_objids(), (std::vector<std::vector<std::uint32_t>>{{2, 3, 4}, {1, 2, 3}, {1, 2, 3, 4}}));
    EXPECT_FALSE(doc->all_xrefs_are_fallback());
    EXPECT_THROW(doc->getobj(5), PdfError);
}

std::string deflate(const std::string& data) {
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    EXPECT_EQ(
        compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), data.size()),
        Z_OK);
    out.resize(size);
    return out;
}

// A cross-reference stream reads no more entries than its data holds (a
// zero-width entry counting as one byte), and no more than the file has
// bytes, however large its Index.
TEST(XRefStream, EntriesAreBoundedByTheirData) {
    const struct {
        const char* widths;
        std::string data;
        bool flate;
        std::size_t entries;  // SIZE_MAX: as many as the file has bytes
    } cases[] = {
        {"0 0 0", "", false, 0},
        {"0 0 0", "xxxxx", false, 5},
        {"1 0 0", std::string(300, '\x01'), false, 300},
        {"1 0 0", std::string(100000, '\x01'), true, SIZE_MAX},
        {"1 1 1", std::string(100000, '\x01'), true, SIZE_MAX},
    };
    for (const auto& c : cases) {
        std::string data = c.flate ? deflate(c.data) : c.data;
        std::string file = std::string("%PDF-1.7\n1 0 obj\n<< /Type /XRef /W [") + c.widths +
                           "] /Index [0 8388608] /Size 8388608 /Length " + std::to_string(data.size()) +
                           (c.flate ? " /Filter /FlateDecode" : "") + " >>\nstream\n" + data +
                           "\nendstream\nendobj\nstartxref\n9\n%%EOF\n";
        auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 0);
        // Entries that miss their objects bring a scan's section in after
        // this one; this one is read all the same.
        ASSERT_FALSE(doc->xrefs()[0].is_fallback) << c.widths;
        std::size_t expected = c.entries == SIZE_MAX ? file.size() : c.entries;
        EXPECT_EQ(doc->xrefs()[0].offsets.size(), expected) << c.widths << " " << c.data.size();
    }
}

// Many threads resolving every object of one shared document at once.
TEST(Document, ConcurrentResolution) {
    std::string file = classic_file(400);
    for (std::size_t capacity : {std::size_t{0}, std::size_t{16}, std::size_t{1024}}) {
        auto doc = PDFDocument::new_with_cache(bytes_of(file), "", capacity);
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < 5; ++round)
                    for (std::uint32_t i = 1; i <= 400; ++i) {
                        std::uint32_t id = (i * 7 + t * 13) % 400 + 1;
                        if (doc->getobj(id).as_dict().get("N")->as_int() != id) ++wrong;
                    }
            });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(wrong.load(), 0) << capacity;
    }
}

}  // namespace
