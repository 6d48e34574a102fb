// Stream decoders for Python. Each copies its input, releases the
// interpreter lock for the decoding and returns bytes.
#include <string>

#include "families.hpp"
#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/rc4.hpp"
#include "tessera/error.hpp"
#include "toolkit/classes.hpp"
#include "tessera/codec/runlength.hpp"
#include "tessera/limits.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace codec_family {

namespace {

using Bytes = std::vector<std::uint8_t>;

using tk::bytes_from_py;

template <class Decode>
nb::object decode(const tk::Args& a, const char* who, const char* prefix, Decode&& fn) {
    Bytes data = bytes_from_py(a.get(0), who);
    Bytes out = tk::with_error_prefix(prefix, [&] { return tk::without_gil([&] { return fn(data); }); });
    return tk::make_bytes(out.data(), out.size());
}

nb::object ascii85(const tk::Args& a) {
    return decode(a, "ascii85decode", "ascii85decode failed: ",
                  [](const Bytes& d) { return tessera::codec::ascii85decode(d); });
}

nb::object asciihex(const tk::Args& a) {
    return decode(a, "asciihexdecode", "asciihexdecode failed: ",
                  [](const Bytes& d) { return tessera::codec::asciihexdecode(d); });
}

// A few bytes of LZW can ask for gigabytes; Python callers get the same cap
// as stream decoding.
nb::object lzw(const tk::Args& a) {
    return decode(a, "lzwdecode", "lzwdecode failed: ", [](const Bytes& d) {
        return tessera::codec::lzwdecode(d, limits::kMaxDecodedStreamBytes);
    });
}

nb::object lzw_early(const tk::Args& a) {
    std::int32_t early = a.convert_or(1, tk::to_integer<std::int32_t>, std::int32_t{1});
    return decode(a, "lzwdecode_with_earlychange", "lzwdecode failed: ", [early](const Bytes& d) {
        return tessera::codec::lzwdecode_with_earlychange(d, early, limits::kMaxDecodedStreamBytes);
    });
}

nb::object runlength(const tk::Args& a) {
    return decode(a, "rldecode", "rldecode failed: ", [](const Bytes& d) { return tessera::codec::rldecode(d); });
}

const tk::Function kAscii85{{"ascii85decode", {{"data"}}}, "", &ascii85};
const tk::Function kAsciiHex{{"asciihexdecode", {{"data"}}}, "", &asciihex};
const tk::Function kLzw{{"lzwdecode", {{"data"}}}, "", &lzw};
const tk::Function kLzwEarly{{"lzwdecode_with_earlychange", {{"data"}, {"early_change", "1"}}}, "", &lzw_early};
const tk::Function kRunLength{{"rldecode", {{"data"}}}, "", &runlength};

// ---------------------------------------------------------------- Arcfour

struct PyArcfour {
    tessera::codec::Arcfour inner;
    static PyTypeObject* build_type();
};

PyArcfour make_arcfour(const tk::Args& a) {
    Bytes key = bytes_from_py(a.get(0), "Arcfour");
    if (key.empty() || key.size() > 256) tk::throw_value_error(tessera::codec::kRc4KeyLengthMessage);
    return PyArcfour{tessera::codec::Arcfour(key)};
}

// The keystream advances under exclusive use; the lock is let go for the
// work, so a second call meanwhile is refused rather than interleaved.
nb::object arcfour_process(PyObject* self, const tk::Args& a) {
    Bytes data = bytes_from_py(a.get(0), "Arcfour.process");
    auto rc4 = tk::exclusive<PyArcfour>(self);
    tk::without_gil([&] { rc4->inner.process_in_place(data); });
    return tk::make_bytes(data.data(), data.size());
}

const tk::Constructor<PyArcfour> kArcfourNew{{"Arcfour", {{"key"}}}, &make_arcfour};
const tk::Method kArcfourProcess{{"process", {{"data"}}, "Arcfour"}, "", &arcfour_process};

PyTypeObject* PyArcfour::build_type() {
    return tk::ClassBuilder<PyArcfour>("Arcfour", "").constructor<&kArcfourNew>().method<&kArcfourProcess>().build();
}

}  // namespace

}  // namespace codec_family

void register_codec(tk::Module& m) {
    using namespace codec_family;
    m.add_function<&kAscii85>();
    m.add_function<&kAsciiHex>();
    m.add_function<&kLzw>();
    m.add_function<&kLzwEarly>();
    m.add_function<&kRunLength>();
    m.add_type(tk::type_object<PyArcfour>());
}

}  // namespace tessera::py
