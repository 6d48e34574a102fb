"""Errors raised by the loops and futures the async page stream calls into:
an interrupt or a lack of memory reaches the caller whose call met it (or,
on the stream's own thread, is reported as unraisable and the wake-up is
tried again); a loop counts as closed only when it says so; a round of the
stream's work that stops halfway loses none of it; and no error escapes the
collector's clearing of an awaitable. Each case runs in a limited child, so
that a hang or an abort fails that case only."""

import json

import os

import pytest

from fixtures.limited import run_limited
from fixtures.pdfwriter import simple_pdf


# `make test-stress` runs every case of this file TESSERA_STRESS_RUNS times.
@pytest.fixture(autouse=True, params=range(int(os.environ.get("TESSERA_STRESS_RUNS", "1"))))
def stress_run(request):
    return request.param

# What every child starts with: a loop class whose listed calls raise on cue,
# and whose futures (made by create_future) do the same.
HOSTILE = r"""
import asyncio, gc, json, sys, time
import _tessera_testkit as testkit
from fixtures.pdfwriter import simple_pdf

def numbered(count):
    return simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i for i in range(count)])

UNRAISABLE = []
sys.unraisablehook = lambda u: UNRAISABLE.append(u.exc_type.__name__)

class HostileLoop(asyncio.SelectorEventLoop):
    '''Counts the calls the stream makes into it and its futures; the k-th
    call of the armed name raises the armed error.'''
    def arm(self, name, k, exc):
        self.armed, self.calls, self.injected = (name, k, exc), {}, 0
    def hit(self, name):
        armed = getattr(self, "armed", None)
        self.calls = getattr(self, "calls", {})
        self.calls[name] = self.calls.get(name, 0) + 1
        if armed and armed[0] == name and armed[1] == self.calls[name]:
            self.injected += 1
            raise armed[2]("injected")
    def is_closed(self):
        self.hit("is_closed")
        return super().is_closed()
    def call_soon_threadsafe(self, *a, **k):
        self.hit("call_soon_threadsafe")
        return super().call_soon_threadsafe(*a, **k)
    def create_future(self):
        self.hit("create_future")
        return HostileFuture(loop=self)

class HostileFuture(asyncio.Future):
    def done(self):
        self.get_loop().hit("done")
        return super().done()
    def add_done_callback(self, fn, **k):
        if type(fn).__name__ == "AsyncPageStreamCallBack":  # the stream's, not a task's
            self.get_loop().hit("add_done_callback")
        return super().add_done_callback(fn, **k)
    def remove_done_callback(self, fn):
        self.get_loop().hit("remove_done_callback")
        return super().remove_done_callback(fn)
    def set_result(self, value):
        self.get_loop().hit("set_result")
        return super().set_result(value)
    def __await__(self):
        self.get_loop().hit("__await__")
        return super().__await__()

# Waits while the stream's threads make progress (the hang rule of
# fixtures/limited.py): an AssertionError once they are hung.
from fixtures.limited import Progress, wait_for as wait_until
"""

INJECTED = {"KeyboardInterrupt": KeyboardInterrupt, "MemoryError": MemoryError}


def run_child(code, seconds=20):
    # The children block on loops: CPU time stays low, a hang ends by the
    # hang rule (fixtures/limited.py).
    out = run_limited(HOSTILE + code, seconds=seconds, megabytes=400)
    return json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "MemoryError"])
