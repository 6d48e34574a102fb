// The image export filter chain and JBIG2 rewriting over arbitrary bytes.
// The first byte picks the mode. Chain mode: the next bytes pick up to four
// filters (with predictor and EarlyChange parameters) and a size limit;
// a decode either fails with DecodeError or returns no more than the limit
// (or the input itself, when no filter decoded anything).
// JBIG2 mode: the segments read are within the input, the written file
// reads back to the same segments.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "tessera/codec/jbig2.hpp"
#include "tessera/error.hpp"
#include "tessera/image/export.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

using tessera::model::Dict;
using tessera::model::PDFObject;

void fuzz_chain(std::span<const std::uint8_t> data) {
    if (data.size() < 3) return;
    static const char* const kNames[] = {"FlateDecode", "LZWDecode", "ASCII85Decode", "AHx",
                                         "RL",          "DCTDecode", "Unknown",       "fl"};
    const std::size_t count = data[0] & 3;
    const std::size_t limit = std::size_t{data[1]} * 4099 + 1;
    const std::uint8_t pick = data[2];
    data = data.subspan(3);
    std::vector<Dict> params(4);
    tessera::image::FilterList filters;
    for (std::size_t i = 0; i <= count && !data.empty(); ++i) {
        const std::uint8_t b = data[0];
        data = data.subspan(1);
        Dict& p = params[i];
        if (b & 0x08) p.set("Predictor", PDFObject(std::int64_t{(b & 0x10) ? 2 : 10 + (b >> 5)}));
        if (b & 0x20) p.set("Colors", PDFObject(std::int64_t{1 + (pick & 3)}));
        if (b & 0x40) p.set("Columns", PDFObject(std::int64_t{1 + (pick >> 2)}));
        if (b & 0x80) p.set("BitsPerComponent", PDFObject(std::int64_t{(pick & 0x80) ? 1 : 8}));
        if (pick & 0x40) p.set("EarlyChange", PDFObject(std::int64_t{0}));
        filters.push_back({kNames[b & 7], p.size() ? &p : nullptr});
    }
    try {
        const auto out = tessera::image::decode_stream_data_limited(data, filters, limit);
        // Whatever a filter decodes is held to the limit; only data that no
        // filter touched (an image codec first, unknown names) can pass it.
        check(out.size() <= limit || out.size() <= data.size());
    } catch (const tessera::PdfError& e) {
        check(e.kind() == tessera::PdfError::Kind::DecodeError);
    }
}

void fuzz_jbig2(std::span<const std::uint8_t> data) {
    const auto segments = tessera::codec::Jbig2StreamReader(data).get_segments();
    std::size_t payload = 0;
    for (const auto& s : segments) payload += s.raw_data.size() + 11;
    check(payload <= data.size());

    tessera::codec::Jbig2StreamWriter writer;
    const std::size_t written = writer.write_file(segments, true);
    check(written == writer.bytes().size());
    const std::vector<std::uint8_t>& file = writer.bytes();
    const auto again = tessera::codec::Jbig2StreamReader(std::span(file).subspan(13)).get_segments();
    check(again.size() >= segments.size() + 1);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        check(again[i].number == segments[i].number);
        check(again[i].flags.seg_type == segments[i].flags.seg_type);
        check(again[i].page_assoc == segments[i].page_assoc);
        check(again[i].retention_flags.ref_segments == segments[i].retention_flags.ref_segments);
        check(again[i].raw_data == segments[i].raw_data);
    }
    check(again.back().flags.seg_type == tessera::codec::kJbig2EndOfFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] & 1) fuzz_jbig2(rest);
    else fuzz_chain(rest);
    return 0;
}
