// The storage of a page's analysed text and the lists that live in it: the
// text arena, a line's elements (ElementList), a box's lines (LineList) and
// a group's elements (GroupList). The value types that hold these lists are
// in types.hpp.
//
// Ownership, in short. The analysis puts a page's lines, boxes and group
// trees in one TextArena, kept alive by counted references (CountedRef,
// HeldRef): the page's items and groups hold one, and so does every value
// copied out of them. The lists of an analysed page are read-only views into
// the arena: reading never copies, copying a list shares its array, and a
// change to a copy gives that copy an array of its own first, so the page
// never changes under another reader. Copy out, never move out: a glyph,
// line or box copied out of a list owns or counts what it refers to and
// outlives the page; moving from an arena-held value would break it for
// every other reader. Inside the arena, values refer to the arena and to
// their styles uncounted (BorrowedRef) and own no heap memory
// (ArenaStorable), because the arena runs no destructor: dropping its last
// counted reference frees its blocks and styles in one step. What outlives
// what: the arena outlives every borrowed reference into it; a value copied
// out needs nothing else.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/arena/bump.hpp"
#include "tessera/layout/counted_ref.hpp"
#include "tessera/layout/inline_text.hpp"
#include "tessera/layout/leaf_types.hpp"

namespace tessera::layout {

// ---------------------------------------------------------------- what the arena may hold

// Whether a T may live in a text arena, which never runs a destructor: it
// must own no heap memory once placed there. A trivially destructible type
// may; a type with a destructor says so below, with the reason its
// destructor has nothing to free there. Every typed allocation checks it, so
// a field that owns memory, added to a type the arena holds, fails to
// compile instead of leaking.
template <class T>
struct ArenaStorable : std::is_trivially_destructible<T> {};
template <class... A>
struct ArenaStorable<std::variant<A...>> : std::bool_constant<(ArenaStorable<A>::value && ...)> {};
// Settled to inline bytes or bytes in the arena (TextArena::adopt).
template <>
struct ArenaStorable<InlineText> : std::true_type {};
// Borrowed once in the arena (rehome, TextArena::keep): nothing counted.
template <class T>
struct ArenaStorable<HeldRef<T>> : std::true_type {};
template <class T>
struct ArenaStorable<SharedStyle<T>> : ArenaStorable<HeldRef<T>> {};

// A class whose N fields (all public) are each storable; a class with a
// different number of fields does not compile here. Only the return type
// of `storable_fields` is used.
template <class... F>
std::bool_constant<(ArenaStorable<std::remove_cv_t<F>>::value && ...)> fields_storable(F&...);
template <class T, std::size_t N>
auto storable_fields(T& t) {
    static_assert(N >= 1 && N <= 7, "add a case below");
    if constexpr (N == 1) {
        auto& [a] = t;
        return fields_storable(a);
    } else if constexpr (N == 2) {
        auto& [a, b] = t;
        return fields_storable(a, b);
    } else if constexpr (N == 3) {
        auto& [a, b, c] = t;
        return fields_storable(a, b, c);
    } else if constexpr (N == 4) {
        auto& [a, b, c, d] = t;
        return fields_storable(a, b, c, d);
    } else if constexpr (N == 5) {
        auto& [a, b, c, d, e] = t;
        return fields_storable(a, b, c, d, e);
    } else if constexpr (N == 6) {
        auto& [a, b, c, d, e, f] = t;
        return fields_storable(a, b, c, d, e, f);
    } else {
        auto& [a, b, c, d, e, f, g] = t;
        return fields_storable(a, b, c, d, e, f, g);
    }
}
template <class T, std::size_t N>
struct FieldsStorable : decltype(storable_fields<T, N>(std::declval<T&>())) {};

template <>
struct ArenaStorable<LTChar> : FieldsStorable<LTChar, 7> {};
template <>
struct ArenaStorable<LTAnno> : FieldsStorable<LTAnno, 1> {};

// The storage of a page's analysed text: the element arrays of its lines,
// the line arrays of its boxes, its group trees (nodes and element arrays)
// and the glyph texts too long to hold inline are bump-allocated in a few
// large blocks, and the glyphs' styles are kept here once so that the glyphs
// refer to them uncounted. Nothing stored here needs destroying, so a page's
// text is released in one step: the arena's blocks and its styles. Lines,
// boxes and groups share it by reference count. What it holds grows with the
// glyphs a page records, which the page item budget bounds.
class TextArena {
public:
    // `spare`: where its large blocks come from and go back to (a text-only
    // page's, which ends before its call: the call's spare set).
    explicit TextArena(std::shared_ptr<arena::SpareBlocks> spare = nullptr) : blocks_(kFirstBlock, std::move(spare)) {}
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;
    // A new arena, counted by the reference.
    static CountedRef<TextArena> make(std::shared_ptr<arena::SpareBlocks> spare = nullptr) {
        return CountedRef<TextArena>::adopt(new TextArena(std::move(spare)));
    }

