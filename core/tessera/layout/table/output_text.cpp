#include "tessera/layout/table/output_text.hpp"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tessera::layout::table {

namespace {

struct BidiCloser {
    void operator()(UBiDi* b) const { ubidi_close(b); }
};
using BidiPtr = std::unique_ptr<UBiDi, BidiCloser>;

// Whether f holds for a non-ASCII scalar of the UTF-8 text (ill-formed
// bytes skipped).
template <class F>
bool any_code_point(std::string_view text, F&& f) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c >= 0 && f(c)) return true;
    }
    return false;
}

// Only a right-to-left character, embedding, override or isolate gives an
// odd level; without one every level is even and the display order is the
// logical one, so such lines (nearly all text) skip the algorithm.
bool may_reorder(std::string_view line) {
    return any_code_point(line, [](UChar32 c) {
        switch (u_charDirection(c)) {
            case U_RIGHT_TO_LEFT:
            case U_RIGHT_TO_LEFT_ARABIC:
            case U_RIGHT_TO_LEFT_EMBEDDING:
            case U_RIGHT_TO_LEFT_OVERRIDE:
            case U_RIGHT_TO_LEFT_ISOLATE:
                return true;
            default:
                return false;
        }
    });
}

void append_reordered_line(std::string& out, std::string_view line) {
    if (!may_reorder(line)) {
        out.append(line);
        return;
    }
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<std::int32_t>(line.size())));
    UErrorCode err = U_ZERO_ERROR;
    BidiPtr para(ubidi_open());
    BidiPtr display(ubidi_open());
    if (!para || !display) {
        out.append(line);
        return;
    }
    ubidi_setPara(para.get(), text.getBuffer(), text.length(), UBIDI_DEFAULT_LTR, nullptr, &err);
    const std::int32_t count = U_SUCCESS(err) ? ubidi_countParagraphs(para.get()) : 0;
    if (count <= 0) {
        out.append(line);
        return;
    }
    // Each paragraph is one display line (rules L1 and L2, no mirroring).
    std::string reordered;
    std::vector<UChar> buf;
    for (std::int32_t p = 0; p < count; ++p) {
        std::int32_t start = 0, limit = 0;
        ubidi_getParagraphByIndex(para.get(), p, &start, &limit, nullptr, &err);
        ubidi_setLine(para.get(), start, limit, display.get(), &err);
        buf.resize(static_cast<std::size_t>(limit - start) + 1);
        const std::int32_t len =
            ubidi_writeReordered(display.get(), buf.data(), static_cast<std::int32_t>(buf.size()), 0, &err);
        if (U_FAILURE(err)) {
            out.append(line);  // keep the logical text rather than lose it
            return;
        }
        icu::UnicodeString(buf.data(), len).toUTF8String(reordered);
    }
    out.append(reordered);
}

bool has_presentation_form(std::string_view text) {
    return any_code_point(text, [](UChar32 c) { return (c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF); });
}

std::string normalize_presentation_forms(std::string text) {
    if (!has_presentation_form(text)) return text;
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
    if (U_FAILURE(err)) return text;
    const icu::UnicodeString in =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    const icu::UnicodeString normalized = nfkc->normalize(in, err);
    if (U_FAILURE(err)) return text;
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

}  // namespace

std::string reorder_text_for_output(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        if (end > pos) append_reordered_line(out, text.substr(pos, end - pos));
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        pos = nl + 1;
    }
    return normalize_presentation_forms(std::move(out));
}

}  // namespace tessera::layout::table
