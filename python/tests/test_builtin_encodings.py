"""Simple fonts whose text comes from a built-in encoding: an embedded CFF
program's own encoding and charset, the Symbol and ZapfDingbats standard
fonts, and glyph names that only TeX's glyph list knows."""
import io
import re
import shutil
from pathlib import Path

import pytest

import _tessera
from fixtures.cff import cff_program as fixture_cff_program
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document
from fixtures.limited import run_to_end


def cff_program(glyph_names: list[str], encoding: bytes) -> bytes:
    """A one-font CFF program whose glyphs 1.. carry `glyph_names` (all as
    custom strings, charset format 0) and whose encoding table is
    `encoding`."""
    return fixture_cff_program([n.encode() for n in glyph_names], [391 + i for i in range(len(glyph_names))], encoding)


# Glyphs minus, delta, comma, diamondmath at codes 0, 14, 59 and 3: the
# layout of TeX's math italic and symbol fonts, which carry no Encoding.
MATH = cff_program(["minus", "delta", "comma", "diamondmath"], bytes([0, 4, 0, 14, 59, 3]))


def fonts_pdf(fonts: dict, shown: bytes) -> bytes:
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
    return w.write()


def words(fonts: dict, shown: bytes) -> list[str]:
    return _tessera.extract_text(fonts_pdf(fonts, shown)).split("\f")[0].split()


def cff_words(encoding=None, subtype="Type1C", shown=rb"(\000\016;\003A)") -> list[str]:
    font = {"Subtype": Name("Type1"), "BaseFont": Name("ABCDEF+CMMI10")}
    if encoding is not None:
        font["Encoding"] = encoding
    program = {"FontFile3": Stream({"Subtype": Name(subtype)}, MATH, compress=True)}
    return words({"F1": (font, program)}, shown)


# Code 65 ("A"), which the program leaves out, keeps its StandardEncoding text.
@pytest.mark.parametrize("encoding, subtype, expected", [
    (None, "Type1C", ["\u2212\u03b4,\u22c4A"]),
    ({"Differences": [14, Name("A")]}, "Type1C", ["\u2212A,\u22c4A"]),
    ({"BaseEncoding": Name("StandardEncoding")}, "Type1C", ["(cid:0)(cid:14);(cid:3)A"]),
    (Name("WinAnsiEncoding"), "Type1C", ["(cid:0)(cid:14);(cid:3)A"]),
    (None, "OpenType", ["(cid:0)(cid:14);(cid:3)A"]),
], ids=["no-encoding", "differences-on-builtin", "base-encoding-wins", "named-encoding-wins", "not-cff"])
def test_cff_builtin_encoding_is_the_base(encoding, subtype, expected):
    assert cff_words(encoding, subtype) == expected


@pytest.mark.parametrize("differences, expected", [
    (None, "\u2208(cid:65)B\u2206\u2206"),
    ([1, Name("bbA"), 66, Name("bbB"), Name("bbC")], "\u2208(cid:65)BC(cid:1)"),
], ids=["program-alone", "differences-rename"])
def test_cff_codes_naming_unknown_glyphs(differences, expected):
    # The program gives code 65 a glyph no list knows (TeX's arrowhookright,
    # say): it is not StandardEncoding's "A". Code 66, which the program
    # leaves out, stays "B". Differences renaming a code to an unknown glyph
    # drop the program's name for it (Delta at 67 and at 1) and give the text
    # the code has without a program.
    program = cff_program(["element", "arrowhookright", "Delta", "Delta"], bytes([0, 4, 50, 65, 67, 1]))
    font = {"Subtype": Name("Type1"), "BaseFont": Name("ABCDEF+CMSY9")}
    if differences is not None:
        font["Encoding"] = {"Differences": differences}
    assert words({"F1": (font, {"FontFile3": Stream({"Subtype": Name("Type1C")}, program)})}, b"(2ABC\001)") == \
        [expected]


def test_damaged_cff_program_leaves_the_standard_encoding():
    font = {"Subtype": Name("Type1"), "BaseFont": Name("CMMI10")}
    for program in (MATH[:40], b"\1\0\4\1" + b"\xff" * 64, b""):
        assert words({"F1": (font, {"FontFile3": Stream({"Subtype": Name("Type1C")}, program)})},
                     rb"(\000;A)") == ["(cid:0);A"]


def pdftotext(data: bytes, tmp_path: Path) -> str:
    path = tmp_path / "peer.pdf"
    path.write_bytes(data)
    done = run_to_end(["pdftotext", "-q", str(path), "-"], check=True)
    return done.stdout.decode()


def glyphs(text: str) -> list[str]:
    # The characters shown, whatever order and spacing a reader gives them.
    return sorted(c for c in text if not c.isspace())


def need_tools(*tools: str) -> None:
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        pytest.skip(f"not installed: {' '.join(missing)}")


# TeX math set in Computer Modern: dvips embeds the Type 1 programs, and
# ghostscript turns them into subset Type1C programs with built-in encodings
# of their own (alpha at 11 in CMMI10, element at 50 in CMSY10).
TEX_MATH = rb"""$x\in A$, $\alpha+\beta\le\gamma$, $\forall y\exists z$, $a\times b\cdot c$, $\infty\emptyset$
\bye
"""
TEX_MATH_SYMBOLS = set("\u2208\u03b1\u03b2\u2264\u03b3\u2200\u2203\u00d7\u00b7\u221e\u2205")


