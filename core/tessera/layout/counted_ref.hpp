// References to a shared object that is immutable or looks after itself (a
// style, a page's text arena), in two kinds the compiler keeps apart:
//   CountedRef  keeps the object alive by its count;
//   BorrowedRef counts nothing and relies on storage that holds a counted
//               reference for as long as it lives (a page's text arena), so
//               that storage never destroys it.
// A value that may itself sit in such storage holds a HeldRef, made from one
// kind or the other and keeping that kind when moved; a copy always counts,
// so a copy taken out of the storage may outlive it. Neither kind converts
// to the other implicitly: a conditional expression mixing them does not
// compile, where it once quietly counted a borrowed reference that the
// storage then never released.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

namespace tessera::layout {

template <class T>
class BorrowedRef;
template <class T>
class HeldRef;

// T has a member `std::atomic<std::uint32_t> refs` that starts at 1.
template <class T>
class CountedRef {
public:
    CountedRef() = default;
    // Takes over the count an object is made with.
    static CountedRef adopt(T* p) noexcept {
        CountedRef r;
        r.ptr_ = p;
        return r;
    }
    // Counts an object a borrowed reference reaches.
    explicit CountedRef(const BorrowedRef<T>& b) noexcept : ptr_(b.get()) { retain(); }
    CountedRef(const CountedRef& o) noexcept : ptr_(o.ptr_) { retain(); }
    CountedRef(CountedRef&& o) noexcept : ptr_(std::exchange(o.ptr_, nullptr)) {}
    CountedRef& operator=(const CountedRef& o) noexcept {
        CountedRef(o).swap(*this);
        return *this;
    }
    CountedRef& operator=(CountedRef&& o) noexcept {
        CountedRef(std::move(o)).swap(*this);
        return *this;
    }
    ~CountedRef() {
        if (ptr_ && ptr_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete ptr_;
    }
    void swap(CountedRef& o) noexcept { std::swap(ptr_, o.ptr_); }

    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    bool operator==(const CountedRef& o) const noexcept { return ptr_ == o.ptr_; }
    // The same object, uncounted: valid while a counted reference lives.
    BorrowedRef<T> borrow() const noexcept;

private:
    friend class HeldRef<T>;
    void retain() const noexcept {
        if (ptr_) ptr_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    T* ptr_ = nullptr;
};

// An uncounted reference: copying or destroying one does nothing.
template <class T>
class BorrowedRef {
public:
    BorrowedRef() = default;
    T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    bool operator==(const BorrowedRef& o) const noexcept = default;

private:
    friend class CountedRef<T>;
    friend class HeldRef<T>;
    explicit BorrowedRef(T* p) noexcept : ptr_(p) {}
    T* ptr_ = nullptr;
};

template <class T>
BorrowedRef<T> CountedRef<T>::borrow() const noexcept {
    return BorrowedRef<T>(ptr_);
}

// A counted or a borrowed reference, as it was made; see above. One word:
// the pointer, with its low bit set when borrowed.
template <class T>
class HeldRef {
public:
    HeldRef() = default;
    HeldRef(CountedRef<T> counted) noexcept  // NOLINT: holding a counted reference
        : bits_(reinterpret_cast<std::uintptr_t>(std::exchange(counted.ptr_, nullptr))) {}
    HeldRef(BorrowedRef<T> borrowed) noexcept  // NOLINT: holding a borrowed reference
        : bits_(borrowed.ptr_ ? reinterpret_cast<std::uintptr_t>(borrowed.ptr_) | kBorrowed : 0) {}
    // A copy counts, whatever the kind copied.
    HeldRef(const HeldRef& o) noexcept : bits_(o.bits_ & ~kBorrowed) {
        if (bits_) get()->refs.fetch_add(1, std::memory_order_relaxed);
    }
    HeldRef(HeldRef&& o) noexcept : bits_(std::exchange(o.bits_, 0)) {}
    HeldRef& operator=(const HeldRef& o) noexcept {
        HeldRef(o).swap(*this);
        return *this;
    }
    HeldRef& operator=(HeldRef&& o) noexcept {
        HeldRef(std::move(o)).swap(*this);
        return *this;
    }
    ~HeldRef() {
        // A counted one is released by a counted reference taking it over.
        if (bits_ && !is_borrowed()) CountedRef<T>::adopt(get());
    }
    void swap(HeldRef& o) noexcept { std::swap(bits_, o.bits_); }

    T* get() const noexcept { return reinterpret_cast<T*>(bits_ & ~kBorrowed); }
    T* operator->() const noexcept { return get(); }
    explicit operator bool() const noexcept { return bits_ != 0; }
    bool is_borrowed() const noexcept { return (bits_ & kBorrowed) != 0; }
    // The same object, uncounted: valid while a counted reference lives.
    BorrowedRef<T> borrow() const noexcept { return BorrowedRef<T>(get()); }

private:
    static constexpr std::uintptr_t kBorrowed = 1;
    std::uintptr_t bits_ = 0;
};

}  // namespace tessera::layout
