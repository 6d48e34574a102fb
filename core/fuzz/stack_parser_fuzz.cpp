// PSStackParser over arbitrary bytes: next_object until the end of the input
// or a PdfError. Values come out in reading order, each offset before the
// lexer's position, and every value equals its copy.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "tessera/error.hpp"
#include "tessera/parser/stack_parser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parser = tessera::parser::PSStackParser::from_bytes(std::span<const std::uint8_t>(data, size));
    std::optional<std::size_t> prev_offset;
    try {
        while (auto object = parser.next_object()) {
            const std::size_t offset = object->first;
            if (prev_offset && offset <= *prev_offset) std::abort();
            if (offset >= parser.base().tell() || parser.base().tell() > size) std::abort();
            tessera::parser::PSToken copy = object->second;
            if (!(copy == object->second)) std::abort();
            prev_offset = offset;
        }
    } catch (const tessera::PdfError&) {
        // A lexer error or nesting too deep ends the run.
    }
    return 0;
}
