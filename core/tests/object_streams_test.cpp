// Object streams read on a page: their decoded bytes are charged to the page
// once, whatever is cached, a decode the page cannot pay for is cut and not
// kept, and a large decode is held for the page's call while it lives.
// Streams whose Lengths lie in each other read whole.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pdf_fixture.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/document/reader_support.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

using tessera::PdfError;
using tessera::document::PDFDocument;
namespace meter = tessera::meter;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file whose objects 3 on (`bodies`, in order) lie in object stream 2
// (stored without a filter, so its decoded size is its Length), behind
// `padding` spaces, with `catalog` as object 1; a cross-reference stream (the
// object after the last in the stream) lists the first `listed` of them.
// `dict_extra` is written into the object stream's dictionary, and
// `extra_object`, when given, is the object after the cross-reference stream.
struct ObjStmFile {
    std::string bytes;
    std::size_t decoded = 0;  // the object stream's data
};

ObjStmFile objstm_file_of(const std::string& catalog, const std::vector<std::string>& bodies, std::size_t padding,
                          std::size_t listed = SIZE_MAX, const std::string& dict_extra = "",
                          const std::string& extra_object = "") {
    std::string pairs, objects;
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        pairs += std::to_string(3 + k) + " " + std::to_string(objects.size()) + " ";
        objects += bodies[k] + " ";
    }
    objects.pop_back();
    objects += std::string(padding, ' ');
    const std::string data = pairs + objects;
    const std::size_t xref_num = 3 + bodies.size();
    ObjStmFile f;
    f.decoded = data.size();
    std::string& out = f.bytes;
    out = "%PDF-1.7\n";
    const std::size_t off1 = out.size();
    out += "1 0 obj\n" + catalog + "\nendobj\n";
    const std::size_t off2 = out.size();
    out += "2 0 obj\n<< /Type /ObjStm /N " + std::to_string(bodies.size()) + " /First " + std::to_string(pairs.size()) +
           " /Length " + std::to_string(data.size()) + dict_extra + " >>\nstream\n" + data + "\nendstream\nendobj\n";
    const std::size_t off_extra = out.size();
    if (!extra_object.empty()) out += std::to_string(xref_num + 1) + " 0 obj\n" + extra_object + "\nendobj\n";
    const std::size_t off_xref = out.size();
    // W [1 4 2]: type, offset or stream number, generation or index.
    std::string entries;
    auto entry = [&](int type, std::size_t field2, std::size_t field3) {
        tessera_test::xref_stream_entry(entries, type, field2, field3);
    };
    entry(0, 0, 65535);
    entry(1, off1, 0);
    entry(1, off2, 0);
    for (std::size_t k = 0; k < bodies.size(); ++k) {
        if (k < listed) entry(2, 2, k);
        else entry(0, 0, 0);
    }
    entry(1, off_xref, 0);
    if (!extra_object.empty()) entry(1, off_extra, 0);
    out += std::to_string(xref_num) + " 0 obj\n<< /Type /XRef /Size " +
           std::to_string(xref_num + (extra_object.empty() ? 1 : 2)) + " /W [1 4 2] /Root 1 0 R /Length " +
           std::to_string(entries.size()) + " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" +
           std::to_string(off_xref) + "\n%%EOF\n";
    return f;
}

// Objects 3 and 4 named "three" and "four".
ObjStmFile objstm_file(std::size_t padding) {
    return objstm_file_of("<< /Type /Catalog >>", {"<< /Name (three) >>", "<< /Name (four) >>"}, padding);
}

std::string name_of(const PDFDocument& doc, std::uint32_t objid) {
    const tessera::document::SharedObject obj = doc.getobj_shared(objid);
    const auto& s = obj->as_dict().get("Name")->as_string();
    return std::string(s.begin(), s.end());
}

constexpr meter::Budget kParsed = meter::Budget::ParsedBytes;
constexpr std::uint64_t kKey = meter::key_of(meter::Kind::ObjStmHeader, 2);

}  // namespace

