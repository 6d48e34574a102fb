#include "tessera/document/xref.hpp"

#include <algorithm>

#include "tessera/error.hpp"

namespace tessera::document {

std::vector<std::uint32_t> XRef::get_objids() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(offsets.size());
    for (const auto& [id, entry] : offsets) ids.push_back(id);
    return ids;
}

std::pair<std::int64_t, std::size_t> read_number(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    bool negative = false;
    if (i < bytes.size() && bytes[i] == '-') {
        negative = true;
        ++i;
    }
    std::size_t digits_start = i;
    std::uint64_t value = 0;
    bool overflow = false;
    while (i < bytes.size() && bytes[i] >= '0' && bytes[i] <= '9') {
        if (!overflow && (__builtin_mul_overflow(value, 10u, &value) ||
                          __builtin_add_overflow(value, static_cast<unsigned>(bytes[i] - '0'), &value)))
            overflow = true;
        ++i;
    }
    if (i == digits_start) throw PdfError::syntax_error("expected number");
    // The magnitude of the least 64-bit integer is one more than the greatest.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (overflow || value > kMax + (negative ? 1 : 0)) throw PdfError::syntax_error("invalid number");
    std::int64_t out = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return {out, i};
}

namespace {

bool is_ascii_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }

// Length of the whitespace character at p (ASCII tab..CR and space, or a
// Unicode space separator in UTF-8), 0 if none.
std::size_t space_len(std::span<const std::uint8_t> d, std::size_t p) {
    std::uint8_t c = d[p];
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c < 0x80) return 0;
    auto at = [&](std::size_t k) -> int { return p + k < d.size() ? d[p + k] : -1; };
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;  // NEL, NBSP
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;     // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
        int b = at(2);
        if ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF)
            return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::size_t skip_spaces(std::span<const std::uint8_t> d, std::size_t p) {
    while (p < d.size()) {
        std::size_t n = space_len(d, p);
        if (!n) break;
        p += n;
    }
    return p;
}

// Whether the character at p continues a word (letter, digit, underscore).
// Non-ASCII characters count as word characters unless they are spaces or
// not valid UTF-8.
bool word_char_at(std::span<const std::uint8_t> d, std::size_t p) {
    if (p >= d.size()) return false;
    std::uint8_t c = d[p];
    if (c < 0x80) return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (space_len(d, p)) return false;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || p + len > d.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
        if ((d[p + k] & 0xC0) != 0x80) return false;
    return true;
}

}  // namespace

std::optional<HeaderMatch> next_object_header(std::span<const std::uint8_t> d, std::size_t from,
                                              bool signed_generation) {
    std::size_t p = from;
    const std::size_t n = d.size();
    while (p < n) {
        if (!is_ascii_digit(d[p])) {
            ++p;
            continue;
        }
        // A candidate first number: the digit run from p. Any later start
        // inside the same run would meet the same text after the run, so a
        // failure moves past the whole run.
        HeaderMatch m{};
        m.start = m.num_begin = p;
        std::size_t q = p;
        while (q < n && is_ascii_digit(d[q])) ++q;
        m.num_end = q;
        std::size_t run_end = q;
        std::size_t r = skip_spaces(d, q);
        if (signed_generation && r > q && r + 1 < n && d[r] == '-' && is_ascii_digit(d[r + 1])) ++r;
        if (r > q && r < n && is_ascii_digit(d[r])) {
            m.gen_begin = r;
            while (r < n && is_ascii_digit(d[r])) ++r;
            m.gen_end = r;
            std::size_t s = skip_spaces(d, r);
            if (s > r && s + 3 <= n && d[s] == 'o' && d[s + 1] == 'b' && d[s + 2] == 'j' && !word_char_at(d, s + 3)) {
                m.end = s + 3;
                return m;
            }
        }
        p = run_end;
    }
    return std::nullopt;
}

std::optional<HeaderMatch> object_header_ending_at(std::span<const std::uint8_t> d, std::size_t from,
                                                   std::size_t keyword) {
    if (keyword > d.size() || d.size() - keyword < 3 || word_char_at(d, keyword + 3)) return std::nullopt;
    // Before its keyword a header holds digits, spaces (a Unicode space is
    // bytes of 0x80 and above) and the generation's sign only, none of them
    // in "obj": the header begins in that run and ends at this keyword, if
    // any does.
    std::size_t begin = keyword;
    while (begin > from) {
        const std::uint8_t c = d[begin - 1];
        if (!is_ascii_digit(c) && c != ' ' && c != '-' && (c < 0x09 || c > 0x0D) && c < 0x80) break;
        --begin;
    }
    std::optional<HeaderMatch> m = next_object_header(d.first(keyword + 3), begin, true);
    if (m && m->end == keyword + 3) return m;
    return std::nullopt;
}

}  // namespace tessera::document