    // Lists of different copies of one page may grow on different threads,
    // so taking space and keeping styles are locked (never contended while
    // a page is analysed).
    void* allocate(std::size_t bytes, std::size_t align) {
        std::lock_guard lock(mutex_);
        return blocks_.allocate(bytes, align);
    }
    // Room for `n` values of T, which must be storable (see ArenaStorable).
    template <class T>
    T* allocate_array(std::size_t n) {
        static_assert(ArenaStorable<T>::value, "the arena runs no destructor: T must own no heap memory there");
        return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
    }
    // Lets the next `bytes` of allocations come from one block.
    void reserve(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        blocks_.reserve(bytes);
    }
    // A borrowed reference to `style`, which the arena keeps alive.
    SharedGlyphStyle keep(const SharedGlyphStyle& style);
    // A text whose bytes, when too long to hold inline, are copied here,
    // once: glyphs showing the same long text share its bytes.
    InlineText text(std::string_view s);
    // Points an element's style and text into the arena.
    void adopt(TextLineElement& e);
    // Bytes the arena holds: its blocks, used or not, and its tables.
    std::size_t held_bytes();

private:
    static constexpr std::size_t kFirstBlock = 1024;

    std::mutex mutex_;
    arena::BumpAllocator blocks_;
    std::vector<SharedGlyphStyle> styles_;
    std::unordered_set<std::string_view> texts_;  // the long texts copied here

public:
    std::atomic<std::uint32_t> refs{1};  // for CountedRef
};

using TextArenaRef = CountedRef<TextArena>;

// The elements of a text line, read-only once added. A line the analysis
// builds keeps them in its page's text arena: copying it shares them,
// destroying it destroys none of them. A line built by hand keeps them on
// the heap, as owned values.
class ElementList {
public:
    using value_type = TextLineElement;
    using const_iterator = const TextLineElement*;
    using iterator = const_iterator;

    ElementList() = default;
    explicit ElementList(HeldRef<TextArena> arena) noexcept : arena_(std::move(arena)) {}
    ElementList(const ElementList& o);
    ElementList(ElementList&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)),
          arena_(std::move(o.arena_)) {}
    ElementList& operator=(const ElementList& o) {
        if (this != &o) ElementList(o).swap(*this);
        return *this;
    }
    ElementList& operator=(ElementList&& o) noexcept {
        ElementList(std::move(o)).swap(*this);
        return *this;
    }
    ~ElementList() { clear(); }
    void swap(ElementList& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        arena_.swap(o.arena_);
    }

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const TextLineElement* data() const { return data_; }
    const_iterator begin() const { return data_; }
    const_iterator end() const { return data_ + size_; }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const TextLineElement& operator[](std::size_t i) const { return data_[i]; }
    const TextLineElement& front() const { return data_[0]; }
    const TextLineElement& back() const { return data_[size_ - 1]; }
    operator std::span<const TextLineElement>() const { return {data_, size_}; }  // NOLINT
    bool in_arena() const { return static_cast<bool>(arena_); }
    // The arena holding the elements, or null.
    TextArena* arena() const { return arena_.get(); }

    void push_back(TextLineElement e) { emplace_back(std::move(e)); }
    template <class... A>
    const TextLineElement& emplace_back(A&&... args) {
        TextLineElement* e;
        if (size_ < cap_) {
            e = std::construct_at(data_ + size_, std::forward<A>(args)...);
        } else {
            // Made before growing: the arguments may refer into this list.
            TextLineElement made(std::forward<A>(args)...);
            grow(std::max<std::size_t>(4, std::size_t{cap_} * 2));
            e = std::construct_at(data_ + size_, std::move(made));
        }
        try {
            settle(*e);
        } catch (...) {
            std::destroy_at(e);
            throw;
        }
        ++size_;
        return *e;
    }
    void reserve(std::size_t n) {
        if (n > cap_) grow(n);
    }
    // Empties the list; arena-held elements are left to the arena.
    void clear() noexcept;
    // Makes the elements live in `arena` and refer to it uncounted, for a
    // line that storage in that arena holds.
    void rehome(BorrowedRef<TextArena> arena);

private:
    void grow(std::size_t n);
    // Makes a new element refer into the arena (or own what it refers to,
    // on the heap).
    void settle(TextLineElement& e);

