#include "tessera/document/stream_decode.hpp"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/reader_support.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/utils/piece_buffer.hpp"

namespace tessera::document {

namespace {

constexpr std::size_t kInflateStackChunk = std::size_t{16} << 10;  // output produced per inflate call
constexpr std::size_t kRecoveryArea = 4096;                    // output area per call when recovering

// An inflate stream expecting the zlib header, ended however we leave.
class Inflater {
public:
    Inflater() { ok_ = inflateInit(&zs_) == Z_OK; }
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

// Appends up to `n` bytes without passing `cap`, gathered in pieces so that
// a bomb stopped at the cap has never held more than the cap.
void append_capped(utils::PieceBuffer& out, const std::uint8_t* bytes, std::size_t n, std::size_t cap) {
    n = std::min(n, cap - out.size());
    if (n > 0) out.append(bytes, n);
}

}  // namespace

std::vector<std::uint8_t> flate_decode(std::span<const std::uint8_t> data, std::size_t max_output) {
    if (max_output == 0) return {};
    Inflater inflater;
    if (!inflater.ok()) return decompress_corrupted(data, max_output);
    z_stream& zs = inflater.stream();
    const std::uint8_t* next = data.data();
    std::size_t left = data.size();
    refill(zs, next, left);

    // Most streams are small: inflate through a stack buffer and append only
    // what was produced, instead of zero-filling large spans of the output.
    utils::PieceBuffer out(max_output);
    out.reserve(std::min(max_output, data.size() * 4 + 256));
    std::uint8_t chunk[kInflateStackChunk];
    for (;;) {
        if (out.size() == max_output) return out.take();  // capped: the rest is never decoded
        if (zs.avail_in == 0 && left > 0) refill(zs, next, left);
        const std::size_t room = std::min(sizeof chunk, max_output - out.size());
        zs.next_out = chunk;
        zs.avail_out = static_cast<uInt>(room);
        const int ret = inflate(&zs, Z_NO_FLUSH);
        const std::size_t produced = room - zs.avail_out;
        append_capped(out, chunk, produced, max_output);
        if (ret == Z_STREAM_END) return out.take();
        if (ret == Z_OK) continue;
        // No progress without more input: once all of it is used up the
        // stream was merely cut short, and what it produced stands.
        if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
            if (left == 0) return out.take();
            continue;  // the next slice of a huge input
        }
        break;  // data error, bad checksum, preset dictionary, memory
    }
    out = utils::PieceBuffer();  // not held while the recovery decoder builds its own
    return decompress_corrupted(data, max_output);
}

std::vector<std::uint8_t> decompress_corrupted(std::span<const std::uint8_t> data, std::size_t max_output) {
    if (data.empty() || max_output == 0) return {};
    Inflater inflater;
    if (!inflater.ok()) return {};
    utils::PieceBuffer out(max_output);
    z_stream& zs = inflater.stream();
    const std::size_t guess = data.size() > max_output / 2 ? max_output : data.size() * 2;
    out.reserve(guess);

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
            append_capped(out, area, produced, max_output);
            if (out.size() == max_output || ret == Z_STREAM_END) return out.take();
            if (ret == Z_BUF_ERROR) break;       // this byte had nothing more to give
            if (ret != Z_OK) return out.take();  // the damage: keep what came before it
            if (zs.avail_out != 0) break;
        }
    }
    return out.take();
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

