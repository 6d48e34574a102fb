// Every bound on work that a file's content can drive, in one place, each with
// its reason. A bound cuts work short the way the surrounding lenient rule
// would (truncate, skip or the usual error); no sane file comes near one.
#pragma once

#include <cstddef>

namespace tessera::limits {

// Arrays, dictionaries and procedures nested deeper than this are a parse
// error. Real files nest a dozen levels at most; the bound keeps recursive
// parsing, copying, comparing and freeing of values far from the stack's end,
// even on worker threads and in sanitizer builds.
inline constexpr std::size_t kMaxNesting = 256;

// Decoded stream data is cut at this size. Far above any real page's
// content or image, yet a few kilobytes of crafted Flate or LZW data cannot
// make us allocate gigabytes.
inline constexpr std::size_t kMaxDecodedStreamBytes = std::size_t{256} << 20;

}  // namespace tessera::limits
