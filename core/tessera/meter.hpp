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
// The meter has a charging side and a keeping side. Charging: work drawn at
// each use (charge), and the work of things built from the file once and
// used many times (an object parsed, an object stream decoded, a font
// built), which is drawn by the rule of the thing: once by each page that
// uses it, or once by the call. Keeping: obtain() is the one place that
// finds such a thing (held for the page or the call, or kept by a layer's
// store across calls), or builds it under a Recording of what the build
// drew, decides whether the result may be kept, and charges a hit what the
// build would have drawn. What a page or a call paid for is held for it as
// long as its rule says it is paid, so that work paid once is never done
// again for free.
//
// A page's Ledger holds what it drew, whether it was refused, the first
// bound of any kind that cut its work, the things it paid for and what it
// holds. Pages on several workers draw in no set order; the caller settles
// the ledgers in page order against the exact remainder and runs a page
// again whenever its outcome could differ from a run on one worker (see
// api::OrderedStream), so the same pages come out on any number of workers.
#pragma once

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <type_traits>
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
    Items,            // glyphs, paths, images and figures recorded
    LayoutSteps,      // steps of the layout analysis of those items
    ParsedBytes,      // bytes of objects fetched and parsed, and what they build, failures included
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
        case Budget::LayoutSteps: return "call layout steps";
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

// Whether a refused draw of `b` ends the page. Past the font bytes the page
// goes on, its fonts built from their dictionaries without the streams that
// were refused; past any other budget it ends, keeping what it made.
constexpr bool ends_page(Budget b) { return b != Budget::FontBytes; }

// A budget's allowance for a file of `file_bytes` stored bytes (saturating).
constexpr std::uint64_t allowance(Budget b, std::uint64_t file_bytes) {
    const limits::CallAllowance a = limits::kCallAllowances[static_cast<std::size_t>(b)];
    if (a.per_file_byte != 0 && file_bytes > (UINT64_MAX - a.base) / a.per_file_byte) return UINT64_MAX;
    return a.base + a.per_file_byte * file_bytes;
}

using Totals = std::array<std::uint64_t, kBudgetCount>;

namespace detail {
inline std::atomic<const limits::CallAllowance*>& allowances_for_tests() {
    static std::atomic<const limits::CallAllowance*> table{nullptr};
    return table;
}
}  // namespace detail

// Test seam: the allowances of the calls started from now on (one per
// budget, in its order; null restores kCallAllowances). Only tests call it.
inline void set_allowances_for_tests(const limits::CallAllowance* table) {
    detail::allowances_for_tests().store(table, std::memory_order_relaxed);
}

// How often the work of a thing built from the file is drawn when the thing
// is used again.
enum class Rule : std::uint8_t {
    EachUse,      // at every use: nothing is paid for ahead
    OncePerPage,  // by every page that uses it, once
    OncePerCall,  // by the first page in page order that uses it
};

// Keys of things, one space per kind.
// Stored: the stored bytes of a content stream, as far as they draw, which
// grow the bounds of the first page in page order that runs the stream.
enum class OnceKind : std::uint64_t {
    Object = 1,
    Font = 2,
    Resources = 3,
    Stream = 4,
    Page = 5,
    Content = 6,
    Stored = 7
};
constexpr std::uint64_t once_key(OnceKind kind, std::uint64_t id) {
    return (static_cast<std::uint64_t>(kind) << 56) ^ id;
}

// One charge as a Recording keeps it: the thing it was drawn for (`key`, 0
// for none) and that thing's rule.
struct Draw {
    Budget budget;
    Rule rule;
    std::uint64_t key;
    std::uint64_t units;
};
using Draws = std::vector<Draw>;

// A thing built from the file, with what building it drew (type-erased:
// each layer knows the type of its things).
struct Kept {
    std::shared_ptr<const void> value;
    std::shared_ptr<const Draws> draws;
    // The memory the value holds, for what a call holds (see
    // CallMeter::settle); set by obtain for things paid for once per call.
    std::uint64_t bytes = 0;
};

// What one page drew, and what cut it.
struct Ledger {
    Totals drawn{};
    bool refused = false;  // a call budget refused a draw
    bool ended = false;    // one that ends the page (see ends_page)
    std::string_view cut;  // the first bound that cut the page's work; empty when none
    // The things the page paid for (drew for, or found paid): what it drew
    // for each, by the thing's rule, and whether the page obtained the thing
    // whole (nothing refused or cut while it was built). A page settled
    // after another that paid for a thing once per call whole does not have
    // to.
    // `relied`: the page took the thing as paid by a page settled before
    // it, and drew nothing for it; should the call have let the thing go by
    // the time the page settles, the page drew less than it would have on
    // one worker.
    struct Paid {
        Rule rule = Rule::OncePerPage;
        Totals units{};
        bool whole = true;
        bool relied = false;
        // For a stream's stored bytes (OnceKind::Stored): what the page's
        // bounds grew by for them.
        std::uint64_t stored = 0;
    };
    std::unordered_map<std::uint64_t, Paid> paid;
    // What the page obtained, held for it while it runs: a thing paid for is
    // never built again for free. Once it ends, only what it paid for once
    // per call is kept, for the call to hold as the page settles.
    std::unordered_map<std::uint64_t, Kept> held;
    // The page ran alone against exactly the settled draws (see
    // CallMeter::begin_page): it drew as it would on one worker.
    bool alone = false;
    // The items it holds while it runs (see CallMeter::take), its position
    // in page order, and whether it may wait for the pages ahead of it to
    // let go of theirs (see CallMeter::begin_page).
    std::uint64_t items_held = 0;
    std::size_t position = 0;
    bool may_wait = false;
    // The page went past the base of a bound that grows with the stored
    // bytes it runs (limits::page_bound), or was cut by one above its base:
    // with fewer of those bytes it could have gone otherwise.
    bool past_base = false;

