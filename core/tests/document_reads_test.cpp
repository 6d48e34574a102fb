// What a document's reads cost: the budget of a scan (objects read within
// it unchanged, reads past it failing, what failed reads examined charged,
// other documents' reads left alone), failed reads done once under every
// number that leads to them, and each page's charges for what its fetches
// parsed, refused where the page runs out.
#include "tessera/document/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "pdf_fixture.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

using tessera::PdfError;
using tessera::document::PDFDocument;
using tessera::model::PDFObject;
using tessera_test::bytes_of;

// ---------------------------------------------------------------- scan budget

namespace {

using tessera::document::ScanBudget;
using tessera::document::ScanBudgetScope;

// Object 1 of a file "%PDF-1.7\n1 0 obj" + body, read at its offset with and
// without a scan's budget, from a document that caches nothing.
struct BudgetedBody {
    std::string file;
    std::shared_ptr<const PDFDocument> doc;
    explicit BudgetedBody(const std::string& body)
        : file("%PDF-1.7\n1 0 obj" + body), doc(PDFDocument::new_with_cache(bytes_of(file), "", 0)) {}
    static constexpr std::size_t kOffset = 9;
};

// Sane objects read within a scan's budget are exactly the objects read
// without one, and each read charges about its own extent, not the file's.
TEST(ScanBudget, ObjectsReadWithinItAreUnchanged) {
    const char* bodies[] = {
        " << /Type /Page /Note (see 2 0 obj (inside) here) >> endobj\n2 0 obj 5 endobj\n",
        " (a(b)c \\) d) endobj\n",
        " [1 2 0 R (x) <414243> /N] endobj\n",
        " 12345",  // a number ending the file
        " % comment\n<< /A [<< /B 1 >>] >>\nendobj\n",
        " << /Length 3 >>\nstream\nabc\nendstream\nendobj\n",
        " << >>stream\nab 3 0 obj ( \nendstream\nendobj\n",
        " 1 0 R endobj\n",
    };
    for (const char* body : bodies) {
        BudgetedBody b(body);
        PDFObject plain = b.doc->parse_object_at(b.kOffset, true);
        ScanBudget budget(*b.doc);
        std::size_t before = budget.remaining_bytes();
        {
            ScanBudgetScope scope(budget);
            EXPECT_EQ(b.doc->parse_object_at(b.kOffset, true), plain) << body;
        }
        std::size_t spent = before - budget.remaining_bytes();
        EXPECT_GT(spent, 0u) << body;
        EXPECT_LE(spent, b.file.size() - b.kOffset) << body;
        // Outside the scope nothing is charged.
        b.doc->parse_object_at(b.kOffset, true);
        EXPECT_EQ(budget.remaining_bytes(), before - spent) << body;
    }
}

// A read that would run past what is left of the budget fails: it never
// yields what a cut-off window would (a shorter number, a shorter string).
TEST(ScanBudget, ReadsPastItFailInsteadOfCutting) {
    // The number spans offsets 17 to 25; the look for "n g R" after it reads
    // the keyword endobj and the line feed at 33 that ends it.
    BudgetedBody b(" 123456789 endobj\n");
    const struct {
        std::size_t left;
        bool ok;
    } cases[] = {{0, false},  {5, false},  {12, false}, {16, false}, {17, false},
                 {18, false}, {24, false}, {25, true},  {1000, true}};
    for (const auto& c : cases) {
        ScanBudget budget(*b.doc);
        budget.remaining_bytes() = c.left;
        ScanBudgetScope scope(budget);
        try {
            PDFObject obj = b.doc->parse_object_at(b.kOffset, true);
            EXPECT_TRUE(c.ok) << c.left;
            EXPECT_EQ(obj.as_int(), 123456789) << c.left;
        } catch (const PdfError& e) {
            EXPECT_FALSE(c.ok) << c.left;
            EXPECT_STREQ(e.what(), "PDF syntax error: object read past the budget of a whole-file scan") << c.left;
            EXPECT_EQ(budget.remaining_bytes(), 0u) << c.left;
        }
    }
}

// An unterminated string, comment or digit run reads to the end of the file
// and is charged for all of it, so a few such reads use the budget up and
// later ones fail at once; genuine errors keep their own message.
TEST(ScanBudget, ChargesWhatAFailedReadExamined) {
    const struct {
        const char* body;
        const char* error;
    } cases[] = {
        {" (abc 2 0 obj (def", "unexpected end of input"},
        {" [1 2 <41", "unexpected end of input"},
        {" %2 0 obj 3 0 obj", "unexpected end of input"},
        {" >> endobj\n", "invalid token at position 2: unexpected keyword: DictEnd"},
    };
    for (const auto& c : cases) {
        BudgetedBody b(c.body);
        std::string plain;
        try {
            b.doc->parse_object_at(b.kOffset, true);
        } catch (const PdfError& e) {
            plain = e.what();
        }
        EXPECT_EQ(plain, c.error) << c.body;
        ScanBudget budget(*b.doc);
        std::size_t before = budget.remaining_bytes();
        ScanBudgetScope scope(budget);
        try {
            b.doc->parse_object_at(b.kOffset, true);
            ADD_FAILURE() << c.body;
        } catch (const PdfError& e) {
            EXPECT_EQ(std::string(e.what()), plain) << c.body;
        }
        std::size_t spent = before - budget.remaining_bytes();
        bool to_the_end = plain == "unexpected end of input";
        if (to_the_end) EXPECT_EQ(spent, b.file.size() - b.kOffset) << c.body;
        else EXPECT_LT(spent, b.file.size() - b.kOffset) << c.body;
    }
}

// A nested scan charges only its own budget, and reads after a scan are not
// limited by it.
TEST(ScanBudget, ScopesRestoreThePreviousBudget) {
    BudgetedBody b(" (x) endobj\n");
    ScanBudget outer(*b.doc);
    ScanBudget inner(*b.doc);
    inner.remaining_bytes() = 0;
    {
        ScanBudgetScope a(outer);
        {
            ScanBudgetScope c(inner);
            EXPECT_THROW(b.doc->parse_object_at(b.kOffset, true), PdfError);
        }
        std::size_t before = outer.remaining_bytes();
        EXPECT_EQ(b.doc->parse_object_at(b.kOffset, true).as_string()[0], 'x');
        EXPECT_LT(outer.remaining_bytes(), before);
    }
    std::size_t after = outer.remaining_bytes();
    EXPECT_EQ(b.doc->parse_object_at(b.kOffset, true).as_string()[0], 'x');
    EXPECT_EQ(outer.remaining_bytes(), after);
}

// A scan's budget is its document's: a read of another document inside its
// scope (a signal handler's, run from inside the scan) is neither cut by it
// nor charged to it.
TEST(ScanBudget, OnlyItsDocumentsReadsChargeIt) {
    BudgetedBody scanned(" (x) endobj\n"), other(" (y) endobj\n");
    ScanBudget budget(*scanned.doc);
    budget.remaining_bytes() = 0;
    ScanBudgetScope scope(budget);
    EXPECT_THROW(scanned.doc->parse_object_at(scanned.kOffset, true), PdfError);
    EXPECT_EQ(other.doc->parse_object_at(other.kOffset, true).as_string()[0], 'y');
    budget.remaining_bytes() = 1000;
    other.doc->parse_object_at(other.kOffset, true);
    EXPECT_EQ(budget.remaining_bytes(), 1000u);
}

}  // namespace

