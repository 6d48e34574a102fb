#include "tessera/document/stream_decode.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessera/limits.hpp"

using namespace tessera::document;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kNoCap = std::size_t{1} << 30;

// Text-like bytes that compress to several blocks of real Huffman codes.
Bytes sample(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> dist(0, 15);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>('a' + dist(rng));
    return out;
}

Bytes zlib_compress(const Bytes& in) {
    uLongf size = compressBound(in.size());
    Bytes out(size);
    EXPECT_EQ(compress(out.data(), &size, in.data(), in.size()), Z_OK);
    out.resize(size);
    return out;
}

// Compresses `in` with a full flush after `split` bytes; `flush_end` is where
// the flushed part ends in the output. Everything before it decodes to
// exactly in[0, split), and the next block starts on that byte.
struct Flushed {
    Bytes stream;
    std::size_t flush_end = 0;
};

Flushed deflate_with_flush(const Bytes& in, std::size_t split, int window_bits) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    Flushed f;
    f.stream.resize(deflateBound(&zs, in.size()) + 64);
    zs.next_out = f.stream.data();
    zs.avail_out = static_cast<uInt>(f.stream.size());
    zs.next_in = const_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(split);
    EXPECT_EQ(deflate(&zs, Z_FULL_FLUSH), Z_OK);
    f.flush_end = zs.total_out;
    zs.avail_in = static_cast<uInt>(in.size() - split);
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    f.stream.resize(zs.total_out);
    deflateEnd(&zs);
    return f;
}

Bytes prefix(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + std::min(n, b.size())); }

// The last byte of a zlib stream belongs to its Adler-32 checksum.
Bytes with_bad_checksum(Bytes b) {
    if (!b.empty()) b[b.size() - 1] ^= 0x01;
    return b;
}