@pytest.fixture(scope="module")
def tex_math_pdf(tmp_path_factory) -> bytes:
    need_tools("tex", "dvips", "ps2pdf")
    d = tmp_path_factory.mktemp("texmath")
    (d / "math.tex").write_bytes(TEX_MATH)
    for command in (["tex", "-interaction=batchmode", "math.tex"], ["dvips", "-q", "-o", "math.ps", "math.dvi"],
                    ["ps2pdf", "-dCompatibilityLevel=1.4", "math.ps", "math.pdf"]):
        run_to_end(command, cwd=d, check=True)
    return (d / "math.pdf").read_bytes()


def without_encodings(pdf: bytes) -> bytes:
    # Every `/Encoding n 0 R` blanked in place (offsets hold): the fonts then
    # rest on their programs' built-in encodings, as older ghostscript wrote
    # them.
    pdf, found = re.subn(rb"/Encoding \d+ 0 R", lambda m: b" " * len(m.group()), pdf)
    assert found
    return pdf


@pytest.mark.parametrize("built_in", [False, True], ids=["as-written", "built-in-encodings"])
def test_tex_math_through_dvips_and_ps2pdf_reads_as_pdftotext(tex_math_pdf, built_in, tmp_path):
    need_tools("pdftotext")
    data = without_encodings(tex_math_pdf) if built_in else tex_math_pdf
    text = _tessera.extract_text(data)
    assert TEX_MATH_SYMBOLS <= set(text)
    assert "2" not in text
    assert glyphs(text) == glyphs(pdftotext(data, tmp_path))


def fonttools_cff(encoding: dict[int, str], filler_glyphs: int = 0) -> bytes:
    """A CFF program written by fontTools with `encoding` as its own and
    `filler_glyphs` glyphs of 100-byte names, which move its tables (and so
    the form of the Top DICT offsets) further in. Its Top DICT holds reals and
    negative numbers of two and three bytes before the offsets."""
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.t2CharStringPen import T2CharStringPen

    fillers = [f"filler{i:04d}".ljust(100, "x") for i in range(filler_glyphs)]
    names = [".notdef", *sorted(set(encoding.values())), *fillers]
    fb = FontBuilder(1000, isTTF=False)
    fb.setupGlyphOrder(names)
    charstrings = {}
    for name in names:
        pen = T2CharStringPen(500, None)
        pen.moveTo((0, 0))
        pen.lineTo((400, 0))
        pen.lineTo((0, 600))
        pen.closePath()
        charstrings[name] = pen.getCharString()
    fb.setupCFF("TestCFF", {}, charstrings, {"BlueValues": [-22, 0, 683, 705]})
    fb.font.recalcBBoxes = False
    cff = fb.font["CFF "].cff
    top = cff.topDictIndex[0]
    top.ItalicAngle = -9.5
    top.UnderlinePosition = -150
    top.FontBBox = [-1200, -250, 1000, 40000]
    top.FontMatrix = [0.001, 0, 0, 0.001, 0, 0.25]
    top.Encoding = [encoding.get(code, ".notdef") for code in range(256)]
    out = io.BytesIO()
    cff.compile(out, fb.font)
    return out.getvalue()


@pytest.mark.parametrize("encoding, filler_glyphs, offset_bytes", [
    ({0x41: "bullet", 0x42: "copyright", 0x43: "onehalf"}, 0, 1),
    ({0x32: "element", 0x61: "alpha", 0x62: "uni2211"}, 1, 2),
    ({0x32: "element", 0x61: "alpha", 0x62: "uni2211"}, 15, 3),
    ({0x32: "element", 0x61: "alpha", 0x62: "uni2211"}, 400, 5),
], ids=["one-byte-offsets", "two-byte-offsets", "three-byte-offsets", "five-byte-offsets"])
def test_fonttools_cff_builtin_encoding_reads_as_pdftotext(encoding, filler_glyphs, offset_bytes, tmp_path):
    pytest.importorskip("fontTools.fontBuilder")
    need_tools("pdftotext")
    program = fonttools_cff(encoding, filler_glyphs)
    # The charset offset is the Top DICT's first: its form is as the case says.
    from fontTools.cffLib import CFFFontSet
    fontset = CFFFontSet()
    fontset.decompile(io.BytesIO(program), None)
    charset_at = fontset.topDictIndex[0].rawDict["charset"]
    assert {1: charset_at <= 107, 2: 108 <= charset_at <= 1131, 3: 1132 <= charset_at <= 32767,
            5: charset_at > 32767}[offset_bytes]
    # The program's codes, then codes it leaves out (Z and z keep their
    # StandardEncoding text).
    shown = b"(" + bytes(sorted(encoding)) + b"Zz)"
    font = {"Subtype": Name("Type1"), "BaseFont": Name("ABCDEF+TestCFF")}
    data = fonts_pdf({"F1": (font, {"FontFile3": Stream({"Subtype": Name("Type1C")}, program, compress=True)})},
                     shown)
    text = _tessera.extract_text(data)
    expected = "".join(_tessera.name2unicode(encoding[code]) for code in sorted(encoding)) + "Zz"
    assert text.split() == [expected]
    assert text.split() == pdftotext(data, tmp_path).split()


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
