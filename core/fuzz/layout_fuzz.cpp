// Layout analysis over glyph boxes made from arbitrary bytes, NaN, infinities,
// negative zero and inverted boxes included: the box pass agrees with its
// literal form, and the analysis keeps every glyph, with and without a group
// hierarchy.
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <span>

#include "tessera/layout/grouping.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/layout/types.hpp"

using namespace tessera::layout;

namespace {

// Aborting turns any failed property into a crash, which the fuzzer reports together with the
// input that caused it.
void check(bool ok) {
    if (!ok) std::abort();
}

// Bytes 0xF0 to 0xF5 give the awkward values; every other byte is read as a signed byte and
// halved, so 0x10 gives 8.0, 0xFF gives -0.5 and 0x80 gives -64.0.
double coord(std::uint8_t b) {
    switch (b) {
        case 0xF0: return std::numeric_limits<double>::quiet_NaN();
        case 0xF1: return std::numeric_limits<double>::infinity();
        case 0xF2: return -std::numeric_limits<double>::infinity();
        case 0xF3: return -0.0;
        case 0xF4: return 1e300;
        case 0xF5: return -1e300;
        default: return static_cast<double>(static_cast<std::int8_t>(b)) * 0.5;
    }
}

std::size_t count_chars(std::span<const TextLineElement> els) {
    std::size_t n = 0;
    for (const auto& e : els) n += std::holds_alternative<LTChar>(e);
    return n;
}

// Counts the characters inside text boxes' lines, inside bare text lines and loose at the top
// level; any other item counts as zero.
std::size_t chars_in(const LTPage& page) {
    std::size_t n = 0;
    for (const LTItem& item : page.container.items) {
        if (const auto* box = std::get_if<TextBoxType>(&item))
            std::visit(
                [&](const auto& b) {
                    for (const auto& l : b.lines) n += count_chars(l.elements);
                },
                *box);
        if (const auto* line = std::get_if<TextLineType>(&item))
            std::visit([&](const auto& l) { n += count_chars(l.elements); }, *line);
        n += std::holds_alternative<LTChar>(item);
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    LAParams p;
    p.line_margin = coord(data[0]) * 0.25;
    p.char_margin = coord(data[1]) * 0.25;
    p.detect_vertical = data[2] & 1;
    p.line_overlap = (data[2] >> 1) * 0.01;
    p.word_margin = data[3] * 0.01;
    std::span<const std::uint8_t> rest(data + 4, size - 4);

    // Each complete group of four bytes makes one glyph, and a shorter tail is ignored. Because
    // the width and height come from coord, they can be negative (an inverted box), NaN or
    // infinite.
    LTPage page(1, {0, 0, 100, 100}, 0);
    AnalysisStore fast, slow;
    for (std::size_t k = 0; k + 4 <= rest.size(); k += 4) {
        double x0 = coord(rest[k]), y0 = coord(rest[k + 1]);
        double x1 = x0 + coord(rest[k + 2]), y1 = y0 + coord(rest[k + 3]);
        // A first byte whose low three bits are zero makes a blank: 0x08 gives " ", 0x09 gives
        // "x".
        LTChar c = LTChar::builder({x0, y0, x1, y1}, (rest[k] & 7) == 0 ? " " : "x", "F", 1).build();
        page.add(c);
        fast.push_char(c);
        // The same glyph feeds the page and both stores, so it is moved only after the page and
        // the fast store have used it.
        slow.push_char(std::move(c));
    }
    // Only characters were added, so n is the number of glyphs that the analysis must keep.
    const std::size_t n = page.container.items.size();

    // Every line, the empty ones too: the literal and the fast pass agree.
    auto lines = group_chars_into_lines(p, fast);
    // The lines this call returns are dropped; both box passes then take the fast store's lines,
    // so any difference between a and b comes from the box passes alone.
    group_chars_into_lines(p, slow);
    auto a = group_lines_into_boxes(p, fast, lines);
    auto b = group_lines_into_boxes_by_scan(p, slow, lines);
    check(a.size() == b.size());
    for (std::size_t k = 0; k < a.size(); ++k) check(fast.boxes[a[k]].lines == slow.boxes[b[k]].lines);

    // The copy is taken before any analysis, so the second run also starts from loose characters.
    LTPage flow = page;
    p.boxes_flow = std::nullopt;
    page.analyze(p);
    check(chars_in(page) == n);
    // data[0] % 3 - 1 gives -1, 0 or 1; for example data[0] = 5 gives 1.
    p.boxes_flow = (data[0] % 3) - 1.0;
    flow.analyze(p);
    check(chars_in(flow) == n);
    for (const LTItem& item : flow.container.items)
        if (const auto* box = std::get_if<TextBoxType>(&item)) (void)get_text(*box);
    return 0;
}
