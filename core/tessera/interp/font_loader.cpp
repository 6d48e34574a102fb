#include "tessera/interp/font_loader.hpp"

#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/font/predefined.hpp"
#include "tessera/utils/text.hpp"
#include "tessera/limits.hpp"

namespace tessera::interp {

using font::PDFCIDFont;
using font::ByteView;
using model::Dict;
using model::PDFObject;

namespace {

// A reference followed through the document; none without one or on failure.
document::SharedObject resolve(const PDFObject& o, const document::PDFDocument* doc) {
    if (doc == nullptr) return nullptr;
    return doc->try_resolve_shared(o);
}

// The data of a stream value, or of a reference to one: decoded through the
// document when there is one, as it stands otherwise (then a reference gives
// nothing). `storage` holds decoded bytes; the result may view either it or
// the stream.
std::optional<ByteView> stream_bytes(const PDFObject* value, const document::PDFDocument* doc,
                                     std::optional<model::Bytes>& storage, std::size_t max_output = SIZE_MAX) {
    if (value == nullptr) return std::nullopt;
    const model::PDFStream* stream = value->if_stream();
    document::SharedObject resolved;
    if (stream == nullptr && value->if_ref()) {
        resolved = resolve(*value, doc);
        stream = resolved ? resolved->if_stream() : nullptr;
    }
    if (stream == nullptr) return std::nullopt;
    if (doc == nullptr) return stream->get_data();
    try {
        storage = doc->decode_stream_with_objid(*stream, stream->objid.value_or(0),
                                                static_cast<std::uint16_t>(stream->genno.value_or(0)), max_output);
    } catch (const PdfError&) {
        return std::nullopt;
    }
    return ByteView(*storage);
}

std::optional<model::Bytes> to_bytes(std::optional<ByteView> view, std::optional<model::Bytes>& storage) {
    if (!view) return std::nullopt;
    if (storage && view->data() == storage->data()) return std::move(*storage);
    return model::Bytes(view->begin(), view->end());
}

// A dictionary value, or a reference to one, copied.
std::optional<Dict> dict_value(const PDFObject& value, const document::PDFDocument* doc) {
    if (const Dict* d = value.if_dict()) return *d;
    if (value.if_ref()) {
        if (document::SharedObject resolved = resolve(value, doc); resolved && resolved->if_dict()) {
            return *resolved->if_dict();
        }
    }
    return std::nullopt;
}

// The descriptor's FontFile2 bytes.
std::optional<ByteView> fontfile2_bytes(const Dict& font_dict, const document::PDFDocument* doc,
                                        std::optional<model::Bytes>& storage) {
    const PDFObject* value = font_dict.get("FontDescriptor");
    if (value == nullptr) return std::nullopt;
    const Dict* descriptor = value->if_dict();
    document::SharedObject resolved;
    if (descriptor == nullptr && value->if_ref()) {
        resolved = resolve(*value, doc);
        descriptor = resolved ? resolved->if_dict() : nullptr;
    }
    if (descriptor == nullptr) return std::nullopt;
    return stream_bytes(descriptor->get("FontFile2"), doc, storage);
}

// What the resources layer keeps for one document: the fonts and encoding
// maps built from its objects, shared by every page and thread.
struct FontStore final : document::DocumentStore {
    // Encoding maps by object number; entries are added, never removed. The
    // lock is held for lookups and insertions only, never while building.
    struct FontEncodingCache {
        std::mutex mutex;
        std::unordered_map<std::uint32_t, font::SharedEncodingMap> maps;
    };
    FontEncodingCache encoding_cache;

