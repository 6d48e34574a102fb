// RC4, the digests and AES-CBC against published test vectors, and the
// lenient PKCS#7 unpadding.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/codec/aes.hpp"
#include "tessera/codec/digest.hpp"
#include "tessera/codec/rc4.hpp"
#include "tessera/error.hpp"

using namespace tessera::codec;
using tessera::PdfError;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes each character's byte value as it is, with no hex decoding.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Decodes pairs of hex digits. The i + 1 < size bound drops a trailing odd digit, and a pair with
// no hex digits makes std::stoi throw. For example, "0a1" gives the single byte 0x0a.
Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Lowercase with the high nibble first, so 0xAB becomes "ab", matching how the vectors are
// written.
std::string to_hex(std::span<const std::uint8_t> b) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t x : b) {
        out += digits[x >> 4];
        out += digits[x & 15];
    }
    return out;
}

// Runs f and returns the text of the PdfError it throws, after asserting that the error's kind is
// InvalidArgument. If nothing is thrown it returns "<no error>", which fails any comparison with
// an expected message. Other exception types pass through to the test.
template <class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const PdfError& e) {
        EXPECT_EQ(e.kind(), PdfError::Kind::InvalidArgument) << e.what();
        return e.text();
    }
    return "<no error>";
}

// ---------------------------------------------------------------- RC4

TEST(Rc4, ClassicVectors) {
    const struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "4543cb48deea40ac797757fb1333"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(rc4(bytes(c.key), bytes(c.plain))), c.cipher) << c.key;
        // Encryption and decryption are one operation.
        EXPECT_EQ(rc4(bytes(c.key), hex(c.cipher)), bytes(c.plain)) << c.key;
    }
}

