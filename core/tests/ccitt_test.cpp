#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/codec/ccitt.hpp"
#include "tessera/limits.hpp"

using namespace tessera::codec::ccitt;
using Bytes = std::vector<std::uint8_t>;
using Line = std::vector<std::int8_t>;

namespace {

// Concatenated code bits, most significant bit first, the last byte padded
// with zeros (which the mode tree absorbs).
Bytes pack_bits(std::string_view bits) {
    Bytes out((bits.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] == '1') out[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
    return out;
}

Line line_of(std::string_view digits) {
    Line out;
    for (char c : digits) out.push_back(static_cast<std::int8_t>(c - '0'));
    return out;
}

std::string digits_of(const Line& line) {
    std::string out;
    for (auto v : line) out.push_back(static_cast<char>('0' + v));
    return out;
}

// A parser whose reference line is `ref` (and whose width is its length).
CCITTG4Parser with_refline(std::string_view ref) {
    CCITTG4Parser p(ref.size());
    p.set_curline(line_of(ref));
    p.reset_line();
    return p;
}

constexpr std::string_view kV0 = "1", kVR1 = "011", kVL1 = "010", kVR2 = "000011", kVL2 = "000010", kVR3 = "0000011",
                           kVL3 = "0000010", kHoriz = "001", kPass = "0001", kEofb = "000000000001000000000001";

// ---------------------------------------------------------------- code trees

std::vector<std::int32_t> leaf_runs(const HuffTree& tree) {
    std::vector<std::int32_t> runs;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const HuffNode& n = tree.node(static_cast<std::int32_t>(i));
        if (n.leaf) {
            EXPECT_EQ(n.value.kind, HuffValue::Kind::Int);
            runs.push_back(n.value.run);
        }
    }
    return runs;
}

TEST(CcittTrees, RunTreesHoldEveryRunLengthOnce) {
    // A mistyped code would either conflict (and throw while building) or
    // replace another run's leaf, losing that run.
    std::multiset<std::int32_t> expected;
    for (std::int32_t r = 0; r < 64; ++r) expected.insert(r);
    for (std::int32_t r = 64; r <= 2560; r += 64) expected.insert(r);
    for (const HuffTree* tree : {&white_tree(), &black_tree()}) {
        auto runs = leaf_runs(*tree);
        EXPECT_EQ(runs.size(), 104u);
        EXPECT_EQ(std::multiset<std::int32_t>(runs.begin(), runs.end()), expected);
    }
}

TEST(CcittTrees, ModeAndUncompressedCodes) {
    struct Case {
        std::string_view bits;
        Mode mode;
    // clang-format off
    } cases[] = {
        {"1", {ModeKind::Vertical, 0}},       {"011", {ModeKind::Vertical, 1}},
        {"010", {ModeKind::Vertical, -1}},    {"0000011", {ModeKind::Vertical, 3}},
        {"0000010", {ModeKind::Vertical, -3}}, {"001", {ModeKind::Horizontal, 0}},
        {"0001", {ModeKind::Pass, 0}},        {"0000001111", {ModeKind::Uncompressed, 0}},
        {"0000001000", {ModeKind::Extension, 1}}, {"0000001110", {ModeKind::Extension, 7}},
        {kEofb, {ModeKind::Eofb, 0}},
    };
    // clang-format on
    for (const auto& c : cases) {
        const std::int32_t at = mode_tree().find(c.bits);
        ASSERT_NE(at, HuffNode::kNone) << c.bits;
        const HuffNode& n = mode_tree().node(at);
        ASSERT_TRUE(n.leaf) << c.bits;
        EXPECT_EQ(n.value.mode, c.mode) << c.bits;
    }
    const std::int32_t t = uncompressed_tree().find("00000000010");
    ASSERT_NE(t, HuffNode::kNone);
    EXPECT_EQ(uncompressed_tree().node(t).value.text_view(), "T10000");
}

TEST(CcittTrees, BuildingRefusesConflictsAndReplacesDuplicates) {
    HuffTree tree;
    tree.add("01", HuffValue::of_run(5));
    EXPECT_THROW(
        {
            try {
                tree.add("011", HuffValue::of_run(6));
            } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "Conflicting Huffman codes");
                throw;
            }
        },
        std::logic_error);
    tree.add("01", HuffValue::of_run(7));
    const std::int32_t at = tree.find("01");
    ASSERT_NE(at, HuffNode::kNone);
    EXPECT_EQ(tree.node(at).value.run, 7);
    EXPECT_EQ(tree.find("1"), HuffNode::kNone);
}

