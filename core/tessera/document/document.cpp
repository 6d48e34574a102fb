#include "tessera/document/document.hpp"

#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tessera/document/stream_decode.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/parser/pdf_parser.hpp"

namespace tessera::document {

using model::Dict;
using model::PDFObject;
using model::PDFStream;

// ---------------------------------------------------------------- per-thread state

namespace {

// Object numbers this thread is fetching, to catch reference cycles, and the
// depth of nested fetches (a Length inside an object stream whose Length is
// in another...), which must stay far from the end of the stack.
struct ResolveState {
    std::unordered_set<std::uint32_t> resolving;
    std::size_t depth = 0;
    bool building_objstm_index = false;
    ScanBudget* scan_budget = nullptr;  // the whole-file scan this thread runs, if any
};

ResolveState& resolve_state() {
    thread_local ResolveState state;
    return state;
}

class ResolvingGuard {
public:
    explicit ResolvingGuard(std::uint32_t objid) : objid_(objid) {
        ResolveState& s = resolve_state();
        if (s.resolving.count(objid))
            throw PdfError::syntax_error("circular reference detected for obj " + std::to_string(objid));
        if (s.depth >= limits::kMaxNestedFetches) throw PdfError::syntax_error("nested object fetches too deep");
        s.resolving.insert(objid);
        ++s.depth;
    }
    ~ResolvingGuard() {
        ResolveState& s = resolve_state();
        s.resolving.erase(objid_);
        --s.depth;
    }
    ResolvingGuard(const ResolvingGuard&) = delete;
    ResolvingGuard& operator=(const ResolvingGuard&) = delete;

private:
    std::uint32_t objid_;
};

bool is_eol_or_space(std::uint8_t c) { return c == '\n' || c == '\r' || c == ' '; }

std::size_t skip_eol_space(std::span<const std::uint8_t> d, std::size_t p) {
    while (p < d.size() && is_eol_or_space(d[p])) ++p;
    return p;
}

bool starts_with(std::span<const std::uint8_t> d, std::size_t p, std::string_view s) {
    return p <= d.size() && d.size() - p >= s.size() && std::memcmp(d.data() + p, s.data(), s.size()) == 0;
}

PdfError past_scan_budget() { return PdfError::syntax_error("object read past the budget of a whole-file scan"); }

// Decrypting a stream reads all its data; inside a scan that counts against
// the budget like the dictionary did. The streams of a sane file lie side by
// side, but planted headers can make each stream run over the rest of the file.
void charge_stream_data(const PDFObject& obj) {
    ScanBudget* budget = resolve_state().scan_budget;
    const model::PDFStream* stream = obj.if_stream();
    if (!budget || !stream) return;
    std::size_t& left = budget->remaining_bytes();
    std::size_t raw = stream->get_rawdata().size();
    if (raw > left) {
        left = 0;
        throw past_scan_budget();
    }
    left -= raw;
}

// One object read under a whole-file scan's budget: the read sees its data
// only up to `limit` (where the budget ends), records how far it looked, and
// charges that much to `remaining` when it ends, failed or not. Looking at
// the cut end fails the read, so a result never depends on the cut.
class BudgetedRead {
public:
    BudgetedRead(std::size_t* remaining, std::size_t from, std::size_t size)
        : remaining_(remaining), from_(from), limit_(remaining ? from + std::min(*remaining, size - from) : size),
          cut_(limit_ < size), furthest_(from) {}
    ~BudgetedRead() {
        if (remaining_) *remaining_ -= std::min(furthest_ - from_, *remaining_);
    }
    BudgetedRead(const BudgetedRead&) = delete;
    BudgetedRead& operator=(const BudgetedRead&) = delete;

    std::size_t limit() const { return limit_; }
    // The read looked at the bytes before `p` and at the byte at `p`.
    void reach(std::size_t p) {
        furthest_ = std::max(furthest_, std::min(p, limit_));
        if (cut_ && p >= limit_) throw past_scan_budget();
    }
    // One object parsed from `parser`, whose input begins at `at`; an
    // unterminated string or an unclosed array or dictionary has read to
    // the end.
    PDFObject parse(parser::PDFParser& parser, std::size_t at) {
        PDFObject obj;
        try {
            obj = parser.parse_object();
        } catch (const PdfError& e) {
            reach(e.kind() == PdfError::Kind::UnexpectedEof ? limit_ : at + parser.tell());
            throw;
        }
        reach(at + parser.tell());
        return obj;
    }

private:
    std::size_t* remaining_;
    std::size_t from_, limit_;
    bool cut_;
    std::size_t furthest_;
};

// End of the optional "-" and digits at p, as read_number reads them.
std::size_t number_end(std::span<const std::uint8_t> d, std::size_t p) {
    if (p < d.size() && d[p] == '-') ++p;
    while (p < d.size() && d[p] >= '0' && d[p] <= '9') ++p;
    return p;
}

// Integers from the file narrowed to an offset by keeping their low bits.
std::size_t to_offset(std::int64_t v) { return static_cast<std::size_t>(static_cast<std::uint64_t>(v)); }

const std::int64_t* int_entry(const Dict& d, std::string_view key) {
    const PDFObject* v = d.get(key);
    return v ? v->if_int() : nullptr;
}

bool name_is(const PDFObject* o, std::string_view name) {
    const model::Name* n = o ? o->if_name() : nullptr;
    return n && n->text == name;
}

// Text for an error message: the bytes as UTF-8 (invalid sequences as
// U+FFFD) in double quotes, quotes, backslashes and control characters
// escaped.
std::string debug_quoted(std::span<const std::uint8_t> bytes) {
    std::string out = "\"";
    std::size_t i = 0;
    auto hex_escape = [&](std::uint32_t cp) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
        out += buf;
    };
    while (i < bytes.size()) {
        std::uint8_t c = bytes[i];
        std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        bool valid = len > 0 && c <= 0xF4 && i + len <= bytes.size();
        std::uint32_t cp = c;
        if (valid && len > 1) {
            cp = c & (0x7F >> len);
            for (std::size_t k = 1; k < len; ++k) {
                if ((bytes[i + k] & 0xC0) != 0x80) valid = false;
                cp = (cp << 6) | (bytes[i + k] & 0x3F);
            }
            if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
                valid = false;
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) hex_escape(cp);
                else out.append(reinterpret_cast<const char*>(bytes.data() + i), len);
        }
        i += len;
    }
    out += "\"";
    return out;
}

}  // namespace

