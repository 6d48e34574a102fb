// Test-side LZW: a bit writer and a plain encoder, shared by the codec and
// image export tests.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tessera::test_support {

using LzwBytes = std::vector<std::uint8_t>;

class BitWriter {
public:
    void put(std::uint32_t code, int width) {
        acc_ = acc_ << width | code;
        bits_ += width;
        while (bits_ >= 8) {
            bits_ -= 8;
            out_.push_back(static_cast<std::uint8_t>(acc_ >> bits_));
        }
    }
    LzwBytes finish() {
        if (bits_ > 0) out_.push_back(static_cast<std::uint8_t>(acc_ << (8 - bits_)));
        bits_ = 0;
        return out_;
    }

private:
    LzwBytes out_;
    std::uint64_t acc_ = 0;
    int bits_ = 0;
};

struct LzwOptions {
    int early = 1;
    std::uint32_t reset_at = 0;  // emit a clear code when the table reaches this size; 0 never
    bool leading_clear = true;
    bool eod = true;
};

// A plain LZW encoder with the code-width rule stated from the encoder's side:
// the code after the creation of entry 2^w - 1 (early) or 2^w (not early) is
// one bit wider. Checked against qpdf's decoder for both settings.
inline LzwBytes lzw_encode(const LzwBytes& data, LzwOptions opt) {
    BitWriter out;
    std::unordered_map<std::uint32_t, std::uint32_t> dict;
    std::uint32_t next = 258;
    int width = 9;
    const auto grow = [&] {
        if (width < 12 && next + opt.early > (1u << width)) ++width;
    };
    if (opt.leading_clear) out.put(256, width);
    if (!data.empty()) {
        std::uint32_t w = data[0];
        for (std::size_t i = 1; i < data.size(); ++i) {
            const std::uint32_t key = w << 8 | data[i];
            if (auto it = dict.find(key); it != dict.end()) {
                w = it->second;
                continue;
            }
            out.put(w, width);
            if (next < 4096) {
                dict[key] = next++;
                grow();
            }
            if (opt.reset_at != 0 && next >= opt.reset_at) {
                out.put(256, width);
                dict.clear();
                next = 258;
                width = 9;
            }
            w = data[i];
        }
        out.put(w, width);
        // The decoder makes an entry on reading this code too.
        if (next < 4096) {
            ++next;
            grow();
        }
    }
    if (opt.eod) out.put(257, width);
    return out.finish();
}

// Codes that expand without bound: after a clear, one literal then each new
// code in turn (every one the previous string plus its first byte), so `rounds`
// table fills of a few kilobytes each decode to about 7.4 MB of `byte`.
inline LzwBytes lzw_bomb(std::uint8_t byte, int rounds) {
    BitWriter out;
    int width = 9;
    for (int r = 0; r < rounds; ++r) {
        out.put(256, width);
        width = 9;
        out.put(byte, width);
        // Reading a code makes the entry `next`; the code after it is one
        // bit wider once next + 1 (early change) reaches 2^width.
        for (std::uint32_t next = 258; next < 4095; ++next) {
            if (width < 12 && next + 1 >= (1u << width)) ++width;
            out.put(next, width);
        }
    }
    out.put(257, width);
    return out.finish();
}

}  // namespace tessera::test_support
