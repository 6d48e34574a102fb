#include "tessera/codec/runlength.hpp"

#include <algorithm>

namespace tessera::codec {

std::vector<std::uint8_t> rldecode(std::span<const std::uint8_t> data, std::size_t max_output) {
    std::vector<std::uint8_t> out;
    out.reserve(std::min(data.size(), max_output));
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n && out.size() <= max_output) {
        const std::uint8_t len = data[i];
        if (len == 128) break;
        if (len < 128) {
            const std::size_t run = std::size_t{len} + 1;
            if (n - i - 1 < run) {
                // A literal run cut short by the end is dropped whole; its
                // first byte is read as the next length.
                ++i;
                continue;
            }
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(i + 1),
                       data.begin() + static_cast<std::ptrdiff_t>(i + 1 + run));
            i += 1 + run;
        } else {
            if (i + 1 >= n) break;
            out.insert(out.end(), 257 - std::size_t{len}, data[i + 1]);
            i += 2;
        }
    }
    return out;
}

}  // namespace tessera::codec