// ---------------------------------------------------------------- single steps

struct StepCase {
    const char* name;
    std::string_view ref;      // reference line; the width is its length
    std::string_view cur;      // current line before the step
    std::ptrdiff_t curpos;
    std::int8_t color;
    char step;                 // 'V' vertical, 'P' pass, 'H' horizontal
    std::int32_t a = 0, b = 0; // dx, or n1 and n2
    std::string_view want;     // current line after the step
    std::ptrdiff_t want_pos;
    std::int8_t want_color;
};

TEST(CcittSteps, Table) {
    const StepCase cases[] = {
        // b1 is the first change to black after the start: position 3.
        {"V0 at line start", "11100011", "11111111", -1, 1, 'V', 0, 0, "11111111", 3, 0},
        {"VR2 at line start", "11100011", "11111111", -1, 1, 'V', 2, 0, "11111111", 5, 0},
        {"VL1 black run", "11100011", "11111111", 2, 0, 'V', -1, 0, "11000111", 5, 1},
        // b1 + dx below zero: a1 is the width.
        {"VL3 before 0", "01111111", "11111111", -1, 1, 'V', -3, 0, "11111111", 8, 0},
        // a1 past the width is cut to it.
        {"VR3 past end", "11111110", "11111111", -1, 1, 'V', 3, 0, "11111111", 8, 0},
        // a1 before a0: the pixels between them take the colour.
        {"V back", "11110111", "11111111", 3, 0, 'V', -3, 0, "11011111", 2, 1},
        // Pass: b2 is where the reference turns back to white (6).
        {"pass white", "11100011", "11111111", -1, 1, 'P', 0, 0, "11111111", 6, 1},
        {"pass black", "00011100", "11111111", 0, 0, 'P', 0, 0, "00000011", 6, 0},
        {"pass no change", "11111111", "11111111", -1, 1, 'P', 0, 0, "11111111", 8, 1},
        {"horizontal", "1111", "1111", -1, 1, 'H', 1, 2, "1001", 3, 1},
        {"horizontal cut", "1111", "1111", -1, 1, 'H', 3, 3, "1110", 4, 1},
        {"horizontal black first", "1111", "1111", 1, 0, 'H', 2, 1, "1001", 4, 0},
        {"horizontal zero runs", "1111", "1111", -1, 1, 'H', 0, 0, "1111", 0, 1},
        {"horizontal huge runs", "1111", "1111", 1, 1, 'H', -1, -1, "1111", 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CCITTG4Parser p = with_refline(c.ref);
        p.set_curline(line_of(c.cur));
        p.set_curpos(c.curpos);
        p.set_color(c.color);
        // A negative run stands for the largest one.
        auto run = [](std::int32_t v) { return v < 0 ? SIZE_MAX : static_cast<std::size_t>(v); };
        switch (c.step) {
            case 'V': p.do_vertical(c.a); break;
            case 'P': p.do_pass(); break;
            default: p.do_horizontal(run(c.a), run(c.b));
        }
        EXPECT_EQ(digits_of(p.curline()), c.want);
        EXPECT_EQ(p.curpos(), c.want_pos);
        EXPECT_EQ(p.color(), c.want_color);
    }
}

TEST(CcittSteps, ChangingElements) {
    struct Case {
        std::string_view ref;
        std::ptrdiff_t curpos;
        std::int8_t color;
        std::size_t b1, b2;
    } cases[] = {
        {"11100011", -1, 1, 3, 6},
        {"11100011", 3, 1, 8, 8},   // no black start after 3
        {"11100011", 2, 0, 6, 8},   // white start at 6; the end counts as b2
        {"01111111", -1, 1, 0, 1},  // position 0 changes from the imaginary white
        {"00000000", -1, 0, 8, 8},  // black from the start: no change to white
        {"", -1, 1, 0, 0},
        {"1010", 100, 1, 4, 4},
        {"1010", std::numeric_limits<std::ptrdiff_t>::max(), 1, 4, 4},
        {"1010", std::numeric_limits<std::ptrdiff_t>::min(), 1, 1, 2},
        {"1010", -1, 7, 1, 4},      // a colour that is neither: every change differs from it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + " @" + std::to_string(c.curpos));
        CCITTG4Parser p = with_refline(c.ref);
        p.set_curpos(c.curpos);
        p.set_color(c.color);
        EXPECT_EQ(p.find_b1(), c.b1);
        EXPECT_EQ(p.find_b2(), c.b2);
    }
}

TEST(CcittSteps, GetBits) {
    CCITTG4Parser p(4);
    EXPECT_EQ(p.get_bits(), "");
    p.do_horizontal(1, 2);
    EXPECT_EQ(p.get_bits(), "100");
    // Positions past the line read up to its end; entries that are not
    // digits are written as numbers.
    p.set_curline(Line{1, -1, 12, 0});
    p.set_curpos(1000);
    EXPECT_EQ(p.get_bits(), "1-1120");
    p.set_curpos(std::numeric_limits<std::ptrdiff_t>::min());
    EXPECT_EQ(p.get_bits(), "");
}

// Steps on a state no decoding would reach stay inside the lines.
TEST(CcittSteps, OutOfRangeStateStaysInsideTheLines) {
    const std::ptrdiff_t positions[] = {std::numeric_limits<std::ptrdiff_t>::min(), -2, 0, 3, 7, 8, 9, 1 << 30,
                                        std::numeric_limits<std::ptrdiff_t>::max()};
    const Line lines[] = {Line{}, Line{0, 1}, Line(8, 0), Line(20, 1), Line{5, -7, 100, -128}};
    const std::int8_t colors[] = {0, 1, -128, 127};
    for (std::size_t width : {std::size_t{0}, std::size_t{8}}) {
        for (const Line& line : lines) {
            for (std::ptrdiff_t pos : positions) {
                for (std::int8_t color : colors) {
                    CCITTG4Parser p(width);
                    p.set_curline(line);
                    p.reset_line();  // the odd line becomes the reference
                    p.set_curline(line);
                    for (int step = 0; step < 4; ++step) {
                        p.set_curpos(pos);
                        p.set_color(color);
                        if (step == 0) p.do_vertical(std::numeric_limits<std::int32_t>::min());
                        if (step == 1) p.do_vertical(std::numeric_limits<std::int32_t>::max());
                        if (step == 2) p.do_pass();
                        if (step == 3) p.do_horizontal(SIZE_MAX, SIZE_MAX);
                        EXPECT_EQ(p.curline().size(), line.size());
                        (void)p.get_bits();
                    }
                    // The state then decodes without harm.
                    p.set_curpos(pos);
                    p.feedbytes(pack_bits("1011001111000001000001111000000010"));
                    for (const auto& done : p.take_completed_lines())
                        EXPECT_LE(done.bits.size(), std::max(width, line.size()));
                }
            }
        }
    }
}

// ---------------------------------------------------------------- decoding

TEST(CcittDecode, VerticalZeroOnWhiteFinishesTheLine) {
    CCITTG4Parser p(8);
    EXPECT_EQ(p.get_bits(), "");
    p.feedbytes(pack_bits(kV0));
    auto lines = p.take_completed_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].y, 0u);
    EXPECT_EQ(digits_of(lines[0].bits), "11111111");
    EXPECT_EQ(p.y(), 1u);
    EXPECT_EQ(p.curpos(), -1);
}

