// Object streams read under a call's meter: their decoded bytes are charged
// to the call once, whatever is cached, and a decode the call cannot pay for
// is cut and not kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/meter.hpp"

using tessera::PdfError;
using tessera::document::PDFDocument;
namespace meter = tessera::meter;

namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file whose objects 3 and 4 lie in object stream 2 (stored without a
// filter, so its decoded size is its Length), behind `padding` spaces; a
// cross-reference stream (object 5) lists them.
struct ObjStmFile {
    std::string bytes;
    std::size_t decoded = 0;  // the object stream's data
};

ObjStmFile objstm_file(std::size_t padding) {
    const std::string first_obj = "<< /Name (three) >>";
    const std::string objects = first_obj + " << /Name (four) >>" + std::string(padding, ' ');
    const std::string pairs = "3 0 4 " + std::to_string(first_obj.size() + 1) + " ";
    const std::string data = pairs + objects;
    ObjStmFile f;
    f.decoded = data.size();
    std::string& out = f.bytes;
    out = "%PDF-1.7\n";
    const std::size_t off1 = out.size();
    out += "1 0 obj\n<< /Type /Catalog >>\nendobj\n";
    const std::size_t off2 = out.size();
    out += "2 0 obj\n<< /Type /ObjStm /N 2 /First " + std::to_string(pairs.size()) + " /Length " +
           std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream\nendobj\n";
    const std::size_t off5 = out.size();
    // W [1 4 2]: type, offset or stream number, generation or index.
    std::string entries;
    auto entry = [&](int type, std::size_t field2, int field3) {
        entries += static_cast<char>(type);
        for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>((field2 >> shift) & 0xff);
        entries += static_cast<char>((field3 >> 8) & 0xff);
        entries += static_cast<char>(field3 & 0xff);
    };
    entry(0, 0, 65535);
    entry(1, off1, 0);
    entry(1, off2, 0);
    entry(2, 2, 0);
    entry(2, 2, 1);
    entry(1, off5, 0);
    out += "5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length " + std::to_string(entries.size()) +
           " >>\nstream\n" + entries + "\nendstream\nendobj\nstartxref\n" + std::to_string(off5) + "\n%%EOF\n";
    return f;
}

std::string name_of(const PDFDocument& doc, std::uint32_t objid) {
    const tessera::document::SharedObject obj = doc.getobj_shared(objid);
    const auto& s = obj->as_dict().get("Name")->as_string();
    return std::string(s.begin(), s.end());
}

constexpr meter::Budget kParsed = meter::Budget::ParsedBytes;
constexpr std::uint64_t kKey = meter::once_key(meter::OnceKind::Stream, 2);

}  // namespace

TEST(ObjectStreams, DecodedBytesAreChargedToEachCallOnce) {
    const ObjStmFile f = objstm_file(4096);
    // No object cache: every fetch reads the object stream again.
    auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
    // The first call decodes the stream, the second finds it decoded: both
    // pay its decoded size, once for both objects.
    for (int call = 0; call < 2; ++call) {
        meter::CallMeter m(f.bytes.size());
        meter::Ledger page;
        {
            meter::Scope scope(&m, &page);
            EXPECT_EQ(name_of(*doc, 3), "three");
            EXPECT_EQ(name_of(*doc, 4), "four");
        }
        ASSERT_TRUE(page.paid.contains(kKey)) << call;
        EXPECT_EQ(page.paid.at(kKey).rule, meter::Rule::OncePerCall) << call;
        EXPECT_EQ(page.paid.at(kKey).units[static_cast<std::size_t>(kParsed)], f.decoded) << call;
        EXPECT_FALSE(page.refused) << call;
    }
}

TEST(ObjectStreams, ADecodeTheCallCannotPayForIsCutAndNotKept) {
    const ObjStmFile f = objstm_file(4096);
    for (const bool decoded_before : {false, true}) {
        auto doc = PDFDocument::new_with_cache(bytes_of(f.bytes), "", 0);
        if (decoded_before) {
            EXPECT_EQ(name_of(*doc, 3), "three");  // outside any call
        }
        meter::Totals spent{};
        spent[static_cast<std::size_t>(kParsed)] =
            meter::allowance(kParsed, f.bytes.size()) - (f.decoded - 1);  // one byte short
        meter::CallMeter m(f.bytes.size(), spent);
        meter::Ledger page;
        {
            meter::Scope scope(&m, &page);
            EXPECT_THROW(doc->getobj_shared(4), PdfError) << decoded_before;
        }
        EXPECT_TRUE(page.refused) << decoded_before;
        EXPECT_EQ(page.cut, meter::budget_name(kParsed)) << decoded_before;
        // Not paid whole: a page settled after this one pays again.
        EXPECT_TRUE(!page.paid.contains(kKey) || !page.paid.at(kKey).whole) << decoded_before;
        EXPECT_EQ(m.left(kParsed), 0u) << decoded_before;
        // Nothing of the cut decode was kept: outside a call the object reads
        // whole.
        EXPECT_EQ(name_of(*doc, 4), "four") << decoded_before;
    }
}
