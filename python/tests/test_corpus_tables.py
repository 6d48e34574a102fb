"""The table finder on real documents: package manuals full of typeset
tables (corpus/tables/, fetched by scripts/fetch-corpus) and corpus files
with ruled tables. Each file's tables are printed per page (pytest -s shows
them); a handful are pinned as cell grids, checked by eye against
`pdftotext -layout` of the same pages. Skipped when the files are absent."""
from pathlib import Path

import pytest

import _tessera

CORPUS = Path(__file__).resolve().parents[2] / "corpus"
TABLE_FILES = sorted((CORPUS / "tables").glob("*.pdf")) if (CORPUS / "tables").is_dir() else []
OTHER_FILES = [CORPUS / name for name in ("ngspice-manual.pdf", "padauk-features.pdf",
                                          "awami-nastaliq-features.pdf", "debian-reference-ja.pdf")]
FILES = TABLE_FILES + [f for f in OTHER_FILES if f.exists()]


def geometries(doc):
    """One geometry per page: the page box in the finder's space is the
    media box here, so nothing is clipped."""
    out = []
    for page in doc.get_pages():
        mb = tuple(float(v) for v in page.mediabox)
        out.append((mb, mb, 0.0, False))
    return out


def tables_of(path):
    doc = _tessera.PDFDocument(path.read_bytes())
    return doc, _tessera.extract_tables_from_document(doc, geometries(doc))


@pytest.mark.skipif(not FILES, reason="no corpus (scripts/fetch-corpus)")
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_tables_per_page(path):
    doc, pages = tables_of(path)
    geoms = geometries(doc)
    assert len(pages) == len(geoms)
    print(f"\n{path.name}: {sum(map(len, pages))} tables on {sum(1 for p in pages if p)} of {len(pages)} pages")
    checked = 0
    for index, tables in enumerate(pages):
        for n, table in enumerate(tables):
            print(f"  page {index} table {n}: {len(table)} rows")
            for row in table:
                print("    ", row)
            # A table is a non-empty grid: rows of one length, each cell a
            # str or None (no cell at that column).
            assert table and all(len(row) == len(table[0]) for row in table)
            assert all(cell is None or isinstance(cell, str) for row in table for cell in row)
        # The single-page function (no probe) finds the same on pages with
        # tables; a few pages per file keep this quick.
        if tables and checked < 3:
            mb, _, _, _ = geoms[index]
            assert _tessera._extract_tables_core(doc, index, mb, mb) == tables
            checked += 1


PINNED = [
    ("tables/tabularx.pdf", 0, 0, [
        ["Multicolumn entry!", None, "THREE", "FOUR"],
        ["one", "The width of\nthis column\ndepends on the\nwidth of the\ntable.1", "three",
         "Column four will\nact in the same\nway as column\ntwo, with the\nsame width."],
    ]),
    ("tables/longtable.pdf", 3, 0, [
        ["A", "tabular", "environment"],
        ["within", "a floating", "table"],
    ]),
    # The LaTeX manual's "gnats" tableau: columns two and three share a cell
    # where no rule parts them.
    ("tables/booktabs.pdf", 1, 0, [
        ["gnats", "gram $13.65"],
        [None, "each .01"],
        ["gnu", "stuffed 92.50\n33.33"],
        ["emu", None],
        ["armadillo", "frozen 8.99"],
    ]),
    ("tables/colortbl.pdf", 1, 1, [
        ["A long table example", None, None],
        ["First two columns", None, "Third column"],
        ["p-type", None, "D-type (dcolumn)"],
        ["P-column", "and another one", "12\u00b734"],
        ["Total", "(wrong)", "100\u00b76"],
        ["Some long\ntext in the\nfirst column", "bbb", "1\u00b72"],
        ["aaa", "and some long text\nin the second\ncolumn", "1\u00b7345"],
        ["Total", "(wrong)", "100\u00b76"],
        ["aaa", "bbb", "1\u00b7345"],
        ["Note that\nthe coloured\nrules in all\ncolumns\nstretch to\naccomodate\nlarge entries\nin one\ncolumn.",
         "bbb", "1\u00b7345"],
        ["aaa", "bbb", "100"],
        ["Continued...", None, None],
    ]),
    # Superscript exponents join their base (1012 is 10^12), as in pdftotext.
    ("ngspice-manual.pdf", 49, 0, [
        ["Suffix", "Name", "Factor"], ["T", "Tera", "1012"], ["G", "Giga", "109"], ["Meg", "Mega", "106"],
        ["K", "Kilo", "103"], ["mil", "Mil", "25.4\u00d710\u22126"], ["m", "milli", "10\u22123"],
        ["u", "micro", "10\u22126"], ["n", "nano", "10\u22129"], ["p", "pico", "10\u221212"],
        ["f", "femto", "10\u221215"],
    ]),
]


@pytest.mark.parametrize("name, page, index, expected", PINNED, ids=[f"{p[0]}-{p[1]}" for p in PINNED])
def test_pinned_tables(name, page, index, expected):
    path = CORPUS / name
    if not path.exists():
        pytest.skip(f"{name} absent (scripts/fetch-corpus)")
    doc = _tessera.PDFDocument(path.read_bytes())
    mb = tuple(float(v) for v in doc.get_pages()[page].mediabox)
    assert _tessera._extract_tables_core(doc, page, mb, mb)[index] == expected
