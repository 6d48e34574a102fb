// The security tests' fixtures: short values of encryption dictionaries,
// the display text of an error, and a small encryptor that follows the
// published algorithms on the writing side (computing O and U from the
// passwords, wrapping the key, encrypting data) for files of revisions 2 to
// 5.
#pragma once

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/codec/digest.hpp"
#include "tessera/codec/rc4.hpp"
#include "tessera/document/security.hpp"
#include "tessera/error.hpp"

namespace security_test {

using namespace tessera;
using namespace tessera::document;
using model::Bytes;
using model::Dict;
using model::PDFObject;

// ---------------------------------------------------------------- helpers

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Reads two hex digits per byte. A trailing odd digit is dropped, so "abc" gives one byte.
inline Bytes hex(std::string_view h) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    return out;
}

// Joins the parts in the order given.
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Returns the first n bytes of b; n must not exceed b.size().
inline Bytes first(const Bytes& b, std::size_t n) {
    return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

inline PDFObject str(Bytes b) { return PDFObject(std::move(b)); }
inline PDFObject name(const char* n) { return PDFObject::name(n); }
inline PDFObject integer(std::int64_t v) { return PDFObject(v); }

// Builds the Dict from the pairs in the order given.
inline Dict dict(std::initializer_list<std::pair<const char*, PDFObject>> entries) {
    std::vector<Dict::Entry> out;
    for (const auto& [k, v] : entries) out.emplace_back(k, v);
    return Dict::from_entries(std::move(out));
}

// Takes d by value and returns that copy with key set.
inline Dict with(Dict d, const char* key, PDFObject value) {
    d.set(key, std::move(value));
    return d;
}

// The display text of the PdfError `f` throws, or "<no error>".
template <class F>
std::string error_of(F&& f) {
    // Only PdfError is caught; any other exception reaches the test. The result is the full what()
    // text.
    try {
        f();
    } catch (const PdfError& e) {
        return e.what();
    }
    return "<no error>";
}

// Hands the encrypt dictionary, the file ids and the password straight to create_security_handler.
inline std::unique_ptr<PDFSecurityHandler> handler_for(const Dict& encrypt, const std::vector<Bytes>& ids,
                                                       std::string_view password) {
    return create_security_handler(encrypt, ids, password);
}

// ---------------------------------------------------------------- test-side encryptor

inline const Bytes kPad = hex("28bf4e5e4e758a4164004e56fffa01082e2e00b6d0683e802f0ca9fe6453697a");

// Cuts the password to at most 32 bytes, then fills it from kPad to exactly 32; "owner" keeps its
// 5 bytes and takes the first 27 pad bytes.
inline Bytes pad(std::string_view password) {
    const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(password.size(), 32));
    Bytes out(password.begin(), password.begin() + n);
    out.insert(out.end(), kPad.begin(), kPad.begin() + static_cast<std::ptrdiff_t>(32 - out.size()));
    return out;
}

// MD5 of all parts, hashed as one message in order.
inline Bytes md5(std::initializer_list<Bytes> parts) {
    codec::Digest d(codec::DigestAlgorithm::MD5);
    for (const Bytes& p : parts) d.update(p);
    return d.finish();
}

// SHA-256 of all parts, hashed as one message in order.
inline Bytes sha256(std::initializer_list<Bytes> parts) {
    codec::Digest d(codec::DigestAlgorithm::SHA256);
    for (const Bytes& p : parts) d.update(p);
    return d.finish();
}

// XORs every key byte with x; the RC4 passes below use x from 1 to 19.
inline Bytes xor_key(const Bytes& key, int x) {
    Bytes out = key;
    for (auto& b : out) b = static_cast<std::uint8_t>(b ^ x);
    return out;
}

