// The draws a build records, kept with what it built.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "tessera/meter/budget.hpp"
#include "tessera/meter/kinds.hpp"

namespace tessera::meter {

// One charge as a Recording keeps it: the thing it was drawn for (`key`, 0
// for none) and that thing's rule.
struct Draw {
    Budget budget;
    Rule rule;
    std::uint64_t key;
    std::uint64_t units;
};

// A list of draws, the first two held in place: most builds draw for a
// thing or two (an object for itself; one in an object stream for the
// stream too), and a walk of a document's pages makes a list for every
// object it reads, which then needs no buffer of its own: one allocation
// (the block that shares the list) instead of two.
class Draws {
public:
    Draws() = default;
    Draws(std::initializer_list<Draw> draws) { assign(draws.begin(), draws.size()); }
    Draws(const Draws& other) { assign(other.data_, other.size_); }
    Draws(Draws&& other) noexcept { take(other); }
    Draws& operator=(const Draws& other) {
        if (this != &other) {
            size_ = 0;
            assign(other.data_, other.size_);
        }
        return *this;
    }
    Draws& operator=(Draws&& other) noexcept {
        if (this != &other) {
            heap_.reset();
            take(other);
        }
        return *this;
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    Draw* begin() { return data_; }
    Draw* end() { return data_ + size_; }
    const Draw* begin() const { return data_; }
    const Draw* end() const { return data_ + size_; }
    Draw& operator[](std::size_t i) { return data_[i]; }
    const Draw& operator[](std::size_t i) const { return data_[i]; }
    const Draw& at(std::size_t i) const {
        if (i >= size_) throw std::out_of_range("meter::Draws::at");
        return data_[i];
    }
    Draw& front() { return data_[0]; }
    const Draw& front() const { return data_[0]; }
    Draw& back() { return data_[size_ - 1]; }

    void clear() { size_ = 0; }
    void reserve(std::size_t n) {
        if (n <= capacity_) return;
        auto grown = std::make_unique_for_overwrite<Draw[]>(n);
        std::copy(data_, data_ + size_, grown.get());
        heap_ = std::move(grown);
        data_ = heap_.get();
        capacity_ = n;
    }
    void push_back(const Draw& d) {
        if (size_ == capacity_) reserve(2 * capacity_);
        data_[size_++] = d;
    }

private:
    static constexpr std::size_t kInPlace = 2;

    void assign(const Draw* from, std::size_t n) {
        reserve(n);
        std::copy(from, from + n, data_);
        size_ = n;
    }
    // Takes what `other` holds, leaving it empty in place.
    void take(Draws& other) noexcept {
        if (other.heap_) {
            heap_ = std::move(other.heap_);
            data_ = heap_.get();
            capacity_ = other.capacity_;
        } else {
            data_ = in_place_;
            capacity_ = kInPlace;
            std::copy(other.data_, other.data_ + other.size_, data_);
        }
        size_ = other.size_;
        other.data_ = other.in_place_;
        other.capacity_ = kInPlace;
        other.size_ = 0;
    }

    Draw* data_ = in_place_;
    std::size_t size_ = 0;
    std::size_t capacity_ = kInPlace;
    std::unique_ptr<Draw[]> heap_;
    Draw in_place_[kInPlace];
};

}  // namespace tessera::meter
