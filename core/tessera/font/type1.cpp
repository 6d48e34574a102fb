/*
 * Finds the Encoding array in the cleartext part of a Type 1 program and turns its entries into
 * differences. cleartext picks the bytes to read. A small Scanner cuts them into the few token
 * kinds the search needs. parse_type1_encoding first walks tokens to an `/Encoding <n> array`
 * opening, then slides a four-token window over what follows to catch each `dup <code> /<name>
 * put`. Token texts are views into the program bytes, so nothing is copied until a matched name is
 * kept.
 */
#include "tessera/font/type1.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "tessera/limits.hpp"

namespace tessera::font {

namespace {

// NUL counts as white space in PostScript, so zero padding is passed over like blanks.
bool is_ps_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\0'; }

bool is_delimiter(char c) {
    return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' || c == '/' ||
           c == '%';
}

// The few PostScript tokens the Encoding array is written with; strings,
// comments and everything else are passed over as Other.
class Scanner {
public:
    enum class Kind : std::uint8_t { End, Word, Literal, Int, Other };
    struct Token {
        Kind kind = Kind::End;
        std::string_view text;
        std::int64_t value = 0;
    };

    explicit Scanner(std::string_view text) : s_(text) {}

    // Once the text runs out this returns End on this and every later call. A comment is dropped
    // and the loop looks again, so comments never reach the caller.
    Token next() {
        for (;;) {
            while (pos_ < s_.size() && is_ps_space(s_[pos_])) ++pos_;
            if (pos_ >= s_.size()) return {};
            const char c = s_[pos_];
            if (c == '%') {
                while (pos_ < s_.size() && s_[pos_] != '\r' && s_[pos_] != '\n') ++pos_;
                continue;
            }
            if (c == '(') {
                skip_string();
                return {Kind::Other, {}, 0};
            }
            // `<<`, a dictionary opening, is consumed as one Other token. Any other `<` starts a
            // hex string, which is skipped through its `>`, or to the end if it is never closed.
            if (c == '<') {
                ++pos_;
                if (pos_ < s_.size() && s_[pos_] == '<') {
                    ++pos_;
                } else {
                    while (pos_ < s_.size() && s_[pos_] != '>') ++pos_;
                    if (pos_ < s_.size()) ++pos_;
                }
                return {Kind::Other, {}, 0};
            }
            // The name's text leaves the slash out: `/Encoding` gives a Literal with text
            // "Encoding", and a lone slash gives an empty name.
            if (c == '/') {
                ++pos_;
                return {Kind::Literal, regular(), 0};
            }
            if (is_delimiter(c)) {
                ++pos_;
                return {Kind::Other, {}, 0};
            }
            const std::string_view word = regular();
            // Anything other than a plain signed decimal, such as 8#101 or 1.5, stays a Word, so
            // such a code in the array is never taken as one.
            if (const std::optional<std::int64_t> n = integer(word)) return {Kind::Int, word, *n};
            return {Kind::Word, word, 0};
        }
    }

private:
    std::string_view regular() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && !is_ps_space(s_[pos_]) && !is_delimiter(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // A parenthesised string, nesting and backslash escapes respected.
    void skip_string() {
        // Depth starts at zero and the opening parenthesis raises it to one. A backslash skips the
        // byte after it, so an escaped parenthesis does not count. An unclosed string consumes the
        // rest of the text.
        std::size_t depth = 0;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '\\') {
                if (pos_ < s_.size()) ++pos_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return;
            }
        }
    }

