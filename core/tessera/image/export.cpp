#include "tessera/image/export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "tessera/codec/ccitt.hpp"
#include "tessera/codec/jbig2.hpp"
#include "tessera/document/filter_chain.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/model/filter_names.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::image {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The chain passing its limit; told apart from other failures by the
// writer, whose budget may be the limit that was passed.
using TooLong = document::ChainOverrun;

}  // namespace

// ---------------------------------------------------------------- sizes and names

namespace {

// The longest file name most file systems take.
constexpr std::size_t kMaxFileNameBytes = 255;

// An open file, created new and closed on every path.
class OutFile {
public:
    OutFile() = default;
    // False when the name is taken (a file, a directory, a link anywhere);
    // any other failure is an Io error.
    bool create(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
            path_ = path;
            return true;
        }
        if (errno == EEXIST || errno == ELOOP) return false;
        fail();
    }
    ~OutFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;

    // Written in steps (limits::kDecodeBytesPerPoll); once the running work
    // is stopped the file, half written, is removed and the export ends
    // (see between_export_steps).
    void write(std::span<const std::uint8_t> bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += limits::kDecodeBytesPerPoll) {
            try {
                between_export_steps();
            } catch (const document::WorkStopped&) {
                ::close(std::exchange(fd_, -1));
                std::error_code ignored;
                std::filesystem::remove(path_, ignored);
                throw;
            }
            write_all(bytes.subspan(at, std::min(limits::kDecodeBytesPerPoll, bytes.size() - at)));
        }
    }
    void close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) fail();
    }

private:
    void write_all(std::span<const std::uint8_t> bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) fail();
            done += static_cast<std::size_t>(n);
        }
    }
    [[noreturn]] static void fail() { throw PdfError::io(std::error_code(errno, std::generic_category())); }
    int fd_ = -1;
    std::filesystem::path path_;
};

void put16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

// "<name>_<n><ext>", the name cut so that the whole fits in one file name.
std::string numbered_name(std::string_view clean, std::size_t n, std::string_view ext) {
    const std::string suffix = "_" + std::to_string(n) + std::string(ext);
    const std::size_t room = kMaxFileNameBytes > suffix.size() ? kMaxFileNameBytes - suffix.size() : 1;
    return std::string(clean.substr(0, room)) + suffix;
}

// Takes the next number and creates the file under it; a name already
// taken is passed over for the one after.
std::string create_numbered(OutFile& file, const std::filesystem::path& outdir, std::size_t& seq, std::string_view name,
                            std::string_view ext) {
    const std::string clean = sanitize_image_name(name);
    for (std::size_t attempt = 0; attempt < limits::kMaxImageNameAttempts; ++attempt) {
        const std::string filename = numbered_name(clean, ++seq, ext);
        if (file.create(outdir / filename)) return filename;
    }
    throw PdfError::io(std::make_error_code(std::errc::file_exists));
}

[[noreturn]] void throw_budget_spent() { throw PdfError::decode_error("image export budget spent"); }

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

namespace {

// Palette entries, header bytes and padded row bytes of a bitmap; in 64
// bits, as 24 times a 32-bit width does not fit in 32.
std::uint32_t bmp_entries(std::int32_t bits) { return bits == 24 ? 0 : std::uint32_t{1} << bits; }
std::uint64_t bmp_header_bytes(std::int32_t bits) { return 14 + 40 + 4 * std::uint64_t{bmp_entries(bits)}; }
std::uint64_t bmp_row_bytes(std::uint64_t width, std::int32_t bits) {
    return ((width * static_cast<std::uint64_t>(bits) + 7) / 8 + 3) / 4 * 4;
}

// The largest file a bitmap of this size makes (its rows may be cut short).
std::uint64_t bmp_file_bytes(std::int32_t width, std::int32_t height, std::int32_t bits) {
    const auto w = static_cast<std::uint64_t>(std::max(width, 0)), h = static_cast<std::uint64_t>(std::max(height, 0));
    return bmp_header_bytes(bits) + bmp_row_bytes(w, bits) * h;
}

}  // namespace

