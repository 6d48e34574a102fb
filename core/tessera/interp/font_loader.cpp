#include "tessera/interp/font_loader.hpp"

#include <algorithm>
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
#include "tessera/meter/charge.hpp"
#include "tessera/meter/obtain.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::interp {

using font::ByteView;
using font::PDFCIDFont;
using SharedFont = std::shared_ptr<const PDFCIDFont>;
using font::SharedUnicodeMap;
using meter::Budget;
using model::Dict;
using model::PDFObject;

namespace {

// ---------------------------------------------------------------- font bytes drawn on the page's ledger

// What a stream a font names is read for. Each use has its own cache and
// its own key on the meter: one object named as two kinds of stream is read
// for each.
enum class StreamUse : std::uint64_t { ToUnicode = 1, TrueType = 2, BuiltinEncoding = 3, EmbeddedCMap = 4 };

meter::Thing stream_thing(StreamUse use, std::uint32_t objid) {
    return meter::thing(meter::Kind::FontStream, (static_cast<std::uint64_t>(use) << 32) | objid);
}

// ---------------------------------------------------------------- the font's entries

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

// Follows the references of one font's dictionaries (its entries, theirs and
// their array elements) for the font layer, which has no document and reads
// values. Whatever names an object is fetched once per font by its number,
// and what is fetched and copied is charged to
// limits::kMaxFontElementCopyBytes: one object named by every entry and
// element, or a long chain of references, cannot multiply. Past it, and
// without a document, references stay unfollowed and count as absent.
class EntryResolver {
public:
    explicit EntryResolver(const document::PDFDocument* doc) : doc_(doc) {}

    const document::PDFDocument* doc() const { return doc_; }

    // The object `value` stands for: what it names when it is a reference
    // (null when that cannot be had; `holder` keeps it alive), else itself.
    // `copied`: the caller copies what it names, which is charged too.
    const PDFObject* follow(const PDFObject* value, document::SharedObject& holder, bool copied = false) {
        const model::PDFObjRef* ref = value ? value->if_ref() : nullptr;
        if (ref == nullptr) return value;
        holder = fetch(*ref, copied);
        return holder.get();
    }

    // Charges a copy of `value` made by the caller; false, and nothing left
    // for later copies, when the budget cannot pay.
    bool charge_copy(const PDFObject& value) {
        const std::size_t cost = model::estimated_bytes(value);
        if (cost > bytes_left_) {
            bytes_left_ = 0;
            return false;
        }
        bytes_left_ -= cost;
        return true;
    }

    // The entries of kFontEntries that `dict` holds, and theirs, replaced
    // by copies of what they name.
    void resolve_font(Dict& dict) {
        for (const FontKeyRule& entry : kFontEntries) {
            PDFObject* value = dict.get_mut(entry.key);
            if (value == nullptr) continue;
            resolve(*value, entry.depth);
            if (entry.inner.empty()) continue;
            Dict* inner = value->if_dict();
            if (model::PDFStream* stream = inner ? nullptr : value->if_stream()) inner = &stream->attrs;
            if (inner == nullptr) continue;
            for (const InnerKey& e : entry.inner) {
                if (PDFObject* v = inner->get_mut(e.key)) resolve(*v, e.depth);
            }
        }
    }

    // `value` replaced by what it names, unless that is a stream or cannot
    // be had; then, `depth` levels down, the elements of an array.
    void resolve(PDFObject& value, int depth) {
        if (const model::PDFObjRef* ref = value.if_ref()) {
            const document::SharedObject target = fetch(*ref, true);
            if (target == nullptr || target->if_stream()) return;
            value = *target;
        }
        if (depth <= 0) return;
        if (model::Array* items = value.if_array()) {
            for (PDFObject& item : *items) resolve(item, depth - 1);
        }
    }

private:
    // What `ref` names, fetched on its first request only: entries naming
    // one object again and again (one too large for the document's cache,
    // or one that cannot be read) would otherwise fetch it each time. The
    // first request is charged every object of the chain it fetched; each
    // copy (never of a stream) what it weighs. Null once the budget cannot
    // pay, and ever after.
    document::SharedObject fetch(const model::PDFObjRef& ref, bool copied) {
        if (doc_ == nullptr || bytes_left_ == 0) return nullptr;
        std::size_t cost = 0;
        const auto [it, fresh] = fetched_.try_emplace(ref.objid);
        if (fresh) {
            std::size_t fetches = 0;
            it->second = doc_->try_resolve_shared(PDFObject(ref), fetches);
            cost = fetches * sizeof(PDFObject);
        }
        const document::SharedObject& target = it->second;
        if (copied && target && !target->if_stream()) cost += model::estimated_bytes(*target);
        if (cost > bytes_left_) {
            bytes_left_ = 0;
            return nullptr;
        }
        bytes_left_ -= cost;
        return target;
    }

