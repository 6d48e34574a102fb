// CID-to-Unicode maps: the table-driven UnicodeMap (explicit entries plus
// unexpanded bfranges), the identity map, the built-in Japanese map, the map a
// font holds (DynUnicodeMap), and the UTF-16BE/UTF-8 helpers they share.
#pragma once

#include "tessera/font/range_index.hpp"
#include "tessera/utils/text.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace tessera::font {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The bytes a string holds on the heap: none while it fits in place.
inline std::size_t string_heap_bytes(const std::string& s) {
    return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// One bfrange of a ToUnicode map, unexpanded: `cid_start` maps to
// `unicode_bytes` (UTF-16BE) and each following CID up to `cid_end` to the
// same bytes with their last (up to four) bytes counted up. A one-byte
// destination XX counts as the unit 00XX.
struct BfRange {
    std::uint32_t cid_start = 0;
    std::uint32_t cid_end = 0;
    Bytes unicode_bytes;
    friend bool operator==(const BfRange&, const BfRange&) = default;
};

// The UTF-16BE destination of the code `offset` past a bfrange's start:
// its last (up to four) bytes counted up, a carry out of them lost; a
// one-byte destination XX counts as the unit 00XX.
Bytes advance_bf_destination(ByteView destination, std::uint32_t offset);

class UnicodeMap {
public:
    using Attrs = std::map<std::string, std::string>;

    // Empty: no attributes, entries or ranges; horizontal.
    UnicodeMap() = default;

    // Enters UTF-8 text for a CID, replacing an earlier one, except that a
    // lone U+00A0 does not replace a lone space (producers map both to one
    // glyph; the space is the better text).
    void add_cid2unichr(std::uint32_t cid, std::string text);
    // Enters the UTF-16BE bytes' text for a CID, always replacing.
    void add_cid2unichr_bytes(std::uint32_t cid, ByteView utf16be);
    // Appends a range; one whose start lies above its end never matches.
    void add_bf_range(std::uint32_t cid_start, std::uint32_t cid_end, Bytes unicode_bytes);
    void set_vertical(bool vertical) { vertical_ = vertical; }

    // No entries and no ranges.
    bool is_empty() const { return cid2unichr_.empty() && ranges_.empty(); }
    // The explicit entry, else the text computed from the first range (in
    // insertion order) holding the CID, else none.
    std::optional<std::string> get_unichr(std::uint32_t cid) const;

    bool is_vertical() const { return vertical_; }
    Attrs& attrs() { return attrs_; }
    const Attrs& attrs() const { return attrs_; }
    const std::unordered_map<std::uint32_t, std::string>& cid2unichr() const { return cid2unichr_; }
    const std::vector<BfRange>& ranges() const { return ranges_; }
    // The heap bytes its texts and range destinations hold, beyond the
    // entries themselves. Kept as entries are added, so that a map many
    // fonts share is measured once, not walked again for each of them.
    std::size_t text_heap_bytes() const { return text_heap_bytes_; }

    friend bool operator==(const UnicodeMap& a, const UnicodeMap& b) {
        return a.attrs_ == b.attrs_ && a.vertical_ == b.vertical_ && a.cid2unichr_ == b.cid2unichr_ &&
               a.ranges_ == b.ranges_;
    }

private:
    // Enters `text` for a CID, keeping the heap measure; with
    // `keep_space`, a lone U+00A0 leaves a lone space in place.
    void put_text(std::uint32_t cid, std::string text, bool keep_space);

    Attrs attrs_;
    bool vertical_ = false;
    std::unordered_map<std::uint32_t, std::string> cid2unichr_;
    std::vector<BfRange> ranges_;
    std::size_t text_heap_bytes_ = 0;
    // The first range holding a CID, found in log time however many ranges
    // a stream declares.
    FirstRangeIndex index_;
};

// A parsed map shared read-only by the fonts built from one stream.
using SharedUnicodeMap = std::shared_ptr<const UnicodeMap>;

// Every CID is its own Unicode scalar value.
struct IdentityUnicodeMap {
    bool vertical = false;
    // The character of scalar value `cid`; none for surrogates and values
    // above U+10FFFF.
    std::optional<std::string> get_unichr(std::uint32_t cid) const;
};

// The text of the CIDs of a character collection (Adobe-Japan1, ...): a
// shared table of one code point per CID, 0 where a CID has none.
struct CollectionUnicodeMap {
    const std::vector<char32_t>* table = nullptr;
    std::optional<std::string> get_unichr(std::uint32_t cid) const;
};

// The CID-to-text map a font holds. A table is shared: fonts built from one
// ToUnicode stream or one TrueType program hold the same parsed map.
class DynUnicodeMap {
public:
    using Variant = std::variant<SharedUnicodeMap, IdentityUnicodeMap, CollectionUnicodeMap>;

    DynUnicodeMap() = default;  // no entries
    DynUnicodeMap(UnicodeMap map) : map_(std::make_shared<const UnicodeMap>(std::move(map))) {}
    DynUnicodeMap(SharedUnicodeMap map) : map_(std::move(map)) {}
    DynUnicodeMap(IdentityUnicodeMap map) : map_(map) {}
    DynUnicodeMap(CollectionUnicodeMap map) : map_(map) {}

    std::optional<std::string> get_unichr(std::uint32_t cid) const {
        if (const auto* m = std::get_if<SharedUnicodeMap>(&map_)) {
            return *m ? (*m)->get_unichr(cid) : std::nullopt;
        }
        if (const auto* m = std::get_if<IdentityUnicodeMap>(&map_)) return m->get_unichr(cid);
        return std::get_if<CollectionUnicodeMap>(&map_)->get_unichr(cid);
    }
    const Variant& value() const { return map_; }

private:
    Variant map_;
};

// The small built-in Japanese map: hiragana, katakana and seven kanji keyed
// by their JIS X 0208 codes (176 entries). Built once per process and shared
// by every font that falls back on it; never freed, so it outlives every
// thread.
const SharedUnicodeMap& jis_unicode_map();

// UTF-16BE to UTF-8. A high surrogate followed by a low one is one
// supplementary character; any other surrogate is dropped, as is an odd last
// byte.
std::string decode_utf16be_string(ByteView bytes);

// The one-character UTF-8 text of a Unicode scalar value; none for
// surrogates and values above U+10FFFF.
std::optional<std::string> scalar_to_utf8(std::uint32_t code_point);

// The bytes as UTF-8 text, each maximal invalid subsequence replaced by U+FFFD.
using utils::is_valid_utf8;
using utils::utf8_lossy;

}  // namespace tessera::font
