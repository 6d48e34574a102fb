#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tessera/codec/jbig2.hpp"
#include "tessera/limits.hpp"

using namespace tessera::codec;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kHeader = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x01};

// A page information segment (type 48) of page 1, a symbol dictionary (0)
// with no references, and an immediate generic region (38) that refers to
// segment 1 and retains it: a typical embedded stream.
const Bytes kPageInfo = {0, 0, 0, 0, 0x30, 0x00, 0x01, 0, 0, 0, 3, 0xAA, 0xBB, 0xCC};
const Bytes kSymbols = {0, 0, 0, 1, 0x00, 0x00, 0x01, 0, 0, 0, 2, 0x11, 0x22};
const Bytes kRegion = {0, 0, 0, 2, 0x26, 0x21, 0x01, 0x01, 0, 0, 0, 4, 1, 2, 3, 4};
const Bytes kEndOfPage1 = {0, 0, 0, 3, 0x31, 0x00, 0x01, 0, 0, 0, 0};
const Bytes kEndOfFile4 = {0, 0, 0, 4, 0x33, 0x00, 0x00, 0, 0, 0, 0};

}  // namespace

TEST(Jbig2Reader, SplitsSegmentsWithTheirHeaderFields) {
    const std::vector<Jbig2Segment> segs = Jbig2StreamReader(cat({kPageInfo, kSymbols, kRegion})).get_segments();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].number, 0u);
    EXPECT_EQ(segs[0].flags.seg_type, 48);
    EXPECT_EQ(segs[0].page_assoc, 1u);
    EXPECT_EQ(segs[0].raw_data, (Bytes{0xAA, 0xBB, 0xCC}));
    EXPECT_EQ(segs[1].flags.seg_type, 0);
    EXPECT_EQ(segs[1].data_length, 2u);
    const Jbig2Segment& r = segs[2];
    EXPECT_EQ(r.number, 2u);
    EXPECT_EQ(r.flags.seg_type, 38);
    EXPECT_EQ(r.retention_flags.ref_count, 1u);
    EXPECT_EQ(r.retention_flags.ref_segments, (std::vector<std::uint32_t>{1}));
    ASSERT_EQ(r.retention_flags.retain_segments.size(), 5u);
    EXPECT_TRUE(r.retention_flags.retain_segments[0]);
    EXPECT_FALSE(r.retention_flags.retain_segments[1]);
    EXPECT_EQ(r.raw_data, (Bytes{1, 2, 3, 4}));
}

