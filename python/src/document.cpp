// The document family: the readers and name classes, documents, pages and
// streams, and the module constants, added in their fixed order.
#include "families.hpp"
#include "names.hpp"
#include "parsers.hpp"
#include <array>

#include "tessera/utils/text.hpp"
#include "toolkit/errors.hpp"

namespace tessera::py::document {

namespace {

void add_constants(tk::Module& m) {
    // The text of the bytes 0..255, so one character per byte.
    std::array<std::uint8_t, 256> all;
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    m.add("PDFDocEncoding", tk::make_str(tessera::utils::decode_text(all)));
    m.add("INF", tk::steal_checked(PyLong_FromLong(2147483647)));
    m.add("MATRIX_IDENTITY", tk::steal_checked(Py_BuildValue("(dddddd)", 1.0, 0.0, 0.0, 1.0, 0.0, 0.0)));
    m.add("KEYWORD_PROC_BEGIN", intern_pskeyword("{"));
    m.add("KEYWORD_PROC_END", intern_pskeyword("}"));
    m.add("KEYWORD_ARRAY_BEGIN", intern_pskeyword("["));
    m.add("KEYWORD_ARRAY_END", intern_pskeyword("]"));
    m.add("KEYWORD_DICT_BEGIN", intern_pskeyword("<<"));
    m.add("KEYWORD_DICT_END", intern_pskeyword(">>"));
}

}  // namespace

void register_family(tk::Module& m) {
    parsers::add_classes(m);
    parsers::add_name_functions(m);
    parsers::add_decode_text(m);
    parsers::add_isnumber(m);
    add_constants(m);
}

}  // namespace tessera::py::document
