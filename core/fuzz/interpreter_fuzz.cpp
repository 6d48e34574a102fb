// A page with fuzzed content and resources runs through the interpreter.
// The input is "resources entries" NUL "page content" NUL "form content";
// the page's resources also name two forms (one painting itself), fonts and
// a property list, so that fuzzed content reaches every operator family. The
// device checks that figures and pages nest properly.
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t a = in.find('\0');
    const std::string_view res = in.substr(0, a);
    const std::string_view rest = a == std::string_view::npos ? std::string_view{} : in.substr(a + 1);
    const std::size_t b = rest.find('\0');
    const std::string_view content = rest.substr(0, b);
    const std::string_view form = b == std::string_view::npos ? std::string_view{} : rest.substr(b + 1);

    const std::string file = tessera_test::pdf_of({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 6 0 R /F2 7 0 R >> "
        "/XObject << /X1 5 0 R /X2 5 0 R /X3 9 0 R >> /Properties << /P 8 0 R >> " +
            std::string(res) + " >> >>",
        tessera_test::plain_stream(content),
        "<< /Type /XObject /Subtype /Form /BBox [0 0 10 10] /Length " + std::to_string(form.size()) +
            " >>\nstream\n" + std::string(form) + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        "<< /Type /Font /Subtype /Type0 /Encoding /Identity-H /DescendantFonts [<< /Subtype /CIDFontType2 "
        "/W [1 [500]] >>] >>",
        "<< /MCID 1 /Self 8 0 R /A [8 0 R 8 0 R] >>",
        "<< /Type /XObject /Subtype /Image /Width 1 /Height 1 /Length 1 >>\nstream\nx\nendstream",
    });
    std::shared_ptr<const tessera::document::PDFDocument> doc;
    try {
        doc = tessera::document::PDFDocument::new_with_cache(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "", 64);
        const std::size_t pages = doc->page_index().len();
        for (std::size_t i = 0; i < pages; ++i) {
            tessera::document::PDFPage page = tessera::document::PDFPage::get_page_by_index(*doc, i);
            CheckingDevice dev;
            PDFResourceManager rm;
            PDFPageInterpreter<CheckingDevice> interp(rm, dev);
            interp.process_page(page, doc.get());
        }
    } catch (const tessera::PdfError&) {
        // A file the fuzzed resources break opens with an error: not ours.
    }
    return 0;
}
