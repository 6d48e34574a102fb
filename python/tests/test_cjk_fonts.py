"""Composite fonts without ToUnicode: codes go through the predefined CMap the
Encoding names (or an embedded CMap stream), and CIDs of the Adobe CJK
collections to Unicode through the collection's own table."""
import os
import re
import shutil

import pytest

import _tessera
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document
from fixtures.limited import run_to_end

JAPAN1 = {"Registry": b"Adobe", "Ordering": b"Japan1", "Supplement": 6}


def cjk_pdf(encoding, shown: bytes, system_info=JAPAN1, simple=False, tounicode: bytes | None = None) -> bytes:
    w = PDFWriter()
    if isinstance(encoding, Stream):
        encoding = w.add(encoding)
    if simple:
        font = {"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica")}
    else:
        descendant = w.add({"Type": Name("Font"), "Subtype": Name("CIDFontType0"), "BaseFont": Name("Ryumin-Light"),
                            "CIDSystemInfo": system_info, "DW": 1000})
        font = {"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("Ryumin-Light"),
                "DescendantFonts": [descendant]}
    if encoding is not None:
        font["Encoding"] = encoding
    if tounicode is not None:
        font["ToUnicode"] = w.add(Stream({}, tounicode, compress=True))
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td <" + shown.hex().encode() + b"> Tj ET"],
                        resources={"Font": {"F1": w.add(font)}})
    return w.write()


def shown_text(encoding, shown: bytes, system_info=JAPAN1, simple=False, tounicode: bytes | None = None) -> str:
    return first_page_text(cjk_pdf(encoding, shown, system_info, simple, tounicode))


def first_page_text(pdf: bytes) -> str:
    return _tessera.extract_text(pdf).split("\f")[0].strip()


@pytest.mark.parametrize("encoding, shown, system_info, expected", [
    ("90ms-RKSJ-H", "日本語のテキスト ABC".encode("cp932"), JAPAN1, "日本語のテキスト ABC"),
    ("EUC-H", "日本語".encode("euc_jp"), JAPAN1, "日本語"),
    ("UniJIS-UCS2-H", "かな".encode("utf-16-be"), JAPAN1, "かな"),
    ("GBK-EUC-H", "中文文本".encode("gbk"), {"Registry": b"Adobe", "Ordering": b"GB1", "Supplement": 5}, "中文文本"),
    ("UniKS-UCS2-H", "한국어".encode("utf-16-be"), {"Registry": b"Adobe", "Ordering": b"Korea1", "Supplement": 2},
     "한국어"),
    ("B5pc-H", "中文".encode("big5"), {"Registry": b"Adobe", "Ordering": b"CNS1", "Supplement": 0}, "中文"),
], ids=["shift-jis", "euc-jp", "ucs2", "gbk", "korean", "big5"])
def test_predefined_cmaps_and_collection_tables(encoding, shown, system_info, expected):
    assert shown_text(Name(encoding), shown, system_info) == expected


CMAP_PROGRAM = (b"/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
                b"/CIDSystemInfo << /Registry (Adobe) /Ordering (Japan1) /Supplement 6 >> def\n"
                b"/CMapName /Custom-H def\n1 begincodespacerange\n<00> <ff>\nendcodespacerange\n"
                b"1 begincidrange\n<41> <43> 843\nendcidrange\n"
                b"endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n")


@pytest.mark.parametrize("stream, shown, expected", [
    (Stream({"Type": Name("CMap"), "CMapName": Name("Custom-H")}, CMAP_PROGRAM, compress=True), b"ACB", "あいぃ"),
    # UseCMap of the stream: the predefined parent's Shift-JIS codes stay.
    (Stream({"Type": Name("CMap"), "CMapName": Name("Custom-H"), "UseCMap": Name("90ms-RKSJ-H")},
            b"1 begincidchar <41> 843 endcidchar", compress=True),
     b"A" + "語".encode("cp932"), "あ語"),
    # Named Identity-H: two-byte codes are CIDs (CID 843 of Japan1 is あ) and the data is not read.
    (Stream({"Type": Name("CMap"), "CMapName": Name("Identity-H")}, b"garbage"), b"\x03\x4b", "あ"),
], ids=["program", "usecmap", "identity-name"])
def test_embedded_cmap_streams(stream, shown, expected):
    assert shown_text(stream, shown) == expected