// ---------------------------------------------------------------- opening

PDFDocument::PDFDocument(model::SharedBytes data, std::size_t cache_capacity)
    : data_(std::move(data)),
      cache_(cache_capacity, limits::kObjectCacheBytes, limits::kObjectCacheMaxEntryBytes) {}

std::shared_ptr<const PDFDocument> PDFDocument::open(model::SharedBytes data, std::string_view password,
                                                     std::size_t cache_capacity) {
    std::shared_ptr<PDFDocument> doc(new PDFDocument(std::move(data), cache_capacity));
    doc->parse(password);
    return doc;
}

std::shared_ptr<const PDFDocument> PDFDocument::new_with_cache(std::span<const std::uint8_t> data,
                                                               std::string_view password,
                                                               std::size_t cache_capacity) {
    return open(model::SharedBytes::from_vector(model::Bytes(data.begin(), data.end())), password, cache_capacity);
}

std::shared_ptr<const PDFDocument> PDFDocument::new_from_bytes_with_cache(model::SharedBytes data,
                                                                         std::string_view password,
                                                                         std::size_t cache_capacity) {
    return open(std::move(data), password, cache_capacity);
}

namespace {

// The offset after the last "startxref" in the last 1024 bytes, if readable.
std::optional<std::size_t> find_startxref(std::span<const std::uint8_t> d) {
    constexpr std::string_view kWord = "startxref";
    if (d.size() < kWord.size()) return std::nullopt;
    std::size_t window = std::min<std::size_t>(d.size(), 1024);
    std::size_t begin = d.size() - window;
    std::optional<std::size_t> found;
    for (std::size_t p = d.size() - kWord.size() + 1; p-- > begin;) {
        if (std::memcmp(d.data() + p, kWord.data(), kWord.size()) == 0) {
            found = p;
            break;
        }
    }
    if (!found) return std::nullopt;
    std::size_t p = skip_eol_space(d, *found + kWord.size());
    std::size_t start = p;
    std::uint64_t value = 0;
    while (p < d.size() && d[p] >= '0' && d[p] <= '9') {
        if (__builtin_mul_overflow(value, 10u, &value) ||
            __builtin_add_overflow(value, static_cast<unsigned>(d[p] - '0'), &value))
            return std::nullopt;
        ++p;
    }
    if (p == start || value > SIZE_MAX) return std::nullopt;
    return static_cast<std::size_t>(value);
}

// Units of work a copy of `obj` costs: one per value and one per 64 bytes of
// string or stream data. Counting stops once it passes `limit`.
std::size_t copy_cost(const PDFObject& obj, std::size_t limit) {
    std::size_t cost = 1;
    auto add_dict = [&](const Dict& d) {
        for (const auto& [key, value] : d) {
            if (cost > limit) break;
            cost += copy_cost(value, limit - cost);
        }
    };
    if (const model::Bytes* s = obj.if_string()) {
        cost += s->size() / 64;
    } else if (const model::Array* a = obj.if_array()) {
        for (const PDFObject& item : *a) {
            if (cost > limit) break;
            cost += copy_cost(item, limit - cost);
        }
    } else if (const Dict* d = obj.if_dict()) {
        add_dict(*d);
    } else if (const PDFStream* st = obj.if_stream()) {
        add_dict(st->attrs);
    }
    return cost;
}

// An encryption dictionary with the references inside it followed, through
// nested dictionaries and arrays, within a depth and a budget of work; a
// reference that cannot be read, lies too deep or costs too much to copy is
// kept as stored.
class EncryptResolver {
public:
    explicit EncryptResolver(const PDFDocument& doc) : doc_(doc) {}

    Dict dict(const Dict& d, std::size_t depth) {
        std::vector<Dict::Entry> entries;
        entries.reserve(d.size());
        for (const auto& [key, value] : d) entries.emplace_back(key, this->value(value, depth + 1));
        return Dict::from_entries(std::move(entries));
    }

private:
    PDFObject value(const PDFObject& v, std::size_t depth) {
        const PDFObject* target = &v;
        SharedObject held;
        if (v.if_ref()) {
            if (depth > limits::kMaxEncryptDictDepth || budget_ == 0) return v;
            try {
                held = doc_.resolve_shared(v);
            } catch (const PdfError&) {
                return v;
            }
            std::size_t cost = copy_cost(*held, budget_);
            if (cost > budget_) {
                budget_ = 0;
                return v;
            }
            budget_ -= cost;
            target = held.get();
        }
        if (depth < limits::kMaxEncryptDictDepth) {
            if (const Dict* d = target->if_dict()) return PDFObject(dict(*d, depth));
            if (const model::Array* a = target->if_array()) {
                model::Array items;
                items.reserve(a->size());
                for (const PDFObject& item : *a) items.push_back(value(item, depth + 1));
                return PDFObject(std::move(items));
            }
        }
        return *target;
    }

    const PDFDocument& doc_;
    std::size_t budget_ = limits::kMaxEncryptDictValues;
};

Dict resolve_encrypt_values(const PDFDocument& doc, const Dict& encrypt) {
    return EncryptResolver(doc).dict(encrypt, 0);
}

}  // namespace

void PDFDocument::parse(std::string_view password) {
    auto bytes = data_.span();
    std::optional<std::size_t> startxref = find_startxref(bytes);
    bool loaded = false;
    if (startxref) {
        try {
            load_xrefs(*startxref);
            loaded = true;
        } catch (const PdfError&) {
            // The sections that did load stay; the scan is appended after them.
        }
    }
    if (!loaded || xrefs_.empty()) append_section(load_xref_fallback());

    // Decryption: the first trailer that names an Encrypt dictionary.
    for (const XRef& x : xrefs_) {
        const PDFObject* enc = x.trailer.get("Encrypt");
        if (!enc) continue;
        SharedObject resolved = resolve_shared(*enc);
        // The handler reads the dictionary as stored, so references inside
        // it (a CF given as 7 0 R, a crypt filter or CFM behind one) are
        // followed first.
        const Dict encrypt = resolve_encrypt_values(*this, resolved->as_dict());
        std::vector<model::Bytes> doc_id;
        if (const PDFObject* id = x.trailer.get("ID"); id && id->if_array()) {
            for (const PDFObject& part : *id->if_array())
                if (const model::Bytes* s = part.if_string()) doc_id.push_back(*s);
        }
        security_handler_ = create_security_handler(encrypt, doc_id, password);
        break;
    }

    // Catalog and info: the first Root that resolves to a non-empty
    // dictionary; every Info that resolves to one.
    for (const XRef& x : xrefs_) {
        if (const PDFObject* root = x.trailer.get("Root"); root && catalog_.empty()) {
            try {
                SharedObject r = resolve_shared(*root);
                if (const Dict* d = r->if_dict()) catalog_ = *d;
            } catch (const PdfError&) {
            }
        }
        if (const PDFObject* info = x.trailer.get("Info")) {
            try {
                SharedObject r = resolve_shared(*info);
                if (const Dict* d = r->if_dict()) info_.push_back(*d);
            } catch (const PdfError&) {
            }
        }
    }
}

