"""A stream starts its threads when it is made (an async stream its pump,
which then starts the stream's workers), and runs on those the system gives
it: a stream that cannot have the threads it needs fails the call that makes
it, never a read of it; no refusal waits for a thread or leaves one behind;
and no thread start ends the process (the threads' thread-locals and the C++
runtime's per-thread data are had when the thread starts, not at its first
use)."""

import asyncio
import json
import os
import re
import shutil
import threading
from pathlib import Path

import pytest

from fixtures.limited import SANITIZED, Progress, run_child, run_to_end
from fixtures.pdfwriter import simple_pdf
from fixtures.threads import thread_count, wait_for

PAGES = 12
# More pages than a stream's workers run ahead of its reader (64).
WINDOW_PAGES = 100


def numbered(count=PAGES, padding=0):
    """`count` pages, each its number; `padding` bytes more in its Info."""
    return simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i for i in range(count)],
                      info={"Padding": b"p" * padding} if padding else None)


# 80 live streams of every kind over one small document, made one after
# another, then each read to its end. Under the child's address-space limit
# the later ones cannot all get their threads: each stream either fails at
# its making, with the system's refusal, or reads whole. The document has
# more pages than a stream runs ahead of its reader (WINDOW_PAGES), so that
# the threads of a stream made and not read yet wait at the window's edge,
# however they are scheduled, and the later makings meet the limit.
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


# The children that run out of address space, for the system to refuse
# thread starts, give every thread a stack of STACK_MIB (the default of the
# threads they start, set before the module loads) and a limit of room for so
# many stacks and SLACK_MIB beyond them: a thread start is refused once that
# many threads live, and never for want of the little the heap takes, which
# the slack holds, whatever the stack size of the system (2 MiB with an
# unlimited stack, or the stack limit).
STACK_MIB = 128
SLACK_MIB = 96
BIG_STACKS = f"""
import ctypes
_libc = ctypes.CDLL(None)
_attr = ctypes.create_string_buffer(128)  # room for a pthread_attr_t
assert _libc.pthread_attr_init(_attr) == 0
assert _libc.pthread_attr_setstacksize(_attr, ctypes.c_size_t({STACK_MIB} << 20)) == 0
assert _libc.pthread_setattr_default_np(_attr) == 0
_libc.pthread_attr_destroy(_attr)
"""


def room_for_threads(monkeypatch, threads: int) -> int:
    """The address space (MiB) of a child with BIG_STACKS in which some `threads` threads fit: glibc's malloc
    arenas (set to 8 for the child, 64 MiB of address space each), room beyond them for that many stacks, and the
    slack. Arenas the child does not make leave room for four threads more, whatever the number of CPUs."""
    monkeypatch.setenv("MALLOC_ARENA_MAX", "8")
    return 8 * 64 + threads * STACK_MIB + SLACK_MIB


def room_for_streams(monkeypatch, streams: int) -> int:
    """The same for the threads of some `streams` streams made one at a time (a pump and a worker per CPU each)."""
    return room_for_threads(monkeypatch, streams * (1 + len(os.sched_getaffinity(0))))


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' reserve leaves no address space to limit")
def test_each_of_many_live_streams_reads_whole_or_fails_at_its_making(monkeypatch):
    # Room for the threads of about half the streams, so that the others
    # are refused.
    megabytes = room_for_streams(monkeypatch, 40)
    code = MANY_LIVE_STREAMS % {"pages": WINDOW_PAGES}
    for _ in range(16):
        run = run_child(code, data=numbered(WINDOW_PAGES), seconds=None, megabytes=megabytes,
                        setup=BIG_STACKS, address_space=True)
        assert run.returncode == 0, f"the child ended with {run.returncode}:\n{run.stderr[-3000:]}"
        out = json.loads(run.stdout.splitlines()[-1])
        assert out["failed"] == []
        assert out["made"] > 0 and out["refused"], out
        for refusal in out["refused"]:
            assert refusal.startswith("ValueError: Failed to extract") and \
                refusal.endswith("Resource temporarily unavailable"), refusal


