"""Ctrl-C during a whole-document call made from the main thread: the call
runs the signal handlers while it waits, and when one raises it stops its
stream (the pages at work end at once, the caller's own page included) and
raises within a second of the signal, with no thread left behind."""

from __future__ import annotations

import os

from fixtures.limited import run_limited
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream


def long_pages(pages: int, runs: int, padding: int) -> bytes:
    """`pages` pages each painting a form of 32,768 `n` operators `runs`
    times (the first page a quarter as often); `padding` stored bytes
    (random, so they stay stored) grow the call's allowances so that nothing
    is cut."""
    w = PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 612, 792]},
                        b"n\n" * 32768, compress=True))
    resources = {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": {"X": form}}
    first, paint = (w.add(Stream({}, b"/X Do\n" * n, compress=True)) for n in (runs // 4, runs))
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792], "Resources": resources,
                   "Contents": first if k == 0 else paint}) for k in range(pages)]
    w.add(Stream({}, os.urandom(padding)))
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": pages})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


INTERRUPTED = """
import os, signal, tempfile, threading, time

def on_alarm(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGALRM, on_alarm)
doc = PDFDocument(DATA)
geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)
out_dir = tempfile.mkdtemp()

def table_stream():
    for _ in extract_tables_stream_from_document(doc, [geom] * 40):
        pass

calls = {
    "extract_text": lambda: extract_text(DATA),
    "extract_text_from_path": lambda: extract_text_from_path(PATH),
    "extract_pages": lambda: extract_pages(DATA),
    "extract_pages_from_path": lambda: extract_pages_from_path(PATH),
    "extract_pages_with_images": lambda: extract_pages_with_images(DATA, out_dir),
    "extract_pages_with_images_from_path": lambda: extract_pages_with_images_from_path(PATH, out_dir),
    "process_pages": lambda: process_pages(doc),
    "extract_tables_from_document": lambda: extract_tables_from_document(doc, [geom] * 40),
    "table stream": table_stream,
}

def threads():
    return len(os.listdir("/proc/self/task"))

def interrupt(fn, by_kill):
    before = threads()
    start = time.monotonic()
    if by_kill:
        # SIGINT itself, sent from another thread, taken by Python's own handler.
        sender = threading.Timer(1.0, os.kill, (os.getpid(), signal.SIGINT))
        sender.start()
    else:
        signal.setitimer(signal.ITIMER_REAL, 1.0)
    try:
        fn()
        return "returned after %.1f s" % (time.monotonic() - start)
    except KeyboardInterrupt:
        late = time.monotonic() - start - 1.0
    if by_kill:
        sender.join()
    return "late" if late > 1.0 else "threads left" if threads() != before else "stopped"

cpus = sorted(os.sched_getaffinity(0))
for n in sorted({1, min(4, len(cpus))}):
    os.sched_setaffinity(0, cpus[:n])
    for name, fn in calls.items():
        if n == 1 or name in ("extract_text", "extract_pages", "extract_tables_from_document", "table stream"):
            print(n, name, interrupt(fn, by_kill=name.startswith("extract_text")))
"""


CALLS = ["extract_text", "extract_text_from_path", "extract_pages", "extract_pages_from_path",
         "extract_pages_with_images", "extract_pages_with_images_from_path", "process_pages",
         "extract_tables_from_document", "table stream"]


def test_ctrl_c_stops_every_whole_document_call_within_a_second():
    # 40 pages of 65 million operators each (about two seconds a page on
    # one core; the first page less), nothing cut: the calls once raised
    # KeyboardInterrupt only when they ended, 4-42 s after the signal, and
    # the table stream once the page in progress had ended.
    data = long_pages(40, 2000, 5 << 19)
    out = run_limited(INTERRUPTED, data=data, seconds=200, megabytes=2000).splitlines()
    many = min(4, len(os.sched_getaffinity(0)))
    assert out == [f"1 {name} stopped" for name in CALLS] + [
        f"{many} {name} stopped" for name in ("extract_text", "extract_pages", "extract_tables_from_document",
                                                "table stream") if many > 1]