TEST(ObjectStreams, DecodedBytesAreChargedToEachPageOnce) {
    const ObjStmFile f = objstm_file(4096);
    // No object cache: every fetch reads the object stream again.
    auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
    // The first page decodes the stream, the second finds it decoded: both
    // pay its decoded size, once for both objects.
    std::vector<meter::Totals> drawn;
    for (int page = 0; page < 2; ++page) {
        meter::CallMeter m;
        meter::Ledger ledger;
        {
            meter::Scope scope(&m, &ledger);
            EXPECT_EQ(name_of(*doc, 3), "three");
            EXPECT_EQ(name_of(*doc, 4), "four");
        }
        EXPECT_TRUE(ledger.paid.contains(kKey)) << page;
        EXPECT_GT(ledger.drawn[static_cast<std::size_t>(kParsed)], f.decoded) << page;
        EXPECT_LT(ledger.drawn[static_cast<std::size_t>(kParsed)], 2 * f.decoded) << page;
        EXPECT_FALSE(ledger.refused) << page;
        drawn.push_back(ledger.drawn);
    }
    EXPECT_EQ(drawn[1], drawn[0]);
}

TEST(ObjectStreams, ADecodeThePageCannotPayForIsCutAndNotKept) {
    const ObjStmFile f = objstm_file(4096);
    for (const bool decoded_before : {false, true}) {
        auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
        if (decoded_before) {
            EXPECT_EQ(name_of(*doc, 3), "three");  // outside any page
        }
        meter::CallMeter m;
        meter::Ledger page;
        page.allowance[static_cast<std::size_t>(kParsed)] = f.decoded - 1;  // one byte short
        {
            meter::Scope scope(&m, &page);
            EXPECT_THROW(doc->getobj_shared(4), PdfError) << decoded_before;
        }
        EXPECT_TRUE(page.refused) << decoded_before;
        EXPECT_TRUE(page.ended) << decoded_before;
        EXPECT_EQ(page.cut, meter::budget_name(kParsed)) << decoded_before;
        // Nothing of the cut decode was kept: outside a page the object
        // reads whole.
        EXPECT_EQ(name_of(*doc, 4), "four") << decoded_before;
    }
}

// A ledger of one pass (the page-index walk's) holds and pays for nothing
// it fetches: a fetch again draws what the first did, the stream's decode
// with it, where a page's ledger draws nothing more.
TEST(ObjectStreams, ALedgerOfOnePassHoldsAndPaysNothing) {
    const ObjStmFile f = objstm_file(4096);
    const std::uint64_t three = meter::key_of(meter::Kind::Object, 3);
    for (const bool one_pass : {false, true}) {
        // No object cache: a fetch that nothing holds reads the object again.
        auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
        meter::CallMeter m;
        meter::Ledger page;
        page.one_pass = one_pass;
        std::uint64_t first = 0, again = 0;
        {
            meter::Scope scope(&m, &page);
            EXPECT_EQ(name_of(*doc, 3), "three");
            first = page.drawn[static_cast<std::size_t>(kParsed)];
            EXPECT_EQ(name_of(*doc, 4), "four");
            const std::uint64_t before = page.drawn[static_cast<std::size_t>(kParsed)];
            EXPECT_EQ(name_of(*doc, 3), "three");
            again = page.drawn[static_cast<std::size_t>(kParsed)] - before;
            EXPECT_EQ(page.held.contains(three), !one_pass) << one_pass;
            EXPECT_EQ(page.held.contains(kKey), !one_pass) << one_pass;
        }
        EXPECT_GT(first, f.decoded) << one_pass;
        EXPECT_EQ(again, one_pass ? first : 0u) << one_pass;
        EXPECT_EQ(page.paid.contains(three), !one_pass) << one_pass;
        EXPECT_EQ(page.paid.contains(kKey), !one_pass) << one_pass;
        EXPECT_FALSE(page.refused) << one_pass;
    }
}

