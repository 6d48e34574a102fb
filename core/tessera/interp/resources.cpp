#include "tessera/interp/resources.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/font/font.hpp"
#include "tessera/interp/font_loader.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

namespace tessera::interp {

using model::Dict;
using model::PDFObject;
using model::PDFStream;

std::uint64_t PDFResourceManager::get_font(std::optional<std::uint64_t> objid, const Dict& /*spec*/) {
    if (objid && caching_) {
        const auto it = cached_fonts_.find(*objid);
        if (it != cached_fonts_.end()) return it->second;
        const std::uint64_t id = next_font_id_++;
        cached_fonts_.emplace(*objid, id);
        return id;
    }
    return next_font_id_++;
}

namespace {

// A reference followed through the document; null without one or on failure.
document::SharedObject resolve(const PDFObject& obj, const document::PDFDocument* doc) {
    if (!doc) return nullptr;
    return doc->try_resolve_shared(obj);
}

// A category of the resources: a dictionary, or a reference to one.
const Dict* category(const Dict& resources, std::string_view key, const document::PDFDocument* doc,
                     document::SharedObject& holder) {
    const PDFObject* value = resources.get(key);
    if (!value) return nullptr;
    if (const Dict* d = value->if_dict()) return d;
    if (value->if_ref()) {
        holder = resolve(*value, doc);
        return holder ? holder->if_dict() : nullptr;
    }
    return nullptr;
}

// Bytes of a string, a name or a key that weigh one entry more in a copy.
constexpr std::size_t kBytesPerEntry = 64;

// The entries a copy of what is added holds: every value, those of its
// arrays and dictionaries (a stream's attributes) included, and strings,
// names and keys one more per kBytesPerEntry bytes. References are not
// followed (a copy keeps them). Counting stops once past `cap`, so weighing
// costs no more than the copy it allows.
class Weight {
public:
    explicit Weight(std::size_t cap) : cap_(cap) {}
    Weight& add(const PDFObject& obj) {
        value(obj);
        walk();
        return *this;
    }
    Weight& add(const Dict& dict) {
        entries(dict);
        walk();
        return *this;
    }
    // The entries counted; past the cap once more than it.
    std::size_t total() const { return total_; }

private:
    void value(const PDFObject& obj) {
        ++total_;
        if (const model::Name* n = obj.if_name()) total_ += n->text.size() / kBytesPerEntry;
        else if (const model::Bytes* b = obj.if_string()) total_ += b->size() / kBytesPerEntry;
        else if (obj.if_array() || obj.if_dict() || obj.if_stream()) pending_.push_back(&obj);
    }
    void entries(const Dict& dict) {
        for (const auto& [key, v] : dict) {
            if (total_ > cap_) return;
            total_ += key.size() / kBytesPerEntry;
            value(v);
        }
    }
    void walk() {
        while (!pending_.empty() && total_ <= cap_) {
            const PDFObject& obj = *pending_.back();
            pending_.pop_back();
            if (const model::Array* a = obj.if_array()) {
                for (const PDFObject& e : *a) {
                    if (total_ > cap_) break;
                    value(e);
                }
            } else if (const Dict* d = obj.if_dict()) {
                entries(*d);
            } else if (const PDFStream* st = obj.if_stream()) {
                if (st->data) total_ += st->data->size() / kBytesPerEntry;
                if (st->rawdata_decrypted) total_ += st->rawdata.size() / kBytesPerEntry;
                entries(st->attrs);
            }
        }
        pending_.clear();
    }

