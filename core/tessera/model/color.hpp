// Colour values and colour-space descriptors, with the process-wide table of
// predefined colour spaces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::model {

// A colour as the content stream gave it; nothing is clamped or normalised.
struct Color {
    enum class Kind : std::uint8_t { Gray, Rgb, Cmyk, PatternColored, PatternUncolored };

    Kind kind = Kind::Gray;
    std::array<double, 4> v{};  // the components of Gray, Rgb and Cmyk
    std::string pattern;        // the pattern name of the two pattern kinds
    // The base colour of an uncoloured pattern. Shared and never changed, so
    // a copy is as good as its own copy.
    std::shared_ptr<const Color> base;

    static Color gray(double g) { return Color{Kind::Gray, {g, 0, 0, 0}, {}, nullptr}; }
    static Color rgb(double r, double g, double b) { return Color{Kind::Rgb, {r, g, b, 0}, {}, nullptr}; }
    static Color cmyk(double c, double m, double y, double k) { return Color{Kind::Cmyk, {c, m, y, k}, {}, nullptr}; }
    static Color pattern_colored(std::string name) { return Color{Kind::PatternColored, {}, std::move(name), nullptr}; }
    static Color pattern_uncolored(Color base, std::string name) {
        return Color{Kind::PatternUncolored, {}, std::move(name), std::make_shared<const Color>(std::move(base))};
    }

    // The number of components of Gray (1), Rgb (3) and Cmyk (4); 0 otherwise.
    std::size_t ncomponents() const;
    // The components, following uncoloured patterns to their base; a
    // coloured pattern gives none.
    std::vector<double> to_vec() const;

    friend bool operator==(const Color& a, const Color& b);
};

struct PDFColorSpace {
    std::string name;
    std::size_t ncomponents = 0;

    PDFColorSpace() = default;
    PDFColorSpace(std::string n, std::size_t count) : name(std::move(n)), ncomponents(count) {}
    friend bool operator==(const PDFColorSpace&, const PDFColorSpace&) = default;
};

// The nine predefined colour spaces (DeviceGray, CalRGB, CalGray, Lab,
// DeviceRGB, DeviceCMYK, Separation, Indexed, Pattern), in that order; built
// once on first use, never changed.
const std::vector<PDFColorSpace>& predefined_colorspaces();
// The entry named `name`, or null (DeviceN and ICCBased have none).
const PDFColorSpace* predefined_colorspace(std::string_view name);

// The three device spaces, which the colour operators set.
const PDFColorSpace& device_gray();
const PDFColorSpace& device_rgb();
const PDFColorSpace& device_cmyk();

}  // namespace tessera::model
