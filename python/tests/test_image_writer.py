"""ImageWriter: argument rules, file naming and kinds, and exported images
read back with Pillow and compared with the pixels they were made from."""

from __future__ import annotations

import inspect
import io
import os
import random
import zlib

import pytest

from _tessera import ImageWriter, PDFStream
from fixtures.limited import run_limited

Image = pytest.importorskip("PIL.Image")


def pixels(n: int, seed: int) -> bytes:
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(n))


def png_up(data: bytes, row: int) -> bytes:
    """Rows of `row` bytes, each coded with the PNG Up filter."""
    out, prev = bytearray(), bytes(row)
    for i in range(0, len(data), row):
        cur = data[i:i + row]
        out.append(2)
        out += bytes((c - p) & 0xFF for c, p in zip(cur, prev))
        prev = cur
    return bytes(out)


# ---------------------------------------------------------------- construction and arguments

def test_constructor_creates_parents_and_keeps_existing_content(tmp_path):
    (tmp_path / "keep.txt").write_text("x")
    ImageWriter(str(tmp_path))
    assert (tmp_path / "keep.txt").read_text() == "x"
    nested = tmp_path / "a" / "b" / "c"
    ImageWriter(str(nested))
    assert nested.is_dir()


def test_constructor_errors(tmp_path):
    f = tmp_path / "file"
    f.write_text("x")
    for bad in (f, f / "sub"):
        with pytest.raises(ValueError, match=r"^Failed to create ImageWriter: io error: "):
            ImageWriter(str(bad))
    with pytest.raises(TypeError, match=r"^argument 'output_dir': "):
        ImageWriter(bytes(tmp_path))
    assert ImageWriter.__text_signature__ == "(output_dir)"
    assert str(inspect.signature(ImageWriter.export_image)) == (
        "(self, /, name, stream, srcsize=None, bits=8, colorspace=None)")
    with pytest.raises(TypeError):
        class Sub(ImageWriter):
            pass


def test_empty_directory_means_the_working_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    w = ImageWriter("")
    assert os.listdir(tmp_path) == []
    name = w.export_image("Im1", PDFStream({}, b"abc"))
    assert name == "Im1_1.bin" and (tmp_path / name).read_bytes() == b"abc"


def test_export_argument_errors(tmp_path):
    w = ImageWriter(str(tmp_path))
    s = PDFStream({}, b"x")
    with pytest.raises(TypeError, match=r"^argument 'srcsize': "):
        w.export_image("a", s, [1, 2])
    with pytest.raises(ValueError, match=r"^expected tuple of length 2, but got tuple of length 3$"):
        w.export_image("a", s, (1, 2, 3))
    with pytest.raises(TypeError, match=r"^argument 'colorspace': "):
        w.export_image("a", s, None, 8, "DeviceRGB")
    with pytest.raises(TypeError, match=r"^argument 'colorspace': "):
        w.export_image("a", s, None, 8, ["DeviceRGB", 3])
    with pytest.raises(TypeError, match=r"^argument 'stream': "):
        w.export_image("a", b"x")
    with pytest.raises(TypeError, match=r"^argument 'name': "):
        w.export_image(b"a", s)
    with pytest.raises(OverflowError):
        w.export_image("a", s, (2**31, 1))
    # None of the refused calls used up a number.
    assert w.export_image("a", s, colorspace=["DeviceRGB"], bits=8, srcsize=None) == "a_1.bin"


def test_names_and_numbering(tmp_path):
    w = ImageWriter(str(tmp_path))
    s = PDFStream({}, b"x")
    assert [w.export_image(n, s) for n in ("Im1", "Im1", "", "a/b.c", "../up", "Ümlaut")] == [
        "Im1_1.bin", "Im1_2.bin", "image_3.bin", "a_b_c_4.bin", "___up_5.bin", "_mlaut_6.bin"]
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["Im1_1.bin", "Im1_2.bin", "image_3.bin", "a_b_c_4.bin", "___up_5.bin", "_mlaut_6.bin"])
    assert not (tmp_path.parent / "up_5.bin").exists()


