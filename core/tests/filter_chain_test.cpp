#include "tessera/document/filter_chain.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pdf_file.hpp"
#include "pdf_fixture.hpp"
#include "tessera/codec/output.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/stream_decode.hpp"
#include "tessera/limits.hpp"
#include "tessera/model/filter_names.hpp"

namespace {

using tessera::document::ChainBudget;
using tessera::model::FilterKind;
using tessera::model::NameCase;
using Bytes = std::vector<std::uint8_t>;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

}  // namespace

// Every reader asks the one table: a short name stands for its filter as
// the full one does, exactly as written (or in any case, for image export).
TEST(FilterNames, FullAndShortNamesFromOneTable) {
    for (const tessera::model::FilterName& f : tessera::model::kFilterNames) {
        EXPECT_EQ(tessera::model::filter_kind(f.full), f.kind) << f.full;
        EXPECT_EQ(tessera::model::full_filter_name(f.kind), f.full);
        EXPECT_EQ(tessera::model::filter_kind(lower(f.full)), std::nullopt) << f.full;
        EXPECT_EQ(tessera::model::filter_kind(lower(f.full), NameCase::IgnoreAscii), f.kind) << f.full;
        if (f.abbrev.empty()) continue;
        EXPECT_EQ(tessera::model::filter_kind(f.abbrev), f.kind) << f.abbrev;
        EXPECT_EQ(tessera::model::filter_kind(lower(f.abbrev), NameCase::IgnoreAscii), f.kind) << f.abbrev;
    }
    for (const char* other : {"", "Flate", "JBIG2", "FlateDecodeX", "DCTDecode "})
        EXPECT_EQ(tessera::model::filter_kind(other, NameCase::IgnoreAscii), std::nullopt) << other;
}

// The one budget in its two forms: a document's chain, whose later stages
// share the limit with their input, and image export's, whose stages share
// twice the result (no more than the cap) plus the slack.
TEST(FilterChain, BudgetForms) {
    constexpr std::size_t kCap = tessera::limits::kMaxImageExportBytes;
    constexpr std::size_t kSlack = tessera::limits::kImageChainSlackBytes;
    struct Case {
        const char* what;
        ChainBudget budget;
        std::size_t spent, input;
        bool first, last;
        std::size_t room, total;
    };
    const std::vector<Case> cases = {
        {"content, first stage", ChainBudget::shared_with_input(1000, 5000), 0, 700, true, true, 1000, 5000},
        {"content, later stage holds its input", ChainBudget::shared_with_input(1000, 5000), 0, 700, false, true, 300,
         5000},
        {"content, input past the limit", ChainBudget::shared_with_input(1000, 5000), 0, 1700, false, false, 0, 5000},
        {"content, work nearly spent", ChainBudget::shared_with_input(1000, 5000), 4900, 10, false, false, 100, 5000},
        {"image, last stage", ChainBudget::around_result(100, kCap, kSlack), 0, 7, false, true, 100, 200 + kSlack},
        {"image, earlier stage", ChainBudget::around_result(100, kCap, kSlack), 50, 7, true, false, 150 + kSlack,
         200 + kSlack},
        {"image, no result limit", ChainBudget::around_result(std::nullopt, kCap, kSlack), 0, 7, true, true,
         kCap + kSlack, kCap + kSlack},
        {"image, twice the result past the cap", ChainBudget::around_result(kCap / 2 + 1, kCap, kSlack), 0, 7, true,
         false, kCap + kSlack, kCap + kSlack},
    };
    for (Case c : cases) {
        c.budget.charge(c.spent);
        EXPECT_EQ(c.budget.room(c.input, c.first, c.last), c.room) << c.what;
        EXPECT_EQ(c.budget.total(), c.total) << c.what;
    }
}

