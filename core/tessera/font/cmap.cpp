#include "tessera/font/cmap.hpp"
#include "tessera/font/cmap_scanner.hpp"

#include "tessera/font/predefined.hpp"
#include "tessera/limits.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tessera/font/unicode_map.hpp"

namespace tessera::font {

namespace {

std::string_view as_chars(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// `code` (of the same length as the range's start) lies in the range: not
// below start, and not above end in byte order, where a proper prefix is the
// smaller string.
bool range_holds(const CidRange& range, ByteView code) {
    if (range.start.size() != code.size()) return false;
    if (!code.empty() && std::memcmp(code.data(), range.start.data(), code.size()) < 0) return false;
    return !std::lexicographical_compare(range.end.begin(), range.end.end(), code.begin(), code.end());
}

}  // namespace

// ------------------------------------------------------------------ CMap

void CMap::add_code2cid(ByteView code, std::uint32_t cid) {
    switch (code.size()) {
        case 1: code1_to_cid_[code[0]] = cid; break;
        case 2: code2_to_cid_[static_cast<std::uint16_t>(code[0] << 8 | code[1])] = cid; break;
        default: {
            const auto [it, added] = code_to_cid_.insert_or_assign(std::string(as_chars(code)), cid);
            if (added) code_heap_bytes_ += string_heap_bytes(it->first);
            break;
        }
    }
    if (!code.empty() && code.size() <= 4) lengths_ |= static_cast<std::uint8_t>(1u << (code.size() - 1));
}

void CMap::add_cid_range(ByteView start, ByteView end, std::uint32_t cid_start) {
    ranges_.push_back(CidRange{Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end()), cid_start});
    code_heap_bytes_ += ranges_.back().start.capacity() + ranges_.back().end.capacity();
    index_range(ranges_.back(), static_cast<std::uint32_t>(ranges_.size() - 1));
}

void CMap::index_range(const CidRange& range, std::uint32_t index) {
    // The codes a range holds are those of its start's length, not below its
    // start and not above its end in byte order (a proper prefix being the
    // smaller): as numbers of that length, an interval.
    const std::size_t len = range.start.size();
    if (len == 0 || len > 4) return;
    const std::uint32_t lo = bytes_to_u32(range.start);
    std::uint64_t hi = 0;
    if (range.end.size() >= len) {
        hi = bytes_to_u32(ByteView(range.end).first(len));  // a code equal to the end's first bytes is its prefix
    } else {
        // A shorter end lies below every code it is a prefix of.
        const std::uint64_t end = bytes_to_u32(range.end);
        if (end == 0) return;
        hi = (end << (8 * (len - range.end.size()))) - 1;
    }
    if (lo > hi) return;
    range_index_[len - 1].add(lo, static_cast<std::uint32_t>(hi), index);
    lengths_ |= static_cast<std::uint8_t>(1u << (len - 1));
}

void CMap::inherit(const CMap& parent) {
    CMap merged;
    if (ranges_.empty()) {
        // Only single codes to lay over the parent: a copy of it, overwritten.
        merged = parent;
    } else {
        // The parent's codes that this map does not answer, then this map's
        // ranges before the parent's, so that they win where both hold a code.
        for (const auto& [code, cid] : parent.code1_to_cid_) {
            if (!lookup_code(ByteView(&code, 1))) merged.add_code2cid(ByteView(&code, 1), cid);
        }
        for (const auto& [code, cid] : parent.code2_to_cid_) {
            const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(code >> 8),
                                           static_cast<std::uint8_t>(code & 0xFF)};
            if (!lookup_code(bytes)) merged.add_code2cid(bytes, cid);
        }
        for (const auto& [code, cid] : parent.code_to_cid_) {
            const ByteView bytes(reinterpret_cast<const std::uint8_t*>(code.data()), code.size());
            if (!lookup_code(bytes)) merged.add_code2cid(bytes, cid);
        }
        for (const CidRange& r : ranges_) merged.add_cid_range(r.start, r.end, r.cid_start);
        for (const CidRange& r : parent.ranges_) merged.add_cid_range(r.start, r.end, r.cid_start);
    }
    for (const auto& [code, cid] : explicit_mappings()) merged.add_code2cid(code, cid);
    merged.attrs_ = std::move(attrs_);
    merged.vertical_ = vertical_;
    *this = std::move(merged);
}

std::optional<std::string> CMap::name() const {
    auto it = attrs_.find("CMapName");
    if (it == attrs_.end()) return std::nullopt;
    return it->second;
}

std::vector<CidRange> CMap::range_entries() const { return ranges_; }