    const document::PDFDocument* doc_;
    std::size_t bytes_left_ = limits::kMaxFontElementCopyBytes;
    std::unordered_map<std::uint32_t, document::SharedObject> fetched_;
};

// ---------------------------------------------------------------- the document's store

// What a stream gave, with the font bytes reading it cost: `units` in all,
// `weight` for the value beside the data it came from.
template <class Value>
struct StreamRead {
    Value value{};
    std::uint64_t units = 0;
    std::uint64_t weight = 0;
};

// Takes `weight` of what a document's stream caches may keep together
// (limits::kMaxFontStreamCacheBytes); false when it is not there.
bool take_kept_bytes(std::atomic<std::uint64_t>& kept, std::uint64_t weight) {
    constexpr std::uint64_t kMax = limits::kMaxFontStreamCacheBytes;
    std::uint64_t cur = kept.load(std::memory_order_relaxed);
    do {
        if (cur > kMax || weight > kMax - cur) return false;
    } while (!kept.compare_exchange_weak(cur, cur + weight, std::memory_order_relaxed));
    return true;
}

// What reading each stream gave, by object number, with what reading it
// drew, kept while the document's caches may hold it (`kept` counts their
// weight); entries are never removed, and each is a whole read under its
// stream's static cap. No lock is held while a stream is read: two threads
// may read one at once, and the first read stored stays.
template <class Value>
class StreamCache {
public:
    std::optional<meter::Kept> find(const utils::SectionOwner& owner, std::uint64_t key) {
        const utils::OwnedGated<std::lock_guard<std::mutex>> lock(owner, mutex_);
        const auto it = reads_.find(key);
        if (it == reads_.end()) return std::nullopt;
        return it->second;
    }
    // Keeps `read` unless a read of `key` is kept already (then that one is
    // given, so that threads that read the stream at once share one) or the
    // document's caches are full.
    std::shared_ptr<const StreamRead<Value>> offer(const utils::SectionOwner& owner, std::uint64_t key,
                                                   const std::shared_ptr<const StreamRead<Value>>& read,
                                                   const std::shared_ptr<const meter::Draws>& draws,
                                                   std::atomic<std::uint64_t>& kept) {
        if (!read) return read;
        const utils::OwnedGated<std::lock_guard<std::mutex>> lock(owner, mutex_);
        if (const auto it = reads_.find(key); it != reads_.end())
            return std::static_pointer_cast<const StreamRead<Value>>(it->second.value);
        if (take_kept_bytes(kept, read->weight)) reads_.emplace(key, meter::Kept{read, draws});
        return read;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint64_t, meter::Kept> reads_;
};

// What the resources layer keeps for one document: the fonts and encoding
// maps built from its objects, and what was read from the streams fonts
// name, shared by every page, thread and call. Only whole results are kept:
// nothing that a page's bound cut.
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
        std::shared_ptr<const Dict> dict;             // direct fonts only
        std::shared_ptr<const meter::Draws> draws;  // what building it drew, drawn again on each page using it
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
    StreamCache<SharedUnicodeMap> tounicode_maps;  // ToUnicode; null when it gives nothing
    StreamCache<SharedUnicodeMap> truetype_maps;   // FontFile2's cmap; null when unreadable
    StreamCache<std::optional<std::vector<font::DiffEntry>>> builtin_encodings;  // FontFile, FontFile3
    StreamCache<std::optional<font::DynCMap>> embedded_cmaps;                     // Encoding streams
    // The tables of W arrays, by the object holding them (see w_key):
    // however many fonts name one (descendants of many Type0 fonts), it is
    // entered once. Null when it gives no width.
    StreamCache<font::SharedWidths> w_tables;
    // The weight of the reads these keep (limits::kMaxFontStreamCacheBytes).
    std::atomic<std::uint64_t> kept_stream_bytes{0};
};

std::unique_ptr<document::DocumentStore> make_font_store() { return std::make_unique<FontStore>(); }

FontStore& font_store(const document::PDFDocument& doc) {
    return static_cast<FontStore&>(doc.attached_store(&make_font_store));
}

// ---------------------------------------------------------------- streams

// What a parsed map weighs in font bytes, beside the bytes it was parsed from.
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
std::size_t map_weight(const SharedUnicodeMap& map) { return map ? map_weight(*map) : 0; }

// A stream value, or a reference to one, with the number it is known by
// (none for a stream written in place, which is not shared).
struct FontStream {
    const model::PDFStream* stream = nullptr;
    document::SharedObject holder;
    std::optional<std::uint32_t> objid;
};

FontStream font_stream(const PDFObject* value, EntryResolver& entries) {
    FontStream out;
    if (value == nullptr) return out;
    if ((out.stream = value->if_stream())) return out;
    if (const model::PDFObjRef* ref = value->if_ref()) {
        const PDFObject* target = entries.follow(value, out.holder);
        out.stream = target ? target->if_stream() : nullptr;
        if (out.stream) out.objid = ref->objid;
    }
    return out;
}

// `stream` decoded through `doc` no further than `cap` bytes, parsed by
// `parse`, and what it costs drawn on the page's font bytes: the decoded
// bytes and what `weigh` gives for the parsed value. Null when the page
// cannot pay for it. No more is decoded than the page has left (a stream
// the page paid for already is read whole). A stream that cannot be decoded
// gives an empty value at no cost.
template <class Value, class Parse, class Weigh>
std::shared_ptr<const StreamRead<Value>> read_font_stream(const model::PDFStream& stream,
                                                          const document::PDFDocument& doc, std::size_t cap,
                                                          Parse&& parse, Weigh&& weigh) {
    model::Bytes data;
    const std::uint64_t left = meter::building_paid() ? UINT64_MAX : meter::left(Budget::FontBytes);
    try {
        const std::size_t limit = left < cap ? static_cast<std::size_t>(left) + 1 : cap;
        data = doc.decode_stream_with_objid(stream, stream.objid.value_or(0),
                                            static_cast<std::uint16_t>(stream.genno.value_or(0)), limit);
        if (data.size() > cap) data.resize(cap);
    } catch (const PdfError&) {
        return std::make_shared<const StreamRead<Value>>();
    }
    // Decoded past what was left: the page cannot pay for it (a cut stream
    // is never used as if whole).
    if (data.size() > left) {
        meter::refuse(Budget::FontBytes);
        return nullptr;
    }
    auto out = std::make_shared<StreamRead<Value>>(StreamRead<Value>{parse(ByteView(data)), 0, 0});
    out->weight = weigh(out->value);
    out->units = data.size() + out->weight;
    if (!meter::charge(Budget::FontBytes, out->units)) return nullptr;
    return out;
}

// What a stream a font names gives for `use`: without a document, parsed
// from its data as it stands; else decoded no further than `cap` and drawn
// on the page's font bytes: a stream known by its number is a thing of the
// meter's keeping side, read once per document while the store can keep it
// and drawn once by each page using it; one written in place at each use.
// An empty value when the page cannot pay for it: the stream reads as
// absent for this use.
template <class Value, class Parse, class Weigh>
Value read_shared(StreamCache<Value> FontStore::* cache, StreamUse use, const FontStream& s,
                  const document::PDFDocument* doc, std::size_t cap, Parse&& parse, Weigh&& weigh) {
    if (doc == nullptr) return parse(s.stream->get_data());
    auto read_now = [&] { return read_font_stream<Value>(*s.stream, *doc, cap, parse, weigh); };
    if (!s.objid) {
        std::shared_ptr<const StreamRead<Value>> read = read_now();
        return read ? read->value : Value{};
    }
    FontStore& store = font_store(*doc);
    const std::uint32_t objid = *s.objid;
    std::shared_ptr<const StreamRead<Value>> read = meter::obtain<StreamRead<Value>>(
        stream_thing(use, objid), &doc->flights(), [&] { return (store.*cache).find(doc->sections(), objid); },
        read_now,
        [&](const std::shared_ptr<const StreamRead<Value>>& made, const std::shared_ptr<const meter::Draws>& draws) {
            return (store.*cache).offer(doc->sections(), objid, made, draws, store.kept_stream_bytes);
        });
    return read ? read->value : Value{};
}

// The parsed ToUnicode map of a font dictionary's ToUnicode value; null
// when it is no stream or gives nothing.
SharedUnicodeMap tounicode_map(const Dict& font_dict, EntryResolver& entries) {
    const FontStream s = font_stream(font_dict.get("ToUnicode"), entries);
    if (s.stream == nullptr) return nullptr;
    return read_shared(
        &FontStore::tounicode_maps, StreamUse::ToUnicode, s, entries.doc(), limits::kMaxToUnicodeBytes,
        [](ByteView data) -> SharedUnicodeMap {
            if (data.empty()) return nullptr;
            return std::make_shared<const font::UnicodeMap>(font::parse_tounicode_cmap(data));
        },
        [](const SharedUnicodeMap& map) { return map_weight(map); });
}

// The descriptor of a font dictionary, when it is a dictionary or a
// reference to one.
const Dict* descriptor_of(const Dict& font_dict, EntryResolver& entries, document::SharedObject& holder) {
    const PDFObject* value = entries.follow(font_dict.get("FontDescriptor"), holder);
    return value ? value->if_dict() : nullptr;
}

// The Unicode map of the descriptor's FontFile2 cmap; null when there is
// none or it cannot be read.
SharedUnicodeMap truetype_map(const Dict& font_dict, EntryResolver& entries) {
    document::SharedObject holder;
    const Dict* descriptor = descriptor_of(font_dict, entries, holder);
    if (descriptor == nullptr) return nullptr;
    const FontStream s = font_stream(descriptor->get("FontFile2"), entries);
    if (s.stream == nullptr) return nullptr;
    return read_shared(
        &FontStore::truetype_maps, StreamUse::TrueType, s, entries.doc(), limits::kMaxFontProgramBytes,
        [](ByteView data) { return font::unicode_map_from_ttf(data); },
        [](const SharedUnicodeMap& map) { return map_weight(map); });
}

// The decoded data of a stream value (or a reference to one), no further
// than `cap`, drawn on the page's ledger at each use; its data as it stands
// without a document.
std::optional<model::Bytes> font_stream_bytes(const PDFObject* value, EntryResolver& entries, std::size_t cap) {
    const FontStream s = font_stream(value, entries);
    if (s.stream == nullptr) return std::nullopt;
    auto copy = [](ByteView data) { return model::Bytes(data.begin(), data.end()); };
    if (entries.doc() == nullptr) return copy(s.stream->get_data());
    std::shared_ptr<const StreamRead<model::Bytes>> read = read_font_stream<model::Bytes>(
        *s.stream, *entries.doc(), cap, copy, [](const model::Bytes&) { return std::size_t{0}; });
    if (!read) return std::nullopt;
    return read->value;
}

// A dictionary value, or a reference to one, copied.
std::optional<Dict> dict_value(const PDFObject& value, EntryResolver& entries) {
    document::SharedObject holder;
    const PDFObject* target = entries.follow(&value, holder, true);
    if (const Dict* d = target ? target->if_dict() : nullptr) return *d;
    return std::nullopt;
}

// Where a W array lies in the object that is shared, by which its table is
// shared: it is that object (a W given by reference), or written in place in
// it (a descendant font given by reference, or the descendant written in
// place in a DescendantFonts array given by reference).
enum class WPlace : std::uint64_t { Own = 0, InDescendant = 1, InDescendantList = 2 };

// The key of a W table: the object's number, and where the W lies in it.
std::uint64_t w_key(WPlace place, std::uint32_t objid) { return (static_cast<std::uint64_t>(place) << 32) | objid; }

// The first DescendantFonts dictionary of a composite font, copied (and
// charged as a whole copy), but for a W array written in it when an object
// holding both is shared: `w_place` and `w_ref` then name that object, by
// which the fonts naming it share one table of the W (see w_table).
struct Descendant {
    Dict dict;
    std::optional<WPlace> w_place;
    model::PDFObjRef w_ref;
};
std::optional<Descendant> descendant_font(const Dict& font_dict, EntryResolver& entries) {
    const PDFObject* list = font_dict.get("DescendantFonts");
    document::SharedObject holder;
    const PDFObject* value = entries.follow(list, holder);
    const model::Array* fonts = value ? value->if_array() : nullptr;
    if (fonts == nullptr || fonts->empty()) return std::nullopt;
    Descendant out;
    if (const model::PDFObjRef* ref = fonts->front().if_ref()) {
        out.w_place = WPlace::InDescendant;
        out.w_ref = *ref;
    } else if (const model::PDFObjRef* list_ref = list->if_ref()) {
        out.w_place = WPlace::InDescendantList;
        out.w_ref = *list_ref;
    }
    document::SharedObject font_holder;
    const PDFObject* target = entries.follow(&fonts->front(), font_holder, true);
    const Dict* dict = target ? target->if_dict() : nullptr;
    if (dict == nullptr) return std::nullopt;
    const PDFObject* w = dict->get("W");
    if (!out.w_place || !entries.doc() || !w || !w->if_array()) {
        out.w_place.reset();
        out.dict = *dict;
        return out;
    }
    std::vector<Dict::Entry> entries_but_w;
    entries_but_w.reserve(dict->size());
    for (const auto& entry : *dict)
        if (entry.first != "W") entries_but_w.push_back(entry);
    out.dict = Dict::from_entries(std::move(entries_but_w));
    return out;
}

// A copy of the first DescendantFonts dictionary of a composite font.
std::optional<Dict> descendant_font_spec(const Dict& font_dict, EntryResolver& entries) {
    document::SharedObject holder;
    const PDFObject* value = entries.follow(font_dict.get("DescendantFonts"), holder);
    const model::Array* fonts = value ? value->if_array() : nullptr;
    if (fonts == nullptr || fonts->empty()) return std::nullopt;
    return dict_value(fonts->front(), entries);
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
    const PDFObject* use = stream.get("UseCMap");
    const model::Name* use_name = use ? use->if_name() : nullptr;
    return read_shared(
        &FontStore::embedded_cmaps, StreamUse::EmbeddedCMap, s, doc, limits::kMaxEmbeddedCMapBytes,
        [&](ByteView data) -> std::optional<font::DynCMap> {
            std::optional<font::CMap> cmap = font::parse_embedded_cmap(
                data, use_name ? std::optional<std::string_view>(use_name->text) : std::nullopt);
            if (!cmap) return std::nullopt;
            if (name) cmap->attrs().insert_or_assign("CMapName", *name);
            return font::DynCMap(std::move(*cmap));
        },
        // A few bytes naming a parent copy the whole predefined map it names.
        [](const std::optional<font::DynCMap>& cmap) -> std::size_t {
            const font::CMap* map = cmap ? cmap->if_cmap() : nullptr;
            return map ? map_weight(*map) : 0;
        });
}

// A copy of the W array that lies at `place` in the object `ref` names (a
// null object when there is none), its copy charged to `entries` as a
// font's copy of its entries is.
PDFObject w_array_at(WPlace place, const model::PDFObjRef& ref, EntryResolver& entries) {
    PDFObject w(ref);
    if (place == WPlace::Own) return w;
    document::SharedObject holder;
    const PDFObject* target = entries.follow(&w, holder);
    if (place == WPlace::InDescendantList) {
        const model::Array* fonts = target ? target->if_array() : nullptr;
        target = fonts && !fonts->empty() ? &fonts->front() : nullptr;
    }
    const Dict* dict = target ? target->if_dict() : nullptr;
    const PDFObject* in_place = dict ? dict->get("W") : nullptr;
    if (in_place == nullptr || !entries.charge_copy(*in_place)) return PDFObject();
    return *in_place;
}

// The table of the W array at `place` in the object `ref` names, shared by
// the fonts naming it: a thing of the meter's keeping side, built once per
// document while the store can keep it and drawn once by each page using
// it: the array copied with what its elements name, as a font copies its
// entries, and the widths it enters drawn on the page's parsed bytes. Null
// when it gives no width (or the page could not pay for it).
font::SharedWidths w_table(const document::PDFDocument& doc, WPlace place, const model::PDFObjRef& ref) {
    FontStore& store = font_store(doc);
    const std::uint64_t key = w_key(place, ref.objid);
    using Read = StreamRead<font::SharedWidths>;
    std::shared_ptr<const Read> read = meter::obtain<Read>(
        meter::thing(meter::Kind::Widths, key), &doc.flights(),
        [&] { return store.w_tables.find(doc.sections(), key); },
        [&]() -> std::shared_ptr<const Read> {
            EntryResolver entries(&doc);
            PDFObject w = w_array_at(place, ref, entries);
            entries.resolve(w, 2);
            const model::Array* seq = w.if_array();
            if (seq == nullptr) return std::make_shared<const Read>();
            font::WTable built = font::w_table(*seq);
            w = PDFObject();  // the copy goes before the table is charged
            auto out = std::make_shared<Read>();
            out->weight = sizeof(font::WidthTable) + built.table.heap_bytes();
            out->units = built.entered * limits::kWidthEntryBytes + out->weight;
            if (!built.table.empty()) out->value = std::make_shared<const font::WidthTable>(std::move(built.table));
            if (!meter::charge(Budget::ParsedBytes, out->units)) return nullptr;
            return out;
        },
        [&](const std::shared_ptr<const Read>& made, const std::shared_ptr<const meter::Draws>& draws) {
            return store.w_tables.offer(doc.sections(), key, made, draws, store.kept_stream_bytes);
        });
    return read ? read->value : nullptr;
}

}  // namespace

