// JBIG2 streams embedded in PDF images (a bare run of segments, no file
// header, page end or file end, symbols perhaps in a separate globals stream)
// rewritten as stand-alone JBIG2 files in the sequential organisation. Only
// segment headers are parsed; segment data is copied byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessera::codec {

struct Jbig2SegmentFlags {
    bool deferred = false;
    bool page_assoc_long = false;
    std::uint8_t seg_type = 0;  // 0..63
};

struct Jbig2RetentionFlags {
    std::uint32_t ref_count = 0;
    std::vector<bool> retain_segments;
    std::vector<std::uint32_t> ref_segments;
};

struct Jbig2Segment {
    std::uint32_t number = 0;
    Jbig2SegmentFlags flags;
    Jbig2RetentionFlags retention_flags;
    std::uint32_t page_assoc = 0;
    // As stored in the header; 0xFFFFFFFF means unknown.
    std::uint32_t data_length = 0;
    std::vector<std::uint8_t> raw_data;
};

inline constexpr std::uint8_t kJbig2ImmediateGenericRegion = 38;
inline constexpr std::uint8_t kJbig2EndOfPage = 49;
inline constexpr std::uint8_t kJbig2EndOfFile = 51;
inline constexpr std::uint32_t kJbig2UnknownLength = 0xFFFFFFFF;

// Splits a buffer into segments, in stream order. Reading stops at the
// first segment that cannot be read whole (truncated header or data, an
// immediate generic region of unknown length, more referred-to segments
// than limits::kMaxJbig2SegmentRefs, or than kMaxJbig2StreamRefs for the
// stream); the segments before it are returned and the failure is dropped.
// It stops too once the stream holds more than limits::kMaxJbig2Segments
// segments: that is told (too_many_segments), as the stream is then no
// image a writer could complete.
class Jbig2StreamReader {
public:
    explicit Jbig2StreamReader(std::span<const std::uint8_t> data) : data_(data) {}
    std::vector<Jbig2Segment> get_segments();
    bool too_many_segments() const { return too_many_; }
    // Bytes read so far.
    std::size_t position() const { return pos_; }

private:
    // False when the segment could not be read whole.
    bool read_segment(Jbig2Segment& seg);
    bool take(std::size_t n, const std::uint8_t*& p);
    std::size_t left() const { return data_.size() - pos_; }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    // Referred-to segment numbers read so far (limits::kMaxJbig2StreamRefs).
    std::size_t refs_ = 0;
    bool too_many_ = false;
};

// Writes segments after the 13-byte file header, closing the open page and
// the file with end-of-page and end-of-file segments.
class Jbig2StreamWriter {
public:
    // Returns the number of bytes written, header included.
    std::size_t write_file(std::span<const Jbig2Segment> segments, bool fix_last_page);
    static std::vector<std::uint8_t> encode_segment(const Jbig2Segment& seg);
    const std::vector<std::uint8_t>& bytes() const { return out_; }
    std::vector<std::uint8_t> take_bytes() { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

}  // namespace tessera::codec
