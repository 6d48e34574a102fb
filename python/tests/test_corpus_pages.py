"""Pages of real documents, checked against qpdf: the number of pages, their
order, their media boxes, and their labels."""

import json
import shutil
from pathlib import Path

import pytest

from _tessera import PDFDocument
from fixtures.limited import run_to_end

CORPUS = Path(__file__).resolve().parents[2] / "corpus"
PDFS = sorted(CORPUS.glob("*.pdf")) if CORPUS.is_dir() else []
QPDF = shutil.which("qpdf")

pytestmark = [
    pytest.mark.skipif(not PDFS, reason="corpus/ holds no PDF files"),
    pytest.mark.skipif(QPDF is None, reason="qpdf is not installed"),
]


def qpdf_pages(path):
    """qpdf's view of the pages: (object number, label dictionary) in order."""
    out = run_to_end([QPDF, "--json=2", "--json-key=pages", str(path)]).stdout
    pages = json.loads(out)["pages"]
    return [(int(p["object"].split()[0]), p.get("label") or {}) for p in pages]


def qpdf_npages(path):
    out = run_to_end([QPDF, "--show-npages", str(path)], text=True).stdout
    return int(out.split()[-1])


def roman(n):
    out = ""
    for value, symbol in ((1000, "m"), (900, "cm"), (500, "d"), (400, "cd"), (100, "c"), (90, "xc"),
                          (50, "l"), (40, "xl"), (10, "x"), (9, "ix"), (5, "v"), (4, "iv"), (1, "i")):
        while n >= value:
            out, n = out + symbol, n - value
    return out


def letters(n):
    out = ""
    while n > 0:
        n -= 1
        out, n = chr(ord("a") + n % 26) + out, n // 26
    return out


def expected_label(label):
    """The label text of one qpdf label dictionary (its /St is already this
    page's number), or None when qpdf shows the prefix in a form that cannot
    be compared (raw bytes)."""
    prefix = label.get("/P", "u:")
    if not prefix.startswith("u:"):
        return None
    number = label.get("/St", 1)
    style = label.get("/S")
    digits = {
        "/D": str(number),
        "/r": roman(number), "/R": roman(number).upper(),
        "/a": letters(number), "/A": letters(number).upper(),
    }.get(style, "")
    return prefix[2:] + digits


@pytest.mark.parametrize("path", PDFS, ids=[p.name for p in PDFS])
def test_pages_agree_with_qpdf(path):
    npages = qpdf_npages(path)
    reference = qpdf_pages(path)
    assert len(reference) == npages

    doc = PDFDocument.from_path(str(path))
    pages = doc.get_pages()
    boxes = doc.page_mediaboxes()

    assert len(pages) == npages
    assert doc.page_count() == npages
    assert [p.pageid for p in pages] == [num for num, _ in reference]
    assert boxes == [p.mediabox for p in pages]
    assert all(b[2] != b[0] and b[3] != b[1] for b in boxes)
    for i in sorted({0, npages // 2, npages - 1}):
        assert doc.get_page(i).pageid == pages[i].pageid
    with pytest.raises(ValueError, match="page index out of range"):
        doc.get_page(npages)

    if any(label for _, label in reference):
        labels = doc.get_page_labels()
        assert len(labels) == npages
        assert [p.label for p in pages] == labels
        for i, (_, label) in enumerate(reference):
            text = expected_label(label)
            if text is not None:
                assert labels[i] == text, f"page {i}"
    else:
        assert all(p.label is None for p in pages)
