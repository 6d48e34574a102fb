// Bytes gathered in pieces and joined once at the end. A vector that doubles
// as it grows holds, for a moment, its old and its new buffer: twice what
// was decoded so far. Decoders that may produce hundreds of megabytes gather
// here instead, so that what they hold stays their output plus a piece, also
// while the pieces are joined. Pieces after the first are mapped pages of
// their own: freeing one gives its memory back at once, where the heap would
// keep it until everything above it is freed too.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tessera::utils {

class PieceBuffer {
public:
    // `max_size`: what the caller will append at most, so that the first
    // piece never reserves past it.
    explicit PieceBuffer(std::size_t max_size = SIZE_MAX) : first_max_(std::min(max_size, kPieceBytes)) {}
    PieceBuffer(PieceBuffer&& other) noexcept { *this = std::move(other); }
    PieceBuffer& operator=(PieceBuffer&& other) noexcept {
        if (this != &other) {
            release();
            first_ = std::move(other.first_);
            first_max_ = other.first_max_;
            mapped_ = std::move(other.mapped_);
            last_fill_ = std::exchange(other.last_fill_, 0);
            size_ = std::exchange(other.size_, 0);
            other.mapped_.clear();
        }
        return *this;
    }
    PieceBuffer(const PieceBuffer&) = delete;
    PieceBuffer& operator=(const PieceBuffer&) = delete;
    ~PieceBuffer() { release(); }

    // Room for the first `n` bytes (no more than one piece), for callers
    // that can guess their output.
    void reserve(std::size_t n) { first_.reserve(std::min(n, first_max_)); }

    void append(const std::uint8_t* bytes, std::size_t n) {
        size_ += n;
        if (mapped_.empty()) {
            // Small outputs, the usual case, stay in one ordinary vector.
            const std::size_t take = std::min(n, kPieceBytes - first_.size());
            const std::size_t need = first_.size() + take;
            // Grown by doubling, but never past one piece (or the most the
            // caller will append).
            if (need > first_.capacity()) first_.reserve(std::max(need, std::min(first_max_, 2 * first_.capacity())));
            first_.insert(first_.end(), bytes, bytes + take);
            bytes += take;
            n -= take;
        }
        while (n > 0) {
            if (mapped_.empty() || last_fill_ == kPieceBytes) {
                mapped_.reserve(mapped_.size() + 1);
                void* p = ::mmap(nullptr, kPieceBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) throw std::bad_alloc();
                mapped_.push_back(static_cast<std::uint8_t*>(p));
                last_fill_ = 0;
            }
            const std::size_t take = std::min(n, kPieceBytes - last_fill_);
            std::memcpy(mapped_.back() + last_fill_, bytes, take);
            last_fill_ += take;
            bytes += take;
            n -= take;
        }
    }

    std::size_t size() const { return size_; }

    // The bytes in one vector; the buffer is left empty.
    std::vector<std::uint8_t> take() {
        std::vector<std::uint8_t> out;
        if (mapped_.empty()) {
            out = std::move(first_);
        } else {
            out.reserve(size_);
            out.insert(out.end(), first_.begin(), first_.end());
            first_ = std::vector<std::uint8_t>();
            for (std::size_t i = 0; i < mapped_.size(); ++i) {
                const std::size_t n = i + 1 == mapped_.size() ? last_fill_ : kPieceBytes;
                out.insert(out.end(), mapped_[i], mapped_[i] + n);
                ::munmap(std::exchange(mapped_[i], nullptr), kPieceBytes);
            }
        }
        release();
        return out;
    }

private:
    static constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

    void release() {
        for (std::uint8_t* p : mapped_)
            if (p) ::munmap(p, kPieceBytes);
        mapped_.clear();
        first_.clear();
        last_fill_ = 0;
        size_ = 0;
    }

    std::vector<std::uint8_t> first_;
    std::size_t first_max_;
    std::vector<std::uint8_t*> mapped_;
    std::size_t last_fill_ = 0;
    std::size_t size_ = 0;
};

}  // namespace tessera::utils
