#include "tessera/image/export.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/jbig2.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"
#include "tessera/document/stream_decode.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::image {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFlatePiece = 8192;
constexpr std::size_t kFlateInput = 32768;

bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

bool is_any(std::string_view name, std::string_view full, std::string_view abbrev) {
    return ascii_iequals(name, full) || ascii_iequals(name, abbrev);
}

[[noreturn]] void throw_size_error(std::size_t total, std::size_t limit) {
    throw PdfError::decode_error("decoded data exceeds expected size (" + std::to_string(total) + " > " +
                                 std::to_string(limit) + ")");
}

void check_limit(std::size_t size, std::optional<std::size_t> limit) {
    if (limit && size > *limit) throw_size_error(size, *limit);
}

std::optional<std::int64_t> int_param(const model::Dict* params, std::string_view key) {
    if (!params) return std::nullopt;
    const model::PDFObject* o = params->get(key);
    if (!o) return std::nullopt;
    if (const std::int64_t* i = o->if_int()) return *i;
    return std::nullopt;
}

// zlib data read in pieces of at most kFlatePiece bytes; the running total
// is held against the limit after each piece. A stream cut short ends
// quietly with what it gave; corrupt data fails.
Bytes flate_limited(std::span<const std::uint8_t> data, std::optional<std::size_t> limit) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) throw PdfError::decode_error("FlateDecode error: cannot initialise zlib");
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    Bytes out;
    std::uint8_t piece[kFlatePiece];
    std::size_t fed = 0;
    for (;;) {
        if (zs.avail_in == 0 && fed < data.size()) {
            const std::size_t n = std::min(kFlateInput, data.size() - fed);
            zs.next_in = const_cast<Bytef*>(data.data() + fed);
            zs.avail_in = static_cast<uInt>(n);
            fed += n;
        }
        zs.next_out = piece;
        zs.avail_out = kFlatePiece;
        const int ret = inflate(&zs, Z_NO_FLUSH);
        if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
            std::string msg = zs.msg ? zs.msg : zError(ret);
            throw PdfError::decode_error("FlateDecode error: " + msg);
        }
        const std::size_t produced = kFlatePiece - zs.avail_out;
        out.insert(out.end(), piece, piece + produced);
        check_limit(out.size(), limit);
        if (ret == Z_STREAM_END) break;
        if (produced == 0 && zs.avail_in == 0 && fed >= data.size()) break;
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- filter list

FilterList get_filters(const model::PDFStream& stream) {
    std::vector<const model::PDFObject*> names;
    if (const model::PDFObject* f = stream.get("Filter")) {
        if (f->if_name()) {
            names.push_back(f);
        } else if (const model::Array* a = f->if_array()) {
            for (const model::PDFObject& e : *a) names.push_back(&e);
        }
    }
    std::vector<const model::Dict*> parms;
    if (const model::PDFObject* p = stream.get("DecodeParms")) {
        if (const model::Dict* d = p->if_dict()) {
            parms.push_back(d);
        } else if (const model::Array* a = p->if_array()) {
            for (const model::PDFObject& e : *a) parms.push_back(e.if_dict());
        }
    }
    FilterList out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const model::Name* n = names[i]->if_name();
        if (!n) continue;
        const model::Dict* params = nullptr;
        if (parms.size() == 1 && names.size() > 1) params = parms[0];
        else if (i < parms.size()) params = parms[i];
        out.push_back(ImageFilter{n->text, params});
    }
    return out;
}

bool is_dct_decode(std::string_view name) { return is_any(name, "DCTDecode", "DCT"); }
bool is_jpx_decode(std::string_view name) { return is_any(name, "JPXDecode", "JPX"); }
bool is_jbig2_decode(std::string_view name) { return ascii_iequals(name, "JBIG2Decode"); }

// ---------------------------------------------------------------- predictors

Bytes apply_tiff_predictor(Bytes data, const model::Dict& params) {
    const std::int64_t colors = int_param(&params, "Colors").value_or(1);
    const std::int64_t columns = int_param(&params, "Columns").value_or(1);
    const std::int64_t bpc = int_param(&params, "BitsPerComponent").value_or(8);
    if (bpc != 8 || colors < 1 || columns < 1) return data;
    std::int64_t row64 = 0;
    if (__builtin_mul_overflow(colors, columns, &row64) || static_cast<std::uint64_t>(row64) > data.size()) {
        row64 = static_cast<std::int64_t>(data.size());  // one (short) row holds everything
    }
    const auto row = static_cast<std::size_t>(row64);
    const auto step = static_cast<std::size_t>(colors);
    if (row == 0) return data;
    for (std::size_t start = 0; start < data.size(); start += row) {
        const std::size_t end = std::min(data.size(), start + row);
        for (std::size_t i = start + step; i < end; ++i)
            data[i] = static_cast<std::uint8_t>(data[i] + data[i - step]);
    }
    return data;
}

