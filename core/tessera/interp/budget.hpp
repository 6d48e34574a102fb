// The work budget of one call: the pages that one extraction runs share it,
// from several workers at once, so that pages sharing one expensive content
// stream cannot multiply their per-page budgets by the page count.
#pragma once

#include <atomic>
#include <cstddef>

#include "tessera/limits.hpp"

namespace tessera::interp {

class CallBudget {
public:
    // The allowances grow with the file: every page's own content takes
    // room in the file, so only shared content runs into them.
    explicit CallBudget(std::size_t file_bytes)
        : operators_left_(grow(limits::kMaxOperatorsPerPage, limits::kCallOperatorsPerFileByte, file_bytes)),
          content_bytes_left_(grow(limits::kMaxContentBytesPerPage, limits::kCallContentBytesPerFileByte, file_bytes)) {}

    // Takes `n` units; false (leaving nothing) once they are not there.
    bool take_operators(std::size_t n) { return take(operators_left_, n); }
    bool take_content_bytes(std::size_t n) { return take(content_bytes_left_, n); }

private:
    static std::size_t grow(std::size_t base, std::size_t per_byte, std::size_t file_bytes) {
        if (file_bytes > (SIZE_MAX - base) / per_byte) return SIZE_MAX;
        return base + per_byte * file_bytes;
    }
    static bool take(std::atomic<std::size_t>& left, std::size_t n) {
        std::size_t cur = left.load(std::memory_order_relaxed);
        do {
            if (cur < n) {
                left.store(0, std::memory_order_relaxed);
                return false;
            }
        } while (!left.compare_exchange_weak(cur, cur - n, std::memory_order_relaxed));
        return true;
    }

    std::atomic<std::size_t> operators_left_;
    std::atomic<std::size_t> content_bytes_left_;
};

}  // namespace tessera::interp
