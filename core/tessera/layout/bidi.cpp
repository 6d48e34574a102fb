/*
 * Brings output text from logical into display order one line at a time, and normalises Arabic
 * presentation forms, for the get_text of lines and boxes. The text is cut at each "\n". A quick
 * byte scan sends only lines holding a right-to-left character or a right-to-left embedding,
 * override or isolate through the ICU bidi algorithm, and appends every other line as it is. After
 * reordering, the whole text is NFKC-normalised, but only when it holds a presentation-form
 * character. ICU failures keep the logical text instead of dropping it.
 */
#include "tessera/layout/bidi.hpp"

#include <memory>

#include <unicode/normalizer2.h>
#include <unicode/ubidi.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace tessera::layout::bidi {

namespace {

struct BidiCloser {
    void operator()(UBiDi* b) const { ubidi_close(b); }
};
using BidiPtr = std::unique_ptr<UBiDi, BidiCloser>;

// Without a right-to-left character or a right-to-left embedding, override
// or isolate, every resolved level is even, and the display order is the
// logical one: such lines (nearly all text) skip the algorithm.
bool may_reorder(std::string_view line) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(line.data());
    const auto n = static_cast<std::int32_t>(line.size());
    // ASCII bytes hold no right-to-left character, so they are stepped over one byte at a time
    // without decoding.
    for (std::int32_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        UChar32 c;
        // U8_NEXT advances i past the sequence and yields a negative c for ill-formed UTF-8, which
        // is then skipped.
        U8_NEXT(s, i, n, c);
        if (c < 0) continue;
        switch (u_charDirection(c)) {
            case U_RIGHT_TO_LEFT:
            case U_RIGHT_TO_LEFT_ARABIC:
            case U_RIGHT_TO_LEFT_EMBEDDING:
            case U_RIGHT_TO_LEFT_OVERRIDE:
            case U_RIGHT_TO_LEFT_ISOLATE: return true;
            default: break;
        }
    }
    return false;
}

void append_reordered_line(std::string& out, std::string_view line) {
    if (!may_reorder(line)) {
        out.append(line);
        return;
    }
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<std::int32_t>(line.size())));
    UErrorCode err = U_ZERO_ERROR;
    // `para` holds the whole line and `display` receives one paragraph at a time from
    // ubidi_setLine. Both are closed by BidiPtr on every return.
    BidiPtr para(ubidi_open());
    BidiPtr display(ubidi_open());
    if (!para || !display) {
        out.append(line);
        return;
    }
    // ICU also ends paragraphs at paragraph-separator characters other than "\n", so one line can
    // hold several paragraphs.
    ubidi_setPara(para.get(), text.getBuffer(), text.length(), UBIDI_DEFAULT_LTR, nullptr, &err);
    const std::int32_t count = U_SUCCESS(err) ? ubidi_countParagraphs(para.get()) : 0;
    if (count <= 0) {
        out.append(line);
        return;
    }
    // Each paragraph is one display line: L1 and L2 apply, mirroring does not.
    std::string reordered;
    std::vector<UChar> buf;
    for (std::int32_t p = 0; p < count; ++p) {
        std::int32_t start = 0, limit = 0;
        ubidi_getParagraphByIndex(para.get(), p, &start, &limit, nullptr, &err);
        ubidi_setLine(para.get(), start, limit, display.get(), &err);
        // With no options, ubidi_writeReordered writes as many units as the paragraph holds. The
        // extra unit leaves room for the terminator.
        buf.resize(static_cast<std::size_t>(limit - start) + 1);
        const std::int32_t len =
            ubidi_writeReordered(display.get(), buf.data(), static_cast<std::int32_t>(buf.size()), 0, &err);
        // `err` is shared by getParagraphByIndex, setLine and writeReordered, so a failure in any
        // of them shows up here. The partly built `reordered` is dropped, so a line comes out
        // either all reordered or all logical.
        if (U_FAILURE(err)) {
            out.append(line);  // keep the logical text rather than lose it
            return;
        }
        icu::UnicodeString(buf.data(), len).toUTF8String(reordered);
    }
    out.append(reordered);
}

bool has_presentation_form(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto n = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < n;) {
        if (s[i] < 0xEF) {  // U+FB50..U+FEFF all start with the byte EF
            ++i;
            continue;
        }
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if ((c >= 0xFB50 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF)) return true;
    }
    return false;
}

}  // namespace

std::string reorder_text_per_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        // An empty line appends nothing, but its "\n" is still kept.
        if (end > pos) append_reordered_line(out, text.substr(pos, end - pos));
        if (nl == std::string_view::npos) break;
        out.push_back('\n');
        pos = nl + 1;
    }
    return out;
}

std::string normalize_presentation_forms_for_output(std::string_view text) {
    // Once one presentation form appears, NFKC changes every compatibility character in the text,
    // for example ligatures elsewhere on the page.
    if (!has_presentation_form(text)) return std::string(text);
    UErrorCode err = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(err);
    if (U_FAILURE(err)) return std::string(text);
    const icu::UnicodeString in =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
    icu::UnicodeString normalized = nfkc->normalize(in, err);
    if (U_FAILURE(err)) return std::string(text);
    std::string out;
    normalized.toUTF8String(out);
    return out;
}

// Asks for the NFKC instance once and discards the result, so that ICU loads its data now rather
// than on first use.
void load_normalizer() {
    UErrorCode err = U_ZERO_ERROR;
    (void)icu::Normalizer2::getNFKCInstance(err);
}

std::string reorder_text_for_output(std::string_view text) {
    // Reordering runs first, so normalisation sees display-order text.
    return normalize_presentation_forms_for_output(reorder_text_per_line(text));
}

std::string collect_reordered_text(std::span<const TextLineElement> elements) {
    std::string text;
    // The element texts are joined before reordering, so any "\n" inside an element starts a new
    // line.
    for (const TextLineElement& e : elements) text += element_text(e);
    return reorder_text_for_output(text);
}

}  // namespace tessera::layout::bidi

namespace tessera::layout {

std::string LTTextLineHorizontal::get_text() const { return bidi::collect_reordered_text(elements); }
std::string LTTextLineVertical::get_text() const { return bidi::collect_reordered_text(elements); }
std::string get_text(const TextLineType& line) {
    return std::visit([](const auto& l) { return l.get_text(); }, line);
}

std::string LTTextBoxHorizontal::get_text() const {
    std::string out;
    // Each line is reordered on its own and the results are concatenated with no separator added.
    for (const auto& l : lines) out += l.get_text();
    return out;
}
std::string LTTextBoxVertical::get_text() const {
    std::string out;
    for (const auto& l : lines) out += l.get_text();
    return out;
}
std::string get_text(const TextBoxType& box) {
    return std::visit([](const auto& b) { return b.get_text(); }, box);
}

}  // namespace tessera::layout