void PDFDocument::load_xrefs(std::size_t offset) {
    std::unordered_set<std::size_t> visited;
    std::optional<std::size_t> next = offset;
    while (next) {
        std::size_t p = *next;
        if (!visited.insert(p).second) return;  // a loop in the chain ends it
        XRef section = load_xref_at(p);
        std::optional<std::size_t> xrefstm, prev;
        if (const std::int64_t* v = int_entry(section.trailer, "XRefStm")) xrefstm = to_offset(*v);
        if (const std::int64_t* v = int_entry(section.trailer, "Prev")) prev = to_offset(*v);
        append_section(std::move(section), !starts_with(data_.span(), p, "xref"));
        if (xrefstm && !visited.count(*xrefstm)) {
            try {
                XRef extra = load_xref_stream(*xrefstm, stream_entry_budget());
                append_section(std::move(extra), true);
                visited.insert(*xrefstm);
            } catch (const PdfError&) {
                // A broken XRefStm section is skipped; the chain goes on.
            }
        }
        next = prev;
    }
}

XRef PDFDocument::load_xref_at(std::size_t offset) const {
    if (offset >= data_.size())
        throw PdfError::syntax_error("xref offset " + std::to_string(offset) + " exceeds file size " +
                                     std::to_string(data_.size()));
    if (starts_with(data_.span(), offset, "xref")) return load_traditional_xref(offset);
    return load_xref_stream(offset, stream_entry_budget());
}

std::size_t PDFDocument::stream_entry_budget() const {
    std::size_t cap = data_.size() > SIZE_MAX / limits::kMaxXRefEntriesPerFileByte
                          ? SIZE_MAX
                          : data_.size() * limits::kMaxXRefEntriesPerFileByte;
    return cap > stream_entries_ ? cap - stream_entries_ : 0;
}

void PDFDocument::append_section(XRef section, bool from_stream) {
    const auto number = static_cast<std::uint32_t>(xrefs_.size());
    if (!section.is_fallback) {
        ++plain_sections_;
        if (from_stream) stream_entries_ += section.offsets.size();
    }
    for (const auto& [objid, entry] : section.offsets) {
        const auto link = static_cast<std::uint32_t>(lookup_links_.size());
        lookup_links_.push_back(LookupLink{number, kNoLink});
        auto [it, fresh] = lookup_.try_emplace(objid, link, link);
        if (!fresh) {
            lookup_links_[it->second.second].next = link;
            it->second.second = link;
        }
    }
    xrefs_.push_back(std::move(section));
}

std::vector<std::pair<const Dict*, bool>> PDFDocument::get_trailers() const {
    std::vector<std::pair<const Dict*, bool>> out;
    for (const XRef& x : xrefs_) out.emplace_back(&x.trailer, x.is_fallback);
    return out;
}

// ---------------------------------------------------------------- sections

namespace {

// A trailer dictionary at p, or an empty one.
Dict read_trailer_dict(std::span<const std::uint8_t> d, std::size_t p) {
    if (!starts_with(d, p, "<<")) return {};
    try {
        parser::PDFParser parser = parser::PDFParser::borrowed(d.subspan(p));
        PDFObject obj = parser.parse_object();
        if (Dict* dict = obj.if_dict()) return std::move(*dict);
    } catch (const PdfError&) {
    }
    return {};
}

}  // namespace

XRef PDFDocument::load_traditional_xref(std::size_t offset) const {
    auto d = data_.span();
    if (offset > d.size()) throw PdfError::syntax_error("xref offset beyond file");
    auto v = d.subspan(offset);
    XRef xref;
    auto skip_ws = [&](std::size_t i) {
        while (i < v.size() && is_eol_or_space(v[i])) ++i;
        return i;
    };
    auto skip_line = [&](std::size_t i) {
        while (i < v.size() && v[i] != '\n' && v[i] != '\r') ++i;
        while (i < v.size() && (v[i] == '\n' || v[i] == '\r')) ++i;
        return i;
    };
    std::size_t i = skip_ws(4);
    while (i < v.size()) {
        i = skip_ws(i);
        if (i >= v.size()) break;
        if (starts_with(v, i, "trailer")) {
            xref.trailer = read_trailer_dict(d, offset + skip_ws(i + 7));
            return xref;
        }
        auto [start, n1] = read_number(v.subspan(i));
        i = skip_ws(i + n1);
        auto [count, n2] = read_number(v.subspan(i));
        i = skip_line(i + n2);
        for (std::int64_t j = 0; j < count; ++j) {
            auto [off, n3] = read_number(v.subspan(i));
            i += n3;
            while (i < v.size() && v[i] == ' ') ++i;
            auto [gen, n4] = read_number(v.subspan(i));
            i += n4;
            while (i < v.size() && v[i] == ' ') ++i;
            std::uint8_t type = i < v.size() ? v[i] : 'f';
            if (i < v.size()) ++i;
            // A first entry "0 65535 f" under a start above 0 is a start that
            // is off by one: number the subsection from one lower.
            if (j == 0 && start > 0 && type == 'f' && off == 0 && gen == 65535) --start;
            auto objid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(j));
            i = skip_line(i);
            if (type == 'n') {
                XRefEntry e;
                e.offset = to_offset(off);
                e.genno = static_cast<std::uint32_t>(static_cast<std::uint64_t>(gen));
                xref.offsets[objid] = e;
            }
        }
    }
    return xref;
}