std::optional<PDFCIDFont> load_cid_font(const PDFObject& value, std::string_view resource_name,
                                        const document::PDFDocument* doc,
                                        const font::BuiltinEncodingSource& builtin_encoding) {
    EntryResolver entries(doc);
    std::optional<Dict> font = dict_value(value, entries);
    if (!font) return std::nullopt;
    document::SharedObject subtype_holder;
    const PDFObject* subtype = entries.follow(font->get("Subtype"), subtype_holder);
    const bool is_type0 = subtype && subtype->if_name() && subtype->if_name()->text == "Type0";

    Dict font_dict;
    std::optional<Descendant> descendant = is_type0 ? descendant_font(*font, entries) : std::nullopt;
    // A W written in place in a shared descendant is read once for every
    // font naming it, not copied into each.
    font::SharedWidths w_widths;
    if (descendant) {
        for (const char* key : {"ToUnicode", "Encoding"}) {
            if (const PDFObject* v = font->get(key)) descendant->dict.set(key, *v);
        }
        if (descendant->w_place) {
            w_widths = w_table(*doc, *descendant->w_place, descendant->w_ref);
            if (!w_widths) w_widths = std::make_shared<const font::WidthTable>();
        }
        font_dict = std::move(descendant->dict);
    } else {
        font_dict = std::move(*font);
    }
    SharedUnicodeMap tounicode = tounicode_map(font_dict, entries);

    std::optional<std::uint32_t> encoding_objid;
    if (const PDFObject* enc = font_dict.get("Encoding"); enc && enc->if_ref() && doc) {
        const std::uint32_t objid = enc->if_ref()->objid;
        document::SharedObject holder;
        if (const PDFObject* resolved = entries.follow(enc, holder, true)) {
            encoding_objid = objid;
            font_dict.set("Encoding", *resolved);
        }
    }
    // So is a W given by reference.
    if (const PDFObject* w = font_dict.get("W"); w && w->if_ref() && doc) {
        w_widths = w_table(*doc, WPlace::Own, *w->if_ref());
        if (!w_widths) w_widths = std::make_shared<const font::WidthTable>();
        font_dict.erase("W");
    }
    entries.resolve_font(font_dict);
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
    const PDFCIDFont::TtfMapSource ttf = [&] { return truetype_map(font_dict, entries); };
    return PDFCIDFont::build(font_dict, std::move(tounicode), ttf, is_type0, std::string(resource_name),
                             std::move(encoding_map), std::move(cmap_override), std::move(w_widths));
}

