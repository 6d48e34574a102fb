/*
 * Implements the RC4 key schedule and keystream. The constructor permutes state_ from the key;
 * process_in_place steps i_ and j_ through that state and XORs each byte; process does the same to
 * a copy.
 */
#include "tessera/codec/rc4.hpp"

#include <utility>

#include "tessera/codec/digest.hpp"
#include "tessera/error.hpp"

namespace tessera::codec {

Arcfour::Arcfour(std::span<const std::uint8_t> key) {
    if (key.empty() || key.size() > 256) throw PdfError::invalid_argument(kRc4KeyLengthMessage);
    for (std::size_t k = 0; k < 256; ++k) state_[k] = static_cast<std::uint8_t>(k);
    std::uint8_t j = 0;
    for (std::size_t k = 0; k < 256; ++k) {
        // uint8_t arithmetic wraps, which gives the index mod 256; a key shorter than 256 bytes is
        // repeated.
        j = static_cast<std::uint8_t>(j + state_[k] + key[k % key.size()]);
        std::swap(state_[k], state_[j]);
    }
}

// The permutation is derived from the key; do not leave it behind.
Arcfour::~Arcfour() { secure_wipe(state_); }

void Arcfour::process_in_place(std::span<std::uint8_t> data) {
    std::uint8_t i = i_, j = j_;
    for (std::uint8_t& b : data) {
        i = static_cast<std::uint8_t>(i + 1);
        j = static_cast<std::uint8_t>(j + state_[i]);
        std::swap(state_[i], state_[j]);
        b ^= state_[static_cast<std::uint8_t>(state_[i] + state_[j])];
    }
    // Stored back so that the next call resumes the keystream where this one stopped.
    i_ = i;
    j_ = j;
}

std::vector<std::uint8_t> Arcfour::process(std::span<const std::uint8_t> data) {
    std::vector<std::uint8_t> out(data.begin(), data.end());
    process_in_place(out);
    return out;
}

std::vector<std::uint8_t> rc4(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return Arcfour(key).process(data);
}

}  // namespace tessera::codec
