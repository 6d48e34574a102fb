#include "tessera/arena/bump.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

namespace tessera::arena {

void* BumpAllocator::do_allocate(std::size_t bytes, std::size_t alignment) {
    if (bytes >= kOwnBlock) {
        void* p = ::operator new(bytes, std::align_val_t(alignment));
        try {
            own_.push_back({p, bytes, alignment});
        } catch (...) {
            ::operator delete(p, bytes, std::align_val_t(alignment));
            throw;
        }
        return p;
    }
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

void BumpAllocator::do_deallocate(void* p, std::size_t bytes, std::size_t) {
    if (bytes < kOwnBlock) return;  // in a block: freed with it
    const auto it = std::find_if(own_.begin(), own_.end(), [&](const Own& o) { return o.p == p; });
    if (it == own_.end()) return;
    free_own(*it);
    own_.erase(it);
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
    for (const Own& o : own_) free_own(o);
    own_.clear();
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
