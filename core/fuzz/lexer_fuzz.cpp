// The lexer over arbitrary bytes: it ends (at the end of the input or with a
// PdfError), and every token it returns moves it forward: offsets never go
// back, each token starts at or after the end of the one before, and the
// position after it lies past its start and within the input.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessera/error.hpp"
#include "tessera/parser/lexer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto lexer = tessera::parser::PSBaseParser::borrowed(std::span<const std::uint8_t>(data, size));
    std::size_t prev_offset = 0;
    std::size_t prev_tell = 0;
    try {
        while (auto token = lexer.next_token()) {
            const std::size_t offset = token->first;
            const std::size_t tell = lexer.tell();
            if (offset < prev_offset || offset < prev_tell) std::abort();
            if (tell <= prev_tell || tell <= offset || tell > size) std::abort();
            prev_offset = offset;
            prev_tell = tell;
        }
    } catch (const tessera::PdfError&) {
        // Malformed numbers and unterminated strings end the run.
    }
    return 0;
}
