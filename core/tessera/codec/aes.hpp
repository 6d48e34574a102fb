// AES in CBC mode without padding (through OpenSSL), and the lenient removal
// of PKCS#7 padding used after decrypting PDF strings and streams.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tessera::codec {

// AES-128 (16-byte key) or AES-256 (32-byte key) CBC decryption of whole
// blocks; the padding stays. Refusals throw PdfError::invalid_argument:
// "AES IV must be 16 bytes", "AES key must be 16 or 32 bytes",
// "AES data must be a multiple of 16 bytes" (checked in that order).
std::vector<std::uint8_t> aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> data);
// The same into `out`, as long as `data` (else PdfError::invalid_argument
// "AES output must be as long as the data", checked last): a long input
// decrypted in parts, each with the last block of the part before as its IV.
void aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                     std::span<const std::uint8_t> data, std::span<std::uint8_t> out);

// AES-128 CBC encryption of whole blocks; no padding is added. Refusals throw
// PdfError::invalid_argument: "AES-128 key must be 16 bytes", "AES IV must be
// 16 bytes", "AES data must be a multiple of 16 bytes".
std::vector<std::uint8_t> aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> data);

// Fetches the ciphers from OpenSSL, once per process (the first document
// opened with a security handler does); the calls above fetch them on first
// use otherwise.
void fetch_ciphers();

// `data` without its PKCS#7 padding when the last byte b is 1..16 and the
// last b bytes all equal b; otherwise `data` whole. Never fails, never copies.
std::span<const std::uint8_t> unpad_aes(std::span<const std::uint8_t> data);

}  // namespace tessera::codec
