// Every cache of the library under pages cut where the cache is used: the
// same pages and the same report on one worker and on eight, and after calls
// that filled the caches. One row per cache, each a small document whose
// pages share what that cache keeps, the page's allowance of its budget
// swept over the range in which a page runs out of it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "pdf_fixture.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/document/document.hpp"
#include "tessera/meter/charge.hpp"

namespace {

using namespace tessera;
using meter::Budget;

constexpr int kPages = 8;

// Pages 3 + k, each showing "Pk" through font 11 and painting form 13 over
// resources 14, its content object 15 + k; objects of `extra` follow from 23
// on.
struct Shape {
    std::string resources = "<< /Font << /F1 11 0 R >> /XObject << /X 13 0 R >> >>";
    std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 12 0 R >>";
    std::string tounicode = "beginbfchar\n<50> <0050>\nendbfchar\n";
    std::string form = "0 0 m 10 10 l S BT /F1 9 Tf (PX) Tj ET";
    std::string page_extra;  // added to every page dictionary
    std::string content_extra;
    std::vector<std::string> extra;  // objects 23 on
};

std::string file_of(const Shape& s) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    std::string kids;
    for (int k = 0; k < kPages; ++k) kids += std::to_string(3 + k) + " 0 R ";
    objects.push_back("<< /Type /Pages /Count " + std::to_string(kPages) + " /Kids [" + kids + "] >>");
    for (int k = 0; k < kPages; ++k)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources 14 0 R /Contents " +
                          std::to_string(15 + k) + " 0 R " + s.page_extra + " >>");
    objects.push_back(s.font);                                                                          // 11
    objects.push_back(tessera_test::flate_stream("", {s.tounicode.begin(), s.tounicode.end()}));        // 12
    objects.push_back(
        tessera_test::flate_stream("/Type /XObject /Subtype /Form /BBox [0 0 100 100] "   // 13
                                   "/Resources 14 0 R",
                                   {s.form.begin(), s.form.end()}));
    objects.push_back(s.resources);  // 14
    for (int k = 0; k < kPages; ++k) {
        const std::string content = "BT /F1 12 Tf 10 " + std::to_string(20 + 10 * k) + " Td (P" + std::to_string(k) +
                                    ") Tj ET /X Do " + s.content_extra;
        objects.push_back(tessera_test::flate_stream("", {content.begin(), content.end()}));
    }
    objects.insert(objects.end(), s.extra.begin(), s.extra.end());
    return tessera_test::pdf_of(objects);
}

