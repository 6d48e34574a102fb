// The tokens of the PostScript subset that CMap programs and ToUnicode
// streams are written in, as far as their readers need them: hexadecimal
// strings, names, numbers, words and array brackets. Comments and
// parenthesised strings are passed over; line breaks are white space like
// any other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tessera/font/hex_digit.hpp"

namespace tessera::font {

struct CMapToken {
    enum class Kind : std::uint8_t { End, Hex, Name, Int, Word, ArrayOpen, ArrayClose, Other };
    Kind kind = Kind::End;
    // A name without its slash, a word or number as written, a hexadecimal
    // string as written (brackets included).
    std::string_view text{};
    // A hexadecimal string's bytes: white space inside is allowed, an odd
    // last digit counts as followed by 0.
    std::vector<std::uint8_t> bytes{};
    std::uint64_t value = 0;  // a number of up to ten decimal digits
    bool bad = false;         // a hexadecimal string holding another character
    bool odd = false;         // a hexadecimal string of an odd number of digits
};

class CMapScanner {
public:
    explicit CMapScanner(std::span<const std::uint8_t> data) : d_(data) {}

    CMapToken next() {
        using Kind = CMapToken::Kind;
        for (;;) {
            while (pos_ < d_.size() && is_space(d_[pos_])) ++pos_;
            if (pos_ >= d_.size()) return {};
            const std::uint8_t c = d_[pos_];
            if (c == '%') {
                while (pos_ < d_.size() && d_[pos_] != '\r' && d_[pos_] != '\n') ++pos_;
                continue;
            }
            if ((c == '<' || c == '>') && pos_ + 1 < d_.size() && d_[pos_ + 1] == c) {
                pos_ += 2;
                return {Kind::Other};
            }
            if (c == '<') return hex();
            if (c == '(') {
                skip_string();
                return {Kind::Other};
            }
            if (c == '/') {
                ++pos_;
                return {Kind::Name, regular()};
            }
            if (is_delimiter(c)) {
                ++pos_;
                return {c == '[' ? Kind::ArrayOpen : c == ']' ? Kind::ArrayClose : Kind::Other};
            }
            const std::string_view word = regular();
            if (std::optional<std::uint64_t> n = decimal(word)) return {Kind::Int, word, {}, *n};
            return {Kind::Word, word};
        }
    }

private:
    static bool is_space(std::uint8_t c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0;
    }
    static bool is_delimiter(std::uint8_t c) {
        return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == '/' || c == '%';
    }
    static std::optional<std::uint64_t> decimal(std::string_view w) {
        if (w.empty() || w.size() > 10) return std::nullopt;
        std::uint64_t v = 0;
        for (char ch : w) {
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        return v;
    }

    std::string_view view(std::size_t start) const {
        return {reinterpret_cast<const char*>(d_.data()) + start, pos_ - start};
    }
    std::string_view regular() {
        const std::size_t start = pos_;
        while (pos_ < d_.size() && !is_space(d_[pos_]) && !is_delimiter(d_[pos_])) ++pos_;
        return view(start);
    }

    CMapToken hex() {
        const std::size_t start = pos_++;
        CMapToken t{CMapToken::Kind::Hex};
        int pending = -1;
        while (pos_ < d_.size() && d_[pos_] != '>') {
            const std::uint8_t c = d_[pos_++];
            if (is_space(c)) continue;
            const int v = font::hex_digit(static_cast<char>(c));
            if (v < 0) {
                t.bad = true;
                continue;
            }
            if (pending < 0) {
                pending = v;
            } else {
                t.bytes.push_back(static_cast<std::uint8_t>(pending << 4 | v));
                pending = -1;
            }
        }
        if (pos_ < d_.size()) ++pos_;
        if (pending >= 0) {
            t.bytes.push_back(static_cast<std::uint8_t>(pending << 4));
            t.odd = true;
        }
        t.text = view(start);
        return t;
    }

    void skip_string() {
        std::size_t depth = 0;
        while (pos_ < d_.size()) {
            const std::uint8_t c = d_[pos_++];
            if (c == '\\') {
                if (pos_ < d_.size()) ++pos_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return;
            }
        }
    }

    std::span<const std::uint8_t> d_;
    std::size_t pos_ = 0;
};

}  // namespace tessera::font
