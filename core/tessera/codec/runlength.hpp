// RunLengthDecode. Never fails: truncated runs are dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/codec/output.hpp"

namespace tessera::codec {

// Decoding stops once the output passes `max_output` bytes (by at most one
// run of 128), so a caller with a size limit never expands a hostile stream
// of repeat runs first.
std::vector<std::uint8_t> rldecode(std::span<const std::uint8_t> data, std::size_t max_output = SIZE_MAX);
// The same, appended to `out` (for outputs that may be large), stopping
// once it is refused.
void rldecode(std::span<const std::uint8_t> data, std::size_t max_output, Output& out);

}  // namespace tessera::codec
