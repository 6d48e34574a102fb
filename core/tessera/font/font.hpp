// Fonts as the text machinery sees them: the PDFFont interface (text, widths
// and displacements per CID), PDFCIDFont, the one real font for simple and
// composite fonts alike, built from a font dictionary, and MockPdfFont, the
// minimal font behind the Python PDFFont class. Also the W-array parser.
//
// Units: stored widths are glyph-space thousandths (1000 is one em);
// char_width answers in text-space units per unit of font size (x 0.001).
// Fonts never change after construction and may be read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tessera/font/cmap.hpp"
#include "tessera/font/encodings.hpp"
#include "tessera/font/metrics.hpp"
#include "tessera/font/unicode_map.hpp"
#include "tessera/font/widths.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::font {

// CID -> width in thousandths, as a W array gives them.
using CidWidths = std::unordered_map<std::uint32_t, double>;

// Displacement of a vertical glyph: the optional horizontal position vector
// and the vertical advance, in thousandths.
struct VerticalDisp {
    std::optional<double> vx;
    double vy = 0;
    friend bool operator==(const VerticalDisp&, const VerticalDisp&) = default;
};

// The displacement of one glyph: its width for a horizontal font, its
// vertical metrics for a vertical one.
struct CharDisp {
    struct Horizontal {
        double width = 0;
        friend bool operator==(const Horizontal&, const Horizontal&) = default;
    };
    using Vertical = VerticalDisp;

    std::variant<Horizontal, Vertical> value;

    CharDisp(Horizontal h) : value(h) {}
    CharDisp(Vertical v) : value(v) {}
    bool is_vertical() const { return value.index() == 1; }
    const Horizontal* if_horizontal() const { return std::get_if<Horizontal>(&value); }
    const Vertical* if_vertical() const { return std::get_if<Vertical>(&value); }
    friend bool operator==(const CharDisp&, const CharDisp&) = default;
};

// What the text machinery asks of a font. Every operation only reads.
class PDFFont {
public:
    virtual ~PDFFont() = default;

    virtual std::optional<std::string> to_unichr(std::uint32_t cid) const = 0;
    // Text-space units per unit of font size.
    virtual double char_width(std::uint32_t cid) const = 0;
    // Thousandths, unscaled.
    virtual double default_width() const = 0;
    // The entries by CID, in runs.
    virtual const WidthTable& widths() const = 0;
    virtual std::optional<std::string_view> fontname() const = 0;
    // Glyph-space thousandths to text space.
    virtual double hscale() const { return 0.001; }
    virtual bool is_vertical() const = 0;
    virtual CharDisp char_disp(std::uint32_t cid) const = 0;
    // Already divided by 1000.
    virtual double get_descent() const = 0;
};

// A reference in a W array followed to its object; nullopt when it cannot be.
using WidthResolver = std::function<std::optional<model::PDFObject>(const model::PDFObjRef&)>;

// The widths of a W array: "c [w0 w1 ...]" gives w_k to CID c+k (a
// non-number takes its CID but gives nothing; the CID wraps past 2^32-1), and
// "first last w" gives w to every CID from first to last (nothing when last
// is below first). Numbers become CIDs truncated toward zero and saturated to
// 0..4294967295. A lone array, and any value that is neither a number nor an
// array, is ignored; references go through `resolver` (without one they are
// ignored). Later entries replace earlier ones. Bounded: a range covers at
// most limits::kMaxWidthRangeSpan CIDs (its first ones), and one call enters
// at most limits::kMaxWidthEntries widths. Never fails.
CidWidths get_widths(std::span<const model::PDFObject> seq, const WidthResolver& resolver = {});

// A table of widths that fonts may share (the fonts naming one W array).
using SharedWidths = std::shared_ptr<const WidthTable>;
// The table of a W array as a font reads it (as get_widths walks it,
// references left unread), and the CIDs it entered, for what building it
// costs.
struct WTable {
    WidthTable table;
    std::size_t entered = 0;
};
WTable w_table(std::span<const model::PDFObject> seq);

// The built-in encoding of a font descriptor's embedded Type 1 or CFF
// program, read by whoever can get at the program (see parse_type1_encoding
// and parse_cff_encoding); nullopt when there is none.
using BuiltinEncodingSource = std::function<std::optional<std::vector<DiffEntry>>(const model::Dict& descriptor)>;

// The code map of a simple Type1 font built on a built-in encoding, when
// Encoding is missing (or of no kind that says anything: null, a number, an
// array, a reference left unresolved) or a dictionary without BaseEncoding
// (its Differences then apply on top): the embedded program's own (the
// descriptor's FontFile, or its FontFile3 of Subtype Type1C, asked of
// `source`; built per font, since the base belongs to the program and not to
// the Encoding object),
// laid over the encoding the font has without it (StandardEncoding, or a
// symbolic standard font's: codes the program leaves out keep that text;
// codes it gives a glyph name that does not decode have none, and codes the
// Differences give such a name have that encoding's text), else that of the
// Symbol and ZapfDingbats standard fonts (see symbolic_standard_font). Null
// otherwise. Every constructor applies the standard fonts' encodings; only a
// loader can give a program's.
SharedEncodingMap builtin_cid2unicode(const model::Dict& font_dict, const BuiltinEncodingSource& source);