    void note_cut(std::string_view what) {
        if (cut.empty()) cut = what;
    }
    // The page has ended: it lets go of what it held but for the things it
    // paid for once per call, whole, which the call takes over when the page
    // settles.
    void end_holding() {
        std::erase_if(held, [&](const auto& entry) {
            const auto it = paid.find(entry.first);
            return it == paid.end() || it->second.rule != Rule::OncePerCall || it->second.relied || !it->second.whole;
        });
    }
};

class CallMeter;
class Recording;

// A set of nonzero keys that only grows, in one array with open addressing:
// a lookup reads a slot or two, where a node-based set chases pointers.
class FlatKeys {
public:
    bool contains(std::uint64_t key) const {
        if (slots_.empty() || key == 0) return false;
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == key) return true;
            if (slots_[i] == 0) return false;
        }
    }
    // False when it held `key` already (or `key` is 0, which it never holds).
    bool insert(std::uint64_t key) {
        if (key == 0) return false;
        if (2 * (count_ + 1) > slots_.size()) grow();
        for (std::size_t i = slot(key);; i = (i + 1) & (slots_.size() - 1)) {
            if (slots_[i] == key) return false;
            if (slots_[i] == 0) {
                slots_[i] = key;
                ++count_;
                return true;
            }
        }
    }
    // False when it did not hold `key`.
    bool erase(std::uint64_t key) {
        if (slots_.empty() || key == 0) return false;
        const std::size_t mask = slots_.size() - 1;
        std::size_t i = slot(key);
        for (;; i = (i + 1) & mask) {
            if (slots_[i] == 0) return false;
            if (slots_[i] == key) break;
        }
        // Moves back the keys after the hole that probing would no longer
        // reach past it.
        for (std::size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
            const std::uint64_t k = slots_[j];
            if (k == 0) break;
            const std::size_t home = slot(k);
            if (((j - home) & mask) >= ((j - i) & mask)) {
                slots_[i] = k;
                i = j;
            }
        }
        slots_[i] = 0;
        --count_;
        return true;
    }
    std::size_t size() const { return count_; }

private:
    std::size_t slot(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ull) >> 32) & (slots_.size() - 1);
    }
    void grow() {
        std::vector<std::uint64_t> old(std::max<std::size_t>(16, 2 * slots_.size()), 0);
        old.swap(slots_);
        count_ = 0;
        for (const std::uint64_t k : old)
            if (k != 0) insert(k);
    }
    std::vector<std::uint64_t> slots_;  // 0: empty; a power of two long
    std::size_t count_ = 0;
};

// A set of keys that stays a short vector while it is small (most builds
// and replays name a handful of things) and indexes itself past that.
class KeySet {
public:
    bool contains(std::uint64_t key) const {
        if (!index_.empty()) return index_.contains(key);
        return std::find(keys_.begin(), keys_.end(), key) != keys_.end();
    }
    // False when it held `key` already.
    bool insert(std::uint64_t key) {
        if (contains(key)) return false;
        keys_.push_back(key);
        if (!index_.empty()) index_.insert(key);
        else if (keys_.size() > kSmall) index_.insert(keys_.begin(), keys_.end());
        return true;
    }
    const std::vector<std::uint64_t>& keys() const { return keys_; }

private:
    static constexpr std::size_t kSmall = 16;
    std::vector<std::uint64_t> keys_;
    std::unordered_set<std::uint64_t> index_;
};

// The running thread's work poll: a check that a host which must answer on
// the thread doing page work (Python's main thread runs the signal handlers
// there) sets for that thread with a WorkPoll. Every draw passes through
// CallMeter::take, which runs the check once kWorkPollInterval has passed
// since it last ran, reading the clock only every kDrawsPerClockRead draws;
// a long wait inside page work calls poll_work(). The check does not throw:
// to stop the work it halts the meter, and the page ends at its next draw.
// It must hold no lock that a thread waiting for the host could hold, so no
// draw happens while a lock is held (builds run outside locks; results are
// stored under them).
inline constexpr std::chrono::milliseconds kWorkPollInterval{100};
inline constexpr std::uint32_t kDrawsPerClockRead = 32;
using WorkCheck = void (*)(void* context) noexcept;
struct WorkPollState {
    WorkCheck check = nullptr;
    void* context = nullptr;
    std::uint32_t countdown = 0;
    std::chrono::steady_clock::time_point due{};
};

