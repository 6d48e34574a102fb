// The one error type of the core. Every fallible core operation throws a
// PdfError; its what() is the fixed display text that the Python layer appends
// to its own message prefixes, so the texts below are part of the library's
// observable behaviour.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>

namespace tessera {

class PdfError : public std::exception {
public:
    // The order is fixed: callers may switch on it.
    enum class Kind : std::uint8_t {
        TokenError,
        UnexpectedEof,
        UnknownGlyph,
        InvalidUnicode,
        TypeError,
        KeyError,
        Io,
        ObjectNotFound,
        NoValidXRef,
        SyntaxError,
        NoPageLabels,
        NotInitialized,
        DecodeError,
        InvalidArgument,
        SaslPrepError,
        CMapNotFound,
        DestinationNotFound,
        EncryptionError,
    };

    static PdfError token_error(std::size_t pos, std::string msg);
    static PdfError unexpected_eof();
    static PdfError unknown_glyph(std::string name);
    static PdfError invalid_unicode(std::uint32_t code_point);
    // `expected` and `got` are static texts ("dict", "null", ...).
    static PdfError type_error(const char* expected, const char* got);
    static PdfError key_error(std::string key);
    static PdfError io(std::error_code code);
    static PdfError object_not_found(std::uint32_t objid);
    static PdfError no_valid_xref();
    static PdfError syntax_error(std::string msg);
    static PdfError no_page_labels();
    static PdfError not_initialized();
    static PdfError decode_error(std::string msg);
    static PdfError invalid_argument(std::string msg);
    static PdfError saslprep_error(std::string msg);
    static PdfError cmap_not_found(std::string name);
    static PdfError destination_not_found(std::string name);
    static PdfError encryption_error(std::string msg);

    Kind kind() const noexcept { return kind_; }
    // Byte offset of a TokenError, 0 otherwise.
    std::size_t pos() const noexcept { return pos_; }
    // Object number of ObjectNotFound, code point of InvalidUnicode, 0 otherwise.
    std::uint32_t number() const noexcept { return number_; }
    // The text payload (message, key, name, glyph); empty for variants without one.
    const std::string& text() const noexcept { return text_; }
    const char* expected() const noexcept { return expected_; }
    const char* got() const noexcept { return got_; }
    const std::error_code& io_code() const noexcept { return io_; }

    const char* what() const noexcept override { return display_.c_str(); }
    const std::string& display() const noexcept { return display_; }

private:
    PdfError(Kind kind, std::string display) : kind_(kind), display_(std::move(display)) {}
    // Variants whose display text is a fixed prefix followed by their text.
    static PdfError with_text(Kind kind, const char* prefix, std::string text);

    Kind kind_;
    std::size_t pos_ = 0;
    std::uint32_t number_ = 0;
    std::string text_;
    const char* expected_ = "";
    const char* got_ = "";
    std::error_code io_;
    std::string display_;
};

}  // namespace tessera
