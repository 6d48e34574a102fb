"""The asyncio page stream: extract_pages_async,
extract_pages_async_from_document and async_runtime_poc. Pages arrive in page
order while later pages are still being made; cancelled awaitables, and
those of a closed loop, lose no page; the stream's threads end when it is
closed or dropped; the event loop is never blocked."""

import asyncio
import gc
import os
import shutil
import subprocess
import sys
import threading
import time
import types

import pytest

import _tessera
from _tessera import PDFDocument, extract_pages_async, extract_pages_async_from_document
from fixtures.pdfwriter import Name, PDFWriter, add_simple_document, simple_pdf

QPDF = shutil.which("qpdf")


def numbered_pages(count, lines=1):
    """A document of `count` pages, page i showing "Page i" on `lines` lines."""
    pages = []
    for i in range(count):
        ops = b"".join(b"BT /F1 10 Tf 20 %d Td (Page %d) Tj ET " % (700 - 12 * k, i) for k in range(lines))
        pages.append(ops)
    return simple_pdf(pages)


def broken_at(count, bad):
    """Like numbered_pages, but page `bad` has no MediaBox anywhere."""
    w = PDFWriter()
    doc = add_simple_document(w, [b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i for i in range(count)])
    w.set(doc.pages[bad].num, {"Type": Name("Page"), "Parent": doc.page_tree, "Contents": doc.contents[bad],
                               "Resources": {"Font": {"F1": doc.font}}})
    return w.write()


def text(page):
    return "".join(item.get_text() for item in page if type(item).__name__.startswith("LTTextBox"))


def thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_for_threads(at_most, seconds=20.0):
    """Polls until the process has at most `at_most` threads."""
    deadline = time.monotonic() + seconds
    while thread_count() > at_most and time.monotonic() < deadline:
        time.sleep(0.01)
    return thread_count()


async def collect(stream):
    return [page async for page in stream]


def first_waiting(stream, count):
    """Takes awaitables of `stream` until one has to wait for its page.
    Returns the ones served at once (keep them: a dropped one gives its page
    back), the waiting one and its future. The stream has handed nothing out
    yet and has more pages than it reads ahead.

    However far ahead of the taking the pages are made, one always waits:
    the pump is held meanwhile, so the queue only shrinks. A first
    awaitable belongs to a spare loop and is taken where the stream sees no
    loop of its own, so that loop needs a call back from the pump's next
    page; that call is held. The awaitable then gives its page (if it had
    one) back, the others are taken, and once one waits the pump is let go
    with the spare loop closed (its call is refused)."""
    spare = asyncio.new_event_loop()
    with pytest.MonkeyPatch.context() as patch:
        gate = CallBackGate(spare, patch, other_threads_only=True)
        gate.let_go.set()
        try:
            outer = asyncio._get_running_loop()
            asyncio._set_running_loop(spare)
            try:
                with pytest.MonkeyPatch.context() as lookup:  # what the stream asks for this thread's loop
                    lookup.setattr(asyncio.events, "_get_running_loop", lambda: None)
                    holder = stream.__anext__()
            finally:
                asyncio._set_running_loop(outer)
            assert gate.asked.wait(60), "the pump never asked the spare loop for a call back"
            holder.close()
            served = []
            for _ in range(count):
                awaitable = stream.__anext__()
                future = awaitable.send(None)  # the first step hands out the future it waits on
                if not future.done():
                    return served, awaitable, future
                served.append(awaitable)
            raise AssertionError("every page was made before it was asked for")
        finally:
            spare.close()
            gate.let_through.set()


def waiting_in(loop, count):
    """A stream of `count` pages whose awaitables belong to `loop` (the loop
    running at the call), and `first_waiting` of it."""
    outer = asyncio._get_running_loop()
    asyncio._set_running_loop(loop)
    try:
        stream = extract_pages_async(numbered_pages(count, lines=20))
        return stream, first_waiting(stream, count)
    finally:
        asyncio._set_running_loop(outer)


