/*
 * Records a page's content as arena items while the interpreter walks it, then turns the record
 * into an LTPage. begin_page opens the page container, and begin_figure and end_figure push and
 * pop containers through stack_ and figure_stack_. render_text_sequence places each glyph and
 * records it as a char, paint_path sorts painted paths into lines, rects and curves, and
 * render_image records images and hands them to the image sink. end_page needs every figure
 * closed; it then materializes the page (or, in text-only mode, builds glyphs and figures
 * directly) and runs the layout analysis when parameters are set. SpareItemLists keeps large item
 * vectors behind a mutex so that later pages can reuse them.
 */
#include "tessera/converter/layout_device.hpp"

#include "tessera/meter/charge.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "tessera/error.hpp"
#include "tessera/font/font.hpp"
#include "tessera/layout/analysis_store.hpp"
#include "tessera/layout/float_ops.hpp"
#include "tessera/layout/materialize.hpp"
#include "tessera/utils/matrix.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::converter {

namespace {

// The box of four corners mapped through m.
Rect map_box(const Matrix& m, double xa, double xb, double ya, double yb) {
    // All four corners are mapped because a rotating or skewing matrix can move any corner to an
    // extreme; min and max then give an axis-aligned box whatever the order of xa/xb and ya/yb, so
    // the identity with (0,2,3,0) still yields {0,0,2,3}.
    const utils::Point p[4] = {utils::apply_matrix_pt(m, {xa, ya}), utils::apply_matrix_pt(m, {xa, yb}),
                               utils::apply_matrix_pt(m, {xb, ya}), utils::apply_matrix_pt(m, {xb, yb})};
    Rect r{p[0][0], p[0][1], p[0][0], p[0][1]};
    for (int i = 1; i < 4; ++i) {
        r[0] = utils::min2(r[0], p[i][0]);
        r[1] = utils::min2(r[1], p[i][1]);
        r[2] = utils::max2(r[2], p[i][0]);
        r[3] = utils::max2(r[3], p[i][1]);
    }
    return r;
}

// For cid 65 this gives "(cid:65)".
std::string handle_undefined_char(std::uint32_t cid) { return "(cid:" + std::to_string(cid) + ")"; }

std::optional<std::int32_t> low_i32(const model::PDFObject* o) {
    if (!o) return std::nullopt;
    // Keeps only the low 32 bits, read as signed: 4294967295 becomes -1, and 2^32+5 becomes 5.
    if (const std::int64_t* v = o->if_int()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*v));
    return std::nullopt;
}

}  // namespace

// The result is either text itself or a view into storage, so it stays valid only until storage is
// next written; callers intern it at once.
std::string_view valid_utf8(std::string_view text, std::string& storage) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    // ASCII is the common case: no decoding needed.
    std::size_t i = 0;
    while (i < text.size() && bytes[i] < 0x80) ++i;
    if (i == text.size()) return text;
    const std::span<const std::uint8_t> all(bytes, text.size());
    // Bytes at or above 0x80 that still form valid UTF-8 are returned as they are; only invalid
    // input is replaced by a lossy copy.
    if (utils::is_valid_utf8(all)) return text;
    storage = utils::utf8_lossy(all);
    return storage;
}

PDFLayoutAnalyzer::PDFLayoutAnalyzer(std::optional<LAParams> laparams, std::int32_t pageno, arena::PageArena& arena,
                                     ImageSink* image_writer)
    : pageno_(pageno), laparams_(std::move(laparams)), image_writer_(image_writer), arena_(arena.context()) {}

// ---------------------------------------------------------------- page, figures, images, tags

void PDFLayoutAnalyzer::begin_page(const Rect& mediabox, const Matrix& ctm) {
    // The media box through the CTM gives the page size, anchored at the origin: a 612 by 792 box
    // under a 90-degree rotation becomes {0,0,792,612}.
    const Rect r = utils::apply_matrix_rect(ctm, mediabox);
    const Rect box{0.0, 0.0, std::abs(r[0] - r[2]), std::abs(r[1] - r[3])};
    // A new page starts with no open marked content, a fresh item budget and no unrecorded count.
    marked_content_stack_.clear();
    items_.restart();
    unrecorded_ = 0;
    cur_item_ = ArenaContainer::new_in(box, arena_.bump());
}

