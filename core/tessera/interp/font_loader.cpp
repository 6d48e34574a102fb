#include "tessera/interp/font_loader.hpp"

#include <array>
#include <atomic>
#include <compare>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/font/cff.hpp"
#include "tessera/font/predefined.hpp"
#include "tessera/font/tounicode.hpp"
#include "tessera/font/type1.hpp"
#include "tessera/limits.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::interp {

using font::ByteView;
using font::PDFCIDFont;
using font::SharedUnicodeMap;
using model::Dict;
using model::PDFObject;

namespace {

// A reference followed through the document; none without one or on failure.
document::SharedObject resolve(const PDFObject& o, const document::PDFDocument* doc) {
    if (doc == nullptr) return nullptr;
    return doc->try_resolve_shared(o);
}

// The object `value` stands for: what it names when it is a reference (null
// when that cannot be followed; `holder` keeps it alive), else itself. Every
// entry the loader reads of a font's dictionaries goes through this or
// EntryResolver: a real file may make any of them indirect.
const PDFObject* follow(const PDFObject* value, const document::PDFDocument* doc, document::SharedObject& holder) {
    if (value == nullptr || value->if_ref() == nullptr) return value;
    holder = resolve(*value, doc);
    return holder.get();
}

// An entry the loader reads: its key, how many levels of array elements
// below it are read too (W holds arrays of numbers), and, for a dictionary
// (or a stream's dictionary), the entries of it that are read.
struct InnerKey {
    std::string_view key;
    int depth = 0;
};
struct FontKeyRule {
    std::string_view key;
    int depth = 0;
    std::span<const InnerKey> inner = {};
};

constexpr InnerKey kCidSystemInfoEntries[] = {{"Registry"}, {"Ordering"}};
constexpr InnerKey kDescriptorEntries[] = {{"Descent"}, {"FontName"}};
// A dictionary's BaseEncoding and Differences; an embedded CMap stream's names.
constexpr InnerKey kEncodingEntries[] = {{"BaseEncoding"}, {"Differences", 1}, {"CMapName"}, {"UseCMap"}};
// What the font layer reads of a font (or descendant) dictionary. Streams
// (ToUnicode, the descriptor's FontFile*) stay references: they are read,
// and shared, by object number.
// clang-format off
constexpr FontKeyRule kFontEntries[] = {
    {"Subtype"},  {"BaseFont"}, {"FirstChar"}, {"Widths", 1}, {"W", 2},         {"DW"},
    {"DW2", 1},   {"ToUnicode"}, {"CIDSystemInfo", 0, kCidSystemInfoEntries},
    {"FontDescriptor", 0, kDescriptorEntries}, {"Encoding", 0, kEncodingEntries},
};
// clang-format on

// Replaces references in the loader's copy of a font's dictionaries by
// copies of what they name, so that the font layer, which has no document,
// reads values. A reference to a stream stays. What array elements name is
// copied once per element, so it is charged to limits::kMaxFontElementCopyBytes,
// with the objects fetched to reach it: one object named over and over, or a
// long chain of references, cannot multiply.
class EntryResolver {
public:
    explicit EntryResolver(const document::PDFDocument* doc) : doc_(doc) {}

    // The entries of kFontEntries that `dict` holds, and theirs.
    void resolve_font(Dict& dict) {
        for (const FontKeyRule& entry : kFontEntries) {
            PDFObject* value = dict.get_mut(entry.key);
            if (value == nullptr) continue;
            resolve(*value, entry.depth, false);
            if (entry.inner.empty()) continue;
            Dict* inner = value->if_dict();
            if (model::PDFStream* stream = inner ? nullptr : value->if_stream()) inner = &stream->attrs;
            if (inner == nullptr) continue;
            for (const InnerKey& e : entry.inner) {
                if (PDFObject* v = inner->get_mut(e.key)) resolve(*v, e.depth, false);
            }
        }
    }

private:
    // `value` replaced by what it names, unless that is a stream or cannot
    // be had; then, `depth` levels down, the elements of an array.
    void resolve(PDFObject& value, int depth, bool element) {
        if (const model::PDFObjRef* ref = value.if_ref()) {
            document::SharedObject holder;
            const PDFObject* target = nullptr;
            if (element) {
                // Once the budget is spent, nothing more is fetched either.
                if (element_bytes_left_ == 0) return;
                std::size_t cost = 0;
                holder = fetch_element(*ref, cost);
                target = holder.get();
                if (target) cost += model::estimated_bytes(*target);
                if (cost > element_bytes_left_) {
                    element_bytes_left_ = 0;
                    return;
                }
                element_bytes_left_ -= cost;
            } else {
                target = follow(&value, doc_, holder);
            }
            if (target == nullptr || target->if_stream()) return;
            value = *target;
        }
        if (depth <= 0) return;
        if (model::Array* items = value.if_array()) {
            for (PDFObject& item : *items) resolve(item, depth - 1, true);
        }
    }