Bytes apply_png_predictor(std::span<const std::uint8_t> data, const model::Dict& params) {
    const std::int64_t colors = int_param(&params, "Colors").value_or(1);
    const std::int64_t columns = int_param(&params, "Columns").value_or(1);
    const std::int64_t bpc = int_param(&params, "BitsPerComponent").value_or(8);
    // Parameters that are not positive leave no complete row, like a row
    // longer than the data; sizes are worked out in 128 bits so that no
    // product wraps around to a small row.
    if (colors < 1 || columns < 1 || bpc < 1) return {};
    const unsigned __int128 bits_per_pixel = static_cast<unsigned __int128>(bpc) * static_cast<std::uint64_t>(colors);
    const unsigned __int128 row128 = (bits_per_pixel * static_cast<std::uint64_t>(columns) + 7) / 8;
    if (row128 >= data.size()) return {};
    const auto row = static_cast<std::size_t>(row128);
    // The document's decoder copies rows of an unknown type; here such a
    // row fails the image, so the tags are checked first.
    const std::size_t rows = data.size() / (row + 1);
    for (std::size_t r = 0; r < rows; ++r)
        if (data[r * (row + 1)] > 4) throw PdfError::decode_error("invalid PNG predictor");
    return document::apply_png_predictor(data, static_cast<std::size_t>(columns), static_cast<std::size_t>(colors),
                                         static_cast<std::size_t>(bpc));
}

// ---------------------------------------------------------------- chain

Bytes decode_stream_data_limited(std::span<const std::uint8_t> input, const FilterList& filters,
                                 std::optional<std::size_t> max_len) {
    if (filters.size() > limits::kMaxImageFilterChain) throw PdfError::decode_error("too many image filters");
    Bytes data(input.begin(), input.end());
    // The decoders stop a little past the limit; the check below turns that
    // into the size error.
    const std::size_t cap = max_len ? *max_len : SIZE_MAX;
    for (const ImageFilter& f : filters) {
        const std::string_view name = f.name;
        if (is_dct_decode(name) || is_jpx_decode(name) || is_jbig2_decode(name)) return data;
        if (is_any(name, "FlateDecode", "Fl")) {
            data = flate_limited(data, max_len);
        } else if (is_any(name, "LZWDecode", "LZW")) {
            const std::int32_t early =
                f.params ? static_cast<std::int32_t>(int_param(f.params, "EarlyChange").value_or(1)) : 1;
            data = codec::lzwdecode_with_earlychange(data, early, cap);
            check_limit(data.size(), max_len);
        } else if (is_any(name, "ASCII85Decode", "A85")) {
            data = codec::ascii85decode(data, cap);
            check_limit(data.size(), max_len);
        } else if (is_any(name, "ASCIIHexDecode", "AHx")) {
            data = codec::asciihexdecode(data);
            check_limit(data.size(), max_len);
        } else if (is_any(name, "RunLengthDecode", "RL")) {
            data = codec::rldecode(data, cap);
            check_limit(data.size(), max_len);
        }
        if (!f.params) continue;
        const std::optional<std::int64_t> predictor = int_param(f.params, "Predictor");
        if (!predictor) continue;
        if (*predictor == 2) {
            data = apply_tiff_predictor(std::move(data), *f.params);
        } else if (*predictor >= 10) {
            data = apply_png_predictor(data, *f.params);
        } else {
            continue;
        }
        check_limit(data.size(), max_len);
    }
    return data;
}

// ---------------------------------------------------------------- sizes and names

namespace {

bool any_space(std::span<const std::string_view> spaces, std::string_view abbrev, std::string_view full) {
    return std::any_of(spaces.begin(), spaces.end(),
                       [&](std::string_view s) { return ascii_iequals(s, abbrev) || s == full; });
}
bool is_cmyk(std::span<const std::string_view> s) { return any_space(s, "CMYK", "DeviceCMYK"); }
bool is_rgb(std::span<const std::string_view> s) { return any_space(s, "RGB", "DeviceRGB"); }
bool is_gray(std::span<const std::string_view> s) { return any_space(s, "G", "DeviceGray"); }

bool has_predictor(const FilterList& filters) {
    return std::any_of(filters.begin(), filters.end(), [](const ImageFilter& f) {
        const std::optional<std::int64_t> p = int_param(f.params, "Predictor");
        return p && (*p == 2 || *p >= 10);
    });
}

// An open file, closed on every path.
class OutFile {
public:
    explicit OutFile(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) fail();
    }
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    void write(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail();
            done += static_cast<std::size_t>(n);
        }
    }
    void close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) fail();
    }

