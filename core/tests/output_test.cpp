#include "tessera/codec/output.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "lzw_fixture.hpp"
#include "pdf_fixture.hpp"
#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"
#include "tessera/document/stream_decode.hpp"

using tessera::codec::Output;
using tessera::codec::OutputGate;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A gate that allows `allow` bytes and records every draw.
struct CountingGate final : OutputGate {
    std::size_t allow;
    std::vector<std::size_t> draws;
    std::size_t drawn = 0;
    explicit CountingGate(std::size_t a) : allow(a) {}
    bool draw(std::size_t n) override {
        draws.push_back(n);
        drawn += n;
        return drawn <= allow;
    }
};

Bytes deflated(const Bytes& data) { return tessera_test::deflated(data, 9); }

Bytes pattern(std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>("0 0 m 1 1 l S\n"[i % 14]);
    return out;
}

}  // namespace

// Small outputs stay in a vector, large ones move into a mapping; either
// way the bytes are those appended, handed on as a vector or shared.
TEST(Output, KeepsWhatIsAppendedSmallOrLarge) {
    for (std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{1} << 20, (std::size_t{5} << 20) + 7}) {
        SCOPED_TRACE(n);
        const Bytes want = pattern(n);
        for (bool shared : {false, true}) {
            Output out;
            for (std::size_t at = 0; at < n; at += 3000)
                out.append(want.data() + at, std::min<std::size_t>(3000, n - at));
            ASSERT_EQ(out.size(), n);
            out.truncate(n / 2);
            if (shared) {
                const tessera::model::SharedBytes s = out.take_shared();
                EXPECT_TRUE(std::equal(s.span().begin(), s.span().end(), want.begin(), want.begin() + n / 2));
                EXPECT_EQ(s.size(), n / 2);
            } else {
                EXPECT_EQ(out.take_vector(), Bytes(want.begin(), want.begin() + n / 2));
            }
            EXPECT_EQ(out.size(), 0u);
        }
    }
}

// Each decoder of data that may inflate draws what it makes from the gate,
// a block at a time: with room enough, the draws add up to the output
// exactly; past the room, it stops within a block of it, its output a
// prefix of the whole.
TEST(Output, DecodersDrawAsTheyInflateAndStopAtTheFirstRefusal) {
    constexpr std::size_t kWhole = std::size_t{12} << 20;
    const Bytes plain = pattern(kWhole);
    const Bytes flate = deflated(plain);
    tessera::test_support::LzwOptions lzw_options;
    lzw_options.reset_at = 4000;
    const Bytes lzw = tessera::test_support::lzw_encode(plain, lzw_options);
    Bytes runs;  // 128 bytes from every two
    for (std::size_t i = 0; i < kWhole / 128; ++i) runs.insert(runs.end(), {0x81, static_cast<std::uint8_t>(i)});
    const Bytes zeros(kWhole / 4 / 5 * 5, 'z');  // four zero bytes from every digit
    struct Case {
        const char* what;
        const Bytes* data;
        std::function<void(const Bytes&, Output&)> decode;
    };
    const std::vector<Case> cases = {
        {"flate", &flate,
         [](const Bytes& d, Output& o) {
             tessera::document::flate_decode(d, SIZE_MAX, tessera::document::ChainPolicy::Lenient, o);
         }},
        {"lzw", &lzw, [](const Bytes& d, Output& o) { tessera::codec::lzwdecode_with_earlychange(d, 1, SIZE_MAX, o); }},
        {"run-length", &runs, [](const Bytes& d, Output& o) { tessera::codec::rldecode(d, SIZE_MAX, o); }},
        {"ascii85", &zeros, [](const Bytes& d, Output& o) { tessera::codec::ascii85decode(d, SIZE_MAX, o); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingGate ample(SIZE_MAX);
        Output whole(&ample);
        c.decode(*c.data, whole);
        EXPECT_TRUE(whole.settle());
        EXPECT_GE(whole.size(), kWhole / 2);
        EXPECT_EQ(ample.drawn, whole.size());
        EXPECT_LE(ample.draws.size(), whole.size() / Output::kDrawBlock + 1);
        const Bytes all = whole.take_vector();

        const std::size_t allow = 3 * Output::kDrawBlock + 100;
        CountingGate gate(allow);
        Output part(&gate);
        c.decode(*c.data, part);
        EXPECT_FALSE(part.settle());
        EXPECT_TRUE(part.refused());
        EXPECT_GT(gate.drawn, allow);
        EXPECT_LE(part.size(), allow + Output::kDrawBlock + (64 << 10));  // and a decoder's last chunk
        EXPECT_TRUE(std::equal(part.span().begin(), part.span().end(), all.begin()));
        // Nothing is drawn once a draw was refused.
        const std::size_t draws = gate.draws.size();
        part.append(all.data(), 10);
        EXPECT_FALSE(part.settle());
        EXPECT_EQ(gate.draws.size(), draws);
    }
}
