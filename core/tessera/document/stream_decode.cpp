#include "tessera/document/stream_decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "tessera/document/document.hpp"
#include "tessera/document/filter_chain.hpp"
#include "tessera/document/reader_support.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"

namespace tessera::document {

namespace {

constexpr std::size_t kInflateStackChunk = std::size_t{16} << 10;  // output produced per inflate call
constexpr std::size_t kRecoveryArea = 4096;                    // output area per call when recovering

// An inflate stream expecting the zlib header, ended however we leave. A
// lenient one does not compute the checksum: a wrong one would only send
// the data through the recovery decoder, which keeps every byte before it,
// that is all of them.
class Inflater {
public:
    explicit Inflater(ChainPolicy policy) {
        ok_ = inflateInit(&zs_) == Z_OK;
        if (ok_ && policy == ChainPolicy::Lenient) inflateValidate(&zs_, 0);
    }
    ~Inflater() {
        if (ok_) inflateEnd(&zs_);
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    bool ok() const { return ok_; }
    z_stream& stream() { return zs_; }

private:
    z_stream zs_{};
    bool ok_ = false;
};

// zlib counts input in `uInt`; larger inputs are handed over in slices.
void refill(z_stream& zs, const std::uint8_t*& next, std::size_t& left) {
    const std::size_t n = std::min<std::size_t>(left, UINT_MAX);
    zs.next_in = const_cast<Bytef*>(next);
    zs.avail_in = static_cast<uInt>(n);
    next += n;
    left -= n;
}

// Appends up to `n` bytes without passing `cap`.
void append_capped(codec::Output& out, const std::uint8_t* bytes, std::size_t n, std::size_t cap) {
    n = std::min(n, cap - out.size());
    if (n > 0) out.append(bytes, n);
}

}  // namespace

std::vector<std::uint8_t> flate_decode(std::span<const std::uint8_t> data, std::size_t max_output, ChainPolicy policy,
                                       std::size_t* inflated) {
    codec::Output out;
    try {
        flate_decode(data, max_output, policy, out);
    } catch (const PdfError&) {
        if (inflated) *inflated = out.size();
        throw;
    }
    return out.take_vector();
}

void flate_decode(std::span<const std::uint8_t> data, std::size_t max_output, ChainPolicy policy, codec::Output& out) {
    if (max_output == 0) return;
    const bool strict = policy == ChainPolicy::Strict;
    Inflater inflater(policy);
    if (!inflater.ok()) {
        if (strict) throw PdfError::decode_error("FlateDecode error: cannot initialise zlib");
        return decompress_corrupted(data, max_output, out);
    }
    z_stream& zs = inflater.stream();
    const std::uint8_t* next = data.data();
    std::size_t left = data.size();
    refill(zs, next, left);

    // Most streams are small: inflate through a stack buffer and append only
    // what was produced, instead of zero-filling large spans of the output.
    out.set_most(max_output);
    out.reserve(std::min(max_output, data.size() * 4 + 256));
    std::uint8_t chunk[kInflateStackChunk];
    int ret = Z_OK;
    for (;;) {
        // Capped or refused: the rest is never decoded.
        if (out.size() == max_output || out.refused()) return;
        if (zs.avail_in == 0 && left > 0) refill(zs, next, left);
        const std::size_t room = std::min(sizeof chunk, max_output - out.size());
        zs.next_out = chunk;
        zs.avail_out = static_cast<uInt>(room);
        ret = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = room - zs.avail_out;
        append_capped(out, chunk, produced, max_output);
        if (ret == Z_STREAM_END) return;
        if (ret == Z_OK) continue;
        // No progress without more input: once all of it is used up the
        // stream was merely cut short, and what it produced stands.
        if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
            if (left == 0) return;
            continue;  // the next slice of a huge input
        }
        break;  // data error, bad checksum, preset dictionary, memory
    }
    if (strict) throw PdfError::decode_error(std::string("FlateDecode error: ") + (zs.msg ? zs.msg : zError(ret)));
    out.truncate(0);  // what the recovery decoder keeps replaces it
    decompress_corrupted(data, max_output, out);
}

std::vector<std::uint8_t> decompress_corrupted(std::span<const std::uint8_t> data, std::size_t max_output) {
    codec::Output out;
    decompress_corrupted(data, max_output, out);
    return out.take_vector();
}

void decompress_corrupted(std::span<const std::uint8_t> data, std::size_t max_output, codec::Output& out) {
    if (data.empty() || max_output == 0) return;
    Inflater inflater(ChainPolicy::Lenient);
    if (!inflater.ok()) return;
    z_stream& zs = inflater.stream();
    const std::size_t base = out.size();
    const std::size_t cap = max_output > SIZE_MAX - base ? SIZE_MAX : base + max_output;
    out.set_most(cap);
    out.reserve(data.size() > max_output / 2 ? max_output : data.size() * 2);

    std::uint8_t area[kRecoveryArea];
    for (std::size_t i = 0; i < data.size(); ++i) {
        zs.next_in = const_cast<Bytef*>(&data[i]);
        zs.avail_in = 1;
        // One byte can finish several long matches, so drain until an area
        // comes back with room to spare before feeding the next byte.
        for (;;) {
            zs.next_out = area;
            zs.avail_out = kRecoveryArea;
            const int ret = inflate(&zs, Z_NO_FLUSH);
            const std::size_t produced = kRecoveryArea - zs.avail_out;
            append_capped(out, area, produced, cap);
            if (out.size() == cap || out.refused() || ret == Z_STREAM_END) return;
            if (ret == Z_BUF_ERROR) break;  // this byte had nothing more to give
            if (ret != Z_OK) return;        // the damage: keep what came before it
            if (zs.avail_out != 0) break;
        }
    }
}

namespace {

// The row layout of PNG-predicted data; none when a row is empty, its size
// overflows, or one row and its type byte do not fit in the data.
struct PngRows {
    std::size_t row_len, stride, bpp, rows;
};

std::optional<PngRows> png_rows(std::size_t size, std::size_t columns, std::size_t colors,
                                std::size_t bits_per_component) {
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    if (colors != 0 && bits_per_component > kMax / colors) return std::nullopt;
    const std::size_t bits_per_pixel = colors * bits_per_component;
    if (bits_per_pixel != 0 && columns > kMax / bits_per_pixel) return std::nullopt;
    const std::size_t row_bits = columns * bits_per_pixel;
    const std::size_t row_len = row_bits / 8 + (row_bits % 8 != 0 ? 1 : 0);
    if (row_len == 0 || row_len == kMax) return std::nullopt;  // rows of nothing decode to nothing
    const std::size_t stride = row_len + 1;
    // Checked before anything is allocated: a row wider than the data is
    // either damage or a hostile /Columns.
    if (stride > size) return std::nullopt;
    return PngRows{row_len, stride, std::max<std::size_t>(1, bits_per_pixel / 8), size / stride};
}

// One row undone: `x` the filtered bytes, `r` where the row goes, `prev` the
// row above (unused for the first row, whose row above is all zeros). `r`
// may lie before `x` in the same buffer: each byte of `x` is read before
// anything is written over it.
template <bool kFirst>
void unfilter_row(std::uint8_t type, const std::uint8_t* x, std::uint8_t* r, const std::uint8_t* prev,
                  std::size_t row_len, std::size_t bpp) {
    auto up = [&](std::size_t i) -> std::uint8_t { return kFirst ? 0 : prev[i]; };
    switch (type) {
        case 1:  // Sub
            for (std::size_t i = 0; i < row_len; ++i) {
                const std::uint8_t left = i < bpp ? 0 : r[i - bpp];
                r[i] = static_cast<std::uint8_t>(x[i] + left);
            }
            break;
        case 2: {  // Up: no dependence between bytes, so sixteen at a time
            if constexpr (kFirst) {
                std::memmove(r, x, row_len);
                break;
            }
            typedef std::uint8_t Lanes __attribute__((vector_size(16)));
            std::size_t i = 0;
            for (; i + 16 <= row_len; i += 16) {
                Lanes a, b;
                std::memcpy(&a, x + i, 16);
                std::memcpy(&b, prev + i, 16);
                a += b;
                std::memcpy(r + i, &a, 16);
            }
            for (; i < row_len; ++i) r[i] = static_cast<std::uint8_t>(x[i] + up(i));
            break;
        }
        case 3:  // Average, of the unwrapped sum
            for (std::size_t i = 0; i < row_len; ++i) {
                const unsigned left = i < bpp ? 0 : r[i - bpp];
                r[i] = static_cast<std::uint8_t>(x[i] + (left + up(i)) / 2);
            }
            break;
        case 4:  // Paeth
            for (std::size_t i = 0; i < row_len; ++i) {
                const std::uint8_t left = i < bpp ? 0 : r[i - bpp];
                const std::uint8_t upleft = i < bpp ? 0 : up(i - bpp);
                r[i] = static_cast<std::uint8_t>(x[i] + paeth_predictor(left, up(i), upleft));
            }
            break;
        default:  // None, and types no encoder writes, are taken as they are
            std::memmove(r, x, row_len);
            break;
    }
}

// Every row undone where it lies, moved down over the type bytes;
// `between_steps`, if any, between two steps of rows.
void unfilter_rows(std::uint8_t* data, const PngRows& g, void (*between_steps)() = nullptr) {
    const std::size_t rows_per_step = std::max<std::size_t>(1, limits::kDecodeBytesPerPoll / g.stride);
    std::size_t step_left = rows_per_step + 1;
    for (std::size_t row = 0; row < g.rows; ++row) {
        if (--step_left == 0) {
            step_left = rows_per_step;
            if (between_steps) between_steps();
        }
        const std::uint8_t type = data[row * g.stride];
        const std::uint8_t* x = data + row * g.stride + 1;
        std::uint8_t* r = data + row * g.row_len;
        if (row == 0) unfilter_row<true>(type, x, r, nullptr, g.row_len, g.bpp);
        else unfilter_row<false>(type, x, r, r - g.row_len, g.row_len, g.bpp);
    }
}

}  // namespace

std::vector<std::uint8_t> apply_png_predictor(std::span<const std::uint8_t> data, std::size_t columns,
                                              std::size_t colors, std::size_t bits_per_component) {
    const std::optional<PngRows> g = png_rows(data.size(), columns, colors, bits_per_component);
    if (!g) return {};
    std::vector<std::uint8_t> out(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(g->rows * g->stride));
    unfilter_rows(out.data(), *g);
    out.resize(g->rows * g->row_len);
    return out;
}

void apply_png_predictor_in_place(std::vector<std::uint8_t>& data, std::size_t columns, std::size_t colors,
                                  std::size_t bits_per_component, ChainPolicy policy) {
    data.resize(apply_png_predictor_in_place(data.data(), data.size(), columns, colors, bits_per_component, policy));
}

std::size_t apply_png_predictor_in_place(std::uint8_t* data, std::size_t size, std::size_t columns, std::size_t colors,
                                         std::size_t bits_per_component, ChainPolicy policy, void (*between_steps)()) {
    const std::optional<PngRows> g = png_rows(size, columns, colors, bits_per_component);
    if (!g) return 0;
    if (policy == ChainPolicy::Strict)
        for (std::size_t row = 0; row < g->rows; ++row)
            if (data[row * g->stride] > 4) throw PdfError::decode_error("invalid PNG predictor");
    unfilter_rows(data, *g, between_steps);
    return g->rows * g->row_len;
}

std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c) {
    const int p = int{a} + int{b} - int{c};
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    if (pb <= pc) return b;
    return c;
}

