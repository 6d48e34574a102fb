#include "tessera/layout/materialize.hpp"

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>

namespace tessera::layout {

namespace {

using arena::ArenaChar;
using arena::ArenaCurve;
using arena::ArenaFigure;
using arena::ArenaImage;
using arena::ArenaItem;
using arena::ArenaLine;
using arena::ArenaLookup;
using arena::ArenaPage;
using arena::ArenaPathStyle;
using arena::ArenaRect;
using arena::ColorId;
using arena::DashingStyle;
using arena::StringKey;

std::string text_of(const ArenaLookup& a, StringKey key) { return std::string(a.resolve(key)); }

std::optional<std::string> text_of(const ArenaLookup& a, const std::optional<StringKey>& key) {
    if (!key) return std::nullopt;
    return text_of(a, *key);
}

Color color_of(const ArenaLookup& a, ColorId id) {
    auto c = a.color(id);
    return Color(c.begin(), c.end());
}

// FNV-1a over 64-bit words, absent values as all ones.
struct Fnv {
    std::uint64_t h = 0xcbf29ce484222325ull;
    void mix(std::uint64_t v) { h = (h ^ v) * 0x100000001b3ull; }
    // The optional fields mixed are all 32 bits wide: keys (stamped ones in
    // checking builds convert to their number) and mcids (by their bits).
    template <class T>
    void mix_optional(const std::optional<T>& v) {
        mix(v ? static_cast<std::uint64_t>(static_cast<std::uint32_t>(*v)) : ~0ull);
    }
    void mix_real(double d) {
        std::uint64_t v;
        std::memcpy(&v, &d, sizeof v);
        mix(v);
    }
};

// The style fields of a glyph record, by key and id: equal records share one
// style.
struct StyleKey {
    StringKey fontname;
    std::optional<StringKey> tag, ncs, scs;
    ColorId ncolor, scolor;
    std::optional<std::int32_t> mcid;
    bool operator==(const StyleKey&) const = default;

