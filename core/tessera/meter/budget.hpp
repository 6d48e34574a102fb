// The budgets a page's work draws on, each a bound of the page's own.
//
// A call is the sum of its pages, as it is for pdftotext and mutool: every
// page draws on budgets of its own (limits::kPageAllowances), and no page
// draws on what another page left or read, so that a page's result depends
// on the page alone, on any number of workers, and no bound grows with the
// bytes of the file. A thing built from the file once and used by many pages
// (an object, an object stream, a font and its streams) is charged to every
// page that uses it, whether the page builds it or takes it kept (see
// obtain.hpp). What the pages of a call hold in memory together is bounded
// apart, by making pages wait (see pages_at_work.hpp), never by refusing them.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

#include "tessera/limits.hpp"

namespace tessera::meter {

// What a page draws on. Names are what a cut report says.
enum class Budget : std::uint8_t {
    ContentBytes,     // decoded content run, shared streams at each use
    ParsedBytes,      // bytes of objects fetched and parsed, and what they build, failures included
    ResourceEntries,  // resource and copied value entries loaded
    FontBytes,        // font streams decoded and parsed
    kCount,
};
inline constexpr std::size_t kBudgetCount = static_cast<std::size_t>(Budget::kCount);

constexpr std::string_view budget_name(Budget b) {
    switch (b) {
        case Budget::ContentBytes: return "page content bytes";
        case Budget::ParsedBytes: return "page parsed bytes";
        case Budget::ResourceEntries: return "page resource entries";
        case Budget::FontBytes: return "page font bytes";
        case Budget::kCount: break;
    }
    return "page";
}

// One figure of limits::kPageAllowances per budget, in the enum's order: a
// table of another length does not compile.
static_assert(std::size(limits::kPageAllowances) == kBudgetCount, "kPageAllowances needs one figure per meter::Budget");

// Whether a refused draw of `b` ends the page. Past the font bytes the page
// goes on, its fonts built from their dictionaries without the streams that
// were refused; past any other budget it ends, keeping what it made.
constexpr bool ends_page(Budget b) { return b != Budget::FontBytes; }

using Totals = std::array<std::uint64_t, kBudgetCount>;

namespace detail {
inline std::atomic<const Totals*>& allowances_for_tests() {
    static std::atomic<const Totals*> table{nullptr};
    return table;
}
}  // namespace detail

// What one page may draw (limits::kPageAllowances, or what a test set).
inline Totals page_allowances() {
    if (const Totals* seam = detail::allowances_for_tests().load(std::memory_order_relaxed)) return *seam;
    Totals t{};
    for (std::size_t i = 0; i < kBudgetCount; ++i) t[i] = limits::kPageAllowances[i];
    return t;
}

// Test seam: what the pages begun from now on may draw (null restores
// limits::kPageAllowances). Only tests call it; `table` outlives its use.
inline void set_page_allowances_for_tests(const Totals* table) {
    detail::allowances_for_tests().store(table, std::memory_order_relaxed);
}

}  // namespace tessera::meter