// ---------------------------------------------------------------- decoding a document's streams

using namespace detail;
using model::Dict;
using model::PDFObject;
using model::PDFStream;

model::Bytes PDFDocument::decode_stream(const PDFStream& stream) const {
    return decode_stream_with_objid(stream, stream.objid.value_or(0),
                                    static_cast<std::uint16_t>(stream.genno.value_or(0)));
}

model::Bytes PDFDocument::stored_bytes(const PDFStream& stream, std::uint32_t objid, std::uint16_t genno) const {
    auto raw = stream.get_rawdata();
    if (!stream.rawdata_decrypted && security_handler_)
        return security_handler_->decrypt_stream(objid, genno, raw, stream.attrs);
    return model::Bytes(raw.begin(), raw.end());
}

model::Bytes PDFDocument::decode_stream_with_objid(const PDFStream& stream, std::uint32_t objid, std::uint16_t genno,
                                                   std::size_t max_output, meter::LargeHold* hold) const {
    return apply_filters(stored_bytes(stream, objid, genno), stream, max_output, hold);
}

namespace {

// A value resolved when it can be, kept as stored when not; arrays element
// by element.
PDFObject resolve_leniently(const PDFDocument& doc, const PDFObject& value) {
    PDFObject out = doc.try_resolve(value).value_or(value);
    if (model::Array* items = out.if_array()) {
        for (PDFObject& item : *items) {
            if (std::optional<PDFObject> resolved = doc.try_resolve(item)) item = std::move(*resolved);
        }
    }
    return out;
}

// A stream's Filter and DecodeParms, resolved leniently.
struct StreamFilters {
    PDFObject filter, parms;
    StreamFilters(const PDFDocument& doc, const PDFStream& stream) {
        if (const PDFObject* f = stream.get("Filter")) filter = resolve_leniently(doc, *f);
        if (const PDFObject* p = stream.get("DecodeParms")) parms = resolve_leniently(doc, *p);
    }
};

}  // namespace

