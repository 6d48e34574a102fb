// The pages of a call at work: the items they hold together, bounded, and
// whether a page ran alone.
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
#include "tessera/meter/budget.hpp"
#include "tessera/meter/counters.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/meter/ledger.hpp"

namespace tessera::meter {

// Items are held in memory until their page ends, and pages at work at once
// hold them together: a page that would hold more than
// limits::kMaxItemsHeldAtOnce with the others waits until pages end and its
// items fit, or until it is the first in page order at work; so the memory
// of a call does not grow with its workers, and no page is cut or run again
// for what its neighbours hold. The consumer's own pages wait like the
// workers', running its poll meanwhile (see wait_polled). A page outside
// the pages at work (a second run, a page outside a stream), and a thread
// building a thing that others may wait for, hold their items at once.
//
// The pages begun, ended and settled are counted here too, to tell a page
// that ran alone (see begin), and so is a call stopped (see halt), which
// ends every wait.
class PagesAtWork {
public:
    PagesAtWork() = default;
    PagesAtWork(const PagesAtWork&) = delete;
    PagesAtWork& operator=(const PagesAtWork&) = delete;

    // A page's run, told by the caller that runs pages: begin before its
    // work, with the number of pages ahead of it in page order, and end
    // after, with what begin returned. They set the ledger's `alone`: no
    // other page drew while it ran, and when it began, the pages that had
    // drawn were exactly those ahead of it, all settled. Such a page drew
    // what it would on one worker and need not run again. Its remainder in
    // `counters` is then made exactly what the settled pages left (they may
    // have drawn here otherwise than as settled).
    //
    // The page does not begin while the pages at work hold
    // limits::kMaxItemsHeldAtOnce items, and waits as it runs before it
    // would hold more (see hold), unless it is the first in page order of
    // the pages at work.
    std::uint64_t begin(Ledger& page, std::size_t ahead, Counters& counters) {
        if (before_items_wait_ && items_held_.load(std::memory_order_relaxed) >= limits::kMaxItemsHeldAtOnce)
            before_items_wait_();
        std::unique_lock lock(pages_.mutex);
        page.position = ahead;
        page.may_wait = true;
        pages_.at_work.insert(ahead);
        wait_polled(lock, [&] {
            return halted_.load() || items_held_.load(std::memory_order_relaxed) < limits::kMaxItemsHeldAtOnce ||
                   first_at_work(page);
        });
        page.alone = !halted_.load() && running_.load(std::memory_order_relaxed) == 0 &&
                     pages_.begun == pages_.settled && pages_.settled == ahead;
        page.beside = !page.alone;
        page.own = counters.per_page();
        if (page.alone) counters.start_after(pages_.drawn);
        running_.fetch_add(1, std::memory_order_relaxed);
        return ++pages_.begun;
    }
    // A page's items stay held after it ends while its result waits for the
    // consumer (a stream's pages ended ahead of the one the consumer waits
    // for): `keep_items`, and release once the consumer takes it.
    void end(Ledger& page, std::uint64_t begun, bool keep_items) {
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
    // A page settled, having drawn `draws` on the pools of `counters`, and
    // `drawn` there as it ran, which then leave what they would after the
    // settled draws and those of the pages at work (see Counters::replace),
    // grown by what the page read first (`read` bytes; see
    // Counters::credit); not once halted, when they leave nothing.
    void settled(const Totals& draws, const Totals& drawn, std::uint64_t read, Counters& counters) {
        std::lock_guard lock(pages_.mutex);
        for (std::size_t i = 0; i < kBudgetCount; ++i) pages_.drawn[i] += draws[i];
        if (!halted_.load()) {
            counters.replace(drawn, draws);
            counters.credit(read);
        }
        // Counted settled last: a page that begins alone then finds the
        // pools as they are after this one.
        settled_count_.store(++pages_.settled, std::memory_order_release);
    }
    // How many pages settled: those at the first positions of page order.
    std::uint64_t settled_count() const { return settled_count_.load(std::memory_order_acquire); }

    // The page of `ledger` holds `n` items more: it may wait for them (see
    // the class).
    void hold(std::uint64_t n, Ledger& ledger) {
        ledger.items_held += n;
        if (!ledger.may_wait || current().record) {
            items_held_.fetch_add(n, std::memory_order_relaxed);
            return;
        }
        if (!try_hold(n)) wait_to_hold(n, ledger);
    }
    // The page of `ledger` gave back `n` items it drew and did not use.
    void put_back(std::uint64_t n, Ledger& ledger) {
        const std::uint64_t back = std::min(n, ledger.items_held);
        ledger.items_held -= back;
        items_held_.fetch_sub(back, std::memory_order_relaxed);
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
            std::lock_guard lock(pages_.mutex);
            items_held_.fetch_sub(n, std::memory_order_relaxed);
        }
        held_.notify_all();
    }

    // Ends the call's work: nothing is left in `counters`, so the pages at
    // work end at their next draw, and no page waits any more.
    void halt(Counters& counters) {
        {
            std::lock_guard lock(pages_.mutex);
            halted_.store(true);
            counters.drain();
        }
        held_.notify_all();
    }
    bool halted() const { return halted_.load(); }

private:
    // Whether `page` is the first in page order of the pages at work
    // (pages_.mutex held): it never waits, so every wait ends.
    bool first_at_work(const Ledger& page) const {
        return pages_.at_work.empty() || *pages_.at_work.begin() >= page.position;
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
        wait_polled(lock, [&] { return halted_.load() || first_at_work(ledger) || (fit = try_hold(n)); });
        // Halted, the page ends at this draw; first at work, it holds them
        // however many the others hold.
        if (!fit) items_held_.fetch_add(n, std::memory_order_relaxed);
    }

    // Waits on held_ under `lock` until `done`, in slices: between them,
    // outside the lock, the thread's work poll runs (the consumer's, whose
    // thread answers its caller; the workers have none). A poll that stops
    // the call halts it, which ends the wait.
    template <class Done>
    void wait_polled(std::unique_lock<std::mutex>& lock, Done&& done) {
        while (!held_.wait_for(lock, kWorkPollInterval, done)) {
            lock.unlock();
            poll_work();
            lock.lock();
        }
    }

    // The pages run and settled.
    struct Pages {
        std::mutex mutex;
        std::uint64_t begun = 0, settled = 0;
        Totals drawn{};                      // what the settled pages drew, settled
        std::multiset<std::size_t> at_work;  // the positions of the pages begun and not ended, or waiting to begin
    } pages_;
    std::atomic<bool> halted_{false};
    std::atomic<std::uint64_t> settled_count_{0};  // pages_.settled, read without its lock
    // The items the pages at work hold together, and the pages begun and not
    // ended (changed under pages_.mutex).
    std::atomic<std::uint64_t> items_held_{0};
    std::atomic<std::size_t> running_{0};
    // Waited on under pages_.mutex; signalled when a page ends, letting go
    // of its items, and when the call is halted.
    std::condition_variable held_;
    // Run before a page waits for items (see set_before_items_wait).
    std::function<void()> before_items_wait_;
};

}  // namespace tessera::meter
