// The layout devices: the receiving end of the content interpreter. The
// analyser records a page's glyphs, paths, images and figures as compact
// records in the worker's page arena; the page aggregator turns the finished
// page into an analysed LTPage, the table collector hands it on in record
// form, and the edge probe only notes whether anything draws a line.
#pragma once

#include <cstdint>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/arena/page_arena.hpp"
#include "tessera/arena/types.hpp"
#include "tessera/font/font.hpp"
#include "tessera/interp/device.hpp"
#include "tessera/layout/params.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

namespace tessera::font {
class PDFFont;
}

namespace tessera::converter {

using arena::ArenaItem;
using arena::ArenaPage;
using arena::ColorId;
using arena::StringKey;
using interp::PathSegment;
using interp::PDFTextSeqItem;
using layout::LAParams;
using layout::LTPage;
using model::PDFColorSpace;
using model::PDFGraphicState;
using model::PDFTextState;
using utils::Matrix;
using utils::Rect;

// Where recorded images are exported to (a file writer); errors are the
// sink's own business and never reach the page.
class ImageSink {
public:
    virtual ~ImageSink() = default;
    virtual void export_image(std::string_view name, const model::PDFStream& stream,
                              std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize,
                              std::int32_t bits, std::span<const std::string_view> colorspace) noexcept = 0;
};

// Item lists of a text extraction's analysed pages, kept cleared once a
// page's text is written, for the lists of the call's next pages: a form
// that draws a few hundred thousand glyphs leaves a list of tens of
// megabytes, which the system would otherwise unmap and the next page fault
// in again. Only lists of BumpAllocator::kOwnBlock bytes or more are kept,
// counted under the bound of the call's spare set (SpareBlocks::admit).
// Shared by the call's workers.
class SpareItemLists {
public:
    // A list with room for `n` items: the smallest kept one that has it, or
    // an empty one.
    std::vector<layout::LTItem> take(std::size_t n, arena::SpareBlocks& spare);
    // Keeps the large item lists of `page` and of its figures, cleared,
    // while `spare` admits them; the page is left without items.
    void keep(LTPage& page, arena::SpareBlocks& spare);
    std::size_t count() const;

private:
    void keep_list(std::vector<layout::LTItem>& items, arena::SpareBlocks& spare);

    mutable std::mutex mutex_;
    std::vector<std::vector<layout::LTItem>> lists_;
};

// An open page or figure container.
struct ArenaContainer {
    std::pmr::vector<ArenaItem> items;
    Rect bbox{};

