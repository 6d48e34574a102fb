/*
 * Converts between byte forms and UTF-8 text and formats short strings for output. PDF string
 * bytes reach UTF-8 through decode_text, which picks UTF-16BE or the PDFDocEncoding table. Raw
 * bytes are validated by one routine, utf8_sequence, which both utf8_lossy and is_valid_utf8 call.
 * utf8_decode_at backs the white-space trimming. The other helpers shorten text by character
 * count, escape markup, spell numbers as letters or roman numerals and write fixed three-decimal
 * numbers. The only state kept between calls is the encoding table, built on first use.
 */
#include "tessera/utils/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "tessera/error.hpp"

namespace tessera::utils {

namespace {

// Length of the well-formed UTF-8 sequence at data[i], or 0 when there is
// none; then `bad` is the length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::span<const std::uint8_t> data, std::size_t i, std::size_t& bad) {
    // lo and hi narrow the second byte's range so that overlong forms (after E0 or F0), surrogates
    // (after ED) and values past U+10FFFF (after F4) are rejected; lead bytes C0, C1 and F5 to FF
    // fail at once with bad = 1.
    const std::uint8_t b = data[i];
    if (b < 0x80) return 1;
    std::size_t len;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= data.size()) {
            // bad = k counts the bytes that still formed a valid prefix: for E2 82 41, k = 2
            // fails, so E2 82 becomes one U+FFFD and 41 is read afresh.
            bad = k;
            return 0;
        }
        const std::uint8_t c = data[i + k];
        const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return len;
}

}  // namespace

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Only a guess: each invalid byte grows to three output bytes.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        if (std::size_t len = utf8_sequence(bytes, i, bad)) {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        std::size_t len = utf8_sequence(bytes, i, bad);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

std::string decode_utf16be(std::span<const std::uint8_t> b) {
    std::string out;
    // One unit becomes at most 3 UTF-8 bytes, and a surrogate pair (two units) becomes 4.
    out.reserve(b.size() / 2 * 3);
    std::size_t i = 0;
    const std::size_t n = b.size();
    // Requiring two bytes left drops a lone final byte.
    while (i + 1 < n) {
        char32_t u = (char32_t{b[i]} << 8) | b[i + 1];
        i += 2;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < n) {
                char32_t v = (char32_t{b[i]} << 8) | b[i + 1];
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    i += 2;
                    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                    append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
                    continue;
                }
            }
            // The unit after an unpaired high surrogate is not consumed, so it is decoded on its
            // own next time round.
            append_utf8(out, kReplacement);
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            append_utf8(out, kReplacement);
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Byte offset where character number `k` starts (text.size() past the last).
std::size_t char_offset(std::string_view text, std::size_t k) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a continuation byte counts as one character, stray invalid bytes
        // included.
        if (!is_continuation(text[i])) {
            if (seen == k) return i;
            ++seen;
        }
    }
    return text.size();
}

std::size_t char_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

const char* escape_for(char c) {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '"': return "&quot;";
        case '\'': return "&#x27;";
        default: return nullptr;
    }
}

}  // namespace

const std::array<char32_t, 256>& pdf_doc_encoding() {
    static const std::array<char32_t, 256> table = [] {
        std::array<char32_t, 256> t{};
        // The table starts as the identity, and the listed bytes then override it; a 0 marks a
        // byte the encoding leaves undefined.
        for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char32_t>(i);
        const struct {
            std::uint8_t byte;
            char32_t cp;
        } differ[] = {
            {0x16, 0x0017}, {0x18, 0x02D8}, {0x19, 0x02C7}, {0x1A, 0x02C6}, {0x1B, 0x02D9}, {0x1C, 0x02DD},
            {0x1D, 0x02DB}, {0x1E, 0x02DA}, {0x1F, 0x02DC}, {0x7F, 0x0000}, {0x80, 0x2022}, {0x81, 0x2020},
            {0x82, 0x2021}, {0x83, 0x2026}, {0x84, 0x2014}, {0x85, 0x2013}, {0x86, 0x0192}, {0x87, 0x2044},
            {0x88, 0x2039}, {0x89, 0x203A}, {0x8A, 0x2212}, {0x8B, 0x2030}, {0x8C, 0x201E}, {0x8D, 0x201C},
            {0x8E, 0x201D}, {0x8F, 0x2018}, {0x90, 0x2019}, {0x91, 0x201A}, {0x92, 0x2122}, {0x93, 0xFB01},
            {0x94, 0xFB02}, {0x95, 0x0141}, {0x96, 0x0152}, {0x97, 0x0160}, {0x98, 0x0178}, {0x99, 0x017D},
            {0x9A, 0x0131}, {0x9B, 0x0142}, {0x9C, 0x0153}, {0x9D, 0x0161}, {0x9E, 0x017E}, {0x9F, 0x0000},
            {0xA0, 0x20AC}, {0xAD, 0x0000},
        };
        for (const auto& d : differ) t[d.byte] = d.cp;
        return t;
    }();
    return table;
}

