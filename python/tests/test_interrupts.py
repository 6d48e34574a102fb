"""Ctrl-C during a whole-document call made from the main thread: the call
runs the signal handlers while it waits, and when one raises it stops its
stream (the pages at work end at once, the caller's own page included) and
raises having done less than a page's work after the signal, with no thread
left behind."""

from __future__ import annotations

import functools
import os
import zlib

import pytest

from fixtures.limited import SANITIZED, run_limited
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream, page_tree_pdf, scanned_pdf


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
from fixtures.threads import others_cpu, thread_count as threads, threads_left

def on_timer(signum, frame):
    raise KeyboardInterrupt

signal.signal(signal.SIGPROF, on_timer)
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

# What one long page costs on one thread (CPU seconds).
page = PDFDocument(DATA).get_page(1)
cpu = time.thread_time()
process_page(doc, page)
PAGE = time.thread_time() - cpu

def interrupt(fn, by_kill):
    # The signal comes once the call has done a page's work (CPU time, which
    # the load of the machine hardly changes), and what the call did after
    # it is the CPU time its threads used from then to the moment it raised:
    # a call that stops does less than one page's work in all.
    before = threads()
    sent, returned = [], threading.Event()
    if by_kill:
        # SIGINT itself, sent from another thread once it sees the call at
        # work, taken by Python's own handler.
        def send():
            start = others_cpu()
            while others_cpu() - start < PAGE:
                if returned.wait(0.001):
                    return
            sent.append(time.process_time())
            os.kill(os.getpid(), signal.SIGINT)
        sender = threading.Thread(target=send)
        sender.start()
    else:
        # The kernel's timer of the process's CPU time sends it.
        sent.append(time.process_time() + PAGE)
        signal.setitimer(signal.ITIMER_PROF, PAGE)
    try:
        fn()
        return "returned"
    except KeyboardInterrupt:
        raised = time.process_time()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        returned.set()
        if by_kill:
            sender.join()
    return "late" if raised - sent[0] > PAGE else "threads left" if threads_left(before) else "stopped"

cpus = sorted(os.sched_getaffinity(0))
for n in sorted({1, min(4, len(cpus))}):
    # Children run side by side (pytest's workers) pin themselves apart.
    os.sched_setaffinity(0, [cpus[(os.getpid() + k) % len(cpus)] for k in range(n)])
    for name, fn in calls.items():
        if n == 1 or name in ("extract_text", "extract_pages", "extract_tables_from_document", "table stream"):
            print(n, name, interrupt(fn, by_kill=name.startswith("extract_text")))
"""


CALLS = ["extract_text", "extract_text_from_path", "extract_pages", "extract_pages_from_path",
         "extract_pages_with_images", "extract_pages_with_images_from_path", "process_pages",
         "extract_tables_from_document", "table stream"]


def test_ctrl_c_stops_every_whole_document_call_within_a_page():
    # 40 pages of 33 million operators each (about a second a page on one
    # core, a quarter of them under the sanitizers, which take as long; the
    # first page less), nothing cut: the calls once raised KeyboardInterrupt
    # only when they ended, seconds after the signal, and the table stream
    # once the page in progress had ended.
    data = long_pages(40, 1000 // (4 if SANITIZED else 1), 5 << 18)
    out = run_limited(INTERRUPTED, data=data, seconds=200, megabytes=2000).splitlines()
    many = min(4, len(os.sched_getaffinity(0)))
    assert out == [f"1 {name} stopped" for name in CALLS] + [
        f"{many} {name} stopped" for name in ("extract_text", "extract_pages", "extract_tables_from_document",
                                                "table stream") if many > 1]


# ---------------------------------------------------------------- long steps
# The steps of a call that are neither pages nor waits: the page-index walk
# of a long document and the scan of a damaged file for its object streams,
# done by a whole-document call before or between its pages, by process_page
# inside its one page, and, with the lock held, by the document's own
# methods, a table stream's construction and the opening itself.


# The sanitizers make every step several times slower: a third of the work
# still takes well over a second there (with an eighth, some steps took half
# a second, too close to the 0.2 s at which the signal comes for the test to
# tell early from late).
SCALE = 3 if SANITIZED else 1
WALK_PAGES = 500_000 // SCALE


@functools.cache
def step_fixture(name: str) -> bytes:
    if name == "walk":
        # Half a million pages packed into object streams: a walk of a
        # second or more from 5 MB.
        return page_tree_pdf(WALK_PAGES, packed=1000)
    # A scan of a second or two.
    return scanned_pdf(streams=2500 // SCALE, catalog_unlisted=name == "scan at opening")

STEP = """
import os, signal, time
from fixtures.threads import thread_count as threads, threads_left