    struct FontCache {
        std::mutex mutex;
        std::map<std::pair<std::uint32_t, std::string>, std::shared_ptr<const font::PDFCIDFont>, std::less<>> fonts;
        // The memory of the fonts kept, as PDFCIDFont::memory_bytes estimates it.
        std::size_t bytes = 0;
    };
    FontCache font_cache;
};

std::unique_ptr<document::DocumentStore> make_font_store() { return std::make_unique<FontStore>(); }

FontStore& font_store(const document::PDFDocument& doc) {
    return static_cast<FontStore&>(doc.attached_store(&make_font_store));
}

// A name's text, or a string's bytes when they are valid UTF-8.
std::optional<std::string> name_text(const PDFObject* o) {
    if (o == nullptr) return std::nullopt;
    if (const model::Name* n = o->if_name()) return n->text;
    if (const model::Bytes* str = o->if_string(); str && utils::is_valid_utf8(*str)) {
        return std::string(str->begin(), str->end());
    }
    return std::nullopt;
}

// The code map of an Encoding stream (an embedded CMap), parsed from its
// data with its UseCMap name as parent. Nullopt when its CMapName is an
// identity or predefined name (the name then decides, without the data),
// or when the program maps nothing.
std::optional<font::DynCMap> embedded_cmap(const model::PDFStream& stream, const document::PDFDocument* doc) {
    const std::optional<std::string> name = name_text(stream.get("CMapName"));
    if (name && (font::CMapDB::is_identity_cmap(*name) || font::CMapDB::is_identity_cmap_byte(*name) ||
                 font::predefined_cmap(*name))) {
        return std::nullopt;
    }
    std::optional<model::Bytes> storage;
    ByteView data = stream.get_data();
    if (doc != nullptr) {
        try {
            storage = doc->decode_stream(stream);
        } catch (const PdfError&) {
            return std::nullopt;
        }
        data = *storage;
    }
    const PDFObject* use = stream.get("UseCMap");
    const model::Name* use_name = use ? use->if_name() : nullptr;
    std::optional<font::CMap> cmap =
        font::parse_embedded_cmap(data, use_name ? std::optional<std::string_view>(use_name->text) : std::nullopt);
    if (!cmap) return std::nullopt;
    if (name) cmap->attrs().insert_or_assign("CMapName", *name);
    return font::DynCMap(std::move(*cmap));
}

}  // namespace

std::optional<PDFCIDFont> load_cid_font(const PDFObject& value, std::string_view resource_name,
                                        const document::PDFDocument* doc,
                                        const font::BuiltinEncodingSource& builtin_encoding) {
    std::optional<Dict> font = dict_value(value, doc);
    if (!font) return std::nullopt;
    const PDFObject* subtype = font->get("Subtype");
    const bool is_type0 = subtype && subtype->if_name() && subtype->if_name()->text == "Type0";

    Dict font_dict;
    std::optional<model::Bytes> tounicode_storage;
    std::optional<ByteView> tounicode;
    std::optional<Dict> descendant = is_type0 ? get_descendant_font_spec(*font, doc) : std::nullopt;
    if (descendant) {
        for (const char* key : {"ToUnicode", "Encoding"}) {
            if (const PDFObject* v = font->get(key)) descendant->set(key, *v);
        }
        font_dict = std::move(*descendant);
    } else {
        font_dict = std::move(*font);
    }
    // Read no further than any real map needs.
    tounicode = stream_bytes(font_dict.get("ToUnicode"), doc, tounicode_storage, limits::kMaxToUnicodeBytes);

    std::optional<std::uint32_t> encoding_objid;
    if (const PDFObject* enc = font_dict.get("Encoding"); enc && enc->if_ref() && doc) {
        const std::uint32_t objid = enc->if_ref()->objid;
        if (document::SharedObject resolved = resolve(*enc, doc)) {
            encoding_objid = objid;
            font_dict.set("Encoding", *resolved);
        }
    }
    for (const char* key : {"Widths", "W", "FontDescriptor"}) {
        const PDFObject* v = font_dict.get(key);
        if (v == nullptr || v->if_ref() == nullptr) continue;
        if (document::SharedObject resolved = resolve(*v, doc)) font_dict.set(key, *resolved);
    }
    // An Encoding stream is an embedded CMap. When it maps nothing, a simple
    // font reads its bytes as if it had no Encoding.
    std::optional<font::DynCMap> cmap_override;
    if (const PDFObject* enc = font_dict.get("Encoding"); enc && enc->if_stream()) {
        cmap_override = embedded_cmap(*enc->if_stream(), doc);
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

    // The program is decoded only if the font turns out to need its cmap.
    std::optional<model::Bytes> ttf_storage;
    const PDFCIDFont::TtfSource ttf = [&] { return fontfile2_bytes(font_dict, doc, ttf_storage); };
    return PDFCIDFont::build(font_dict, tounicode, ttf, is_type0, std::string(resource_name), std::move(encoding_map),
                             std::move(cmap_override));
}

std::optional<model::Bytes> extract_tounicode(const Dict& font_dict, const document::PDFDocument* doc) {
    std::optional<model::Bytes> storage;
    return to_bytes(stream_bytes(font_dict.get("ToUnicode"), doc, storage), storage);
}

std::optional<model::Bytes> extract_fontfile2(const Dict& font_dict, const document::PDFDocument* doc) {
    std::optional<model::Bytes> storage;
    return to_bytes(fontfile2_bytes(font_dict, doc, storage), storage);
}

std::optional<Dict> get_descendant_font_spec(const Dict& font_dict, const document::PDFDocument* doc) {
    const PDFObject* value = font_dict.get("DescendantFonts");
    if (value == nullptr) return std::nullopt;
    const model::Array* fonts = value->if_array();
    document::SharedObject resolved;
    if (fonts == nullptr && value->if_ref()) {
        resolved = resolve(*value, doc);
        fonts = resolved ? resolved->if_array() : nullptr;
    }
    if (fonts == nullptr || fonts->empty()) return std::nullopt;
    return dict_value(fonts->front(), doc);
}

font::SharedEncodingMap get_or_build_font_encoding(const document::PDFDocument& doc, std::uint32_t objid,
                                                   const PDFObject& encoding) {
    auto& cache = font_store(doc).encoding_cache;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        const auto it = cache.maps.find(objid);
        if (it != cache.maps.end()) return it->second;
    }
    std::optional<font::EncodingMap> built = font::build_font_encoding(encoding);
    if (!built) return nullptr;
    auto shared = std::make_shared<const font::EncodingMap>(std::move(*built));
    // Two threads may have built the same map meanwhile; both are equal and
    // the later one is kept.
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (cache.maps.size() < limits::kMaxFontEncodingCacheEntries ||
        cache.maps.count(objid))
        cache.maps.insert_or_assign(objid, shared);
    return shared;
}

std::shared_ptr<const font::PDFCIDFont> find_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                  std::string_view name) {
    auto& cache = font_store(doc).font_cache;
    std::lock_guard lock(cache.mutex);
    auto& fonts = cache.fonts;
    if (auto it = fonts.find(std::pair<std::uint32_t, std::string>(objid, std::string())); it != fonts.end())
        return it->second;
    if (auto it = fonts.find(std::pair<std::uint32_t, std::string>(objid, std::string(name))); it != fonts.end())
        return it->second;
    return nullptr;
}

std::shared_ptr<const font::PDFCIDFont> store_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                   std::string_view name,
                                                   std::shared_ptr<const font::PDFCIDFont> font) {
    const std::size_t bytes = font->memory_bytes();
    auto& cache = font_store(doc).font_cache;
    std::lock_guard lock(cache.mutex);
    auto& fonts = cache.fonts;
    std::pair<std::uint32_t, std::string> key(objid, std::string(name));
    if (const auto it = fonts.find(key); it != fonts.end()) return it->second;
    if (bytes > limits::kMaxFontCacheBytes - cache.bytes) return font;
    cache.bytes += bytes;
    return fonts.emplace(std::move(key), std::move(font)).first->second;
}

}  // namespace tessera::interp
