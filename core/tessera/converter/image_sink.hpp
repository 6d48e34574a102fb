// The image writer as the layout device's image sink: every recorded image
// is exported, and a failed export is dropped so that it never stops a page.
#pragma once

#include "tessera/converter/layout_device.hpp"
#include "tessera/image/export.hpp"

namespace tessera::converter {

class ImageWriterSink final : public ImageSink {
public:
    explicit ImageWriterSink(image::ImageWriter& writer) : writer_(writer) {}

    void export_image(std::string_view name, const model::PDFStream& stream,
                      std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize, std::int32_t bits,
                      std::span<const std::string_view> colorspace) noexcept override {
        try {
            writer_.export_image(name, stream, srcsize, bits, colorspace);
        } catch (...) {
            // The file is lost; the page goes on.
        }
    }

private:
    image::ImageWriter& writer_;
};

}  // namespace tessera::converter
