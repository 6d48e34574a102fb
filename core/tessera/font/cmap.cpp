#include "tessera/font/cmap.hpp"

#include "tessera/font/predefined.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "tessera/font/unicode_map.hpp"

namespace tessera::font {

namespace {

std::string_view as_chars(ByteView bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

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
        default: code_to_cid_.insert_or_assign(std::string(as_chars(code)), cid); break;
    }
}

void CMap::add_cid_range(ByteView start, ByteView end, std::uint32_t cid_start) {
    ranges_.push_back(CidRange{Bytes(start.begin(), start.end()), Bytes(end.begin(), end.end()), cid_start});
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

std::optional<std::uint32_t> CMap::lookup_code(ByteView code) const {
    switch (code.size()) {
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
        case 3:
        case 4:
            if (!code_to_cid_.empty()) {
                if (auto it = code_to_cid_.find(as_chars(code)); it != code_to_cid_.end()) return it->second;
            }
            break;
        default: break;  // the empty code and codes above 4 bytes never match
    }
    for (const CidRange& range : ranges_) {
        if (range_holds(range, code)) {
            return range.cid_start + (bytes_to_u32(code) - bytes_to_u32(range.start));
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> CMapDecoder::next() {
    while (pos_ < data_.size()) {
        const std::size_t n = std::min<std::size_t>(4, data_.size() - pos_);
        for (std::size_t len = n; len >= 1; --len) {
            if (auto cid = cmap_->lookup_code(data_.subspan(pos_, len))) {
                pos_ += len;
                return cid;
            }
        }
        ++pos_;  // no code starts here: drop the byte
    }
    return std::nullopt;
}

// ------------------------------------------------------------------ DynCMap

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
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, model::Box<CMap>>) {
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
    static constexpr std::array<std::string_view, 26> kNames = {
        "H",              "V",              "90ms-RKSJ-H",    "90ms-RKSJ-V",    "90pv-RKSJ-H",
        "90pv-RKSJ-V",    "EUC-H",          "EUC-V",          "UniJIS-UCS2-H",  "UniJIS-UCS2-V",
        "UniJIS-UTF16-H", "UniJIS-UTF16-V", "GBK-EUC-H",      "GBK-EUC-V",      "UniGB-UCS2-H",
        "UniGB-UCS2-V",   "UniGB-UTF16-H",  "UniGB-UTF16-V",  "B5pc-H",         "B5pc-V",
        "UniCNS-UTF16-H", "UniCNS-UTF16-V", "KSCms-UHC-H",    "KSCms-UHC-V",    "UniKS-UTF16-H",
        "UniKS-UTF16-V",
    };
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

}  // namespace tessera::font
