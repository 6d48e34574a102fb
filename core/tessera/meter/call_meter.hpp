// The meter of one call: whether it was stopped, and its pages at work,
// which hold memory together. What a page draws is its own (see Ledger).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "tessera/meter/current.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/meter/pages_at_work.hpp"

namespace tessera::meter {

class CallMeter {
public:
    CallMeter() = default;
    CallMeter(const CallMeter&) = delete;
    CallMeter& operator=(const CallMeter&) = delete;

    // ---- the pages at work (see PagesAtWork)

    // A page's run on this meter, told by the caller that runs pages.
    void begin_page(Ledger& page, std::size_t ahead) { at_work_->begin(page, ahead); }
    void end_page(Ledger& page, bool keep_items = false) { at_work_->end(page, keep_items); }
    void set_before_items_wait(std::function<void()> hook) { at_work_->set_before_items_wait(std::move(hook)); }
    // The page of `ledger` holds `n` items more (it may wait for them).
    void hold_items(std::uint64_t n, Ledger& ledger) { at_work_->hold(n, ledger); }
    void release_items(Ledger& page) { at_work_->release(page); }
    std::uint64_t items_held() const { return at_work_->items_held(); }
    // The bytes of the large decodes its pages made that are held now.
    std::uint64_t large_held() const { return at_work_->large_held(); }
    // The pages at work, for what outlives the call while they hold it (a
    // large decode kept by the document: see LargeHold).
    const std::shared_ptr<PagesAtWork>& at_work() const { return at_work_; }

    // Ends the call's work (the call was stopped): every later draw is
    // refused, so the pages at work end at their next draw, and no page
    // waits any more.
    void halt() { at_work_->halt(); }
    bool halted() const { return at_work_->halted(); }

private:
    std::shared_ptr<PagesAtWork> at_work_ = std::make_shared<PagesAtWork>();
};

// The bytes of one large decode (an object stream) held for the call whose
// page made it, for as long as the decode lives (it may be kept by the
// document past the call: the pages at work stay known to it). Grown as the
// decode is made: past limits::kLargeDecodeBytes, in blocks of that size,
// each of which the page may wait for (see PagesAtWork::hold_large).
class LargeHold {
public:
    LargeHold() = default;
    LargeHold(const LargeHold&) = delete;
    LargeHold& operator=(const LargeHold&) = delete;
    ~LargeHold() {
        if (at_ && held_ > 0) at_->let_go_large(held_);
    }
    // The decode has made `made` bytes so far, for the page of the running
    // thread (if it is one of a call's).
    void grow(std::uint64_t made) {
        if (made <= held_ || made < limits::kLargeDecodeBytes) return;
        const Current& c = current();
        if (!at_) {
            if (!c.meter) return;
            at_ = c.meter->at_work();
        }
        constexpr std::uint64_t kBlock = limits::kLargeDecodeBytes;
        const std::uint64_t more = (made - held_ + kBlock - 1) / kBlock * kBlock;
        at_->hold_large(more, c.meter && c.meter->at_work() == at_ ? c.ledger : nullptr);
        held_ += more;
    }

private:
    std::shared_ptr<PagesAtWork> at_;
    std::uint64_t held_ = 0;
};

}  // namespace tessera::meter
