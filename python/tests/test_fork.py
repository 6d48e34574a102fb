"""Process life across fork: a process that has used a stream can fork, and
its children (os.fork, or multiprocessing's fork and spawn pools) work. A
child forgets the parent's stream threads without joining them, a stream it
inherited fails at once with a clear error, and a child of any kind exits
with status 0. The parent's own streams go on delivering every page.

Every case runs in a child interpreter of its own (run_limited), so that the
forks happen in a process without pytest's threads. The forks happen while no
event loop exists: a child that runs or closes a loop it inherited shares the
parent's wake-up pipe and selector, and takes the parent's wake-ups or
unregisters them, which no library can prevent."""

import os
import shutil

import pytest

from fixtures.limited import SANITIZED, run_limited, run_to_end

# The AddressSanitizer runtime of this compiler does not make its allocator
# safe across fork: a child forked while another thread allocates can block
# for good in malloc (seen in Python's own after-fork code, before any of
# this module's), so these cases run against the release build only.
pytestmark = pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator is not fork-safe")
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Ref, Stream, simple_pdf


# `make test-stress` runs every case of this file TESSERA_STRESS_RUNS times.
@pytest.fixture(autouse=True, params=range(int(os.environ.get("TESSERA_STRESS_RUNS", "1"))))
def stress_run(request):
    return request.param

PAGES = 200


def numbered(count=PAGES):
    return simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i for i in range(count)])


# Run in the child interpreter: helpers for the cases below. `in_child(fn)`
# forks, runs fn in the child and reports how the child ended.
PRELUDE = r"""
import asyncio, os, signal, sys, multiprocessing
from fixtures.limited import wait_progressing

def page_text(page):
    return "".join(i.get_text() for i in page if type(i).__name__.startswith("LTTextBox")).strip()

async def next_page(stream):
    return await stream.__anext__()

async def read_all(stream):
    return [page_text(p) async for p in stream]

# In a forked child: awaiting the parent's async stream fails at once.
def refuses_inherited(stream):
    async def wait():
        try:
            await asyncio.wait_for(stream.__anext__(), 20)
        except RuntimeError as e:
            assert "fork" in str(e), e
            return
        raise AssertionError("an inherited stream handed out a page")
    asyncio.run(wait())

def in_child(fn):
    pid = os.fork()
    if pid == 0:
        status = 0
        try:
            fn()
        except BaseException as e:
            print("child raised", type(e).__name__, e, flush=True)
            status = 3
        # A child that exits normally runs the interpreter's exit, with
        # whatever it inherited still alive.
        sys.stdout.flush()
        os._exit(status) if os.environ.get("FORK_HARD_EXIT") else sys.exit(status)
    status = wait_progressing(pid)
    return "hung" if status is None else status

def finished_async_stream():
    pages = asyncio.run(read_all(extract_pages_async(DATA)))
    assert len(pages) == %(pages)d, pages
"""

