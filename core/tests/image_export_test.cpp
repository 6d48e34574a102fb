#include <gtest/gtest.h>
#include <stdlib.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lzw_fixture.hpp"
#include "tessera/codec/jbig2.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/image/export.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/current.hpp"

using namespace tessera;
using namespace tessera::image;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes deflate(const Bytes& data) {
    uLongf n = compressBound(data.size());
    Bytes out(n);
    EXPECT_EQ(compress(out.data(), &n, data.data(), data.size()), Z_OK);
    out.resize(n);
    return out;
}

// `n` zero bytes deflated a piece at a time, so that no buffer of the
// decoded size is made.
Bytes deflate_zeros(std::size_t n) {
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, 15, 9, Z_RLE), Z_OK);
    const Bytes zeros(1 << 16, 0);
    Bytes out;
    std::uint8_t buf[1 << 14];
    int flush = Z_NO_FLUSH;
    do {
        if (zs.avail_in == 0) {
            const std::size_t k = std::min(n, zeros.size());
            n -= k;
            zs.next_in = const_cast<Bytef*>(zeros.data());
            zs.avail_in = static_cast<uInt>(k);
            flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
        }
        zs.next_out = buf;
        zs.avail_out = sizeof buf;
        deflate(&zs, flush);
        out.insert(out.end(), buf, buf + (sizeof buf - zs.avail_out));
    } while (!(flush == Z_FINISH && zs.avail_out != 0));
    deflateEnd(&zs);
    return out;
}

std::string hex(const Bytes& data) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : data) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out + ">";
}

model::PDFObject name(std::string n) { return model::PDFObject::name(std::move(n)); }

model::Dict dict(std::initializer_list<std::pair<const char*, model::PDFObject>> entries) {
    model::Dict d;
    for (const auto& [k, v] : entries) d.set(k, v);
    return d;
}

// The chain over a stream built from a Filter value and a DecodeParms value.
Bytes run(const Bytes& raw, model::PDFObject filter, std::optional<model::PDFObject> parms = std::nullopt,
          std::optional<std::size_t> limit = std::nullopt) {
    model::Dict d;
    d.set("Filter", std::move(filter));
    if (parms) d.set("DecodeParms", std::move(*parms));
    const model::PDFStream s(std::move(d), Bytes{});
    return decode_stream_data_limited(raw, get_filters(s), limit);
}

std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const PdfError& e) {
        return e.what();
    }
    return "no error";
}

// A fresh directory under the system's temporary directory, removed after.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "tessera-export-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

using SrcSize = std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>;

}  // namespace

// ---------------------------------------------------------------- filter list

TEST(ImageFilters, ListPairsFiltersWithTheirParameters) {
    const model::Dict p1 = dict({{"Predictor", 12}});
    const model::Dict p2 = dict({{"Columns", 3}});
    struct Case {
        const char* what;
        model::PDFObject filter;
        std::optional<model::PDFObject> parms;
        std::vector<std::string> names;
        std::vector<const char*> params;  // "p1", "p2" or nullptr per filter
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"one name, one dict", name("FlateDecode"), model::PDFObject(p1), {"FlateDecode"}, {"p1"}},
        {"one dict shared by two filters", model::Array{name("LZW"), name("Fl")}, model::PDFObject(p1),
         {"LZWDecode", "FlateDecode"}, {"p1", "p1"}},
        {"one-entry array shared too", model::Array{name("A"), name("B")}, model::Array{model::PDFObject(p2)},
         {"A", "B"}, {"p2", "p2"}},
        {"positions, null entry", model::Array{name("A"), name("B")}, model::Array{nullptr, model::PDFObject(p2)},
         {"A", "B"}, {nullptr, "p2"}},
        {"short parameter list", model::Array{name("A"), name("B"), name("C")},
         model::Array{model::PDFObject(p1), model::PDFObject(p2)}, {"A", "B", "C"}, {"p1", "p2", nullptr}},
        {"non-name element keeps its position", model::Array{5, name("B")},
         model::Array{model::PDFObject(p1), model::PDFObject(p2)}, {"B"}, {"p2"}},
        {"filter of another type", model::PDFObject(7), model::PDFObject(p1), {}, {}},
        {"parameters of another type", name("A"), model::PDFObject(3), {"A"}, {nullptr}},
        {"inline abbreviations", model::Array{name("AHx"), name("a85"), name("CCF"), name("RL"), name("DCT")},
         model::PDFObject(p2), {"ASCIIHexDecode", "ASCII85Decode", "CCITTFaxDecode", "RunLengthDecode", "DCTDecode"},
         {"p2", "p2", "p2", "p2", "p2"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        model::Dict d;
        // Inline keys are read like the full ones.
        const bool abbreviated = std::string_view(c.what) == "inline abbreviations";
        d.set(abbreviated ? "F" : "Filter", c.filter);
        if (c.parms) d.set(abbreviated ? "DP" : "DecodeParms", *c.parms);
        const model::PDFStream s(std::move(d), Bytes{});
        const FilterList list = get_filters(s);
        ASSERT_EQ(list.size(), c.names.size()) << c.what;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].name, c.names[i]) << c.what;
            if (!c.params[i]) {
                EXPECT_EQ(list[i].params, nullptr) << c.what;
            } else {
                ASSERT_NE(list[i].params, nullptr) << c.what;
                EXPECT_EQ(*list[i].params, std::string_view(c.params[i]) == "p1" ? p1 : p2) << c.what;
            }
        }
    }
}

