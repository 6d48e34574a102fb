// Cross-reference sections: where each object of a file lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/model/objects.hpp"

namespace tessera::document {

struct XRefEntry {
    // Byte offset of the object header, or the index inside an object stream.
    std::size_t offset = 0;
    std::uint32_t genno = 0;
    bool in_stream = false;
    std::optional<std::uint32_t> stream_objid;
};

struct XRef {
    std::unordered_map<std::uint32_t, XRefEntry> offsets;
    model::Dict trailer;
    bool is_fallback = false;

    const XRefEntry* get_pos(std::uint32_t objid) const {
        auto it = offsets.find(objid);
        return it == offsets.end() ? nullptr : &it->second;
    }
    std::vector<std::uint32_t> get_objids() const;
};

// A signed decimal at the start of `bytes` (optional "-", digits): the value
// and the bytes consumed. Throws SyntaxError "expected number" or "invalid
// number".
std::pair<std::int64_t, std::size_t> read_number(std::span<const std::uint8_t> bytes);

// Finds every "N G obj" header in the file, leftmost and non-overlapping, in
// file order, as a regular expression (\d+)\s+(\d+)\s+obj\b would; calls
// `found(offset, number digits, generation digits)` for each. A `found` that
// gives a bool ends the scan by giving false.
template <class Found>
void scan_object_headers(std::span<const std::uint8_t> data, Found&& found);

// Implementation detail of scan_object_headers: the match starting at or
// after `from`, if any: (start, end, number range, generation range).
struct HeaderMatch {
    std::size_t start, end;
    std::size_t num_begin, num_end, gen_begin, gen_end;
};
// With `signed_generation`, a "-" may begin the generation ("12 -0 obj"),
// as the object reader allows.
std::optional<HeaderMatch> next_object_header(std::span<const std::uint8_t> data, std::size_t from,
                                              bool signed_generation = false);

// The header whose "obj" begins at `keyword`, if one does, beginning no
// earlier than `from`: the one scan_object_headers would find, or would if
// it let the generation carry a sign (a header the object reader reads, so
// one that ends the stream data before it). Found from the keyword back, so
// that looking at each "obj" of a file costs only the bytes before it that a
// header may hold.
std::optional<HeaderMatch> object_header_ending_at(std::span<const std::uint8_t> data, std::size_t from,
                                                   std::size_t keyword);

template <class Found>
void scan_object_headers(std::span<const std::uint8_t> data, Found&& found) {
    std::size_t pos = 0;
    while (auto m = next_object_header(data, pos)) {
        auto text = [&](std::size_t b, std::size_t e) {
            return std::string_view(reinterpret_cast<const char*>(data.data()) + b, e - b);
        };
        if constexpr (std::is_same_v<decltype(found(m->start, text(0, 0), text(0, 0))), bool>) {
            if (!found(m->start, text(m->num_begin, m->num_end), text(m->gen_begin, m->gen_end))) return;
        } else {
            found(m->start, text(m->num_begin, m->num_end), text(m->gen_begin, m->gen_end));
        }
        pos = m->end;
    }
}

}  // namespace tessera::document
