"""Images of whole documents exported by extract_pages_with_images and by
ImageWriter: colour spaces given by reference, palettes, CMYK, fax images,
inline abbreviations, file naming, and the bounds on what one call may
write or decode. Each written picture is read back with Pillow and compared
pixel by pixel with what it was made from."""

from __future__ import annotations

import base64
import io
import os
import random
import shutil
import zlib

import pytest

import _tessera
from _tessera import ImageWriter, PDFStream
from fixtures.counted import KIT, counted_of
from fixtures.limited import PEAK_KB, SANITIZED, run_limited, run_to_end
from fixtures.lzw import lzw_bomb
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream, add_simple_document, serialize
from fixtures.tiff import g4_strips, grey_tiff, random_rows

Image = pytest.importorskip("PIL.Image")

W, H = 7, 5  # an odd width: rows end inside a byte and bitmaps pad them


def pixels(n: int, seed: int) -> bytes:
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(n))


def pack(values: list[int], bits: int, width: int) -> bytes:
    """Samples of `bits` each, rows of `width` starting on a byte."""
    out = bytearray()
    for y in range(0, len(values), width):
        acc, n = 0, 0
        for v in values[y:y + width]:
            acc, n = acc << bits | v, n + bits
            if n == 8:
                out.append(acc)
                acc, n = 0, 0
        if n:
            out.append(acc << (8 - n))
    return bytes(out)


def cmyk_rgb(c: int, m: int, y: int, k: int) -> tuple[int, int, int]:
    return tuple(((255 - v) * (255 - k) + 127) // 255 for v in (c, m, y))


def export(tmp_path, build) -> tuple[list, dict]:
    """Runs a document made by build(writer) -> (content, resources) through
    extract_pages_with_images; the pages and the files written."""
    w = PDFWriter()
    content, resources = build(w)
    add_simple_document(w, [content], resources=resources)
    out = tmp_path / "img"
    pages = _tessera.extract_pages_with_images(w.write(), str(out))
    return pages, {p.name: p for p in sorted(out.iterdir())}


def images_of(pages) -> list:
    found = []

    def walk(items):
        for item in items:
            if type(item) is _tessera.LTImage:
                found.append(item)
            elif hasattr(item, "__iter__"):
                walk(item)
    for page in pages:
        walk(page)
    return found


def rgb_of(path) -> bytes:
    with Image.open(path) as im:
        assert im.format == "BMP"
        return im.convert("RGB").tobytes()


PAINT = b"q 70 0 0 50 10 10 cm /Im1 Do Q"


# ---------------------------------------------------------------- colour spaces

@pytest.mark.parametrize("n", [1, 3, 4])
def test_icc_colour_space_by_reference(tmp_path, n):
    data = pixels(W * H * n, n)

    def build(w):
        profile = w.add(Stream({"N": n}, b"profile bytes", compress=True))
        space = w.add([Name("ICCBased"), profile])  # the space itself is indirect
        image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": W, "Height": H,
                              "BitsPerComponent": 8, "ColorSpace": space}, data, compress=True))
        return PAINT, {"XObject": {"Im1": image}}

    pages, files = export(tmp_path, build)
    (image,) = images_of(pages)
    assert image.colorspace == ["ICCBased"]
    assert list(files) == ["Im1_1.bmp"]
    if n == 1:
        expected = bytes(v for g in data for v in (g, g, g))
    elif n == 3:
        expected = data
    else:
        expected = bytes(v for i in range(0, len(data), 4) for v in cmyk_rgb(*data[i:i + 4]))
    assert rgb_of(files["Im1_1.bmp"]) == expected


@pytest.mark.parametrize("bits", [1, 2, 4, 8])
@pytest.mark.parametrize("lookup_kind", ["string", "stream"])
def test_indexed_rgb_images_carry_their_palette(tmp_path, bits, lookup_kind):
    entries = min(1 << bits, 200)
    palette = pixels(3 * entries, bits)
    rng = random.Random(bits)
    indexes = [rng.randrange(entries) for _ in range(W * H)]

    def build(w):
        base = w.add(Name("DeviceRGB"))
        lookup = palette if lookup_kind == "string" else w.add(Stream({}, palette, compress=True))
        space = [Name("Indexed"), base, entries - 1, lookup]
        image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": W, "Height": H,
                              "BitsPerComponent": bits, "ColorSpace": space},
                             pack(indexes, bits, W), compress=True))
        return PAINT, {"XObject": {"Im1": image}}

    pages, files = export(tmp_path, build)
    (image,) = images_of(pages)
    assert image.colorspace == ["Indexed", "DeviceRGB"]
    assert list(files) == ["Im1_1.bmp"]
    assert rgb_of(files["Im1_1.bmp"]) == b"".join(palette[3 * i:3 * i + 3] for i in indexes)


def test_cmyk_and_indexed_cmyk_become_rgb(tmp_path):
    data = pixels(W * H * 4, 11)
    lookup = pixels(4 * 4, 12)
    indexes = [i % 4 for i in range(W * H)]
    w = ImageWriter(str(tmp_path))
    name = w.export_image("c", PDFStream({"Filter": "FlateDecode"}, zlib.compress(data)), (W, H), 8, ["DeviceCMYK"])
    assert rgb_of(tmp_path / name) == bytes(
        v for i in range(0, len(data), 4) for v in cmyk_rgb(*data[i:i + 4]))
    indexed = PDFStream({"ColorSpace": ["Indexed", "DeviceCMYK", 3, lookup]}, bytes(indexes))
    name = w.export_image("i", indexed, (W, H), 8, ["Indexed", "DeviceCMYK"])
    assert rgb_of(tmp_path / name) == bytes(v for i in indexes for v in cmyk_rgb(*lookup[4 * i:4 * i + 4]))
    # A CMYK JPEG is written as stored.
    jpeg = b"\xff\xd8cmyk jpeg\xff\xd9"
    assert w.export_image("j", PDFStream({"Filter": "DCTDecode"}, jpeg), (W, H), 8, ["DeviceCMYK"]) == "j_3.jpg"