// The Unicode map of a TrueType program's cmap, ready to share between the
// fonts built on the program; null when the program cannot be read.
SharedUnicodeMap unicode_map_from_ttf(ByteView program);

// Builds the tables every font shares, each built once per process on first
// use (the base and symbolic encodings, glyph names, the standard-14
// metrics, the empty code map and width table, the JIS map): called at
// start-up, before any thread, so that a child forked while another thread
// built one never waits for it.
void build_shared_font_tables();

// A name's text, or a string's bytes when they are valid UTF-8 (the form a
// font or CMap name takes in a dictionary); nullopt for anything else.
std::optional<std::string> name_text(const model::PDFObject* o);

// The font of both simple and composite fonts. A simple font holds a
// one-byte code map (`cid2unicode`), which also makes it decode one byte per
// CID; a composite font decodes through its `cmap`.
class PDFCIDFont final : public PDFFont {
public:
    // The Python constructor: a font dictionary and optionally its decoded
    // ToUnicode data; no TrueType data, not composite, no fallback name, no
    // shared code map. So the one-byte code map always comes from Encoding.
    explicit PDFCIDFont(const model::Dict& font_dict, std::optional<ByteView> tounicode_data = std::nullopt);

    // The full constructor. `font_dict` is the font dictionary (for a composite
    // font its descendant, holding the parent's ToUnicode and Encoding), with
    // Encoding, Widths, W and FontDescriptor already resolved: a reference
    // left there counts as a value of the wrong kind (a simple font reads an
    // Encoding of the wrong kind as none). `ttf_data` is the
    // decoded FontFile2, `fallback_fontname` the resource name, and
    // `cid2unicode_override` the document's shared map for an indirect
    // Encoding. Never fails: whatever is missing or malformed stays empty or
    // at its default.
    static PDFCIDFont new_with_ttf_and_cid2unicode(const model::Dict& font_dict, std::optional<ByteView> tounicode_data,
                                                   std::optional<ByteView> ttf_data, bool is_type0,
                                                   std::optional<std::string> fallback_fontname,
                                                   SharedEncodingMap cid2unicode_override);

    // Gives the Unicode map read from the TrueType program's cmap when asked;
    // null when there is no program or its cmap cannot be read.
    using TtfMapSource = std::function<SharedUnicodeMap()>;
    // As new_with_ttf_and_cid2unicode, but with the streams already read by
    // a loader, which may share them between fonts: `tounicode` is the
    // parsed ToUnicode map (null without one), the TrueType program's map is
    // asked of `ttf_map` only when the font needs its cmap, so that a loader
    // decodes it only then; and `cmap_override`, when given, is the code map
    // (an embedded CMap a loader parsed from an Encoding stream; a simple
    // font whose Encoding is a stream then decodes through it). `w_widths`,
    // when given, is the table of the font's W that a loader built (and
    // shares between the fonts naming one W), read in place of W; when it
    // is empty the font reads Widths, as it does when W gives nothing.
    static PDFCIDFont build(const model::Dict& font_dict, SharedUnicodeMap tounicode, const TtfMapSource& ttf_map,
                            bool is_type0, std::optional<std::string> fallback_fontname,
                            SharedEncodingMap cid2unicode_override, std::optional<DynCMap> cmap_override = std::nullopt,
                            SharedWidths w_widths = nullptr);

    // The code map a dictionary's Encoding selects (see get_cmap_from_spec).
    static DynCMap get_cmap_from_spec(const model::Dict& font_dict) { return font::get_cmap_from_spec(font_dict); }

    // One glyph of a shown string: its character code (the code's bytes as
    // one big-endian number, as a ToUnicode map keys it) and its CID.
    struct Glyph {
        std::uint32_t code = 0;
        std::uint32_t cid = 0;
    };

    // The CIDs of a shown string: one per byte for a simple font, through the
    // cmap otherwise.
    std::vector<std::uint32_t> decode(ByteView bytes) const;
    // The glyphs of a shown string, as decode reads it, into a caller's
    // buffer (cleared first), to reuse its memory. Returns the bytes that
    // started no code (dropped by a CMap's decoder).
    std::size_t decode_into(ByteView bytes, std::vector<Glyph>& out) const;

