// Page resources as the interpreter loads them (fonts built, XObject streams
// taken, the dictionary kept), and PDFResourceManager, the font-id counter
// every interpreter borrows.
#pragma once

#include <cstdint>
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
    model::FlatMap<SharedFont> fontmap;
    model::FlatMap<SharedStream> xobjmap;
    model::Dict resources;  // the dictionary as given, references kept
    // Named marked-content property lists converted so far, by name.
    std::unordered_map<std::string, StackDictHolder> properties;
};

// Loads `resources`: every font of its Font category (built through the
// document's shared font cache when given by reference) and every stream of
// its XObject category (JBIG2 images with their globals resolved into their
// decode parameters). Nothing fails: what cannot be read is left out.
PageResources load_resources(const model::Dict& resources, const document::PDFDocument* doc);

// The font of one Font entry; null when the entry is no font dictionary.
SharedFont load_font(const model::PDFObject& value, std::string_view name, const document::PDFDocument* doc);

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
// resolved, and its object number set from the reference it was found
// under. Other streams come back unchanged.
SharedStream prepare_image_xobject(SharedStream stream, const model::PDFObjRef* ref, const document::PDFDocument& doc);
// An inline image whose ColorSpace names an entry of the resources'
// ColorSpace category gets that entry, resolved.
void resolve_inline_image_colorspace(model::Dict& attrs, const model::Dict& resources, const document::PDFDocument* doc);

}  // namespace tessera::interp