TEST(CcittDecode, ZerosAreAbsorbed) {
    CCITTG4Parser p(8);
    p.feedbytes(Bytes(1000, 0));
    EXPECT_TRUE(p.completed_lines().empty());
    EXPECT_EQ(p.curpos(), -1);
    EXPECT_EQ(p.state(), ParseState::Mode);
}

TEST(CcittDecode, TwoLinesAgainstTheirReference) {
    // Line 0: white 2, black 3, white 3 by horizontal mode then V0.
    // Line 1: the same edges one pixel to the right: VR1, VR1, then V0 at the end.
    std::string bits;
    bits += kHoriz;
    bits += "0111";  // white 2
    bits += "10";    // black 3
    bits += kV0;     // a1 = b1 = width: white to the end
    bits += kVR1;
    bits += kVR1;
    bits += kV0;
    CCITTG4Parser p(8);
    p.feedbytes(pack_bits(bits));
    auto lines = p.take_completed_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(digits_of(lines[0].bits), "11000111");
    EXPECT_EQ(digits_of(lines[1].bits), "11100011");
    EXPECT_EQ(lines[1].y, 1u);
}

TEST(CcittDecode, HorizontalMakeUpCodesAreSummed) {
    // White 64 + 10: the first run is complete, the black one is next.
    const std::string white = std::string(kHoriz) + "11011" + "00111";
    CCITTG4Parser p(200);
    p.feedbytes(pack_bits(white));
    EXPECT_EQ(p.state(), ParseState::Horiz2);
    EXPECT_EQ(p.n1(), 74u);
    EXPECT_EQ(p.color(), kBlack);
    // Then black 3 ends the step.
    p = CCITTG4Parser(200);
    p.feedbytes(pack_bits(white + "10"));
    EXPECT_EQ(p.state(), ParseState::Mode);
    EXPECT_EQ(p.curpos(), 77);
    EXPECT_EQ(p.get_bits(), std::string(74, '1') + "000");
}