std::optional<model::Bytes> extract_tounicode(const Dict& font_dict, const document::PDFDocument* doc) {
    EntryResolver entries(doc);
    return font_stream_bytes(font_dict.get("ToUnicode"), entries, limits::kMaxToUnicodeBytes);
}

std::optional<model::Bytes> extract_fontfile2(const Dict& font_dict, const document::PDFDocument* doc) {
    EntryResolver entries(doc);
    document::SharedObject holder;
    const Dict* descriptor = descriptor_of(font_dict, entries, holder);
    if (descriptor == nullptr) return std::nullopt;
    return font_stream_bytes(descriptor->get("FontFile2"), entries, limits::kMaxFontProgramBytes);
}

std::optional<std::vector<font::DiffEntry>> builtin_program_encoding(const Dict& descriptor,
                                                                     const document::PDFDocument* doc) {
    EntryResolver entries(doc);
    const PDFObject* value = descriptor.get("FontFile");
    const bool cff = value == nullptr;
    if (cff) value = descriptor.get("FontFile3");
    const FontStream s = font_stream(value, entries);
    if (s.stream == nullptr) return std::nullopt;
    const model::PDFStream& stream = *s.stream;
    std::optional<std::size_t> length1;
    if (cff) {
        document::SharedObject sholder;
        const PDFObject* subtype = entries.follow(stream.get("Subtype"), sholder);
        if (!subtype || !subtype->if_name() || subtype->if_name()->text != "Type1C") return std::nullopt;
    } else {
        document::SharedObject lholder;
        const PDFObject* l = entries.follow(stream.get("Length1"), lholder);
        if (const std::int64_t* n = l ? l->if_int() : nullptr; n && *n >= 0) length1 = static_cast<std::size_t>(*n);
    }
    // A Type 1 program is read no further than its cleartext part (after a
    // PFB segment header), which is all that holds the encoding.
    const std::size_t cap = cff ? limits::kMaxFontProgramBytes : limits::kMaxType1CleartextBytes + 6;
    // Shared by the program's object number: Length1 and Subtype belong to
    // the program's own dictionary, so one object always reads the same.
    return read_shared(
        &FontStore::builtin_encodings, StreamUse::BuiltinEncoding, s, doc, cap,
        [&](ByteView data) { return cff ? font::parse_cff_encoding(data) : font::parse_type1_encoding(data, length1); },
        [](const std::optional<std::vector<font::DiffEntry>>& got) { return got ? map_weight(*got) : 0; });
}

