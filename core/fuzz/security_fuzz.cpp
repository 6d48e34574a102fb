// The security handlers and SASLprep over arbitrary input. The first byte
// picks the target:
//   even: SASLprep of the rest (bit 1: prohibit unassigned code points);
//   odd:  an encryption dictionary, a password string and an ID array parsed
//         from the rest, then a handler built from them; the bytes after the
//         third object are decrypted as a string and as streams.
// Building may fail with a PdfError; decryption never may.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/document/saslprep.hpp"
#include "tessera/document/security.hpp"
#include "tessera/error.hpp"
#include "tessera/parser/pdf_parser.hpp"

namespace {

using tessera::PdfError;
using tessera::model::Bytes;
using tessera::model::Dict;
using tessera::model::PDFObject;

void check(bool ok) {
    if (!ok) std::abort();
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        if (len == 0 || s.size() - i < len) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

void fuzz_saslprep(std::uint8_t selector, std::span<const std::uint8_t> input) {
    std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    try {
        std::string out = tessera::document::saslprep(text, selector & 2);
        check(valid_utf8(out));
    } catch (const PdfError& e) {
        check(e.kind() == PdfError::Kind::SaslPrepError);
    }
    // Password preparation never fails and never exceeds 127 bytes.
    check(tessera::document::normalize_password(text, 6).size() <= 127);
}

void fuzz_handler(std::span<const std::uint8_t> input) {
    auto parser = tessera::parser::PDFParser::borrowed(input);
    Dict encrypt;
    std::string password;
    std::vector<Bytes> ids;
    try {
        PDFObject d = parser.parse_object();
        if (const Dict* dict = d.if_dict()) encrypt = *dict;
        PDFObject pw = parser.parse_object();
        if (const Bytes* s = pw.if_string()) password.assign(s->begin(), s->end());
        PDFObject id = parser.parse_object();
        if (const auto* items = id.if_array())
            for (const PDFObject& item : *items)
                if (const Bytes* s = item.if_string()) ids.push_back(*s);
    } catch (const PdfError&) {}
    const std::size_t at = std::min(parser.tell(), input.size());
    const std::span<const std::uint8_t> data = input.subspan(at);

    std::unique_ptr<tessera::document::PDFSecurityHandler> handler;
    try {
        handler = tessera::document::create_security_handler(encrypt, ids, password);
    } catch (const PdfError&) {
        return;
    }
    if (!handler) return;
    const std::uint32_t objid = data.empty() ? 1 : data[0] * 0x10101u;
    const Dict metadata = Dict::from_entries({{"Type", PDFObject::name("Metadata")}});
    Bytes s = handler->decrypt_string(objid, 0, data);
    Bytes a = handler->decrypt_stream(objid, 0, data, Dict{});
    Bytes m = handler->decrypt_stream(objid, 0, data, metadata);
    // Nothing grows: RC4 keeps the length, AES drops the IV and padding.
    check(s.size() <= data.size() && a.size() <= data.size() && m.size() <= data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> input(data + 1, size - 1);
    if (data[0] & 1) fuzz_handler(input);
    else fuzz_saslprep(data[0], input);
    return 0;
}
