"""Damaged documents that poppler and MuPDF read: each fixture has the shape
of a real file that used to fail whole or come out empty without an error."""

import _tessera
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Ref, Stream

LETTER = (0.0, 0.0, 612.0, 792.0)


def shown(text):
    return b"BT /F1 12 Tf 72 700 Td (%s) Tj ET" % text.encode()


def page_texts(data):
    return [p.strip() for p in _tessera.extract_text(data).split("\f")[:-1]]


def add_pages(w, texts, parent, **entries):
    """Pages showing `texts`, each under `parent`, with `entries` added."""
    font = w.add(dict(HELVETICA))
    refs = []
    for text in texts:
        contents = w.add(Stream({}, shown(text)))
        refs.append(w.add({"Type": Name("Page"), "Parent": parent, "Contents": contents,
                           "Resources": {"Font": {"F1": font}}, **entries}))
    return refs


def test_scanned_pages_inherit_their_box_through_parent():
    # The catalog names no page tree, so the pages are found by the scan; the
    # Pages node they name as Parent holds their MediaBox and Rotate.
    w = PDFWriter()
    w.trailer["Root"] = w.add({"Type": Name("Catalog")})
    node = w.add(None)
    kids = add_pages(w, ["one", "two"], node)
    w.set(node.num, {"Type": Name("Pages"), "Kids": kids, "MediaBox": [0, 0, 300, 400], "Rotate": 90})
    data = w.write()
    doc = _tessera.PDFDocument(data)
    pages = doc.get_pages()
    assert [p.mediabox for p in pages] == [(0.0, 0.0, 300.0, 400.0)] * 2
    assert [p.rotate for p in pages] == [90, 90]
    assert doc.get_page(1).mediabox == (0.0, 0.0, 300.0, 400.0)
    assert doc.page_mediaboxes() == [(0.0, 0.0, 300.0, 400.0)] * 2
    assert ["".join(t.split()) for t in page_texts(data)] == ["one", "two"]  # turned by Rotate


def test_file_cut_in_half_counts_and_reads_the_pages_it_holds():
    # pdfTeX's order: pages first, the page tree and the catalog at the end.
    # Cut in the middle, the file has no tree, no catalog and no xref.
    w = PDFWriter()
    tree = Ref(100)
    texts = [f"page{i}" for i in range(10)]
    kids = add_pages(w, texts, tree, MediaBox=[0, 0, 612, 792])
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": 10})
    w.trailer["Root"] = w.add({"Type": Name("Catalog"), "Pages": tree})
    full = w.write()
    data = full[:w.layout.offsets[kids[6].num - 1]]  # up to the contents of page 6
    doc = _tessera.PDFDocument(data)
    assert doc.page_count() == 6
    assert len(doc.get_pages()) == 6 and len(doc.page_mediaboxes()) == 6
    assert page_texts(data) == texts[:6]
    assert len(_tessera.extract_pages(data)) == 6
