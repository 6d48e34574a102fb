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
    // per call (and obtained it whole), and the call has not let it go
    // since: a thing let go is paid for again by the next page that needs
    // it. Each thread keeps the keys it found settled, so that a thing every
    // page uses is looked up in the shared shards once per thread, not by
    // every page on every worker at once, until the call lets something go.
    // (A page asks once per thing: the answer stays in its ledger, see
    // is_paid.)
    bool is_settled(std::uint64_t key) const {
        if (inherited_) return settled_in_shards(key);  // a second run's: seldom
        struct Seen {
            std::uint64_t holdings = 0;
            std::uint64_t lets_go = 0;
            FlatKeys keys;
        };
        Seen& seen = thread_store::get<Seen, thread_store::Slot::SettledKeys>();
        const std::uint64_t lets_go = lets_go_.load(std::memory_order_acquire);
        if (seen.holdings != id_ || seen.lets_go != lets_go) seen = Seen{id_, lets_go, {}};
        if (seen.keys.contains(key)) return true;
        if (!settled_in_shards(key)) return false;
        if (seen.keys.size() < kSeenPerThread) seen.keys.insert(key);
        return true;
    }
    // The same, asking the shards alone: what the settling thread decides by.
    bool settled_now(std::uint64_t key) const { return settled_in_shards(key); }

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
    // The thing a page of the call made, or the call let go, while something
    // else still holds it (see note_made), if the call does not hold it.
    std::optional<Kept> alive(std::uint64_t key) const {
        if (alive_count_.load(std::memory_order_acquire) == 0) return std::nullopt;
        const AliveShard& sh = alive_shard(key);
        std::shared_lock lock(sh.mutex);
        const auto it = sh.things.find(key);
        if (it == sh.things.end()) return std::nullopt;
        std::shared_ptr<const void> value = it->second.value.lock();
        std::shared_ptr<const Draws> draws = it->second.draws.lock();
        if (!value || !draws) return std::nullopt;
        return Kept{std::move(value), std::move(draws), it->second.bytes};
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
        if (kept && sh.held.try_emplace(key, std::move(*kept)).second) {
            held_count_.fetch_add(1, std::memory_order_release);
            forget(key);
        }
    }
    // Holds `kept` for settled `key` unless the call holds it already:
    // false then.
    bool hold_settled(std::uint64_t key, Kept&& kept) {
        Shard& sh = shard(key);
        std::lock_guard lock(sh.mutex);
        if (!sh.held.try_emplace(key, std::move(kept)).second) return false;
        held_count_.fetch_add(1, std::memory_order_release);
        forget(key);
        return true;
    }
    // A page at work made `key`, not paid for yet (first, or again after
    // the call let it go): while anything holds it (that page, until it
    // settles), the pages beside take it rather than make it each, and pay
    // for it as this one did, since it is not paid until a page settles that
    // paid for it. A thing no store keeps (one too large for its store)
    // would otherwise be made whole by every page at work that needs it.
    // The call does not hold it for this. Not on the holdings of a second
    // run.
    void note_made(std::uint64_t key, const Kept& kept) {
        if (inherited_ || kept.bound || !kept.value) return;
        remember(key, kept);
    }
    // What the call held for `keys` goes to `gone` (for the caller to let go
    // outside any lock), and the keys are paid no more: the next page that
    // needs one pays for it again, as the first did.
    void let_go(const std::vector<std::uint64_t>& keys, std::vector<Kept>& gone) {
        forget_expired();
        if (keys.empty()) return;
        for (const std::uint64_t key : keys) {
            Shard& sh = shard(key);
            std::lock_guard shard_lock(sh.mutex);
            if (sh.settled.erase(key)) settled_count_.fetch_sub(1, std::memory_order_release);
            if (const auto it = sh.held.find(key); it != sh.held.end()) {
                // Remembered only when something beside the call holds it
                // (a page at work): else it ends with the call's hold.
                if (!it->second.bound && it->second.value.use_count() > 1) remember(key, it->second);
                gone.push_back(std::move(it->second));
                sh.held.erase(it);
                held_count_.fetch_sub(1, std::memory_order_release);
            }
        }
        // The keys threads kept as settled may be among them.
        lets_go_.fetch_add(1, std::memory_order_acq_rel);
    }

    // The keys settled and the things held by `from` count here too, for
    // the meter of a second run. They are read through `from`, which
    // outlives these holdings, not copied.
    void inherit(const Holdings& from) { inherited_ = &from; }