    static StyleKey of(const ArenaChar& c) {
        return {c.fontname, c.tag, c.ncs_name, c.scs_name, c.ncolor, c.scolor, c.mcid};
    }
};

struct StyleKeyHash {
    std::size_t operator()(const StyleKey& k) const noexcept {
        Fnv f;
        f.mix(std::uint64_t{k.fontname});
        f.mix_optional(k.tag);
        f.mix_optional(k.ncs);
        f.mix_optional(k.scs);
        f.mix(std::uint64_t{k.ncolor});
        f.mix(std::uint64_t{k.scolor});
        f.mix_optional(k.mcid);
        return static_cast<std::size_t>(f.h);
    }
};

// Dashings alike bit for bit (a zero's sign kept apart, NaN matching itself);
// paths painted under one dash share its array.
bool same_dash(const std::optional<DashingStyle>& a, const std::optional<DashingStyle>& b) {
    if (!a || !b) return !a && !b;
    const double pa = a->phase(), pb = b->phase();
    if (std::memcmp(&pa, &pb, sizeof(double)) != 0) return false;
    if (a->shared_pattern() == b->shared_pattern()) return true;
    const std::vector<double>& x = a->pattern();
    const std::vector<double>& y = b->pattern();
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

// The style fields of a path record, by id; the dashing is compared where it
// points (the record's while looking up, the style's once held), and hashed
// once per array (see Materializer::dash_hash).
struct PathKey {
    ColorId scolor, ncolor;
    std::optional<StringKey> tag;
    std::optional<std::int32_t> mcid;
    const std::optional<DashingStyle>* dash;
    std::uint64_t dash_hash;

    bool operator==(const PathKey& o) const {
        return scolor == o.scolor && ncolor == o.ncolor && tag == o.tag && mcid == o.mcid && dash_hash == o.dash_hash &&
               same_dash(*dash, *o.dash);
    }
};

struct PathKeyHash {
    std::size_t operator()(const PathKey& k) const noexcept {
        Fnv f;
        f.mix(std::uint64_t{k.scolor});
        f.mix(std::uint64_t{k.ncolor});
        f.mix_optional(k.tag);
        f.mix_optional(k.mcid);
        f.mix(k.dash_hash);
        return static_cast<std::size_t>(f.h);
    }
};

struct Materializer {
    const ArenaLookup& a;
    // Where glyphs bound for the analysis keep their styles and long texts.
    TextArena* text_arena = nullptr;
    // The page's styles so far; consecutive glyphs mostly repeat the last.
    std::unordered_map<StyleKey, SharedGlyphStyle, StyleKeyHash> styles{};
    std::optional<StyleKey> last_key{};
    SharedGlyphStyle last_style{};

    const SharedGlyphStyle& style_of(const ArenaChar& c) {
        const StyleKey key = StyleKey::of(c);
        if (last_key == key) return last_style;
        auto [it, fresh] = styles.try_emplace(key);
        if (fresh) {
            // Both colours are always present, empty when without components.
            it->second = SharedGlyphStyle::make(GlyphStyle{text_of(a, c.fontname), c.mcid, text_of(a, c.tag),
                                                           text_of(a, c.ncs_name), text_of(a, c.scs_name),
                                                           color_of(a, c.ncolor), color_of(a, c.scolor)});
            if (text_arena) text_arena->keep(it->second);
        }
        last_key = key;
        last_style = it->second;
        return last_style;
    }

    // The page's path styles so far, the same way.
    std::unordered_map<PathKey, SharedPathStyle, PathKeyHash> path_styles{};
    std::optional<PathKey> last_path_key{};
    SharedPathStyle last_path_style{};

    // The hash of a dashing: its pattern's, found once per array (the paths
    // painted under one dash share it, however long), and its phase.
    std::unordered_map<const std::vector<double>*, std::uint64_t> pattern_hashes{};
    const std::vector<double>* last_pattern = nullptr;
    std::uint64_t last_pattern_hash = 0;

    std::uint64_t dash_hash(const std::optional<DashingStyle>& d) {
        if (!d) return ~0ull;
        const std::vector<double>* pattern = d->shared_pattern();
        if (pattern != last_pattern || !pattern) {
            auto [it, fresh] = pattern_hashes.try_emplace(pattern);
            if (fresh) {
                Fnv f;
                f.mix(std::uint64_t{d->pattern().size()});
                for (double v : d->pattern()) f.mix_real(v);
                it->second = f.h;
            }
            last_pattern = pattern;
            last_pattern_hash = it->second;
        }
        Fnv f{last_pattern_hash};
        f.mix_real(d->phase());
        return f.h;
    }

    const SharedPathStyle& path_style(const ArenaPathStyle& s) {
        const PathKey key{s.stroking_color, s.non_stroking_color, s.tag,
                          s.mcid,           &s.dashing_style,     dash_hash(s.dashing_style)};
        if (last_path_key == key) return last_path_style;
        auto it = path_styles.find(key);
        if (it == path_styles.end()) {
            // Both colours are always present, empty when without components.
            SharedPathStyle style =
                SharedPathStyle::make(PathStyle{color_of(a, s.stroking_color), color_of(a, s.non_stroking_color),
                                                s.dashing_style, s.mcid, text_of(a, s.tag)});
            PathKey held = key;
            held.dash = &style.get().dashing_style;
            it = path_styles.emplace(held, std::move(style)).first;
        }
        last_path_key = it->first;
        last_path_style = it->second;
        return last_path_style;
    }

    template <class Record>
    LTCurve curve(const Record& r, std::span<const Point> pts) {
        return LTCurve::with_style(r.linewidth, pts, r.stroke, r.fill, r.evenodd,
                                   r.original_path ? &*r.original_path : nullptr, path_style(r));
    }

    LTChar glyph(const ArenaChar& c) {
        return LTChar::with_style(c.bbox, InlineText(a.resolve(c.text)), c.size, c.upright, c.adv, c.matrix,
                                  style_of(c));
    }
    // A glyph for the analysis: its style borrowed from the text arena, a
    // long text stored there.
    LTChar stored_glyph(const ArenaChar& c) {
        const SharedGlyphStyle& style = style_of(c);
        return LTChar::with_style(c.bbox, text_arena->text(a.resolve(c.text)), c.size, c.upright, c.adv, c.matrix,
                                  style.borrow());
    }
    LTItem operator()(ArenaChar& c) { return glyph(c); }
    LTItem operator()(ArenaLine& l) {
        const Point pts[2] = {l.p0, l.p1};
        return LTLine{{curve(l, pts)}};
    }
    LTItem operator()(ArenaRect& r) { return LTRect{{curve(r, LTRect::corners(r.bbox))}}; }
    LTItem operator()(ArenaCurve& c) { return curve(c, c.pts); }
    LTItem operator()(ArenaImage& im) {
        std::vector<std::string> spaces;
        spaces.reserve(im.colorspace.size());
        for (StringKey k : im.colorspace) spaces.push_back(text_of(a, k));
        return LTImage(text_of(a, im.name), im.bbox, im.srcsize, im.imagemask, im.bits, std::move(spaces));
    }
    LTItem operator()(ArenaFigure& f) { return model::Box<LTFigure>(figure(std::move(f))); }

    LTFigure figure(ArenaFigure&& f) {
        LTFigure fig(text_of(a, f.name), f.bbox, f.matrix);
        fig.container.items.reserve(f.items.size());
        for (ArenaItem& item : f.items) fig.add(std::visit(*this, item.value));
        return fig;
    }
};

}  // namespace

LTPage materialize(ArenaPage&& page, const ArenaLookup& arena) {
    Materializer m{arena};
    LTPage out(page.pageid, page.bbox, page.rotate);
    out.container.items.reserve(page.items.size());
    for (ArenaItem& item : page.items) out.add(std::visit(m, item.value));
    return out;
}

LTPage materialize(ArenaPage&& page, const ArenaLookup& arena, AnalysisStore& glyphs) {
    if (!glyphs.text_arena) glyphs.text_arena = TextArena::make();
    Materializer m{arena, glyphs.text_arena.get()};
    LTPage out(page.pageid, page.bbox, page.rotate);
    std::size_t count = 0;
    for (const ArenaItem& item : page.items) count += std::holds_alternative<ArenaChar>(item.value);
    glyphs.chars.reserve(glyphs.chars.size() + count);
    out.container.items.reserve(page.items.size() - count);
    for (ArenaItem& item : page.items) {
        if (const auto* c = std::get_if<ArenaChar>(&item.value)) glyphs.push_char(m.stored_glyph(*c));
        else out.add(std::visit(m, item.value));
    }
    return out;
}

}  // namespace tessera::layout
