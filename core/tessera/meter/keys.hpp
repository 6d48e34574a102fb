// Sets of keys of things, for lookups made at every use of a thing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace tessera::meter {

// A set of nonzero keys that only grows, in one array with open addressing:
// a lookup reads a slot or two, where a node-based set chases pointers.
class FlatKeys {
public:
    bool contains(std::uint64_t key) const {
        if (slots_.empty() || key == 0) return false;
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == key) return true;
            if (slots_[i] == 0) return false;
        }
    }
    // False when it held `key` already (or `key` is 0, which it never holds).
    bool insert(std::uint64_t key) {
        if (key == 0) return false;
        if (2 * (count_ + 1) > slots_.size()) grow();
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == key) return false;
            if (slots_[i] == 0) {
                slots_[i] = key;
                ++count_;
                return true;
            }
        }
    }
    // False when it did not hold `key`.
    bool erase(std::uint64_t key) {
        if (slots_.empty() || key == 0) return false;
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = slot(key);
        for (;; i = (i + 1) & mask) {
            if (slots_[i] == 0) return false;
            if (slots_[i] == key) break;
        }
        // Moves back the keys after the hole that probing would no longer
        // reach past it.
        for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
            const std::uint64_t k = slots_[j];
            if (k == 0) break;
            const std::size_t home = slot(k);
            if (((j - home) & mask) >= ((j - i) & mask)) {
                slots_[i] = k;
                i = j;
            }
        }
        slots_[i] = 0;
        --count_;
        return true;
    }
    std::size_t size() const { return count_; }

private:
    std::size_t slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<std::uint64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), 0);
        old.swap(slots_);
        count_ = 0;
        for (const std::uint64_t k : old)
            if (k != 0) insert(k);
    }
    std::vector<std::uint64_t> slots_;  // 0: empty; a power of two long
    std::size_t count_ = 0;
};

// A set of keys that stays a short vector while it is small (most builds
// and replays name a handful of things) and indexes itself past that.
class KeySet {
public:
    bool contains(std::uint64_t key) const {
        if (!index_.empty()) return index_.contains(key);
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }
    // False when it held `key` already.
    bool insert(std::uint64_t key) {
        if (contains(key)) return false;
        keys_.push_back(key);
        if (!index_.empty()) index_.insert(key);
        else if (keys_.size() > kSmall) index_.insert(keys_.begin(), keys_.end());
        return true;
    }
    const std::vector<std::uint64_t>& keys() const { return keys_; }

private:
    static constexpr std::size_t kSmall = 16;
    std::vector<std::uint64_t> keys_;
    std::unordered_set<std::uint64_t> index_;
};

}  // namespace tessera::meter
