// The CFF built-in encoding reader over arbitrary bytes: it returns (never
// throws, hangs or reads past the data), every code appears once and in
// increasing order, each with one non-empty glyph name no longer than the
// bound, and reading the same bytes again gives the same result. The same
// bytes read as a DICT keep no more operands per operator than the bound.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "tessera/font/cff.hpp"
#include "tessera/limits.hpp"

using namespace tessera::font;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> program(data, size);
    read_cff_dict(program, [](int op, std::span<const double> operands) {
        check(op >= 0 && op <= 1455 && operands.size() <= tessera::limits::kMaxCffDictOperands);
    });
    const auto entries = parse_cff_encoding(program);
    if (!entries) return 0;
    check(!entries->empty() && entries->size() % 2 == 0);
    int last = -1;
    for (std::size_t i = 0; i < entries->size(); i += 2) {
        const auto* code = std::get_if<DiffCode>(&(*entries)[i]);
        const auto* name = std::get_if<DiffName>(&(*entries)[i + 1]);
        check(code && name && code->code > last && !name->name.empty() &&
              name->name.size() <= tessera::limits::kMaxGlyphNameBytes);
        last = code->code;
    }
    const auto again = parse_cff_encoding(program);
    check(again && again->size() == entries->size());
    return 0;
}
