// The byte-level readers for Python: PSBaseParser, PSStackParser and
// PDFParser over bytes, a path or a file object, and the functions LIT, KWD
// and isnumber.
#pragma once

#include "toolkit/callable.hpp"

namespace tessera::py::parsers {

// Adds the classes PSLiteral, PSKeyword, PSBaseParser, PSStackParser, PDFParser.
void add_classes(tk::Module& m);
// Adds the functions LIT and KWD.
void add_name_functions(tk::Module& m);
// Adds decode_text.
void add_decode_text(tk::Module& m);
// Adds isnumber.
void add_isnumber(tk::Module& m);

}  // namespace tessera::py::parsers
