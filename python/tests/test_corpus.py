"""Real-world PDFs from corpus/ (fetched by scripts/fetch-corpus, not kept in
git): every file opens, and the objects its cross-reference sections name
resolve and decode without bringing the process down."""

import math
from pathlib import Path

import pytest

from _tessera import PDFDocument, PDFStream

CORPUS = Path(__file__).resolve().parents[2] / "corpus"
FILES = sorted(CORPUS.glob("*.pdf")) if CORPUS.is_dir() else []

# The largest file names about 60000 objects; an even sample of at most this
# many per file keeps the whole run to a few seconds.
MAX_OBJECTS = 20000

# Numbers whose table entries point at another object's header: cairo lists
# its unused numbers at the header of object 11. They are not found, rather
# than read as object 11.
MISPLACED = {"charis-faq.pdf": {3, 4, 5, 6, 7, 8, 9}}


@pytest.mark.parametrize(
    "path",
    FILES or [pytest.param(None, marks=pytest.mark.skip(reason="no PDFs in corpus/; run scripts/fetch-corpus"))],
    ids=[p.name for p in FILES] or ["empty"],
)
def test_objects_resolve(path):
    doc = PDFDocument(path.read_bytes())
    assert doc.catalog["Type"].name == "Catalog"
    objids = sorted({num for section in doc.xref_objids for num in section})
    assert objids
    sample = objids[:: math.ceil(len(objids) / MAX_OBJECTS)]
    failed = []
    misplaced = MISPLACED.get(path.name, set())
    for num in sample:
        try:
            obj = doc.getobj(num)
        except ValueError as e:
            if num in misplaced:
                assert str(e) == f"Failed to resolve object: PDF object not found: {num}"
            else:
                failed.append(num)
            continue
        assert num not in misplaced
        if isinstance(obj, PDFStream):
            obj.get_data()
    # A missing or damaged object is an error, not a crash; a real file has
    # few of them.
    assert len(failed) <= len(sample) // 10, failed[:20]
