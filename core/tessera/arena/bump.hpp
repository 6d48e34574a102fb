// A bump allocator for the record lists of one page: allocation is a pointer
// increment, nothing is freed one by one, and `rewind` voids everything at
// once while keeping the largest block for the next page. Allocations of
// four megabytes or more (a page's items vector as it grows) get blocks of
// their own, taken from and given back to a set of spare blocks
// (spare_blocks.hpp): the call's, shared with the arenas of its other
// workers, or one of the allocator's own. One larger than the set may keep
// lets the set's free blocks go first.
#pragma once

#include <cstddef>
#include <memory>
#include <memory_resource>
#include <new>
#include <utility>
#include <vector>

#include "tessera/arena/spare_blocks.hpp"

namespace tessera::arena {

class BumpAllocator final : public std::pmr::memory_resource {
public:
    BumpAllocator() = default;
    // `first_block`: bytes of the first block (later ones double). `spare`:
    // where large blocks come from and go back to; without one, a set of
    // the allocator's own is made when the first is needed.
    explicit BumpAllocator(std::size_t first_block, std::shared_ptr<SpareBlocks> spare = nullptr)
        : first_block_(first_block), spare_(std::move(spare)) {}
    ~BumpAllocator() override;
    BumpAllocator(const BumpAllocator&) = delete;
    BumpAllocator& operator=(const BumpAllocator&) = delete;

    // Voids every allocation; keeps one block (the largest) and frees the
    // rest; the large blocks go back to the spare set.
    void rewind();
    // Makes the next allocations of up to `bytes` in all come from the
    // current block, opening one of just that size when it lacks the room
    // (taken from the spare set the allocator was given when it is kOwnBlock
    // bytes or more, and given back with the allocator's blocks), but for
    // those of kOwnBlock bytes or more, which have blocks of their own.
    void reserve(std::size_t bytes);
    // Bytes held in blocks, used or not, and in the large blocks in use
    // (the free ones are the spare set's).
    std::size_t capacity() const;
    std::size_t block_count() const { return blocks_.size(); }
    // The set large blocks come from (made now when there is none yet).
    SpareBlocks& spare() { return *shared_spare(); }
    const std::shared_ptr<SpareBlocks>& shared_spare();

private:
    // A bump block: the heap's, or a reservation's large block, which goes
    // back to the spare set it came from.
    struct Block {
        std::byte* data = nullptr;
        std::size_t size = 0;
        SpareBlocks* from = nullptr;  // alive while the allocator holds it
        std::size_t alignment = 0;    // of a spare block, as it was made

        Block(std::byte* d, std::size_t n) noexcept : data(d), size(n) {}
        Block(const SpareBlocks::Block& b, SpareBlocks* set) noexcept
            : data(static_cast<std::byte*>(b.p)), size(b.bytes), from(set), alignment(b.alignment) {}
        Block(Block&& o) noexcept
            : data(std::exchange(o.data, nullptr)), size(o.size), from(o.from), alignment(o.alignment) {}
        Block& operator=(Block&& o) noexcept {
            if (this != &o) {
                release();
                data = std::exchange(o.data, nullptr);
                size = o.size;
                from = o.from;
                alignment = o.alignment;
            }
            return *this;
        }
        ~Block() { release(); }
        void release() noexcept {
            if (!data) return;
            if (from) from->give({data, size, alignment});
            else delete[] data;
            data = nullptr;
        }
    };

    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

public:
    // Bytes of the first block, unless given.
    static constexpr std::size_t kFirstBlock = 16 * 1024;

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
    // The large blocks in use.
    std::vector<SpareBlocks::Block> own_;
    void* take_own(std::size_t bytes, std::size_t alignment);
    void give_back_own() noexcept;

    std::size_t first_block_ = kFirstBlock;
    std::shared_ptr<SpareBlocks> spare_;
    std::size_t next_block_ = 0;  // size of the next block opened for want of room; 0: the first
    std::vector<Block> blocks_;
    std::size_t used_ = 0;  // bytes used in the last block
};

// Memory for lists a page makes and frees before it ends (the analysis's
// glyph list): the heap's, but for lists of BumpAllocator::kOwnBlock bytes or
// more, which take a large block of the allocator's and give it back to its
// spare set when freed, so that the next page's list is served by it.
class ScratchResource final : public std::pmr::memory_resource {
public:
    explicit ScratchResource(BumpAllocator& bump) : bump_(&bump) {}

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override {
        if (bytes >= BumpAllocator::kOwnBlock) return bump_->allocate(bytes, alignment);
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
        if (bytes >= BumpAllocator::kOwnBlock) bump_->deallocate(p, bytes, alignment);
        else std::pmr::new_delete_resource()->deallocate(p, bytes, alignment);
    }
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    BumpAllocator* bump_;
};

}  // namespace tessera::arena
