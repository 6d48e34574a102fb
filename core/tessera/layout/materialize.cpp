#include "tessera/layout/materialize.hpp"

#include <string>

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

struct Materializer {
    const ArenaLookup& a;

    LTItem operator()(ArenaChar& c) const {
        LTChar ch = LTChar::with_colors_matrix(c.bbox, text_of(a, c.text), text_of(a, c.fontname), c.size, c.upright,
                                               c.adv, c.matrix, c.mcid, text_of(a, c.tag), color_of(a, c.ncolor),
                                               color_of(a, c.scolor));
        ch.set_ncs(text_of(a, c.ncs_name));
        ch.set_scs(text_of(a, c.scs_name));
        return ch;
    }
    LTItem operator()(ArenaLine& l) const {
        return path_item(l, a, [&](auto sc, auto nsc, auto path, auto dash) {
            return LTLine::make(l.linewidth, l.p0, l.p1, l.stroke, l.fill, l.evenodd, std::move(sc), std::move(nsc),
                                std::move(path), std::move(dash));
        });
    }
    LTItem operator()(ArenaRect& r) const {
        return path_item(r, a, [&](auto sc, auto nsc, auto path, auto dash) {
            return LTRect::make(r.linewidth, r.bbox, r.stroke, r.fill, r.evenodd, std::move(sc), std::move(nsc),
                                std::move(path), std::move(dash));
        });
    }
    LTItem operator()(ArenaCurve& c) const {
        return path_item(c, a, [&](auto sc, auto nsc, auto path, auto dash) {
            return LTCurve::make(c.linewidth, std::move(c.pts), c.stroke, c.fill, c.evenodd, std::move(sc),
                                 std::move(nsc), std::move(path), std::move(dash));
        });
    }
    LTItem operator()(ArenaImage& im) const {
        std::vector<std::string> spaces;
        spaces.reserve(im.colorspace.size());
        for (StringKey k : im.colorspace) spaces.push_back(text_of(a, k));
        return LTImage(text_of(a, im.name), im.bbox, im.srcsize, im.imagemask, im.bits, std::move(spaces));
    }
    LTItem operator()(ArenaFigure& f) const { return model::Box<LTFigure>(materialize(std::move(f), a)); }
};

}  // namespace

LTItem materialize(ArenaItem&& item, const ArenaLookup& arena) { return std::visit(Materializer{arena}, item.value); }

LTFigure materialize(ArenaFigure&& figure, const ArenaLookup& arena) {
    LTFigure fig(text_of(arena, figure.name), figure.bbox, figure.matrix);
    fig.container.items.reserve(figure.items.size());
    for (ArenaItem& item : figure.items) fig.add(materialize(std::move(item), arena));
    return fig;
}

LTPage materialize(ArenaPage&& page, const ArenaLookup& arena) {
    LTPage out(page.pageid, page.bbox, page.rotate);
    out.container.items.reserve(page.items.size());
    for (ArenaItem& item : page.items) out.add(materialize(std::move(item), arena));
    return out;
}

}  // namespace tessera::layout