    std::size_t cap_;
    std::size_t total_ = 0;
    std::vector<const PDFObject*> pending_;
};

// What the values resolved for one image may still copy
// (limits::kMaxImageCopiedEntries): each copy is weighed first, and charged
// to the page's resource entries.
class CopyAllowance {
public:
    explicit CopyAllowance(std::size_t entries) : left_(entries) {}
    // True, taking its weight, when a copy of `obj` fits; false when it does
    // not or the page cannot pay for it, and the value stays as it is.
    bool take(const PDFObject& obj) { return take(Weight(left_).add(obj).total()); }
    bool take(const Dict& dict) { return take(Weight(left_).add(dict).total()); }
    std::size_t left() const { return left_; }

private:
    bool take(std::size_t weight) {
        if (weight > left_) {
            meter::note_cut("image entries copied");
            return false;
        }
        if (!meter::charge(meter::Budget::ResourceEntries, weight)) return false;
        left_ -= weight;
        return true;
    }
    std::size_t left_;
};

PDFObject resolve_parms(PDFObject obj, const document::PDFDocument& doc, std::size_t depth, std::size_t& budget,
                        CopyAllowance& allowance);
PDFObject resolve_space(PDFObject obj, const document::PDFDocument& doc, std::size_t depth, std::size_t& budget,
                        CopyAllowance& allowance);
SharedStream prepare_image(SharedStream stream, const model::PDFObjRef* ref, const document::PDFDocument& doc,
                           CopyAllowance& allowance);
bool parms_hold_refs(const PDFObject& obj);

bool is_image(const PDFStream& stream) {
    const PDFObject* subtype = stream.get("Subtype");
    return subtype && subtype->if_name() && subtype->if_name()->text == "Image";
}

}  // namespace

SharedFont load_font(const PDFObject& value, std::string_view name, const document::PDFDocument* doc,
                     std::optional<std::uint32_t> owner) {
    auto build = [&]() -> std::optional<font::PDFCIDFont> {
        try {
            return load_cid_font(value, name, doc,
                                 [doc](const Dict& descriptor) { return builtin_program_encoding(descriptor, doc); });
        } catch (const PdfError&) {
            return std::nullopt;
        }
    };
    // A font given by reference is built once per document and shared; a
    // font written in place is shared under the object holding it, with its
    // name and dictionary.
    if (const model::PDFObjRef* ref = value.if_ref(); ref && doc) return obtain_font(*doc, ref->objid, name, build);
    if (const Dict* direct = doc && owner ? value.if_dict() : nullptr)
        return obtain_direct_font(*doc, *owner, name, *direct, build);
    std::optional<font::PDFCIDFont> built = build();
    if (!built) return nullptr;
    return std::make_shared<const font::PDFCIDFont>(std::move(*built));
}

SharedFont select_font(PageResources& res, std::string_view name, const document::PDFDocument* doc) {
    if (const auto it = res.fontmap.find(name); it != res.fontmap.end()) return it->second;
    document::SharedObject holder;
    const Dict* fonts = category(*res.resources, "Font", doc, holder);
    const PDFObject* value = fonts ? fonts->get(name) : nullptr;
    // Only names the category holds are remembered, so the map stays as
    // small as the category however many names content tries.
    if (value == nullptr) return nullptr;
    SharedFont font = page_handle(load_font(*value, name, doc, res.font_owner));
    res.fontmap.emplace(std::string(name), font);
    return font;
}

PageResources load_resources(std::shared_ptr<const Dict> resources, const document::PDFDocument* doc,
                             std::optional<std::uint32_t> owner) {
    PageResources out;
    // The dictionary is shared, never copied or walked: loading it reads its
    // Font and XObject categories alone, whose entries the page counts (see
    // the interpreter's resource entries), so values no operator names cost
    // nothing.
    out.resources = std::move(resources);

    document::SharedObject holder;
    if (const Dict* fonts = category(*out.resources, "Font", doc, holder)) {
        out.font_entries = fonts->size();
        const PDFObject* value = out.resources->get("Font");
        out.font_owner = value->if_ref() ? std::optional<std::uint32_t>(value->if_ref()->objid) : owner;
    }

    document::SharedObject xholder;
    if (const Dict* xobjects = category(*out.resources, "XObject", doc, xholder)) {
        // A category written in place is held with the dictionary.
        std::shared_ptr<const void> held =
            xholder ? std::shared_ptr<const void>(std::move(xholder)) : std::shared_ptr<const void>(out.resources);
        out.xobjmap = XObjectMap(xobjects, std::move(held), doc);
    }
    return out;
}

const SharedStream* XObjectMap::get(std::string_view name) {
    if (!category_) return nullptr;
    if (const auto it = taken_.find(std::string(name)); it != taken_.end()) return it->second ? &it->second : nullptr;
    const PDFObject* value = category_->get(name);
    // Only names the category holds are remembered, so the map stays as
    // small as the category however many names content tries.
    if (!value) return nullptr;
    SharedStream stream;
    const std::size_t budget = limits::kMaxPreparedImageEntries - copied_;
    CopyAllowance allowance(std::min(budget, limits::kMaxImageCopiedEntries));
    if (const PDFStream* s = value->if_stream()) {
        // Held by the category's holder when there is one; else a copy.
        if (holder_) stream = SharedStream(holder_, s);
        else if (allowance.take(s->attrs)) stream = std::make_shared<const PDFStream>(*s);
    } else if (value->if_ref()) {
        document::SharedObject resolved = resolve(*value, doc_);
        if (resolved && resolved->if_stream()) stream = SharedStream(resolved, resolved->if_stream());
    }
    if (stream && doc_) {
        // An image's decode parameters are resolved with its other values;
        // any other JBIG2 stream gets its globals here.
        const PDFObject* parms = stream->get("DecodeParms");
        if (!is_image(*stream) && parms && parms_hold_refs(*parms) && stream_has_jbig2_filter(*stream) &&
            allowance.take(stream->attrs)) {
            PDFStream copy = *stream;
            std::size_t nodes = limits::kMaxDecodeParmsNodes;
            PDFObject* own = copy.attrs.get_mut("DecodeParms");
            *own = resolve_parms(std::move(*own), *doc_, 0, nodes, allowance);
            stream = std::make_shared<const PDFStream>(std::move(copy));
        }
        stream = prepare_image(std::move(stream), value->if_ref(), *doc_, allowance);
    }
    copied_ += std::min(budget, limits::kMaxImageCopiedEntries) - allowance.left();
    const SharedStream& kept = taken_.emplace(std::string(name), page_handle(std::move(stream))).first->second;
    return kept ? &kept : nullptr;
}

namespace {

bool is_jbig2_name(const PDFObject& o) {
    const model::Name* n = o.if_name();
    if (!n || n->text.size() != 11) return false;
    static constexpr std::string_view kName = "jbig2decode";
    for (std::size_t i = 0; i < 11; ++i) {
        char c = n->text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kName[i]) return false;
    }
    return true;
}

PDFObject resolve_parms(PDFObject obj, const document::PDFDocument& doc, std::size_t depth, std::size_t& budget,
                        CopyAllowance& allowance) {
    if (depth >= limits::kMaxDecodeParmsDepth || budget == 0) return obj;
    --budget;
    if (obj.if_ref()) {
        document::SharedObject resolved = resolve(obj, &doc);
        if (!resolved || !allowance.take(*resolved)) return obj;
        return resolve_parms(*resolved, doc, depth + 1, budget, allowance);
    }
    if (Dict* d = obj.if_dict()) {
        if (PDFObject* g = d->get_mut("JBIG2Globals"); g && g->if_ref()) {
            document::SharedObject resolved = resolve(*g, &doc);
            if (resolved && allowance.take(*resolved)) *g = *resolved;
        }
        return obj;
    }
    if (model::Array* a = obj.if_array()) {
        for (PDFObject& e : *a) e = resolve_parms(std::move(e), doc, depth + 1, budget, allowance);
        return obj;
    }
    return obj;
}

}  // namespace

