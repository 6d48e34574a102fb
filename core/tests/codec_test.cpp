#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lzw_fixture.hpp"
#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"

using namespace tessera::codec;
using tessera::test_support::BitWriter;
using tessera::test_support::lzw_encode;
using tessera::test_support::LzwOptions;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, unsigned alphabet, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<unsigned> dist(0, alphabet - 1);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(dist(rng));
    return out;
}

// ---------------------------------------------------------------- ASCII85

// Plain encoder: four bytes to five digits; a short last group is padded with
// zero bytes and keeps one digit more than it has bytes.
std::string a85_encode(const Bytes& data) {
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 4) {
        const std::size_t n = std::min<std::size_t>(4, data.size() - i);
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? data[i + k] : 0);
        char digits[5];
        for (int k = 4; k >= 0; --k) {
            digits[k] = static_cast<char>('!' + v % 85);
            v /= 85;
        }
        out.append(digits, n + 1);
    }
    return out;
}

TEST(Ascii85Decode, Cases) {
    const struct {
        std::string in;
        Bytes out;
    } cases[] = {
        {"", {}},
        {"<~", {}},
        {"~>", {}},
        {"9jqo^", bytes("Man ")},
        {"<~9jqo^BlbD-~>", bytes("Man is d")},
        {"9jqo^BlbD", bytes("Man is ")},
        {"<~9jqo^~>9jqo^", bytes("Man ")},       // everything after '~' ignored
        {"9jqo", bytes("Man")},
        {"9jn", bytes("Ma")},
        {"9`", bytes("M")},
        {"9jqo^B", bytes("Man ")},  // a single last digit gives nothing
        {std::string("9\0j\nq\to\r ^", 10), bytes("Man ")},
        {"9jvqw{o|^}", bytes("Man ")},  // bytes past 'u' are skipped
        {"z", Bytes(4, 0)},
        {"zz!!", Bytes(9, 0)},
        // 'z' inside a group stands for five '!' digits: "9jq!!" then "!!!".
        {"9jqz", {0x4D, 0x61, 0x53, 0xFD, 0x00, 0x00}},
        // 84 * (85^4 + ... + 1) = 85^5 - 1 = 4437053124 wraps to 4437053124 - 2^32.
        {"uuuuu", {0x08, 0x78, 0x0E, 0xC4}},
        // "<~" counts only at the very start: here '<' is a lone digit and '~' ends the data.
        {"x<~9jqo^", {}},
        {"<~<~9jqo^", {}},
        // A '~' inside what would be a 16-byte run of digits.
        {"!!!!!!!!!!!!!!!~!!!!!!!!!!!!!!!!!!!!", Bytes(12, 0)},
    };
    for (const auto& c : cases) EXPECT_EQ(ascii85decode(bytes(c.in)), c.out) << c.in;
}

TEST(Ascii85Decode, RoundTripsEveryLength) {
    for (std::size_t n = 0; n < 40; ++n) {
        const Bytes data = random_bytes(n, 256, static_cast<unsigned>(n));
        EXPECT_EQ(ascii85decode(bytes(a85_encode(data))), data) << n;
        EXPECT_EQ(ascii85decode(bytes("<~" + a85_encode(data) + "~>")), data) << n;
    }
}

TEST(Ascii85Decode, LongDigitRunsMatchTheByteByByteReading) {
    const Bytes data = random_bytes(4099, 256, 7);
    const std::string encoded = a85_encode(data);
    ASSERT_EQ(ascii85decode(bytes(encoded)), data);
    // Spaces break every 16-byte window, forcing the one-byte-at-a-time path;
    // 'z' shifts the group phase against the 16-byte windows.
    for (std::size_t every : {1, 3, 7, 15, 16, 17, 40}) {
        std::string spaced, zs;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (i % every == 0) spaced.push_back(' ');
            spaced.push_back(encoded[i]);
            if (i % (every * 5 + 1) == 0) zs += "z";
            zs.push_back(encoded[i]);
        }
        EXPECT_EQ(ascii85decode(bytes(spaced)), data) << every;
        std::string zs_as_digits;
        for (char c : zs) zs_as_digits += c == 'z' ? std::string("!!!!!") : std::string(1, c);
        EXPECT_EQ(ascii85decode(bytes(zs)), ascii85decode(bytes(zs_as_digits))) << every;
    }
}

