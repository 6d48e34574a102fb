#include "tessera/font/font.hpp"

#include "tessera/utils/text.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "tessera/font/predefined.hpp"
#include "tessera/font/tounicode.hpp"
#include "tessera/font/truetype.hpp"
#include "tessera/limits.hpp"

namespace tessera::font {

namespace {

using model::Dict;
using model::PDFObject;

// An integer or a real, as a double.
std::optional<double> number(const PDFObject* o) { return o == nullptr ? std::nullopt : o->if_number(); }

}  // namespace

std::optional<std::string> name_text(const model::PDFObject* o) {
    if (o == nullptr) return std::nullopt;
    if (const model::Name* n = o->if_name()) return n->text;
    if (const model::Bytes* s = o->if_string(); s && is_valid_utf8(*s)) return std::string(s->begin(), s->end());
    return std::nullopt;
}

namespace {

const Dict* dict_at(const Dict& d, std::string_view key) {
    const PDFObject* o = d.get(key);
    return o ? o->if_dict() : nullptr;
}

// A simple font's Encoding when it is of a kind that says something: a
// name, a dictionary or a stream. Anything else (null, a reference that could
// not be followed, a number, an array) is read as no Encoding at all, as a
// null entry is; the font then keeps one byte per code.
const PDFObject* simple_font_encoding(const Dict& font_dict) {
    const PDFObject* o = font_dict.get("Encoding");
    if (o == nullptr || o->if_name() || o->if_dict() || o->if_stream()) return o;
    return nullptr;
}

// Toward zero, saturating: negatives and NaN give 0, anything past the top 2^32-1.
std::uint32_t to_cid(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// "Registry-Ordering" of CIDSystemInfo, when both are strings.
std::optional<std::string> get_cidcoding(const Dict& font_dict) {
    const Dict* info = dict_at(font_dict, "CIDSystemInfo");
    if (info == nullptr) return std::nullopt;
    const PDFObject* registry = info->get("Registry");
    const PDFObject* ordering = info->get("Ordering");
    if (registry == nullptr || ordering == nullptr) return std::nullopt;
    const model::Bytes* r = registry->if_string();
    const model::Bytes* o = ordering->if_string();
    if (r == nullptr || o == nullptr) return std::nullopt;
    const std::string rs = utf8_lossy(*r), os = utf8_lossy(*o);
    std::string out(utils::trim_unicode_space(rs));
    out += '-';
    out += utils::trim_unicode_space(os);
    return out;
}

// The one-byte code map of a base encoding without differences, shared by
// every font that names it (the common case: no Encoding, or a plain name).
SharedEncodingMap base_encoding_map(BaseEncoding base) {
    static const std::array<SharedEncodingMap, kBaseEncodingCount>& maps =
        *new std::array<SharedEncodingMap, kBaseEncodingCount>([] {
            std::array<SharedEncodingMap, kBaseEncodingCount> m;
            for (std::size_t i = 0; i < kBaseEncodingCount; ++i) {
                m[i] = std::make_shared<const EncodingMap>(EncodingDB::get_encoding(static_cast<BaseEncoding>(i)));
            }
            return m;
        }());
    return maps[static_cast<std::size_t>(base)];
}

SharedEncodingMap build_cid2unicode(const Dict& font_dict) {
    if (SharedEncodingMap builtin = builtin_cid2unicode(font_dict, {})) return builtin;
    const PDFObject* encoding = simple_font_encoding(font_dict);
    if (encoding == nullptr) return base_encoding_map(BaseEncoding::Standard);
    if (const model::Name* name = encoding->if_name()) return base_encoding_map(EncodingDB::base_encoding(name->text));
    if (encoding->if_dict() == nullptr) return nullptr;  // a stream: decoded through its CMap
    std::optional<EncodingMap> map = build_font_encoding(*encoding);
    return map ? std::make_shared<const EncodingMap>(std::move(*map)) : nullptr;
}

}  // namespace

SharedEncodingMap builtin_cid2unicode(const Dict& font_dict, const BuiltinEncodingSource& source) {
    const PDFObject* subtype = font_dict.get("Subtype");
    const model::Name* subtype_name = subtype ? subtype->if_name() : nullptr;
    if (subtype_name == nullptr || (subtype_name->text != "Type1" && subtype_name->text != "MMType1")) return nullptr;
    std::optional<std::vector<DiffEntry>> differences;
    if (const PDFObject* encoding = simple_font_encoding(font_dict)) {
        const Dict* dict = encoding->if_dict();
        if (dict == nullptr || dict->get("BaseEncoding") != nullptr) return nullptr;
        differences = parse_encoding_differences(dict->get("Differences"));
    }
    const std::optional<std::string> basefont = name_text(font_dict.get("BaseFont"));
    const std::optional<SymbolicFont> symbolic = basefont ? symbolic_standard_font(*basefont) : std::nullopt;
    const Dict* descriptor = dict_at(font_dict, "FontDescriptor");
    if (source && descriptor && (descriptor->get("FontFile") || descriptor->get("FontFile3"))) {
        if (const std::optional<std::vector<DiffEntry>> builtin = source(*descriptor)) {
            // Laid over the encoding the font has without it, so codes the
            // program leaves out keep their text. A name that does not
            // decode leaves its code no text from the program, and, in
            // Differences, the text of that encoding, as it would without a
            // program.
            const SharedEncodingMap& base =
                symbolic ? symbolic_encoding(*symbolic) : base_encoding_map(BaseEncoding::Standard);
            EncodingMap map = lay_over(*base, *builtin, {});
            if (differences) map = lay_over(std::move(map), *differences, *base);
            return std::make_shared<const EncodingMap>(std::move(map));
        }
    }
    if (!symbolic) return nullptr;
    const SharedEncodingMap& base = symbolic_encoding(*symbolic);
    if (!differences || differences->empty()) return base;
    return std::make_shared<const EncodingMap>(apply_differences(*base, *differences));
}

namespace {

// The map ToUnicode gives (keyed by character code): the parsed stream when
// it holds anything, an identity map for a name holding "Identity".
std::optional<DynUnicodeMap> tounicode_unicode_map(const Dict& font_dict, SharedUnicodeMap tounicode) {
    if (tounicode && !tounicode->is_empty()) return DynUnicodeMap(std::move(tounicode));
    if (const PDFObject* name_value = font_dict.get("ToUnicode")) {
        const model::Name* name = name_value->if_name();
        if (name && name->text.find("Identity") != std::string::npos) return DynUnicodeMap(IdentityUnicodeMap{false});
    }
    return std::nullopt;
}

// The map keyed by CID that the font's character collection gives: for
// Adobe-Identity and Adobe-UCS the TrueType program's cmap (asked of
// `ttf_map`, when given), else the collection's table.
std::optional<DynUnicodeMap> cid_unicode_map(const Dict& font_dict, const PDFCIDFont::TtfMapSource& ttf_map) {
    const std::optional<std::string> cidcoding = get_cidcoding(font_dict);
    if (!cidcoding) return std::nullopt;
    if (*cidcoding == "Adobe-Identity" || *cidcoding == "Adobe-UCS") {
        if (SharedUnicodeMap map = ttf_map ? ttf_map() : nullptr) return DynUnicodeMap(std::move(map));
        return std::nullopt;
    }
    // The collection's own CID-to-Unicode table; the small JIS table only
    // if that is missing.
    if (const std::vector<char32_t>* table = collection_unicode_table(*cidcoding)) {
        return DynUnicodeMap(CollectionUnicodeMap{table});
    }
    if (*cidcoding == "Adobe-Japan1") return DynUnicodeMap(jis_unicode_map());
    return std::nullopt;
}

// The walk of a W array: calls assign(first, last, width) for each entry in
// order, a range cut to what the bounds allow, a list element as a one-CID
// entry. See get_widths.
template <class Assign>
void walk_w_array(std::span<const PDFObject> seq, const WidthResolver& resolver, Assign&& assign) {
    std::size_t budget = limits::kMaxWidthEntries;
    std::array<double, 3> pending{};
    std::size_t npending = 0;
    const PDFObject null_object;
    for (const PDFObject& item : seq) {
        const PDFObject* obj = &item;
        std::optional<PDFObject> resolved;
        if (const model::PDFObjRef* ref = item.if_ref()) {
            if (resolver) resolved = resolver(*ref);
            obj = resolved ? &*resolved : &null_object;
        }
        if (const std::optional<double> n = number(obj)) {
            pending[npending++] = *n;
            if (npending < 3) continue;
            npending = 0;
            const std::uint32_t first = to_cid(pending[0]), last = to_cid(pending[1]);
            if (first > last || budget == 0) continue;
            const std::size_t span =
                std::min<std::size_t>({std::size_t{last} - first + 1, limits::kMaxWidthRangeSpan, budget});
            budget -= span;
            assign(first, static_cast<std::uint32_t>(first + (span - 1)), pending[2]);
        } else if (const model::Array* widths = obj->if_array()) {
            if (npending == 0) continue;
            const std::uint32_t first = to_cid(pending[npending - 1]);
            npending = 0;
            std::uint32_t cid = first;
            for (const PDFObject& w : *widths) {
                if (budget == 0) break;
                --budget;
                if (const std::optional<double> v = number(&w)) assign(cid, cid, *v);
                ++cid;  // wraps past 2^32-1
            }
        }
    }
}

// W when it gives any entry (`w_widths` stands for it when given), else
// Widths from FirstChar; ranges stay runs.
SharedWidths parse_widths(const Dict& font_dict, SharedWidths w_widths) {
    if (w_widths && !w_widths->empty()) return w_widths;
    WidthTableBuilder out;
    const auto assign = [&](std::uint32_t first, std::uint32_t last, double w) { out.assign(first, last, w); };
    if (const PDFObject* w = font_dict.get("W"); w && w->if_array() && !w_widths)
        walk_w_array(*w->if_array(), {}, assign);
    if (!out.empty()) return std::make_shared<const WidthTable>(std::move(out).build());
    const PDFObject* widths = font_dict.get("Widths");
    if (widths == nullptr || widths->if_array() == nullptr) return nullptr;
    std::uint32_t first = 0;
    if (const PDFObject* fc = font_dict.get("FirstChar")) {
        if (const std::int64_t* i = fc->if_int()) first = static_cast<std::uint32_t>(*i);  // low bits
    }
    std::uint32_t cid = first;
    for (const PDFObject& item : *widths->if_array()) {
        if (const std::optional<double> w = number(&item)) out.assign(cid, cid, *w);
        ++cid;  // wraps past 2^32-1
    }
    if (out.empty()) return nullptr;
    return std::make_shared<const WidthTable>(std::move(out).build());
}

// Elements 0 (vy) and 1 (w1) of a DW2 array of at least two elements.
std::pair<std::optional<double>, std::optional<double>> dw2(const Dict& font_dict) {
    const PDFObject* o = font_dict.get("DW2");
    const model::Array* a = o ? o->if_array() : nullptr;
    if (a == nullptr || a->size() < 2) return {std::nullopt, std::nullopt};
    return {number(&(*a)[0]), number(&(*a)[1])};
}

}  // namespace

// ------------------------------------------------------------------ W arrays

CidWidths get_widths(std::span<const PDFObject> seq, const WidthResolver& resolver) {
    CidWidths out;
    walk_w_array(seq, resolver, [&](std::uint32_t first, std::uint32_t last, double w) {
        for (std::uint32_t cid = first;; ++cid) {
            out.insert_or_assign(cid, w);
            if (cid == last) break;
        }
    });
    return out;
}

WTable w_table(std::span<const PDFObject> seq) {
    WidthTableBuilder builder;
    WTable out;
    walk_w_array(seq, {}, [&](std::uint32_t first, std::uint32_t last, double w) {
        builder.assign(first, last, w);
        out.entered += std::size_t{last} - first + 1;
    });
    out.table = std::move(builder).build();
    return out;
}

// ------------------------------------------------------------------ PDFCIDFont

namespace {

SharedUnicodeMap parse_tounicode_data(std::optional<ByteView> data) {
    if (!data || data->empty()) return nullptr;
    return std::make_shared<const UnicodeMap>(parse_tounicode_cmap(*data));
}

}  // namespace

SharedUnicodeMap unicode_map_from_ttf(ByteView program) {
    TrueTypeResult<UnicodeMap> map = create_unicode_map_from_ttf(program);
    if (auto* m = std::get_if<UnicodeMap>(&map)) return std::make_shared<const UnicodeMap>(std::move(*m));
    return nullptr;
}

PDFCIDFont::PDFCIDFont(const Dict& font_dict, std::optional<ByteView> tounicode_data)
    : PDFCIDFont(build(font_dict, parse_tounicode_data(tounicode_data), nullptr, false, std::nullopt, nullptr)) {}

PDFCIDFont PDFCIDFont::new_with_ttf_and_cid2unicode(const Dict& font_dict, std::optional<ByteView> tounicode_data,
                                                    std::optional<ByteView> ttf_data, bool is_type0,
                                                    std::optional<std::string> fallback_fontname,
                                                    SharedEncodingMap cid2unicode_override) {
    const TtfMapSource ttf = [&]() -> SharedUnicodeMap { return ttf_data ? unicode_map_from_ttf(*ttf_data) : nullptr; };
    return build(font_dict, parse_tounicode_data(tounicode_data), ttf, is_type0, std::move(fallback_fontname),
                 std::move(cid2unicode_override));
}

PDFCIDFont PDFCIDFont::build(const Dict& font_dict, SharedUnicodeMap tounicode, const TtfMapSource& ttf_map,
                             bool is_type0, std::optional<std::string> fallback_fontname,
                             SharedEncodingMap cid2unicode_override, std::optional<DynCMap> cmap_override,
                             SharedWidths w_widths) {
    PDFCIDFont font;
    font.cmap_ = cmap_override ? std::move(*cmap_override) : font::get_cmap_from_spec(font_dict);
    font.vertical_ = font.cmap_.is_vertical();
    font.unicode_map_ = tounicode_unicode_map(font_dict, std::move(tounicode));
    font.unicode_map_by_code_ = font.unicode_map_.has_value();
    if (!font.unicode_map_by_code_) {
        font.unicode_map_ = cid_unicode_map(font_dict, ttf_map);
    } else {
        // Only the process-wide tables back a ToUnicode map up: reading the
        // TrueType program for codes a ToUnicode map lacks would cost every
        // such font its program.
        font.cid_unicode_map_ = cid_unicode_map(font_dict, nullptr);
    }
    // A simple font whose Encoding is a CMap stream decodes through that CMap.
    if (!is_type0 && !(cmap_override && font_dict.get("Encoding") && font_dict.get("Encoding")->if_stream())) {
        font.cid2unicode_ = cid2unicode_override ? std::move(cid2unicode_override) : build_cid2unicode(font_dict);
    }
    if (SharedWidths widths = parse_widths(font_dict, std::move(w_widths))) font.widths_ = std::move(widths);

    const auto [vy, w1] = dw2(font_dict);
    if (font.vertical_) {
        font.default_width_ = w1.value_or(-1000);
        font.default_disp_ = VerticalDisp{std::nullopt, vy.value_or(880)};
    } else {
        font.default_width_ = number(font_dict.get("DW")).value_or(1000);
        font.default_disp_ = VerticalDisp{std::nullopt, 0};
    }

    const Dict* descriptor = dict_at(font_dict, "FontDescriptor");
    if (descriptor) {
        if (const std::optional<double> descent = number(descriptor->get("Descent"))) font.descent_ = *descent / 1000;
    }
    font.basefont_ = name_text(font_dict.get("BaseFont"));
    if (descriptor) font.fontname_ = name_text(descriptor->get("FontName"));
    if (!font.fontname_) font.fontname_ = font.basefont_ ? font.basefont_ : std::move(fallback_fontname);
    if (font.basefont_) font.metrics_ = get_font_metrics(*font.basefont_);
    return font;
}

std::size_t PDFCIDFont::decode_into(ByteView bytes, std::vector<Glyph>& out) const {
    out.clear();
    // The identity maps give each code as its CID.
    if (cid2unicode_ || cmap_.if_identity_byte()) {
        out.resize(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) out[i] = {bytes[i], bytes[i]};
        return 0;
    }
    if (const IdentityCMap* identity = cmap_.if_identity()) {
        out.reserve(bytes.size() / 2);
        for (std::uint32_t cid : identity->decode(bytes)) out.push_back({cid, cid});
        return 0;
    }
    CMapDecoder decoder = cmap_.if_cmap()->decode(bytes);
    while (const std::optional<std::uint32_t> cid = decoder.next()) {
        out.push_back({CMap::bytes_to_u32(decoder.code()), *cid});
    }
    return decoder.dropped();
}

std::vector<std::uint32_t> PDFCIDFont::decode(ByteView bytes) const {
    std::vector<Glyph> glyphs;
    decode_into(bytes, glyphs);
    std::vector<std::uint32_t> out;
    out.reserve(glyphs.size());
    for (const Glyph& g : glyphs) out.push_back(g.cid);
    return out;
}

std::optional<std::string> PDFCIDFont::to_unichr(std::uint32_t cid) const {
    if (unicode_map_) {
        if (std::optional<std::string> text = unicode_map_->get_unichr(cid)) return text;
    }
    if (const std::string* text = code_map_text(cid)) return *text;
    return std::nullopt;
}

std::optional<std::string> PDFCIDFont::glyph_text(const Glyph& glyph) const {
    if (unicode_map_) {
        if (std::optional<std::string> text = unicode_map_->get_unichr(unicode_map_by_code_ ? glyph.code : glyph.cid)) {
            return text;
        }
    }
    if (cid_unicode_map_) {
        if (std::optional<std::string> text = cid_unicode_map_->get_unichr(glyph.cid)) return text;
    }
    if (const std::string* text = code_map_text(glyph.cid)) return *text;
    return std::nullopt;
}

const std::string* PDFCIDFont::code_map_text(std::uint32_t cid) const {
    if (cid <= 255 && cid2unicode_) {
        const auto it = cid2unicode_->find(static_cast<std::uint8_t>(cid));
        if (it != cid2unicode_->end()) return &it->second;
    }
    return nullptr;
}

const SharedWidths& PDFCIDFont::no_widths() {
    static const SharedWidths none = std::make_shared<const WidthTable>();
    return none;
}

double PDFCIDFont::char_width(std::uint32_t cid) const {
    if (const std::optional<double> w = widths_->find(cid)) return *w * 0.001;
    if (metrics_ && (cid < 0xD800 || (cid > 0xDFFF && cid <= 0x10FFFF))) {
        const auto it = metrics_->widths.find(static_cast<char32_t>(cid));
        if (it != metrics_->widths.end()) return it->second * 0.001;
    }
    return default_width_ * 0.001;
}

namespace {

// What a hash-map entry costs beyond its key and value (node link, allocator
// header, bucket slot), and a tree node beyond its key and value.
constexpr std::size_t kHashEntryBytes = 40;
constexpr std::size_t kTreeEntryBytes = 48;

template <class Map>
std::size_t hash_map_bytes(const Map& map) {
    return map.size() * (sizeof(typename Map::value_type) + kHashEntryBytes);
}

std::size_t cmap_bytes(const DynCMap& cmap) {
    const CMap* map = cmap.if_cmap();
    if (map == nullptr) return 0;
    // A predefined map lives for the process whatever the cache keeps.
    if (const std::optional<std::string> name = map->name(); name && predefined_cmap(*name).get() == map) {
        return 0;
    }
    return sizeof(CMap) + hash_map_bytes(map->code1_to_cid()) + hash_map_bytes(map->code2_to_cid()) +
           hash_map_bytes(map->code_to_cid()) + map->ranges().size() * sizeof(CidRange) + map->code_heap_bytes();
}

std::size_t unicode_map_bytes(const std::optional<DynUnicodeMap>& unicode_map) {
    const SharedUnicodeMap* shared = unicode_map ? std::get_if<SharedUnicodeMap>(&unicode_map->value()) : nullptr;
    const UnicodeMap* map = shared ? shared->get() : nullptr;
    if (map == nullptr) return 0;
    // Each range also splits the index of CIDs it keeps beside them into a
    // few tree nodes.
    return hash_map_bytes(map->cid2unichr()) + map->ranges().size() * (sizeof(BfRange) + 3 * kTreeEntryBytes) +
           map->text_heap_bytes();
}

}  // namespace

std::size_t PDFCIDFont::own_bytes() const {
    std::size_t n = sizeof(PDFCIDFont) + hash_map_bytes(disps_);
    for (const std::optional<std::string>& s : {basefont_, fontname_}) n += s ? string_heap_bytes(*s) : 0;
    return n;
}

std::array<PDFCIDFont::SharedPart, 3> PDFCIDFont::shared_parts() const {
    std::array<SharedPart, 3> parts{};
    if (const std::size_t n = cmap_bytes(cmap_)) parts[0] = {cmap_.if_cmap(), n};
    if (const std::size_t n = unicode_map_bytes(unicode_map_)) {
        parts[1] = {std::get_if<SharedUnicodeMap>(&unicode_map_->value())->get(), n};
    }
    if (const std::size_t n = widths_->heap_bytes()) parts[2] = {widths_.get(), sizeof(WidthTable) + n};
    return parts;
}

std::size_t PDFCIDFont::memory_bytes() const {
    std::size_t n = own_bytes();
    for (const SharedPart& part : shared_parts()) n += part.bytes;
    return n;
}

std::optional<std::string_view> PDFCIDFont::fontname() const {
    if (fontname_) return *fontname_;
    if (basefont_) return *basefont_;
    return std::nullopt;
}

CharDisp PDFCIDFont::char_disp(std::uint32_t cid) const {
    if (!vertical_) return CharDisp::Horizontal{char_width(cid)};
    if (const auto it = disps_.find(cid); it != disps_.end()) return it->second;
    return default_disp_;
}

// ------------------------------------------------------------------ MockPdfFont

double MockPdfFont::char_width(std::uint32_t cid) const {
    if (const std::optional<double> w = widths_.find(cid)) return *w * 0.001;
    return default_width_ * 0.001;
}

void build_shared_font_tables() {
    for (std::size_t i = 0; i < kBaseEncodingCount; ++i) (void)base_encoding_map(static_cast<BaseEncoding>(i));
    (void)symbolic_encoding(SymbolicFont::Symbol);
    (void)symbolic_encoding(SymbolicFont::ZapfDingbats);
    (void)glyphname2unicode();
    (void)font_metrics();
    (void)jis_unicode_map();
    (void)PDFCIDFont::no_widths();
    const DynCMap empty;
}

}  // namespace tessera::font
