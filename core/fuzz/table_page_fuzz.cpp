// A page with fuzzed content goes through the document-wide table functions:
// the edge probe, the table collector, the object collector and the finder.
// The first byte picks the settings (strategies, layout-mode cell text, a
// cropped page box), the rest is the page's content stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/pdf_file.hpp"
#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/document/document.hpp"
#include "tessera/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t mode = data[0];
    const std::string_view content(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string file = tessera_test::pdf_of({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
        "/XObject << /X1 6 0 R >> >> >>",
        tessera_test::plain_stream(content),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        tessera_test::plain_stream("0 0 m 50 0 l 50 50 l S BT ET", "/Type /XObject /Subtype /Form /BBox [0 0 100 100]"),
    });
    tessera::layout::table::TableSettings settings;
    if (mode & 1) settings.vertical_strategy = "text";
    if (mode & 2) settings.horizontal_strategy = "text";
    if (mode & 4) settings.text_settings.layout = true;
    if (mode & 8) settings.probe_policy = tessera::layout::table::TableProbePolicy::Never;
    tessera::layout::table::PageGeometry geom{{0, 0, 612, 792}, {0, 0, 612, 792}, 0.0, false};
    if (mode & 16) geom.page_bbox = {100, 100, 400, 500};
    if (mode & 32) geom.force_crop = true;
    try {
        auto doc = tessera::document::PDFDocument::new_with_cache(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()), "", 64);
        const auto pages = tessera::api::extract_tables_with_document_geometries(doc, {}, settings, {geom}, 1);
        const auto one = tessera::api::extract_tables_for_page_indexed(*doc, 0, geom, {}, settings);
        // The probe may skip the page; when it does not, both agree.
        if (pages.size() != 1 || (!pages[0].empty() && pages[0] != one)) __builtin_trap();
    } catch (const tessera::PdfError&) {}
    return 0;
}
