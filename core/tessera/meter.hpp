// The work meter of one call. Every page of an extraction draws on one
// CallMeter, whatever layer does the work: fetching and parsing objects,
// running and decoding content, loading resources and fonts, making items.
// The layers charge through the free functions below, which find the meter
// and the page's Ledger of the running thread (set by a Scope around the
// page's work), so that no caller has to remember to charge.
//
// Allowances grow with the file's stored bytes, counted once per byte and
// never once per use: a real document asks a few thousand units of work per
// stored byte (a background that every one of thousands of pages paints), a
// bomb millions (one stream named again and again). Past an allowance a
// draw is refused and the page ends early, keeping what it made.
//
// A page's Ledger holds what it drew, whether it was refused and the first
// bound of any kind that cut its work. Pages on several workers draw in no
// set order; the caller settles the ledgers in page order against the exact
// remainder and runs a page again whenever its outcome could differ from a
// run on one worker (see api::PageSettler), so the same pages come out on
// any number of workers.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessera/limits.hpp"

namespace tessera::meter {

// What the call meter counts. Names are what a cut report says.
enum class Budget : std::uint8_t {
    Operators,        // content operators run, forms' at each use
    ContentBytes,     // decoded content run, shared streams at each use
    Items,            // glyphs, paths, images and figures recorded; steps of their layout analysis
    ParsedBytes,      // bytes of objects fetched and parsed, failures included
    ResourceEntries,  // resource and copied value entries loaded
    FontBytes,        // font streams decoded and parsed, charged at each page using them
    kCount,
};
inline constexpr std::size_t kBudgetCount = static_cast<std::size_t>(Budget::kCount);

constexpr std::string_view budget_name(Budget b) {
    switch (b) {
        case Budget::Operators: return "call operators";
        case Budget::ContentBytes: return "call content bytes";
        case Budget::Items: return "call items";
        case Budget::ParsedBytes: return "call parsed bytes";
        case Budget::ResourceEntries: return "call resource entries";
        case Budget::FontBytes: return "call font bytes";
        case Budget::kCount: break;
    }
    return "call";
}

// One row of limits::kCallAllowances per budget, in the enum's order: a
// table of another length does not compile.
static_assert(std::size(limits::kCallAllowances) == kBudgetCount, "kCallAllowances needs one row per meter::Budget");

// A budget's allowance for a file of `file_bytes` stored bytes (saturating).
constexpr std::uint64_t allowance(Budget b, std::uint64_t file_bytes) {
    const limits::CallAllowance a = limits::kCallAllowances[static_cast<std::size_t>(b)];
    if (a.per_file_byte != 0 && file_bytes > (UINT64_MAX - a.base) / a.per_file_byte) return UINT64_MAX;
    return a.base + a.per_file_byte * file_bytes;
}

using Totals = std::array<std::uint64_t, kBudgetCount>;

// What one page drew, and what cut it.
struct Ledger {
    Totals drawn{};
    bool refused = false;           // a call budget refused a draw
    std::string_view cut;           // the first bound that cut the page's work; empty when none
    // Work charged once per call (an object parsed, a font built): its key,
    // with the budget and units drawn for it by this page. A page settled
    // after another that drew for the same key did not have to.
    std::unordered_map<std::uint64_t, std::pair<Budget, std::uint64_t>> once;
    std::unordered_set<std::uint64_t> marks;  // see seen_on_page

