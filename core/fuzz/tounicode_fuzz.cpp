// The ToUnicode reader and the code-map decoders over arbitrary bytes.
//
// Reader: it returns (never throws, hangs or grows without bound), reads the
// same map from the input repaired to UTF-8, every text it yields is
// well-formed UTF-8, and the range search answers as a plain scan of the
// ranges in insertion order would.
// Decoders: a CMap built from the input decodes the input one code at a time,
// each CID moving the position forward, and finds the range holding a code as
// a scan of its ranges in insertion order would; the identity maps yield
// exactly one CID per two bytes and per byte.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tessera/font/cmap.hpp"
#include "tessera/font/tounicode.hpp"
#include "tessera/font/unicode_map.hpp"

using namespace tessera::font;

namespace {

void check_text(const std::optional<std::string>& text) {
    if (text && !is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()))) {
        std::abort();
    }
}

// The first range holding `cid`, looked up through a map that holds that range alone.
std::optional<std::string> scan_ranges(const UnicodeMap& map, std::uint32_t cid) {
    for (const BfRange& r : map.ranges()) {
        if (r.cid_start <= cid && cid <= r.cid_end) {
            UnicodeMap one;
            one.add_bf_range(r.cid_start, r.cid_end, r.unicode_bytes);
            return one.get_unichr(cid);
        }
    }
    return std::nullopt;
}

void check_lookup(const UnicodeMap& map, std::uint32_t cid) {
    const auto text = map.get_unichr(cid);
    check_text(text);
    auto it = map.cid2unichr().find(cid);
    const auto expected = it != map.cid2unichr().end() ? std::optional<std::string>(it->second) : scan_ranges(map, cid);
    if (text != expected) std::abort();
}

void fuzz_tounicode(ByteView data) {
    const UnicodeMap map = parse_tounicode_cmap(data);
    if (map.is_vertical() || !map.attrs().empty()) std::abort();
    // The reader works on the raw bytes; repairing them to UTF-8 first must not change anything.
    const std::string repaired = utf8_lossy(data);
    if (!(parse_tounicode_cmap(ByteView(reinterpret_cast<const std::uint8_t*>(repaired.data()), repaired.size())) ==
          map)) {
        std::abort();
    }
    for (const auto& [cid, text] : map.cid2unichr()) check_text(text);

    const std::size_t probes = std::min<std::size_t>(map.ranges().size(), 32);
    for (std::size_t i = 0; i < probes; ++i) {
        const BfRange& r = map.ranges()[i];
        for (std::uint32_t cid :
             {r.cid_start, r.cid_end, r.cid_start - 1, r.cid_end + 1, r.cid_start + (r.cid_end - r.cid_start) / 2}) {
            check_lookup(map, cid);
        }
    }
    for (std::size_t i = 0; i + 4 <= std::min<std::size_t>(data.size(), 64); i += 4) {
        check_lookup(map, CMap::bytes_to_u32(data.subspan(i, 4)));
    }
}

// A CMap made of entries read off the front of the input: a header byte
// (bit 7: range or code; bits 0-2: code length 0..7; bit 3: a range's end one
// byte shorter), the code bytes, for a range the end bytes, and one byte of CID.
CMap cmap_from(ByteView data) {
    CMap cmap;
    std::size_t i = 0;
    for (int n = 0; n < 32 && i < data.size(); ++n) {
        const std::uint8_t head = data[i++];
        const std::size_t len = head & 7;
        const bool range = head & 0x80;
        const std::size_t need = len * (range ? 2 : 1) + 1;
        if (data.size() - i < need) break;
        const ByteView code = data.subspan(i, len);
        if (range) {
            const std::size_t end_len = len - (len > 0 && (head & 8) ? 1 : 0);  // a shorter end now and then
            cmap.add_cid_range(code, data.subspan(i + len, end_len), data[i + 2 * len]);
        } else {
            cmap.add_code2cid(code, data[i + len]);
        }
        i += need;
    }
    return cmap;
}

// The first range in insertion order holding `code`, by a plain scan.
std::optional<std::uint32_t> scan_cid_ranges(const CMap& cmap, ByteView code) {
    for (const CidRange& r : cmap.ranges()) {
        if (r.start.size() != code.size()) continue;
        if (std::lexicographical_compare(code.begin(), code.end(), r.start.begin(), r.start.end())) continue;
        if (std::lexicographical_compare(r.end.begin(), r.end.end(), code.begin(), code.end())) continue;
        return r.cid_start + (CMap::bytes_to_u32(code) - CMap::bytes_to_u32(r.start));
    }
    return std::nullopt;
}

void fuzz_decoders(ByteView data) {
    const CMap cmap = cmap_from(data);
    auto decoder = cmap.decode(data);
    std::size_t before = 0, codes = 0;
    while (auto cid = decoder.next()) {
        (void)cid;
        if (decoder.pos() <= before || decoder.pos() > data.size()) std::abort();
        before = decoder.pos();
        ++codes;
    }
    if (decoder.pos() != data.size() || decoder.dropped() + codes > data.size()) std::abort();
    // The range index answers as a scan would (on the ranges alone, so that
    // no single entry answers first).
    CMap ranges_only;
    for (const CidRange& r : cmap.ranges()) ranges_only.add_cid_range(r.start, r.end, r.cid_start);
    for (std::size_t i = 0; i < std::min<std::size_t>(data.size(), 64); ++i) {
        for (std::size_t len = 1; len <= 4 && i + len <= data.size(); ++len) {
            const ByteView code = data.subspan(i, len);
            if (ranges_only.lookup_code(code) != scan_cid_ranges(cmap, code)) std::abort();
        }
    }

    std::size_t two = 0, one = 0;
    for (std::uint32_t cid : IdentityCMap{}.decode(data)) {
        if (cid != (std::uint32_t{data[2 * two]} << 8 | data[2 * two + 1])) std::abort();
        ++two;
    }
    for (std::uint32_t cid : IdentityCMapByte{}.decode(data)) {
        if (cid != data[one]) std::abort();
        ++one;
    }
    if (two != data.size() / 2 || one != data.size()) std::abort();

    // A font whose Encoding names a CMap taken from the input.
    tessera::model::Dict font;
    const std::string name(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 24));
    font.set("Encoding", tessera::model::PDFObject::name(name));
    std::size_t count = 0;
    const DynCMap from_name = get_cmap_from_spec(font);
    for (std::uint32_t cid : from_name.decode(data)) {
        (void)cid;
        ++count;
    }
    if (count > data.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    fuzz_tounicode(bytes);
    fuzz_decoders(bytes);
    return 0;
}
