"""The asyncio page stream: extract_pages_async,
extract_pages_async_from_document and async_runtime_poc. Pages arrive in page
order while later pages are still being made; cancelled awaitables, and
those of a closed loop, lose no page; the stream's threads end when it is
closed or dropped; the event loop is never blocked."""

import asyncio
import gc
import os
import shutil
import sys
import threading
import types

import pytest

import _tessera
from _tessera import PDFDocument, extract_pages_async, extract_pages_async_from_document
from fixtures.limited import SANITIZED, await_progressing, run_limited, run_to_end, wait_for as wait_until
from fixtures.pdfwriter import Name, PDFWriter, add_simple_document, simple_pdf
from fixtures.threads import thread_count, wait_for_threads, wait_for_threads_collected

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


async def collect(stream):
    return [page async for page in stream]


def made_in(loop, make):
    """What `make` (a call that needs a running loop) returns, called in
    `loop`."""
    async def call():
        return make()
    return loop.run_until_complete(call())


# The concurrency tests run this many times each (TESSERA_STRESS_RUNS=50 for
# a run under load).
RUNS = range(int(os.environ.get("TESSERA_STRESS_RUNS", "1")))


def in_threads(*targets):
    """Runs each target in its own thread and returns their results. Threads
    that stop making progress (fixtures/limited.py's rule) fail the test
    instead of hanging it."""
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
    wait_until(lambda: not any(t.is_alive() for t in threads))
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
    assert wait_for_threads_collected(before) <= before


@pytest.mark.asyncio
@pytest.mark.parametrize("run", RUNS)
async def test_cancelled_awaitables_lose_no_page(run):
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


@pytest.mark.parametrize("run", RUNS)
@pytest.mark.parametrize("loops", ["one loop", "two loops"])
@pytest.mark.parametrize("fault", ["cancel before the page", "cancel after assignment", "drop", "loop closed"])
def test_a_ticket_given_back_loses_no_page(testkit, fault, loops, run):
    """An awaitable of a first loop waits for a page and fails before it
    receives one: its task is cancelled before the page comes, or after the
    page was assigned to it (its future completed, the task not resumed
    yet); the awaitable is dropped after the assignment; or its loop is
    closed after taking the call back that brings the page (in two loops,
    once the second loop has assigned the page to it). An awaitable taken
    after it, in the same loop or in a second one, receives page 1, and the
    stream goes on in page order; the threads end with the stream."""
    count = 4
    before = thread_count()
    stream = testkit.held_pages_async(numbered_pages(count))
    first = asyncio.new_event_loop()
    second = first if loops == "one loop" else asyncio.new_event_loop()

    async def take(awaitable):
        return (await awaitable).pageid

    try:
        a = made_in(first, stream.__anext__)
        if fault.startswith("cancel"):
            task = first.create_task(take(a))
            first.run_until_complete(asyncio.sleep(0))  # the task now waits for its page
        else:
            future = a.send(None)  # the first step hands out the future it waits on
            assert not future.done()
        b = made_in(second, stream.__anext__)
        if fault == "cancel before the page":
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                first.run_until_complete(task)
        testkit.release_pages(stream, 1)
        # Page 1 is made and every loop with a waiting awaitable is asked.
        asked = 2 if loops == "two loops" and fault != "cancel before the page" else 1
        wait_until(lambda: testkit.call_backs_taken(stream) >= asked)
        if fault == "cancel after assignment":
            first.call_soon(task.cancel)  # runs after the call back that assigns page 1
            with pytest.raises(asyncio.CancelledError):
                first.run_until_complete(task)
        elif fault == "drop":
            first.run_until_complete(asyncio.wait([future]))  # page 1 is assigned to `a`
            del a
        elif fault == "loop closed":
            if loops == "two loops":
                second.run_until_complete(asyncio.sleep(0))  # its call back assigns page 1 to `a`
            first.close()  # and drops the call back it took, unrun
        testkit.release_pages(stream, count)
        reader = second if not second.is_closed() else asyncio.new_event_loop()

        async def rest():
            head = [(await b).pageid] if reader is second else []
            return head + await page_ids(stream)

        try:
            assert reader.run_until_complete(await_progressing(rest())) == list(range(1, count + 1))
        finally:
            reader.close()
    finally:
        first.close()
        second.close()
    del stream, b
    assert wait_for_threads_collected(before) <= before