std::vector<std::pair<Bytes, std::uint32_t>> CMap::explicit_mappings() const {
    std::vector<std::pair<Bytes, std::uint32_t>> out;
    out.reserve(code1_to_cid_.size() + code2_to_cid_.size() + code_to_cid_.size());
    for (const auto& [code, cid] : code1_to_cid_) out.emplace_back(Bytes{code}, cid);
    for (const auto& [code, cid] : code2_to_cid_) {
        out.emplace_back(Bytes{static_cast<std::uint8_t>(code >> 8), static_cast<std::uint8_t>(code & 0xFF)}, cid);
    }
    for (const auto& [code, cid] : code_to_cid_) out.emplace_back(Bytes(code.begin(), code.end()), cid);
    return out;
}

std::uint32_t CMap::bytes_to_u32(ByteView bytes) {
    std::uint32_t v = 0;
    for (std::uint8_t b : bytes) v = v << 8 | b;
    return v;
}

std::optional<std::uint32_t> CMap::scan_ranges(ByteView code) const {
    for (const CidRange& range : ranges_) {
        if (range_holds(range, code)) {
            return range.cid_start + (bytes_to_u32(code) - bytes_to_u32(range.start));
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> CMap::lookup_code(ByteView code) const {
    const std::size_t len = code.size();
    // Single codes of these lengths are never looked up; only a range of the
    // same length may hold such a code.
    if (len == 0 || len > 4) return scan_ranges(code);
    if ((lengths_ >> (len - 1) & 1) == 0) return std::nullopt;
    switch (len) {
        case 1:
            if (!code1_to_cid_.empty()) {
                if (auto it = code1_to_cid_.find(code[0]); it != code1_to_cid_.end()) return it->second;
            }
            break;
        case 2:
            if (!code2_to_cid_.empty()) {
                auto key = static_cast<std::uint16_t>(code[0] << 8 | code[1]);
                if (auto it = code2_to_cid_.find(key); it != code2_to_cid_.end()) return it->second;
            }
            break;
        default:
            if (!code_to_cid_.empty()) {
                if (auto it = code_to_cid_.find(as_chars(code)); it != code_to_cid_.end()) return it->second;
            }
            break;
    }
    const FirstRangeIndex& index = range_index_[len - 1];
    if (index.empty()) return std::nullopt;
    const std::uint32_t value = bytes_to_u32(code);
    const std::optional<std::uint32_t> found = index.find(value);
    if (!found) return std::nullopt;
    const CidRange& range = ranges_[*found];
    return range.cid_start + (value - bytes_to_u32(range.start));
}

std::optional<std::uint32_t> CMapDecoder::next() {
    while (pos_ < data_.size()) {
        const std::size_t n = std::min<std::size_t>(4, data_.size() - pos_);
        for (std::size_t len = n; len >= 1; --len) {
            if (auto cid = cmap_->lookup_code(data_.subspan(pos_, len))) {
                code_start_ = pos_;
                pos_ += len;
                return cid;
            }
        }
        ++pos_;  // no code starts here: drop the byte
        ++dropped_;
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ DynCMap

DynCMap::DynCMap() {
    // One empty map for every default-made code map; never freed, so it
    // outlives every thread.
    static const std::shared_ptr<const CMap>& empty = *new std::shared_ptr<const CMap>(std::make_shared<const CMap>());
    map_ = empty;
}

DynCMapDecoder DynCMap::decode(ByteView data) const& {
    switch (map_.index()) {
        case 0: return DynCMapDecoder(CMapDecoder(**std::get_if<0>(&map_), data));
        case 1: return DynCMapDecoder(IdentityDecoder(data));
        default: return DynCMapDecoder(IdentityByteDecoder(data));
    }
}

bool DynCMap::is_vertical() const {
    return std::visit(
        [](const auto& m) {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, std::shared_ptr<const CMap>>) {
                return m->is_vertical();
            } else {
                return m.is_vertical();
            }
        },
        map_);
}

// ------------------------------------------------------------------ names

bool CMapDB::is_identity_cmap(std::string_view name) {
    return name == "Identity-H" || name == "Identity-V" || name == "DLIdent-H" || name == "DLIdent-V";
}

bool CMapDB::is_identity_cmap_byte(std::string_view name) {
    return name == "OneByteIdentityH" || name == "OneByteIdentityV";
}

bool CMapDB::is_vertical(std::string_view name) { return !name.empty() && name.back() == 'V'; }

bool CMapDB::is_cjk_2byte_cmap(std::string_view name) {
    // clang-format off
    static constexpr std::array<std::string_view, 26> kNames = {
        "H",              "V",              "90ms-RKSJ-H",    "90ms-RKSJ-V",    "90pv-RKSJ-H",
        "90pv-RKSJ-V",    "EUC-H",          "EUC-V",          "UniJIS-UCS2-H",  "UniJIS-UCS2-V",
        "UniJIS-UTF16-H", "UniJIS-UTF16-V", "GBK-EUC-H",      "GBK-EUC-V",      "UniGB-UCS2-H",
        "UniGB-UCS2-V",   "UniGB-UTF16-H",  "UniGB-UTF16-V",  "B5pc-H",         "B5pc-V",
        "UniCNS-UTF16-H", "UniCNS-UTF16-V", "KSCms-UHC-H",    "KSCms-UHC-V",    "UniKS-UTF16-H",
        "UniKS-UTF16-V",
    };
    // clang-format on
    return std::find(kNames.begin(), kNames.end(), name) != kNames.end();
}

DynCMap get_cmap_from_spec(const model::Dict& font_dict) {
    std::optional<std::string> name;
    if (const model::PDFObject* enc = font_dict.get("Encoding")) {
        if (const model::Name* n = enc->if_name()) {
            name = n->text;
        } else if (const model::PDFStream* stream = enc->if_stream()) {
            if (const model::PDFObject* cmap_name = stream->get("CMapName")) {
                if (const model::Name* n2 = cmap_name->if_name()) {
                    name = n2->text;
                } else if (const model::Bytes* s = cmap_name->if_string(); s && is_valid_utf8(*s)) {
                    name = std::string(s->begin(), s->end());
                }
            }
        }
    }
    if (!name) return DynCMap(CMap());

    const bool vertical = CMapDB::is_vertical(*name);
    if (CMapDB::is_identity_cmap_byte(*name)) return DynCMap(IdentityCMapByte{vertical});
    if (CMapDB::is_identity_cmap(*name)) return DynCMap(IdentityCMap{vertical});
    if (std::shared_ptr<const CMap> predefined = predefined_cmap(*name)) {
        // Built once per process and read-only: every font naming it holds the
        // same map rather than a copy of up to a few MB.
        if (predefined->is_vertical() == vertical) return DynCMap(std::move(predefined));
        CMap cmap = *predefined;
        cmap.set_vertical(vertical);
        return DynCMap(std::move(cmap));
    }
    CMap cmap;
    cmap.set_vertical(vertical);
    if (CMapDB::is_cjk_2byte_cmap(*name)) {
        // Without the CMap files the best guess is that each two-byte code is its own CID.
        static constexpr std::uint8_t kLo[2] = {0x00, 0x00};
        static constexpr std::uint8_t kHi[2] = {0xFF, 0xFF};
        cmap.add_cid_range(kLo, kHi, 0);
    }
    cmap.attrs().emplace("CMapName", std::move(*name));
    return DynCMap(std::move(cmap));
}

// ------------------------------------------------------------------ embedded programs

namespace {

bool usable_code(const Bytes& b) { return !b.empty() && b.size() <= 4; }

}  // namespace

namespace {

// One entry of a program: codes lo..hi of `len` bytes from `cid` on, to be
// entered code by code (`expand`) or kept as a range.
struct CMapEntry {
    std::uint8_t len;
    bool expand;
    std::uint32_t lo, hi, cid;
};

void put_code(std::array<std::uint8_t, 4>& out, std::uint64_t v, std::size_t len) {
    for (std::size_t b = 0; b < len; ++b) out[b] = static_cast<std::uint8_t>(v >> (8 * (len - 1 - b)));
}

// The program's entries as a map where the later entry wins wherever two
// hold a code: taken from the last back, each code is entered only when no
// later entry answers it yet, and ranges go in latest first (the first range
// added answers a lookup).
CMap resolve_entries(const std::vector<CMapEntry>& entries) {
    CMap cmap;
    std::array<std::uint8_t, 4> lo{}, hi{};
    for (auto e = entries.rbegin(); e != entries.rend(); ++e) {
        if (!e->expand) {
            put_code(lo, e->lo, e->len);
            put_code(hi, e->hi, e->len);
            cmap.add_cid_range(ByteView(lo.data(), e->len), ByteView(hi.data(), e->len), e->cid);
            continue;
        }
        for (std::uint64_t v = e->hi + std::uint64_t{1}; v-- > e->lo;) {
            put_code(lo, v, e->len);
            const ByteView code(lo.data(), e->len);
            if (!cmap.lookup_code(code)) cmap.add_code2cid(code, e->cid + static_cast<std::uint32_t>(v - e->lo));
        }
    }
    return cmap;
}

}  // namespace

std::optional<CMap> parse_embedded_cmap(ByteView data, std::optional<std::string_view> use_cmap) {
    using Kind = CMapToken::Kind;
    // Parents in the order they are laid under the program (the stream's
    // UseCMap above the program's own usecmap), and the writing mode as the
    // last of them or of a /WMode definition set it.
    std::vector<std::shared_ptr<const CMap>> parents;
    bool vertical = false;
    auto take_parent = [&](std::string_view name) {
        if (std::shared_ptr<const CMap> base = predefined_cmap(name)) {
            vertical = base->is_vertical();
            parents.push_back(std::move(base));
        }
    };
    if (use_cmap) take_parent(*use_cmap);

    std::size_t budget = limits::kMaxEmbeddedCMapCodes;
    std::size_t kept_ranges = 0;
    std::vector<CMapEntry> entries;
    CMapScanner scanner(data);
    enum class Block : std::uint8_t { None, CidChar, CidRange, Skip } block = Block::None;
    std::vector<CMapToken> args;  // the entry being read inside a block
    std::optional<std::string_view> last_name;
    // "/Key value def": the key (empty for none) and the value plus one (0
    // for none); plain values, as optionals here set off GCC's
    // maybe-uninitialized warning.
    std::string_view pending_key;
    std::uint64_t pending_int = 0;
    bool program_parent_taken = false;
    for (CMapToken t = scanner.next(); t.kind != Kind::End; t = scanner.next()) {
        // The program ends here; what a producer leaves after it is no part of it.
        if (t.kind == Kind::Word && t.text == "endcmap") break;
        if (block != Block::None) {
            if (t.kind == Kind::Word && t.text.substr(0, 3) == "end") {
                block = Block::None;
                args.clear();
                continue;
            }
            if (block == Block::Skip) continue;
            args.push_back(std::move(t));
            const std::size_t arity = block == Block::CidChar ? 2 : 3;
            if (args.size() < arity) continue;
            const CMapToken& cid_token = args.back();
            auto hex = [](const CMapToken& h) { return h.kind == Kind::Hex && !h.bad; };
            const bool ok = hex(args[0]) && usable_code(args[0].bytes) && cid_token.kind == Kind::Int &&
                            cid_token.value <= 0xFFFFFFFFu &&
                            (arity == 2 || (hex(args[1]) && args[1].bytes.size() == args[0].bytes.size()));
            if (ok) {
                const auto len = static_cast<std::uint8_t>(args[0].bytes.size());
                const std::uint32_t lo = CMap::bytes_to_u32(args[0].bytes);
                const std::uint32_t hi = arity == 2 ? lo : CMap::bytes_to_u32(args[1].bytes);
                const auto cid = static_cast<std::uint32_t>(cid_token.value);
                if (arity == 2 && budget > 0) {
                    --budget;
                    entries.push_back({len, true, lo, lo, cid});
                } else if (arity == 3 && lo <= hi && std::uint64_t{hi} - lo < budget) {
                    budget -= std::size_t{hi - lo} + 1;
                    entries.push_back({len, true, lo, hi, cid});
                } else if (arity == 3 && lo <= hi && kept_ranges < limits::kMaxEmbeddedCMapRanges) {
                    ++kept_ranges;
                    entries.push_back({len, false, lo, hi, cid});
                }
            }
            args.clear();
            continue;
        }
        if (t.kind == Kind::Word) {
            if (t.text == "begincidchar") block = Block::CidChar;
            else if (t.text == "begincidrange") block = Block::CidRange;
            else if (t.text == "begincodespacerange" || t.text == "beginnotdefrange" || t.text == "beginnotdefchar" ||
                     t.text == "beginbfchar" || t.text == "beginbfrange")
                block = Block::Skip;
            else if (t.text == "usecmap" && last_name && !program_parent_taken) {
                // A program names one parent; repeats would each copy a whole
                // predefined map again.
                program_parent_taken = true;
                take_parent(*last_name);
            } else if (t.text == "def" && pending_key == "WMode" && pending_int != 0) vertical = pending_int == 2;
            pending_key = {};
            pending_int = 0;
            last_name.reset();
        } else if (t.kind == Kind::Name) {
            pending_key = last_name.value_or(std::string_view{});
            last_name = t.text;
            pending_int = 0;
        } else if (t.kind == Kind::Int) {
            pending_key = last_name.value_or(std::string_view{});
            pending_int = std::min<std::uint64_t>(t.value, 0xFFFFFFFFu) + 1;
            last_name.reset();
        } else {
            last_name.reset();
        }
    }
    if (entries.empty() && parents.empty()) return std::nullopt;
    CMap cmap = resolve_entries(entries);
    for (const auto& parent : parents) cmap.inherit(*parent);
    cmap.set_vertical(vertical);
    return cmap;
}

}  // namespace tessera::font