// Content streams decode every chain of byte filters, a lone short name
// included, and a run-length stage is cut at the limit, not before it.
TEST(FilterChain, ContentStreamsTakeShortNamesAndRunToTheLimit) {
    const std::string file = tessera_test::pdf_of({"<< /Type /Catalog >>"});
    auto doc = tessera::document::PDFDocument::new_with_cache(
        {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, "", 16);
    auto stream = [](const char* filter, Bytes data) {
        tessera::model::Dict d;
        d.set("Filter", tessera::model::PDFObject::name(filter));
        return tessera::model::PDFStream(std::move(d), std::move(data));
    };
    // "BT ET" deflated.
    const Bytes flate = {0x78, 0x9c, 0x73, 0x0a, 0x51, 0x70, 0x0d, 0x01, 0x00, 0x03, 0xdd, 0x01, 0x50};
    for (const char* name : {"Fl", "FlateDecode"}) {
        std::size_t work = 0;
        EXPECT_EQ(doc->decode_content_stream(stream(name, flate), SIZE_MAX, &work), (Bytes{'B', 'T', ' ', 'E', 'T'}))
            << name;
        EXPECT_EQ(work, 5u) << name;
    }
    // 2000 bytes in literal runs of 100: the first 1000 fit.
    Bytes runs, plain;
    for (int r = 0; r < 20; ++r) {
        runs.push_back(99);
        for (int i = 0; i < 100; ++i) {
            runs.push_back(static_cast<std::uint8_t>('a' + (r + i) % 26));
            plain.push_back(runs.back());
        }
    }
    std::size_t work = 0;
    const Bytes cut = doc->decode_content_stream(stream("RL", runs), 1000, &work);
    EXPECT_EQ(cut, Bytes(plain.begin(), plain.begin() + 1000));
    EXPECT_EQ(work, 1000u);
}

namespace {

Bytes deflated(const Bytes& data) { return tessera_test::deflated(data, 9); }

// A gate that allows `allow` bytes.
struct LimitGate final : tessera::codec::OutputGate {
    std::size_t allow, drawn = 0;
    explicit LimitGate(std::size_t a) : allow(a) {}
    bool draw(std::size_t n) override { return (drawn += n) <= allow; }
};

}  // namespace

// One decode of a content stream makes no more than its stored bytes allow
// (content_inflation_limit): a Flate stage of real proportions runs whole;
// Flate data of Flate data is cut where the limit falls, the last stage's
// output so far its result; a stage before the last that passes the limit
// leaves nothing to run. A gate that refuses stops the decode within a block.
TEST(FilterChain, ContentDecodesStopAtTheirInflationLimit) {
    using tessera::document::content_inflation_limit;
    using tessera::document::ContentDecode;
    using tessera::model::PDFObject;
    const std::string file = tessera_test::pdf_of({"<< /Type /Catalog >>"});
    auto doc = tessera::document::PDFDocument::new_with_cache(
        {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, "", 16);
    auto stream = [](std::vector<const char*> filters, Bytes data) {
        tessera::model::Array names;
        for (const char* f : filters) names.push_back(PDFObject::name(f));
        tessera::model::Dict d;
        d.set("Filter", PDFObject(std::move(names)));
        return tessera::model::PDFStream(std::move(d), std::move(data));
    };
    Bytes text = {'B', 'T', ' ', 'E', 'T', ' '};
    text.resize(std::size_t{16} << 20, ' ');
    const Bytes once = deflated(text);
    const Bytes twice = deflated(once);
    Bytes hex = {'4', '2', '5', '4'};
    hex.resize(std::size_t{16} << 20, '0');

    const ContentDecode whole = tessera::document::decode_content(*doc, stream({"FlateDecode"}, once), nullptr);
    EXPECT_FALSE(whole.cut);
    EXPECT_EQ(whole.work, text.size());
    EXPECT_TRUE(std::equal(whole.bytes.span().begin(), whole.bytes.span().end(), text.begin(), text.end()));

    const ContentDecode cut = tessera::document::decode_content(*doc, stream({"Fl", "Fl"}, twice), nullptr);
    const std::size_t limit = content_inflation_limit(twice.size());
    EXPECT_LT(limit, text.size());
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(cut.work, limit + 1);
    EXPECT_EQ(cut.bytes.size(), limit + 1 - once.size());
    EXPECT_TRUE(std::equal(cut.bytes.span().begin(), cut.bytes.span().end(), text.begin()));

    const ContentDecode early =
        tessera::document::decode_content(*doc, stream({"Fl", "Fl", "AHx"}, deflated(deflated(hex))), nullptr);
    EXPECT_TRUE(early.cut);
    EXPECT_TRUE(early.bytes.empty());

    LimitGate gate(std::size_t{2} << 20);
    const ContentDecode refused = tessera::document::decode_content(*doc, stream({"FlateDecode"}, once), &gate);
    EXPECT_TRUE(refused.refused);
    EXPECT_FALSE(refused.cut);
    EXPECT_GT(gate.drawn, gate.allow);
    EXPECT_LE(gate.drawn, gate.allow + tessera::codec::Output::kDrawBlock + (64 << 10));
}
