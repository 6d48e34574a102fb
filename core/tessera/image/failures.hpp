// The image chains one writer saw fail, so that the same data is not
// decoded again: an inline image in a form painted a thousand times, or a
// JBIG2 globals stream shared by every image of a scan, fails once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>

#include "tessera/image/filters.hpp"

namespace tessera::image {

class FailedChains {
public:
    // What a chain's outcome depends on besides its limit: a digest of the
    // data and of each filter's name and parameters.
    static std::string key(std::span<const std::uint8_t> raw, const FilterList& filters);

    // A limit under which a chain always fails, whatever it is given: data
    // refused for what it decodes to, not for its size.
    static constexpr std::size_t kAnyLimit = SIZE_MAX;

    bool empty() const { return failed_.empty(); }
    // True when the chain failed before under a limit no smaller than
    // `limit`: it fails again (passing this limit sooner, or on the same
    // damage).
    bool failed_before(const std::string& key, std::size_t limit) const;
    // Keeps the largest limit the chain failed under. Past
    // limits::kMaxRememberedImageFailures chains, new ones are not kept
    // (and are decoded again, and charged again, when they come back).
    void remember(const std::string& key, std::size_t limit);

private:
    std::unordered_map<std::string, std::size_t> failed_;
};

}  // namespace tessera::image