    static ArenaContainer new_in(const Rect& bbox, std::pmr::memory_resource* mem) {
        return ArenaContainer{std::pmr::vector<ArenaItem>(mem), bbox};
    }
    void add(ArenaItem item) { items.push_back(std::move(item)); }
};

struct FigureState {
    StringKey name = 0;
    Rect bbox{};  // as begin_figure received it: (x, y, width, height)
    Matrix matrix = utils::kMatrixIdentity;
    bool dropped = false;  // past the page's item cap: opened, never recorded
};

// The items one page records, within its bound: limits::page_bound over the
// items its content bought. Past a bound below limits::kMaxPageItems the
// page ends, keeping what it recorded; past the cap itself it records no
// more paths, images or figures, and records glyphs (and takes the bytes of
// strings), limits::kMaxGlyphsPastPageItems more, so that the text of a
// dense plot survives, and ends past those. What it takes is held for the
// call's bound on what its pages at work hold together (meter::hold_items),
// in blocks.
class PageItems {
public:
    void restart() {
        taken_ = glyphs_past_ = held_ = 0;
        bound_ = limits::kMaxItemsPerPage;
        ended_ = capped_ = false;
    }
    void set_bound(std::uint64_t bound) { bound_ = bound; }
    // Takes `n` items, glyphs (or bytes of strings) when `glyphs`; false,
    // taking none, once they are not there.
    bool take(std::uint64_t n, bool glyphs) {
        if (ended_) return false;
        if (taken_ <= bound_ && n <= bound_ - taken_) {
            taken_ += n;
        } else if (bound_ < limits::kMaxPageItems) {
            ended_ = true;
            return false;
        } else {
            capped_ = true;
            if (!glyphs) return false;
            if (n > limits::kMaxGlyphsPastPageItems - glyphs_past_) {
                ended_ = true;
                return false;
            }
            glyphs_past_ += n;
            taken_ += n;
        }
        if (taken_ > held_) hold();
        return true;
    }
    std::uint64_t taken() const { return taken_; }
    // Whether the page must end: a take past its bound was refused.
    bool ended() const { return ended_; }
    // Whether the page passed the cap: it records glyphs alone.
    bool capped() const { return capped_; }
    // The most glyphs a take may still get.
    std::uint64_t available() const {
        if (ended_) return 0;
        const std::uint64_t within = taken_ < bound_ ? bound_ - taken_ : 0;
        const std::uint64_t past = bound_ >= limits::kMaxPageItems ? limits::kMaxGlyphsPastPageItems - glyphs_past_ : 0;
        return within + past;
    }

private:
    static constexpr std::uint64_t kBlock = 1024;
    // Every block also runs the thread's work poll when it is due (one
    // operator may show millions of glyphs), and ends the page once the
    // call is stopped.
    [[gnu::noinline]] void hold() {
        const std::uint64_t more = (taken_ - held_ + kBlock - 1) / kBlock * kBlock;
        held_ += more;
        meter::hold_items(more);
        if (!meter::tick()) ended_ = true;
    }
    std::uint64_t taken_ = 0;
    std::uint64_t glyphs_past_ = 0;  // taken past the cap
    std::uint64_t held_ = 0;         // held for the call (a few blocks' more)
    std::uint64_t bound_ = limits::kMaxItemsPerPage;
    bool ended_ = false;
    bool capped_ = false;
};

struct MarkedContentState {
    std::optional<std::int32_t> mcid;
    StringKey tag = 0;
    // The MCID of this sequence or of the nearest enclosing one that has one.
    std::optional<std::int32_t> innermost_mcid;
};

// `approx_eq` of the path classification: |a - b| < 1e-6, false with a NaN.
inline bool approx_eq(double a, double b) { return std::abs(a - b) < 1e-6; }

// The same text with every ill-formed UTF-8 subsequence replaced by U+FFFD;
// a view of `text` itself when it is well formed (the common case), else of
// `storage`.
std::string_view valid_utf8(std::string_view text, std::string& storage);

class PDFLayoutAnalyzer {
public:
    PDFLayoutAnalyzer(std::optional<LAParams> laparams, std::int32_t pageno, arena::PageArena& arena,
                      ImageSink* image_writer = nullptr);

    void set_ctm(const Matrix& ctm) { ctm_ = ctm; }
    void begin_page(const Rect& mediabox, const Matrix& ctm);
    void begin_figure(std::string_view name, const Rect& bbox, const Matrix& matrix);
    void end_figure(std::string_view name);
    void render_image(std::string_view name, const model::PDFStream& stream);
    void begin_tag(const parser::PSLiteral& tag, const interp::StackDict* props);
    void end_tag();
    std::optional<ArenaPage> end_page_arena();
    std::optional<LTPage> end_page();

    // Glyph placement: one record per code of the sequence; the pen's end
    // position is written back to textstate.linematrix.
    void render_text_sequence(PDFTextState& textstate, std::span<const PDFTextSeqItem> seq,
                              const PDFGraphicState& graphicstate);
    // Path painting: lines, rectangles and curves by the operator letters.
    void paint_path(const PDFGraphicState& gstate, bool stroke, bool fill, bool evenodd,
                    std::span<const PathSegment> path);

    std::optional<std::int32_t> current_mcid() const;
    std::optional<StringKey> current_tag_key() const;
    bool in_figure() const { return !stack_.empty(); }
    // True once an item was refused that ends the page: the page had
    // recorded as many as it may hold. (A query: it takes nothing.)
    bool budget_spent() const { return items_.ended(); }
    // True once the page passed its item cap: figures are dropped (a form
    // runs nothing), and only glyphs are recorded.
    bool figures_dropped() const { return items_.capped(); }
    // Items the page has taken so far: one per glyph (one per character of
    // a glyph's text, and per byte that makes no glyph), path piece, image
    // and figure, in every recording mode.
    std::uint64_t items_taken() const { return items_.taken(); }
    // Those of them that record something: all but the bytes that make no
    // glyph.
    std::uint64_t items_recorded() const { return items_.taken() - unrecorded_; }
    // The page's content pays for `items` items (see interp::PDFDevice).
    void set_items_paid(std::uint64_t items) { items_.set_bound(limits::page_bound(limits::kMaxItemsPerPage, items)); }

