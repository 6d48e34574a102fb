/*
 * Takes typed operands off the content-stream operand stack for the interpreter. It also converts
 * operands and document objects into marked-content property values, builds inline image
 * dictionaries and writes the XObject trace. The single-operand takers remove the top operand
 * before checking its kind, so an operand of the wrong kind is consumed anyway. The point and
 * matrix takers pop in reverse to restore stream order, while take_numbers only reads.
 * Document-object conversion shares one node budget and a depth limit across the whole tree, and
 * the trace reader is an atomic function pointer that a host can swap.
 */
#include "tessera/interp/operands.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::interp {

using model::PDFObject;
using K = Operand::Kind;

std::optional<double> pop_number(OperandStack& s) {
    if (s.empty()) return std::nullopt;
    // The operand is copied out before pop_back, because a reference to the back element would
    // dangle once it is removed.
    const Operand o = s.back();
    s.pop_back();
    // A non-number is still consumed: the caller gets nullopt and a stack one shorter.
    if (!o.is_number()) return std::nullopt;
    return o.number();
}

std::optional<std::int32_t> pop_int(OperandStack& s) {
    if (s.empty()) return std::nullopt;
    const Operand o = s.back();
    s.pop_back();
    // The unsigned casts keep the low 32 bits and reinterpret them as signed, for example 2^32+5
    // gives 5 and 2^31 gives -2^31.
    if (o.kind == K::Int) return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(o.i)));
    if (o.kind == K::Real) return saturate_int32(o.r);
    return std::nullopt;
}

std::optional<std::span<const std::uint8_t>> pop_string(OperandStack& s) {
    if (s.empty()) return std::nullopt;
    const Operand o = s.back();
    s.pop_back();
    if (o.kind != K::String) return std::nullopt;
    return s.bytes(o);
}

std::optional<std::string_view> pop_name(OperandStack& s) {
    if (s.empty()) return std::nullopt;
    const Operand o = s.back();
    s.pop_back();
    if (o.kind == K::Name) return s.text(o);
    if (o.kind == K::Keyword) {
        // A recognised keyword yields its fixed spelling; an unrecognised one yields its raw bytes
        // only when they are valid UTF-8, and nothing otherwise.
        if (o.keyword != parser::KeywordId::Unknown) return parser::keyword_spelling(o.keyword);
        if (utils::is_valid_utf8(s.bytes(o))) return s.text(o);
    }
    return std::nullopt;
}

bool pop_array(OperandStack& s, std::vector<double>& out) {
    out.clear();
    if (s.empty()) return false;
    const Operand o = s.back();
    s.pop_back();
    if (o.kind != K::Array) return false;
    // Non-number elements are dropped, so [1 /X 2] gives {1, 2}; any array, even an empty one,
    // returns true.
    for (const Operand& e : s.elements(o))
        if (e.is_number()) out.push_back(e.number());
    return true;
}

std::optional<Point> pop_point(OperandStack& s) {
    // Checking the size first means that with fewer than two operands nothing is popped, but a
    // non-number y is popped before x is looked at.
    if (s.size() < 2) return std::nullopt;
    const std::optional<double> y = pop_number(s);
    if (!y) return std::nullopt;
    const std::optional<double> x = pop_number(s);
    if (!x) return std::nullopt;
    return Point{*x, *y};
}

std::optional<Matrix> pop_matrix(OperandStack& s) {
    if (s.size() < 6) return std::nullopt;
    Matrix m;
    // The top of the stack is the last operand, so indices fill from 5 down: stream "a b c d e f"
    // gives m[0]=a through m[5]=f; a non-number partway leaves the earlier ones consumed.
    for (int k = 5; k >= 0; --k) {
        const std::optional<double> v = pop_number(s);
        if (!v) return std::nullopt;
        m[static_cast<std::size_t>(k)] = *v;
    }
    return m;
}

