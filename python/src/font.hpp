// Pieces of the font family that live in their own files, added by
// register_font in the module's fixed order.
#pragma once

#include "tessera/font/cmap.hpp"
#include "toolkit/callable.hpp"

namespace tessera::py {

// CMap, IdentityCMap, IdentityCMapByte, UnicodeMap, CMapDB.
void add_cmap_classes(tk::Module& m);
// A font's code map as a new Python CMap, IdentityCMap or IdentityCMapByte.
py::object dyn_cmap_to_py(const font::DynCMap& cmap);
// PDFFont, PDFCIDFont.
void add_font_classes(tk::Module& m);
// get_widths.
void add_font_functions(tk::Module& m);

}  // namespace tessera::py
