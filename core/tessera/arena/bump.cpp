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
        auto base = reinterpret_cast<std::uintptr_t>(b.data.get());
        std::size_t start = ((base + used_ + alignment - 1) & ~(alignment - 1)) - base;
        if (start <= b.size && bytes <= b.size - start) {
            used_ = start + bytes;
            return b.data.get() + start;
        }
    }
    // Blocks double so that a page of many records needs few of them.
    // Blocks a reservation opened take no part in the doubling.
    std::size_t size = next_block_ ? next_block_ : first_block_;
    next_block_ = size * 2;
    size = std::max(size, bytes + alignment);
    blocks_.push_back({std::unique_ptr<std::byte[]>(new std::byte[size]), size});
    Block& b = blocks_.back();
    auto base = reinterpret_cast<std::uintptr_t>(b.data.get());
    std::size_t start = ((base + alignment - 1) & ~(alignment - 1)) - base;
    used_ = start + bytes;
    return b.data.get() + start;
}

// The smallest free large block that holds the allocation, else a new one.
void* BumpAllocator::take_own(std::size_t bytes, std::size_t alignment) {
    Own* best = nullptr;
    for (Own& o : own_)
        if (o.free && o.bytes >= bytes && reinterpret_cast<std::uintptr_t>(o.p) % alignment == 0) best = &o;
    if (best) {
        best->free = false;
        return best->p;
    }
    // Room first: the insert below cannot fail once the block is taken.
    if (own_.size() == own_.capacity()) own_.reserve(std::max<std::size_t>(8, 2 * own_.size()));
    void* p = ::operator new(bytes, std::align_val_t(alignment));
    const Own o{p, bytes, alignment, false};
    own_.insert(
        std::upper_bound(own_.begin(), own_.end(), o, [](const Own& a, const Own& b) { return a.bytes > b.bytes; }), o);
    return p;
}

void BumpAllocator::trim_own() noexcept {
    std::size_t kept = 0;
    auto out = own_.begin();
    for (const Own& o : own_) {
        if (o.free) {
            if (o.bytes > limits::kArenaSpareBytes - kept) {
                free_own(o);
                continue;
            }
            kept += o.bytes;
        }
        *out++ = o;
    }
    own_.erase(out, own_.end());
}

void BumpAllocator::do_deallocate(void* p, std::size_t bytes, std::size_t) {
    if (bytes < kOwnBlock) return;  // in a block: freed with it
    const auto it = std::find_if(own_.begin(), own_.end(), [&](const Own& o) { return o.p == p; });
    if (it == own_.end() || it->free) return;
    it->free = true;
    trim_own();
}

void BumpAllocator::reserve(std::size_t bytes) {
    // Room for the worst alignment of the allocations to come.
    const std::size_t need = bytes + alignof(std::max_align_t);
    if (!blocks_.empty() && blocks_.back().size - used_ >= need) return;
    blocks_.push_back({std::unique_ptr<std::byte[]>(new std::byte[need]), need});
    used_ = 0;
}

BumpAllocator::~BumpAllocator() {
    for (const Own& o : own_) free_own(o);
}

void BumpAllocator::rewind() {
    for (Own& o : own_) o.free = true;
    trim_own();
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
    for (const Own& o : own_) total += o.bytes;
    return total;
}

}  // namespace tessera::arena
