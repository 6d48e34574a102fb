#include "tessera/layout/text_arena.hpp"

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

namespace tessera::layout {

SharedGlyphStyle TextArena::keep(const SharedGlyphStyle& style) {
    if (!style) return {};
    std::lock_guard lock(mutex_);
    // Glyphs in a row mostly share one style: keep each run's once.
    if (styles_.empty() || !(styles_.back() == style)) styles_.push_back(style);
    return style.borrow();
}

InlineText TextArena::text(std::string_view s) {
    if (s.size() <= InlineText::kInline) return InlineText(s);
    std::lock_guard lock(mutex_);
    if (auto it = texts_.find(s); it != texts_.end()) return InlineText::external(*it);
    auto* p = static_cast<char*>(blocks_.allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return InlineText::external(*texts_.emplace(p, s.size()).first);
}

namespace {

constexpr std::size_t kMallocChunk = 16;  // what the allocator adds to each block

// A style's node (its fields and count) and what its fields keep on the heap.
std::size_t style_bytes(const GlyphStyle& s) {
    auto text = [](const std::optional<std::string>& t) {
        return t && t->capacity() > 15 ? t->capacity() + 1 + kMallocChunk : 0;
    };
    auto colour = [](const std::optional<Color>& c) {
        return c && c->capacity() ? c->capacity() * sizeof(double) + kMallocChunk : 0;
    };
    return sizeof(GlyphStyle) + sizeof(std::atomic<std::uint32_t>) + kMallocChunk + text(s.fontname) + text(s.tag) +
           text(s.ncs) + text(s.scs) + colour(s.non_stroking_color) + colour(s.stroking_color);
}

}  // namespace

std::size_t TextArena::held_bytes() {
    std::lock_guard lock(mutex_);
    // A set's node: the view, the hash and the next pointer.
    constexpr std::size_t kTextNode = sizeof(std::string_view) + 2 * sizeof(void*);
    std::size_t n = sizeof(TextArena) + blocks_.capacity() + styles_.capacity() * sizeof(SharedGlyphStyle) +
                    texts_.bucket_count() * sizeof(void*) + texts_.size() * kTextNode;
    // The styles kept here are the page's distinct ones, each kept once.
    for (const SharedGlyphStyle& s : styles_) n += style_bytes(s.get());
    return n;
}

void TextArena::adopt(TextLineElement& e) {
    auto own_text = [&](InlineText& t) {
        if (t.owns_heap()) t = text(t.view());
    };
    if (auto* c = std::get_if<LTChar>(&e)) {
        own_text(c->text);
        if (c->style && !c->style.is_borrowed()) c->style = keep(c->style);
    } else {
        own_text(std::get<LTAnno>(e).text);
    }
}

namespace {

// A copy of an arena-held element pointing where it points: nothing is
// allocated or counted, and the element copied from is left as it is.
TextLineElement arena_copy(const TextLineElement& e) {
    auto text_copy = [](const InlineText& t) {
        return t.is_external() ? InlineText::external(t.view()) : InlineText(t.view());
    };
    if (const auto* c = std::get_if<LTChar>(&e))
        return LTChar::with_style(c->bbox(), text_copy(c->text), c->size, c->upright, c->adv, c->matrix,
                                  c->style.borrow());
    LTAnno a;
    a.text = text_copy(std::get<LTAnno>(e).text);
    return a;
}

// Makes an element own what it refers to, for a list on the heap.
void detach(TextLineElement& e) {
    auto own_text = [](InlineText& t) {
        if (t.is_external()) t = InlineText(t.view());
    };
    if (auto* c = std::get_if<LTChar>(&e)) {
        own_text(c->text);
        if (c->style.is_borrowed()) c->style = SharedGlyphStyle(c->style);
    } else {
        own_text(std::get<LTAnno>(e).text);
    }
}

}  // namespace

ElementList::ElementList(const ElementList& o) : arena_(o.arena_) {
    if (arena_) {
        // Shared: the copy's first addition moves it to a block of its own.
        data_ = o.data_;
        size_ = cap_ = o.size_;
        return;
    }
    reserve(o.size_);
    for (const TextLineElement& e : o) std::construct_at(data_ + size_++, e);
}

void ElementList::rehome(BorrowedRef<TextArena> arena) {
    if (arena_.get() == arena.get()) {
        arena_ = arena;
        return;
    }
    ElementList moved(arena);
    moved.reserve(size_);
    for (const TextLineElement& e : *this) moved.push_back(e);
    *this = std::move(moved);
}

void ElementList::settle(TextLineElement& e) {
    if (arena_) arena_->adopt(e);
    else detach(e);
}

void ElementList::grow(std::size_t n) {
    if (n > UINT32_MAX) throw std::length_error("too many line elements");
    constexpr std::size_t kSize = sizeof(TextLineElement);
    TextLineElement* fresh =
        arena_ ? arena_->allocate_array<TextLineElement>(n) : static_cast<TextLineElement*>(::operator new(n * kSize));
    // Arena-held elements may be shared with copies of this list, so they
    // are copied as they are, never moved from; none needs destroying.
    for (std::uint32_t i = 0; i < size_; ++i) {
        if (arena_) {
            std::construct_at(fresh + i, arena_copy(data_[i]));
        } else {
            std::construct_at(fresh + i, std::move(data_[i]));
            std::destroy_at(data_ + i);
        }
    }
    if (!arena_ && data_) ::operator delete(data_);
    data_ = fresh;
    cap_ = static_cast<std::uint32_t>(n);
}

void ElementList::clear() noexcept {
    if (!arena_) {
        std::destroy(data_, data_ + size_);
        if (data_) ::operator delete(data_);
    }
    data_ = nullptr;
    size_ = cap_ = 0;
}

}  // namespace tessera::layout
