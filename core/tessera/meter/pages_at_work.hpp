// The pages of a call at work: the memory they hold together, bounded by
// making pages wait.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <utility>

#include "tessera/limits.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/meter/waits.hpp"

namespace tessera::meter {

// Items are held in memory until their page ends, and pages at work at once
// hold them together: a page that would hold more than
// limits::kMaxItemsHeldAtOnce with the others waits until pages end and its
// items fit, or until it is the first in page order at work; so the memory
// of a call does not grow with its workers, and no page is cut or run again
// for what its neighbours hold. The consumer's own pages wait like the
// workers', running its poll meanwhile (see wait_polled). A page outside
// the pages at work (a page outside a stream), and a thread building a thing
// that others may wait for, hold their items at once.
//
// The large decodes the pages at work hold together are bounded the same
// way (limits::kMaxLargeDecodesHeldAtOnce; see hold_large), except that a
// thread that another waits for (it builds a thing the other needs) holds
// at once, so that no wait closes a cycle. A stopped call (see halt) ends
// every wait.
class PagesAtWork {
public:
    PagesAtWork() = default;
    PagesAtWork(const PagesAtWork&) = delete;
    PagesAtWork& operator=(const PagesAtWork&) = delete;

    // A page's run, told by the caller that runs pages: begin before its
    // work, with the number of pages ahead of it in page order, and end
    // after. The page does not begin while the pages at work hold
    // limits::kMaxItemsHeldAtOnce items, and waits as it runs before it
    // would hold more (see hold), unless it is the first in page order of
    // the pages at work.
    void begin(Ledger& page, std::size_t ahead) {
        if (before_items_wait_ && items_held_.load(std::memory_order_relaxed) >= limits::kMaxItemsHeldAtOnce)
            before_items_wait_();
        std::unique_lock lock(mutex_);
        page.position = ahead;
        page.may_wait = true;
        at_work_.insert(ahead);
        wait_polled(lock, [&] {
            return halted_.load() || items_held_.load(std::memory_order_relaxed) < limits::kMaxItemsHeldAtOnce ||
                   first_at_work_locked(page);
        });
    }
    // A page's items stay held after it ends while its result waits for the
    // consumer (a stream's pages ended ahead of the one the consumer waits
    // for): `keep_items`, and release once the consumer takes it.
    void end(Ledger& page, bool keep_items) {
        if (!keep_items) items_held_.fetch_sub(std::exchange(page.items_held, 0), std::memory_order_relaxed);
        {
            std::lock_guard lock(mutex_);
            at_work_.erase(at_work_.find(page.position));
        }
        page.may_wait = false;
        // The pages waiting look again: one may now be the first at work.
        changed_.notify_all();
    }

    // The page of `ledger` holds `n` items more: it may wait for them (see
    // the class).
    void hold(std::uint64_t n, Ledger& ledger) {
        ledger.items += n;
        ledger.items_held += n;
        if (!ledger.may_wait || current().record) {
            items_held_.fetch_add(n, std::memory_order_relaxed);
            return;
        }
        if (!try_hold(n)) wait_to_hold(n, ledger);
    }
    // `hook` runs (outside the locks) before a page waits for the items of
    // others to be let go: the stream wakes its consumer, which lets go of
    // those of the results it takes. Set before pages begin.
    void set_before_items_wait(std::function<void()> hook) { before_items_wait_ = std::move(hook); }
    // Lets go of the items of a page that ended keeping them (see end).
    void release(Ledger& page) {
        const std::uint64_t n = std::exchange(page.items_held, 0);
        if (n == 0) return;
        {
            // Under the lock: a page about to wait sees the items gone, or
            // is woken.
            std::lock_guard lock(mutex_);
            items_held_.fetch_sub(n, std::memory_order_relaxed);
        }
        changed_.notify_all();
    }
    // The items the pages at work (and the results waiting) hold now.
    std::uint64_t items_held() const { return items_held_.load(std::memory_order_relaxed); }

    // The page of `ledger` (none: work of no page) holds `n` bytes more of
    // a large decode; it may wait for them (see the class). They are let go
    // with let_go_large, by whatever holds the decode last.
    void hold_large(std::uint64_t n, const Ledger* ledger) {
        if (!ledger || !ledger->may_wait) {
            large_held_.fetch_add(n, std::memory_order_relaxed);
            return;
        }
        if (try_hold_large(n)) return;
        std::unique_lock lock(mutex_);
        bool fit = false;
        wait_polled(lock, [&] {
            return halted_.load() || first_at_work_locked(*ledger) || others_wait_for_here() ||
                   (fit = try_hold_large(n));
        });
        // First at work, or waited for, or halted: held however many the
        // others hold.
        if (!fit) large_held_.fetch_add(n, std::memory_order_relaxed);
    }
    void let_go_large(std::uint64_t n) {
        {
            std::lock_guard lock(mutex_);
            large_held_.fetch_sub(n, std::memory_order_relaxed);
        }
        changed_.notify_all();
    }
    std::uint64_t large_held() const { return large_held_.load(std::memory_order_relaxed); }

    // Ends the call's work: no page waits any more.
    void halt() {
        {
            std::lock_guard lock(mutex_);
            halted_.store(true);
        }
        changed_.notify_all();
    }
    bool halted() const { return halted_.load(std::memory_order_relaxed); }

private:
    bool first_at_work_locked(const Ledger& page) const {
        return at_work_.empty() || *at_work_.begin() >= page.position;
    }
    bool try_hold_large(std::uint64_t n) {
        std::uint64_t held = large_held_.load(std::memory_order_relaxed);
        while (held <= limits::kMaxLargeDecodesHeldAtOnce && n <= limits::kMaxLargeDecodesHeldAtOnce - held)
            if (large_held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
        return false;
    }
    bool try_hold(std::uint64_t n) {
        std::uint64_t held = items_held_.load(std::memory_order_relaxed);
        while (held <= limits::kMaxItemsHeldAtOnce && n <= limits::kMaxItemsHeldAtOnce - held)
            if (items_held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed)) return true;
        return false;
    }
    [[gnu::noinline]] void wait_to_hold(std::uint64_t n, const Ledger& ledger) {
        if (before_items_wait_) before_items_wait_();
        std::unique_lock lock(mutex_);
        bool fit = false;
        wait_polled(lock, [&] { return halted_.load() || first_at_work_locked(ledger) || (fit = try_hold(n)); });
        // Halted, the page ends at its next draw; first at work, it holds
        // them however many the others hold.
        if (!fit) items_held_.fetch_add(n, std::memory_order_relaxed);
    }

    // Waits on changed_ under `lock` until `done`, in slices: between them,
    // outside the lock, the thread's work poll runs (the consumer's, whose
    // thread answers its caller; the workers have none). A poll that stops
    // the call halts it, which ends the wait.
    template <class Done>
    void wait_polled(std::unique_lock<std::mutex>& lock, Done&& done) {
        while (!changed_.wait_for(lock, kWorkPollInterval, done)) {
            lock.unlock();
            poll_work();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::multiset<std::size_t> at_work_;  // the positions of the pages begun and not ended
    std::atomic<bool> halted_{false};
    // The items the pages at work hold together (and the results waiting),
    // and the bytes of the large decodes they made that are held anywhere.
    std::atomic<std::uint64_t> items_held_{0};
    std::atomic<std::uint64_t> large_held_{0};
    // Waited on under mutex_; signalled when a page ends, items are let go,
    // a large decode is let go, and when the call is halted.
    std::condition_variable changed_;
    std::function<void()> before_items_wait_;
};

}  // namespace tessera::meter
