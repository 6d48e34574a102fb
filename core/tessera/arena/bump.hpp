// A bump allocator for the record lists of one page: allocation is a pointer
// increment, nothing is freed one by one, and `rewind` voids everything at
// once while keeping the largest block for the next page. Allocations of a
// megabyte or more (a page's items vector as it grows) get blocks of their
// own, given back when freed and kept free, up to limits::kArenaSpareBytes,
// for the next large allocations of this page and the next.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <vector>

namespace tessera::arena {

class BumpAllocator final : public std::pmr::memory_resource {
public:
    BumpAllocator() = default;
    // `first_block`: bytes of the first block (later ones double).
    explicit BumpAllocator(std::size_t first_block) : first_block_(first_block) {}
    ~BumpAllocator() override;
    BumpAllocator(const BumpAllocator&) = delete;
    BumpAllocator& operator=(const BumpAllocator&) = delete;

    // Voids every allocation; keeps one block (the largest) and frees the
    // rest, but for the large blocks that stay free for the next page.
    void rewind();
    // Makes the next allocations of up to `bytes` in all come from the
    // current block, opening one of just that size when it lacks the room
    // (but for those of kOwnBlock bytes or more, which have blocks of their
    // own).
    void reserve(std::size_t bytes);
    // Bytes held in blocks, used or not (free large blocks included).
    std::size_t capacity() const;
    std::size_t block_count() const { return blocks_.size(); }

private:
    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size;
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    static constexpr std::size_t kFirstBlock = 16 * 1024;

public:
    // Allocations this large get a block of their own, given back when they
    // are freed: a vector that grows on the arena (a page's items) would
    // otherwise keep every size it grew through, about as much again as its
    // last, until the arena is rewound. Below it the doubling blocks serve
    // them, as they serve a page's records: a few megabytes left behind by a
    // growing vector cost less than blocks of their own, which a page of
    // some 10,000 items would otherwise take (and the system allocator, which
    // sizes its reuse of memory by the blocks programs give back, would see
    // none of them given back).
    static constexpr std::size_t kOwnBlock = std::size_t{4} << 20;

private:
    struct Own {
        void* p;
        std::size_t bytes, alignment;
        bool free;
    };
    // Large blocks, in use or free, the largest first.
    std::vector<Own> own_;
    void* take_own(std::size_t bytes, std::size_t alignment);
    // Frees the free large blocks past limits::kArenaSpareBytes: the largest
    // that fit the bound stay.
    void trim_own() noexcept;
    static void free_own(const Own& o) noexcept { ::operator delete(o.p, o.bytes, std::align_val_t(o.alignment)); }

    std::size_t first_block_ = kFirstBlock;
    std::size_t next_block_ = 0;  // size of the next block opened for want of room; 0: the first
    std::vector<Block> blocks_;
    std::size_t used_ = 0;  // bytes used in the last block
};

}  // namespace tessera::arena
