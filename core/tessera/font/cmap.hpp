// Code-to-CID maps: the table-driven CMap, the two identity maps, their lazy
// decoders, the map a font holds (DynCMap) and the CMap-name rules. The core
// reads no CMap files; a CMap name only selects one of the built-in shapes,
// and the Python layer fills a CMap from its own data files.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/font/range_index.hpp"
#include "tessera/model/box.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::font {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// One code range of a CMap, kept unexpanded: `start` maps to `cid_start` and
// each following code of the same length to the next CID.
struct CidRange {
    Bytes start;
    Bytes end;
    std::uint32_t cid_start = 0;
    friend bool operator==(const CidRange&, const CidRange&) = default;
};

// ------------------------------------------------------------------ decoders

// End marker of the decoders' iterators.
struct CidEnd {};

// Input iterator over a decoder's `next()`, so that any decoder can be used as
// `for (std::uint32_t cid : map.decode(bytes))`.
template <class Decoder>
class CidIterator {
public:
    using value_type = std::uint32_t;
    using difference_type = std::ptrdiff_t;

    CidIterator() = default;
    explicit CidIterator(Decoder* decoder) : decoder_(decoder) { advance(); }

    std::uint32_t operator*() const { return cid_; }
    CidIterator& operator++() {
        advance();
        return *this;
    }
    void operator++(int) { advance(); }
    friend bool operator==(const CidIterator& it, CidEnd) { return it.done_; }

private:
    void advance() {
        const auto cid = decoder_->next();
        done_ = !cid;
        if (cid) cid_ = *cid;
    }

    Decoder* decoder_ = nullptr;
    std::uint32_t cid_ = 0;
    bool done_ = true;
};

class CMap;

// One byte string through a CMap, one CID at a time. Borrows the map and the
// bytes; its length is not known in advance.
class CMapDecoder {
public:
    CMapDecoder(const CMap& cmap, ByteView data) : cmap_(&cmap), data_(data) {}

    // The next CID: the longest code (4 bytes down to 1) at the position that
    // the map knows; bytes that start no known code are dropped one by one.
    std::optional<std::uint32_t> next();

    const CMap& cmap() const { return *cmap_; }
    ByteView data() const { return data_; }
    std::size_t pos() const { return pos_; }
    // The bytes of the code the last CID came from (empty before the first).
    ByteView code() const { return data_.subspan(code_start_, pos_ - code_start_); }
    // Bytes dropped so far: they made no CID, yet cost a lookup each.
    std::size_t dropped() const { return dropped_; }

    CidIterator<CMapDecoder> begin() { return CidIterator<CMapDecoder>(this); }
    CidEnd end() const { return {}; }

private:
    const CMap* cmap_;
    ByteView data_;
    std::size_t pos_ = 0;
    std::size_t code_start_ = 0;
    std::size_t dropped_ = 0;
};

// Each complete pair of bytes as one big-endian CID; an odd last byte yields
// nothing.
class IdentityDecoder {
public:
    explicit IdentityDecoder(ByteView data) : data_(data) {}
    std::optional<std::uint32_t> next() {
        if (data_.size() - pos_ < 2) return std::nullopt;
        std::uint32_t cid = std::uint32_t{data_[pos_]} << 8 | data_[pos_ + 1];
        pos_ += 2;
        return cid;
    }
    // CIDs still to come.
    std::size_t size() const { return (data_.size() - pos_) / 2; }
    CidIterator<IdentityDecoder> begin() { return CidIterator<IdentityDecoder>(this); }
    CidEnd end() const { return {}; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// Each byte as its own CID.
class IdentityByteDecoder {
public:
    explicit IdentityByteDecoder(ByteView data) : data_(data) {}
    std::optional<std::uint32_t> next() {
        if (pos_ >= data_.size()) return std::nullopt;
        return data_[pos_++];
    }
    std::size_t size() const { return data_.size() - pos_; }
    CidIterator<IdentityByteDecoder> begin() { return CidIterator<IdentityByteDecoder>(this); }
    CidEnd end() const { return {}; }

private:
    ByteView data_;
    std::size_t pos_ = 0;
};

// What every code-to-CID map offers: a lazy decoder over a byte string and
// its writing mode.
template <class M>
concept CMapBase = requires(const M& map, ByteView bytes) {
    { map.decode(bytes).next() } -> std::same_as<std::optional<std::uint32_t>>;
    { map.is_vertical() } -> std::same_as<bool>;
};

// ------------------------------------------------------------------ maps

// Code bytes kept in a std::string, hashed and compared through string_view
// so that a lookup needs no allocation.
struct CodeHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view code) const noexcept { return std::hash<std::string_view>{}(code); }
};