namespace {

// The one stage a stream in general decodes: a lone FlateDecode, written out
// in full (the short names are for inline images), with its predictor (by
// the first parameters) undone whatever the filter.
ChainStage general_stage(const StreamFilters& f) {
    const model::Array* names = f.filter.if_array();
    const PDFObject* lone = names ? (names->size() == 1 ? &(*names)[0] : nullptr) : &f.filter;
    const model::FilterKind flate = model::FilterKind::Flate;
    ChainStage stage;
    if (name_is(lone, model::full_filter_name(flate))) stage.kind = flate;
    if (const model::Array* arr = f.parms.if_array()) stage.params = arr->empty() ? nullptr : (*arr)[0].if_dict();
    else stage.params = f.parms.if_dict();
    return stage;
}

}  // namespace

namespace {

// What a stream's filters make of `data` (its bytes as stored, decrypted),
// as apply_filters says; `data` itself when the stream has none.
codec::Output run_filters(const PDFDocument& doc, model::Bytes data, const PDFStream& stream, std::size_t max_output,
                          meter::LargeHold* hold) {
    if (!stream.get("Filter") && !stream.get("DecodeParms")) {
        if (hold) hold->grow(data.size());
        return codec::Output(std::move(data));
    }
    const StreamFilters f(doc, stream);  // the stage's parameters live in it
    const ChainStage stage = general_stage(f);
    ChainBudget budget = ChainBudget::shared_with_input(std::min(max_output, limits::kMaxDecodedStreamBytes));
    StepGate gate(hold);
    budget.set_gate(&gate);
    codec::Output out = decode_chain_output(std::move(data), std::span(&stage, 1), budget, ChainPolicy::Lenient);
    if (gate.stopped()) throw_read_stopped();
    return out;
}

}  // namespace