std::string save_bmp(std::size_t& seq, const BmpSaveArgs& a) {
    if (a.bits != 1 && a.bits != 4 && a.bits != 8 && a.bits != 24)
        throw PdfError::decode_error("Invalid bits per pixel: " + std::to_string(a.bits));
    const std::uint64_t width = static_cast<std::uint64_t>(std::max(a.width, 0));
    const std::uint64_t height = static_cast<std::uint64_t>(std::max(a.height, 0));
    const std::uint32_t entries = bmp_entries(a.bits);
    const std::uint64_t header_size = bmp_header_bytes(a.bits);
    const std::uint64_t linesize = bmp_row_bytes(width, a.bits);
    const std::uint64_t src_row = (width * static_cast<std::uint64_t>(a.bits) + 7) / 8;

    // Rows the data reaches, then zero rows up to the padding allowance.
    std::uint64_t rows = height;
    std::uint64_t with_data = height;
    if (src_row > 0 && linesize > 0) {
        with_data = std::min<std::uint64_t>(height, (a.data.size() + src_row - 1) / src_row);
        const std::uint64_t padding = a.padding_allowance / linesize;
        rows = std::min(height, with_data + padding);
    }
    const std::uint64_t data_size = linesize * rows;
    if (header_size + data_size > a.max_file_bytes) throw_budget_spent();

    OutFile file;
    const std::string filename = create_numbered(file, a.outdir, seq, a.name, ".bmp");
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
    for (std::uint32_t i = 0; i < entries; ++i) {
        std::uint8_t rgb[3];
        if (!a.palette.empty()) {
            for (int k = 0; k < 3; ++k) {
                const std::size_t at = 3 * std::size_t{i} + static_cast<std::size_t>(k);
                rgb[k] = at < a.palette.size() ? a.palette[at] : 0;
            }
        } else {
            const auto level = static_cast<std::uint8_t>(i * 255 / (entries - 1));
            rgb[0] = rgb[1] = rgb[2] = level;
        }
        head.push_back(rgb[2]);
        head.push_back(rgb[1]);
        head.push_back(rgb[0]);
        head.push_back(0);
    }
    file.write(head);

    // The file holds the last source row first. Rows are gathered into
    // blocks of about a megabyte and written in file order.
    const std::uint64_t rows_per_block =
        std::max<std::uint64_t>(1, (std::uint64_t{1} << 20) / std::max<std::uint64_t>(linesize, 1));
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
    if (a.padding_used) *a.padding_used = static_cast<std::size_t>((rows - std::min(rows, with_data)) * linesize);
    if (a.file_bytes) *a.file_bytes = header_size + data_size;
    return filename;
}

// ---------------------------------------------------------------- writer

ImageWriter::ImageWriter(std::filesystem::path outdir, ImageWriterBudget budget)
    : outdir_(std::move(outdir)), once_per_object_(budget.once_per_object), budget_(budget.total_bytes) {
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
    const std::optional<std::uint64_t> room = budget_.file_room();
    if (!room || data.size() > *room) throw_budget_spent();
    OutFile file;
    const std::string filename = create_numbered(file, outdir_, seq_, name, ext);
    file.write(data);
    file.close();
    budget_.charge_file(data.size());
    return filename;
}

std::string ImageWriter::write_bmp(BmpSaveArgs args) {
    std::size_t padding = 0;
    std::uint64_t size = 0;
    const std::optional<std::uint64_t> room = budget_.file_room();
    if (!room) throw_budget_spent();
    args.outdir = outdir_;
    args.padding_allowance = budget_.padding_allowance();
    args.max_file_bytes = *room;
    args.padding_used = &padding;
    args.file_bytes = &size;
    std::string filename = save_bmp(seq_, args);
    budget_.spend_padding(padding);
    budget_.charge_file(size);
    return filename;
}