// The page-index walk over pages packed in one large object stream is work
// of the document, bounded by no page's allowance: with pages that may parse
// half the stream, it lists every page.
TEST(ObjectStreams, TheWalkOverPackedPagesDrawsOnNoPage) {
    constexpr std::size_t kPages = 24;
    std::vector<std::string> bodies(1);
    std::string kids;
    for (std::size_t k = 0; k < kPages; ++k) {
        kids += std::to_string(4 + k) + " 0 R ";
        bodies.push_back("<< /Type /Page /Parent 3 0 R >>");
    }
    bodies[0] = "<< /Type /Pages /Count " + std::to_string(kPages) + " /Kids [" + kids + "] >>";
    const ObjStmFile f = objstm_file_of("<< /Type /Catalog /Pages 3 0 R >>", bodies, std::size_t{1} << 16);
    meter::Totals table = meter::page_allowances();
    table[static_cast<std::size_t>(kParsed)] = f.decoded / 2;
    meter::set_page_allowances_for_tests(&table);
    auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
    const tessera::document::PageIndex& index = doc->page_index();
    meter::set_page_allowances_for_tests(nullptr);
    EXPECT_EQ(index.len(), kPages);
    EXPECT_TRUE(index.cut.empty()) << index.cut;
}

// A read cut at what the page had left is refused, and its build spoiled:
// what it failed to read must never be kept as the file's failure.
TEST(ObjectStreams, AReadCutAtThePagesRemainderIsRefused) {
    namespace rd = tessera::document::detail;
    meter::CallMeter call;
    meter::Ledger page;
    page.allowance[static_cast<std::size_t>(kParsed)] = 10;
    const meter::Scope scope(&call, &page);
    meter::Draws draws;
    {
        meter::Recording build(draws, meter::key_of(meter::Kind::Object, 7), meter::Rule::OncePerPage, false);
        {
            rd::BudgetedRead read(nullptr, 0, 100, nullptr);
            EXPECT_EQ(read.limit(), 10u);
            EXPECT_THROW(read.reach(20), PdfError);
        }
        EXPECT_TRUE(build.spoiled());
    }
    EXPECT_TRUE(page.refused);
    EXPECT_EQ(page.cut, "page parsed bytes");
    // With room for it, the same read is neither refused nor spoiled.
    meter::Ledger roomy;
    const meter::Scope again(&call, &roomy);
    {
        meter::Recording build(draws, meter::key_of(meter::Kind::Object, 8), meter::Rule::OncePerPage, false);
        {
            rd::BudgetedRead read(nullptr, 0, 100, nullptr);
            EXPECT_EQ(read.limit(), 100u);
            read.reach(20);
        }
        EXPECT_FALSE(build.spoiled());
    }
    EXPECT_FALSE(roomy.refused);
    EXPECT_EQ(roomy.drawn[static_cast<std::size_t>(kParsed)], 20u);
}

// A large object stream decoded by a call's page is held for that call, in
// blocks of the large decode's size, for as long as the decode lives (kept
// by the document past the call), and let go with it.
TEST(ObjectStreams, ALargeDecodeIsHeldForTheCallWhileItLives) {
    constexpr std::uint64_t kBlock = tessera::limits::kLargeDecodeBytes;
    const ObjStmFile large = objstm_file(kBlock);
    const ObjStmFile small = objstm_file(kBlock / 2);
    meter::CallMeter call;
    {
        auto doc = PDFDocument::new_with_cache(bytes_of(small.bytes), "", 0);
        meter::Ledger page;
        const meter::Scope scope(&call, &page);
        EXPECT_EQ(name_of(*doc, 3), "three");
        EXPECT_EQ(call.large_held(), 0u);
    }
    {
        auto doc = PDFDocument::new_with_cache(bytes_of(large.bytes), "", 0);
        {
            meter::Ledger page;
            const meter::Scope scope(&call, &page);
            EXPECT_EQ(name_of(*doc, 3), "three");
        }
        ASSERT_GT(large.decoded, kBlock);
        EXPECT_EQ(call.large_held(), 2 * kBlock);
        // Outside any call it holds nothing more.
        auto other = PDFDocument::new_with_cache(bytes_of(large.bytes), "", 0);
        EXPECT_EQ(name_of(*other, 4), "four");
        EXPECT_EQ(call.large_held(), 2 * kBlock);
    }
    EXPECT_EQ(call.large_held(), 0u);
}

