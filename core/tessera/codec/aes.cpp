/*
 * Wraps OpenSSL's EVP interface for AES-CBC with padding turned off. The two decrypt overloads and
 * the encrypt function check key, IV, data and output sizes, then hand the work to run. run builds
 * a fresh cipher context for each call and streams the data through in pieces small enough for
 * EVP's int lengths. The cipher objects live in one Ciphers value that is fetched once through
 * utils::made_in_section and read by every call; fetch_ciphers makes that fetch happen early.
 * unpad_aes strips PKCS#7 padding afterwards as a view into the input.
 */
#include "tessera/codec/aes.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "tessera/codec/openssl_failure.hpp"
#include "tessera/error.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::codec {

namespace {

// The AES block size in bytes. IVs must be exactly this long, and data must be a whole multiple of
// it, because run disables padding.
constexpr std::size_t kBlock = 16;

// Fetched once rather than looked up on every string. Kept for the life of
// the process: a worker may still decrypt while the process exits.
struct Ciphers {
    // A null fetch is not reported here; cipher() throws through openssl_failure only when that
    // key size is actually asked for.
    EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
};
const EVP_CIPHER* cipher(std::size_t key_size) {
    // Fetched on first need (see digest.cpp's method()).
    const Ciphers& all = utils::made_in_section<Ciphers>();
    // Any key size other than 16 selects AES-256. The public functions have already restricted
    // keys to 16 or 32 bytes, and encryption to 16.
    const EVP_CIPHER* c = key_size == 16 ? all.aes128 : all.aes256;
    if (!c) openssl_failure("cipher fetch");
    return c;
}

// A deleter for unique_ptr, so the context is freed on every way out of run, including when
// openssl_failure leaves by an exception.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// `data` through the cipher into `out`, of the same size.
void run(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
         std::span<const std::uint8_t> data, std::uint8_t* out) {
    // Empty input returns before any OpenSSL call: no context is made and `out` is not touched.
    if (data.empty()) return;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) openssl_failure("cipher allocation");
    if (EVP_CipherInit_ex2(ctx.get(), cipher(key.size()), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1)
        openssl_failure("cipher init");
    // With padding off, the output is exactly as long as the input. That is why each update must
    // write n bytes and the final step must write nothing (tail 0).
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // EVP takes int lengths: feed large inputs in pieces.
    constexpr std::size_t kChunk = std::size_t{1} << 30;
    std::size_t done = 0;
    while (done < data.size()) {
        // kChunk is a multiple of 16, so every piece is whole blocks and CBC chaining carries
        // across updates inside the context. For example, 2^31 + 32 bytes go through as 2^30,
        // 2^30, then 32.
        const std::size_t n = std::min(kChunk, data.size() - done);
        int written = 0;
        if (EVP_CipherUpdate(ctx.get(), out + done, &written, data.data() + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(written) != n)
            openssl_failure("cipher update");
        done += n;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + done, &tail) != 1 || tail != 0) openssl_failure("cipher final");
}

void check_data(std::span<const std::uint8_t> data) {
    if (data.size() % kBlock != 0) throw PdfError::invalid_argument("AES data must be a multiple of 16 bytes");
}

}  // namespace

// Forces the one-time fetch now; the value is discarded because cipher() reads the same section
// object when it is needed.
void fetch_ciphers() { (void)utils::made_in_section<Ciphers>(); }

std::vector<std::uint8_t> aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> data) {
    // Sized to the input because the padding stays; the span overload fills it.
    std::vector<std::uint8_t> out(data.size());
    aes_cbc_decrypt(key, iv, data, out);
    return out;
}

void aes_cbc_decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                     std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
    if (iv.size() != kBlock) throw PdfError::invalid_argument("AES IV must be 16 bytes");
    if (key.size() != 16 && key.size() != 32) throw PdfError::invalid_argument("AES key must be 16 or 32 bytes");
    check_data(data);
    // Checked after the key, IV and data checks, so a bad key is reported before a wrong output
    // length.
    if (out.size() != data.size()) throw PdfError::invalid_argument("AES output must be as long as the data");
    run(false, key, iv, data, out.data());
}

std::vector<std::uint8_t> aes_cbc_encrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                                          std::span<const std::uint8_t> data) {
    if (key.size() != 16) throw PdfError::invalid_argument("AES-128 key must be 16 bytes");
    if (iv.size() != kBlock) throw PdfError::invalid_argument("AES IV must be 16 bytes");
    check_data(data);
    std::vector<std::uint8_t> out(data.size());
    run(true, key, iv, data, out.data());
    return out;
}

std::span<const std::uint8_t> unpad_aes(std::span<const std::uint8_t> data) {
    if (data.empty()) return data;
    const std::uint8_t b = data.back();
    // The size check keeps `b` from reaching before the start of `data`. A last byte of 0 or 17,
    // or one larger than the data, leaves the input unchanged.
    if (b < 1 || b > kBlock || data.size() < b) return data;
    for (std::size_t k = data.size() - b; k < data.size(); ++k)
        if (data[k] != b) return data;
    // For example, 32 bytes ending in four 0x04 bytes give the first 28. The result points into
    // `data`.
    return data.first(data.size() - b);
}

}  // namespace tessera::codec