std::string ImageWriter::export_image(std::string_view name, const model::PDFStream& stream,
                                      std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>> srcsize,
                                      std::int32_t bits, std::span<const std::string_view> colorspace) {
    // Every paint of one image object gives the same file: written once.
    std::optional<std::uint64_t> key;
    if (once_per_object_ && stream.objid) key = std::uint64_t{*stream.objid} << 32 | stream.genno.value_or(0);
    if (key) {
        if (auto it = exported_.find(*key); it != exported_.end()) {
            if (it->second.empty()) throw_budget_spent();
            return it->second;
        }
    }
    // Nothing is decoded once nothing more may be written.
    if (budget_.room() == 0) throw_budget_spent();
    // Each image draws on the budget from nothing, whichever way it ends.
    struct NewImage {
        ExportBudget& budget;
        NewImage(ExportBudget& b, std::uint64_t stored) : budget(b) { budget.start_image(stored); }
        ~NewImage() { budget.end_image(); }
    } image(budget_, stream.get_rawdata().size());
    try {
        std::string filename = export_new(name, stream, srcsize, bits, colorspace);
        if (key) exported_.emplace(*key, filename);
        return filename;
    } catch (const PdfError& e) {
        if (key && e.kind() != PdfError::Kind::Io) exported_.emplace(*key, std::string());
        throw;
    }
}

std::optional<std::vector<std::uint8_t>> ImageWriter::lookup_bytes(const model::PDFStream& lookup) {
    // Only a writer serving one document may tell its streams apart by
    // number; any writer may by what their decoding reads.
    const std::string key = LookupCache::key(lookup, once_per_object_);
    if (const std::optional<Bytes>* known = lookups_.find(key)) return *known;
    std::uint64_t work = 0;
    std::optional<Bytes> bytes = decode_lookup(lookup, work);
    budget_.charge_decoded(work);
    lookups_.store(key, bytes);
    return bytes;
}

// How group 4 fax data is decoded to a bitmap; none when it is written
// coded (group 3, lines aligned to bytes, a width out of range). Not in the
// anonymous namespace: ImageWriter::Export, a class with linkage, holds one,
// and GCC warns of a member whose type has none (-Wsubobject-linkage)
// wherever this file is included into another, as a unity build does.
struct FaxPlan {
    std::size_t columns;
    std::int64_t rows;  // < 1: as many as the data gives
    bool black_is_1;
};

namespace {

std::optional<FaxPlan> fax_plan(const ImageFilter& filter, std::optional<std::int32_t> height) {
    const model::Dict* p = filter.params;
    const std::int64_t k = int_param(p, "K").value_or(0);
    bool byte_align = false, black_is_1 = false;
    if (p) {
        if (const model::PDFObject* o = p->get("EncodedByteAlign"); o && o->if_bool()) byte_align = *o->if_bool();
        if (const model::PDFObject* o = p->get("BlackIs1"); o && o->if_bool()) black_is_1 = *o->if_bool();
    }
    const std::int64_t columns = int_param(p, "Columns").value_or(1728);
    std::int64_t rows = int_param(p, "Rows").value_or(0);
    if (rows < 1 && height && *height >= 1) rows = *height;
    if (k >= 0 || byte_align || columns < 1 || static_cast<std::uint64_t>(columns) > limits::kMaxCcittWidth ||
        columns > INT32_MAX)
        return std::nullopt;
    return FaxPlan{static_cast<std::size_t>(columns), std::min<std::int64_t>(rows, INT32_MAX), black_is_1};
}

}  // namespace

// ---------------------------------------------------------------- one image

namespace {

// What an image is written as.
enum class Output : std::uint8_t { Jpeg, Jpeg2000, Jbig2, Fax, Bitmap, Raw };

}  // namespace