TEST(CcittDecode, HorizontalRunPastTheEndFinishesTheLine) {
    CCITTG4Parser p(10);
    p.feedbytes(pack_bits(std::string(kHoriz) + "11011" + "00111" + "10"));  // white 74, black 3
    auto lines = p.take_completed_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(digits_of(lines[0].bits), "1111111111");
}

TEST(CcittDecode, CodesMayCrossFeedBoundaries) {
    const std::string bits = std::string(kHoriz) + "0111" + "10" + std::string(kV0);
    const Bytes data = pack_bits(bits);
    CCITTG4Parser whole(8), split(8);
    whole.feedbytes(data);
    for (std::uint8_t b : data) split.feedbytes(Bytes{b});
    EXPECT_EQ(digits_of(whole.take_completed_lines().at(0).bits), digits_of(split.take_completed_lines().at(0).bits));
}

TEST(CcittDecode, EofbStopsTheFeed) {
    CCITTG4Parser p(8);
    p.feedbytes(pack_bits(std::string(kEofb) + "11111111"));
    EXPECT_TRUE(p.completed_lines().empty());
    p.feedbytes(Bytes{0xFF, 0xFF});
    EXPECT_TRUE(p.completed_lines().empty());
    p.reset();
    p.feedbytes(Bytes{0x80});
    EXPECT_EQ(p.completed_lines().size(), 1u);
}

TEST(CcittDecode, ExtensionCodesAreIgnored) {
    CCITTG4Parser p(8);
    // Extension 1, then a 0 bit: Extension 1 again, then 1: Extension 2.
    p.feedbytes(
        pack_bits("0000001000"
                  "0"
                  "1"));
    EXPECT_EQ(p.state(), ParseState::Mode);
    EXPECT_TRUE(p.completed_lines().empty());
    EXPECT_EQ(p.curpos(), -1);
    // Extension 7 then a 1 bit selects uncompressed mode.
    CCITTG4Parser q(8);
    q.feedbytes(
        pack_bits("0000001110"
                  "1"));
    EXPECT_EQ(q.state(), ParseState::Uncompressed);
}

