// The values of a PDF file: PDFObject, PDFObjRef and PDFStream.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessera/model/box.hpp"
#include "tessera/model/bytes.hpp"
#include "tessera/model/flat_map.hpp"

namespace tessera::model {

class PDFObject;
struct PDFStream;

using Bytes = std::vector<std::uint8_t>;
using Array = std::vector<PDFObject>;
using Dict = FlatMap<PDFObject>;

struct PDFObjRef {
    std::uint32_t objid = 0;
    std::uint32_t genno = 0;
    friend bool operator==(const PDFObjRef&, const PDFObjRef&) = default;
};

// A name's text without the slash (escapes decoded, bytes above 0x7F as the
// characters U+0080..U+00FF), kept apart from strings by its own type.
struct Name {
    std::string text;
    friend bool operator==(const Name&, const Name&) = default;
};

class PDFObject {
public:
    enum class Type : std::uint8_t { Null, Bool, Int, Real, Name, String, Array, Dict, Stream, Ref };

    PDFObject() = default;  // null
    PDFObject(std::nullptr_t) {}
    PDFObject(bool v) : v_(v) {}
    PDFObject(std::int64_t v) : v_(v) {}
    PDFObject(int v) : v_(std::int64_t{v}) {}
    PDFObject(double v) : v_(v) {}
    PDFObject(Name v) : v_(std::move(v)) {}
    PDFObject(Bytes v) : v_(std::move(v)) {}
    PDFObject(Array v) : v_(std::move(v)) {}
    PDFObject(Dict v) : v_(Box<Dict>(std::move(v))) {}
    PDFObject(PDFStream v);
    PDFObject(PDFObjRef v) : v_(v) {}

    static PDFObject name(std::string text) { return PDFObject(Name{std::move(text)}); }
    static PDFObject string(std::string_view bytes) { return PDFObject(Bytes(bytes.begin(), bytes.end())); }

    Type type() const { return static_cast<Type>(v_.index()); }
    // "null", "bool", "int", "real", "name", "string", "array", "dict", "stream", "ref".
    const char* type_name() const;
    static const char* type_name(Type t);

    bool is_null() const { return type() == Type::Null; }
    bool is_int() const { return type() == Type::Int; }
    bool is_number() const { return type() == Type::Int || type() == Type::Real; }

    // Typed accessors: the payload, or PdfError TypeError(expected, type_name()).
    bool as_bool() const;
    std::int64_t as_int() const;
    double as_num() const;  // Int converted, or Real; expected "number"
    std::string_view as_name() const;
    std::span<const std::uint8_t> as_string() const;
    const Array& as_array() const;
    const Dict& as_dict() const;
    const PDFStream& as_stream() const;
    const PDFObjRef& as_ref() const;

    // Non-throwing views for callers that test for a kind.
    const bool* if_bool() const { return std::get_if<bool>(&v_); }
    const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
    const double* if_real() const { return std::get_if<double>(&v_); }
    const Name* if_name() const { return std::get_if<Name>(&v_); }
    const Bytes* if_string() const { return std::get_if<Bytes>(&v_); }
    const Array* if_array() const { return std::get_if<Array>(&v_); }
    Array* if_array() { return std::get_if<Array>(&v_); }
    const Dict* if_dict() const;
    Dict* if_dict();
    const PDFStream* if_stream() const;
    PDFStream* if_stream();
    const PDFObjRef* if_ref() const { return std::get_if<PDFObjRef>(&v_); }
    // An Int (as a double) or a Real; nothing for every other kind.
    std::optional<double> if_number() const {
        if (const std::int64_t* i = if_int()) return static_cast<double>(*i);
        if (const double* r = if_real()) return *r;
        return std::nullopt;
    }

    // A deep copy (streams share their raw bytes).
    PDFObject clone() const { return *this; }

    // Structural equality (reals by value, so NaN differs from itself).
    friend bool operator==(const PDFObject& a, const PDFObject& b);

private:
    std::variant<std::monostate, bool, std::int64_t, double, Name, Bytes, Array, Box<Dict>, Box<PDFStream>, PDFObjRef>
        v_;
};

struct PDFStream {
    Dict attrs;
    SharedBytes rawdata;
    bool rawdata_decrypted = false;
    std::optional<Bytes> data;
    std::optional<std::uint32_t> objid;
    std::optional<std::uint32_t> genno;

    PDFStream() = default;
    // Owned bytes move into a new shared buffer; no copy.
    PDFStream(Dict attrs, Bytes raw) : attrs(std::move(attrs)), rawdata(SharedBytes::from_vector(std::move(raw))) {}
    // A view of an existing shared buffer; no copy.
    PDFStream(Dict attrs, SharedBytes raw) : attrs(std::move(attrs)), rawdata(std::move(raw)) {}

    void set_objid(std::uint32_t id, std::uint32_t gen) {
        objid = id;
        genno = gen;
    }
    std::span<const std::uint8_t> get_rawdata() const { return rawdata.span(); }
    SharedBytes rawdata_bytes() const { return rawdata; }
    // Replaces the raw bytes by their decrypted form and forgets decoded data.
    void set_rawdata_decrypted(Bytes decrypted) {
        rawdata = SharedBytes::from_vector(std::move(decrypted));
        rawdata_decrypted = true;
        data.reset();
    }
    // Decoded data when present, the raw bytes otherwise.
    std::span<const std::uint8_t> get_data() const {
        if (data) return {data->data(), data->size()};
        return rawdata.span();
    }
    bool contains(std::string_view key) const { return attrs.contains(key); }
    const PDFObject* get(std::string_view key) const { return attrs.get(key); }
    // The value of the first key present, in list order (full key, then abbreviation).
    const PDFObject* get_any(std::initializer_list<std::string_view> keys) const;

    PDFStream clone() const { return *this; }
    friend bool operator==(const PDFStream& a, const PDFStream& b);
};

inline PDFObject::PDFObject(PDFStream v) : v_(Box<PDFStream>(std::move(v))) {}

// About how many bytes of memory the object holds: its own size plus what
// its strings, names, arrays and dictionaries allocate. Raw stream data that
// is a slice of the file counts nothing (the file is held anyway); decrypted
// raw data and decoded data count their size. One pass over the object, for
// caches that bound what they keep.
std::size_t estimated_bytes(const PDFObject& obj);
std::size_t estimated_bytes(const Dict& dict);

// Free-function forms of as_num, as_string and as_stream.
inline double num_value(const PDFObject& o) { return o.as_num(); }
inline std::span<const std::uint8_t> str_value(const PDFObject& o) { return o.as_string(); }
inline const PDFStream& stream_value(const PDFObject& o) { return o.as_stream(); }

}  // namespace tessera::model