    // A plain decimal integer of at most nine digits, optionally signed.
    static std::optional<std::int64_t> integer(std::string_view w) {
        std::size_t i = 0;
        bool negative = false;
        if (!w.empty() && (w[0] == '+' || w[0] == '-')) {
            negative = w[0] == '-';
            i = 1;
        }
        // Nine digits keep the value below 10^9, far inside int64, so the loop cannot overflow. A
        // bare sign or an empty word is no number.
        if (i == w.size() || w.size() - i > 9) return std::nullopt;
        std::int64_t v = 0;
        for (; i < w.size(); ++i) {
            if (w[i] < '0' || w[i] > '9') return std::nullopt;
            v = v * 10 + (w[i] - '0');
        }
        return negative ? -v : v;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

using Kind = Scanner::Kind;

bool is_word(const Scanner::Token& t, std::string_view w) { return t.kind == Kind::Word && t.text == w; }

// The cleartext part of a decoded program.
std::string_view cleartext(std::span<const std::uint8_t> program, std::optional<std::size_t> length1) {
    std::size_t start = 0;
    std::size_t size = program.size();
    // A PFB segment header is 0x80, the segment type 1, and a four-byte little-endian length. For
    // example, 80 01 10 27 00 00 gives 10000 bytes starting at offset 6, cut to what the program
    // holds.
    if (program.size() >= 6 && program[0] == 0x80 && program[1] == 0x01) {
        const std::size_t segment = std::size_t{program[2]} | (std::size_t{program[3]} << 8) |
                                    (std::size_t{program[4]} << 16) | (std::size_t{program[5]} << 24);
        start = 6;
        size = std::min(segment, program.size() - 6);
    } else if (length1) {
        size = std::min(*length1, program.size());
    }
    // The cap applies on every path, including a program with neither a header nor length1.
    size = std::min(size, limits::kMaxType1CleartextBytes);
    return {reinterpret_cast<const char*>(program.data()) + start, size};
}

}  // namespace

std::optional<std::vector<DiffEntry>> parse_type1_encoding(std::span<const std::uint8_t> program,
                                                           std::optional<std::size_t> length1) {
    Scanner scanner(cleartext(program, length1));
    // Find "/Encoding <n> array"; "/Encoding StandardEncoding" means the base
    // encoding stays.
    for (;;) {
        const Scanner::Token t = scanner.next();
        // What follows eexec is no longer cleartext, so no Encoding is looked for past it.
        if (t.kind == Kind::End || is_word(t, "eexec")) return std::nullopt;
        if (t.kind != Kind::Literal || t.text != "Encoding") continue;
        const Scanner::Token value = scanner.next();
        if (is_word(value, "StandardEncoding")) return std::nullopt;
        // The count before `array` is not used, because the entries alone decide which codes are
        // set. If the Int is not followed by `array`, that next token has been consumed and the
        // search resumes after it.
        if (value.kind == Kind::Int && is_word(scanner.next(), "array")) break;
    }
    // Its "dup <code> /<glyph> put" entries, up to the "readonly def" or
    // "def" that closes it; later entries for a code replace earlier ones.
    std::array<std::optional<std::string>, 256> names;
    bool any = false;
    std::array<Scanner::Token, 4> window{};  // the last four tokens
    for (;;) {
        const Scanner::Token t = scanner.next();
        // The scan also ends at the first `readonly` or `def`, so any entry written after such a
        // word is not seen.
        if (t.kind == Kind::End || is_word(t, "eexec") || is_word(t, "def") || is_word(t, "readonly")) break;
        // Every token shifts the window, Other included, so only four consecutive tokens can
        // match. A `{1 index exch /.notdef put} for` loop is passed over because `index` rather
        // than `dup` leads its window. The window starts as End tokens, which match nothing.
        window = {window[1], window[2], window[3], t};
        if (is_word(window[0], "dup") && window[1].kind == Kind::Int && window[2].kind == Kind::Literal &&
            is_word(window[3], "put") && window[1].value >= 0 && window[1].value <= 255) {
            names[static_cast<std::size_t>(window[1].value)] = std::string(window[2].text);
            any = true;
        }
    }
    // An array with no matching entries gives nullopt, just like having no array at all.
    if (!any) return std::nullopt;
    std::vector<DiffEntry> out;
    // Walking the codes in order gives ascending output, with each set code as DiffCode then
    // DiffName. For example, entries for 65 and then 32 come out as 32, its name, 65, its name.
    for (std::size_t code = 0; code < names.size(); ++code) {
        if (!names[code]) continue;
        out.emplace_back(DiffCode{static_cast<std::uint8_t>(code)});
        out.emplace_back(DiffName{std::move(*names[code])});
    }
    return out;
}

}  // namespace tessera::font
