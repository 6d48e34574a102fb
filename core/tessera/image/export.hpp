// Image export: an image stream's filters read (inline short names and any
// ASCII case taken), every non-image filter removed through the document's
// filter chain (strict, with a size limit), and the writer that puts the
// result into a directory as JPEG, JPEG 2000, JBIG2, BMP or raw bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tessera/limits.hpp"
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
    // Red, green, blue triples for a 1-, 4- or 8-bit bitmap; empty gives
    // black and white (1 bit) or grey levels. Missing entries are black.
    std::span<const std::uint8_t> palette = {};
    // Zero rows the bitmap may get past the end of its data.
    std::size_t padding_allowance = limits::kMaxImagePaddingBytes;
    // Largest file that may be written; past it nothing is created and the
    // call fails with DecodeError "image export budget spent".
    std::uint64_t max_file_bytes = UINT64_MAX;
    // Set to the padding bytes written, when given.
    std::size_t* padding_used = nullptr;
    // Set to the file's size, when given.
    std::uint64_t* file_bytes = nullptr;
};

// Writes the pixel bytes as an uncompressed, bottom-up BMP of 1, 4 or 8 bits
// (with a palette) or 24 bits. Rows past the end of the data are zero, but
// no more than `padding_allowance` bytes of them: the picture's height is
// cut there, so a written bitmap stays within its data plus that allowance.
std::string save_bmp(std::size_t& seq, const BmpSaveArgs& args);

// What one writer may do in all. The extraction of a document's pages with
// their images sets both; a writer made from Python sets neither.
struct ImageWriterBudget {
    // Bytes the writer's images may cost together; once spent, further
    // images are skipped (DecodeError "image export budget spent"). An
    // image costs the larger of its file and the bytes its filters decoded,
    // whether the decoding succeeded or not (data that inflates past its
    // picture is found out only by decoding it). An image whose file cannot
    // fit what is left is refused before it is decoded (a bitmap's size is
    // known from its width, height and depth), and no image is decoded much
    // past what is left.
    std::optional<std::uint64_t> total_bytes;
    // An image object (a stream with an object number) is written once; a
    // later export of it returns the first file's name.
    bool once_per_object = false;
};

class ImageWriter {
public:
    // Creates the directory and its missing parents (Io error on failure);
    // the empty path means the current directory and creates nothing.
    explicit ImageWriter(std::filesystem::path outdir, ImageWriterBudget budget = {});

    // Writes one file for the image and returns its name (no directory).
    // Data that cannot be decoded is written as it is stored (".bin"); only
    // a file that cannot be written (Io) or a spent budget fail the call.
    // Data whose filters failed once is not decoded again under the same
    // parameters and a limit no larger: it is written as stored at once.
    // Grey, image-mask and Indexed bitmaps show their samples through the
    // image's Decode range (a palette), as a viewer shows the page.
    std::string export_image(std::string_view name, const model::PDFStream& stream,
                             std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize,
                             std::int32_t bits, std::span<const std::string_view> colorspace);

    // Writes `data` as "<name>_<n><ext>" and returns that file name. The
    // file is made new: a name already taken in the directory (a file, or a
    // link to anywhere) is passed over for the next number.
    std::string write_and_return_filename(std::string_view name, std::string_view ext,
                                          std::span<const std::uint8_t> data);

    const std::filesystem::path& outdir() const { return outdir_; }
    std::size_t seq() const { return seq_; }
    std::uint64_t bytes_written() const { return written_; }
    // Bytes the writer's filters decoded (every stage of a chain, failed
    // ones included, and fax bitmaps), for callers that watch what its
    // budget lets it do.
    std::uint64_t bytes_decoded() const { return decoded_; }

private:
    using SrcSize = std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>;
    struct Export;  // one image on its way to a file

    std::string export_new(std::string_view name, const model::PDFStream& stream, SrcSize srcsize, std::int32_t bits,
                           std::span<const std::string_view> colorspace);
    std::string write_bmp(BmpSaveArgs args);
    // What the budget has left, and what the file of the image on its way
    // may take (its decoding has paid for part of it).
    std::uint64_t room() const;
    std::uint64_t file_room() const;
    void charge_decoded(std::uint64_t n);
    void charge_file(std::uint64_t n);

    std::filesystem::path outdir_;
    std::size_t seq_ = 0;
    ImageWriterBudget budget_;
    std::uint64_t written_ = 0;
    std::uint64_t decoded_ = 0;
    std::uint64_t spent_ = 0;       // drawn on the budget: each image's larger of work and file
    std::uint64_t image_paid_ = 0;  // what the image on its way has drawn so far
    // Chains that failed, by a digest of their data and filters: the largest
    // limit each failed under.
    std::unordered_map<std::string, std::size_t> failed_;
    std::size_t padding_left_ = limits::kMaxImagePaddingBytes;
    // Files written (or refused: empty) per object number and generation.
    std::unordered_map<std::uint64_t, std::string> exported_;
};

}  // namespace tessera::image