// An object that no section lists is looked for by a scan of the whole
// file, which ends at the running thread's stop flag, set before the scan or
// by the thread's work poll that the scan runs between two headers (there
// is no meter to run it). The stopped scan keeps nothing, nor is the object
// taken for missing: the next fetch scans again and finds it.
TEST(ObjectStreams, TheScanEndsAtTheStopFlagAndKeepsNothing) {
    const ObjStmFile f = objstm_file_of("<< /Type /Catalog >>", {"<< /Name (three) >>", "<< /Name (four) >>"}, 0, 1);
    for (const bool by_poll : {false, true}) {
        auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 1024);
        std::atomic<bool> stop{!by_poll};
        struct Check {
            std::atomic<bool>* stop;
            int runs = 0;
            static void run(void* self) noexcept {
                auto& c = *static_cast<Check*>(self);
                ++c.runs;
                c.stop->store(true);
            }
        } check{&stop};
        {
            const meter::WorkPoll poll(&Check::run, &check,
                                       std::chrono::steady_clock::now() - 2 * meter::kWorkPollInterval);
            const tessera::document::StopScope stopping(&stop);
            EXPECT_EQ(doc->try_getobj(4), std::nullopt) << by_poll;
        }
        EXPECT_EQ(check.runs > 0, by_poll);
        EXPECT_FALSE(doc->scanned_for_object_streams()) << by_poll;
        EXPECT_EQ(name_of(*doc, 4), "four") << by_poll;
        EXPECT_TRUE(doc->scanned_for_object_streams()) << by_poll;
    }
}

namespace {

// Runs the thread's work poll at once (it is due), and sets the stop flag.
struct StoppingCheck {
    std::atomic<bool>* stop;
    int runs = 0;
    static void run(void* self) noexcept {
        auto& c = *static_cast<StoppingCheck*>(self);
        ++c.runs;
        c.stop->store(true);
    }
};

}  // namespace

// The parse of a large object (many values, a long string) runs the
// thread's work poll between its steps and ends at the running work's stop:
// it reads the object no further than the step where the stop came, and
// keeps no failure: the object reads whole once the work is not stopped.
TEST(ObjectStreams, TheParseOfALargeObjectEndsAtTheStopFlag) {
    std::string values = "[";
    for (std::size_t k = 0; k < 8 * tessera::limits::kParseValuesPerPoll; ++k) values += "(ab) ";
    values += "]";
    const std::size_t long_string = 8 * tessera::limits::kParseStringBytesPerPoll;
    const std::string literal = "(" + std::string(long_string, 'x') + ")";
    const std::string hex = "<" + std::string(2 * long_string, 'a') + ">";
    for (const std::string* body : std::initializer_list<const std::string*>{&values, &literal, &hex}) {
        const ObjStmFile f = objstm_file_of("<< /Type /Catalog >>", {*body}, 0);
        auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
        std::atomic<bool> stop{false};
        StoppingCheck check{&stop};
        const std::uint64_t before = doc->parsed_bytes();
        {
            const meter::WorkPoll poll(&StoppingCheck::run, &check,
                                       std::chrono::steady_clock::now() - 2 * meter::kWorkPollInterval);
            const tessera::document::StopScope stopping(&stop);
            EXPECT_EQ(doc->try_getobj(3), std::nullopt) << body->substr(0, 3);
        }
        // At least once: on a busy machine the poll may come due again before
        // the parse next looks at the flag.
        EXPECT_GE(check.runs, 1) << body->substr(0, 3);
        // The first step of eight, and the object stream's dictionary.
        EXPECT_LT(doc->parsed_bytes() - before, body->size() / 4) << body->substr(0, 3);
        const std::optional<tessera::model::PDFObject> whole = doc->try_getobj(3);
        ASSERT_TRUE(whole) << body->substr(0, 3);
        if (body == &values) EXPECT_EQ(whole->as_array().size(), 8 * tessera::limits::kParseValuesPerPoll);
        else EXPECT_EQ(whole->as_string().size(), long_string) << body->substr(0, 3);
    }
}

