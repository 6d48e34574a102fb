"""ToUnicode maps as writers produce them: read token by token whatever the
line breaks, entries applied in the order the stream holds them (the later
wins for a code). Maps written by independent producers (pdfTeX, dvipdfmx)
are made at test time; the shapes no producer we have writes (a map on one
line, ranges overlapped by later entries) are the smallest hand-made streams,
and a real file whose maps are each written on one line is read from the
corpus when present. Each text is checked against pdftotext where it is
installed."""

from __future__ import annotations

import collections
import re
import shutil
import unicodedata
from pathlib import Path

import pytest

from _tessera import extract_text
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document
from fixtures.limited import run_to_end

PDFTOTEXT = shutil.which("pdftotext")
MUTOOL = shutil.which("mutool")


def pdftotext(data: bytes, tmp_path) -> str:
    path = tmp_path / "peer.pdf"
    path.write_bytes(data)
    return run_to_end([PDFTOTEXT, str(path), "-"], check=True).stdout.decode()


def mutool(data: bytes, tmp_path) -> str:
    path = tmp_path / "peer.pdf"
    path.write_bytes(data)
    return run_to_end([MUTOOL, "draw", "-q", "-F", "txt", "-o", "-", str(path)],
                      check=True).stdout.decode()


# The peers that read a shape right (pdftotext applies what follows
# endcmap; mutool reads no text from the fonts of cid_font_page).
PEERS = {"both": [(PDFTOTEXT, pdftotext), (MUTOOL, mutool)], "pdftotext": [(PDFTOTEXT, pdftotext)],
         "mutool": [(MUTOOL, mutool)], "none": []}


def cid_font_page(tounicode: bytes, shown: bytes) -> bytes:
    """A composite font (Identity-H) with the ToUnicode stream given, showing `shown`."""
    w = PDFWriter()
    descendant = {"Type": Name("Font"), "Subtype": Name("CIDFontType2"), "BaseFont": Name("X"),
                  "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"Identity", "Supplement": 0}}
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("X"),
                  "Encoding": Name("Identity-H"), "DescendantFonts": [descendant],
                  "ToUnicode": w.add(Stream({}, tounicode))})
    add_simple_document(w, [b"BT /F1 12 Tf 72 700 Td <" + shown.hex().encode() + b"> Tj ET"],
                        resources={"Font": {"F1": font}})
    return w.write()


HEADER = (b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /X def "
          b"1 begincodespacerange <0000> <FFFF> endcodespacerange ")
TRAILER = b" endcmap CMapName currentdict /CMap defineresource pop end end"


def thai_map() -> bytes:
    # A range of 256 codes, then one-code ranges for codes inside it.
    singles = b"".join(b"<%04x> <%04x> <%04x>\n" % (0x124 + k, 0x124 + k, 0xE34 + k) for k in range(13))
    return HEADER + b"1 beginbfrange\n<00ff> <01ff> <0e0b>\nendbfrange\n13 beginbfrange\n" + singles + \
        b"endbfrange" + TRAILER


def codes(*values: int) -> bytes:
    return b"".join(v.to_bytes(2, "big") for v in values)


# What follows a map's endcmap in a real file (arabi's TeX-LAE-0): another
# block, mapping the codes the map gave letters back to ASCII.
AFTER_END = b"\n%%EndResource\n%%EOF\n1 beginbfrange\n<0001> <0003> <0041>\nendbfrange\n"

