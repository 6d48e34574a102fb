#include "tessera/codec/ascii85.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace tessera::codec {

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = kOnes * 0x80;

// Whether all eight bytes at `p` are base-85 digits ('!'..'u'). Each byte is
// below 0x80, so adding 0x5F sets its high bit exactly when it is >= '!', and
// adding 0x0A sets it exactly when it is > 'u'; no carry crosses bytes.
bool all_digits8(const std::uint8_t* p) {
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    if ((x & kHighBits) != 0) return false;
    return ((x + kOnes * 0x5F) & kHighBits) == kHighBits && ((x + kOnes * 0x0A) & kHighBits) == 0;
}

// Where groups go: a vector, or an Output.
struct GroupsToVector {
    std::vector<std::uint8_t>& v;
    bool done(std::size_t max_output) const { return v.size() > max_output; }
    void put(const std::uint8_t* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) v.push_back(bytes[i]);
    }
};

struct GroupsToOutput {
    Output& p;
    bool done(std::size_t max_output) const { return p.size() > max_output || p.refused(); }
    void put(const std::uint8_t* bytes, std::size_t n) { p.append(bytes, n); }
};

template <class Out>
class Base85Groups {
public:
    explicit Base85Groups(Out& out) : out_(out) {}

    // Groups are read modulo 2^32: an overflowing group wraps instead of failing.
    void digit(std::uint32_t d) {
        value_ = value_ * 85 + d;
        if (++count_ == 5) {
            emit(4);
            value_ = 0;
            count_ = 0;
        }
    }

    // A short last group counts as padded with 'u' and gives one byte less
    // than it has digits; a single digit gives nothing.
    void finish() {
        if (count_ < 2) return;
        const int n = count_;
        for (int i = n; i < 5; ++i) value_ = value_ * 85 + 84;
        emit(n - 1);
    }

private:
    void emit(int n) {
        std::uint8_t bytes[4];
        for (int i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(value_ >> (24 - 8 * i));
        out_.put(bytes, static_cast<std::size_t>(n));
    }

    Out& out_;
    std::uint32_t value_ = 0;
    int count_ = 0;
};

}  // namespace

namespace {

template <class Out>
void decode85(std::span<const std::uint8_t> data, std::size_t max_output, Out& out) {
    const std::uint8_t* p = data.data();
    std::size_t i = 0;
    const std::size_t end = data.size();
    if (end >= 2 && p[0] == '<' && p[1] == '~') i = 2;

    Base85Groups<Out> groups(out);
    while (i < end) {
        if (out.done(max_output)) return;
        // Plain digit runs, the bulk of real data, skip the per-byte checks.
        if (end - i >= 16 && all_digits8(p + i) && all_digits8(p + i + 8)) {
            for (std::size_t k = 0; k < 16; ++k) groups.digit(p[i + k] - 33u);
            i += 16;
            continue;
        }
        const std::uint8_t c = p[i++];
        if (c >= '!' && c <= 'u') {
            groups.digit(c - 33u);
        } else if (c == 'z') {
            for (int k = 0; k < 5; ++k) groups.digit(0);
        } else if (c == '~') {
            break;
        }
    }
    groups.finish();
}

}  // namespace

std::vector<std::uint8_t> ascii85decode(std::span<const std::uint8_t> data, std::size_t max_output) {
    std::vector<std::uint8_t> out;
    out.reserve(std::min(data.size() / 5 * 4 + 4, max_output));
    GroupsToVector to{out};
    decode85(data, max_output, to);
    return out;
}

void ascii85decode(std::span<const std::uint8_t> data, std::size_t max_output, Output& out) {
    GroupsToOutput to{out};
    decode85(data, max_output, to);
}

std::vector<std::uint8_t> asciihexdecode(std::span<const std::uint8_t> data) {
    static const std::array<std::int8_t, 256> nibble = [] {
        std::array<std::int8_t, 256> t{};
        t.fill(-1);
        for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<std::int8_t>(c);
        for (int c = 0; c < 6; ++c) {
            t['a' + c] = static_cast<std::int8_t>(10 + c);
            t['A' + c] = static_cast<std::int8_t>(10 + c);
        }
        return t;
    }();

    std::vector<std::uint8_t> out;
    out.reserve(data.size() / 2);
    int high = -1;
    for (std::uint8_t c : data) {
        if (c == '>') break;
        const int v = nibble[c];
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) out.push_back(static_cast<std::uint8_t>(high << 4));
    return out;
}

}  // namespace tessera::codec
