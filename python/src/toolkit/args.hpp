// Reading Python call arguments: by position or keyword, converted in
// parameter order, with the library's fixed error texts. Every binding reads
// its arguments through here so that no two report the same fault apart.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "toolkit/errors.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::tk {

struct Param {
    const char* name;
    // The default as written in the text signature ("None", "\"\"", "0");
    // nullptr makes the parameter required.
    const char* default_text = nullptr;
};

// A callable's name and parameter list. For methods, `owner` names the class
// (used in messages as "Class.method()") and the text signature gets $self.
struct Signature {
    const char* name;
    std::vector<Param> params;
    const char* owner = nullptr;

    // "name(a, b=None)" as the first line of a docstring.
    std::string text_signature(const char* self_param = nullptr) const;
    // The qualified name used in argument-count messages.
    std::string display_name() const;
};

// Docstring that begins with the call signature, a line of two hyphens and an
// empty line, from which Python derives __text_signature__.
std::string docstring(const Signature& sig, std::string_view description, const char* self_param = nullptr);

// The arguments of one call, matched to a signature. Holds borrowed
// references to positional arguments (the caller holds them for the call) and
// strong ones to the values of a keyword dict; valid for the duration of the
// call only.
class Args {
public:
    // Vectorcall form: positional arguments then the values of `kwnames`.
    Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // Tuple/dict form (tp_new and friends).
    Args(const Signature& sig, PyObject* args, PyObject* kwargs);

    std::size_t size() const { return values_.size(); }
    bool has(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }
    bool given(std::size_t i) const { return values_[i] != nullptr; }
    // The argument, or None when it was not given.
    py::handle get(std::size_t i) const { return values_[i] ? py::handle(values_[i]) : py::none(); }

    // Converts argument i with `conv`, which takes an py::handle. A TypeError
    // from the conversion gets the "argument 'name': " prefix; other errors
    // (OverflowError for a negative count, ...) pass unchanged.
    template <class Conv>
    auto convert(std::size_t i, Conv&& conv) const -> decltype(conv(py::handle()));

    // As `convert`, but an argument that was not given gives `fallback`
    // (None is converted like any other value: accepting None is each
    // parameter's own decision).
    template <class Conv, class T>
    auto convert_or(std::size_t i, Conv&& conv, T fallback) const -> decltype(conv(py::handle()));

    const Signature& signature() const { return *sig_; }

private:
    void bind_keyword(PyObject* key, PyObject* value);
    void finish(std::size_t nargs);

    const Signature* sig_;
    std::vector<PyObject*> values_;
    // Values taken from a keyword dict, held: the dict may be the caller's own
    // (a call through the C API), which the conversions' Python code can change.
    std::vector<py::object> held_;
};

// Rethrows the exception in flight, prefixed with "argument 'name': " when it
// is a TypeError. Call only from a catch block.
[[noreturn]] void rethrow_as_argument_error(const char* name);

// ---------------------------------------------------------------- value kinds
// Each converter takes a borrowed handle and returns the C++ value or throws
// the conversion's own error (unprefixed).

// The Python type name of an object, as it appears in messages.
std::string py_type_name(py::handle obj);
// TypeError "'{type}' object cannot be converted to '{expected}'".
[[noreturn]] void throw_cannot_convert(py::handle obj, std::string_view expected);

// Anything Python's float() conversion accepts (__float__, __index__).
double to_number(py::handle obj);
// True or False only (numpy's boolean scalar counts as one of them).
bool to_flag(py::handle obj);
// numpy's boolean scalar (numpy.bool_, called numpy.bool since numpy 2),
// recognised by its type's module and name so numpy need not be imported.
// Raises only an interrupt or MemoryError met reading the module.
bool is_numpy_bool(py::handle obj);
// A str, as UTF-8.
std::string to_text(py::handle obj);
// A file system path: a str, or an os.PathLike giving one, as the bytes
// handed to the system (encoded with the file-system encoding and its error
// handler, as os.fsencode does). A path holding NUL raises ValueError
// "embedded null byte", as open() does. Any other type (bytes and a
// path-like giving bytes among them) is refused as to_text refuses it; an
// error raised by __fspath__ itself passes unchanged.
std::string to_path(py::handle obj);
// The system bytes of a str path as to_path makes them, for readers that
// decided on their own which objects are paths.
std::string fs_encoded(py::handle path);
// A path's system bytes as the str os.fsdecode gives.
py::object fs_decoded(std::string_view path);
// os.fspath(obj) as a new reference: the one place paths are read from
// Python (PyOS_FSPath). Null with the Python error set on failure.
PyObject* fspath(py::handle obj);
// Integers through Python's index protocol, checked against T's range.
template <class T>
T to_integer(py::handle obj);
// An integer fitting an unsigned 32-bit word.
inline std::uint32_t to_count(py::handle obj) { return to_integer<std::uint32_t>(obj); }
// A dict or subclass; returns the handle.
py::handle to_dict(py::handle obj);
// A list, a tuple or any registered collections.abc.Sequence.
bool is_sequence(py::handle obj);
// As is_sequence, but an error raised by the instance test is reported as
// unraisable and the object counts as no sequence; an interrupt or
// MemoryError passes on.
bool is_sequence_or_unraisable(py::handle obj);
// A tuple of exactly N numbers: a list is a TypeError, another length a
// ValueError "expected tuple of length N, but got tuple of length M".
template <std::size_t N>
std::array<double, N> to_number_tuple(py::handle obj);
// A tuple of exactly `expected` items (returns the handle).
py::handle to_tuple_of_length(py::handle obj, std::size_t expected);
// Any object passing Python's sequence check, items taken by iteration; a
// str is refused with "Can't extract `str` to `Vec`". Past `max_items` items
// it raises ValueError as too_many_items(what, max_items) does.
template <class ItemConv>
auto to_list(py::handle obj, ItemConv&& item, std::size_t max_items = SIZE_MAX, std::string_view what = {})
    -> std::vector<decltype(item(py::handle()))>;