bool is_prefix(const Bytes& part, const Bytes& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// ---------------------------------------------------------------- Flate

// Both decoders agree on every kind of damage: flate_decode falls back to the
// recovery decoder, and the recovery decoder keeps what came before the damage.
TEST(FlateDecode, DamagedStreamsKeepWhatCameBefore) {
    const Bytes original = sample(20000, 1);
    const std::size_t half = 10000;
    const Flushed zlib = deflate_with_flush(original, half, 15);
    const Flushed raw = deflate_with_flush(original, half, -15);
    ASSERT_GT(zlib.flush_end, 2u);
    ASSERT_LT(zlib.flush_end, zlib.stream.size());

    const Bytes bad_adler = with_bad_checksum(zlib.stream);
    Bytes bad_block = zlib.stream;
    bad_block[zlib.flush_end] = 0xFF;  // final block of the reserved type 3: an immediate error
    Bytes bad_header = zlib.stream;
    bad_header[0] = 0x79;  // compression method 9
    Bytes trailing = zlib.stream;
    trailing.insert(trailing.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e'});
    // Raw deflate must not happen to start like a zlib header for the case to mean anything.
    ASSERT_FALSE((raw.stream[0] * 256 + raw.stream[1]) % 31 == 0 && (raw.stream[0] & 0x0F) == 8);

    const struct {
        const char* name;
        Bytes in;
        Bytes expected;
    } cases[] = {
        {"clean", zlib.stream, original},
        {"clean from compress()", zlib_compress(original), original},
        {"cut at the flush", prefix(zlib.stream, zlib.flush_end), prefix(original, half)},
        {"wrong checksum", bad_adler, original},
        {"broken block after the flush", bad_block, prefix(original, half)},
        {"data after the end", trailing, original},
        {"no zlib header", raw.stream, {}},
        {"bad header", bad_header, {}},
        {"header only", prefix(zlib.stream, 2), {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(flate_decode(c.in, kNoCap), c.expected) << c.name;
        EXPECT_EQ(decompress_corrupted(c.in, kNoCap), c.expected) << c.name;
    }
}

// Cut inside a block: whatever was decodable is kept, and that is at least
// everything before the flush and never the whole.
TEST(FlateDecode, CutInTheMiddleGivesAPrefix) {
    const Bytes original = sample(20000, 2);
    const Flushed f = deflate_with_flush(original, 10000, 15);
    const std::size_t cut = f.flush_end + (f.stream.size() - f.flush_end) / 2;
    const Bytes in = prefix(f.stream, cut);
    for (const Bytes& got : {flate_decode(in, kNoCap), decompress_corrupted(in, kNoCap)}) {
        EXPECT_TRUE(is_prefix(got, original));
        EXPECT_GE(got.size(), 10000u);
        EXPECT_LT(got.size(), original.size());
    }
}

// A few kilobytes of zeros inflate to 10 MB; the cap cuts exactly and the
// output buffer is never grown past it.
TEST(FlateDecode, OutputCapTruncatesExactly) {
    const std::size_t ten_mb = std::size_t{10} << 20;
    const Bytes zeros = zlib_compress(Bytes(ten_mb, 0));
    ASSERT_LT(zeros.size(), 20000u);
    const Bytes bad_adler = with_bad_checksum(zeros);

    const struct {
        const char* name;
        const Bytes& in;
        std::size_t cap;
        std::size_t expected;
    } cases[] = {
        {"1 MB cap", zeros, std::size_t{1} << 20, std::size_t{1} << 20},
        {"odd cap", zeros, 12345, 12345},
        {"one byte", zeros, 1, 1},
        {"zero cap", zeros, 0, 0},
        {"cap equals the size", zeros, ten_mb, ten_mb},
        {"cap above the size", zeros, ten_mb + 1, ten_mb},
        {"damaged, 1 MB cap", bad_adler, std::size_t{1} << 20, std::size_t{1} << 20},
        {"damaged, no cap", bad_adler, kNoCap, ten_mb},
    };
    for (const auto& c : cases) {
        const Bytes a = flate_decode(c.in, c.cap);
        const Bytes b = decompress_corrupted(c.in, c.cap);
        for (const Bytes* got : {&a, &b}) {
            EXPECT_EQ(got->size(), c.expected) << c.name;
            EXPECT_LE(got->capacity(), std::max(c.cap, c.expected)) << c.name;
            EXPECT_TRUE(std::all_of(got->begin(), got->end(), [](std::uint8_t v) { return v == 0; })) << c.name;
        }
    }
}

TEST(FlateDecode, CapOnOrdinaryDataKeepsTheFirstBytes) {
    const Bytes original = sample(50000, 3);
    const Bytes stream = zlib_compress(original);
    for (std::size_t cap : {std::size_t{1}, std::size_t{4095}, std::size_t{4097}, std::size_t{30000}}) {
        EXPECT_EQ(flate_decode(stream, cap), prefix(original, cap)) << cap;
        EXPECT_EQ(decompress_corrupted(stream, cap), prefix(original, cap)) << cap;
    }
}

// ---------------------------------------------------------------- PNG predictors

struct PngCase {
    const char* name;
    Bytes data;
    std::size_t columns, colors, bpc;
    Bytes expected;
};

TEST(PngPredictor, Rows) {
    // clang-format off
    const PngCase cases[] = {
        // Sub then Up: 1, 1+2, 3+3 and then each plus one.
        {"sub then up", {1, 1, 2, 3, 2, 1, 1, 1}, 3, 1, 8, {1, 3, 6, 2, 4, 7}},
        // Ten one-bit pixels round up to two bytes a row; bpp is still one.
        {"one bit, ten columns", {0, 0xAA, 0xC0, 2, 0x01, 0x01}, 10, 1, 1, {0xAA, 0xC0, 0xAB, 0xC1}},
        {"one bit, sub", {1, 0x10, 0x20}, 10, 1, 1, {0x10, 0x30}},
        {"seventh byte dropped", {0, 5, 6, 2, 1, 1, 9}, 10, 1, 1, {5, 6, 6, 7}},
        // Two bytes a pixel: the left neighbour is two bytes back.
        {"sub, 16-bit", {1, 1, 2, 3, 4}, 2, 1, 16, {1, 2, 4, 6}},
        // Sums wrap at 256.
        {"sub wraps", {1, 200, 100}, 2, 1, 8, {200, 44}},
        {"up wraps", {0, 200, 1, 2, 100, 255}, 2, 1, 8, {200, 1, 44, 0}},
        // RGB, three bytes a pixel. Row 2: (0+10)/2+1=6, (0+20)/2+2=12,
        // (0+30)/2+3=18, (6+200)/2+4=107, (12+250)/2+5=136 (the sum 262 is
        // halved unwrapped), (18+100)/2+6=65.
        {"average", {0, 10, 20, 30, 200, 250, 100, 3, 1, 2, 3, 4, 5, 6}, 2, 3, 8,
         {10, 20, 30, 200, 250, 100, 6, 12, 18, 107, 136, 65}},
        // First row: the row above is zeros, so 250 then 200+125 = 325 mod 256.
        {"average first row", {3, 250, 200}, 2, 1, 8, {250, 69}},
        // Row 2 over [50,10,12]: b=50 wins (0 left), giving 100; then a=100,
        // b=10, c=50 picks c, 7+50=57; then a=57, b=12, c=10 picks a,
        // 250+57 = 307 mod 256 = 51.
        {"paeth", {0, 50, 10, 12, 4, 50, 7, 250}, 3, 1, 8, {50, 10, 12, 100, 57, 51}},
        // 16-bit: left and upper-left are two bytes back. Row 2 over
        // [10,20,30,40]: b wins each time (10, 20, then a=11 b=30 c=10 and
        // a=21 b=40 c=20), each plus one.
        {"paeth, 16-bit", {0, 10, 20, 30, 40, 4, 1, 1, 1, 1}, 2, 1, 16, {10, 20, 30, 40, 11, 21, 31, 41}},
        // Nothing above: Paeth picks the left neighbour, like Sub.
        {"paeth first row", {4, 5, 5, 5}, 3, 1, 8, {5, 10, 15}},
        {"none", {0, 9, 8, 7}, 3, 1, 8, {9, 8, 7}},
        {"unknown type copies", {0, 1, 1, 1, 7, 9, 8, 7}, 3, 1, 8, {1, 1, 1, 9, 8, 7}},
        {"shorter than a row", {1, 2, 3}, 3, 1, 8, {}},
        {"empty", {}, 3, 1, 8, {}},
        {"zero columns", {1, 2, 3}, 0, 1, 8, {}},
    };
    // clang-format on
    for (const auto& c : cases) {
        EXPECT_EQ(apply_png_predictor(c.data, c.columns, c.colors, c.bpc), c.expected) << c.name;
    }
}

// Long Up rows go sixteen bytes at a time; the tail after the last full
// sixteen must come out the same.
TEST(PngPredictor, LongUpRows) {
    const std::size_t n = 41;
    Bytes data;
    data.push_back(0);
    for (std::size_t i = 0; i < n; ++i) data.push_back(250);
    data.push_back(2);
    for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(i));
    const Bytes got = apply_png_predictor(data, n, 1, 8);
    ASSERT_EQ(got.size(), 2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(got[i], 250);
        EXPECT_EQ(got[n + i], (250 + i) % 256) << i;
    }
}

// Sizes that overflow, or rows far longer than the data, give nothing and
// must not try to allocate such a row.
TEST(PngPredictor, HostileSizes) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    const Bytes data(64, 1);
    const struct {
        const char* name;
        std::size_t columns, colors, bpc;
    } cases[] = {
        {"huge columns", kMax, 1, 8},
        {"colors times bits overflows", 1, kMax, 2},
        {"columns times bits overflows", kMax / 4, 1, 8},
        {"row of 2^61 bytes fits in size_t", kMax / 8, 1, 8},
        {"one bit too many for the data", 64 * 8 - 7, 1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(apply_png_predictor(data, c.columns, c.colors, c.bpc).empty()) << c.name;
    }
    // The boundary: exactly one stride of data is one row, here Sub over ones.
    Bytes counting(63);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i + 1);
    EXPECT_EQ(apply_png_predictor(data, 63 * 8, 1, 1), counting);
}

// Rows of many megabytes are undone in steps: the check given runs once
// every limits::kDecodeBytesPerPoll bytes of rows (a document's decode
// answers its work's stop there), and what it throws ends the work.
TEST(PngPredictor, LongRowsRunTheCheckBetweenSteps) {
    static int checks;
    const std::size_t step = tessera::limits::kDecodeBytesPerPoll;
    const struct {
        std::size_t size;
        int checks;
    } cases[] = {{step - 1, 0}, {step, 0}, {step + 1024, 1}, {4 * step + 1023, 3}};
    for (const auto& c : cases) {
        Bytes rows(c.size);  // rows of type 0 and 1023 zeros
        checks = 0;
        EXPECT_EQ(
            apply_png_predictor_in_place(rows.data(), rows.size(), 1023, 1, 8, ChainPolicy::Lenient, [] { ++checks; }),
            c.size / 1024 * 1023);
        EXPECT_EQ(checks, c.checks) << c.size;
    }
    Bytes rows(2 * step);
    EXPECT_THROW(apply_png_predictor_in_place(rows.data(), rows.size(), 1023, 1, 8, ChainPolicy::Lenient,
                                              [] { throw std::runtime_error("stopped"); }),
                 std::runtime_error);
}

TEST(PaethPredictor, Cases) {
    const struct {
        std::uint8_t a, b, c, expected;
    } cases[] = {
        {0, 0, 0, 0},         {5, 0, 0, 5},        // p=5: a exact
        {0, 5, 0, 5},        // p=5: b exact
        {0, 0, 5, 0},        // p=-5: a and b tie at 5, a first
        {10, 20, 15, 15},    // p=15: c exact
        {1, 4, 3, 1},        // p=2: pa=1 ties pc=1, a first
        {1, 7, 3, 7},        // p=5: pb=2 ties pc=2, b before c
        {200, 100, 255, 100}, {255, 0, 128, 128},  // p=127: pc=1
        {0, 10, 255, 0},     // p=-245: in byte arithmetic p=11 would pick b
        {255, 245, 0, 255},  // p=500: in byte arithmetic p=244 would pick b
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paeth_predictor(c.a, c.b, c.c), c.expected) << int{c.a} << "," << int{c.b} << "," << int{c.c};
    }
}

}  // namespace
