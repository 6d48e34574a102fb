// Whether a page paints any line or curve: pages without one cannot hold a
// ruled table, and the document-wide table functions skip them (see
// layout::table::should_skip_tables) before recording anything.
#pragma once

#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"

namespace tessera::api::edge_probe {

// Interprets the page into a device that only notes the first line or curve
// segment of a painted path. A page whose content cannot be read answers no.
bool page_has_edges(const document::PDFPage& page, const document::PDFDocument& doc, bool caching);

}  // namespace tessera::api::edge_probe
