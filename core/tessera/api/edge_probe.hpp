// Whether a page paints any line or curve: pages without one cannot hold a
// ruled table, and the document-wide table functions skip them (see
// layout::table::should_skip_tables) before recording anything.
#pragma once

#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/interp/shared_content.hpp"

namespace tessera::api::edge_probe {

// Interprets the page into a device that only notes the first line or curve
// segment of a painted path, up to that segment: the rest of the page cannot
// change the answer. A page whose content cannot be read answers no.
// `shared`, when given, holds the decodes shared with the call's other pages.
bool page_has_edges(const document::PDFPage& page, const document::PDFDocument& doc, bool caching,
                    interp::SharedContent* shared = nullptr);

}  // namespace tessera::api::edge_probe