@pytest.mark.parametrize("call", ["is_closed", "call_soon_threadsafe"])
def test_another_loop_that_raises_keeps_its_tickets(call, exc):
    """A hostile loop B waits for page 1 while a plain loop A reads the
    rest; B's first `call` after that raises `exc`. The error reaches A's
    reader (when A's call met it) or is reported as unraisable (when the
    stream's thread met it), exactly once; B is not taken for closed: it
    still receives page 1, and A the others in order, then the end."""
    out = run_child(f"""
stream = testkit.held_pages_async(numbered(4))
B = HostileLoop()
async def make():
    return stream.__anext__()
waiting = B.run_until_complete(make())
assert not waiting.send(None).done()
B.arm({call!r}, 1, {exc})
testkit.release_pages(stream, 4)
A = asyncio.new_event_loop()
got, raised = [], []
async def read():
    while len(got) < 3:
        got.append((await stream.__anext__()).pageid)
async def end():
    try:
        await stream.__anext__()
    except StopAsyncIteration:
        return "end"
for _ in range(5):
    try:
        A.run_until_complete(read())
        break
    except {exc} as e:
        raised.append(str(e))
async def finish():
    return (await waiting).pageid
first = B.run_until_complete(finish())
then = A.run_until_complete(end())
print(json.dumps({{"b": first, "a": got, "then": then, "raised": raised, "unraisable": UNRAISABLE,
                  "injected": B.injected}}))
""")
    assert out["b"] == 1
    assert (out["a"], out["then"]) == ([2, 3, 4], "end")
    assert out["injected"] == 1
    assert len(out["raised"]) + out["unraisable"].count(exc) == 1
    assert out["raised"] in ([], ["injected"])


def test_a_lack_of_memory_on_the_stream_thread_is_reported_and_the_wake_up_tried_again():
    """The stream's own thread asks the loop of a waiting task to call back,
    and the loop's call_soon_threadsafe runs out of memory once: the error is
    reported as unraisable, the call back asked for again, and the task gets
    its page."""
    out = run_child("""
stream = testkit.held_pages_async(numbered(2))
L = HostileLoop()
async def take():
    return (await stream.__anext__()).pageid
task = L.create_task(take())
L.run_until_complete(asyncio.sleep(0))
L.arm("call_soon_threadsafe", 1, MemoryError)
testkit.release_pages(stream, 2)
wait_until(lambda: L.calls.get("call_soon_threadsafe", 0) >= 2)
print(json.dumps({"page": L.run_until_complete(task), "unraisable": UNRAISABLE}))
""")
    assert out == {"page": 1, "unraisable": ["MemoryError"]}


def test_a_lack_of_memory_as_the_stream_thread_takes_results_in_ends_the_stream_with_it():
    """The stream's own thread runs out of memory as it takes in the results
    its workers sent: the stream ends with a MemoryError after the pages it
    gave (before, the error left the thread and ended the process), and the
    next stream reads whole."""
    out = run_child("""
stream = testkit.held_pages_async(numbered(12))
testkit.fail_taking_in(stream)
testkit.release_pages(stream, 12)
async def read(s):
    got = []
    try:
        async for page in s:
            got.append(page.pageid)
    except Exception as e:
        return got, type(e).__name__
    return got, None
got, error = asyncio.run(read(stream))
again = testkit.held_pages_async(numbered(12))
testkit.release_pages(again, 12)
print(json.dumps({"got": got, "error": error, "again": asyncio.run(read(again))}))
""")
    assert out["error"] == "MemoryError" and out["got"] == list(range(1, len(out["got"]) + 1)), out
    assert out["again"] == [list(range(1, 13)), None]


# The stream's calls into loops and futures, and how many of each to try.
CALLS = ["create_future", "is_closed", "call_soon_threadsafe", "done", "add_done_callback",
         "remove_done_callback", "set_result"]
MAX_K = 8