void PDFLayoutAnalyzer::begin_figure(std::string_view name, const Rect& bbox, const Matrix& matrix) {
    // A figure is an item: millions of images or forms each make one. One
    // refused is still opened, so that its end closes it; the page ends
    // after the operator that opened it, or, past the page's item cap, goes
    // on without it.
    const bool dropped = !take_item() && items_.capped() && !items_.ended();
    // The enclosing container waits on stack_ while the figure's own container collects items;
    // with no page open, nothing is pushed.
    if (cur_item_) {
        stack_.push_back(std::move(*cur_item_));
        cur_item_.reset();
    }
    // The figure's matrix is composed with the current CTM, and bbox is read as x, y, width,
    // height: {0,0,10,20} under the identity gives the box {0,0,10,20}.
    const Matrix m = utils::mult_matrix(matrix, ctm_);
    const double x = bbox[0], y = bbox[1], w = bbox[2], h = bbox[3];
    const Rect box = map_box(m, x, x + w, y, y + h);
    // The raw bbox and the composed matrix are kept for end_figure, which stores them on the
    // figure record.
    figure_stack_.push_back(FigureState{arena_.intern(valid_utf8(name, text_storage_)), bbox, m, dropped});
    cur_item_ = ArenaContainer::new_in(box, arena_.bump());
}

void PDFLayoutAnalyzer::end_figure(std::string_view) {
    // With no open container (no page begun) there is nothing to close.
    if (!cur_item_) return;
    // An end without a figure open: ignored, so that the page (or the
    // enclosing figure) keeps what it recorded so far.
    if (figure_stack_.empty()) return;
    ArenaContainer fig = std::move(*cur_item_);
    cur_item_.reset();
    const FigureState state = figure_stack_.back();
    figure_stack_.pop_back();
    // The figure's items are discarded here, since its parent was never pushed.
    if (stack_.empty()) return;  // a figure opened before any page: nothing to add it to
    ArenaContainer parent = std::move(stack_.back());
    stack_.pop_back();
    // A dropped figure loses its items; only the parent is restored as current.
    if (state.dropped) {
        cur_item_ = std::move(parent);
        return;
    }
    // The figure's items move into one record, which is added to the parent as a single item, and
    // the parent becomes current again.
    arena::ArenaFigure record(arena_.bump());
    record.name = state.name;
    record.bbox = state.bbox;
    record.matrix = state.matrix;
    record.items = std::move(fig.items);
    parent.add(ArenaItem{std::move(record)});
    cur_item_ = std::move(parent);
}

void PDFLayoutAnalyzer::render_image(std::string_view name, const model::PDFStream& stream) {
    // Images are recorded only inside a figure. take_item runs before the text-only test, so in
    // text-only mode an image still costs an item but records nothing.
    if (stack_.empty() || !take_item() || text_only_) return;
    // The image takes the box of the figure that contains it, not a box of its own.
    const Rect box = cur_item_ ? cur_item_->bbox : Rect{0, 0, 0, 0};
    // get_any accepts either the full key or its short inline-image form.
    const std::optional<std::int32_t> width = low_i32(stream.get_any({"Width", "W"}));
    const std::optional<std::int32_t> height = low_i32(stream.get_any({"Height", "H"}));
    bool imagemask = false;
    if (const model::PDFObject* o = stream.get_any({"ImageMask", "IM"}))
        if (const bool* b = o->if_bool()) imagemask = *b;
    // BitsPerComponent defaults to 1 when it is absent or not an integer.
    const std::int32_t bits = low_i32(stream.get_any({"BitsPerComponent", "BPC"})).value_or(1);
    std::vector<std::string_view> spaces;
    // A color space given as a name gives one entry; an array keeps only its name elements, so
    // [/Indexed /DeviceRGB 255 <...>] gives Indexed and DeviceRGB.
    if (const model::PDFObject* o = stream.get_any({"ColorSpace", "CS"})) {
        if (const model::Name* n = o->if_name()) {
            spaces.push_back(n->text);
        } else if (const model::Array* a = o->if_array()) {
            for (const model::PDFObject& e : *a)
                if (const model::Name* n = e.if_name()) spaces.push_back(n->text);
        }
    }
    arena::ArenaImage image;
    image.name = arena_.intern(valid_utf8(name, text_storage_));
    image.colorspace.reserve(spaces.size());
    // Each name is interned before the next valid_utf8 call overwrites text_storage_.
    for (std::string_view s : spaces) image.colorspace.push_back(arena_.intern(valid_utf8(s, text_storage_)));
    // The sink receives the raw name and space names, and the export happens before the container
    // test below.
    if (image_writer_) image_writer_->export_image(name, stream, {width, height}, bits, spaces);
    if (!cur_item_) return;
    image.bbox = box;
    image.srcsize = {width, height};
    image.bits = bits;
    image.imagemask = imagemask;
    cur_item_->add(ArenaItem{std::move(image)});
}

