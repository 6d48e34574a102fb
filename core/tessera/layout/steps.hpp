// The steps of one page's layout analysis, bounded by the page's own text.
#pragma once

#include <cstdint>
#include <utility>

#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::layout {

// The steps the analysis of a page may take: each candidate the box pass
// examines, each entry the grouping pushes or tests
// (limits::layout_steps_bound over the page's glyphs). Every block of them
// runs the thread's work poll when it is due and looks whether the call was
// stopped. Once a take fails every later one fails too: the box pass keeps
// each remaining line in the box it is in, and the grouping stops, the boxes
// taking the fixed order.
class AnalysisSteps {
public:
    explicit AnalysisSteps(std::uint64_t bound = UINT64_MAX) : bound_(bound), left_(bound) {}

    // Takes `n` steps; false, taking none, once they are not there.
    bool take(std::uint64_t n) {
        if (ended_) return false;
        if (n > left_) {
            end();
            meter::note_cut("page layout steps");
            return false;
        }
        left_ -= n;
        since_tick_ += n;
        if (since_tick_ >= limits::kAnalysisStepBlock) [[unlikely]] {
            since_tick_ = 0;
            if (!meter::tick()) {
                end();
                return false;
            }
        }
        return true;
    }
    // Whether a take failed.
    bool ended() const { return ended_; }
    // The steps taken so far.
    std::uint64_t taken() const { return bound_ - left_; }

private:
    void end() {
        ended_ = true;
        left_ = 0;
    }
    std::uint64_t bound_;
    std::uint64_t left_;
    std::uint64_t since_tick_ = 0;
    bool ended_ = false;
};

namespace detail {
inline AnalysisSteps*& current_steps() {
    TESSERA_THREAD_LOCAL AnalysisSteps* steps = nullptr;
    return steps;
}
}  // namespace detail

// The steps of the page whose analysis runs on this thread (see
// PageSteps); a count of its own, unbounded but polled, for an analysis of
// no page.
class StepsOfPage {
public:
    StepsOfPage() : steps_(detail::current_steps() ? *detail::current_steps() : own_) {}
    AnalysisSteps& operator*() { return steps_; }
    AnalysisSteps* operator->() { return &steps_; }

private:
    AnalysisSteps own_;
    AnalysisSteps& steps_;
};

// The analysis of a page of `glyphs` glyphs runs on this thread while it
// lives: its steps are bounded by them.
class PageSteps {
public:
    explicit PageSteps(std::uint64_t glyphs)
        : steps_(limits::layout_steps_bound(glyphs)), saved_(std::exchange(detail::current_steps(), &steps_)) {}
    ~PageSteps() { detail::current_steps() = saved_; }
    const AnalysisSteps& steps() const { return steps_; }
    PageSteps(const PageSteps&) = delete;
    PageSteps& operator=(const PageSteps&) = delete;

private:
    AnalysisSteps steps_;
    AnalysisSteps* saved_;
};

}  // namespace tessera::layout
