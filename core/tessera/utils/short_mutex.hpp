// A mutex for sections of a few dozen instructions (a cache lookup) that
// many workers enter at once: a thread that finds it held spins a short
// while before it sleeps. With std::mutex, each such meeting costs a sleep
// and a wake-up in the kernel, which on a busy document is the larger part
// of the section's cost.
#pragma once

#include <pthread.h>

namespace tessera::utils {

class ShortMutex {
public:
    ShortMutex() noexcept {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~ShortMutex() { pthread_mutex_destroy(&m_); }
    ShortMutex(const ShortMutex&) = delete;
    ShortMutex& operator=(const ShortMutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&m_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&m_); }

private:
    pthread_mutex_t m_;
};

}  // namespace tessera::utils
