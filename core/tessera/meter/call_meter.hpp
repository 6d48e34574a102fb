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

}  // namespace tessera::meter