// ---------------------------------------------------------------- ASCIIHex

TEST(AsciiHexDecode, Cases) {
    const struct {
        std::string in;
        Bytes out;
    } cases[] = {
        {"", {}},
        {">", {}},
        {"48656c6C6f>", bytes("Hello")},
        {"4 8\n65>6c6c", bytes("He")},
        {"486>", {0x48, 0x60}},  // odd last digit is a high nibble
        {"414", {0x41, 0x40}},   // no '>' at all
        {"g1h2-zZ", {0x12}},
        {">41", {}},
        {"aBcDeF09", {0xAB, 0xCD, 0xEF, 0x09}},
    };
    for (const auto& c : cases) EXPECT_EQ(asciihexdecode(bytes(c.in)), c.out) << c.in;
}

// ---------------------------------------------------------------- RunLength

TEST(RlDecode, Cases) {
    const struct {
        Bytes in;
        Bytes out;
    } cases[] = {
        {{}, {}},
        {{0x02, 'a', 'b', 'c', 0xFE, 'X', 0x80, 0x00, 'j'}, bytes("abcXXX")},  // 257-254 = 3 copies; 128 ends
        {{0xFF, 'x', 0x00, 'y'}, bytes("xxy")},
        {{0x81, 'z'}, Bytes(128, 'z')},
        // The literal run of 4 passes the end: skipped, and its first byte is
        // read as the next length (a run of one).
        {{0x03, 0x00, 'A'}, bytes("A")},
        {{0x05, 'a', 'b'}, {}},
        {{0x00, 'a', 0xFF}, bytes("a")},  // repeat without its byte
        {{0x80}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(rldecode(c.in), c.out) << ::testing::PrintToString(c.in);

    Bytes literal{0x7F};
    for (int i = 0; i < 128; ++i) literal.push_back(static_cast<std::uint8_t>(i));
    EXPECT_EQ(rldecode(literal), Bytes(literal.begin() + 1, literal.end()));
}

// ---------------------------------------------------------------- LZW

// With an output cap the decoders stop soon after passing it: what they give
// is a prefix of the full output, cut within a run (run-length) or a few
// groups (ASCII85) past the cap.
TEST(CappedDecoders, StopSoonAfterTheCap) {
    Bytes rl;
    for (int i = 0; i < 300; ++i) rl.insert(rl.end(), {0x81, static_cast<std::uint8_t>(i), 0x02, 'a', 'b', 'c'});
    const Bytes a85 = bytes(a85_encode(random_bytes(5000, 256, 3)) + "zzzzzzzz");
    struct Case {
        const char* what;
        Bytes (*decode)(const Bytes&, std::size_t);
        const Bytes* data;
        std::size_t slack;
    };
    const std::vector<Case> cases = {
        {"run-length", [](const Bytes& d, std::size_t m) { return rldecode(d, m); }, &rl, 128},
        {"ascii85", [](const Bytes& d, std::size_t m) { return ascii85decode(d, m); }, &a85, 16},
    };
    for (const Case& c : cases) {
        const Bytes full = c.decode(*c.data, SIZE_MAX);
        for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{100}, std::size_t{4099}, full.size() - 1}) {
            const Bytes part = c.decode(*c.data, cap);
            EXPECT_GT(part.size(), cap) << c.what << " " << cap;
            EXPECT_LE(part.size(), cap + c.slack) << c.what << " " << cap;
            EXPECT_TRUE(std::equal(part.begin(), part.end(), full.begin())) << c.what << " " << cap;
        }
        EXPECT_EQ(c.decode(*c.data, full.size()), full) << c.what;
    }
}

TEST(LzwDecode, ClassicVector) {
    const Bytes stream{0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01};
    EXPECT_EQ(lzw_encode(bytes("-----A---B"), {}), stream);
    EXPECT_EQ(lzwdecode(stream), bytes("-----A---B"));
    for (std::int32_t early : {0, 1, 2, -1}) {
        EXPECT_EQ(lzwdecode_with_earlychange(stream, early), bytes("-----A---B")) << early;
    }
}

