// Image export: the filter chain that removes every non-image filter of an
// image stream (with a size limit), and the writer that puts the result into
// a directory as JPEG, JPEG 2000, JBIG2, BMP or raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/model/objects.hpp"

namespace tessera::image {

// One filter of a stream: its name and its DecodeParms dictionary, which
// points into the stream's own dictionary (valid while the stream lives).
struct ImageFilter {
    std::string name;
    const model::Dict* params = nullptr;
};
using FilterList = std::vector<ImageFilter>;

// The stream's filters as stored (no reference resolved); elements that are
// no name are skipped but keep their position for DecodeParms.
FilterList get_filters(const model::PDFStream& stream);

bool is_dct_decode(std::string_view name);
bool is_jpx_decode(std::string_view name);
bool is_jbig2_decode(std::string_view name);

// Decodes every filter up to the first image codec, applying predictors.
// Fails with DecodeError when the data passes `max_len` (Flate is checked
// every 8192 bytes, LZW, ASCII85 and run-length stop as soon as they pass
// it), on corrupt Flate data and on an unknown PNG row tag.
std::vector<std::uint8_t> decode_stream_data_limited(std::span<const std::uint8_t> data, const FilterList& filters,
                                                     std::optional<std::size_t> max_len);

// The row predictors of the chain, by the filter's DecodeParms.
std::vector<std::uint8_t> apply_tiff_predictor(std::vector<std::uint8_t> data, const model::Dict& params);
std::vector<std::uint8_t> apply_png_predictor(std::span<const std::uint8_t> data, const model::Dict& params);

// Bytes the raw image should decode to: known for 1 bit and for 8 bits with
// a known size; none when unknown or too big for size_t.
std::optional<std::size_t> expected_image_len_uncapped(std::optional<std::int32_t> width,
                                                       std::optional<std::int32_t> height, std::int32_t bits,
                                                       std::span<const std::string_view> colorspace);

// The file name part of `name`: ASCII letters and digits kept, every other
// character one underscore, "image" when empty. It can hold no separator or
// dot, so a file named from it stays in the output directory.
std::string sanitize_image_name(std::string_view name);

struct BmpSaveArgs {
    std::filesystem::path outdir;
    std::string_view name;
    std::int32_t bits = 8;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t bytes_per_pixel = 1;
    std::span<const std::uint8_t> data;
};

// Writes the pixel bytes as an uncompressed, bottom-up BMP of 1, 8 (grey
// palette) or 24 bits. Rows past the end of the data are zero, but no more
// than limits::kMaxImagePaddingBytes of them: the picture's height is cut
// there, so a written bitmap stays within its data plus that allowance.
std::string save_bmp(std::size_t& seq, const BmpSaveArgs& args);

class ImageWriter {
public:
    // Creates the directory and its missing parents (Io error on failure);
    // the empty path means the current directory and creates nothing.
    explicit ImageWriter(std::filesystem::path outdir);

    // Writes one file for the image and returns its name (no directory).
    std::string export_image(std::string_view name, const model::PDFStream& stream,
                             std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize,
                             std::int32_t bits, std::span<const std::string_view> colorspace);

    // Writes `data` as "<name>_<n><ext>" and returns that file name.
    std::string write_and_return_filename(std::string_view name, std::string_view ext,
                                          std::span<const std::uint8_t> data);

    const std::filesystem::path& outdir() const { return outdir_; }
    std::size_t seq() const { return seq_; }

private:
    std::filesystem::path outdir_;
    std::size_t seq_ = 0;
};

}  // namespace tessera::image
