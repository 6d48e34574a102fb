// A reference to a shared immutable or self-contained object that is either
// counted or borrowed. A counted reference keeps the object alive; a
// borrowed one counts nothing and relies on storage that holds a counted one
// for as long as it lives (a page's text arena), so that destroying it does
// nothing. Moving a reference keeps its kind; a copy always counts, so a copy
// taken out of such storage may outlive it.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace tessera::layout {

// T has a member `std::atomic<std::uint32_t> refs` that starts at 1.
template <class T>
class CountedRef {
public:
    CountedRef() = default;
    // Takes over the count an object is made with.
    static CountedRef adopt(T* p) noexcept {
        CountedRef r;
        r.bits_ = reinterpret_cast<std::uintptr_t>(p);
        return r;
    }
    CountedRef(const CountedRef& o) noexcept : bits_(o.bits_ & ~kBorrowed) { retain(); }
    CountedRef(CountedRef&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    CountedRef& operator=(const CountedRef& o) noexcept {
        CountedRef(o).swap(*this);
        return *this;
    }
    CountedRef& operator=(CountedRef&& o) noexcept {
        CountedRef(std::move(o)).swap(*this);
        return *this;
    }
    ~CountedRef() { release(); }
    void swap(CountedRef& o) noexcept { std::swap(bits_, o.bits_); }

    T* get() const noexcept { return reinterpret_cast<T*>(bits_ & ~kBorrowed); }
    T* operator->() const noexcept { return get(); }
    explicit operator bool() const noexcept { return bits_ != 0; }
    bool operator==(const CountedRef& o) const noexcept { return get() == o.get(); }
    // The same object, uncounted: valid while a counted reference lives.
    CountedRef borrow() const noexcept {
        CountedRef r;
        if (bits_) r.bits_ = bits_ | kBorrowed;
        return r;
    }
    bool is_borrowed() const noexcept { return (bits_ & kBorrowed) != 0; }

private:
    static constexpr std::uintptr_t kBorrowed = 1;

    void retain() const noexcept {
        if (bits_) get()->refs.fetch_add(1, std::memory_order_relaxed);
    }
    void release() noexcept {
        if (bits_ && !is_borrowed() && get()->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete get();
        bits_ = 0;
    }
    std::uintptr_t bits_ = 0;  // T*, with kBorrowed set when uncounted
};

}  // namespace tessera::layout