// The written file, checked segment by segment: header, the input segments
// byte for byte, the added end of page, the end of file.
TEST(Jbig2Writer, FileIsHeaderSegmentsEndOfPageAndEndOfFile) {
    const Bytes stream = cat({kPageInfo, kSymbols, kRegion});
    Jbig2StreamWriter w;
    const std::size_t n = w.write_file(Jbig2StreamReader(stream).get_segments(), true);
    const Bytes end_of_page = {0, 0, 0, 3, 0x31, 0x00, 0x01, 0, 0, 0, 0};
    const Bytes end_of_file = {0, 0, 0, 4, 0x33, 0x00, 0x00, 0, 0, 0, 0};
    const Bytes expected = cat({kHeader, kPageInfo, kSymbols, kRegion, end_of_page, end_of_file});
    EXPECT_EQ(n, expected.size());
    EXPECT_EQ(w.bytes(), expected);

    // Already closed page: only the end of file, numbered last + 2.
    Jbig2StreamWriter w2;
    w2.write_file(Jbig2StreamReader(cat({kPageInfo, kEndOfPage1})).get_segments(), true);
    const Bytes eof5 = {0, 0, 0, 5, 0x33, 0x00, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(w2.bytes(), cat({kHeader, kPageInfo, kEndOfPage1, eof5}));

    // Without fixing the last page: no end of page, end of file last + 1.
    Jbig2StreamWriter w3;
    w3.write_file(Jbig2StreamReader(cat({kPageInfo, kSymbols, kRegion})).get_segments(), false);
    EXPECT_EQ(w3.bytes(), cat({kHeader, kPageInfo, kSymbols, kRegion, {0, 0, 0, 3, 0x33, 0, 0, 0, 0, 0, 0}}));
}

TEST(Jbig2Writer, NoSegmentsGiveHeaderAndEndOfFileTwo) {
    EXPECT_TRUE(Jbig2StreamReader(Bytes{}).get_segments().empty());
    Jbig2StreamWriter w;
    EXPECT_EQ(w.write_file({}, true), 24u);
    EXPECT_EQ(w.bytes(), cat({kHeader, {0, 0, 0, 2, 0x33, 0, 0, 0, 0, 0, 0}}));
}

TEST(Jbig2Writer, EndOfPageForALongPageAssociation) {
    Jbig2Segment seg;
    seg.number = 9;
    seg.flags.seg_type = 48;
    seg.page_assoc = 300;
    Jbig2StreamWriter w;
    w.write_file(std::vector<Jbig2Segment>{seg}, true);
    const Bytes expected = cat({kHeader,
                                {0, 0, 0, 9, 0x70, 0x00, 0, 0, 0x01, 0x2C, 0, 0, 0, 0},
                                {0, 0, 0, 10, 0x71, 0x00, 0, 0, 0x01, 0x2C, 0, 0, 0, 0},
                                {0, 0, 0, 11, 0x33, 0x00, 0x00, 0, 0, 0, 0}});
    EXPECT_EQ(w.bytes(), expected);
}

// Header forms: each input reads and writes back to the given bytes.
TEST(Jbig2Segments, HeaderFormsRoundTrip) {
    struct Case {
        const char* what;
        Bytes in;
        Bytes out;  // empty: same as in
    };
    const std::vector<Case> cases = {
        {"number 300 refers with 2-byte numbers",
         {0, 0, 0x01, 0x2C, 0x06, 0x40, 0x01, 0x00, 0x01, 0x05, 0x02, 0, 0, 0, 0},
         {}},
        {"number 70000 refers with 4-byte numbers",
         {0, 0x01, 0x11, 0x70, 0x06, 0x20, 0, 0, 0, 7, 1, 0, 0, 0, 1, 0xEE},
         {}},
        {"deferred, long page association", {0, 0, 0, 5, 0xC0 | 4, 0x00, 0, 0, 0, 2, 0, 0, 0, 0}, {}},
        {"long-form count of 9 with two retention bytes",
         {0, 0, 0, 20, 0x06, 0xE0, 0, 0, 9, 0xFF, 0x03, 1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 0, 0, 0, 0},
         {}},
        {"short-form count 5 comes back in the long form",
         {0, 0, 0, 10, 0x06, 0xA3, 1, 2, 3, 4, 5, 1, 0, 0, 0, 0},
         {0, 0, 0, 10, 0x06, 0xE0, 0, 0, 5, 0x03, 1, 2, 3, 4, 5, 1, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto segs = Jbig2StreamReader(c.in).get_segments();
        ASSERT_EQ(segs.size(), 1u) << c.what;
        EXPECT_EQ(Jbig2StreamWriter::encode_segment(segs[0]), c.out.empty() ? c.in : c.out) << c.what;
    }
}

TEST(Jbig2Segments, PageAssociationOf300SetsTheLongFlag) {
    Jbig2Segment seg;
    seg.number = 1;
    seg.flags.seg_type = 0;
    seg.page_assoc = 300;
    const Bytes b = Jbig2StreamWriter::encode_segment(seg);
    EXPECT_EQ(b, (Bytes{0, 0, 0, 1, 0x40, 0x00, 0, 0, 0x01, 0x2C, 0, 0, 0, 0}));
}

// Damage ends reading; the complete segments before it are kept.
TEST(Jbig2Reader, StopsAtTheFirstIncompleteSegment) {
    struct Case {
        const char* what;
        Bytes tail;
        std::size_t kept;
    };
    const std::vector<Case> cases = {
        {"three trailing bytes", {0, 0, 0}, 2},
        {"header cut after the flags", {0, 0, 0, 7, 0x00}, 2},
        {"data longer than what is left", {0, 0, 0, 7, 0x00, 0x00, 0x01, 0, 0, 0, 9, 1, 2}, 2},
        {"immediate generic region of unknown length",
         cat({{0, 0, 0, 7, 0x26, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 5, 5}, kSymbols}), 2},
        {"another type of unknown length gets no data and reading goes on",
         cat({{0, 0, 0, 7, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}, kSymbols}), 4},
        // 2^29 - 1 referred-to segments claimed by an eleven-byte header: the
        // count is held against the bytes left before anything is reserved.
        {"huge long-form count", {0, 0, 0, 7, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0}, 2},
        {"huge short-form count of referred segments", {0, 0x10, 0, 0, 0x00, 0xC0, 0, 0}, 2},
    };
    for (const Case& c : cases) {
        const auto segs = Jbig2StreamReader(cat({kPageInfo, kSymbols, c.tail})).get_segments();
        EXPECT_EQ(segs.size(), c.kept) << c.what;
        if (c.kept == 4) {
            EXPECT_TRUE(segs[2].raw_data.empty());
            EXPECT_EQ(segs[2].data_length, 0xFFFFFFFFu);
            // Written back with its unknown length and no data.
            EXPECT_EQ(Jbig2StreamWriter::encode_segment(segs[2]),
                      (Bytes{0, 0, 0, 7, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
        }
    }
}

// Counts whose flag bytes and numbers are all present still stop reading
// past what real segments refer to, alone and over the whole stream.
TEST(Jbig2Reader, ReferredSegmentCountsAreBounded) {
    auto segment = [](std::uint32_t count) {
        Bytes s = {0, 0, 0, 9, 0x00};  // number 9: one-byte references
        const std::uint32_t field = count | 0xE0000000u;
        for (int k = 3; k >= 0; --k) s.push_back(static_cast<std::uint8_t>(field >> (8 * k)));
        s.resize(s.size() + (count + 8) / 8 + count, 0);  // retention flags, then the numbers
        s.insert(s.end(), {0x01, 0, 0, 0, 0});          // page 1, no data
        return s;
    };
    const std::uint32_t most = tessera::limits::kMaxJbig2SegmentRefs;
    auto at_most = Jbig2StreamReader(cat({kPageInfo, segment(most)})).get_segments();
    ASSERT_EQ(at_most.size(), 2u);
    EXPECT_EQ(at_most[1].retention_flags.ref_segments.size(), most);
    EXPECT_EQ(Jbig2StreamReader(cat({kPageInfo, segment(most + 1)})).get_segments().size(), 1u);

    // Sixteen segments at the bound reach the stream's total; the next stops.
    Bytes many = kPageInfo;
    const std::size_t fit = tessera::limits::kMaxJbig2StreamRefs / most;
    for (std::size_t i = 0; i <= fit; ++i) {
        const Bytes s = segment(most);
        many.insert(many.end(), s.begin(), s.end());
    }
    EXPECT_EQ(Jbig2StreamReader(many).get_segments().size(), 1 + fit);
}

// A stream holds no more segments than the bound: reading stops past it,
// and says so, however small each segment is.
TEST(Jbig2Reader, SegmentCountIsBounded) {
    const Bytes tiny = {0, 0, 0, 1, 50, 0, 1, 0, 0, 0, 0};  // end of stripe, no data
    auto run = [&](std::size_t n) {
        Bytes s;
        for (std::size_t i = 0; i < n; ++i) s.insert(s.end(), tiny.begin(), tiny.end());
        return s;
    };
    const std::size_t most = tessera::limits::kMaxJbig2Segments;
    const Bytes at_most = run(most);
    Jbig2StreamReader fits(at_most);
    EXPECT_EQ(fits.get_segments().size(), most);
    EXPECT_FALSE(fits.too_many_segments());
    const Bytes over = run(most + 1);
    Jbig2StreamReader refused(over);
    EXPECT_EQ(refused.get_segments().size(), most);
    EXPECT_TRUE(refused.too_many_segments());
    EXPECT_EQ(refused.position(), over.size());
}
