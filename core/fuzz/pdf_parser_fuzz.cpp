// PDFParser over arbitrary bytes: parse_object until it throws (a failing
// position throws the same error again, so the first error ends the run).
// Every object it returns compares equal to its copy: the lexer produces no
// NaN, so a mismatch means a broken copy or comparison.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessera/error.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/parser/pdf_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parser = tessera::parser::PDFParser::borrowed(std::span<const std::uint8_t>(data, size));
    try {
        for (;;) {
            tessera::model::PDFObject object = parser.parse_object();
            if (!(object.clone() == object)) std::abort();
            if (parser.tell() > size) std::abort();
        }
    } catch (const tessera::PdfError&) {
        // Every run ends here: at the latest with UnexpectedEof.
    }
    return 0;
}