    // Text-only recording, for callers that read nothing of the page but
    // its text (the text converter): paths and images are not recorded and
    // glyphs materialise without font name, colours, colour spaces or tag.
    // The analysis reads none of those, so the text is the same.
    void set_text_only(bool on) { text_only_ = on; }
    bool text_only() const { return text_only_; }
    // Where a text-only page takes its large item lists from (the call's).
    void set_spare_lists(SpareItemLists* lists) { spare_lists_ = lists; }

    std::int32_t pageno() const { return pageno_; }
    const Matrix& ctm() const { return ctm_; }
    const std::optional<LAParams>& laparams() const { return laparams_; }
    arena::ArenaContext& arena() { return arena_; }
    // The container receiving items, if any (for tests).
    const ArenaContainer* cur_item() const { return cur_item_ ? &*cur_item_ : nullptr; }

private:
    // What stays the same for every glyph of one shown sequence.
    struct GlyphContext;
    double render_char(const Matrix& matrix, const font::PDFCIDFont& font, const font::PDFCIDFont::Glyph& glyph,
                       const GlyphContext& g);
    double render_char_without_font(const Matrix& m, std::uint32_t cid, const GlyphContext& g);
    // Appends the glyph with what it shares with its sequence, when a container is open.
    void record_char(arena::ArenaChar ch, const GlyphContext& g);
    void paint_subpath(const PDFGraphicState& gstate, bool stroke, bool fill, bool evenodd,
                       std::span<const PathSegment> path);

    std::int32_t pageno_;
    std::optional<LAParams> laparams_;
    std::vector<ArenaContainer> stack_;
    std::vector<FigureState> figure_stack_;
    std::optional<ArenaContainer> cur_item_;
    Matrix ctm_ = utils::kMatrixIdentity;
    ImageSink* image_writer_;
    arena::ArenaContext arena_;
    std::vector<MarkedContentState> marked_content_stack_;
    bool text_only_ = false;
    SpareItemLists* spare_lists_ = nullptr;
    PageItems items_;
    std::uint64_t unrecorded_ = 0;  // items taken for bytes that make no glyph
    // The dash last paid for, held so that its array is not another's.
    model::Dash charged_dash_;
    // Takes `n` items, glyphs (or bytes of strings) when `glyphs`; false,
    // taking none, once they are not there.
    bool take_items(std::size_t n, bool glyphs = false) {
        if (items_.take(n, glyphs)) return true;
        meter::note_cut("page items");
        return false;
    }
    bool take_item() { return take_items(1); }
    bool take_glyph() { return take_items(1, true); }
    // The items a long dash array costs the first path the page records
    // under it (limits::kDashNumbersPerItem), which buy the page no bound;
    // false when they are not there.
    bool take_dash(const PDFGraphicState& gs) {
        const std::vector<double>* array = gs.dash ? gs.dash->shared_pattern() : nullptr;
        if (array == nullptr || array->size() < limits::kDashNumbersPerItem || array == charged_dash_.shared_pattern())
            return true;
        if (!take_unrecorded(array->size() / limits::kDashNumbersPerItem, false)) return false;
        charged_dash_ = *gs.dash;
        return true;
    }
    // Takes `n` items for bytes that make no glyph (or for a dash array:
    // not `glyphs`): work that records nothing.
    bool take_unrecorded(std::size_t n, bool glyphs = true) {
        if (!take_items(n, glyphs)) return false;
        unrecorded_ += n;
        return true;
    }
    // The most items the page may still take.
    std::size_t page_items_left() const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(items_.available(), SIZE_MAX));
    }
    // Reused buffers: the decoded glyphs of a string, a glyph's repaired text.
    std::vector<font::PDFCIDFont::Glyph> glyphs_;
    std::string text_storage_;
};