# On one CPU: the caller's thread, which answers the signal, is never left
# waiting by the machine while the step's own threads run on.
os.sched_setaffinity(0, {ONE_CPU})

geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)

def first_page():
    doc = PDFDocument(DATA)
    return doc, doc.get_page(0)

# Each step alone: the calls select one page.
steps = {
    "extract_text": (lambda: DATA, lambda data: extract_text(data, maxpages=1)),
    "extract_pages": (lambda: DATA, lambda data: extract_pages(data, maxpages=1)),
    "get_pages": (lambda: PDFDocument(DATA), lambda doc: doc.get_pages()),
    "get_page": (lambda: PDFDocument(DATA), lambda doc: doc.get_page(0)),
    "table stream": (lambda: (PDFDocument(DATA), [geom] * PAGES),
                     lambda args: extract_tables_stream_from_document(*args, maxpages=1)),
    "process_page": (first_page, lambda args: process_page(*args)),
    "getobj": (lambda: PDFDocument(DATA), lambda doc: doc.getobj(4)),
    "PDFDocument": (lambda: DATA, PDFDocument),
}
make, step = steps[STEP]

# Ctrl-C once the step has used 0.2 s of CPU time: the kernel's timer of
# the process's CPU time sends the signal, taken by Python's own Ctrl-C
# handler (a thread of this process would wait for the lock that some steps
# hold throughout). What the step costs is CPU time (the process's, all
# threads), which the load of other processes on the machine hardly changes.
args = make()
before = threads()
signal.signal(signal.SIGPROF, signal.default_int_handler)
signal.setitimer(signal.ITIMER_PROF, 0.2)
cpu = time.process_time()
try:
    step(args)
    raise SystemExit("finished")
except KeyboardInterrupt:
    used = time.process_time() - cpu
left = threads_left(before)
del args

# What the whole step costs uninterrupted, once the process is warm (the
# first run of a step can take twice as long).
args = make()
cpu = time.process_time()
step(args)
whole = time.process_time() - cpu
print("interrupted", "early" if used < whole / 2 else "late (%.1f CPU s of %.1f)" % (used, whole),
      "with threads left" if left else "with no thread left")
"""


@pytest.mark.parametrize("fixture, step", [
    ("walk", "extract_text"), ("walk", "extract_pages"), ("walk", "get_page"), ("walk", "table stream"),
    ("scan", "extract_text"), ("scan", "process_page"), ("scan", "getobj"), ("scan at opening", "PDFDocument"),
])
def test_ctrl_c_stops_a_long_step_long_before_its_end(fixture, step):
    # The step takes one to three seconds; Ctrl-C came only once it had
    # ended (and then at once, the call polling again), or, with the table
    # stream, the document's methods and the opening (whose lock is held
    # throughout), when the call returned. The interrupted step must have
    # cost less than half the whole: the figure of its latency, well under a
    # second, is bench/interrupt_latency.py's.
    code = STEP.replace("STEP", repr(step)).replace("PAGES", str(WALK_PAGES))
    out = run_limited(code, data=step_fixture(fixture), seconds=120, megabytes=3000)
    assert out.split("\n") == ["interrupted early with no thread left", ""]


def test_ctrl_c_stops_get_pages_long_before_its_end():
    # Half the pages: every page of get_pages becomes a Python object.
    code = STEP.replace("STEP", repr("get_pages"))
    out = run_limited(code, data=page_tree_pdf(WALK_PAGES // 2, packed=1000), seconds=120, megabytes=3000)
    assert out.split("\n") == ["interrupted early with no thread left", ""]


# ---------------------------------------------------------------- one large thing
# The steps of one large image or stream, whichever call makes them: an
# image's decode, its pixels converted and its file written, by
# extract_pages_with_images; a stream's inflate by get_data.


@functools.cache
def large_images_pdf() -> bytes:
    """One page painting two 8192 x 8192 CMYK images (Flate data of a
    quarter of a megabyte each): each decodes to 256 MiB, converted to RGB
    and written as a BMP of 192 MiB."""
    w = PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    data = zlib.compress(bytes(1 << 28))
    images = {f"Im{k}": w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 8192,
                                      "Height": 8192, "ColorSpace": Name("DeviceCMYK"), "BitsPerComponent": 8,
                                      "Filter": Name("FlateDecode")}, data)) for k in range(2)}
    content = w.add(Stream({}, b"q 612 0 0 792 0 0 cm /Im0 Do /Im1 Do Q"))
    page = w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                  "Resources": {"XObject": images}, "Contents": content})
    w.set(tree.num, {"Type": Name("Pages"), "Kids": [page], "Count": 1})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree, "Big": w.add(Stream({}, bytes(1 << 28), compress=True))})
    w.trailer["Root"] = catalog
    return w.write()


LARGE = """
import os, signal, tempfile, time

