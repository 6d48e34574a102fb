// Characters for the table finder's tests: a small text store standing in
// for the page arena, and a character builder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tessera/layout/table/types.hpp"

namespace table_test {

using namespace tessera::layout::table;

// Keys counted from 1, one per distinct text.
class Texts : public TextLookup {
public:
    TextKey key(std::string_view text) {
        for (std::size_t i = 0; i < texts_.size(); ++i) {
            if (texts_[i] == text) return static_cast<TextKey>(i + 1);
        }
        texts_.emplace_back(text);
        return static_cast<TextKey>(texts_.size());
    }
    std::string_view resolve(TextKey key) const override { return texts_.at(key - 1); }

    // A character with the given box; doctop is top + `doc_offset`.
    CharObj ch(std::string_view text, double x0, double top, double x1, double bottom, double size = 10.0,
               bool upright = true, double doc_offset = 0.0) {
        return CharObj{key(text), x0, x1, top, bottom, top + doc_offset, x1 - x0, bottom - top, size, upright};
    }

    // Upright characters of `text` (one per byte, ASCII only), `width` wide
    // and touching, from x0 on the line at `top`, 10 high.
    std::vector<CharObj> run(std::string_view text, double x0, double top, double width = 5.0) {
        std::vector<CharObj> out;
        for (char c : text) {
            out.push_back(ch(std::string(1, c), x0, top, x0 + width, top + 10.0));
            x0 += width;
        }
        return out;
    }

private:
    std::vector<std::string> texts_;
};

inline std::vector<const CharObj*> refs(const std::vector<CharObj>& chars) {
    std::vector<const CharObj*> out;
    for (const CharObj& c : chars) out.push_back(&c);
    return out;
}

inline std::vector<CharObj> concat(std::initializer_list<std::vector<CharObj>> parts) {
    std::vector<CharObj> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

}  // namespace table_test
