// Message digests (MD5, SHA-256/384/512) through OpenSSL, and a wipe for
// buffers that held passwords or keys.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <vector>

namespace tessera::codec {

enum class DigestAlgorithm : std::uint8_t { MD5, SHA256, SHA384, SHA512 };

// Fetches the digest methods from OpenSSL, once per process (the first
// document opened with a security handler does); the digests fetch them on
// first use otherwise.
void fetch_digests();

// Output size in bytes: 16, 32, 48 or 64.
std::size_t digest_size(DigestAlgorithm algorithm);

// An incremental digest. Not copyable; one per thread.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    Digest& update(std::span<const std::uint8_t> data);
    // The digest of everything fed so far; the object is then spent.
    std::vector<std::uint8_t> finish();

private:
    void* ctx_;  // EVP_MD_CTX
};

// The digest of the concatenated parts.
std::vector<std::uint8_t> digest(DigestAlgorithm algorithm, std::initializer_list<std::span<const std::uint8_t>> parts);

std::array<std::uint8_t, 16> md5(std::initializer_list<std::span<const std::uint8_t>> parts);
inline std::array<std::uint8_t, 16> md5(std::span<const std::uint8_t> data) { return md5({data}); }
std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha384(std::span<const std::uint8_t> data);
std::vector<std::uint8_t> sha512(std::span<const std::uint8_t> data);

// Overwrites memory in a way the optimiser may not drop.
void secure_wipe(void* data, std::size_t size);
template <class Container>
void secure_wipe(Container& c) {
    if (!c.empty()) secure_wipe(c.data(), c.size() * sizeof(c[0]));
}

}  // namespace tessera::codec
