#include "tessera/codec/runlength.hpp"

#include <algorithm>

namespace tessera::codec {

namespace {

// Where runs go: a vector, or an Output (a repeat run is written from a
// buffer of the longest one).
struct RunsToVector {
    std::vector<std::uint8_t>& v;
    bool done(std::size_t max_output) const { return v.size() > max_output; }
    void literal(const std::uint8_t* bytes, std::size_t n) { v.insert(v.end(), bytes, bytes + n); }
    void repeat(std::uint8_t byte, std::size_t n) { v.insert(v.end(), n, byte); }
};

struct RunsToOutput {
    Output& p;
    bool done(std::size_t max_output) const { return p.size() > max_output || p.refused(); }
    void literal(const std::uint8_t* bytes, std::size_t n) { p.append(bytes, n); }
    void repeat(std::uint8_t byte, std::size_t n) {
        std::uint8_t run[128];
        std::fill_n(run, n, byte);
        p.append(run, n);
    }
};

template <class Out>
void runlength_decode(std::span<const std::uint8_t> data, std::size_t max_output, Out& out) {
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n && !out.done(max_output)) {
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
            out.literal(data.data() + i + 1, run);
            i += 1 + run;
        } else {
            if (i + 1 >= n) break;
            out.repeat(data[i + 1], 257 - std::size_t{len});
            i += 2;
        }
    }
}

}  // namespace

std::vector<std::uint8_t> rldecode(std::span<const std::uint8_t> data, std::size_t max_output) {
    std::vector<std::uint8_t> out;
    out.reserve(std::min(data.size(), max_output));
    RunsToVector to{out};
    runlength_decode(data, max_output, to);
    return out;
}

void rldecode(std::span<const std::uint8_t> data, std::size_t max_output, Output& out) {
    RunsToOutput to{out};
    runlength_decode(data, max_output, to);
}

}  // namespace tessera::codec
