// Shared and exclusive use of a Python-facing object. A conflicting call never
// waits: it fails at once with RuntimeError, as a second entry into an object
// whose method let the interpreter lock go (or re-entered it from a callback)
// must not block or see a half-changed value.
#pragma once

#include <atomic>

#include "toolkit/errors.hpp"

namespace tessera::py::tk {

class BorrowFlag {
public:
    // >0: that many shared users; -1: one exclusive user; 0: free.
    bool try_shared() noexcept {
        int v = state_.load(std::memory_order_relaxed);
        while (v >= 0) {
            if (state_.compare_exchange_weak(v, v + 1, std::memory_order_acquire)) return true;
        }
        return false;
    }
    bool try_exclusive() noexcept {
        int expected = 0;
        return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
    }
    void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }
    void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

private:
    std::atomic<int> state_{0};
};

// Holds an object for shared use; "Already mutably borrowed" when an
// exclusive user is inside.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& flag) : flag_(&flag) {
        if (!flag.try_shared()) throw_runtime_error("Already mutably borrowed");
    }
    ~SharedBorrow() { flag_->release_shared(); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag* flag_;
};

// Holds an object for exclusive use; "Already borrowed" when anyone is inside.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(&flag) {
        if (!flag.try_exclusive()) throw_runtime_error("Already borrowed");
    }
    ~ExclusiveBorrow() { flag_->release_exclusive(); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag* flag_;
};

}  // namespace tessera::py::tk