def test_grey_of_two_and_four_bits_and_sixteen_bit_samples(tmp_path):
    w = ImageWriter(str(tmp_path))
    for bits in (2, 4):
        values = [i % (1 << bits) for i in range(W * H)]
        name = w.export_image("g", PDFStream({}, pack(values, bits, W)), (W, H), bits, ["DeviceGray"])
        with Image.open(tmp_path / name) as im:
            got = im.convert("L").tobytes()
        assert got == bytes(v * 255 // ((1 << bits) - 1) for v in values)
    # Sixteen bits a sample: the high byte of each.
    data = pixels(W * H * 3 * 2, 16)
    name = w.export_image("d", PDFStream({}, data), (W, H), 16, ["DeviceRGB"])
    assert rgb_of(tmp_path / name) == data[::2]


# ---------------------------------------------------------------- fax images

FAX_W, FAX_H = 61, 37
FAX_ROWS = random_rows(FAX_W, FAX_H, 0.1, 5)  # 1 bits black


def fax_pixels(rows, black: int) -> bytes:
    """Grey levels a viewer shows: `black` where a row bit is 1."""
    out = bytearray()
    for row in rows:
        for x in range(FAX_W):
            bit = row[x // 8] >> (7 - x % 8) & 1
            out.append(black if bit else 255 - black)
    return bytes(out)


@pytest.fixture(scope="module")
def g4():
    _, strips = g4_strips(FAX_W, FAX_ROWS)
    return b"".join(strips)


def test_group4_fax_is_decoded_to_a_bitmap(tmp_path, g4):
    w = ImageWriter(str(tmp_path))
    parms = {"K": -1, "Columns": FAX_W, "Rows": FAX_H}
    name = w.export_image("fax", PDFStream({"Filter": "CCITTFaxDecode", "DecodeParms": parms}, g4),
                          (FAX_W, FAX_H), 1, ["DeviceGray"])
    assert name == "fax_1.bmp"
    with Image.open(tmp_path / name) as im:
        assert im.size == (FAX_W, FAX_H)
        assert im.convert("L").tobytes() == fax_pixels(FAX_ROWS, 0)
    # BlackIs1: black pixels are 1 bits, which a grey image shows as white.
    name = w.export_image("fax", PDFStream({"Filter": "CCITTFaxDecode", "DecodeParms": {**parms, "BlackIs1": True}},
                                           g4), (FAX_W, FAX_H), 1, ["DeviceGray"])
    with Image.open(tmp_path / name) as im:
        assert im.convert("L").tobytes() == fax_pixels(FAX_ROWS, 255)


@pytest.mark.parametrize("parms", [{"K": 0, "Columns": FAX_W}, {"K": 1, "Columns": FAX_W},
                                   {"K": -1, "Columns": FAX_W, "EncodedByteAlign": True}])
def test_fax_that_is_not_decoded_is_written_coded(tmp_path, g4, parms):
    w = ImageWriter(str(tmp_path))
    name = w.export_image("fax", PDFStream({"Filter": "CCITTFaxDecode", "DecodeParms": parms}, g4),
                          (FAX_W, FAX_H), 1, ["DeviceGray"])
    assert name == "fax_1.bin" and (tmp_path / name).read_bytes() == g4


# ---------------------------------------------------------------- inline images

def test_inline_abbreviations(tmp_path, g4):
    rgb = pixels(W * H * 3, 21)
    grey = pixels(W * H, 22)
    palette = pixels(12, 23)
    indexes = [i % 4 for i in range(W * H)]
    icc_rgb = pixels(W * H * 3, 24)

    def build(w):
        profile = w.add(Stream({"N": 3}, b"profile", compress=True))
        runs = b"".join(bytes([len(grey[i:i + 100]) - 1]) + grey[i:i + 100] for i in range(0, len(grey), 100))
        content = b"".join([
            b"q 7 0 0 5 0 0 cm BI /W 7 /H 5 /BPC 8 /CS /RGB /F [/AHx /Fl] ID ",
            zlib.compress(rgb).hex().encode(), b"> EI Q\n",
            b"q BI /W 7 /H 5 /BPC 8 /CS /G /F [/AHx /RL] ID ", (runs + b"\x80").hex().encode(), b"> EI Q\n",
            b"q BI /W 7 /H 5 /BPC 2 /CS [/I /RGB 3 <", palette.hex().encode(), b">] /F /AHx ID ",
            pack(indexes, 2, W).hex().encode(), b"> EI Q\n",
            b"q BI /W 7 /H 5 /BPC 8 /CS /CS0 /F /AHx ID ", icc_rgb.hex().encode(), b"> EI Q\n",
            b"q BI /W 61 /H 37 /IM true /F [/AHx /CCF] /DP << /K -1 /Columns 61 /Rows 37 >> ID ",
            g4.hex().encode(), b"> EI Q\n",
        ])
        return content, {"ColorSpace": {"CS0": [Name("ICCBased"), profile]}}

    pages, files = export(tmp_path, build)
    assert list(files) == ["inline0_1.bmp", "inline1_2.bmp", "inline2_3.bmp", "inline3_4.bmp", "inline4_5.bmp"]
    assert rgb_of(files["inline0_1.bmp"]) == rgb
    assert rgb_of(files["inline1_2.bmp"]) == bytes(v for g in grey for v in (g, g, g))
    assert rgb_of(files["inline2_3.bmp"]) == b"".join(palette[3 * i:3 * i + 3] for i in indexes)
    assert rgb_of(files["inline3_4.bmp"]) == icc_rgb
    with Image.open(files["inline4_5.bmp"]) as im:
        assert im.convert("L").tobytes() == fax_pixels(FAX_ROWS, 0)
    assert [i.colorspace for i in images_of(pages)][:4] == [["RGB"], ["G"], ["I", "RGB"], ["ICCBased"]]


def lzw_literals(data: bytes) -> bytes:
    """LZW data of 9-bit codes: clear, each byte as a literal, end of data
    (short data only: the codes must stay 9 bits wide)."""
    codes = [256, *data, 257]
    acc = 0
    for code in codes:
        acc = acc << 9 | code
    pad = -9 * len(codes) % 8
    return (acc << pad).to_bytes((9 * len(codes) + pad) // 8, "big")


def run_length(data: bytes) -> bytes:
    return b"".join(bytes([len(data[i:i + 128]) - 1]) + data[i:i + 128] for i in range(0, len(data), 128)) + b"\x80"


ENCODERS = {
    "ASCIIHexDecode": ("AHx", lambda d: d.hex().encode() + b">"),
    "ASCII85Decode": ("A85", lambda d: base64.a85encode(d) + b"~>"),
    "LZWDecode": ("LZW", lzw_literals),
    "FlateDecode": ("Fl", zlib.compress),
    "RunLengthDecode": ("RL", run_length),
}


@pytest.mark.parametrize("name", [n for full, (short, _) in ENCODERS.items() for n in (full, short)])
def test_filter_names_on_every_path(tmp_path, name):
    """Each filter, by full or short name, on every reader of a Filter entry:
    the page's content stream, an inline image in it and an image object."""
    encode = next(enc for full, (short, enc) in ENCODERS.items() if name in (full, short))
    # The first samples are "EI!!!" in ASCII85: inline data that holds an
    # "EI" which ends no image.
    grey = base64.a85decode(b"EI!!!") + pixels(W * H - 4, 25)
    inline = encode(grey).replace(b"EI", b"EI\n", 1) if encode is ENCODERS["ASCII85Decode"][1] else encode(grey)
    content = b"".join([
        b"BT /F1 12 Tf 72 700 Td (Decoded) Tj ET\n",
        b"q 7 0 0 5 0 0 cm BI /W 7 /H 5 /BPC 8 /CS /G /F /", name.encode(), b" ID ", inline, b" EI Q\n",
        b"q 7 0 0 5 20 0 cm /Im1 Do Q\n",
    ])
    w = PDFWriter()
    image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": W, "Height": H,
                          "BitsPerComponent": 8, "ColorSpace": Name("DeviceGray"), "Filter": Name(name)},
                         encode(grey)))
    font = w.add(dict(HELVETICA))
    doc = add_simple_document(w, [content], resources={"Font": {"F1": font}, "XObject": {"Im1": image}})
    w.set(doc.contents[0].num, Stream({"Filter": Name(name)}, encode(content)))
    pdf = w.write()
    assert _tessera.extract_text(pdf) == "Decoded\n\n\f"
    out = tmp_path / "img"
    _tessera.extract_pages_with_images(pdf, str(out))
    files = sorted(out.iterdir())
    assert [f.suffix for f in files] == [".bmp", ".bmp"]
    for f in files:
        assert rgb_of(f) == bytes(v for g in grey for v in (g, g, g)), f.name