bool stream_has_jbig2_filter(const PDFStream& stream) {
    const PDFObject* filter = stream.get("Filter");
    if (!filter) return false;
    if (is_jbig2_name(*filter)) return true;
    if (const model::Array* a = filter->if_array()) {
        for (const PDFObject& e : *a)
            if (is_jbig2_name(e)) return true;
    }
    return false;
}

void resolve_jbig2_globals(PDFStream& stream, const document::PDFDocument& doc) {
    if (!stream_has_jbig2_filter(stream)) return;
    PDFObject* parms = stream.attrs.get_mut("DecodeParms");
    if (parms) *parms = resolve_decode_parms(std::move(*parms), doc);
}

namespace {

PDFObject resolve_space(PDFObject obj, const document::PDFDocument& doc, std::size_t depth, std::size_t& budget,
                        CopyAllowance& allowance) {
    if (depth >= limits::kMaxImageColorSpaceDepth || budget == 0) return obj;
    --budget;
    if (obj.if_ref()) {
        document::SharedObject resolved = resolve(obj, &doc);
        if (!resolved || !allowance.take(*resolved)) return obj;
        return resolve_space(*resolved, doc, depth + 1, budget, allowance);
    }
    if (model::Array* a = obj.if_array()) {
        for (PDFObject& e : *a) e = resolve_space(std::move(e), doc, depth + 1, budget, allowance);
        return obj;
    }
    if (PDFStream* st = obj.if_stream()) {
        // An ICC profile's component count and alternate space, an Indexed
        // lookup's filters: what the image writer reads of them.
        for (std::string_view key : {"N", "Alternate", "Filter", "DecodeParms"}) {
            PDFObject* v = st->attrs.get_mut(key);
            if (v && (v->if_ref() || v->if_array()))
                *v = resolve_space(std::move(*v), doc, depth + 1, budget, allowance);
        }
    }
    return obj;
}

bool holds_refs(const PDFObject& obj, std::size_t depth) {
    if (obj.if_ref()) return true;
    if (depth >= limits::kMaxImageColorSpaceDepth) return false;
    if (const model::Array* a = obj.if_array()) {
        for (const PDFObject& e : *a)
            if (holds_refs(e, depth + 1)) return true;
    }
    return false;
}

}  // namespace

