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
    // per call (and obtained it whole), and the call still holds the thing.
    // Each thread keeps the keys it found settled, and forgets those the
    // call has let go since, so that a thing every page uses is looked up in
    // the shared shards once per thread, not by every page on every worker
    // at once. (A page asks once per thing: the answer stays in its ledger,
    // see is_paid.)
    bool is_settled(std::uint64_t key) const {
        if (inherited_) return settled_in_shards(key);  // a second run's: seldom
        struct Seen {
            std::uint64_t holdings = 0;
            std::uint64_t applied = 0;  // the keys let go that it has forgotten
            FlatKeys keys;
        };
        Seen& seen = thread_store::get<Seen, thread_store::Slot::SettledKeys>();
        if (seen.holdings != id_) seen = Seen{id_, 0, {}};
        if (seen.applied != released_.load(std::memory_order_acquire)) {
            std::lock_guard lock(let_go_.mutex);
            if (seen.applied < let_go_.before) seen = Seen{id_, let_go_.before, {}};
            for (std::size_t i = seen.applied - let_go_.before; i < let_go_.keys.size(); ++i)
                seen.keys.erase(let_go_.keys[i]);
            seen.applied = let_go_.before + let_go_.keys.size();
        }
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

    // How many things the call let go, with those it inherits.
    std::uint64_t released() const {
        return released_.load(std::memory_order_acquire) + (inherited_ ? inherited_->released() : 0);
    }

    // `key` is paid for the pages settled after this one, and the call
    // holds `kept` for it when given (unless it holds it already).
    void settle_key(std::uint64_t key, Kept* kept = nullptr) {
        Shard& sh = shard(key);
        std::lock_guard shard_lock(sh.mutex);
        if (sh.settled.insert(key)) settled_count_.fetch_add(1, std::memory_order_release);
        if (kept && sh.held.try_emplace(key, std::move(*kept)).second)
            held_count_.fetch_add(1, std::memory_order_release);
    }
    // Holds `kept` for settled `key` unless the call holds it already.
    void hold_settled(std::uint64_t key, Kept&& kept) {
        Shard& sh = shard(key);
        std::lock_guard lock(sh.mutex);
        if (sh.held.try_emplace(key, std::move(kept)).second) held_count_.fetch_add(1, std::memory_order_release);
    }
    // `keys` are paid for no more, and what the call held for them goes to
    // `gone` (for the caller to let go outside any lock).
    void let_go(const std::vector<std::uint64_t>& keys, std::vector<Kept>& gone) {
        if (keys.empty()) return;
        for (const std::uint64_t key : keys) {
            Shard& sh = shard(key);
            std::lock_guard shard_lock(sh.mutex);
            if (sh.settled.erase(key)) settled_count_.fetch_sub(1, std::memory_order_release);
            if (const auto it = sh.held.find(key); it != sh.held.end()) {
                gone.push_back(std::move(it->second));
                sh.held.erase(it);
                held_count_.fetch_sub(1, std::memory_order_release);
            }
        }
        // Told to the threads that keep settled keys once the shards say so.
        std::lock_guard log_lock(let_go_.mutex);
        if (let_go_.keys.size() + keys.size() > kLetGoLog) {
            let_go_.before += let_go_.keys.size();
            let_go_.keys.clear();
        }
        let_go_.keys.insert(let_go_.keys.end(), keys.begin(), keys.end());
        released_.store(let_go_.before + let_go_.keys.size(), std::memory_order_release);
    }

    // The keys settled and the things held by `from` count here too, for
    // the meter of a second run. They are read through `from`, which
    // outlives these holdings, not copied.
    void inherit(const Holdings& from) { inherited_ = &from; }
    bool inherits() const { return inherited_ != nullptr; }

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
        return (*shards_)[(key * 0x9E3779B97F4A7C15ull) >> 58];
    }
    const Shard& shard(std::uint64_t key) const { return (*shards_)[(key * 0x9E3779B97F4A7C15ull) >> 58]; }
    std::unique_ptr<std::array<Shard, kShards>> shards_;
    std::atomic<std::size_t> settled_count_{0};
    std::atomic<std::size_t> held_count_{0};
    std::atomic<bool> holds_bound_{false};  // the call has held things bound to it
    std::atomic<bool> refusals_{false};     // a settled page was refused a thing (see refusal_key)
    const Holdings* inherited_ = nullptr;   // see inherit
    std::atomic<std::uint64_t> released_{0};
    // The keys let go, in order, for the threads that keep settled keys
    // (see is_settled): the latest kLetGoLog at most; a thread further
    // behind forgets every key it kept.
    static constexpr std::size_t kLetGoLog = std::size_t{1} << 16;
    mutable struct LetGo {
        std::mutex mutex;
        std::uint64_t before = 0;  // keys let go before the first of `keys`
        std::vector<std::uint64_t> keys;
    } let_go_;
    // The settled keys a thread keeps (see is_settled): about 2 MiB at most.
    static constexpr std::size_t kSeenPerThread = std::size_t{1} << 17;
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    const std::uint64_t id_ = next_id();  // these holdings, among every meter's the process makes
};

}  // namespace tessera::meter