def gs_encode(tmp_path, data: bytes, name: str, params: dict) -> bytes:
    """`data` through ghostscript's encoding filter `name` (LZWEncode...)."""
    ps = tmp_path / "encode.ps"
    ps.write_text(f"/out (%stdout) (w) file {serialize(params).decode()} /{name} filter def\n"
                  f"out <{data.hex()}> writestring out closefile\n")
    return run_to_end(["gs", "-q", "-dNODISPLAY", "-dSAFER", "-dBATCH", "-dNOPAUSE", str(ps)], check=True).stdout


# Chains of two filters whose second takes parameters, which an inline image
# gives as an array with a null first: bits per sample, ghostscript's
# encoder, the parameters, the filters by short and full name.
GW, GH = 64, 40  # enough samples for LZW codes to grow past nine bits
INLINE_CHAINS = {
    "LZW, EarlyChange 0": (8, "LZWEncode", {"EarlyChange": 0}, ["AHx", "LZW"], ["ASCIIHexDecode", "LZWDecode"]),
    "Flate, PNG predictor": (8, "FlateEncode", {"Predictor": 15, "Columns": GW}, ["A85", "Fl"],
                             ["ASCII85Decode", "FlateDecode"]),
    "group 4 fax": (1, "CCITTFaxEncode", {"K": -1, "Columns": GW, "Rows": GH}, ["AHx", "CCF"],
                    ["ASCIIHexDecode", "CCITTFaxDecode"]),
}


