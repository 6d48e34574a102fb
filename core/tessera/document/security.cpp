#include "tessera/document/security.hpp"

#include "tessera/error.hpp"

namespace tessera::document {

namespace {

[[noreturn]] void missing(std::string_view key) {
    throw PdfError::encryption_error("Missing " + std::string(key) + " in /Encrypt");
}

}  // namespace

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

std::unique_ptr<PDFSecurityHandler> create_security_handler(const model::Dict& encrypt,
                                                            const std::vector<model::Bytes>& doc_id,
                                                            std::string_view password) {
    (void)doc_id;
    (void)password;
    if (encrypt.empty()) return nullptr;
    std::int64_t v = get_int_default(encrypt, "V", 0);
    std::int64_t r = get_int(encrypt, "R");
    // The RC4, crypt-filter and AES-256 handlers are not part of this build
    // yet, so every combination is refused with a clear message.
    throw PdfError::encryption_error("Unsupported encryption: V=" + std::to_string(v) + ", R=" + std::to_string(r));
}

}  // namespace tessera::document
