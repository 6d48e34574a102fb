// Stream decoders for Python. Each copies its input, releases the
// interpreter lock for the decoding and returns bytes.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "families.hpp"
#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/ccitt.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/rc4.hpp"
#include "tessera/codec/runlength.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace codec_family {

namespace {

using Bytes = std::vector<std::uint8_t>;

using tk::bytes_from_py;

// Converts the argument to bytes with the lock still held, because reading a Python object needs
// it. Only `fn(data)` runs without the lock. A failure inside `fn` comes back through
// `with_error_prefix` carrying `prefix`, such as "rldecode failed: ". `who` names the Python
// function when the argument is not bytes-like.
template <class Decode>
py::object decode(const tk::Args& a, const char* who, const char* prefix, Decode&& fn) {
    Bytes data = bytes_from_py(a.get(0), who);
    // `without_gil` sits inside `with_error_prefix`, so any decoder exception leaves the lock-free
    // section before `prefix` is attached.
    Bytes out = tk::with_error_prefix(prefix, [&] { return tk::without_gil([&] { return fn(data); }); });
    return tk::make_bytes(out.data(), out.size());
}

py::object ascii85(const tk::Args& a) {
    return decode(a, "ascii85decode",
                  "ascii85decode failed: ", [](const Bytes& d) { return tessera::codec::ascii85decode(d); });
}

py::object asciihex(const tk::Args& a) {
    return decode(a, "asciihexdecode",
                  "asciihexdecode failed: ", [](const Bytes& d) { return tessera::codec::asciihexdecode(d); });
}

// A few bytes of LZW can ask for gigabytes; Python callers get the same cap
// as stream decoding.
py::object lzw(const tk::Args& a) {
    // The cap is the same `limits::kMaxDecodedStreamBytes` that stream decoding passes to
    // `lzwdecode`.
    return decode(a, "lzwdecode", "lzwdecode failed: ", [](const Bytes& d) {
        return tessera::codec::lzwdecode(d, limits::kMaxDecodedStreamBytes);
    });
}

py::object lzw_early(const tk::Args& a) {
    // When `early_change` is omitted it is 1, matching the "1" in the signature text at 72. It is
    // converted before `decode` runs, while the lock is held. The lambda captures it by value for
    // the lock-free call. This variant shares the "lzwdecode failed: " prefix with plain
    // `lzwdecode`, but errors about a bad argument name `lzwdecode_with_earlychange`.
    std::int32_t early = a.convert_or(1, tk::to_integer<std::int32_t>, std::int32_t{1});
    return decode(a, "lzwdecode_with_earlychange", "lzwdecode failed: ", [early](const Bytes& d) {
        return tessera::codec::lzwdecode_with_earlychange(d, early, limits::kMaxDecodedStreamBytes);
    });
}

py::object runlength(const tk::Args& a) {
    return decode(a, "rldecode", "rldecode failed: ", [](const Bytes& d) { return tessera::codec::rldecode(d); });
}

// Each descriptor pairs a Python name and its parameter list with a docstring and its handler. A
// default written here as text (such as `early_change`'s "1") is only shown in the signature; the
// value actually used comes from `convert_or` in the handler, so both must stay in step.
const tk::Function kAscii85{{"ascii85decode", {{"data"}}}, "Decode ASCII base-85 (ASCII85Decode) bytes.", &ascii85};
const tk::Function kAsciiHex{{"asciihexdecode", {{"data"}}}, "Decode hexadecimal (ASCIIHexDecode) bytes.", &asciihex};
const tk::Function kLzw{{"lzwdecode", {{"data"}}}, "Decode LZW (LZWDecode) bytes.", &lzw};
const tk::Function kLzwEarly{{"lzwdecode_with_earlychange", {{"data"}, {"early_change", "1"}}},
                             "Decode LZW bytes with the given EarlyChange (1: codes widen one code early).",
                             &lzw_early};
const tk::Function kRunLength{{"rldecode", {{"data"}}}, "Decode run-length (RunLengthDecode) bytes.", &runlength};

// ---------------------------------------------------------------- Arcfour

struct PyArcfour {
    // Keystream state that persists between `process` calls, so two chunks fed in turn continue
    // one stream instead of each restarting from the key.
    tessera::codec::Arcfour inner;
    static PyTypeObject* build_type();
};

PyArcfour make_arcfour(const tk::Args& a) {
    Bytes key = bytes_from_py(a.get(0), "Arcfour");
    // Checked before the core cipher is built: an empty key or one of 257 bytes or more raises
    // ValueError with the core's own key-length message.
    if (key.empty() || key.size() > 256) tk::throw_value_error(tessera::codec::kRc4KeyLengthMessage);
    return PyArcfour{tessera::codec::Arcfour(key)};
}

// The keystream advances under exclusive use; the lock is let go for the
// work, so a second call meanwhile is refused rather than interleaved.
py::object arcfour_process(PyObject* self, const tk::Args& a) {
    Bytes data = bytes_from_py(a.get(0), "Arcfour.process");
    // Exclusive access is taken after the input copy and held across the lock-free call below, so
    // `rc4` stays valid while the lock is released.
    auto rc4 = tk::exclusive<PyArcfour>(self);
    // `data` is transformed in place, and that same buffer becomes the returned bytes.
    tk::without_gil([&] { rc4->inner.process_in_place(data); });
    return tk::make_bytes(data.data(), data.size());
}

const tk::Constructor<PyArcfour> kArcfourNew{{"Arcfour", {{"key"}}}, &make_arcfour};
const tk::Method kArcfourProcess{
    {"process", {{"data"}}, "Arcfour"}, "Encrypt or decrypt bytes, continuing the key stream.", &arcfour_process};

PyTypeObject* PyArcfour::build_type() {
    return tk::ClassBuilder<PyArcfour>("Arcfour", "The RC4 stream cipher with a key of 1 to 256 bytes.")
        .constructor<&kArcfourNew>()
        .method<&kArcfourProcess>()
        .build();
}

// ---------------------------------------------------------------- CCITT group 4

namespace ccitt = tessera::codec::ccitt;
using Line = std::vector<std::int8_t>;

// A width past the core's limit is refused as a bad argument: callers read
// MemoryError as memory running out, which it is not.
template <class F>
auto refusing_huge_widths(F&& make) {
    // Only `std::length_error` is translated, keeping its message; every other exception passes
    // through unchanged.
    try {
        return make();
    } catch (const std::length_error& e) {
        throw tk::Error{PyExc_ValueError, e.what()};
    }
}

py::object py_int(long long v) { return tk::steal_checked(PyLong_FromLongLong(v)); }

py::object line_to_py(const Line& line) {
    // The list is created at full length and then each slot is filled. `PyList_SET_ITEM` takes
    // over the reference, hence `release()`. For example, a line {0, 1, 1} becomes [0, 1, 1].
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(line.size())));
    for (std::size_t i = 0; i < line.size(); ++i)
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), py_int(line[i]).release().ptr());
    return list;
}