@pytest.mark.skipif(not shutil.which("gs"), reason="needs ghostscript")
@pytest.mark.parametrize("first", [None, [1, 2]], ids=["null", "nested array"])
@pytest.mark.parametrize("chain", list(INLINE_CHAINS))
def test_inline_parameter_arrays(tmp_path, chain, first):
    """An inline image's /DP [null << ... >>] gives its second filter its
    parameters: the image is written as its twin image object, which says
    the same with full names, is, and shows its samples. A nested array in
    the first place stands for null there, keeping the second in its place."""
    bits, encoder, params, short, full = INLINE_CHAINS[chain]
    rng = random.Random(bits)
    samples = (bytes(rng.choice(b"ABCDEFGH") for _ in range(GW * GH)) if bits == 8
               else bytes(rng.randrange(256) for _ in range(GW // 8 * GH)))
    coded = gs_encode(tmp_path, samples, encoder, params)
    text = coded.hex().encode() + b">" if short[0] == "AHx" else base64.a85encode(coded) + b"~>"
    paint = f"q {GW} 0 0 {GH} 0 0 cm ".encode()
    inline = serialize({"W": GW, "H": GH, "BPC": bits, "CS": Name("DeviceGray"), "F": [Name(n) for n in short],
                        "DP": [first, params]})[2:-2]
    w = PDFWriter()
    image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": GW, "Height": GH,
                          "BitsPerComponent": bits, "ColorSpace": Name("DeviceGray"),
                          "Filter": [Name(n) for n in full], "DecodeParms": [None, params]}, text))
    content = paint + b"BI " + inline + b" ID " + text + b" EI Q " + paint + b"/Im1 Do Q"
    add_simple_document(w, [content], resources={"XObject": {"Im1": image}})
    out = tmp_path / "img"
    pages = _tessera.extract_pages_with_images(w.write(), str(out))
    assert sorted(p.name for p in out.iterdir()) == ["Im1_2.bmp", "inline0_1.bmp"]
    assert (out / "inline0_1.bmp").read_bytes() == (out / "Im1_2.bmp").read_bytes()
    grey = samples if bits == 8 else bytes(255 * (b >> (7 - i) & 1) for b in samples for i in range(8))
    assert rgb_of(out / "inline0_1.bmp") == bytes(g for g in grey for _ in range(3))
    first, second = [(i.bbox, i.srcsize, i.bits, i.imagemask, i.colorspace) for i in images_of(pages)]
    assert first == second


# ---------------------------------------------------------------- Decode arrays

def drawn_pages(pdf, pages: int) -> list[bytes]:
    """Each page as mupdf draws it at 72 dpi (one pixel per point), RGB."""
    out = []
    for page in range(1, pages + 1):
        png = pdf.with_name(f"page{page}.ppm")
        run_to_end(["mutool", "draw", "-q", "-F", "ppm", "-r", "72", "-o", str(png), str(pdf), str(page)],
                   check=True)
        with Image.open(png) as im:
            out.append(im.convert("RGB").tobytes())
    return out


def assert_exported_as_drawn(tmp_path, pdf, pages: int):
    """Every page holds one image filling it at one pixel per point: the
    file written for it shows what mupdf draws."""
    out = tmp_path / "img"
    _tessera.extract_pages_with_images(pdf.read_bytes(), str(out))
    files = sorted(out.iterdir(), key=lambda p: int(p.stem.rsplit("_", 1)[1]))
    assert [f.suffix for f in files] == [".bmp"] * pages
    for number, (file, drawn) in enumerate(zip(files, drawn_pages(pdf, pages)), 1):
        assert rgb_of(file) == drawn, f"page {number}"


def ps_page(w: int, h: int, body: str) -> str:
    return f"<< /PageSize [{w} {h}] >> setpagedevice gsave {w} {h} scale\n{body}\ngrestore showpage\n"


@pytest.mark.skipif(not (shutil.which("gs") and shutil.which("mutool")), reason="needs ghostscript and mutool")
@pytest.mark.parametrize("options", [[], ["-dASCII85EncodePages=true"]])
def test_decode_arrays_of_ghostscript_images(tmp_path, options):
    # Ghostscript keeps an image's Decode array: image masks whose 1 bits
    # paint, a 1-bit grey image (which it stores as fax data), 8-bit grey
    # and 2-bit Indexed samples read backwards; small ones inline (D),
    # larger ones as image objects (Decode). With its data in ASCII85 an
    # inline image has a chain of two filters, and its parameters an array
    # whose first element is null: /DP [null << ... >>].
    rng = random.Random(38)

    def hexdata(n: int) -> str:
        return bytes(rng.randrange(256) for _ in range(n)).hex()

    def image(w, h, bits, decode, space="/DeviceGray"):
        return (f"{space} setcolorspace << /ImageType 1 /Width {w} /Height {h} /BitsPerComponent {bits} "
                f"/Decode {decode} /ImageMatrix [{w} 0 0 -{h} 0 {h}] /DataSource <{hexdata((w * bits + 7) // 8 * h)}> "
                f">> image")

    pages = [
        ps_page(40, 24, f"40 24 true [40 0 0 -24 0 24] <{hexdata(5 * 24)}> imagemask"),
        ps_page(320, 200, f"320 200 true [320 0 0 -200 0 200] <{hexdata(40 * 200)}> imagemask"),
        ps_page(40, 24, image(40, 24, 1, "[1 0]")),
        ps_page(33, 21, image(33, 21, 8, "[1 0]")),
        ps_page(120, 90, image(120, 90, 8, "[1 0]")),
        ps_page(37, 23, image(37, 23, 2, "[3 0]", "[/Indexed /DeviceRGB 3 <ff0000 00ff00 0000ff ffff80>]")),
    ]
    ps = tmp_path / "images.ps"
    ps.write_text("%!PS\n" + "".join(pages))
    pdf = tmp_path / "images.pdf"
    run_to_end(["gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", *options,
                    f"-sOutputFile={pdf}", str(ps)], check=True)
    if options:
        plain = tmp_path / "plain.pdf"
        run_to_end(["mutool", "clean", "-d", str(pdf), str(plain)], check=True)
        assert plain.read_bytes().count(b"/DP[null") == 3
    assert_exported_as_drawn(tmp_path, pdf, len(pages))


