// A seam for tests of how a call's pool is drawn on and settled.
#pragma once

#include <array>
#include <cstddef>

#include "tessera/limits.hpp"
#include "tessera/meter/budget.hpp"

namespace tessera_test {

// While one lives, the call meters made have their usual pools, and their
// pages nothing of their own: every draw of a page falls on the pool.
struct PoolOnly {
    std::array<tessera::limits::CallAllowance, tessera::meter::kMeteredCount> table{};
    PoolOnly() {
        for (std::size_t i = 0; i < table.size(); ++i) {
            const tessera::limits::CallAllowance usual = tessera::limits::kCallAllowances[i];
            table[i] = {usual.base, 0, usual.per_read_byte};
        }
        tessera::meter::set_allowances_for_tests(table.data());
    }
    ~PoolOnly() { tessera::meter::set_allowances_for_tests(nullptr); }
    PoolOnly(const PoolOnly&) = delete;
    PoolOnly& operator=(const PoolOnly&) = delete;
};

}  // namespace tessera_test