TEST(CcittDecode, UncompressedMode) {
    CCITTG4Parser p(8);
    // V0 would finish the line; start with VL3 on a white reference line:
    // b1 = 8, a1 = 5, so the line holds five white pixels and the colour is black.
    std::string bits = std::string(kVL3);
    bits += "0000001111";  // uncompressed mode
    bits += "01";          // pixels 0 1
    bits += "00000010";    // T10: leave, colour white... (T then colour digit 1, then "0")
    p.feedbytes(pack_bits(bits));
    EXPECT_EQ(p.state(), ParseState::Mode);
    EXPECT_EQ(p.color(), 1);
    // 5 white, then 0, 1, then the trailing 0 of T10 finishes the line.
    auto lines = p.take_completed_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(digits_of(lines[0].bits), "11111010");
}

TEST(CcittDecode, UncompressedPixelsAtLineStartAreDropped) {
    CCITTG4Parser p(4);
    p.feedbytes(pack_bits(std::string("0000001111") + "1" + "00001"));
    EXPECT_EQ(p.curpos(), -1);
    EXPECT_EQ(digits_of(p.curline()), "1111");
}

TEST(CcittDecode, WidthZeroFinishesAnEmptyLinePerCode) {
    CCITTG4Parser p(0);
    p.feedbytes(pack_bits(std::string(kV0) + std::string(kPass) + std::string(kVL3)));
    auto lines = p.take_completed_lines();
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_TRUE(l.bits.empty());
}

TEST(CcittDecode, ResetDiscardsLines) {
    CCITTG4Parser p(8);
    p.feedbytes(Bytes{0xC0});
    EXPECT_EQ(p.completed_lines().size(), 2u);
    p.reset();
    EXPECT_TRUE(p.take_completed_lines().empty());
    EXPECT_EQ(p.y(), 0u);
}

TEST(CcittDecode, WidthPastTheLimitIsRefused) {
    EXPECT_THROW(CCITTG4Parser(tessera::limits::kMaxCcittWidth + 1), std::length_error);
    EXPECT_THROW(CCITTG4Parser(SIZE_MAX), std::length_error);
    EXPECT_THROW(CCITTFaxDecoder(SIZE_MAX), std::length_error);
}

TEST(CcittDecode, KeptLinesAreCapped) {
    const std::size_t width = tessera::limits::kMaxCcittWidth;
    CCITTG4Parser p(width);
    p.feedbytes(Bytes(40, 0xFF));  // 320 lines, each one V0 code
    const std::size_t cost = width + sizeof(CompletedLine);
    const std::size_t fit = tessera::limits::kMaxCcittHeldLineBytes / cost;
    ASSERT_LT(fit, 320u);
    EXPECT_EQ(p.completed_lines().size(), fit);
    // Taking the lines lets decoding go on.
    EXPECT_EQ(p.take_completed_lines().size(), fit);
    p.feedbytes(Bytes{0xFF});
    EXPECT_EQ(p.completed_lines().size(), 8u);
}

TEST(CcittDecode, ASinkWithoutReceiverDropsLinesAndGoesOn) {
    CCITTG4Parser p(tessera::limits::kMaxCcittWidth);
    p.feedbytes(Bytes(40, 0xFF), LineSink{nullptr, nullptr});  // past the cap of kept lines
    EXPECT_TRUE(p.completed_lines().empty());
    EXPECT_EQ(p.y(), 320u);
}

// Finishing a line costs its width whether or not it is kept, so a feed stops
// once its lines hold as many pixels as the largest image; the next feed goes
// on from there.
TEST(CcittDecode, FeedStopsAfterItsPixelBudget) {
    const std::size_t width = tessera::limits::kMaxCcittWidth;
    const std::size_t budget_lines = tessera::limits::kMaxCcittFeedPixels / width;
    CCITTG4Parser p(width);
    p.feedbytes(Bytes(budget_lines, 0xFF), LineSink{nullptr, nullptr});  // 8 lines a byte
    EXPECT_EQ(p.y(), budget_lines + 1);
    p.feedbytes(Bytes{0xFF}, LineSink{nullptr, nullptr});
    EXPECT_EQ(p.y(), budget_lines + 9);
}