class CallBackGate:
    """Holds a thread that asks `loop` for a call back: until the test lets
    the request through, and after the loop answered it until the test lets
    the thread go. (The pump asks when a page is queued for a waiting
    awaitable.) Only the first request is held with `first_only`, only
    those of other threads than the gate's with `other_threads_only`."""

    def __init__(self, loop, monkeypatch, first_only=False, other_threads_only=False):
        self.asked, self.let_through = threading.Event(), threading.Event()
        self.answered, self.let_go = threading.Event(), threading.Event()
        self.held_too_long = False  # let through by the time limit, not the test
        call_soon_threadsafe = loop.call_soon_threadsafe
        maker = threading.get_ident()

        def held(*args, **kwargs):
            if first_only and self.asked.is_set():  # later calls go straight through
                return call_soon_threadsafe(*args, **kwargs)
            if other_threads_only and threading.get_ident() == maker:  # so do those of the gate's own thread
                return call_soon_threadsafe(*args, **kwargs)
            self.asked.set()
            if not self.let_through.wait(60):
                self.held_too_long = True
            try:
                return call_soon_threadsafe(*args, **kwargs)
            finally:
                self.answered.set()
                self.let_go.wait(60)

        monkeypatch.setattr(loop, "call_soon_threadsafe", held)


def in_threads(*targets, seconds=60):
    """Runs each target in its own thread and returns their results. A thread
    still running after `seconds` fails the test instead of hanging it."""
    results = [None] * len(targets)
    errors = []

    def run(i, target):
        try:
            results[i] = target()
        except BaseException as e:  # handed to the test below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i, t), daemon=True) for i, t in enumerate(targets)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + seconds
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads), f"still running after {seconds} s"
    if errors:
        raise errors[0]
    return results


async def page_ids(stream):
    return [page.pageid async for page in stream]


@pytest.mark.asyncio
async def test_async_runtime_poc():
    assert await _tessera.async_runtime_poc() == 42


@pytest.mark.asyncio
@pytest.mark.parametrize("page_numbers, maxpages, expected", [
    (None, 0, [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]),
    ([5, 1, 3, 3], 2, [2, 4]),
    ((9, 0, 42), 0, [1, 10]),
    (range(2, 5), 0, [3, 4, 5]),
    (None, 3, [1, 2, 3]),
    ([], 0, []),
    ([99], 0, []),
])
async def test_pages_come_in_page_order(page_numbers, maxpages, expected):
    data = numbered_pages(10)
    for stream in (extract_pages_async(data, page_numbers=page_numbers, maxpages=maxpages),
                   extract_pages_async_from_document(PDFDocument(data), page_numbers=page_numbers,
                                                     maxpages=maxpages)):
        pages = await collect(stream)
        assert [p.pageid for p in pages] == expected
        assert [text(p) for p in pages] == [f"Page {i - 1}\n" for i in expected]
        # Ended: every further awaitable ends at once.
        for _ in range(2):
            with pytest.raises(StopAsyncIteration):
                await stream.__anext__()


@pytest.mark.asyncio
async def test_page_without_mediabox_comes_out_at_its_turn():
    stream = extract_pages_async(broken_at(6, 3))
    pages = [await stream.__anext__() for _ in range(6)]
    assert [text(p) for p in pages] == [f"Page {i}\n" for i in range(6)]
    assert pages[3].bbox == (0.0, 0.0, 612.0, 792.0)
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.asyncio
async def test_breaking_out_early_ends_the_threads():
    data = numbered_pages(400, lines=5)
    before = thread_count()
    stream = extract_pages_async(data)
    async for page in stream:
        assert page.pageid == 1
        break
    del stream, page
    gc.collect()
    assert wait_for_threads(before) <= before


@pytest.mark.asyncio
async def test_cancelled_awaitables_lose_no_page():
    count = 120
    stream = extract_pages_async(numbered_pages(count, lines=20))
    received, timeouts = [], 0
    timeout = 0.0
    while True:
        try:
            page = await asyncio.wait_for(stream.__anext__(), timeout)
        except asyncio.TimeoutError:
            timeouts += 1
            timeout = (timeout + 0.0003) % 0.002
            continue
        except StopAsyncIteration:
            break
        received.append(page.pageid)
    assert received == list(range(1, count + 1))
    assert timeouts > 0  # some awaitables were cancelled while waiting


