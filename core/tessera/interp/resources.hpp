// Page resources as the interpreter loads them (XObject streams taken, the
// dictionary kept, fonts built as content selects them), and
// PDFResourceManager, the font-id counter every interpreter borrows.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tessera/model/flat_map.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::document {
class PDFDocument;
}
namespace tessera::font {
class PDFCIDFont;
}

namespace tessera::interp {

using SharedFont = std::shared_ptr<const font::PDFCIDFont>;
using SharedStream = std::shared_ptr<const model::PDFStream>;

// A converted property list (declared with the device interface).
class PDFStackValue;
using StackDictHolder = std::shared_ptr<const model::FlatMap<PDFStackValue>>;

// Hands out font ids from 1, remembered per object number when caching is
// on. No lock: each worker has its own.
class PDFResourceManager {
public:
    explicit PDFResourceManager(bool caching = true) : caching_(caching) {}
    static PDFResourceManager with_caching(bool caching) { return PDFResourceManager(caching); }

    // `spec` is accepted and not read.
    std::uint64_t get_font(std::optional<std::uint64_t> objid, const model::Dict& spec = {});
    bool caching_enabled() const { return caching_; }

private:
    bool caching_;
    std::unordered_map<std::uint64_t, std::uint64_t> cached_fonts_;
    std::uint64_t next_font_id_ = 1;
};

// What one resources dictionary gives the interpreter.
struct PageResources {
    // Fonts built so far, by resource name. A font is built when content
    // first selects it (select_font), not when the resources are loaded: a
    // dictionary may list thousands of fonts that a page never uses. Null
    // for an entry that gives no font.
    std::map<std::string, SharedFont, std::less<>> fontmap;
    // Entries of the Font category.
    std::size_t font_entries = 0;
    // The object that holds fonts written directly in the Font category
    // (see find_direct_font); none when not known.
    std::optional<std::uint32_t> font_owner;
    model::FlatMap<SharedStream> xobjmap;
    model::Dict resources;  // the dictionary as given, references kept
    // Named marked-content property lists converted so far, by name.
    std::unordered_map<std::string, StackDictHolder> properties;
};

// Loads `resources`: every stream of its XObject category (JBIG2 images
// with their globals resolved into their decode parameters), and what
// select_font needs of its Font category. `owner` is the number of the
// object whose dictionary holds `resources` in place (a page, a form), or of
// the resources dictionary itself when it was given by reference; fonts
// written directly in the dictionary are then shared through the document
// under it (a Font category given by reference is its own owner). Nothing
// fails: what cannot be read is left out.
PageResources load_resources(const model::Dict& resources, const document::PDFDocument* doc,
                             std::optional<std::uint32_t> owner = std::nullopt);

// The font of the resources' Font entry `name`: built on the first request
// (through the document's shared font cache, for a font given by reference
// or written under a known owner) and remembered in `res.fontmap`. Null when
// there is no such entry or it is no font dictionary.
SharedFont select_font(PageResources& res, std::string_view name, const document::PDFDocument* doc);

// The font of one Font entry; null when the entry is no font dictionary.
// `owner`, for a dictionary written in place, as for load_resources.
SharedFont load_font(const model::PDFObject& value, std::string_view name, const document::PDFDocument* doc,
                     std::optional<std::uint32_t> owner = std::nullopt);

// True when Filter is JBIG2Decode (any letter case) or an array holding it.
bool stream_has_jbig2_filter(const model::PDFStream& stream);
// Replaces DecodeParms of a JBIG2 stream by its resolved form.
void resolve_jbig2_globals(model::PDFStream& stream, const document::PDFDocument& doc);
// References followed, arrays element by element, a dictionary's
// JBIG2Globals resolved. Bounded in depth and in nodes visited: past either
// bound a reference is left as it is.
model::PDFObject resolve_decode_parms(model::PDFObject obj, const document::PDFDocument& doc);

// An image's colour space with its references followed (arrays element by
// element, an ICC profile's N and Alternate, a lookup stream's filters),
// bounded in depth and in values visited: past either bound a reference is
// left as it is.
model::PDFObject resolve_image_colorspace(model::PDFObject obj, const document::PDFDocument& doc);
// An image XObject as the recording path hands it on: its colour space
// resolved, the other entries its readers take as values (Filter,
// DecodeParms, Decode with their elements; Width, Height, BitsPerComponent,
// ImageMask; under full or short keys) with their references followed, and
// its object number set from the reference it was found under. Other
// streams come back unchanged.
SharedStream prepare_image_xobject(SharedStream stream, const model::PDFObjRef* ref, const document::PDFDocument& doc);
// An inline image whose ColorSpace names an entry of the resources'
// ColorSpace category gets that entry, resolved.
void resolve_inline_image_colorspace(model::Dict& attrs, const model::Dict& resources,
                                     const document::PDFDocument* doc);

}  // namespace tessera::interp