// ---------------------------------------------------------------- decoder

TEST(CcittFaxDecoder, PacksLines) {
    struct Case {
        std::size_t width;
        bool reversed;
        Line bits;
        Bytes want;
    } cases[] = {
        {10, false, Line(10, 1), {0xFF, 0xC0}},
        {10, true, Line(10, 1), {0x00, 0x00}},
        {8, false, Line{1, 0, 1, 0, 0, 0, 0, 1}, {0xA1}},
        {8, true, Line{1, 0, 1, 0, 0, 0, 0, 1}, {0x5E}},
        {3, false, Line{1, 0, 1}, {0xA0}},
        {3, false, Line{}, {}},
        {9, true, Line{0, 0, 0, 0, 0, 0, 0, 0, 0}, {0xFF, 0x80}},
    };
    for (const auto& c : cases) {
        CCITTFaxDecoder d(c.width, false, c.reversed);
        d.output_line(0, c.bits);
        EXPECT_EQ(d.close(), c.want);
        EXPECT_EQ(d.close(), c.want);
    }
}

// Entries set from outside may be any byte: non-zero packs as 1 (with
// BlackIs1, anything but 1 does), eight at a time or one by one.
TEST(CcittFaxDecoder, PacksAnyEntries) {
    std::mt19937 rng(11);
    for (int round = 0; round < 200; ++round) {
        Line line(rng() % 41);
        for (auto& v : line) v = static_cast<std::int8_t>(rng() % 4 == 0 ? rng() : rng() % 2);
        for (bool reversed : {false, true}) {
            Bytes want((line.size() + 7) / 8, 0);
            for (std::size_t i = 0; i < line.size(); ++i)
                if ((reversed ? 1 - line[i] : line[i]) != 0) want[i / 8] |= static_cast<std::uint8_t>(0x80 >> (i % 8));
            CCITTFaxDecoder d(8, false, reversed);
            d.output_line(0, line);
            EXPECT_EQ(d.close(), want) << round << " " << reversed;
        }
    }
}

TEST(CcittFaxDecoder, FeedPacksEveryFinishedLine) {
    CCITTFaxDecoder d(10);
    d.feedbytes(Bytes{0xC0});  // two V0 codes: two white lines
    EXPECT_EQ(d.close(), (Bytes{0xFF, 0xC0, 0xFF, 0xC0}));
    // An unfinished line is not output.
    d.feedbytes(pack_bits(std::string(kHoriz) + "0111" + "10"));
    EXPECT_EQ(d.close().size(), 4u);
    CCITTFaxDecoder r(10, false, true);
    r.feedbytes(pack_bits(std::string(kHoriz) + "0111" + "10" + std::string(kV0)));
    EXPECT_EQ(r.close(), (Bytes{0x38, 0x00}));  // black pixels 2..4 as 1 bits
}

