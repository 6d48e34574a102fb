// Box repair over arbitrary bytes: never changes the length, never touches the
// input, and a repaired file needs no further repair.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tessera/document/repair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> input(data, size);
    auto once = tessera::document::repair_bytes(input);
    if (once.size() != size) std::abort();
    auto twice = tessera::document::repair_bytes(once);
    if (twice != once) std::abort();
    return 0;
}