bool pop_text_seq(OperandStack& s, std::vector<PDFTextSeqItem>& out) {
    out.clear();
    if (s.empty()) return false;
    const Operand o = s.back();
    s.pop_back();
    if (o.kind != K::Array) return false;
    for (const Operand& e : s.elements(o)) {
        // Only numbers (kerning adjustments) and strings survive; other elements are skipped
        // without affecting the result.
        if (e.is_number()) out.push_back(PDFTextSeqItem::num(e.number()));
        else if (e.kind == K::String) out.push_back(PDFTextSeqItem::str(s.bytes(e)));
    }
    return true;
}

bool take_numbers(OperandStack& s, std::size_t n, double* out) {
    if (s.size() < n) return false;
    // base indexes the first of the last n operands; they are read in place and never popped, so
    // the stack is unchanged either way.
    const std::size_t base = s.size() - n;
    for (std::size_t k = 0; k < n; ++k) {
        const Operand& o = s[base + k];
        out[k] = o.is_number() ? o.number() : 0.0;
    }
    return true;
}

std::optional<Rect> parse_bbox(const PDFObject* obj) {
    const model::Array* a = obj ? obj->if_array() : nullptr;
    // Extra elements beyond four are ignored, but one non-number among the first four rejects the
    // whole box.
    if (!a || a->size() < 4) return std::nullopt;
    Rect r;
    for (std::size_t k = 0; k < 4; ++k) {
        const std::optional<double> v = (*a)[k].if_number();
        if (!v) return std::nullopt;
        r[k] = *v;
    }
    return r;
}

Matrix parse_matrix(const PDFObject* obj) {
    const model::Array* a = obj ? obj->if_array() : nullptr;
    // A missing or malformed matrix falls back to identity rather than failing, so bad input
    // behaves like an absent entry.
    if (!a || a->size() < 6) return utils::kMatrixIdentity;
    Matrix m;
    for (std::size_t k = 0; k < 6; ++k) {
        const std::optional<double> v = (*a)[k].if_number();
        if (!v) return utils::kMatrixIdentity;
        m[k] = *v;
    }
    return m;
}

std::optional<PDFStackValue> pstoken_to_stackvalue(const OperandStack& s, const Operand& o) {
    switch (o.kind) {
        case K::Int: return PDFStackValue(o.i);
        case K::Real: return PDFStackValue(o.r);
        case K::Bool: return PDFStackValue(o.flag);
        case K::Name: return PDFStackValue(StackName{std::string(s.text(o))});
        // Keywords have no property value: inside an array they are skipped, inside a dictionary
        // the entry is dropped.
        case K::Keyword: return std::nullopt;
        case K::String: {
            const auto b = s.bytes(o);
            return PDFStackValue(std::vector<std::uint8_t>(b.begin(), b.end()));
        }
        case K::Array: {
            // The parser bounds the nesting of containers.
            StackArray out;
            for (const Operand& e : s.elements(o))
                if (auto v = pstoken_to_stackvalue(s, e)) out.push_back(std::move(*v));
            return PDFStackValue(std::move(out));
        }
        case K::Dict: {
            std::vector<StackDict::Entry> entries;
            const auto kv = s.elements(o);
            // Pairs are read as (key, value); with an odd count the trailing key is ignored, e.g.
            // five elements give pairs (0,1) and (2,3).
            for (std::size_t i = 0; i + 1 < kv.size(); i += 2)
                if (auto v = pstoken_to_stackvalue(s, kv[i + 1]))
                    entries.emplace_back(std::string(s.text(kv[i])), std::move(*v));
            return PDFStackValue(StackDict::from_entries(std::move(entries)));
        }
    }
    return std::nullopt;
}

