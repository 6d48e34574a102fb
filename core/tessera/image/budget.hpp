// What one image writer may still spend: the bytes of its images (what
// their filters decode, and the disk their files take) and the zero rows
// its bitmaps get past the end of their data.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "tessera/limits.hpp"

namespace tessera::image {

class ExportBudget {
public:
    // Without a total the bytes are not bounded; the padding always is.
    explicit ExportBudget(std::optional<std::uint64_t> total_bytes) : total_(total_bytes) {}

    // What is left for the images still to come.
    std::uint64_t room() const;
    // What the image on its way may still decode within its own bound
    // (limits::kImageBytesBase and limits::kImageBytesPerStoredByte): past
    // it, it is written as stored.
    std::uint64_t image_room() const { return image_bound_ > image_paid_ ? image_bound_ - image_paid_ : 0; }

    // An image of `stored` bytes draws on the budget from nothing: it is
    // charged the larger of the bytes its filters decoded and the disk its
    // file takes.
    void start_image(std::uint64_t stored) {
        image_paid_ = 0;
        image_bound_ =
            std::min<std::uint64_t>(limits::grown(limits::kImageBytesBase, limits::kImageBytesPerStoredByte, stored),
                                    limits::kMaxImageExportBytes);
    }
    void end_image() {
        image_paid_ = 0;
        image_bound_ = UINT64_MAX;
    }
    void charge_decoded(std::uint64_t n);
    // The largest file the image on its way may write (its decoding has paid
    // for part of it); none when not even an empty file fits.
    std::optional<std::uint64_t> file_room() const;
    void charge_file(std::uint64_t bytes);

    // The disk a file of this size is charged: whole blocks, at least one
    // (limits::kImageFileBlockBytes), so that many tiny files cost what they
    // take.
    static std::uint64_t disk_bytes(std::uint64_t file_bytes);

    // Zero rows the next bitmap may get past its data, and what it took.
    std::size_t padding_allowance() const { return padding_left_ + limits::kImagePaddingPerImageBytes; }
    void spend_padding(std::size_t used);

    std::uint64_t decoded() const { return decoded_; }
    std::uint64_t written() const { return written_; }

private:
    std::optional<std::uint64_t> total_;
    std::uint64_t spent_ = 0;       // each image's larger of work and disk
    std::uint64_t image_paid_ = 0;  // what the image on its way has drawn so far
    std::uint64_t image_bound_ = UINT64_MAX;  // what it may draw
    std::uint64_t decoded_ = 0;
    std::uint64_t written_ = 0;  // the files' own bytes
    std::size_t padding_left_ = limits::kMaxImagePaddingBytes;
};

}  // namespace tessera::image
