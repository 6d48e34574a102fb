// The device interface of the content interpreter and the values it passes.
//
// PDFPageInterpreter is a template over its device type and calls these
// operations directly (no virtual call per operator). A device derives from
// PDFDevice and hides the operations it needs; the others stay empty.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessera/model/box.hpp"
#include "tessera/model/color.hpp"
#include "tessera/model/flat_map.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/model/state.hpp"
#include "tessera/parser/token.hpp"
#include "tessera/utils/matrix.hpp"

namespace tessera::interp {

using model::PDFColorSpace;
using model::PDFGraphicState;
using model::PDFTextState;
using parser::PSLiteral;
using utils::Matrix;
using utils::Point;
using utils::Rect;

// One segment of a path in user space, as the content stream gave it.
struct PathSegment {
    enum class Kind : std::uint8_t { MoveTo, LineTo, CurveTo, ClosePath };
    Kind kind = Kind::ClosePath;
    // MoveTo and LineTo: x, y. CurveTo: x1, y1, x2, y2 (control points), x3, y3.
    std::array<double, 6> p{};

    static PathSegment move_to(double x, double y) { return {Kind::MoveTo, {x, y, 0, 0, 0, 0}}; }
    static PathSegment line_to(double x, double y) { return {Kind::LineTo, {x, y, 0, 0, 0, 0}}; }
    static PathSegment curve_to(double x1, double y1, double x2, double y2, double x3, double y3) {
        return {Kind::CurveTo, {x1, y1, x2, y2, x3, y3}};
    }
    static PathSegment close_path() { return {Kind::ClosePath, {}}; }
    friend bool operator==(const PathSegment&, const PathSegment&) = default;
};

// One element of a text-showing sequence: an adjustment in thousandths of
// text space, or a string's bytes (valid for the duration of the call).
struct PDFTextSeqItem {
    enum class Kind : std::uint8_t { Number, Bytes };
    Kind kind = Kind::Number;
    double number = 0;
    std::span<const std::uint8_t> bytes;

    static PDFTextSeqItem num(double v) { return {Kind::Number, v, {}}; }
    static PDFTextSeqItem str(std::span<const std::uint8_t> b) { return {Kind::Bytes, 0, b}; }
};

// A marked-content property value. No null: what converts to nothing is
// left out of the array or map that would hold it.
class PDFStackValue;
using StackArray = std::vector<PDFStackValue>;
using StackDict = model::FlatMap<PDFStackValue>;

struct StackName {
    std::string text;
    friend bool operator==(const StackName&, const StackName&) = default;
};

class PDFStackValue {
public:
    enum class Kind : std::uint8_t { Int, Real, Bool, Name, String, Array, Dict };

    PDFStackValue(std::int64_t v) : v_(v) {}
    PDFStackValue(double v) : v_(v) {}
    PDFStackValue(bool v) : v_(v) {}
    PDFStackValue(StackName v) : v_(std::move(v)) {}
    PDFStackValue(std::vector<std::uint8_t> v) : v_(std::move(v)) {}
    PDFStackValue(StackArray v) : v_(std::move(v)) {}
    PDFStackValue(StackDict v) : v_(model::Box<StackDict>(std::move(v))) {}

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
    const double* if_real() const { return std::get_if<double>(&v_); }
    const bool* if_bool() const { return std::get_if<bool>(&v_); }
    const StackName* if_name() const { return std::get_if<StackName>(&v_); }
    const std::vector<std::uint8_t>* if_string() const { return std::get_if<std::vector<std::uint8_t>>(&v_); }
    const StackArray* if_array() const { return std::get_if<StackArray>(&v_); }
    const StackDict* if_dict() const {
        auto* b = std::get_if<model::Box<StackDict>>(&v_);
        return b ? &**b : nullptr;
    }
    StackDict* if_dict() {
        auto* b = std::get_if<model::Box<StackDict>>(&v_);
        return b ? &**b : nullptr;
    }

    friend bool operator==(const PDFStackValue& a, const PDFStackValue& b);

private:
    std::variant<std::int64_t, double, bool, StackName, std::vector<std::uint8_t>, StackArray, model::Box<StackDict>>
        v_;
};

// The device interface, every operation empty. The interpreter calls, per
// page: begin_page, set_ctm, the calls of the content in stream order (with
// set_ctm at every change of the CTM), end_page.
struct PDFDevice {
    void set_ctm(const Matrix& /*ctm*/) {}
    void begin_page(std::uint32_t /*pageid*/, const Rect& /*mediabox*/, const Matrix& /*ctm*/) {}
    void end_page(std::uint32_t /*pageid*/) {}
    void begin_figure(std::string_view /*name*/, const Rect& /*bbox*/, const Matrix& /*matrix*/) {}
    void end_figure(std::string_view /*name*/) {}
    void paint_path(const PDFGraphicState& /*gs*/, bool /*stroke*/, bool /*fill*/, bool /*evenodd*/,
                    std::span<const PathSegment> /*path*/) {}
    void render_image(std::string_view /*name*/, const model::PDFStream& /*stream*/) {}
    // Whether render_image reads the image it is given: a device that only
    // counts images is given an empty one for an inline image, which is then
    // not copied.
    bool reads_images() const { return true; }
    // The device writes the pen position it reaches into `textstate.linematrix`.
    void render_string(PDFTextState& /*textstate*/, std::span<const PDFTextSeqItem> /*seq*/,
                       const PDFColorSpace& /*ncs*/, const PDFGraphicState& /*gs*/) {}
    void begin_tag(const PSLiteral& /*tag*/, const StackDict* /*props*/) {}
    void end_tag() {}
    void do_tag(const PSLiteral& /*tag*/, const StackDict* /*props*/) {}
    // True once the device has recorded all the page may hold; the
    // interpreter then ends the page.
    bool budget_spent() const { return false; }
    // True once the page passed its item cap: figures are dropped (a form
    // runs nothing), and the page goes on for its glyphs.
    bool figures_dropped() const { return false; }
    // The items the device recorded on the page so far (a count that only
    // grows); none for a device that records nothing.
    std::uint64_t items_recorded() const { return 0; }
    // The page's content pays for `items` items (those it bought, and those
    // the running stream may still buy): the page's item bound is
    // limits::page_bound over them.
    void set_items_paid(std::uint64_t /*items*/) {}
};

}  // namespace tessera::interp
