/*
 * Tests the font layer's mapping of character-code bytes to CIDs. A CMap holds explicit codes and
 * code ranges, and its decoder walks the input greedily: the longest matching code wins, and
 * unmatched bytes are dropped and counted. IdentityCMap and IdentityCMapByte decode without
 * tables, and DynCMap wraps any of the three kinds behind one interface. Further tests cover how
 * CMapDB classifies names, how get_cmap_from_spec picks a map from a font dictionary's Encoding,
 * the built-in predefined maps, the heap measure a map keeps of itself, and parsing of embedded
 * CMap programs over an optional parent.
 */
#include "tessera/font/cmap.hpp"
#include "tessera/font/predefined.hpp"
#include "tessera/font/unicode_map.hpp"
#include "tessera/limits.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "progress.hpp"

using namespace tessera::font;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera::model::PDFStream;
using CidList = std::vector<std::uint32_t>;

namespace {

// Drains a decoder through its range-for interface into a vector. Table and identity decoders are
// used the same way, so any decoder that yields uint32_t works.
template <class Decoder>
CidList collect(Decoder decoder) {
    CidList out;
    for (std::uint32_t cid : decoder) out.push_back(cid);
    return out;
}

// One explicit code-to-CID entry, used to build test maps.
struct Code {
    Bytes code;
    std::uint32_t cid;
};

// All explicit codes go in before any range. The "single code before range" case shows that an
// explicit code still decodes ahead of a range of the same length.
CMap make_cmap(const std::vector<Code>& codes, const std::vector<CidRange>& ranges) {
    CMap cmap;
    for (const auto& c : codes) cmap.add_code2cid(c.code, c.cid);
    for (const auto& r : ranges) cmap.add_cid_range(r.start, r.end, r.cid_start);
    return cmap;
}

// Worked examples for the range cases. With range 81 40..81 7E at 633, input 81 45 gives 633 +
// (0x8145 - 0x8140) = 638, and 81 7E gives 633 + 0x3E = 695. For the overlapping ranges, 0x25 hits
// the first one (100 + 5 = 105), while 0x35 misses it and takes the second (500 + 0x25 = 537). In
// the wrap case, 0xFFFFFFFF + 2 wraps to 1.
TEST(CMapDecode, Cases) {
    // clang-format off
    const struct {
        const char* what;
        std::vector<Code> codes;
        std::vector<CidRange> ranges;
        Bytes input;
        CidList cids;
    } cases[] = {
        {"empty input", {{{0x41}, 5}}, {}, {}, {}},
        {"empty map drops every byte", {}, {}, {0x41, 0x42, 0x43}, {}},
        {"one-byte codes", {{{0x41}, 5}, {{0x42}, 6}}, {}, {0x42, 0x41}, {6, 5}},
        {"longest code first", {{{0x41}, 5}, {{0x41, 0x42}, 9}}, {}, {0x41, 0x42}, {9}},
        {"shorter code when the longer misses", {{{0x41}, 5}, {{0x41, 0x42}, 9}}, {}, {0x41, 0x43}, {5}},
        {"unknown byte dropped, decoding goes on", {{{0x41}, 5}}, {}, {0xFF, 0x41, 0xFE}, {5}},
        {"four-byte code beats two-byte code",
         {{{0x01, 0x02}, 2}, {{0x01, 0x02, 0x03, 0x04}, 4}}, {}, {0x01, 0x02, 0x03, 0x04}, {4}},
        {"three-byte code", {{{0x01, 0x02, 0x03}, 7}}, {}, {0x00, 0x01, 0x02, 0x03}, {7}},
        {"a trailing partial long code falls back", {{{0x01, 0x02}, 2}, {{0x01, 0x02, 0x03, 0x04}, 4}}, {},
         {0x01, 0x02, 0x03}, {2}},
        {"five-byte codes never match", {{{1, 2, 3, 4, 5}, 9}}, {}, {1, 2, 3, 4, 5}, {}},
        {"the empty code never matches", {{{}, 3}}, {}, {0x41}, {}},
        {"second entry for a code replaces the first", {{{0x41}, 5}, {{0x41}, 8}}, {}, {0x41}, {8}},
        {"range: offset from its start", {}, {{{0x81, 0x40}, {0x81, 0x7E}, 633}}, {0x81, 0x45}, {638}},
        {"range: a lone last byte is dropped", {}, {{{0x81, 0x40}, {0x81, 0x7E}, 633}}, {0x81, 0x45, 0x81}, {638}},
        {"range: end is inclusive", {}, {{{0x81, 0x40}, {0x81, 0x7E}, 633}}, {0x81, 0x7E, 0x81, 0x7F}, {695}},
        {"range: below start", {}, {{{0x81, 0x40}, {0x81, 0x7E}, 633}}, {0x81, 0x3F}, {}},
        {"overlapping ranges: first added wins", {},
         {{{0x20}, {0x30}, 100}, {{0x10}, {0x40}, 500}}, {0x25, 0x35}, {105, 537}},
        {"single code before range", {{{0x41, 0x42}, 9}}, {{{0x41, 0x00}, {0x41, 0xFF}, 100}},
         {0x41, 0x42, 0x41, 0x43}, {9, 100 + 0x43}},
        {"one-byte entry and two-byte range: longest wins", {{{0x41}, 5}}, {{{0x41, 0x00}, {0x41, 0xFF}, 100}},
         {0x41, 0x43, 0x41}, {100 + 0x43, 5}},
        {"range only holds codes as long as its start", {}, {{{0x00}, {0xFF, 0xFF}, 0}}, {0x12, 0x34}, {0x12, 0x34}},
        // "81" is a prefix of "81 40", so the shorter end lies below every two-byte code.
        {"end shorter than start", {}, {{{0x81, 0x40}, {0x81}, 1}}, {0x81, 0x40}, {}},
        {"end longer than start", {}, {{{0x81, 0x40}, {0x81, 0x41, 0xFF}, 1}}, {0x81, 0x41, 0x81, 0x42}, {2}},
        {"start above end never matches", {}, {{{0x50}, {0x40}, 1}}, {0x45, 0x50, 0x40}, {}},
        {"three-byte range", {}, {{{0x01, 0x00, 0x00}, {0x01, 0xFF, 0xFF}, 10}}, {0x01, 0x01, 0x05}, {10 + 0x105}},
        {"CID wraps modulo 2^32", {}, {{{0x00, 0x00}, {0xFF, 0xFF}, 0xFFFFFFFF}}, {0x00, 0x02}, {1}},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Each case builds a fresh map, so entries never carry over between cases.
        const CMap cmap = make_cmap(c.codes, c.ranges);
        EXPECT_EQ(collect(cmap.decode(c.input)), c.cids) << c.what;
    }
}

// pos() counts every byte the decoder has consumed, the dropped ones included. next() skips
// unmatched bytes until it finds a code or reaches the end of the input.
TEST(CMapDecode, DecoderReportsItsPosition) {
    const CMap cmap = make_cmap({{{0x41, 0x42}, 9}}, {});
    const Bytes input = {0x00, 0x41, 0x42, 0x43};
    auto decoder = cmap.decode(input);
    EXPECT_EQ(decoder.pos(), 0u);
    EXPECT_EQ(decoder.next(), std::optional<std::uint32_t>(9));
    // After 00 is dropped, 41 42 matches the two-byte code, so three bytes have been consumed.
    EXPECT_EQ(decoder.pos(), 3u);  // the unknown first byte and the code
    EXPECT_EQ(decoder.next(), std::nullopt);
    // The unmatched 43 is consumed as well, so a final nullopt leaves pos() at the end of the
    // input.
    EXPECT_EQ(decoder.pos(), 4u);
}

TEST(CMapDecode, DecoderCountsTheBytesItDrops) {
    // The range 10..1F starts at CID 1, so 0x15 decodes to 1 + 5 = 6.
    const CMap cmap = make_cmap({{{0x41, 0x42}, 9}}, {{{0x10}, {0x1F}, 1}});
    const Bytes input = {0x00, 0x41, 0x42, 0x43, 0x15, 0x41};
    auto decoder = cmap.decode(input);
    CidList cids;
    while (const auto cid = decoder.next()) cids.push_back(*cid);
    EXPECT_EQ(cids, (CidList{9, 6}));
    // The final 41 can only start the two-byte code, and no byte follows it, so it is dropped.
    EXPECT_EQ(decoder.dropped(), 3u);  // 00, 43 and the lone last 41
}

// Ranges of every code length, with ends shorter and longer than their
// starts, and lookups of every length: the index answers as a plain scan of
// the ranges in insertion order would.
TEST(CMapDecode, RangeIndexAgreesWithAScanInInsertionOrder) {
    // A fixed seed keeps each round and probe reproducible, so a failure message can name them.
    std::mt19937 rng(5);
    auto random_code = [&](std::size_t len) {
        Bytes b(len);
        // Few distinct byte values, so that ranges overlap and codes hit them.
        for (auto& x : b) x = static_cast<std::uint8_t>(std::uniform_int_distribution<int>(0, 5)(rng) * 0x33);
        return b;
    };
    // Lengths run from 0 to 5, so the empty code and five-byte codes are probed too.
    std::uniform_int_distribution<std::size_t> length(0, 5);
    for (int round = 0; round < 100; ++round) {
        CMap cmap;
        std::vector<CidRange> ranges;
        for (int i = 0; i < 12; ++i) {
            const std::size_t len = length(rng);
            // About one range in four draws its end length independently, which yields ends
            // shorter or longer than their start.
            const std::size_t end_len = std::uniform_int_distribution<int>(0, 3)(rng) == 0 ? length(rng) : len;
            // Each range gets a distinct cid_start, so the probe can tell which range answered.
            CidRange r{random_code(len), random_code(end_len), static_cast<std::uint32_t>(1000 * (i + 1))};
            cmap.add_cid_range(r.start, r.end, r.cid_start);
            ranges.push_back(r);
        }
        for (int probe = 0; probe < 200; ++probe) {
            const Bytes code = random_code(length(rng));
            std::optional<std::uint32_t> expected;
            // The model scan: a range holds a code only if the code has the same length as its
            // start, does not sort below the start, and the end does not sort below the code.
            // Because the comparison is lexicographic, a shorter end that is a prefix of the code
            // lies below it.
            for (const CidRange& r : ranges) {
                if (r.start.size() != code.size()) continue;
                if (!code.empty() &&
                    std::lexicographical_compare(code.begin(), code.end(), r.start.begin(), r.start.end()))
                    continue;
                if (std::lexicographical_compare(r.end.begin(), r.end.end(), code.begin(), code.end())) continue;
                // The CID is the range's base plus the big-endian difference between the code and
                // the start.
                expected = r.cid_start + (CMap::bytes_to_u32(code) - CMap::bytes_to_u32(r.start));
                // The first range in insertion order that holds the code decides the answer.
                break;
            }
            // lookup_code must agree with the scan, misses (nullopt) included.
            ASSERT_EQ(cmap.lookup_code(code), expected) << "round " << round << " probe " << probe;
        }
    }
}

// The most ranges an embedded CMap keeps, each four bytes wide, and a long
// string of bytes that none holds: each byte costs a lookup, not a walk over
// the ranges.
TEST(CMapDecode, ManyRangesAndUnmatchedBytesDecodeFast) {
    // The first byte of each range start cycles through 1..255, and the second byte is i / 255.
    // Each range spans 0000..7FFF in its last two bytes.
    CMap cmap;
    for (std::uint32_t i = 0; i < tessera::limits::kMaxEmbeddedCMapRanges; ++i) {
        const std::uint8_t first = static_cast<std::uint8_t>(1 + i % 255), second = static_cast<std::uint8_t>(i / 255);
        cmap.add_cid_range(Bytes{first, second, 0x00, 0x00}, Bytes{first, second, 0x7F, 0xFF}, i);
    }
    // The input is 2 MiB of zero bytes. No range start begins with 0x00, so every byte is dropped.
    const Bytes input(std::size_t{2} << 20, 0x00);
    const double start = tessera::test_support::thread_cpu_seconds();
    auto decoder = cmap.decode(input);
    EXPECT_EQ(decoder.next(), std::nullopt);
    EXPECT_EQ(decoder.dropped(), input.size());
    // The CPU-time bound catches decoding that walks all ranges for each dropped byte.
    EXPECT_LT(tessera::test_support::thread_cpu_seconds() - start, 10.0);
    // First byte 02 and second byte 00 mean i = 1, so 02 00 00 05 decodes to 1 + 5 = 6. This shows
    // the ranges still answer after the long miss.
    const Bytes held = {0x02, 0x00, 0x00, 0x05};
    EXPECT_EQ(collect(cmap.decode(held)), CidList{1 + 5});
}

// IdentityCMap reads big-endian byte pairs and drops a trailing odd byte. IdentityCMapByte maps
// each byte to itself.
TEST(IdentityCMaps, Decode) {
    const struct {
        Bytes input;
        CidList two_byte;
        CidList one_byte;
    } cases[] = {
        {{}, {}, {}},
        {{0x01}, {}, {1}},
        {{0x01, 0x02, 0x03}, {0x0102}, {1, 2, 3}},
        {{0xFF, 0xFF, 0x00, 0x00}, {0xFFFF, 0}, {255, 255, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(collect(IdentityCMap{}.decode(c.input)), c.two_byte);
        EXPECT_EQ(collect(IdentityCMapByte{}.decode(c.input)), c.one_byte);
        // size() on an identity decoder reports how many CIDs it will yield, without decoding
        // them.
        EXPECT_EQ(IdentityCMap{}.decode(c.input).size(), c.two_byte.size());
        EXPECT_EQ(IdentityCMapByte{}.decode(c.input).size(), c.one_byte.size());
    }
}

TEST(DynCMap, ForwardsToTheMapItHolds) {
    const Bytes input = {0x01, 0x02, 0x41};
    CMap cmap = make_cmap({{{0x41}, 7}}, {});
    // The vertical flag is set on the map before it is wrapped, and the wrapper reports it through
    // is_vertical().
    cmap.set_vertical(true);
    const DynCMap table(cmap);
    // The constructor argument of the identity kinds is their vertical flag, as the is_vertical
    // checks below confirm.
    const DynCMap identity(IdentityCMap{true});
    const DynCMap identity_byte(IdentityCMapByte{false});
    EXPECT_EQ(collect(table.decode(input)), (CidList{7}));
    EXPECT_EQ(collect(identity.decode(input)), (CidList{0x0102}));
    EXPECT_EQ(collect(identity_byte.decode(input)), (CidList{1, 2, 0x41}));
    EXPECT_TRUE(table.is_vertical());
    EXPECT_TRUE(identity.is_vertical());
    EXPECT_FALSE(identity_byte.is_vertical());
    ASSERT_NE(table.if_cmap(), nullptr);
    EXPECT_EQ(*table.if_cmap(), cmap);
    EXPECT_NE(identity.if_identity(), nullptr);
    EXPECT_NE(identity_byte.if_identity_byte(), nullptr);
    // Each if_ accessor returns null unless the wrapper holds that kind.
    EXPECT_EQ(identity.if_cmap(), nullptr);

    // Copies share the map, which nothing changes once built: fonts built on
    // one parsed CMap hold it once.
    DynCMap copy = table;
    // The copy hands out the same CMap address, so the map itself was not duplicated.
    EXPECT_EQ(copy.if_cmap(), table.if_cmap());
    // A default map is empty, and decodes nothing.
    const DynCMap empty;
    EXPECT_EQ(collect(empty.decode(input)), CidList{});
}

TEST(CMapInspection, EntriesRangesAndName) {
    CMap cmap;
    EXPECT_EQ(cmap.name(), std::nullopt);
    EXPECT_FALSE(cmap.is_vertical());
    EXPECT_TRUE(cmap.explicit_mappings().empty());
    EXPECT_TRUE(cmap.range_entries().empty());

    cmap.add_code2cid(Bytes{0x41}, 1);
    cmap.add_code2cid(Bytes{0x81, 0x40}, 633);
    cmap.add_code2cid(Bytes{0x01, 0x02, 0x03}, 7);
    // The empty code is stored and reported among the mappings, even though decoding never matches
    // it.
    cmap.add_code2cid(Bytes{}, 3);
    cmap.add_code2cid(Bytes{0x41}, 2);  // replaces
    // A range whose end sorts below its start is kept exactly as given. range_entries returns
    // ranges in insertion order, unchanged.
    cmap.add_cid_range(Bytes{0x90}, Bytes{0x80, 0x00}, 10);
    cmap.add_cid_range(Bytes{0x00, 0x00}, Bytes{0xFF, 0xFF}, 0);
    cmap.attrs()["CMapName"] = "Test-H";

    EXPECT_EQ(cmap.name(), std::optional<std::string>("Test-H"));
    // One-byte codes and two-byte codes live in their own tables, the latter keyed by big-endian
    // value such as 0x8140. The empty and three-byte codes share code_to_cid, hence its size of 2.
    EXPECT_EQ(cmap.code1_to_cid().size(), 1u);
    EXPECT_EQ(cmap.code2_to_cid().at(0x8140), 633u);
    EXPECT_EQ(cmap.code_to_cid().size(), 2u);

    auto mappings = cmap.explicit_mappings();
    ASSERT_EQ(mappings.size(), 4u);
    // Groups by length: one byte, then two, then the rest (in any order).
    EXPECT_EQ(mappings[0], (std::pair<Bytes, std::uint32_t>{{0x41}, 2}));
    EXPECT_EQ(mappings[1], (std::pair<Bytes, std::uint32_t>{{0x81, 0x40}, 633}));
    // Only the tail after the one-byte and two-byte groups is sorted, because its order is not
    // fixed.
    std::sort(mappings.begin() + 2, mappings.end());
    EXPECT_EQ(mappings[2], (std::pair<Bytes, std::uint32_t>{{}, 3}));
    EXPECT_EQ(mappings[3], (std::pair<Bytes, std::uint32_t>{{0x01, 0x02, 0x03}, 7}));

    const std::vector<CidRange> ranges = {{{0x90}, {0x80, 0x00}, 10}, {{0x00, 0x00}, {0xFF, 0xFF}, 0}};
    EXPECT_EQ(cmap.range_entries(), ranges);

    // bytes_to_u32 reads the bytes big-endian, and the empty sequence gives 0.
    EXPECT_EQ(CMap::bytes_to_u32(Bytes{}), 0u);
    EXPECT_EQ(CMap::bytes_to_u32(Bytes{0x81, 0x40}), 0x8140u);
    EXPECT_EQ(CMap::bytes_to_u32(Bytes{0x01, 0x02, 0x03, 0x04}), 0x01020304u);
}

// Identity names match exactly and case-sensitively, so a trailing space or a lowercase letter
// fails. In these cases, vertical depends only on a final uppercase V, whatever the rest of the
// name says. The CJK check accepts only the listed two-byte names, so close variants such as
// 90msp-RKSJ-H fail it.
TEST(CMapDB, NameRules) {
    const struct {
        const char* name;
        bool identity, identity_byte, vertical, cjk;
    } cases[] = {
        {"Identity-H", true, false, false, false},
        {"Identity-V", true, false, true, false},
        {"DLIdent-H", true, false, false, false},
        {"DLIdent-V", true, false, true, false},
        {"identity-H", false, false, false, false},
        {"Identity-h", false, false, false, false},
        {"Identity-H ", false, false, false, false},
        {"OneByteIdentityH", false, true, false, false},
        {"OneByteIdentityV", false, true, true, false},
        {"OneByteIdentity", false, false, false, false},
        {"", false, false, false, false},
        {"H", false, false, false, true},
        {"V", false, false, true, true},
        {"90ms-RKSJ-H", false, false, false, true},
        {"90ms-RKSJ-V", false, false, true, true},
        {"90pv-RKSJ-V", false, false, true, true},
        {"EUC-H", false, false, false, true},
        {"UniJIS-UCS2-V", false, false, true, true},
        {"UniJIS-UTF16-H", false, false, false, true},
        {"GBK-EUC-V", false, false, true, true},
        {"UniGB-UCS2-H", false, false, false, true},
        {"UniGB-UTF16-V", false, false, true, true},
        {"B5pc-H", false, false, false, true},
        {"UniCNS-UTF16-V", false, false, true, true},
        {"KSCms-UHC-H", false, false, false, true},
        {"UniKS-UTF16-V", false, false, true, true},
        // Real CMaps that are not among the two-byte guesses.
        {"UniJIS-UTF32-H", false, false, false, false},
        {"Adobe-Japan1-UCS2", false, false, false, false},
        {"90msp-RKSJ-H", false, false, false, false},
        {"EUC-h", false, false, false, false},
        {"SomethingV", false, false, true, false},
        {"Foo-v", false, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CMapDB::is_identity_cmap(c.name), c.identity) << c.name;
        EXPECT_EQ(CMapDB::is_identity_cmap_byte(c.name), c.identity_byte) << c.name;
        EXPECT_EQ(CMapDB::is_vertical(c.name), c.vertical) << c.name;
        EXPECT_EQ(CMapDB::is_cjk_2byte_cmap(c.name), c.cjk) << c.name;
    }
}

// Builds a stream whose dictionary may carry a CMapName. This lets the Encoding be a stream whose
// choice of map rests on its name alone.
PDFObject encoding_stream(std::optional<PDFObject> cmap_name) {
    Dict attrs;
    if (cmap_name) attrs.set("CMapName", *cmap_name);
    // The data is not a CMap: it must never be read.
    PDFStream stream(std::move(attrs), Bytes{'x'});
    return PDFObject(std::move(stream));
}

TEST(GetCMapFromSpec, ChoosesTheMapByName) {
    // The enumerators follow the order of DynCMap's variant alternatives: table first, then
    // identity, then one-byte identity.
    enum Kind { Table, Identity, IdentityByte };
    const Bytes sample = {0x12, 0x34, 0xAB};
    // clang-format off
    const struct {
        const char* what;
        std::optional<PDFObject> encoding;
        Kind kind;
        bool vertical;
        std::optional<std::string> name;  // "CMapName" of a table map
        // For example, UniGB-UCS2-H decodes 12 34 to 22698 and drops the lone AB.
        CidList cids;                     // decoding of `sample`
    } cases[] = {
        {"no Encoding", std::nullopt, Table, false, std::nullopt, {}},
        {"Identity-H", PDFObject::name("Identity-H"), Identity, false, std::nullopt, {0x1234}},
        {"Identity-V", PDFObject::name("Identity-V"), Identity, true, std::nullopt, {0x1234}},
        {"DLIdent-V", PDFObject::name("DLIdent-V"), Identity, true, std::nullopt, {0x1234}},
        {"OneByteIdentityH", PDFObject::name("OneByteIdentityH"), IdentityByte, false, std::nullopt,
         {0x12, 0x34, 0xAB}},
        {"OneByteIdentityV", PDFObject::name("OneByteIdentityV"), IdentityByte, true, std::nullopt,
         {0x12, 0x34, 0xAB}},
        {"predefined CJK name", PDFObject::name("UniGB-UCS2-H"), Table, false, "UniGB-UCS2-H", {22698}},
        {"vertical CJK name", PDFObject::name("90ms-RKSJ-V"), Table, true, "90ms-RKSJ-V", {231, 251, 337}},
        {"predefined identity-like name", PDFObject::name("Adobe-Japan1-6"), Table, false, "Adobe-Japan1-6",
         {0x1234}},
        {"unknown name", PDFObject::name("Adobe-Foo1-6"), Table, false, "Adobe-Foo1-6", {}},
        {"unknown vertical name", PDFObject::name("Foo-V"), Table, true, "Foo-V", {}},
        {"empty name", PDFObject::name(""), Table, false, "", {}},
        {"stream with a name", encoding_stream(PDFObject::name("Identity-H")), Identity, false, std::nullopt,
         {0x1234}},
        {"stream with a UTF-8 string", encoding_stream(PDFObject::string("Identity-V")), Identity, true,
         std::nullopt, {0x1234}},
        {"stream with a non-UTF-8 string", encoding_stream(PDFObject::string("Identity-V\xFF")), Table, false,
         std::nullopt, {}},
        {"stream with a CJK name", encoding_stream(PDFObject::name("UniKS-UTF16-V")), Table, true,
         "UniKS-UTF16-V", {}},
        {"stream without CMapName", encoding_stream(std::nullopt), Table, false, std::nullopt, {}},
        {"stream with a numeric CMapName", encoding_stream(PDFObject(5)), Table, false, std::nullopt, {}},
        {"dictionary", PDFObject(Dict{}), Table, false, std::nullopt, {}},
        {"string", PDFObject::string("Identity-H"), Table, false, std::nullopt, {}},
        {"reference is not followed", PDFObject(PDFObjRef{4, 0}), Table, false, std::nullopt, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Encoding is set only when the case supplies one, so the first case sees a font without
        // it.
        Dict font;
        font.set("Subtype", PDFObject::name("Type0"));
        if (c.encoding) font.set("Encoding", *c.encoding);
        const DynCMap map = get_cmap_from_spec(font);
        // The variant index shows which kind was chosen, with no need to probe each if_ accessor.
        EXPECT_EQ(map.value().index(), static_cast<std::size_t>(c.kind)) << c.what;
        EXPECT_EQ(map.is_vertical(), c.vertical) << c.what;
        EXPECT_EQ(collect(map.decode(sample)), c.cids) << c.what;
        // Table maps are checked further: their name, their attributes and whether they brought
        // any codes.
        if (const CMap* cmap = map.if_cmap()) {
            EXPECT_EQ(cmap->name(), c.name) << c.what;
            // The only attribute set is the name.
            EXPECT_EQ(cmap->attrs().size(), c.name ? 1u : 0u) << c.what;
            // Only the predefined names bring codes.
            EXPECT_EQ(cmap->code1_to_cid().empty() && cmap->code2_to_cid().empty() && cmap->code_to_cid().empty(),
                      !c.name || !predefined_cmap(*c.name))
                << c.what;
        }
    }
}

// In 90ms-RKSJ-H, 41 gives 264, 82 A0 gives 843, 80 is dropped and 82 9F gives 842. The vertical
// map keeps 41 at 264 from its parent and overrides 81 41.
TEST(GetCMapFromSpec, PredefinedNamesDecodeThroughTheirData) {
    const struct {
        const char* name;
        Bytes bytes;
        CidList cids;
    } cases[] = {
        // Shift-JIS: one-byte ASCII, two-byte kanji and kana; 0x80 is no code.
        {"90ms-RKSJ-H", {0x41, 0x82, 0xA0, 0x80, 0x82, 0x9F}, {264, 843, 842}},
        // A usecmap child: 90ms-RKSJ-V lays vertical forms over 90ms-RKSJ-H.
        {"90ms-RKSJ-V", {0x41, 0x81, 0x41}, {264, 7887}},
        {"UniJIS-UCS2-H", {0x30, 0x42}, {843}},
        {"GBK-EUC-H", {0xB0, 0xA1}, {940}},
    };
    for (const auto& c : cases) {
        Dict font;
        font.set("Encoding", PDFObject::name(c.name));
        const DynCMap map = get_cmap_from_spec(font);
        ASSERT_NE(map.if_cmap(), nullptr) << c.name;
        EXPECT_EQ(collect(map.decode(c.bytes)), c.cids) << c.name;
    }
    // Built once per process; fonts naming it hold this same map.
    EXPECT_EQ(predefined_cmap("GBK-EUC-H"), predefined_cmap("GBK-EUC-H"));
    // An unknown predefined name gives a null pointer rather than an empty map.
    EXPECT_EQ(predefined_cmap("NoSuch-H"), nullptr);
}

// The measure a map keeps of what its long codes and range bounds hold on
// the heap is what a walk over it finds, a map laid over a parent included.
TEST(CMapMeasure, KeptAsEntriesAreAdded) {
    // Codes of 20 and 24 bytes, and a 20-byte range end, give the measure heap-held bytes to
    // count.
    const Bytes long_code(20, 0x41), other_code(24, 0x42), long_end(20, 0x4F);
    auto walk = [](const CMap& map) {
        std::size_t n = 0;
        // The walk recounts from scratch what code_heap_bytes keeps as a running total: the heap
        // bytes of each long code, plus the capacity of every range bound.
        for (const auto& [code, cid] : map.code_to_cid()) n += string_heap_bytes(code);
        for (const CidRange& r : map.ranges()) n += r.start.capacity() + r.end.capacity();
        return n;
    };
    CMap map;
    const std::function<void()> steps[] = {
        [&] { map.add_code2cid(Bytes{0x41}, 1); },
        [&] { map.add_code2cid(long_code, 2); },
        [&] { map.add_code2cid(long_code, 3); },  // the same code again
        [&] { map.add_code2cid(Bytes{1, 2, 3}, 4); },
        [&] { map.add_cid_range(long_code, long_end, 5); },
        [&] { map.add_cid_range(Bytes{0x10}, Bytes{0x20}, 6); },
        [&] {
            CMap parent;
            parent.add_code2cid(other_code, 7);
            parent.add_code2cid(long_code, 8);
            parent.add_cid_range(Bytes{0x30, 0x00}, Bytes{0x30, 0xFF}, 9);
            // The parent shares long_code with the map and adds other_code and a range. Inheriting
            // must count only what the merged map ends up holding.
            map.inherit(parent);
        },
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        steps[i]();
        // The two measures are compared after every step, so a miscount points to the step that
        // caused it.
        EXPECT_EQ(map.code_heap_bytes(), walk(map)) << "after step " << i;
    }
    // Both distinct long codes must be among the counted bytes once the parent is merged.
    EXPECT_GE(map.code_heap_bytes(), long_code.size() + other_code.size());
}

// In the first case, <20>..<7e> from CID 1 maps 20 to 1 and 42 to 1 + 0x22 = 35, the cidchar maps
// 41 to 900, A2 gives 500 + 2 = 502 and A3 is dropped. In the bad-entries case, the mismatched
// lengths, the non-numeric CID and <zz> are each skipped, while <40>..<41> at 9 survives, giving 9
// and 10. A whole four-byte range maps 00 01 00 02 to 0x10002.
TEST(EmbeddedCMap, ReadsItsEntriesOverItsParent) {
    // clang-format off
    const struct {
        const char* what;
        std::string program;
        std::optional<std::string> use_cmap;
        Bytes bytes;
        std::optional<CidList> cids;  // nullopt: no map
        // Defaults to false, so only the WMode case names it.
        bool vertical = false;
    } cases[] = {
        {"cidrange and cidchar",
         "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n/CMapName /Test def\n"
         "1 begincodespacerange <00> <FF> endcodespacerange\n"
         "2 begincidrange <20> <7e> 1 <a0> <a2> 500 endcidrange\n1 begincidchar <41> 900 endcidchar\n"
         "endcmap CMapName currentdict /CMap defineresource pop end end",
         std::nullopt, {0x20, 0x41, 0x42, 0xA2, 0xA3}, CidList{1, 900, 35, 502}},
        {"WMode 1 is vertical", "/WMode 1 def 1 begincidchar <0102> 7 endcidchar", std::nullopt, {1, 2},
         CidList{7}, true},
        {"usecmap names a predefined parent; the child wins",
         "/90ms-RKSJ-H usecmap 1 begincidchar <41> 5 endcidchar", std::nullopt, {0x41, 0x42, 0x82, 0xA0},
         CidList{5, 265, 843}},
        {"only the program's first usecmap is taken",
         "/90ms-RKSJ-H usecmap /EUC-H usecmap 1 begincidchar <41> 5 endcidchar", std::nullopt,
         {0x41, 0x42, 0x82, 0xA0}, CidList{5, 265, 843}},
        {"UseCMap of the stream", "1 begincidchar <41> 5 endcidchar", "90ms-RKSJ-H", {0x41, 0x42}, CidList{5, 265}},
        {"a range past the code budget stays a range",
         "1 begincidrange <00000000> <ffffffff> 0 endcidrange", std::nullopt, {0, 1, 0, 2}, CidList{0x10002}},
        {"bad entries are skipped one by one",
         "3 begincidrange <20> <0021> 1 <30> <3f> x <40> <41> 9 endcidrange 1 begincidchar <zz> 1 endcidchar",
         std::nullopt, {0x20, 0x30, 0x40, 0x41}, CidList{9, 10}},
        {"a later cidrange wins over earlier cidchars",
         "2 begincidchar <41> 5 <42> 6 endcidchar 1 begincidrange <40> <43> 100 endcidrange 1 begincidchar <43> 7 "
         "endcidchar",
         std::nullopt, {0x41, 0x42, 0x43}, CidList{101, 102, 7}},
        {"a later range kept whole wins over earlier codes, and a later code over it",
         "1 begincidchar <00000005> 55 endcidchar 1 begincidrange <00000000> <ffffffff> 0 endcidrange "
         "1 begincidchar <00000007> 70 endcidchar",
         std::nullopt, {0, 0, 0, 5, 0, 0, 0, 7, 0, 0, 0, 8}, CidList{5, 70, 8}},
        {"a program's range wins over its parent's codes",
         "/90ms-RKSJ-H usecmap 1 begincidrange <8140> <ffff> 0 endcidrange 1 begincidchar <41> 5 endcidchar",
         std::nullopt, {0x41, 0x42, 0x82, 0xA0}, CidList{5, 265, 0x82A0 - 0x8140}},
        {"bf blocks and comments are passed over",
         "% begincidchar <41> 1 endcidchar\n1 beginbfchar <41> <0041> endbfchar", std::nullopt, {0x41},
         std::nullopt},
        {"what follows endcmap is not read",
         "1 begincidchar <41> 5 endcidchar endcmap CMapName currentdict /CMap defineresource pop end end\n"
         "/90ms-RKSJ-H usecmap /WMode 1 def 2 begincidchar <41> 9 <42> 10 endcidchar",
         std::nullopt, {0x41, 0x42}, CidList{5}},
        {"endcmap inside a block ends the program",
         "1 begincidchar <41> 5 endcmap 1 begincidchar <42> 6 endcidchar", std::nullopt, {0x41, 0x42}, CidList{5}},
        {"nothing at all", "", std::nullopt, {}, std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        const Bytes data(c.program.begin(), c.program.end());
        // The second argument is the stream's UseCMap name, which serves as the parent when the
        // program names none.
        const std::optional<CMap> cmap =
            parse_embedded_cmap(data, c.use_cmap ? std::optional<std::string_view>(*c.use_cmap) : std::nullopt);
        // The cases that expect no map are the ones whose programs yield no cidchar or cidrange
        // entry that is read.
        ASSERT_EQ(cmap.has_value(), c.cids.has_value()) << c.what;
        if (!cmap) continue;
        EXPECT_EQ(collect(cmap->decode(c.bytes)), *c.cids) << c.what;
        // Vertical comes from the program's WMode, as in the WMode 1 case.
        EXPECT_EQ(cmap->is_vertical(), c.vertical) << c.what;
    }
}

}  // namespace