PDFObject resolve_image_colorspace(PDFObject obj, const document::PDFDocument& doc) {
    std::size_t budget = limits::kMaxImageColorSpaceNodes;
    CopyAllowance allowance(limits::kMaxImageCopiedEntries);
    return resolve_space(std::move(obj), doc, 0, budget, allowance);
}

namespace {

// The entries of an image dictionary that the image writer and the layout
// device read as values, under either spelling: single values, and arrays
// whose elements are values too. DecodeParms and ColorSpace have their own
// resolvers.
constexpr std::string_view kImageValues[] = {"Width", "W", "Height", "H", "BitsPerComponent", "BPC", "ImageMask", "IM"};
constexpr std::string_view kImageArrays[] = {"Filter", "F", "Decode", "D"};
constexpr std::string_view kImageParms[] = {"DecodeParms", "DP"};

bool ref_or_ref_elements(const PDFObject& obj) {
    if (obj.if_ref()) return true;
    if (const model::Array* a = obj.if_array()) {
        for (const PDFObject& e : *a)
            if (e.if_ref()) return true;
    }
    return false;
}

// Decode parameters with a reference anywhere the resolver follows one.
bool parms_hold_refs(const PDFObject& obj) {
    if (holds_refs(obj, 0)) return true;
    auto globals_ref = [](const PDFObject& o) {
        const Dict* d = o.if_dict();
        const PDFObject* g = d ? d->get("JBIG2Globals") : nullptr;
        return g && g->if_ref();
    };
    if (const model::Array* a = obj.if_array()) return std::any_of(a->begin(), a->end(), globals_ref);
    return globals_ref(obj);
}

bool image_entries_hold_refs(const Dict& attrs) {
    for (std::string_view key : kImageValues)
        if (const PDFObject* v = attrs.get(key); v && v->if_ref()) return true;
    for (std::string_view key : kImageArrays)
        if (const PDFObject* v = attrs.get(key); v && ref_or_ref_elements(*v)) return true;
    for (std::string_view key : kImageParms)
        if (const PDFObject* v = attrs.get(key); v && parms_hold_refs(*v)) return true;
    return false;
}

// A value with its reference followed, kept as it is when that fails, the
// budget is spent or the copy does not fit; with `elements`, an array's
// element references too.
void resolve_value(PDFObject& value, const document::PDFDocument& doc, bool elements, std::size_t& budget,
                   CopyAllowance& allowance) {
    auto follow = [&](PDFObject& v) {
        if (!v.if_ref() || budget == 0) return;
        --budget;
        document::SharedObject resolved = resolve(v, &doc);
        if (resolved && allowance.take(*resolved)) v = *resolved;
    };
    follow(value);
    if (model::Array* a = elements ? value.if_array() : nullptr) {
        for (PDFObject& e : *a) follow(e);
    }
}

// The entries above with their references followed, as the direct values
// the readers take: a reference is never a number, a name or an array to
// them.
void resolve_image_entries(Dict& attrs, const document::PDFDocument& doc, CopyAllowance& allowance) {
    std::size_t budget = limits::kMaxImageEntryRefs;
    for (std::string_view key : kImageValues)
        if (PDFObject* v = attrs.get_mut(key); v && v->if_ref()) resolve_value(*v, doc, false, budget, allowance);
    for (std::string_view key : kImageArrays)
        if (PDFObject* v = attrs.get_mut(key); v && ref_or_ref_elements(*v))
            resolve_value(*v, doc, true, budget, allowance);
    for (std::string_view key : kImageParms) {
        if (PDFObject* v = attrs.get_mut(key); v && parms_hold_refs(*v)) {
            std::size_t nodes = limits::kMaxDecodeParmsNodes;
            *v = resolve_parms(std::move(*v), doc, 0, nodes, allowance);
        }
    }
}

SharedStream prepare_image(SharedStream stream, const model::PDFObjRef* ref, const document::PDFDocument& doc,
                           CopyAllowance& allowance) {
    if (!is_image(*stream)) return stream;
    const PDFObject* cs = stream->get("ColorSpace");
    const bool resolve_cs = cs && holds_refs(*cs, 0);
    const bool resolve_entries = image_entries_hold_refs(stream->attrs);
    const bool number = ref && !stream->objid;
    if (!resolve_cs && !resolve_entries && !number) return stream;
    if (!allowance.take(stream->attrs)) return stream;
    PDFStream copy = *stream;
    if (resolve_cs) {
        std::size_t nodes = limits::kMaxImageColorSpaceNodes;
        PDFObject* space = copy.attrs.get_mut("ColorSpace");
        *space = resolve_space(std::move(*space), doc, 0, nodes, allowance);
    }
    if (resolve_entries) resolve_image_entries(copy.attrs, doc, allowance);
    // The number lets the image writer tell one image object painted twice.
    if (number) copy.set_objid(ref->objid, ref->genno);
    return std::make_shared<const PDFStream>(std::move(copy));
}

}  // namespace

