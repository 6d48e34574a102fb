// ASCII85Decode and ASCIIHexDecode. Lenient: they never fail; garbage bytes
// are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessera::codec {

std::vector<std::uint8_t> ascii85decode(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> asciihexdecode(std::span<const std::uint8_t> data);

}  // namespace tessera::codec
