/*
 * Turns UTF-8 text into its SASLprep form. It decodes the text strictly into code points, drops
 * table B.1 characters and maps non-ASCII spaces to SPACE, normalises with ICU NFKC, refuses mixed
 * bidirectional or prohibited text, and re-encodes the result as UTF-8. The code-point buffers
 * held in saslprep are Wiped, so they are cleared whether it returns or throws. Every lookup goes
 * through `in` over the sorted range tables included below.
 */
#include "tessera/document/saslprep.hpp"

#include "tessera/utils/text.hpp"

#include <unicode/unorm2.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/codec/digest.hpp"
#include "tessera/error.hpp"

namespace tessera::document {

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "tessera/data/saslprep_tables.inc"

// upper_bound finds the first range starting after c, so only the range before it can hold c; this
// needs the ranges sorted and disjoint. Example: with {0x20,0x20} and {0xA0,0xA0}, c = 0x50 stops
// at the second range, and 0x50 > 0x20 gives false.
bool in(std::span<const CodePointRange> table, char32_t c) {
    auto it = std::upper_bound(table.begin(), table.end(), c,
                               [](char32_t v, const CodePointRange& r) { return v < r.first; });
    return it != table.begin() && c <= std::prev(it)->last;
}

constexpr char32_t kReplacement = 0xFFFD;

// Strict UTF-8: every byte that does not start a well-formed sequence
// (overlong forms, surrogates and values above U+10FFFF included) becomes
// U+FFFD.
std::vector<char32_t> decode_utf8(std::string_view s) {
    std::vector<char32_t> out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::size_t n = s.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        std::size_t len = 0;
        char32_t c = 0;
        char32_t min = 0;
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        } else if ((b & 0xE0) == 0xC0) {
            // Example: C3 A9 gives c = 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least min
            // 0x80 and is accepted. Overlong C0 80 gives 0, which is below min and is replaced.
            len = 2, c = b & 0x1F, min = 0x80;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3, c = b & 0x0F, min = 0x800;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4, c = b & 0x07, min = 0x10000;
        }
        // A lead byte that matches no pattern (a stray continuation byte or F8..FF) leaves len at
        // 0. A sequence cut off by the end of input also fails here.
        bool ok = len != 0 && n - i >= len;
        for (std::size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) ok = false;
            else c = c << 6 | (p[i + k] & 0x3F);
        }
        if (ok && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) ok = false;
        if (!ok) {
            out.push_back(kReplacement);
            // Only one byte is consumed, so each byte after a bad lead is read again. Each stray
            // continuation byte then becomes its own U+FFFD.
            ++i;
            continue;
        }
        out.push_back(c);
        i += len;
    }
    return out;
}

// Password material passes through these buffers; clear them on every exit.
template <class T>
struct Wiped {
    std::vector<T> v;
    ~Wiped() { codec::secure_wipe(v); }
};