    TextLineElement* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
    HeldRef<TextArena> arena_;  // null: the elements are on the heap
};
// The lines of a text box; a page's text boxes appear both among its items
// and in its group trees, and their lines are held once. Reads never copy.
// A box the analysis builds keeps its lines in its page's text arena: copies
// share them, the first change made through a list whose lines are shared
// gives it lines of its own, and destroying it destroys none of them. A box
// built by hand keeps its lines on the heap, shared the same way.
template <class Line>
class LineList;
// An arena-held list's elements are in the arena and its reference borrowed
// (ElementList::rehome); its heap part is empty.
template <>
struct ArenaStorable<ElementList> : std::true_type {};
template <class Line>
struct ArenaStorable<LineList<Line>> : std::true_type {};

template <class Line>
class LineList {
public:
    using value_type = Line;
    using const_iterator = const Line*;
    using iterator = const_iterator;

    LineList() = default;
    explicit LineList(HeldRef<TextArena> arena) noexcept : arena_(std::move(arena)) {}
    LineList(std::initializer_list<Line> init) : heap_(std::make_shared<std::vector<Line>>(init)) {}
    LineList(const LineList& o)
        : heap_(o.heap_), data_(o.data_), size_(o.size_), cap_(o.size_), shared_(true), arena_(o.arena_) {
        // Threads may copy one page at once: the mark is atomic.
        o.shared_.store(true, std::memory_order_relaxed);
    }
    LineList(LineList&& o) noexcept
        : heap_(std::move(o.heap_)),
          data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          cap_(std::exchange(o.cap_, 0)),
          shared_(o.shared_.exchange(false, std::memory_order_relaxed)),
          arena_(std::move(o.arena_)) {}
    LineList& operator=(const LineList& o) {
        if (this != &o) LineList(o).swap(*this);
        return *this;
    }
    LineList& operator=(LineList&& o) noexcept {
        LineList(std::move(o)).swap(*this);
        return *this;
    }
    // Arena-held lines refer to their arena uncounted: nothing to destroy.
    ~LineList() = default;
    void swap(LineList& o) noexcept {
        heap_.swap(o.heap_);
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
        shared_.store(o.shared_.exchange(shared_.load(std::memory_order_relaxed), std::memory_order_relaxed),
                      std::memory_order_relaxed);
        arena_.swap(o.arena_);
    }

    std::size_t size() const { return arena_ ? size_ : heap_ ? heap_->size() : 0; }
    bool empty() const { return size() == 0; }
    const Line* data() const { return arena_ ? data_ : heap_ ? heap_->data() : nullptr; }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    const Line& operator[](std::size_t i) const { return data()[i]; }
    const Line& front() const { return data()[0]; }
    const Line& back() const { return data()[size() - 1]; }
    bool in_arena() const { return static_cast<bool>(arena_); }
    // The arena holding the lines, or null.
    TextArena* arena() const { return arena_.get(); }

    void push_back(Line line) {
        if (!arena_) {
            own_heap().push_back(std::move(line));
            return;
        }
        own(size_ + 1, std::size_t{cap_} * 2);
        line.elements.rehome(arena_.borrow());
        std::construct_at(data_ + size_, std::move(line));
        ++size_;
    }
    void reserve(std::size_t n) {
        if (arena_) own(n, n);
        else own_heap().reserve(n);
    }
    // Sorts the lines, keeping the order of equal ones.
    template <class Less>
    void stable_sort(Less less) {
        if (arena_) {
            own(size_, size_);
            std::stable_sort(data_, data_ + size_, less);
        } else if (heap_) {
            std::vector<Line>& v = own_heap();
            std::stable_sort(v.begin(), v.end(), less);
        }
    }
    void clear() noexcept {
        heap_.reset();
        data_ = nullptr;
        size_ = cap_ = 0;
        shared_.store(false, std::memory_order_relaxed);
    }
    // Makes the lines live in `arena` and the list refer to it uncounted,
    // for a box that storage in that arena holds (and never destroys).
    void rehome(BorrowedRef<TextArena> arena) {
        if (arena_.get() == arena.get()) {
            arena_ = arena;
            return;
        }
        LineList moved(arena);
        moved.reserve(size());
        for (const Line& line : *this) moved.push_back(line);
        *this = std::move(moved);
    }

private:
    std::vector<Line>& own_heap() {
        if (!heap_) heap_ = std::make_shared<std::vector<Line>>();
        else if (heap_.use_count() > 1) heap_ = std::make_shared<std::vector<Line>>(*heap_);
        return *heap_;
    }
    // Lines of this list's own with room for `n`, in the arena; a new block
    // has room for `want` when that is more, and always for the lines held.
    void own(std::size_t n, std::size_t want) {
        const bool shared = shared_.load(std::memory_order_relaxed);
        if (!shared && n <= cap_) return;
        if (n > UINT32_MAX || want > UINT32_MAX) throw std::length_error("too many lines");
        const std::size_t cap = std::max({n, want, std::size_t{size_}});
        Line* fresh = arena_->template allocate_array<Line>(cap);
        for (std::uint32_t i = 0; i < size_; ++i) {
            if (shared) {
                // Copied, never moved from: a copy of this list reads them.
                Line* copy = std::construct_at(fresh + i, data_[i]);
                copy->elements.rehome(arena_.borrow());
            } else {
                std::construct_at(fresh + i, std::move(data_[i]));
            }
        }
        data_ = fresh;
        cap_ = static_cast<std::uint32_t>(cap);
        shared_.store(false, std::memory_order_relaxed);
    }

