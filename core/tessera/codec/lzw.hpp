// LZWDecode (codes most significant bit first, 8-bit literals, 9 to 12 bit
// codes). Never fails: decoding stops at the end-of-data code, at the first
// invalid code or at the end of the input, and what was decoded is returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/codec/output.hpp"

namespace tessera::codec {

// `early_change` 0 postpones each code-width switch by one code; any other
// value switches early (the PDF default). Output stops as soon as it passes
// `max_output` bytes (a few bytes past it at most), so a caller with a size
// limit never pays for expanding a hostile stream first.
std::vector<std::uint8_t> lzwdecode_with_earlychange(std::span<const std::uint8_t> data, std::int32_t early_change,
                                                     std::size_t max_output = SIZE_MAX);
// The same, appended to `out` (for outputs that may be large), stopping
// once it is refused.
void lzwdecode_with_earlychange(std::span<const std::uint8_t> data, std::int32_t early_change, std::size_t max_output,
                                Output& out);

inline std::vector<std::uint8_t> lzwdecode(std::span<const std::uint8_t> data, std::size_t max_output = SIZE_MAX) {
    return lzwdecode_with_earlychange(data, 1, max_output);
}

}  // namespace tessera::codec
