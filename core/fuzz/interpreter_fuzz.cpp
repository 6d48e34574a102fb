// Pages with fuzzed content and resources run through the interpreter.
// The input is "resources entries" NUL "page content" NUL "form content" NUL
// "font dictionary entries" NUL "ToUnicode data", each part optional. The
// page's resources also name two forms (one painting itself), fonts (one
// whose dictionary, ToUnicode and widths are fuzzed) and a property list, so
// that fuzzed content reaches every operator family and selects fuzzed fonts.
// Three pages share the fuzzed streams (Contents arrays repeating them, the
// ToUnicode data run as content too) under one call budget; the second also
// runs through the layout device. The checking device tests that figures and
// pages nest properly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"
#include "tessera/font/font.hpp"
#include "tessera/converter/layout_device.hpp"
#include "tessera/interp/interpreter.hpp"
#include "../tests/pdf_file.hpp"

using namespace tessera::interp;

namespace {

struct CheckingDevice : PDFDevice {
    long figures = 0;
    bool in_page = false;
    void begin_page(std::uint32_t, const Rect&, const Matrix&) {
        if (in_page) std::abort();
        in_page = true;
    }
    void end_page(std::uint32_t) {
        if (!in_page || figures != 0) std::abort();
        in_page = false;
    }
    void begin_figure(std::string_view, const Rect&, const Matrix&) { ++figures; }
    void end_figure(std::string_view) {
        if (--figures < 0) std::abort();
    }
    void render_string(PDFTextState& ts, std::span<const PDFTextSeqItem> seq, const PDFColorSpace&,
                       const PDFGraphicState&) {
        // Decode as a layout device would.
        if (!ts.font) return;
        std::vector<std::uint32_t> cids;
        for (const PDFTextSeqItem& item : seq)
            if (item.kind == PDFTextSeqItem::Kind::Bytes) ts.font->decode_into(item.bytes, cids);
    }
};

}  // namespace

namespace {

// The next NUL-separated part of `in` (all of it without a NUL), advancing `in`.
std::string_view take_part(std::string_view& in) {
    const std::size_t end = in.find('\0');
    const std::string_view part = in.substr(0, end);
    in = end == std::string_view::npos ? std::string_view{} : in.substr(end + 1);
    return part;
}

std::string raw_stream(std::string_view dict, std::string_view data) {
    return "<< " + std::string(dict) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" +
           std::string(data) + "\nendstream";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string_view res = take_part(in);
    const std::string_view content = take_part(in);
    const std::string_view form = take_part(in);
    const std::string_view font = take_part(in);
    const std::string_view tounicode = take_part(in);

    const std::string resources = "<< /Font << /F1 6 0 R /F2 7 0 R /F3 10 0 R >> "
                                  "/XObject << /X1 5 0 R /X2 5 0 R /X3 9 0 R >> /Properties << /P 8 0 R >> " +
                                  std::string(res) + " >>";
    const std::string file = tessera_test::pdf_of({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 12 0 R 13 0 R] /Count 3 >>",
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents 4 0 R /Resources " + resources + " >>",
        tessera_test::plain_stream(content),
        raw_stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", form),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 "
        "/W [1 [500]] >>] >>",
        "<< /MCID 1 /Self 8 0 R /A [8 0 R 8 0 R] >>",
        "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /Length 1 >>\nstream\nx\nendstream",
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /ToUnicode 11 0 R /DescendantFonts [<< /Subtype "
        "/CIDFontType2 /W [0 [250] 1 999 600] >>] " + std::string(font) + " >>",
        raw_stream("", tounicode),
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents [4 0 R 11 0 R 4 0 R] /Resources " + resources + " >>",
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents [4 0 R 4 0 R 5 0 R] /Resources << /Font << /F1 << "
        "/Type /Font /Subtype /Type1 /BaseFont /Courier " + std::string(font) + " >> >> " + std::string(res) +
            " >> >>",
    });
    std::shared_ptr<const tessera::document::PDFDocument> doc;
    try {
        doc = tessera::document::PDFDocument::new_with_cache(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "", 64);
        CallBudget budget(file.size());
        const std::size_t pages = doc->page_index().len();
        for (std::size_t i = 0; i < pages; ++i) {
            tessera::document::PDFPage page = tessera::document::PDFPage::get_page_by_index(*doc, i);
            CheckingDevice dev;
            PDFResourceManager rm;
            PDFPageInterpreter<CheckingDevice> interp(rm, dev);
            interp.set_call_budget(&budget);
            interp.process_page(page, doc.get());
            if (i != 1) continue;
            tessera::arena::PageArena arena;
            tessera::converter::PDFPageAggregator aggregator(std::nullopt, 1, arena);
            PDFPageInterpreter<tessera::converter::PDFPageAggregator> layout(rm, aggregator);
            layout.set_call_budget(&budget);
            layout.process_page(page, doc.get());
        }
    } catch (const tessera::PdfError&) {
        // A file the fuzzed resources break opens with an error: not ours.
    }
    return 0;
}