TEST(ImageFilters, CodecNamesIgnoreAsciiCase) {
    EXPECT_TRUE(is_dct_decode("dctdecode"));
    EXPECT_TRUE(is_dct_decode("DCT"));
    EXPECT_TRUE(is_jpx_decode("jpx"));
    EXPECT_TRUE(is_jbig2_decode("jbig2decode"));
    EXPECT_FALSE(is_jbig2_decode("JBIG2"));
    EXPECT_FALSE(is_dct_decode("DCTDecodeX"));
}

// ---------------------------------------------------------------- chain

TEST(ImageChain, StopsAtTheImageCodecWithoutItsPredictor) {
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3, 0xFF, 0xD9};
    const model::PDFObject parms = model::Array{nullptr, model::PDFObject(dict({{"Predictor", 2}, {"Colors", 1}}))};
    EXPECT_EQ(run(deflate(jpeg), model::Array{name("FlateDecode"), name("DCTDecode")}, parms), jpeg);
    // Filters after the codec are not run either.
    EXPECT_EQ(run(jpeg, model::Array{name("DCT"), name("ASCIIHexDecode")}), jpeg);
}

TEST(ImageChain, FilterNamesInAnyCase) {
    const Bytes data = bytes("hello, image");
    EXPECT_EQ(run(deflate(data), name("flatedecode")), data);
    EXPECT_EQ(run(deflate(data), name("FL")), data);
    EXPECT_EQ(run(bytes(hex(data)), name("ahx")), data);
    EXPECT_EQ(run(bytes("\x02xyz\xFEq\x80"), name("rl")), bytes("xyzqqq"));
    EXPECT_EQ(run(bytes("87cURD_*#4DfTZ)~>"), name("a85")), bytes("Hello, World"));
    // Unknown names and CCITT pass the data through.
    EXPECT_EQ(run(data, model::Array{name("CCITTFaxDecode"), name("Whatever")}), data);
}

TEST(ImageChain, OneParameterDictAppliesAfterEveryFilter) {
    // TIFF differences taken twice: once inside the Flate layer, once outside.
    auto tiff_encode = [](Bytes d, std::size_t row) {
        for (std::size_t start = 0; start < d.size(); start += row)
            for (std::size_t i = std::min(d.size(), start + row) - 1; i > start; --i)
                d[i] = static_cast<std::uint8_t>(d[i] - d[i - 1]);
        return d;
    };
    const Bytes pixels = {10, 20, 30, 40, 200, 100, 50, 25, 1, 2};
    const Bytes inner = tiff_encode(pixels, 4);
    const Bytes stored = bytes(hex(tiff_encode(deflate(inner), 4)));
    const model::PDFObject parms = model::PDFObject(dict({{"Predictor", 2}, {"Columns", 4}}));
    EXPECT_EQ(run(stored, model::Array{name("AHx"), name("Fl")}, parms), pixels);
}

TEST(ImageChain, LzwEarlyChangeFromTheParameters) {
    Bytes data;
    for (int i = 0; i < 3000; ++i) data.push_back(static_cast<std::uint8_t>(i * 7 % 251));
    const Bytes late = tessera::test_support::lzw_encode(data, {.early = 0});
    EXPECT_EQ(run(late, name("LZWDecode"), model::PDFObject(dict({{"EarlyChange", 0}}))), data);
    EXPECT_EQ(run(tessera::test_support::lzw_encode(data, {}), name("LZW")), data);
    EXPECT_NE(run(late, name("LZWDecode")), data);
}

