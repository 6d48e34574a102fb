/*
 * Cuts a byte buffer into PostScript and PDF tokens. next_token skips whitespace and % comments,
 * records the token start in token_pos_, then picks a parse routine from the first byte (and, for
 * '<', '>', signs and dots, the byte after it); each routine moves pos_ past what it read. Byte
 * classes are bit tests on the kClass table. Strings and hex strings are read in steps of
 * limits::kParseStringBytesPerPoll bytes, with step_check between steps so a caller can stop a
 * long read.
 */
#include "tessera/parser/lexer.hpp"

#include <array>
#include <charconv>
#include <vector>

#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/parser/byte_classes.hpp"
#include "tessera/utils/number.hpp"

namespace tessera::parser {

namespace {

// Where the step of a long string that begins at `p` ends.
std::size_t step_end_from(std::size_t p, std::size_t n) {
    // Gives min(p + step, n), comparing the room left instead of adding first so p + step cannot
    // wrap; p must not exceed n, or n - p wraps. With step S, p = 10 and n = 10 + S + 5 it gives
    // 10 + S; with n = 12 it gives 12.
    return n - p > limits::kParseStringBytesPerPoll ? p + limits::kParseStringBytesPerPoll : n;
}

// Each class is one bit of a byte's kClass entry, tested by mask, not by equality.
bool is_hex(std::uint8_t c) { return kClass[c] & kHex; }
bool is_digit(std::uint8_t c) { return kClass[c] & kDigit; }

}  // namespace

bool is_whitespace(std::uint8_t c) { return kClass[c] & kWhite; }
bool is_delimiter(std::uint8_t c) { return kClass[c] & kDelim; }

// Bytes below 0x80 are copied; every other byte becomes a two-byte UTF-8 sequence whose lead is
// 0xC2 or 0xC3, since c >> 6 is 2 or 3 there. 0xE9 gives 0xC3 0xA9, so the output can grow to
// twice the reserved size.
std::string name_from_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

PSBaseParser PSBaseParser::from_bytes(std::span<const std::uint8_t> bytes) {
    return PSBaseParser(model::SharedBytes::from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

PSBaseParser PSBaseParser::new_shared(model::SharedBytes bytes) { return PSBaseParser(std::move(bytes)); }

PSBaseParser PSBaseParser::borrowed(std::span<const std::uint8_t> bytes) {
    return PSBaseParser(model::SharedBytes::borrowed(bytes));
}

std::span<const std::uint8_t> PSBaseParser::remaining() const {
    // Checked first because set_pos accepts any value, and a position past the end would put
    // subspan out of range.
    if (at_end()) return {};
    return data_.span().subspan(pos_);
}

void PSBaseParser::skip_whitespace() {
    const std::size_t n = data_.size();
    const std::uint8_t* d = data_.data();
    // Loops so that runs mixing whitespace and comments are all skipped before a token starts.
    while (pos_ < n) {
        std::uint8_t c = d[pos_];
        if (is_whitespace(c)) {
            ++pos_;
        } else if (c == '%') {
            // A comment runs to the first CR or LF, which goes with it.
            ++pos_;
            while (pos_ < n && d[pos_] != '\r' && d[pos_] != '\n') ++pos_;
            // Only one line-end byte goes with the comment; the guard covers a comment that ends
            // the input.
            if (pos_ < n) ++pos_;
        } else {
            break;
        }
    }
}

std::optional<Spanned> PSBaseParser::next_token() {
    skip_whitespace();
    if (at_end()) return std::nullopt;
    // Set before dispatch, so it names the token start even when a parse routine throws.
    token_pos_ = pos_;
    const std::size_t start = pos_;
    const std::uint8_t c = data_[pos_];
    // -1 past the end of input, so the tests below check next >= 0 before casting it to a byte.
    const int next = peek_at(1);
    switch (c) {
        case '(': return Spanned{start, parse_string()};
        case '<':
            if (next == '<') {
                pos_ += 2;
                return Spanned{start, PSToken(KeywordId::DictStart)};
            }
            return Spanned{start, parse_hex_string()};
        case '>':
            if (next == '>') {
                pos_ += 2;
                return Spanned{start, PSToken(KeywordId::DictEnd)};
            }
            ++pos_;
            // A lone '>' is not an error: it becomes an unknown keyword and consumes one byte.
            return Spanned{start, PSToken(Keyword::unknown(">"))};
        case '[': ++pos_; return Spanned{start, PSToken(KeywordId::ArrayStart)};
        case ']': ++pos_; return Spanned{start, PSToken(KeywordId::ArrayEnd)};
        case '{': ++pos_; return Spanned{start, PSToken(KeywordId::BraceOpen)};
        case '}': ++pos_; return Spanned{start, PSToken(KeywordId::BraceClose)};
        case '/': return Spanned{start, parse_literal()};
        case '+':
        case '-':
            // A sign starts a number only before a digit or a dot: '+.5' goes to parse_number,
            // '-.' goes there too and throws for lack of digits, and '-x' becomes a keyword.
            if (next >= 0 && (is_digit(static_cast<std::uint8_t>(next)) || next == '.'))
                return Spanned{start, parse_number()};
            return Spanned{start, parse_keyword()};
        case '.':
            if (next >= 0 && is_digit(static_cast<std::uint8_t>(next))) return Spanned{start, parse_number()};
            return Spanned{start, parse_keyword()};
        default:
            if (is_digit(c)) return Spanned{start, parse_number()};
            return Spanned{start, parse_keyword()};
    }
}

PSToken PSBaseParser::parse_keyword() {
    const std::size_t n = data_.size();
    const std::uint8_t* d = data_.data();
    std::size_t start = pos_;
    while (pos_ < n && !is_delimiter(d[pos_])) ++pos_;
    // A stray ")" begins no token; take it as a one-byte word so that the
    // lexer always moves forward.
    if (pos_ == start) ++pos_;
    // true and false are matched here, so those two words never reach Keyword::from_bytes.
    std::string_view word(reinterpret_cast<const char*>(d + start), pos_ - start);
    if (word == "true") return PSToken(true);
    if (word == "false") return PSToken(false);
    return PSToken(Keyword::from_bytes(word));
}

PSToken PSBaseParser::parse_literal() {
    const std::size_t n = data_.size();
    const std::uint8_t* d = data_.data();
    ++pos_;  // the slash
    std::string raw;
    // Stops at the first delimiter, which is left for the next token; a '/' followed directly by a
    // delimiter gives an empty name.
    while (pos_ < n && !is_delimiter(d[pos_])) {
        std::uint8_t c = d[pos_];
        if (c == '#') {
            // '#' with two hex digits gives one byte, so '/A#20B' reads as 'A B'. Otherwise only
            // the '#' is dropped: '/A#G' reads as 'AG', and a '#' with fewer than two bytes after
            // it is dropped as well.
            if (pos_ + 2 < n && is_hex(d[pos_ + 1]) && is_hex(d[pos_ + 2])) {
                raw.push_back(static_cast<char>(hex_value(d[pos_ + 1]) * 16 + hex_value(d[pos_ + 2])));
                pos_ += 3;
            } else {
                ++pos_;  // a lone '#' is dropped
            }
            continue;
        }
        raw.push_back(static_cast<char>(c));
        ++pos_;
    }
    // The decoded bytes pass through name_from_bytes, so '#E9' ends up as two UTF-8 bytes in the
    // name.
    return PSToken::literal(name_from_bytes(raw));
}

PSToken PSBaseParser::parse_number() {
    const std::size_t n = data_.size();
    const std::uint8_t* d = data_.data();
    const std::size_t start = pos_;
    bool negative = false;
    if (d[pos_] == '+' || d[pos_] == '-') {
        negative = d[pos_] == '-';
        ++pos_;
    }
    // A sign at the end of input has no digits; pos_ goes back to the sign before throwing.
    if (pos_ >= n) {
        pos_ = start;
        throw PdfError::token_error(start, "invalid number");
    }
    bool overflow = false;
    std::int64_t int_part = 0;
    std::size_t int_digits = 0;
    // Once overflow is set, digits are still consumed but no longer accumulated, and the flag
    // sends the text to the library conversions below.
    while (pos_ < n && is_digit(d[pos_])) {
        if (!overflow && (__builtin_mul_overflow(int_part, 10, &int_part) ||
                          __builtin_add_overflow(int_part, d[pos_] - '0', &int_part)))
            overflow = true;
        ++pos_, ++int_digits;
    }
    bool real = false;
    std::int64_t frac_part = 0;
    std::size_t frac_digits = 0;
    if (pos_ < n && d[pos_] == '.') {
        real = true;
        ++pos_;
        // Fraction digits accumulate as an integer and are scaled at the end; no exponent form is
        // read.
        while (pos_ < n && is_digit(d[pos_])) {
            if (!overflow && (__builtin_mul_overflow(frac_part, 10, &frac_part) ||
                              __builtin_add_overflow(frac_part, d[pos_] - '0', &frac_part)))
                overflow = true;
            ++pos_, ++frac_digits;
        }
    }
    // A sign or dot with no digits on either side fails here, as '+.' does.
    if (int_digits == 0 && frac_digits == 0) {
        pos_ = start;
        throw PdfError::token_error(start, "invalid number");
    }
    if (overflow) {
        std::string_view text(reinterpret_cast<const char*>(d + start), pos_ - start);
        if (real) {
            // Digits overflowed: fall back to a correctly rounded conversion.
            auto value = utils::parse_float_text(text);
            if (!value) throw PdfError::token_error(start, "invalid real: " + std::string(text));
            return PSToken(*value);
        }
        // from_chars accepts a leading '-' but not '+'. '-9223372036854775808' overflows the
        // positive accumulation, yet from_chars reads it as the int64 minimum; any value beyond
        // the int64 range fails and throws.
        std::string_view digits = text[0] == '+' ? text.substr(1) : text;
        std::int64_t value = 0;
        auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc() || ptr != digits.data() + digits.size())
            throw PdfError::token_error(start, "invalid int: " + std::string(text));
        return PSToken(value);
    }
    if (!real) return PSToken(negative ? -int_part : int_part);
    // Without overflow, '3.25' gives 3 + 25 / 10^2 = 3.25; '5.' is the real 5.0 and '.5' is 0.5.
    double value = static_cast<double>(int_part);
    if (frac_digits > 0) {
        double scale = 1.0;
        for (std::size_t i = 0; i < frac_digits; ++i) scale *= 10.0;
        value = value + static_cast<double>(frac_part) / scale;
    }
    return PSToken(negative ? -value : value);
}

PSToken PSBaseParser::parse_string() {
    const std::size_t n = data_.size();
    const std::uint8_t* d = data_.data();
    ++pos_;  // the "("
    std::vector<std::uint8_t> out;
    // depth counts unescaped parentheses: balanced inner pairs stay in the bytes, and only the ')'
    // that brings depth to zero ends the string.
    std::size_t depth = 1;
    // A long string is read in steps, with the step check between them.
    std::size_t step_end = step_end_from(pos_, n);
    for (;;) {
        // Escapes can carry pos_ past step_end, hence >=. Once step_end equals n this test also
        // finds the end of input, and the check runs only after each full step, never before the
        // first.
        if (pos_ >= step_end) {
            if (pos_ >= n) break;
            step_check();
            step_end = step_end_from(pos_, n);
        }
        std::uint8_t c = d[pos_++];
        if (c == '(') {
            ++depth;
            out.push_back(c);
        } else if (c == ')') {
            if (--depth == 0) return PSToken(std::move(out));
            out.push_back(c);
        } else if (c == '\\') {
            // A backslash as the last byte leaves the string unterminated.
            if (pos_ >= n) break;
            std::uint8_t e = d[pos_++];
            switch (e) {
                case 'n': out.push_back(0x0A); break;
                case 'r': out.push_back(0x0D); break;
                case 't': out.push_back(0x09); break;
                case 'b': out.push_back(0x08); break;
                case 'f': out.push_back(0x0C); break;
                case '\n': break;  // line continuation
                // A backslash before CR or CR LF is also a line continuation and adds nothing.
                case '\r':
                    if (pos_ < n && d[pos_] == '\n') ++pos_;
                    break;
                default:
                    // One to three octal digits, kept to 8 bits: '\101' gives 'A' and '\777' gives
                    // 511 & 0xFF = 0xFF.
                    if (e >= '0' && e <= '7') {
                        unsigned value = e - '0';
                        for (int k = 0; k < 2 && pos_ < n && d[pos_] >= '0' && d[pos_] <= '7'; ++k)
                            value = value * 8 + (d[pos_++] - '0');
                        out.push_back(static_cast<std::uint8_t>(value & 0xFF));
                    } else {
                        out.push_back(e);  // "(", ")", "\\" and anything else stand for themselves
                    }
            }
        } else {
            out.push_back(c);
        }
    }
    // An unterminated string leaves the lexer at the end of input.
    pos_ = n;
    throw PdfError::unexpected_eof();
}

PSToken PSBaseParser::parse_hex_string() {
    const std::size_t n = data_.size();
    const std::uint8_t* d = data_.data();
    const std::size_t start = pos_;
    // Reads with a local position and writes pos_ only on success, so after an unterminated hex
    // string the lexer is back at its '<'.
    std::size_t p = pos_ + 1;
    std::vector<std::uint8_t> out;
    out.reserve(32);
    // The first nibble of an unfinished pair, or -1 when none is waiting.
    int pending = -1;
    std::size_t step_end = step_end_from(p, n);
    for (;;) {
        if (p >= step_end) {
            if (p >= n) break;
            step_check();
            step_end = step_end_from(p, n);
        }
        std::uint8_t c = d[p];
        if (is_hex(c)) {
            if (pending < 0) {
                pending = hex_value(c);
            } else {
                out.push_back(static_cast<std::uint8_t>(pending * 16 + hex_value(c)));
                pending = -1;
            }
            ++p;
        } else if (is_whitespace(c)) {
            ++p;
        } else {
            // ">" ends the string and is consumed; any other byte ends it
            // and starts the next token.
            if (c == '>') ++p;
            // An odd digit count pads the last nibble with zero, so '<ABC>' gives 0xAB 0xC0. A
            // byte such as 'x' ends the string unconsumed: '<12x' gives 0x12, and the next token
            // starts at 'x'.
            if (pending >= 0) out.push_back(static_cast<std::uint8_t>(pending * 16));
            pos_ = p;
            return PSToken(std::move(out));
        }
    }
    pos_ = start;
    throw PdfError::unexpected_eof();
}

}  // namespace tessera::parser