    std::shared_ptr<std::vector<Line>> heap_;  // lines on the heap, when not in an arena
    Line* data_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t cap_ = 0;
    // Whether a copy may read these arena lines (set on both sides of a copy).
    mutable std::atomic<bool> shared_{false};
    HeldRef<TextArena> arena_;
};

// The elements of a group. A group the analysis builds keeps them in its
// page's text arena, read-only: copying the group shares them, destroying
// it destroys none of them, and the first change (make_mutable, push_back)
// gives the list a heap copy of its own, whose nested groups are heap copies
// sharing their own elements in turn. A group built by hand keeps its
// elements on the heap as owned values. Reads never copy.
// `Element` is a group's element (a text box or a nested group), `Node` the
// group itself; how a nested group moves into the arena is the group's
// (see LTTextGroup::rehome).
template <class Element, class Node>
class GroupList;
template <class Element, class Node>
struct ArenaStorable<GroupList<Element, Node>> : std::true_type {};

template <class Element, class Node>
class GroupList {
public:
    using value_type = Element;
    using const_iterator = const Element*;
    using iterator = const_iterator;

    GroupList() = default;
    GroupList(std::vector<Element> elements) : heap_(std::move(elements)) {}  // NOLINT
    GroupList(const GroupList& o) = default;
    GroupList(GroupList&& o) noexcept
        : heap_(std::move(o.heap_)),
          data_(std::exchange(o.data_, nullptr)),
          size_(std::exchange(o.size_, 0)),
          arena_(std::move(o.arena_)) {}
    GroupList& operator=(const GroupList& o) {
        if (this != &o) GroupList(o).swap(*this);
        return *this;
    }
    GroupList& operator=(GroupList&& o) noexcept {
        GroupList(std::move(o)).swap(*this);
        return *this;
    }
    GroupList& operator=(std::vector<Element> elements) {
        GroupList(std::move(elements)).swap(*this);
        return *this;
    }
    // Arena-held elements refer to their arena uncounted: nothing to destroy.
    ~GroupList() = default;
    void swap(GroupList& o) noexcept {
        heap_.swap(o.heap_);
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
        arena_.swap(o.arena_);
    }

    std::size_t size() const { return arena_ ? size_ : heap_.size(); }
    bool empty() const { return size() == 0; }
    const Element* data() const { return arena_ ? data_ : heap_.data(); }
    const_iterator begin() const { return data(); }
    const_iterator end() const { return data() + size(); }
    const_iterator cbegin() const { return begin(); }
    const_iterator cend() const { return end(); }
    std::reverse_iterator<const_iterator> rbegin() const { return std::reverse_iterator(end()); }
    std::reverse_iterator<const_iterator> rend() const { return std::reverse_iterator(begin()); }
    const Element& operator[](std::size_t i) const { return data()[i]; }
    const Element& front() const { return data()[0]; }
    const Element& back() const { return data()[size() - 1]; }
    bool in_arena() const { return static_cast<bool>(arena_); }

    // The elements to change in place: an arena-held list first takes a
    // heap copy of its own (see above); reads never do.
    std::vector<Element>& make_mutable() { return own(); }
    void push_back(Element e) { own().push_back(std::move(e)); }
    template <class... A>
    Element& emplace_back(A&&... args) {
        return own().emplace_back(std::forward<A>(args)...);
    }
    void reserve(std::size_t n) { own().reserve(n); }
    void clear() noexcept { GroupList().swap(*this); }

    // Makes the elements live in `arena`, referring to it as `arena` does:
    // counted, or uncounted for a group that storage in that arena holds.
    // The groups nested here are moved into the arena too and returned, for
    // the caller to do the same with their elements.
    void rehome(HeldRef<TextArena> arena, std::vector<Node*>& nested);

private:
    // The elements as a heap vector of this list's own (types.cpp).
    std::vector<Element>& own();

    std::vector<Element> heap_;  // when not in an arena
    const Element* data_ = nullptr;
    std::uint32_t size_ = 0;
    HeldRef<TextArena> arena_;
};
}  // namespace tessera::layout
