#include "tessera/font/cmap.hpp"

#include "tessera/font/predefined.hpp"
#include "tessera/limits.hpp"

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
                code_start_ = pos_;
                pos_ += len;
                return cid;
            }
        }
        ++pos_;  // no code starts here: drop the byte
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

// The few PostScript tokens a CMap program's data is written with.
struct CMapToken {
    enum class Kind : std::uint8_t { End, Hex, Name, Int, Word, Other };
    Kind kind = Kind::End;
    std::string_view text{};  // a name without its slash, a word
    Bytes bytes{};            // a hexadecimal string
    std::uint64_t value = 0;
};

class CMapScanner {
public:
    explicit CMapScanner(ByteView data) : d_(data) {}

    CMapToken next() {
        using Kind = CMapToken::Kind;
        for (;;) {
            while (pos_ < d_.size() && is_space(d_[pos_])) ++pos_;
            if (pos_ >= d_.size()) return {};
            const std::uint8_t c = d_[pos_];
            if (c == '%') {
                while (pos_ < d_.size() && d_[pos_] != '\r' && d_[pos_] != '\n') ++pos_;
                continue;
            }
            if (c == '<' && pos_ + 1 < d_.size() && d_[pos_ + 1] == '<') {
                pos_ += 2;
                return {Kind::Other};
            }
            if (c == '>' && pos_ + 1 < d_.size() && d_[pos_ + 1] == '>') {
                pos_ += 2;
                return {Kind::Other};
            }
            if (c == '<') return hex();
            if (c == '(') {
                skip_string();
                return {Kind::Other};
            }
            if (c == '/') {
                ++pos_;
                return {Kind::Name, regular()};
            }
            if (is_delimiter(c)) {
                ++pos_;
                return {Kind::Other};
            }
            const std::string_view word = regular();
            if (std::optional<std::uint64_t> n = decimal(word)) return {Kind::Int, word, {}, *n};
            return {Kind::Word, word};
        }
    }

private:
    static bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == 0; }
    static bool is_delimiter(std::uint8_t c) {
        return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' || c == '}' ||
               c == '/' || c == '%';
    }
    static int hex_digit(std::uint8_t c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    static std::optional<std::uint64_t> decimal(std::string_view w) {
        if (w.empty() || w.size() > 10) return std::nullopt;
        std::uint64_t v = 0;
        for (char ch : w) {
            if (ch < '0' || ch > '9') return std::nullopt;
            v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        }
        return v;
    }

    std::string_view regular() {
        const std::size_t start = pos_;
        while (pos_ < d_.size() && !is_space(d_[pos_]) && !is_delimiter(d_[pos_])) ++pos_;
        return {reinterpret_cast<const char*>(d_.data()) + start, pos_ - start};
    }

    // <hex>: white space inside is allowed; an odd last digit counts as
    // followed by 0; any other character makes the token unusable.
    CMapToken hex() {
        ++pos_;
        CMapToken t{CMapToken::Kind::Hex};
        int pending = -1;
        bool bad = false;
        while (pos_ < d_.size() && d_[pos_] != '>') {
            const std::uint8_t c = d_[pos_++];
            if (is_space(c)) continue;
            const int v = hex_digit(c);
            if (v < 0) {
                bad = true;
                continue;
            }
            if (pending < 0) {
                pending = v;
            } else {
                t.bytes.push_back(static_cast<std::uint8_t>(pending << 4 | v));
                pending = -1;
            }
        }
        if (pos_ < d_.size()) ++pos_;
        if (pending >= 0) t.bytes.push_back(static_cast<std::uint8_t>(pending << 4));
        if (bad) t.kind = CMapToken::Kind::Other;
        return t;
    }

    void skip_string() {
        std::size_t depth = 0;
        while (pos_ < d_.size()) {
            const std::uint8_t c = d_[pos_++];
            if (c == '\\') {
                if (pos_ < d_.size()) ++pos_;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')' && --depth == 0) {
                return;
            }
        }
    }

    ByteView d_;
    std::size_t pos_ = 0;
};