    // What an element's reference names, fetched once per font: elements
    // naming one object again and again (one too large for the document's
    // cache, or one that cannot be read) would otherwise fetch it each time.
    // `cost` gets what the first fetch read: every object of the chain.
    document::SharedObject fetch_element(const model::PDFObjRef& ref, std::size_t& cost) {
        const auto [it, fresh] = elements_.try_emplace(ref.objid);
        if (fresh && doc_ != nullptr) {
            std::size_t fetches = 0;
            it->second = doc_->try_resolve_shared(PDFObject(ref), fetches);
            cost = fetches * sizeof(PDFObject);
        }
        return it->second;
    }

    const document::PDFDocument* doc_;
    std::size_t element_bytes_left_ = limits::kMaxFontElementCopyBytes;
    std::unordered_map<std::uint32_t, document::SharedObject> elements_;
};

// What `make` gave for each key, made once: a thread asking for a key being
// made waits for it rather than making it again. Entries are never removed;
// keys are object numbers of the document, so they are no more than its
// objects, and what each entry holds was charged to the font budget.
template <class Value>
class OnceCache {
public:
    template <class Make>
    Value get(std::uint32_t key, Make&& make) {
        std::shared_ptr<Slot> slot;
        {
            const utils::Gated<std::lock_guard<std::mutex>> lock(mutex_);
            std::shared_ptr<Slot>& s = slots_[key];
            if (!s) s = std::make_shared<Slot>();
            slot = s;
        }
        const utils::Gated<std::lock_guard<std::mutex>> lock(slot->mutex);
        if (!slot->made) {
            slot->value = make();
            slot->made = true;
        }
        return slot->value;
    }

private:
    struct Slot {
        std::mutex mutex;
        bool made = false;
        Value value{};
    };
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::shared_ptr<Slot>> slots_;
};

// What the resources layer keeps for one document: the fonts and encoding
// maps built from its objects, and what was read from the streams fonts
// name, shared by every page and thread.
struct FontStore final : document::DocumentStore {
    // Encoding maps by object number; entries are added, never removed. The
    // lock is held for lookups and insertions only, never while building.
    struct FontEncodingCache {
        std::mutex mutex;
        std::unordered_map<std::uint32_t, font::SharedEncodingMap> maps;
    };
    FontEncodingCache encoding_cache;

    // A font given by reference is kept under its object number (and its
    // resource name when it takes its name from that); a font written
    // directly in a Font category under the object holding it and its
    // resource name, with a copy of its dictionary, which a later request
    // must match.
    struct FontKey {
        std::uint32_t objid;
        bool direct;
        std::string name;
        friend auto operator<=>(const FontKey&, const FontKey&) = default;
    };
    struct FontEntry {
        std::shared_ptr<const font::PDFCIDFont> font;
        std::shared_ptr<const Dict> dict;  // direct fonts only
    };
    struct FontCache {
        std::mutex mutex;
        std::map<FontKey, FontEntry> fonts;
        // The memory of the fonts kept, as PDFCIDFont estimates it, with the
        // dictionaries kept beside direct fonts. A map that several kept
        // fonts hold (one ToUnicode or embedded CMap named by many font
        // objects) is counted once: `counted` holds the maps counted so far,
        // each kept alive by a font the cache holds.
        std::size_t bytes = 0;
        std::unordered_set<const void*> counted;
    };
    FontCache font_cache;