# Service-like rounds: 200 async streams made at once, one in four dropped
# unread as soon as it is made (a request given up), the rest read together;
# the next round is made while the threads of the last one still end, so
# that some of its streams start their threads later, from those threads
# (such a making starts no thread, and its workers may be refused later,
# unseen). Under the child's address-space limit many thread starts are
# refused: each stream either fails at its making, with the system's
# refusal, or gives every page. The first round drops none, so that no
# thread is ending as it begins and its makings meet the limit themselves.
MANY_AT_ONCE = r"""
import asyncio, json

async def read(stream):
    return [page.pageid - 1 async for page in stream]

async def one_round(drop):
    kept, refused = [], []
    for i in range(200):
        try:
            stream = extract_pages_async(DATA)
        except Exception as e:
            refused.append("%%s: %%s" %% (type(e).__name__, e))
            continue
        if i %% 4 or not drop:
            kept.append(stream)
    got = await asyncio.gather(*(read(s) for s in kept), return_exceptions=True)
    failed = [repr(g) for g in got if g != list(range(%(pages)d))]
    return {"made": len(kept), "refused": refused, "failed": failed}

async def main():
    return [await one_round(drop=r > 0) for r in range(%(rounds)d)]

print(json.dumps(asyncio.run(main())))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' reserve leaves no address space to limit")
def test_streams_made_at_once_under_a_thread_limit_read_whole_or_fail_at_their_making(monkeypatch):
    # Room for one stream's threads and 80 more: far fewer than the pumps of
    # the first round's 200 streams, which all live until the round reads
    # them, so that it refuses makings however its threads are scheduled.
    megabytes = room_for_threads(monkeypatch, 1 + len(os.sched_getaffinity(0)) + 80)
    run = run_child(MANY_AT_ONCE % {"pages": PAGES, "rounds": 4}, data=numbered(), seconds=None,
                    megabytes=megabytes, setup=BIG_STACKS, address_space=True)
    assert run.returncode == 0, f"the child ended with {run.returncode}:\n{run.stderr[-3000:]}"
    rounds = json.loads(run.stdout.splitlines()[-1])
    assert [r["failed"] for r in rounds] == [[]] * len(rounds)
    # The first round has the room to itself (the later ones are made while
    # the last one's threads still end), and asks more than it holds.
    assert rounds[0]["made"] > 0 and rounds[0]["refused"], rounds
    refusals = [refusal for r in rounds for refusal in r["refused"]]
    for refusal in refusals:
        assert refusal.startswith("ValueError: Failed to extract pages: ") and \
            refusal.endswith("Resource temporarily unavailable"), refusal


# An event loop makes streams of the test module's copy, whose threads are
# held before their functions, while a ticker task runs beside it, until
# the child's address space refuses their threads. A refusal that joined
# the threads its making had started would wait for the hold forever.
REFUSED_IN_A_LOOP = r"""
import asyncio, json
import _tessera_testkit as testkit
from fixtures.threads import wait_for

def threads():
    return testkit.library_threads()

async def main():
    ticks = 0
    async def ticker():
        nonlocal ticks
        while True:
            ticks += 1
            await asyncio.sleep(0)
    ticking = asyncio.create_task(ticker())
    before = threads()
    testkit.hold_thread_starts(True)
    made, refused, makings = [], [], 0
    while len(refused) < 8 and makings < 1000:
        makings += 1
        seen = ticks
        try:
            made.append(testkit.held_pages_async(DATA))
        except ValueError as e:
            refused.append(str(e))
        while ticks == seen:
            await asyncio.sleep(0)
    # Every thread made is still held (those not yet at the hold get there).
    wait_for(lambda: testkit.threads_held() == threads() - before)
    out = {"makings": makings, "ticks": ticks, "made": len(made), "refused": refused,
           "threads": threads() - before, "held": testkit.threads_held()}
    testkit.hold_thread_starts(False)
    ticking.cancel()
    return out