XRef PDFDocument::load_xref_stream(std::size_t offset, std::size_t max_entries) const {
    PDFObject obj = parse_object_at(offset, false);
    const PDFStream& stream = obj.as_stream();
    const Dict& attrs = stream.attrs;

    const PDFObject* w = attrs.get("W");
    if (!w) throw PdfError::syntax_error("missing W in xref stream");
    const model::Array& warr = w->as_array();
    if (warr.size() != 3) throw PdfError::syntax_error("W must have 3 elements");
    std::array<std::size_t, 3> width{};
    for (std::size_t k = 0; k < 3; ++k) width[k] = to_offset(warr[k].as_int());

    const PDFObject* size = attrs.get("Size");
    if (!size) throw PdfError::syntax_error("missing Size in xref stream");
    std::int64_t size_value = size->as_int();

    std::vector<std::pair<std::uint32_t, std::size_t>> subsections;
    if (const PDFObject* index = attrs.get("Index")) {
        const model::Array& arr = index->as_array();
        for (std::size_t k = 0; k + 1 < arr.size(); k += 2) {
            auto start = static_cast<std::uint32_t>(static_cast<std::uint64_t>(arr[k].as_int()));
            subsections.emplace_back(start, to_offset(arr[k + 1].as_int()));
        }
    } else {
        subsections.emplace_back(0, to_offset(size_value));
    }

    model::Bytes data = decode_stream_with_objid(stream, stream.objid.value_or(0),
                                                 static_cast<std::uint16_t>(stream.genno.value_or(0)));

    // Widths are checked before they are added, so no sum can wrap; a
    // field wider than eight bytes cannot be read into 64 bits and keeps only
    // its low bytes.
    for (std::size_t wk : width)
        if (wk > data.size() + 1) throw PdfError::syntax_error("xref stream field too wide");
    std::size_t entry_size = width[0] + width[1] + width[2];

    auto field = [&](std::size_t pos, std::size_t len) {
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < len; ++k) value = (value << 8) | data[pos + k];
        return value;
    };

    XRef xref;
    // Entries carry their data: fields of zero width count as one byte each,
    // so a huge Index count over all-zero widths reads no more entries than
    // the stream holds bytes.
    std::size_t max_walk = std::min({limits::kMaxXRefStreamEntries, max_entries,
                                     entry_size == 0 ? data.size() : SIZE_MAX});
    std::size_t pos = 0;
    std::size_t walked = 0;
    bool done = false;
    for (const auto& [start, count] : subsections) {
        for (std::size_t k = 0; k < count && !done; ++k) {
            if (data.size() - pos < entry_size || ++walked > max_walk) {
                done = true;
                break;
            }
            std::uint64_t type = width[0] == 0 ? 1 : field(pos, width[0]);
            std::uint64_t f2 = field(pos + width[0], width[1]);
            std::uint64_t f3 = field(pos + width[0] + width[1], width[2]);
            pos += entry_size;
            auto objid = static_cast<std::uint32_t>(start + k);
            if (type == 1) {
                XRefEntry e;
                e.offset = static_cast<std::size_t>(f2);
                e.genno = static_cast<std::uint32_t>(f3);
                xref.offsets[objid] = e;
            } else if (type == 2) {
                XRefEntry e;
                e.offset = static_cast<std::size_t>(f3);
                e.in_stream = true;
                e.stream_objid = static_cast<std::uint32_t>(f2);
                xref.offsets[objid] = e;
            }
        }
        if (done) break;
    }

    for (const auto& [key, value] : attrs) {
        if (key == "Length" || key == "Filter" || key == "DecodeParms" || key == "W" || key == "Index") continue;
        xref.trailer.set(key, value);
    }
    return xref;
}

XRef PDFDocument::load_xref_fallback() const {
    auto d = data_.span();
    XRef xref;
    xref.is_fallback = true;
    auto parse_u32 = [](std::string_view digits) -> std::optional<std::uint32_t> {
        if (digits.size() > 10) return std::nullopt;
        std::uint64_t v = 0;
        for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    };
    scan_object_headers(d, [&](std::size_t offset, std::string_view num, std::string_view gen) {
        auto objid = parse_u32(num);
        auto genno = parse_u32(gen);
        if (!objid || !genno) return;
        XRefEntry e;
        e.offset = offset;
        e.genno = *genno;
        xref.offsets[*objid] = e;  // the last header in the file wins
    });

    // The last "trailer" that ends before the file does.
    constexpr std::string_view kTrailer = "trailer";
    if (d.size() > kTrailer.size()) {
        for (std::size_t p = d.size() - kTrailer.size(); p-- > 0;) {
            if (std::memcmp(d.data() + p, kTrailer.data(), kTrailer.size()) == 0) {
                xref.trailer = read_trailer_dict(d, skip_eol_space(d, p + kTrailer.size()));
                break;
            }
        }
    }
    if (xref.offsets.empty()) throw PdfError::no_valid_xref();
    return xref;
}

// ---------------------------------------------------------------- objects

namespace {

std::size_t saturating_budget(std::size_t size, std::size_t per_byte, std::size_t base) {
    std::size_t out;
    if (__builtin_mul_overflow(size, per_byte, &out) || __builtin_add_overflow(out, base, &out)) return SIZE_MAX;
    return out;
}

}  // namespace

ScanBudget::ScanBudget(std::size_t file_size)
    : remaining_(saturating_budget(file_size, limits::kScanReadBytesPerByte, limits::kScanReadBytesBase)) {}

std::size_t& ScanBudget::stream_remaining(std::uint32_t objid, std::size_t decoded_size) {
    return streams_
        .try_emplace(objid,
                     saturating_budget(decoded_size, limits::kScanReadBytesPerByte, limits::kScanReadBytesPerObjStm))
        .first->second;
}

ScanBudgetScope::ScanBudgetScope(ScanBudget& budget) : previous_(resolve_state().scan_budget) {
    resolve_state().scan_budget = &budget;
}

ScanBudgetScope::~ScanBudgetScope() { resolve_state().scan_budget = previous_; }

