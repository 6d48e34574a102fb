// A least-recently-used map with a fixed capacity (0 turns it off). Not
// locked: its owner guards it.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessera::document {

template <class K, class V>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

    // A hit becomes the most recently used entry. V{} on a miss.
    V get(const K& key) {
        if (capacity_ == 0) return V{};
        auto it = index_.find(key);
        if (it == index_.end()) return V{};
        order_.splice(order_.end(), order_, it->second);
        return it->second->second;
    }

    // Replaces an entry of the same key; evicts the oldest when over capacity.
    void insert(const K& key, V value) {
        if (capacity_ == 0) return;
        if (auto it = index_.find(key); it != index_.end()) {
            order_.erase(it->second);
            index_.erase(it);
        }
        order_.emplace_back(key, std::move(value));
        index_[key] = std::prev(order_.end());
        if (order_.size() > capacity_) {
            index_.erase(order_.front().first);
            order_.pop_front();
        }
    }

    std::size_t size() const { return order_.size(); }
    // Keys from least to most recently used.
    std::vector<K> keys() const {
        std::vector<K> out;
        out.reserve(order_.size());
        for (const auto& entry : order_) out.push_back(entry.first);
        return out;
    }

private:
    std::size_t capacity_;
    std::list<std::pair<K, V>> order_;  // oldest first
    std::unordered_map<K, typename std::list<std::pair<K, V>>::iterator> index_;
};

}  // namespace tessera::document
