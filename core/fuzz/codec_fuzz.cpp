// The stream decoders over arbitrary bytes: they never fail, and their output
// stays within what the input can produce. The first byte picks the decoder
// (and for LZW the early-change setting and an output limit).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool is_prefix(const std::vector<std::uint8_t>& part, const std::vector<std::uint8_t>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

void fuzz_lzw(std::uint8_t selector, std::span<const std::uint8_t> data) {
    using tessera::codec::lzwdecode_with_earlychange;
    static constexpr std::int32_t kEarly[] = {0, 1, 2, -1};
    const std::int32_t early = kEarly[selector & 3];
    const auto full = lzwdecode_with_earlychange(data, early);
    // Input of n bytes holds at most 8n/9 codes of at most 4096 bytes each.
    check(full.size() <= data.size() * 8 / 9 * 4096);
    if (early != 0) check(full == lzwdecode_with_earlychange(data, 1));

    const std::size_t max = std::size_t{selector} * 37;
    const auto limited = lzwdecode_with_earlychange(data, early, max);
    check(limited.size() <= max + 4096);
    check(is_prefix(limited, full));
    check(limited.size() == full.size() || limited.size() > max);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    std::span<const std::uint8_t> input(data + 1, size - 1);
    switch (selector % 4) {
        case 0: {
            auto out = tessera::codec::ascii85decode(input);
            // Every byte is at most one 'z', five digits, four bytes.
            check(out.size() <= input.size() * 4);
            break;
        }
        case 1: {
            auto out = tessera::codec::asciihexdecode(input);
            check(out.size() <= (input.size() + 1) / 2);
            break;
        }
        case 2: {
            auto out = tessera::codec::rldecode(input);
            check(out.size() <= input.size() * 128);
            break;
        }
        default: fuzz_lzw(static_cast<std::uint8_t>(selector >> 2), input); break;
    }
    return 0;
}