    // Streams read for fonts, by object number: however many fonts name one
    // stream, it is decoded and parsed once.
    OnceCache<SharedUnicodeMap> tounicode_maps;  // ToUnicode; null when it gives nothing
    OnceCache<SharedUnicodeMap> truetype_maps;   // FontFile2's cmap; null when unreadable
    OnceCache<std::optional<std::vector<font::DiffEntry>>> builtin_encodings;  // FontFile, FontFile3
    OnceCache<std::optional<font::DynCMap>> embedded_cmaps;                     // Encoding streams

    // Font bytes charged so far (see limits::kFontBytesPerDocument).
    std::atomic<std::size_t> font_bytes{0};
};

std::unique_ptr<document::DocumentStore> make_font_store() { return std::make_unique<FontStore>(); }

FontStore& font_store(const document::PDFDocument& doc) {
    return static_cast<FontStore&>(doc.attached_store(&make_font_store));
}

// The document's font budget: grows with the file, since every font stream
// takes room in it.
std::size_t font_budget(const document::PDFDocument& doc) {
    const std::size_t file = doc.bytes().size();
    if (file > (SIZE_MAX - limits::kFontBytesPerDocument) / limits::kFontBytesPerFileByte) return SIZE_MAX;
    return limits::kFontBytesPerDocument + limits::kFontBytesPerFileByte * file;
}

std::size_t font_budget_left(const document::PDFDocument& doc) {
    const std::size_t spent = font_store(doc).font_bytes.load(std::memory_order_relaxed);
    const std::size_t budget = font_budget(doc);
    return spent < budget ? budget - spent : 0;
}

void charge_font_bytes(const document::PDFDocument& doc, std::size_t n) {
    std::atomic<std::size_t>& spent = font_store(doc).font_bytes;
    std::size_t cur = spent.load(std::memory_order_relaxed);
    while (!spent.compare_exchange_weak(cur, cur > SIZE_MAX - n ? SIZE_MAX : cur + n, std::memory_order_relaxed)) {}
}

// What a parsed map weighs against the budget.
std::size_t map_weight(const font::UnicodeMap& map) {
    return (map.cid2unichr().size() + map.ranges().size()) * limits::kFontMapEntryBytes;
}
std::size_t map_weight(std::span<const font::DiffEntry> entries) {
    std::size_t bytes = entries.size() * limits::kFontMapEntryBytes;
    for (const font::DiffEntry& e : entries) {
        if (const auto* name = std::get_if<font::DiffName>(&e)) bytes += name->name.size();
    }
    return bytes;
}
std::size_t map_weight(const font::CMap& map) {
    return (map.code1_to_cid().size() + map.code2_to_cid().size() + map.code_to_cid().size() + map.ranges().size()) *
           limits::kFontMapEntryBytes;
}

// A stream value, or a reference to one, with the number it is known by
// (none for a stream written in place, which is not shared).
struct FontStream {
    const model::PDFStream* stream = nullptr;
    document::SharedObject holder;
    std::optional<std::uint32_t> objid;
};

FontStream font_stream(const PDFObject* value, const document::PDFDocument* doc) {
    FontStream out;
    if (value == nullptr) return out;
    if ((out.stream = value->if_stream())) return out;
    if (const model::PDFObjRef* ref = value->if_ref()) {
        out.holder = resolve(*value, doc);
        out.stream = out.holder ? out.holder->if_stream() : nullptr;
        if (out.stream) out.objid = ref->objid;
    }
    return out;
}

// Calls `read` with the stream's data and returns what it gives: decoded
// through the document when there is one, no further than `cap` bytes and
// what is left of the document's font budget (which is charged with what
// came out); as it stands otherwise. Nullopt when the stream cannot be
// decoded or the budget is spent.
template <class Read>
auto with_font_stream(const model::PDFStream& stream, const document::PDFDocument* doc, std::size_t cap, Read&& read)
    -> std::optional<decltype(read(ByteView{}))> {
    if (doc == nullptr) return read(stream.get_data());
    const std::size_t limit = std::min(cap, font_budget_left(*doc));
    if (limit == 0) return std::nullopt;
    model::Bytes data;
    try {
        data = doc->decode_stream_with_objid(stream, stream.objid.value_or(0),
                                             static_cast<std::uint16_t>(stream.genno.value_or(0)), limit);
    } catch (const PdfError&) {
        return std::nullopt;
    }
    charge_font_bytes(*doc, data.size());
    if (data.size() > limit) data.resize(limit);
    return read(ByteView(data));
}

// Reads a stream a font names once per document when it is shared by
// object number; every time otherwise.
template <class Value, class Make>
Value read_shared(OnceCache<Value> FontStore::* cache, const FontStream& s, const document::PDFDocument* doc,
                  Make&& make) {
    if (doc == nullptr || !s.objid) return make();
    return (font_store(*doc).*cache).get(*s.objid, make);
}

// The parsed ToUnicode map of a font dictionary's ToUnicode value; null
// when it is no stream or gives nothing.
SharedUnicodeMap tounicode_map(const Dict& font_dict, const document::PDFDocument* doc) {
    const FontStream s = font_stream(font_dict.get("ToUnicode"), doc);
    if (s.stream == nullptr) return nullptr;
    return read_shared(&FontStore::tounicode_maps, s, doc, [&]() -> SharedUnicodeMap {
        std::optional<SharedUnicodeMap> map =
            with_font_stream(*s.stream, doc, limits::kMaxToUnicodeBytes, [](ByteView data) -> SharedUnicodeMap {
                if (data.empty()) return nullptr;
                return std::make_shared<const font::UnicodeMap>(font::parse_tounicode_cmap(data));
            });
        if (!map || !*map) return nullptr;
        if (doc) charge_font_bytes(*doc, map_weight(**map));
        return std::move(*map);
    });
}

// The descriptor of a font dictionary, when it is a dictionary or a
// reference to one.
const Dict* descriptor_of(const Dict& font_dict, const document::PDFDocument* doc, document::SharedObject& holder) {
    const PDFObject* value = follow(font_dict.get("FontDescriptor"), doc, holder);
    return value ? value->if_dict() : nullptr;
}

// The Unicode map of the descriptor's FontFile2 cmap; null when there is
// none or it cannot be read.
SharedUnicodeMap truetype_map(const Dict& font_dict, const document::PDFDocument* doc) {
    document::SharedObject holder;
    const Dict* descriptor = descriptor_of(font_dict, doc, holder);
    if (descriptor == nullptr) return nullptr;
    const FontStream s = font_stream(descriptor->get("FontFile2"), doc);
    if (s.stream == nullptr) return nullptr;
    return read_shared(&FontStore::truetype_maps, s, doc, [&]() -> SharedUnicodeMap {
        std::optional<SharedUnicodeMap> map =
            with_font_stream(*s.stream, doc, limits::kMaxFontProgramBytes, font::unicode_map_from_ttf);
        if (!map || !*map) return nullptr;
        if (doc) charge_font_bytes(*doc, map_weight(**map));
        return std::move(*map);
    });
}

// The decoded data of a stream value (or a reference to one), as
// with_font_stream reads it.
std::optional<model::Bytes> font_stream_bytes(const PDFObject* value, const document::PDFDocument* doc,
                                              std::size_t cap) {
    const FontStream s = font_stream(value, doc);
    if (s.stream == nullptr) return std::nullopt;
    return with_font_stream(*s.stream, doc, cap, [](ByteView data) { return model::Bytes(data.begin(), data.end()); });
}

// A dictionary value, or a reference to one, copied.
std::optional<Dict> dict_value(const PDFObject& value, const document::PDFDocument* doc) {
    document::SharedObject holder;
    const PDFObject* target = follow(&value, doc, holder);
    if (const Dict* d = target ? target->if_dict() : nullptr) return *d;
    return std::nullopt;
}

// The code map of an Encoding stream (an embedded CMap), parsed from its
// data with its UseCMap name as parent. Nullopt when its CMapName is an
// identity or predefined name (the name then decides, without the data),
// or when the program maps nothing. Read once per document for a stream
// known by its object number `objid`.
std::optional<font::DynCMap> embedded_cmap(const model::PDFStream& stream, std::optional<std::uint32_t> objid,
                                           const document::PDFDocument* doc) {
    const std::optional<std::string> name = font::name_text(stream.get("CMapName"));
    if (name && (font::CMapDB::is_identity_cmap(*name) || font::CMapDB::is_identity_cmap_byte(*name) ||
                 font::predefined_cmap(*name))) {
        return std::nullopt;
    }
    FontStream s;
    s.stream = &stream;
    s.objid = objid;
    return read_shared(&FontStore::embedded_cmaps, s, doc, [&]() -> std::optional<font::DynCMap> {
        const PDFObject* use = stream.get("UseCMap");
        const model::Name* use_name = use ? use->if_name() : nullptr;
        std::optional<std::optional<font::CMap>> cmap =
            with_font_stream(stream, doc, limits::kMaxEmbeddedCMapBytes, [&](ByteView data) {
                return font::parse_embedded_cmap(
                    data, use_name ? std::optional<std::string_view>(use_name->text) : std::nullopt);
            });
        if (!cmap || !*cmap) return std::nullopt;
        // A few bytes naming a parent copy the whole predefined map it names.
        if (doc) charge_font_bytes(*doc, map_weight(**cmap));
        if (name) (*cmap)->attrs().insert_or_assign("CMapName", *name);
        return font::DynCMap(std::move(**cmap));
    });
}

}  // namespace

