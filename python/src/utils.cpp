// Matrix arithmetic, label formatting and display shortening for Python.
#include "families.hpp"
#include "tessera/codec/aes.hpp"
#include "tessera/error.hpp"
#include "tessera/layout/bidi.hpp"
#include "tessera/utils/matrix.hpp"
#include "tessera/utils/text.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace utils_family {

namespace {

using tessera::utils::Matrix;

// Builds a new tuple of N Python floats. PyTuple_SET_ITEM takes over the reference that release()
// hands it, so each float is owned by the tuple alone and is not dropped here.
template <std::size_t N>
py::object float_tuple(const std::array<double, N>& values) {
    py::object t = tk::steal_checked(PyTuple_New(N));
    for (std::size_t i = 0; i < N; ++i)
        PyTuple_SET_ITEM(t.ptr(), i, tk::steal_checked(PyFloat_FromDouble(values[i])).release().ptr());
    return t;
}

// Argument 0 is m1 and argument 1 is m0, each read as six numbers. The core gets them in that
// order, so m1 is the transform applied first.
py::object mult_matrix(const tk::Args& a) {
    Matrix m1 = a.convert(0, tk::to_number_tuple<6>);
    Matrix m0 = a.convert(1, tk::to_number_tuple<6>);
    return float_tuple(tessera::utils::mult_matrix(m1, m0));
}

// The matrix is read as six numbers and v as two. The core then moves the matrix by v in its own
// coordinates.
py::object translate_matrix(const tk::Args& a) {
    Matrix m = a.convert(0, tk::to_number_tuple<6>);
    auto v = a.convert(1, tk::to_number_tuple<2>);
    return float_tuple(tessera::utils::translate_matrix(m, v));
}

// The point v is read as two numbers and mapped through the six-number matrix by the core.
py::object apply_matrix_pt(const tk::Args& a) {
    Matrix m = a.convert(0, tk::to_number_tuple<6>);
    auto v = a.convert(1, tk::to_number_tuple<2>);
    return float_tuple(tessera::utils::apply_matrix_pt(m, v));
}

// The rectangle is read as four numbers. The core maps its corners and returns their bounding box
// as four floats.
py::object apply_matrix_rect(const tk::Args& a) {
    Matrix m = a.convert(0, tk::to_number_tuple<6>);
    auto r = a.convert(1, tk::to_number_tuple<4>);
    return float_tuple(tessera::utils::apply_matrix_rect(m, r));
}

// The core refuses out-of-range values with its own message; Python sees
// that message as a ValueError.
template <class F>
py::object formatted(F&& fn) {
    // Only a PdfError from the core is turned into a ValueError carrying the core's text. Any
    // other exception passes through unchanged.
    try {
        return tk::make_str(fn());
    } catch (const PdfError& e) {
        tk::throw_value_error(e.text());
    }
}

py::object format_int_alpha(const tk::Args& a) {
    // The argument is converted before formatted() runs. A bad argument therefore raises its own
    // conversion error and is never turned into a ValueError by the try.
    std::uint32_t value = a.convert(0, tk::to_count);
    return formatted([&] { return tessera::utils::format_int_alpha(value); });
}

py::object format_int_roman(const tk::Args& a) {
    std::uint32_t value = a.convert(0, tk::to_count);
    return formatted([&] { return tessera::utils::format_int_roman(value); });
}

// Both arguments are converted before the core is called. The core decides how a text longer than
// `size` is cut.
py::object shorten_str(const tk::Args& a) {
    std::string s = a.convert(0, tk::to_text);
    std::uint32_t size = a.convert(1, tk::to_count);
    return tk::make_str(tessera::utils::shorten_str(s, size));
}

py::object reorder_text_for_output(const tk::Args& a) {
    std::string text = a.convert(0, tk::to_text);
    return tk::make_str(tessera::layout::bidi::reorder_text_for_output(text));
}

// Data is always copied, with a fixed TypeError message when the object offers no buffer of
// unsigned bytes. The core then unpads the owned copy, and the kept bytes become a new bytes
// object.
py::object unpad_aes(const tk::Args& a) {
    std::vector<std::uint8_t> data = tk::copy_bytes_or_raise(a.get(0), "expected bytes-like object");
    auto kept = tessera::codec::unpad_aes(data);
    return tk::make_bytes(kept.data(), kept.size());
}

// Each descriptor pairs the Python name, its parameter names and its docstring with the function
// that does the work.
const tk::Function kMultMatrix{
    {"mult_matrix", {{"m1"}, {"m0"}}}, "The product of two matrices: m1 applied first, then m0.", &mult_matrix};
const tk::Function kTranslateMatrix{
    {"translate_matrix", {{"m"}, {"v"}}}, "The matrix moved by the point v in its own coordinates.", &translate_matrix};
const tk::Function kApplyMatrixPt{
    {"apply_matrix_pt", {{"m"}, {"v"}}}, "The point v mapped by the matrix m.", &apply_matrix_pt};
const tk::Function kApplyMatrixRect{{"apply_matrix_rect", {{"m"}, {"rect"}}},
                                    "The bounding box of the rectangle's four corners mapped by the matrix m.",
                                    &apply_matrix_rect};
const tk::Function kFormatIntAlpha{
    {"format_int_alpha", {{"value"}}}, "A positive number in lowercase letters: 1 a, 26 z, 27 aa.", &format_int_alpha};
const tk::Function kFormatIntRoman{
    {"format_int_roman", {{"value"}}}, "A number from 1 to 3999 in lowercase roman numerals.", &format_int_roman};
const tk::Function kShortenStr{
    {"shorten_str", {{"s"}, {"size"}}},
    "The text cut to at most `size` characters; a long one keeps both ends around \" ... \".",
    &shorten_str};
const tk::Function kReorderTextForOutput{
    {"reorder_text_for_output", {{"text"}}},
    "The text in display order, each line reordered by the Unicode bidirectional algorithm.",
    &reorder_text_for_output};
const tk::Function kUnpadAes{{"unpad_aes", {{"data"}}},
                             "The bytes without their PKCS#7 padding, or unchanged when they carry none.",
                             &unpad_aes};

}  // namespace

}  // namespace utils_family

// Adds each descriptor above to the module, then hands the module on to register_plane.
void register_utils(tk::Module& m) {
    using namespace utils_family;
    m.add_function<&kMultMatrix>();
    m.add_function<&kTranslateMatrix>();
    m.add_function<&kApplyMatrixPt>();
    m.add_function<&kApplyMatrixRect>();
    m.add_function<&kFormatIntAlpha>();
    m.add_function<&kFormatIntRoman>();
    m.add_function<&kShortenStr>();
    m.add_function<&kReorderTextForOutput>();
    m.add_function<&kUnpadAes>();
    register_plane(m);
}

}  // namespace tessera::py