TEST(ImageChain, PredictorRows) {
    // 1-bit, Columns 10: encoded rows of 3 bytes give rows of 2.
    const model::PDFObject one_bit = dict({{"Predictor", 15}, {"Columns", 10}, {"BitsPerComponent", 1}});
    EXPECT_EQ(run(Bytes{0, 0xAB, 0xC0, 2, 0x01, 0x01, 1}, name("X"), one_bit), (Bytes{0xAB, 0xC0, 0xAC, 0xC1}));
    // RGB, Columns 4: rows of 12, bpp 3; Sub adds the pixel to the left.
    const model::PDFObject rgb = dict({{"Predictor", 12}, {"Colors", 3}, {"Columns", 4}});
    Bytes sub = {1, 1, 2, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(run(sub, name("X"), rgb), (Bytes{1, 2, 3, 2, 3, 4, 3, 4, 5, 4, 5, 6}));
    sub[0] = 5;
    EXPECT_EQ(error_of([&] { run(sub, name("X"), rgb); }), "decode error: invalid PNG predictor");
    // TIFF with 4 bits per component: unchanged.
    const Bytes d = {1, 2, 3, 4};
    EXPECT_EQ(run(d, name("X"), model::PDFObject(dict({{"Predictor", 2}, {"BitsPerComponent", 4}}))), d);
    // Rows longer than the data (or sizes that overflow): nothing, and no
    // row of that size is made.
    EXPECT_TRUE(
        run(d, name("X"), model::PDFObject(dict({{"Predictor", 10}, {"Columns", std::int64_t{1} << 62}}))).empty());
    EXPECT_TRUE(run(d, name("X"), model::PDFObject(dict({{"Predictor", 10}, {"Colors", -3}}))).empty());
    // TIFF with a non-positive row: unchanged.
    EXPECT_EQ(run(d, name("X"), model::PDFObject(dict({{"Predictor", 2}, {"Colors", 0}}))), d);
}

TEST(ImageChain, LimitCountsEveryByte) {
    const Bytes hundred(100, 'x');
    EXPECT_EQ(run(deflate(hundred), name("Fl"), std::nullopt, 100), hundred);
    const Bytes more(101, 'x');
    EXPECT_EQ(error_of([&] { run(deflate(more), name("Fl"), std::nullopt, 100); }),
              "decode error: decoded data exceeds expected size (101 > 100)");
    EXPECT_EQ(error_of([&] { run(bytes(hex(more)), name("AHx"), std::nullopt, 100); }),
              "decode error: decoded data exceeds expected size (101 > 100)");
    EXPECT_EQ(run(deflate(more), name("Fl")), more);  // no limit, no check
}

TEST(ImageChain, CorruptFlateFails) {
    Bytes bad = deflate(Bytes(500, 'a'));
    bad[5] ^= 0xFF;
    bad[6] ^= 0xFF;
    EXPECT_EQ(error_of([&] { run(bad, name("Fl")); }).rfind("decode error: FlateDecode error: ", 0), 0u);
    EXPECT_EQ(error_of([&] { run(bytes("not zlib at all"), name("Fl")); }),
              "decode error: FlateDecode error: incorrect header check");
}

// Bombs stop at the cap: tens of megabytes are never produced (the sanitizer
// builds would see them), and the size error names what was made.
TEST(ImageChain, BombsStopAtTheLimit) {
    const std::size_t limit = 1 << 20;
    const Bytes lzw = tessera::test_support::lzw_bomb('A', 40);  // about 300 MB decoded
    Bytes rl;
    for (int i = 0; i < 500000; ++i) rl.insert(rl.end(), {0x81, 0x00});  // 64 MB decoded
    const Bytes a85(2000000, 'z');                                         // 8 MB decoded
    const Bytes flate = deflate_zeros(64 << 20);
    struct Case {
        const char* filter;
        const Bytes* data;
    };
    for (const Case& c : {Case{"LZW", &lzw}, Case{"RL", &rl}, Case{"A85", &a85}, Case{"Fl", &flate}}) {
        const std::string err = error_of([&] { run(*c.data, name(c.filter), std::nullopt, limit); });
        ASSERT_EQ(err.rfind("decode error: decoded data exceeds expected size (", 0), 0u) << c.filter << err;
        const std::size_t total = std::stoull(err.substr(err.find('(') + 1));
        EXPECT_GT(total, limit) << c.filter;
        EXPECT_LE(total, limit + 8192) << c.filter;
    }
}

TEST(ImageChain, OverlongChainFails) {
    model::Array names(limits::kMaxImageFilterChain + 1, name("Unknown"));
    EXPECT_EQ(error_of([&] { run(bytes("x"), names); }), "decode error: too many image filters");
    names.pop_back();
    EXPECT_EQ(run(bytes("x"), names), bytes("x"));
}

// ---------------------------------------------------------------- sizes and names

TEST(ImageExport, ExpectedSize) {
    const std::vector<std::string_view> rgb = {"DeviceRGB"}, cmyk = {"cmyk"}, none;
    EXPECT_EQ(expected_image_len_uncapped(10, 3, 1, none), 6u);
    EXPECT_EQ(expected_image_len_uncapped(10, 3, 8, rgb), 90u);
    EXPECT_EQ(expected_image_len_uncapped(10, 3, 8, cmyk), 120u);
    EXPECT_EQ(expected_image_len_uncapped(10, 3, 8, none), 30u);
    EXPECT_EQ(expected_image_len_uncapped(10, 3, 4, none), std::nullopt);
    EXPECT_EQ(expected_image_len_uncapped(0, 3, 8, none), std::nullopt);
    EXPECT_EQ(expected_image_len_uncapped(std::nullopt, 3, 8, none), std::nullopt);
    EXPECT_EQ(expected_image_len_uncapped(INT32_MAX, INT32_MAX, 8, cmyk), std::size_t{INT32_MAX} * INT32_MAX * 4);
}

TEST(ImageExport, NamesStayInsideTheDirectory) {
    struct Case {
        std::string_view in, out;
    };
    for (const Case& c : std::vector<Case>{{"Im 1/x", "Im_1_x"},
                                           {"", "image"},
                                           {"../../etc/passwd", "______etc_passwd"},
                                           {"/abs", "_abs"},
                                           {"caf\xC3\xA9", "caf_"},
                                           {"\xFF\xFE", "__"},
                                           {"a\\b.c", "a_b_c"}})
        EXPECT_EQ(sanitize_image_name(c.in), c.out) << c.in;

    TempDir dir;
    ImageWriter w(dir.path() / "out");
    const model::PDFStream s(model::Dict{}, bytes("data"));
    const std::string n = w.export_image("../../escape", s, {}, 8, {});
    EXPECT_EQ(n, "______escape_1.bin");
    EXPECT_EQ(read_file(dir.path() / "out" / n), bytes("data"));
    // Nothing else appeared anywhere under the temporary directory.
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
}

// ---------------------------------------------------------------- writer

TEST(ImageExport, BmpRowsArePaddedAndBottomUp) {
    TempDir dir;
    ImageWriter w(dir.path());
    const std::vector<std::string_view> rgb = {"DeviceRGB"};
    const model::PDFStream s(model::Dict{}, Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    const std::string n = w.export_image("Im0", s, SrcSize{2, 2}, 8, rgb);
    EXPECT_EQ(n, "Im0_1.bmp");
    const Bytes f = read_file(dir.path() / n);
    ASSERT_EQ(f.size(), 54u + 16u);
    EXPECT_EQ(le32(f, 2), 70u);
    EXPECT_EQ(le32(f, 10), 54u);
    EXPECT_EQ(le32(f, 18), 2u);
    EXPECT_EQ(le32(f, 22), 2u);
    EXPECT_EQ(le32(f, 34), 16u);
    const Bytes pixels(f.begin() + 54, f.end());
    EXPECT_EQ(pixels, (Bytes{9, 8, 7, 12, 11, 10, 0, 0, 3, 2, 1, 6, 5, 4, 0, 0}));

    // 1 bit, width 10: rows of 4 bytes; a short last row is zero-filled.
    const model::PDFStream bits(model::Dict{}, Bytes{0xAB, 0xC0, 0x12});
    const Bytes g = read_file(dir.path() / w.export_image("m", bits, SrcSize{10, 2}, 1, {}));
    ASSERT_EQ(g.size(), 62u + 8u);
    EXPECT_EQ(Bytes(g.begin() + 54, g.begin() + 62), (Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_EQ(Bytes(g.begin() + 62, g.end()), (Bytes{0x12, 0, 0, 0, 0xAB, 0xC0, 0, 0}));
}

// Empty data with the largest height an 8-bit grey image may have under the
// cap: the bitmap is cut after the padding allowance instead of growing to
// a quarter of a gigabyte.
TEST(ImageExport, MissingRowsAreBounded) {
    TempDir dir;
    ImageWriter w(dir.path());
    const std::vector<std::string_view> gray = {"DeviceGray"};
    const std::int32_t height = static_cast<std::int32_t>(limits::kMaxImageExportBytes / 4);
    const model::PDFStream empty(model::Dict{}, Bytes{});
    const std::string n = w.export_image("tall", empty, SrcSize{4, height}, 8, gray);
    const std::uintmax_t size = fs::file_size(dir.path() / n);
    EXPECT_LE(size, 54u + 1024u + limits::kMaxImagePaddingBytes + limits::kImagePaddingPerImageBytes);
    const Bytes f = read_file(dir.path() / n);
    EXPECT_EQ(le32(f, 22) * 4u, size - 54u - 1024u);  // the header says what is there

    // A few missing rows are still filled in full.
    const model::PDFStream short_data(model::Dict{}, Bytes{1, 2, 3, 4});
    const Bytes g = read_file(dir.path() / w.export_image("short", short_data, SrcSize{4, 3}, 8, gray));
    EXPECT_EQ(le32(g, 22), 3u);
    EXPECT_EQ(Bytes(g.begin() + 54 + 1024, g.end()), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}));
}

TEST(ImageExport, KindsByFiltersAndParameters) {
    TempDir dir;
    ImageWriter w(dir.path());
    const std::vector<std::string_view> gray_rgb = {"DeviceGray", "DeviceRGB"}, rgb = {"rgb"}, cmyk = {"DeviceCMYK"};
    const Bytes jpeg = {0xFF, 0xD8, 9, 9, 0xFF, 0xD9};
    const model::PDFStream dct(dict({{"Filter", model::Array{name("FlateDecode"), name("DCTDecode")}}}), deflate(jpeg));
    const model::PDFStream raw(model::Dict{}, Bytes(12, 7));
    const model::PDFStream jpx(dict({{"Filter", name("JPXDecode")}}), Bytes{0, 0, 0, 12});
    struct Case {
        const model::PDFStream* stream;
        SrcSize size;
        std::int32_t bits;
        std::span<const std::string_view> spaces;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {&dct, {}, 8, {}, "x_1.jpg"},      {&jpx, {}, 8, {}, "x_2.jp2"},       {&raw, {2, 2}, 8, gray_rgb, "x_3.bmp"},
        {&raw, {2, 2}, 8, rgb, "x_4.bmp"}, {&raw, {2, 2}, 8, cmyk, "x_5.bmp"}, {&raw, {0, 0}, 8, rgb, "x_6.bin"},
        {&raw, {2, 2}, 4, rgb, "x_7.bin"},
    };
    for (const Case& c : cases) EXPECT_EQ(w.export_image("x", *c.stream, c.size, c.bits, c.spaces), c.expected);
    EXPECT_EQ(read_file(dir.path() / "x_1.jpg"), jpeg);
    EXPECT_EQ(read_file(dir.path() / "x_3.bmp")[28], 8);   // grey test comes first
    EXPECT_EQ(read_file(dir.path() / "x_4.bmp")[28], 24);
    // CMYK becomes RGB: (255 - 7) * (255 - 7) / 255, rounded, per channel;
    // the 12 bytes are three pixels, the fourth is black padding.
    const Bytes cmyk_bmp = read_file(dir.path() / "x_5.bmp");
    EXPECT_EQ(cmyk_bmp[28], 24);
    EXPECT_EQ(Bytes(cmyk_bmp.begin() + 54, cmyk_bmp.end()),
              (Bytes{241, 241, 241, 0, 0, 0, 0, 0, 241, 241, 241, 241, 241, 241, 0, 0}));
}

// Known to exceed the cap: Flate data is copied out raw, a codec is still
// decoded up to its layer.
TEST(ImageExport, OversizedImages) {
    TempDir dir;
    ImageWriter w(dir.path());
    const std::vector<std::string_view> rgb = {"DeviceRGB"};
    const Bytes compressed = deflate(Bytes(1000, 1));
    const model::PDFStream flate(dict({{"Filter", name("FlateDecode")}}), compressed);
    EXPECT_EQ(w.export_image("big", flate, SrcSize{20000, 20000}, 8, rgb), "big_1.bin");
    EXPECT_EQ(read_file(dir.path() / "big_1.bin"), compressed);
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    const model::PDFStream dct(dict({{"Filter", model::Array{name("Fl"), name("DCT")}}}), deflate(jpeg));
    EXPECT_EQ(w.export_image("big", dct, SrcSize{20000, 20000}, 8, rgb), "big_2.jpg");
    EXPECT_EQ(read_file(dir.path() / "big_2.jpg"), jpeg);

    // Grey 8-bit whose data inflates past width x height (+ height with a
    // predictor): the chain's size error, so the data is written as stored.
    const std::vector<std::string_view> gray = {"DeviceGray"};
    const std::vector<std::uint8_t> over_raw = deflate(Bytes(101, 0));
    const model::PDFStream over(dict({{"Filter", name("FlateDecode")}}), over_raw);
    EXPECT_EQ(error_of([&] { (void)decode_stream_data_limited(over_raw, get_filters(over), 100); }),
              "decode error: decoded data exceeds expected size (101 > 100)");
    EXPECT_EQ(w.export_image("g", over, SrcSize{10, 10}, 8, gray), "g_3.bin");
    EXPECT_EQ(read_file(dir.path() / "g_3.bin"), over_raw);
    const model::PDFStream pred(dict({{"Filter", name("FlateDecode")}, {"DecodeParms", dict({{"Predictor", 10}})}}),
                                deflate(Bytes(111, 0)));
    EXPECT_EQ(error_of([&] { (void)decode_stream_data_limited(pred.get_rawdata(), get_filters(pred), 110); }),
              "decode error: decoded data exceeds expected size (111 > 110)");
    EXPECT_EQ(w.export_image("g", pred, SrcSize{10, 10}, 8, gray), "g_4.bin");
}

TEST(ImageExport, Jbig2FileWithGlobals) {
    TempDir dir;
    ImageWriter w(dir.path());
    const Bytes global_seg = {0, 0, 0, 0, 0x00, 0x00, 0x00, 0, 0, 0, 2, 0x55, 0x66};
    Bytes globals_data = global_seg;
    globals_data.insert(globals_data.end(), {0x0A, 0x0A});
    const model::PDFStream globals(dict({{"Filter", name("FlateDecode")}}), deflate(globals_data));
    const Bytes page_seg = {0, 0, 0, 1, 0x30, 0x00, 0x01, 0, 0, 0, 1, 0x77};
    const model::PDFStream image(
        dict({{"Filter", name("JBIG2Decode")}, {"DecodeParms", dict({{"JBIG2Globals", globals}})}}), page_seg);
    const std::string n = w.export_image("jb", image, SrcSize{8, 8}, 1, {});
    EXPECT_EQ(n, "jb_1.jb2");
    const Bytes f = read_file(dir.path() / n);
    Bytes expected = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0, 0, 0, 1};
    for (const Bytes& part :
         {global_seg, page_seg, Bytes{0, 0, 0, 2, 0x31, 0, 1, 0, 0, 0, 0}, Bytes{0, 0, 0, 3, 0x33, 0, 0, 0, 0, 0, 0}})
        expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(f, expected);

    // Two globals streams, and globals that inflate past the cap, make no
    // JBIG2 file: the image's data is written as stored.
    const model::PDFStream twice(dict({{"Filter", model::Array{name("JBIG2Decode"), name("JBIG2Decode")}},
                                       {"DecodeParms", dict({{"JBIG2Globals", globals}})}}),
                                 page_seg);
    EXPECT_EQ(w.export_image("jb", twice, {}, 1, {}), "jb_2.bin");
    EXPECT_EQ(read_file(dir.path() / "jb_2.bin"), page_seg);
    const model::PDFStream bomb(dict({{"Filter", name("FlateDecode")}}),
                                deflate_zeros(limits::kMaxImageExportBytes + 1));
    EXPECT_EQ(error_of([&] {
                  (void)decode_stream_data_limited(bomb.get_rawdata(), get_filters(bomb), limits::kMaxImageExportBytes);
              }).rfind("decode error: decoded data exceeds expected size (", 0),
              0u);
    const model::PDFStream with_bomb(
        dict({{"Filter", name("JBIG2Decode")}, {"DecodeParms", dict({{"JBIG2Globals", bomb}})}}), page_seg);
    EXPECT_EQ(w.export_image("jb", with_bomb, {}, 1, {}), "jb_3.bin");
}

TEST(ImageExport, DirectoryAndWriteFailures) {
    TempDir dir;
    const fs::path nested = dir.path() / "a" / "b" / "c";
    ImageWriter w(nested);
    EXPECT_TRUE(fs::is_directory(nested));
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_EQ(error_of([&] { ImageWriter bad(dir.path() / "file"); }).rfind("io error: ", 0), 0u);
    EXPECT_EQ(error_of([&] { ImageWriter bad(dir.path() / "file" / "sub"); }).rfind("io error: ", 0), 0u);

    // A write that fails still uses up its number.
    fs::remove_all(nested);
    const model::PDFStream s(model::Dict{}, bytes("x"));
    EXPECT_EQ(error_of([&] { w.export_image("n", s, {}, 8, {}); }).rfind("io error: ", 0), 0u);
    fs::create_directories(nested);
    EXPECT_EQ(w.export_image("n", s, {}, 8, {}), "n_2.bin");
}

// A writer's budget: files stop once the total is spent (nothing is created
// for the refused one), each file charged the disk blocks it takes, one at
// least, and one image object is written once.
TEST(ImageExport, WriterBudget) {
    constexpr std::uint64_t kBlock = limits::kImageFileBlockBytes;
    TempDir dir;
    ImageWriterBudget budget;
    budget.total_bytes = 3 * kBlock;
    budget.once_per_object = true;
    ImageWriter w(dir.path(), budget);
    const std::string spent = "decode error: image export budget spent";
    model::PDFStream a(model::Dict{}, Bytes(60, 1));
    a.set_objid(7, 0);
    EXPECT_EQ(w.export_image("a", a, {}, 8, {}), "a_1.bin");
    EXPECT_EQ(w.export_image("again", a, {}, 8, {}), "a_1.bin");  // the same object
    // Three blocks' worth cannot fit the two left.
    const model::PDFStream b(model::Dict{}, Bytes(2 * kBlock + 1, 2));
    EXPECT_EQ(error_of([&] { w.export_image("b", b, {}, 8, {}); }), spent);
    // One-byte files take a block each: two fit.
    const model::PDFStream tiny(model::Dict{}, Bytes(1, 3));
    EXPECT_EQ(w.export_image("c", tiny, {}, 8, {}), "c_2.bin");
    EXPECT_EQ(w.export_image("c", tiny, {}, 8, {}), "c_3.bin");
    EXPECT_EQ(error_of([&] { w.export_image("c", tiny, {}, 8, {}); }), spent);
    EXPECT_EQ(w.bytes_written(), 62u);
    EXPECT_EQ(error_of([&] { w.export_image("d", model::PDFStream(model::Dict{}, Bytes{}), {}, 8, {}); }), spent);
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 3u);
}