// One image on its way to a file: what its filters, colour space and size
// tell, the chain's limit, and one writer per kind of output.
struct ImageWriter::Export {
    Export(ImageWriter& writer, std::string_view image_name, const model::PDFStream& image, SrcSize srcsize,
           std::int32_t depth, std::span<const std::string_view> colorspace)
        : w(writer),
          name(image_name),
          stream(image),
          raw(image.get_rawdata()),
          size(srcsize),
          bits(depth),
          filters(get_filters(image)),
          left(writer.budget_.room()) {
        if (!filters.empty()) last = filter_kind_of(filters.back().name);
        codec = last && model::is_image_codec(*last);
        const bool ccitt = last == model::FilterKind::CcittFax;
        color =
            color_model(image, colorspace, [this](const model::PDFStream& lookup) { return w.lookup_bytes(lookup); });
        left = w.budget_.room();  // less what the lookup's decoding took
        has_size = size.first && size.second && *size.first >= 1 && *size.second >= 1;
        // Device colour names keep their measure; spaces read from the
        // stream (Indexed, ICCBased...) are measured by their own components.
        if (color.from_names || color.family == Family::Unknown)
            expected = expected_image_len_uncapped(size.first, size.second, depth, colorspace);
        else expected = expected_len(size.first, size.second, depth, components(color.family));
        if (ccitt) expected.reset();  // coded data has no size of its own
        if (ccitt) fax = fax_plan(filters.back(), size.second);
        if (!codec && !ccitt && has_size) bmp_bits = bitmap_bits(depth, color.family);
        decode = decode_range(image);
    }

    ImageWriter& w;
    std::string_view name;
    const model::PDFStream& stream;
    std::span<const std::uint8_t> raw;
    SrcSize size;
    std::int32_t bits;
    FilterList filters;
    std::optional<model::FilterKind> last;  // the last filter's kind
    bool codec = false;                     // JPEG, JPEG 2000 or JBIG2 data
    bool has_size = false;
    ColorModel color;
    std::optional<std::size_t> expected;  // what the picture decodes to
    std::optional<FaxPlan> fax;
    std::optional<std::int32_t> bmp_bits;
    std::optional<std::pair<double, double>> decode;
    std::uint64_t left;  // what the writer may still write

    Output output() const {
        if (last == model::FilterKind::Dct) return Output::Jpeg;
        if (last == model::FilterKind::Jpx) return Output::Jpeg2000;
        if (last == model::FilterKind::Jbig2) return Output::Jbig2;
        if (fax) return Output::Fax;
        return bmp_bits ? Output::Bitmap : Output::Raw;
    }

    // What the chain may decode to: the export cap, or the picture's size
    // (with a predictor's tag bytes) when known; coded data (JPEG, JBIG2,
    // fax) is not measured by the picture's size. None: the picture alone
    // passes the cap, and the image is written as stored.
    std::optional<std::size_t> chain_limit() const {
        if (expected && *expected > limits::kMaxImageExportBytes && !codec) return std::nullopt;
        std::size_t limit = limits::kMaxImageExportBytes;
        if (expected && !codec) {
            const std::size_t overhead = has_predictor(filters) ? static_cast<std::size_t>(*size.second) : 0;
            std::size_t sum = 0;
            if (!__builtin_add_overflow(*expected, overhead, &sum)) limit = std::min(sum, limits::kMaxImageExportBytes);
        }
        return limit;
    }

    // What the image will write is known before anything is decoded for a
    // bitmap (its size and depth) and for fax data with a row count: one
    // that cannot fit what the writer has left is refused undecoded.
    void refuse_what_cannot_fit() const {
        auto disk = [](std::uint64_t file) { return ExportBudget::disk_bytes(file); };
        if (bmp_bits && disk(bmp_file_bytes(*size.first, *size.second, *bmp_bits)) > left) throw_budget_spent();
        if (fax && fax->rows >= 1 &&
            disk(bmp_file_bytes(static_cast<std::int32_t>(fax->columns), static_cast<std::int32_t>(fax->rows), 1)) >
                left)
            throw_budget_spent();
    }

    // The data through the chain; none when it cannot be decoded (written as
    // stored, so that the bytes are never lost). A bitmap's data is measured
    // by the picture (checked before); other output is the decoded data
    // itself, so no more is decoded than fits.
    std::optional<Bytes> decoded(std::size_t limit) {
        const bool budget_binds = !bmp_bits && left < limit;
        if (budget_binds) limit = static_cast<std::size_t>(left);
        // The image's own bound: decoded past it, it is written as stored.
        limit = static_cast<std::size_t>(std::min<std::uint64_t>(limit, w.budget_.image_room()));
        // The same data and filters failed under a limit no smaller: they
        // fail again (passing this limit sooner, or on the same damage).
        if (!budget_binds && failed_before(limit)) return std::nullopt;
        std::uint64_t work = 0;
        try {
            Bytes data = decode_image_chain(raw, filters, limit, work);
            w.budget_.charge_decoded(work);
            return data;
        } catch (const TooLong&) {
            w.budget_.charge_decoded(work);
            if (budget_binds) throw_budget_spent();
        } catch (const PdfError&) {
            w.budget_.charge_decoded(work);
        }
        w.failed_.remember(key(), limit);
        return std::nullopt;
    }