@pytest.mark.parametrize("call", CALLS)
def test_a_loop_resumed_after_an_interrupt_finishes_its_tasks(call):
    """Three tasks wait for pages, a fourth reads the rest and closes the
    stream. The k-th `call` (k = 1 to 8) raises KeyboardInterrupt; the loop
    is run again after each interrupt until its tasks are done. No task
    hangs, and every page reaches exactly one reader (a task the interrupt
    ended leaves its page to the next ones)."""
    out = run_child(f"""
def scenario(k):
    stream = testkit.held_pages_async(numbered(5))
    L = HostileLoop()
    L.arm({call!r}, k, KeyboardInterrupt)
    got = []
    async def take():
        got.append((await stream.__anext__()).pageid)
    async def rest():
        async for page in stream:
            got.append(page.pageid)
        await stream.aclose()

    def drive(task):
        for _ in range(20):
            fired = []
            watchdog = L.call_later(5, lambda: (fired.append(True), L.stop()))
            try:
                L.run_until_complete(task)
                return
            except KeyboardInterrupt:
                if task.done():
                    return  # the interrupt ended the task itself
            except RuntimeError as e:
                if "stopped before" not in str(e):
                    raise
                if fired:
                    raise AssertionError("hung")
                # Not the watchdog: an earlier run_until_complete whose task
                # ended in the same pass of the loop as an interrupt left its
                # stop queued, and it stopped this run. Run again.
            finally:
                watchdog.cancel()

    try:
        tasks = [L.create_task(take()) for _ in range(3)]
        drive(L.create_task(asyncio.sleep(0)))
        testkit.release_pages(stream, 5)
        for t in tasks:
            drive(t)
        drive(L.create_task(rest()))
        L.armed = None
        drive(L.create_task(rest()))  # what an ended task left
    except AssertionError:
        return "hung"
    finally:
        L.close()
    if not L.calls.get({call!r}, 0) and not L.injected:
        return "absent"
    return sorted(got)

print(json.dumps({{k: scenario(k) for k in range(1, {MAX_K} + 1)}}))
""", seconds=60)
    results = {int(k): v for k, v in out.items()}
    hung = [k for k, v in results.items() if v == "hung"]
    assert not hung, f"hung at k = {hung} of {sum(v != 'absent' for v in results.values())} calls"
    for k, v in results.items():
        assert v == "absent" or v == [1, 2, 3, 4, 5], (k, v)


@pytest.mark.parametrize("first, second, raised, unraisable", [
    ("ValueError", "KeyboardInterrupt", ["KeyboardInterrupt", "second", "ValueError"], []),
    ("KeyboardInterrupt", "ValueError", ["KeyboardInterrupt", "first", "NoneType"], ["ValueError"]),
    ("KeyboardInterrupt", "MemoryError", ["KeyboardInterrupt", "first", "NoneType"], ["MemoryError"]),
    ("ValueError", "RuntimeError", ["ValueError", "first", "NoneType"], ["RuntimeError"]),
])
def test_a_failed_step_gives_its_page_back_and_passes_the_interrupt_on(first, second, raised, unraisable):
    """Page 1 is assigned to a first awaitable, whose first step then fails:
    its future's done() raises `first`. The step gives page 1 back, and the
    round that hands it to a second awaitable meets `second`. The step
    raises the interrupt or lack of memory of the two (with the other error
    as its context), or else the first error, the other one reported as
    unraisable; the second awaitable receives page 1, and page 2 and the
    end follow."""
    out = run_child(f"""
class Faults(HostileLoop):
    faults, futures = [], []
    def hit(self, name):
        if name == "done" and self.faults:
            raise self.faults.pop(0)
    def create_future(self):
        self.futures.append(super().create_future())
        return self.futures[-1]
stream = testkit.held_pages_async(numbered(2))
L = Faults()
async def make():
    return stream.__anext__(), stream.__anext__()
a, b = L.run_until_complete(make())
testkit.release_pages(stream, 1)
progress = Progress()
while not L.futures[0].done() and not progress.hung():
    L.run_until_complete(asyncio.sleep(0.001))  # the call back assigns page 1 to `a`
L.faults = [{first}("first"), {second}("second")]
async def step():
    try:
        a.send(None)
    except BaseException as e:
        return [type(e).__name__, str(e), type(e.__context__).__name__]
async def take(awaitable):
    return (await awaitable).pageid
async def rest():
    return [p.pageid async for p in stream]
got = L.run_until_complete(step())
page = L.run_until_complete(take(b))
testkit.release_pages(stream, 1)
print(json.dumps({{"raised": got, "unraisable": UNRAISABLE, "pages": [page] + L.run_until_complete(rest())}}))
""")
    assert out == {"raised": raised, "unraisable": unraisable, "pages": [1, 2]}


