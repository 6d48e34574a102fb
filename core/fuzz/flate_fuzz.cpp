// Flate decoding and PNG predictors over arbitrary bytes: output stays within
// the cap, a smaller cap gives a prefix of a larger one, and the streaming
// decoder agrees with the byte-at-a-time recovery decoder (both keep exactly
// what inflates before any damage). The first byte also picks a predictor
// layout, which must give whole rows and nothing more.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tessera/document/stream_decode.hpp"

namespace {

constexpr std::size_t kCap = std::size_t{1} << 20;

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_prefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

void fuzz_flate(std::uint8_t selector, std::span<const std::uint8_t> data) {
    using tessera::document::decompress_corrupted;
    using tessera::document::flate_decode;
    const auto full = flate_decode(data, kCap);
    check(full.size() <= kCap);
    const auto recovered = decompress_corrupted(data, kCap);
    check(recovered.size() <= kCap);
    check(recovered == full);

    const std::size_t small = std::size_t{selector} * 61;
    const auto limited = flate_decode(data, small);
    check(limited.size() <= small && limited.capacity() <= small);
    check(is_prefix(limited, full));
    check(limited.size() == std::min(small, full.size()));
    const auto limited_recovered = decompress_corrupted(data, small);
    check(limited_recovered.capacity() <= small);
    check(limited_recovered == limited);
}

void fuzz_png(std::uint8_t selector, std::span<const std::uint8_t> data) {
    using tessera::document::apply_png_predictor;
    using tessera::document::paeth_predictor;
    if (data.size() < 2) return;
    static constexpr std::size_t kBits[] = {1, 2, 4, 8, 16, 0, 3, 12};
    const std::size_t colors = selector & 7;                  // 0..7
    const std::size_t bpc = kBits[(selector >> 3) & 7];
    const std::size_t columns = data[0] | (std::size_t{data[1]} & 3) << 8;  // 0..1023
    const auto rows_in = data.subspan(2);
    const auto out = apply_png_predictor(rows_in, columns, colors, bpc);
    const std::size_t row_len = (columns * colors * bpc + 7) / 8;
    const std::size_t expected = row_len == 0 ? 0 : rows_in.size() / (row_len + 1) * row_len;
    check(out.size() == expected);

    const std::uint8_t a = data[0], b = data[1], c = selector;
    const std::uint8_t p = paeth_predictor(a, b, c);
    check(p == a || p == b || p == c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    fuzz_flate(selector, rest);
    fuzz_png(selector, rest);
    return 0;
}