@pytest.mark.asyncio
async def test_a_page_ready_when_its_awaiting_is_cancelled_is_kept(monkeypatch):
    """The page arrives for a waiting task, and the task is cancelled before
    it resumes with it: the page goes back and the next __anext__ gets it."""
    loop = asyncio.get_running_loop()
    gate = CallBackGate(loop, monkeypatch)
    gate.let_go.set()
    count = 150
    stream = extract_pages_async(numbered_pages(count, lines=20))
    served, waiting, _ = first_waiting(stream, count)

    async def take():
        return await waiting

    task = asyncio.create_task(take())
    await asyncio.sleep(0)  # the task now waits for the page
    assert gate.asked.wait(60)  # the page is made
    gate.let_through.set()
    assert gate.answered.wait(60)  # its delivery is queued on the loop
    loop.call_soon(task.cancel)  # runs after the delivery, before the task resumes
    with pytest.raises(asyncio.CancelledError):
        await task
    assert task.cancelled()
    rest = await collect(stream)
    assert [p.pageid for p in rest] == list(range(len(served) + 1, count + 1))


@pytest.mark.asyncio
async def test_a_dropped_awaitable_gives_its_page_back():
    stream = extract_pages_async(numbered_pages(3))
    first = stream.__anext__()
    future = first.send(None)  # the first step hands out the future it waits on
    await asyncio.wait([future])  # page 1 is served to `first`
    del first
    gc.collect()
    assert [p.pageid for p in await collect(stream)] == [1, 2, 3]


@pytest.mark.asyncio
async def test_an_awaitable_never_awaited_still_takes_its_page():
    stream = extract_pages_async(numbered_pages(3))
    first = stream.__anext__()
    second = await stream.__anext__()
    assert second.pageid == 2
    assert (await first).pageid == 1


@pytest.mark.asyncio
async def test_two_streams_consumed_concurrently():
    a = extract_pages_async(numbered_pages(30))
    b = extract_pages_async_from_document(PDFDocument(numbered_pages(20, lines=3)))
    pages_a, pages_b = await asyncio.gather(collect(a), collect(b))
    assert [p.pageid for p in pages_a] == list(range(1, 31))
    assert [p.pageid for p in pages_b] == list(range(1, 21))


@pytest.mark.asyncio
async def test_aclose():
    stream = extract_pages_async(numbered_pages(80))
    assert (await stream.__anext__()).pageid == 1
    await asyncio.sleep(0.1)  # let pages wait in the queue
    assert await stream.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()
    assert await stream.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await stream.__anext__()


@pytest.mark.asyncio
async def test_aclose_ends_the_threads_even_with_a_full_queue():
    before = thread_count()
    stream = extract_pages_async(numbered_pages(300))
    await stream.__anext__()
    await asyncio.sleep(0.2)  # the queue fills and the pump waits for room
    await stream.aclose()
    assert wait_for_threads(before) <= before
    del stream


@pytest.mark.asyncio
async def test_the_loop_is_never_blocked(monkeypatch):
    """A ticker that only yields to the loop keeps running while pages are
    awaited: while an awaitable waits for a page that is held back, the
    loop turns, and only the ticker lets the page through; pages already
    waiting are handed out one loop turn apart."""
    loop = asyncio.get_running_loop()
    gate = CallBackGate(loop, monkeypatch)
    gate.let_go.set()
    count = 300
    stream = extract_pages_async(numbered_pages(count, lines=20))
    served, waiting, _ = first_waiting(stream, count)
    ticks, held_for, stop = 0, 0, False

    async def ticker():
        nonlocal ticks, held_for
        while not stop:
            await asyncio.sleep(0)
            ticks += 1
            if gate.asked.is_set():  # the page is made; its delivery is held back
                held_for += 1
                if held_for == 100:
                    gate.let_through.set()

    task = asyncio.create_task(ticker())
    page = await waiting
    assert page.pageid == len(served) + 1
    assert held_for >= 100 and not gate.held_too_long
    ticks_between = []
    async for _ in stream:
        ticks_between.append(ticks)
    stop = True
    await task
    assert len(ticks_between) == count - len(served) - 1
    # The ticker ran at least once between any two pages handed out.
    assert all(a < b for a, b in zip(ticks_between, ticks_between[1:]))


@pytest.mark.asyncio
async def test_stream_from_document_shares_the_document():
    data = numbered_pages(12)
    doc = PDFDocument(data)
    stream = extract_pages_async_from_document(doc, maxpages=12)
    first = await stream.__anext__()
    del doc
    gc.collect()
    rest = await collect(stream)
    assert [first.pageid] + [p.pageid for p in rest] == list(range(1, 13))


@pytest.mark.asyncio
async def test_stream_from_document_opened_from_a_path(tmp_path):
    path = tmp_path / "doc.pdf"
    path.write_bytes(numbered_pages(4))
    doc = PDFDocument.from_path(str(path))
    pages = await collect(extract_pages_async_from_document(doc))
    assert [text(p) for p in pages] == [f"Page {i}\n" for i in range(4)]
    assert len(doc.get_pages()) == 4  # still usable