    const std::string& key() {
        if (!chain_key_) chain_key_ = FailedChains::key(raw, filters);
        return *chain_key_;
    }
    bool failed_before(std::size_t limit) { return !w.failed_.empty() && w.failed_.failed_before(key(), limit); }
    std::optional<std::string> chain_key_;

    std::string file(std::string_view ext, std::span<const std::uint8_t> data) {
        return w.write_and_return_filename(name, ext, data);
    }
    std::string stored() { return file(".bin", raw); }

    // JBIG2 segments, after those of the image's one globals stream, in a
    // file of their own. Globals that failed, or were refused, are not
    // decoded again by the writer: their images are written as stored.
    std::string jbig2(Bytes data) {
        const model::PDFStream* globals = nullptr;
        for (const ImageFilter& f : filters) {
            if (!is_jbig2_decode(f.name) || !f.params) continue;
            const model::PDFObject* g = f.params->get("JBIG2Globals");
            const model::PDFStream* s = g ? g->if_stream() : nullptr;
            if (!s) continue;
            if (globals) return stored();  // never more than one
            globals = s;
        }
        Bytes buffer;
        FilterList globals_filters;
        std::optional<std::string> globals_key;
        auto key = [&]() -> const std::string& {
            if (!globals_key) globals_key = FailedChains::key(globals->get_rawdata(), globals_filters);
            return *globals_key;
        };
        if (globals) {
            // A small globals stream can inflate as far as an image can; real
            // ones hold far less (limits::kMaxJbig2GlobalsBytes).
            globals_filters = get_filters(*globals);
            const auto limit = static_cast<std::size_t>(std::min<std::uint64_t>(limits::kMaxJbig2GlobalsBytes, left));
            if (!w.failed_.empty() && w.failed_.failed_before(key(), limit)) return stored();
            std::uint64_t work = 0;
            bool decoded = false;
            try {
                buffer = decode_image_chain(globals->get_rawdata(), globals_filters, limit, work);
                decoded = true;
            } catch (const PdfError&) {
            } catch (const TooLong&) {}
            w.budget_.charge_decoded(work);
            if (!decoded) {
                w.failed_.remember(key(), limit);
                return stored();
            }
            while (!buffer.empty() && buffer.back() == 0x0A) buffer.pop_back();
        }
        const std::size_t globals_len = buffer.size();
        if (buffer.empty()) buffer = std::move(data);
        else buffer.insert(buffer.end(), data.begin(), data.end());
        data = Bytes();
        codec::Jbig2StreamReader reader(buffer);
        const std::vector<codec::Jbig2Segment> segments = reader.get_segments();
        if (reader.too_many_segments()) {
            // Globals that hold too many segments by themselves are refused
            // whatever room the writer has.
            if (globals && reader.position() <= globals_len) w.failed_.remember(key(), FailedChains::kAnyLimit);
            return stored();
        }
        buffer = Bytes();
        codec::Jbig2StreamWriter writer;
        writer.write_file(segments, true);
        return file(".jb2", writer.bytes());
    }