    void note_cut(std::string_view what) {
        if (cut.empty()) cut = what;
    }
};

class CallMeter;
class Recording;

// One charge, as a Recording keeps it: `key` names work needed once per call
// (0: work drawn at each use).
struct Draw {
    Budget budget;
    std::uint64_t key;
    std::uint64_t units;
};
using Draws = std::vector<Draw>;

// The meter and ledger of the page the running thread works on, while a
// Scope lives, and the charges being recorded, while a Recording lives.
struct Current {
    CallMeter* meter = nullptr;
    Ledger* ledger = nullptr;
    Recording* record = nullptr;
};
inline Current& current() {
    thread_local Current c;
    return c;
}

class CallMeter {
public:
    explicit CallMeter(std::uint64_t file_bytes) {
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            allowance_[i] = allowance(static_cast<Budget>(i), file_bytes);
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
        const std::size_t i = static_cast<std::size_t>(b);
        const Current& c = current();
        Ledger* ledger = c.meter == this ? c.ledger : nullptr;
        std::uint64_t cur = left_[i].load(std::memory_order_relaxed);
        for (;;) {
            if (cur < n) {
                // Refused: the page takes what was left, so that the pages
                // settled after it find nothing either.
                if (!left_[i].compare_exchange_weak(cur, 0, std::memory_order_relaxed)) continue;
                if (ledger) {
                    ledger->drawn[i] += cur;
                    ledger->refused = true;
                    ledger->note_cut(budget_name(b));
                }
                return false;
            }
            if (left_[i].compare_exchange_weak(cur, cur - n, std::memory_order_relaxed)) break;
        }
        if (ledger) ledger->drawn[i] += n;
        return true;
    }
    // Takes `n` units of `b` for work done once per call, named by `key`:
    // free when a page settled before the running one drew for it, or when
    // the running page drew for it already.
    bool take_once(Budget b, std::uint64_t key, std::uint64_t n) {
        const Current& c = current();
        Ledger* ledger = c.meter == this ? c.ledger : nullptr;
        if (ledger && ledger->once.contains(key)) return true;
        if (is_settled(key)) return true;
        if (!take(b, n)) return false;
        if (ledger) ledger->once.emplace(key, std::pair{b, n});
        return true;
    }
    std::uint64_t left(Budget b) const { return left_[static_cast<std::size_t>(b)].load(std::memory_order_relaxed); }
    // Gives back `n` units of `b` drawn and not used (the rest of a block;
    // see BlockDraw), by the page of `ledger` when given.
    void put_back(Budget b, std::uint64_t n, Ledger* ledger) {
        const std::size_t i = static_cast<std::size_t>(b);
        left_[i].fetch_add(n, std::memory_order_relaxed);
        if (ledger) ledger->drawn[i] -= n;
    }
    // Gives back what the page of `ledger` drew per use since it held
    // `before` (work that it is about to do again, and pay for then); what
    // it drew once per call stays drawn.
    void give_back(Ledger& ledger, const Ledger& before) {
        Totals back{};
        for (std::size_t i = 0; i < kBudgetCount; ++i) back[i] = ledger.drawn[i] - before.drawn[i];
        for (const auto& [key, cost] : ledger.once)
            if (!before.once.contains(key)) back[static_cast<std::size_t>(cost.first)] -= cost.second;
        for (std::size_t i = 0; i < kBudgetCount; ++i) {
            ledger.drawn[i] -= back[i];
            left_[i].fetch_add(back[i], std::memory_order_relaxed);
        }
    }
    std::uint64_t allowance_of(Budget b) const { return allowance_[static_cast<std::size_t>(b)]; }