// An image whose file cannot fit what the writer has left is refused before
// it is decoded: bitmaps and fax images of known size are not decoded at
// all, and output whose size shows only while decoding is not decoded much
// past the room left. The work spent on such an image is charged: once it
// used up the room, later images are refused too.
TEST(ImageExport, BudgetRefusesBeforeDecoding) {
    TempDir dir;
    ImageWriterBudget budget;
    budget.total_bytes = 100000;
    ImageWriter w(dir.path(), budget);
    const std::string spent = "decode error: image export budget spent";
    const std::vector<std::string_view> gray = {"DeviceGray"};
    // 160 bytes of fax codes, a line of 262,144 pixels per bit: 32 MB of
    // bitmap for 1,024 rows.
    const model::PDFStream fax(
        dict({{"Filter", name("CCITTFaxDecode")}, {"DecodeParms", dict({{"K", -1}, {"Columns", 262144}})}}),
        Bytes(160, 0xFF));
    EXPECT_EQ(error_of([&] { w.export_image("f", fax, SrcSize{262144, 1024}, 1, gray); }), spent);
    const model::PDFStream grey(dict({{"Filter", name("FlateDecode")}}), deflate_zeros(1000 * 1000));
    EXPECT_EQ(error_of([&] { w.export_image("g", grey, SrcSize{1000, 1000}, 8, gray); }), spent);
    EXPECT_EQ(w.bytes_decoded(), 0u);
    // What fits is written; nothing was created for the refused images.
    const model::PDFStream small(model::Dict{}, Bytes(60, 1));
    EXPECT_EQ(w.export_image("s", small, {}, 8, {}), "s_1.bin");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    // Fax without a row count: lines up to the room left, and one more.
    EXPECT_EQ(error_of([&] { w.export_image("f", fax, {}, 1, gray); }), spent);
    EXPECT_GT(w.bytes_decoded(), 100000u - limits::kImageFileBlockBytes);  // the small file's block
    EXPECT_LE(w.bytes_decoded(), 100000u + 2 * 32768u);
    EXPECT_EQ(error_of([&] { w.export_image("s", small, {}, 8, {}); }), spent);
    // Output written as decoded: no more than the room left and a piece.
    ImageWriter fresh(dir.path() / "raw", budget);
    const model::PDFStream raw(dict({{"Filter", name("FlateDecode")}}), deflate_zeros(1 << 24));
    EXPECT_EQ(error_of([&] { fresh.export_image("r", raw, {}, 8, {}); }), spent);
    EXPECT_GT(fresh.bytes_decoded(), 100000u);
    EXPECT_LE(fresh.bytes_decoded(), 100000u + 8192u);
    EXPECT_EQ(error_of([&] { fresh.export_image("s", small, {}, 8, {}); }), spent);
}