@pytest.mark.skipif(not (shutil.which("tiff2pdf") and shutil.which("mutool")), reason="needs tiff2pdf and mutool")
@pytest.mark.parametrize("bits", [2, 4, 8])
def test_decode_arrays_of_tiff2pdf_images(tmp_path, bits):
    # A grey TIFF whose 0 is white: libtiff's tiff2pdf keeps the samples
    # and writes Decode [1 0].
    w, h = 29, 17
    rng = random.Random(bits)
    rows = [bytes(rng.randrange(256) for _ in range((w * bits + 7) // 8)) for _ in range(h)]
    tif = tmp_path / "grey.tif"
    tif.write_bytes(grey_tiff(w, h, bits, rows))
    pdf = tmp_path / "grey.pdf"
    run_to_end(["tiff2pdf", "-z", "-u", "i", "-x", "72", "-y", "72", "-o", str(pdf), str(tif)], check=True)
    assert b"/Decode" in pdf.read_bytes()
    assert_exported_as_drawn(tmp_path, pdf, 1)


# ---------------------------------------------------------------- values by reference

GREY = pixels(W * H, 31)
MASK = pixels(H, 32)  # one byte a row: seven bits of mask and a pad bit

# What the writer and the layout device read of an image, each written
# directly or by reference ("[]": an array whose elements are references).
BY_REFERENCE = ["Filter", "Filter[]", "DecodeParms", "DecodeParms[]", "Decode", "Decode[]", "Width", "Height",
                "BitsPerComponent", "ImageMask"]


def image_twin(by_ref: str | None, mask: bool) -> bytes:
    """A page with one image: 8-bit grey behind Flate and a PNG predictor,
    or an image mask, read backwards through Decode [1 0]; the entry
    `by_ref` given by reference."""
    w = PDFWriter()
    values = {"Width": W, "Height": H, "BitsPerComponent": 1 if mask else 8, "Filter": Name("FlateDecode"),
              "DecodeParms": {"Predictor": 1 if mask else 12, "Columns": W}, "Decode": [1, 0]}
    values.update({"ImageMask": True} if mask else {"ColorSpace": Name("DeviceGray")})
    entries = {"Type": Name("XObject"), "Subtype": Name("Image")}
    for key, value in values.items():
        if by_ref == key:
            value = w.add(value)
        elif by_ref == key + "[]":
            value = [w.add(v) for v in (value if isinstance(value, list) else [value])]
        entries[key] = value
    data = MASK if mask else b"".join(b"\0" + GREY[y * W:(y + 1) * W] for y in range(H))
    image = w.add(Stream(entries, zlib.compress(data)))
    add_simple_document(w, [PAINT], resources={"XObject": {"Im1": image}})
    return w.write()


def exported(tmp_path, pdf: bytes) -> tuple[dict, list]:
    """The files written for the document (name: bytes) and its image items."""
    out = tmp_path / "twin"
    shutil.rmtree(out, ignore_errors=True)
    pages = _tessera.extract_pages_with_images(pdf, str(out))
    files = {p.name: p.read_bytes() for p in sorted(out.iterdir())}
    return files, [(i.name, i.bbox, i.srcsize, i.bits, i.imagemask, i.colorspace) for i in images_of(pages)]


@pytest.mark.parametrize("rewrite", [[], ["--qdf", "--stream-data=preserve"],
                                     ["--qdf", "--stream-data=preserve", "--object-streams=generate"]])
@pytest.mark.parametrize("by_ref", BY_REFERENCE)
def test_image_entries_by_reference(tmp_path, by_ref, rewrite):
    """Each entry given by reference exports the same file and image item as
    its twin that gives it directly, also once qpdf has rewritten the file
    with its streams as they are (the values then in object streams)."""
    mask = by_ref == "ImageMask"
    pdf = image_twin(by_ref, mask)
    if rewrite:
        if not shutil.which("qpdf"):
            pytest.skip("needs qpdf")
        src, dst = tmp_path / "src.pdf", tmp_path / "dst.pdf"
        src.write_bytes(pdf)
        run_to_end(["qpdf", *rewrite, str(src), str(dst)], check=True)
        pdf = dst.read_bytes()
    direct = exported(tmp_path, image_twin(None, mask))
    assert exported(tmp_path, pdf) == direct
    (name, data), = direct[0].items()
    assert name == "Im1_1.bmp"
    if not mask:
        assert rgb_of(io.BytesIO(data)) == bytes(255 - g for g in GREY for _ in range(3))


# ---------------------------------------------------------------- names and failures

def test_existing_names_and_links_are_passed_over(tmp_path):
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim"
    victim.write_bytes(b"keep")
    (out / "Im1_1.bmp").symlink_to(victim)

    def build(w):
        image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 2, "Height": 1,
                              "BitsPerComponent": 8, "ColorSpace": Name("DeviceGray")}, b"\x10\x20"))
        return b"q /Im1 Do Q", {"XObject": {"Im1": image}}

    w = PDFWriter()
    content, resources = build(w)
    add_simple_document(w, [content], resources=resources)
    pdf = w.write()
    _tessera.extract_pages_with_images(pdf, str(out))
    assert victim.read_bytes() == b"keep"
    first = (out / "Im1_2.bmp").read_bytes()
    # A second call into the same folder leaves the first call's file alone.
    _tessera.extract_pages_with_images(pdf, str(out))
    assert sorted(p.name for p in out.iterdir()) == ["Im1_1.bmp", "Im1_2.bmp", "Im1_3.bmp"]
    assert (out / "Im1_2.bmp").read_bytes() == first == (out / "Im1_3.bmp").read_bytes()
    # The Python writer too.
    iw = ImageWriter(str(out))
    assert iw.export_image("Im1", PDFStream({}, b"x")) == "Im1_1.bin"
    (out / "x_2.bin").mkdir()
    assert iw.export_image("x", PDFStream({}, b"y")) == "x_3.bin"


def test_long_names_are_shortened(tmp_path):
    w = ImageWriter(str(tmp_path))
    name = w.export_image("N" * 400, PDFStream({}, b"data"))
    assert len(name) == 255 and name == "N" * 249 + "_1.bin"
    assert (tmp_path / name).read_bytes() == b"data"