TEST(LzwDecode, MaxOutputStopsAfterTheCodeThatPassesIt) {
    // The codes give "-", "--", "--", "A", "---", "B": 1, 3, 5, 6, 9, 10 bytes.
    const Bytes stream{0x80, 0x0B, 0x60, 0x50, 0x22, 0x0C, 0x0C, 0x85, 0x01};
    const struct {
        std::size_t max;
        std::string out;
    } cases[] = {
        {0, "-"}, {1, "---"}, {2, "---"}, {5, "-----A"}, {6, "-----A---"}, {9, "-----A---B"}, {10, "-----A---B"},
    };
    for (const auto& c : cases) EXPECT_EQ(lzwdecode(stream, c.max), bytes(c.out)) << c.max;
}

TEST(LzwDecode, MaxOutputOnALongStream) {
    // A run of one byte makes ever longer strings.
    const Bytes data(200000, 'x');
    const Bytes stream = lzw_encode(data, {});
    ASSERT_EQ(lzwdecode(stream), data);
    for (std::size_t max : {0, 1000, 65536, 199999}) {
        const Bytes out = lzwdecode(stream, max);
        EXPECT_GT(out.size(), max);
        EXPECT_LE(out.size(), max + 4096);
        EXPECT_EQ(out, Bytes(out.size(), 'x'));
    }
}

TEST(LzwDecode, RoundTrips) {
    const Bytes inputs[] = {
        {},
        bytes("a"),
        random_bytes(30000, 256, 1),   // fills the table past 4096 entries
        random_bytes(200000, 3, 2),    // long strings, table full early
        Bytes(100000, 0),
        [] {
            Bytes b;
            for (std::uint32_t i = 0; i < 60000; ++i) b.push_back(static_cast<std::uint8_t>((i * i) >> 5));
            return b;
        }(),
    };
    const LzwOptions options[] = {
        {1, 0, true, true},    {0, 0, true, true},    {1, 4094, true, true},
        {0, 4094, true, true}, {1, 300, true, true},  {0, 513, false, true},
        {1, 512, false, true}, {0, 1025, true, true}, {1, 2048, true, true},
    };
    for (const auto& opt : options) {
        for (const Bytes& data : inputs) {
            const Bytes stream = lzw_encode(data, opt);
            EXPECT_EQ(lzwdecode_with_earlychange(stream, opt.early), data)
                << "early " << opt.early << " reset " << opt.reset_at << " size " << data.size();
        }
    }
}

TEST(LzwDecode, EarlyChangeSettings) {
    const Bytes data = random_bytes(20000, 256, 3);
    const Bytes early = lzw_encode(data, {1});
    const Bytes late = lzw_encode(data, {0});
    ASSERT_NE(early, late);
    EXPECT_EQ(lzwdecode(early), data);
    for (std::int32_t v : {2, -1, 1000}) EXPECT_EQ(lzwdecode_with_earlychange(early, v), data) << v;
    EXPECT_EQ(lzwdecode_with_earlychange(late, 0), data);
    // Read with the other setting, the codes go wrong where the widths part.
    EXPECT_NE(lzwdecode_with_earlychange(early, 0), data);
    EXPECT_NE(lzwdecode_with_earlychange(late, 1), data);
}

