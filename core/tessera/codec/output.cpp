/*
 * Keeps a decoder's output in a vector until it would pass kMappedBytes, then moves it once into
 * an anonymous private mapping that mremap grows and shrinks. size_ counts the bytes in either
 * store, and a non-null map_ says the mapping holds them. The take_ calls hand the bytes on and
 * then release, which leaves the object empty but keeps its gate, its limit and its refusal.
 */
#include "tessera/codec/output.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace tessera::codec {

namespace {

std::size_t page_size() {
    // Asked of the system once, on first use; a function-local static is initialised only once,
    // even across threads.
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

// `n` rounded up to whole pages, or 0 when that overflows.
std::size_t whole_pages(std::size_t n) {
    const std::size_t page = page_size();
    // With 4096-byte pages, 5000 gives 8192 and 8192 stays 8192; an n of 0 also gives 0.
    return n > SIZE_MAX - (page - 1) ? 0 : (n + page - 1) / page * page;
}

// Frees a mapping handed on as shared bytes.
struct Unmap {
    // munmap needs the mapping's length, and the shared pointer holds only the address, so the
    // deleter carries it.
    std::size_t length;
    void operator()(const void* p) const { ::munmap(const_cast<void*>(p), length); }
};

}  // namespace

Output& Output::operator=(Output&& other) noexcept {
    if (this != &other) {
        release();
        gate_ = other.gate_;
        vec_ = std::move(other.vec_);
        // The exchanges leave other owning nothing, so its destructor cannot unmap pages this
        // object now holds; the gate and the limit are copied, not cleared.
        map_ = std::exchange(other.map_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        undrawn_ = std::exchange(other.undrawn_, 0);
        most_ = other.most_;
        refused_ = std::exchange(other.refused_, false);
        other.vec_.clear();
    }
    return *this;
}

void Output::reserve(std::size_t n) {
    if (!map_) vec_.reserve(std::min({n, kMappedBytes, most_}));
}

void Output::append_slow(const std::uint8_t* bytes, std::size_t n) {
    // Checked first so that size_ + n cannot wrap.
    if (n > SIZE_MAX - size_) throw std::bad_alloc();
    const std::size_t need = size_ + n;
    if (need > capacity_) {
        // Grown by half again each time, so that a large output is moved a
        // few dozen times at most (moving pages copies none of their bytes).
        const std::size_t grown = capacity_ > SIZE_MAX / 3 ? need : std::max(need, capacity_ + capacity_ / 2);
        // The first mapping is at least 2 * kMappedBytes; after that, a 2 MiB mapping needing one
        // more byte grows to 3 MiB, rounded up to whole pages.
        const std::size_t length = whole_pages(std::max(grown, 2 * kMappedBytes));
        if (length == 0) throw std::bad_alloc();
        void* p = map_ ? ::mremap(map_, capacity_, length, MREMAP_MAYMOVE)
                       : ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // map_ and capacity_ change only after a call succeeds, so a throw leaves the output as it
        // was.
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (!map_) {
            // The vector's bytes move over once, and the vector goes.
            std::memcpy(p, vec_.data(), size_);
            vec_ = std::vector<std::uint8_t>();
        }
        map_ = static_cast<std::uint8_t*>(p);
        capacity_ = length;
    }
    std::memcpy(map_ + size_, bytes, n);
    size_ = need;
}

void Output::draw_undrawn() {
    if (!gate_->draw(std::exchange(undrawn_, 0))) refused_ = true;
}

void Output::truncate(std::size_t n) {
    if (n >= size_) return;
    size_ = n;
    // A mapping keeps its pages; only the count shrinks.
    if (!map_) vec_.resize(n);
}

std::vector<std::uint8_t> Output::take_vector() {
    std::vector<std::uint8_t> out;
    if (map_) out.assign(map_, map_ + size_);
    else out = std::move(vec_);
    release();
    return out;
}

model::SharedBytes Output::take_shared() {
    if (!map_) {
        model::SharedBytes out = model::SharedBytes::from_vector(std::move(vec_));
        release();
        return out;
    }
    // The pages past the end go back first.
    const std::size_t length = std::max(whole_pages(size_), page_size());
    // Flags of 0 shrink in place; if that fails the full capacity stays, so the deleter still
    // unmaps the right length. With 4096-byte pages, 5000 bytes in a 3 MiB mapping keep 8192.
    if (length < capacity_ && ::mremap(map_, capacity_, length, 0) != MAP_FAILED) capacity_ = length;
    // map_ is cleared before release, so release does not unmap what the shared bytes now own.
    std::uint8_t* data = std::exchange(map_, nullptr);
    const std::size_t size = size_;
    std::shared_ptr<const void> owner(data, Unmap{std::exchange(capacity_, 0)});
    release();
    return model::SharedBytes(std::move(owner), data, size);
}

void Output::release() {
    if (map_) ::munmap(std::exchange(map_, nullptr), capacity_);
    capacity_ = 0;
    vec_.clear();
    size_ = 0;
    undrawn_ = 0;
}

}  // namespace tessera::codec