    // Settling, by the one thread that hands pages out in page order.
    //
    // What `page` drew that it would have drawn on one worker: its draws
    // less the work done once per call that an earlier page settled already.
    Totals exact_draws(const Ledger& page) const {
        Totals d = page.drawn;
        for (const auto& [key, cost] : page.once)
            if (is_settled(key)) d[static_cast<std::size_t>(cost.first)] -= cost.second;
        return d;
    }
    // Whether a page drawing `draws` after pages that drew `used` in all
    // (and refused nothing) would have been refused nothing on one worker.
    bool fits(const Totals& used, const Totals& draws) const {
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (used[i] > allowance_[i] || draws[i] > allowance_[i] - used[i]) return false;
        return true;
    }
    // The page is settled: its draws count, and its once-per-call work is
    // done for the pages after it (on this meter and on `also`, the meter
    // of a page's second run).
    void settle(Totals& used, const Totals& draws, const Ledger& page) {
        for (std::size_t i = 0; i < kBudgetCount; ++i) used[i] += draws[i];
        for (const auto& entry : page.once) {
            Shard& sh = shard(entry.first);
            std::lock_guard lock(sh.mutex);
            if (sh.keys.insert(entry.first).second) settled_count_.fetch_add(1, std::memory_order_release);
        }
    }
    // The keys settled on `from` count as settled here, for the meter of a
    // second run. They are read through `from`, which outlives this meter,
    // not copied: a run again costs nothing for the keys of the pages before.
    void inherit_settled(const CallMeter& from) { inherited_ = &from; }

private:
    Totals allowance_{};
    std::array<std::atomic<std::uint64_t>, kBudgetCount> left_{};
    // The keys of work done once that pages settled so far drew for, in
    // shards: workers ask at every such charge, so one lock would be
    // contended. Workers only read (the same keys, on every page that
    // uses a font), so they share each shard's lock.
    struct alignas(64) Shard {
        mutable std::shared_mutex mutex;
        std::unordered_set<std::uint64_t> keys;
    };
    static constexpr std::size_t kShards = 64;
    Shard& shard(std::uint64_t key) { return settled_[(key * 0x9E3779B97F4A7C15ull) >> 58]; }
    const Shard& shard(std::uint64_t key) const { return settled_[(key * 0x9E3779B97F4A7C15ull) >> 58]; }
    bool is_settled(std::uint64_t key) const {
        if (inherited_ && inherited_->is_settled(key)) return true;
        if (settled_count_.load(std::memory_order_acquire) == 0) return false;
        const Shard& sh = shard(key);
        std::shared_lock lock(sh.mutex);
        return sh.keys.contains(key);
    }
    std::array<Shard, kShards> settled_;
    std::atomic<std::size_t> settled_count_{0};
    const CallMeter* inherited_ = nullptr;  // see inherit_settled
};

// Sets the running thread's meter and ledger for its lifetime (either may
// be absent: a page run without a call still records its cuts).
class Scope {
public:
    Scope(CallMeter* meter, Ledger* ledger) : saved_(current()) { current() = {meter, ledger, nullptr}; }
    ~Scope() { current() = saved_; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Current saved_;
};

// Records the charges made on the running thread for its lifetime (those of
// building something kept for later pages and calls, which charge them
// again when they use it: replay()), nested recordings apart.
class Recording {
public:
    explicit Recording(Draws& into) : into_(into), saved_(std::exchange(current().record, this)) {}
    ~Recording() { current().record = saved_; }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // A charge made while recording: work needed once (a key) is kept once,
    // with its largest charge. The keys are indexed, since a build may fetch
    // hundreds of thousands of objects.
    void add(Budget b, std::uint64_t key, std::uint64_t n) {
        if (key != 0) {
            const auto [it, fresh] = keyed_[static_cast<std::size_t>(b)].try_emplace(key, into_.size());
            if (!fresh) {
                Draw& d = into_[it->second];
                d.units = std::max(d.units, n);
                return;
            }
        }
        into_.push_back({b, key, n});
    }

private:
    Draws& into_;
    Recording* saved_;
    std::array<std::unordered_map<std::uint64_t, std::size_t>, kBudgetCount> keyed_;  // key -> place in into_
};

namespace detail {
inline void record(Budget b, std::uint64_t key, std::uint64_t n) {
    if (Recording* r = current().record) r->add(b, key, n);
}
}  // namespace detail

// ---- what the layers doing the work call

// Charges `n` units of `b` to the running call; true when there is none.
inline bool charge(Budget b, std::uint64_t n) {
    const Current& c = current();
    const bool ok = !c.meter || c.meter->take(b, n);
    if (ok) detail::record(b, 0, n);
    return ok;
}
// Charges `n` units of `b` for work the call needs once, named by `key` (an
// object parsed, a font built), whichever page or call did it first: the
// first page in page order that needs it pays, on any number of workers.
inline bool charge_once(Budget b, std::uint64_t key, std::uint64_t n) {
    const Current& c = current();
    const bool ok = !c.meter || c.meter->take_once(b, key, n);
    if (ok) detail::record(b, key, n);
    return ok;
}
// Charges again what a Recording kept; false once a charge is refused
// (what was charged before stays charged).
inline bool replay(const Draws& draws) {
    for (const Draw& d : draws)
        if (!(d.key != 0 ? charge_once(d.budget, d.key, d.units) : charge(d.budget, d.units))) return false;
    return true;
}
// What the running call has left of `b`; unbounded when there is none.
inline std::uint64_t left(Budget b) {
    const Current& c = current();
    return c.meter ? c.meter->left(b) : UINT64_MAX;
}
// Draws units of one budget for work counted a unit at a time (items
// recorded, steps of the layout analysis). Units are drawn in blocks, so
// that workers do not contend over the meter at every unit, and no block is
// larger than what the call has left, so that a draw is refused only when
// the units themselves are not there. finish() gives back what is left of
// the last block: the page's ledger then holds exactly the units taken.
// A limit of the page's own may cap the units taken in all; a take past it
// fails without a refusal. Once a take fails, every later one fails too.
// Not for work under a Recording (what it gives back is not recorded).
class BlockDraw {
public:
    BlockDraw(Budget b, std::uint64_t block, std::uint64_t limit = UINT64_MAX)
        : budget_(b), block_(block), limit_(limit) {}
    BlockDraw(BlockDraw&& other) noexcept
        : budget_(other.budget_),
          block_(other.block_),
          limit_(other.limit_),
          held_(std::exchange(other.held_, 0)),
          stashed_(std::exchange(other.stashed_, 0)),
          reserved_(other.reserved_),
          ended_(other.ended_),
          refused_(other.refused_),
          meter_(std::exchange(other.meter_, nullptr)),
          ledger_(std::exchange(other.ledger_, nullptr)) {}
    BlockDraw& operator=(BlockDraw&&) = delete;
    ~BlockDraw() { finish(); }