// The low n bytes of v, least significant first: le(0xFFFFFFFC, 4) is FC FF FF FF.
inline Bytes le(std::uint64_t v, int n) {
    Bytes out;
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// AES-CBC straight from OpenSSL, with or without PKCS#7 padding.
inline Bytes aes_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain, bool padding) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // A 16-byte key selects AES-128; any other size is handed to AES-256.
    EVP_EncryptInit_ex(ctx, key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
    // Padding adds at most one 16-byte block, so plain.size() + 16 is room enough; the resize
    // afterwards keeps only the bytes written.
    Bytes out(plain.size() + 16);
    int n = 0, tail = 0;
    EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &tail);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

// A file protected by RC4 and MD5 (revisions 2 to 4).
struct Rc4File {
    int r = 3;
    std::size_t n = 16;  // file key bytes
    std::string user;
    std::string owner = "owner";
    // Enters the key hash as four little-endian bytes and /P as a signed 32-bit value, so
    // 0xFFFFFFFC appears as -4.
    std::uint32_t p = 0xFFFFFFFC;
    Bytes id0 = bytes("0123456789abcdef");
    bool encrypt_metadata = true;
    // Set by build in a fixed order: o comes first because the file key hashes it, and u needs the
    // file key.
    Bytes o, u, key;

    Rc4File& build() {
        // O: the owner key encrypts the padded user password.
        Bytes d = md5({pad(owner.empty() ? user : owner)});
        if (r >= 3)
            for (int i = 0; i < 50; ++i) d = md5({d});
        // Revision 2 uses 5-byte keys; later revisions use n bytes.
        const Bytes okey = first(d, r == 2 ? 5 : n);
        o = codec::rc4(okey, pad(user));
        // From revision 3 on, 19 more RC4 passes follow, each keyed with okey XOR i.
        if (r >= 3)
            for (int i = 1; i <= 19; ++i) o = codec::rc4(xor_key(okey, i), o);
        // The file key.
        d = md5({pad(user), o, le(p, 4), id0, r >= 4 && !encrypt_metadata ? hex("ffffffff") : Bytes{}});
        if (r >= 3)
            for (int i = 0; i < 50; ++i) d = md5({first(d, n)});
        key = first(d, r == 2 ? 5 : n);
        // U.
        if (r == 2) {
            u = codec::rc4(key, kPad);
        } else {
            // The MD5 of the pad and the first id gives 16 bytes. These are encrypted under the
            // key and then put through 19 XOR-keyed passes; the 16-byte tail brings u to 32 bytes.
            Bytes x = codec::rc4(key, md5({kPad, id0}));
            for (int i = 1; i <= 19; ++i) x = codec::rc4(xor_key(key, i), x);
            u = cat({x, Bytes(16, 0xAB)});  // arbitrary tail
        }
        return *this;
    }

    Dict dict(int v) const {
        Dict d = security_test::dict({{"Filter", name("Standard")},
                                      {"V", integer(v)},
                                      {"R", integer(r)},
                                      {"O", str(o)},
                                      {"U", str(u)},
                                      {"P", integer(static_cast<std::int32_t>(p))}});
        // /Length is written only for revision 3, and /EncryptMetadata only when it is false.
        if (r == 3) d.set("Length", integer(static_cast<std::int64_t>(n * 8)));
        if (!encrypt_metadata) d.set("EncryptMetadata", PDFObject(false));
        return d;
    }
    // Only the first id enters the key derivation in build.
    std::vector<Bytes> ids() const { return {id0, bytes("second id")}; }

    Bytes object_key(std::uint32_t objid, std::uint16_t genno, bool aes) const {
        // Hashes the file key, the three low bytes of the object number and the two of the
        // generation, both little-endian, followed by the sAlT marker when the key is for AES.
        Bytes k = md5({key, le(objid, 3), le(genno, 2), aes ? bytes("sAlT") : Bytes{}});
        // RC4 keys are cut to the file key length plus 5, at most 16: a 5-byte file key gives 10
        // bytes and a 16-byte one gives 16. AES keeps the whole 16-byte digest.
        return aes ? k : first(k, std::min<std::size_t>(key.size() + 5, 16));
    }
    Bytes rc4(std::uint32_t objid, std::uint16_t genno, const Bytes& plain) const {
        return codec::rc4(object_key(objid, genno, false), plain);
    }
    Bytes aes(std::uint32_t objid, std::uint16_t genno, const Bytes& plain, const Bytes& iv = Bytes(16, 7)) const {
        // The IV is placed in front of the ciphertext; the default IV is 16 bytes of 7.
        return cat({iv, aes_encrypt(object_key(objid, genno, true), iv, plain, true)});
    }
};

