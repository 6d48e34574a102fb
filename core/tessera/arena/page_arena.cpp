/*
 * Keeps one page's texts and colours: a text's key is its position in a deque of stored strings
 * plus one, and a colour's id is its index in the colour table, found again through a map keyed by
 * the bit patterns of its components. Reset rewinds the bump allocator, empties both tables, and
 * in checking builds starts a new generation.
 */
#include "tessera/arena/page_arena.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "tessera/error.hpp"
#include "tessera/utils/float_order.hpp"

namespace tessera::arena {

std::uint32_t StringInterner::intern(std::string_view text) {
    if (auto it = keys_.find(text); it != keys_.end()) return it->second;
    // The new key would be the size after the push, so a full table would wrap the 32-bit key;
    // keys start at 1 and resolve subtracts 1.
    if (texts_.size() >= std::numeric_limits<std::uint32_t>::max())
        throw PdfError::invalid_argument("Failed to get or intern string");
    const std::string& stored = texts_.emplace_back(text);
    auto key = static_cast<std::uint32_t>(texts_.size());
    // The key's view points into the deque's string, whose address the deque keeps as it grows.
    keys_.emplace(std::string_view(stored), key);
    return key;
}

namespace {

// Seeding with the length (444, 451) keeps lists of different lengths apart.
std::size_t mix(std::size_t h, std::uint64_t bits) {
    return static_cast<std::size_t>(utils::mix_bits(static_cast<std::uint64_t>(h) ^ bits));
}

}  // namespace

std::size_t ColorKeyHash::operator()(const ColorKey& k) const noexcept {
    std::size_t h = k.size();
    for (std::uint64_t bits : k) h = mix(h, bits);
    return h;
}

std::size_t ColorKeyHash::operator()(std::span<const double> c) const noexcept {
    std::size_t h = c.size();
    // Must hash as the ColorKey overload does, so a span lookup finds the stored key: both mix the
    // components' bit patterns in order.
    for (double v : c) h = mix(h, std::bit_cast<std::uint64_t>(v));
    return h;
}

bool ColorKeyEq::operator()(std::span<const double> c, const ColorKey& k) const noexcept {
    if (c.size() != k.size()) return false;
    for (std::size_t i = 0; i < c.size(); ++i)
        if (std::bit_cast<std::uint64_t>(c[i]) != k[i]) return false;
    return true;
}

#ifdef TESSERA_CHECKED_ARENAS
void stale_arena_read(const char* what, std::uint32_t made, std::uint32_t now) {
    std::fprintf(stderr,
                 "tessera: a page-arena %s made in generation %u was read in generation %u, "
                 "after the arena was reset\n",
                 what, static_cast<unsigned>(made), static_cast<unsigned>(now));
    std::abort();
}
#endif

void PageArena::reset() {
#ifdef TESSERA_CHECKED_ARENAS
    // After 2^32 - 1 resets the counter wraps; 0 is skipped.
    if (++generation_ == 0) generation_ = 1;  // 0 marks an unstamped id
#endif
    bump_.rewind();
    interner_ = StringInterner();
    colors_.clear();
    color_index_.clear();
}

ColorId ArenaContext::intern_color(std::span<const double> components) {
    auto& index = arena_->color_index_;
    if (auto it = index.find(components); it != index.end()) return it->second;
    // The id is the index the colour is about to take: with 3 colours stored, the new one gets 3.
    const ColorId id = arena_->stamp(static_cast<std::uint32_t>(arena_->colors_.size()));
    arena_->colors_.emplace_back(components.begin(), components.end());
    ColorKey key(components.size());
    for (std::size_t i = 0; i < components.size(); ++i) key[i] = std::bit_cast<std::uint64_t>(components[i]);
    index.emplace(std::move(key), id);
    return id;
}

}  // namespace tessera::arena