    // Takes `n` units; false, taking none, once they are not there.
    bool take(std::uint64_t n) {
        if (n <= held_) {
            held_ -= n;
            return true;
        }
        return draw(n);
    }
    std::uint64_t taken() const { return reserved_ - held_; }
    // Whether a take failed: the call refused it, or it was past the limit.
    bool ended() const { return ended_; }
    bool refused() const { return refused_; }
    // A new limit (a page's bound grows with what it stores).
    void set_limit(std::uint64_t limit) { limit_ = limit; }
    // The most units a take may still get.
    std::uint64_t available() const {
        if (ended_) return 0;
        const std::uint64_t rest = left(budget_);
        const std::uint64_t call = rest > UINT64_MAX - held_ ? UINT64_MAX : held_ + rest;
        const std::uint64_t taken = reserved_ - held_;
        return std::min(call, limit_ > taken ? limit_ - taken : 0);
    }
    // Gives back what is left of the last block, to the page that drew it
    // when it is still the running one; after a refusal the page keeps
    // what it drew, as every refused page does.
    void finish() {
        const std::uint64_t back = held_ + stashed_;
        const Current& c = current();
        if (back > 0 && !refused_ && meter_ && c.meter == meter_ && c.ledger == ledger_)
            meter_->put_back(budget_, back, ledger_);
        held_ = stashed_ = 0;
        meter_ = nullptr;
        ledger_ = nullptr;
    }
    // finish(), and a count from nothing (the next page).
    void restart() {
        finish();
        reserved_ = 0;
        ended_ = refused_ = false;
    }

private:
    [[gnu::noinline]] bool draw(std::uint64_t n) {
        if (ended_) return false;
        const std::uint64_t taken = reserved_ - held_;
        const std::uint64_t within = limit_ > taken ? limit_ - taken : 0;
        if (n > within) return end();
        const std::uint64_t block = std::max(n - held_, std::min({block_, left(budget_), within - held_}));
        const Current& c = current();
        if (!charge(budget_, block)) {
            refused_ = true;
            return end();
        }
        meter_ = c.meter;
        ledger_ = c.meter ? c.ledger : nullptr;
        held_ = held_ + block - n;
        reserved_ += block;
        return true;
    }
    bool end() {
        ended_ = true;
        reserved_ -= held_;
        stashed_ += std::exchange(held_, 0);
        return false;
    }

    Budget budget_;
    std::uint64_t block_;
    std::uint64_t limit_;
    std::uint64_t held_ = 0;      // drawn, and free to take
    std::uint64_t stashed_ = 0;   // drawn and untaken when the takes ended
    std::uint64_t reserved_ = 0;  // taken since the count started, and held
    bool ended_ = false;
    bool refused_ = false;
    CallMeter* meter_ = nullptr;  // where the units held came from
    Ledger* ledger_ = nullptr;
};

// Whether the running page has marked `key` (mark_on_page): work a page
// does once however often it meets the same thing (a kept font charging
// again what building it charged). Never without a page.
inline bool seen_on_page(std::uint64_t key) {
    const Current& c = current();
    return c.ledger && c.ledger->marks.contains(key);
}
inline void mark_on_page(std::uint64_t key) {
    if (Ledger* l = current().ledger) l->marks.insert(key);
}
// A bound of the page (not the call) cut its work: reported with the page.
inline void note_cut(std::string_view what) {
    const Current& c = current();
    if (c.ledger) c.ledger->note_cut(what);
}
// Keys for charge_once, one space per kind of object.
enum class OnceKind : std::uint64_t { Object = 1, Font = 2, Resources = 3, Stream = 4 };
constexpr std::uint64_t once_key(OnceKind kind, std::uint64_t id) {
    return (static_cast<std::uint64_t>(kind) << 56) ^ id;
}

}  // namespace tessera::meter