HANDOFF = r"""
import threading

class MainTrap(asyncio.SelectorEventLoop):
    '''Its first call of the armed name from the main thread raises the
    armed error.'''
    armed, injected = None, 0
    def trap(self, name):
        if self.armed and self.armed[0] == name and threading.current_thread() is threading.main_thread():
            error, self.armed = self.armed[1], None
            self.injected += 1
            raise error("injected")
    def is_closed(self):
        self.trap("is_closed")
        return super().is_closed()
    def call_soon_threadsafe(self, *a, **k):
        self.trap("call_soon_threadsafe")
        return super().call_soon_threadsafe(*a, **k)

def handoff(call, error, loops):
    '''The main loop holds page 1's awaitable; `loops` loops, each in a
    thread of its own, wait for the pages after it, and page 2's work waits
    at its start (so the stream's own thread waits in the core for it). The
    main loop closes its awaitable, and the first call of `call` into each
    waiting loop from the main thread raises `error`. What close raised;
    what the waiting loops received before page 2 was let go (by loop);
    every page read, by anyone.'''
    testkit.hold_page_run(1)
    try:
        return handoff_held(call, error, loops)
    finally:
        testkit.let_page_run_go()  # never left waiting: the stream's end joins its workers

def handoff_held(call, error, loops):
    stream = testkit.held_pages_async(numbered(loops + 2))
    testkit.release_pages(stream, loops + 2)  # the stream holds none back
    main = asyncio.new_event_loop()
    async def hold():
        first = stream.__anext__()
        future = first.send(None)  # None: a bare yield, the future was done at once
        while future is not None and not future.done():  # page 1 is `first`'s
            await asyncio.sleep(0.001)
        return first
    first = main.run_until_complete(hold())
    others = [MainTrap() for _ in range(loops)]
    got, waiting, lock = {}, [], threading.Lock()
    def wait(i):
        async def take():
            awaitable = stream.__anext__()
            waiting.append(i)
            page = (await awaitable).pageid
            with lock:
                got[i] = page
        others[i].run_until_complete(take())
    threads = [threading.Thread(target=wait, args=(i,)) for i in range(loops)]
    for i, t in enumerate(threads):
        t.start()
        wait_until(lambda: len(waiting) > i)  # the tickets in thread order
    main.run_until_complete(asyncio.sleep(0))  # nothing of the stream's left to run on the main loop
    for loop in others:
        loop.armed = (call, error)
    async def give_back():
        try:
            first.close()
        except BaseException as e:
            return type(e).__name__
    raised = main.run_until_complete(give_back())
    for loop in others:
        loop.armed = None
    # Page 1 stranded, nothing moves: the wait fails.
    wait_until(lambda: got or not any(t.is_alive() for t in threads))
    with lock:
        before = dict(got)
    testkit.let_page_run_go()
    for t in threads:
        t.join()
    async def rest():
        return [p.pageid async for p in stream]
    pages = list(got.values()) + main.run_until_complete(rest())
    for loop in others + [main]:
        loop.close()
    return {"raised": raised, "injected": sum(loop.injected for loop in others),
            "before": {str(k): v for k, v in before.items()}, "pages": sorted(pages)}

def repeat(call, error, loops, runs):
    outs = []
    for _ in range(runs):
        del UNRAISABLE[:]
        out = handoff(call, error, loops)
        out["unraisable"] = list(UNRAISABLE)
        outs.append(out)
        if out["before"] != {"0": 1}:
            break  # one stranded loop is enough to show it
    return outs
"""