SharedObject PDFDocument::getobj_shared(std::uint32_t objid) const {
    if (objid == 0) throw PdfError::object_not_found(0);
    ResolvingGuard guard(objid);
    {
        std::lock_guard<std::mutex> lock(cache_mutex_);
        if (SharedObject hit = cache_.get(objid)) return hit;
    }
    auto store = [&](PDFObject obj) {
        auto shared = std::make_shared<const PDFObject>(std::move(obj));
        std::size_t bytes = model::estimated_bytes(*shared);
        std::lock_guard<std::mutex> lock(cache_mutex_);
        cache_.insert(objid, shared, bytes);
        return shared;
    };
    auto found = lookup_.find(objid);
    for (std::uint32_t link = found == lookup_.end() ? kNoLink : found->second.first; link != kNoLink;
         link = lookup_links_[link].next) {
        const XRef& x = xrefs_[lookup_links_[link].section];
        const XRefEntry* e = x.get_pos(objid);
        if (!e) continue;
        if (e->in_stream) {
            if (!e->stream_objid) continue;
            try {
                return store(parse_object_from_stream(*e->stream_objid, e->offset));
            } catch (const PdfError&) {
                continue;
            }
        }
        try {
            PDFObject obj = parse_object_at(e->offset, x.is_fallback);
            if (security_handler_) {
                charge_stream_data(obj);
                obj = decrypt_object(std::move(obj), objid, static_cast<std::uint16_t>(e->genno));
            }
            return store(std::move(obj));
        } catch (const PdfError&) {
            continue;
        }
    }
    if (!all_xrefs_are_fallback()) {
        try {
            if (auto obj = find_obj_in_objstms(objid)) return store(std::move(*obj));
        } catch (const PdfError&) {
        }
    }
    throw PdfError::object_not_found(objid);
}

SharedObject PDFDocument::resolve_shared(const PDFObject& obj) const {
    const model::PDFObjRef* ref = obj.if_ref();
    if (!ref) return std::make_shared<const PDFObject>(obj);
    std::unordered_set<std::uint32_t> visited{ref->objid};
    SharedObject current = getobj_shared(ref->objid);
    while (const model::PDFObjRef* next = current->if_ref()) {
        if (!visited.insert(next->objid).second)
            throw PdfError::syntax_error("circular reference detected for obj " + std::to_string(next->objid));
        current = getobj_shared(next->objid);
    }
    return current;
}

const std::vector<PDFDocument::EndstreamMark>& PDFDocument::endstream_marks() const {
    std::call_once(endstream_once_, [this] {
        constexpr std::string_view kEnd = "endstream";
        auto d = data_.span();
        std::size_t from = 0;
        while (d.size() - from >= kEnd.size()) {
            const void* hit = ::memmem(d.data() + from, d.size() - from, kEnd.data(), kEnd.size());
            if (!hit) break;
            std::size_t p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
            // The run of spaces before one keyword cannot reach back past the
            // one before it, which ends in "m": each byte is stepped over once.
            std::size_t space = p;
            while (space > from && is_eol_or_space(d[space - 1])) --space;
            endstream_marks_.push_back(EndstreamMark{p, space});
            from = p + kEnd.size();
        }
    });
    return endstream_marks_;
}

std::optional<std::size_t> PDFDocument::endstream_length(std::size_t start) const {
    const auto& marks = endstream_marks();
    auto it = std::lower_bound(marks.begin(), marks.end(), start,
                               [](const EndstreamMark& m, std::size_t p) { return m.keyword < p; });
    if (it == marks.end()) return std::nullopt;
    return std::max(it->space_begin, start) - start;
}

bool PDFDocument::endstream_follows(std::size_t p) const {
    const auto& marks = endstream_marks();
    auto it = std::lower_bound(marks.begin(), marks.end(), p,
                               [](const EndstreamMark& m, std::size_t q) { return m.keyword < q; });
    return it != marks.end() && it->space_begin <= p;
}

PDFObject PDFDocument::parse_object_at(std::size_t offset, bool fallback) const {
    auto d = data_.span();
    if (offset >= d.size())
        throw PdfError::syntax_error("object offset " + std::to_string(offset) + " exceeds file size " +
                                     std::to_string(d.size()));
    // Under a scan's budget everything up to the stream data is read
    // within the budget's window `v`; outside a scan `v` is the whole file.
    ScanBudget* budget = resolve_state().scan_budget;
    BudgetedRead read(budget ? &budget->remaining_bytes() : nullptr, offset, d.size());
    auto v = d.first(read.limit());
    std::size_t p = offset;
    read.reach(number_end(v, p));
    p += read_number(v.subspan(p)).second;
    read.reach(p = skip_eol_space(v, p));
    read.reach(number_end(v, p));
    p += read_number(v.subspan(p)).second;
    read.reach(p = skip_eol_space(v, p));
    read.reach(p + 3);
    if (!starts_with(v, p, "obj")) {
        std::size_t n = std::min<std::size_t>(10, d.size() - p);
        throw PdfError::syntax_error("expected 'obj' at offset " + std::to_string(offset) + ", got " +
                                     debug_quoted(d.subspan(p, n)));
    }
    read.reach(p = skip_eol_space(v, p + 3));
    parser::PDFParser parser = parser::PDFParser::borrowed(v.subspan(p));
    PDFObject obj = read.parse(parser, p);
    Dict* dict = obj.if_dict();
    if (!dict) return obj;

    std::size_t after = skip_eol_space(v, p + parser.tell());
    read.reach(after + 6);
    if (!starts_with(v, after, "stream")) return obj;
    std::size_t start = after + 6;
    if (start < d.size() && d[start] == '\r') ++start;
    if (start < d.size() && d[start] == '\n') ++start;

    bool search = fallback || name_is(dict->get("Type"), "ObjStm") || name_is(dict->get("Type"), "XRef");
    std::optional<std::size_t> length;
    if (search) {
        // Searching for "endstream" drops the line-end and space bytes before
        // it, which are real data when a stream (encrypted or compressed)
        // happens to end in them. A direct Length that lands exactly on the
        // keyword is trusted instead; anything less keeps the search.
        const PDFObject* len = dict->get("Length");
        const std::int64_t* n = len ? len->if_int() : nullptr;
        if (n && *n > 0 && static_cast<std::uint64_t>(*n) <= d.size() - start) {
            std::size_t end = static_cast<std::size_t>(*n);
            if (endstream_follows(start + end)) length = end;
        }
    } else {
        if (const PDFObject* len = dict->get("Length")) {
            try {
                SharedObject resolved = resolve_shared(*len);
                const std::int64_t* n = resolved->if_int();
                if (n && *n > 0 && static_cast<std::uint64_t>(*n) <= d.size() - start)
                    length = static_cast<std::size_t>(*n);
            } catch (const PdfError&) {
                // An unreadable Length counts as none: the end is searched for.
            }
        }
    }
    if (!length) length = endstream_length(start).value_or(d.size() - start);
    PDFStream stream(std::move(*dict), data_.slice(start, *length));
    return PDFObject(std::move(stream));
}