CASES = {
    # A child that exits at once while the parent's async stream is live
    # (its pump and workers running, pages waiting for the loop).
    "live async stream, child exits": r"""
stream = extract_pages_async(DATA)
first = page_text(asyncio.run(next_page(stream)))
print("child", in_child(lambda: None))
rest = asyncio.run(read_all(stream))
print("parent", ",".join([first] + rest))
""",
    # A child that reads text after the parent finished a stream.
    "extract_text after a finished stream": r"""
finished_async_stream()
def child():
    assert extract_text(DATA).count("Page") == %(pages)d
print("child", in_child(child))
""",
    # A child that exits holding a part-read blocking table stream.
    "part-read table stream, child exits": r"""
doc = PDFDocument(DATA)
geoms = [(tuple(p.mediabox), tuple(p.mediabox), 0.0, False) for p in doc.get_pages()]
tables = extract_tables_stream_from_document(doc, geoms)
first = next(tables)
print("child", in_child(lambda: None))
print("parent", ",".join(f"Page {i}" for i, _ in [first] + list(tables)))
""",
    # A child that awaits a stream it inherited gets an error at once.
    "child awaits an inherited async stream": r"""
stream = extract_pages_async(DATA)
first = page_text(asyncio.run(next_page(stream)))
def child():
    refuses_inherited(stream)
print("child", in_child(child))
rest = asyncio.run(read_all(stream))
print("parent", ",".join([first] + rest))
""",
    # A child that reads an inherited table stream gets an error at once.
    "child reads an inherited table stream": r"""
doc = PDFDocument(DATA)
geoms = [(tuple(p.mediabox), tuple(p.mediabox), 0.0, False) for p in doc.get_pages()]
tables = extract_tables_stream_from_document(doc, geoms)
first = next(tables)
def child():
    try:
        next(tables)
    except RuntimeError as e:
        assert "fork" in str(e), e
        return
    raise AssertionError("an inherited table stream handed out a page")
print("child", in_child(child))
print("parent", ",".join(f"Page {i}" for i, _ in [first] + list(tables)))
""",
    # A fork while the thread of the parent's stream, its pump, is made but
    # has not run yet (the test module's copy holds it before its function):
    # the child's stream inherited from it fails at once, and a stream of
    # its own (its threads not held: the child's hold starts afresh) reads
    # whole; the parent's reads whole once its pump is let go.
    "threads not yet run at the fork": r"""
import time
import _tessera_testkit as testkit
testkit.hold_thread_starts(True)
stream = testkit.held_pages_async(DATA)
while testkit.threads_held() < 1:
    time.sleep(0.01)
def child():
    refuses_inherited(stream)
    own = testkit.held_pages_async(DATA)
    testkit.release_pages(own, %(pages)d)
    assert len(asyncio.run(read_all(own))) == %(pages)d
print("child", in_child(child))
testkit.hold_thread_starts(False)
testkit.release_pages(stream, %(pages)d)
print("parent", ",".join(asyncio.run(read_all(stream))))
""",
    # multiprocessing pools whose workers read an async stream, after the
    # parent has used one.
    "fork pool after a stream": r"""
finished_async_stream()
def work(i):
    return len(asyncio.run(read_all(extract_pages_async(DATA))))
with multiprocessing.get_context("fork").Pool(2) as pool:
    print("pool", pool.map_async(work, range(4)).get(60))
print("child", 0)
""",
    "spawn pool after a stream": r"""
finished_async_stream()
import worker_module
with multiprocessing.get_context("spawn").Pool(2) as pool:
    print("pool", pool.map_async(worker_module.work, [PATH] * 4).get(60))
print("child", 0)
""",
}

WORKER_MODULE = r"""
import asyncio
import _tessera

async def _count(data):
    return len([p async for p in _tessera.extract_pages_async(data)])

def work(path):
    return asyncio.run(_count(open(path, "rb").read()))
"""


@pytest.mark.parametrize("hard_exit", [False, True], ids=["exit", "_exit"])
@pytest.mark.parametrize("case", list(CASES))
def test_a_process_that_used_a_stream_can_fork(case, hard_exit, tmp_path, monkeypatch):
    (tmp_path / "worker_module.py").write_text(WORKER_MODULE)
    monkeypatch.syspath_prepend(str(tmp_path))
    if hard_exit:
        monkeypatch.setenv("FORK_HARD_EXIT", "1")
    code = PRELUDE % {"pages": PAGES} + CASES[case] % {"pages": PAGES}
    out = run_limited(code, data=numbered(), seconds=30, megabytes=0)
    lines = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)
    assert lines.get("child") == "0", out
    if "parent" in lines:
        # The parent's own stream still delivers every page, in order.
        assert lines["parent"] == ",".join("Page %d" % i for i in range(PAGES)), out
    if "pool" in lines:
        assert lines["pool"] == str([PAGES] * 4), out


# Forks while the module's own threads are at work, each child using what the
# parent's threads were using at that moment. `fork_many(k, child)` forks k
# children one after another (the parent's threads go on meanwhile), each
# running child(i); it reports how many of them hung (fixtures/limited.py's
# rule: killed once their CPU time stood still for 30 s) and how many failed.
FORK_MANY = r"""
import os, signal, time, asyncio
from fixtures.limited import wait_progressing

def fork_many(k, child, gap=0.0):
    pids = []
    for i in range(k):
        pid = os.fork()
        if pid == 0:
            try:
                child(i)
            except BaseException as e:
                print("child raised", type(e).__name__, e, flush=True)
                os._exit(3)
            os._exit(0)
        pids.append(pid)
        time.sleep(gap)
    hung = failed = 0
    for pid in pids:
        status = wait_progressing(pid)
        hung += status is None
        failed += status not in (None, 0)
    return hung, failed
"""