# How often each case runs the scenario in its child (a race shows in some
# runs only).
HANDOFF_RUNS = 20


@pytest.mark.parametrize("loops", [1, 2])
@pytest.mark.parametrize("exc", ["KeyboardInterrupt", "MemoryError"])
@pytest.mark.parametrize("call", ["is_closed", "call_soon_threadsafe"])
def test_an_interrupt_at_a_handoff_to_another_loop_still_hands_the_page_on(call, exc, loops):
    """The main loop closes the awaitable that holds page 1 while one or two
    loops in threads wait for the next pages, and page 2 is still at work;
    the main thread's first `call` into each waiting loop raises `exc`. The
    close raises it (a second one, met by the same call, is reported as
    unraisable), and page 1 still reaches the first waiting loop before
    page 2 is done. Then every page is read exactly once. The scenario runs
    HANDOFF_RUNS times; in most runs the close meets the error."""
    out = run_child(HANDOFF + f"print(json.dumps(repeat({call!r}, {exc}, {loops}, {HANDOFF_RUNS})))",
                    seconds=60)
    for run in out:
        # No call into a waiting loop is made when a call back is on its way
        # to it already (the stream's thread asked it first): nothing raises.
        assert run["raised"] == (exc if run["injected"] else None), run
        assert run["unraisable"] == [exc] * max(run["injected"] - 1, 0), run
        assert run["before"] == {"0": 1}, run
        assert run["pages"] == list(range(1, loops + 3)), run
    assert sum(run["injected"] > 0 for run in out) >= HANDOFF_RUNS * 3 // 4, out


def test_the_collector_clearing_an_awaitable_never_aborts():
    """The collector clears an awaitable that holds page 1 (a cycle through
    its stream holds it), and the page goes on to the next waiting
    awaitable, whose future's set_result raises KeyboardInterrupt. The
    process goes on, with the error reported as unraisable."""
    out = run_child("""
gc.disable()  # only the collection below may run: it relies on the generations' order
class Loop(HostileLoop):
    aged = False
    def create_future(self):
        f = super().create_future()
        if not self.aged:
            # The stream and its first future age before the awaitable is
            # made: a full collection then meets (and clears) the awaitable
            # first.
            self.aged = True
            gc.collect(0)
        return f
L = Loop()
async def main():
    stream = testkit.held_pages_async(numbered(2))
    first = stream.__anext__()
    future = first.send(None)
    second = stream.__anext__()
    second.send(None)
    testkit.release_pages(stream, 1)
    while not future.done():  # page 1 is assigned to `first`, its future completed
        await asyncio.sleep(0.01)
    future.cycle = [first, second]  # the stream's last holders, in a cycle through it
    L.arm("set_result", 1, KeyboardInterrupt)
    del stream, first, second, future
    return gc.collect() > 0
collected = L.run_until_complete(main())
async def again():
    stream = testkit.held_pages_async(numbered(1))
    testkit.release_pages(stream, 1)
    return [p.pageid async for p in stream]
after = L.run_until_complete(again())
print(json.dumps({"collected": collected, "injected": L.injected, "unraisable": UNRAISABLE, "after": after}))
""")
    assert out == {"collected": True, "injected": 1, "unraisable": ["KeyboardInterrupt"], "after": [1]}


