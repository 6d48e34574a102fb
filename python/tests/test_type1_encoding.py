"""Simple fonts with an embedded Type 1 program and no base encoding of
their own decode through the program's built-in Encoding array."""
import pytest

import _tessera
from fixtures.pdfwriter import Name, PDFWriter, Ref, Stream, add_simple_document

SHOWN = rb"(\014AB:)"  # codes 12, 65, 66, 58

BUILTIN = (b"/Encoding 256 array\n0 1 255 {1 index exch /.notdef put} for\n"
           b"dup 12 /fi put\ndup 58 /period put\ndup 65 /B put\ndup 66 /A put\nreadonly def\n")
STANDARD = b"/Encoding StandardEncoding def\n"


def type1_program(encoding: bytes) -> Stream:
    """A Type 1 program whose cleartext defines `encoding`, followed by a
    dummy encrypted part (glyph outlines are never read for text)."""
    clear = (b"%!PS-AdobeFont-1.0: TestFont 001.000\n11 dict begin\n/FontName /TestFont def\n/FontType 1 def\n"
             + encoding + b"currentdict end\ncurrentfile eexec\n")
    encrypted = bytes(range(256)) * 2
    trailer = b"0" * 512 + b"\ncleartomark\n"
    return Stream({"Length1": len(clear), "Length2": len(encrypted), "Length3": len(trailer)},
                  clear + encrypted + trailer, compress=True)


def add_font(w: PDFWriter, program: bytes, encoding=None, subtype="Type1") -> Ref:
    descriptor = w.add({"Type": Name("FontDescriptor"), "FontName": Name("TestFont"), "Flags": 4,
                        "FontBBox": [0, -200, 1000, 800], "ItalicAngle": 0, "Ascent": 800,
                        "Descent": -200, "CapHeight": 700, "StemV": 80,
                        "FontFile": w.add(type1_program(program))})
    font = {"Type": Name("Font"), "Subtype": Name(subtype), "BaseFont": Name("TestFont"),
            "FirstChar": 0, "LastChar": 255, "Widths": [500] * 256, "FontDescriptor": descriptor}
    if encoding is not None:
        font["Encoding"] = encoding
    return w.add(font)


def page_words(pdf: bytes) -> list[list[str]]:
    return [page.split() for page in _tessera.extract_text(pdf).split("\f")[:-1]]


def one_font_words(program: bytes, encoding=None, subtype="Type1") -> list[str]:
    w = PDFWriter()
    font = add_font(w, program, encoding, subtype)
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td " + SHOWN + b" Tj ET"], resources={"Font": {"F1": font}})
    return page_words(w.write())[0]


@pytest.mark.parametrize("program, encoding, expected", [
    (BUILTIN, None, ["\ufb01BA."]),
    (BUILTIN, {"Type": Name("Encoding"), "Differences": [65, Name("C")]}, ["\ufb01CA."]),
    (BUILTIN, {"Type": Name("Encoding")}, ["\ufb01BA."]),
    (BUILTIN, {"BaseEncoding": Name("StandardEncoding")}, ["(cid:12)AB:"]),
    (BUILTIN, Name("WinAnsiEncoding"), ["(cid:12)AB:"]),
    (STANDARD, None, ["(cid:12)AB:"]),
    (STANDARD, {"Differences": [65, Name("C")]}, ["(cid:12)CB:"]),
], ids=["no-encoding", "differences-on-builtin", "empty-dictionary", "base-encoding-wins",
        "named-encoding-wins", "program-says-standard", "differences-on-standard"])
def test_builtin_encoding_is_the_base(program, encoding, expected):
    assert one_font_words(program, encoding) == expected


def test_only_type1_fonts_read_their_program():
    assert one_font_words(BUILTIN, None, subtype="TrueType") == ["(cid:12)AB:"]


@pytest.mark.parametrize("first", ["F1", "F2"])
def test_shared_encoding_object_keeps_each_programs_base(first):
    # Two fonts share one indirect Encoding dictionary; only one program has
    # a built-in encoding, whichever font the document builds first.
    w = PDFWriter()
    encoding = w.add({"Type": Name("Encoding"), "Differences": [65, Name("C")]})
    fonts = {"F1": add_font(w, BUILTIN, encoding), "F2": add_font(w, STANDARD, encoding)}
    second = "F2" if first == "F1" else "F1"
    pages = [f"BT /{name} 12 Tf 72 720 Td ".encode() + SHOWN + b" Tj ET" for name in (first, second, first)]
    add_simple_document(w, pages, resources={"Font": fonts})
    expected = {"F1": ["\ufb01CA."], "F2": ["(cid:12)CB:"]}
    assert page_words(w.write()) == [expected[first], expected[second], expected[first]]
