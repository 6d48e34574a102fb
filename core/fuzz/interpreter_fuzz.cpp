// Pages with fuzzed content and resources run through the interpreter.
// The input is "resources entries" NUL "page content" NUL "form content" NUL
// "font dictionary entries" NUL "stream data" (the rest of the input, NULs
// included, so that it may be a binary font program), each part optional. The
// page's resources also name forms (one painting itself, one holding its own
// fonts in place), fonts and a property list, so that fuzzed content reaches
// every operator family and selects fuzzed fonts: one whose dictionary,
// ToUnicode and widths are fuzzed, and several whose ToUnicode, embedded
// CMap (Encoding stream), FontFile, FontFile2 and FontFile3 are all the one
// fuzzed stream, so that font objects share what is read from it. Three
// pages share the fuzzed streams (Contents arrays repeating them, the
// stream data run as content too) under one call budget; the second also
// runs through the layout device. The checking device tests that figures and
// pages nest properly.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/pdf_file.hpp"
#include "tessera/converter/layout_device.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"
#include "tessera/font/font.hpp"
#include "tessera/interp/interpreter.hpp"
#include "tessera/meter/charge.hpp"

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
        std::vector<tessera::font::PDFCIDFont::Glyph> glyphs;
        for (const PDFTextSeqItem& item : seq) {
            if (item.kind != PDFTextSeqItem::Kind::Bytes) continue;
            ts.font->decode_into(item.bytes, glyphs);
            for (const auto& glyph : glyphs) (void)ts.font->glyph_text(glyph);
        }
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
    return "<< " + std::string(dict) + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + std::string(data) +
           "\nendstream";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string_view res = take_part(in);
    const std::string_view content = take_part(in);
    const std::string_view form = take_part(in);
    const std::string_view font = take_part(in);
    const std::string_view tounicode = in;

    const std::string resources =
        "<< /Font << /F1 6 0 R /F2 7 0 R /F3 10 0 R /F4 18 0 R /F5 19 0 R /F6 20 0 R "
        "/F7 21 0 R >> /XObject << /X1 5 0 R /X2 5 0 R /X3 9 0 R /X4 16 0 R >> "
        "/Properties << /P 8 0 R >> " +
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
        "/CIDFontType2 /W [0 [250] 1 999 600] >>] " +
            std::string(font) + " >>",
        raw_stream("", tounicode),
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents [4 0 R 11 0 R 4 0 R] /Resources " + resources + " >>",
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents [4 0 R 4 0 R 5 0 R] /Resources << /Font << /F1 << "
        "/Type /Font /Subtype /Type1 /BaseFont /Courier " +
            std::string(font) + " >> >> " + std::string(res) + " >> >>",
        // 14, 15: descriptors whose programs are the fuzzed stream.
        "<< /Type /FontDescriptor /FontName /A /Flags 4 /FontFile 11 0 R /FontFile2 11 0 R >>",
        "<< /Type /FontDescriptor /FontName /B /Flags 4 /FontFile3 17 0 R >>",
        // 16: a form with its fonts in place, one fuzzed.
        raw_stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /Font << /F1 << /Type /Font "
                   "/Subtype /Type1 /BaseFont /Times-Roman /ToUnicode 11 0 R " +
                       std::string(font) + " >> /F2 10 0 R /F4 18 0 R >> >>",
                   form),
        raw_stream("/Subtype /Type1C", tounicode),
        // 18-21: fonts sharing the fuzzed stream as ToUnicode, program and embedded CMap.
        "<< /Type /Font /Subtype /Type1 /BaseFont /A /ToUnicode 11 0 R /FontDescriptor 14 0 R >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /B /FontDescriptor 15 0 R >>",
        "<< /Type /Font /Subtype /Type0 /BaseFont /C /Encoding 11 0 R /DescendantFonts [<< /Subtype /CIDFontType2 "
        "/CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) >> /FontDescriptor 14 0 R >>] >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /D /Encoding 11 0 R /ToUnicode 11 0 R >>",
    });
    std::shared_ptr<const tessera::document::PDFDocument> doc;
    try {
        doc = tessera::document::PDFDocument::new_with_cache(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "", 64);
        tessera::meter::CallMeter call;
        tessera::meter::Ledger ledger;
        const tessera::meter::Scope scope(&call, &ledger);
        const std::size_t pages = doc->page_index().len();
        for (std::size_t i = 0; i < pages; ++i) {
            tessera::document::PDFPage page = tessera::document::PDFPage::get_page_by_index(*doc, i);
            CheckingDevice dev;
            PDFResourceManager rm;
            PDFPageInterpreter<CheckingDevice> interp(rm, dev);
            interp.process_page(page, doc.get());
            if (i != 1) continue;
            tessera::arena::PageArena arena;
            tessera::converter::PDFPageAggregator aggregator(std::nullopt, 1, arena);
            PDFPageInterpreter<tessera::converter::PDFPageAggregator> layout(rm, aggregator);
            layout.process_page(page, doc.get());
        }
    } catch (const tessera::PdfError&) {
        // A file the fuzzed resources break opens with an error: not ours.
    }
    return 0;
}