// Returns a copy that build has already filled with o, u and key.
inline Rc4File rc4_file(int r, std::size_t n, std::string user = "", std::string owner = "owner") {
    Rc4File f;
    f.r = r;
    f.n = n;
    f.user = std::move(user);
    f.owner = std::move(owner);
    return f.build();
}

// A version 4 dictionary whose StdCF filter uses cfm (AESV2 unless given) with Length 16, and
// serves both strings and streams.
inline Dict v4_dict(const Rc4File& f, const char* cfm = "AESV2") {
    const Dict std_cf = dict({{"CFM", name(cfm)}, {"Length", integer(16)}});
    Dict d = with(f.dict(4), "CF", PDFObject(dict({{"StdCF", PDFObject(std_cf)}})));
    return with(with(d, "StrF", name("StdCF")), "StmF", name("StdCF"));
}

// A revision 5 file: SHA-256 hashes with fixed salts, the file key wrapped
// in OE and UE.
struct Aes256File {
    Bytes o, u, oe, ue;
    // A fixed 32-byte file key, used unless a test supplies another.
    Bytes key = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

    Aes256File(const std::string& user, const std::string& owner, const Bytes& ue_key = {}, const Bytes& oe_key = {}) {
        // Fixed 8-byte salts: the validation salts go into the hashes stored in u and o, the key
        // salts into the hashes that wrap the file key.
        const Bytes uvs = bytes("uvsalt01"), uks = bytes("uksalt01"), ovs = bytes("ovsalt01"), oks = bytes("oksalt01");
        const Bytes zero_iv(16, 0);
        // u is the 32-byte hash followed by both salts, 48 bytes in all; the owner hashes below
        // take u in as well.
        u = cat({sha256({bytes(user), uvs}), uvs, uks});
        // The key is wrapped with a zero IV and no padding, so a 32-byte key stays 32 bytes. A
        // non-empty ue_key or oe_key is wrapped in place of key.
        ue = aes_encrypt(sha256({bytes(user), uks}), zero_iv, ue_key.empty() ? key : ue_key, false);
        o = cat({sha256({bytes(owner), ovs, u}), ovs, oks});
        oe = aes_encrypt(sha256({bytes(owner), oks, u}), zero_iv, oe_key.empty() ? key : oe_key, false);
    }

    // r defaults to 5. Strings and streams both use the AESV3 filter, and P is -4.
    Dict dict(int r = 5) const {
        return security_test::dict({{"Filter", name("Standard")},
                                    {"V", integer(5)},
                                    {"R", integer(r)},
                                    {"O", str(o)},
                                    {"U", str(u)},
                                    {"OE", str(oe)},
                                    {"UE", str(ue)},
                                    {"P", integer(-4)},
                                    {"CF", PDFObject(security_test::dict(
                                               {{"StdCF", PDFObject(security_test::dict({{"CFM", name("AESV3")}}))}}))},
                                    {"StrF", name("StdCF")},
                                    {"StmF", name("StdCF")}});
    }
    Bytes encrypt(const Bytes& plain, const Bytes& with_key = {}, const Bytes& iv = Bytes(16, 9)) const {
        // The IV comes first, then the ciphertext. The default IV is 16 bytes of 9, and a
        // non-empty with_key replaces key.
        return cat({iv, aes_encrypt(with_key.empty() ? key : with_key, iv, plain, true)});
    }
};

}  // namespace security_test