def test_only_writing_fails(tmp_path):
    # Undecodable data is written as stored (test_image_export); a folder
    # that went away is the failure left, and its number is used up.
    out = tmp_path / "gone"
    w = ImageWriter(str(out))
    out.rmdir()
    with pytest.raises(ValueError, match=r"^Failed to export image: io error: "):
        w.export_image("x", PDFStream({}, b""))
    out.mkdir()
    assert w.export_image("x", PDFStream({}, b"")) == "x_2.bin"
    assert os.listdir(out) == ["x_2.bin"]


# ---------------------------------------------------------------- read back with Pillow

def test_jpeg_is_written_as_stored(tmp_path):
    src = Image.frombytes("RGB", (16, 8), bytes(v for y in range(8) for x in range(16)
                                                for v in (x * 8, y * 16, 128)))
    buf = io.BytesIO()
    src.save(buf, "JPEG", quality=95, subsampling=0)
    jpeg = buf.getvalue()
    w = ImageWriter(str(tmp_path))
    plain = w.export_image("Im0", PDFStream({"Filter": "DCTDecode"}, jpeg), (16, 8), 8, ["DeviceRGB"])
    flated = w.export_image("Im0", PDFStream({"Filter": ["FlateDecode", "DCTDecode"]}, zlib.compress(jpeg)))
    assert (plain, flated) == ("Im0_1.jpg", "Im0_2.jpg")
    for name in (plain, flated):
        assert (tmp_path / name).read_bytes() == jpeg
        with Image.open(tmp_path / name) as im:
            assert im.format == "JPEG" and im.size == (16, 8)
            got = im.convert("RGB").tobytes()
        assert max(abs(a - b) for a, b in zip(got, src.tobytes())) <= 6