// The same file with its objects packed into object streams by qpdf; empty
// without qpdf.
std::string packed(const std::string& file) {
    if (std::system("command -v qpdf >/dev/null 2>&1") != 0) return {};
    const auto dir = std::filesystem::temp_directory_path();
    const std::string in = (dir / ("tessera_keeping_in_" + std::to_string(::getpid()) + ".pdf")).string();
    const std::string out = (dir / ("tessera_keeping_out_" + std::to_string(::getpid()) + ".pdf")).string();
    std::ofstream(in, std::ios::binary) << file;
    const std::string cmd = "qpdf --object-streams=generate --stream-data=preserve '" + in + "' '" + out + "'";
    std::string bytes;
    if (std::system(cmd.c_str()) == 0) {
        std::ifstream f(out, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return bytes;
}

// The document with its page index built (outside the calls whose
// allowances the test sets).
std::shared_ptr<const document::PDFDocument> open(const std::string& file) {
    const meter::Scope unmetered(nullptr, nullptr);
    auto doc = document::PDFDocument::new_with_cache({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()},
                                                     "", 1024);
    EXPECT_EQ(doc->page_index().len(), static_cast<std::size_t>(kPages));
    return doc;
}

// What a call gives: the text, the first cut of each bound and what it drew.
struct CallRun {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> cuts;
    meter::Totals used{};
    friend bool operator==(const CallRun&, const CallRun&) = default;
};

CallRun run(const std::shared_ptr<const document::PDFDocument>& doc, unsigned threads) {
    api::CallReport report;
    CallRun r;
    r.text = api::extract_text_with_document(doc, {}, threads, &report);
    for (const api::CutReport& c : report.cuts) r.cuts.emplace_back(c.page, std::string(c.budget));
    r.used = report.used;
    return r;
}

void PrintTo(const CallRun& r, std::ostream* os) {
    *os << "text " << testing::PrintToString(r.text) << " cuts " << testing::PrintToString(r.cuts) << " used "
        << testing::PrintToString(r.used);
}

// What each page may draw of `budget` while it lives.
struct AllowanceSeam {
    meter::Totals table = meter::page_allowances();
    explicit AllowanceSeam(Budget budget, std::uint64_t allowance) {
        table[static_cast<std::size_t>(budget)] = allowance;
        meter::set_page_allowances_for_tests(&table);
    }
    ~AllowanceSeam() { meter::set_page_allowances_for_tests(nullptr); }
};

}  // namespace

TEST(Keeping, EveryCacheGivesTheSamePagesOnAnyWorkerCountWhenPagesAreCutAtItsUse) {
    Shape broken;  // a fetch that fails, remembered by the document
    broken.font = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 12 0 R /Widths 23 0 R >>";
    broken.extra = {"(" + std::string(2000, 'x')};  // a string left open to the end of the file
    Shape big_font;  // a font stream that weighs
    big_font.tounicode += std::string(20000, ' ');
    Shape big_form;  // shared content that weighs
    big_form.form += std::string(20000, ' ');
    const struct {
        const char* cache;
        Shape shape;
        bool objstm;
        Budget budget;
        std::uint64_t from, to;  // the swept range of the budget's allowance
    } rows[] = {
        {"object cache", Shape{}, false, Budget::ParsedBytes, 0, 40000},
        {"object-stream cache", Shape{}, true, Budget::ParsedBytes, 0, 40000},
        {"failed fetches", broken, false, Budget::ParsedBytes, 0, 40000},
        {"page cache", Shape{}, false, Budget::ParsedBytes, 0, 40000},
        {"font streams and fonts", big_font, false, Budget::FontBytes, 0, 60000},
        {"shared content", big_form, false, Budget::ContentBytes, 0, 200000},
    };
    for (const auto& row : rows) {
        std::string file = file_of(row.shape);
        if (row.objstm) {
            file = packed(file);
            if (file.empty()) GTEST_SKIP() << "qpdf not installed";
        }
        bool cut = false, whole = false;
        constexpr int kSteps = 24;
        for (int step = 0; step <= kSteps; ++step) {
            const std::uint64_t base = row.from + (row.to - row.from) * step / kSteps;
            const auto warm = open(file), cold = open(file), cold8 = open(file);
            const AllowanceSeam seam(row.budget, base);
            const CallRun one = run(cold, 1);
            EXPECT_EQ(run(cold8, 8), one) << row.cache << " at " << base;
            // After calls that filled the caches, on either worker count.
            run(warm, 8);
            EXPECT_EQ(run(warm, 1), one) << row.cache << " at " << base;
            EXPECT_EQ(run(warm, 8), one) << row.cache << " at " << base;
            (one.cuts.empty() ? whole : cut) = true;
        }
        // The sweep crossed the cut: some calls were cut, some not.
        EXPECT_TRUE(cut && whole) << row.cache;
    }
}

namespace {

// Pages 5 and 6, showing "A" and "B", each in an object stream of its own
// (3 and 4), under a page tree outside them; a cross-reference stream.
std::string two_streams_file() {
    std::string out = "%PDF-1.7\n";
    std::vector<std::size_t> offsets(11, 0);
    auto object = [&](std::size_t num, const std::string& body) {
        offsets[num] = out.size();
        out += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    };
    auto stream = [](const std::string& dict, const std::string& data) {
        return "<< " + dict + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    object(1, "<< /Type /Catalog /Pages 2 0 R >>");
    object(2, "<< /Type /Pages /Kids [5 0 R 6 0 R] /Count 2 >>");
    for (std::size_t k = 0; k < 2; ++k) {
        const std::string page =
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 9 0 R "
            ">> >> /Contents " +
            std::to_string(7 + k) + " 0 R >>";
        const std::string pairs = std::to_string(5 + k) + " 0 ";
        object(3 + k, stream("/Type /ObjStm /N 1 /First " + std::to_string(pairs.size()), pairs + page));
    }
    object(7, stream("", "BT /F1 12 Tf 10 20 Td (A) Tj ET"));
    object(8, stream("", "BT /F1 12 Tf 10 20 Td (B) Tj ET"));
    object(9, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    offsets[10] = out.size();
    // W [1 4 2]: type, offset or stream number, generation or index.
    std::string entries;
    auto entry = [&](int type, std::size_t field2, std::size_t field3) {
        tessera_test::xref_stream_entry(entries, type, field2, field3);
    };
    entry(0, 0, 65535);
    for (std::size_t num = 1; num <= 10; ++num) {
        if (num == 5 || num == 6) entry(2, num - 2, 0);
        else entry(1, offsets[num], 0);
    }
    out += "10 0 obj\n<< /Type /XRef /Size 11 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(entries.size()) +
           " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(offsets[10]) + "\n%%EOF\n";
    return out;
}

}  // namespace

// A walk of the page tree cut by the document's own bound (here the object
// streams it may decode outside any page) lists fewer pages than the tree
// counts: the calls over the document report it after the cuts of their
// pages, rather than drop the pages unlisted quietly.
TEST(Keeping, ACallReportsThePagesItsIndexCouldNotList) {
    const std::string file = two_streams_file();
    for (const bool cut : {false, true}) {
        SCOPED_TRACE(cut);
        // One byte: the first object stream is decoded, the second is not.
        document::set_objstm_backstop_for_tests(cut ? 1 : 0);
        auto doc = document::PDFDocument::new_with_cache(
            {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, "", 1024);
        const std::size_t listed = doc->page_index().len();
        document::set_objstm_backstop_for_tests(0);
        EXPECT_EQ(listed, cut ? 1u : 2u);
        EXPECT_EQ(doc->page_index().cut, cut ? "document object streams" : "");
        const CallRun r = run(doc, 2);
        EXPECT_NE(r.text.find('A'), std::string::npos) << r.text;
        EXPECT_EQ(r.text.find('B') != std::string::npos, !cut) << r.text;
        if (cut) {
            EXPECT_EQ(r.cuts,
                      (std::vector<std::pair<std::size_t, std::string>>{{api::kPageList, "document object streams"}}));
        } else {
            EXPECT_TRUE(r.cuts.empty());
        }
    }
}
