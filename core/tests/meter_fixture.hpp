// The meter tests' index of a budget into a page's totals and allowances.
#pragma once

#include <cstddef>

#include "tessera/meter/charge.hpp"

namespace meter_test {

constexpr std::size_t idx(tessera::meter::Budget b) { return static_cast<std::size_t>(b); }

}  // namespace meter_test