std::optional<PDFCIDFont> load_cid_font(const PDFObject& value, std::string_view resource_name,
                                        const document::PDFDocument* doc,
                                        const font::BuiltinEncodingSource& builtin_encoding) {
    std::optional<Dict> font = dict_value(value, doc);
    if (!font) return std::nullopt;
    document::SharedObject subtype_holder;
    const PDFObject* subtype = follow(font->get("Subtype"), doc, subtype_holder);
    const bool is_type0 = subtype && subtype->if_name() && subtype->if_name()->text == "Type0";

    Dict font_dict;
    std::optional<Dict> descendant = is_type0 ? get_descendant_font_spec(*font, doc) : std::nullopt;
    if (descendant) {
        for (const char* key : {"ToUnicode", "Encoding"}) {
            if (const PDFObject* v = font->get(key)) descendant->set(key, *v);
        }
        font_dict = std::move(*descendant);
    } else {
        font_dict = std::move(*font);
    }
    SharedUnicodeMap tounicode = tounicode_map(font_dict, doc);

    std::optional<std::uint32_t> encoding_objid;
    if (const PDFObject* enc = font_dict.get("Encoding"); enc && enc->if_ref() && doc) {
        const std::uint32_t objid = enc->if_ref()->objid;
        if (document::SharedObject resolved = resolve(*enc, doc)) {
            encoding_objid = objid;
            font_dict.set("Encoding", *resolved);
        }
    }
    EntryResolver(doc).resolve_font(font_dict);
    // An Encoding stream is an embedded CMap. When it maps nothing, a simple
    // font reads its bytes as if it had no Encoding.
    std::optional<font::DynCMap> cmap_override;
    if (const PDFObject* enc = font_dict.get("Encoding"); enc && enc->if_stream()) {
        cmap_override = embedded_cmap(*enc->if_stream(), encoding_objid, doc);
        if (!cmap_override && !is_type0) {
            font_dict.erase("Encoding");
            encoding_objid.reset();
        }
    }
    // A map on the program's built-in encoding belongs to this font alone;
    // otherwise an indirect Encoding is built once per document and shared.
    font::SharedEncodingMap encoding_map;
    if (!is_type0) encoding_map = font::builtin_cid2unicode(font_dict, builtin_encoding);
    if (!encoding_map && encoding_objid) {
        encoding_map = get_or_build_font_encoding(*doc, *encoding_objid, *font_dict.get("Encoding"));
    }

    // The program is read only if the font turns out to need its cmap.
    const PDFCIDFont::TtfMapSource ttf = [&] { return truetype_map(font_dict, doc); };
    return PDFCIDFont::build(font_dict, std::move(tounicode), ttf, is_type0, std::string(resource_name),
                             std::move(encoding_map), std::move(cmap_override));
}

