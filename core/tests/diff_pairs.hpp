// The (code, glyph name) pairs of a built-in encoding as the Type 1 and CFF
// readers give it, for comparing with a table of expected pairs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/font/encodings.hpp"

namespace font_test {

using Pairs = std::vector<std::pair<int, std::string>>;

// The (code, name) pairs of a result, or nullopt.
inline std::optional<Pairs> pairs(const std::optional<std::vector<tessera::font::DiffEntry>>& entries) {
    if (!entries) return std::nullopt;
    Pairs out;
    int code = -1;
    for (const tessera::font::DiffEntry& e : *entries) {
        if (const auto* c = std::get_if<tessera::font::DiffCode>(&e)) {
            code = c->code;
        } else {
            out.emplace_back(code, std::get<tessera::font::DiffName>(e).name);
        }
    }
    return out;
}

}  // namespace font_test
