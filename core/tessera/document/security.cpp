#include "tessera/document/security.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <tuple>

#include "tessera/codec/aes.hpp"
#include "tessera/codec/digest.hpp"
#include "tessera/codec/rc4.hpp"
#include "tessera/document/reader_support.hpp"
#include "tessera/document/saslprep.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::document {

using Span = std::span<const std::uint8_t>;

namespace {

[[noreturn]] void missing(std::string_view key) {
    throw PdfError::encryption_error("Missing " + std::string(key) + " in /Encrypt");
}

// A byte vector that clears its memory when it lets it go (including on
// growth), for passwords and keys.
template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, std::size_t n) {
        codec::secure_wipe(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};
using Secret = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

Span bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
template <class C>
Span view(const C& c) {
    return {c.data(), c.size()};
}

// Clears a fixed-size buffer when it goes out of scope.
template <std::size_t N>
struct WipedArray {
    std::array<std::uint8_t, N> a{};
    ~WipedArray() { codec::secure_wipe(a); }
};

// The published padding of the password algorithms.
constexpr std::array<std::uint8_t, 32> kPadding = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A,
};

// The first min(len, 32) password bytes, then padding up to 32.
WipedArray<32> pad_password(Span password) {
    WipedArray<32> out;
    const std::size_t n = std::min<std::size_t>(password.size(), 32);
    std::copy_n(password.begin(), n, out.a.begin());
    std::copy_n(kPadding.begin(), 32 - n, out.a.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

std::array<std::uint8_t, 4> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// RC4 passes over `data` in place, for x from `from` to `to` (either way),
// each keyed with every key byte XOR x.
void rc4_passes(Span key, std::span<std::uint8_t> data, int from, int to) {
    Secret k(key.begin(), key.end());
    const int step = from <= to ? 1 : -1;
    for (int x = from;; x += step) {
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(key[i] ^ x);
        codec::Arcfour(view(k)).process_in_place(data);
        if (x == to) break;
    }
}

// The password algorithms shared by revisions 2 to 4 (RC4 and MD5).
struct Rc4Auth {
    std::int64_t r;  // 2, 3 or 4
    std::size_t n;   // file key bytes; 0 when Length leaves none
    model::Bytes o;
    model::Bytes u;
    std::uint32_t p;
    model::Bytes docid;
    bool encrypt_metadata = true;

    Secret file_key(Span password) const {
        WipedArray<32> padded = pad_password(password);
        const auto p_bytes = le32(p);
        static constexpr std::uint8_t kNoMetadata[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        codec::Digest d(codec::DigestAlgorithm::MD5);
        d.update(view(padded.a)).update(view(o)).update(view(p_bytes)).update(view(docid));
        if (r >= 4 && !encrypt_metadata) d.update(kNoMetadata);
        Secret digest;
        {
            std::vector<std::uint8_t> first = d.finish();
            digest.assign(first.begin(), first.end());
            codec::secure_wipe(first);
        }
        if (r == 2) return Secret(digest.begin(), digest.begin() + 5);
        for (int i = 0; i < 50; ++i) {
            auto next = codec::md5(Span(digest.data(), n));
            std::copy(next.begin(), next.end(), digest.begin());
            codec::secure_wipe(next);
        }
        return Secret(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // The file key when `password` is the user password.
    std::optional<Secret> user(Span password) const {
        Secret key = file_key(password);
        if (r == 2) {
            auto check = codec::rc4(view(key), kPadding);
            if (u.size() == 32 && std::equal(check.begin(), check.end(), u.begin())) return key;
            return std::nullopt;
        }
        auto check = codec::md5({kPadding, view(docid)});
        rc4_passes(view(key), check, 0, 19);
        if (u.size() >= 16 && std::equal(check.begin(), check.end(), u.begin())) return key;
        return std::nullopt;
    }

    // The file key when `password` is the owner password: the owner key
    // decrypts O into the user password.
    std::optional<Secret> owner(Span password) const {
        WipedArray<32> padded = pad_password(password);
        WipedArray<16> digest;
        digest.a = codec::md5(view(padded.a));
        // Only the first 32 bytes of a password count, and RC4 decrypts
        // byte by byte, so a hostile O of any length costs 32 bytes of work.
        Secret user_password(o.begin(), o.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(o.size(), 32)));
        if (r == 2) {
            codec::Arcfour(Span(digest.a.data(), 5)).process_in_place(user_password);
        } else {
            for (int i = 0; i < 50; ++i) digest.a = codec::md5(view(digest.a));
            rc4_passes(Span(digest.a.data(), n), user_password, 19, 0);
        }
        return user(view(user_password));
    }

    Secret authenticate(std::string_view password) const {
        if (auto key = user(bytes_of(password))) return std::move(*key);
        if (auto key = owner(bytes_of(password))) return std::move(*key);
        throw PdfError::encryption_error("Incorrect password");
    }
};

// MD5 over the file key and the low bytes of the object and generation
// numbers (and "sAlT" for AES): the key of one object.
WipedArray<16> object_key(Span file_key, std::uint32_t objid, std::uint16_t genno, bool aes) {
    const std::uint8_t ids[5] = {static_cast<std::uint8_t>(objid), static_cast<std::uint8_t>(objid >> 8),
                                 static_cast<std::uint8_t>(objid >> 16), static_cast<std::uint8_t>(genno),
                                 static_cast<std::uint8_t>(genno >> 8)};
    static constexpr std::uint8_t kSalt[4] = {'s', 'A', 'l', 'T'};
    WipedArray<16> out;
    out.a = aes ? codec::md5({file_key, ids, kSalt}) : codec::md5({file_key, ids});
    return out;
}

// Draws key work on the running page; a refusal ends the decryption, and
// with it the fetch (not for the object's own fault, so that it is not
// remembered as unreadable).
void draw_key_work(std::uint64_t units) {
    if (meter::charge(meter::Budget::ParsedBytes, units)) return;
    detail::note_context_failure();
    throw PdfError::syntax_error("decryption refused by the page's budget");
}

// The key of the object a thread decrypted last, for the handler it came
// from: the strings of one object are decrypted one after another and all
// take its key, which is derived once for them (and RC4's key schedule run
// once). Kept per thread, since handlers are shared; wiped when it is
// replaced, when its handler goes on this thread, and when the thread ends.
struct ObjectKey {
    ObjectKey() = default;
    ~ObjectKey() { forget(); }
    ObjectKey(const ObjectKey&) = delete;
    ObjectKey& operator=(const ObjectKey&) = delete;

    std::uint64_t handler = 0;  // serial; 0 for none
    std::uint32_t objid = 0;
    std::uint16_t genno = 0;
    bool aes = false;
    WipedArray<16> key;
    std::optional<codec::Arcfour> rc4;  // scheduled with the key's first bytes, for RC4

    void forget() {
        handler = 0;
        codec::secure_wipe(key.a);
        rc4.reset();
    }
};

ObjectKey& last_object_key() { return thread_store::get<ObjectKey, thread_store::Slot::ObjectKey>(); }

// The key of object (objid, genno) under `file_key`, for AES or for RC4 with
// its first `rc4_bytes`, derived (and charged) unless this thread derived
// it last.
const ObjectKey& object_key_of(std::uint64_t handler, Span file_key, std::uint32_t objid, std::uint16_t genno, bool aes,
                               std::size_t rc4_bytes = 16) {
    ObjectKey& k = last_object_key();
    if (k.handler == handler && k.objid == objid && k.genno == genno && k.aes == aes) return k;
    // Drawn before the key is touched (see rc4_object_data).
    draw_key_work(kObjectKeyCost);
    k.forget();
    k.key.a = object_key(file_key, objid, genno, aes).a;
    if (!aes) k.rc4.emplace(Span(k.key.a.data(), rc4_bytes));
    k.handler = handler;
    k.objid = objid;
    k.genno = genno;
    k.aes = aes;
    return k;
}

// `data` through RC4 with the key of an object (nothing to do for none).
model::Bytes rc4_object_data(std::uint64_t handler, Span file_key, std::uint32_t objid, std::uint16_t genno,
                             std::size_t key_bytes, Span data) {
    if (data.empty()) return {};
    // Copied before the draw: a draw may run the thread's work poll, whose
    // handlers may call the library, and change the thread's key, again.
    codec::Arcfour cipher = *object_key_of(handler, file_key, objid, genno, false, key_bytes).rc4;
    draw_key_work(kRc4SetupCost);
    // A large stream in steps, answering the running work's stop between
    // them; each step copies its part too (the first touch of its memory).
    model::Bytes out;
    out.reserve(data.size());
    for (std::size_t at = 0; at < data.size(); at += limits::kDecryptBytesPerPoll) {
        if (at > 0) detail::between_read_steps();
        const Span part = data.subspan(at, std::min(limits::kDecryptBytesPerPoll, data.size() - at));
        out.insert(out.end(), part.begin(), part.end());
        cipher.process_in_place(std::span(out).subspan(at));
    }
    return out;
}

// IV followed by AES-CBC ciphertext with PKCS#7 padding. Shorter than an IV:
// returned as stored; only an IV: empty. A length after the IV that is not a
// whole number of blocks cannot come from a correct writer; we decrypt the
// whole blocks and drop the stray tail (typically end-of-line bytes caught in
// a stream's data), then unpad as usual, so the readable part survives.
model::Bytes aes_decrypt_data(Span key, Span data) {
    if (data.size() < 16) return model::Bytes(data.begin(), data.end());
    draw_key_work(kAesSetupCost);
    const Span iv = data.first(16);
    Span body = data.subspan(16);
    body = body.first(body.size() / 16 * 16);
    // A large stream in steps, as for RC4; each chains from the last block
    // before it.
    model::Bytes plain;
    plain.reserve(body.size());
    for (std::size_t at = 0; at < body.size(); at += limits::kDecryptBytesPerPoll) {
        if (at > 0) detail::between_read_steps();
        const std::size_t n = std::min(limits::kDecryptBytesPerPoll, body.size() - at);
        plain.resize(at + n);
        codec::aes_cbc_decrypt(key, at > 0 ? body.subspan(at - 16, 16) : iv, body.subspan(at, n),
                               std::span(plain).subspan(at, n));
    }
    plain.resize(codec::unpad_aes(plain).size());
    return plain;
}

bool exempt_metadata(bool encrypt_metadata, const model::Dict* attrs) {
    if (encrypt_metadata || !attrs || attrs->empty()) return false;
    const model::PDFObject* type = attrs->get("Type");
    const model::Name* name = type ? type->if_name() : nullptr;
    return name && name->text == "Metadata";
}

model::Bytes doc_id_first(const std::vector<model::Bytes>& doc_id) {
    return doc_id.empty() ? model::Bytes() : doc_id.front();
}

// Made when the library is loaded, not on first use, so that a fork cannot
// leave it half made in a child; never destroyed.
const model::Dict& kEmpty = *new model::Dict;

std::pair<CryptMethod, CryptMethod> read_crypt_methods(const model::Dict& encrypt) {
    const std::string strf = get_name_default(encrypt, "StrF", "Identity");
    const std::string stmf = get_name_default(encrypt, "StmF", "Identity");
    const model::Dict* cf = get_dict(encrypt, "CF");
    if (!cf) cf = &kEmpty;
    const CryptMethod s = resolve_crypt_method(*cf, strf);
    return {s, resolve_crypt_method(*cf, stmf)};
}

model::Bytes to_bytes(const Secret& s) { return model::Bytes(s.begin(), s.end()); }

}  // namespace

// ---------------------------------------------------------------- handlers

namespace {
std::atomic<std::uint64_t> g_next_handler{1};
}  // namespace

PDFSecurityHandler::PDFSecurityHandler() : serial_(g_next_handler.fetch_add(1, std::memory_order_relaxed)) {}

PDFSecurityHandler::~PDFSecurityHandler() {
    // Looked at, never made: the thread may have no key (or be late in its
    // exit, its key gone).
    if (ObjectKey* k = thread_store::peek<ObjectKey, thread_store::Slot::ObjectKey>(); k && k->handler == serial_)
        k->forget();
}

// ---------------------------------------------------------------- readers

std::int64_t get_int(const model::Dict& d, std::string_view key) {
    const model::PDFObject* v = d.get(key);
    if (!v) missing(key);
    return v->as_int();
}

std::uint32_t get_uint32(const model::Dict& d, std::string_view key) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(get_int(d, key)));
}

std::int64_t get_int_default(const model::Dict& d, std::string_view key, std::int64_t fallback) {
    const model::PDFObject* v = d.get(key);
    const std::int64_t* i = v ? v->if_int() : nullptr;
    return i ? *i : fallback;
}

model::Bytes get_bytes(const model::Dict& d, std::string_view key) {
    const model::PDFObject* v = d.get(key);
    if (!v) missing(key);
    auto s = v->as_string();
    return model::Bytes(s.begin(), s.end());
}

std::string get_name_default(const model::Dict& d, std::string_view key, std::string_view fallback) {
    const model::PDFObject* v = d.get(key);
    const model::Name* n = v ? v->if_name() : nullptr;
    return n ? n->text : std::string(fallback);
}

const model::Dict* get_dict(const model::Dict& d, std::string_view key) {
    const model::PDFObject* v = d.get(key);
    return v ? v->if_dict() : nullptr;
}

bool get_bool_default(const model::Dict& d, std::string_view key, bool fallback) {
    const model::PDFObject* v = d.get(key);
    const bool* b = v ? v->if_bool() : nullptr;
    return b ? *b : fallback;
}

CryptMethod resolve_crypt_method(const model::Dict& cf, std::string_view name) {
    if (name == "Identity") return CryptMethod::Identity;
    const model::PDFObject* entry = cf.get(name);
    const model::Dict* filter = entry ? entry->if_dict() : nullptr;
    if (!filter) throw PdfError::encryption_error("Crypt filter '" + std::string(name) + "' not found in CF");
    const std::string cfm = get_name_default(*filter, "CFM", "None");
    if (cfm == "V2") return CryptMethod::V2;
    if (cfm == "AESV2") return CryptMethod::AESV2;
    if (cfm == "AESV3") return CryptMethod::AESV3;
    if (cfm == "None") return CryptMethod::Identity;
    throw PdfError::encryption_error("Unknown crypt filter method: " + cfm);
}

// ---------------------------------------------------------------- RC4, revisions 2 and 3

PDFStandardSecurityHandlerV2::PDFStandardSecurityHandlerV2(const model::Dict& encrypt,
                                                           const std::vector<model::Bytes>& doc_id,
                                                           std::string_view password) {
    Rc4Auth auth;
    auth.r = get_int(encrypt, "R");
    (void)get_int_default(encrypt, "V", 0);
    const std::int64_t length = std::min<std::int64_t>(get_int_default(encrypt, "Length", 40), 128);
    auth.o = get_bytes(encrypt, "O");
    auth.u = get_bytes(encrypt, "U");
    auth.p = get_uint32(encrypt, "P");
    if (auth.r != 2 && auth.r != 3)
        throw PdfError::encryption_error("Unsupported revision: R=" + std::to_string(auth.r));
    // Revision 3 takes the key length from Length (bits, truncated to whole
    // bytes); one below 8 bits leaves no key, which RC4 refuses.
    auth.n = auth.r == 2 ? 5 : static_cast<std::size_t>(std::max<std::int64_t>(length / 8, 0));
    auth.docid = doc_id_first(doc_id);
    try {
        key_ = to_bytes(auth.authenticate(password));
    } catch (const PdfError& e) {
        if (e.kind() == PdfError::Kind::InvalidArgument) throw PdfError::encryption_error(e.text());
        throw;
    }
}

PDFStandardSecurityHandlerV2::~PDFStandardSecurityHandlerV2() { codec::secure_wipe(key_); }

model::Bytes PDFStandardSecurityHandlerV2::decrypt(std::uint32_t objid, std::uint16_t genno,
                                                   std::span<const std::uint8_t> data, const model::Dict*) const {
    return rc4_object_data(serial(), view(key_), objid, genno, std::min<std::size_t>(key_.size() + 5, 16), data);
}

// ---------------------------------------------------------------- crypt filters, revision 4

PDFStandardSecurityHandlerV4::PDFStandardSecurityHandlerV4(const model::Dict& encrypt,
                                                           const std::vector<model::Bytes>& doc_id,
                                                           std::string_view password) {
    Rc4Auth auth;
    auth.r = get_int(encrypt, "R");
    if (auth.r != 4) throw PdfError::encryption_error("V4 handler requires R=4, got R=" + std::to_string(auth.r));
    auth.o = get_bytes(encrypt, "O");
    auth.u = get_bytes(encrypt, "U");
    auth.p = get_uint32(encrypt, "P");
    std::tie(strf_, stmf_) = read_crypt_methods(encrypt);
    encrypt_metadata_ = get_bool_default(encrypt, "EncryptMetadata", true);
    auth.encrypt_metadata = encrypt_metadata_;
    auth.docid = doc_id_first(doc_id);
    // Always a 128-bit key: no Length is read.
    auth.n = 16;
    key_ = to_bytes(auth.authenticate(password));
}

PDFStandardSecurityHandlerV4::~PDFStandardSecurityHandlerV4() { codec::secure_wipe(key_); }

model::Bytes PDFStandardSecurityHandlerV4::decrypt(std::uint32_t objid, std::uint16_t genno,
                                                   std::span<const std::uint8_t> data, const model::Dict* attrs) const {
    if (exempt_metadata(encrypt_metadata_, attrs)) return model::Bytes(data.begin(), data.end());
    switch (attrs ? stmf_ : strf_) {
        case CryptMethod::V2: return rc4_object_data(serial(), view(key_), objid, genno, 16, data);
        case CryptMethod::AESV2: {
            if (data.size() < 16) break;
            // Copied, as for RC4: aes_decrypt_data draws before it decrypts.
            WipedArray<16> k;
            k.a = object_key_of(serial(), view(key_), objid, genno, true).key.a;
            return aes_decrypt_data(view(k.a), data);
        }
        case CryptMethod::Identity:
        case CryptMethod::AESV3:  // AES-256 belongs to revisions 5 and 6
            break;
    }
    return model::Bytes(data.begin(), data.end());
}

// ---------------------------------------------------------------- AES-256, revisions 5 and 6

std::string normalize_password(std::string_view password, std::int64_t revision) {
    std::string out;
    if (revision == 6 && !password.empty()) {
        try {
            out = saslprep(password, true);
        } catch (const PdfError& e) {
            if (e.kind() != PdfError::Kind::SaslPrepError) throw;
            out.assign(password);
        }
    } else {
        out.assign(password);
    }
    if (out.size() > 127) {
        codec::secure_wipe(out.data() + 127, out.size() - 127);
        out.resize(127);
    }
    return out;
}

model::Bytes password_hash(std::int64_t revision, std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> salt, std::span<const std::uint8_t> vector) {
    using codec::DigestAlgorithm;
    if (revision != 6) return codec::digest(DigestAlgorithm::SHA256, {password, salt, vector});

    salt = salt.first(std::min<std::size_t>(salt.size(), 8));
    Secret k;
    {
        auto first = codec::digest(DigestAlgorithm::SHA256, {password, salt, vector});
        k.assign(first.begin(), first.end());
        codec::secure_wipe(first);
    }
    Secret k1;
    // 64 rounds at least; then until the last byte of E is at most
    // rounds - 32, which holds by round 288 at the latest.
    for (int rounds = 1;; ++rounds) {
        k1.clear();
        k1.reserve((password.size() + k.size() + vector.size()) * 64);
        for (int i = 0; i < 64; ++i) {
            k1.insert(k1.end(), password.begin(), password.end());
            k1.insert(k1.end(), k.begin(), k.end());
            k1.insert(k1.end(), vector.begin(), vector.end());
        }
        std::vector<std::uint8_t> e = codec::aes_cbc_encrypt(Span(k.data(), 16), Span(k.data() + 16, 16), view(k1));
        unsigned sum = 0;
        for (int i = 0; i < 16; ++i) sum += e[static_cast<std::size_t>(i)];
        static constexpr DigestAlgorithm kNext[3] = {DigestAlgorithm::SHA256, DigestAlgorithm::SHA384,
                                                     DigestAlgorithm::SHA512};
        auto next = codec::digest(kNext[sum % 3], {view(e)});
        k.assign(next.begin(), next.end());
        codec::secure_wipe(next);
        const int last = e.back();
        codec::secure_wipe(e);
        if (rounds >= 64 && last <= rounds - 32) break;
    }
    return model::Bytes(k.begin(), k.begin() + 32);
}

PDFStandardSecurityHandlerV5::PDFStandardSecurityHandlerV5(const model::Dict& encrypt, const std::vector<model::Bytes>&,
                                                           std::string_view password) {
    const std::int64_t r = get_int(encrypt, "R");
    if (r != 5 && r != 6)
        throw PdfError::encryption_error("V5 handler requires R=5 or R=6, got R=" + std::to_string(r));
    const model::Bytes o = get_bytes(encrypt, "O");
    const model::Bytes u = get_bytes(encrypt, "U");
    const model::Bytes oe = get_bytes(encrypt, "OE");
    const model::Bytes ue = get_bytes(encrypt, "UE");
    auto too_short = [](const char* key, std::size_t n, std::size_t want) {
        throw PdfError::encryption_error(std::string(key) + " value too short: " + std::to_string(n) +
                                         " bytes, expected " + std::to_string(want));
    };
    if (o.size() < 48) too_short("O", o.size(), 48);
    if (u.size() < 48) too_short("U", u.size(), 48);
    if (oe.size() < 32) too_short("OE", oe.size(), 32);
    if (ue.size() < 32) too_short("UE", ue.size(), 32);
    std::tie(strf_, stmf_) = read_crypt_methods(encrypt);
    encrypt_metadata_ = get_bool_default(encrypt, "EncryptMetadata", true);

    // O and U: a 32-byte hash, an 8-byte validation salt, an 8-byte key salt;
    // anything after byte 48 is ignored. Owner hashes also cover U[0:48].
    const Span ov(o), uv(u);
    const Span u48 = uv.first(48);
    Secret pw;
    {
        std::string prepared = normalize_password(password, r);
        pw.assign(prepared.begin(), prepared.end());
        codec::secure_wipe(prepared);
    }
    // The file key is wrapped in the first 32 bytes of OE or UE. Longer
    // values, or ones that are not whole blocks, come from broken writers:
    // the password has been proven by then, so we unwrap the first two
    // blocks (CBC decrypts each block from its predecessor alone) and read
    // the file rather than refuse it.
    auto unwrap = [&](Span salt, Span vector, const model::Bytes& wrapped) {
        model::Bytes kek = password_hash(r, view(pw), salt, vector);
        static constexpr std::uint8_t kZeroIv[16] = {};
        key_ = codec::aes_cbc_decrypt(view(kek), kZeroIv, Span(wrapped).first(32));
        codec::secure_wipe(kek);
    };
    auto matches = [&](Span hash, Span salt, Span vector) {
        model::Bytes h = password_hash(r, view(pw), salt, vector);
        const bool ok = std::equal(h.begin(), h.end(), hash.begin(), hash.end());
        codec::secure_wipe(h);
        return ok;
    };
    if (matches(ov.first(32), ov.subspan(32, 8), u48)) {
        unwrap(ov.subspan(40, 8), u48, oe);
    } else if (matches(uv.first(32), uv.subspan(32, 8), {})) {
        unwrap(uv.subspan(40, 8), {}, ue);
    } else {
        throw PdfError::encryption_error("Incorrect password");
    }
}

PDFStandardSecurityHandlerV5::~PDFStandardSecurityHandlerV5() { codec::secure_wipe(key_); }

model::Bytes PDFStandardSecurityHandlerV5::decrypt(std::uint32_t, std::uint16_t, std::span<const std::uint8_t> data,
                                                   const model::Dict* attrs) const {
    if (exempt_metadata(encrypt_metadata_, attrs)) return model::Bytes(data.begin(), data.end());
    // This handler only ever uses AES-256; V2 and AESV2 filters read as stored.
    if ((attrs ? stmf_ : strf_) == CryptMethod::AESV3) return aes_decrypt_data(view(key_), data);
    return model::Bytes(data.begin(), data.end());
}

// ---------------------------------------------------------------- selection

std::unique_ptr<PDFSecurityHandler> create_security_handler(const model::Dict& encrypt,
                                                            const std::vector<model::Bytes>& doc_id,
                                                            std::string_view password) {
    if (encrypt.empty()) return nullptr;
    // The digests and ciphers a handler uses are fetched here, on the thread
    // that opens the document, before any worker decrypts with them.
    codec::fetch_digests();
    codec::fetch_ciphers();
    const std::int64_t v = get_int_default(encrypt, "V", 0);
    const std::int64_t r = get_int(encrypt, "R");
    if ((v == 1 && r == 2) || (v == 2 && r == 3))
        return std::make_unique<PDFStandardSecurityHandlerV2>(encrypt, doc_id, password);
    if (v == 4 && r == 4) return std::make_unique<PDFStandardSecurityHandlerV4>(encrypt, doc_id, password);
    if (v == 5 && (r == 5 || r == 6)) return std::make_unique<PDFStandardSecurityHandlerV5>(encrypt, doc_id, password);
    throw PdfError::encryption_error("Unsupported encryption: V=" + std::to_string(v) + ", R=" + std::to_string(r));
}

}  // namespace tessera::document
