// The budgets a call's work draws on, and their allowances: a base and so
// much per stored byte of the file (limits::kCallAllowances).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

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

}  // namespace tessera::meter