# The parent's stream builds the page order of a large shared document (its
# pump walks the page tree, taking the document's locks thousands of times),
# and then its workers fetch the pages, while the parent forks: each child
# reads that document.
SHARED_DOCUMENT = FORK_MANY + r"""
hung = failed = 0
for i in range(12):
    doc = PDFDocument(DATA)
    stream = extract_pages_async_from_document(doc)
    def child(k):
        assert doc.getobj(3 + 1000 * k) is not None
        assert doc.page_count() == %(pages)d
        assert len(asyncio.run(read_pages(extract_pages_async_from_document(doc, page_numbers=[k, 7 * k + 1])))) == 2
    async def read_pages(s):
        return [p async for p in s]
    h, f = fork_many(4, child, gap=0.003 * i)
    hung += h
    failed += f
    del stream
print("hung", hung, "failed", failed)
"""

# A fresh process whose stream's workers load their first fonts (building
# the process-wide tables of encodings, glyph names and metrics), and with an
# encrypted document decrypt with the process's first cipher, while the
# parent forks: each child starts a stream of its own.
FIRST_FONTS = FORK_MANY + r"""
stream = extract_pages_async(DATA)
def child(k):
    async def read():
        return [p async for p in extract_pages_async(DATA, maxpages=2)]
    assert len(asyncio.run(read())) == 2
print("hung %d failed %d" % fork_many(30, child, gap=0.0003))
"""


def test_a_child_reads_a_document_the_parents_threads_were_reading():
    pages = 100_000
    code = SHARED_DOCUMENT % {"pages": pages}
    out = run_limited(code, data=simple_pdf(pages), seconds=300, megabytes=0)
    assert out.split() == ["hung", "0", "failed", "0"], out


def test_a_child_starts_a_stream_while_the_parents_workers_load_their_first_fonts():
    # The tables are built once per process, so each round is a fresh one.
    for _ in range(4):
        out = run_limited(FIRST_FONTS, data=numbered(), seconds=120, megabytes=0)
        assert out.split() == ["hung", "0", "failed", "0"], out


@pytest.mark.skipif(shutil.which("qpdf") is None, reason="qpdf is not installed")
def test_a_child_decrypts_while_the_parents_workers_decrypt_their_first_streams(tmp_path):
    src, out = tmp_path / "in.pdf", tmp_path / "out.pdf"
    src.write_bytes(numbered())
    run_to_end(["qpdf", "--encrypt", "", "owner", "128", "--use-aes=y", "--", str(src), str(out)], check=True)
    for _ in range(4):
        result = run_limited(FIRST_FONTS, data=out.read_bytes(), seconds=120, megabytes=0)
        assert result.split() == ["hung", "0", "failed", "0"], result


def index_scan_document(pairs: int = 10_000_000) -> bytes:
    """A document whose first page's Contents name an object that no section
    lists, which starts the scan for object streams: one object stream of
    `pairs` pairs (a few kilobytes of Flate data) keeps it busy a second or
    two. Its other pages show their text."""
    w = PDFWriter(xref="stream")
    catalog, tree = w.add(None), w.add(None)
    header = b"1 0 " * pairs
    w.add(Stream({"Type": Name("ObjStm"), "N": pairs, "First": len(header)}, header + b"null", compress=True))
    font = w.add(dict(HELVETICA))
    kids = []
    for i in range(4):
        content = w.add(Stream({}, b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i))
        kids.append(w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                           "Resources": {"Font": {"F1": font}},
                           "Contents": [content, Ref(99_999)] if i == 0 else content}))
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


# Run in the child interpreter: how a forked child ended (None when it hung,
# and was killed: fixtures/limited.py's rule).
CHILD_STATUS = r"""
import os, signal, time
from fixtures.limited import wait_progressing as child_status
"""


# A worker of the parent's stream scans the file for object streams (page 1
# names an object no section lists) while the parent forks: the fork does not
# wait for the scan, and the child reads the document, the missing object
# included, on its own.
FORK_DURING_SCAN = CHILD_STATUS + r"""
from fixtures.threads import others_cpu
doc = PDFDocument(DATA)
before = others_cpu()
stream = extract_pages_async_from_document(doc)
# Into the scan: once the stream's threads have worked on it for 0.3 s of
# CPU time.
while others_cpu() - before < 0.3:
    time.sleep(0.005)
start = time.process_time()
def child():
    assert doc.page_count() == 4
    try:
        doc.getobj(99_999)
    except ValueError as e:
        assert "not found" in str(e)
    assert doc.getobj(1) is not None
pid = os.fork()
if pid == 0:
    try:
        child()
    except BaseException as e:
        print("child raised", type(e).__name__, e, flush=True)
        os._exit(3)
    os._exit(0)
# What the parent's threads did while it forked: a fork that waited for the
# scan (about 2 s alone) waited while the worker scanned.
forked = time.process_time() - start
# The child scans the file itself; the hang this guards against never ends.
status = child_status(pid)
print("fork_waited", forked > 1.0, "child_ended", status == 0)
"""