// NFKC through ICU, on UTF-16.
std::vector<char32_t> nfkc(const std::vector<char32_t>& text) {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFKCInstance(&status);
    if (U_FAILURE(status)) throw PdfError::encryption_error("Unicode normalizer unavailable");

    Wiped<UChar> src;
    src.v.reserve(text.size() * 2);
    for (char32_t c : text) {
        if (c >= 0x10000) {
            // Splits into a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600, giving high
            // 0xD83D and low 0xDE00.
            src.v.push_back(static_cast<UChar>(0xD800 + ((c - 0x10000) >> 10)));
            src.v.push_back(static_cast<UChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        } else {
            src.v.push_back(static_cast<UChar>(c));
        }
    }
    // The bound keeps src_len, and dst's size of twice that plus 16, inside int32_t.
    if (src.v.size() > INT32_MAX / 4) throw PdfError::saslprep_error("failed prohibited character check");
    const auto src_len = static_cast<int32_t>(src.v.size());

    Wiped<UChar> dst;
    dst.v.resize(src.v.size() * 2 + 16);
    int32_t len =
        unorm2_normalize(normalizer, src.v.data(), src_len, dst.v.data(), static_cast<int32_t>(dst.v.size()), &status);
    // ICU reports the length it needs. The old buffer is wiped, then the call is rerun with
    // exactly that length.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        codec::secure_wipe(dst.v);
        dst.v.assign(static_cast<std::size_t>(len), 0);
        status = U_ZERO_ERROR;
        len = unorm2_normalize(normalizer, src.v.data(), src_len, dst.v.data(), len, &status);
    }
    if (U_FAILURE(status)) throw PdfError::encryption_error("Unicode normalization failed");

    std::vector<char32_t> out;
    out.reserve(static_cast<std::size_t>(len));
    for (int32_t k = 0; k < len; ++k) {
        char32_t u = dst.v[static_cast<std::size_t>(k)];
        // Rejoins surrogate pairs into one code point. A high surrogate without a following low
        // one is kept as a code point of its own.
        if (u >= 0xD800 && u <= 0xDBFF && k + 1 < len) {
            char32_t lo = dst.v[static_cast<std::size_t>(k) + 1];
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                ++k;
            }
        }
        out.push_back(u);
    }
    return out;
}

// Text that starts right-to-left may hold no D.2 (left-to-right) character. Any other text may
// hold no D.1 character.
bool is_prohibited(char32_t c, bool rtl_text, bool prohibit_unassigned) {
    return in(kTableC12, c) || in(kTableC21, c) || in(kTableC22, c) || in(kTableC3, c) || in(kTableC4, c) ||
           in(kTableC5, c) || in(kTableC6, c) || in(kTableC7, c) || in(kTableC8, c) || in(kTableC9, c) ||
           (rtl_text ? in(kTableD2, c) : in(kTableD1, c)) || (prohibit_unassigned && in(kTableA1, c));
}

}  // namespace

bool in_table_a1(char32_t c) { return in(kTableA1, c); }
bool in_table_b1(char32_t c) { return in(kTableB1, c); }
bool in_table_c12(char32_t c) { return in(kTableC12, c); }
bool in_table_c21(char32_t c) { return in(kTableC21, c); }
bool in_table_c22(char32_t c) { return in(kTableC22, c); }
bool in_table_c8(char32_t c) { return in(kTableC8, c); }
bool in_table_c9(char32_t c) { return in(kTableC9, c); }
bool in_table_d1(char32_t c) { return in(kTableD1, c); }
bool in_table_d2(char32_t c) { return in(kTableD2, c); }

std::string saslprep(std::string_view data, bool prohibit_unassigned_code_points) {
    // Empty input gives an empty result without any check.
    if (data.empty()) return {};
    Wiped<char32_t> input{decode_utf8(data)};

    // Mapping: B.1 to nothing, non-ASCII spaces to SPACE.
    Wiped<char32_t> mapped;
    mapped.v.reserve(input.v.size());
    for (char32_t c : input.v) {
        if (in(kTableB1, c)) continue;
        mapped.v.push_back(in(kTableC12, c) ? U' ' : c);
    }
    // Input made only of B.1 characters ends here, also with no error.
    if (mapped.v.empty()) return {};

    Wiped<char32_t> text{nfkc(mapped.v)};
    if (text.v.empty()) return {};

    // A text that starts right-to-left must end right-to-left; mixing with
    // left-to-right characters is caught as prohibited below.
    const bool rtl = in(kTableD1, text.v.front());
    // Once the first character is R or AL, the last one must be too.
    if (rtl && !in(kTableD1, text.v.back())) throw PdfError::saslprep_error("failed bidirectional check");
    for (char32_t c : text.v)
        if (is_prohibited(c, rtl, prohibit_unassigned_code_points))
            throw PdfError::saslprep_error("failed prohibited character check");

    std::string out;
    // Four bytes is the most UTF-8 needs per code point.
    out.reserve(text.v.size() * 4);
    for (char32_t c : text.v) utils::append_utf8(out, c);
    return out;
}

}  // namespace tessera::document
