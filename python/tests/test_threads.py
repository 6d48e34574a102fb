"""One document shared by threads that resolve objects without the
interpreter lock."""

import pytest

from fixtures.limited import SANITIZED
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


# ---------------------------------------------------------------- Python threads

import contextlib
import gc
import sys
import threading
import time

from _tessera import CMapDB, PDFDocument


@contextlib.contextmanager
def switching_often():
    """Lets other threads run at every garbage collection, and collects
    after every few new containers: conversions build many, so threads that
    read the same value meet while it is being converted."""

    def let_others_run(phase, info):
        if phase == "start":
            time.sleep(0)

    threshold, interval = gc.get_threshold(), sys.getswitchinterval()
    gc.set_threshold(20)
    gc.callbacks.append(let_others_run)
    sys.setswitchinterval(1e-6)
    try:
        yield
    finally:
        gc.callbacks.remove(let_others_run)
        gc.set_threshold(*threshold)
        sys.setswitchinterval(interval)


def in_threads(count, rounds, setup, read):
    """Each round, `setup()` makes fresh objects and `count` threads call
    `read(objects)` at once. Returns the results as [round][thread]; an
    exception in any thread fails the test."""
    results = [[None] * count for _ in range(rounds)]
    errors = []
    for r in range(rounds):
        objects = setup()
        barrier = threading.Barrier(count)

        def work(i, r=r, objects=objects, barrier=barrier):
            barrier.wait()
            try:
                results[r][i] = read(objects)
            except Exception as e:  # reported below, with the others
                errors.append(repr(e))

        threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
        with switching_often():
            for th in threads:
                th.start()
            for th in threads:
                th.join()
    assert errors == []
    return results


def busy_document():
    w = PDFWriter()
    annots = [w.add({"Type": Name("Annot"), "Subtype": Name("Text"), "Rect": [0, 0, i, i],
                     "Data": [{"N": i}, [i, {"M": Name("x")}]]}) for i in range(30)]
    fonts = {f"F{i}": w.add({"Type": Name("Font"), "BaseFont": Name("Helvetica"),
                             "Widths": [{"W": j} for j in range(10)]}) for i in range(30)}
    tree = w.add(None)
    pages = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                    "Resources": {"Font": fonts}, "Annots": annots,
                    "Extra": [{"K": [j, {"L": j}]} for j in range(30)]}) for _ in range(3)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": pages, "Count": len(pages)})
    w.trailer["Root"] = w.add({"Type": Name("Catalog"), "Pages": tree})
    return PDFDocument(w.write())


def test_page_dictionaries_read_from_many_threads():
    doc = busy_document()

    def read(pages):
        return [(p.attrs, p.annots, p.resources) for p in pages]

    for per_thread in in_threads(6, 20, doc.get_pages, read):
        # Every thread got the very objects the first one got, and they are
        # complete.
        first = per_thread[0]
        for other in per_thread[1:]:
            assert all(a is b for x, y in zip(first, other) for a, b in zip(x, y))
        for attrs, annots, resources in first:
            assert len(attrs["Extra"]) == 30 and len(annots) == 30 and len(resources["Font"]) == 30


def test_getobj_from_many_threads_gives_one_object():
    data = busy_document  # fresh documents: getobj keeps what it converted
    numbers = range(1, 62)

    def read(doc):
        return [doc.getobj(n) for n in numbers]

    for per_thread in in_threads(6, 10, lambda: data(), read):
        first = per_thread[0]
        for other in per_thread[1:]:
            assert all(a is b for a, b in zip(first, other))


def test_cmap_dictionaries_read_from_many_threads():
    def read(maps):
        cmap, umap = maps
        return cmap.attrs, cmap.code2cid, umap.cid2unichr

    fresh = lambda: (CMapDB.get_cmap("90ms-RKSJ-H"), CMapDB.get_unicode_map("Adobe-Japan1"))
    for per_thread in in_threads(6, 3, fresh, read):
        first = per_thread[0]
        for other in per_thread[1:]:
            assert all(a is b for a, b in zip(first, other))
        assert first[1][0x81][0x40] == 633 and first[2][843] == "\u3042"


# ---------------------------------------------------------------- interpreter exit

from fixtures.limited import run_limited
from fixtures.pdfwriter import add_simple_document

# Daemon threads keep calling into the module while the main thread returns:
# batch pools, page and table streams, the async stream, conversions back
# into Python (getobj) and converters writing to Python files. The exit must
# stop and join the pools, and no thread may take the interpreter lock (or be
# ended by the interpreter) inside the module while it tears down.
DAEMONS_AT_EXIT = r"""
import asyncio, io, threading, time

doc = PDFDocument(DATA)
box = (0.0, 0.0, 612.0, 792.0)
geoms = [(box, box, 0.0, False)] * doc.page_count()
two = extract_pages(DATA, page_numbers=[0, 1])

async def drain_async():
    async for _ in extract_pages_async(DATA):
        pass

def convert():
    out = io.BytesIO()
    conv = HTMLConverter(None, out)
    for page in two:
        conv._receive_layout(page)
    conv.close()

work = [
    lambda: extract_text(DATA),
    lambda: extract_pages(DATA),
    lambda: asyncio.run(drain_async()),
    lambda: list(extract_tables_stream_from_document(doc, geoms)),
    lambda: extract_tables_from_document(doc, geoms),
    lambda: [PDFDocument(DATA).getobj(n) for n in range(1, 40)],
    convert,
]

def forever(fn):
    while True:
        try:
            fn()
        except Exception:  # a call that meets the exit's start may be refused
            return

for fn in work:
    for _ in range(2):
        threading.Thread(target=forever, args=(fn,), daemon=True).start()
time.sleep(DELAY)
print("returning")
"""


def test_exit_with_daemon_threads_inside_the_module_is_clean():
    w = PDFWriter()
    content = b"BT /F1 12 Tf 10 10 Td (" + b"hello world " * 40 + b") Tj ET 0 0 m 100 100 l S 10 10 50 50 re S"
    doc = add_simple_document(w, pages=[content] * 12)
    w.trailer["Root"] = doc.catalog
    data = w.write()
    # Exits at three moments, several times each (the sanitizers make each
    # run several times as long: three times each there).
    for run in range(9 if SANITIZED else 20):
        delay = (0.01, 0.05, 0.2)[run % 3]
        out = run_limited(DAEMONS_AT_EXIT.replace("DELAY", str(delay)), data=data, seconds=30, megabytes=0)
        assert out == "returning\n"
