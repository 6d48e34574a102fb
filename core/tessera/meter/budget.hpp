// The budgets a call's work draws on, and their allowances: what each page
// may draw of its own, and a pool of a base and so much for each stored byte
// that the call's pages read (limits::kCallAllowances).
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
    // Not a budget: the stored bytes of the file the page read (each object
    // it fetched, a stream with its data), counted once per call, which
    // grow the call's allowances for the pages after it. Drawn like the
    // budgets, so that what a thing found kept read is counted as if it
    // was read again; never refused.
    ReadBytes,
    kCount,
};
inline constexpr std::size_t kBudgetCount = static_cast<std::size_t>(Budget::kCount);
// The budgets that are bounded: all but ReadBytes.
inline constexpr std::size_t kMeteredCount = static_cast<std::size_t>(Budget::ReadBytes);

constexpr std::string_view budget_name(Budget b) {
    switch (b) {
        case Budget::Operators: return "call operators";
        case Budget::ContentBytes: return "call content bytes";
        case Budget::Items: return "call items";
        case Budget::LayoutSteps: return "call layout steps";
        case Budget::ParsedBytes: return "call parsed bytes";
        case Budget::ResourceEntries: return "call resource entries";
        case Budget::FontBytes: return "call font bytes";
        case Budget::ReadBytes: return "call read bytes";
        case Budget::kCount: break;
    }
    return "call";
}

// One row of limits::kCallAllowances per bounded budget, in the enum's
// order: a table of another length does not compile.
static_assert(std::size(limits::kCallAllowances) == kMeteredCount, "kCallAllowances needs one row per meter::Budget");

// Whether a refused draw of `b` ends the page. Past the font bytes the page
// goes on, its fonts built from their dictionaries without the streams that
// were refused; past any other budget it ends, keeping what it made.
constexpr bool ends_page(Budget b) { return b != Budget::FontBytes; }

// A budget's pool before any page read anything (`base`).
constexpr std::uint64_t base_allowance(Budget b) {
    return static_cast<std::size_t>(b) < kMeteredCount ? limits::kCallAllowances[static_cast<std::size_t>(b)].base
                                                       : UINT64_MAX;
}

using Totals = std::array<std::uint64_t, kBudgetCount>;

// Every budget's pool before any page read anything.
constexpr Totals base_allowances() {
    Totals t{};
    for (std::size_t i = 0; i < kBudgetCount; ++i) t[i] = base_allowance(static_cast<Budget>(i));
    return t;
}

namespace detail {
inline std::atomic<const limits::CallAllowance*>& allowances_for_tests() {
    static std::atomic<const limits::CallAllowance*> table{nullptr};
    return table;
}
}  // namespace detail

// Test seam: the allowances of the calls started from now on (one per
// bounded budget, in its order; null restores kCallAllowances). Only tests
// call it.
inline void set_allowances_for_tests(const limits::CallAllowance* table) {
    detail::allowances_for_tests().store(table, std::memory_order_relaxed);
}

}  // namespace tessera::meter
