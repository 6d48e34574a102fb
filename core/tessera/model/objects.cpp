/*
 * Implements the checked accessors of PDFObject, which throw a PdfError type error naming the
 * expected and actual types. It also gives the deep equality of objects and streams and a rough
 * estimate of the memory an object tree holds. Dictionaries and streams sit in Boxes inside the
 * variant, so their accessors unwrap the Box. The estimate recurses through arrays and
 * dictionaries by way of dict_bytes.
 */
#include "tessera/model/objects.hpp"

#include "tessera/error.hpp"

namespace tessera::model {

const char* PDFObject::type_name(Type t) {
    // Indexed by the Type enumerator's value, so this order must match the enum's.
    static constexpr const char* kNames[] = {"null",   "bool",  "int",  "real",   "name",
                                             "string", "array", "dict", "stream", "ref"};
    return kNames[static_cast<std::size_t>(t)];
}

const char* PDFObject::type_name() const { return type_name(type()); }

namespace {

// Never returns, which lets each as_ accessor end without a return after it.
[[noreturn]] void mismatch(const char* expected, const PDFObject& o) {
    throw PdfError::type_error(expected, o.type_name());
}

}  // namespace

bool PDFObject::as_bool() const {
    if (auto* v = if_bool()) return *v;
    mismatch("bool", *this);
}

std::int64_t PDFObject::as_int() const {
    if (auto* v = if_int()) return *v;
    mismatch("int", *this);
}

double PDFObject::as_num() const {
    // if_number gives a value for an Int as well as a Real, so as_num accepts both.
    if (const std::optional<double> v = if_number()) return *v;
    mismatch("number", *this);
}

std::string_view PDFObject::as_name() const {
    if (auto* v = if_name()) return v->text;
    mismatch("name", *this);
}

std::span<const std::uint8_t> PDFObject::as_string() const {
    if (auto* v = if_string()) return {v->data(), v->size()};
    mismatch("string", *this);
}

const Array& PDFObject::as_array() const {
    if (auto* v = if_array()) return *v;
    mismatch("array", *this);
}

const Dict& PDFObject::as_dict() const {
    if (auto* v = if_dict()) return *v;
    mismatch("dict", *this);
}

const PDFStream& PDFObject::as_stream() const {
    if (auto* v = if_stream()) return *v;
    mismatch("stream", *this);
}

const PDFObjRef& PDFObject::as_ref() const {
    if (auto* v = if_ref()) return *v;
    mismatch("ref", *this);
}

const Dict* PDFObject::if_dict() const {
    auto* b = std::get_if<Box<Dict>>(&v_);
    return b ? &**b : nullptr;
}
Dict* PDFObject::if_dict() {
    auto* b = std::get_if<Box<Dict>>(&v_);
    return b ? &**b : nullptr;
}
const PDFStream* PDFObject::if_stream() const {
    auto* b = std::get_if<Box<PDFStream>>(&v_);
    return b ? &**b : nullptr;
}
PDFStream* PDFObject::if_stream() {
    auto* b = std::get_if<Box<PDFStream>>(&v_);
    return b ? &**b : nullptr;
}

bool operator==(const PDFObject& a, const PDFObject& b) {
    // Types must match first: Int 1 and Real 1.0 are unequal, and so are a Ref and the object it
    // names.
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case PDFObject::Type::Null: return true;
        case PDFObject::Type::Bool: return *a.if_bool() == *b.if_bool();
        case PDFObject::Type::Int: return *a.if_int() == *b.if_int();
        case PDFObject::Type::Real: return *a.if_real() == *b.if_real();
        case PDFObject::Type::Name: return *a.if_name() == *b.if_name();
        case PDFObject::Type::String: return *a.if_string() == *b.if_string();
        case PDFObject::Type::Array: return *a.if_array() == *b.if_array();
        case PDFObject::Type::Dict: return *a.if_dict() == *b.if_dict();
        case PDFObject::Type::Stream: return *a.if_stream() == *b.if_stream();
        case PDFObject::Type::Ref: return *a.if_ref() == *b.if_ref();
    }
    // Reached only for a type value outside the enumerators.
    return false;
}

bool operator==(const PDFStream& a, const PDFStream& b) {
    // Compares raw bytes as get_rawdata gives them, plus the decrypted flag, the decoded data, and
    // the object and generation numbers, so the same content under different ids is unequal.
    auto ra = a.get_rawdata(), rb = b.get_rawdata();
    return a.attrs == b.attrs && std::equal(ra.begin(), ra.end(), rb.begin(), rb.end()) &&
           a.rawdata_decrypted == b.rawdata_decrypted && a.data == b.data && a.objid == b.objid && a.genno == b.genno;
}

namespace {

std::size_t dict_bytes(const Dict& dict) {
    std::size_t total = sizeof(Dict);
    // Each entry adds a string header, its key's length and its value's own estimate: /Type /Page
    // adds sizeof(std::string) + 4 + sizeof(PDFObject) + 4.
    for (const auto& [key, value] : dict) total += sizeof(std::string) + key.size() + estimated_bytes(value);
    return total;
}

}  // namespace

std::size_t estimated_bytes(const Dict& dict) { return dict_bytes(dict); }

std::size_t estimated_bytes(const PDFObject& obj) {
    std::size_t total = sizeof(PDFObject);
    switch (obj.type()) {
        case PDFObject::Type::Name: total += obj.if_name()->text.size(); break;
        // Capacity, not size, so spare room the string reserved is counted too.
        case PDFObject::Type::String: total += obj.if_string()->capacity(); break;
        case PDFObject::Type::Array: {
            const Array& array = *obj.if_array();
            // Each item's own sizeof(PDFObject) comes from its estimate below, so only the unused
            // capacity is added here, as empty slots.
            total += (array.capacity() - array.size()) * sizeof(PDFObject);
            for (const PDFObject& item : array) total += estimated_bytes(item);
            break;
        }
        case PDFObject::Type::Dict: total += dict_bytes(*obj.if_dict()); break;
        case PDFObject::Type::Stream: {
            const PDFStream& stream = *obj.if_stream();
            // dict_bytes counts sizeof(Dict) for attrs, so it is taken out of sizeof(PDFStream) to
            // avoid counting it twice.
            total += sizeof(PDFStream) - sizeof(Dict) + dict_bytes(stream.attrs);
            // Raw bytes are counted only when rawdata_decrypted is set; decoded data, when
            // present, is counted by its capacity.
            if (stream.rawdata_decrypted) total += stream.rawdata.size();
            if (stream.data) total += stream.data->capacity();
            break;
        }
        default: break;
    }
    return total;
}

const PDFObject* PDFStream::get_any(std::initializer_list<std::string_view> keys) const {
    // The first present key in the list's order wins: {"Filter", "F"} takes Filter when both are
    // set.
    for (std::string_view k : keys)
        if (const PDFObject* v = attrs.get(k)) return v;
    return nullptr;
}

}  // namespace tessera::model