std::optional<model::Bytes> extract_tounicode(const Dict& font_dict, const document::PDFDocument* doc) {
    return font_stream_bytes(font_dict.get("ToUnicode"), doc, limits::kMaxToUnicodeBytes);
}

std::optional<model::Bytes> extract_fontfile2(const Dict& font_dict, const document::PDFDocument* doc) {
    document::SharedObject holder;
    const Dict* descriptor = descriptor_of(font_dict, doc, holder);
    if (descriptor == nullptr) return std::nullopt;
    return font_stream_bytes(descriptor->get("FontFile2"), doc, limits::kMaxFontProgramBytes);
}

std::optional<std::vector<font::DiffEntry>> builtin_program_encoding(const Dict& descriptor,
                                                                     const document::PDFDocument* doc) {
    const PDFObject* value = descriptor.get("FontFile");
    const bool cff = value == nullptr;
    if (cff) value = descriptor.get("FontFile3");
    const FontStream s = font_stream(value, doc);
    if (s.stream == nullptr) return std::nullopt;
    const model::PDFStream& stream = *s.stream;
    std::optional<std::size_t> length1;
    if (cff) {
        document::SharedObject sholder;
        const PDFObject* subtype = follow(stream.get("Subtype"), doc, sholder);
        if (!subtype || !subtype->if_name() || subtype->if_name()->text != "Type1C") return std::nullopt;
    } else {
        document::SharedObject lholder;
        const PDFObject* l = follow(stream.get("Length1"), doc, lholder);
        if (const std::int64_t* n = l ? l->if_int() : nullptr; n && *n >= 0) length1 = static_cast<std::size_t>(*n);
    }
    // A Type 1 program is read no further than its cleartext part (after a
    // PFB segment header), which is all that holds the encoding.
    const std::size_t cap = cff ? limits::kMaxFontProgramBytes : limits::kMaxType1CleartextBytes + 6;
    auto parse = [&](ByteView data) {
        return cff ? font::parse_cff_encoding(data) : font::parse_type1_encoding(data, length1);
    };
    // Shared by the program's object number: Length1 and Subtype belong to
    // the program's own dictionary, so one object always reads the same.
    return read_shared(&FontStore::builtin_encodings, s, doc, [&]() -> std::optional<std::vector<font::DiffEntry>> {
        std::optional<std::optional<std::vector<font::DiffEntry>>> got = with_font_stream(stream, doc, cap, parse);
        if (!got || !*got) return std::nullopt;
        if (doc) charge_font_bytes(*doc, map_weight(**got));
        return std::move(*got);
    });
}