SharedStream prepare_image_xobject(SharedStream stream, const model::PDFObjRef* ref, const document::PDFDocument& doc) {
    CopyAllowance allowance(limits::kMaxImageCopiedEntries);
    return prepare_image(std::move(stream), ref, doc, allowance);
}

void resolve_inline_image_colorspace(Dict& attrs, const Dict& resources, const document::PDFDocument* doc) {
    const PDFObject* cs = attrs.get("ColorSpace");
    if (!cs) return;
    if (std::optional<PDFObject> space = inline_image_colorspace(*cs, resources, doc))
        attrs.set("ColorSpace", std::move(*space));
}

std::optional<PDFObject> inline_image_colorspace(const PDFObject& cs, const Dict& resources,
                                                 const document::PDFDocument* doc) {
    const model::Name* n = cs.if_name();
    if (!n || !doc) return std::nullopt;
    // Device names and their abbreviations stand for themselves; any other
    // name is looked up in the resources' ColorSpace category.
    static constexpr std::string_view kDevice[] = {"DeviceGray", "DeviceRGB", "DeviceCMYK", "G",      "RGB",
                                                   "CMYK",       "I",         "Indexed",    "Pattern"};
    for (std::string_view d : kDevice)
        if (n->text == d) return std::nullopt;
    document::SharedObject holder;
    const Dict* spaces = category(resources, "ColorSpace", doc, holder);
    const PDFObject* found = spaces ? spaces->get(n->text) : nullptr;
    CopyAllowance allowance(limits::kMaxImageCopiedEntries);
    if (!found || !allowance.take(*found)) return std::nullopt;
    std::size_t nodes = limits::kMaxImageColorSpaceNodes;
    return resolve_space(*found, *doc, 0, nodes, allowance);
}

PDFObject resolve_decode_parms(PDFObject obj, const document::PDFDocument& doc) {
    std::size_t budget = limits::kMaxDecodeParmsNodes;
    CopyAllowance allowance(limits::kMaxImageCopiedEntries);
    return resolve_parms(std::move(obj), doc, 0, budget, allowance);
}

}  // namespace tessera::interp
