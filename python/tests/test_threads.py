"""One document shared by threads that resolve objects without the
interpreter lock."""

import pytest

from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document


def many_objects(xref="stream", objstm=True):
    w = PDFWriter(xref=xref)
    doc = add_simple_document(w, pages=[b"BT /F1 12 Tf (page) Tj ET"] * 20, objstm=objstm)
    for i in range(300):
        w.add({"Type": Name("Thing"), "N": i, "Data": [i, i * 2, {"Deep": [i]}]}, objstm=objstm)
    for i in range(20):
        w.add(Stream({"N": i}, b"stream data %d " % i * 50, compress=True))
    w.trailer["Root"] = doc.catalog
    return w.write()


@pytest.mark.parametrize("caching", [True, False])
@pytest.mark.parametrize("xref, objstm", [("stream", True), ("table", False)])
def test_eight_threads_resolve_the_same_objects(testkit, caching, xref, objstm):
    data = many_objects(xref, objstm)
    single = testkit.resolve_all_parallel(data, 1, caching)
    assert single[0] > 340
    counts = testkit.resolve_all_parallel(data, 8, caching)
    assert counts == single * 8
