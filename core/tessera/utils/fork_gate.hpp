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

#include <atomic>
#include <chrono>
#include <cstdint>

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
// In a child forked after close() gave up: sections of the parent's other
// threads may be held for good (see Owned).
bool sections_left_held() noexcept;
// Whether the calling thread is inside a section.
bool inside() noexcept;
}  // namespace fork_gate

// The sections of one owner (a document): how many threads are inside one
// now. A child forked while the gate gave up finds the count of an owner
// whose section another thread held above zero for good, and refuses the
// owner rather than wait on its locks forever.
class SectionOwner {
public:
    // Throws when the owner's sections may be held by a thread that is not
    // in this process. `what` names the owner in the error.
    void check(const char* what) const;

private:
    template <class Lock>
    friend class OwnedGated;
    mutable std::atomic<std::uint32_t> inside_{0};
};

// A section, for its scope.
class ForkGateSection {
public:
    ForkGateSection() noexcept { fork_gate::enter(); }
    ~ForkGateSection() { fork_gate::leave(); }
    ForkGateSection(const ForkGateSection&) = delete;
    ForkGateSection& operator=(const ForkGateSection&) = delete;
};

// The one value of T, made on first need inside a section, and never
// destroyed (a worker may still use it while the process exits): a fork
// waits until it is made, so that no child finds it half made.
template <class T>
const T& made_in_section() {
    static std::atomic<const T*> ready{nullptr};
    if (const T* v = ready.load(std::memory_order_acquire)) return *v;
    const ForkGateSection gate;
    static const T* const made = new T;
    ready.store(made, std::memory_order_release);
    return *made;
}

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

// The same for a lock of `owner`'s, counted on it (see SectionOwner).
template <class Lock>
class OwnedGated {
public:
    template <class Mutex>
    OwnedGated(const SectionOwner& owner, Mutex& m) : checked_(owner), count_(owner), lock_(m) {}
    OwnedGated(const OwnedGated&) = delete;
    OwnedGated& operator=(const OwnedGated&) = delete;

private:
    // Looked at before the gate is entered, counted inside it.
    struct Check {
        explicit Check(const SectionOwner& owner) { owner.check("the document"); }
    };
    struct Count {
        explicit Count(const SectionOwner& o) : owner(o) { owner.inside_.fetch_add(1, std::memory_order_relaxed); }
        ~Count() { owner.inside_.fetch_sub(1, std::memory_order_relaxed); }
        const SectionOwner& owner;
    };
    Check checked_;
    ForkGateSection section_;
    Count count_;
    Lock lock_;
};

}  // namespace tessera::utils