private:
    [[noreturn]] static void fail() { throw PdfError::io(std::error_code(errno, std::generic_category())); }
    int fd_ = -1;
};

void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string numbered_name(std::size_t& seq, std::string_view name, std::string_view ext) {
    ++seq;
    return sanitize_image_name(name) + "_" + std::to_string(seq) + std::string(ext);
}

}  // namespace

std::optional<std::size_t> expected_image_len_uncapped(std::optional<std::int32_t> width,
                                                       std::optional<std::int32_t> height, std::int32_t bits,
                                                       std::span<const std::string_view> colorspace) {
    if (!width || !height || bits < 1 || *width < 1 || *height < 1) return std::nullopt;
    const auto w = static_cast<std::size_t>(*width), h = static_cast<std::size_t>(*height);
    std::size_t out = 0;
    if (bits == 1) {
        if (__builtin_mul_overflow((w + 7) / 8, h, &out)) return std::nullopt;
        return out;
    }
    if (bits == 8) {
        const std::size_t components = is_cmyk(colorspace) ? 4 : is_rgb(colorspace) ? 3 : 1;
        if (__builtin_mul_overflow(w, h, &out) || __builtin_mul_overflow(out, components, &out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::string sanitize_image_name(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    for (std::size_t i = 0; i < name.size();) {
        std::size_t len = 1;
        const char32_t cp = utils::utf8_decode_at(name, i, len);
        const bool keep = (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
        out.push_back(keep ? static_cast<char>(cp) : '_');
        i += std::max<std::size_t>(len, 1);
    }
    if (out.empty()) out = "image";
    return out;
}

std::string save_bmp(std::size_t& seq, const BmpSaveArgs& a) {
    const std::string filename = numbered_name(seq, a.name, ".bmp");
    OutFile file(a.outdir / filename);
    if (a.bits != 1 && a.bits != 8 && a.bits != 24)
        throw PdfError::decode_error("Invalid bits per pixel: " + std::to_string(a.bits));
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(a.width, 0));
    const std::uint64_t height = static_cast<std::uint64_t>(std::max(a.height, 0));
    const std::uint32_t entries = a.bits == 1 ? 2 : a.bits == 8 ? 256 : 0;
    const std::uint64_t header_size = 14 + 40 + 4 * std::uint64_t{entries};
    // In 64 bits: 24 times a 32-bit width does not fit in 32.
    const std::uint64_t linesize = ((width * static_cast<std::uint64_t>(a.bits) + 7) / 8 + 3) / 4 * 4;
    const std::uint64_t src_row = a.bits == 1 ? (width + 7) / 8 : a.bits == 8 ? width : 3 * width;

    // Rows the data reaches, then zero rows up to the padding allowance.
    std::uint64_t rows = height;
    if (src_row > 0 && linesize > 0) {
        const std::uint64_t with_data = (a.data.size() + src_row - 1) / src_row;
        const std::uint64_t padding = limits::kMaxImagePaddingBytes / linesize;
        rows = std::min(height, with_data + padding);
    }
    const std::uint64_t data_size = linesize * rows;

    Bytes head;
    head.reserve(header_size);
    head.push_back('B');
    head.push_back('M');
    put32(head, static_cast<std::uint32_t>(header_size + data_size));
    put32(head, 0);
    put32(head, static_cast<std::uint32_t>(header_size));
    put32(head, 40);
    put32(head, static_cast<std::uint32_t>(width));
    put32(head, static_cast<std::uint32_t>(rows));
    put16(head, 1);
    put16(head, static_cast<std::uint32_t>(a.bits));
    put32(head, 0);
    put32(head, static_cast<std::uint32_t>(data_size));
    put32(head, 0);
    put32(head, 0);
    put32(head, entries);
    put32(head, 0);
    if (a.bits == 1) {
        for (std::uint8_t b : {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00}) head.push_back(b);
    } else if (a.bits == 8) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            for (int k = 0; k < 3; ++k) head.push_back(static_cast<std::uint8_t>(i));
            head.push_back(0);
        }
    }
    file.write(head);

    // The file holds the last source row first. Rows are gathered into
    // blocks of about a megabyte and written in file order.
    const std::uint64_t rows_per_block = std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / std::max<std::uint64_t>(linesize, 1));
    Bytes block;
    for (std::uint64_t k0 = 0; k0 < rows; k0 += rows_per_block) {
        const std::uint64_t k1 = std::min(rows, k0 + rows_per_block);
        block.assign(static_cast<std::size_t>((k1 - k0) * linesize), 0);
        for (std::uint64_t k = k0; k < k1; ++k) {
            const std::uint64_t y = rows - 1 - k;
            std::uint8_t* dst = block.data() + (k - k0) * linesize;
            const std::uint64_t start = y * src_row;
            if (start >= a.data.size()) continue;
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(src_row, a.data.size() - start));
            std::memcpy(dst, a.data.data() + start, n);
            if (a.bits == 24)
                for (std::uint64_t x = 0; x + 2 < src_row; x += 3) std::swap(dst[x], dst[x + 2]);
        }
        file.write(block);
    }
    file.close();
    return filename;
}