std::optional<Dict> get_descendant_font_spec(const Dict& font_dict, const document::PDFDocument* doc) {
    document::SharedObject holder;
    const PDFObject* value = follow(font_dict.get("DescendantFonts"), doc, holder);
    const model::Array* fonts = value ? value->if_array() : nullptr;
    if (fonts == nullptr || fonts->empty()) return std::nullopt;
    return dict_value(fonts->front(), doc);
}

font::SharedEncodingMap get_or_build_font_encoding(const document::PDFDocument& doc, std::uint32_t objid,
                                                   const PDFObject& encoding) {
    auto& cache = font_store(doc).encoding_cache;
    {
        const utils::Gated<std::lock_guard<std::mutex>> lock(cache.mutex);
        const auto it = cache.maps.find(objid);
        if (it != cache.maps.end()) return it->second;
    }
    std::optional<font::EncodingMap> built = font::build_font_encoding(encoding);
    if (!built) return nullptr;
    auto shared = std::make_shared<const font::EncodingMap>(std::move(*built));
    // Two threads may have built the same map meanwhile; both are equal and
    // the later one is kept.
    const utils::Gated<std::lock_guard<std::mutex>> lock(cache.mutex);
    if (cache.maps.size() < limits::kMaxFontEncodingCacheEntries || cache.maps.count(objid))
        cache.maps.insert_or_assign(objid, shared);
    return shared;
}

