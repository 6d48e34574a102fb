// A document's store of things of one kind of the meter (meter/kinds.hpp),
// each with what building it drew: a page that finds a thing here is charged
// what building it would draw, by the rule of its kind, which the store's
// type names. Least recently used first out; not locked: its owner guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "tessera/document/lru_cache.hpp"
#include "tessera/meter/kinds.hpp"
#include "tessera/meter/ledger.hpp"

namespace tessera::document {

template <class Key, class T, meter::Kind K>
class KeptLru {
public:
    static constexpr meter::Kind kKind = K;
    static constexpr meter::Rule kRule = meter::rule_of(K);

    // At most `capacity` things weighing at most `max_bytes` together; a
    // thing heavier than `max_entry_bytes` is not kept.
    explicit KeptLru(std::size_t capacity, std::size_t max_bytes = SIZE_MAX, std::size_t max_entry_bytes = SIZE_MAX)
        : lru_(capacity, max_bytes, max_entry_bytes) {}

    // The meter's thing of id `id` of this store's kind (for meter::obtain).
    static constexpr meter::Thing thing(std::uint64_t id) { return meter::thing(K, id); }

    // The thing of `key` (meter::obtain's `find`), or that it could not be
    // made (a Kept of no value); a hit becomes the latest used.
    std::optional<meter::Kept> find(const Key& key) {
        Entry hit = lru_.get(key);
        if (!hit.value && !hit.failed) return std::nullopt;
        return meter::Kept{std::move(hit.value), std::move(hit.draws)};
    }
    // The value of a Kept this store gave.
    static std::shared_ptr<const T> value_of(const meter::Kept& kept) {
        return std::static_pointer_cast<const T>(kept.value);
    }
    // Keeps `value` with the draws of its build, weighing `bytes` in the
    // store's bound.
    void keep(const Key& key, std::shared_ptr<const T> value, std::shared_ptr<const meter::Draws> draws,
              std::size_t bytes = 0) {
        lru_.insert(key, Entry{std::move(value), std::move(draws), false}, bytes);
    }
    // Keeps that the thing of `key` could not be made (a read that failed on
    // the file's bytes), with what trying drew: it is not tried again while
    // kept.
    void keep_failure(const Key& key, std::shared_ptr<const meter::Draws> draws) {
        lru_.insert(key, Entry{nullptr, std::move(draws), true});
    }

    // Keys from least to most recently used.
    std::vector<Key> keys() const { return lru_.keys(); }
    // What the things weigh together.
    std::size_t bytes() const { return lru_.bytes(); }

private:
    struct Entry {
        std::shared_ptr<const void> value;
        std::shared_ptr<const meter::Draws> draws;
        bool failed = false;
    };
    LruCache<Key, Entry> lru_;
};

}  // namespace tessera::document
