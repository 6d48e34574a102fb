/*
 * Builds and queries CID-to-text maps. UnicodeMap keeps explicit entries in a hash map and keeps
 * bfranges unexpanded in a vector that FirstRangeIndex searches. A lookup tries the explicit entry
 * first; otherwise it computes the range's text on demand through advance_bf_destination and
 * decode_utf16be_string. Each change to entries or ranges updates text_heap_bytes_, so the measure
 * stays current without a walk. The identity and collection maps compute text from the CID alone
 * or from a shared table.
 */
#include "tessera/font/unicode_map.hpp"

#include "tessera/font/unicode_scalars.hpp"
#include "tessera/utils/text.hpp"

#include <algorithm>
#include <iterator>

namespace tessera::font {

// ------------------------------------------------------------------ text helpers

std::optional<std::string> scalar_to_utf8(std::uint32_t code_point) {
    if (!is_scalar(code_point)) return std::nullopt;
    std::string out;
    utils::append_utf8(out, code_point);
    return out;
}

std::string decode_utf16be_string(ByteView bytes) {
    std::string out;
    out.reserve(bytes.size());
    const std::size_t units = bytes.size() / 2;
    // Units are read big-endian; the high byte is promoted to int before the shift.
    auto unit = [&](std::size_t k) { return static_cast<std::uint32_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]); };
    for (std::size_t k = 0; k < units; ++k) {
        const std::uint32_t u = unit(k);
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600. A high surrogate
        // whose next unit is not a low one is dropped alone, and that next unit is read on its own
        // in the following pass.
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (k + 1 < units) {
                const std::uint32_t low = unit(k + 1);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    utils::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                    ++k;
                }
            }
            continue;  // an unpaired high surrogate is dropped
        }
        if (u >= 0xDC00 && u <= 0xDFFF) continue;  // a stray low surrogate too
        utils::append_utf8(out, u);
    }
    return out;
}

// ------------------------------------------------------------------ UnicodeMap

Bytes advance_bf_destination(ByteView destination, std::uint32_t offset) {
    // Count the last (up to four) bytes of the destination up by the offset;
    // a carry out of them is lost. A one-byte destination is a code point of
    // its own: it counts up as the two-byte unit 00XX would.
    Bytes bytes(destination.begin(), destination.end());
    // For example, the one-byte destination 41 becomes 00 41, so offset 2 gives 00 43.
    if (bytes.size() == 1) bytes.insert(bytes.begin(), 0);
    const std::size_t m = std::min<std::size_t>(bytes.size(), 4);
    const std::size_t first = bytes.size() - m;
    std::uint64_t v = 0;
    // The sum is held in 64 bits, so adding the offset to four 0xFF bytes cannot wrap before the
    // write-back. Writing back only m bytes is what drops the carry: FF FF plus 1 gives 00 00. An
    // empty destination stays empty.
    for (std::size_t k = first; k < bytes.size(); ++k) v = v << 8 | bytes[k];
    v += offset;
    for (std::size_t k = bytes.size(); k > first; --k) {
        bytes[k - 1] = static_cast<std::uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return bytes;
}

void UnicodeMap::put_text(std::uint32_t cid, std::string text, bool keep_space) {
    // try_emplace leaves an empty string for a new CID, whose heap measure is zero, so only a
    // replaced text needs subtracting.
    const auto [it, added] = cid2unichr_.try_emplace(cid);
    if (!added) {
        // Only whole texts are compared, so any text other than exactly one space is replaced as
        // usual.
        if (keep_space && text == "\xC2\xA0" && it->second == " ") return;
        text_heap_bytes_ -= string_heap_bytes(it->second);
    }
    it->second = std::move(text);
    text_heap_bytes_ += string_heap_bytes(it->second);
}

void UnicodeMap::add_cid2unichr(std::uint32_t cid, std::string text) { put_text(cid, std::move(text), true); }

void UnicodeMap::add_cid2unichr_bytes(std::uint32_t cid, ByteView utf16be) {
    put_text(cid, decode_utf16be_string(utf16be), false);
}

void UnicodeMap::add_bf_range(std::uint32_t cid_start, std::uint32_t cid_end, Bytes unicode_bytes) {
    const auto index = static_cast<std::uint32_t>(ranges_.size());
    ranges_.push_back(BfRange{cid_start, cid_end, std::move(unicode_bytes)});
    // The destination's capacity is counted once here and never subtracted, since ranges are only
    // appended.
    text_heap_bytes_ += ranges_.back().unicode_bytes.capacity();
    // The index stores the range's position in ranges_, which get_unichr uses to fetch it, so
    // ranges_ must not be reordered.
    index_.add(cid_start, cid_end, index);
}

std::optional<std::string> UnicodeMap::get_unichr(std::uint32_t cid) const {
    if (auto it = cid2unichr_.find(cid); it != cid2unichr_.end()) return it->second;
    const std::optional<std::uint32_t> found = index_.find(cid);
    if (!found) return std::nullopt;
    const BfRange& range = ranges_[*found];

    // The text is recomputed from the offset on every lookup and is not cached. For example, a
    // range 10..20 to 00 41 gives CID 12 the text "C".
    return decode_utf16be_string(advance_bf_destination(range.unicode_bytes, cid - range.cid_start));
}

std::optional<std::string> IdentityUnicodeMap::get_unichr(std::uint32_t cid) const { return scalar_to_utf8(cid); }

std::optional<std::string> CollectionUnicodeMap::get_unichr(std::uint32_t cid) const {
    // A null table, a CID past its end and a zero slot all give none.
    if (table == nullptr || cid >= table->size() || (*table)[cid] == 0) return std::nullopt;
    return scalar_to_utf8((*table)[cid]);
}

const SharedUnicodeMap& jis_unicode_map() {
    // The map is created on the heap and never deleted, so no destructor runs at exit.
    // Function-local static initialisation builds it once, even when the first calls race.
    static const SharedUnicodeMap& map = *new SharedUnicodeMap([] {
        auto built = std::make_shared<UnicodeMap>();
        // Each JIS row runs in Unicode order, so code 0x2421 + k maps to U+3041 + k, giving 83
        // hiragana here and 86 katakana below. Every value passed is a scalar, so each dereference
        // finds text.
        for (std::uint32_t k = 0; k <= 0x2473 - 0x2421; ++k) {
            built->add_cid2unichr(0x2421 + k, *scalar_to_utf8(0x3041 + k));
        }
        for (std::uint32_t k = 0; k <= 0x2576 - 0x2521; ++k) {
            built->add_cid2unichr(0x2521 + k, *scalar_to_utf8(0x30A1 + k));
        }
        static constexpr std::uint32_t kKanji[] = {0x4E9C, 0x5516, 0x5A03, 0x963F, 0x54C0, 0x611B, 0x6328};
        for (std::uint32_t k = 0; k < std::size(kKanji); ++k) {
            built->add_cid2unichr(0x3021 + k, *scalar_to_utf8(kKanji[k]));
        }
        return SharedUnicodeMap(std::move(built));
    }());
    return map;
}

}  // namespace tessera::font
