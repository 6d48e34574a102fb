#include "tessera/document/repair.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "tessera/utils/number.hpp"

namespace tessera::document {

namespace {

// Only these five count here: NUL and vertical tab are not box whitespace.
bool is_box_space(std::uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

struct Run {
    std::size_t begin;
    std::size_t end;
};

// Reorders the bytes strictly between "[" and "]" when they are four numbers
// with a corner out of order. Whitespace keeps its positions; tokens move as
// written, so the length never changes.
void reorder_box(std::span<std::uint8_t> content) {
    std::array<Run, 4> tokens{};
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        while (i < content.size() && is_box_space(content[i])) ++i;
        if (i == content.size()) break;
        std::size_t start = i;
        while (i < content.size() && !is_box_space(content[i])) ++i;
        if (count == tokens.size()) return;  // more than four entries
        tokens[count++] = {start, i};
    }
    if (count != 4) return;

    std::array<double, 4> v{};
    for (std::size_t k = 0; k < 4; ++k) {
        auto text = std::string_view(reinterpret_cast<const char*>(content.data()) + tokens[k].begin,
                                     tokens[k].end - tokens[k].begin);
        auto parsed = utils::parse_float_text(text);
        if (!parsed) return;
        v[k] = *parsed;
    }
    // Comparisons with NaN are false: such a box is left as it is.
    bool swap_x = v[0] > v[2];
    bool swap_y = v[1] > v[3];
    if (!swap_x && !swap_y) return;

    std::array<std::size_t, 4> order{0, 1, 2, 3};
    if (swap_x) std::swap(order[0], order[2]);
    if (swap_y) std::swap(order[1], order[3]);

    std::vector<std::uint8_t> out;
    out.reserve(content.size());
    std::size_t prev_end = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        out.insert(out.end(), content.begin() + prev_end, content.begin() + tokens[k].begin);
        const Run& src = tokens[order[k]];
        out.insert(out.end(), content.begin() + src.begin, content.begin() + src.end);
        prev_end = tokens[k].end;
    }
    out.insert(out.end(), content.begin() + prev_end, content.end());
    std::copy(out.begin(), out.end(), content.begin());
}

}  // namespace

void fix_box(std::span<std::uint8_t> data, std::string_view key) {
    const std::size_t n = data.size();
    const std::size_t klen = key.size();
    if (klen == 0) return;
    std::size_t i = 0;
    while (i <= n && n - i >= klen) {
        if (std::memcmp(data.data() + i, key.data(), klen) != 0) {
            // Only a position holding the key's first byte can start a match.
            const void* next = std::memchr(data.data() + i + 1, key[0], n - i - 1);
            if (!next) return;
            i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(next) - data.data());
            continue;
        }
        std::size_t j = i + klen;
        while (j < n && is_box_space(data[j])) ++j;
        if (j >= n) return;
        if (data[j] != '[') {
            i = j;
            continue;
        }
        auto close = std::find(data.begin() + j + 1, data.end(), std::uint8_t(']'));
        if (close == data.end()) return;  // no later box can be complete
        std::size_t end = static_cast<std::size_t>(close - data.begin());
        std::size_t len = end - (j + 1);
        reorder_box(data.subspan(j + 1, len));
        i = end + 1;
    }
}

std::vector<std::uint8_t> repair_bytes(std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> out(input.begin(), input.end());
    fix_box(out, "/MediaBox");
    fix_box(out, "/CropBox");
    return out;
}

}  // namespace tessera::document