def test_undecodable_images_are_written_as_stored(tmp_path):
    w = ImageWriter(str(tmp_path))
    bad = PDFStream({"Filter": "FlateDecode"}, b"not zlib")
    assert w.export_image("x", bad, (2, 2), 8, ["DeviceGray"]) == "x_1.bin"
    assert (tmp_path / "x_1.bin").read_bytes() == b"not zlib"
    too_big = zlib.compress(bytes(101))
    assert w.export_image("x", PDFStream({"Filter": "FlateDecode"}, too_big), (10, 10), 8, ["DeviceGray"]) == "x_2.bin"
    assert (tmp_path / "x_2.bin").read_bytes() == too_big
    png = PDFStream({"Filter": "FlateDecode", "DecodeParms": {"Predictor": 12, "Columns": 2}},
                    zlib.compress(b"\x07\x01\x02"))
    assert w.export_image("x", png, (2, 1), 8, ["DeviceGray"]) == "x_3.bin"


def test_small_images_compressed_past_their_size(tmp_path):
    # Compressed data longer than the picture: only the last filter's output
    # is held to the picture's size.
    data = pixels(2 * 2 * 3, 3)
    coded = zlib.compress(data).hex().encode() + b">"
    assert len(coded) > len(data)
    w = ImageWriter(str(tmp_path))
    name = w.export_image("s", PDFStream({"Filter": ["AHx", "Fl"]}, coded), (2, 2), 8, ["DeviceRGB"])
    assert name == "s_1.bmp" and rgb_of(tmp_path / name) == data


# ---------------------------------------------------------------- bounds

def test_many_huge_inline_images_write_little(tmp_path):
    content = b"".join(b"q BI /W 16384 /H 16384 /BPC 8 /CS /G ID \x7f EI Q\n" for _ in range(20))
    w = PDFWriter()
    image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 128, "Height": 128,
                          "BitsPerComponent": 8, "ColorSpace": Name("DeviceGray")}, pixels(128 * 128, 1)))
    content += b"q /Im1 Do Q\n" * 20
    add_simple_document(w, [content], resources={"XObject": {"Im1": image}})
    out = tmp_path / "out"
    printed = run_limited(f"""
import os
extract_pages_with_images(DATA, {str(out)!r})
files = sorted(os.listdir({str(out)!r}))
print(len(files), sum(os.path.getsize(os.path.join({str(out)!r}, f)) for f in files))
""", data=w.write(), megabytes=300)
    count, total = map(int, printed.split())
    # Twenty inline bitmaps cut where the padding allowance ends, and the
    # image object painted twenty times written once.
    assert count == 21
    assert total <= (16 << 20) + 20 * ((64 << 10) + 16384 + 1078) + 128 * 128 + 1078


def test_filter_chain_shares_one_budget(tmp_path):
    # Sixteen Flate stages, each inflating to just under the picture's size.
    # Alone each is within bounds; together they pass the chain's budget and
    # the image is written as stored instead of being decoded further.
    printed = run_limited(f"""
import zlib
side = 4096
layer = bytes(side * side - 4096)
for _ in range(15):
    layer = zlib.compress(layer, 0)
raw = zlib.compress(layer, 9)
w = ImageWriter({str(tmp_path)!r})
print(w.export_image("chain", PDFStream({{"Filter": ["FlateDecode"] * 16}}, raw), (side, side), 8, ["DeviceGray"]))
""", megabytes=600)
    assert printed.split() == ["chain_1.bin"]


@pytest.fixture(scope="module")
def zeros_300m() -> bytes:
    """Flate data of 300 MiB of zeros: about 300 KB."""
    c = zlib.compressobj(9)
    zeros = bytes(1 << 20)
    return b"".join(c.compress(zeros) for _ in range(300)) + c.flush()


@pytest.mark.parametrize("shape", ["inline image in a form painted 20 times", "20 image objects"])
def test_images_inflating_past_their_size_are_charged(tmp_path, zeros_300m, shape):
    # Two Flate stages: a kilobyte inflating to 300 MiB, for a picture of
    # 256 MiB. Each such image is written as stored, and finding that out
    # is decode work, bounded by the image's own stored bytes (4 MiB, and
    # 4 KiB a stored byte: some 8 MiB here): the same inline image is
    # decoded once however often its form is painted, and each image object
    # decodes no more than its own bound (its data is a kilobyte: some 7 MB
    # each). The page keeps every image item.
    w = PDFWriter()
    if shape.startswith("inline"):
        data = zlib.compress(zeros_300m, 9).hex().encode() + b">"
        form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 10, 10]},
                            b"q 10 0 0 10 0 0 cm BI /W 16384 /H 16384 /BPC 8 /CS /G /F [/AHx /Fl /Fl] ID " + data
                            + b" EI Q"))
        add_simple_document(w, [b"q /Fm1 Do Q\n" * 20], resources={"XObject": {"Fm1": form}})
    else:
        # Each object's data its own: the inner stream with a distinct tail.
        data = [zlib.compress(zeros_300m + bytes([i]), 9) for i in range(20)]
        images = {f"Im{i}": w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 16384,
                                          "Height": 16384, "BitsPerComponent": 8, "ColorSpace": Name("DeviceGray"),
                                          "Filter": [Name("FlateDecode")] * 2}, d)) for i, d in enumerate(data)}
        contents = [b"".join(b"q /Im%d Do Q\n" % i for i in range(20))]
        if shape.endswith("100 KB"):
            contents.insert(0, b"%" + b"x" * 100_000 + b"\n")
        add_simple_document(w, contents, resources={"XObject": images})
    out = tmp_path / "out"
    printed = run_limited(KIT + f"""
import os
pages = extract_pages_with_images(DATA, {str(out)!r})
def count(items):
    return sum(1 if type(i) is LTImage else count(i) if hasattr(i, "__iter__") else 0 for i in items)
print(count(pages), *sorted(os.listdir({str(out)!r})))
print_counted(kit_run("images", {str(tmp_path / "kit")!r}))
""", data=w.write(), megabytes=1024)
    counted, printed = counted_of(printed)
    items, *files = printed.split()
    assert int(items) == 20
    decoded = counted["draws"][0]["image bytes decoded"]
    if shape.startswith("inline"):
        assert files == sorted(f"inline{i}_{i + 1}.bin" for i in range(20))
        assert all((out / f).read_bytes() == data + b" " for f in files)  # the data runs up to EI
        assert decoded < 10 << 20  # once
    else:
        assert files == sorted(f"Im{i}_{i + 1}.bin" for i in range(20))
        assert all((out / f"Im{i}_{i + 1}.bin").read_bytes() == data[i] for i in range(20))
        # Each within its own bound and its first stage's 300 KB, not 300 MiB.
        assert 20 * (4 << 20) <= decoded <= 20 * (9 << 20)