// Decoded object stream with its offset table, or the error reading it gave.
struct PDFDocument::ObjStmHeader {
    model::Bytes data;
    std::size_t first = 0;
    std::size_t n = 0;
    std::vector<std::size_t> offsets;      // one per pair, when the table read cleanly
    std::optional<PdfError> setup_error;   // N, First or their bounds
    std::optional<PdfError> pairs_error;   // reading the offset table
};

std::shared_ptr<const PDFDocument::ObjStmHeader> PDFDocument::objstm_header(std::uint32_t stream_objid,
                                                                            const PDFStream& stream) const {
    {
        std::lock_guard<std::mutex> lock(objstm_cache_mutex_);
        if (auto it = objstm_cache_index_.find(stream_objid); it != objstm_cache_index_.end()) {
            objstm_cache_.splice(objstm_cache_.end(), objstm_cache_, it->second);
            return objstm_cache_.back().second;
        }
    }
    if (objstm_decoded_bytes_.load(std::memory_order_relaxed) > limits::kMaxObjStmDecodedBytes)
        throw PdfError::syntax_error("object streams decoded beyond the budget of this document");
    auto header = std::make_shared<ObjStmHeader>();
    header->data = decode_stream(stream);
    objstm_decoded_bytes_.fetch_add(header->data.size(), std::memory_order_relaxed);
    bool setup_done = false;
    try {
        auto read_count = [&](std::string_view key) -> std::size_t {
            const PDFObject* v = stream.attrs.get(key);
            if (!v) throw PdfError::syntax_error("missing " + std::string(key) + " in ObjStm");
            std::int64_t n = v->as_int();
            if (n < 0) throw PdfError::syntax_error("invalid " + std::string(key) + " in ObjStm: " + std::to_string(n));
            if (static_cast<std::uint64_t>(n) > SIZE_MAX)
                throw PdfError::syntax_error(std::string(key) + " out of range in ObjStm: " + std::to_string(n));
            return static_cast<std::size_t>(n);
        };
        header->n = read_count("N");
        header->first = read_count("First");
        std::size_t len = header->data.size();
        if (header->first > len)
            throw PdfError::syntax_error("First " + std::to_string(header->first) + " exceeds ObjStm data length " +
                                         std::to_string(len));
        if (header->n > len)
            throw PdfError::syntax_error("N " + std::to_string(header->n) + " exceeds ObjStm data length " +
                                         std::to_string(len));
        setup_done = true;
        parser::PDFParser parser =
            parser::PDFParser::borrowed(std::span<const std::uint8_t>(header->data).first(header->first));
        header->offsets.reserve(std::min(header->n, header->first));
        for (std::size_t k = 0; k < header->n; ++k) {
            parser.parse_object().as_int();  // the object number, not used
            std::int64_t off = parser.parse_object().as_int();
            if (off < 0) throw PdfError::syntax_error("negative ObjStm object offset: " + std::to_string(off));
            header->offsets.push_back(static_cast<std::size_t>(off));
        }
    } catch (const PdfError& e) {
        (setup_done ? header->pairs_error : header->setup_error) = e;
    }
    std::shared_ptr<const ObjStmHeader> result = header;
    {
        std::lock_guard<std::mutex> lock(objstm_cache_mutex_);
        if (auto it = objstm_cache_index_.find(stream_objid); it != objstm_cache_index_.end()) {
            // Another thread decoded it meanwhile: keep the newer one.
            objstm_cache_bytes_ -= it->second->second->data.size();
            objstm_cache_.erase(it->second);
            objstm_cache_index_.erase(it);
        }
        objstm_cache_.emplace_back(stream_objid, result);
        objstm_cache_index_[stream_objid] = std::prev(objstm_cache_.end());
        objstm_cache_bytes_ += header->data.size();
        while (objstm_cache_.size() > 1 && (objstm_cache_.size() > limits::kObjStmCacheEntries ||
                                            objstm_cache_bytes_ > limits::kObjStmCacheBytes)) {
            objstm_cache_bytes_ -= objstm_cache_.front().second->data.size();
            objstm_cache_index_.erase(objstm_cache_.front().first);
            objstm_cache_.pop_front();
        }
    }
    return result;
}

PDFObject PDFDocument::parse_object_from_stream(std::uint32_t stream_objid, std::size_t index) const {
    SharedObject obj = getobj_shared(stream_objid);
    const PDFStream& stream = obj->as_stream();
    std::shared_ptr<const ObjStmHeader> header = objstm_header(stream_objid, stream);
    if (header->setup_error) throw *header->setup_error;
    if (index >= header->n)
        throw PdfError::syntax_error("index " + std::to_string(index) + " >= N " + std::to_string(header->n));
    if (header->pairs_error) throw *header->pairs_error;
    std::size_t off = header->offsets[index];
    std::size_t start;
    if (__builtin_add_overflow(header->first, off, &start))
        throw PdfError::syntax_error("ObjStm offset overflow: first " + std::to_string(header->first) + " + offset " +
                                     std::to_string(off));
    if (start > header->data.size())
        throw PdfError::syntax_error("ObjStm object offset " + std::to_string(start) + " exceeds data length " +
                                     std::to_string(header->data.size()));
    std::span<const std::uint8_t> data(header->data);
    ScanBudget* budget = resolve_state().scan_budget;
    BudgetedRead read(budget ? &budget->stream_remaining(stream_objid, data.size()) : nullptr, start, data.size());
    parser::PDFParser parser = parser::PDFParser::borrowed(data.subspan(start, read.limit() - start));
    return read.parse(parser, start);
}

