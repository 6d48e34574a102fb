// The per-worker store in which a page is recorded while it is interpreted:
// texts interned to small keys, colours stored once per page and referred to
// by index, record lists taken from a bump allocator. Each worker owns one
// arena and resets it before every page; keys and colour ids are valid only
// until the next reset.
//
// Checking builds (TESSERA_CHECKED_ARENAS: the sanitizer build, and any build
// without NDEBUG) hold the arena to that: each reset starts a new generation,
// every key and colour id carries the generation that made it, and a read
// through the arena of one from an earlier generation stops the program with
// a message instead of returning another page's text or colour. Release
// builds keep keys and ids as bare 32-bit numbers.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/arena/bump.hpp"

#if !defined(NDEBUG) && !defined(TESSERA_CHECKED_ARENAS)
#define TESSERA_CHECKED_ARENAS 1
#endif

namespace tessera::arena {

#ifdef TESSERA_CHECKED_ARENAS
// A key or colour id with the generation of the arena that made it. It reads
// as its number everywhere (comparisons, hashing, indexing), so code written
// for the bare number works unchanged; one rebuilt from a bare number has
// generation 0 and is not checked.
class StampedId {
public:
    constexpr StampedId(std::uint32_t value = 0) noexcept : value_(value) {}
    constexpr StampedId(std::uint32_t value, std::uint32_t generation) noexcept
        : value_(value), generation_(generation) {}
    constexpr operator std::uint32_t() const noexcept { return value_; }
    constexpr std::uint32_t generation() const noexcept { return generation_; }

private:
    std::uint32_t value_;
    std::uint32_t generation_ = 0;
};
using StringKey = StampedId;  // the key of an interned text; never 0
using ColorId = StampedId;    // index into the page's colour table
#else
// The key of an interned text; never 0.
using StringKey = std::uint32_t;
// Index into the page's colour table, from 0 in order of first appearance.
using ColorId = std::uint32_t;
// Release records carry no stamp: keys and ids stay 32-bit numbers.
static_assert(sizeof(StringKey) == 4 && sizeof(ColorId) == 4);
#endif

// A colour's identity: the bit patterns of its components, so 0.0 and -0.0
// differ and a NaN matches only the same NaN.
using ColorKey = std::vector<std::uint64_t>;

// Texts to keys and back, for one generation of an arena. Keys are bare
// numbers here; the arena stamps them.
class StringInterner {
public:
    // Throws PdfError when no key is left ("Failed to get or intern string").
    std::uint32_t intern(std::string_view text);
    std::string_view resolve(std::uint32_t key) const { return texts_[key - 1]; }
    std::size_t size() const { return texts_.size(); }

private:
    std::deque<std::string> texts_;  // stable addresses: keys_ views into them
    std::unordered_map<std::string_view, std::uint32_t> keys_;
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
#ifdef TESSERA_CHECKED_ARENAS
    // The generation now being recorded; 1 before the first reset.
    virtual std::uint32_t generation() const = 0;
#endif
};

#ifdef TESSERA_CHECKED_ARENAS
// Prints which kind of record was read in which generation and aborts.
[[noreturn]] void stale_arena_read(const char* what, std::uint32_t made, std::uint32_t now);
#endif

class ArenaContext;

class PageArena final : public ArenaLookup {
public:
    PageArena() = default;
    // An arena whose large blocks come from and go back to `spare`, which
    // the call's other arenas share.
    explicit PageArena(std::shared_ptr<SpareBlocks> spare) : bump_(BumpAllocator::kFirstBlock, std::move(spare)) {}
    PageArena(const PageArena&) = delete;
    PageArena& operator=(const PageArena&) = delete;

    // Starts a new generation: allocator rewound, interner emptied, colour
    // table and index emptied (the index keeps its capacity).
    void reset();
    StringKey intern(std::string_view text) { return stamp(interner_.intern(text)); }
    ArenaContext context();

    std::string_view resolve(StringKey key) const override {
        check(key, "string key");
        return interner_.resolve(key);
    }
    std::span<const double> color(ColorId id) const override {
        check(id, "colour id");
        return colors_[id];
    }
#ifdef TESSERA_CHECKED_ARENAS
    std::uint32_t generation() const override { return generation_; }
#endif

    BumpAllocator& bump() { return bump_; }
    std::pmr::memory_resource* scratch() { return &scratch_; }
    std::size_t color_count() const { return colors_.size(); }
    std::size_t string_count() const { return interner_.size(); }

private:
    friend class ArenaContext;

#ifdef TESSERA_CHECKED_ARENAS
    StampedId stamp(std::uint32_t value) const { return {value, generation_}; }
    void check(StampedId id, const char* what) const {
        if (id.generation() != 0 && id.generation() != generation_)
            stale_arena_read(what, id.generation(), generation_);
    }
    std::uint32_t generation_ = 1;  // never 0, which marks an unstamped id
#else
    static std::uint32_t stamp(std::uint32_t value) { return value; }
    static void check(std::uint32_t, const char*) {}
#endif

    BumpAllocator bump_;
    ScratchResource scratch_{bump_};
    StringInterner interner_;
    std::vector<std::vector<double>> colors_;
    std::unordered_map<ColorKey, ColorId, ColorKeyHash, ColorKeyEq> color_index_;
};

// The arena as the devices use it during one page.
class ArenaContext final : public ArenaLookup {
public:
    explicit ArenaContext(PageArena& arena) : arena_(&arena) {}

    StringKey intern(std::string_view text) { return arena_->intern(text); }
    // The id of a bit-identical colour already stored, else of a new copy.
    ColorId intern_color(std::span<const double> components);
    std::pmr::memory_resource* bump() const { return &arena_->bump_; }
    // For lists the page frees before it ends (see ScratchResource).
    std::pmr::memory_resource* scratch() const { return &arena_->scratch_; }
    // The set the arena's large blocks come from (the call's).
    SpareBlocks& spare() const { return arena_->bump_.spare(); }
    const std::shared_ptr<SpareBlocks>& shared_spare() const { return arena_->bump_.shared_spare(); }

    std::string_view resolve(StringKey key) const override { return arena_->resolve(key); }
    std::span<const double> color(ColorId id) const override { return arena_->color(id); }
#ifdef TESSERA_CHECKED_ARENAS
    std::uint32_t generation() const override { return arena_->generation(); }
#endif

private:
    PageArena* arena_;
};

inline ArenaContext PageArena::context() { return ArenaContext(*this); }

}  // namespace tessera::arena
