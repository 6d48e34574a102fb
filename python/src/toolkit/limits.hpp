// Bounds on the work that Python arguments (not file content) can make the
// binding layer do, each with its reason. The bounds on work driven by a
// file's content are in tessera/limits.hpp.
#pragma once

#include <cstddef>

namespace tessera::py::tk::limits {

// Python values one conversion into PDF values may visit: every scalar, list
// item and dictionary entry counts once, over all arguments of the call. The
// largest real inputs, W arrays, hold a few times 65536 values; a list that
// holds another twice at each of n levels (a = [a, a]) would otherwise cost
// 2^n visits, and a sequence may claim any length.
inline constexpr std::size_t kMaxConvertedValues = std::size_t{1} << 18;

// Kids and Nums entries one NumberTree walk may look at. Real number trees
// (page labels, structure parent trees) hold one entry per page or per
// marked object; a Kids sequence may claim any length and name one node
// again and again.
inline constexpr std::size_t kMaxNumberTreeSteps = std::size_t{1} << 20;

}  // namespace tessera::py::tk::limits
