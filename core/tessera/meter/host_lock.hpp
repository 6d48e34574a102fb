// A lock of the host that a thread may hold while it calls the library
// (Python's interpreter lock). Another thread's work may need that lock to
// go on: a builder takes it to run the host's signal handlers. So no thread
// waits for another thread's work while it holds it: the wait lets the lock
// go and takes it back once the wait is over (HostLockReleased). The host
// says how; without a word from the host there is no such lock.
#pragma once

#include <atomic>

namespace tessera::meter {

struct HostLock {
    // Lets the running thread's hold of the lock go, and gives what takes it
    // back; null when the thread holds none. Never blocks.
    void* (*release)() = nullptr;
    // Takes the lock back with what release gave (never null).
    void (*retake)(void* held) = nullptr;
};

namespace detail {
inline std::atomic<const HostLock*>& host_lock() {
    static std::atomic<const HostLock*> lock{nullptr};
    return lock;
}
}  // namespace detail

// Set once, before any call (the host's start-up); `lock` lives for good.
inline void set_host_lock(const HostLock* lock) { detail::host_lock().store(lock); }

// While it lives, the running thread holds no lock of the host: made before
// a wait for another thread (it never blocks), ended after the wait, outside
// every lock of the library (taking the host's lock back may block).
class HostLockReleased {
public:
    HostLockReleased() : lock_(detail::host_lock().load(std::memory_order_acquire)) {
        if (lock_ && lock_->release) held_ = lock_->release();
    }
    ~HostLockReleased() {
        if (held_) lock_->retake(held_);
    }
    HostLockReleased(const HostLockReleased&) = delete;
    HostLockReleased& operator=(const HostLockReleased&) = delete;

private:
    const HostLock* lock_;
    void* held_ = nullptr;
};

}  // namespace tessera::meter
