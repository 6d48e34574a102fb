// The graphics state and the text state the content interpreter keeps and
// hands to its device with every painted path and shown string.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/model/color.hpp"
#include "tessera/utils/geometry.hpp"
#include "tessera/utils/matrix.hpp"

namespace tessera::font {
class PDFCIDFont;
}

namespace tessera::model {

// A dash pattern: the dash array and the phase. The array is shared and
// never changed, so saving the state (q, forms) and painting paths under it
// cost no copy of it.
using Dash = utils::DashingStyle;

// An optional name that copies of a state share instead of copying its
// bytes: q saves the state thousands of times, and a name may be long.
class SharedName {
public:
    SharedName() = default;
    SharedName(std::nullopt_t) {}
    SharedName(std::string_view text) : text_(std::make_shared<const std::string>(text)) {}
    SharedName(const char* text) : SharedName(std::string_view(text)) {}
    SharedName(const std::string& text) : SharedName(std::string_view(text)) {}

    bool has_value() const { return text_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const std::string& operator*() const { return *text_; }
    const std::string* operator->() const { return text_.get(); }
    std::optional<std::string> value_or_none() const {
        return text_ ? std::optional<std::string>(*text_) : std::nullopt;
    }
    friend bool operator==(const SharedName& a, const SharedName& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }
    friend bool operator==(const SharedName& a, std::nullopt_t) { return !a.has_value(); }
    friend bool operator==(const SharedName& a, const std::optional<std::string>& b) {
        return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
    }

private:
    std::shared_ptr<const std::string> text_;
};

struct PDFGraphicState {
    // As `w` stored it: the operand times the CTM's x-axis scale at that time.
    double linewidth = 0.0;
    std::optional<std::int32_t> linecap;
    std::optional<std::int32_t> linejoin;
    std::optional<double> miterlimit;
    std::optional<Dash> dash;
    SharedName intent;
    std::optional<double> flatness;
    Color scolor = Color::gray(0.0);
    PDFColorSpace scs = device_gray();
    Color ncolor = Color::gray(0.0);
    PDFColorSpace ncs = device_gray();

    PDFGraphicState copy() const { return *this; }
};

struct PDFTextState {
    std::shared_ptr<const font::PDFCIDFont> font;  // shared with the font map
    SharedName fontname;
    double fontsize = 0.0;
    double charspace = 0.0;
    double wordspace = 0.0;
    double scaling = 100.0;
    double leading = 0.0;  // as TL stores it: the operand negated
    std::int32_t render = 0;
    double rise = 0.0;
    utils::Matrix matrix = utils::kMatrixIdentity;
    utils::Point linematrix{0.0, 0.0};

    PDFTextState copy() const { return *this; }
    // Back to the identity text matrix at the line's origin; nothing else changes.
    void reset() {
        matrix = utils::kMatrixIdentity;
        linematrix = {0.0, 0.0};
    }
};

}  // namespace tessera::model
