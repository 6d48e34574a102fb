// Page resources as the interpreter loads them (the dictionary kept, XObject
// streams taken and fonts built as content uses them), and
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

// A handle to `shared` whose count the holding page alone changes: a page
// copies its fonts and XObjects at every q, Tf and form it runs, and a count
// shared with the pages of other workers would be contended at each copy.
template <class T>
std::shared_ptr<const T> page_handle(std::shared_ptr<const T> shared) {
    if (!shared) return shared;
    const T* raw = shared.get();
    return std::shared_ptr<const T>(std::make_shared<const std::shared_ptr<const T>>(std::move(shared)), raw);
}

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

// The XObject category of one resources dictionary, read as content paints
// it: an entry is taken, and an image prepared (prepare_image_xobject), when
// its name is first painted, not when the resources are loaded. A category
// may name thousands of images that no page paints, and every page sharing
// it would otherwise walk it. Points into the dictionary it was made from
// and holds what holds that (the resources dictionary, or the category
// object given by reference), so it is never copied.
class XObjectMap {
public:
    XObjectMap() = default;
    // `category` is held by `holder`.
    XObjectMap(const model::Dict* category, std::shared_ptr<const void> holder, const document::PDFDocument* doc)
        : category_(category), holder_(std::move(holder)), doc_(doc) {}
    XObjectMap(const XObjectMap&) = delete;
    XObjectMap& operator=(const XObjectMap&) = delete;
    XObjectMap(XObjectMap&&) = default;
    XObjectMap& operator=(XObjectMap&&) = default;

    // The stream of the entry `name`, prepared; null when the category holds
    // no stream under that name. Valid until the next call.
    const SharedStream* get(std::string_view name);
    // Entries of the category, streams or not.
    std::size_t size() const { return category_ ? category_->size() : 0; }
    bool empty() const { return size() == 0; }

private:
    const model::Dict* category_ = nullptr;
    std::shared_ptr<const void> holder_;
    const document::PDFDocument* doc_ = nullptr;
    // Entries taken so far, by name; null for one that gives no stream.
    std::unordered_map<std::string, SharedStream> taken_;
    // Entries copied for the images prepared so far
    // (limits::kMaxPreparedImageEntries).
    std::size_t copied_ = 0;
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
    // The dictionary as given, references kept, shared with the object it
    // came from; never null.
    std::shared_ptr<const model::Dict> resources = std::make_shared<const model::Dict>();
    XObjectMap xobjmap;  // may point into `resources`
    // Named marked-content property lists converted so far, by name.
    std::unordered_map<std::string, StackDictHolder> properties;
};

// Loads `resources`: the dictionary, shared, never copied or walked, and
// what select_font and XObjectMap need of its Font and XObject categories,
// neither walked (the page counts their entries). `owner` is the number of the object
// whose dictionary holds `resources` in place (a page, a form), or of
// the resources dictionary itself when it was given by reference; fonts
// written directly in the dictionary are then shared through the document
// under it (a Font category given by reference is its own owner). Nothing
// fails: what cannot be read is left out.
PageResources load_resources(std::shared_ptr<const model::Dict> resources, const document::PDFDocument* doc,
                             std::optional<std::uint32_t> owner = std::nullopt);
// The same for a dictionary of the caller's (copied once into a shared one).
inline PageResources load_resources(const model::Dict& resources, const document::PDFDocument* doc,
                                    std::optional<std::uint32_t> owner = std::nullopt) {
    return load_resources(std::make_shared<const model::Dict>(resources), doc, owner);
}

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
// JBIG2Globals resolved. Bounded in depth, in nodes visited and in entries
// copied (each target weighed first, limits::kMaxImageCopiedEntries, and
// charged to the page's resource entries): past a bound, or when the page
// cannot pay, a reference is left as it is.
model::PDFObject resolve_decode_parms(model::PDFObject obj, const document::PDFDocument& doc);

// An image's colour space with its references followed (arrays element by
// element, an ICC profile's N and Alternate, a lookup stream's filters),
// bounded as resolve_decode_parms is.
model::PDFObject resolve_image_colorspace(model::PDFObject obj, const document::PDFDocument& doc);
// An image XObject as the recording path hands it on: its colour space
// resolved, the other entries its readers take as values (Filter,
// DecodeParms, Decode with their elements; Width, Height, BitsPerComponent,
// ImageMask; under full or short keys) with their references followed, and
// its object number set from the reference it was found under. What it
// copies, the dictionary included, is weighed first and bounded and charged
// as for resolve_decode_parms; a dictionary too large to copy comes back
// unchanged, as do other streams.
SharedStream prepare_image_xobject(SharedStream stream, const model::PDFObjRef* ref, const document::PDFDocument& doc);
// An inline image whose ColorSpace names an entry of the resources'
// ColorSpace category gets that entry, resolved.
void resolve_inline_image_colorspace(model::Dict& attrs, const model::Dict& resources,
                                     const document::PDFDocument* doc);
// The entry an inline image's ColorSpace value `cs` names, resolved; none for
// a device space, or a name the category lacks.
std::optional<model::PDFObject> inline_image_colorspace(const model::PDFObject& cs, const model::Dict& resources,
                                                        const document::PDFDocument* doc);

}  // namespace tessera::interp
