// RunLengthDecode. Never fails: truncated runs are dropped.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessera::codec {

std::vector<std::uint8_t> rldecode(std::span<const std::uint8_t> data);

}  // namespace tessera::codec
