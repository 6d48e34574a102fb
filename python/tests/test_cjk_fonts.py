"""Composite fonts without ToUnicode: codes go through the predefined CMap the
Encoding names (or an embedded CMap stream), and CIDs of the Adobe CJK
collections to Unicode through the collection's own table."""
import pytest

import _tessera
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document

JAPAN1 = {"Registry": b"Adobe", "Ordering": b"Japan1", "Supplement": 6}


def shown_text(encoding, shown: bytes, system_info=JAPAN1, simple=False) -> str:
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
    add_simple_document(w, [b"BT /F1 12 Tf 72 720 Td <" + shown.hex().encode() + b"> Tj ET"],
                        resources={"Font": {"F1": w.add(font)}})
    return _tessera.extract_text(w.write()).split("\f")[0].strip()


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
