// A least-recently-used map bounded by its number of entries (0 turns it
// off) and, optionally, by the bytes its entries weigh together. Not locked:
// its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessera::document {

template <class K, class V>
class LruCache {
public:
    // At most `capacity` entries weighing at most `max_bytes` together; an
    // entry heavier than `max_entry_bytes` is not kept at all.
    explicit LruCache(std::size_t capacity, std::size_t max_bytes = SIZE_MAX, std::size_t max_entry_bytes = SIZE_MAX)
        : capacity_(capacity), max_bytes_(max_bytes), max_entry_bytes_(max_entry_bytes) {}

    // A hit becomes the most recently used entry. V{} on a miss.
    V get(const K& key) {
        if (capacity_ == 0) return V{};
        auto it = index_.find(key);
        if (it == index_.end()) return V{};
        order_.splice(order_.end(), order_, it->second);
        return it->second->value;
    }

    // Replaces an entry of the same key (an entry too heavy to keep only
    // removes it); then evicts the oldest entries while over either bound.
    void insert(const K& key, V value, std::size_t bytes = 0) {
        if (capacity_ == 0) return;
        if (bytes > max_entry_bytes_ || bytes > max_bytes_) {
            if (auto it = index_.find(key); it != index_.end()) {
                bytes_ -= it->second->bytes;
                order_.erase(it->second);
                index_.erase(it);
            }
            return;
        }
        order_.push_back(Entry{key, std::move(value), bytes});
        // One lookup of the key: its slot is made here, or is the slot of
        // the entry this one replaces.
        try {
            auto [it, fresh] = index_.try_emplace(key, std::prev(order_.end()));
            if (!fresh) {
                bytes_ -= it->second->bytes;
                order_.erase(it->second);
                it->second = std::prev(order_.end());
            }
        } catch (...) {
            order_.pop_back();
            throw;
        }
        bytes_ += bytes;
        while (order_.size() > capacity_ || bytes_ > max_bytes_) {
            bytes_ -= order_.front().bytes;
            index_.erase(order_.front().key);
            order_.pop_front();
        }
    }

    std::size_t size() const { return order_.size(); }
    // What the entries weigh together.
    std::size_t bytes() const { return bytes_; }
    // Keys from least to most recently used.
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(order_.size());
        for (const auto& entry : order_) out.push_back(entry.key);
        return out;
    }

private:
    struct Entry {
        K key;
        V value;
        std::size_t bytes;
    };
    std::size_t capacity_;
    std::size_t max_bytes_;
    std::size_t max_entry_bytes_;
    std::size_t bytes_ = 0;
    std::list<Entry> order_;  // oldest first
    std::unordered_map<K, typename std::list<Entry>::iterator> index_;
};

}  // namespace tessera::document
