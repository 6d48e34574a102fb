// The per-worker store in which a page is recorded while it is interpreted:
// texts interned to small keys, colours stored once per page and referred to
// by index, record lists taken from a bump allocator. Each worker owns one
// arena and resets it before every page; keys and colour ids are valid only
// until the next reset.
#pragma once

#include <cstdint>
#include <deque>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/arena/bump.hpp"

namespace tessera::arena {

// The key of an interned text; never 0.
using StringKey = std::uint32_t;
// Index into the page's colour table, from 0 in order of first appearance.
using ColorId = std::uint32_t;

// A colour's identity: the bit patterns of its components, so 0.0 and -0.0
// differ and a NaN matches only the same NaN.
using ColorKey = std::vector<std::uint64_t>;

// Texts to keys and back, for one generation of an arena.
class StringInterner {
public:
    // Throws PdfError when no key is left ("Failed to get or intern string").
    StringKey intern(std::string_view text);
    std::string_view resolve(StringKey key) const { return texts_[key - 1]; }
    std::size_t size() const { return texts_.size(); }

private:
    std::deque<std::string> texts_;  // stable addresses: keys_ views into them
    std::unordered_map<std::string_view, StringKey> keys_;
};

// Hashing and equality of colour keys, also against a component list that is
// being looked up, so a lookup allocates nothing.
struct ColorKeyHash {
    using is_transparent = void;
    std::size_t operator()(const ColorKey& k) const noexcept;
    std::size_t operator()(std::span<const double> c) const noexcept;
};
struct ColorKeyEq {
    using is_transparent = void;
    bool operator()(const ColorKey& a, const ColorKey& b) const noexcept { return a == b; }
    bool operator()(std::span<const double> c, const ColorKey& k) const noexcept;
    bool operator()(const ColorKey& k, std::span<const double> c) const noexcept { return (*this)(c, k); }
};

// Read access to a recorded page's texts and colours.
class ArenaLookup {
public:
    virtual ~ArenaLookup() = default;
    virtual std::string_view resolve(StringKey key) const = 0;
    virtual std::span<const double> color(ColorId id) const = 0;
};

class ArenaContext;

class PageArena final : public ArenaLookup {
public:
    PageArena() = default;
    PageArena(const PageArena&) = delete;
    PageArena& operator=(const PageArena&) = delete;

    // Starts a new generation: allocator rewound, interner emptied, colour
    // table and index emptied (the index keeps its capacity).
    void reset();
    StringKey intern(std::string_view text) { return interner_.intern(text); }
    ArenaContext context();

    std::string_view resolve(StringKey key) const override { return interner_.resolve(key); }
    std::span<const double> color(ColorId id) const override { return colors_[id]; }

    BumpAllocator& bump() { return bump_; }
    std::size_t color_count() const { return colors_.size(); }
    std::size_t string_count() const { return interner_.size(); }

private:
    friend class ArenaContext;

    BumpAllocator bump_;
    StringInterner interner_;
    std::vector<std::vector<double>> colors_;
    std::unordered_map<ColorKey, ColorId, ColorKeyHash, ColorKeyEq> color_index_;
};

// The arena as the devices use it during one page.
class ArenaContext final : public ArenaLookup {
public:
    explicit ArenaContext(PageArena& arena) : arena_(&arena) {}

    StringKey intern(std::string_view text) { return arena_->interner_.intern(text); }
    // The id of a bit-identical colour already stored, else of a new copy.
    ColorId intern_color(std::span<const double> components);
    std::pmr::memory_resource* bump() const { return &arena_->bump_; }

    std::string_view resolve(StringKey key) const override { return arena_->resolve(key); }
    std::span<const double> color(ColorId id) const override { return arena_->color(id); }

private:
    PageArena* arena_;
};

inline ArenaContext PageArena::context() { return ArenaContext(*this); }

}  // namespace tessera::arena