// Decode work counts against a writer's budget as its files do, overruns and
// failures included: images whose data inflates past their declared size
// are written as stored, yet the work of finding that out is charged, so a
// run of them ends in refusals. One case overruns the picture's size, one
// fails on a bad checksum after inflating most of it; each image's data is
// its own.
TEST(ImageExport, DecodeWorkIsChargedToTheBudget) {
    const std::vector<std::string_view> gray = {"DeviceGray"};
    for (const bool overrun : {true, false}) {
        TempDir dir;
        ImageWriterBudget budget;
        budget.total_bytes = 3500000;
        budget.once_per_object = true;
        ImageWriter w(dir.path(), budget);
        std::vector<std::string> got;
        for (std::uint32_t n = 1; n <= 5; ++n) {
            Bytes raw = deflate_zeros(overrun ? (3 << 20) + n : 900000 + n);
            if (!overrun) raw.back() ^= 0xFF;  // the checksum
            model::PDFStream image(dict({{"Filter", name("FlateDecode")}}), raw);
            image.set_objid(n, 0);
            got.push_back(error_of([&] { got.push_back(w.export_image("i", image, SrcSize{1000, 1000}, 8, gray)); }));
        }
        // Each decoded image is charged about a megabyte: the fourth cannot fit.
        EXPECT_EQ(got, (std::vector<std::string>{"i_1.bin", "no error", "i_2.bin", "no error", "i_3.bin", "no error",
                                                 "decode error: image export budget spent",
                                                 "decode error: image export budget spent"}))
            << (overrun ? "overrun" : "bad checksum");
        EXPECT_GE(w.bytes_decoded(), 3 * 900000u);
        EXPECT_LE(w.bytes_decoded(), 3500000u);
    }
}