// The meter and ledger of the page the running thread works on, while a
// Scope lives, and the innermost build being recorded, while a Recording
// lives; and the thread's work poll, while a WorkPoll lives (kept here, so
// that a draw finds it with the meter).
struct Current {
    CallMeter* meter = nullptr;
    Ledger* ledger = nullptr;
    Recording* record = nullptr;
    WorkPollState poll{};
};
inline Current& current() {
    thread_local Current c;
    return c;
}

// Whether the running thread may block until another thread's work is done.
// The host answers: a thread holding a lock that the other thread may need
// to go on (an interpreter's lock, which a worker takes to poll for signals)
// must not. Without an answer from the host, it may.
using MayWait = bool (*)();
namespace detail {
inline std::atomic<MayWait>& may_wait_hook() {
    static std::atomic<MayWait> hook{nullptr};
    return hook;
}
// Forks this process has gone through: what a forked child inherited from
// its parent's threads is told by the count it was made under.
inline std::atomic<std::uint64_t>& fork_count() {
    static std::atomic<std::uint64_t> forks{0};
    return forks;
}
}  // namespace detail
inline void set_may_wait(MayWait hook) { detail::may_wait_hook().store(hook); }
inline bool may_wait() {
    const MayWait hook = detail::may_wait_hook().load(std::memory_order_relaxed);
    return hook == nullptr || hook();
}
inline std::uint64_t process_generation() {
    static const bool counting = [] {
        ::pthread_atfork(nullptr, nullptr, [] { detail::fork_count().fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)counting;
    return detail::fork_count().load(std::memory_order_relaxed);
}

// The builds under way of a keeper of things (a document: its objects,
// object-stream headers, content decodes, font streams and fonts), so that
// threads that need one thing at once build it once, whichever calls they
// work for: the first claims the build, the others wait for it without a
// lock and take what it made (see obtain). A thread that would wait for a
// build that waits, through others, for one of its own builds, or that may
// not wait (see may_wait), builds the thing itself instead, so no wait can
// close a cycle. A forked child shares no build with its parent's threads:
// it never takes this lock, which a thread of the parent may have held.
class Flights {
public:
    Flights() = default;
    Flights(const Flights&) = delete;
    Flights& operator=(const Flights&) = delete;

    // What a build gives the threads that waited for it.
    struct Landed {
        bool landed = false;
        std::optional<Kept> made;  // none when the build kept nothing to share
    };
    enum class Claim { Build, Alone, Landed };
    struct Ticket {
        Claim claim = Claim::Alone;
        std::uint64_t key = 0;
        std::shared_ptr<Landed> landed;  // Landed: what the build waited for gave
    };

    // Build: the caller builds `key` and lands the ticket; Alone: it builds
    // without sharing; Landed: another thread's build of it ended meanwhile
    // (what it gave in the ticket). `stop` ends a wait early (the call was
    // stopped; the caller then builds alone, and is refused at once), and
    // `poll` runs every slice of a wait.
    template <class Stop, class Poll>
    Ticket claim(std::uint64_t key, Stop&& stop, Poll&& poll) {
        if (generation_ != process_generation()) return {};
        const std::thread::id self = std::this_thread::get_id();
        std::unique_lock lock(mutex_);
        const auto it = building(key);
        if (it == building_.end()) {
            building_.push_back({key, self, nullptr});
            return {Claim::Build, key, nullptr};
        }
        if (it->builder == self || waits_for(it->builder, self) || !may_wait()) return {};
        // What the build gives is made for the first thread that waits.
        if (!it->landed) it->landed = std::make_shared<Landed>();
        std::shared_ptr<Landed> landed = it->landed;
        waiting_.emplace_back(self, key);
        while (!landed->landed) {
            landed_.wait_for(lock, kWaitSlice);
            if (landed->landed) break;
            lock.unlock();
            poll();
            const bool stopped = stop();
            lock.lock();
            if (stopped) break;
        }
        std::erase(waiting_, std::pair{self, key});
        if (!landed->landed) return {};
        return {Claim::Landed, key, std::move(landed)};
    }
    // The threads waiting for a build now.
    std::size_t waiting() {
        std::lock_guard lock(mutex_);
        return waiting_.size();
    }
    // The build of `ticket`'s thing ended; `made` is what it gives to share.
    void land(const Ticket& ticket, std::optional<Kept> made) {
        std::shared_ptr<Landed> landed;
        {
            std::lock_guard lock(mutex_);
            const auto it = building(ticket.key);
            if (it == building_.end()) return;
            landed = std::move(it->landed);
            building_.erase(it);
            if (landed) {
                landed->made = std::move(made);
                landed->landed = true;
            }
        }
        if (landed) landed_.notify_all();
    }

private:
    // Whether `thread` waits, directly or through the builders it waits
    // for, on a build of `self` (mutex_ held).
    bool waits_for(std::thread::id thread, std::thread::id self) const {
        for (std::size_t steps = 0; steps <= waiting_.size(); ++steps) {
            const auto w =
                std::find_if(waiting_.begin(), waiting_.end(), [&](const auto& e) { return e.first == thread; });
            if (w == waiting_.end()) return false;
            const auto b =
                std::find_if(building_.begin(), building_.end(), [&](const Build& x) { return x.key == w->second; });
            if (b == building_.end()) return false;
            if (b->builder == self) return true;
            thread = b->builder;
        }
        return true;
    }
    // A build under way: its thing, its builder, and what it gives, made
    // once a thread waits for it.
    struct Build {
        std::uint64_t key;
        std::thread::id builder;
        std::shared_ptr<Landed> landed;
    };
    // The build of `key` under way (mutex_ held). Few builds are under way
    // at once (a few for each thread), so a short list serves them.
    std::vector<Build>::iterator building(std::uint64_t key) {
        return std::find_if(building_.begin(), building_.end(), [&](const Build& b) { return b.key == key; });
    }

    // A waiter looks up (polls, tests its stop) this often.
    static constexpr std::chrono::milliseconds kWaitSlice{50};
    const std::uint64_t generation_ = process_generation();
    std::mutex mutex_;
    std::condition_variable landed_;
    std::vector<Build> building_;                                     // the builds under way
    std::vector<std::pair<std::thread::id, std::uint64_t>> waiting_;  // thread, the thing it waits for
};

namespace detail {
// Runs the check when it is due, outside the page: while it runs the thread
// has no check, meter, ledger or build open, so that what the host does then
// (a handler calling the library) draws on no page and polls nothing.
[[gnu::noinline]] inline void poll_work_when_due(Current& c) {
    c.poll.countdown = kDrawsPerClockRead;
    if (std::chrono::steady_clock::now() < c.poll.due) return;
    const Current page = std::exchange(c, Current{});
    page.poll.check(page.poll.context);
    c = page;
    c.poll.due = std::chrono::steady_clock::now() + kWorkPollInterval;
}
}  // namespace detail

// Sets the running thread's work poll for its lifetime: `check(context)`,
// first due kWorkPollInterval after `last` (when it, or its like, last ran).
class WorkPoll {
public:
    WorkPoll(WorkCheck check, void* context, std::chrono::steady_clock::time_point last)
        : saved_(std::exchange(current().poll, {check, context, kDrawsPerClockRead, last + kWorkPollInterval})) {}
    ~WorkPoll() { current().poll = saved_; }
    WorkPoll(const WorkPoll&) = delete;
    WorkPoll& operator=(const WorkPoll&) = delete;

private:
    WorkPollState saved_;
};

// Runs the running thread's work poll when it is due: for a wait inside page
// work (a build that another thread makes).
inline void poll_work() {
    Current& c = current();
    if (c.poll.check) detail::poll_work_when_due(c);
}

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
        thread_local Seen seen;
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

    // The stored bytes of stream `key` (OnceKind::Stored) grow the bounds of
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
        std::lock_guard lock(claims_.mutex);
        if (claims_.by_key.empty()) return;
        for (const auto& [key, paid] : page.paid) {
            if (once_kind(key) != OnceKind::Stored || paid.relied) continue;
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
        for (const auto& [key, paid] : page.paid) {
            if (once_kind(key) != OnceKind::Stored) continue;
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
            const auto h = page.held.find(key);
            if (const auto it = keep_.entries.find(key); it != keep_.entries.end()) {
                // Used again by a later page: among the things used again, the
                // last to be let go.
                keep_.use(it->second, true);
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
            {
                Shard& sh = shard(key);
                std::lock_guard shard_lock(sh.mutex);
                if (sh.settled.insert(key)) settled_count_.fetch_add(1, std::memory_order_release);
            }
            if (h != page.held.end()) hold_settled(key, std::move(h->second));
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
    static constexpr OnceKind once_kind(std::uint64_t key) { return static_cast<OnceKind>(key >> 56); }
    // The streams whose stored bytes pages at work claimed, by the first
    // page in page order that claimed each (see claim_stored).
    struct Claims {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, std::size_t> by_key;
    } claims_;
    std::atomic<std::size_t> settled_count_{0};
    std::atomic<std::size_t> held_count_{0};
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
    // What the call holds, for settle (the one settling thread), in two
    // parts bounded apart: the things only the page that paid for them has
    // used so far (most of a long document's objects: its pages' own), and
    // the things a later page used again (shared resources, fonts, a
    // background), or paid for again after they were let go (one too large
    // for the first part). Each part lets go first what no settled page has
    // used for longest; the keys let go are remembered for a while, so that
    // a thing used again after it was let go is kept among the things used
    // again.
    struct Keep {
        struct Entry {
            std::uint64_t weight;
            bool again;  // in the part of things used again
            std::list<std::uint64_t>::iterator at;
        };
        std::mutex mutex;
        std::unordered_map<std::uint64_t, Entry> entries;
        std::array<std::list<std::uint64_t>, 2> order;  // by part, the latest use first
        std::array<std::uint64_t, 2> bytes{};
        std::list<std::uint64_t> let_go;  // the latest first
        std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> let_go_at;

        void add(std::uint64_t key, std::uint64_t weight, bool again) {
            std::list<std::uint64_t>& part = order[again];
            part.push_front(key);
            entries.emplace(key, Entry{weight, again, part.begin()});
            bytes[again] += weight;
        }
        void use(Entry& e, bool again) {
            if (e.again == again) {
                order[again].splice(order[again].begin(), order[again], e.at);
                return;
            }
            order[again].splice(order[again].begin(), order[e.again], e.at);
            bytes[e.again] -= e.weight;
            bytes[again] += e.weight;
            e.again = again;
        }
        // The next key to let go from a part past its bound, taken out.
        std::optional<std::uint64_t> over(bool again) {
            const std::uint64_t bound = again ? limits::kMaxCallHeldBytes : limits::kMaxCallHeldFirstUseBytes;
            if (bytes[again] <= bound || order[again].empty()) return std::nullopt;
            const std::uint64_t key = order[again].back();
            order[again].pop_back();
            const auto it = entries.find(key);
            bytes[again] -= it->second.weight;
            entries.erase(it);
            let_go.push_front(key);
            let_go_at[key] = let_go.begin();
            if (let_go.size() > limits::kMaxCallLetGoKeys) {
                let_go_at.erase(let_go.back());
                let_go.pop_back();
            }
            return key;
        }
        // Whether `key` was let go (it is no longer remembered as such).
        bool forget_let_go(std::uint64_t key) {
            const auto it = let_go_at.find(key);
            if (it == let_go_at.end()) return false;
            let_go.erase(it->second);
            let_go_at.erase(it);
            return true;
        }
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

// Sets the running thread's meter and ledger for its lifetime (either may
// be absent: a page run without a call still records its cuts). What a page
// holds is let go when its scope ends (its ledger may wait long
// to be settled; what it paid for stays paid).
class Scope {
public:
    Scope(CallMeter* meter, Ledger* ledger) : saved_(current()) {
        Current& c = current();
        c.meter = meter;
        c.ledger = ledger;
        c.record = nullptr;
    }
    ~Scope() {
        Current& c = current();
        if (Ledger* l = c.ledger; l && l != saved_.ledger) l->end_holding();
        c.meter = saved_.meter;
        c.ledger = saved_.ledger;
        c.record = saved_.record;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Current saved_;
};

// Records what the running thread draws while a thing is built (the thing
// `key` under `rule`), for the thing's keeper to charge again at a hit. A
// draw made while several builds are open (a font reading an object that
// reads an object stream) belongs to the innermost, and is recorded by every
// open build. A thing's draws are recorded once per build: the second use
// of a thing within a build draws nothing more, as it would not on a page.
// A build that met a refusal, or a failure of its context rather than of
// the file (a reference cycle through an outer fetch, a bound of the call),
// is spoiled: its result may be used where it was made, never kept.
class Recording {
public:
    // `free`: the thing is paid for already (once per page or per call) and
    // is built again only because nothing held it: its draws are recorded,
    // not taken.
    Recording(Draws& into, std::uint64_t key, Rule rule, bool free)
        : into_(into), key_(key), rule_(rule), free_(free), outer_(std::exchange(current().record, this)) {}
    ~Recording() {
        current().record = outer_;
        // The thing is complete: the builds around it record it no more.
        for (Recording* r = outer_; r; r = r->outer_) r->close(key_);
        if (spoiled_)
            for (Recording* r = outer_; r; r = r->outer_) r->spoiled_ = true;
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    std::uint64_t key() const { return key_; }
    Rule rule() const { return rule_; }
    bool free() const { return free_; }
    bool spoiled() const { return spoiled_; }
    void spoil() { spoiled_ = true; }
    Recording* outer() const { return outer_; }

    void add(const Draw& d) {
        if (d.key != 0 && d.key != key_ && closed(d.key)) return;
        into_.push_back(d);
    }
    // `key` was recorded whole: later draws for it are the same thing again.
    void close(std::uint64_t key) {
        if (key != 0 && key != key_) closed_.insert(key);
    }

private:
    bool closed(std::uint64_t key) const { return closed_.contains(key); }

    Draws& into_;
    std::uint64_t key_;
    Rule rule_;
    bool free_;
    bool spoiled_ = false;
    Recording* outer_;
    KeySet closed_;
};

namespace detail {

// Records `d` in every open build.
inline void record(const Draw& d) {
    for (Recording* r = current().record; r; r = r->outer()) r->add(d);
}
// The builds now open can no longer be kept.
inline void spoil_open_builds() {
    for (Recording* r = current().record; r; r = r->outer()) r->spoil();
}
// The ledger entry of thing `key` on the running page, made on first need.
inline Ledger::Paid* paid_entry(std::uint64_t key, Rule rule) {
    Ledger* ledger = current().ledger;
    if (!ledger || key == 0 || rule == Rule::EachUse) return nullptr;
    auto [it, fresh] = ledger->paid.try_emplace(key);
    if (fresh) it->second.rule = rule;
    return &it->second;
}

}  // namespace detail

// ---- what the layers doing the work call

// Charges `n` units of `b` to the running call, for the thing being built
// (or for nothing); true when there is no call. Taken unless the thing
// being built is paid for already. A refusal spoils the builds open.
inline bool charge(Budget b, std::uint64_t n) {
    const Current& c = current();
    const Recording* r = c.record;
    const Draw d{b, r ? r->rule() : Rule::EachUse, r ? r->key() : 0, n};
    if (n == 0) return true;
    if (r && r->free()) {
        detail::record(d);
        return true;
    }
    if (c.meter && !c.meter->take(b, n)) {
        detail::spoil_open_builds();
        return false;
    }
    // The thing being built outside any other on a meter of one pass is
    // passed, not paid (see obtain).
    const bool passing = r && !r->outer() && c.meter && c.meter->one_pass();
    if (!passing)
        if (Ledger::Paid* p = detail::paid_entry(d.key, d.rule)) p->units[static_cast<std::size_t>(b)] += n;
    detail::record(d);
    return true;
}

// Refuses the running page a draw of `b` that the call had not left when the
// work was measured against it (a read cut at what remained), however much
// remains now: beside other pages, what the call has left may have grown
// since (pages give back what they drew and did not use).
inline void refuse(Budget b) {
    const Current& c = current();
    if (c.meter) c.meter->take(b, UINT64_MAX);
    detail::spoil_open_builds();
}

// Whether the running page has paid for thing `key` under `rule`: drawn for
// it on this page, or, once per call, found settled by an earlier page.
// A thing found settled is noted on the page as taken paid (Paid::relied).
inline bool is_paid(std::uint64_t key, Rule rule) {
    if (key == 0 || rule == Rule::EachUse) return false;
    const Current& c = current();
    if (c.ledger && c.ledger->paid.contains(key)) return true;
    if (rule != Rule::OncePerCall || !c.meter || !c.meter->is_settled(key)) return false;
    if (c.ledger) {
        Ledger::Paid& p = c.ledger->paid[key];
        p.rule = rule;
        p.relied = true;
    }
    return true;
}

// Whether the running page counts the stored bytes of stream `key`
// (OnceKind::Stored) toward its bounds: once per call, by the first page in
// page order that runs the stream (see CallMeter::claim_stored). Settled
// with the page as a thing paid for once per call. Without a call, always.
inline bool claim_stored(std::uint64_t key) {
    const Current& c = current();
    if (!c.ledger || !c.meter) return true;
    if (is_paid(key, Rule::OncePerCall)) return false;
    Ledger::Paid& p = c.ledger->paid[key];
    p.rule = Rule::OncePerCall;
    if (c.meter->claim_stored(key, c.ledger->position)) return true;
    p.relied = true;
    return false;
}
// What the running page's bounds grew by for the stored bytes of stream
// `key` that it claimed; and whether it went past the base of those bounds.
inline void note_stored_counted(std::uint64_t key, std::uint64_t bytes) {
    Ledger* l = current().ledger;
    if (!l) return;
    if (const auto it = l->paid.find(key); it != l->paid.end()) it->second.stored += bytes;
}
inline void note_past_base() {
    if (Ledger* l = current().ledger) l->past_base = true;
}

inline void record_only(const Draws& draws);

// What a build drew, as it is kept: one draw per thing and budget, the
// units summed, the draws of each thing side by side, things in the order
// their first draws came (so that replaying them charges as the build did).
inline void compact(Draws& draws) {
    if (draws.size() < 2) return;
    // Most builds draw for one thing alone: summed in place.
    const std::uint64_t first = draws.front().key;
    if (std::all_of(draws.begin(), draws.end(), [&](const Draw& d) { return d.key == first; })) {
        const Rule rule = draws.front().rule;
        Totals units{};
        for (const Draw& d : draws) units[static_cast<std::size_t>(d.budget)] += d.units;
        draws.clear();
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (units[i] > 0) draws.push_back({static_cast<Budget>(i), rule, first, units[i]});
        return;
    }
    std::vector<std::uint64_t> order;  // keys, first draw first
    std::unordered_map<std::uint64_t, std::pair<Rule, Totals>> sums;
    for (const Draw& d : draws) {
        auto [it, fresh] = sums.try_emplace(d.key, d.rule, Totals{});
        if (fresh) order.push_back(d.key);
        it->second.second[static_cast<std::size_t>(d.budget)] += d.units;
    }
    Draws out;
    for (std::uint64_t key : order) {
        const auto& [rule, units] = sums.at(key);
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (units[i] > 0) out.push_back({static_cast<Budget>(i), rule, key, units[i]});
    }
    draws = std::move(out);
}

// Charges again what a build drew (a thing found kept; `draws` compacted):
// for each thing in them that the running page has not paid for yet, what
// was drawn for it, and draws for nothing at every replay; every draw is
// recorded in the open builds. False, taking nothing, when the charges do
// not fit what the call has left: the caller builds the thing instead, so
// that a page gets what a build would give it, refusal and all, whether the
// thing was kept or not. (Workers drawing at once can still refuse a charge
// midway; a page so refused is run again when it is settled.)
inline bool replay(const Draws& draws) {
    const Current& c = current();
    // Whether a thing was paid for is decided before any draw here makes it
    // paid: once per thing, its draws being side by side. The thread's
    // buffer is taken for this replay: a draw may run the thread's work
    // poll, whose handlers may call the library, and replay, again.
    thread_local std::vector<char> spare;
    struct Buffer {
        std::vector<char>& slot;
        std::vector<char> v = std::move(slot);
        ~Buffer() { slot = std::move(v); }
    } buffer{spare};
    std::vector<char>& unpaid = buffer.v;
    unpaid.assign(draws.size(), 0);
    Totals due{};
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const Draw& d = draws[i];
        if (d.key == 0) unpaid[i] = 1;
        else if (i > 0 && draws[i - 1].key == d.key) unpaid[i] = unpaid[i - 1];
        else unpaid[i] = !is_paid(d.key, d.rule);
        if (unpaid[i]) due[static_cast<std::size_t>(d.budget)] += d.units;
    }
    if (c.meter)
        for (std::size_t i = 0; i < kBudgetCount; ++i)
            if (due[i] > c.meter->left(static_cast<Budget>(i))) return false;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        const Draw& d = draws[i];
        if (unpaid[i]) {
            if (d.units > 0 && c.meter && !c.meter->take(d.budget, d.units)) {
                detail::spoil_open_builds();
                return false;
            }
            if (Ledger::Paid* p = detail::paid_entry(d.key, d.rule))
                p->units[static_cast<std::size_t>(d.budget)] += d.units;
        }
    }
    if (c.record) record_only(draws);
    return true;
}

// Records `draws` (compacted) in the open builds without charging them: a
// thing the page holds, used again inside a build.
inline void record_only(const Draws& draws) {
    const Current& c = current();
    if (!c.record) return;
    for (std::size_t i = 0; i < draws.size(); ++i) {
        detail::record(draws[i]);
        const std::uint64_t key = draws[i].key;
        if (key != 0 && (i + 1 == draws.size() || draws[i + 1].key != key))
            for (Recording* r = c.record; r; r = r->outer()) r->close(key);
    }
}

// Whether the thing being built is paid for already (built again only
// because nothing held it): it may be built whole, whatever the call has left.
inline bool building_paid() {
    const Recording* r = current().record;
    return r && r->free();
}

// What the running call has left of `b`; unbounded when there is none.
inline std::uint64_t left(Budget b) {
    const Current& c = current();
    return c.meter ? c.meter->left(b) : UINT64_MAX;
}
// Whether a refused draw ended the running page: it reads nothing more.
inline bool page_ended() {
    const Ledger* l = current().ledger;
    return l && l->ended;
}
// The flag page_ended reads, for a loop that checks it at every step: it
// stays the running page's while the page runs (a scope opened meanwhile
// restores it on leaving). Never set without a page.
inline const bool& page_end_flag() {
    static constexpr bool kNever = false;
    const Ledger* l = current().ledger;
    return l ? l->ended : kNever;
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

// A bound of the page (not the call) cut its work: reported with the page.
// What the builds open made may lack what the bound cut: none is kept.
inline void note_cut(std::string_view what) {
    const Current& c = current();
    if (c.ledger) c.ledger->note_cut(what);
    detail::spoil_open_builds();
}
// A failure that the open builds' context caused rather than the file (a
// reference cycle through an outer fetch, a bound of the call or of a scan):
// what they made is used, never kept.
inline void spoil() { detail::spoil_open_builds(); }

// The keeping side: thing `key` of type T under `rule`. In order:
// - held for the running page (it paid for it, or built it): given again
//   at no charge;
// - held for the call (once per call), or kept by the layer's store
//   (`find`, giving a Kept or nothing): given, its draws charged again
//   unless the page has paid for the thing already; built instead when
//   those charges do not fit what the call has left;
// - else built by `build` under a Recording: its draws taken as it goes
//   (recorded only, when the thing is paid for already and was simply not
//   held). With `flights`, a thread working on a meter that finds the thing
//   being built by another waits for that build and takes what it made, as
//   it would from the store (looking in the store first, for a thing
//   charged at each use).
//   The result is held for the page; unless the build was spoiled it is
//   offered to the store (`offer(value, draws)`, which keeps it or not, and
//   may give back the build of another thread that it keeps instead) and to
//   the threads waiting for it.
// `weigh(value)` gives the memory of a thing paid for once per call, which
// the call holds once the page settles. `built`, when given, is set when the
// thing was built here.
template <class T, class Find, class Build, class Offer, class Weigh>
std::shared_ptr<const T> obtain(std::uint64_t key, Rule rule, Flights* flights, Find&& find, Build&& build,
                                Offer&& offer, Weigh&& weigh, bool* built = nullptr) {
    const Current& c = current();
    Ledger* ledger = c.ledger;
    if (built) *built = false;
    if (ledger && rule != Rule::EachUse)
        if (const auto it = ledger->held.find(key); it != ledger->held.end()) {
            record_only(*it->second.draws);
            return std::static_pointer_cast<const T>(it->second.value);
        }
    // Passed on a meter of one pass (see CallMeter::set_one_pass): nothing
    // of it is held, and what its draws made paid is forgotten once it is
    // obtained, however that ends.
    const bool passing = c.meter && c.meter->one_pass() && !c.record && rule != Rule::EachUse;
    struct Forget {
        Ledger* ledger;
        std::uint64_t key;
        ~Forget() {
            if (ledger) ledger->paid.erase(key);
        }
    } forget{passing ? ledger : nullptr, key};
    const bool paid = !passing && is_paid(key, rule);
    // Held for the page: for the call to hold as the page settles, with
    // its weight, when it is paid for once per call.
    auto hold_for_page = [&](const Kept& kept) {
        if (!ledger || rule == Rule::EachUse || passing) return;
        Kept& held = ledger->held.insert_or_assign(key, kept).first->second;
        if (rule == Rule::OncePerCall && held.value && held.bytes == 0)
            held.bytes = weigh(*std::static_pointer_cast<const T>(held.value));
    };
    // A thing found made: taken when its charges fit.
    auto take = [&](const Kept& kept) {
        if (!replay(*kept.draws)) return false;
        if (passing) return true;
        detail::paid_entry(key, rule);
        hold_for_page(kept);
        return true;
    };
    Flights::Ticket ticket;
    for (;;) {
        std::optional<Kept> kept;
        if (c.meter && rule == Rule::OncePerCall) kept = c.meter->held(key);
        if (!kept) kept = find();
        // Replayed even when the thing is paid for (settled by an earlier
        // page): what it draws for the things inside it may not be. When its
        // charges do not fit, it is built instead, as it would be if nothing
        // kept it.
        if (kept) {
            if (take(*kept)) return std::static_pointer_cast<const T>(kept->value);
            break;
        }
        if (ticket.claim == Flights::Claim::Landed) {
            // The store did not keep what the other thread made (it was
            // full): taken from its build. A thing charged at each use
            // is taken from the store only, which decides what a page may
            // take (its own bound may not pay for a decode).
            if (ticket.landed->made && rule != Rule::EachUse && take(*ticket.landed->made))
                return std::static_pointer_cast<const T>(ticket.landed->made->value);
            if (!ticket.landed->made) {
                ticket = {};
                continue;  // the build kept nothing: look, or build, again
            }
            ticket = {};
            break;
        }
        // Work outside any meter (a scan of the file for object streams,
        // which others may wait for while it runs) never waits for a build.
        if (!flights || !c.meter || passing) break;
        ticket = flights->claim(key, [&] { return c.meter && c.meter->halted(); }, [] { poll_work(); });
        if (ticket.claim != Flights::Claim::Landed) break;
    }
    // Lands the build claimed here, whatever way it ends: the threads
    // waiting for it take what it made, or look again.
    struct Landing {
        Flights* flights;
        const Flights::Ticket& ticket;
        std::optional<Kept> made;
        ~Landing() {
            if (flights && ticket.claim == Flights::Claim::Build) flights->land(ticket, std::move(made));
        }
    } landing{flights, ticket, std::nullopt};
    if (built) *built = true;
    auto draws = std::make_shared<Draws>();
    draws->reserve(2);  // most builds draw twice: for what they read, for what they made
    std::shared_ptr<const T> value;
    bool spoiled = false;
    if (!paid && !passing) detail::paid_entry(key, rule);  // paid once built, whatever it draws
    // Paid for here, but not whole: the pages after this one pay again.
    auto not_whole = [&](const Draws& drawn) {
        if (!ledger) return;
        for (const Draw& d : drawn)
            if (d.rule == Rule::OncePerCall)
                if (const auto it = ledger->paid.find(d.key); it != ledger->paid.end()) it->second.whole = false;
        if (const auto it = ledger->paid.find(key); it != ledger->paid.end()) it->second.whole = false;
    };
    try {
        Recording recording(*draws, key, rule, paid);
        value = build();
        spoiled = recording.spoiled();
    } catch (...) {
        not_whole(*draws);
        throw;
    }
    compact(*draws);
    Kept made{value, std::move(draws)};
    if (rule == Rule::OncePerCall && value) made.bytes = weigh(*value);
    if (spoiled) {
        hold_for_page(made);
        not_whole(*made.draws);
        return value;
    }
    // A store that keeps another build of the same thing made meanwhile may
    // give that one instead, so that threads building at once end up sharing.
    using Offered = decltype(offer(value, made.draws));
    if constexpr (std::is_void_v<Offered>) {
        offer(value, made.draws);
    } else if (Offered stored = offer(value, made.draws); stored && stored != value) {
        value = std::move(stored);
        made.value = value;
        if (rule == Rule::OncePerCall) made.bytes = weigh(*value);
    }
    hold_for_page(made);
    if (ticket.claim == Flights::Claim::Build) landing.made = std::move(made);
    return value;
}

// For things whose memory the call does not hold (see obtain).
inline constexpr auto kNoWeight = [](const auto&) -> std::uint64_t { return 0; };

}  // namespace tessera::meter