// A table-driven code-to-CID map. One- and two-byte codes, the common case,
// are keyed by plain numbers; other lengths by their bytes. Ranges stay
// unexpanded; after the single codes, the first range added that holds a
// code answers, found through an index by code length and value.
class CMap {
public:
    using Attrs = std::map<std::string, std::string>;
    using Code1Map = std::unordered_map<std::uint8_t, std::uint32_t>;
    using Code2Map = std::unordered_map<std::uint16_t, std::uint32_t>;
    using CodeNMap = std::unordered_map<std::string, std::uint32_t, CodeHash, std::equal_to<>>;

    // Empty: no attributes, codes or ranges; horizontal.
    CMap() = default;

    // Enters one code, filed by its length (one byte, two bytes big-endian,
    // anything else, the empty code included); replaces an earlier CID.
    void add_code2cid(ByteView code, std::uint32_t cid);
    // Appends a range; nothing is checked (lengths may differ, start may lie
    // above end: such a range simply matches less or nothing).
    void add_cid_range(ByteView start, ByteView end, std::uint32_t cid_start);
    // Lays `parent`'s entries under this map's: a code this map holds, or
    // one of its ranges covers, keeps this map's CID; every other code of
    // the parent is taken as the parent maps it.
    void inherit(const CMap& parent);
    void set_vertical(bool vertical) { vertical_ = vertical; }

    // The "CMapName" attribute.
    std::optional<std::string> name() const;
    // Copies of the ranges, in insertion order.
    std::vector<CidRange> range_entries() const;
    // Every single-code entry: the one-byte codes, then the two-byte codes
    // (big-endian), then the others; unordered within each group.
    std::vector<std::pair<Bytes, std::uint32_t>> explicit_mappings() const;

    // The CID of one code of 1 to 4 bytes: its single-code entry, else the
    // first range holding it.
    std::optional<std::uint32_t> lookup_code(ByteView code) const;
    // The bytes as one big-endian number; longer strings keep their low 32 bits.
    static std::uint32_t bytes_to_u32(ByteView bytes);

    // The decoder borrows the map: not offered on a temporary, which would
    // be gone before the first CID.
    CMapDecoder decode(ByteView data) const& { return CMapDecoder(*this, data); }
    CMapDecoder decode(ByteView data) const&& = delete;
    bool is_vertical() const { return vertical_; }

    Attrs& attrs() { return attrs_; }
    const Attrs& attrs() const { return attrs_; }
    const Code1Map& code1_to_cid() const { return code1_to_cid_; }
    const Code2Map& code2_to_cid() const { return code2_to_cid_; }
    const CodeNMap& code_to_cid() const { return code_to_cid_; }
    const std::vector<CidRange>& ranges() const { return ranges_; }
    // The heap bytes its longer codes and range bounds hold, beyond the
    // entries themselves. Kept as entries are added, so that a map many
    // fonts share is measured once, not walked again for each of them.
    std::size_t code_heap_bytes() const { return code_heap_bytes_; }

    // The measure is left out: equal entries may sit in buffers of other sizes.
    friend bool operator==(const CMap& a, const CMap& b) {
        return a.attrs_ == b.attrs_ && a.vertical_ == b.vertical_ && a.code1_to_cid_ == b.code1_to_cid_ &&
               a.code2_to_cid_ == b.code2_to_cid_ && a.code_to_cid_ == b.code_to_cid_ && a.ranges_ == b.ranges_ &&
               a.range_index_ == b.range_index_ && a.lengths_ == b.lengths_;
    }

private:
    Attrs attrs_;
    bool vertical_ = false;
    // The index of `range` for codes of 1 to 4 bytes, as the values it holds.
    void index_range(const CidRange& range, std::uint32_t index);
    // The first range holding a code of a length the index does not cover.
    std::optional<std::uint32_t> scan_ranges(ByteView code) const;

    Code1Map code1_to_cid_;
    Code2Map code2_to_cid_;
    CodeNMap code_to_cid_;
    std::vector<CidRange> ranges_;
    // By code length (1 to 4 bytes): the first range holding a value, and
    // whether any code or range of that length exists at all (a decoder
    // skips the lengths that cannot match).
    std::array<FirstRangeIndex, 4> range_index_{};
    std::uint8_t lengths_ = 0;
    std::size_t code_heap_bytes_ = 0;
};

// Every two-byte big-endian code is its own CID.
struct IdentityCMap {
    bool vertical = false;
    IdentityDecoder decode(ByteView data) const { return IdentityDecoder(data); }
    bool is_vertical() const { return vertical; }
    friend bool operator==(const IdentityCMap&, const IdentityCMap&) = default;
};

