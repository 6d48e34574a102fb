#include "tessera/codec/digest.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>

#include "tessera/codec/openssl_failure.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::codec {

namespace {

// Fetched once: the implicit fetch of EVP_md5() and friends costs a lookup on
// every use, and decryption digests once per string. Kept for the life of the
// process: a worker may still digest while the process exits.
struct Methods {
    EVP_MD* md[4];
    Methods() {
        md[0] = EVP_MD_fetch(nullptr, "MD5", nullptr);
        md[1] = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        md[2] = EVP_MD_fetch(nullptr, "SHA384", nullptr);
        md[3] = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    }
};
const EVP_MD* method(DigestAlgorithm algorithm) {
    // Fetched on first need, inside a section of the fork gate: OpenSSL loads
    // its configuration then, which a module import should not pay for.
    const EVP_MD* m = utils::made_in_section<Methods>().md[static_cast<int>(algorithm)];
    if (!m) openssl_failure("digest fetch");
    return m;
}

}  // namespace

void fetch_digests() { (void)utils::made_in_section<Methods>(); }

std::size_t digest_size(DigestAlgorithm algorithm) {
    switch (algorithm) {
        case DigestAlgorithm::MD5: return 16;
        case DigestAlgorithm::SHA256: return 32;
        case DigestAlgorithm::SHA384: return 48;
        case DigestAlgorithm::SHA512: return 64;
    }
    return 0;
}

Digest::Digest(DigestAlgorithm algorithm) : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) openssl_failure("digest allocation");
    if (EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), method(algorithm), nullptr) != 1) {
        EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
        openssl_failure("digest init");
    }
}

Digest::~Digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

Digest& Digest::update(std::span<const std::uint8_t> data) {
    if (!data.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
        openssl_failure("digest update");
    return *this;
}

std::vector<std::uint8_t> Digest::finish() {
    std::vector<std::uint8_t> out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &n) != 1) openssl_failure("digest final");
    out.resize(n);
    return out;
}

std::vector<std::uint8_t> digest(DigestAlgorithm algorithm,
                                 std::initializer_list<std::span<const std::uint8_t>> parts) {
    Digest d(algorithm);
    for (auto part : parts) d.update(part);
    return d.finish();
}

std::array<std::uint8_t, 16> md5(std::initializer_list<std::span<const std::uint8_t>> parts) {
    std::vector<std::uint8_t> v = digest(DigestAlgorithm::MD5, parts);
    std::array<std::uint8_t, 16> out{};
    std::copy_n(v.begin(), out.size(), out.begin());
    secure_wipe(v);
    return out;
}

std::vector<std::uint8_t> sha256(std::span<const std::uint8_t> data) { return digest(DigestAlgorithm::SHA256, {data}); }
std::vector<std::uint8_t> sha384(std::span<const std::uint8_t> data) { return digest(DigestAlgorithm::SHA384, {data}); }
std::vector<std::uint8_t> sha512(std::span<const std::uint8_t> data) { return digest(DigestAlgorithm::SHA512, {data}); }

void secure_wipe(void* data, std::size_t size) {
    if (data && size) OPENSSL_cleanse(data, size);
}

}  // namespace tessera::codec