void PDFLayoutAnalyzer::begin_tag(const parser::PSLiteral& tag, const interp::StackDict* props) {
    std::optional<std::int32_t> mcid;
    if (props) {
        if (const interp::PDFStackValue* v = props->get("MCID"))
            if (const std::int64_t* i = v->if_int()) mcid = static_cast<std::int32_t>(static_cast<std::uint32_t>(*i));
    }
    // A tag without an MCID inherits the innermost enclosing one: MCID 3 followed by a nested tag
    // without one gives 3 for both.
    const std::optional<std::int32_t> innermost = mcid ? mcid : current_mcid();
    marked_content_stack_.push_back(
        MarkedContentState{mcid, arena_.intern(valid_utf8(tag.name, text_storage_)), innermost});
}

void PDFLayoutAnalyzer::end_tag() {
    // An end with no open tag is ignored.
    if (!marked_content_stack_.empty()) marked_content_stack_.pop_back();
}

std::optional<std::int32_t> PDFLayoutAnalyzer::current_mcid() const {
    if (marked_content_stack_.empty()) return std::nullopt;
    return marked_content_stack_.back().innermost_mcid;
}

std::optional<StringKey> PDFLayoutAnalyzer::current_tag_key() const {
    if (marked_content_stack_.empty()) return std::nullopt;
    return marked_content_stack_.back().tag;
}

std::optional<ArenaPage> PDFLayoutAnalyzer::end_page_arena() {
    // Figures still open at the end of the page make it an error.
    if (!stack_.empty()) throw PdfError::decode_error("stack not empty");
    if (!cur_item_) return std::nullopt;
    ArenaContainer page = std::move(*cur_item_);
    cur_item_.reset();
    ArenaPage out(arena_.bump());
    out.items = std::move(page.items);
    out.bbox = page.bbox;
    out.rotate = 0.0;
    // Pages are numbered consecutively from the pageno given to the constructor.
    out.pageid = pageno_;
    ++pageno_;
    return out;
}

namespace {

// The owned items of the text-only mode: glyphs with their box, text,
// metrics and marked-content id, figures with their items.
struct TextItems {
    // Resolves the interned keys held by the arena records.
    const arena::ArenaContext& a;
    // Where glyphs bound for the analysis keep their styles and long texts.
    layout::TextArena* text_arena = nullptr;
    // Where large item lists come from.
    SpareItemLists* lists = nullptr;
    // Glyphs of one marked-content id share its style.
    std::optional<std::int32_t> last_mcid{};
    // The style cached for last_mcid.
    layout::SharedGlyphStyle last_style{};

    // A new style is made only when the mcid changes between consecutive glyphs: ids 3, 3, 5, 3
    // make three styles. Glyphs with no mcid share an empty style.
    const layout::SharedGlyphStyle& style_of(const std::optional<std::int32_t>& mcid) {
        if (mcid != last_mcid) {
            last_mcid = mcid;
            layout::GlyphStyle s;
            s.mcid = mcid;
            last_style = mcid ? layout::SharedGlyphStyle::make(std::move(s)) : layout::SharedGlyphStyle();
            // The text arena keeps the style alive, because stored_glyph hands the analysis only a
            // borrowed reference.
            if (text_arena) text_arena->keep(last_style);
        }
        return last_style;
    }

    layout::LTChar glyph(const arena::ArenaChar& c) {
        return layout::LTChar::with_style(c.bbox, layout::InlineText(a.resolve(c.text)), c.size, c.upright, c.adv,
                                          c.matrix, style_of(c.mcid));
    }

    // A glyph for the analysis: its style borrowed from the text arena, a
    // long text stored there.
    layout::LTChar stored_glyph(const arena::ArenaChar& c) {
        const layout::SharedGlyphStyle& style = style_of(c.mcid);
        // text_arena must be set here; end_page sets it whenever glyphs are sent to the analysis.
        return layout::LTChar::with_style(c.bbox, text_arena->text(a.resolve(c.text)), c.size, c.upright, c.adv,
                                          c.matrix, style.borrow());
    }

