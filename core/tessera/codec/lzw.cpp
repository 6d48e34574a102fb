#include "tessera/codec/lzw.hpp"

#include <algorithm>
#include <array>

namespace tessera::codec {

namespace {

constexpr std::uint32_t kClear = 256;
constexpr std::uint32_t kEndOfData = 257;
constexpr std::uint32_t kFirstFree = 258;
constexpr std::uint32_t kTableSize = 4096;  // 12-bit codes
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;

// Reads codes most significant bit first.
class CodeReader {
public:
    explicit CodeReader(std::span<const std::uint8_t> data) : data_(data) {}

    // The next `width`-bit code, or false when fewer bits remain.
    bool next(int width, std::uint32_t& code) {
        while (bits_ < width) {
            if (pos_ >= data_.size()) return false;
            buffer_ = (buffer_ << 8) | data_[pos_++];
            bits_ += 8;
        }
        bits_ -= width;
        code = static_cast<std::uint32_t>(buffer_ >> bits_) & ((1u << width) - 1);
        return true;
    }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    std::uint64_t buffer_ = 0;  // never holds more than 19 meaningful bits
    int bits_ = 0;
};

// Each entry is its prefix entry plus one byte, so the table stays small and a
// string is written back to front by walking the prefixes.
struct Table {
    std::array<std::uint16_t, kTableSize> prefix{};
    std::array<std::uint16_t, kTableSize> length{};
    std::array<std::uint8_t, kTableSize> last{};
    std::array<std::uint8_t, kTableSize> first{};

    Table() {
        for (std::uint32_t c = 0; c < 256; ++c) {
            length[c] = 1;
            last[c] = static_cast<std::uint8_t>(c);
            first[c] = static_cast<std::uint8_t>(c);
        }
    }

    void add(std::uint32_t code, std::uint32_t pre, std::uint8_t byte) {
        prefix[code] = static_cast<std::uint16_t>(pre);
        length[code] = static_cast<std::uint16_t>(length[pre] + 1);
        last[code] = byte;
        first[code] = first[pre];
    }

    template <class Out>
    void write(std::uint32_t code, Out& out) const {
        const std::size_t n = length[code];
        std::uint8_t* const start = out.extend(n);
        std::uint8_t* p = start + n;
        while (code >= 256) {
            *--p = last[code];
            code = prefix[code];
        }
        *--p = static_cast<std::uint8_t>(code);
        out.commit(start, n);
    }
};

// Where decoded strings go: the end of a vector, written in place...
struct StringsToVector {
    std::vector<std::uint8_t>& v;
    bool done(std::size_t max_output) const { return v.size() > max_output; }
    void push(std::uint8_t b) { v.push_back(b); }
    std::uint8_t* extend(std::size_t n) {
        const std::size_t at = v.size();
        v.resize(at + n);
        return v.data() + at;
    }
    void commit(const std::uint8_t*, std::size_t) {}
};

// ...or an Output, through a buffer as long as the longest string.
struct StringsToOutput {
    Output& p;
    std::array<std::uint8_t, kTableSize> string{};
    bool done(std::size_t max_output) const { return p.size() > max_output || p.refused(); }
    void push(std::uint8_t b) { p.append(&b, 1); }
    std::uint8_t* extend(std::size_t) { return string.data(); }
    void commit(const std::uint8_t* bytes, std::size_t n) { p.append(bytes, n); }
};

template <class Out>
void lzw_decode(std::span<const std::uint8_t> data, std::int32_t early_change, std::size_t max_output, Out& out) {
    // Any nonzero value means the usual early switch.
    const std::uint32_t early = early_change != 0 ? 1 : 0;

    Table table;
    CodeReader reader(data);
    std::uint32_t next_free = kFirstFree;
    int width = kMinWidth;
    bool have_prev = false;
    std::uint32_t prev = 0;
    std::uint32_t code = 0;
    // Every pass consumes at least nine bits, so the loop ends with the input.
    while (!out.done(max_output) && reader.next(width, code)) {
        if (code == kClear) {
            next_free = kFirstFree;
            width = kMinWidth;
            have_prev = false;
            continue;
        }
        if (code == kEndOfData) break;
        if (!have_prev) {
            if (code > 255) break;
            out.push(static_cast<std::uint8_t>(code));
            prev = code;
            have_prev = true;
            continue;
        }
        if (code > next_free) break;
        // A full table keeps decoding with what it has; code == next_free
        // cannot happen then, as 12-bit codes stop at 4095.
        if (next_free < kTableSize) {
            const std::uint8_t byte = code == next_free ? table.first[prev] : table.first[code];
            table.add(next_free, prev, byte);
            ++next_free;
            if (width < kMaxWidth && next_free + early >= (1u << width)) ++width;
        }
        table.write(code, out);
        prev = code;
    }
}

}  // namespace

std::vector<std::uint8_t> lzwdecode_with_earlychange(std::span<const std::uint8_t> data, std::int32_t early_change,
                                                     std::size_t max_output) {
    std::vector<std::uint8_t> out;
    out.reserve(std::min(data.size() * 3, max_output));
    StringsToVector to{out};
    lzw_decode(data, early_change, max_output, to);
    return out;
}

void lzwdecode_with_earlychange(std::span<const std::uint8_t> data, std::int32_t early_change, std::size_t max_output,
                                Output& out) {
    StringsToOutput to{out};
    lzw_decode(data, early_change, max_output, to);
}

}  // namespace tessera::codec