TEST(CcittFaxDecoder, OutputIsCapped) {
    CCITTFaxDecoder d(16, false, false, 5);
    d.feedbytes(Bytes{0xFF});
    EXPECT_EQ(d.close(), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

// ---------------------------------------------------------------- round trip

// A plain group 4 encoder for random images: the decoder must give back
// every pixel.
class Encoder {
public:
    explicit Encoder(std::size_t width) : width_(width), ref_(width, 1) {}

    void line(const Line& cur) {
        std::ptrdiff_t a0 = -1;
        std::int8_t color = 1;
        auto change = [&](const Line& l, std::ptrdiff_t from, std::int8_t c) -> std::size_t {
            // First position > from where l turns to a colour other than c.
            for (std::size_t p = from < 0 ? 0 : static_cast<std::size_t>(from) + 1; p < width_; ++p) {
                const std::int8_t prev = p == 0 ? 1 : l[p - 1];
                if (l[p] != prev && l[p] != c) return p;
            }
            return width_;
        };
        while (a0 < static_cast<std::ptrdiff_t>(width_)) {
            const std::size_t a1 = change(cur, a0, color);
            const std::size_t a2 =
                a1 < width_ ? change(cur, static_cast<std::ptrdiff_t>(a1), static_cast<std::int8_t>(1 - color))
                            : width_;
            const std::size_t b1 = change(ref_, a0, color);
            const std::size_t b2 =
                b1 < width_ ? change(ref_, static_cast<std::ptrdiff_t>(b1), static_cast<std::int8_t>(1 - color))
                            : width_;
            if (b2 < a1) {
                bits_ += "0001";
                a0 = static_cast<std::ptrdiff_t>(b2);
            } else if (a1 + 3 >= b1 && b1 + 3 >= a1) {
                static const char* kV[] = {"0000010", "000010", "010", "1", "011", "000011", "0000011"};
                bits_ += kV[static_cast<std::ptrdiff_t>(a1) - static_cast<std::ptrdiff_t>(b1) + 3];
                a0 = static_cast<std::ptrdiff_t>(a1);
                color = static_cast<std::int8_t>(1 - color);
            } else {
                const std::size_t start = a0 < 0 ? 0 : static_cast<std::size_t>(a0);
                bits_ += "001";
                run(a1 - start, color);
                run(a2 - a1, static_cast<std::int8_t>(1 - color));
                a0 = static_cast<std::ptrdiff_t>(a2);
            }
        }
        ref_ = cur;
    }
    const std::string& bits() const { return bits_; }

private:
    void run(std::size_t n, std::int8_t color) {
        const HuffTree& tree = color == 1 ? white_tree() : black_tree();
        while (n >= 2560) emit(tree, 2560), n -= 2560;
        if (n >= 64) emit(tree, static_cast<std::int32_t>(n / 64 * 64)), n %= 64;
        emit(tree, static_cast<std::int32_t>(n));
    }
    // The code of a run, found by walking the tree.
    void emit(const HuffTree& tree, std::int32_t run) {
        std::string path;
        ASSERT_TRUE(find(tree, HuffTree::kRoot, run, path)) << run;
        bits_ += path;
    }
    static bool find(const HuffTree& tree, std::int32_t at, std::int32_t run, std::string& path) {
        const HuffNode& n = tree.node(at);
        if (n.leaf) return n.value.run == run;
        for (int bit = 0; bit < 2; ++bit) {
            if (n.child[bit] == HuffNode::kNone) continue;
            path.push_back(static_cast<char>('0' + bit));
            if (find(tree, n.child[bit], run, path)) return true;
            path.pop_back();
        }
        return false;
    }

    std::size_t width_;
    Line ref_;
    std::string bits_;
};

TEST(CcittRoundTrip, RandomImagesDecodeToTheirPixels) {
    std::mt19937 rng(7);
    for (std::size_t width : {1u, 7u, 8u, 33u, 200u, 3000u}) {
        for (int density : {2, 10, 300}) {
            std::vector<Line> image;
            Encoder enc(width);
            for (int y = 0; y < 12; ++y) {
                Line line(width);
                std::int8_t c = static_cast<std::int8_t>(rng() & 1);
                for (auto& v : line) {
                    if (rng() % static_cast<unsigned>(density) == 0) c = static_cast<std::int8_t>(1 - c);
                    v = c;
                }
                enc.line(line);
                image.push_back(line);
            }
            CCITTG4Parser p(width);
            p.feedbytes(pack_bits(enc.bits() + std::string(kEofb)));
            auto lines = p.take_completed_lines();
            ASSERT_EQ(lines.size(), image.size()) << width << " " << density;
            for (std::size_t y = 0; y < image.size(); ++y) EXPECT_EQ(lines[y].bits, image[y]) << width << " " << y;
        }
    }
}

}  // namespace