// A chain that failed is not decoded again for the same data and filters
// under a limit no larger (an inline image painted again has no number to
// tell it by): it is written as stored at once, as before. A larger limit,
// or other parameters, decode anew.
TEST(ImageExport, FailedChainIsNotDecodedAgain) {
    TempDir dir;
    ImageWriter w(dir.path());
    const std::vector<std::string_view> gray = {"DeviceGray"};
    const Bytes raw = deflate_zeros(2 << 20);
    const model::PDFStream image(dict({{"Filter", name("FlateDecode")}}), raw);
    EXPECT_EQ(w.export_image("a", image, SrcSize{1000, 1000}, 8, gray), "a_1.bin");
    const std::uint64_t once = w.bytes_decoded();
    EXPECT_GT(once, 1000000u);
    EXPECT_EQ(w.export_image("a", image, SrcSize{1000, 1000}, 8, gray), "a_2.bin");
    EXPECT_EQ(w.export_image("a", image, SrcSize{100, 100}, 8, gray), "a_3.bin");
    EXPECT_EQ(w.bytes_decoded(), once);
    EXPECT_EQ(read_file(dir.path() / "a_3.bin"), raw);
    // Other parameters: decoded again (and failing again).
    const model::PDFStream other(dict({{"Filter", name("FlateDecode")}, {"DecodeParms", dict({{"Predictor", 1}})}}),
                                 raw);
    EXPECT_EQ(w.export_image("b", other, SrcSize{1000, 1000}, 8, gray), "b_4.bin");
    EXPECT_GT(w.bytes_decoded(), once + 1000000u);
    // A picture large enough for the data: decoded, and written as a bitmap.
    const std::uint64_t before = w.bytes_decoded();
    EXPECT_EQ(w.export_image("c", image, SrcSize{1024, 2048}, 8, gray), "c_5.bmp");
    EXPECT_EQ(w.bytes_decoded() - before, 2u << 20);
}

