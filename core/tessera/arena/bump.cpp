#include "tessera/arena/bump.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "tessera/limits.hpp"

namespace tessera::arena {

void* BumpAllocator::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (bytes >= kOwnBlock) return take_own(bytes, alignment);
    if (!blocks_.empty()) {
        Block& b = blocks_.back();
        auto base = reinterpret_cast<std::uintptr_t>(b.data);
        std::size_t start = ((base + used_ + alignment - 1) & ~(alignment - 1)) - base;
        if (start <= b.size && bytes <= b.size - start) {
            used_ = start + bytes;
            return b.data + start;
        }
    }
    // Blocks double so that a page of many records needs few of them.
    // Blocks a reservation opened take no part in the doubling.
    std::size_t size = next_block_ ? next_block_ : first_block_;
    next_block_ = size * 2;
    size = std::max(size, bytes + alignment);
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
    blocks_.emplace_back(new std::byte[size], size);
    Block& b = blocks_.back();
    auto base = reinterpret_cast<std::uintptr_t>(b.data);
    std::size_t start = ((base + alignment - 1) & ~(alignment - 1)) - base;
    used_ = start + bytes;
    return b.data + start;
}

const std::shared_ptr<SpareBlocks>& BumpAllocator::shared_spare() {
    if (!spare_) spare_ = std::make_shared<SpareBlocks>(limits::kCallSpareBytes);
    return spare_;
}

void* BumpAllocator::take_own(std::size_t bytes, std::size_t alignment) {
    // Room first: the push below cannot fail once the block is taken.
    if (own_.size() == own_.capacity()) own_.reserve(std::max<std::size_t>(8, 2 * own_.size()));
    // A list larger than the spare set may keep is far past the common size
    // (a page near its items cap): the free blocks go first, so that the
    // sizes the list grew through, kept for the next pages, are not held
    // beside it while the page runs.
    SpareBlocks& set = spare();
    if (bytes > set.bound()) set.drop_free();
    const SpareBlocks::Block b = set.take(bytes, alignment);
    own_.push_back(b);
    return b.p;
}

void BumpAllocator::do_deallocate(void* p, std::size_t bytes, std::size_t) {
    if (bytes < kOwnBlock) return;  // in a block: freed with it
    const auto it = std::find_if(own_.begin(), own_.end(), [&](const SpareBlocks::Block& b) { return b.p == p; });
    if (it == own_.end()) return;
    const SpareBlocks::Block b = *it;
    own_.erase(it);
    spare_->give(b);
}

void BumpAllocator::give_back_own() noexcept {
    for (const SpareBlocks::Block& b : own_) spare_->give(b);
    own_.clear();
}

void BumpAllocator::reserve(std::size_t bytes) {
    // Room for the worst alignment of the allocations to come.
    const std::size_t need = bytes + alignof(std::max_align_t);
    if (!blocks_.empty() && blocks_.back().size - used_ >= need) return;
    // Room first: the block is held as soon as it is had.
    if (blocks_.size() == blocks_.capacity()) blocks_.reserve(std::max<std::size_t>(8, 2 * blocks_.size()));
    if (need >= kOwnBlock && spare_) {
        const SpareBlocks::Block b = spare_->take(need, alignof(std::max_align_t));
        blocks_.emplace_back(b, spare_.get());
    } else {
        blocks_.emplace_back(new std::byte[need], need);
    }
    used_ = 0;
}

BumpAllocator::~BumpAllocator() { give_back_own(); }

void BumpAllocator::rewind() {
    give_back_own();
    if (blocks_.size() > 1) {
        auto largest = std::max_element(blocks_.begin(), blocks_.end(),
                                        [](const Block& a, const Block& b) { return a.size < b.size; });
        Block keep = std::move(*largest);
        blocks_.clear();
        blocks_.push_back(std::move(keep));
    }
    used_ = 0;
}

std::size_t BumpAllocator::capacity() const {
    std::size_t total = 0;
    for (const Block& b : blocks_) total += b.size;
    for (const SpareBlocks::Block& b : own_) total += b.bytes;
    return total;
}

}  // namespace tessera::arena