print(json.dumps(asyncio.run(main())))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' reserve leaves no address space to limit")
def test_a_refused_making_returns_before_any_thread_it_started_has_run(monkeypatch):
    """Refusals for real, in a running loop: each returns at once with the
    ValueError, while every thread made so far is still held before its
    function: no refusal waited for one of them (the loop's ticker ticked
    between all makings)."""
    run = run_child(REFUSED_IN_A_LOOP, data=numbered(), seconds=None, megabytes=room_for_streams(monkeypatch, 4),
                    setup=BIG_STACKS, address_space=True)
    assert run.returncode == 0, f"the child ended with {run.returncode}:\n{run.stderr[-3000:]}"
    out = json.loads(run.stdout.splitlines()[-1])
    assert len(out["refused"]) == 8 and out["made"] > 0, out
    for refusal in out["refused"]:
        assert refusal.startswith("Failed to extract pages: ") and \
            refusal.endswith("Resource temporarily unavailable"), refusal
    assert out["held"] == out["threads"] > 0, out
    assert out["ticks"] >= out["makings"], out


# Makings of the test module's copy refused, by the address space (it
# shrinks by half a stack a making until one is refused; the threads made
# meanwhile are held, so that no page runs short of memory, and let go once
# the room is back) or by refused thread starts (every start from the k-th
# on, for each k), with no other stream live or with one held live. Each
# stream made is read whole and its threads end before the next making.
# After a refusal, with nothing else made and no other stream ending, the
# stacks of the threads it started must come unmapped (their threads joined);
# the makings after the refusals then read whole.
REFUSED_MAKINGS = r"""
import asyncio, json, mmap, os
import _tessera_testkit as testkit
from fixtures.threads import wait_for

PAGES, STACK, MODE, LIVE = %(pages)d, %(stack_mib)d << 20, %(mode)r, %(live)r

def stacks():
    # Thread stacks mapped: those of live threads and of ended threads not
    # yet joined (the ballast below is a shared mapping, never counted).
    n = 0
    with open("/proc/self/maps") as f:
        for line in f:
            span, perms = line.split()[:2]
            lo, hi = (int(x, 16) for x in span.split("-"))
            n += perms == "rw-p" and hi - lo == STACK
    return n

async def read(stream):
    testkit.release_pages(stream, PAGES)
    return [page.pageid - 1 async for page in stream]

out = {"refusals": [], "left": [], "failed": [], "after": 0}

def read_whole(stream, before):
    got = asyncio.run(read(stream))
    del stream
    assert wait_for(lambda: testkit.library_threads() <= before)  # its threads end
    return got == list(range(PAGES))

def read_new():
    before = testkit.library_threads()
    return read_whole(testkit.held_pages_async(DATA), before)

def attempt(ballast_chunks=0, refused_from=None):
    # One making; True when it was refused.
    before, s0 = testkit.library_threads(), stacks()
    ballast = [mmap.mmap(-1, STACK // 2) for _ in range(ballast_chunks)]
    if refused_from is not None:
        testkit.refuse_thread_starts(refused_from, 10**6)
    testkit.hold_thread_starts(True)
    try:
        stream = testkit.held_pages_async(DATA)
    except ValueError as e:
        stream = None
        out["refusals"].append(str(e))
    for b in ballast:
        b.close()
    testkit.hold_thread_starts(False)
    if stream is None:
        testkit.refuse_thread_starts(0, 0)
        if not wait_for(lambda: stacks() <= s0):
            out["left"].append(stacks() - s0)
        return True
    ok = read_whole(stream, before)
    testkit.refuse_thread_starts(0, 0)
    if not ok:
        out["failed"].append(ballast_chunks if refused_from is None else refused_from)
    return False

assert read_new()
live = None
if LIVE:
    # Held, it keeps its threads: its pump, and a worker a page up to one a
    # CPU once its pump has started them.
    s0, live_before = stacks(), testkit.library_threads()
    live = testkit.held_pages_async(DATA)
    assert wait_for(lambda: stacks() >= s0 + 1 + min(PAGES, len(os.sched_getaffinity(0))))
if MODE == "address space":
    chunks = 0
    while not attempt(ballast_chunks=chunks):
        chunks += 1
else:
    for k in range(len(os.sched_getaffinity(0)) + 2):
        if not out["left"]:
            attempt(refused_from=k)
for _ in range(3):
    out["after"] += read_new()
if live is not None:
    out["live"] = read_whole(live, live_before)
print(json.dumps(out))
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' reserve leaves no address space to limit")
@pytest.mark.parametrize("live", [False, True], ids=["no stream live", "one stream live"])
@pytest.mark.parametrize("mode", ["address space", "refused starts"])
def test_a_refused_making_leaves_no_thread_behind(monkeypatch, mode, live):
    """A refused making raises the system's refusal and leaves no thread
    behind: the stacks of any threads it started come unmapped without a
    later making, or another stream's end, to join them. The next makings
    have the room back and read whole. (A making once started its workers
    before its pump, and a refused pump left them to be joined by the next
    stream thread to end, or at the exit.)"""
    megabytes = room_for_streams(monkeypatch, 3)
    run = run_child(REFUSED_MAKINGS % {"pages": PAGES, "stack_mib": STACK_MIB, "mode": mode, "live": live},
                    data=numbered(), seconds=None, megabytes=megabytes if mode == "address space" else 0,
                    setup=BIG_STACKS, address_space=True)
    assert run.returncode == 0, f"the child ended with {run.returncode}:\n{run.stderr[-3000:]}"
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["refusals"] and out["left"] == [] and out["failed"] == [] and out["after"] == 3, out
    assert out.get("live", True) is True, out
    for refusal in out["refusals"]:
        assert refusal.startswith("Failed to extract pages: ") and \
            refusal.endswith("Resource temporarily unavailable"), refusal


@pytest.mark.parametrize("refused", ["the pump", "the first worker", "a later worker"])
def test_a_stream_needs_its_pump_and_runs_on_the_workers_it_gets(testkit, refused):
    """The test module's copy refuses a thread start of an async stream: its
    pump's (the one thread its making starts), or, once the pump runs, its
    first worker's or its second worker's (the first refusal ends the
    workers' starts). Without its pump the call raises and leaves no thread.
    With it, the stream reads whole on the workers it has: with none, its
    pump runs the pages itself, and no read fails for a thread it could not
    start. The next stream is made and reads whole, and every thread ends."""
    if refused == "a later worker" and min(PAGES, len(os.sched_getaffinity(0))) < 2:
        pytest.skip("a stream here has one worker")
    data = numbered()
    before = testkit.library_threads()

    async def read(s):
        testkit.release_pages(s, PAGES)
        return [page.pageid async for page in s]

    # Kept until the stream is read: its pump starts the workers when it runs.
    testkit.refuse_thread_starts({"the pump": 0, "the first worker": 1, "a later worker": 2}[refused], 1)
    try:
        if refused == "the pump":
            with pytest.raises(ValueError, match="^Failed to extract pages: .*Resource temporarily unavailable$"):
                testkit.held_pages_async(data)
            assert testkit.library_threads() <= before
        else:
            assert asyncio.run(read(testkit.held_pages_async(data))) == list(range(1, PAGES + 1))
    finally:
        testkit.refuse_thread_starts(0, 0)
    assert asyncio.run(read(testkit.held_pages_async(data))) == list(range(1, PAGES + 1))
    assert wait_for(lambda: testkit.library_threads() <= before)


class Fallback:
    """Runs `action` on a thread of its own once the process makes no
    progress (fixtures/limited.py's hang rule), unless cancelled first."""

    def __init__(self, action):
        self.finished, self.cancelled = threading.Event(), threading.Event()

        def watch():
            progress = Progress()
            while not self.cancelled.wait(0.1):
                if progress.hung():
                    action()
                    self.finished.set()
                    return

        threading.Thread(target=watch, daemon=True).start()

    def cancel(self):
        self.cancelled.set()


def test_a_making_waits_for_none_of_its_threads(testkit):
    """Every thread the test module's copy starts is held before its
    function. A stream made then comes back with its one thread made and
    held, not run: its pump, which starts the stream's workers once it runs.
    Five streams dropped then leave pumps that cannot end yet: a stream made
    past four of them makes no thread at all, and gets its pump once one of
    theirs has ended. Let go, both streams read whole, and every thread
    ends."""
    data = numbered()
    before = testkit.library_threads()
    testkit.hold_thread_starts(True)
    # A making that waited for its threads to run would never return: this
    # lets them go once the process makes no progress (the hang rule), and
    # the counts below then fail the test.
    fallback = Fallback(lambda: testkit.hold_thread_starts(False))
    try:
        stream = testkit.held_pages_async(data)
        for _ in range(5):
            testkit.held_pages_async(data)
        made = testkit.library_threads()
        assert made <= before + 6
        later = testkit.held_pages_async(data)
        assert testkit.library_threads() <= made
        # The threads made reach the hold once the system runs them.
        assert wait_for(lambda: testkit.threads_held() == 6 or fallback.finished.is_set())
        assert testkit.threads_held() == 6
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
    assert wait_for(lambda: testkit.library_threads() <= before)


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
    dynamic = run_to_end([readelf, "-dW", _tessera.__file__], text=True,
                         check=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
    assert needed and not [lib for lib in needed if lib.startswith("libstdc++")], needed
    assert re.search(r"\(FLAGS\)\s+.*STATIC_TLS", dynamic), dynamic


# Streams of the test module's copy made and dropped while the pumps of five
# dropped streams cannot end (every thread it starts is held before its
# function): past four such pumps a making starts no thread, and its pump's
# body waits for one of theirs. The heap in use is read before a making,
# with the stream made and kept (what a stream holds, its document the most
# of it), once it is dropped, and after 2,000 makings and drops more. A
# stream made before them, queued as well, reads whole once the threads are
# let go, and every thread then ends.
MADE_AND_DROPPED_BEHIND_ENDING_PUMPS = r"""
import asyncio, ctypes, json
import _tessera_testkit as testkit
from fixtures.threads import wait_for

libc = ctypes.CDLL(None)
if hasattr(libc, "__sanitizer_get_current_allocated_bytes"):
    heap_in_use = libc.__sanitizer_get_current_allocated_bytes
    heap_in_use.restype = ctypes.c_size_t
else:
    class MallInfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                         "fsmblks", "uordblks", "fordblks", "keepcost")]
    libc.mallinfo2.restype = MallInfo2
    def heap_in_use():
        info = libc.mallinfo2()
        return info.uordblks + info.hblkhd

before = testkit.library_threads()
testkit.hold_thread_starts(True)
for _ in range(5):
    testkit.held_pages_async(DATA)
live = testkit.held_pages_async(DATA)
base = heap_in_use()
made = testkit.held_pages_async(DATA)
one = heap_in_use() - base
del made
dropped = heap_in_use() - base
for _ in range(2_000):
    testkit.held_pages_async(DATA)
looped = heap_in_use() - base
threads = testkit.library_threads() - before
testkit.hold_thread_starts(False)

async def read():
    testkit.release_pages(live, %(pages)d)
    return [page.pageid async for page in live]

whole = asyncio.run(read()) == list(range(1, %(pages)d + 1))
del live
# What the drop and the loop left, in streams.
print(json.dumps({"drop": round(dropped / one, 2), "loop": round(looped / one, 2), "threads": threads,
                  "live read whole": whole, "threads ended": wait_for(lambda: testkit.library_threads() <= before)}))
"""


def test_makings_dropped_behind_ending_pumps_let_their_documents_go():
    """A making queued behind ending pumps once held its document in its
    body until a thread came for it, and 2,000 makings and drops held 2,000
    documents; forgotten only then, the queue's entries of dropped streams
    held the memory of their streams too. The queued body now holds its
    stream weakly and the stream its document, which goes at the drop, and
    a making forgets the entries of streams dropped before it: the loop
    leaves less than what two streams hold. The five held pumps are the only
    threads made."""
    run = run_child(MADE_AND_DROPPED_BEHIND_ENDING_PUMPS % {"pages": PAGES}, data=numbered(padding=64 << 10),
                    seconds=None, megabytes=1000)
    assert run.returncode == 0, f"the child ended with {run.returncode}:\n{run.stderr[-3000:]}"
    out = json.loads(run.stdout.splitlines()[-1])
    assert out["drop"] < 0.25 and out["loop"] < 2 and out["threads"] == 5, out
    assert (out["live read whole"], out["threads ended"]) == (True, True), out