@pytest.mark.parametrize("width,height,bits,spaces,mode", [
    (5, 3, 8, ["DeviceRGB"], "RGB"),   # odd width: each row padded
    (7, 4, 8, ["DeviceGray"], "L"),
    (10, 3, 1, ["DeviceGray"], "1"),   # 2 bytes of bits per row, padded to 4
    (3, 2, 8, ["RGB"], "RGB"),         # the inline abbreviation
])
def test_bitmaps_read_back_as_the_source_pixels(tmp_path, width, height, bits, spaces, mode):
    row = {"RGB": 3 * width, "L": width, "1": (width + 7) // 8}[mode]
    data = pixels(row * height, width * 31 + height)
    if mode == "1":
        # Bits past the width are not part of the picture.
        mask = (0xFF << (8 - width % 8)) & 0xFF if width % 8 else 0xFF
        data = b"".join(data[i:i + row - 1] + bytes([data[i + row - 1] & mask])
                        for i in range(0, len(data), row))
    stream = PDFStream({"Filter": "FlateDecode",
                        "DecodeParms": {"Predictor": 12, "Columns": row, "Colors": 1}},
                       zlib.compress(png_up(data, row)))
    w = ImageWriter(str(tmp_path))
    name = w.export_image("Im7", stream, (width, height), bits, spaces)
    assert name == "Im7_1.bmp"
    with Image.open(tmp_path / name) as im:
        assert im.format == "BMP" and im.size == (width, height)
        got = im.convert(mode).tobytes()
    assert got == data


def test_indexed_images_are_written_with_their_palette(tmp_path):
    width, height = 6, 4
    data = pixels(width * height, 99)
    lookup = bytes(range(255, -1, -1))
    attrs = {"ColorSpace": ["Indexed", "DeviceGray", 255, lookup], "BitsPerComponent": 8,
             "Filter": "AHx"}
    stream = PDFStream(attrs, data.hex().encode() + b">")
    w = ImageWriter(str(tmp_path))
    name = w.export_image("Idx", stream, (width, height), 8, ["Indexed", "DeviceGray"])
    with Image.open(tmp_path / name) as im:
        assert im.size == (width, height)
        assert im.convert("L").tobytes() == bytes(255 - v for v in data)
    # Indexed names without a readable palette: the data as decoded, not a
    # bitmap of index bytes.
    name = w.export_image("Idx", PDFStream({"Filter": "AHx"}, data.hex().encode()), (width, height), 8,
                          ["Indexed", "DeviceRGB"])
    assert name == "Idx_2.bin" and (tmp_path / name).read_bytes() == data


def test_unknown_kinds_are_raw(tmp_path):
    w = ImageWriter(str(tmp_path))
    data = pixels(2 * 2 * 3, 5)
    assert w.export_image("c", PDFStream({}, data), (2, 2), 8, ["Lab"]) == "c_1.bin"
    assert w.export_image("c", PDFStream({}, data), (2, 2), 4, ["DeviceRGB"]) == "c_2.bin"
    assert (tmp_path / "c_1.bin").read_bytes() == (tmp_path / "c_2.bin").read_bytes() == data


def test_jbig2_file_with_globals(tmp_path):
    glob = bytes([0, 0, 0, 0, 0x00, 0x00, 0x00, 0, 0, 0, 2, 0x55, 0x66])
    page = bytes([0, 0, 0, 1, 0x30, 0x00, 0x01, 0, 0, 0, 1, 0x77])
    globals_stream = PDFStream({"Filter": "FlateDecode"}, zlib.compress(glob + b"\n\n"))
    image = PDFStream({"Filter": "JBIG2Decode", "DecodeParms": {"JBIG2Globals": globals_stream}}, page)
    w = ImageWriter(str(tmp_path))
    name = w.export_image("jb", image, (8, 8), 1, ["DeviceGray"])
    assert name == "jb_1.jb2"
    header = bytes([0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0, 0, 0, 1])
    end_page = bytes([0, 0, 0, 2, 0x31, 0, 1, 0, 0, 0, 0])
    end_file = bytes([0, 0, 0, 3, 0x33, 0, 0, 0, 0, 0, 0])
    assert (tmp_path / name).read_bytes() == header + glob + page + end_page + end_file


# ---------------------------------------------------------------- hostile

def test_hostile_exports_stay_bounded(tmp_path):
    out = run_limited(f"""
import os, zlib
d = {str(tmp_path)!r}
w = ImageWriter(d)
# Empty data, the tallest 8-bit grey picture under the cap.
name = w.export_image("tall", PDFStream({{}}, b""), (4, (256 << 20) // 4), 8, ["DeviceGray"])
print(name, os.path.getsize(os.path.join(d, name)))
# An LZW bomb: 450 KB of codes asking for 590 MB, more than the memory limit.
bits, acc, nbits, width = bytearray(), 0, 0, 9
def put(code, w):
    global acc, nbits
    acc = (acc << w | code) & 0xFFFFFF; nbits += w
    while nbits >= 8:
        nbits -= 8; bits.append((acc >> nbits) & 0xFF)
for r in range(80):
    put(256, width); width = 9; put(65, 9)
    for nxt in range(258, 4095):
        if width < 12 and nxt + 1 >= 1 << width:
            width += 1
        put(nxt, width)
put(257, width)
if nbits: bits.append((acc << (8 - nbits)) & 0xFF)
print(w.export_image("bomb", PDFStream({{"Filter": "LZWDecode"}}, bytes(bits)), (64, 64), 8, ["DeviceGray"]))
print(sorted(os.listdir(d)))
""", megabytes=400)
    lines = out.splitlines()
    name, size = lines[0].split()
    assert name == "tall_1.bmp"
    assert int(size) <= 54 + 1024 + (16 << 20) + (64 << 10)
    # The bomb stops at the picture's size and is written as stored.
    assert lines[1] == "bomb_2.bin"
    assert lines[2] == "['bomb_2.bin', 'tall_1.bmp']"