bool usable_code(const Bytes& b) { return !b.empty() && b.size() <= 4; }

}  // namespace

std::optional<CMap> parse_embedded_cmap(ByteView data, std::optional<std::string_view> use_cmap) {
    using Kind = CMapToken::Kind;
    CMap cmap;
    bool any = false;
    auto inherit = [&](std::string_view name) {
        if (std::shared_ptr<const CMap> base = predefined_cmap(name)) {
            // The parent's codes first; this program's entries are laid over them.
            CMap merged = *base;
            for (const auto& [code, cid] : cmap.explicit_mappings()) merged.add_code2cid(code, cid);
            for (const CidRange& r : cmap.ranges()) merged.add_cid_range(r.start, r.end, r.cid_start);
            merged.attrs().clear();
            cmap = std::move(merged);
            any = true;
        }
    };
    if (use_cmap) inherit(*use_cmap);

    std::size_t budget = limits::kMaxEmbeddedCMapCodes;
    CMapScanner scanner(data);
    enum class Block : std::uint8_t { None, CidChar, CidRange, Skip } block = Block::None;
    std::vector<CMapToken> args;  // the entry being read inside a block
    std::optional<std::string_view> last_name;
    std::optional<std::string_view> pending_key;  // "/Key value def"
    std::optional<std::uint64_t> pending_int;
    std::array<std::uint8_t, 4> code{};
    bool program_parent_taken = false;
    for (CMapToken t = scanner.next(); t.kind != Kind::End; t = scanner.next()) {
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
            const bool ok = args[0].kind == Kind::Hex && usable_code(args[0].bytes) && cid_token.kind == Kind::Int &&
                            cid_token.value <= 0xFFFFFFFFu &&
                            (arity == 2 || (args[1].kind == Kind::Hex && args[1].bytes.size() == args[0].bytes.size()));
            if (ok && arity == 2 && budget > 0) {
                --budget;
                cmap.add_code2cid(args[0].bytes, static_cast<std::uint32_t>(cid_token.value));
                any = true;
            } else if (ok && arity == 3) {
                const std::size_t len = args[0].bytes.size();
                const std::uint32_t lo = CMap::bytes_to_u32(args[0].bytes);
                const std::uint32_t hi = CMap::bytes_to_u32(args[1].bytes);
                const auto cid = static_cast<std::uint32_t>(cid_token.value);
                if (lo <= hi && std::uint64_t{hi} - lo < budget) {
                    budget -= std::size_t{hi - lo} + 1;
                    for (std::uint64_t v = lo; v <= hi; ++v) {
                        for (std::size_t b = 0; b < len; ++b) code[b] = static_cast<std::uint8_t>(v >> (8 * (len - 1 - b)));
                        cmap.add_code2cid(ByteView(code.data(), len), cid + static_cast<std::uint32_t>(v - lo));
                    }
                    any = true;
                } else if (lo <= hi && cmap.ranges().size() < limits::kMaxEmbeddedCMapRanges) {
                    cmap.add_cid_range(args[0].bytes, args[1].bytes, cid);
                    any = true;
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
                inherit(*last_name);
            }
            else if (t.text == "def" && pending_key == "WMode" && pending_int) cmap.set_vertical(*pending_int == 1);
            pending_key.reset();
            pending_int.reset();
            last_name.reset();
        } else if (t.kind == Kind::Name) {
            pending_key = last_name;
            last_name = t.text;
            pending_int.reset();
        } else if (t.kind == Kind::Int) {
            pending_key = last_name;
            pending_int = t.value;
            last_name.reset();
        } else {
            last_name.reset();
        }
    }
    if (!any) return std::nullopt;
    return cmap;
}

}  // namespace tessera::font
