// Decryption of files protected by the standard security handler: the
// handler interface, the readers of the encryption dictionary, the three
// handlers (RC4 for revisions 2 and 3, crypt filters for revision 4, AES-256
// for revisions 5 and 6) and the choice of handler by V and R.
//
// A handler keeps the file key and what decryption needs, nothing of the
// password. Permissions (P, Perms) are never checked: they are advisory, and
// a reader that can decrypt does.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/model/objects.hpp"

namespace tessera::document {

// What key work costs the call, in parsed bytes: as many as the bytes whose
// parsing takes as long (those of a long string, the cheapest, take a
// nanosecond and a half each). Deriving an object's key (an MD5, then RC4's
// key schedule) takes about a microsecond; setting one string or stream up
// with it, a copy of the RC4 state (some 40 ns) or an AES context with its
// key expansion (some 370 ns). Decrypting the data costs less than parsing
// it did, and is charged with it.
inline constexpr std::uint64_t kObjectKeyCost = 768;
inline constexpr std::uint64_t kRc4SetupCost = 32;
inline constexpr std::uint64_t kAesSetupCost = 256;

// Immutable once built; shared by every thread that reads the document.
//
// The work of decrypting is charged to the running call (meter/) as
// parsed bytes, where it is done: the data is charged as it was parsed, and
// the key work besides (deriving an object's key, setting a string up) is
// charged here. An object's key is derived once for all its strings, and an
// empty string asks for no key work at all.
class PDFSecurityHandler {
public:
    PDFSecurityHandler();
    virtual ~PDFSecurityHandler();
    PDFSecurityHandler(const PDFSecurityHandler&) = delete;
    PDFSecurityHandler& operator=(const PDFSecurityHandler&) = delete;
    // Any input gives bytes. `attrs` is set for streams. Fails (SyntaxError)
    // only when the running call refuses the key work: the page ends.
    virtual model::Bytes decrypt(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data,
                                 const model::Dict* attrs) const = 0;

    model::Bytes decrypt_string(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data) const {
        return decrypt(objid, genno, data, nullptr);
    }
    model::Bytes decrypt_stream(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data,
                                const model::Dict& attrs) const {
        return decrypt(objid, genno, data, &attrs);
    }

protected:
    // Tells this handler from every other the process made, for the key
    // each thread keeps of the object it decrypted last.
    std::uint64_t serial() const { return serial_; }

private:
    std::uint64_t serial_;
};

// Readers of encryption-dictionary entries, as stored (references are not
// resolved). Errors: TypeError for a wrong kind, EncryptionError "Missing
// {key} in /Encrypt" for a missing required entry.
std::int64_t get_int(const model::Dict& d, std::string_view key);
std::uint32_t get_uint32(const model::Dict& d, std::string_view key);
std::int64_t get_int_default(const model::Dict& d, std::string_view key, std::int64_t fallback);
model::Bytes get_bytes(const model::Dict& d, std::string_view key);
std::string get_name_default(const model::Dict& d, std::string_view key, std::string_view fallback);
const model::Dict* get_dict(const model::Dict& d, std::string_view key);
bool get_bool_default(const model::Dict& d, std::string_view key, bool fallback);

// How strings or streams are encrypted, from a crypt filter's CFM.
enum class CryptMethod : std::uint8_t {
    Identity = 0,  // stored as is
    V2 = 1,        // RC4 with the per-object key
    AESV2 = 2,     // AES-128-CBC with the per-object key
    AESV3 = 3,     // AES-256-CBC with the file key
};

// The method of the crypt filter `name` in `cf`. "Identity" needs no entry.
// Throws EncryptionError "Crypt filter '{name}' not found in CF" or
// "Unknown crypt filter method: {cfm}".
CryptMethod resolve_crypt_method(const model::Dict& cf, std::string_view name);

// RC4 with an MD5-derived key: V 1 / R 2 and V 2 / R 3.
class PDFStandardSecurityHandlerV2 final : public PDFSecurityHandler {
public:
    // Authenticates `password` (UTF-8) as user, then as owner password.
    PDFStandardSecurityHandlerV2(const model::Dict& encrypt, const std::vector<model::Bytes>& doc_id,
                                 std::string_view password);
    ~PDFStandardSecurityHandlerV2() override;
    model::Bytes decrypt(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data,
                         const model::Dict* attrs) const override;

private:
    model::Bytes key_;
};

// Crypt filters (RC4 or AES-128) with a 16-byte key: V 4 / R 4.
class PDFStandardSecurityHandlerV4 final : public PDFSecurityHandler {
public:
    PDFStandardSecurityHandlerV4(const model::Dict& encrypt, const std::vector<model::Bytes>& doc_id,
                                 std::string_view password);
    ~PDFStandardSecurityHandlerV4() override;
    model::Bytes decrypt(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data,
                         const model::Dict* attrs) const override;

private:
    model::Bytes key_;
    bool encrypt_metadata_;
    CryptMethod strf_;
    CryptMethod stmf_;
};

// AES-256 with a SHA-derived key wrapped in OE/UE: V 5 / R 5 and R 6.
class PDFStandardSecurityHandlerV5 final : public PDFSecurityHandler {
public:
    // `doc_id` is not used by these revisions.
    PDFStandardSecurityHandlerV5(const model::Dict& encrypt, const std::vector<model::Bytes>& doc_id,
                                 std::string_view password);
    ~PDFStandardSecurityHandlerV5() override;
    model::Bytes decrypt(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data,
                         const model::Dict* attrs) const override;

private:
    model::Bytes key_;
    bool encrypt_metadata_;
    CryptMethod strf_;
    CryptMethod stmf_;
};

// The bytes hashed for a password: SASLprep for revision 6 (the UTF-8 bytes
// when SASLprep refuses it), the UTF-8 bytes for revision 5; at most 127.
std::string normalize_password(std::string_view password, std::int64_t revision);

// The revision 5 (one SHA-256) or revision 6 (iterated SHA-2 and AES) hash
// of a prepared password with a salt and, for owner checks, the 48-byte U.
// 32 bytes.
model::Bytes password_hash(std::int64_t revision, std::span<const std::uint8_t> password,
                           std::span<const std::uint8_t> salt, std::span<const std::uint8_t> vector = {});

// The handler for the dictionary's V and R, built with the password; null
// for an empty dictionary. Throws EncryptionError "Unsupported encryption:
// V=.., R=.." for other pairs, or the handler's own error ("Incorrect
// password", ...).
std::unique_ptr<PDFSecurityHandler> create_security_handler(const model::Dict& encrypt,
                                                            const std::vector<model::Bytes>& doc_id,
                                                            std::string_view password);

}  // namespace tessera::document
