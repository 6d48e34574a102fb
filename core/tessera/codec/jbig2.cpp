/*
 * Reads JBIG2 segment headers out of a byte span and writes them back out as a file. The reader
 * moves one cursor through the span: get_segments calls read_segment once per segment, and
 * read_segment takes every field through take, so a short buffer ends the walk rather than reading
 * past the end. A running count of referred-to numbers caps the whole stream. The writer passes
 * each segment to append_segment, which works out each field's width from the values rather than
 * from the parsed flags, then appends the closing segments.
 */
#include "tessera/codec/jbig2.hpp"

#include <array>

#include "tessera/limits.hpp"

namespace tessera::codec {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Width of the referred-to segment numbers by the referring segment's number.
std::size_t ref_width(std::uint32_t number) {
    if (number <= 256) return 1;
    if (number <= 65536) return 2;
    return 4;
}

constexpr std::array<std::uint8_t, 13> kFileHeader = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A,
                                                      0x0A, 0x01, 0x00, 0x00, 0x00, 0x01};

}  // namespace

// Only advances when all n bytes are there; on false the cursor and p are left as they were.
bool Jbig2StreamReader::take(std::size_t n, const std::uint8_t*& p) {
    if (left() < n) return false;
    p = data_.data() + pos_;
    pos_ += n;
    return true;
}

bool Jbig2StreamReader::read_segment(Jbig2Segment& seg) {
    const std::uint8_t* p = nullptr;
    // Reads the number without take: get_segments only calls this with at least 4 bytes left.
    seg.number = be32(data_.data() + pos_);
    pos_ += 4;
    if (!take(1, p)) return false;
    // Bit 7 is the deferred flag, bit 6 picks a 4-byte page association, and the low 6 bits are
    // the type.
    seg.flags.deferred = (p[0] & 0x80) != 0;
    seg.flags.page_assoc_long = (p[0] & 0x40) != 0;
    seg.flags.seg_type = p[0] & 0x3F;

    if (!take(1, p)) return false;
    Jbig2RetentionFlags& rf = seg.retention_flags;
    // The top 3 bits give the count; 7 marks the long form, whose count is the low 29 bits of this
    // byte and the next three (E0 00 00 05 gives 5).
    std::uint32_t count = p[0] >> 5;
    if (count == 7) {
        const std::uint8_t first = p[0];
        if (!take(3, p)) return false;
        count = (std::uint32_t{first} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]) & 0x1FFFFFFF;
        // The count is held to what real segments refer to, and its flag
        // bytes and numbers must fit in what is left, before anything is
        // reserved: a count of half a billion costs four bytes to write.
        const std::size_t flag_bytes = (std::size_t{count} + 1 + 7) / 8;
        if (count > limits::kMaxJbig2SegmentRefs || flag_bytes > left() ||
            std::size_t{count} > (left() - flag_bytes) / ref_width(seg.number))
            return false;
        // Unchecked, because flag_bytes was checked against left() above.
        take(flag_bytes, p);
        rf.retain_segments.reserve(flag_bytes * 8);
        for (std::size_t j = 0; j < flag_bytes; ++j)
            for (int bit = 0; bit < 8; ++bit) rf.retain_segments.push_back(((p[j] >> bit) & 1) != 0);
    } else {
        // In the short form the low 5 bits are the retain flags, whatever the count.
        for (int bit = 0; bit < 5; ++bit) rf.retain_segments.push_back(((p[0] >> bit) & 1) != 0);
    }
    rf.ref_count = count;

    const std::size_t width = ref_width(seg.number);
    // Checked before reserving, so every take in the loop below finds its bytes. refs_ only grows
    // when this check passes, so it never exceeds the stream limit and the subtraction cannot
    // wrap.
    if (std::size_t{count} > left() / width || count > limits::kMaxJbig2StreamRefs - refs_) return false;
    refs_ += count;
    rf.ref_segments.reserve(count);
    for (std::uint32_t k = 0; k < count; ++k) {
        take(width, p);
        if (width == 1) rf.ref_segments.push_back(p[0]);
        else if (width == 2) rf.ref_segments.push_back(std::uint32_t{p[0]} << 8 | p[1]);
        else rf.ref_segments.push_back(be32(p));
    }

    // The page association is 4 bytes or 1 byte, as the flag bit chose.
    if (seg.flags.page_assoc_long) {
        if (!take(4, p)) return false;
        seg.page_assoc = be32(p);
    } else {
        if (!take(1, p)) return false;
        seg.page_assoc = p[0];
    }

    if (!take(4, p)) return false;
    seg.data_length = be32(p);
    if (seg.data_length == kJbig2UnknownLength) {
        // Only an immediate generic region could be measured by scanning its
        // data for the end marker, which is not done; any other type gets no
        // data and the next bytes are read as the next header.
        return seg.flags.seg_type != kJbig2ImmediateGenericRegion;
    }
    if (seg.data_length > left()) return false;
    take(seg.data_length, p);
    seg.raw_data.assign(p, p + seg.data_length);
    return true;
}

