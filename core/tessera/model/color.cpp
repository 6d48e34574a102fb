/*
 * Gives colours their component counts, vectors and equality, and holds the predefined
 * colour-space table; the device accessors pick entries by position in that table, so its order
 * must not change.
 */
#include "tessera/model/color.hpp"

namespace tessera::model {

std::size_t Color::ncomponents() const {
    switch (kind) {
        case Kind::Gray: return 1;
        case Kind::Rgb: return 3;
        case Kind::Cmyk: return 4;
        default: return 0;
    }
}

std::vector<double> Color::to_vec() const {
    // An uncoloured pattern is followed down its base chain to the first colour that is not one.
    // One without a base stops on itself and, having no components, gives an empty vector.
    const Color* c = this;
    while (c->kind == Kind::PatternUncolored && c->base) c = c->base.get();
    const std::size_t n = c->ncomponents();
    return std::vector<double>(c->v.begin(), c->v.begin() + static_cast<std::ptrdiff_t>(n));
}

bool operator==(const Color& a, const Color& b) {
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Color::Kind::PatternColored: return a.pattern == b.pattern;
        case Color::Kind::PatternUncolored:
            return a.pattern == b.pattern && (a.base == b.base || (a.base && b.base && *a.base == *b.base));
        default: {
            // Only the first ncomponents entries count, so a Gray with leftover values in v[1..3]
            // equals a clean one; a NaN component makes a colour unequal even to itself.
            const std::size_t n = a.ncomponents();
            for (std::size_t i = 0; i < n; ++i)
                if (!(a.v[i] == b.v[i])) return false;
            return true;
        }
    }
}

const std::vector<PDFColorSpace>& predefined_colorspaces() {
    // Allocated and never freed, so the references handed out stay valid even during static
    // destruction at exit.
    static const std::vector<PDFColorSpace>& table = *new std::vector<PDFColorSpace>{
        {"DeviceGray", 1}, {"CalRGB", 3},     {"CalGray", 1}, {"Lab", 3},     {"DeviceRGB", 3},
        {"DeviceCMYK", 4}, {"Separation", 1}, {"Indexed", 1}, {"Pattern", 1},
    };
    return table;
}

const PDFColorSpace* predefined_colorspace(std::string_view name) {
    for (const PDFColorSpace& cs : predefined_colorspaces())
        if (cs.name == name) return &cs;
    return nullptr;
}

// Indices 0, 4 and 5 are DeviceGray, DeviceRGB and DeviceCMYK in the table's order.
const PDFColorSpace& device_gray() { return predefined_colorspaces()[0]; }
const PDFColorSpace& device_rgb() { return predefined_colorspaces()[4]; }
const PDFColorSpace& device_cmyk() { return predefined_colorspaces()[5]; }

}  // namespace tessera::model
