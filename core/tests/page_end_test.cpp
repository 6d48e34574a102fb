// A draw the page refuses ends the page at the operator that made it,
// whichever operator fetched the refused object: what the page drew before
// it is kept, nothing after it comes out, the page is reported cut, the
// pages after it are whole, and the same on one worker and on eight.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pdf_fixture.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/meter/charge.hpp"

namespace {

using namespace tessera;
using meter::Budget;

// Object 11, the object every row's operator fetches: an array of `values`
// zeros, so that its parsed bytes weigh what the test wants.
std::string weighed(int values) {
    std::string a = "[";
    for (int i = 0; i < values; ++i) a += "0 ";
    return a + "]";
}

// Three pages showing "one", then "M", `op`, `after` (the middle page over
// `resources`), then "three". Objects 12 and 13 are an image and a form
// naming object 11.
std::string file_of(const std::string& resources, const std::string& op, const std::string& after, int values) {
    const auto stream = [](const std::string& content) {
        return tessera_test::flate_stream("", {content.begin(), content.end()});
    };
    const std::string shown = "<< /Font << /F1 6 0 R >> >>";
    const std::string image =
        "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 "
        "/ColorSpace /DeviceGray /Decode 11 0 R";
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources 11 0 R";
    const std::string nothing = "0 0 m 1 1 l S";
    return tessera_test::pdf_of({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Count 3 /Kids [3 0 R 4 0 R 5 0 R] >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources " + shown + " /Contents 8 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources " + resources + " /Contents 9 0 R >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources " + shown + " /Contents 10 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",  // 6
        "null",                                                    // 7
        stream("BT /F1 12 Tf 10 100 Td (one) Tj ET"),
        stream("BT /F1 12 Tf 10 100 Td (M) Tj ET " + op + " BT " + after + " 10 50 Td (after) Tj ET"),
        stream("BT /F1 12 Tf 10 100 Td (three) Tj ET"),
        weighed(values),  // 11
        tessera_test::flate_stream(image, {0}),
        tessera_test::flate_stream(form, {nothing.begin(), nothing.end()}),
    });
}

struct CallRun {
    std::string text;
    std::vector<std::pair<std::size_t, std::string>> cuts;
    friend bool operator==(const CallRun&, const CallRun&) = default;
};

void PrintTo(const CallRun& r, std::ostream* os) {
    *os << "text " << testing::PrintToString(r.text) << " cuts " << testing::PrintToString(r.cuts);
}

// A call over `file` on `threads` workers, its page index listed outside it.
CallRun run(const std::string& file, unsigned threads) {
    std::shared_ptr<const document::PDFDocument> doc;
    {
        const meter::Scope unmetered(nullptr, nullptr);
        doc = document::PDFDocument::new_with_cache({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()},
                                                    "", 1024);
        EXPECT_EQ(doc->page_index().len(), 3u);
    }
    api::CallReport report;
    CallRun r;
    r.text = api::extract_text_with_document(doc, {}, threads, &report);
    for (const api::CutReport& c : report.cuts) r.cuts.emplace_back(c.page, std::string(c.budget));
    return r;
}

// A page's parsed bytes: room for every object a page reads but a heavy
// object 11.
struct ParsedBytesSeam {
    meter::Totals table = meter::page_allowances();
    ParsedBytesSeam() {
        table[static_cast<std::size_t>(Budget::ParsedBytes)] = std::uint64_t{1} << 16;
        meter::set_page_allowances_for_tests(&table);
    }
    ~ParsedBytesSeam() { meter::set_page_allowances_for_tests(nullptr); }
};

}  // namespace

TEST(PageEnd, ARefusedFetchEndsThePageAtItsOperator) {
    const struct {
        const char* op;
        std::string resources;  // of the middle page
        std::string content;    // between "M" and "after"
    } rows[] = {
        {"BDC with a named property list", "<< /Font << /F1 6 0 R >> /Properties << /P1 11 0 R >> >>", "/Span /P1 BDC"},
        {"Tf", "<< /Font << /F1 6 0 R /F2 11 0 R >> >>", "BT /F2 12 Tf ET"},
        {"Do of an image", "<< /Font << /F1 6 0 R >> /XObject << /Im 12 0 R >> >>", "/Im Do"},
        {"Do of a form", "<< /Font << /F1 6 0 R >> /XObject << /Fm 13 0 R >> >>", "/Fm Do"},
        {"an inline image's colour space", "<< /Font << /F1 6 0 R >> /ColorSpace << /CS0 11 0 R >> >>",
         "BI /W 1 /H 1 /BPC 8 /CS /CS0 ID \x01 EI"},
    };
    const ParsedBytesSeam seam;
    for (const auto& row : rows) {
        // The text after the operator shown in the font in force, or after a
        // Tf of its own.
        for (const std::string after : {"", "/F1 12 Tf"}) {
            const std::string at = std::string(row.op) + (after.empty() ? "" : ", then Tf");
            // With a light object 11 the page is whole: the operator fetched
            // it within the page's allowance.
            const CallRun whole = run(file_of(row.resources, row.content, after, 10), 1);
            EXPECT_TRUE(whole.cuts.empty()) << at << ": " << testing::PrintToString(whole);
            for (const char* word : {"one", "M", "after", "three"})
                EXPECT_NE(whole.text.find(word), std::string::npos) << at << ": " << word;

            const std::string file = file_of(row.resources, row.content, after, 100000);
            const CallRun one = run(file, 1);
            EXPECT_EQ(run(file, 8), one) << at;
            // The page keeps what it drew before the operator; the text after
            // it is gone, and the page alone is reported cut: the page after
            // it draws on its own bytes.
            EXPECT_NE(one.text.find("one"), std::string::npos) << at << ": " << one.text;
            EXPECT_NE(one.text.find("M"), std::string::npos) << at << ": " << one.text;
            EXPECT_EQ(one.text.find("after"), std::string::npos) << at << ": " << one.text;
            EXPECT_NE(one.text.find("three"), std::string::npos) << at << ": " << one.text;
            EXPECT_EQ(one.cuts, (std::vector<std::pair<std::size_t, std::string>>{{1, "page parsed bytes"}})) << at;
        }
    }
}
