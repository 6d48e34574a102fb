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
// How many forks along this process's line (its own and its ancestors')
// went on while a section was held: a count an owner made before the last
// of them may hold threads that are not in this process (see SectionOwner).
std::uint32_t era() noexcept;
}  // namespace fork_gate

// The sections of one owner (a document): how many threads are inside one
// now, and the gate's era that count belongs to. A child forked while the
// gate gave up finds, in the count of an owner whose section another thread
// held, a thread that is not there, for good; it refuses that owner rather
// than wait on its locks forever. Every other owner (counted nothing at the
// fork, or made since) takes up the child's era on its first entry, and the
// child's own threads count on it as usual.
class SectionOwner {
public:
    // Counts the calling thread in, inside the gate. Throws, counting
    // nothing, when the owner's sections may be held by a thread that is not
    // in this process; `what` names the owner in the error.
    void enter(const char* what) const;
    void leave() const noexcept { inside_.fetch_sub(1); }

private:
    void take_up_era(const char* what, std::uint32_t era) const;
    mutable std::atomic<std::uint32_t> inside_{0};
    mutable std::atomic<std::uint32_t> era_{0};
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
    OwnedGated(const SectionOwner& owner, Mutex& m) : count_(owner), lock_(m) {}
    OwnedGated(const OwnedGated&) = delete;
    OwnedGated& operator=(const OwnedGated&) = delete;

private:
    struct Count {
        explicit Count(const SectionOwner& o) : owner(o) { owner.enter("the document"); }
        ~Count() { owner.leave(); }
        Count(const Count&) = delete;
        Count& operator=(const Count&) = delete;
        const SectionOwner& owner;
    };
    ForkGateSection section_;
    Count count_;
    Lock lock_;
};

}  // namespace tessera::utils