def test_simple_font_with_an_encoding_stream_reads_its_bytes():
    # A stream that maps no code leaves the font as if it had no Encoding.
    stream = Stream({"Type": Name("CMap")}, b"% nothing here", compress=True)
    assert shown_text(stream, b"Hello", simple=True) == "Hello"


def tounicode_program(codespace: bytes, entries: bytes) -> bytes:
    return (b"/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CMapName /Custom-UCS def\n"
            b"1 begincodespacerange\n" + codespace + b"\nendcodespacerange\n" + entries +
            b"\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n")


def pdftotext(pdf: bytes, tmp_path) -> str | None:
    if shutil.which("pdftotext") is None:
        return None
    path = tmp_path / "peer.pdf"
    path.write_bytes(pdf)
    out = run_to_end(["pdftotext", "-enc", "UTF-8", str(path), "-"], check=True).stdout
    return out.decode("utf-8").split("\f")[0].strip()


SWAPPED_CMAP = (b"/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n/CMapName /Swapped-H def\n"
                b"1 begincodespacerange\n<00> <ff>\nendcodespacerange\n"
                b"2 begincidchar\n<41> 66\n<42> 65\nendcidchar\n"
                b"endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n")
IDENTITY_COLLECTION = {"Registry": b"Adobe", "Ordering": b"Identity", "Supplement": 0}


# `peer`: what pdftotext gives, blanks left out; it has no fallback for a
# code the ToUnicode map lacks.
@pytest.mark.parametrize("encoding, shown, system_info, tounicode, expected, peer", [
    # Shift-JIS codes: <20> is CID 231, <41> CID 264, <82A0> CID 843. The
    # ToUnicode map answers by code (B and C deliberately as b and c); a code
    # it lacks (<82A2>, CID 845) falls back to the collection's table.
    (Name("90ms-RKSJ-H"), b" A BC" + "あい".encode("cp932"), JAPAN1,
     tounicode_program(b"<00> <80>\n<8140> <9ffc>",
                       b"3 beginbfchar\n<20> <0020>\n<41> <0041>\n<82a0> <3042>\nendbfchar\n"
                       b"1 beginbfrange\n<42> <43> <0062>\nendbfrange"),
     "A bcあい", "Abcあ"),
    # An embedded CMap that swaps two codes' CIDs: the text follows the codes.
    (Stream({"Type": Name("CMap"), "CMapName": Name("Swapped-H")}, SWAPPED_CMAP), b"AB", IDENTITY_COLLECTION,
     tounicode_program(b"<00> <ff>", b"2 beginbfchar\n<41> <0078>\n<42> <0079>\nendbfchar"), "xy", "xy"),
], ids=["predefined-cmap", "embedded-cmap"])
def test_tounicode_is_keyed_by_character_code(encoding, shown, system_info, tounicode, expected, peer, tmp_path):
    pdf = cjk_pdf(encoding, shown, system_info, tounicode=tounicode)
    assert first_page_text(pdf) == expected
    peer_text = pdftotext(pdf, tmp_path)
    if peer_text is not None:
        assert "".join(peer_text.split()) == peer


GS_JAPANESE = """%!PS
/JFont /90msp-RKSJ-H [/Ryumin-Light /CIDFont findresource] composefont pop
/JFont findfont 20 scalefont setfont
72 700 moveto <{}> show
showpage
"""


def test_ghostscript_cid_font_on_a_predefined_cmap(tmp_path):
    # Ghostscript writes a CID font on the named CMap without ToUnicode, its
    # CIDSystemInfo an object of its own: the text comes from the Adobe-Japan1
    # table only if that reference is followed. The proportional Roman codes
    # give CIDs 1-95: "_" and "`" are CIDs 64 and 65, a low line and a grave
    # accent, not the combining marks U+0332 and U+0300.
    if shutil.which("gs") is None:
        pytest.skip("ghostscript is not installed")
    text = "日本語のテキスト ABC_`"
    ps, pdf = tmp_path / "in.ps", tmp_path / "out.pdf"
    ps.write_text(GS_JAPANESE.format(text.encode("cp932").hex()))
    run = run_to_end(["gs", "-q", "-dSAFER", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", f"-sOutputFile={pdf}",
                      str(ps)])
    if run.returncode != 0:
        pytest.skip("ghostscript has no Japanese CIDFont (Debian's fonts-ipafont-mincho)")
    data = pdf.read_bytes()
    assert re.search(rb"/CIDSystemInfo \d+ 0 R", data)
    assert b"/ToUnicode" not in data
    assert first_page_text(data) == text