std::shared_ptr<const font::PDFCIDFont> find_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                  std::string_view name) {
    auto& cache = font_store(doc).font_cache;
    const utils::Gated<std::lock_guard<std::mutex>> lock(cache.mutex);
    auto& fonts = cache.fonts;
    if (auto it = fonts.find({objid, false, std::string()}); it != fonts.end()) return it->second.font;
    if (auto it = fonts.find({objid, false, std::string(name)}); it != fonts.end()) return it->second.font;
    return nullptr;
}

namespace {

// Keeps `entry` under `key` unless the cache already holds that key (the
// kept font is given when `same` accepts the kept entry, else `entry`'s) or
// it would pass the cache's memory bound (then `entry`'s font is given, not
// kept).
// `bytes` is what the entry holds beside its font's shared parts.
template <class Same>
std::shared_ptr<const font::PDFCIDFont> keep_font(const document::PDFDocument& doc, FontStore::FontKey key,
                                                  FontStore::FontEntry entry, std::size_t bytes, Same&& same) {
    const std::array<font::PDFCIDFont::SharedPart, 2> parts = entry.font->shared_parts();
    auto& cache = font_store(doc).font_cache;
    const utils::Gated<std::lock_guard<std::mutex>> lock(cache.mutex);
    auto& fonts = cache.fonts;
    if (const auto it = fonts.find(key); it != fonts.end()) return same(it->second) ? it->second.font : entry.font;
    for (const font::PDFCIDFont::SharedPart& part : parts) {
        if (part.id != nullptr && !cache.counted.contains(part.id)) bytes += part.bytes;
    }
    if (bytes > limits::kMaxFontCacheBytes - cache.bytes) return entry.font;
    cache.bytes += bytes;
    for (const font::PDFCIDFont::SharedPart& part : parts) {
        if (part.id != nullptr) cache.counted.insert(part.id);
    }
    return fonts.emplace(std::move(key), std::move(entry)).first->second.font;
}

}  // namespace

std::shared_ptr<const font::PDFCIDFont> store_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                   std::string_view name,
                                                   std::shared_ptr<const font::PDFCIDFont> font) {
    const std::size_t bytes = font->own_bytes();
    return keep_font(doc, {objid, false, std::string(name)}, {std::move(font), nullptr}, bytes,
                     [](const FontStore::FontEntry&) { return true; });
}

std::shared_ptr<const font::PDFCIDFont> find_direct_font(const document::PDFDocument& doc, std::uint32_t owner,
                                                         std::string_view name, const Dict& font_dict) {
    auto& cache = font_store(doc).font_cache;
    const utils::Gated<std::lock_guard<std::mutex>> lock(cache.mutex);
    const auto it = cache.fonts.find({owner, true, std::string(name)});
    if (it == cache.fonts.end() || !it->second.dict || !(*it->second.dict == font_dict)) return nullptr;
    return it->second.font;
}

std::shared_ptr<const font::PDFCIDFont> store_direct_font(const document::PDFDocument& doc, std::uint32_t owner,
                                                          std::string_view name, const Dict& font_dict,
                                                          std::shared_ptr<const font::PDFCIDFont> font) {
    auto dict = std::make_shared<const PDFObject>(font_dict);
    const std::size_t bytes = font->own_bytes() + model::estimated_bytes(*dict);
    // Another dictionary under the same owner and name (a caller's own page,
    // say) is built, used and not kept.
    FontStore::FontEntry entry{std::move(font), std::shared_ptr<const Dict>(dict, dict->if_dict())};
    return keep_font(doc, {owner, true, std::string(name)}, std::move(entry), bytes,
                     [&](const FontStore::FontEntry& kept) { return kept.dict && *kept.dict == font_dict; });
}

}  // namespace tessera::interp
