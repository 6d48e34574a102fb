// Sets of keys of things, for lookups made at every use of a thing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tessera::meter {

// A map from nonzero keys to values, in one array with open addressing: a
// lookup reads a slot or two, where a node-based map chases pointers.
template <class V>
class FlatMap {
public:
    V* find(std::uint64_t key) {
        const std::size_t i = index(key);
        return i == kAbsent ? nullptr : &slots_[i].value;
    }
    const V* find(std::uint64_t key) const {
        const std::size_t i = index(key);
        return i == kAbsent ? nullptr : &slots_[i].value;
    }
    // The value of `key`, and whether it was added (with `value`) here;
    // nullptr for key 0, which it never holds.
    std::pair<V*, bool> emplace(std::uint64_t key, V value) {
        if (key == 0) return {nullptr, false};
        if (2 * (count_ + 1) > slots_.size()) grow();
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) return {&slots_[i].value, false};
            if (slots_[i].key == 0) {
                slots_[i] = Slot{key, std::move(value)};
                ++count_;
                return {&slots_[i].value, true};
            }
        }
    }
    // False when it did not hold `key`.
    bool erase(std::uint64_t key) {
        std::size_t i = index(key);
        if (i == kAbsent) return false;
        // Moves back the keys after the hole that probing would no longer
        // reach past it.
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
            if (slots_[j].key == 0) break;
            const std::size_t home = slot(slots_[j].key);
            if (((j - home) & mask) >= ((j - i) & mask)) {
                slots_[i] = std::move(slots_[j]);
                i = j;
            }
        }
        slots_[i] = Slot{};
        --count_;
        return true;
    }
    std::size_t size() const { return count_; }

private:
    struct Slot {
        std::uint64_t key = 0;  // 0: empty
        [[no_unique_address]] V value{};
    };
    static constexpr std::size_t kAbsent = ~std::size_t{0};
    std::size_t slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    std::size_t index(std::uint64_t key) const {
        if (slots_.empty() || key == 0) return kAbsent;
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i].key == key) return i;
            if (slots_[i].key == 0) return kAbsent;
        }
    }
    void grow() {
        std::vector<Slot> old(std::max<std::size_t>(16, 2 * slots_.size()));
        old.swap(slots_);
        count_ = 0;
        for (Slot& s : old)
            if (s.key != 0) emplace(s.key, std::move(s.value));
    }
    std::vector<Slot> slots_;  // a power of two long
    std::size_t count_ = 0;
};

// A set of nonzero keys, as a FlatMap of nothing.
class FlatKeys {
public:
    bool contains(std::uint64_t key) const { return keys_.find(key) != nullptr; }
    // False when it held `key` already (or `key` is 0, which it never holds).
    bool insert(std::uint64_t key) { return keys_.emplace(key, {}).second; }
    // False when it did not hold `key`.
    bool erase(std::uint64_t key) { return keys_.erase(key); }
    std::size_t size() const { return keys_.size(); }

private:
    struct Nothing {};
    FlatMap<Nothing> keys_;
};

// A set of keys that stays a short vector while it is small (most builds
// and replays name a handful of things) and indexes itself past that.
class KeySet {
public:
    bool contains(std::uint64_t key) const {
        if (index_) return index_->contains(key);
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }
    // False when it held `key` already.
    bool insert(std::uint64_t key) {
        if (contains(key)) return false;
        keys_.push_back(key);
        if (index_) index_->insert(key);
        else if (keys_.size() > kSmall)
            index_ = std::make_unique<std::unordered_set<std::uint64_t>>(keys_.begin(), keys_.end());
        return true;
    }
    const std::vector<std::uint64_t>& keys() const { return keys_; }

private:
    static constexpr std::size_t kSmall = 16;
    std::vector<std::uint64_t> keys_;
    // Made once the set outgrows kSmall: a set that never does (a build's,
    // made for every object read) costs nothing to make and let go.
    std::unique_ptr<std::unordered_set<std::uint64_t>> index_;
};

}  // namespace tessera::meter