// Converts a settable attribute's value; a TypeError names it as "value".
template <class Conv>
auto setter_value(py::handle value, Conv&& conv) -> decltype(conv(value)) {
    // Any exception from `conv` is rethrown as an argument error naming "value", because a
    // property setter has no parameter name of its own.
    try {
        return conv(value);
    } catch (...) {
        tk::rethrow_as_argument_error("value");
    }
}

struct PyCCITTG4Parser {
    ccitt::CCITTG4Parser parser;
    static PyTypeObject* build_type();
};

PyCCITTG4Parser make_parser(const tk::Args& a) {
    // `width` is required and must fit `size_t`, so a negative width fails conversion. A width the
    // core finds too large becomes ValueError through `refusing_huge_widths`.
    const auto width = a.convert(0, tk::to_integer<std::size_t>);
    const bool bytealign = a.convert_or(1, tk::to_flag, false);
    return refusing_huge_widths([&] { return PyCCITTG4Parser{ccitt::CCITTG4Parser(width, bytealign)}; });
}

// Finished lines are of no use here (the class gives no access to them), so
// they are dropped as they finish instead of piling up in the parser.
py::object parser_feedbytes(PyObject* self, const tk::Args& a) {
    Bytes data = bytes_from_py(a.get(0), "CCITTG4Parser.feedbytes");
    tk::exclusive<PyCCITTG4Parser>(self)->parser.feedbytes(data, ccitt::LineSink{nullptr, nullptr});
    return py::none();
}

py::object parser_do_pass(PyObject* self, const tk::Args&) {
    // Each underscore hook performs one parser step under exclusive access. Their effect is read
    // back through the `_color`, `_curpos` and `_curline` properties.
    tk::exclusive<PyCCITTG4Parser>(self)->parser.do_pass();
    return py::none();
}

py::object parser_do_vertical(PyObject* self, const tk::Args& a) {
    const auto dx = a.convert(0, tk::to_integer<std::int32_t>);
    tk::exclusive<PyCCITTG4Parser>(self)->parser.do_vertical(dx);
    return py::none();
}

py::object parser_do_horizontal(PyObject* self, const tk::Args& a) {
    // Both run lengths convert to `size_t`, so a negative `n1` or `n2` is refused as a bad
    // argument before the parser is touched.
    const auto n1 = a.convert(0, tk::to_integer<std::size_t>);
    const auto n2 = a.convert(1, tk::to_integer<std::size_t>);
    tk::exclusive<PyCCITTG4Parser>(self)->parser.do_horizontal(n1, n2);
    return py::none();
}