// Every row undone where it lies, moved down over the type bytes.
void unfilter_rows(std::uint8_t* data, const PngRows& g) {
    for (std::size_t row = 0; row < g.rows; ++row) {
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
                                  std::size_t bits_per_component) {
    const std::optional<PngRows> g = png_rows(data.size(), columns, colors, bits_per_component);
    if (!g) {
        data.clear();
        return;
    }
    unfilter_rows(data.data(), *g);
    data.resize(g->rows * g->row_len);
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

model::Bytes PDFDocument::decode_stream_with_objid(const PDFStream& stream, std::uint32_t objid,
                                                   std::uint16_t genno, std::size_t max_output) const {
    auto raw = stream.get_rawdata();
    model::Bytes data;
    if (!stream.rawdata_decrypted && security_handler_) {
        data = security_handler_->decrypt_stream(objid, genno, raw, stream.attrs);
    } else {
        data.assign(raw.begin(), raw.end());
    }
    return apply_filters(std::move(data), stream, max_output);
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

std::size_t param_or(const Dict& params, std::string_view key, std::size_t fallback) {
    const std::int64_t* v = int_entry(params, key);
    return v ? to_offset(*v) : fallback;
}

// `data` with the PNG predictor that `params` names undone; as it is when
// they name none.
model::Bytes predicted(model::Bytes data, const Dict* params) {
    if (!params) return data;
    const std::int64_t* predictor = int_entry(*params, "Predictor");
    if (!predictor || to_offset(*predictor) < 10) return data;
    apply_png_predictor_in_place(data, param_or(*params, "Columns", 1), param_or(*params, "Colors", 1),
                                 param_or(*params, "BitsPerComponent", 8));
    return data;
}

}  // namespace

model::Bytes PDFDocument::apply_filters(model::Bytes data, const PDFStream& stream, std::size_t max_output) const {
    if (const PDFObject* filter = stream.get("Filter")) {
        PDFObject f = resolve_leniently(*this, *filter);
        bool flate = name_is(&f, "FlateDecode");
        if (const model::Array* arr = f.if_array()) flate = arr->size() == 1 && name_is(&(*arr)[0], "FlateDecode");
        if (flate) data = flate_decode(data, std::min(max_output, limits::kMaxDecodedStreamBytes));
    }
    const PDFObject* parms_obj = stream.get("DecodeParms");
    if (!parms_obj) return data;
    PDFObject parms = resolve_leniently(*this, *parms_obj);
    const Dict* params = nullptr;
    if (const model::Array* arr = parms.if_array()) {
        if (!arr->empty()) params = (*arr)[0].if_dict();
    } else {
        params = parms.if_dict();
    }
    return predicted(std::move(data), params);
}

namespace {

enum class ContentFilter : std::uint8_t { Ascii85, AsciiHex, Lzw, RunLength, Flate };

std::optional<ContentFilter> content_filter(const PDFObject& o) {
    const model::Name* n = o.if_name();
    if (!n) return std::nullopt;
    const std::string_view t = n->text;
    if (t == "ASCII85Decode" || t == "A85") return ContentFilter::Ascii85;
    if (t == "ASCIIHexDecode" || t == "AHx") return ContentFilter::AsciiHex;
    if (t == "LZWDecode" || t == "LZW") return ContentFilter::Lzw;
    if (t == "RunLengthDecode" || t == "RL") return ContentFilter::RunLength;
    if (t == "FlateDecode" || t == "Fl") return ContentFilter::Flate;
    return std::nullopt;
}

}  // namespace

model::Bytes PDFDocument::decode_content_stream(const PDFStream& stream, std::size_t max_output,
                                               std::size_t* work) const {
    std::size_t ignored = 0;
    std::size_t& done = work ? *work : ignored;
    auto whole = [&] {
        model::Bytes out = decode_stream_with_objid(stream, stream.objid.value_or(0),
                                                    static_cast<std::uint16_t>(stream.genno.value_or(0)), max_output);
        done += out.size();
        return out;
    };
    const PDFObject* filter = stream.get("Filter");
    if (!filter) return whole();
    const PDFObject f = resolve_leniently(*this, *filter);
    const model::Array* chain = f.if_array();
    std::vector<ContentFilter> filters;
    if (chain) {
        if (chain->size() > limits::kMaxContentFilterChain) chain = nullptr;
        else
            for (const PDFObject& item : *chain) {
                std::optional<ContentFilter> kind = content_filter(item);
                if (!kind) {
                    filters.clear();
                    break;
                }
                filters.push_back(*kind);
            }
    } else if (std::optional<ContentFilter> kind = content_filter(f)) {
        filters.push_back(*kind);
    }
    // A lone Flate (or anything not a chain of known filters) decodes as
    // every other stream does.
    const bool plain = filters.empty() || (filters.size() == 1 && filters[0] == ContentFilter::Flate);
    if (plain) return whole();

    auto raw = stream.get_rawdata();
    model::Bytes data;
    if (!stream.rawdata_decrypted && security_handler_) {
        data = security_handler_->decrypt_stream(stream.objid.value_or(0),
                                                 static_cast<std::uint16_t>(stream.genno.value_or(0)), raw, stream.attrs);
    } else {
        data.assign(raw.begin(), raw.end());
    }
    // Parameters: an array parallel to the chain, or one dictionary for a
    // lone filter.
    PDFObject parms;
    if (const PDFObject* p = stream.get("DecodeParms")) parms = resolve_leniently(*this, *p);
    const std::size_t limit = std::min(max_output, limits::kMaxDecodedStreamBytes);
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const Dict* params = nullptr;
        if (const model::Array* arr = parms.if_array()) {
            if (i < arr->size()) params = (*arr)[i].if_dict();
        } else if (filters.size() == 1) {
            params = parms.if_dict();
        }
        // A stage's input stays held while it decodes: after the first (the
        // stored bytes), input and output share the one limit, so a chain
        // holds no more than one stream's worth at once.
        const std::size_t room = i == 0 ? limit : limit - std::min(limit, data.size());
        // Outputs that may grow large are gathered in pieces (see flate_decode).
        utils::PieceBuffer pieces;
        switch (filters[i]) {
            case ContentFilter::Ascii85:
                codec::ascii85decode(data, room, pieces);
                data = pieces.take();
                break;
            case ContentFilter::AsciiHex: data = codec::asciihexdecode(data); break;
            case ContentFilter::RunLength:
                // Each two input bytes give at most 128: refuse what would
                // pass the limit before expanding it.
                if (data.size() / 2 > room / 128) data.resize(room / 64);
                codec::rldecode(data, room, pieces);
                data = pieces.take();
                break;
            case ContentFilter::Lzw: {
                const std::int64_t* early = params ? int_entry(*params, "EarlyChange") : nullptr;
                codec::lzwdecode_with_earlychange(data, early ? static_cast<std::int32_t>(*early) : 1, room, pieces);
                data = predicted(pieces.take(), params);
                break;
            }
            case ContentFilter::Flate: data = predicted(flate_decode(data, room), params); break;
        }
        if (data.size() > room) data.resize(room);
        done += data.size();
        if (done > max_output) break;
    }
    return data;
}

}  // namespace tessera::document
