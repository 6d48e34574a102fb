// The CCITT group 4 decoder over arbitrary bytes, and its single steps over
// arbitrary state.
//
// Header: byte 0 picks the mode (bit 0: steps, else decoding) and BlackIs1
// (bit 1); bytes 1-2 the width (up to 4096); byte 3 where the data is split
// into two feeds. Decoding checks that lines come out whole, in order, the
// same whichever way the data is split, that the parser and the decoder agree
// and that BlackIs1 inverts exactly the line's bits. Steps run a little
// program of state changes and coding steps and check that no step changes
// the length of the line it writes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "tessera/codec/ccitt.hpp"
#include "tessera/limits.hpp"

namespace {

using namespace tessera::codec::ccitt;

void check(bool ok) {
    if (!ok) std::abort();
}

std::vector<std::uint8_t> pack(const std::vector<std::int8_t>& line) {
    std::vector<std::uint8_t> out((line.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i]) out[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
    return out;
}

void fuzz_decoding(std::size_t width, bool reversed, std::size_t split, std::span<const std::uint8_t> data) {
    CCITTFaxDecoder whole(width);
    whole.feedbytes(data);
    CCITTFaxDecoder halves(width);
    halves.feedbytes(data.first(split));
    halves.feedbytes(data.subspan(split));
    const std::vector<std::uint8_t> out = whole.close();
    check(out == halves.close());

    const std::size_t line_bytes = (width + 7) / 8;
    if (line_bytes > 0) check(out.size() % line_bytes == 0);

    CCITTG4Parser parser(width);
    parser.feedbytes(data);
    check(parser.curline().size() == width);
    check(parser.curpos() >= -1 && parser.curpos() <= static_cast<std::ptrdiff_t>(width));
    check(parser.color() == kWhite || parser.color() == kBlack);
    const auto lines = parser.take_completed_lines();
    check(lines.size() <= data.size() * 8);  // every line takes a code of a bit or more
    // The parser keeps lines up to its cap and then stops reading (the
    // refused line still counts); the decoder goes on.
    const std::size_t cost = width + sizeof(CompletedLine);
    const bool capped = (lines.size() + 1) * cost > tessera::limits::kMaxCcittHeldLineBytes;
    check(parser.y() == lines.size() || (capped && parser.y() == lines.size() + 1));
    std::vector<std::uint8_t> packed;
    for (std::size_t y = 0; y < lines.size(); ++y) {
        check(lines[y].y == y);
        check(lines[y].bits.size() == width);
        for (std::int8_t v : lines[y].bits) check(v == kWhite || v == kBlack);
        const auto p = pack(lines[y].bits);
        packed.insert(packed.end(), p.begin(), p.end());
    }
    if (capped) check(packed.size() <= out.size() && std::equal(packed.begin(), packed.end(), out.begin()));
    else check(packed == out);

    if (reversed) {
        CCITTFaxDecoder black_is_1(width, false, true);
        black_is_1.feedbytes(data);
        const std::vector<std::uint8_t> inv = black_is_1.close();
        check(inv.size() == out.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Only the bits of pixels are inverted; the spare bits stay 0.
            const std::size_t in_line = i % line_bytes;
            std::uint8_t mask = 0xFF;
            if (in_line == line_bytes - 1 && width % 8) mask = static_cast<std::uint8_t>(0xFF00u >> (width % 8));
            check(inv[i] == static_cast<std::uint8_t>(~out[i] & mask));
        }
    }
}

// Each step: an opcode byte and up to four argument bytes.
void fuzz_steps(std::size_t width, std::span<const std::uint8_t> data) {
    CCITTG4Parser p(width);
    std::size_t i = 0;
    auto next = [&]() -> std::uint8_t { return i < data.size() ? data[i++] : 0; };
    auto next32 = [&]() -> std::int32_t {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | next();
        return static_cast<std::int32_t>(v);
    };
    while (i < data.size()) {
        const std::uint8_t op = next();
        const std::size_t before = p.curline().size();
        switch (op % 10) {
            case 0: {  // a line of any length and entries
                std::vector<std::int8_t> line(next() % 64);
                for (auto& v : line) v = static_cast<std::int8_t>(next());
                p.set_curline(std::move(line));
                continue;
            }
            case 1: {
                const std::int32_t v = next32();
                const std::ptrdiff_t extremes[] = {std::numeric_limits<std::ptrdiff_t>::min(),
                                                   std::numeric_limits<std::ptrdiff_t>::max(), v};
                p.set_curpos(extremes[static_cast<std::uint32_t>(v) % 3]);
                continue;
            }
            case 2: p.set_color(static_cast<std::int8_t>(next())); continue;
            case 3: p.do_vertical(next32()); break;
            case 4: p.do_pass(); break;
            case 5: {
                const std::int32_t a = next32(), b = next32();
                p.do_horizontal(a < 0 ? SIZE_MAX : static_cast<std::size_t>(a), static_cast<std::size_t>(b & 0xFFFF));
                break;
            }
            case 6: p.reset_line(); continue;
            case 7: {
                const std::string bits = p.get_bits();
                check(p.curpos() > 0 || bits.empty());
                continue;
            }
            case 8: {
                const std::uint8_t n = next() % 8;
                std::vector<std::uint8_t> bytes;
                for (std::uint8_t k = 0; k < n; ++k) bytes.push_back(next());
                p.feedbytes(bytes);
                if (p.completed_lines().size() > 64) p.take_completed_lines();
                continue;
            }
            default: p.reset(); continue;
        }
        check(p.curline().size() == before);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const std::size_t width = (std::size_t{data[1]} | std::size_t{data[2]} << 8) % 4097;
    std::span<const std::uint8_t> rest(data + 4, size - 4);
    if (data[0] & 1) {
        fuzz_steps(width, rest);
    } else {
        const std::size_t split = rest.empty() ? 0 : data[3] % (rest.size() + 1);
        fuzz_decoding(width, (data[0] & 2) != 0, split, rest);
    }
    return 0;
}
