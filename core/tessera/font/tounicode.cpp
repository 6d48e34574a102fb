#include "tessera/font/tounicode.hpp"

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <utility>

#include "tessera/font/cmap_scanner.hpp"
#include "tessera/font/hex_digit.hpp"
#include "tessera/limits.hpp"

namespace tessera::font {

namespace {

std::string_view strip_brackets(std::string_view token) {
    while (!token.empty() && token.front() == '<') token.remove_prefix(1);
    while (!token.empty() && token.back() == '>') token.remove_suffix(1);
    return token;
}

// An unsigned 32-bit number in `base` with an optional "+".
std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFF) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// Entries read their strings from the scanner's bytes, so that white space
// inside a string (which the scanner passes over) does not spoil it.

// A code: the number its digits write (an odd last digit is the lowest one),
// none above 0xFFFFFFFF, empty or holding another character.
std::optional<std::uint32_t> code_value(const CMapToken& t) {
    if (t.bad || t.bytes.empty()) return std::nullopt;
    std::size_t first = 0;
    while (first < t.bytes.size() && t.bytes[first] == 0) ++first;
    if (t.bytes.size() - first > 5) return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = first; i < t.bytes.size(); ++i) v = v << 8 | t.bytes[i];
    if (t.odd) v >>= 4;
    if (v > 0xFFFFFFFF) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// A destination: its bytes, unless malformed (another character, an odd
// number of digits) or longer than a real mapping (refused whole rather
// than cut, so that no glyph gets a part of a text).
std::optional<Bytes> destination(const CMapToken& t) {
    if (t.bad || t.odd || t.bytes.size() > 2 * limits::kMaxToUnicodeTextUnits) return std::nullopt;
    return t.bytes;
}

// The "<...>" tokens of a text one at a time, brackets included; a "<"
// without a later ">" ends the scan.
class HexTokens {
public:
    explicit HexTokens(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next() {
        const std::size_t open = text_.find('<', pos_);
        const std::size_t close = open == std::string_view::npos ? open : text_.find('>', open + 1);
        if (close == std::string_view::npos) {
            pos_ = text_.size();
            return std::nullopt;
        }
        pos_ = close + 1;
        return text_.substr(open, close - open + 1);
    }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The entries of a stream applied in order, the later winning: single
// entries by code in an ordered map, so that a bfrange can take back the
// codes it covers; bfranges painted over one another as disjoint pieces.
// The result holds each code once, so the map's own rule (a single entry
// before the ranges) gives what the last entry said.
class MapBuilder {
public:
    // `keep_space`: a lone no-break space does not replace a lone space
    // (the cidchar rule of UnicodeMap::add_cid2unichr).
    void text(std::uint32_t cid, std::string text, bool keep_space) {
        if (keep_space && text == "\xC2\xA0") {
            if (auto it = texts_.find(cid); it != texts_.end() && it->second == " ") return;
        }
        texts_.insert_or_assign(cid, std::move(text));
    }

    void range(std::uint32_t lo, std::uint32_t hi, Bytes destination) {
        if (lo > hi) {
            // Kept as written: it never answers a lookup.
            inverted_.push_back(BfRange{lo, hi, std::move(destination)});
            return;
        }
        texts_.erase(texts_.lower_bound(lo), texts_.upper_bound(hi));
        const auto index = static_cast<std::uint32_t>(ranges_.size());
        ranges_.push_back(BfRange{lo, hi, std::move(destination)});
        // A piece starting before lo and reaching into the new range keeps
        // its part before lo, and its part after hi if it reaches past.
        auto it = pieces_.lower_bound(lo);
        if (it != pieces_.begin()) {
            auto prev = std::prev(it);
            if (prev->second.hi >= lo) {
                const Piece old = prev->second;
                prev->second.hi = lo - 1;
                if (old.hi > hi) pieces_.emplace(hi + 1, old);
            }
        }
        // Pieces starting inside it go, but for a part past hi.
        it = pieces_.lower_bound(lo);
        while (it != pieces_.end() && it->first <= hi) {
            const Piece old = it->second;
            it = pieces_.erase(it);
            if (old.hi > hi) {
                pieces_.emplace_hint(it, hi + 1, old);
                break;
            }
        }
        pieces_.emplace(lo, Piece{hi, index});
    }

    UnicodeMap build() && {
        UnicodeMap map;
        for (auto& [cid, text] : texts_) map.add_cid2unichr(cid, std::move(text));
        for (const auto& [lo, piece] : pieces_) {
            const BfRange& r = ranges_[piece.range];
            Bytes destination =
                lo == r.cid_start ? r.unicode_bytes : advance_bf_destination(r.unicode_bytes, lo - r.cid_start);
            map.add_bf_range(lo, piece.hi, std::move(destination));
        }
        for (BfRange& r : inverted_) map.add_bf_range(r.cid_start, r.cid_end, std::move(r.unicode_bytes));
        return map;
    }

private:
    struct Piece {
        std::uint32_t hi;
        std::uint32_t range;  // in ranges_
    };
    std::map<std::uint32_t, std::string> texts_;
    std::vector<BfRange> ranges_;
    std::map<std::uint32_t, Piece> pieces_;
    std::vector<BfRange> inverted_;
};

// The block being read and the operands of its entry so far.
class ToUnicodeReader {
public:
    void feed(CMapToken&& t) {
        if (t.kind == Kind::Word) {
            if (t.text.starts_with("begin")) {
                start(block_of(t.text));
                return;
            }
            if (t.text.starts_with("end")) {
                start(Block::None);
                return;
            }
        }
        if (in_array_) {
            array_element(t);
            return;
        }
        if (t.kind == Kind::ArrayOpen && block_ != Block::BfRange) {
            // An array where no entry takes one: its elements are not entries.
            count_ = 0;
            in_array_ = true;
            array_ok_ = false;
            return;
        }
        switch (block_) {
            case Block::BfChar: bfchar(t); break;
            case Block::BfRange: bfrange(t); break;
            case Block::CidChar: cid_entry(t, 1); break;
            case Block::CidRange: cid_entry(t, 2); break;
            case Block::None:
            case Block::Other: break;
        }
    }

    UnicodeMap finish() && { return std::move(map_).build(); }

private:
    enum class Block : std::uint8_t { None, BfChar, BfRange, CidChar, CidRange, Other };
    using Kind = CMapToken::Kind;

    static Block block_of(std::string_view word) {
        if (word == "beginbfchar") return Block::BfChar;
        if (word == "beginbfrange") return Block::BfRange;
        if (word == "begincidchar") return Block::CidChar;
        if (word == "begincidrange") return Block::CidRange;
        return Block::Other;  // codespace and notdef blocks hold codes that are not entries
    }
    void start(Block block) {
        block_ = block;
        count_ = 0;
        in_array_ = false;
    }
    // Hex operands collect up to `arity`; any other token drops the entry so far.
    bool collect_hex(CMapToken& t, std::size_t arity) {
        if (t.kind != Kind::Hex) {
            count_ = 0;
            return false;
        }
        if (count_ == arity) count_ = 0;  // a further string starts the next entry
        ops_[count_++] = std::move(t);
        return true;
    }

    // <src> <dst>
    void bfchar(CMapToken& t) {
        if (!collect_hex(t, 2) || count_ < 2) return;
        count_ = 0;
        const auto src = code_value(ops_[0]);
        auto dst = destination(ops_[1]);
        if (src && dst) map_.text(*src, decode_utf16be_string(*dst), false);
    }

    // <lo> <hi> <dst> or <lo> <hi> [<dst0> <dst1> ...]
    void bfrange(CMapToken& t) {
        if (t.kind == Kind::ArrayOpen) {
            const auto lo = count_ == 2 ? code_value(ops_[0]) : std::nullopt;
            const auto hi = count_ == 2 ? code_value(ops_[1]) : std::nullopt;
            count_ = 0;
            in_array_ = true;
            array_ok_ = lo && hi;
            array_next_ = lo.value_or(0);
            array_hi_ = hi.value_or(0);
            return;
        }
        if (!collect_hex(t, 3) || count_ < 3) return;
        count_ = 0;
        const auto lo = code_value(ops_[0]);
        const auto hi = code_value(ops_[1]);
        auto dst = destination(ops_[2]);
        if (lo && hi && dst) map_.range(*lo, *hi, std::move(*dst));
    }

    // One destination of an array for each code from lo up to hi; each
    // element counts, readable or not.
    void array_element(const CMapToken& t) {
        if (t.kind == Kind::ArrayClose) {
            in_array_ = false;
            return;
        }
        if (!array_ok_ || array_next_ > array_hi_) return;
        const std::uint64_t cid = array_next_++;
        if (t.kind != Kind::Hex) return;
        if (auto dst = destination(t)) {
            map_.text(static_cast<std::uint32_t>(cid), decode_utf16be_string(*dst), false);
        }
    }

    // cidchar "<code> value" (`codes` 1) and cidrange "<lo> <hi> value"
    // (`codes` 2): lo + k maps to the code point value + k, the value being
    // written in decimal.
    void cid_entry(CMapToken& t, std::size_t codes) {
        if (t.kind == Kind::Hex) {
            collect_hex(t, codes);
            return;
        }
        const bool entry = (t.kind == Kind::Int || t.kind == Kind::Word) && count_ == codes;
        count_ = 0;
        if (!entry) return;
        const auto lo = code_value(ops_[0]);
        const auto hi = code_value(ops_[codes - 1]);
        const auto value = parse_u32(t.text, 10);
        if (!lo || !hi || !value || *hi < *lo || *value > 0x10FFFF) return;
        // Beyond U+10FFFF no code point is a character, so the codes past
        // value + k = 0x10FFFF need no visit; the budget bounds the rest of
        // a range.
        std::uint64_t count = std::min<std::uint64_t>(*hi - *lo, 0x10FFFF - *value) + 1;
        if (codes == 2) {
            count = std::min<std::uint64_t>(count, cidrange_budget_);
            cidrange_budget_ -= static_cast<std::size_t>(count);
        }
        for (std::uint64_t k = 0; k < count; ++k) {
            if (auto text = scalar_to_utf8(static_cast<std::uint32_t>(*value + k))) {
                map_.text(static_cast<std::uint32_t>(*lo + k), std::move(*text), true);
            }
        }
    }

    MapBuilder map_;
    Block block_ = Block::None;
    CMapToken ops_[3];
    std::size_t count_ = 0;
    bool in_array_ = false;
    bool array_ok_ = false;
    std::uint64_t array_next_ = 0;
    std::uint64_t array_hi_ = 0;
    // Codes that the cidrange entries of the stream may still expand into.
    std::size_t cidrange_budget_ = limits::kMaxToUnicodeCidRangeCodes;
};

}  // namespace

std::vector<std::string_view> extract_hex_sequences(std::string_view line) {
    std::vector<std::string_view> out;
    HexTokens tokens(line);
    while (const std::optional<std::string_view> token = tokens.next()) out.push_back(*token);
    return out;
}

std::optional<std::uint32_t> parse_hex_value(std::string_view token) { return parse_u32(strip_brackets(token), 16); }

std::optional<Bytes> parse_hex_bytes(std::string_view token) {
    const std::string_view hex = strip_brackets(token);
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

UnicodeMap parse_tounicode_cmap(ByteView data) {
    // Read in place rather than through a UTF-8-repaired copy: everything the
    // reader looks for is ASCII, and an invalid byte spoils a token or a
    // value just as a U+FFFD would, so the result is the same without the
    // copy.
    CMapScanner scanner(data);
    ToUnicodeReader reader;
    for (CMapToken t = scanner.next(); t.kind != CMapToken::Kind::End; t = scanner.next()) {
        if (t.kind == CMapToken::Kind::Hex && !t.text.ends_with('>')) break;  // an unclosed string ends the stream
        // The map ends here: a producer may leave more after it (another
        // block that would undo the map's entries), which is no part of it.
        if (t.kind == CMapToken::Kind::Word && t.text == "endcmap") break;
        reader.feed(std::move(t));
    }
    return std::move(reader).finish();
}

}  // namespace tessera::font