// Every byte is its own CID.
struct IdentityCMapByte {
    bool vertical = false;
    IdentityByteDecoder decode(ByteView data) const { return IdentityByteDecoder(data); }
    bool is_vertical() const { return vertical; }
    friend bool operator==(const IdentityCMapByte&, const IdentityCMapByte&) = default;
};

static_assert(CMapBase<CMap> && CMapBase<IdentityCMap> && CMapBase<IdentityCMapByte>);

// The decoder of whichever map a DynCMap holds.
class DynCMapDecoder {
public:
    using Variant = std::variant<CMapDecoder, IdentityDecoder, IdentityByteDecoder>;
    explicit DynCMapDecoder(Variant decoder) : decoder_(std::move(decoder)) {}

    std::optional<std::uint32_t> next() {
        switch (decoder_.index()) {
            case 0: return std::get_if<0>(&decoder_)->next();
            case 1: return std::get_if<1>(&decoder_)->next();
            default: return std::get_if<2>(&decoder_)->next();
        }
    }
    CidIterator<DynCMapDecoder> begin() { return CidIterator<DynCMapDecoder>(this); }
    CidEnd end() const { return {}; }

private:
    Variant decoder_;
};

// The code map a CID font holds: a CMap (on the heap, shared read-only by
// copies, so fonts built on one parsed map hold it once), or one of the
// identity maps.
class DynCMap {
public:
    using Variant = std::variant<std::shared_ptr<const CMap>, IdentityCMap, IdentityCMapByte>;

    DynCMap();  // an empty CMap
    DynCMap(CMap cmap) : map_(std::make_shared<const CMap>(std::move(cmap))) {}
    // Shares a map built elsewhere (a predefined one); null reads as an empty CMap.
    explicit DynCMap(std::shared_ptr<const CMap> shared)
        : map_(shared ? std::move(shared) : std::make_shared<const CMap>()) {}
    DynCMap(IdentityCMap cmap) : map_(cmap) {}
    DynCMap(IdentityCMapByte cmap) : map_(cmap) {}

    // Borrows the map, as CMap::decode does.
    DynCMapDecoder decode(ByteView data) const&;
    DynCMapDecoder decode(ByteView data) const&& = delete;
    bool is_vertical() const;

    const Variant& value() const { return map_; }
    const CMap* if_cmap() const {
        auto* shared = std::get_if<std::shared_ptr<const CMap>>(&map_);
        return shared ? shared->get() : nullptr;
    }
    const IdentityCMap* if_identity() const { return std::get_if<IdentityCMap>(&map_); }
    const IdentityCMapByte* if_identity_byte() const { return std::get_if<IdentityCMapByte>(&map_); }

private:
    Variant map_;
};

static_assert(CMapBase<DynCMap>);

// ------------------------------------------------------------------ names

// Predicates on CMap names; exact, case-sensitive comparisons.
struct CMapDB {
    // Identity-H, Identity-V, DLIdent-H, DLIdent-V.
    static bool is_identity_cmap(std::string_view name);
    // OneByteIdentityH, OneByteIdentityV.
    static bool is_identity_cmap_byte(std::string_view name);
    // The last character is "V" (so "V" itself is vertical); "" is not.
    static bool is_vertical(std::string_view name);
    // The 26 predefined CJK CMaps (and the bare H and V) whose codes are
    // taken two bytes at a time, each its own CID.
    static bool is_cjk_2byte_cmap(std::string_view name);
};

// The code map of a CID font from its dictionary's "Encoding" (a name, or a
// stream's "CMapName"; references are not followed and stream data is never
// read): an identity map, a copy of the predefined CMap of that name (see
// predefined_cmap; vertical as the name says), a two-byte identity CMap for
// the CJK names the data lacks, or a CMap with no codes for any other name. Without a usable name: an empty,
// horizontal CMap with no "CMapName". Never fails.
DynCMap get_cmap_from_spec(const model::Dict& font_dict);

// The code map an embedded CMap program (an Encoding stream's data)
// defines: its cidchar and cidrange entries laid over the predefined CMap
// that `usecmap` (or `use_cmap`, the stream's UseCMap name) names, and its
// writing mode (/WMode 1 is vertical), up to its endcmap. Codespace, notdef
// and bf blocks are passed over. Ranges are entered code by code up to
// limits::kMaxEmbeddedCMapCodes codes, kept as ranges beyond (at most
// limits::kMaxEmbeddedCMapRanges of them). Nullopt when the program maps no
// code at all. Never fails.
std::optional<CMap> parse_embedded_cmap(ByteView data, std::optional<std::string_view> use_cmap = std::nullopt);

}  // namespace tessera::font
