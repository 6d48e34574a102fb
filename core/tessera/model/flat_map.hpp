// A map from text keys to values, stored as a vector sorted by key.
//
// PDF dictionaries are small and read far more often than written, so a
// sorted vector beats a hash table on both memory and lookups, and it
// iterates in a stable order (by key), which keeps every output reproducible.
// Parsers collect entries first and sort once (`from_entries`), so even a
// hostile dictionary of a million keys costs n log n, not n squared.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessera::model {

template <class V>
class FlatMap {
public:
    using Entry = std::pair<std::string, V>;
    using const_iterator = typename std::vector<Entry>::const_iterator;

    FlatMap() = default;

    // Builds a map from entries in reading order; a later entry replaces an
    // earlier one with the same key.
    static FlatMap from_entries(std::vector<Entry> entries) {
        FlatMap m;
        std::stable_sort(entries.begin(), entries.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
        // Keep the last of each run of equal keys.
        std::vector<Entry> out;
        out.reserve(entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
            out.push_back(std::move(entries[i]));
        }
        m.entries_ = std::move(out);
        return m;
    }

    const V* get(std::string_view key) const {
        auto it = lower(key);
        return it != entries_.end() && it->first == key ? &it->second : nullptr;
    }
    V* get_mut(std::string_view key) {
        auto it = lower(key);
        return it != entries_.end() && it->first == key ? &it->second : nullptr;
    }
    bool contains(std::string_view key) const { return get(key) != nullptr; }

    // Inserts or replaces.
    void set(std::string key, V value) {
        auto it = lower(key);
        if (it != entries_.end() && it->first == key) {
            it->second = std::move(value);
        } else {
            entries_.insert(it, Entry(std::move(key), std::move(value)));
        }
    }
    bool erase(std::string_view key) {
        auto it = lower(key);
        if (it == entries_.end() || it->first != key) return false;
        entries_.erase(it);
        return true;
    }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    // Calls `f` on every value in place, in key order (keys stay as they are).
    template <class F>
    void for_each_value(F&& f) {
        for (Entry& e : entries_) f(e.second);
    }

    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }

    // Equal when both hold the same keys with equal values.
    friend bool operator==(const FlatMap& a, const FlatMap& b) { return a.entries_ == b.entries_; }

private:
    auto lower(std::string_view key) {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& e, std::string_view k) { return e.first < k; });
    }
    auto lower(std::string_view key) const {
        return std::lower_bound(entries_.begin(), entries_.end(), key,
                                [](const Entry& e, std::string_view k) { return e.first < k; });
    }

    std::vector<Entry> entries_;
};

}  // namespace tessera::model