// ---------------------------------------------------------------- objects that cannot be read

namespace {

using tessera::meter::Budget;
using tessera::meter::CallMeter;
using tessera::meter::Ledger;
using tessera::meter::Scope;

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A file whose catalog is object 1 and whose object stream, object 2, gives
// offset 0 to each number of `pairs`, where `body` sits. The cross-reference
// stream (object 3) gives the numbers of `listed` their pair; the others are
// found through the index of object streams only.
std::string shared_offset_file(const std::vector<std::uint32_t>& pairs, const std::vector<std::uint32_t>& listed,
                               const std::string& body) {
    std::string header;
    for (std::uint32_t n : pairs) header += std::to_string(n) + " 0 ";
    const std::string data = header + "\n" + body;
    std::string out = "%PDF-1.7\n";
    const std::size_t catalog = out.size();
    out += "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    const std::size_t stream = out.size();
    out += "2 0 obj\n<< /Type /ObjStm /N " + std::to_string(pairs.size()) + " /First " +
           std::to_string(header.size() + 1) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
           "\nendstream\nendobj\n";
    const std::size_t xref = out.size();
    const std::uint32_t size = std::max(4u, *std::max_element(listed.begin(), listed.end()) + 1);
    std::string rows;
    for (std::uint32_t n = 0; n < size; ++n) {
        auto index = std::find(pairs.begin(), pairs.end(), n);
        if (n == 1) rows += '\1' + be32(static_cast<std::uint32_t>(catalog)) + be32(0);
        else if (n == 2) rows += '\1' + be32(static_cast<std::uint32_t>(stream)) + be32(0);
        else if (n == 3) rows += '\1' + be32(static_cast<std::uint32_t>(xref)) + be32(0);
        else if (std::count(listed.begin(), listed.end(), n))
            rows += '\2' + be32(2) + be32(static_cast<std::uint32_t>(index - pairs.begin()));
        else rows += std::string(9, '\0');
    }
    out += "3 0 obj\n<< /Type /XRef /W [1 4 4] /Size " + std::to_string(size) + " /Root 1 0 R /Length " +
           std::to_string(rows.size()) + " >>\nstream\n" + rows + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

// A failed read is done once: every number that an object stream gives the
// same offset, whether listed by the cross-reference stream or found through
// the index of object streams, and every later fetch of them, read no
// further byte. Objects elsewhere are read as before.
TEST(FailedReads, AreNotReadAgainUnderAnyNumber) {
    const std::string open_array = "[" + std::string(100'000, '0');
    auto doc = PDFDocument::new_with_cache(bytes_of(shared_offset_file({10, 11, 12}, {10, 12}, open_array)), "", 1024);
    const std::uint64_t before = doc->parsed_bytes();
    EXPECT_EQ(doc->try_getobj(10), std::nullopt);
    // The entry's read failed, and the index's read of the same offset was
    // not done again (the object stream's dictionary read besides).
    const std::uint64_t once = doc->parsed_bytes() - before;
    EXPECT_GE(once, open_array.size());
    EXPECT_LT(once, open_array.size() + 200);
    for (std::uint32_t n : {10u, 11u, 12u, 11u}) {
        EXPECT_EQ(doc->try_getobj(n), std::nullopt) << n;
        EXPECT_THROW(doc->getobj(n), PdfError) << n;
    }
    EXPECT_EQ(doc->parsed_bytes() - before, once);
    EXPECT_EQ(doc->catalog().get("Type")->as_name(), "Catalog");
}

TEST(FailedReads, DirectObjectsAreNotReadAgain) {
    const std::string open_array = "[" + std::string(100'000, '0');
    for (std::size_t capacity : {std::size_t{0}, std::size_t{1024}}) {
        auto doc = PDFDocument::new_with_cache(
            bytes_of(tessera_test::pdf_of({"<< /Type /Catalog >>", "[1 2]"}) + "3 0 obj " + open_array), "", capacity);
        const std::uint64_t before = doc->parsed_bytes();
        EXPECT_EQ(doc->try_getobj(3), std::nullopt) << capacity;
        const std::uint64_t once = doc->parsed_bytes() - before;
        EXPECT_GE(once, open_array.size()) << capacity;
        EXPECT_EQ(doc->try_getobj(3), std::nullopt) << capacity;
        EXPECT_EQ(doc->parsed_bytes() - before, once) << capacity;
        // An object that can be read is read at each fetch when nothing is cached.
        EXPECT_EQ(doc->getobj(2).as_array().size(), 2u);
        const std::uint64_t after_one = doc->parsed_bytes();
        EXPECT_EQ(doc->getobj(2).as_array().size(), 2u);
        EXPECT_EQ(doc->parsed_bytes() > after_one, capacity == 0) << capacity;
    }
}

// One page's fetches under a meter.
struct MeteredPage {
    CallMeter meter;
    Ledger ledger;
    // A page with `left` of its parsed bytes to draw.
    explicit MeteredPage(std::uint64_t left) { ledger.allowance[static_cast<std::size_t>(Budget::ParsedBytes)] = left; }
    std::uint64_t drawn() const { return ledger.drawn[static_cast<std::size_t>(Budget::ParsedBytes)]; }
};

// A fetch is charged what it parsed and built, failures included, once by
// each page that fetches it. The charge is the same whatever the cache and
// the memory of failures hold: on a second call over the same document, and
// on a document that caches nothing.
TEST(FetchCharges, FollowWhatEachFetchParsed) {
    const std::string file =
        tessera_test::pdf_of({"<< /Type /Catalog >>", "[1 2 3]",
                              "(" + std::string(tessera::limits::kObjectCacheMaxEntryBytes, 'x') + ")", "[0 0 0"});
    const auto page = [&](const PDFDocument& doc, std::vector<std::uint64_t>& steps) {
        MeteredPage call(UINT64_MAX / 2);
        Scope scope(&call.meter, &call.ledger);
        for (std::uint32_t n : {2u, 2u, 3u, 3u, 4u, 4u}) {
            EXPECT_EQ(doc.try_getobj(n).has_value(), n != 4) << n;
            steps.push_back(call.drawn());
        }
        EXPECT_FALSE(call.ledger.refused);
    };
    auto cached = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    auto uncached = PDFDocument::new_with_cache(bytes_of(file), "", 0);
    std::vector<std::uint64_t> first, second, third;
    page(*cached, first);
    page(*cached, second);
    page(*uncached, third);
    ASSERT_EQ(first.size(), 6u);
    const std::uint64_t small = first[0], large = first[2] - first[1], failed = first[4] - first[3];
    EXPECT_GT(small, 0u);
    EXPECT_GT(large, 2 * tessera::limits::kObjectCacheMaxEntryBytes);  // read, and built
    EXPECT_GT(failed, 0u);
    EXPECT_EQ(first, (std::vector<std::uint64_t>{small, small, small + large, small + large, small + large + failed,
                                                 small + large + failed}));
    EXPECT_EQ(second, first);
    EXPECT_EQ(third, first);
}

// A number whose read failed at an offset that other numbers share costs
// what that read parsed, whichever number read it first.
TEST(FetchCharges, FailuresAtASharedOffsetCostTheSameUnderEveryNumber) {
    const std::string file = shared_offset_file({10, 11, 12}, {10, 12}, "[" + std::string(10'000, '0'));
    std::vector<std::vector<std::uint64_t>> charges;
    for (const auto& order : {std::vector<std::uint32_t>{10, 11, 12}, std::vector<std::uint32_t>{12, 11, 10},
                              std::vector<std::uint32_t>{11, 10, 12}}) {
        auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
        std::vector<std::uint64_t> by_number(3);
        for (std::uint32_t n : order) {
            MeteredPage call(UINT64_MAX);
            Scope scope(&call.meter, &call.ledger);
            EXPECT_EQ(doc->try_getobj(n), std::nullopt) << n;
            by_number[n - 10] = call.drawn();
        }
        charges.push_back(by_number);
    }
    EXPECT_GT(charges[0][0], 10'000u);
    EXPECT_EQ(charges[1], charges[0]);
    EXPECT_EQ(charges[2], charges[0]);
}

// A refused charge fails the fetch, as an object that cannot be read does,
// and is reported with the page; the refusal is not remembered, so a page
// with room for it reads the object, and a page without room is refused it
// whether or not the document kept it. A page refused with nothing left
// reads nothing more.
TEST(FetchCharges, ARefusedChargeFailsTheFetch) {
    const std::string file = tessera_test::pdf_of({"<< /Type /Catalog >>", "[1 2 3]"});
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
    std::uint64_t cost = 0;
    {
        auto probe = PDFDocument::new_with_cache(bytes_of(file), "", 1024);
        MeteredPage call(UINT64_MAX / 2);
        Scope scope(&call.meter, &call.ledger);
        ASSERT_TRUE(probe->try_getobj(2));
        cost = call.drawn();
    }
    ASSERT_GT(cost, 0u);
    for (bool warm : {false, true}) {
        MeteredPage call(cost - 1);
        {
            Scope scope(&call.meter, &call.ledger);
            EXPECT_EQ(doc->try_getobj(2), std::nullopt) << warm;
            EXPECT_THROW(doc->getobj(2), PdfError) << warm;
        }
        EXPECT_TRUE(call.ledger.refused) << warm;
        EXPECT_EQ(call.ledger.cut, "page parsed bytes") << warm;
        MeteredPage roomy(cost);
        {
            Scope scope(&roomy.meter, &roomy.ledger);
            ASSERT_TRUE(doc->try_getobj(2)) << warm;
            EXPECT_EQ(doc->getobj(2).as_array().size(), 3u) << warm;
        }
        EXPECT_EQ(roomy.drawn(), cost) << warm;
        EXPECT_FALSE(roomy.ledger.refused) << warm;
    }
    // Without a page nothing is charged or refused; an object missing from
    // the sections is looked for in object streams.
    EXPECT_EQ(doc->getobj(2).as_array().size(), 3u);
    EXPECT_EQ(doc->try_getobj(9), std::nullopt);
    EXPECT_TRUE(doc->scanned_for_object_streams());
    // Once a page with nothing left was refused, nothing more is read for
    // it.
    auto uncached = PDFDocument::new_with_cache(bytes_of(file), "", 0);
    MeteredPage spent(0);
    Scope scope(&spent.meter, &spent.ledger);
    EXPECT_EQ(uncached->try_getobj(2), std::nullopt);
    EXPECT_TRUE(spent.ledger.refused);
    const std::uint64_t read = uncached->parsed_bytes();
    EXPECT_EQ(uncached->try_getobj(2), std::nullopt);
    EXPECT_EQ(uncached->parsed_bytes(), read);
    // Nor is the object looked for in object streams, as a missing one is:
    // that would scan the whole file.
    EXPECT_FALSE(uncached->scanned_for_object_streams());
}

}  // namespace