SWEEP = r"""
import threading

class Sweep:
    '''Counts the calls the streams make into every SweepLoop and its
    futures, on every thread; the k-th raises KeyboardInterrupt.'''
    lock = threading.Lock()
    at = calls = fired = 0
    @classmethod
    def arm(cls, k):
        with cls.lock:
            cls.at, cls.calls = k, 0

class SweepLoop(HostileLoop):
    def hit(self, name):
        with Sweep.lock:
            Sweep.calls += 1
            if Sweep.calls != Sweep.at:
                return
            Sweep.fired += 1
        raise KeyboardInterrupt(name)

def drive(loop, tasks):
    '''Runs `loop` until `tasks` are done, again after each interrupt (the
    tasks are not cancelled); False once nothing moves in the process (the
    hang rule of fixtures/limited.py).'''
    progress = Progress(others=False)
    while not all(t.done() for t in tasks):
        if progress.hung():
            return False
        waiter = asyncio.Future(loop=loop)  # not the trap's
        def check(_=None):
            if not waiter.done() and all(t.done() for t in tasks):
                waiter.set_result(None)
        for t in tasks:
            t.add_done_callback(check)
        # Back now and then to look at the process's progress.
        timer = loop.call_later(1.0, lambda: waiter.done() or waiter.set_result(None))
        try:
            loop.run_until_complete(waiter)
        except KeyboardInterrupt:
            pass
        except RuntimeError as e:
            # The stop of a run that ended in the same pass of the loop as
            # an interrupt stopped this one.
            if "stopped before" not in str(e):
                raise
        finally:
            timer.cancel()
            for t in tasks:
                t.remove_done_callback(check)
    return True

def scenario(k, pages, loops):
    '''Two tasks on each loop read one stream (the loops after the first in
    threads of their own), one with `async for`, one keeping each awaitable
    in a variable (so that the frame of a task the interrupt ended still
    holds it); the k-th call raises KeyboardInterrupt. Then a new task on the
    first loop reads what is left.'''
    stream = extract_pages_async(numbered(pages))
    got, lock = [], threading.Lock()
    async def for_loop():
        async for page in stream:
            with lock:
                got.append(page.pageid)
    async def kept():
        while True:
            awaitable = stream.__anext__()
            try:
                page = await awaitable
            except StopAsyncIteration:
                return
            with lock:
                got.append(page.pageid)
    start, ended, made = threading.Barrier(loops), [], []
    def run():
        loop = SweepLoop()
        loop.set_exception_handler(lambda loop, context: None)
        made.append(loop)
        tasks = [loop.create_task(for_loop()), loop.create_task(kept())]
        start.wait()
        ended.append(drive(loop, tasks))
    Sweep.arm(k)
    others = [threading.Thread(target=run, daemon=True) for _ in range(loops - 1)]
    for t in others:
        t.start()
    run()
    for t in others:
        t.join()
    calls = Sweep.calls
    Sweep.arm(0)
    ended.append(drive(made[0], [made[0].create_task(kept())]))
    for loop in made:
        if not loop.is_running():
            loop.close()
    return calls, ended == [True] * (loops + 1), sorted(got) == list(range(1, pages + 1))

def sweep(pages, loops):
    points, ends, whole = scenario(0, pages, loops)
    bad = [] if ends and whole else [0]
    for k in range(1, points + 1):
        _, ends, whole = scenario(k, pages, loops)
        if not (ends and whole):
            bad.append(k)
            if len(bad) == 3:
                break  # enough to show it, without waiting out every hang
    return {"points": points, "fired": Sweep.fired, "bad": bad}
"""


@pytest.mark.parametrize("pages, loops", [(12, 1), (24, 2)])
def test_an_interrupt_at_any_call_loses_no_page_and_the_stream_ends(pages, loops):
    """Every call the stream makes into a loop or a future, counted in an
    untrapped run, raises KeyboardInterrupt in a run of its own: the
    awaitable whose step it ends gives its page back at once, even while
    its task's frame still holds it. Each loop is run again until its tasks
    are done, and a new reader reads what is left: every run ends, and
    every page is received exactly once."""
    out = run_child(SWEEP + f"print(json.dumps(sweep({pages}, {loops})))", seconds=60)
    assert out["points"] >= 2 * pages  # a create_future and a done at least for each page
    assert out["bad"] == [], f"hung or lost a page at calls {out['bad']} of {out['points']}"
    assert out["fired"] >= out["points"] * 3 // 4, out