// A stream's inflate runs the thread's work poll between two steps of its
// output and ends at the running work's stop, as a failure nothing keeps:
// a step's worth decodes whole under a stop, more ends at the first look.
TEST(ObjectStreams, AStreamsInflateEndsAtTheStopFlag) {
    const ObjStmFile f = objstm_file(0);
    auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
    auto flate = [](std::size_t n) {
        const std::vector<std::uint8_t> zeros(n);
        uLongf size = compressBound(n);
        std::vector<std::uint8_t> packed(size);
        EXPECT_EQ(compress(packed.data(), &size, zeros.data(), n), Z_OK);
        packed.resize(size);
        tessera::model::Dict attrs;
        attrs.set("Filter", tessera::model::PDFObject::name("FlateDecode"));
        return tessera::model::PDFStream(std::move(attrs), std::move(packed));
    };
    const std::size_t step = tessera::limits::kDecodeBytesPerPoll;
    const tessera::model::PDFStream one = flate(step - 1), many = flate(4 * step);
    EXPECT_EQ(doc->decode_stream(many).size(), 4 * step);
    std::atomic<bool> stop{true};
    const tessera::document::StopScope stopping(&stop);
    EXPECT_EQ(doc->decode_stream(one).size(), step - 1);
    try {
        doc->decode_stream(many);
        ADD_FAILURE() << "decoded whole";
    } catch (const PdfError& e) {
        EXPECT_STREQ(e.what(), "PDF syntax error: read stopped with the work it was for");
    }
}

namespace {

// Object streams 2 and 3, written without a Type and a filter: 2 holds
// objects 4 (the Length of 3) and 6, 3 holds 5 (the Length of 2) and 7. Each
// Length holds 3, a wrong number.
std::string lengths_in_each_other() {
    struct Packed {
        std::uint32_t num, length;
        std::vector<std::pair<std::uint32_t, std::string>> objects;
    };
    const Packed streams[] = {{2, 5, {{4, "3"}, {6, "<< /Name (six) >>"}}},
                              {3, 4, {{5, "3"}, {7, "<< /Name (seven) >>"}}}};
    std::string out = "%PDF-1.7\n";
    const std::size_t off1 = out.size();
    out += "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    std::size_t offsets[2];
    for (std::size_t s = 0; s < 2; ++s) {
        std::string pairs, body;
        for (const auto& [num, text] : streams[s].objects) {
            pairs += std::to_string(num) + " " + std::to_string(body.size()) + " ";
            body += text + "\n";
        }
        offsets[s] = out.size();
        out += std::to_string(streams[s].num) + " 0 obj\n<< /N 2 /First " + std::to_string(pairs.size()) + " /Length " +
               std::to_string(streams[s].length) + " 0 R >>\nstream\n" + pairs + body + "endstream\nendobj\n";
    }
    const std::size_t off_xref = out.size();
    std::string entries;
    auto entry = [&](int type, std::size_t field2, std::size_t field3) {
        entries += static_cast<char>(type);
        for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>((field2 >> shift) & 0xff);
        entries += static_cast<char>(field3);
    };
    entry(0, 0, 0);
    entry(1, off1, 0);
    entry(1, offsets[0], 0);
    entry(1, offsets[1], 0);
    entry(2, 2, 0);  // 4
    entry(2, 3, 0);  // 5
    entry(2, 2, 1);  // 6
    entry(2, 3, 1);  // 7
    entry(1, off_xref, 0);
    out += "8 0 obj\n<< /Type /XRef /Size 9 /W [1 4 1] /Root 1 0 R /Length " + std::to_string(entries.size()) +
           " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(off_xref) + "\n%%EOF\n";
    return out;
}

}  // namespace

TEST(ObjectStreams, LengthsInEachOthersStreamAreReadToTheirEnd) {
    // Whichever stream is met first, its Length is read from the other
    // (whose own Length needs the first: that end is searched for) and ends
    // nowhere near endstream, so both are read to their endstream.
    const std::string file = lengths_in_each_other();
    for (const std::uint32_t first : {6u, 7u}) {
        auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
        EXPECT_EQ(name_of(*doc, first), first == 6 ? "six" : "seven");
        EXPECT_EQ(name_of(*doc, 13 - first), first == 6 ? "seven" : "six");
    }
}
