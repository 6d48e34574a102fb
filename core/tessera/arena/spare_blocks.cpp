/*
 * Keeps freed large blocks for reuse, sorted largest first, under a mutex taken inside a fork-gate
 * section. take hands out the smallest aligned free block big enough, else allocates one outside
 * the lock; give inserts a block in size order. admit reserves bytes within the bound that free
 * blocks must then make room for; trim frees whatever no longer fits, and close makes it free
 * every block, now and later.
 */
#include "tessera/arena/spare_blocks.hpp"

#include <algorithm>
#include <cstdint>
#include <new>

#include "tessera/utils/fork_gate.hpp"

namespace tessera::arena {

SpareBlocks::~SpareBlocks() {
    for (const Block& b : free_) free_block(b);
}

void SpareBlocks::free_block(const Block& b) noexcept {
    ::operator delete(b.p, b.bytes, std::align_val_t(b.alignment));
}

SpareBlocks::Block SpareBlocks::take(std::size_t bytes, std::size_t alignment) {
    {
        const utils::ForkGateSection section;
        std::lock_guard lock(mutex_);
        // Largest first: the last that serves is the smallest.
        auto best = free_.end();
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->bytes >= bytes && reinterpret_cast<std::uintptr_t>(it->p) % alignment == 0) best = it;
        if (best != free_.end()) {
            const Block b = *best;
            free_.erase(best);
            free_bytes_ -= b.bytes;
            return b;
        }
    }
    Block made{::operator new(bytes, std::align_val_t(alignment)), bytes, alignment};
    note_made();
    return made;
}

void SpareBlocks::trim() noexcept {
    std::size_t kept = admitted_;
    auto out = free_.begin();
    for (const Block& b : free_) {
        // Keeps blocks greedily, largest first, within what the bound leaves after the admitted
        // bytes: bound 64 MiB, admitted 40, free 16 and 16 keeps the first (56) and frees the
        // second (16 > 8). The kept > bound_ test keeps bound_ - kept from wrapping.
        if (closed_ || kept > bound_ || b.bytes > bound_ - kept) {
            free_bytes_ -= b.bytes;
            free_block(b);
            continue;
        }
        kept += b.bytes;
        *out++ = b;
    }
    free_.erase(out, free_.end());
}

void SpareBlocks::give(Block b) noexcept {
    if (!b.p) return;
    const utils::ForkGateSection section;
    std::lock_guard lock(mutex_);
    if (closed_ || b.bytes > bound_) {
        free_block(b);
        return;
    }
    try {
        // The descending comparison keeps the list largest first; an equal size goes after those
        // already there.
        free_.insert(std::upper_bound(free_.begin(), free_.end(), b,
                                      [](const Block& x, const Block& y) { return x.bytes > y.bytes; }),
                     b);
    } catch (...) {
        free_block(b);  // no room to note it: not kept
        return;
    }
    free_bytes_ += b.bytes;
    trim();
}

bool SpareBlocks::admit(std::size_t bytes) noexcept {
    const utils::ForkGateSection section;
    std::lock_guard lock(mutex_);
    // The room left is bound_ minus admitted_, taken as 0 when admitted_ exceeds the bound.
    if (closed_ || bytes > bound_ - std::min(bound_, admitted_)) return false;
    admitted_ += bytes;
    // Free blocks give way to what was just admitted, the smallest first.
    trim();
    return true;
}

void SpareBlocks::release(std::size_t bytes) noexcept {
    const utils::ForkGateSection section;
    std::lock_guard lock(mutex_);
    // Releasing more than was admitted leaves 0.
    admitted_ -= std::min(admitted_, bytes);
}

void SpareBlocks::close() noexcept {
    const utils::ForkGateSection section;
    std::lock_guard lock(mutex_);
    closed_ = true;
    trim();
}

void SpareBlocks::drop_free() noexcept {
    const utils::ForkGateSection section;
    std::lock_guard lock(mutex_);
    for (const Block& b : free_) free_block(b);
    free_.clear();
    free_bytes_ = 0;
}

std::size_t SpareBlocks::held_bytes() const {
    const utils::ForkGateSection section;
    std::lock_guard lock(mutex_);
    return free_bytes_ + admitted_;
}

std::size_t SpareBlocks::free_count() const {
    const utils::ForkGateSection section;
    std::lock_guard lock(mutex_);
    return free_.size();
}

}  // namespace tessera::arena
