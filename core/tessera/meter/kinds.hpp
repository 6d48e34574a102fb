// The kinds of things built from the file once and used again, and the rule
// by which each is drawn at a use.
#pragma once

#include <cstdint>

namespace tessera::meter {

// How often the work of a thing built from the file is drawn when the thing
// is used again.
enum class Rule : std::uint8_t {
    EachUse,      // at every use: nothing is paid for ahead
    OncePerPage,  // by every page that uses it, once
    OncePerCall,  // by the first page in page order that uses it
};

// Keys of things, one space per kind.
enum class OnceKind : std::uint64_t { Object = 1, Font = 2, Resources = 3, Stream = 4, Page = 5, Content = 6 };
constexpr std::uint64_t once_key(OnceKind kind, std::uint64_t id) {
    return (static_cast<std::uint64_t>(kind) << 56) ^ id;
}

}  // namespace tessera::meter