// What the page aggregator and the table collector share: every painting
// operation goes to the analyser.
class AnalyzerDevice : public interp::PDFDevice {
public:
    void set_ctm(const Matrix& ctm) { analyzer_.set_ctm(ctm); }
    void begin_page(std::uint32_t, const Rect& mediabox, const Matrix& ctm) { analyzer_.begin_page(mediabox, ctm); }
    void begin_figure(std::string_view name, const Rect& bbox, const Matrix& matrix) {
        analyzer_.begin_figure(name, bbox, matrix);
    }
    void end_figure(std::string_view name) { analyzer_.end_figure(name); }
    void paint_path(const PDFGraphicState& gs, bool stroke, bool fill, bool evenodd,
                    std::span<const PathSegment> path) {
        analyzer_.paint_path(gs, stroke, fill, evenodd, path);
    }
    void render_image(std::string_view name, const model::PDFStream& stream) { analyzer_.render_image(name, stream); }
    // The non-stroking colour space comes from the graphics state instead.
    void render_string(PDFTextState& ts, std::span<const PDFTextSeqItem> seq, const PDFColorSpace&,
                       const PDFGraphicState& gs) {
        analyzer_.render_text_sequence(ts, seq, gs);
    }
    bool budget_spent() const { return analyzer_.budget_spent(); }
    bool figures_dropped() const { return analyzer_.figures_dropped(); }
    // A text-only recording counts images and reads none.
    bool reads_images() const { return !analyzer_.text_only(); }
    std::uint64_t items_recorded() const { return analyzer_.items_recorded(); }
    void set_items_paid(std::uint64_t items) { analyzer_.set_items_paid(items); }
    PDFLayoutAnalyzer& analyzer() { return analyzer_; }

protected:
    explicit AnalyzerDevice(PDFLayoutAnalyzer analyzer) : analyzer_(std::move(analyzer)) {}
    PDFLayoutAnalyzer analyzer_;
};

// The device of text and layout extraction: analyser plus the last page.
class PDFPageAggregator : public AnalyzerDevice {
public:
    PDFPageAggregator(std::optional<LAParams> laparams, std::int32_t pageno, arena::PageArena& arena)
        : AnalyzerDevice(PDFLayoutAnalyzer(std::move(laparams), pageno, arena)) {}
    PDFPageAggregator(std::optional<LAParams> laparams, std::int32_t pageno, ImageSink* image_writer,
                      arena::PageArena& arena)
        : AnalyzerDevice(PDFLayoutAnalyzer(std::move(laparams), pageno, arena, image_writer)) {}

    void end_page(std::uint32_t) {
        if (auto page = analyzer_.end_page()) result_ = std::move(*page);
    }
    void begin_tag(const parser::PSLiteral& tag, const interp::StackDict* props) { analyzer_.begin_tag(tag, props); }
    void end_tag() { analyzer_.end_tag(); }

    // The last finished page; PdfError "No result available" before one.
    const LTPage& get_result() const;
    // Moves the last finished page out (the aggregator keeps none).
    std::optional<LTPage> take_result() { return std::exchange(result_, std::nullopt); }

private:
    std::optional<LTPage> result_;
};

// The device of the table paths: the page stays in record form, and marked
// content is not recorded.
class PDFTableCollector : public AnalyzerDevice {
public:
    PDFTableCollector(std::optional<LAParams> laparams, std::int32_t pageno, arena::PageArena& arena)
        : AnalyzerDevice(PDFLayoutAnalyzer(std::move(laparams), pageno, arena)) {}

    void end_page(std::uint32_t) {
        if (auto page = analyzer_.end_page_arena()) result_.emplace(std::move(*page));
    }
    std::optional<ArenaPage> take_result() { return std::exchange(result_, std::nullopt); }

private:
    std::optional<ArenaPage> result_;
};

// Answers whether a page paints any line or curve segment. Once one is
// painted the answer is known, and the interpreter ends the page there. It
// records figures alone, so that a page's form runs are bounded as when it
// is recorded.
class PDFEdgeProbe : public interp::PDFDevice {
public:
    void begin_figure(std::string_view, const Rect&, const Matrix&) { ++figures_; }
    std::uint64_t items_recorded() const { return figures_; }
    void paint_path(const PDFGraphicState&, bool, bool, bool, std::span<const PathSegment> path) {
        if (has_edges) return;
        for (const PathSegment& s : path) {
            if (s.kind == PathSegment::Kind::LineTo || s.kind == PathSegment::Kind::CurveTo) {
                has_edges = true;
                return;
            }
        }
    }
    bool budget_spent() const { return has_edges; }
    bool has_edges = false;

private:
    std::uint64_t figures_ = 0;
};

}  // namespace tessera::converter
