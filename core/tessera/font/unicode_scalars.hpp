// Which code points are surrogates, and which are Unicode scalar values (the
// code points text may hold: all but the surrogates, up to U+10FFFF).
#pragma once

#include <cstdint>

namespace tessera::font {

inline bool is_surrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }
inline bool is_scalar(std::uint32_t cp) { return cp <= 0x10FFFF && !is_surrogate(cp); }

}  // namespace tessera::font