private:
    // A thing the call does not hold, remembered while something else does
    // (with what its build drew, which whoever holds it keeps beside it).
    struct Alive {
        std::weak_ptr<const void> value;
        std::weak_ptr<const Draws> draws;
        std::uint64_t bytes = 0;
    };
    // Workers mostly read, so they share each shard's lock.
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        FlatKeys settled;
        std::unordered_map<std::uint64_t, Kept> held;
    };
    // The things remembered (see note_made and let_go), in a few shards of
    // their own, made with the holdings: a call of one page that makes a
    // few things needs nothing more. Taken after a shard's lock above, never
    // before.
    struct alignas(64) AliveShard {
        mutable std::shared_mutex mutex;
        std::unordered_map<std::uint64_t, Alive> things;
    };
    static constexpr std::size_t kAliveShards = 8;
    AliveShard& alive_shard(std::uint64_t key) { return alive_[shard_index(key) % kAliveShards]; }
    const AliveShard& alive_shard(std::uint64_t key) const { return alive_[shard_index(key) % kAliveShards]; }
    void remember(std::uint64_t key, const Kept& kept) {
        AliveShard& sh = alive_shard(key);
        std::lock_guard lock(sh.mutex);
        const auto [it, fresh] = sh.things.insert_or_assign(key, Alive{kept.value, kept.draws, kept.bytes});
        if (fresh) alive_count_.fetch_add(1, std::memory_order_release);
    }
    // Forgets `key`: the call holds it.
    void forget(std::uint64_t key) {
        if (alive_count_.load(std::memory_order_acquire) == 0) return;
        AliveShard& sh = alive_shard(key);
        std::lock_guard lock(sh.mutex);
        if (sh.things.erase(key)) alive_count_.fetch_sub(1, std::memory_order_release);
    }
    // What nothing holds any more is forgotten, once the things remembered
    // have doubled since the last look (by the settling thread).
    void forget_expired() {
        if (alive_count_.load(std::memory_order_relaxed) <= forget_at_) return;
        for (AliveShard& each : alive_) {
            std::lock_guard lock(each.mutex);
            const std::size_t gone = std::erase_if(each.things, [](const auto& e) { return e.second.value.expired(); });
            alive_count_.fetch_sub(gone, std::memory_order_release);
        }
        forget_at_ = 2 * alive_count_.load(std::memory_order_relaxed) + kForgetAtLeast;
    }
    static constexpr std::size_t kForgetAtLeast = 1024;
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
    std::array<AliveShard, kAliveShards> alive_;
    std::atomic<std::size_t> alive_count_{0};     // entries in `alive_`
    std::size_t forget_at_ = kForgetAtLeast;      // see let_go; the settling thread's
    std::atomic<bool> holds_bound_{false};  // the call has held things bound to it
    std::atomic<bool> refusals_{false};     // a settled page was refused a thing (see refusal_key)
    const Holdings* inherited_ = nullptr;   // see inherit
    std::atomic<std::uint64_t> lets_go_{0};  // the times the call let things go (see is_settled)
    // The settled keys a thread keeps (see is_settled): about 2 MiB at most.
    static constexpr std::size_t kSeenPerThread = std::size_t{1} << 17;
    static std::uint64_t next_id() {
        static std::atomic<std::uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    const std::uint64_t id_ = next_id();  // these holdings, among every meter's the process makes
};

}  // namespace tessera::meter
