"""Simple fonts whose text comes from a built-in encoding: an embedded CFF
program's own encoding and charset, the Symbol and ZapfDingbats standard
fonts, and glyph names that only TeX's glyph list knows."""
import struct

import pytest

import _tessera
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document


def cff_index(items: list[bytes]) -> bytes:
    if not items:
        return b"\0\0"
    offsets, off = [1], 1
    for item in items:
        off += len(item)
        offsets.append(off)
    return struct.pack(">HB", len(items), 2) + b"".join(struct.pack(">H", o) for o in offsets) + b"".join(items)


def cff_program(glyph_names: list[str], encoding: bytes) -> bytes:
    """A one-font CFF program whose glyphs 1.. carry `glyph_names` (all as
    custom strings, charset format 0) and whose encoding table is
    `encoding`."""
    def dict_int(v: int) -> bytes:
        return b"\x1d" + struct.pack(">i", v)

    header = bytes([1, 0, 4, 1])
    names = cff_index([b"TestFont"])
    strings = cff_index([n.encode() for n in glyph_names])
    gsubrs = cff_index([])
    charstrings = cff_index([b"\x0e"] * (len(glyph_names) + 1))
    top_len = len(cff_index([b"\0" * 18]))
    charstrings_at = len(header) + len(names) + top_len + len(strings) + len(gsubrs)
    charset_at = charstrings_at + len(charstrings)
    charset = b"\0" + b"".join(struct.pack(">H", 391 + i) for i in range(len(glyph_names)))
    encoding_at = charset_at + len(charset)
    top = dict_int(charset_at) + b"\x0f" + dict_int(encoding_at) + b"\x10" + dict_int(charstrings_at) + b"\x11"
    return header + names + cff_index([top]) + strings + gsubrs + charstrings + charset + encoding


# Glyphs minus, delta, comma, diamondmath at codes 0, 14, 59 and 3: the
# layout of TeX's math italic and symbol fonts, which carry no Encoding.
MATH = cff_program(["minus", "delta", "comma", "diamondmath"], bytes([0, 4, 0, 14, 59, 3]))


def words(fonts: dict, shown: bytes) -> list[str]:
    w = PDFWriter()
    refs = {}
    for name, (font, program) in fonts.items():
        if program is not None:
            font["FontDescriptor"] = w.add({
                "Type": Name("FontDescriptor"), "FontName": Name("TestFont"), "Flags": 4,
                "FontBBox": [0, -200, 1000, 800], "ItalicAngle": 0, "Ascent": 800, "Descent": -200,
                "CapHeight": 700, "StemV": 80, **{key: w.add(value) for key, value in program.items()}})
        refs[name] = w.add({"Type": Name("Font"), "FirstChar": 0, "LastChar": 255, "Widths": [500] * 256, **font})
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td " + shown + b" Tj ET"], resources={"Font": refs})
    return _tessera.extract_text(w.write()).split("\f")[0].split()


def cff_words(encoding=None, subtype="Type1C", shown=rb"(\000\016;\003A)") -> list[str]:
    font = {"Subtype": Name("Type1"), "BaseFont": Name("ABCDEF+CMMI10")}
    if encoding is not None:
        font["Encoding"] = encoding
    program = {"FontFile3": Stream({"Subtype": Name(subtype)}, MATH, compress=True)}
    return words({"F1": (font, program)}, shown)


@pytest.mark.parametrize("encoding, subtype, expected", [
    (None, "Type1C", ["\u2212\u03b4,\u22c4(cid:65)"]),
    ({"Differences": [14, Name("A")]}, "Type1C", ["\u2212A,\u22c4(cid:65)"]),
    ({"BaseEncoding": Name("StandardEncoding")}, "Type1C", ["(cid:0)(cid:14);(cid:3)A"]),
    (Name("WinAnsiEncoding"), "Type1C", ["(cid:0)(cid:14);(cid:3)A"]),
    (None, "OpenType", ["(cid:0)(cid:14);(cid:3)A"]),
], ids=["no-encoding", "differences-on-builtin", "base-encoding-wins", "named-encoding-wins", "not-cff"])
def test_cff_builtin_encoding_is_the_base(encoding, subtype, expected):
    assert cff_words(encoding, subtype) == expected


def test_damaged_cff_program_leaves_the_standard_encoding():
    font = {"Subtype": Name("Type1"), "BaseFont": Name("CMMI10")}
    for program in (MATH[:40], b"\1\0\4\1" + b"\xff" * 64, b""):
        assert words({"F1": (font, {"FontFile3": Stream({"Subtype": Name("Type1C")}, program)})},
                     rb"(\000;A)") == ["(cid:0);A"]


@pytest.mark.parametrize("basefont, encoding, shown, expected", [
    ("Symbol", None, rb"(\042\044a\245)", ["\u2200\u2203\u03b1\u221e"]),
    ("ABCDEF+Symbol", None, rb"(\042)", ["\u2200"]),
    ("Symbol,Bold", {"Differences": [97, Name("A")]}, rb"(\042a)", ["\u2200A"]),
    ("Symbol", Name("WinAnsiEncoding"), rb"(\042a)", ['"a']),
    ("Symbol", {"BaseEncoding": Name("StandardEncoding")}, rb"(\042a)", ['"a']),
    ("ZapfDingbats", None, rb"(\041n\254\324)", ["\u2701\u25a0\u2460\u2794"]),
    ("Symbolic", None, rb"(\042a)", ['"a']),
], ids=["symbol", "subset-prefix", "differences-on-builtin", "named-encoding-wins", "base-encoding-wins",
        "zapfdingbats", "other-name"])
def test_symbol_and_zapfdingbats_use_their_own_encodings(basefont, encoding, shown, expected):
    font = {"Subtype": Name("Type1"), "BaseFont": Name(basefont)}
    if encoding is not None:
        font["Encoding"] = encoding
    assert words({"F1": (font, None)}, shown) == expected


def test_tex_glyph_names_follow_the_adobe_list():
    # diamondmath and negationslash are TeX names; Delta is in both lists and
    # keeps the Adobe list's U+2206.
    font = {"Subtype": Name("Type1"), "BaseFont": Name("Helvetica"),
            "Encoding": {"Differences": [65, Name("diamondmath"), Name("negationslash"), Name("Delta"),
                                         Name("nosuchglyph")]}}  # an unknown name keeps the base letter
    assert words({"F1": (font, None)}, b"(ABCD)") == ["\u22c4\u0338\u2206D"]
    assert _tessera.name2unicode("bardbl") == "\u2225"