// An Indexed lookup stream is decoded once for all the images that name it,
// and its decoding is charged. A writer serving one document knows it by its
// number; any other writer (one made from Python may see several documents)
// by a digest of its data and filters, so that a copy of the stream, or its
// data decrypted anew, finds it too, and another document's object of the
// same number does not.
TEST(ImageExport, IndexedLookupDecodedOncePerStream) {
    // Two Flate stages: the inner one a megabyte of empty stored blocks
    // ahead of the palette, which the outer one inflates to.
    auto costly = [](const Bytes& palette) {
        Bytes inner = {0x78, 0x01};
        for (int i = 0; i < (1 << 20) / 5; ++i) inner.insert(inner.end(), {0, 0, 0, 0xFF, 0xFF});
        inner.insert(inner.end(), {1, static_cast<std::uint8_t>(palette.size()), 0,
                                   static_cast<std::uint8_t>(~palette.size()), 0xFF});
        inner.insert(inner.end(), palette.begin(), palette.end());
        const uLong check = adler32(adler32(0, nullptr, 0), palette.data(), static_cast<uInt>(palette.size()));
        for (int k = 3; k >= 0; --k) inner.push_back(static_cast<std::uint8_t>(check >> (8 * k)));
        return deflate(inner);
    };
    Bytes palette(6), other_palette(6);
    for (std::size_t i = 0; i < palette.size(); ++i) {
        palette[i] = static_cast<std::uint8_t>(40 * i + 1);
        other_palette[i] = static_cast<std::uint8_t>(255 - 30 * i);
    }
    const Bytes coded = costly(palette), other_coded = costly(other_palette);
    auto image_with = [&](const model::PDFStream& lookup, std::uint8_t index) {
        model::Array space{name("Indexed"), name("DeviceRGB"), model::PDFObject(std::int64_t{1}),
                           model::PDFObject(lookup)};
        return model::PDFStream(dict({{"ColorSpace", model::PDFObject(std::move(space))}}), Bytes{index});
    };
    auto lookup_of = [&](const Bytes& data) {
        model::PDFStream lookup(dict({{"Filter", model::Array{name("FlateDecode"), name("FlateDecode")}}}), data);
        lookup.set_objid(9, 0);
        return lookup;
    };
    // The palette of a bitmap: blue, green, red, 0 for its two entries.
    auto entries_of = [](const Bytes& bmp) { return Bytes(bmp.begin() + 54, bmp.begin() + 62); };
    auto entries = [](const Bytes& p) { return Bytes{p[2], p[1], p[0], 0, p[5], p[4], p[3], 0}; };
    const std::vector<std::string_view> indexed = {"Indexed", "DeviceRGB"};
    for (const bool one_document : {true, false}) {
        TempDir dir;
        ImageWriterBudget budget;
        budget.once_per_object = one_document;
        ImageWriter w(dir.path(), budget);
        const model::PDFStream lookup = lookup_of(coded);
        EXPECT_EQ(w.export_image("a", image_with(lookup, 0), SrcSize{1, 1}, 8, indexed), "a_1.bmp");
        const std::uint64_t once = w.bytes_decoded();
        EXPECT_GT(once, 1000u);
        EXPECT_EQ(w.export_image("b", image_with(lookup, 1), SrcSize{1, 1}, 8, indexed), "b_2.bmp");
        EXPECT_EQ(w.bytes_decoded(), once);
        // The same data decrypted anew, with no number: known by its digest
        // (a writer of one document decodes it once more, not knowing it
        // for object 9).
        model::PDFStream copy(lookup.attrs, Bytes{});
        copy.set_rawdata_decrypted(coded);
        EXPECT_EQ(w.export_image("c", image_with(copy, 1), SrcSize{1, 1}, 8, indexed), "c_3.bmp");
        EXPECT_EQ(w.export_image("c", image_with(copy, 1), SrcSize{1, 1}, 8, indexed), "c_4.bmp");
        const std::uint64_t before = w.bytes_decoded();
        EXPECT_EQ(before, one_document ? 2 * once : once);
        // Both bitmaps carry the palette and their own index.
        const Bytes a = read_file(dir.path() / "a_1.bmp"), b = read_file(dir.path() / "b_2.bmp");
        ASSERT_EQ(a.size(), 54u + 1024 + 4);
        EXPECT_EQ(entries_of(a), entries(palette));
        EXPECT_EQ(entries_of(b), entries(palette));
        EXPECT_EQ(read_file(dir.path() / "c_3.bmp"), b);
        EXPECT_EQ(a[54 + 1024], 0);
        EXPECT_EQ(b[54 + 1024], 1);
        // Object 9 of another document: one writer per document takes the
        // number at its word; any other decodes the stream and shows its
        // own palette.
        EXPECT_EQ(w.export_image("d", image_with(lookup_of(other_coded), 0), SrcSize{1, 1}, 8, indexed), "d_5.bmp");
        EXPECT_EQ(entries_of(read_file(dir.path() / "d_5.bmp")), entries(one_document ? palette : other_palette));
        EXPECT_EQ(w.bytes_decoded() > before, !one_document);
    }
}