std::optional<Dict> get_descendant_font_spec(const Dict& font_dict, const document::PDFDocument* doc) {
    EntryResolver entries(doc);
    return descendant_font_spec(font_dict, entries);
}

font::SharedEncodingMap get_or_build_font_encoding(const document::PDFDocument& doc, std::uint32_t objid,
                                                   const PDFObject& encoding) {
    auto& cache = font_store(doc).encoding_cache;
    {
        const utils::OwnedGated<std::lock_guard<std::mutex>> lock(doc.sections(), cache.mutex);
        const auto it = cache.maps.find(objid);
        if (it != cache.maps.end()) return it->second;
    }
    std::optional<font::EncodingMap> built = font::build_font_encoding(encoding);
    if (!built) return nullptr;
    auto shared = std::make_shared<const font::EncodingMap>(std::move(*built));
    // Two threads may have built the same map meanwhile; both are equal and
    // the later one is kept.
    const utils::OwnedGated<std::lock_guard<std::mutex>> lock(doc.sections(), cache.mutex);
    if (cache.maps.size() < limits::kMaxFontEncodingCacheEntries || cache.maps.count(objid))
        cache.maps.insert_or_assign(objid, shared);
    return shared;
}

namespace {

// The kept font under `key`, when `same` accepts its entry.
template <class Same>
std::optional<meter::Kept> find_kept(const document::PDFDocument& doc, std::span<const FontStore::FontKey> keys,
                                     Same&& same) {
    auto& cache = font_store(doc).font_cache;
    const utils::OwnedGated<std::lock_guard<std::mutex>> lock(doc.sections(), cache.mutex);
    for (const FontStore::FontKey& key : keys) {
        const auto it = cache.fonts.find(key);
        if (it == cache.fonts.end()) continue;
        if (!same(it->second)) return std::nullopt;
        return meter::Kept{it->second.font, it->second.draws};
    }
    return std::nullopt;
}

// Keeps `entry` under `key` unless the cache holds that key already or it
// would pass the cache's memory bound. `bytes` is what the entry holds
// beside its font's shared parts.
void keep_font(const document::PDFDocument& doc, FontStore::FontKey key, FontStore::FontEntry entry,
               std::size_t bytes) {
    bytes += entry.draws->size() * sizeof(meter::Draw);
    const auto parts = entry.font->shared_parts();
    auto& cache = font_store(doc).font_cache;
    const utils::OwnedGated<std::lock_guard<std::mutex>> lock(doc.sections(), cache.mutex);
    auto& fonts = cache.fonts;
    if (fonts.contains(key)) return;
    for (const font::PDFCIDFont::SharedPart& part : parts) {
        if (part.id != nullptr && !cache.counted.contains(part.id)) bytes += part.bytes;
    }
    if (bytes > limits::kMaxFontCacheBytes - cache.bytes) return;
    cache.bytes += bytes;
    for (const font::PDFCIDFont::SharedPart& part : parts) {
        if (part.id != nullptr) cache.counted.insert(part.id);
    }
    fonts.emplace(std::move(key), std::move(entry));
}

meter::Thing font_thing(std::uint32_t objid, bool direct, std::string_view name, const void* dict) {
    std::uint64_t h = (std::uint64_t{objid} << 1 | (direct ? 1 : 0)) * 0x9E3779B97F4A7C15ull;
    h ^= std::hash<std::string_view>{}(name) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= std::hash<const void*>{}(dict) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return meter::thing(meter::Kind::Font, h & ((std::uint64_t{1} << 56) - 1));
}

SharedFont shared_font(std::optional<PDFCIDFont> built) {
    return built ? std::make_shared<const PDFCIDFont>(std::move(*built)) : nullptr;
}

}  // namespace

