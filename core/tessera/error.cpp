/*
 * Builds each PdfError variant: a display text made of a fixed prefix plus details, and the
 * payload fields (text, position, number, type names, io code) that callers read instead of
 * parsing the message. with_text serves every variant whose display is its prefix followed by its
 * text.
 */
#include "tessera/error.hpp"

#include <cstdio>

namespace tessera {

PdfError PdfError::with_text(Kind kind, const char* prefix, std::string text) {
    // The text is concatenated into the display before it is moved into text_, so both hold the
    // same characters.
    PdfError e(kind, prefix + text);
    e.text_ = std::move(text);
    return e;
}

PdfError PdfError::token_error(std::size_t pos, std::string msg) {
    // text_ keeps only the caller's message; the position goes into pos_ and the display.
    PdfError e(Kind::TokenError, "invalid token at position " + std::to_string(pos) + ": " + msg);
    e.pos_ = pos;
    e.text_ = std::move(msg);
    return e;
}

PdfError PdfError::unexpected_eof() { return PdfError(Kind::UnexpectedEof, "unexpected end of input"); }

PdfError PdfError::unknown_glyph(std::string name) {
    return with_text(Kind::UnknownGlyph, "unknown glyph name: ", std::move(name));
}

PdfError PdfError::invalid_unicode(std::uint32_t code_point) {
    // Example: code point 0x110000 gives "invalid unicode codepoint: 0x110000"; 16 bytes hold
    // "0x", eight hex digits and the terminator.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(code_point));
    PdfError e(Kind::InvalidUnicode, std::string("invalid unicode codepoint: ") + hex);
    e.number_ = code_point;
    return e;
}

PdfError PdfError::type_error(const char* expected, const char* got) {
    PdfError e(Kind::TypeError, std::string("type error: expected ") + expected + ", got " + got);
    // Only the pointers are stored, so expected and got must outlive the error, as the header's
    // static texts do.
    e.expected_ = expected;
    e.got_ = got;
    return e;
}

PdfError PdfError::key_error(std::string key) { return with_text(Kind::KeyError, "key not found: ", std::move(key)); }

PdfError PdfError::io(std::error_code code) {
    // The message is the text of the error_code's own category.
    PdfError e(Kind::Io, "io error: " + code.message());
    e.io_ = code;
    return e;
}

PdfError PdfError::object_not_found(std::uint32_t objid) {
    PdfError e(Kind::ObjectNotFound, "PDF object not found: " + std::to_string(objid));
    // Shares number_ with InvalidUnicode; the accessor returns 0 for every other kind.
    e.number_ = objid;
    return e;
}

PdfError PdfError::no_valid_xref() { return PdfError(Kind::NoValidXRef, "no valid xref table found"); }

PdfError PdfError::syntax_error(std::string msg) {
    return with_text(Kind::SyntaxError, "PDF syntax error: ", std::move(msg));
}

PdfError PdfError::no_page_labels() { return PdfError(Kind::NoPageLabels, "document has no page labels"); }

PdfError PdfError::not_initialized() { return PdfError(Kind::NotInitialized, "PDF document not initialized"); }

PdfError PdfError::decode_error(std::string msg) {
    return with_text(Kind::DecodeError, "decode error: ", std::move(msg));
}

PdfError PdfError::invalid_argument(std::string msg) {
    return with_text(Kind::InvalidArgument, "invalid argument: ", std::move(msg));
}

PdfError PdfError::saslprep_error(std::string msg) {
    return with_text(Kind::SaslPrepError, "SASLprep: ", std::move(msg));
}

PdfError PdfError::cmap_not_found(std::string name) {
    return with_text(Kind::CMapNotFound, "CMap not found: ", std::move(name));
}

PdfError PdfError::destination_not_found(std::string name) {
    return with_text(Kind::DestinationNotFound, "named destination not found: ", std::move(name));
}

PdfError PdfError::encryption_error(std::string msg) {
    return with_text(Kind::EncryptionError, "encryption error: ", std::move(msg));
}

}  // namespace tessera