@pytest.mark.asyncio
@pytest.mark.parametrize("run", RUNS)
async def test_awaitables_taken_at_once_receive_the_pages_in_call_order(run):
    count = 300
    stream = extract_pages_async(numbered_pages(count))
    outcomes = await asyncio.gather(*[stream.__anext__() for _ in range(count + 2)], return_exceptions=True)
    assert [p.pageid for p in outcomes[:count]] == list(range(1, count + 1))
    assert [type(e) for e in outcomes[count:]] == [StopAsyncIteration] * 2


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
async def test_the_loop_is_never_blocked(testkit):
    """A ticker that only yields to the loop keeps running while pages are
    awaited: while an awaitable waits for a page that is held back, the
    loop turns, and only the ticker lets the pages go; pages already
    waiting are handed out one loop turn apart."""
    count = 300
    stream = testkit.held_pages_async(numbered_pages(count, lines=20))
    ticks, stop = 0, False

    async def ticker():
        nonlocal ticks
        while not stop:
            await asyncio.sleep(0)
            ticks += 1
            if ticks == 100:
                testkit.release_pages(stream, count)

    task = asyncio.create_task(ticker())
    page = await stream.__anext__()
    assert page.pageid == 1 and ticks >= 100
    ticks_between = []
    async for _ in stream:
        ticks_between.append(ticks)
    stop = True
    await task
    assert len(ticks_between) == count - 1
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
    run_to_end([QPDF, "--encrypt", "user", "owner", "256", "--", str(src), str(out)], check=True)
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


@pytest.mark.parametrize("first_loop", ["closed before the page came", "refuses its call back",
                                        "left open and never run again"])
def test_a_stream_goes_on_in_another_loop(testkit, first_loop):
    """An awaitable waits in a first loop, which is closed before its page
    comes, or refuses the call back that brings it, or takes the call back
    and is never run again. A second loop then reads the rest of the stream,
    every page once, without hanging: an awaitable of a closed or refusing
    loop takes no page, one of an open loop keeps the page it is given, and
    the end waits until that awaitable has received it. The threads end when
    the stream is dropped."""
    count = 6
    before = thread_count()
    stream = testkit.held_pages_async(numbered_pages(count))
    first = asyncio.new_event_loop()
    pending = made_in(first, stream.__anext__)
    assert not pending.send(None).done()
    if first_loop == "closed before the page came":
        first.close()
    elif first_loop == "refuses its call back":
        testkit.refuse_call_backs(stream, first)
    testkit.release_pages(stream, count)
    kept = first_loop.startswith("left open")
    other = asyncio.new_event_loop()
    async def next_or_end():
        try:
            return (await stream.__anext__()).pageid
        except StopAsyncIteration:
            return "end"

    try:
        if kept:
            pages = [other.run_until_complete(await_progressing(next_or_end())) for _ in range(count - 1)]
            end = other.create_task(next_or_end())
            other.run_until_complete(asyncio.sleep(0.1))
            assert not end.done()  # page 1 may still come back
        else:
            pages = other.run_until_complete(await_progressing(page_ids(stream)))
        if first_loop == "refuses its call back":
            # The refusal may be met only once the second loop's first
            # awaitable has page 2 (page 1 having gone to the waiting one):
            # page 1 then goes to the next awaitable.
            assert pages in (list(range(1, count + 1)), [2, 1] + list(range(3, count + 1)))
        else:
            assert pages == list(range(2 if kept else 1, count + 1))
        if kept:
            assert first.run_until_complete(pending).pageid == 1
            assert other.run_until_complete(await_progressing(end)) == "end"
        else:
            with pytest.raises(RuntimeError, match="attached to a different loop"):
                other.run_until_complete(pending)  # nothing can await it
    finally:
        other.close()
        first.close()
    del stream, pending
    assert wait_for_threads_collected(before) <= before


