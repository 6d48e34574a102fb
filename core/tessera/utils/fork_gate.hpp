// The fork gate: a process-wide gate around every section in which a thread
// holds one of the library's locks that a forked child could inherit (a
// document's object, page and object-stream caches, the font store, the
// predefined CMaps). A child has only the thread that forked; a lock another
// thread held at that moment stays held in the child for good. So, before a
// fork, the fork handler closes the gate and waits, for a bounded time,
// until no other thread is inside a section; threads that reach a section
// meanwhile wait outside, holding none of these locks. The gate opens again
// after the fork, in the parent and in the child.
//
// Entering costs one atomic add on a line that few threads share, and the
// sections nest (an inner entry by a thread already inside never waits).
// Sections never wait for the interpreter lock or for a thread outside the
// gate, so closing it never waits on the thread that forks.
#pragma once

#include <chrono>

namespace tessera::utils {

namespace fork_gate {
void enter() noexcept;
void leave() noexcept;

// For the fork handlers. close() shuts the gate and waits, at most `limit`,
// until no thread but the caller is inside a section: true when none is,
// false when the wait ran out (the fork then goes on: a section still held
// is a lock that thread's child inherits held). open() lets the waiting
// threads in again; reset_in_child() opens the gate in a child, where only
// the calling thread's own sections count.
bool close(std::chrono::milliseconds limit) noexcept;
void open() noexcept;
void reset_in_child() noexcept;
}  // namespace fork_gate

// A section, for its scope.
class ForkGateSection {
public:
    ForkGateSection() noexcept { fork_gate::enter(); }
    ~ForkGateSection() { fork_gate::leave(); }
    ForkGateSection(const ForkGateSection&) = delete;
    ForkGateSection& operator=(const ForkGateSection&) = delete;
};

// A lock (std::lock_guard, std::unique_lock, std::shared_lock) taken inside
// a section: the section is entered before the lock is taken and left after
// it is let go.
template <class Lock>
class Gated {
public:
    template <class Mutex>
    explicit Gated(Mutex& m) : lock_(m) {}
    Gated(const Gated&) = delete;
    Gated& operator=(const Gated&) = delete;

private:
    ForkGateSection section_;
    Lock lock_;
};

}  // namespace tessera::utils
