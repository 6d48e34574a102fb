#include "tessera/document/document.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tessera/document/reader_support.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/obtain.hpp"
#include "tessera/parser/pdf_parser.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::document {

using namespace detail;
using model::Dict;
using model::PDFObject;
using model::PDFStream;

// ---------------------------------------------------------------- per-thread state

namespace {

class ResolvingGuard {
public:
    ResolvingGuard(const PDFDocument* doc, std::uint32_t objid) {
        ResolveState& s = resolve_state();
        const std::pair<const PDFDocument*, std::uint32_t> key(doc, objid);
        if (std::find(s.resolving.begin(), s.resolving.end(), key) != s.resolving.end()) {
            note_context_failure();
            throw PdfError::syntax_error("circular reference detected for obj " + std::to_string(objid));
        }
        if (s.resolving.size() >= limits::kMaxNestedFetches) {
            note_context_failure();
            throw PdfError::syntax_error("nested object fetches too deep");
        }
        s.resolving.push_back(key);
    }
    // Guards live on the stack, so the innermost fetch always ends first.
    ~ResolvingGuard() { resolve_state().resolving.pop_back(); }
    ResolvingGuard(const ResolvingGuard&) = delete;
    ResolvingGuard& operator=(const ResolvingGuard&) = delete;
};

// Decrypting a stream reads all its data: it counts as parsed, and inside a
// scan against the budget like the dictionary did. The streams of a sane file
// lie side by side, but planted headers can make each stream run over the
// rest of the file.
void charge_stream_data(const PDFDocument& doc, const PDFObject& obj, std::atomic<std::uint64_t>& parsed) {
    const model::PDFStream* stream = obj.if_stream();
    if (!stream) return;
    std::size_t raw = stream->get_rawdata().size();
    parsed.fetch_add(raw, std::memory_order_relaxed);
    if (!meter::charge(meter::Budget::ParsedBytes, raw)) throw PdfError::syntax_error("refused by the page's budget");
    ScanBudget* budget = scan_budget_of(&doc);
    if (!budget) return;
    std::size_t& left = budget->remaining_bytes();
    if (raw > left) {
        left = 0;
        throw past_scan_budget();
    }
    left -= raw;
}

// End of the optional "-" and digits at p, as read_number reads them.
std::size_t number_end(std::span<const std::uint8_t> d, std::size_t p) {
    if (p < d.size() && d[p] == '-') ++p;
    while (p < d.size() && d[p] >= '0' && d[p] <= '9') ++p;
    return p;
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
            if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                          (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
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
      catalog_(std::make_shared<const Dict>()),
      cache_(cache_capacity, limits::kObjectCacheBytes, limits::kObjectCacheMaxEntryBytes) {}

std::shared_ptr<const PDFDocument> PDFDocument::open(model::SharedBytes data, std::string_view password,
                                                     std::size_t cache_capacity) {
    std::shared_ptr<PDFDocument> doc(new PDFDocument(std::move(data), cache_capacity));
    {
        // Opening is work of no page: what it reads (sections, the
        // encryption dictionary, the catalog) is bounded object by object,
        // and charged to no page the thread may be running.
        const meter::Scope scope(nullptr, nullptr);
        doc->parse(password);
    }
    return doc;
}

std::shared_ptr<const PDFDocument> PDFDocument::new_with_cache(std::span<const std::uint8_t> data,
                                                               std::string_view password, std::size_t cache_capacity) {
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
            held = doc_.try_resolve_shared(v);
            if (!held) return v;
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
    if (!loaded || xrefs_.empty()) {
        append_section(load_xref_fallback());
    } else if (!entries_lead_to_objects()) {
        // Offsets that miss their objects are as good as no table: the
        // scan's section answers for the objects they miss.
        try {
            append_section(load_xref_fallback());
        } catch (const PdfError&) {}
    }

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
        if (const PDFObject* root = x.trailer.get("Root"); root && catalog_->empty()) {
            SharedObject r = try_resolve_shared(*root);
            if (const Dict* d = r ? r->if_dict() : nullptr) catalog_ = std::shared_ptr<const Dict>(r, d);
        }
        if (const PDFObject* info = x.trailer.get("Info")) {
            SharedObject r = try_resolve_shared(*info);
            if (const Dict* d = r ? r->if_dict() : nullptr) info_.push_back(*d);
        }
    }
}

std::vector<std::pair<const Dict*, bool>> PDFDocument::get_trailers() const {
    std::vector<std::pair<const Dict*, bool>> out;
    for (const XRef& x : xrefs_) out.emplace_back(&x.trailer, x.is_fallback);
    return out;
}

// ---------------------------------------------------------------- objects

namespace {

std::size_t saturating_budget(std::size_t size, std::size_t per_byte, std::size_t base) {
    std::size_t out;
    if (__builtin_mul_overflow(size, per_byte, &out) || __builtin_add_overflow(out, base, &out)) return SIZE_MAX;
    return out;
}

}  // namespace

ScanBudget::ScanBudget(const PDFDocument& doc)
    : doc_(&doc),
      remaining_(saturating_budget(doc.bytes().size(), limits::kScanReadBytesPerByte, limits::kScanReadBytesBase)) {}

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
    if (SharedObject obj = find_object(objid)) return obj;
    throw PdfError::object_not_found(objid);
}

SharedObject PDFDocument::try_getobj_shared(std::uint32_t objid) const {
    try {
        return find_object(objid);
    } catch (const PdfError&) {
        return nullptr;
    }
}

std::optional<PDFObject> PDFDocument::try_getobj(std::uint32_t objid) const {
    if (SharedObject obj = try_getobj_shared(objid)) return *obj;
    return std::nullopt;
}

namespace {

// What a reference chain too long to walk reads as. Made when the library is
// loaded, not on first use: a child forked while another thread made it would
// wait for that thread forever. Never destroyed: a worker may still read it
// while the process exits.
const SharedObject& kNullObject = *new SharedObject(std::make_shared<const PDFObject>());
const SharedObject& null_object() { return kNullObject; }

}  // namespace

// Objects are things of the meter's keeping side (meter::obtain): drawn once
// by each page that fetches them, whether it reads them or finds them kept
// (the object cache, or the memory of failed reads); what their reading drew
// is kept with them. An object costs the bytes its reading looked at
// (the data of a stream it decrypts included), what the fetches inside it
// cost, and the bytes of the value it builds (a few kilobytes of Flate data
// can build hundreds of megabytes of values, and parsing them costs by the
// value, not by the byte; real objects build a few times their own size).
SharedObject PDFDocument::find_object(std::uint32_t objid) const {
    if (objid == 0) return nullptr;
    ResolvingGuard guard(this, objid);
    // A page that a budget refused ends: it reads nothing more.
    if (meter::page_ended()) {
        note_context_failure();
        return nullptr;
    }
    std::size_t built_bytes = 0;  // the estimate of what the build made, weighed once
    return meter::obtain<PDFObject>(
        cache_.thing(objid), &flights_,
        [&]() -> std::optional<meter::Kept> {
            {
                const utils::OwnedGated<std::lock_guard<utils::ShortMutex>> lock(sections_, cache_mutex_);
                if (std::optional<meter::Kept> hit = cache_.find(objid)) return hit;
            }
            const utils::OwnedGated<std::lock_guard<std::mutex>> lock(sections_, failures_mutex_);
            return failed_objects_.find(objid);
        },
        [&]() -> SharedObject {
            std::size_t stored = 0;
            SharedObject obj = read_object(objid, stored);
            if (!obj) return obj;
            built_bytes = model::estimated_bytes(*obj);
            if (!meter::charge(meter::Budget::ParsedBytes, built_bytes)) return nullptr;
            return obj;
        },
        [&](const SharedObject& obj, const std::shared_ptr<const meter::Draws>& draws) {
            if (!obj) {
                // Nothing read at all is a missing object, which costs nothing
                // to find missing again.
                if (draws->empty()) return;
                const utils::OwnedGated<std::lock_guard<std::mutex>> lock(sections_, failures_mutex_);
                failed_objects_.keep_failure(objid, draws);
                return;
            }
            if (built_bytes > limits::kObjectCacheMaxEntryBytes) return;
            const utils::OwnedGated<std::lock_guard<utils::ShortMutex>> lock(sections_, cache_mutex_);
            cache_.keep(objid, obj, draws, built_bytes);
        });
}

SharedObject PDFDocument::read_object(std::uint32_t objid, std::size_t& stored) const {
    stored = 0;
    // A read refused by the page's meter ends the page: it is not an object
    // missing from where the sections say, to be looked for elsewhere (a
    // scan of the whole file, done outside any page's scope).
    auto ended = [] { return meter::page_ended(); };
    auto found = lookup_.find(objid);
    for (std::uint32_t link = found == lookup_.end() ? kNoLink : found->second.first; link != kNoLink;
         link = lookup_links_[link].next) {
        const XRef& x = xrefs_[lookup_links_[link].section];
        const XRefEntry* e = x.get_pos(objid);
        if (!e) continue;
        if (e->in_stream) {
            if (!e->stream_objid) continue;
            try {
                stored = 0;
                return std::make_shared<const PDFObject>(parse_object_from_stream(*e->stream_objid, e->offset, objid));
            } catch (const PdfError&) {
                if (ended()) return nullptr;
                continue;
            }
        }
        try {
            PDFObject obj = parse_object_at(e->offset, x.is_fallback, objid, &stored);
            if (security_handler_) {
                charge_stream_data(*this, obj, parsed_bytes_);
                obj = decrypt_object(std::move(obj), objid, static_cast<std::uint16_t>(e->genno));
            }
            return std::make_shared<const PDFObject>(std::move(obj));
        } catch (const PdfError&) {
            if (ended()) return nullptr;
            continue;
        }
    }
    if (!all_xrefs_are_fallback() && !ended()) {
        try {
            stored = 0;
            if (auto obj = find_obj_in_objstms(objid)) return std::make_shared<const PDFObject>(std::move(*obj));
        } catch (const PdfError&) {}
    }
    return nullptr;
}

SharedObject PDFDocument::follow_refs(const PDFObject& obj, std::uint32_t& missing, std::size_t& fetches) const {
    const model::PDFObjRef* ref = obj.if_ref();
    if (!ref) return std::make_shared<const PDFObject>(obj);
    std::unordered_set<std::uint32_t> visited{ref->objid};
    std::size_t links = 1;
    ++fetches;
    SharedObject current = find_object(ref->objid);
    if (!current) missing = ref->objid;
    while (current) {
        const model::PDFObjRef* next = current->if_ref();
        if (!next) break;
        if (!visited.insert(next->objid).second)
            throw PdfError::syntax_error("circular reference detected for obj " + std::to_string(next->objid));
        // A longer chain reads as null: walked at every use, it would cost
        // its length each time.
        if (links == limits::kMaxReferenceChain) return null_object();
        ++links;
        ++fetches;
        current = find_object(next->objid);
        if (!current) missing = next->objid;
    }
    return current;
}

SharedObject PDFDocument::resolve_shared(const PDFObject& obj) const {
    std::uint32_t missing = 0;
    std::size_t fetches = 0;
    if (SharedObject resolved = follow_refs(obj, missing, fetches)) return resolved;
    throw PdfError::object_not_found(missing);
}

SharedObject PDFDocument::try_resolve_shared(const PDFObject& obj) const {
    std::size_t fetches = 0;
    return try_resolve_shared(obj, fetches);
}

SharedObject PDFDocument::try_resolve_shared(const PDFObject& obj, std::size_t& fetches) const {
    std::uint32_t missing = 0;
    try {
        return follow_refs(obj, missing, fetches);
    } catch (const PdfError&) {
        return nullptr;
    }
}

std::optional<PDFObject> PDFDocument::try_resolve(const PDFObject& obj) const {
    if (SharedObject resolved = try_resolve_shared(obj)) return *resolved;
    return std::nullopt;
}

PDFObject PDFDocument::parse_object_at(std::size_t offset, bool fallback, std::optional<std::uint32_t> objid,
                                       std::size_t* stored) const {
    auto d = data_.span();
    if (offset >= d.size())
        throw PdfError::syntax_error("object offset " + std::to_string(offset) + " exceeds file size " +
                                     std::to_string(d.size()));
    // Under a scan's budget everything up to the stream data is read
    // within the budget's window `v`; outside a scan `v` is the whole file.
    ScanBudget* budget = scan_budget_of(this);
    // The scan for object streams is no fetch's work, and counts as none.
    BudgetedRead read(budget ? &budget->remaining_bytes() : nullptr, offset, d.size(),
                      scanning_for_objstms(this) ? nullptr : &parsed_bytes_);
    auto v = d.first(read.limit());
    std::size_t p = offset;
    // Some writers' offsets point at the line end before the header.
    read.reach(p = skip_header_lead(v, p));
    read.reach(number_end(v, p));
    const auto [number, digits] = read_number(v.subspan(p));
    if (objid && number != *objid)
        throw PdfError::syntax_error("expected object " + std::to_string(*objid) + " at offset " +
                                     std::to_string(offset) + ", got object " + std::to_string(number));
    p += digits;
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
    if (stored) *stored = p + parser.tell() - offset;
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
        // A searched end drops the line-end and space bytes before the
        // keyword, which are real data when a stream (encrypted or
        // compressed) happens to end in them. A direct Length that lands
        // where the data may end is trusted instead; any other keeps the
        // search.
        const PDFObject* len = dict->get("Length");
        const std::int64_t* n = len ? len->if_int() : nullptr;
        if (n && *n > 0 && static_cast<std::uint64_t>(*n) <= d.size() - start) {
            std::size_t end = static_cast<std::size_t>(*n);
            if (data_end_follows(start + end)) length = end;
        }
    } else if (const PDFObject* len = dict->get("Length")) {
        // An unreadable Length counts as none: the end is searched for.
        const model::PDFObjRef* ref = len->if_ref();
        SharedObject resolved = ref ? try_resolve_shared(*len) : nullptr;
        const std::int64_t* n = ref ? (resolved ? resolved->if_int() : nullptr) : len->if_int();
        if (n && *n > 0 && static_cast<std::uint64_t>(*n) <= d.size() - start) {
            // A Length stored in an object stream is read from that stream,
            // whose own Length may lie in this one (or round a ring of such
            // streams, deeper than fetches nest): what it holds then depends
            // on which stream a reader met first. It is trusted only where
            // the data may end (at endstream, or at an endobj that ends its
            // object when a writer left endstream out, not one inside the
            // data), so that either way the stream ends there.
            const std::size_t end = static_cast<std::size_t>(*n);
            if (!ref || data_end_follows(start + end) || !stored_in_object_stream(ref->objid)) length = end;
        }
    }
    // The search ends at the object's own end too: a stream written without
    // endstream must not run over the objects after it to the next
    // endstream of the file, which would make each such page read every
    // later page's content. An endobj or header that an endstream follows
    // before the next object is data.
    if (!length) length = searched_data_length(start);
    if (stored) *stored = start + *length - offset;
    PDFStream stream(std::move(*dict), data_.slice(start, *length));
    return PDFObject(std::move(stream));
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
            obj.if_dict()->for_each_value([&](PDFObject& v) { v = decrypt_object(std::move(v), objid, genno); });
            return obj;
        }
        case PDFObject::Type::Stream: {
            PDFStream& stream = *obj.if_stream();
            stream.attrs.for_each_value([&](PDFObject& v) { v = decrypt_object(std::move(v), objid, genno); });
            stream.set_objid(objid, genno);
            model::Bytes plain = security_handler_->decrypt_stream(objid, genno, stream.get_rawdata(), stream.attrs);
            stream.set_rawdata_decrypted(std::move(plain));
            return obj;
        }
        default: return obj;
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
    const utils::OwnedGated<std::lock_guard<utils::ShortMutex>> lock(sections_, cache_mutex_);
    return cache_.keys();
}

std::size_t PDFDocument::cached_bytes() const {
    const utils::OwnedGated<std::lock_guard<utils::ShortMutex>> lock(sections_, cache_mutex_);
    return cache_.bytes();
}

DocumentStore& PDFDocument::attached_store(std::unique_ptr<DocumentStore> (*make)()) const {
    if (DocumentStore* ready = store_ready_.load(std::memory_order_acquire)) return *ready;
    // Made inside a section: a fork waits until it is made, so that no child
    // finds it half made.
    const utils::ForkGateSection section;
    std::call_once(store_once_, [&] {
        store_ = make();
        store_ready_.store(store_.get(), std::memory_order_release);
    });
    return *store_;
}

}  // namespace tessera::document
