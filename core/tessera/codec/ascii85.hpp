// ASCII85Decode and ASCIIHexDecode. Lenient: they never fail; garbage bytes
// are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/codec/output.hpp"

namespace tessera::codec {

// Decoding stops once the output passes `max_output` bytes (by a few bytes
// at most), so a caller with a size limit stops a run of "z" early.
std::vector<std::uint8_t> ascii85decode(std::span<const std::uint8_t> data, std::size_t max_output = SIZE_MAX);
// The same, appended to `out` (for outputs that may be large), stopping
// once it is refused.
void ascii85decode(std::span<const std::uint8_t> data, std::size_t max_output, Output& out);
std::vector<std::uint8_t> asciihexdecode(std::span<const std::uint8_t> data);

}  // namespace tessera::codec
