// Image export: the writer that puts an image stream, its non-image filters
// removed (image/filters.hpp), into a directory as JPEG, JPEG 2000, JBIG2,
// BMP or raw bytes.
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

#include "tessera/image/budget.hpp"
#include "tessera/image/color.hpp"
#include "tessera/image/failures.hpp"
#include "tessera/image/filters.hpp"
#include "tessera/limits.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::image {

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
    // picture is found out only by decoding it). A file is charged the disk
    // it takes: whole blocks, at least one (limits::kImageFileBlockBytes),
    // so that many tiny files cannot take more. An image whose file cannot
    // fit what is left is refused before it is decoded (a bitmap's size is
    // known from its width, height and depth), and no image is decoded much
    // past what is left.
    std::optional<std::uint64_t> total_bytes;
    // Object numbers name the objects of one document: an image object (a
    // stream with an object number) is written once, a later export of it
    // returning the first file's name, and an Indexed lookup stream is
    // known by its number (any writer knows it by a digest of what its
    // decoding reads otherwise).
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
    // parameters and a limit no larger: it is written as stored at once; so
    // are the JBIG2 images whose globals failed or were refused once.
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
    std::uint64_t bytes_written() const { return budget_.written(); }
    // Bytes the writer's filters decoded (every stage of a chain, failed
    // ones included, fax bitmaps, JBIG2 globals and Indexed lookups), for
    // callers that watch what its budget lets it do.
    std::uint64_t bytes_decoded() const { return budget_.decoded(); }

private:
    using SrcSize = std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>;
    struct Export;  // one image on its way to a file

    std::string export_new(std::string_view name, const model::PDFStream& stream, SrcSize srcsize, std::int32_t bits,
                           std::span<const std::string_view> colorspace);
    std::string write_bmp(BmpSaveArgs args);
    // An Indexed lookup stream's bytes, decoded once for all the images that
    // name it (see LookupCache::key); the work is charged.
    std::optional<std::vector<std::uint8_t>> lookup_bytes(const model::PDFStream& lookup);

    std::filesystem::path outdir_;
    std::size_t seq_ = 0;
    bool once_per_object_ = false;
    ExportBudget budget_;
    FailedChains failed_;
    LookupCache lookups_;
    // Files written (or refused: empty) per object number and generation.
    std::unordered_map<std::uint64_t, std::string> exported_;
};

}  // namespace tessera::image
