// What a call has settled and holds: the keys of the things paid for once
// per call by the pages settled so far, and the things it holds for them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/meter/keys.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::meter {

// The call's settled keys and holdings, in shards that workers read at every
// use of a thing; changed by the one thread that settles pages.
class Holdings {
public:
    Holdings() = default;
    Holdings(const Holdings&) = delete;
    Holdings& operator=(const Holdings&) = delete;

    // Whether a page settled before the running one paid for `key` once
    // per call (and obtained it whole): it stays paid for the rest of the
    // call, whether the call still holds the thing or not. Each thread keeps
    // the keys it found settled, so that a thing every page uses is looked up
    // in the shared shards once per thread, not by every page on every
    // worker at once. (A page asks once per thing: the answer stays in its
    // ledger, see is_paid.)
    bool is_settled(std::uint64_t key) const {
        if (inherited_) return settled_in_shards(key);  // a second run's: seldom
        struct Seen {
            std::uint64_t holdings = 0;
            FlatKeys keys;
        };
        Seen& seen = thread_store::get<Seen, thread_store::Slot::SettledKeys>();
        if (seen.holdings != id_) seen = Seen{id_, {}};
        if (seen.keys.contains(key)) return true;
        if (!settled_in_shards(key)) return false;
        if (seen.keys.size() < kSeenPerThread) seen.keys.insert(key);
        return true;
    }

    // The thing the call holds for `key`, if it holds one.
    std::optional<Kept> held(std::uint64_t key) const {
        if (inherited_)
            if (std::optional<Kept> k = inherited_->held(key)) return k;
        if (held_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
        const Shard& sh = shard(key);
        std::shared_lock lock(sh.mutex);
        const auto it = sh.held.find(key);
        if (it == sh.held.end()) return std::nullopt;
        return it->second;
    }

    // Whether the call may hold things bound to it (see Kept::bound).
    bool may_hold_bound() const {
        return holds_bound_.load(std::memory_order_acquire) || (inherited_ && inherited_->may_hold_bound());
    }
    void note_bound() { holds_bound_.store(true, std::memory_order_release); }

    // Whether a page settled so far was refused a thing it remembers.
    bool remembers_refusals() const {
        return refusals_.load(std::memory_order_acquire) || (inherited_ && inherited_->remembers_refusals());
    }
    void note_refusal() { refusals_.store(true, std::memory_order_release); }

    // `key` is paid for the pages settled after this one, and the call
    // holds `kept` for it when given (unless it holds it already).
    void settle_key(std::uint64_t key, Kept* kept = nullptr) {
        Shard& sh = shard(key);
        std::lock_guard shard_lock(sh.mutex);
        if (sh.settled.insert(key)) settled_count_.fetch_add(1, std::memory_order_release);
        if (kept && sh.held.try_emplace(key, std::move(*kept)).second)
            held_count_.fetch_add(1, std::memory_order_release);
    }
    // Holds `kept` for settled `key` unless the call holds it already:
    // false then.
    bool hold_settled(std::uint64_t key, Kept&& kept) {
        Shard& sh = shard(key);
        std::lock_guard lock(sh.mutex);
        if (!sh.held.try_emplace(key, std::move(kept)).second) return false;
        held_count_.fetch_add(1, std::memory_order_release);
        return true;
    }
    // A page at work made settled `key` again (the call had let it go, or
    // held it through another thing only): the call holds `kept` for it
    // unless it holds it already, so that the pages beside and after this one
    // find it, and the settling thread weighs it at its next settling (see
    // take_remade). Not on the holdings of a second run.
    void hold_remade(std::uint64_t key, const Kept& kept) {
        if (inherited_) return;
        {
            // Settled, so the shards are made.
            Shard& sh = (*shards_)[shard_index(key)];
            std::lock_guard lock(sh.mutex);
            if (!sh.held.try_emplace(key, kept).second) return;
            held_count_.fetch_add(1, std::memory_order_release);
        }
        std::lock_guard lock(remade_.mutex);
        remade_.keys.emplace_back(key, kept.bytes);
        remade_.any.store(true, std::memory_order_release);
    }
    // The keys made again since the last call, with the bytes of what the
    // call holds for each.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> take_remade() {
        if (!remade_.any.load(std::memory_order_acquire)) return {};
        std::lock_guard lock(remade_.mutex);
        remade_.any.store(false, std::memory_order_relaxed);
        return std::exchange(remade_.keys, {});
    }
    // What the call held for `keys` goes to `gone` (for the caller to let go
    // outside any lock); the keys stay paid.
    void let_go(const std::vector<std::uint64_t>& keys, std::vector<Kept>& gone) {
        for (const std::uint64_t key : keys) {
            Shard& sh = shard(key);
            std::lock_guard shard_lock(sh.mutex);
            if (const auto it = sh.held.find(key); it != sh.held.end()) {
                gone.push_back(std::move(it->second));
                sh.held.erase(it);
                held_count_.fetch_sub(1, std::memory_order_release);
            }
        }
    }

    // The keys settled and the things held by `from` count here too, for
    // the meter of a second run. They are read through `from`, which
    // outlives these holdings, not copied.
    void inherit(const Holdings& from) { inherited_ = &from; }

private:
    // Workers mostly read, so they share each shard's lock.
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        FlatKeys settled;
        std::unordered_map<std::uint64_t, Kept> held;
    };
    static constexpr std::size_t kShards = 64;
    bool settled_in_shards(std::uint64_t key) const {
        if (inherited_ && inherited_->settled_in_shards(key)) return true;
        if (settled_count_.load(std::memory_order_acquire) == 0) return false;
        const Shard& sh = shard(key);
        std::shared_lock lock(sh.mutex);
        return sh.settled.contains(key);
    }
    // The shards, made by the first page settled that paid for a thing
    // (the one settling thread): a call of a page or two, and the meters of
    // opening and of the page walk, need none. Readers look at them only
    // once a count below says something is in them.
    Shard& shard(std::uint64_t key) {
        if (!shards_) shards_ = std::make_unique<std::array<Shard, kShards>>();
        return (*shards_)[shard_index(key)];
    }
    const Shard& shard(std::uint64_t key) const { return (*shards_)[shard_index(key)]; }
    static std::size_t shard_index(std::uint64_t key) { return (key * 0x9E3779B97F4A7C15ull) >> 58; }
    std::unique_ptr<std::array<Shard, kShards>> shards_;
    std::atomic<std::size_t> settled_count_{0};
    std::atomic<std::size_t> held_count_{0};
    std::atomic<bool> holds_bound_{false};  // the call has held things bound to it
    std::atomic<bool> refusals_{false};     // a settled page was refused a thing (see refusal_key)
    const Holdings* inherited_ = nullptr;   // see inherit
    // The keys made again by pages at work (see hold_remade), with the
    // bytes held for each, until the settling thread takes them.
    struct Remade {
        std::mutex mutex;
        std::atomic<bool> any{false};
        std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    } remade_;
    // The settled keys a thread keeps (see is_settled): about 2 MiB at most.
    static constexpr std::size_t kSeenPerThread = std::size_t{1} << 17;
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    const std::uint64_t id_ = next_id();  // these holdings, among every meter's the process makes
};

}  // namespace tessera::meter
