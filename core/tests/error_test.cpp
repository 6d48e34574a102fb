/*
 * Checks that each PdfError factory produces the exact text returned by what(), keeps its kind,
 * and exposes its payload through the matching accessor.
 */
#include "tessera/error.hpp"

#include <gtest/gtest.h>

#include <string>

using tessera::PdfError;

namespace {

// Pairs an error with the exact text that what() must return for it.
struct DisplayCase {
    PdfError error;
    const char* text;
};

TEST(PdfError, DisplayTexts) {
    // Unicode values are printed as lowercase hex without padding: 55296 becomes 0xd800 and 0
    // becomes 0x0. Object numbers are printed in decimal up to the largest uint32_t, and an empty
    // key leaves nothing after the colon.
    const DisplayCase cases[] = {
        {PdfError::token_error(12, "invalid number"), "invalid token at position 12: invalid number"},
        {PdfError::unexpected_eof(), "unexpected end of input"},
        {PdfError::unknown_glyph("a.sc"), "unknown glyph name: a.sc"},
        {PdfError::invalid_unicode(55296), "invalid unicode codepoint: 0xd800"},
        {PdfError::invalid_unicode(1114112), "invalid unicode codepoint: 0x110000"},
        {PdfError::invalid_unicode(0), "invalid unicode codepoint: 0x0"},
        {PdfError::type_error("dict", "null"), "type error: expected dict, got null"},
        {PdfError::key_error(""), "key not found: "},
        {PdfError::object_not_found(0), "PDF object not found: 0"},
        {PdfError::object_not_found(4294967295u), "PDF object not found: 4294967295"},
        {PdfError::no_valid_xref(), "no valid xref table found"},
        {PdfError::syntax_error("Page 3 missing mediabox"), "PDF syntax error: Page 3 missing mediabox"},
        {PdfError::no_page_labels(), "document has no page labels"},
        {PdfError::not_initialized(), "PDF document not initialized"},
        {PdfError::decode_error("bad"), "decode error: bad"},
        {PdfError::invalid_argument("page index out of range"), "invalid argument: page index out of range"},
        {PdfError::saslprep_error("prohibited character"), "SASLprep: prohibited character"},
        {PdfError::cmap_not_found("UniJIS-UCS2-H"), "CMap not found: UniJIS-UCS2-H"},
        {PdfError::destination_not_found("chap1"), "named destination not found: chap1"},
        {PdfError::encryption_error("Incorrect password"), "encryption error: Incorrect password"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
}

TEST(PdfError, IoUsesTheSystemText) {
    // The message from the error code depends on the platform's C library, so the expected text is
    // built from code.message() rather than written out.
    auto code = std::make_error_code(std::errc::no_such_file_or_directory);
    PdfError e = PdfError::io(code);
    EXPECT_EQ(e.kind(), PdfError::Kind::Io);
    EXPECT_EQ(std::string(e.what()), "io error: " + code.message());
}

TEST(PdfError, KeepsPayloads) {
    PdfError token = PdfError::token_error(7, "x");
    EXPECT_EQ(token.kind(), PdfError::Kind::TokenError);
    EXPECT_EQ(token.pos(), 7u);
    EXPECT_EQ(token.text(), "x");
    PdfError type = PdfError::type_error("int", "real");
    EXPECT_STREQ(type.expected(), "int");
    EXPECT_STREQ(type.got(), "real");
    EXPECT_EQ(PdfError::object_not_found(9).number(), 9u);
    // The variants keep their fixed order.
    EXPECT_EQ(static_cast<int>(PdfError::Kind::EncryptionError), 17);
}

}  // namespace