// ValueError "{what} must hold at most {max_items} items".
[[noreturn]] void throw_too_many_items(std::string_view what, std::size_t max_items);
// Calls on_item(key, value) for each item of a dict (or subclass, whose own
// items() is not consulted), in the dict's order, through the dict's own item
// iterator. Key and value are held across the call, whose Python code (a
// value's __float__, a GC callback) may change the dict: a change of size or
// keys raises RuntimeError "dictionary changed size during iteration" or
// "dictionary keys changed during iteration", as a loop over it in Python
// does. The handles are valid during the call only. An on_item that returns
// bool ends the walk by returning false.
template <class F>
void for_each_dict_item(py::handle dict, F&& on_item);

// ---------------------------------------------------------------- results
py::object make_bytes(const void* data, std::size_t size);
py::object make_str(std::string_view utf8);

// ---------------------------------------------------------------- templates

template <class Conv>
auto Args::convert(std::size_t i, Conv&& conv) const -> decltype(conv(py::handle())) {
    try {
        return conv(get(i));
    } catch (...) {
        rethrow_as_argument_error(sig_->params[i].name);
    }
}

template <class Conv, class T>
auto Args::convert_or(std::size_t i, Conv&& conv, T fallback) const -> decltype(conv(py::handle())) {
    if (!given(i)) return fallback;
    return convert(i, std::forward<Conv>(conv));
}

// Python int for `obj` (through __index__), as a new reference.
py::object index_of(py::handle obj);
// Range check of a Python int against [min, max] (as 128-bit-safe values).
void check_integer_range(py::handle index, long long min, unsigned long long max, bool* negative,
                         unsigned long long* magnitude);

template <class T>
T to_integer(py::handle obj) {
    static_assert(std::is_integral_v<T>);
    py::object index = index_of(obj);
    bool negative = false;
    unsigned long long magnitude = 0;
    check_integer_range(index, static_cast<long long>(std::numeric_limits<T>::min()),
                        static_cast<unsigned long long>(std::numeric_limits<T>::max()), &negative, &magnitude);
    // Negated in unsigned arithmetic: the magnitude of the smallest value
    // (2^63 for 64 bits) has no signed counterpart to negate.
    if (negative) return static_cast<T>(0ULL - magnitude);
    return static_cast<T>(magnitude);
}

template <std::size_t N>
std::array<double, N> to_number_tuple(py::handle obj) {
    to_tuple_of_length(obj, N);
    std::array<double, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = to_number(PyTuple_GET_ITEM(obj.ptr(), static_cast<Py_ssize_t>(i)));
    return out;
}

// An iterator over dict.items() of a dict or subclass.
py::object dict_items_iterator(py::handle dict);

template <class F>
void for_each_dict_item(py::handle dict, F&& on_item) {
    py::object it = dict_items_iterator(dict);
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object pair = py::steal(raw);
        py::handle key = PyTuple_GET_ITEM(raw, 0), value = PyTuple_GET_ITEM(raw, 1);
        if constexpr (std::is_same_v<decltype(on_item(key, value)), bool>) {
            if (!on_item(key, value)) return;
        } else {
            on_item(key, value);
        }
    }
    if (PyErr_Occurred()) throw_current();
}

// Room for a length that Python code claimed (__len__ may return anything):
// at most a bounded number of items, the rest grows as they come.
inline constexpr Py_ssize_t kMaxReservedForClaim = Py_ssize_t{1} << 16;

template <class Vector>
void reserve_claimed(Vector& out, Py_ssize_t claimed) {
    if (claimed > 0) out.reserve(static_cast<std::size_t>(std::min(claimed, kMaxReservedForClaim)));
}

// Raises the str / non-sequence errors of list extraction; returns an iterator.
py::object sequence_iterator(py::handle obj);

template <class ItemConv>
auto to_list(py::handle obj, ItemConv&& item, std::size_t max_items, std::string_view what)
    -> std::vector<decltype(item(py::handle()))> {
    py::object it = sequence_iterator(obj);
    std::vector<decltype(item(py::handle()))> out;
    Py_ssize_t hint = PyObject_LengthHint(obj.ptr(), 0);
    if (hint < 0) discard_current_error();
    else reserve_claimed(out, hint);
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object element = py::steal(raw);
        if (out.size() == max_items) throw_too_many_items(what, max_items);
        out.push_back(item(element));
    }
    if (PyErr_Occurred()) throw_current();
    return out;
}

}  // namespace tessera::py::tk
