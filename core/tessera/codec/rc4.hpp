// RC4 (ARCFOUR), written here because OpenSSL 3 keeps it in the legacy
// provider. Encryption and decryption are the same operation.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace tessera::codec {

class Arcfour {
public:
    // Runs the key schedule. A key of 0 or more than 256 bytes throws
    // PdfError::invalid_argument("RC4 key must be 1-256 bytes").
    explicit Arcfour(std::span<const std::uint8_t> key);
    ~Arcfour();
    Arcfour(const Arcfour&) = default;
    Arcfour& operator=(const Arcfour&) = default;

    // The next bytes of the keystream XORed into a copy of `data`; the state
    // carries over, so consecutive calls continue one keystream.
    std::vector<std::uint8_t> process(std::span<const std::uint8_t> data);
    void process_in_place(std::span<std::uint8_t> data);

private:
    std::array<std::uint8_t, 256> state_;
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
};

inline constexpr const char* kRc4KeyLengthMessage = "RC4 key must be 1-256 bytes";

// One fresh RC4 state over `data`.
std::vector<std::uint8_t> rc4(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

}  // namespace tessera::codec