SharedFont obtain_font(const document::PDFDocument& doc, std::uint32_t objid, std::string_view name,
                       const std::function<std::optional<PDFCIDFont>()>& build) {
    const FontStore::FontKey keys[] = {{objid, false, std::string()}, {objid, false, std::string(name)}};
    return meter::obtain<PDFCIDFont>(
        font_thing(objid, false, name, nullptr), &doc.flights(),
        [&] { return find_kept(doc, keys, [](const FontStore::FontEntry&) { return true; }); },
        [&] { return shared_font(build()); },
        [&](const SharedFont& font, const std::shared_ptr<const meter::Draws>& draws) {
            if (!font) return;
            // A font takes the resource's name only when it has no name of
            // its own: then the name is part of the key.
            const bool named_by_resource = !font->basefont() && font->fontname_field() == name;
            keep_font(doc, {objid, false, std::string(named_by_resource ? name : std::string_view{})},
                      {font, nullptr, draws}, font->own_bytes());
        });
}

SharedFont obtain_direct_font(const document::PDFDocument& doc, std::uint32_t owner, std::string_view name,
                              const Dict& font_dict, const std::function<std::optional<PDFCIDFont>()>& build) {
    const FontStore::FontKey keys[] = {{owner, true, std::string(name)}};
    auto same = [&](const FontStore::FontEntry& kept) { return kept.dict && *kept.dict == font_dict; };
    return meter::obtain<PDFCIDFont>(
        font_thing(owner, true, name, &font_dict), &doc.flights(), [&] { return find_kept(doc, keys, same); },
        [&] { return shared_font(build()); },
        [&](const SharedFont& font, const std::shared_ptr<const meter::Draws>& draws) {
            if (!font) return;
            // Another dictionary under the same owner and name (a caller's
            // own page, say) is built, used and not kept.
            auto dict = std::make_shared<const PDFObject>(font_dict);
            const std::size_t bytes = font->own_bytes() + model::estimated_bytes(*dict);
            keep_font(doc, {owner, true, std::string(name)},
                      {font, std::shared_ptr<const Dict>(dict, dict->if_dict()), draws}, bytes);
        });
}

bool font_kept(const document::PDFDocument& doc, std::uint32_t objid, std::string_view name) {
    auto& cache = font_store(doc).font_cache;
    const utils::OwnedGated<std::lock_guard<std::mutex>> lock(doc.sections(), cache.mutex);
    return cache.fonts.contains({objid, false, std::string(name)});
}

}  // namespace tessera::interp