std::vector<Jbig2Segment> Jbig2StreamReader::get_segments() {
    std::vector<Jbig2Segment> segments;
    while (left() > 0) {
        // A tail under 4 bytes cannot hold a segment number; it is counted as read and dropped.
        if (left() < 4) {
            pos_ = data_.size();
            break;
        }
        Jbig2Segment seg;
        if (!read_segment(seg)) break;
        // Checked after the read, so the segment that passes the limit is consumed but not kept.
        if (segments.size() == limits::kMaxJbig2Segments) {
            too_many_ = true;
            break;
        }
        segments.push_back(std::move(seg));
    }
    return segments;
}

namespace {

// Appends the segment's header and data to `out`.
void append_segment(std::vector<std::uint8_t>& out, const Jbig2Segment& seg) {
    const Jbig2RetentionFlags& rf = seg.retention_flags;
    put32(out, seg.number);

    std::uint8_t flags = seg.flags.seg_type & 0x3F;
    if (seg.flags.deferred) flags |= 0x80;
    // A page number of 256 or more gets the 4-byte form even when the parsed flag was clear, since
    // it cannot fit in one byte.
    const bool long_page = seg.flags.page_assoc_long || seg.page_assoc >= 256;
    if (long_page) flags |= 0x40;
    out.push_back(flags);

    auto retained = [&](std::size_t i) { return i < rf.retain_segments.size() && rf.retain_segments[i]; };
    // Counts up to 4 use the short form, so a short-form count of 5 or 6 from the reader is
    // rewritten in long form. For example, 5 becomes E0 00 00 05 followed by (5 + 1 + 7) / 8 = 1
    // flag byte.
    if (rf.ref_count <= 4) {
        std::uint8_t r = static_cast<std::uint8_t>(rf.ref_count << 5);
        for (std::size_t i = 0; i < 5; ++i)
            if (retained(i)) r |= static_cast<std::uint8_t>(1u << i);
        out.push_back(r);
    } else {
        put32(out, rf.ref_count | 0xE0000000u);
        if (rf.ref_count != 0xFFFFFFFFu) {
            const std::size_t nbytes = (std::size_t{rf.ref_count} + 1 + 7) / 8;
            for (std::size_t j = 0; j < nbytes; ++j) {
                std::uint8_t b = 0;
                for (std::size_t bit = 0; bit < 8; ++bit)
                    if (retained(8 * j + bit)) b |= static_cast<std::uint8_t>(1u << bit);
                out.push_back(b);
            }
        }
    }

    for (std::uint32_t ref : rf.ref_segments) {
        // Uses the same width thresholds as ref_width in the reader, so a header read and then
        // written again keeps its length.
        if (seg.number <= 256) {
            out.push_back(static_cast<std::uint8_t>(ref));
        } else if (seg.number > 65536) {
            put32(out, ref);
        } else {
            out.push_back(static_cast<std::uint8_t>(ref >> 8));
            out.push_back(static_cast<std::uint8_t>(ref));
        }
    }

    if (long_page) put32(out, seg.page_assoc);
    else out.push_back(static_cast<std::uint8_t>(seg.page_assoc));

    put32(out, seg.data_length);
    out.insert(out.end(), seg.raw_data.begin(), seg.raw_data.end());
}

}  // namespace

std::vector<std::uint8_t> Jbig2StreamWriter::encode_segment(const Jbig2Segment& seg) {
    std::vector<std::uint8_t> out;
    // This is only a capacity guess; the vector grows if the header needs more.
    out.reserve(11 + seg.raw_data.size() + seg.retention_flags.ref_segments.size() * 4);
    append_segment(out, seg);
    return out;
}

std::size_t Jbig2StreamWriter::write_file(std::span<const Jbig2Segment> segments, bool fix_last_page) {
    // out_ may already hold output from earlier calls, so the count returned covers only this
    // call.
    const std::size_t start = out_.size();
    out_.insert(out_.end(), kFileHeader.begin(), kFileHeader.end());
    std::uint32_t open_page = 0;
    bool page_open = false;
    for (const Jbig2Segment& seg : segments) {
        // Tracks the last page that had a segment and was not closed by an end-of-page; segments
        // with page 0 leave it unchanged.
        if (seg.flags.seg_type == kJbig2EndOfPage) {
            page_open = false;
        } else if (seg.page_assoc != 0) {
            page_open = true;
            open_page = seg.page_assoc;
        }
        append_segment(out_, seg);
    }
    const std::uint32_t last = segments.empty() ? 0 : segments.back().number;
    if (fix_last_page && page_open) {
        Jbig2Segment end_page;
        // The added segments take the numbers after the last input segment: end-of-page gets last
        // + 1 and end-of-file the next one.
        end_page.number = last + 1;
        end_page.flags.seg_type = kJbig2EndOfPage;
        end_page.flags.page_assoc_long = open_page > 255;
        end_page.page_assoc = open_page;
        append_segment(out_, end_page);
    }
    Jbig2Segment end_file;
    // With fix_last_page set, end-of-file is numbered last + 2 even when no end-of-page was added.
    end_file.number = last + (fix_last_page ? 2 : 1);
    end_file.flags.seg_type = kJbig2EndOfFile;
    append_segment(out_, end_file);
    return out_.size() - start;
}

}  // namespace tessera::codec