POPPLER = "/usr/share/poppler"
UNICODE_CMAPS = {"Japan1": "UniJIS", "GB1": "UniGB", "CNS1": "UniCNS", "Korea1": "UniKS"}


def package_says(ordering: str, cid: int, char: str) -> bool:
    """Whether poppler-data gives `char` to `cid`: its cidToUnicode line for
    the CID, or a Unicode CMap (UTF-16 or UCS-2) mapping the character's
    code to the CID."""
    with open(f"{POPPLER}/cidToUnicode/Adobe-{ordering}") as f:
        lines = [line.split()[0] for line in f if line.strip()]
    if cid < len(lines) and int(lines[cid], 16) == ord(char):
        return True
    code = char.encode("utf-16-be").hex()
    for encoding in ("UTF16", "UCS2"):
        with open(f"{POPPLER}/cMap/Adobe-{ordering}/{UNICODE_CMAPS[ordering]}-{encoding}-H", encoding="latin-1") as f:
            cmap = f.read()
        if re.search(rf"^<{code}> {cid}$", cmap, re.M | re.I):
            return True
        for lo, hi, first in re.findall(r"^<([0-9a-f]+)> <([0-9a-f]+)> (\d+)$", cmap, re.M | re.I):
            if len(lo) == len(code) and int(lo, 16) <= int(code, 16) <= int(hi, 16):
                if int(first) + int(code, 16) - int(lo, 16) == cid:
                    return True
    return False


@pytest.mark.parametrize("ordering, cid, expected", [
    # The package's cidToUnicode gives combining marks, an em space, a Hangul
    # filler, private-use or no code points here; its Unicode CMap gives the
    # ordinary character.
    ("Japan1", 64, "_"), ("Japan1", 65, "`"), ("Japan1", 633, "\u3000"), ("Japan1", 127, "\u02ca"),
    ("GB1", 576, "\ufe13"), ("GB1", 737, "\u3127"),
    ("CNS1", 18400, "\U000204d7"),
    ("Korea1", 101, "\u3000"),
    # Only the UCS-2 map gives these quotation marks.
    ("Japan1", 672, "\u201c"),
    # Where both are ordinary the cidToUnicode line stays (the CMap has a
    # compatibility ideograph, a radical, an en space, another ellipsis).
    ("Japan1", 843, "あ"), ("Japan1", 7651, "\u559d"), ("Japan1", 15391, "\u5f50"),
    ("GB1", 4162, "\u4e00"),
    ("CNS1", 661, "中"), ("CNS1", 13648, " "),
    ("Korea1", 3296, "한"), ("Korea1", 106, "\u22ef"),
])
def test_collection_tables_agree_with_the_package(ordering, cid, expected):
    if not os.path.isdir(f"{POPPLER}/cidToUnicode"):
        pytest.skip("Debian's poppler-data is not installed")
    assert package_says(ordering, cid, expected)
    system_info = {"Registry": b"Adobe", "Ordering": ordering.encode(), "Supplement": 0}
    # Between two letters, so that a space is not stripped.
    shown = b"\x00\x00" + cid.to_bytes(2, "big") + b"\x00\x00"
    text = shown_text(Name("Identity-H"), shown, system_info)
    assert text.replace("(cid:0)", "") == expected


@pytest.mark.parametrize("ordering, cid", [("Japan1", 231), ("GB1", 7716), ("CNS1", 13648)])
def test_half_width_space_glyphs_are_spaces(ordering, cid):
    # The CID the package's Unicode CMap gives U+2002 EN SPACE, which the
    # single-byte code 0x20 of the EUC and Shift-JIS CMaps selects; its
    # cidToUnicode line says U+00A0, U+3000 and U+0020.
    if not os.path.isdir(f"{POPPLER}/cMap"):
        pytest.skip("Debian's poppler-data is not installed")
    with open(f"{POPPLER}/cMap/Adobe-{ordering}/{UNICODE_CMAPS[ordering]}-UTF16-H", encoding="latin-1") as f:
        assert re.search(rf"^<2002> {cid}$", f.read(), re.M)
    system_info = {"Registry": b"Adobe", "Ordering": ordering.encode(), "Supplement": 0}
    text = shown_text(Name("Identity-H"), b"\x00\x00" + cid.to_bytes(2, "big") + b"\x00\x00", system_info)
    assert text == "(cid:0) (cid:0)"