// Kinds must match first, so Int 1 and Real 1.0 differ; Real uses ==, so a NaN never equals
// itself.
bool operator==(const PDFStackValue& a, const PDFStackValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case PDFStackValue::Kind::Int: return *a.if_int() == *b.if_int();
        case PDFStackValue::Kind::Real: return *a.if_real() == *b.if_real();
        case PDFStackValue::Kind::Bool: return *a.if_bool() == *b.if_bool();
        case PDFStackValue::Kind::Name: return *a.if_name() == *b.if_name();
        case PDFStackValue::Kind::String: return *a.if_string() == *b.if_string();
        case PDFStackValue::Kind::Array: return *a.if_array() == *b.if_array();
        case PDFStackValue::Kind::Dict: return *a.if_dict() == *b.if_dict();
    }
    return false;
}

namespace {

std::optional<PDFStackValue> object_value(const PDFObject& obj, const document::PDFDocument* doc, std::size_t depth,
                                          std::size_t& budget) {
    // Every visited node spends one unit of budget, even one that converts to nothing; references
    // also raise depth, so a reference cycle ends at kMaxPropertyDepth.
    if (depth >= limits::kMaxPropertyDepth || budget == 0) return std::nullopt;
    --budget;
    switch (obj.type()) {
        // Null and stream values give nothing and vanish from an enclosing array or dictionary.
        case PDFObject::Type::Null: return std::nullopt;
        case PDFObject::Type::Bool: return PDFStackValue(*obj.if_bool());
        case PDFObject::Type::Int: return PDFStackValue(*obj.if_int());
        case PDFObject::Type::Real: return PDFStackValue(*obj.if_real());
        case PDFObject::Type::Name: return PDFStackValue(StackName{obj.if_name()->text});
        case PDFObject::Type::String: return PDFStackValue(*obj.if_string());
        case PDFObject::Type::Array: {
            StackArray out;
            for (const PDFObject& e : *obj.if_array())
                if (auto v = object_value(e, doc, depth + 1, budget)) out.push_back(std::move(*v));
            return PDFStackValue(std::move(out));
        }
        case PDFObject::Type::Dict: {
            std::vector<StackDict::Entry> entries;
            for (const auto& [key, value] : *obj.if_dict())
                if (auto v = object_value(value, doc, depth + 1, budget)) entries.emplace_back(key, std::move(*v));
            return PDFStackValue(StackDict::from_entries(std::move(entries)));
        }
        case PDFObject::Type::Stream: return std::nullopt;
        case PDFObject::Type::Ref: {
            // Without a document, references cannot be followed and are dropped.
            if (!doc) return std::nullopt;
            const document::SharedObject resolved = doc->try_resolve_shared(obj);
            if (!resolved) return std::nullopt;
            return object_value(*resolved, doc, depth + 1, budget);
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<PDFStackValue> pdfobject_to_stackvalue(const PDFObject& obj, const document::PDFDocument* doc) {
    // Each call of this overload starts from a full budget of its own.
    std::size_t budget = limits::kMaxPropertyNodes;
    return object_value(obj, doc, 0, budget);
}

std::optional<PDFStackValue> pdfobject_to_stackvalue(const PDFObject& obj, const document::PDFDocument* doc,
                                                     std::size_t& budget) {
    // The caller's budget is capped, and only what the walk used is subtracted: a budget of 10
    // with 3 nodes visited leaves 7, while a budget above the cap loses at most the cap.
    std::size_t mine = std::min(budget, limits::kMaxPropertyNodes);
    const std::size_t start = mine;
    std::optional<PDFStackValue> v = object_value(obj, doc, 0, mine);
    budget -= start - mine;
    return v;
}

namespace {

// An inline value. Inside a dictionary (`nested`), keywords and containers
// become null. Inside an array, dictionaries are kept and keywords and
// arrays become null, so that every element keeps its place:
// /DP [null << ... >>] gives the second filter of a chain its parameters.
PDFObject inline_value(const OperandStack& s, const Operand& o, bool nested) {
    switch (o.kind) {
        case K::Int: return PDFObject(o.i);
        case K::Real: return PDFObject(o.r);
        case K::Bool: return PDFObject(o.flag);
        case K::Name: return PDFObject::name(std::string(s.text(o)));
        case K::String: {
            const auto b = s.bytes(o);
            return PDFObject(model::Bytes(b.begin(), b.end()));
        }
        case K::Keyword: return PDFObject();
        case K::Array:
        case K::Dict: break;
    }
    if (nested) return PDFObject();
    if (o.kind == K::Array) {
        model::Array out;
        for (const Operand& e : s.elements(o)) out.push_back(inline_value(s, e, e.kind != K::Dict));
        return PDFObject(std::move(out));
    }
    std::vector<model::Dict::Entry> entries;
    const auto kv = s.elements(o);
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2)
        entries.emplace_back(std::string(s.text(kv[i])), inline_value(s, kv[i + 1], true));
    return PDFObject(model::Dict::from_entries(std::move(entries)));
}

// Only these seven abbreviations are expanded; every other key is returned unchanged, as a view of
// the input.
std::string_view expand_key(std::string_view key) {
    if (key == "BPC") return "BitsPerComponent";
    if (key == "CS") return "ColorSpace";
    if (key == "F") return "Filter";
    if (key == "H") return "Height";
    if (key == "W") return "Width";
    if (key == "IM") return "ImageMask";
    if (key == "DP") return "DecodeParms";
    return key;
}

}  // namespace

model::Dict inline_image_attrs(const OperandStack& s, const Operand& dict) {
    std::vector<model::Dict::Entry> entries;
    const auto kv = s.elements(dict);
    for (std::size_t i = 0; i + 1 < kv.size(); i += 2)
        entries.emplace_back(std::string(expand_key(s.text(kv[i]))), inline_value(s, kv[i + 1], false));
    return model::Dict::from_entries(std::move(entries));
}

std::optional<model::PDFObject> inline_image_entry(const OperandStack& s, const Operand& dict, std::string_view key) {
    const auto kv = s.elements(dict);
    // The last of the same key, as in the dictionary.
    for (std::size_t i = kv.size() & ~std::size_t{1}; i >= 2; i -= 2)
        if (expand_key(s.text(kv[i - 2])) == key) return inline_value(s, kv[i - 1], false);
    return std::nullopt;
}

namespace {

bool read_env() {
    const char* v = std::getenv("TESSERA_DEBUG_XOBJ");
    // Both the first character and the terminator are checked, so "10" or "1 " does not enable
    // tracing.
    return v && v[0] == '1' && v[1] == '\0';
}

// The default reader queries the environment on each call; the pointer is atomic so that replacing
// it from one thread while another traces is not a data race.
std::atomic<EnvReader> g_env_reader{&read_env};
std::atomic<bool> g_env_snapshot{false};

}  // namespace

// The snapshot is false until the first refresh, and it is separate from whichever reader is
// installed.
void refresh_xobj_trace_snapshot() { g_env_snapshot.store(read_env()); }
bool xobj_trace_snapshot() { return g_env_snapshot.load(); }

// A null reader restores the default rather than leaving a pointer that could not be called.
void set_xobj_trace_reader(EnvReader reader) { g_env_reader.store(reader ? reader : &read_env); }

bool xobj_trace_enabled() { return g_env_reader.load()(); }

void xobj_trace(std::string_view prefix, std::string_view name, std::string_view suffix) {
    std::string line(prefix);
    for (unsigned char c : name) {
        // Control bytes, DEL and the backslash itself are escaped, so a literal "\x41" in a name
        // is written as "\x5Cx41" and cannot be mistaken for an escape; bytes from 0x80 up pass
        // through untouched.
        if (c < 0x20 || c == 0x7F || c == '\\') {
            // Five bytes hold the four characters of "\xNN" plus the terminator snprintf writes.
            char esc[5];
            std::snprintf(esc, sizeof esc, "\\x%02X", c);
            line += esc;
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    line += suffix;
    line.push_back('\n');
    // The whole line is assembled first and then handed to stderr in a single fwrite call.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tessera::interp