HAND_MADE = {
    # The whole CMap on one line, several entries after each keyword.
    "one line": (HEADER.replace(b"\n", b" ") + b"2 beginbfchar <0001> <0048> <0002> <0069> endbfchar "
                 b"1 beginbfrange <0003> <0004> <0021> endbfrange" + TRAILER,
                 codes(1, 2, 3, 4), "Hi!\"", "pdftotext"),
    # Codes 0x124 and 0x130 take their own later entries (U+0E34 and U+0E40,
    # not the range's U+0E30 and U+0E3C); 0x123 and 0x140 only the range holds.
    "later entries over a wide range": (thai_map(), codes(0xFF, 0x123, 0x124, 0x130, 0x140),
                                        "\u0e0b\u0e2f\u0e34\u0e40\u0e4c", "pdftotext"),
    # A wide range written after the single entries it covers wins over them.
    "later range over earlier entries": (HEADER + b"2 beginbfchar\n<0041> <0078>\n<0042> <0079>\nendbfchar\n"
                                         b"1 beginbfrange\n<0040> <0043> <0061>\nendbfrange" + TRAILER,
                                         codes(0x40, 0x41, 0x42, 0x43), "abcd", "pdftotext"),
    # Blanks and line breaks inside the strings of every kind of entry.
    "white space inside strings": (HEADER + b"2 beginbfchar\n<00 01> <0048 0069>\n<0002> <00\n21>\nendbfchar\n"
                                   b"1 beginbfrange\n<00 03> < 0004 > <0061 0062>\nendbfrange" + TRAILER,
                                   codes(1, 2, 3, 4), "Hi!abac", "pdftotext"),
    # The map ends at endcmap: the block after it is not read.
    "a block after endcmap": (HEADER + b"3 beginbfchar\n<0001> <03B1>\n<0002> <03B2>\n<0003> <03B3>\nendbfchar"
                              + TRAILER + AFTER_END, codes(1, 2, 3), "\u03b1\u03b2\u03b3", "none"),
}


@pytest.mark.parametrize("name", HAND_MADE)
def test_hand_made_maps(name, tmp_path):
    tounicode, shown, expected, peers = HAND_MADE[name]
    data = cid_font_page(tounicode, shown)
    assert extract_text(data).split() == [expected]
    for tool, text in PEERS[peers]:
        if tool:
            assert text(data, tmp_path).split() == [expected]


# Maps that pdfTeX copies into a document as their files hold them
# (\pdfobj file, named by \pdffontattr), for cmr10 showing ABC.
PDFTEX_MAPS = {
    "white space inside strings": (b"<41> <0048 0069>\n<42> <0048 0069>\n<43> <0048\n0069>\n", b"", "HiHiHi", "both"),
    "a block after endcmap": (b"<41> <03B1>\n<42> <03B2>\n<43> <03B3>\n",
                              b"%%EndResource\n%%EOF\n1 beginbfrange\n<41> <43> <0041>\nendbfrange\n",
                              "\u03b1\u03b2\u03b3", "mutool"),
}


@pytest.mark.parametrize("name", PDFTEX_MAPS)
def test_maps_copied_by_pdftex(name, tmp_path):
    if shutil.which("pdftex") is None:
        pytest.skip("TeX is not installed")
    entries, after, expected, peers = PDFTEX_MAPS[name]
    (tmp_path / "map.cmap").write_bytes(
        b"/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /X def\n"
        b"1 begincodespacerange <00> <FF> endcodespacerange\n3 beginbfchar\n" + entries +
        b"endbfchar\nendcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n" + after)
    (tmp_path / "doc.tex").write_bytes(rb"\pdfcompresslevel=0 \nopagenumbers \immediate\pdfobj stream file {map.cmap} "
                                       rb"\font\f=cmr10 \pdffontattr\f{/ToUnicode \the\pdflastobj\space 0 R} \f ABC \bye")
    run_to_end(["pdftex", "-interaction=batchmode", "doc.tex"], cwd=tmp_path, check=True)
    data = (tmp_path / "doc.pdf").read_bytes()
    assert entries in data  # the map is there as written
    assert extract_text(data).split() == [expected]
    for tool, text in PEERS[peers]:
        if tool:
            assert text(data, tmp_path).split() == [expected]


# Ligatures and a range of letters, typeset by TeX with Computer Modern.
TEX_TEXT = rb"office affine fluffy first flat; Quick brown foxes (1--2) jump."