    // Group 4 fax decoded to a 1-bit bitmap; data that gives no line is
    // written coded. Without a row count no more lines are decoded than fit
    // what the writer has left, and one more to tell.
    std::string fax_bitmap(Bytes data) {
        const std::size_t row_bytes = (fax->columns + 7) / 8;
        const std::uint64_t file_row = bmp_row_bytes(fax->columns, 1);
        std::size_t cap = limits::kMaxImageExportBytes;
        if (fax->rows >= 1 && static_cast<std::uint64_t>(fax->rows) <= cap / row_bytes)
            cap = row_bytes * static_cast<std::size_t>(fax->rows);
        const std::uint64_t header = bmp_header_bytes(1);
        const std::uint64_t fitting = left > header ? (left - header) / file_row + 1 : 1;
        if (fitting <= cap / row_bytes) cap = std::min(cap, static_cast<std::size_t>(fitting) * row_bytes);
        codec::ccitt::CCITTFaxDecoder decoder(fax->columns, false, fax->black_is_1, cap);
        decoder.feedbytes(data);
        Bytes bitmap = decoder.close();
        w.budget_.charge_decoded(bitmap.size());
        if (bitmap.empty()) return file(".bin", data);
        data = Bytes();
        const std::size_t lines = bitmap.size() / row_bytes;
        const std::int64_t height = fax->rows >= 1 ? fax->rows : static_cast<std::int64_t>(lines);
        BmpSaveArgs args{{},
                         name,
                         1,
                         static_cast<std::int32_t>(fax->columns),
                         static_cast<std::int32_t>(std::min<std::int64_t>(height, INT32_MAX)),
                         1,
                         bitmap};
        Bytes palette;
        if (decode) {
            palette = grey_palette(1, *decode);
            args.palette = palette;
        }
        return w.write_bmp(args);
    }

    // The samples as a BMP of `bmp_bits` bits per pixel.
    std::string bitmap(Bytes data) {
        std::int32_t depth = bits;
        if (depth == 16) {
            // Sixteen-bit samples keep their high byte, as viewers show them.
            static_assert(limits::kDecodeBytesPerPoll % 2 == 0);
            Bytes high;
            high.reserve(data.size() / 2);
            for (std::size_t from = 0; from < data.size(); from += limits::kDecodeBytesPerPoll) {
                if (from > 0) between_export_steps();
                const std::size_t to = std::min(data.size(), from + limits::kDecodeBytesPerPoll);
                for (std::size_t i = from; i + 1 < to; i += 2) high.push_back(data[i]);
            }
            data = std::move(high);
            depth = 8;
        }
        BmpSaveArgs args{{}, name, *bmp_bits, *size.first, *size.second, 1, data};
        const auto width = static_cast<std::size_t>(*size.first), height = static_cast<std::size_t>(*size.second);
        Bytes converted, palette;
        const bool grey = color.family == Family::Gray || (depth == 1 && color.family == Family::Unknown);
        if (color.family == Family::Indexed) {
            // Indexes stay as they are, under the image's own palette.
            args.palette = color.palette;
            if (decode) palette = indexed_palette(color, depth, *decode);
        } else if (*bmp_bits == 24) {
            args.bytes_per_pixel = 3;
            // Viewers open RGB bitmaps, not CMYK ones.
            if (color.family == Family::CMYK) {
                converted = cmyk_to_rgb(data);
                args.data = converted;
            }
        } else if (grey && (decode || *bmp_bits == 4)) {
            // Samples stay as they are, under a palette of the greys they
            // show: 2^bits levels from black to white unless a Decode range
            // says otherwise.
            palette = grey_palette(depth, decode.value_or(std::pair{0.0, 1.0}));
        }
        if (!palette.empty()) args.palette = palette;
        if (depth == 2) {
            converted = widen_2bit(data, width, height);
            args.data = converted;
        }
        return w.write_bmp(args);
    }
};

std::string ImageWriter::export_new(std::string_view name, const model::PDFStream& stream, SrcSize srcsize,
                                    std::int32_t bits, std::span<const std::string_view> colorspace) {
    Export image(*this, name, stream, srcsize, bits, colorspace);
    const std::optional<std::size_t> limit = image.chain_limit();
    if (!limit) return image.stored();
    image.refuse_what_cannot_fit();
    std::optional<Bytes> data = image.decoded(*limit);
    if (!data) return image.stored();
    switch (image.output()) {
        case Output::Jpeg: return image.file(".jpg", *data);
        case Output::Jpeg2000: return image.file(".jp2", *data);
        case Output::Jbig2: return image.jbig2(std::move(*data));
        case Output::Fax: return image.fax_bitmap(std::move(*data));
        case Output::Bitmap: return image.bitmap(std::move(*data));
        case Output::Raw: break;
    }
    return image.file(".bin", *data);
}

}  // namespace tessera::image