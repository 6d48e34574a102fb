"""A stream gets its threads when it is made: a thread the system refuses
fails the call that makes the stream, never a read of it, and never ends the
process (the threads' thread-locals and the C++ runtime's per-thread data are
had when the thread starts, not at its first use)."""

import asyncio
import json
import os
import re
import resource
import shutil
import subprocess
import threading
import time
from pathlib import Path

import pytest

from fixtures.limited import SANITIZED, run_child
from fixtures.pdfwriter import simple_pdf

PAGES = 12


def numbered(count=PAGES):
    return simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i for i in range(count)])


def thread_count():
    return len(os.listdir("/proc/self/task"))


def settled_thread_count(seconds=10.0):
    """The thread count once the threads of earlier streams have ended (it
    stays the same for 0.1 s)."""
    deadline = time.monotonic() + seconds
    count = thread_count()
    while time.monotonic() < deadline:
        time.sleep(0.1)
        count, last = thread_count(), count
        if count == last:
            break
    return count


# 80 live streams of every kind over one small document, made one after
# another, then each read to its end. Under the child's address-space limit
# the later ones cannot all get their threads: each stream either fails at
# its making, with the system's refusal, or reads whole.
MANY_LIVE_STREAMS = r"""
import asyncio, json
doc = PDFDocument(DATA)
geometries = [{"page_bbox": (0, 0, 612, 792), "mediabox": (0, 0, 612, 792),
               "initial_doctop": 0.0, "force_crop": False}] * %(pages)d
made, refused = [], []
for i in range(80):
    kind = ("table", "async", "async from document")[i %% 3]
    try:
        if kind == "table":
            stream = extract_tables_stream_from_document(doc, geometries)
        elif kind == "async":
            stream = extract_pages_async(DATA)
        else:
            stream = extract_pages_async_from_document(doc)
        made.append((kind, stream))
    except Exception as e:
        refused.append("%%s: %%s" %% (type(e).__name__, e))

async def read(kind, stream):
    if kind == "table":
        return [index for index, _ in stream]
    return [page.pageid - 1 async for page in stream]

async def read_all():
    failed = []
    for kind, stream in made:
        try:
            got = await read(kind, stream)
            if got != list(range(%(pages)d)):
                failed.append("%%s: read %%r" %% (kind, got))
        except Exception as e:
            failed.append("%%s: %%s: %%s" %% (kind, type(e).__name__, e))
    return failed

failed = asyncio.run(read_all())
print(json.dumps({"made": len(made), "refused": refused, "failed": failed}))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' reserve leaves no address space to limit")
def test_each_of_many_live_streams_reads_whole_or_fails_at_its_making(monkeypatch):
    # glibc's own number of malloc arenas (8 per CPU, 64 MiB of address
    # space each), and room beyond them for the threads of about half the
    # streams (a pump and a worker per CPU each, on stacks of the system's
    # default size), so that the others are refused.
    cpus = len(os.sched_getaffinity(0))
    monkeypatch.setenv("MALLOC_ARENA_MAX", str(8 * cpus))
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    if stack <= 0 or stack == resource.RLIM_INFINITY:
        stack = 8 << 20
    megabytes = 8 * cpus * 64 + 40 * (1 + cpus) * stack // 2**20
    code = MANY_LIVE_STREAMS % {"pages": PAGES}
    for _ in range(16):
        run = run_child(code, data=numbered(), seconds=None, megabytes=megabytes, wall_seconds=120,
                        address_space=True)
        assert run.returncode == 0, f"the child ended with {run.returncode}:\n{run.stderr[-3000:]}"
        out = json.loads(run.stdout.splitlines()[-1])
        assert out["failed"] == []
        assert out["made"] > 0 and out["refused"], out
        for refusal in out["refused"]:
            assert refusal.startswith("ValueError: Failed to extract") and \
                refusal.endswith("Resource temporarily unavailable"), refusal


@pytest.mark.parametrize("after", [0, 2, "pump"])
def test_a_refused_thread_fails_the_making_and_leaves_no_thread(testkit, after):
    """The test module's copy refuses one thread start of an async stream: a
    worker of its pool, or its pump (started after them). The call raises,
    and no thread of the stream is left; the next stream is made."""
    data = numbered()
    before = settled_thread_count()
    workers = len(os.sched_getaffinity(0))
    # Every start from then on: none is tried again.
    testkit.refuse_thread_starts(workers if after == "pump" else after, 1000)
    try:
        with pytest.raises(ValueError, match="^Failed to extract pages: .*Resource temporarily unavailable$"):
            testkit.held_pages_async(data)
    finally:
        testkit.refuse_thread_starts(0, 0)
    assert thread_count() <= before
    stream = testkit.held_pages_async(data)
    testkit.release_pages(stream, PAGES)

    async def read():
        return [page.pageid async for page in stream]

    assert asyncio.run(read()) == list(range(1, PAGES + 1))


def wait_until(predicate, seconds=30.0):
    deadline = time.monotonic() + seconds
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


def test_a_making_waits_for_none_of_its_threads(testkit):
    """Every thread the test module's copy starts is held before its
    function. A stream made then comes back with its threads made and held,
    none of them run (its pool, a worker per CPU while its page count is
    unknown, and its pump). Five streams dropped then leave threads that
    cannot end yet: a stream made past four of them makes no thread at all,
    and gets its threads once one of theirs has ended. Let go, both streams
    read whole, and every thread ends."""
    data = numbered()
    per_stream = len(os.sched_getaffinity(0)) + 1
    before = settled_thread_count()
    testkit.hold_thread_starts(True)
    # A making that waited for its threads to run would never return: this
    # lets them go after a while, and the counts below then fail the test.
    fallback = threading.Timer(60, testkit.hold_thread_starts, (False,))
    fallback.daemon = True
    fallback.start()
    try:
        stream = testkit.held_pages_async(data)
        assert wait_until(lambda: testkit.threads_held() == per_stream)
        for _ in range(5):
            testkit.held_pages_async(data)
        assert wait_until(lambda: testkit.threads_held() == 6 * per_stream)
        made = thread_count()
        later = testkit.held_pages_async(data)
        assert (thread_count(), testkit.threads_held()) == (made, 6 * per_stream)
    finally:
        testkit.hold_thread_starts(False)
        fallback.cancel()
    for s in (stream, later):
        testkit.release_pages(s, PAGES)

    async def read(s):
        return [page.pageid async for page in s]

    assert asyncio.run(read(stream)) == list(range(1, PAGES + 1))
    assert asyncio.run(read(later)) == list(range(1, PAGES + 1))
    del stream, later
    assert settled_thread_count() <= before


def test_every_thread_local_of_the_library_comes_with_its_thread():
    """Every thread-local of the library is a plain value in the initial-exec
    model (TESSERA_THREAD_LOCAL), whose memory the thread's start sets up;
    the one thread-local with a destructor is the store of threads the
    library did not start."""
    root = Path(__file__).resolve().parents[2]
    sources = [p for folder in ("core/tessera", "python/src", "python/testkit")
               for p in sorted((root / folder).rglob("*")) if p.suffix in (".hpp", ".cpp")]
    found = []
    for path in sources:
        for line in path.read_text(encoding="utf-8").splitlines():
            code = line.split("//")[0]
            if "thread_local" in code and "TESSERA_THREAD_LOCAL" not in code:
                found.append((path.relative_to(root).as_posix(), code.strip()))
    assert found == [("core/tessera/thread_store.cpp", "thread_local Holder holder;")]


@pytest.mark.skipif(SANITIZED, reason="the sanitizer builds keep the shared C++ runtime, which their runs preload")
def test_the_module_carries_the_cpp_runtime_in_its_static_thread_locals():
    """The C++ runtime is linked into the module: its per-thread data (a
    thread's exceptions, call_once) is part of the module's static
    thread-local block, which every thread gets with its stack. The shared
    runtime's would be made by malloc at a thread's first use, and glibc
    ends the process when that fails."""
    import _tessera

    readelf = shutil.which("readelf")
    if readelf is None:
        pytest.skip("no readelf")
    dynamic = subprocess.run([readelf, "-dW", _tessera.__file__], capture_output=True, text=True,
                             check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert needed and not [lib for lib in needed if lib.startswith("libstdc++")], needed
    assert re.search(r"\(FLAGS\)\s+.*STATIC_TLS", dynamic), dynamic