// ---------------------------------------------------------------- writer

ImageWriter::ImageWriter(std::filesystem::path outdir) : outdir_(std::move(outdir)) {
    if (outdir_.empty()) return;
    std::error_code ec;
    std::filesystem::create_directories(outdir_, ec);
    if (ec) throw PdfError::io(ec);
    // A path that exists as something else than a directory is an error
    // here, not at the first write.
    if (!std::filesystem::is_directory(outdir_, ec))
        throw PdfError::io(ec ? ec : std::make_error_code(std::errc::not_a_directory));
}

std::string ImageWriter::write_and_return_filename(std::string_view name, std::string_view ext,
                                                   std::span<const std::uint8_t> data) {
    const std::string filename = numbered_name(seq_, name, ext);
    OutFile file(outdir_ / filename);
    file.write(data);
    file.close();
    return filename;
}

std::string ImageWriter::export_image(std::string_view name, const model::PDFStream& stream,
                                      std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize,
                                      std::int32_t bits, std::span<const std::string_view> colorspace) {
    const FilterList filters = get_filters(stream);
    const std::string_view last = filters.empty() ? std::string_view{} : std::string_view{filters.back().name};
    const bool last_is_codec = !filters.empty() && (is_dct_decode(last) || is_jpx_decode(last) || is_jbig2_decode(last));

    const std::optional<std::size_t> expected = expected_image_len_uncapped(srcsize.first, srcsize.second, bits, colorspace);
    const bool too_large = expected && *expected > limits::kMaxImageExportBytes;
    std::size_t limit = limits::kMaxImageExportBytes;
    if (expected) {
        const std::size_t overhead = has_predictor(filters) ? static_cast<std::size_t>(*srcsize.second) : 0;
        std::size_t sum = 0;
        if (!__builtin_add_overflow(*expected, overhead, &sum)) limit = std::min(sum, limits::kMaxImageExportBytes);
    }
    if (too_large && !last_is_codec) return write_and_return_filename(name, ".bin", stream.get_rawdata());

    const Bytes data = decode_stream_data_limited(stream.get_rawdata(), filters, limit);
    if (!filters.empty() && is_dct_decode(last)) return write_and_return_filename(name, ".jpg", data);
    if (!filters.empty() && is_jpx_decode(last)) return write_and_return_filename(name, ".jp2", data);
    if (!filters.empty() && is_jbig2_decode(last)) {
        const model::PDFStream* globals = nullptr;
        for (const ImageFilter& f : filters) {
            if (!is_jbig2_decode(f.name) || !f.params) continue;
            const model::PDFObject* g = f.params->get("JBIG2Globals");
            const model::PDFStream* s = g ? g->if_stream() : nullptr;
            if (!s) continue;
            if (globals)
                throw PdfError::invalid_argument(
                    "There should never be more than one JBIG2Globals associated with a JBIG2 embedded image");
            globals = s;
        }
        Bytes buffer;
        if (globals) {
            // The globals get the image's own cap: a small globals stream can
            // inflate as far as an image can.
            buffer = decode_stream_data_limited(globals->get_rawdata(), get_filters(*globals),
                                                limits::kMaxImageExportBytes);
            while (!buffer.empty() && buffer.back() == 0x0A) buffer.pop_back();
        }
        buffer.insert(buffer.end(), data.begin(), data.end());
        const std::vector<codec::Jbig2Segment> segments = codec::Jbig2StreamReader(buffer).get_segments();
        buffer.clear();
        buffer.shrink_to_fit();
        codec::Jbig2StreamWriter writer;
        writer.write_file(segments, true);
        return write_and_return_filename(name, ".jb2", writer.bytes());
    }
    if (srcsize.first && srcsize.second && *srcsize.first >= 1 && *srcsize.second >= 1) {
        BmpSaveArgs args{outdir_, name, 0, *srcsize.first, *srcsize.second, 1, data};
        if (bits == 1) {
            args.bits = 1;
            return save_bmp(seq_, args);
        }
        if (bits == 8 && is_gray(colorspace)) {
            args.bits = 8;
            return save_bmp(seq_, args);
        }
        if (bits == 8 && is_rgb(colorspace)) {
            args.bits = 24;
            args.bytes_per_pixel = 3;
            return save_bmp(seq_, args);
        }
    }
    return write_and_return_filename(name, ".bin", data);
}

}  // namespace tessera::image