@pytest.mark.asyncio
async def test_stream_from_a_document_with_leading_garbage():
    doc = PDFDocument(b"garbage before the header\n" + numbered_pages(3))
    pages = await collect(extract_pages_async_from_document(doc))
    assert [p.pageid for p in pages] == [1, 2, 3]
    # The bytes function checks the header itself.
    with pytest.raises(ValueError) as err:
        extract_pages_async(b"garbage before the header\n" + numbered_pages(3))
    assert str(err.value) == "Failed to extract pages: PDF syntax error: Invalid PDF header"


@pytest.mark.asyncio
@pytest.mark.skipif(QPDF is None, reason="qpdf is not installed")
async def test_encrypted_document(tmp_path):
    src, out = tmp_path / "plain.pdf", tmp_path / "locked.pdf"
    src.write_bytes(numbered_pages(3))
    subprocess.run([QPDF, "--encrypt", "user", "owner", "256", "--", str(src), str(out)], check=True)
    data = out.read_bytes()
    expected = [f"Page {i}\n" for i in range(3)]
    assert [text(p) for p in await collect(extract_pages_async(data, password="user"))] == expected
    doc = PDFDocument(data, password="user")
    assert [text(p) for p in await collect(extract_pages_async_from_document(doc))] == expected
    with pytest.raises(ValueError) as err:
        extract_pages_async(data, password="wrong")
    assert str(err.value).startswith("Failed to extract pages: encryption error:")


@pytest.mark.parametrize("call, error, message", [
    (lambda d: extract_pages_async(d, password=None), TypeError, "argument 'password'"),
    (lambda d: extract_pages_async(d, page_numbers="0"), TypeError, "Can't extract `str` to `Vec`"),
    (lambda d: extract_pages_async(d, page_numbers={0}), TypeError, "argument 'page_numbers'"),
    (lambda d: extract_pages_async(d, maxpages=-1), OverflowError, ""),
    (lambda d: extract_pages_async(d, caching=1), TypeError, "argument 'caching'"),
    (lambda d: extract_pages_async(d, laparams=object()), TypeError, "argument 'laparams'"),
    (lambda d: extract_pages_async(d, laparams=_tessera.LAParams(boxes_flow=2.0)), ValueError,
     "boxes_flow should be None, or a number between -1 and +1"),
    (lambda d: extract_pages_async("file.pdf"), TypeError, "data must be a bytes-like object"),
    (lambda d: extract_pages_async(b"%PDF-1."), ValueError,
     "Failed to extract pages: PDF syntax error: Invalid PDF header"),
    (lambda d: extract_pages_async(b"\x00" + d), ValueError,
     "Failed to extract pages: PDF syntax error: Invalid PDF header"),
    (lambda d: extract_pages_async_from_document(d), TypeError, "argument 'doc'"),
    (lambda d: extract_pages_async_from_document(PDFDocument(d), maxpages=2**64), OverflowError, ""),
    (lambda d: extract_pages_async_from_document(PDFDocument(d), password=""), TypeError, "password"),
])
def test_argument_errors(call, error, message):
    with pytest.raises(error) as err:
        call(numbered_pages(1))
    assert message in str(err.value)


def test_awaitables_need_a_running_loop():
    stream = extract_pages_async(numbered_pages(2))
    for make in (stream.__anext__, stream.aclose, _tessera.async_runtime_poc):
        with pytest.raises(RuntimeError, match="no running event loop"):
            make()


@pytest.mark.parametrize("first_loop", ["closed before the page came", "closed after taking its call back",
                                        "left open and never run again"])