os.sched_setaffinity(0, {ONE_CPU})  # as STEP's

def stream(doc):
    return doc.getobj(doc.catalog["Big"].objid)

steps = {
    "extract_pages_with_images": (lambda: (DATA, tempfile.mkdtemp()), lambda a: extract_pages_with_images(*a)),
    "get_data": (lambda: stream(PDFDocument(DATA)), lambda s: s.get_data()),
}
make, step = steps[STEP]

# Ctrl-C once the step has used 0.2 s of CPU time: the kernel's timer of
# the process's CPU time sends the signal, taken by Python's own Ctrl-C
# handler.
args = make()
signal.signal(signal.SIGPROF, signal.default_int_handler)
signal.setitimer(signal.ITIMER_PROF, 0.2)
cpu = time.process_time()
try:
    step(args)
    raise SystemExit("finished")
except KeyboardInterrupt:
    used = time.process_time() - cpu
# A file the stop cut short is removed: the files left are whole.
files = sorted(os.listdir(args[1])) if STEP == "extract_pages_with_images" else []
cut = [f for f in files if os.path.getsize(os.path.join(args[1], f)) != 54 + 8192 * 8192 * 3]
del args

args = make()
cpu = time.process_time()
step(args)
whole = time.process_time() - cpu
# A step that never looks at its signals raises once it has ended, having
# used what the whole step uses; one that looks stops within a check or two
# of the signal, a tenth of a second each, whatever the machine's speed.
print("interrupted", "early" if used < whole * 2 / 3 else "(%.2f CPU s of %.2f)" % (used, whole), "files cut", cut)
"""


@pytest.mark.parametrize("step", ["extract_pages_with_images", "get_data"])
def test_ctrl_c_stops_the_steps_of_one_large_image_or_stream(step):
    # The export takes two and a half seconds of one CPU, get_data most of
    # a second; neither looked at its signals till it ended.
    code = LARGE.replace("STEP", repr(step))
    out = run_limited(code, data=large_images_pdf(), seconds=120, megabytes=3000)
    assert out.split("\n") == ["interrupted early files cut []", ""]


# ---------------------------------------------------------------- table finder
# The table finder's steps on one page (the words of the "text" strategy,
# their rulings, the rulings merged, where they meet, the cells, the
# tables, their rows and cell texts), by whichever call runs them.


@functools.cache
def ruled_grid_pdf(lines: int = 1601) -> tuple[bytes, tuple[int, int]]:
    """One square page ruled by `lines` full-width lines each way, 5 points
    apart (rulings that meet some 2.5 million times, a quarter million of them
    kept), and the page's size."""
    side = (lines - 1) * 5 + 20
    ops = [b"0.1 w"]
    for k in range(lines):
        at = 10 + 5 * k
        ops += [b"10 %d m %d %d l" % (at, side - 10, at), b"%d 10 m %d %d l" % (at, at, side - 10)]
    return one_page_pdf(b"\n".join(ops + [b"S"]), (side, side), {}), (side, side)


