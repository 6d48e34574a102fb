// What the decoders write into: one buffer that grows as bytes arrive, and
// the gate that weighs it block by block as it grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/model/bytes.hpp"

namespace tessera::codec {

// Weighs a decode's output as it is made, for callers whose budget other
// work draws on at the same time (the pages of one call on several workers):
// a decode never runs more than a block past what it was allowed.
class OutputGate {
public:
    virtual ~OutputGate() = default;
    // Takes `n` more bytes of output; false once they are refused, and the
    // decode ends there.
    virtual bool draw(std::size_t n) = 0;
};

// A decoder's output: one contiguous buffer. Small outputs stay in an
// ordinary vector; a larger one moves once into a mapping of its own, which
// the kernel grows by moving its pages (never copying them, and never
// holding an old and a new buffer at once) and which goes back to the system
// as soon as it is freed. Handed on as shared bytes it is not copied either.
//
// With a gate, every byte appended is drawn from it, a block of kDrawBlock
// at a time and the rest by settle(); once a draw is refused the output is
// refused() and takes nothing more (a decoder stops when it sees that).
class Output {
public:
    static constexpr std::size_t kDrawBlock = std::size_t{1} << 20;

    explicit Output(OutputGate* gate = nullptr) : gate_(gate) {}
    // Adopts `bytes` (not copied, not drawn).
    explicit Output(std::vector<std::uint8_t> bytes) : vec_(std::move(bytes)), size_(vec_.size()) {}
    Output(Output&& other) noexcept { *this = std::move(other); }
    Output& operator=(Output&& other) noexcept;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { release(); }

    std::size_t size() const { return size_; }
    const std::uint8_t* data() const { return map_ ? map_ : vec_.data(); }
    std::uint8_t* data() { return map_ ? map_ : vec_.data(); }
    std::span<const std::uint8_t> span() const { return {data(), size_}; }
    bool refused() const { return refused_; }

    // Room for the first `n` bytes, for a caller that can guess its size
    // (no more than the vector ever holds).
    void reserve(std::size_t n);
    // The most the caller will append in all: the vector never reserves
    // past it.
    void set_most(std::size_t n) { most_ = n; }
    void append(const std::uint8_t* bytes, std::size_t n) {
        if (refused_) return;
        if (!map_ && size_ + n <= kMappedBytes) {
            // Grown by doubling, but never past what the vector may hold,
            // nor past what the caller will append.
            if (size_ + n > vec_.capacity())
                vec_.reserve(std::max(size_ + n, std::min({2 * vec_.capacity(), kMappedBytes, most_})));
            vec_.insert(vec_.end(), bytes, bytes + n);
            size_ += n;
        } else {
            append_slow(bytes, n);
        }
        if (gate_ && (undrawn_ += n) >= kDrawBlock) draw_undrawn();
    }
    // Keeps the first `n` bytes (what was drawn stays drawn).
    void truncate(std::size_t n);
    // Draws what is not drawn yet; false once a draw was refused.
    bool settle() {
        if (gate_ && undrawn_ > 0 && !refused_) draw_undrawn();
        return !refused_;
    }

    // The bytes, in a vector (copied once when mapped); left empty.
    std::vector<std::uint8_t> take_vector();
    // The bytes, shared as they lie; left empty.
    model::SharedBytes take_shared();

private:
    // Outputs up to this size stay in the vector.
    static constexpr std::size_t kMappedBytes = std::size_t{1} << 20;

    void append_slow(const std::uint8_t* bytes, std::size_t n);
    void draw_undrawn();
    void release();

    OutputGate* gate_ = nullptr;
    std::vector<std::uint8_t> vec_;  // the bytes while not mapped
    std::uint8_t* map_ = nullptr;    // the mapping, once there is one
    std::size_t capacity_ = 0;       // the mapping's size
    std::size_t size_ = 0;
    std::size_t undrawn_ = 0;
    std::size_t most_ = SIZE_MAX;  // see set_most
    bool refused_ = false;
};

}  // namespace tessera::codec
