// An image stream's filters: read as stored (inline short names and any
// ASCII case taken), and every non-image filter removed through the
// document's filter chain (strict, with a size limit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/document/filter_chain.hpp"
#include "tessera/model/filter_names.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::image {

// One filter of a stream: its name and its DecodeParms dictionary, which
// points into the stream's own dictionary (valid while the stream lives).
struct ImageFilter {
    std::string name;
    const model::Dict* params = nullptr;
};
using FilterList = std::vector<ImageFilter>;

// The stream's filters as stored (no reference resolved), read from Filter
// and DecodeParms or their inline abbreviations F and DP, with abbreviated
// filter names (AHx, Fl, CCF...) written out in full. Elements that are no
// name are skipped but keep their position for DecodeParms.
FilterList get_filters(const model::PDFStream& stream);

bool is_dct_decode(std::string_view name);
bool is_jpx_decode(std::string_view name);
bool is_jbig2_decode(std::string_view name);
bool is_ccitt_decode(std::string_view name);

// A filter name's kind, in any ASCII case; none for an unknown name.
std::optional<model::FilterKind> filter_kind_of(std::string_view name);

// An integer entry of a parameter dictionary; none when absent or no integer.
std::optional<std::int64_t> int_param(const model::Dict* params, std::string_view key);

// True when a filter of the list applies a TIFF or PNG predictor.
bool has_predictor(const FilterList& filters);

// Decodes every filter up to the first image codec, applying predictors.
// The data the chain ends with (the output of its last decoding filter and
// that filter's predictor) may not pass `max_len`; what all its filters
// produce counts against one budget for the whole chain, twice `max_len`
// but no more than the export cap, plus limits::kImageChainSlackBytes, so
// that what a chain holds at once stays within one cap whatever its number
// of stages. Fails with DecodeError when either is passed (every decoder
// stops as soon as it passes it), on corrupt Flate data and on an unknown
// PNG row tag. The chain is document::decode_chain, strict.
std::vector<std::uint8_t> decode_stream_data_limited(std::span<const std::uint8_t> data, const FilterList& filters,
                                                     std::optional<std::size_t> max_len);

// The same chain for the writer, which charges its work: `work` grows by
// what the stages decoded, whether the chain ends or fails, and passing the
// limit throws document::ChainOverrun (the writer's budget may be the limit
// that was passed). The running work's stop ends it between steps of its
// output (see between_export_steps).
std::vector<std::uint8_t> decode_image_chain(std::span<const std::uint8_t> data, const FilterList& filters,
                                             std::optional<std::size_t> max_len, std::uint64_t& work);

// Between two steps of an image's export (its decode, pixel conversion and
// file, limits::kDecodeBytesPerPoll bytes each): runs the thread's work
// poll, and once the running work is stopped ends the export with
// document::WorkStopped, which is no failure of the file: nothing of the
// image is written or remembered.
void between_export_steps();

}  // namespace tessera::image