def test_a_stream_goes_on_in_another_loop(first_loop, monkeypatch):
    """An awaitable waits in a first loop; when its page comes, that loop
    refuses the call back (closed), or takes it and drops it unrun (closed
    later), or takes it and is never run again. A second loop then reads the
    rest of the stream in page order, without hanging: awaitables of a
    closed loop take no page (not even those given one before it closed:
    they never received it), one of an open loop keeps the page it is
    given. The threads end when the stream is dropped."""
    count = 200  # more than the stream reads ahead
    before = thread_count()
    first = asyncio.new_event_loop()
    # Holds the pump's call back only: the second loop's own calls, which
    # hand the first loop its outcome, go through.
    gate = CallBackGate(first, monkeypatch, first_only=True)
    stream, (served, pending, future) = waiting_in(first, count)
    assert gate.asked.wait(60)  # the page is made: its call back is asked for
    if first_loop == "closed before the page came":
        first.close()  # refuses the call back
    gate.let_through.set()
    assert gate.answered.wait(60)
    if first_loop == "closed after taking its call back":
        first.close()  # drops the call back it took, unrun
    assert not future.done()
    kept = first_loop.startswith("left open")

    async def rest():
        # The pump is still held, so nothing more is queued: of the first
        # loop's awaitable and these two, the last has to wait, here.
        one, two = stream.__anext__(), stream.__anext__()
        gate.let_go.set()
        return [await one, await two] + await collect(stream)

    other = asyncio.new_event_loop()
    try:
        pages = other.run_until_complete(asyncio.wait_for(rest(), 60))
        assert [p.pageid for p in pages] == list(range(len(served) + 2 if kept else 1, count + 1))
        if kept:
            assert first.run_until_complete(pending).pageid == len(served) + 1
        else:
            with pytest.raises(RuntimeError, match="attached to a different loop"):
                other.run_until_complete(pending)  # nothing can await it
    finally:
        other.close()
        gate.let_go.set()
        first.close()
    del stream, pending, served
    gc.collect()
    assert wait_for_threads(before) <= before


def test_a_stream_whose_loop_dropped_its_call_back_is_freed(monkeypatch):
    """A loop takes the call back for a waiting awaitable and is closed
    without running it; the stream is then dropped unused. The wake-up the
    stream left with the loop refers back to it: the collector must still
    free the stream, and its threads end."""
    count = 200  # more than the stream reads ahead: the pump stays busy
    before = thread_count()
    first = asyncio.new_event_loop()
    gate = CallBackGate(first, monkeypatch)
    gate.let_go.set()
    stream, (served, pending, future) = waiting_in(first, count)
    assert gate.asked.wait(60)
    gate.let_through.set()
    assert gate.answered.wait(60)  # the loop took the call back
    first.close()  # and drops it unrun
    del stream, pending, served, future
    gc.collect()
    assert wait_for_threads(before) <= before


def test_the_class_cannot_be_made_from_python():
    stream = extract_pages_async(numbered_pages(1))
    assert type(stream).__name__ == "AsyncPageStream"
    assert not hasattr(_tessera, "AsyncPageStream")
    with pytest.raises(TypeError):
        type(stream)()