std::string decode_text(std::span<const std::uint8_t> bytes) {
    // The FE FF mark itself is not decoded.
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return decode_utf16be(bytes.subspan(2));
    const auto& table = pdf_doc_encoding();
    std::string out;
    out.reserve(bytes.size());
    // An undefined byte still yields one character, U+0000.
    for (std::uint8_t b : bytes) append_utf8(out, table[b]);
    return out;
}

std::string shorten_str(std::string_view text, std::size_t size) {
    // char_offset returns the full length when size exceeds the character count, so short texts
    // come back whole.
    if (size < 7) return std::string(text.substr(0, char_offset(text, size)));
    const std::size_t count = char_count(text);
    if (count <= size) return std::string(text);
    // For size 11 and a 20-character text, k = 3, so 3 + 5 + 3 = 11 characters; an even size such
    // as 8 gives k = 1 and only 7 characters.
    const std::size_t k = (size - 5) / 2;
    std::string out(text.substr(0, char_offset(text, k)));
    out += " ... ";
    out += text.substr(char_offset(text, count - k));
    return out;
}

std::string make_compat_str(std::string_view text) {
    // In UTF-8 a zero byte only ever stands for U+0000.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\0') out.push_back(c);
    }
    return out;
}

std::string format_int_alpha(std::uint32_t value) {
    if (value == 0) throw PdfError::invalid_argument("value must be positive");
    std::string out;
    std::uint32_t n = value;
    while (n > 0) {
        // Decrementing before each digit makes the base bijective: 27 gives n = 26, digit a, then
        // n = 1, n = 0, digit a, so "aa"; 52 gives "az".
        --n;
        out.push_back(static_cast<char>('a' + n % 26));
        n /= 26;
    }
    // Digits come out least significant first.
    std::reverse(out.begin(), out.end());
    return out;
}

std::string format_int_roman(std::uint32_t value) {
    if (value < 1 || value > 3999) throw PdfError::invalid_argument("value must be in range 1..4000");
    static constexpr struct {
        std::uint32_t value;
        const char* text;
    } kNumerals[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"},
    };
    std::string out;
    for (const auto& r : kNumerals) {
        // Greedy from the largest value: 1994 takes m, cm, xc, iv, giving "mcmxciv".
        while (value >= r.value) {
            out += r.text;
            value -= r.value;
        }
    }
    return out;
}

std::string_view enc(std::string_view text, std::string& storage) {
    auto first = std::find_if(text.begin(), text.end(), [](char c) { return escape_for(c) != nullptr; });
    if (first == text.end()) return text;
    storage.clear();
    storage.reserve(text.size() + 16);
    // The prefix before the first character that needs escaping is copied in one step; the extra
    // 16 bytes are only a guess at the growth.
    storage.append(text.begin(), first);
    for (auto it = first; it != text.end(); ++it) {
        if (const char* e = escape_for(*it)) {
            storage += e;
        } else {
            storage.push_back(*it);
        }
    }
    return storage;
}

std::string enc(std::string_view text) {
    std::string storage;
    // The view may point into the local storage, so it is copied into the result before storage
    // goes away.
    return std::string(enc(text, storage));
}

void append_fixed3(std::string& out, double v) {
    // Handled here so that these values keep this spelling instead of the one to_chars would
    // write.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    // Wide enough for the largest double written out in full.
    char buf[400];
    // With fixed precision 3 the digits are rounded from the exact binary value: 1.0625, exactly
    // halfway, becomes "1.062".
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    out.append(buf, res.ptr);
}

std::string bbox2str(double x0, double y0, double x1, double y1) {
    std::string out;
    append_fixed3(out, x0);
    out.push_back(',');
    append_fixed3(out, y0);
    out.push_back(',');
    append_fixed3(out, x1);
    out.push_back(',');
    append_fixed3(out, y1);
    return out;
}

char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    const auto b = static_cast<unsigned char>(s[i]);
    len = 1;
    if (b < 0x80) return b;
    // On any failure len stays 1, so a caller steps over one byte.
    if (b < 0xC2 || b > 0xF4) return 0xFFFD;
    const std::size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    if (s.size() - i < n) return 0xFFFD;
    for (std::size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0xFFFD;
    }
    // Masks the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four. E2 82 AC
    // gives 0x2, then 0x82, then 0x20AC.
    char32_t cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};  // shorter forms are not well formed
    if (cp < kMin[n]) return 0xFFFD;
    len = n;
    return cp;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view s) {
    while (!s.empty()) {
        std::size_t len = 0;
        if (!is_unicode_space(utf8_decode_at(s, 0, len))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        // The decoded sequence must end exactly at the text's end, so a truncated tail such as E2
        // 80 stops the trimming instead of being removed.
        if (!is_unicode_space(utf8_decode_at(s, start, len)) || start + len != s.size()) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // The size test comes first, so std::equal never reads past the end of b.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace tessera::utils