// After the k-th code the table holds 257 + k entries (the first code adds
// none). So the early switch to 10 bits (at 511 entries) comes after code
// 254, to 11 (1023) after 766, to 12 (2047) after 1790; the late switches
// (512, 1024, 2048) one code later each. At k = 3839 the table is full.
TEST(LzwDecode, CodeWidthSchedule) {
    const auto stream = [](int first_wide, int n_codes) {
        BitWriter w;
        Bytes expected;
        int width = 9;
        for (int k = 1; k <= n_codes; ++k) {
            const std::uint32_t byte = static_cast<std::uint32_t>(k * 7 % 256);
            w.put(byte, width);
            expected.push_back(static_cast<std::uint8_t>(byte));
            if (width < 12 && k == first_wide + (width == 9 ? 0 : width == 10 ? 512 : 1536)) ++width;
        }
        w.put(257, width);
        return std::pair{w.finish(), expected};
    };
    const auto [early, early_bytes] = stream(254, 5000);
    const auto [late, late_bytes] = stream(255, 5000);
    EXPECT_EQ(lzwdecode_with_earlychange(early, 1), early_bytes);
    EXPECT_EQ(lzwdecode_with_earlychange(late, 0), late_bytes);
    EXPECT_NE(lzwdecode_with_earlychange(early, 0), early_bytes);
    EXPECT_NE(lzwdecode_with_earlychange(late, 1), late_bytes);
    // An end code right after the switch is already read wide.
    EXPECT_EQ(lzwdecode_with_earlychange(stream(254, 254).first, 1), stream(254, 254).second);
    EXPECT_EQ(lzwdecode_with_earlychange(stream(255, 255).first, 0), stream(255, 255).second);
}

TEST(LzwDecode, FullTableKeepsTwelveBitCodesWithoutNewEntries) {
    // 3839 literal codes fill the table; entry 4095 then is (code 3838's byte,
    // code 3839's byte). Code 4095 stays valid and means that pair; 4095 is
    // never replaced by later codes.
    BitWriter w;
    Bytes expected;
    int width = 9;
    for (int k = 1; k <= 3839; ++k) {
        const std::uint8_t byte = static_cast<std::uint8_t>(k % 200);
        w.put(byte, width);
        expected.push_back(byte);
        if (k == 254 || k == 766 || k == 1790) ++width;
    }
    ASSERT_EQ(width, 12);
    const Bytes entry_4095{static_cast<std::uint8_t>(3838 % 200), static_cast<std::uint8_t>(3839 % 200)};
    for (int i = 0; i < 3; ++i) {
        w.put('q', 12);
        expected.push_back('q');
        w.put(4095, 12);
        expected.insert(expected.end(), entry_4095.begin(), entry_4095.end());
    }
    w.put(257, 12);
    EXPECT_EQ(lzwdecode(w.finish()), expected);
}

TEST(LzwDecode, StopsAtEndOfDataOrFirstInvalidCode) {
    const auto codes = [](std::initializer_list<std::uint32_t> list) {
        BitWriter w;
        for (auto c : list) w.put(c, 9);
        return w.finish();
    };
    const struct {
        Bytes stream;
        std::string out;
    } cases[] = {
        {codes({'A', 'B', 257, 'C', 'D'}), "AB"},
        {codes({'A', 'B', 'C'}), "ABC"},         // no end-of-data code
        {codes({'A', 258, 257}), "AAA"},         // the entry being made
        {codes({'A', 'B', 258, 257}), "ABAB"},   // 258 = "AB"
        {codes({'A', 'B', 260, 'C'}), "AB"},     // 260 > next free (259)
        {codes({'A', 'B', 259, 257}), "ABBB"},          // 259 = "B" + "B"
        {codes({'A', 'B', 256, 'C', 259, 257}), "ABC"},  // after the clear 258 is the next free code
        {codes({'A', 'B', 256, 'C', 258, 257}), "ABCCC"},
        {codes({256, 256, 'A', 257}), "A"},
        {codes({300}), ""},
        {codes({'A', 256, 258}), "A"},  // no string to extend right after a clear
        {{}, ""},
        {{0x20}, ""},  // fewer bits than one code
    };
    for (const auto& c : cases) EXPECT_EQ(lzwdecode(c.stream), bytes(c.out)) << c.out;

    Bytes with_tail = lzw_encode(bytes("tail test"), {});
    with_tail.insert(with_tail.end(), {0x00, 0x01, 0xFF, 0x7E});
    EXPECT_EQ(lzwdecode(with_tail), bytes("tail test"));

    EXPECT_EQ(lzwdecode(lzw_encode(bytes("no end code"), {1, 0, false, false})), bytes("no end code"));
}

}  // namespace
