// In-place repair of inverted page boxes in a file's bytes. A textual pass:
// nothing is parsed, and no byte moves, so every offset in the file (xref
// tables, stream lengths, startxref) stays valid.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessera::document {

// A copy of `input` in which every /MediaBox and then every /CropBox array
// written directly after its key has its corners in order (x0 <= x1,
// y0 <= y1). Same length as the input; never fails.
std::vector<std::uint8_t> repair_bytes(std::span<const std::uint8_t> input);

// Repairs, in place, every four-number box written directly after `key`.
void fix_box(std::span<std::uint8_t> data, std::string_view key);

}  // namespace tessera::document