model::Bytes PDFDocument::apply_filters(model::Bytes data, const PDFStream& stream, std::size_t max_output,
                                        meter::LargeHold* hold) const {
    codec::Output out = run_filters(*this, std::move(data), stream, max_output, hold);
    return take_in_steps(out);
}

model::SharedBytes PDFDocument::decode_stream_shared(const PDFStream& stream, std::uint32_t objid, std::uint16_t genno,
                                                     std::size_t max_output, meter::LargeHold* hold) const {
    return run_filters(*this, stored_bytes(stream, objid, genno), stream, max_output, hold).take_shared();
}

namespace {

// The stages of a content stream when its filters form a chain the content
// reader decodes: no more than kMaxContentFilterChain filters, each one that
// turns bytes into bytes, each with its own DecodeParms (an array parallel
// to the chain, or one dictionary for a lone filter), of which only LZW and
// Flate take a predictor. Empty for any other chain.
std::vector<ChainStage> content_stages(const StreamFilters& f) {
    std::vector<ChainStage> stages;
    const model::Array* chain = f.filter.if_array();
    const std::span<const PDFObject> names = chain ? std::span<const PDFObject>(*chain) : std::span(&f.filter, 1);
    if (names.size() > limits::kMaxContentFilterChain) return stages;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const model::Name* n = names[i].if_name();
        const std::optional<model::FilterKind> kind = n ? model::filter_kind(n->text) : std::nullopt;
        if (!kind || !model::decodes_bytes(*kind)) return {};
        const Dict* params = nullptr;
        if (const model::Array* arr = f.parms.if_array()) {
            if (i < arr->size()) params = (*arr)[i].if_dict();
        } else if (names.size() == 1) {
            params = f.parms.if_dict();
        }
        const bool predicted = *kind == model::FilterKind::Lzw || *kind == model::FilterKind::Flate;
        stages.push_back(ChainStage{kind, predicted ? params : nullptr});
    }
    return stages;
}

}  // namespace