@functools.cache
def word_grid_pdf(rows: int, columns: int) -> tuple[bytes, tuple[int, int]]:
    """One page of `rows` lines of `columns` one-letter words at 1 point,
    lines 4 points apart, and the page's size. Stored as written: a page
    draws as many glyphs as its content's stored bytes allow."""
    width, height = columns + 20, rows * 4 + 20
    line = b"T* (" + b"a " * columns + b") Tj"
    content = b"\n".join([b"BT /F1 1 Tf 4 TL 10 %d Td" % (height - 10)] + [line] * rows + [b"ET"])
    return one_page_pdf(content, (width, height), {"Font": {"F1": HELVETICA}}, compress=False), (width, height)


def one_page_pdf(content: bytes, size: tuple[int, int], resources: dict, compress: bool = True) -> bytes:
    w = PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    stream = w.add(Stream({}, content, compress=compress))
    page = w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, *size], "Contents": stream,
                  "Resources": resources})
    w.set(tree.num, {"Type": Name("Pages"), "Kids": [page], "Count": 1})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


FINDER = """
import os, resource, signal, time

# On one CPU the call runs its page on the calling thread, which looks at
# the signals between the finder's steps: what the call does after the
# signal is then that thread's work alone, however busy the machine (with
# the page on another thread, a caller's thread that the machine leaves
# waiting lets the page run on).
os.sched_setaffinity(0, {ONE_CPU})
doc = PDFDocument(DATA)
box = (0, 0, *SIZE)
geoms = [(box, box, 0.0, False)]
# The table stream last: its page is built on the stream's own threads, and
# a stream dropped once interrupted lets go of what they made while the
# process goes on, so a call after it would count that work as its own.
calls = {
    "extract_tables_from_document": lambda: extract_tables_from_document(doc, geoms, SETTINGS),
    "_extract_tables_core": lambda: _extract_tables_core(doc, 0, box, box, table_settings=SETTINGS),
    "table stream": lambda: next(iter(extract_tables_stream_from_document(doc, geoms, SETTINGS))),
}
calls["extract_tables_from_document"]()  # the process warm
cpu = time.process_time()
calls["extract_tables_from_document"]()
whole = time.process_time() - cpu

# Ctrl-C once the call has used a third of what the whole call uses: the
# process's CPU timer sends its signal, whenever the machine lets the call
# get that far, and a handler that raises KeyboardInterrupt as Python's own
# does takes it (noting when, for a late raise to tell whether the signal
# was taken late or the work went on after it).
def on_timer(signum, frame):
    taken.append(time.process_time() - cpu)
    raise KeyboardInterrupt

signal.signal(signal.SIGPROF, on_timer)
for name, call in calls.items():
    taken = []
    signal.setitimer(signal.ITIMER_PROF, whole / 3)
    cpu, kernel = time.process_time(), resource.getrusage(resource.RUSAGE_SELF).ru_stime
    try:
        call()
        print(name, "finished")
        continue
    except KeyboardInterrupt:
        used = time.process_time() - cpu
    # The interpretation of the page takes a small part of the whole; the
    # finder's steps take the rest. A step that looks at no signal lets the
    # call raise only once it ends. Looking, the call raises at its next
    # check, a tenth of a second after the signal at most, and lets go of
    # what the page made.
    print(name, "interrupted", "early" if used < whole * 3 / 4 else
          "late (%.2f CPU s of %.2f, %.2f of them in the kernel; the signal taken at %s)"
          % (used, whole, resource.getrusage(resource.RUSAGE_SELF).ru_stime - kernel, taken))
"""

FINDER_CALLS = ["extract_tables_from_document", "_extract_tables_core", "table stream"]
# The sanitizers make every step several times slower: a quarter of the
# words still take a second there.
WORD_ROWS = 600 // (4 if SANITIZED else 1)


@pytest.mark.parametrize("page, settings", [
    # The geometry of 1,601 x 1,601 rulings: half a second.
    ("rulings", None),
    # 600,000 words and their rulings, "text" strategy: a second.
    ("words", {"vertical_strategy": "text", "horizontal_strategy": "text"}),
], ids=["rulings", "words"])
def test_ctrl_c_stops_the_table_finder_on_a_page(page, settings):
    data, size = ruled_grid_pdf() if page == "rulings" else word_grid_pdf(WORD_ROWS, 1000)
    code = FINDER.replace("SIZE", repr(size)).replace("SETTINGS", repr(settings))
    out = run_limited(code, data=data, seconds=120, megabytes=2000)
    assert out.splitlines() == [f"{name} interrupted early" for name in FINDER_CALLS]