def flate_bomb() -> bytes:
    c = zlib.compressobj(9)
    zeros = bytes(1 << 20)
    return b"".join(c.compress(zeros) for _ in range(600)) + c.flush()


@pytest.mark.parametrize("filters", [["FlateDecode"], ["FlateDecode"] * 2, ["FlateDecode"] * 3, ["LZWDecode"],
                                     ["LZWDecode", "FlateDecode"]])
def test_filter_chain_memory_is_one_cap_whatever_its_stages(tmp_path, filters):
    # A few hundred KB of Flate or LZW data decoding to 600 or 300 MB, in a
    # chain of one to three stages, for an image of unknown size: what the
    # chain holds at once (peak resident memory) stays near the 256 MB cap
    # however many stages it has, and the image is written as stored.
    raw = lzw_bomb(300 << 20) if filters[0] == "LZWDecode" else flate_bomb()
    printed = run_limited(PEAK_KB + f"""
before = peak_kb()
w = ImageWriter({str(tmp_path)!r})
name = w.export_image("bomb", PDFStream({{"Filter": {filters!r}}}, DATA))
print(name, (peak_kb() - before) // 1024)
""", data=raw, megabytes=1500)
    name, grown = printed.split()
    assert name == "bomb_1.bin"
    if not SANITIZED:  # the sanitizers keep freed memory for a while
        assert int(grown) < 384


def test_jbig2_reference_count_is_bounded(tmp_path):
    # One segment header claiming 200 million referred-to segments, whose
    # flag bytes and one-byte numbers are all present: 225 MB of zeros,
    # Flate-compressed to a few hundred kilobytes.
    count = 200_000_000
    header = bytes([0, 0, 0, 0, 0x00]) + (count | 0xE0000000).to_bytes(4, "big")
    body = zlib.compressobj(9)
    raw = body.compress(header)
    zeros = bytes(1 << 20)
    left = (count + 8) // 8 + count + 1 + 4
    while left > 0:
        raw += body.compress(zeros[:min(left, len(zeros))])
        left -= len(zeros)
    raw += body.flush()
    printed = run_limited(f"""
w = ImageWriter({str(tmp_path)!r})
name = w.export_image("jb", PDFStream({{"Filter": ["FlateDecode", "JBIG2Decode"]}}, DATA), (8, 8), 1, [])
print(name, len(open({str(tmp_path)!r} + "/" + name, "rb").read()))
""", data=raw, megabytes=700)
    name, size = printed.split()
    # No segment could be read: the file holds the header and the end.
    assert name == "jb_1.jb2" and int(size) == 13 + 11


def costly_lookup(palette: bytes) -> Stream:
    """A lookup stream that takes a megabyte of inflating (empty stored
    blocks, compressed again) to give `palette`: two kilobytes stored."""
    body = b"\x00\x00\x00\xff\xff" * ((1 << 20) // 5)
    inner = (b"\x78\x01" + body + b"\x01" + len(palette).to_bytes(2, "little")
             + (len(palette) ^ 0xFFFF).to_bytes(2, "little") + palette + zlib.adler32(palette).to_bytes(4, "big"))
    assert zlib.decompress(inner) == palette
    return Stream({"Filter": [Name("Fl"), Name("Fl")]}, zlib.compress(inner, 9))


def test_indexed_lookup_stream_is_decoded_once(tmp_path):
    # A thousand inline images in a form painted twenty times, all under one
    # Indexed space whose lookup stream is costly to decode: the lookup is
    # decoded once for the call, not at each of the 20,000 exports.
    palette = pixels(3 * 256, 5)
    w = PDFWriter()
    lookup = w.add(costly_lookup(palette))
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 10, 10],
                         "Resources": {"ColorSpace": {"C0": [Name("Indexed"), Name("DeviceRGB"), 255, lookup]}}},
                        b"q BI /W 1 /H 1 /BPC 8 /CS /C0 ID \x07 EI Q\n" * 1000, compress=True))
    add_simple_document(w, [b"q /Fm1 Do Q\n" * 20], resources={"XObject": {"Fm1": form}})
    out = tmp_path / "out"
    printed = run_limited(f"""
import os
import _tessera_testkit as kit
extract_pages_with_images(DATA, {str(out)!r})
print(len(os.listdir({str(out)!r})))
kit.page_runs("images", DATA, 1, {str(tmp_path / "kit")!r})
print(kit.page_run_reports()[0]["image bytes decoded"])
""", data=w.write(), megabytes=300)
    files, decoded = map(int, printed.split())
    assert files == 20000
    # What the call's writer decoded: the lookup's megabyte once (at each
    # export, 20 GB).
    assert 1 << 20 < decoded < 2 << 20
    assert rgb_of(out / "inline0_1.bmp") == rgb_of(out / "inline19999_20000.bmp") == palette[21:24]
    shutil.rmtree(out)


