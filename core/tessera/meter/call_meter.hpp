
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/limits.hpp"
#include "tessera/meter/budget.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/meter/held_order.hpp"
#include "tessera/meter/keys.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::meter {

class CallMeter {
public:
    explicit CallMeter(std::uint64_t file_bytes) {
        const limits::CallAllowance* seam = detail::allowances_for_tests().load(std::memory_order_relaxed);
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            allowance_[i] = seam ? seam[i].base : allowance(static_cast<Budget>(i), file_bytes);
            left_[i].store(allowance_[i], std::memory_order_relaxed);
        }
    }
    // The meter of the same call with `spent` already drawn: the exact
    // remainder a page settled after those pages starts from.
    CallMeter(std::uint64_t file_bytes, const Totals& spent) : CallMeter(file_bytes) {
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            left_[i].store(spent[i] >= allowance_[i] ? 0 : allowance_[i] - spent[i], std::memory_order_relaxed);
    }
    CallMeter(const CallMeter&) = delete;
    CallMeter& operator=(const CallMeter&) = delete;

    // Takes `n` units of `b`; false (leaving nothing) once they are not
    // there. Recorded in the running page's ledger when it draws on this
    // meter.
    bool take(Budget b, std::uint64_t n) {
        Current& c = current();
        if (c.poll.check && --c.poll.countdown == 0) detail::poll_work_when_due(c);
        const std::size_t i = static_cast<std::size_t>(b);
        Ledger* ledger = c.meter == this ? c.ledger : nullptr;
        if (b == Budget::Items && ledger) hold_items(n, *ledger);
        std::uint64_t cur = left_[i].load(std::memory_order_relaxed);
        for (;;) {
            if (cur < n) {
                // Refused: the page takes what was left, so that the pages
                // settled after it find nothing either.
                if (!left_[i].compare_exchange_weak(cur, 0, std::memory_order_relaxed)) continue;
                if (ledger) {
                    ledger->drawn[i] += cur;
                    ledger->refused = true;
                    ledger->ended = ledger->ended || ends_page(b);
                    ledger->note_cut(budget_name(b));
                }
                return false;
            }
            if (left_[i].compare_exchange_weak(cur, cur - n, std::memory_order_relaxed)) break;
        }
        if (ledger) ledger->drawn[i] += n;
        return true;
    }
    std::uint64_t left(Budget b) const { return left_[static_cast<std::size_t>(b)].load(std::memory_order_relaxed); }
    // Gives back `n` units of `b` drawn and not used (the rest of a block;
    // see BlockDraw), by the page of `ledger` when given.
    void put_back(Budget b, std::uint64_t n, Ledger* ledger) {
        const std::size_t i = static_cast<std::size_t>(b);
        left_[i].fetch_add(n, std::memory_order_relaxed);
        if (ledger) ledger->drawn[i] -= n;
        if (b == Budget::Items && ledger) {
            const std::uint64_t back = std::min(n, ledger->items_held);
            ledger->items_held -= back;
            items_held_.fetch_sub(back, std::memory_order_relaxed);
        }
    }
    // Gives back what the page of `ledger` drew since it held `before`
    // (work that it is about to do again, and pay for then), but for the
    // things it paid for meanwhile, which stay paid.
    void give_back(Ledger& ledger, const Ledger& before) {
        Totals back{};
        for (std::size_t i = 0; i < kBudgetCount; ++i) back[i] = ledger.drawn[i] - before.drawn[i];
        for (const auto& [key, paid] : ledger.paid) {
            const auto it = before.paid.find(key);
            for (std::size_t i = 0; i < kBudgetCount; ++i)
                back[i] -= std::min(back[i], paid.units[i] - (it == before.paid.end() ? 0 : it->second.units[i]));
        }
        const bool halted = halted_.load();
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            ledger.drawn[i] -= back[i];
            if (!halted) left_[i].fetch_add(back[i], std::memory_order_relaxed);
        }
    }
    std::uint64_t allowance_of(Budget b) const { return allowance_[static_cast<std::size_t>(b)]; }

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
            std::uint64_t meter = 0;
            std::uint64_t applied = 0;  // the keys let go that it has forgotten
            FlatKeys keys;
        };
        Seen& seen = thread_store::get<Seen, thread_store::Slot::SettledKeys>();
        if (seen.meter != id_) seen = Seen{id_, 0, {}};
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
    // Whether a thing that `page` took as paid by an earlier page has been
    // let go since (it settles after pages that held more): on one worker
    // it would have paid for it.
    bool lost_paid(const Ledger& page) const {
        if (released() == 0) return false;
        for (const auto& [key, paid] : page.paid)
            if (paid.relied && !is_settled(key)) return true;
        return false;
    }

    // The stored bytes of stream `key` (Kind::Stored) grow the bounds of
    // the page at `position` of the page order: false when a page before it
    // claimed them, settled or still at work (then it does not count them,
    // and is checked when it settles: see lost_stored). A page after it that
    // claimed them first is checked likewise.
    bool claim_stored(std::uint64_t key, std::size_t position) {
        std::lock_guard lock(claims_.mutex);
        const auto [it, fresh] = claims_.by_key.try_emplace(key, position);
        if (!fresh && it->second < position) return false;
        it->second = position;
        return true;
    }
    // The claims of a page's run, told as the page settles (and before it
    // runs again): a run of it that claims a stream no more must not leave
    // the pages after it taking the stream as claimed.
    void drop_claims(const Ledger& page) {
        if (page.stored_claims.empty()) return;
        std::lock_guard lock(claims_.mutex);
        for (const std::uint64_t key : page.stored_claims) {
            const auto p = page.paid.find(key);
            if (p == page.paid.end() || p->second.relied) continue;
            if (const auto it = claims_.by_key.find(key); it != claims_.by_key.end() && it->second == page.position)
                claims_.by_key.erase(it);
        }
    }
    // Whether `page` counted stored bytes otherwise than it would have on
    // one worker, in a way that could change what it made: it took a
    // stream's bytes as counted by a page before it that, settled, did not
    // count them; or it counted a stream's bytes that a page settled before
    // it counted, and went past the base of its bounds (limits::page_bound).
    // A page that stayed within the base bounds made the same either way.
    bool lost_stored(const Ledger& page) const {
        bool counted_twice = false;
        for (const std::uint64_t key : page.stored_claims) {
            const auto it = page.paid.find(key);
            if (it == page.paid.end()) continue;
            const Ledger::Paid& paid = it->second;
            const bool settled = is_settled(key);
            if (paid.relied && !settled) return true;
            if (!paid.relied && paid.stored > 0 && settled) counted_twice = true;
        }
        return counted_twice && page.past_base;
    }

    // The call's holdings: the things paid for once per call by the pages
    // settled so far, held until the call lets them go, so that no page
    // builds one again for free.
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

    // Whether the call may hold things bound to it that are paid for once
    // per page (see Kept::bound); the others are looked up only when paid
    // for once per call.
    bool may_hold_bound() const {
        return holds_bound_.load(std::memory_order_acquire) || (inherited_ && inherited_->may_hold_bound());
    }

    // Whether a page settled so far was refused a thing it remembers.
    bool remembers_refusals() const {
        return refusals_.load(std::memory_order_acquire) || (inherited_ && inherited_->remembers_refusals());
    }

    // Settling, by the one thread that hands pages out in page order.
    //
    // What `page` drew that it would have drawn on one worker: its draws
    // less what it drew for things paid for once per call that an earlier
    // page settled already.
    Totals exact_draws(const Ledger& page) const {
        Totals d = page.drawn;
        for (const auto& [key, paid] : page.paid)
            if (paid.rule == Rule::OncePerCall && is_settled(key))
                for (std::size_t i = 0; i < kBudgetCount; ++i) d[i] -= std::min(d[i], paid.units[i]);
        return d;
    }
    // Whether a page drawing `draws` after pages that drew `used` in all
    // (and refused nothing) would have been refused nothing on one worker.
    bool fits(const Totals& used, const Totals& draws) const {
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (used[i] > allowance_[i] || draws[i] > allowance_[i] - used[i]) return false;
        return true;
    }
    // The page is settled: its draws count, and the things it paid for once
    // per call whole are paid for the pages after it (on this meter, and on
    // the meter of any second run that inherits from it), and held by the
    // call (the page kept them for this; see Ledger::end_holding). What the
    // call holds is bounded in bytes (limits::kMaxCallHeldBytes), each thing
    // weighed by what building it drew for itself; past the bound the things
    // no settled page has used for longest are let go, and are no longer
    // paid: the next page that needs one pays for it again. This happens
    // here, in page order, so every page finds what it would find on one
    // worker (a page that took a thing as paid and finds it let go when it
    // settles runs again: see lost_paid).
    // With `last`, no page settles after this one: what it paid for is of no
    // use to any, and is neither settled nor held.
    void settle(Totals& used, const Totals& draws, Ledger& page, bool last = false) {
        for (std::size_t i = 0; i < kBudgetCount; ++i) used[i] += draws[i];
        {
            std::lock_guard lock(pages_.mutex);
            ++pages_.settled;
            for (std::size_t i = 0; i < kBudgetCount; ++i) pages_.drawn[i] += draws[i];
        }
        if (last) {
            page.held.clear();
            return;
        }
        // In the order of their keys: the page's own order of use may differ
        // from one run to another, and the order of use decides what is let
        // go first.
        std::vector<std::pair<std::uint64_t, const Ledger::Paid*>> things;
        for (const auto& [key, paid] : page.paid)
            if (paid.rule == Rule::OncePerCall && (paid.whole || paid.relied)) things.emplace_back(key, &paid);
        std::sort(things.begin(), things.end());
        std::vector<Kept> gone;  // let go outside the locks: a last holder may free much
        std::lock_guard lock(keep_.mutex);
        for (const auto& [key, p] : things) {
            const Ledger::Paid& paid = *p;
            // A refusal is remembered for the rest of the call, whatever the
            // call lets go: what it refused is refused the same way again.
            if (is_refusal_key(key)) {
                settle_key(key);
                refusals_.store(true, std::memory_order_release);
                continue;
            }
            const auto h = page.held.find(key);
            if (keep_.use(key, true)) {
                // Used again by a later page: among the things used again, the
                // last to be let go.
                if (h != page.held.end()) hold_settled(key, std::move(h->second));
                continue;
            }
            if (paid.relied) continue;  // let go meanwhile, and not paid for here
            // Weighed by the memory of what the page holds of it, or by what
            // it drew for it when it holds nothing (a thing inside another
            // that it found kept: paid for, and held by that one's keeper).
            std::uint64_t weight = kHeldEntryBytes;
            if (h != page.held.end()) {
                weight += h->second.bytes + (h->second.draws ? h->second.draws->size() * sizeof(Draw) : 0);
            } else {
                for (const std::uint64_t u : paid.units) weight += u;
            }
            // Paid for again after it was let go: a thing used again.
            keep_.add(key, weight, keep_.forget_let_go(key));
            settle_key(key, h != page.held.end() ? &h->second : nullptr);
        }
        // The things bound to the call that the page paid for once (by their
        // rule) are held for the pages after it, which pay for them as if
        // they were kept, and are let go with the rest.
        std::vector<std::uint64_t> bound;
        for (const auto& [key, kept] : page.held) {
            const auto it = page.paid.find(key);
            if (kept.bound && (it == page.paid.end() || it->second.rule != Rule::OncePerCall)) bound.push_back(key);
        }
        std::sort(bound.begin(), bound.end());
        for (const std::uint64_t key : bound) {
            Kept& kept = page.held.at(key);
            if (!keep_.use(key, true)) {
                const std::uint64_t weight =
                    kHeldEntryBytes + kept.bytes + (kept.draws ? kept.draws->size() * sizeof(Draw) : 0);
                keep_.add(key, weight, keep_.forget_let_go(key));
            }
            hold_settled(key, std::move(kept));
            holds_bound_.store(true, std::memory_order_release);
        }
        page.held.clear();
        std::vector<std::uint64_t> released;
        for (const bool again : {false, true})
            while (std::optional<std::uint64_t> key = keep_.over(again)) {
                released.push_back(*key);
                Shard& sh = shard(*key);
                std::lock_guard shard_lock(sh.mutex);
                if (sh.settled.erase(*key)) settled_count_.fetch_sub(1, std::memory_order_release);
                if (const auto it = sh.held.find(*key); it != sh.held.end()) {
                    gone.push_back(std::move(it->second));
                    sh.held.erase(it);
                    held_count_.fetch_sub(1, std::memory_order_release);
                }
            }
        if (released.empty()) return;
        // Told to the threads that keep settled keys once the shards say so.
        std::lock_guard log_lock(let_go_.mutex);
        if (let_go_.keys.size() + released.size() > kLetGoLog) {
            let_go_.before += let_go_.keys.size();
            let_go_.keys.clear();
        }
        let_go_.keys.insert(let_go_.keys.end(), released.begin(), released.end());
        released_.store(let_go_.before + let_go_.keys.size(), std::memory_order_release);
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
    // The keys settled and the things held on `from` count here too, for
    // the meter of a second run. They are read through `from`, which
    // outlives this meter, not copied.
    void inherit_settled(const CallMeter& from) { inherited_ = &from; }

    // A page's run on this meter, told by the caller that runs pages:
    // begin_page before its work, with the number of pages ahead of it in
    // page order, and end_page after, with what begin_page returned. They
    // set the ledger's `alone`: no other page drew while it ran, and when it
    // began, the pages that had drawn were exactly those ahead of it, all
    // settled. Such a page drew what it would on one worker and need not
    // run again. Its remainder is then made exactly what the settled pages
    // left (they may have drawn here otherwise than as settled).
    //
    // A page that `may_wait` does not begin while the pages at work hold
    // limits::kMaxItemsHeldAtOnce items, and waits as it runs before it
    // would hold more (see hold_items), unless it is the first in page order
    // of the pages at work. The consumer of a stream runs its own pages
    // without waiting: its thread answers the caller.
    std::uint64_t begin_page(Ledger& page, std::size_t ahead, bool may_wait = true) {
        if (may_wait && before_items_wait_ &&
            items_held_.load(std::memory_order_relaxed) >= limits::kMaxItemsHeldAtOnce)
            before_items_wait_();
        std::unique_lock lock(pages_.mutex);
        page.position = ahead;
        page.may_wait = may_wait;
        pages_.at_work.insert(ahead);
        if (may_wait)
            held_.wait(lock, [&] {
                return halted_.load() || items_held_.load(std::memory_order_relaxed) < limits::kMaxItemsHeldAtOnce ||
                       first_at_work(page);
            });
        page.alone = !halted_.load() && running_.load(std::memory_order_relaxed) == 0 &&
                     pages_.begun == pages_.settled && pages_.settled == ahead;
        if (page.alone)
            for (std::size_t i = 0; i < kBudgetCount; ++i)
                left_[i].store(allowance_[i] - std::min(pages_.drawn[i], allowance_[i]), std::memory_order_relaxed);
        running_.fetch_add(1, std::memory_order_relaxed);
        return ++pages_.begun;
    }
    //
    // A page's items stay held after it ends while its result waits for the
    // consumer (a stream's pages ended ahead of the one the consumer waits
    // for): `keep_items`, and release_items once the consumer takes it.
    void end_page(Ledger& page, std::uint64_t begun, bool keep_items = false) {
        if (!keep_items) items_held_.fetch_sub(std::exchange(page.items_held, 0), std::memory_order_relaxed);
        {
            std::lock_guard lock(pages_.mutex);
            running_.fetch_sub(1, std::memory_order_relaxed);
            pages_.at_work.erase(pages_.at_work.find(page.position));
            if (pages_.begun != begun) page.alone = false;
        }
        // The pages waiting to hold items look again.
        held_.notify_all();
    }
    // `hook` runs (outside the meter's locks) before a page waits for the
    // items of others to be let go: the stream wakes its consumer, which
    // lets go of those of the results it takes. Set before pages begin.
    void set_before_items_wait(std::function<void()> hook) { before_items_wait_ = std::move(hook); }
    // Lets go of the items of a page that ended keeping them (see end_page).
    void release_items(Ledger& page) {
        const std::uint64_t n = std::exchange(page.items_held, 0);
        if (n == 0) return;
        {
            // Under the lock: a page about to wait sees the items gone, or
            // is woken.
            std::lock_guard lock(pages_.mutex);
            items_held_.fetch_sub(n, std::memory_order_relaxed);
        }
        held_.notify_all();
    }
    // Ends the call's work (the call was stopped): every later draw is
    // refused, so the pages at work end at their next draw.
    void halt() {
        {
            std::lock_guard lock(pages_.mutex);
            halted_.store(true);
            for (std::atomic<std::uint64_t>& l : left_) l.store(0, std::memory_order_relaxed);
        }
        held_.notify_all();
    }
    bool halted() const { return halted_.load(); }

    // Makes this a meter of one pass (the page-index walk, on one thread),
    // which asks for most things once: holding each for later and
    // remembering it paid would keep the whole document in memory for no
    // use. What it obtains outside any build is used where it is obtained,
    // neither held nor remembered paid, so that asking for it again draws
    // again; what is obtained inside such a build (an object stream that
    // many objects share) is held and paid once, as on any meter. Set before
    // the meter is used.
    void set_one_pass() { one_pass_ = true; }
    bool one_pass() const { return one_pass_; }

private:
    Totals allowance_{};
    std::array<std::atomic<std::uint64_t>, kBudgetCount> left_{};
    // Settled keys and held things in shards: workers ask at every use of a
    // thing, so one lock would be contended. Workers mostly read, so they
    // share each shard's lock.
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
    // (settle, the one settling thread): a call of a page or two, and the
    // meters of opening and of the page walk, need none. Readers look at
    // them only once a count above says something is in them.
    Shard& shard(std::uint64_t key) {
        if (!shards_) shards_ = std::make_unique<std::array<Shard, kShards>>();
        return (*shards_)[(key * 0x9E3779B97F4A7C15ull) >> 58];
    }
    const Shard& shard(std::uint64_t key) const { return (*shards_)[(key * 0x9E3779B97F4A7C15ull) >> 58]; }
    std::unique_ptr<std::array<Shard, kShards>> shards_;
    // The streams whose stored bytes pages at work claimed, by the first
    // page in page order that claimed each (see claim_stored).
    struct Claims {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, std::size_t> by_key;
    } claims_;
    std::atomic<std::size_t> settled_count_{0};
    std::atomic<std::size_t> held_count_{0};
    std::atomic<bool> holds_bound_{false};  // the call has held things bound to it
    std::atomic<bool> refusals_{false};     // a settled page was refused a thing (see refusal_key)
    const CallMeter* inherited_ = nullptr;  // see inherit_settled
    // How many things the call let go (see settle), with the meter's it
    // inherits from.
    std::uint64_t released() const {
        return released_.load(std::memory_order_acquire) + (inherited_ ? inherited_->released() : 0);
    }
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
    const std::uint64_t id_ = next_id();  // this meter, among every meter the process makes
    // What the call holds, and what it let go (see HeldOrder); used by
    // settle, the one settling thread, under its lock.
    struct Keep : HeldOrder {
        std::mutex mutex;
    } keep_;
    // What holding a thing costs beside what building it drew.
    static constexpr std::uint64_t kHeldEntryBytes = 128;
    // The pages run and settled, for begin_page.
    struct Pages {
        std::mutex mutex;
        std::uint64_t begun = 0, settled = 0;
        Totals drawn{};  // what the settled pages drew, settled
        std::multiset<std::size_t> at_work;  // the positions of the pages begun and not ended, or waiting to begin
    } pages_;
    std::atomic<bool> halted_{false};
    bool one_pass_ = false;  // see set_one_pass
    // The items the pages at work hold together, and the pages begun and not
    // ended (changed under pages_.mutex).
    std::atomic<std::uint64_t> items_held_{0};
    std::atomic<std::size_t> running_{0};
    // Waited on under pages_.mutex; signalled when a page ends, letting go
    // of its items, and when the call is halted.
    std::condition_variable held_;
    // Run before a page waits for items (see set_before_items_wait).
    std::function<void()> before_items_wait_;
    // Whether `page` is the first in page order of the pages at work
    // (pages_.mutex held): it never waits, so every wait ends.
    bool first_at_work(const Ledger& page) const {
        return pages_.at_work.empty() || *pages_.at_work.begin() >= page.position;
    }
    // Items are held in memory until their page ends, and pages at work at
    // once hold them together: a page that would hold more than
    // limits::kMaxItemsHeldAtOnce with the others waits until pages end and
    // its items fit, or until it is the first in page order at work; so the
    // memory of a call does not grow with its workers, and no page is cut or
    // run again for what its neighbours hold. A page that may not wait (the
    // consumer's own, a second run, a page outside a stream), and a thread
    // building a thing that others may wait for, hold their items at once.
    void hold_items(std::uint64_t n, Ledger& ledger) {
        ledger.items_held += n;
        if (!ledger.may_wait || current().record) {
            items_held_.fetch_add(n, std::memory_order_relaxed);
            return;
        }
        if (!try_hold(n)) wait_to_hold(n, ledger);
    }
    bool try_hold(std::uint64_t n) {
        std::uint64_t held = items_held_.load(std::memory_order_relaxed);
        while (held <= limits::kMaxItemsHeldAtOnce && n <= limits::kMaxItemsHeldAtOnce - held)
            if (items_held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
        return false;
    }
    [[gnu::noinline]] void wait_to_hold(std::uint64_t n, const Ledger& ledger) {
        if (before_items_wait_) before_items_wait_();
        std::unique_lock lock(pages_.mutex);
        bool fit = false;
        held_.wait(lock, [&] { return halted_.load() || first_at_work(ledger) || (fit = try_hold(n)); });
        // Halted, the page ends at this draw; first at work, it holds them
        // however many the others hold.
        if (!fit) items_held_.fetch_add(n, std::memory_order_relaxed);
    }
};

}  // namespace tessera::meter