def test_a_fork_during_the_scan_for_object_streams_does_not_wait_and_its_child_reads_on():
    out = run_limited(FORK_DURING_SCAN, data=index_scan_document(), seconds=60, megabytes=0)
    assert out.split()[-4:] == ["fork_waited", "False", "child_ended", "True"], out


# A thread of the parent stays inside one of a document's locked sections
# past the fork gate's wait: the fork goes on after it, and the child refuses
# that document with an error rather than wait on its lock forever, while
# another document works.
STUCK_SECTION = CHILD_STATUS + r"""
import _tessera_testkit as testkit
other = testkit.held_document(DATA, 0.0)
held = testkit.held_document(DATA, 3600.0)
start = time.monotonic()
pid = os.fork()
if pid == 0:
    try:
        assert testkit.document_object(other, 1) == "dict"
        testkit.document_object(held, 1)
        os._exit(4)
    except ValueError as e:
        os._exit(0 if "when the process forked" in str(e) else 5)
forked = time.monotonic() - start
testkit.release_holds()
# The fork waits the gate's 2 s for the holder, then goes on while the
# holder holds on: the child, which refuses the held document only when the
# section was held as the process forked, shows that.
print("waited", "the gate" if forked >= 1.9 else round(forked, 2), "child", child_status(pid))
"""


def test_a_child_refuses_a_document_whose_section_a_thread_held_past_the_gate():
    out = run_limited(STUCK_SECTION, data=numbered(4), seconds=30, megabytes=0)
    assert out.split() == ["waited", "the", "gate", "child", "0"], out


# A thread of the caller's own stays inside a call on document A past the
# fork gate's wait while the main thread forks (os.fork, or a pool of the
# fork start method). Each child refuses A, and only A: a document opened
# before the fork that no thread touched, one the child opens, and one that
# each call opens all read whole on several workers, call after call. The
# parent reads A again once its thread is out.
HELD_AT_FORK = CHILD_STATUS + r"""
import multiprocessing, threading
import _tessera_testkit as testkit

held = testkit.open_document(DATA)
untouched = testkit.open_document(DATA)
expected = testkit.page_runs("text", DATA, 1)[1]

def refused(handle):
    try:
        testkit.document_object(handle, 1)
    except ValueError as e:
        assert "when the process forked" in str(e), e
        return True
    return False

def child(_=None):
    assert refused(held), "the held document was read"
    assert testkit.document_object(untouched, 1) == "dict"
    made = testkit.open_document(DATA)
    failed = []
    for call in range(10):
        for name, doc in (("untouched", untouched), ("made", made), ("new", DATA)):
            try:
                text = testkit.page_runs("text", doc, 4)[1]
                assert text == expected, text[:200]
            except Exception as e:
                failed.append("%%s %%d: %%s" %% (name, call, e))
    assert not failed, failed
    assert refused(held), "the held document was read after the child's own calls"
    return "ok"

user = threading.Thread(target=testkit.hold_document, args=(held, %(seconds)s))
user.start()
while testkit.holders(held) == 0:
    time.sleep(0.001)
if %(pool)r:
    with multiprocessing.get_context("fork").Pool(2) as pool:
        print("children", *pool.map(child, range(4)))
else:
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except BaseException as e:
            print("child raised", type(e).__name__, e, flush=True)
            os._exit(3)
        os._exit(0)
    print("children", "ok" if child_status(pid) == 0 else "failed")
testkit.release_holds()
user.join()
print("parent", testkit.document_object(held, 1))
"""


@pytest.mark.parametrize("pool", [False, True], ids=["os.fork", "fork pool"])
def test_a_child_refuses_only_the_document_a_thread_held_at_the_fork(pool):
    # Each fork waits out the gate (two seconds) while the thread holds on,
    # till the forks are done.
    code = HELD_AT_FORK % {"seconds": 3600.0, "pool": pool}
    out = run_limited(code, data=numbered(40), seconds=120, megabytes=0)
    children = ["ok"] * (4 if pool else 1)
    assert out.split() == ["children", *children, "parent", "dict"], out