// RFC 6229: keystream (RC4 over zero bytes) at a few offsets.
TEST(Rc4, Rfc6229Keystream) {
    const struct {
        const char* key;
        std::size_t offset;
        const char* stream;
    } cases[] = {
        {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
        {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
        {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
        {"0102030405", 4096, "ff25b58995996707e51fbdf08b34d875"},
        {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
        {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
    };
    for (const auto& c : cases) {
        // RC4 over zero bytes gives the keystream itself. offset + 16 zeros are encrypted and only
        // the last 16 bytes are compared; for example, offset 4096 encrypts 4112 bytes and checks
        // bytes 4096 to 4111.
        Bytes stream = rc4(hex(c.key), Bytes(c.offset + 16, 0));
        EXPECT_EQ(to_hex(std::span(stream).subspan(c.offset)), c.stream) << c.key << " @" << c.offset;
    }
}

// Splitting a message over two process calls on one Arcfour must give the same output as one call,
// so the keystream position has to carry from one call to the next.
TEST(Rc4, StateCarriesAcrossCalls) {
    const Bytes key = hex("0102030405");
    const Bytes message = bytes("a message split at an odd place, then continued");
    Arcfour whole(key);
    const Bytes expected = whole.process(message);
    // Cuts at 0 and at the full size leave one of the two parts empty; 1 and 17 split inside the
    // data.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{17}, message.size()}) {
        Arcfour parts(key);
        Bytes out = parts.process(std::span(message).first(cut));
        Bytes rest = parts.process(std::span(message).subspan(cut));
        out.insert(out.end(), rest.begin(), rest.end());
        EXPECT_EQ(out, expected) << cut;
    }
    // An empty input yields an empty output.
    EXPECT_TRUE(Arcfour(key).process({}).empty());
}

TEST(Rc4, KeyLengths) {
    EXPECT_EQ(error_text([] { Arcfour(Bytes{}); }), "RC4 key must be 1-256 bytes");
    EXPECT_EQ(error_text([] { Arcfour(Bytes(257, 1)); }), "RC4 key must be 1-256 bytes");
    // The longest key is accepted, and its last byte counts (it only moves
    // one swap of the schedule, so look further into the keystream).
    Bytes a(256, 7), b(256, 7);
    b[255] = 8;
    EXPECT_NE(rc4(a, Bytes(4096, 0)), rc4(b, Bytes(4096, 0)));
    // The shortest key, a single byte, is accepted, and the output is as long as the input.
    EXPECT_EQ(rc4(Bytes{42}, Bytes(3, 0)).size(), 3u);
}

// ---------------------------------------------------------------- digests

TEST(Digest, Md5Rfc1321Suite) {
    const struct {
        std::string in;
        const char* out;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(md5(bytes(c.in))), c.out) << c.in;
}

TEST(Digest, PartsAreConcatenated) {
    // The empty middle part shows that an empty piece adds nothing to the hash.
    const Bytes a = bytes("message "), b = bytes(""), c = bytes("digest");
    EXPECT_EQ(to_hex(md5({a, b, c})), "f96b697d7cb7938d525a2f31aaf161d0");
    Digest d(DigestAlgorithm::SHA256);
    // update returns the Digest itself, so calls chain; feeding "a" and then "bc" must hash the
    // same as "abc".
    d.update(bytes("a")).update(bytes("bc"));
    EXPECT_EQ(to_hex(d.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Digest, Sha2Fips180) {
    const struct {
        DigestAlgorithm algorithm;
        const char* in;
        const char* out;
    } cases[] = {
        {DigestAlgorithm::SHA256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {DigestAlgorithm::SHA256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {DigestAlgorithm::SHA256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {DigestAlgorithm::SHA384, "abc",
         "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
        {DigestAlgorithm::SHA384, "",
         "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
        {DigestAlgorithm::SHA512, "abc",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
         "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {DigestAlgorithm::SHA512, "",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
    };
    for (const auto& c : cases) {
        const Bytes out = digest(c.algorithm, {bytes(c.in)});
        // The output length must equal digest_size for the algorithm: 32, 48 or 64 bytes here.
        EXPECT_EQ(out.size(), digest_size(c.algorithm));
        EXPECT_EQ(to_hex(out), c.out) << c.in;
    }
    // The fixed-algorithm helpers must agree with the generic digest call.
    EXPECT_EQ(sha256(bytes("abc")), digest(DigestAlgorithm::SHA256, {bytes("abc")}));
    EXPECT_EQ(sha384(bytes("abc")), digest(DigestAlgorithm::SHA384, {bytes("abc")}));
    EXPECT_EQ(sha512(bytes("abc")), digest(DigestAlgorithm::SHA512, {bytes("abc")}));
}

// ---------------------------------------------------------------- AES-CBC

// NIST SP 800-38A F.2.1 (AES-128) and F.2.5 (AES-256): four blocks, one IV.
const char* kIv = "000102030405060708090a0b0c0d0e0f";
const char* kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* kKey128 = "2b7e151628aed2a6abf7158809cf4f3c";
const char* kCipher128 =
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
    "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
const char* kKey256 = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
const char* kCipher256 =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";

TEST(AesCbc, Sp800_38aVectors) {
    EXPECT_EQ(to_hex(aes_cbc_decrypt(hex(kKey128), hex(kIv), hex(kCipher128))), kPlain);
    EXPECT_EQ(to_hex(aes_cbc_decrypt(hex(kKey256), hex(kIv), hex(kCipher256))), kPlain);
    EXPECT_EQ(to_hex(aes_cbc_encrypt(hex(kKey128), hex(kIv), hex(kPlain))), kCipher128);
    // CBC: the second block alone decrypts with the first ciphertext block as IV.
    const Bytes c = hex(kCipher128);
    EXPECT_EQ(to_hex(aes_cbc_decrypt(hex(kKey128), std::span(c).first(16), std::span(c).subspan(16, 16))),
              std::string(kPlain).substr(32, 32));
    // Empty data is a multiple of 16, so it is accepted and gives empty output in both directions.
    EXPECT_TRUE(aes_cbc_decrypt(hex(kKey256), hex(kIv), {}).empty());
    EXPECT_TRUE(aes_cbc_encrypt(hex(kKey128), hex(kIv), {}).empty());
}

TEST(AesCbc, Refusals) {
    // A 24-byte key is refused by both functions. iv15/iv17 and d15/d17 lie one byte to either
    // side of the required sizes.
    const Bytes k16(16, 1), k24(24, 1), k32(32, 1), iv(16, 0), iv15(15, 0), iv17(17, 0);
    const Bytes d16(16, 0), d17(17, 0), d15(15, 0);
    const struct {
        std::string got;
        const char* want;
    } cases[] = {
        {error_text([&] { aes_cbc_decrypt(k16, iv15, d16); }), "AES IV must be 16 bytes"},
        {error_text([&] { aes_cbc_decrypt(k16, iv17, d16); }), "AES IV must be 16 bytes"},
        // The IV is checked before the key.
        {error_text([&] { aes_cbc_decrypt(k24, iv15, d16); }), "AES IV must be 16 bytes"},
        {error_text([&] { aes_cbc_decrypt(k24, iv, d16); }), "AES key must be 16 or 32 bytes"},
        {error_text([&] { aes_cbc_decrypt(Bytes{}, iv, d16); }), "AES key must be 16 or 32 bytes"},
        {error_text([&] { aes_cbc_decrypt(k32, iv, d17); }), "AES data must be a multiple of 16 bytes"},
        {error_text([&] { aes_cbc_decrypt(k16, iv, d15); }), "AES data must be a multiple of 16 bytes"},
        // Encryption is AES-128 only, and checks the key first.
        {error_text([&] { aes_cbc_encrypt(k32, iv, d16); }), "AES-128 key must be 16 bytes"},
        {error_text([&] { aes_cbc_encrypt(k32, iv15, d16); }), "AES-128 key must be 16 bytes"},
        {error_text([&] { aes_cbc_encrypt(k16, iv15, d16); }), "AES IV must be 16 bytes"},
        {error_text([&] { aes_cbc_encrypt(k16, iv, d17); }), "AES data must be a multiple of 16 bytes"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// ---------------------------------------------------------------- unpad_aes

TEST(UnpadAes, Cases) {
    // A full block of padding bytes of value 16 unpads to nothing.
    Bytes block_with_16(16, 16);
    Bytes ends_01 = hex("41424301");
    Bytes two_blocks(32, 'x');
    // Sixteen 'x' bytes followed by a whole block of 16s: only that padding block is removed,
    // leaving 16 bytes.
    std::fill(two_blocks.begin() + 16, two_blocks.end(), 16);
    const struct {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{}, {}},
        {{0x01}, {}},
        {{0x02, 0x02, 0x02}, {0x02}},
        {block_with_16, {}},
        {two_blocks, Bytes(16, 'x')},
        {ends_01, hex("414243")},
        {hex("41424300"), hex("41424300")},           // 0 is never padding
        {Bytes(17, 17), Bytes(17, 17)},                // nor anything above 16
        {hex("41030302"), hex("41030302")},            // 02 needs two 02s
        {hex("4103030302"), hex("4103030302")},        // still a mismatch
        {hex("0303"), hex("0303")},                    // shorter than its padding
        {hex("414203030303"), hex("414203")},          // not a multiple of 16: still unpadded
    };
    // The cases show the rule. The last byte n must be 1 to 16, the input must be at least n bytes
    // long, and its last n bytes must all equal n; otherwise the input comes back whole. The
    // length need not be a multiple of 16.
    for (const auto& c : cases) {
        std::span<const std::uint8_t> in(c.in);
        auto out = unpad_aes(in);
        EXPECT_EQ(Bytes(out.begin(), out.end()), c.out) << to_hex(c.in);
        // A view of the input, never a copy.
        if (!out.empty()) {
            EXPECT_EQ(out.data(), in.data());
        }
    }
}

}  // namespace