@pytest.mark.parametrize("first_loop", ["closed", "left open"])
def test_a_stream_whose_loop_took_its_call_back_is_freed(testkit, first_loop):
    """A loop takes the call back for a waiting awaitable and never runs it
    (it is closed, or left open); the stream is then dropped unused. The
    call back the loop holds does not keep the stream: it is freed, and its
    threads end."""
    before = thread_count()
    stream = testkit.held_pages_async(numbered_pages(200))
    first = asyncio.new_event_loop()
    try:
        pending = made_in(first, stream.__anext__)
        future = pending.send(None)
        testkit.release_pages(stream, 1)
        wait_until(lambda: testkit.call_backs_taken(stream) >= 1)  # the loop took the call back
        if first_loop == "closed":
            first.close()  # and drops it unrun
        del stream, pending, future
        assert wait_for_threads_collected(before) <= before
    finally:
        first.close()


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
    run = run_to_end([sys.executable, "-c", code], text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout == "done\n"
    assert "Fatal" not in run.stderr and "Error" not in run.stderr


CTRL_C = r"""
import asyncio, os, signal, threading, time
from fixtures.threads import thread_count as threads, wait_for, wait_for_threads_collected

def collected(before):
    return wait_for_threads_collected(before) <= before

def ended(before):
    # Whether the thread count comes back to `before` (while the threads
    # that end make progress).
    return wait_for(lambda: threads() <= before)

got = []

async def read(stream):
    async for page in stream:
        got.append(page.pageid)
        if len(got) == 1:
            # A real SIGINT, sent from another thread while the loop waits:
            # the reader goes on only once it has been sent, so it comes
            # before the stream's end however the threads are scheduled.
            sent = threading.Event()
            threading.Thread(target=lambda: (os.kill(os.getpid(), signal.SIGINT), sent.set())).start()
            while not sent.is_set():
                await asyncio.sleep(0.01)
        await asyncio.sleep(0.01)

def case(how):
    got.clear()
    before = threads()
    stream = extract_pages_async(DATA)
    if how == "asyncio.run":
        try:
            asyncio.run(read(stream))
            return "not interrupted"
        except KeyboardInterrupt:
            pass
        del stream
        return ["threads left", "ended"][ended(before)]
    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, context: None)
    task = loop.create_task(read(stream))
    try:
        loop.run_until_complete(task)
        return "not interrupted"
    except KeyboardInterrupt:
        pass
    if how == "resumed":
        # The interrupt may have ended the task itself: a new reader reads
        # what it left. Read to its end, the stream (still held) has no
        # thread left.
        loop.run_until_complete(task if not task.done() else read(stream))
        if sorted(got) != list(range(1, 201)):
            return "pages lost"
        return ["threads left", "ended"][ended(before)]
    # The loop is dropped with its task pending (or ended by the interrupt,
    # its done call back still queued): the loop, the task and what they
    # wait on hold each other, and the stream, until the collector frees
    # them.
    del task, loop, stream
    return ["threads left", "ended"][collected(before)]

print([case(how) for how in ("asyncio.run", "resumed", "abandoned")])
"""


def test_ctrl_c_during_a_stream_leaves_no_thread_once_the_stream_is_gone():
    """A real SIGINT while a loop reads a 200-page stream. Under asyncio.run
    (which cancels the reading task) the stream's threads end with it. A
    loop run again after the interrupt reads every page, and once the
    stream has ended no thread of it is left, though it is still held. A
    loop dropped with its task still pending keeps the stream alive, with
    its threads, until the collector frees that task: they end then (a
    collection that meets the pump calling into that loop comes too early;
    a later one frees them)."""
    out = run_limited(CTRL_C, data=numbered_pages(200), seconds=30, megabytes=2000)
    assert out.strip() == str(["ended"] * 3)


@pytest.mark.parametrize("run", RUNS)
def test_aclose_on_one_loop_ends_the_awaitables_of_another(testkit, run):
    """An awaitable waits in a loop of its own thread; another loop closes
    the stream. The waiting loop is woken and its awaitable ends with
    StopAsyncIteration, while every page is still held back (only the close
    can have woken it); aclose returns once the stream has stopped."""
    before = thread_count()
    stream = testkit.held_pages_async(numbered_pages(20))
    waiting = threading.Event()

    def wait_in_a_loop():
        async def main():
            awaitable = stream.__anext__()
            waiting.set()
            try:
                await awaitable
            except StopAsyncIteration:
                return "ended"
            return "page"
        return asyncio.run(main())

    async def close():
        return await stream.aclose()

    def close_in_another():
        wait_until(waiting.is_set)
        return asyncio.run(close())

    assert in_threads(wait_in_a_loop, close_in_another) == ["ended", None]
    del stream
    assert wait_for_threads_collected(before) <= before


@pytest.mark.parametrize("run", range(max(3, len(RUNS))))
def test_two_loops_read_one_stream_at_once(run):
    """Two loops in two threads read one stream at the same time: every page
    arrives once, each loop gets its pages in page order, and both end."""
    count = 40
    stream = extract_pages_async(numbered_pages(count, lines=40))
    start = threading.Barrier(2)

    def reader():
        async def read():
            start.wait()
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
@pytest.mark.parametrize("awaitable", ["closed", "kept"])
@pytest.mark.parametrize("result", [types.SimpleNamespace(pageid="x"), types.SimpleNamespace(pageid=2**80), 42])
async def test_an_awaitable_whose_future_someone_else_completed_takes_nothing(testkit, result, awaitable):
    """The future an awaitable waits on is completed from outside with
    something that is no page; the awaitable is then closed (which raises
    nothing) or kept without being resumed. Either way the stream hands out
    its own pages, in order, to the next awaitables."""
    count = 5
    stream = testkit.held_pages_async(numbered_pages(count))
    waiting = stream.__anext__()
    future = waiting.send(None)
    assert not future.done()
    future.set_result(result)
    if awaitable == "closed":
        assert waiting.close() is None
    else:
        await asyncio.sleep(0)  # the future's call backs run
    testkit.release_pages(stream, count)
    assert await page_ids(stream) == list(range(1, count + 1))
    if awaitable == "kept":
        with pytest.raises(StopIteration) as stop:
            waiting.send(None)
        assert stop.value.value is result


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



@pytest.mark.parametrize("run", RUNS)
def test_dropped_streams_keep_few_threads(run):
    """10^4 streams over a one-page document, each made and dropped unread,
    under a 6 GiB address-space limit: no creation fails, and the threads of
    the dropped streams stay those of a handful of streams (a dropped
    stream's pump ends without starting its workers, or stops them at once,
    and a stream made while more than four dropped streams' pumps are ending
    makes no thread: its pump runs on one of theirs once it has ended)."""
    code = r"""
import os, threading, time
peak, failures, stop = 0, [], False

def watch():
    global peak
    while not stop:
        peak = max(peak, len(os.listdir("/proc/self/task")))
        time.sleep(0.0002)

before = len(os.listdir("/proc/self/task"))
watcher = threading.Thread(target=watch)
watcher.start()
for _ in range(10_000):
    try:
        stream = extract_pages_async(DATA)
    except Exception as e:
        failures.append(str(e))
    stream = None
stop = True
watcher.join()
print(len(failures), peak - before - 1, failures[:1])
"""
    out = run_limited(code, data=numbered_pages(1), seconds=60, megabytes=6 * 1024, address_space=True)
    failed, extra, first = out.split(" ", 2)
    assert (int(failed), first.strip()) == (0, "[]")
    # The threads of six streams at most: the two live ones (the one being
    # made, and the one it replaces) and the four stopping ones a stream
    # made starts beside (before: 200 and more). A stream's threads are its
    # pump and the workers its pump starts, a worker a page up to one a CPU.
    cpus = len(os.sched_getaffinity(0))
    assert int(extra) <= (2 + 4) * (1 + cpus)


def outcome_of(step):
    """What one step of an awaitable's awaiting hands out: a page's number,
    "end", or the future it waits on."""
    try:
        return step()
    except StopIteration as stop:
        return stop.value.pageid
    except StopAsyncIteration:
        return "end"


@pytest.mark.asyncio
async def test_a_page_given_back_comes_before_the_end(testkit):
    """Six awaitables of a 4-page stream wait at once; once pages 1-4 are
    theirs, page 2's awaitable is abandoned (as a cancelled task's is).
    Page 2 goes to the fifth awaitable, and only the sixth gets the end,
    once no awaitable holds a page any more: the stream hands out nothing
    after it said it had ended."""
    stream = testkit.held_pages_async(numbered_pages(4))
    awaitables = [stream.__anext__() for _ in range(6)]
    futures = [a.send(None) for a in awaitables]
    assert not any(f.done() for f in futures)
    testkit.release_pages(stream, 4)
    await await_progressing(asyncio.gather(*futures[:4]))
    awaitables[1].close()
    outcomes = []
    for a, f in zip(awaitables[:1] + awaitables[2:], futures[:1] + futures[2:]):
        await await_progressing(f)
        outcomes.append(outcome_of(lambda: a.send(None)))
    assert outcomes == [1, 3, 4, 2, "end"]
    assert await page_ids(stream) == []


# The race is run several times; under the sanitizers (which make each run
# ten times as long) once, for what they watch: the memory of its paths.
@pytest.mark.asyncio
@pytest.mark.parametrize("run", range(max(1 if SANITIZED else 4, len(RUNS))))
async def test_no_awaitable_gets_the_end_while_a_page_is_to_come(run):
    """2,000 tasks each await one page of a 1,500-page stream at once; every
    third is cancelled by the task before it once that one has its page, so
    that the page it was given (or is about to be) goes back, at every stage
    of the stream. In the order the outcomes are received (the tasks', then
    the stream's read to its end), no page comes after an end, and every
    page comes once. Racy: run several times."""
    count, tasks_made = 1500, 2000
    stream = extract_pages_async(numbered_pages(count))
    log = []

    async def one(i):
        try:
            log.append((await stream.__anext__()).pageid)
        except StopAsyncIteration:
            log.append("end")
            return
        if (i + 1) % 3 == 0 and i + 1 < tasks_made:
            tasks[i + 1].cancel()

    tasks = [asyncio.create_task(one(i)) for i in range(tasks_made)]
    await await_progressing(asyncio.gather(*tasks, return_exceptions=True))
    log += await page_ids(stream)
    pages = [o for o in log if o != "end"]
    first_end = log.index("end") if "end" in log else len(log)
    assert (sorted(pages), first_end) == (list(range(1, count + 1)), len(pages))


def test_the_end_waits_for_a_page_held_in_a_loop_that_then_closes(testkit):
    """An awaitable of a first loop is given page 1 and never receives it;
    a second loop reads page 2 and then waits for the end, which does not
    come while page 1 may still come back. The first loop is then closed
    without running again: page 1 goes to the waiting awaitable, and the
    end comes after it."""
    stream = testkit.held_pages_async(numbered_pages(2))
    first, other = asyncio.new_event_loop(), asyncio.new_event_loop()

    async def one():
        return (await stream.__anext__()).pageid

    try:
        pending = made_in(first, stream.__anext__)
        assert not pending.send(None).done()
        testkit.release_pages(stream, 2)
        assert other.run_until_complete(await_progressing(one())) == 2
        task = other.create_task(page_ids(stream))
        other.run_until_complete(asyncio.sleep(0.1))
        assert not task.done()
        first.close()
        assert other.run_until_complete(await_progressing(task)) == [1]
    finally:
        first.close()
        other.close()
