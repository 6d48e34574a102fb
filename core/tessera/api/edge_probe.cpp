/*
 * Answers whether a page paints a line or curve by running the page interpreter into an edge-probe
 * device and reading the flag it sets.
 */
#include "tessera/api/edge_probe.hpp"

#include "tessera/converter/layout_device.hpp"
#include "tessera/interp/interpreter.hpp"
#include "tessera/interp/resources.hpp"

namespace tessera::api::edge_probe {

bool page_has_edges(const document::PDFPage& page, const document::PDFDocument& doc, bool caching,
                    interp::SharedContent* shared) {
    interp::PDFResourceManager rsrcmgr = interp::PDFResourceManager::with_caching(caching);
    converter::PDFEdgeProbe probe;
    interp::PDFPageInterpreter<converter::PDFEdgeProbe> interpreter(rsrcmgr, probe);
    interpreter.set_shared_content(shared);
    interpreter.process_page(page, &doc);
    // The flag is read after process_page returns, once the probe has seen every segment it will
    // note.
    return probe.has_edges;
}

}  // namespace tessera::api::edge_probe
