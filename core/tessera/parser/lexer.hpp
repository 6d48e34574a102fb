// The byte lexer: cuts PostScript and PDF object syntax into tokens, each
// with the offset where it starts. Lenient: it never rejects a byte; only a
// number without digits or out of range and an unterminated string are errors
// (thrown as PdfError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/model/bytes.hpp"
#include "tessera/parser/token.hpp"

namespace tessera::parser {

using Spanned = std::pair<std::size_t, PSToken>;

class PSBaseParser {
public:
    // Over a shared copy of `bytes`.
    static PSBaseParser from_bytes(std::span<const std::uint8_t> bytes);
    // Over a shared buffer, without copying.
    static PSBaseParser new_shared(model::SharedBytes bytes);
    // Over bytes that the caller keeps alive for the lexer's lifetime.
    static PSBaseParser borrowed(std::span<const std::uint8_t> bytes);

    // The next token and its offset; nothing at the end of the input. Throws
    // PdfError for a malformed number or an unterminated string. Always moves
    // past what it returns.
    std::optional<Spanned> next_token();

    std::size_t tell() const { return pos_; }
    std::size_t token_pos() const { return token_pos_; }
    // Moves both the position and the token start; any value is accepted.
    void set_pos(std::size_t pos) { pos_ = token_pos_ = pos; }
    std::span<const std::uint8_t> remaining() const;
    std::span<const std::uint8_t> data() const { return data_.span(); }
    const model::SharedBytes& shared_data() const { return data_; }

    // A check that a long read runs between its steps: every
    // limits::kParseStringBytesPerPoll bytes of one string, and (through
    // PDFParser) every limits::kParseValuesPerPoll values of one object, so
    // that the parse of a large object answers its caller's stop. It may
    // throw to end the read. None by default.
    using StepCheck = void (*)();
    void set_step_check(StepCheck check) { step_check_ = check; }
    void step_check() const {
        if (step_check_) step_check_();
    }

private:
    explicit PSBaseParser(model::SharedBytes data) : data_(std::move(data)) {}

    bool at_end() const { return pos_ >= data_.size(); }
    int peek_at(std::size_t distance) const {
        std::size_t p = pos_ + distance;
        return p < data_.size() && p >= pos_ ? data_[p] : -1;
    }
    void skip_whitespace();
    PSToken parse_literal();
    PSToken parse_number();
    PSToken parse_string();
    PSToken parse_hex_string();
    PSToken parse_keyword();

    model::SharedBytes data_;
    std::size_t pos_ = 0;
    std::size_t token_pos_ = 0;
    StepCheck step_check_ = nullptr;
};

// Each byte as the character of the same value (0xE9 -> U+00E9), in UTF-8.
std::string name_from_bytes(std::string_view bytes);

bool is_whitespace(std::uint8_t c);
bool is_delimiter(std::uint8_t c);

}  // namespace tessera::parser
