// Decryption of files protected by the standard security handler: the
// handler interface, the readers of the encryption dictionary and the choice
// of handler by V and R.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/model/objects.hpp"

namespace tessera::document {

// Immutable once built; shared by every thread that reads the document.
class PDFSecurityHandler {
public:
    virtual ~PDFSecurityHandler() = default;
    // Never fails: any input gives bytes. `attrs` is set for streams.
    virtual model::Bytes decrypt(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data,
                                 const model::Dict* attrs) const = 0;

    model::Bytes decrypt_string(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data) const {
        return decrypt(objid, genno, data, nullptr);
    }
    model::Bytes decrypt_stream(std::uint32_t objid, std::uint16_t genno, std::span<const std::uint8_t> data,
                                const model::Dict& attrs) const {
        return decrypt(objid, genno, data, &attrs);
    }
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

// The handler for the dictionary's V and R, built with the password; null
// for an empty dictionary. Throws EncryptionError "Unsupported encryption:
// V=.., R=.." for other pairs, or the handler's own error ("Incorrect
// password", ...).
std::unique_ptr<PDFSecurityHandler> create_security_handler(const model::Dict& encrypt,
                                                            const std::vector<model::Bytes>& doc_id,
                                                            std::string_view password);

}  // namespace tessera::document
