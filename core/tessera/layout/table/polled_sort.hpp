// A stable sort that answers the running work's stop while it sorts: the
// table finder sorts up to a million corners of one page, tens of
// milliseconds of work that no look at the stop would otherwise break.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>

#include "tessera/document/stop.hpp"

namespace tessera::layout::table {

// Sorts [first, last) as std::stable_sort does, in runs of a few thousand
// elements merged pairwise, counting each element sorted or merged as a step
// of `polls`. Once the work is stopped it leaves the range unsorted: the
// caller looks at `polls` and gives up.
template <class It, class Less>
void polled_stable_sort(It first, It last, Less less, document::StepPolls& polls) {
    constexpr std::ptrdiff_t kRun = 4096;
    const std::ptrdiff_t n = std::distance(first, last);
    for (std::ptrdiff_t at = 0; at < n; at += kRun) {
        const std::ptrdiff_t end = std::min(n, at + kRun);
        std::stable_sort(first + at, first + end, less);
        if (polls.stopped(static_cast<std::size_t>(end - at))) return;
    }
    for (std::ptrdiff_t width = kRun; width < n; width *= 2) {
        for (std::ptrdiff_t at = 0; at + width < n; at += 2 * width) {
            const std::ptrdiff_t end = std::min(n, at + 2 * width);
            std::inplace_merge(first + at, first + at + width, first + end, less);
            if (polls.stopped(static_cast<std::size_t>(end - at))) return;
        }
    }
}

}  // namespace tessera::layout::table
