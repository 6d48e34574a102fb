"""Shows the module at work on a PDF: `make demo PDF=path`, or on a small
generated PDF with inverted page boxes and a ruled table when no path is
given: the document's pages, the text of its first pages, the layout items of
the first page, what repair_pdf puts in order, and the tables found on the
first pages."""

import re
import sys
from pathlib import Path

import _tessera

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python" / "tests"))

TEXT_PAGES = 3
TEXT_LINES = 25
BOX = re.compile(rb"/(MediaBox|CropBox)\s*\[([^\]]*)\]")


def sample_pdf() -> bytes:
    from fixtures.pdfwriter import simple_pdf

    # Corners in the wrong order, as some producers write them; the second
    # page holds a ruled table of two rows and two columns.
    hello = b"BT /F1 24 Tf 72 700 Td (Hello from tessera) Tj ET"
    table = b"".join([
        b"0.5 w 72 600 240 60 re S 192 600 m 192 660 l S 72 630 m 312 630 l S",
        b" BT /F1 12 Tf 80 640 Td (Name) Tj 120 0 Td (Pages) Tj -120 -30 Td (manual.pdf) Tj 120 0 Td (42) Tj ET",
    ])
    return simple_pdf(pages=[hello, hello + b" " + table], media_box=[[612, 792, 0, 0], [0, 842, 595, 0]])


def main(argv):
    print(f"_tessera {_tessera.__version__}: {_tessera.__doc__}")
    if len(argv) > 1:
        path = Path(argv[1])
        data = path.read_bytes()
        print(f"input: {path} ({len(data)} bytes)")
    else:
        data = sample_pdf()
        print(f"input: a generated two-page PDF ({len(data)} bytes)")

    try:
        doc = _tessera.PDFDocument(data)
    except ValueError as e:
        print(f"PDFDocument: {e}")
    else:
        pages = doc.get_pages()
        sections = ", ".join("rebuilt by scanning" if f else "read" for f in doc.xref_fallbacks)
        print(f"document: {len(pages)} pages (Count {doc.page_count()}), cross-reference sections: {sections}")
        for info in doc.info[:1]:
            for key, value in info.items():
                text = _tessera.decode_text(value) if isinstance(value, bytes) else value
                print(f"  {key}: {text!r}")
        for page in pages[:5]:
            label = f" label {page.label!r}" if page.label is not None else ""
            print(f"  page object {page.pageid}: mediabox {page.mediabox}, rotate {page.rotate}{label}")
        if len(pages) > 5:
            print(f"  ... and {len(pages) - 5} more pages")

    # The text of the first pages, laid out on all the processors at hand.
    try:
        text = _tessera.extract_text(data, maxpages=TEXT_PAGES)
    except ValueError as e:
        print(f"extract_text: {e}")
    else:
        for number, page_text in enumerate(text.split("\f")[:-1], 1):
            lines = [line for line in page_text.splitlines() if line.strip()]
            print(f"--- text of page {number} ({len(lines)} lines) ---")
            for line in lines[:TEXT_LINES]:
                print(f"  {line}")
            if len(lines) > TEXT_LINES:
                print(f"  ... and {len(lines) - TEXT_LINES} more lines")

    # The analysed layout of the first page (of the repaired document, whose
    # page boxes are in order): boxes, lines, figures, ...
    repaired = _tessera.repair_pdf(data)
    try:
        layout = _tessera.extract_pages(repaired, maxpages=1)
    except ValueError as e:
        print(f"extract_pages: {e}")
    else:
        for page in layout:
            print(f"--- layout of page {page.pageid}: {len(page)} items, {page!r} ---")
            for item in list(page)[:TEXT_LINES]:
                text = item.get_text().strip() if hasattr(item, "get_text") else ""
                box = ", ".join(f"{v:.1f}" for v in item.bbox)
                print(f"  {type(item).__name__} ({box}) {text[:60]!r}")

    changes = [(a, b) for a, b in zip(BOX.finditer(data), BOX.finditer(repaired)) if a.group(0) != b.group(0)]
    boxes = len(BOX.findall(data))
    print(f"repair_pdf: {boxes} page boxes found, {len(changes)} put in order, "
          f"length {len(data)} -> {len(repaired)}")
    for before, after in changes[:20]:
        print(f"  at byte {before.start()}: {before.group(0).decode('latin-1')} -> {after.group(0).decode('latin-1')}")
    if len(changes) > 20:
        print(f"  ... and {len(changes) - 20} more")

    # Tables on the first pages, found over the repaired document, one page
    # geometry (page box, media box, document offset, crop) per page.
    try:
        fixed = _tessera.PDFDocument(repaired)
        geometries = [(tuple(p.mediabox), tuple(p.mediabox), 0.0, False) for p in fixed.get_pages()]
        per_page = _tessera.extract_tables_from_document(fixed, geometries)
    except ValueError as e:
        print(f"extract_tables_from_document: {e}")
    else:
        for number, tables in enumerate(per_page[:TEXT_PAGES], 1):
            print(f"--- tables of page {number}: {len(tables)} ---")
            for table in tables:
                for row in table:
                    print("  | " + " | ".join("" if cell is None else cell for cell in row) + " |")


if __name__ == "__main__":
    main(sys.argv)