std::shared_ptr<const PDFDocument::ObjStmIndex> PDFDocument::build_objstm_index() const {
    auto index = std::make_shared<ObjStmIndex>();
    auto d = data_.span();
    ResolveState& state = resolve_state();
    state.building_objstm_index = true;
    struct Reset {
        ResolveState& s;
        ~Reset() { s.building_objstm_index = false; }
    } reset{state};
    ScanBudget budget(d.size());
    ScanBudgetScope scope(budget);
    scan_object_headers(d, [&](std::size_t offset, std::string_view num, std::string_view gen) {
        if (num.size() > 10 || gen.size() > 5) return;
        std::uint64_t objid = 0, genno = 0;
        for (char c : num) objid = objid * 10 + static_cast<unsigned>(c - '0');
        for (char c : gen) genno = genno * 10 + static_cast<unsigned>(c - '0');
        if (objid > UINT32_MAX || genno > UINT16_MAX) return;
        try {
            PDFObject obj = parse_object_at(offset, true);
            const PDFStream* stream = obj.if_stream();
            if (!stream || !name_is(stream->get("Type"), "ObjStm")) return;
            const std::int64_t* n = int_entry(stream->attrs, "N");
            const std::int64_t* first = int_entry(stream->attrs, "First");
            if (!n || !first) return;
            // The data count against the scan's budget like object bodies:
            // the streams of a sane file lie side by side, but the same
            // bytes can be a valid stream from each of many planted headers.
            std::size_t raw = stream->get_rawdata().size();
            if (raw > budget.remaining_bytes()) {
                budget.remaining_bytes() = 0;
                return;
            }
            budget.remaining_bytes() -= raw;
            if (objstm_decoded_bytes_.load(std::memory_order_relaxed) > limits::kMaxObjStmDecodedBytes) return;
            // Only the offset table at the front is read here: inflating
            // stops a little past it (predictor rows included), so scanning a
            // file of large object streams costs little.
            std::size_t need = to_offset(*first);
            std::size_t limit = need > (SIZE_MAX - 65536) / 2 ? SIZE_MAX : 2 * need + 65536;
            model::Bytes data = decode_stream_with_objid(*stream, static_cast<std::uint32_t>(objid),
                                                         static_cast<std::uint16_t>(genno), limit);
            objstm_decoded_bytes_.fetch_add(data.size(), std::memory_order_relaxed);
            if (need > data.size()) return;
            std::size_t count = to_offset(*n);
            parser::PDFParser parser =
                parser::PDFParser::borrowed(std::span<const std::uint8_t>(data).first(to_offset(*first)));
            for (std::size_t i = 0; i < count; ++i) {
                PDFObject key = parser.parse_object();
                const std::int64_t* k = key.if_int();
                if (!k) break;
                PDFObject off = parser.parse_object();
                if (!off.if_int()) break;
                index->emplace(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*k)),
                               std::make_pair(static_cast<std::uint32_t>(objid), i));
            }
        } catch (const PdfError&) {
            // This stream is passed over; the scan goes on.
        }
    });
    return index;
}

std::optional<PDFObject> PDFDocument::find_obj_in_objstms(std::uint32_t objid) const {
    // Fetches made while the index is being built must not start another
    // whole-file scan.
    if (resolve_state().building_objstm_index) return std::nullopt;
    std::shared_ptr<const ObjStmIndex> index;
    {
        std::shared_lock<std::shared_mutex> lock(objstm_index_mutex_);
        index = objstm_index_;
    }
    if (!index) {
        std::lock_guard<std::mutex> build(objstm_build_mutex_);
        {
            std::shared_lock<std::shared_mutex> lock(objstm_index_mutex_);
            index = objstm_index_;
        }
        if (!index) {
            index = build_objstm_index();
            std::unique_lock<std::shared_mutex> lock(objstm_index_mutex_);
            objstm_index_ = index;
        }
    }
    auto it = index->find(objid);
    if (it == index->end()) return std::nullopt;
    return parse_object_from_stream(it->second.first, it->second.second);
}

PDFObject PDFDocument::decrypt_object(PDFObject obj, std::uint32_t objid, std::uint16_t genno) const {
    if (!security_handler_) return obj;
    switch (obj.type()) {
        case PDFObject::Type::String: {
            const model::Bytes& s = *obj.if_string();
            return PDFObject(security_handler_->decrypt_string(objid, genno, s));
        }
        case PDFObject::Type::Array: {
            model::Array& items = *obj.if_array();
            for (PDFObject& item : items) item = decrypt_object(std::move(item), objid, genno);
            return obj;
        }
        case PDFObject::Type::Dict: {
            std::vector<Dict::Entry> entries;
            for (const auto& [k, v] : *obj.if_dict()) entries.emplace_back(k, decrypt_object(v, objid, genno));
            return PDFObject(Dict::from_entries(std::move(entries)));
        }
        case PDFObject::Type::Stream: {
            PDFStream& stream = *obj.if_stream();
            std::vector<Dict::Entry> entries;
            for (const auto& [k, v] : stream.attrs) entries.emplace_back(k, decrypt_object(v, objid, genno));
            stream.attrs = Dict::from_entries(std::move(entries));
            stream.set_objid(objid, genno);
            model::Bytes plain = security_handler_->decrypt_stream(objid, genno, stream.get_rawdata(), stream.attrs);
            stream.set_rawdata_decrypted(std::move(plain));
            return obj;
        }
        default:
            return obj;
    }
}

bool PDFDocument::all_xrefs_are_fallback() const { return plain_sections_ == 0; }

