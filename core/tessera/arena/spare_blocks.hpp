// Large blocks (a page's items vector as it grows, the analysis's glyph list)
// kept free between the pages of one call, so that a page takes from them
// what the page before it let go instead of asking the system again and
// faulting the same memory in anew: the system allocator maps allocations
// this large on their own and unmaps them when they are freed.
//
// The page arenas of a call's workers share one set, so that what a page let
// go serves the next page on any worker and what a call keeps does not grow
// with its workers. It keeps at most its bound, free blocks and the lists
// the layers above keep (admit) together: past it the largest free blocks
// that fit stay and the rest are freed. Once closed (its call has ended) it
// keeps nothing, and frees every block given back. Its lock is taken only
// inside the fork gate, so a forked child never finds it held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tessera::arena {

class SpareBlocks {
public:
    struct Block {
        void* p = nullptr;
        std::size_t bytes = 0;      // its size, as allocated
        std::size_t alignment = 0;  // as allocated
    };

    explicit SpareBlocks(std::size_t bound) : bound_(bound) {}
    ~SpareBlocks();
    SpareBlocks(const SpareBlocks&) = delete;
    SpareBlocks& operator=(const SpareBlocks&) = delete;

    // A block of at least `bytes` at `alignment`: the smallest free one that
    // serves, else a new one (std::bad_alloc when none can be had).
    Block take(std::size_t bytes, std::size_t alignment);
    // Keeps `b` free for the next takes while the bound allows, else frees it
    // (or another, smaller free block that no longer fits).
    void give(Block b) noexcept;
    // Counts `bytes` kept elsewhere (a list of the layers above, cleared for
    // the next page) under the bound: false, counting nothing, when they do
    // not fit beside what is kept already, or the set is closed. release()
    // uncounts them once they are used again or freed.
    bool admit(std::size_t bytes) noexcept;
    void release(std::size_t bytes) noexcept;
    // Frees every free block; from now on nothing is kept.
    void close() noexcept;
    // Frees every free block; blocks given back later are kept as before.
    void drop_free() noexcept;

    // Bytes of the free blocks and of what admit() counted.
    std::size_t held_bytes() const;
    std::size_t free_count() const;
    std::size_t bound() const { return bound_; }

    static void free_block(const Block& b) noexcept;

    // Large blocks, and large lists of the layers above (note_made), made
    // anew in this process because none kept served: what the pages of a
    // call fault in afresh (for tests).
    static std::uint64_t made() { return made_.load(std::memory_order_relaxed); }
    static void note_made() { made_.fetch_add(1, std::memory_order_relaxed); }

private:
    // Frees the free blocks that do not fit the bound beside what admit()
    // counted, keeping the largest that fit (the lock held).
    void trim() noexcept;

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::vector<Block> free_;  // largest first
    std::size_t free_bytes_ = 0;
    std::size_t admitted_ = 0;
    bool closed_ = false;
    static inline std::atomic<std::uint64_t> made_{0};
};

}  // namespace tessera::arena