py::object parser_reset_line(PyObject* self, const tk::Args&) {
    tk::exclusive<PyCCITTG4Parser>(self)->parser.reset_line();
    return py::none();
}

py::object parser_get_bits(PyObject* self, const tk::Args&) {
    // Reading needs only shared access; `get_bits` is returned to Python as str.
    return tk::make_str(tk::shared<PyCCITTG4Parser>(self)->parser.get_bits());
}

py::object get_color(PyObject* self) { return py_int(tk::shared<PyCCITTG4Parser>(self)->parser.color()); }
void set_color(PyObject* self, py::handle value) {
    // The value is converted before exclusive access is taken, so a bad value leaves the parser
    // unchanged. A value outside `int8` range fails as an argument error on "value".
    const auto c = setter_value(value, tk::to_integer<std::int8_t>);
    tk::exclusive<PyCCITTG4Parser>(self)->parser.set_color(c);
}

py::object get_curpos(PyObject* self) { return py_int(tk::shared<PyCCITTG4Parser>(self)->parser.curpos()); }
void set_curpos(PyObject* self, py::handle value) {
    const auto pos = setter_value(value, tk::to_integer<std::ptrdiff_t>);
    tk::exclusive<PyCCITTG4Parser>(self)->parser.set_curpos(pos);
}

py::object get_curline(PyObject* self) { return line_to_py(tk::shared<PyCCITTG4Parser>(self)->parser.curline()); }
void set_curline(PyObject* self, py::handle value) {
    // Each item must fit `int8`; any failure anywhere in the sequence rejects the whole assignment
    // and leaves `curline` as it was.
    Line line = setter_value(value, [](py::handle v) { return tk::to_list(v, tk::to_integer<std::int8_t>); });
    tk::exclusive<PyCCITTG4Parser>(self)->parser.set_curline(std::move(line));
}

const tk::Constructor<PyCCITTG4Parser> kParserNew{{"CCITTG4Parser", {{"width"}, {"bytealign", "False"}}}, &make_parser};
const tk::Method kParserFeed{
    {"feedbytes", {{"data"}}, "CCITTG4Parser"}, "Decode more CCITT group 4 bytes.", &parser_feedbytes};
const tk::Method kParserPass{{"_do_pass", {}, "CCITTG4Parser"}, "", &parser_do_pass};
const tk::Method kParserVertical{{"_do_vertical", {{"dx"}}, "CCITTG4Parser"}, "", &parser_do_vertical};
const tk::Method kParserHorizontal{{"_do_horizontal", {{"n1"}, {"n2"}}, "CCITTG4Parser"}, "", &parser_do_horizontal};
const tk::Method kParserResetLine{{"_reset_line", {}, "CCITTG4Parser"}, "", &parser_reset_line};
// The hooks carry empty docstrings.
const tk::Method kParserGetBits{{"_get_bits", {}, "CCITTG4Parser"}, "", &parser_get_bits};

PyTypeObject* PyCCITTG4Parser::build_type() {
    return tk::ClassBuilder<PyCCITTG4Parser>(
               "CCITTG4Parser", "A CCITT group 4 (T.6) decoder for lines of `width` pixels, fed bytes by feedbytes.")
        .constructor<&kParserNew>()
        .method<&kParserFeed>()
        .method<&kParserPass>()
        .method<&kParserVertical>()
        .method<&kParserHorizontal>()
        .method<&kParserResetLine>()
        .method<&kParserGetBits>()
        .property<&get_color, &set_color>("_color")
        .property<&get_curpos, &set_curpos>("_curpos")
        .property<&get_curline, &set_curline>("_curline")
        .build();
}

struct PyCCITTFaxDecoder {
    ccitt::CCITTFaxDecoder decoder;
    static PyTypeObject* build_type();
};

PyCCITTFaxDecoder make_decoder(const tk::Args& a) {
    const auto width = a.convert(0, tk::to_integer<std::size_t>);
    const bool bytealign = a.convert_or(1, tk::to_flag, false);
    // `reversed` is the third positional argument and, like `bytealign`, defaults to False when
    // omitted.
    const bool reversed = a.convert_or(2, tk::to_flag, false);
    return refusing_huge_widths([&] { return PyCCITTFaxDecoder{ccitt::CCITTFaxDecoder(width, bytealign, reversed)}; });
}

py::object decoder_feedbytes(PyObject* self, const tk::Args& a) {
    Bytes data = bytes_from_py(a.get(0), "CCITTFaxDecoder.feedbytes");
    tk::exclusive<PyCCITTFaxDecoder>(self)->decoder.feedbytes(data);
    return py::none();
}