std::vector<std::uint32_t> PDFDocument::get_objids() const {
    std::vector<std::uint32_t> ids;
    ids.reserve(lookup_.size());
    for (const auto& [objid, chain] : lookup_) ids.push_back(objid);
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<std::vector<std::uint32_t>> PDFDocument::get_xref_objids() const {
    std::vector<std::vector<std::uint32_t>> out;
    for (const XRef& x : xrefs_) {
        auto ids = x.get_objids();
        std::sort(ids.begin(), ids.end());
        out.push_back(std::move(ids));
    }
    return out;
}

std::vector<std::uint32_t> PDFDocument::cached_objids() const {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    return cache_.keys();
}

std::size_t PDFDocument::cached_bytes() const {
    std::lock_guard<std::mutex> lock(cache_mutex_);
    return cache_.bytes();
}

// ---------------------------------------------------------------- decoding

model::Bytes PDFDocument::decode_stream(const PDFStream& stream) const {
    return decode_stream_with_objid(stream, stream.objid.value_or(0),
                                    static_cast<std::uint16_t>(stream.genno.value_or(0)));
}

model::Bytes PDFDocument::decode_stream_with_objid(const PDFStream& stream, std::uint32_t objid,
                                                   std::uint16_t genno, std::size_t max_output) const {
    auto raw = stream.get_rawdata();
    model::Bytes data;
    if (!stream.rawdata_decrypted && security_handler_) {
        data = security_handler_->decrypt_stream(objid, genno, raw, stream.attrs);
    } else {
        data.assign(raw.begin(), raw.end());
    }
    return apply_filters(std::move(data), stream, max_output);
}

namespace {

// A value resolved when it can be, kept as stored when not; arrays element
// by element.
PDFObject resolve_leniently(const PDFDocument& doc, const PDFObject& value) {
    PDFObject out;
    try {
        out = doc.resolve(value);
    } catch (const PdfError&) {
        out = value;
    }
    if (model::Array* items = out.if_array()) {
        for (PDFObject& item : *items) {
            try {
                item = doc.resolve(item);
            } catch (const PdfError&) {
            }
        }
    }
    return out;
}

std::size_t param_or(const Dict& params, std::string_view key, std::size_t fallback) {
    const std::int64_t* v = int_entry(params, key);
    return v ? to_offset(*v) : fallback;
}

}  // namespace

model::Bytes PDFDocument::apply_filters(model::Bytes data, const PDFStream& stream, std::size_t max_output) const {
    if (const PDFObject* filter = stream.get("Filter")) {
        PDFObject f = resolve_leniently(*this, *filter);
        bool flate = name_is(&f, "FlateDecode");
        if (const model::Array* arr = f.if_array()) flate = arr->size() == 1 && name_is(&(*arr)[0], "FlateDecode");
        if (flate) data = flate_decode(data, std::min(max_output, limits::kMaxDecodedStreamBytes));
    }
    const PDFObject* parms_obj = stream.get("DecodeParms");
    if (!parms_obj) return data;
    PDFObject parms = resolve_leniently(*this, *parms_obj);
    const Dict* params = nullptr;
    if (const model::Array* arr = parms.if_array()) {
        if (!arr->empty()) params = (*arr)[0].if_dict();
    } else {
        params = parms.if_dict();
    }
    if (!params || params->empty()) return data;
    const std::int64_t* predictor = int_entry(*params, "Predictor");
    if (!predictor || to_offset(*predictor) < 10) return data;
    return apply_png_predictor(data, param_or(*params, "Columns", 1), param_or(*params, "Colors", 1),
                               param_or(*params, "BitsPerComponent", 8));
}

namespace {

enum class ContentFilter : std::uint8_t { Ascii85, AsciiHex, Lzw, RunLength, Flate };

std::optional<ContentFilter> content_filter(const PDFObject& o) {
    const model::Name* n = o.if_name();
    if (!n) return std::nullopt;
    const std::string_view t = n->text;
    if (t == "ASCII85Decode" || t == "A85") return ContentFilter::Ascii85;
    if (t == "ASCIIHexDecode" || t == "AHx") return ContentFilter::AsciiHex;
    if (t == "LZWDecode" || t == "LZW") return ContentFilter::Lzw;
    if (t == "RunLengthDecode" || t == "RL") return ContentFilter::RunLength;
    if (t == "FlateDecode" || t == "Fl") return ContentFilter::Flate;
    return std::nullopt;
}

model::Bytes predicted(model::Bytes data, const Dict* params) {
    if (!params) return data;
    const std::int64_t* predictor = int_entry(*params, "Predictor");
    if (!predictor || to_offset(*predictor) < 10) return data;
    return apply_png_predictor(data, param_or(*params, "Columns", 1), param_or(*params, "Colors", 1),
                               param_or(*params, "BitsPerComponent", 8));
}

}  // namespace

model::Bytes PDFDocument::decode_content_stream(const PDFStream& stream, std::size_t max_output) const {
    const PDFObject* filter = stream.get("Filter");
    if (!filter) return decode_stream_with_objid(stream, stream.objid.value_or(0),
                                                 static_cast<std::uint16_t>(stream.genno.value_or(0)), max_output);
    const PDFObject f = resolve_leniently(*this, *filter);
    const model::Array* chain = f.if_array();
    std::vector<ContentFilter> filters;
    if (chain) {
        if (chain->size() > limits::kMaxContentFilterChain) chain = nullptr;
        else
            for (const PDFObject& item : *chain) {
                std::optional<ContentFilter> kind = content_filter(item);
                if (!kind) {
                    filters.clear();
                    break;
                }
                filters.push_back(*kind);
            }
    } else if (std::optional<ContentFilter> kind = content_filter(f)) {
        filters.push_back(*kind);
    }
    // A lone Flate (or anything not a chain of known filters) decodes as
    // every other stream does.
    const bool plain = filters.empty() || (filters.size() == 1 && filters[0] == ContentFilter::Flate);
    if (plain) return decode_stream_with_objid(stream, stream.objid.value_or(0),
                                               static_cast<std::uint16_t>(stream.genno.value_or(0)), max_output);

    auto raw = stream.get_rawdata();
    model::Bytes data;
    if (!stream.rawdata_decrypted && security_handler_) {
        data = security_handler_->decrypt_stream(stream.objid.value_or(0),
                                                 static_cast<std::uint16_t>(stream.genno.value_or(0)), raw, stream.attrs);
    } else {
        data.assign(raw.begin(), raw.end());
    }
    // Parameters: an array parallel to the chain, or one dictionary for a
    // lone filter.
    PDFObject parms;
    if (const PDFObject* p = stream.get("DecodeParms")) parms = resolve_leniently(*this, *p);
    const std::size_t limit = std::min(max_output, limits::kMaxDecodedStreamBytes);
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const Dict* params = nullptr;
        if (const model::Array* arr = parms.if_array()) {
            if (i < arr->size()) params = (*arr)[i].if_dict();
        } else if (filters.size() == 1) {
            params = parms.if_dict();
        }
        switch (filters[i]) {
            case ContentFilter::Ascii85: data = codec::ascii85decode(data); break;
            case ContentFilter::AsciiHex: data = codec::asciihexdecode(data); break;
            case ContentFilter::RunLength:
                // Each two input bytes give at most 128: refuse what would
                // pass the limit before expanding it.
                if (data.size() / 2 > limit / 128) data.resize(limit / 64);
                data = codec::rldecode(data);
                break;
            case ContentFilter::Lzw: {
                const std::int64_t* early = params ? int_entry(*params, "EarlyChange") : nullptr;
                data = predicted(codec::lzwdecode_with_earlychange(data, early ? static_cast<std::int32_t>(*early) : 1,
                                                                   limit),
                                 params);
                break;
            }
            case ContentFilter::Flate: data = predicted(flate_decode(data, limit), params); break;
        }
        if (data.size() > limit) data.resize(limit);
    }
    return data;
}

DocumentStore& PDFDocument::attached_store(std::unique_ptr<DocumentStore> (*make)()) const {
    std::call_once(store_once_, [&] { store_ = make(); });
    return *store_;
}

}  // namespace tessera::document
