// A glyph's text in sixteen bytes. Nearly every glyph stands for one to a few
// bytes of UTF-8, held inline; a longer text (a long Unicode mapping,
// "(cid:N)" of a large code) lives on the heap, or in storage that outlives
// the text (a page's text arena), which the text then only points to.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessera::layout {

class InlineText {
public:
    static constexpr std::size_t kInline = 15;

    InlineText() noexcept { raw_[kInline] = 0; }
    // Explicit, so that no mixed expression quietly makes a temporary copy.
    explicit InlineText(std::string_view s) { init(s); }
    InlineText(const InlineText& o) { init(o.view()); }
    InlineText(InlineText&& o) noexcept {
        std::memcpy(raw_, o.raw_, sizeof raw_);
        o.raw_[kInline] = 0;
    }
    InlineText& operator=(const InlineText& o) {
        if (this != &o) InlineText(o).swap(*this);
        return *this;
    }
    InlineText& operator=(InlineText&& o) noexcept {
        InlineText(std::move(o)).swap(*this);
        return *this;
    }
    InlineText& operator=(std::string_view s) {
        InlineText(s).swap(*this);
        return *this;
    }
    // A text over bytes that stay put and outlive it and every text moved
    // from it; copies own their bytes.
    static InlineText external(std::string_view s) {
        if (s.size() <= kInline) return InlineText(s);
        if (s.size() > UINT32_MAX) throw std::length_error("glyph text too long");
        InlineText t;
        const char* p = s.data();
        const auto n = static_cast<std::uint32_t>(s.size());
        std::memcpy(t.raw_, &p, sizeof p);
        std::memcpy(t.raw_ + sizeof p, &n, sizeof n);
        t.raw_[kInline] = kExternal;
        return t;
    }
    // Whether the bytes are on the heap, owned by this text.
    bool owns_heap() const { return raw_[kInline] == kHeap; }
    bool is_external() const { return raw_[kInline] == kExternal; }
    ~InlineText() {
        if (owns_heap()) std::free(heap_ptr());
    }
    void swap(InlineText& o) noexcept {
        unsigned char t[sizeof raw_];
        std::memcpy(t, raw_, sizeof raw_);
        std::memcpy(raw_, o.raw_, sizeof raw_);
        std::memcpy(o.raw_, t, sizeof raw_);
    }

    const char* data() const { return by_pointer() ? heap_ptr() : reinterpret_cast<const char*>(raw_); }
    std::size_t size() const {
        if (!by_pointer()) return raw_[kInline];
        std::uint32_t n;
        std::memcpy(&n, raw_ + sizeof(char*), sizeof n);
        return n;
    }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return {data(), size()}; }
    operator std::string_view() const { return view(); }  // NOLINT
    operator std::string() const { return std::string(view()); }  // NOLINT
    std::string str() const { return std::string(view()); }
    const char* begin() const { return data(); }
    const char* end() const { return data() + size(); }

    friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
    friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const InlineText& a, const std::string& b) { return a.view() == b; }
    friend bool operator==(const InlineText& a, const char* b) { return a.view() == b; }
    friend std::ostream& operator<<(std::ostream& os, const InlineText& t) { return os << t.view(); }

private:
    static constexpr unsigned char kHeap = 0xFF;
    static constexpr unsigned char kExternal = 0xFE;

    bool by_pointer() const { return raw_[kInline] >= kExternal; }
    char* heap_ptr() const {
        char* p;
        std::memcpy(&p, raw_, sizeof p);
        return p;
    }
    void init(std::string_view s) {
        if (s.size() <= kInline) {
            if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
            raw_[kInline] = static_cast<unsigned char>(s.size());
            return;
        }
        if (s.size() > UINT32_MAX) throw std::length_error("glyph text too long");
        auto* p = static_cast<char*>(std::malloc(s.size()));
        if (!p) throw std::bad_alloc();
        std::memcpy(p, s.data(), s.size());
        const auto n = static_cast<std::uint32_t>(s.size());
        std::memcpy(raw_, &p, sizeof p);
        std::memcpy(raw_ + sizeof p, &n, sizeof n);
        raw_[kInline] = kHeap;
    }

    unsigned char raw_[kInline + 1];
};

}  // namespace tessera::layout