constexpr const char* kBitsMessage = "bits must be bytes-like or a sequence of ints";

// A line of pixels for output_line: the bytes of a buffer with single-byte
// items, or a sequence of ints; each non-zero entry becomes 1.
Line bits_from_py(py::handle obj) {
    // `PyBUF_RECORDS_RO` accepts read-only and strided buffers. Only views whose items are single
    // bytes are used; any other view is released and the sequence path below is tried.
    if (PyObject_CheckBuffer(obj.ptr())) {
        Py_buffer view;
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_RECORDS_RO) == 0) {
            if (view.itemsize == 1) {
                Line line(static_cast<std::size_t>(view.len));
                // The view is copied in C order even when it is not contiguous. It is released
                // before `rc` is checked, so a failed copy still releases it.
                const int rc = PyBuffer_ToContiguous(line.data(), &view, view.len, 'C');
                PyBuffer_Release(&view);
                if (rc != 0) tk::throw_current();
                // Normalises to 0/1; for example, b"\x00\x05\xff" gives {0, 1, 1}.
                for (auto& v : line) v = v != 0;
                return line;
            }
            PyBuffer_Release(&view);
        } else {
            // A buffer that cannot be exported is not an error yet; the pending exception is
            // cleared so the sequence path can run.
            tk::discard_current_error();
        }
    }
    // A str is refused before the sequence path is tried, with the same TypeError.
    if (PyUnicode_Check(obj.ptr())) tk::throw_type_error(kBitsMessage);
    try {
        return tk::to_list(
            obj, [](py::handle item) { return static_cast<std::int8_t>(tk::to_integer<std::int64_t>(item) != 0); });
    } catch (...) {
        // Whatever failed during conversion (not iterable, a non-int item, an overflow) is cleared
        // and reported as the single TypeError `kBitsMessage`.
        tk::discard_caught_error();
        tk::throw_type_error(kBitsMessage);
    }
}

py::object decoder_output_line(PyObject* self, const tk::Args& a) {
    // `y` is converted before `bits`, so a bad `y` is reported first.
    const auto y = a.convert(0, tk::to_integer<std::size_t>);
    const Line bits = bits_from_py(a.get(1));
    tk::exclusive<PyCCITTFaxDecoder>(self)->decoder.output_line(y, bits);
    return py::none();
}

py::object decoder_close(PyObject* self, const tk::Args&) {
    // Only shared access is taken: the decoder's buffer is read and copied into bytes, not
    // consumed.
    auto d = tk::shared<PyCCITTFaxDecoder>(self);
    const auto& buf = d->decoder.buf();
    return tk::make_bytes(buf.data(), buf.size());
}

const tk::Constructor<PyCCITTFaxDecoder> kDecoderNew{
    {"CCITTFaxDecoder", {{"width"}, {"bytealign", "False"}, {"reversed", "False"}}}, &make_decoder};
const tk::Method kDecoderFeed{{"feedbytes", {{"data"}}, "CCITTFaxDecoder"},
                              "Decode more CCITT group 4 bytes into packed lines.",
                              &decoder_feedbytes};
const tk::Method kDecoderOutputLine{{"output_line", {{"y"}, {"bits"}}, "CCITTFaxDecoder"},
                                    "Append one line of pixels (non-zero entries are 1) packed into bytes.",
                                    &decoder_output_line};
const tk::Method kDecoderClose{{"close", {}, "CCITTFaxDecoder"}, "The decoded lines so far, as bytes.", &decoder_close};

PyTypeObject* PyCCITTFaxDecoder::build_type() {
    return tk::ClassBuilder<PyCCITTFaxDecoder>(
               "CCITTFaxDecoder", "A CCITT group 4 decoder that packs each decoded line of `width` pixels into bytes.")
        .constructor<&kDecoderNew>()
        .method<&kDecoderFeed>()
        .method<&kDecoderOutputLine>()
        .method<&kDecoderClose>()
        .build();
}

}  // namespace

}  // namespace codec_family

// Registers five module functions and three types: the Arcfour cipher and the two CCITT classes.
void register_codec(tk::Module& m) {
    using namespace codec_family;
    m.add_function<&kAscii85>();
    m.add_function<&kAsciiHex>();
    m.add_function<&kLzw>();
    m.add_function<&kLzwEarly>();
    m.add_function<&kRunLength>();
    m.add_type(tk::type_object<PyArcfour>());
    m.add_type(tk::type_object<PyCCITTG4Parser>());
    m.add_type(tk::type_object<PyCCITTFaxDecoder>());
}

}  // namespace tessera::py