@pytest.mark.parametrize("scenario", ["pending awaitable", "full queue", "unread stream"])
def test_interpreter_exit_with_live_streams(scenario):
    """Streams still alive when the interpreter exits: their threads are
    stopped before anything is torn down; the process exits cleanly."""
    code = f"""
import asyncio, sys
sys.path.insert(0, {os.path.dirname(__file__)!r})
from fixtures.pdfwriter import simple_pdf
import _tessera
DATA = simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page) Tj ET " * 50] * 400)
KEEP = []
async def main():
    s = _tessera.extract_pages_async(DATA)
    KEEP.append(s)
    if {scenario!r} == "pending awaitable":
        KEEP.append(s.__anext__())
    elif {scenario!r} == "full queue":
        await s.__anext__()
        await asyncio.sleep(0.3)
loop = asyncio.new_event_loop()
loop.run_until_complete(main())
print("done", flush=True)
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"
    assert "Fatal" not in run.stderr and "Error" not in run.stderr


def test_aclose_on_one_loop_ends_the_awaitables_of_another(monkeypatch):
    """An awaitable waits in a loop of its own thread; another loop closes
    the stream. The waiting loop is woken and its awaitable ends with
    StopAsyncIteration, while the page made for it is still held back (only
    the close can have woken it); aclose returns once the stream has
    stopped."""
    count = 200  # more than the stream reads ahead
    before = thread_count()
    loop_a = asyncio.new_event_loop()
    gate = CallBackGate(loop_a, monkeypatch, first_only=True)
    waiting_ready = threading.Event()
    shared = {}

    def in_loop_a():
        async def main():
            stream = extract_pages_async(numbered_pages(count, lines=20))
            shared["stream"] = stream
            served, waiting, _ = first_waiting(stream, count)
            waiting_ready.set()
            try:
                await waiting
            except StopAsyncIteration:
                return "ended", len(served)
            return "page", len(served)

        try:
            return loop_a.run_until_complete(main())
        finally:
            loop_a.close()

    async def close():
        return await shared["stream"].aclose()

    waiter = threading.Thread(target=lambda: shared.setdefault("outcome", in_loop_a()), daemon=True)
    closer = threading.Thread(target=lambda: shared.setdefault("closed", asyncio.run(close())), daemon=True)
    waiter.start()
    try:
        assert waiting_ready.wait(60) and gate.asked.wait(60)  # the page is made, its call back held
        closer.start()
        waiter.join(60)
        assert not waiter.is_alive(), "the waiting loop was never woken"
        assert shared["outcome"][0] == "ended"
    finally:
        gate.let_through.set()
        gate.let_go.set()
    closer.join(60)
    assert not closer.is_alive() and shared["closed"] is None
    del shared["stream"]
    gc.collect()
    assert wait_for_threads(before) <= before


@pytest.mark.parametrize("run", range(3))
def test_two_loops_read_one_stream_at_once(run):
    """Two loops in two threads read one stream at the same time: every page
    arrives once, each loop gets its pages in page order, and both end."""
    count = 40
    stream = extract_pages_async(numbered_pages(count, lines=40))
    start = threading.Barrier(2)

    def reader():
        async def read():
            start.wait(60)
            return await page_ids(stream)
        return asyncio.run(read())

    a, b = in_threads(reader, reader)
    assert sorted(a + b) == list(range(1, count + 1))
    assert a == sorted(a) and b == sorted(b)


def test_pages_taken_for_tasks_of_a_closed_loop_are_not_lost():
    """Three tasks each run one step of __anext__ (their pages are ready),
    are cancelled, and their loop is closed without running again: the
    pages never reached them, so a new loop reads them."""
    count = 6
    stream = extract_pages_async(numbered_pages(count))
    first = asyncio.new_event_loop()

    async def one_page():
        page = await stream.__anext__()
        await asyncio.sleep(0.2)  # the next pages are made meanwhile
        return page.pageid

    async def take():
        return await stream.__anext__()

    try:
        assert first.run_until_complete(one_page()) == 1
        tasks = [first.create_task(take()) for _ in range(3)]
        first.call_soon(first.stop)
        first.run_forever()  # one turn: each task runs its first step and waits
        assert not any(t.done() for t in tasks)
        for t in tasks:
            t.cancel()
    finally:
        first.close()
    rest, = in_threads(lambda: asyncio.run(page_ids(stream)))
    assert rest == list(range(2, count + 1))
    del tasks


@pytest.mark.asyncio
@pytest.mark.parametrize("result", [types.SimpleNamespace(pageid="x"), types.SimpleNamespace(pageid=2**80), 42])
async def test_an_awaitable_whose_future_someone_else_completed_takes_nothing(result):
    """The future an awaitable waits on is completed from outside with
    something that is no page; closing the awaitable raises nothing, and
    the stream hands out its own pages, in order, to the next awaitables."""
    count = 200
    stream = extract_pages_async(numbered_pages(count, lines=20))
    served, waiting, future = first_waiting(stream, count)
    future.set_result(result)
    assert waiting.close() is None
    rest = [(await a).pageid for a in served] + await page_ids(stream)
    assert rest == list(range(1, count + 1))


@pytest.mark.asyncio
async def test_aclose_returns_once_the_stream_no_longer_holds_the_buffer():
    view = memoryview(numbered_pages(200, lines=20))
    doc = PDFDocument(view)  # shares the caller's buffer
    stream = extract_pages_async_from_document(doc)
    del doc
    assert (await stream.__anext__()).pageid == 1
    await stream.aclose()
    view.release()  # BufferError while anything still holds the buffer


@pytest.mark.asyncio
async def test_throw_raises_the_given_error_with_its_traceback_and_keeps_the_page():
    stream = extract_pages_async(numbered_pages(3))
    awaitable = stream.__anext__()
    awaitable.send(None)
    try:
        raise KeyError("origin")
    except KeyError as e:
        tb = e.__traceback__
    with pytest.raises(ValueError, match="boom") as info:
        awaitable.throw(ValueError, ValueError("boom"), tb)
    assert tb.tb_frame in [entry.tb_frame for entry in _walk(info.value.__traceback__)]
    assert await page_ids(stream) == [1, 2, 3]


def _walk(tb):
    while tb is not None:
        yield tb
        tb = tb.tb_next