    // The Unicode map first; then, for CIDs up to 255, the one-byte code map.
    // The Unicode map is asked with the CID, even when it is a ToUnicode map
    // (keyed by character code): the answer callers of this CID-only form
    // have always had. Text extraction uses glyph_text.
    std::optional<std::string> to_unichr(std::uint32_t cid) const override;
    // The text of a decoded glyph: a ToUnicode map by the glyph's character
    // code; then (no ToUnicode, or it lacks the code) the maps keyed by CID:
    // the collection's or the TrueType program's table; then, for CIDs up to
    // 255, the one-byte code map. With an identity CMap code and CID agree.
    std::optional<std::string> glyph_text(const Glyph& glyph) const;
    // The CID's own width; else, for a standard-14 base font (exact name),
    // its metrics for the character of code point `cid`; else the default.
    double char_width(std::uint32_t cid) const override;
    double default_width() const override { return default_width_; }
    const WidthTable& widths() const override { return *widths_; }
    // `fontname`, else `basefont`.
    std::optional<std::string_view> fontname() const override;
    bool is_vertical() const override { return vertical_; }
    // Horizontal fonts: the CID's char_width. Vertical fonts: the CID's entry
    // in `disps`, else `default_disp`.
    CharDisp char_disp(std::uint32_t cid) const override;
    double get_descent() const override { return descent_; }

    const DynCMap& cmap() const { return cmap_; }
    const std::optional<DynUnicodeMap>& unicode_map() const { return unicode_map_; }
    const SharedEncodingMap& cid2unicode() const { return cid2unicode_; }
    const std::unordered_map<std::uint32_t, VerticalDisp>& disps() const { return disps_; }
    const VerticalDisp& default_disp() const { return default_disp_; }
    const std::optional<std::string>& basefont() const { return basefont_; }
    // The display name as stored: descriptor FontName, else base font, else
    // the fallback name.
    const std::optional<std::string>& fontname_field() const { return fontname_; }

    // A map the font may hold in common with other fonts (its parsed
    // ToUnicode or TrueType map, its code map, its widths): the map's address, which
    // fonts holding the same map share, and the bytes it holds. A font
    // without such a map has a null `id` and no bytes there.
    struct SharedPart {
        const void* id = nullptr;
        std::size_t bytes = 0;
    };
    // Estimates of memory, for caches bounded by it. Maps shared with
    // tables that outlive every font (a document's encoding maps, the
    // predefined CMaps) count nowhere. own_bytes: the font itself, its
    // shared parts left out; memory_bytes: with them.
    std::size_t own_bytes() const;
    std::array<SharedPart, 3> shared_parts() const;
    std::size_t memory_bytes() const;

private:
    friend void build_shared_font_tables();
    PDFCIDFont() = default;
    static const SharedWidths& no_widths();
    // The one-byte code map's text of a CID up to 255; null without one.
    const std::string* code_map_text(std::uint32_t cid) const;

    DynCMap cmap_;
    std::optional<DynUnicodeMap> unicode_map_;
    // unicode_map_ came from ToUnicode and is keyed by character code.
    bool unicode_map_by_code_ = false;
    // Beside a ToUnicode map: the collection's CID-keyed table, for the codes
    // the ToUnicode map lacks (a process-wide table, never a parsed one).
    std::optional<DynUnicodeMap> cid_unicode_map_;
    SharedEncodingMap cid2unicode_;
    bool vertical_ = false;
    double default_width_ = 1000;
    SharedWidths widths_ = no_widths();
    std::unordered_map<std::uint32_t, VerticalDisp> disps_;
    VerticalDisp default_disp_;
    double descent_ = -0.25;
    std::optional<std::string> basefont_;
    std::optional<std::string> fontname_;
    // Standard-14 metrics found under `basefont`, looked up once.
    const FontMetrics* metrics_ = nullptr;
};

// The font behind the Python PDFFont: a table of widths and nothing else.
class MockPdfFont final : public PDFFont {
public:
    MockPdfFont() = default;
    MockPdfFont(model::Dict descriptor, const WidthMap& widths, double default_width)
        : descriptor_(std::move(descriptor)), widths_(widths), default_width_(default_width) {}

    // The CID in decimal, for every CID.
    std::optional<std::string> to_unichr(std::uint32_t cid) const override { return std::to_string(cid); }
    // The entry's width when it holds one, else the default; x 0.001.
    double char_width(std::uint32_t cid) const override;
    double default_width() const override { return default_width_; }
    const WidthTable& widths() const override { return widths_; }
    std::optional<std::string_view> fontname() const override { return std::nullopt; }
    bool is_vertical() const override { return false; }
    CharDisp char_disp(std::uint32_t cid) const override { return CharDisp::Horizontal{char_width(cid)}; }
    double get_descent() const override { return 0; }

    // Kept as given; nothing reads it.
    const model::Dict& descriptor() const { return descriptor_; }

private:
    model::Dict descriptor_;
    WidthTable widths_;
    double default_width_ = 0;
};

}  // namespace tessera::font
