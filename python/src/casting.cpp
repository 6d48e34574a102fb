// Lenient number readers: Python values become PDF values (the lenient walk
// of object_conversion), then the core's casting helpers read them; every
// value that cannot be read gives None.
#include <optional>

#include "families.hpp"
#include "object_conversion.hpp"
#include "tessera/model/casting.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"

namespace tessera::py {

namespace casting_family {

namespace {

using model::PDFObject;

// Wraps a double in a new Python float; steal_checked takes ownership of the new reference and
// raises when creation failed.
py::object py_float(double v) { return tk::steal_checked(PyFloat_FromDouble(v)); }

// Builds an N-tuple of floats from the array, in array order.
template <std::size_t N>
py::object float_tuple(const std::array<double, N>& values) {
    py::object t = tk::steal_checked(PyTuple_New(N));
    // PyTuple_SET_ITEM steals the item's reference, so each float is released from its py::object
    // first; the slots of a fresh tuple are empty, so nothing is overwritten.
    for (std::size_t i = 0; i < N; ++i) PyTuple_SET_ITEM(t.ptr(), i, py_float(values[i]).release().ptr());
    return t;
}

// The arguments in order, with one budget for the call; `shape` says what is
// built of each.
template <std::size_t N>
std::optional<std::array<PDFObject, N>> convert_all(const tk::Args& a, BuildShape shape = {}) {
    // One budget serves all N arguments, so its limit covers the whole call rather than each
    // argument on its own.
    ConversionBudget budget;
    std::array<PDFObject, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        auto v = py_to_pdf_value_lenient(a.get(i), budget, shape);
        // The first argument that fails to convert ends the call with nullopt, and the arguments
        // after it are not converted.
        if (!v) return std::nullopt;
        out[i] = std::move(*v);
    }
    return out;
}

// Opt is an optional array of doubles: an engaged value becomes a float tuple of the array's size,
// an empty one becomes None.
template <class Opt>
py::object tuple_or_none(const Opt& value) {
    return value ? float_tuple(*value) : py::none();
}

// None comes back both when conversion fails and when the core reader gives nothing; otherwise the
// result is a Python int made from the long long.
py::object safe_int(const tk::Args& a) {
    auto v = convert_all<1>(a);
    if (!v) return py::none();
    auto r = tessera::model::safe_int((*v)[0]);
    return r ? tk::steal_checked(PyLong_FromLongLong(*r)) : py::none();
}

// Same pattern as safe_int, with the reader's double turned into a Python float.
py::object safe_float(const tk::Args& a) {
    auto v = convert_all<1>(a);
    if (!v) return py::none();
    auto r = tessera::model::safe_float((*v)[0]);
    return r ? py_float(*r) : py::none();
}

// The six converted values go to the core reader positionally, in the order a to f that the Python
// signature lists them.
py::object safe_matrix(const tk::Args& a) {
    auto v = convert_all<6>(a);
    if (!v) return py::none();
    auto& o = *v;
    return tuple_or_none(tessera::model::safe_matrix(o[0], o[1], o[2], o[3], o[4], o[5]));
}

py::object safe_rgb(const tk::Args& a) {
    auto v = convert_all<3>(a);
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_rgb((*v)[0], (*v)[1], (*v)[2]));
}

py::object safe_cmyk(const tk::Args& a) {
    auto v = convert_all<4>(a);
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_cmyk((*v)[0], (*v)[1], (*v)[2], (*v)[3]));
}

py::object safe_rect(const tk::Args& a) {
    auto v = convert_all<4>(a);
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_rect((*v)[0], (*v)[1], (*v)[2], (*v)[3]));
}

// Takes a single argument, the sequence itself; whether it holds at least four items is left to
// the core reader.
py::object safe_rect_list(const tk::Args& a) {
    // Only the first four items are read; the rest must convert too, which
    // is checked without building them.
    auto v = convert_all<1>(a, BuildShape{SIZE_MAX, 4});
    if (!v) return py::none();
    return tuple_or_none(tessera::model::safe_rect_list((*v)[0]));
}

// Each descriptor pairs a Python name and parameter list with a docstring and the C++ handler;
// register_casting adds them by address.
const tk::Function kSafeInt{
    {"safe_int", {{"obj"}}}, "The value as an int when it is an integer; None otherwise.", &safe_int};
const tk::Function kSafeFloat{
    {"safe_float", {{"obj"}}},
    "The value as a float when it is a number or a str holding a decimal number; None otherwise.",
    &safe_float};
const tk::Function kSafeMatrix{{"safe_matrix", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}}},
                               "The six values as a matrix tuple of floats, each read as safe_float; None when one "
                               "cannot be read.",
                               &safe_matrix};
const tk::Function kSafeRgb{{"safe_rgb", {{"r"}, {"g"}, {"b"}}},
                            "The three values as an (r, g, b) tuple of floats, each read as safe_float; None when "
                            "one cannot be read.",
                            &safe_rgb};
const tk::Function kSafeCmyk{{"safe_cmyk", {{"c"}, {"m"}, {"y"}, {"k"}}},
                             "The four values as a (c, m, y, k) tuple of floats, each read as safe_float; None when "
                             "one cannot be read.",
                             &safe_cmyk};
const tk::Function kSafeRect{{"safe_rect", {{"a"}, {"b"}, {"c"}, {"d"}}},
                             "The four values as an (x0, y0, x1, y1) tuple of floats, each read as safe_float; None "
                             "when one cannot be read.",
                             &safe_rect};
const tk::Function kSafeRectList{{"safe_rect_list", {{"obj"}}},
                                 "The first four items of a sequence of at least four, read as safe_rect; None "
                                 "otherwise.",
                                 &safe_rect_list};

}  // namespace

}  // namespace casting_family

// Each descriptor is a template argument, which is why they are namespace-scope constants; the
// module gains all seven readers.
void register_casting(tk::Module& m) {
    using namespace casting_family;
    m.add_function<&kSafeInt>();
    m.add_function<&kSafeFloat>();
    m.add_function<&kSafeMatrix>();
    m.add_function<&kSafeRgb>();
    m.add_function<&kSafeCmyk>();
    m.add_function<&kSafeRect>();
    m.add_function<&kSafeRectList>();
}

}  // namespace tessera::py
