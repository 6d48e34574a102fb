#include "tessera/image/budget.hpp"

#include <algorithm>

namespace tessera::image {

std::uint64_t ExportBudget::room() const {
    if (!total_) return UINT64_MAX;
    return *total_ > spent_ ? *total_ - spent_ : 0;
}

void ExportBudget::charge_decoded(std::uint64_t n) {
    decoded_ += n;
    spent_ += n;
    image_paid_ += n;
}

std::uint64_t ExportBudget::disk_bytes(std::uint64_t file_bytes) {
    constexpr std::uint64_t block = limits::kImageFileBlockBytes;
    const std::uint64_t blocks = file_bytes / block + (file_bytes % block != 0);
    return std::max<std::uint64_t>(blocks, 1) * block;
}

std::optional<std::uint64_t> ExportBudget::file_room() const {
    const std::uint64_t r = room();
    const std::uint64_t paid = r > UINT64_MAX - image_paid_ ? UINT64_MAX : r + image_paid_;
    // Whole blocks: a file fits when the blocks it takes do.
    if (paid < limits::kImageFileBlockBytes) return std::nullopt;
    return paid / limits::kImageFileBlockBytes * limits::kImageFileBlockBytes;
}

void ExportBudget::charge_file(std::uint64_t bytes) {
    written_ += bytes;
    // The part of the file's disk its decoding has not paid for.
    const std::uint64_t disk = disk_bytes(bytes);
    const std::uint64_t extra = disk > image_paid_ ? disk - image_paid_ : 0;
    spent_ += extra;
    image_paid_ += extra;
}

void ExportBudget::spend_padding(std::size_t used) {
    // Every bitmap may complete a few short rows; beyond that, padding is
    // drawn from what the writer has left.
    if (used > limits::kImagePaddingPerImageBytes)
        padding_left_ -= std::min(used - limits::kImagePaddingPerImageBytes, padding_left_);
}

}  // namespace tessera::image