namespace {

// A content stream decoded: a chain of byte filters stage by stage, anything
// else as a stream in general (its lone Flate stage, if any); the stages
// together within `total`, each stage's output weighed by `gate`.
ContentDecode decode_content_within(const PDFDocument& doc, const PDFStream& stream, std::size_t total,
                                    codec::OutputGate* gate) {
    const StreamFilters f(doc, stream);
    std::vector<ChainStage> stages = stream.get("Filter") ? content_stages(f) : std::vector<ChainStage>{};
    if (stages.empty() && (stream.get("Filter") || stream.get("DecodeParms"))) stages.push_back(general_stage(f));
    ChainBudget budget = ChainBudget::shared_with_input(limits::kMaxDecodedStreamBytes, total);
    budget.set_gate(gate);
    const PDFSecurityHandler* security = doc.security_handler();
    codec::Output out;
    if (!stream.rawdata_decrypted && security) {
        const std::uint32_t objid = stream.objid.value_or(0);
        const auto genno = static_cast<std::uint16_t>(stream.genno.value_or(0));
        out = decode_chain_output(security->decrypt_stream(objid, genno, stream.get_rawdata(), stream.attrs), stages,
                                  budget, ChainPolicy::Lenient);
    } else {
        out = decode_chain_output(stream.get_rawdata(), stages, budget, ChainPolicy::Lenient);
    }
    ContentDecode d;
    // Data no stage decoded is the work of its copy.
    d.work = budget.spent() > 0 ? budget.spent() : out.size();
    d.refused = budget.refused();
    // Cut at the inflation bound, or at the most one stream may decode to
    // (a bound above that one, for a large stored stream).
    d.cut = !d.refused && (budget.spent() >= total || budget.cut());
    d.bytes = out.take_shared();
    return d;
}

}  // namespace

std::size_t content_inflation_limit(std::size_t stored) {
    return static_cast<std::size_t>(
        limits::grown(limits::kContentInflationBase, limits::kMaxContentInflationPerByte, stored));
}

ContentDecode decode_content(const PDFDocument& doc, const PDFStream& stream, codec::OutputGate* gate) {
    const std::size_t limit = content_inflation_limit(stream.get_rawdata().size());
    // One byte past the bound tells that the decode reached it.
    return decode_content_within(doc, stream, limit + (limit < SIZE_MAX), gate);
}

model::Bytes PDFDocument::decode_content_stream(const PDFStream& stream, std::size_t max_output,
                                                std::size_t* work) const {
    ContentDecode d = decode_content_within(*this, stream, max_output, nullptr);
    if (work) *work += d.work;
    return model::Bytes(d.bytes.data(), d.bytes.data() + d.bytes.size());
}

}  // namespace tessera::document