    // Chars go to `glyphs` when given, else among the items.
    void run(std::pmr::vector<ArenaItem>& items, std::vector<layout::LTItem>& out,
             layout::AnalysisStore* glyphs = nullptr) {
        // Chars bound for the analysis are counted so that the store grows once and out is sized
        // only for the remaining items.
        std::size_t count = 0;
        if (glyphs)
            for (const ArenaItem& item : items) count += std::holds_alternative<arena::ArenaChar>(item.value);
        if (glyphs) glyphs->chars.reserve(glyphs->chars.size() + count);
        const std::size_t own = items.size() - count;
        // A list of at least one own block of bytes is taken from the spare lists, and only when
        // out is still empty.
        if (lists && out.empty() && own * sizeof(layout::LTItem) >= arena::BumpAllocator::kOwnBlock)
            out = lists->take(own, a.spare());
        out.reserve(own);
        for (ArenaItem& item : items) {
            if (const auto* c = std::get_if<arena::ArenaChar>(&item.value)) {
                // Only chars and figures become items here; other records are skipped.
                if (glyphs) glyphs->push_char(stored_glyph(*c));
                else out.emplace_back(glyph(*c));
            } else if (auto* f = std::get_if<arena::ArenaFigure>(&item.value)) {
                layout::LTFigure fig(std::string(a.resolve(f->name)), f->bbox, f->matrix);
                // Chars inside a nested figure stay among that figure's items, because the
                // recursive call passes no glyph store.
                run(f->items, fig.container.items);
                out.emplace_back(model::Box<layout::LTFigure>(std::move(fig)));
            }
        }
    }
};

}  // namespace

std::optional<LTPage> PDFLayoutAnalyzer::end_page() {
    std::optional<ArenaPage> arena_page = end_page_arena();
    if (!arena_page) return std::nullopt;
    // With layout parameters the page's chars go straight to the analysis,
    // never among its items; the analysis frees their list before the page
    // ends.
    layout::AnalysisStore glyphs(arena_.scratch());
    // Without layout parameters every char stays among the page's items.
    layout::AnalysisStore* into = laparams_ ? &glyphs : nullptr;
    LTPage page;
    if (text_only_) {
        page = LTPage(arena_page->pageid, arena_page->bbox, arena_page->rotate);
        // The page's text is written before the page ends: its text arena's
        // large blocks serve the call's next pages.
        if (into) into->text_arena = layout::TextArena::make(arena_.shared_spare());
        TextItems{arena_, into ? into->text_arena.get() : nullptr, spare_lists_}.run(arena_page->items,
                                                                                     page.container.items, into);
    } else if (into) {
        // materialize also moves the chars into the glyph store for the analysis.
        page = layout::materialize(std::move(*arena_page), arena_, glyphs);
    } else {
        page = layout::materialize(std::move(*arena_page), arena_);
    }
    // The records are read: their lists go back to the arena before the
    // analysis makes its own, which may take the same large blocks.
    arena_page.reset();
    // The analysis consumes the glyph store; without parameters the page is returned unanalyzed.
    if (laparams_) page.container.analyze(*laparams_, std::move(glyphs));
    return page;
}

// Best fit: the smallest list whose capacity holds n. With capacities 100, 400 and 250 and n of
// 200, the 250 list is taken; with none large enough, an empty vector comes back.
std::vector<layout::LTItem> SpareItemLists::take(std::size_t n, arena::SpareBlocks& spare) {
    std::vector<layout::LTItem> out;
    {
        std::lock_guard lock(mutex_);
        auto best = lists_.end();
        for (auto it = lists_.begin(); it != lists_.end(); ++it)
            if (it->capacity() >= n && (best == lists_.end() || it->capacity() < best->capacity())) best = it;
        if (best == lists_.end()) {
            arena::SpareBlocks::note_made();  // the caller makes one
            return out;
        }
        out = std::move(*best);
        lists_.erase(best);
    }
    // The taken list's bytes leave the spare pool's account; this is done after the lock is
    // released.
    spare.release(out.capacity() * sizeof(layout::LTItem));
    return out;
}

// Lists inside figures are offered first, so that their large lists can be reused as well.
void SpareItemLists::keep_list(std::vector<layout::LTItem>& items, arena::SpareBlocks& spare) {
    for (layout::LTItem& item : items)
        if (auto* f = std::get_if<model::Box<layout::LTFigure>>(&item)) keep_list((*f)->container.items, spare);
    const std::size_t bytes = items.capacity() * sizeof(layout::LTItem);
    // Lists under one own block of bytes are not kept.
    if (bytes < arena::BumpAllocator::kOwnBlock) return;
    // clear keeps the capacity, so a kept list retains its allocation but holds no items.
    items.clear();
    // The pool may refuse the bytes, in which case the list is not kept.
    if (!spare.admit(bytes)) return;
    std::lock_guard lock(mutex_);
    try {
        lists_.push_back(std::move(items));
    } catch (...) {
        spare.release(bytes);  // no room to note it: not kept
    }
}