// JBIG2 globals that failed (here: inflating past their bound) are not
// decoded again by the same writer: every image naming them is written as
// stored, and only the first paid for decoding them.
TEST(ImageExport, FailedJbig2GlobalsAreNotDecodedAgain) {
    TempDir dir;
    ImageWriter w(dir.path());
    const model::PDFStream globals(dict({{"Filter", name("FlateDecode")}}),
                                   deflate_zeros(limits::kMaxJbig2GlobalsBytes + 1));
    const Bytes page_info = {0, 0, 0, 0, 48, 0, 1, 0, 0, 0, 19, 0, 0, 0, 8,
                             0, 0, 0, 8, 0,  0, 0, 0, 0, 0, 0,  0, 0, 0, 0};
    auto image = [&](std::uint8_t tail) {
        Bytes raw = page_info;
        raw.push_back(tail);
        return model::PDFStream(dict({{"Filter", name("JBIG2Decode")},
                                      {"DecodeParms", dict({{"JBIG2Globals", model::PDFObject(globals)}})}}),
                                raw);
    };
    EXPECT_EQ(w.export_image("j", image(1), SrcSize{8, 8}, 1, {}), "j_1.bin");
    const std::uint64_t once = w.bytes_decoded();
    EXPECT_GT(once, limits::kMaxJbig2GlobalsBytes);
    EXPECT_EQ(w.export_image("j", image(2), SrcSize{8, 8}, 1, {}), "j_2.bin");
    EXPECT_EQ(w.bytes_decoded(), once);
    Bytes expected = page_info;
    expected.push_back(2);
    EXPECT_EQ(read_file(dir.path() / "j_2.bin"), expected);
}

// Ctrl-C (a signal handler raising, which sets the running work's stop)
// while an image is exported: its decode, its conversion to RGB or its file
// ends at the next step, with WorkStopped, not a failure of the file:
// nothing is left on disk (a file begun is removed) and nothing is
// remembered of the image, which the same writer then exports whole.
TEST(ImageExport, AStoppedExportWritesAndRemembersNothing) {
    struct Case {
        const char* step;
        std::int32_t side;  // a square CMYK image
        bool flate;
    };
    // 4096^2 CMYK samples: 64 MiB to inflate; 256^2 stored: too few for a
    // step of the decode or the conversion, the file's first.
    for (const Case& c : {Case{"decode", 4096, true}, Case{"file", 256, false}}) {
        SCOPED_TRACE(c.step);
        TempDir dir;
        ImageWriterBudget budget;
        budget.once_per_object = true;
        ImageWriter w(dir.path(), budget);
        const std::vector<std::string_view> cmyk = {"DeviceCMYK"};
        const std::size_t samples = std::size_t{4} * static_cast<std::size_t>(c.side) * c.side;
        model::PDFStream image = c.flate
                                     ? model::PDFStream(dict({{"Filter", name("FlateDecode")}}), deflate_zeros(samples))
                                     : model::PDFStream(model::Dict{}, Bytes(samples, 0));
        image.set_objid(9, 0);
        std::atomic<bool> stop{false};
        struct Handler {
            std::atomic<bool>& stop;
            int runs = 0;
            static void run(void* self) noexcept {
                auto& h = *static_cast<Handler*>(self);
                ++h.runs;
                h.stop = true;
            }
        } handler{stop};
        {
            const meter::WorkPoll poll(&Handler::run, &handler,
                                       std::chrono::steady_clock::now() - meter::kWorkPollInterval);
            const document::StopScope stopping(&stop);
            EXPECT_THROW(w.export_image("i", image, SrcSize{c.side, c.side}, 8, cmyk), document::WorkStopped);
            // At least once: on a busy machine the poll may come due again
            // before the export next looks at the flag.
            EXPECT_GE(handler.runs, 1);
        }
        EXPECT_TRUE(fs::is_empty(dir.path()));
        const std::string n = w.export_image("i", image, SrcSize{c.side, c.side}, 8, cmyk);
        EXPECT_EQ(fs::path(n).extension(), ".bmp");
        EXPECT_EQ(fs::file_size(dir.path() / n), 54u + samples / 4 * 3);
    }
    // Each conversion alone, stopped at its first step.
    const std::atomic<bool> stopped{true};
    const document::StopScope stopping(&stopped);
    const Bytes eight_mib(8 << 20, 0);
    EXPECT_THROW(cmyk_to_rgb(eight_mib), document::WorkStopped);
    EXPECT_THROW(widen_2bit(eight_mib, 4096, 8192), document::WorkStopped);
}