def pdftex_pdf(tmp_path) -> bytes:
    # pdfTeX writes its maps with bfranges first and ligatures as strings of units.
    (tmp_path / "doc.tex").write_bytes(rb"\pdfgentounicode=1 \input glyphtounicode \pdfcompresslevel=0 "
                                       rb"\font\f=cmr10 \f " + TEX_TEXT + rb" \bye")
    run_to_end(["pdftex", "-interaction=batchmode", "doc.tex"], cwd=tmp_path, check=True)
    return (tmp_path / "doc.pdf").read_bytes()


def dvipdfmx_pdf(tmp_path) -> bytes:
    # dvipdfmx writes bfchars first and ligatures as a range of presentation forms.
    (tmp_path / "doc.tex").write_bytes(rb"\font\f=cmr10 \f " + TEX_TEXT + rb" \bye")
    run_to_end(["tex", "-interaction=batchmode", "doc.tex"], cwd=tmp_path, check=True)
    run_to_end(["dvipdfmx", "-q", "-z0", "doc.dvi"], cwd=tmp_path, check=True)
    return (tmp_path / "doc.pdf").read_bytes()


@pytest.mark.skipif(PDFTOTEXT is None, reason="pdftotext is not installed")
@pytest.mark.parametrize("make, tools", [(pdftex_pdf, ["pdftex"]), (dvipdfmx_pdf, ["tex", "dvipdfmx"])],
                         ids=["pdftex", "dvipdfmx"])
def test_producer_maps_agree_with_pdftotext(make, tools, tmp_path):
    if any(shutil.which(tool) is None for tool in tools):
        pytest.skip("TeX is not installed")
    data = make(tmp_path)
    assert b"beginbfchar" in data or b"beginbfrange" in data  # the map is there, uncompressed
    ours = extract_text(data).split()
    assert ours == pdftotext(data, tmp_path).split()
    assert len(ours) >= 10


# pdfTeX with the Korean fonts of ko.TeX: every font's ToUnicode is one line
# ("... 1 beginbfrange <00> <FF> <C800> endbfrange endcmap ...").
KOTEX = Path(__file__).resolve().parents[2] / "corpus" / "fidelity" / "kotex-doc.pdf"


@pytest.mark.skipif(PDFTOTEXT is None or not KOTEX.exists(), reason="needs pdftotext and corpus/fidelity/kotex-doc.pdf")
def test_one_line_maps_of_a_real_file():
    pages = 10
    ours = extract_text(KOTEX.read_bytes(), page_numbers=list(range(pages)))
    theirs = run_to_end([PDFTOTEXT, "-l", str(pages), str(KOTEX), "-"],
                        check=True).stdout.decode()
    wo, wt = (collections.Counter(unicodedata.normalize("NFKC", t).split()) for t in (ours, theirs))
    # The words pdftotext gives that ours hold too (0.54 when these maps read as empty).
    assert sum((wo & wt).values()) / sum(wt.values()) > 0.95


# The arabi package's user guide (pdfTeX): its shared ToUnicode "TeX-LAE-0"
# holds, after its endcmap, a block that maps the Arabic codes back to ASCII.
ARABI = Path(__file__).resolve().parents[2] / "corpus" / "fidelity" / "arabi-user-guide.pdf"
ARABIC = re.compile("[\u0600-\u06ff\ufb50-\ufdff\ufe70-\ufeff]")


@pytest.mark.skipif(not ARABI.exists(), reason="needs corpus/fidelity/arabi-user-guide.pdf")
def test_block_after_endcmap_in_a_real_file():
    arabic = [w for w in extract_text(ARABI.read_bytes()).split() if ARABIC.search(w)]
    latin = [w for w in arabic if re.search("[A-Za-z]", w)]
    # Reading that block gave 2,981 of 5,527 Arabic words Latin letters; a
    # few words mix the scripts as written.
    assert len(arabic) > 5000
    assert len(latin) < 50
