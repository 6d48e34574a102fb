// The file bytes of a document: one immutable buffer shared by reference
// count. Whoever supplied the memory (an owned vector, a caller's buffer, a
// memory map) stays alive through `owner` for as long as any handle or slice
// lives; slices never copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tessera::model {

class SharedBytes {
public:
    SharedBytes() = default;

    // Takes ownership of `bytes` (moved, not copied).
    static SharedBytes from_vector(std::vector<std::uint8_t> bytes) {
        auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
        const std::uint8_t* data = owner->data();
        std::size_t size = owner->size();
        return SharedBytes(std::move(owner), data, size);
    }

    // A view without an owner: the caller keeps `bytes` alive for as long as
    // this handle and its slices are used.
    static SharedBytes borrowed(std::span<const std::uint8_t> bytes) {
        return SharedBytes(nullptr, bytes.data(), bytes.size());
    }

    // Memory owned elsewhere; `owner` keeps [data, data + size) valid.
    SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
        : owner_(std::move(owner)), data_(data), size_(size) {}

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }

    // A zero-copy view of [offset, offset + length), clamped to the buffer.
    SharedBytes slice(std::size_t offset, std::size_t length) const {
        if (offset > size_) offset = size_;
        if (length > size_ - offset) length = size_ - offset;
        return SharedBytes(owner_, data_ + offset, length);
    }

    const std::shared_ptr<const void>& owner() const { return owner_; }
    // How many handles share the owner (for tests of zero-copy behaviour).
    long use_count() const { return owner_.use_count(); }

private:
    std::shared_ptr<const void> owner_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace tessera::model