void SpareItemLists::keep(LTPage& page, arena::SpareBlocks& spare) {
    keep_list(page.container.items, spare);
    // The page's item list is reset to empty, whatever keep_list left in it.
    page.container.items = {};
}

std::size_t SpareItemLists::count() const {
    std::lock_guard lock(mutex_);
    return lists_.size();
}

const LTPage& PDFPageAggregator::get_result() const {
    // Throws until a page result has been stored.
    if (!result_) throw PdfError::decode_error("No result available");
    return *result_;
}

// ---------------------------------------------------------------- glyph placement

namespace {

// A font name cut to the bound on names, at a UTF-8 character boundary.
std::string_view clip_name(std::string_view name) {
    // Backs off continuation bytes so that no character is cut: with a limit of 4 and "abc"
    // followed by a 3-byte character, byte 4 is a continuation, byte 3 is a lead byte, and "abc"
    // is returned.
    if (name.size() <= limits::kMaxNameBytes) return name;
    std::size_t n = limits::kMaxNameBytes;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

}  // namespace

struct PDFLayoutAnalyzer::GlyphContext {
    double fontsize;
    // Horizontal scaling as a fraction, so 100% is 1.0.
    double scaling;  // the fraction
    double rise;
    StringKey fontname;
    StringKey ncs_name;
    StringKey scs_name;
    ColorId ncolor;
    ColorId scolor;
    std::optional<std::int32_t> mcid;
    std::optional<StringKey> tag;
    bool font_vertical;
    // Font descent as a fraction of the font size; it places the bottom of a horizontal glyph box.
    double descent;
    // The fallback glyph: text-space box and orientation, fixed per sequence.
    bool fallback_upright;
};

// Fills in the fields every glyph of a sequence shares; with no container nothing is recorded.
void PDFLayoutAnalyzer::record_char(arena::ArenaChar ch, const GlyphContext& g) {
    if (!cur_item_) return;
    ch.fontname = g.fontname;
    ch.mcid = g.mcid;
    ch.tag = g.tag;
    ch.ncs_name = g.ncs_name;
    ch.scs_name = g.scs_name;
    ch.ncolor = g.ncolor;
    ch.scolor = g.scolor;
    cur_item_->add(ArenaItem{std::move(ch)});
}

double PDFLayoutAnalyzer::render_char(const Matrix& matrix, const font::PDFCIDFont& font,
                                      const font::PDFCIDFont::Glyph& glyph, const GlyphContext& g) {
    const std::uint32_t cid = glyph.cid;
    const double fontsize = g.fontsize;
    const double width = font.char_width(cid);
    // The advance is the scaled width at the font size: a width of 0.5 at size 12 and scaling 1
    // gives 6.
    const double adv = g.scaling * (fontsize * width);
    Rect box;
    const font::CharDisp disp =
        g.font_vertical ? font.char_disp(cid) : font::CharDisp(font::CharDisp::Horizontal{width});
    if (const font::VerticalDisp* v = g.font_vertical ? disp.if_vertical() : nullptr) {
        // Vertical placement: vx defaults to half the font size, and vy is in thousandths. At size
        // 10 with vx absent and vy 880, vx is 5 and vy is 1.2, so x runs from -5 to 5.
        const double vx = v->vx ? fontsize * *v->vx * 0.001 : fontsize * 0.5;
        const double vy = fontsize * (1000 - v->vy) * 0.001;
        box = map_box(matrix, -vx, fontsize - vx, g.rise + vy + adv, g.rise + vy);
    } else {
        // At size 10 with descent -0.2 and no rise, the box runs from y=-2 to y=8.
        const double y0 = g.rise + fontsize * g.descent;
        const double y1 = fontsize + y0;
        box = map_box(matrix, 0, adv, y0, y1);
    }
    // The advance is returned even when nothing is recorded, so the pen still moves.
    if (!cur_item_) return adv;
    arena::ArenaChar ch;
    ch.bbox = box;
    if (std::optional<std::string> text = font.glyph_text(glyph)) {
        // A text of several characters costs one item per character.
        const auto chars = static_cast<std::size_t>(std::count_if(
            text->begin(), text->end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
        // Counting bytes that are not continuations counts characters: a ligature mapped to "fi"
        // takes one extra item beyond the glyph's own.
        if (chars > 1) take_items(chars - 1, true);
        ch.text = arena_.intern(valid_utf8(*text, text_storage_));
    } else {
        ch.text = arena_.intern(handle_undefined_char(cid));
    }
    // Size is the box width for vertical fonts and its height for horizontal ones.
    ch.size = g.font_vertical ? box[2] - box[0] : box[3] - box[1];
    const double a = matrix[0], b = matrix[1], c = matrix[2], d = matrix[3];
    // The identity matrix (a=d=1, b=c=0) is upright; a mirroring matrix, or a negative scaling, is
    // not.
    ch.upright = (g.scaling * (a * d) > 0) && (b * c <= 0);
    ch.adv = adv;
    ch.matrix = matrix;
    record_char(std::move(ch), g);
    return adv;
}

double PDFLayoutAnalyzer::render_char_without_font(const Matrix& m, std::uint32_t cid, const GlyphContext& g) {
    // With no font, every glyph is 0.6 em wide and its box runs from -0.25 em: at size 10 and
    // scaling 1, w is 6 and y runs from -2.5 to 7.5.
    const double w = (g.fontsize * g.scaling) * 0.6;
    if (!cur_item_) return w;
    const double bottom = g.rise + g.fontsize * -0.25;
    const double top = g.fontsize + bottom;
    arena::ArenaChar ch;
    ch.bbox = map_box(m, 0, w, bottom, top);
    // Printable ASCII codes stand for themselves; all others use the cid placeholder.
    if (cid >= 32 && cid <= 126) {
        const char c = static_cast<char>(cid);
        ch.text = arena_.intern(std::string_view(&c, 1));
    } else {
        ch.text = arena_.intern(handle_undefined_char(cid));
    }
    ch.size = ch.bbox[3] - ch.bbox[1];
    ch.upright = g.fallback_upright;
    ch.adv = w;
    ch.matrix = m;
    record_char(std::move(ch), g);
    return w;
}

void PDFLayoutAnalyzer::render_text_sequence(PDFTextState& ts, std::span<const PDFTextSeqItem> seq,
                                             const PDFGraphicState& gs) {
    // Clearing bit 2 maps render mode 7 onto 3, so both invisible modes are skipped while modes 4
    // to 6 are kept.
    if ((ts.render & ~4) == 3) return;  // invisible text, with or without clipping
    const Matrix M = utils::mult_matrix(ts.matrix, ctm_);
    // Tz percent becomes a fraction. TJ numbers are thousandths of text space: at size 12 and
    // scaling 1, the number -250 moves the pen by 3.
    const double G = ts.scaling * 0.01;
    const double dxscale = (ts.fontsize * 0.001) * G;
    const double cs = ts.charspace * G;
    const double ws = G * ts.wordspace;
    const font::PDFCIDFont* font = ts.font.get();
    const bool vertical = font && font->is_vertical();

    GlyphContext g{};
    g.fontsize = ts.fontsize;
    g.scaling = G;
    g.rise = ts.rise;
    g.font_vertical = vertical;
    // Shared fields are interned once per sequence, and only when chars will be recorded;
    // otherwise only the descent is needed.
    if (cur_item_ && !text_only_) {
        // Everything a glyph record shares with its sequence, interned once.
        if (font) {
            const std::optional<std::string_view> name = font->fontname();
            g.fontname =
                arena_.intern(name ? valid_utf8(clip_name(*name), text_storage_) : std::string_view("unknown"));
            g.descent = font->get_descent();
        } else {
            g.fontname =
                arena_.intern(ts.fontname ? valid_utf8(*ts.fontname, text_storage_) : std::string_view("unknown"));
        }
        g.ncs_name = arena_.intern(valid_utf8(gs.ncs.name, text_storage_));
        g.scs_name = arena_.intern(valid_utf8(gs.scs.name, text_storage_));
        const std::vector<double> nc = gs.ncolor.to_vec();
        const std::vector<double> sc = gs.scolor.to_vec();
        g.ncolor = arena_.intern_color(nc);
        g.scolor = arena_.intern_color(sc);
        g.mcid = current_mcid();
        g.tag = current_tag_key();
        // The fallback orientation depends only on the sequence matrix, so it is fixed for all its
        // glyphs.
        g.fallback_upright = ((M[0] * M[3]) * G > 0) && (M[1] * M[2] <= 0);
    } else if (font) {
        g.descent = font->get_descent();
    }

    // The pen starts at the line position and is written back after the last glyph.
    double x = ts.linematrix[0], y = ts.linematrix[1];
    // Character spacing goes before each glyph that follows a glyph or a TJ number, never before
    // the sequence's first glyph.
    bool needcharspace = false;
    for (const PDFTextSeqItem& item : seq) {
        if (item.kind == PDFTextSeqItem::Kind::Number) {
            // A TJ number moves the pen down in vertical text and left in horizontal text.
            if (vertical) y -= dxscale * item.number;
            else x -= dxscale * item.number;
            needcharspace = true;
            continue;
        }
        // Each glyph, and each byte that makes none, costs an item: past four
        // bytes per item left, a string is not decoded further (and with
        // none left, the refused take ends the page).
        const std::size_t left = page_items_left();
        if (left == 0) {
            if (!item.bytes.empty()) take_unrecorded(1);
            continue;
        }
        // Guards 4 * left against overflow.
        const std::size_t most = left > SIZE_MAX / 4 ? SIZE_MAX : 4 * left;
        // With 3 items left, at most 12 bytes of the string are decoded.
        const std::span<const std::uint8_t> shown = item.bytes.first(std::min(item.bytes.size(), most));
        std::size_t dropped = 0;
        if (font) {
            // decode_into fills glyphs_ and returns the count of bytes that made no glyph.
            dropped = font->decode_into(shown, glyphs_);
        } else {
            glyphs_.clear();
            // Without a font each byte is a glyph whose cid is the byte.
            for (std::uint8_t b : shown) glyphs_.push_back({b, b});
        }
        // If the bytes that made no glyph cannot be charged, the whole string is skipped.
        if (dropped > 0 && !take_unrecorded(dropped)) continue;
        for (const font::PDFCIDFont::Glyph& glyph : glyphs_) {
            const std::uint32_t cid = glyph.cid;
            // A refused glyph stops this string; later strings and numbers are still processed.
            if (!take_glyph()) break;
            if (needcharspace) {
                if (vertical) y += cs;
                else x += cs;
            }
            // The glyph's origin is the pen position in the sequence matrix.
            const Matrix m = utils::translate_matrix(M, {x, y});
            const double adv = font ? render_char(m, *font, glyph, g) : render_char_without_font(m, cid, g);
            if (vertical) y += adv;
            else x += adv;
            // Word spacing applies only to cid 32, after its advance.
            if (ws != 0 && cid == 32) {  // a NaN counts as not zero
                if (vertical) y += ws;
                else x += ws;
            }
            needcharspace = true;
        }
    }
    ts.linematrix = {x, y};
}

// ---------------------------------------------------------------- path painting

namespace {

// Maps each segment kind to its path-operator letter; the final return is reached only for values
// outside the listed kinds.
char letter_of(PathSegment::Kind k) {
    switch (k) {
        case PathSegment::Kind::MoveTo: return 'm';
        case PathSegment::Kind::LineTo: return 'l';
        case PathSegment::Kind::CurveTo: return 'c';
        case PathSegment::Kind::ClosePath: return 'h';
    }
    return 'h';
}

}  // namespace

void PDFLayoutAnalyzer::paint_path(const PDFGraphicState& gs, bool stroke, bool fill, bool evenodd,
                                   std::span<const PathSegment> path) {
    // A path must start with a move; empty paths and text-only mode record nothing.
    if (text_only_ || path.empty() || path[0].kind != PathSegment::Kind::MoveTo) return;
    // The dash state is charged before any piece is recorded.
    if (!take_dash(gs)) return;
    // One item per piece; past the budget the rest is not recorded.
    std::size_t moves = 0;
    for (const PathSegment& s : path) moves += s.kind == PathSegment::Kind::MoveTo;
    // A single move means the whole path is one piece.
    if (moves == 1) {
        if (take_item()) paint_subpath(gs, stroke, fill, evenodd, path);
        return;
    }
    // Split into the pieces "m[^m]+": each move with what follows it up to
    // the next move; a move followed directly by another move (or by the
    // end) belongs to no piece and is dropped.
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = start + 1;
        while (end < path.size() && path[end].kind != PathSegment::Kind::MoveTo) ++end;
        // For m l m m l h the pieces are m l and m l h; the lone middle m is dropped.
        if (path[start].kind == PathSegment::Kind::MoveTo && end - start >= 2) {
            // Once the budget refuses an item, the remaining pieces are dropped.
            if (!take_item()) return;
            paint_subpath(gs, stroke, fill, evenodd, path.subspan(start, end - start));
        }
        start = end;
    }
}

void PDFLayoutAnalyzer::paint_subpath(const PDFGraphicState& gs, bool stroke, bool fill, bool evenodd,
                                      std::span<const PathSegment> path) {
    // Shape letters and one point per operator, through the CTM.
    std::string shape;
    shape.reserve(path.size());
    std::vector<utils::Point> pts;
    pts.reserve(path.size());
    std::vector<utils::PathSegment> original;
    original.reserve(path.size());
    // The transformed start point is the point a closepath returns to.
    const utils::Point first = utils::apply_matrix_pt(ctm_, {path[0].p[0], path[0].p[1]});
    for (const PathSegment& s : path) {
        const char letter = letter_of(s.kind);
        shape.push_back(letter);
        switch (s.kind) {
            case PathSegment::Kind::MoveTo:
            case PathSegment::Kind::LineTo: {
                const utils::Point p = utils::apply_matrix_pt(ctm_, {s.p[0], s.p[1]});
                pts.push_back(p);
                original.emplace_back(letter, std::vector<utils::Point>{p});
                break;
            }
            case PathSegment::Kind::CurveTo: {
                std::vector<utils::Point> three;
                three.reserve(3);
                // All three curve points go into the original path, but only the end point goes
                // into pts.
                for (int i = 0; i < 3; ++i) three.push_back(utils::apply_matrix_pt(ctm_, {s.p[2 * i], s.p[2 * i + 1]}));
                pts.push_back(three.back());
                original.emplace_back(letter, std::move(three));
                break;
            }
            case PathSegment::Kind::ClosePath:
                pts.push_back(first);
                original.emplace_back(letter, std::vector<utils::Point>{});
                break;
        }
    }
    // A closing point that repeats the start is redundant.
    if (shape.size() > 3 && shape.ends_with("lh") && pts.size() >= 2 && pts[pts.size() - 2] == pts[0]) {
        shape.resize(shape.size() - 2);
        shape.push_back('h');
        pts.pop_back();
    }
    arena::ArenaPathStyle style;
    style.linewidth = gs.linewidth;
    style.stroke = stroke;
    style.fill = fill;
    style.evenodd = evenodd;
    {
        const std::vector<double> sc = gs.scolor.to_vec();
        const std::vector<double> nc = gs.ncolor.to_vec();
        style.stroking_color = arena_.intern_color(sc);
        style.non_stroking_color = arena_.intern_color(nc);
    }
    style.original_path = std::move(original);
    style.dashing_style = gs.dash;  // shares the state's array
    style.mcid = current_mcid();
    style.tag = current_tag_key();
    // With no open container the built style is discarded.
    if (!cur_item_) return;

    // A lone segment, closed or open, is a line from its first two points.
    if (shape == "ml" || shape == "mlh") {
        arena::ArenaLine line;
        static_cast<arena::ArenaPathStyle&>(line) = std::move(style);
        line.p0 = pts[0];
        line.p1 = pts[1];
        cur_item_->add(ArenaItem{std::move(line)});
        return;
    }
    if ((shape == "mlllh" || shape == "mllll") && pts.size() == 5) {
        const auto [x0, y0] = pts[0];
        const auto [x1, y1] = pts[1];
        const auto [x2, y2] = pts[2];
        const auto [x3, y3] = pts[3];
        const bool closed = pts[4] == pts[0];
        // square1 is a rectangle traced vertical side first, square2 one traced horizontal side
        // first; approx_eq tolerates small rounding.
        const bool square1 = approx_eq(x0, x1) && approx_eq(y1, y2) && approx_eq(x2, x3) && approx_eq(y3, y0);
        const bool square2 = approx_eq(y0, y1) && approx_eq(x1, x2) && approx_eq(y2, y3) && approx_eq(x3, x0);
        if (closed && (square1 || square2)) {
            arena::ArenaRect rect;
            static_cast<arena::ArenaPathStyle&>(rect) = std::move(style);
            // The box is taken from corners 0 and 2 unsorted: (0,0), (0,5), (4,5), (4,0), (0,0)
            // gives {0,0,4,5}.
            rect.bbox = {x0, y0, x2, y2};
            cur_item_->add(ArenaItem{std::move(rect)});
            return;
        }
    }
    // Any other shape becomes a curve with one point per operator.
    arena::ArenaCurve curve;
    static_cast<arena::ArenaPathStyle&>(curve) = std::move(style);
    curve.pts = std::move(pts);
    cur_item_->add(ArenaItem{std::move(curve)});
}

}  // namespace tessera::converter
