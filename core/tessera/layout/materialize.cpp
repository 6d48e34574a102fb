#include "tessera/layout/materialize.hpp"

#include <memory>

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

// The curve of a path record: the plain constructor, or the one with path
// and dashing when either is recorded; then the marked content.
template <class Make>
auto path_item(ArenaPathStyle& s, const ArenaLookup& a, Make&& make) {
    auto sc = color_of(a, s.stroking_color);
    auto nsc = color_of(a, s.non_stroking_color);
    auto item = (s.original_path || s.dashing_style)
                    ? make(std::move(sc), std::move(nsc), std::move(s.original_path), std::move(s.dashing_style))
                    : make(std::move(sc), std::move(nsc), std::nullopt, std::nullopt);
    item.set_marked_content(s.mcid, text_of(a, s.tag));
    return item;
}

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
        std::uint64_t h = 0xcbf29ce484222325ull;
        auto mix = [&](std::uint64_t v) { h = (h ^ v) * 0x100000001b3ull; };
        mix(k.fontname);
        mix(k.tag ? *k.tag : ~0ull);
        mix(k.ncs ? *k.ncs : ~0ull);
        mix(k.scs ? *k.scs : ~0ull);
        mix(k.ncolor);
        mix(k.scolor);
        mix(k.mcid ? static_cast<std::uint32_t>(*k.mcid) : ~0ull);
        return static_cast<std::size_t>(h);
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

    LTChar glyph(const ArenaChar& c) {
        return LTChar::with_style(c.bbox, InlineText(a.resolve(c.text)), c.size, c.upright, c.adv, c.matrix, style_of(c));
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
        return path_item(l, a, [&](auto sc, auto nsc, auto path, auto dash) {
            return LTLine::make(l.linewidth, l.p0, l.p1, l.stroke, l.fill, l.evenodd, std::move(sc), std::move(nsc),
                                std::move(path), std::move(dash));
        });
    }
    LTItem operator()(ArenaRect& r) {
        return path_item(r, a, [&](auto sc, auto nsc, auto path, auto dash) {
            return LTRect::make(r.linewidth, r.bbox, r.stroke, r.fill, r.evenodd, std::move(sc), std::move(nsc),
                                std::move(path), std::move(dash));
        });
    }
    LTItem operator()(ArenaCurve& c) {
        return path_item(c, a, [&](auto sc, auto nsc, auto path, auto dash) {
            return LTCurve::make(c.linewidth, std::move(c.pts), c.stroke, c.fill, c.evenodd, std::move(sc),
                                 std::move(nsc), std::move(path), std::move(dash));
        });
    }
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
    if (!glyphs.text_arena) glyphs.text_arena = std::make_shared<TextArena>();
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