def test_python_writer_decodes_a_lookup_once(tmp_path):
    # A writer made from Python exports one Indexed image 2,000 times, its
    # lookup a costly stream read from a document: decoded at each export,
    # that took seconds. The writer knows the lookup by what its decoding
    # reads (object numbers could name objects of any document).
    palette = pixels(3 * 256, 6)
    w = PDFWriter()
    lookup = w.add(costly_lookup(palette))
    add_simple_document(w, [None])
    out = tmp_path / "out"
    printed = run_limited(f"""
import os
import _tessera_testkit as kit
lookup = PDFDocument(DATA).getobj({lookup.num})
image = PDFStream({{"ColorSpace": ["Indexed", "DeviceRGB", 255, lookup]}}, bytes(range(16)))
w = ImageWriter({str(out)!r})
for _ in range(2000):
    name = w.export_image("im", image, (4, 4), 8, ["Indexed", "DeviceRGB"])
print(name, len(os.listdir({str(out)!r})))
# What one writer decodes for the same exports, and for one.
print(*(kit.lookup_exports(DATA, {lookup.num}, n, {str(tmp_path)!r} + f"/kit{{n}}")[1] for n in (1, 2000)))
""", data=w.write(), megabytes=300)
    name, files, one, every = printed.split()
    assert (name, files) == ("im_2000.bmp", "2000")
    # Decoded at each export, the lookup would make 2,000 times what one
    # export decodes.
    assert 0 < int(every) == int(one)
    assert rgb_of(out / "im_2000.bmp") == rgb_of(out / "im_1.bmp") == palette[:48]
    shutil.rmtree(out)


def jbig2_segments(count: int) -> bytes:
    """End-of-stripe segments of page 1 with no data, 11 bytes each."""
    return bytes([0, 0, 0, 1, 50, 0, 1, 0, 0, 0, 0]) * count


@pytest.mark.parametrize("globals_kind", ["inflating to 256 MiB", "100,000 small segments"])
def test_jbig2_globals_bounded(tmp_path, globals_kind):
    # A globals stream of a few kilobytes that inflates to 256 MiB of tiny
    # segments, or one of a megabyte holding 100,000 of them, shared by
    # three images: each image is written as stored, as other undecodable
    # images are, within a gigabyte of memory.
    if globals_kind.startswith("inflating"):
        c = zlib.compressobj(9)
        chunk = jbig2_segments((1 << 20) // 11)
        data = zlib.compress(b"".join(c.compress(chunk) for _ in range(256)) + c.flush(), 9)
        filters = [Name("FlateDecode")] * 2
    else:
        data = zlib.compress(jbig2_segments(100_000), 9)
        filters = [Name("FlateDecode")]
    page_info = bytes([0, 0, 0, 0, 48, 0, 1, 0, 0, 0, 19]) + bytes(19)
    w = PDFWriter()
    globals_ = w.add(Stream({"Filter": filters}, data))
    images = {f"Im{i}": w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 8, "Height": 8,
                                      "BitsPerComponent": 1, "ColorSpace": Name("DeviceGray"),
                                      "Filter": Name("JBIG2Decode"), "DecodeParms": {"JBIG2Globals": globals_}},
                                     page_info + bytes([i]))) for i in range(3)}
    add_simple_document(w, [b"".join(b"q /Im%d Do Q\n" % i for i in range(3))], resources={"XObject": images})
    out = tmp_path / "out"
    printed = run_limited(PEAK_KB + f"""
import os
before = peak_kb()
extract_pages_with_images(DATA, {str(out)!r})
print((peak_kb() - before) // 1024, *sorted(os.listdir({str(out)!r})))
""", data=w.write(), megabytes=1024)
    grown, *files = printed.split()
    assert files == [f"Im{i}_{i + 1}.bin" for i in range(3)]
    assert [(out / f).read_bytes() for f in files] == [page_info + bytes([i]) for i in range(3)]
    if not SANITIZED:
        assert int(grown) < 512


def test_tiny_inline_images_each_take_a_file_of_one_disk_block(tmp_path):
    # 60 inline images of two pixels, from a form of ten painted three times
    # by another, painted on two pages: each paint writes a file, and each
    # file takes one disk block, as the writer charges it (a kilobyte of PDF
    # painting 300,000 of them pays for 300,000 blocks: the core's
    # ImageExport.WriterBudget shows the bound with a handful of files).
    w = PDFWriter()
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 10, 10]},
                        b"BI /W 2 /H 1 /BPC 8 ID ab EI\n" * 10, compress=True))
    inner = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 10, 10],
                          "Resources": {"XObject": {"F": form}}}, b"/F Do " * 3, compress=True))
    add_simple_document(w, [b"/G Do", b"/G Do"], resources={"XObject": {"G": inner}})
    out = tmp_path / "out"
    printed = run_limited(f"""
import os
extract_pages_with_images(DATA, {str(out)!r})
names = os.listdir({str(out)!r})
print(len(names), max(os.stat(os.path.join({str(out)!r}, n)).st_blocks for n in names))
""", data=w.write())
    count, most_blocks = map(int, printed.split())
    assert count == 60
    assert most_blocks * 512 <= 4096
    # A call writes at most a fixed number of bytes in all (16 GiB, which a
    # scanned book fits): with the test kit's call held to ten disk blocks,
    # the same document writes ten of its 60 files, and its pages come whole.
    capped = tmp_path / "capped"
    printed = run_limited(f"""
import os
import _tessera_testkit as kit
kit.set_image_export_cap(10 * 4096)
runs, pages, cuts = kit.page_runs("images", DATA, 1, {str(capped)!r})
print(len(os.listdir({str(capped)!r})), sorted(runs.values()), cuts)
""", data=w.write())
    assert printed.strip() == "10 [1, 1] []"
