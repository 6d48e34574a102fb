"""Signal handlers that call the module: a call made from the main thread
runs the handlers in the middle of its pages' work, on its own thread, so a
handler may call the module again there, on the same document too. Neither
call disturbs the other, and a call made inside another runs no handler (a
handler slower than its signal would otherwise run again inside the calls
it makes, and again, until the stack ran out): a signal that comes
meanwhile is handled once that call returns."""

from __future__ import annotations

import json

import pytest

from fixtures.limited import SANITIZED, run_limited
from fixtures.pdfwriter import page_tree_pdf, scanned_pdf
from test_interrupts import long_pages

# The signals come from the kernel's timer of the process's CPU time: each
# once the call it is meant for has done some work, however the machine
# schedules it.
NESTED = """
import os, signal, time
os.sched_setaffinity(0, {ONE_CPU})
doc = PDFDocument(DATA)
geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)
pages = [p.pageid for p in process_pages(doc)]
tables = extract_tables_from_document(doc, [geom] * 4)
text = extract_text(DATA)
nested, inner = [], []

def on_timer(signum, frame):
    if nested:
        inner.append(time.process_time())
        return
    nested.append(None)
    # Comes while the call below runs, 0.01 s of CPU in: handled once it
    # returns (not within it, by its poll, which comes 0.1 s in at most).
    signal.setitimer(signal.ITIMER_PROF, 0.01)
    start = time.process_time()
    got = extract_tables_from_document(doc, [geom] * 4)
    end = time.process_time()
    nested[0] = (got, extract_text(DATA), len(inner) == 1 and inner[0] - start > 0.5 * (end - start))

signal.signal(signal.SIGPROF, on_timer)
signal.setitimer(signal.ITIMER_PROF, 0.05)
got = extract_text(DATA), [p.pageid for p in process_pages(doc)]
print(got == (text, pages), nested == [(tables, text, True)])
"""


def test_handlers_calling_the_module_in_the_middle_of_a_call():
    # 4 pages of about 13 million operators each (a call takes half a
    # second on one CPU, where the caller runs every page itself; a quarter
    # of them under the sanitizers take as long). A call that a handler made
    # once ran the handler again; a handler slower than its signal did so
    # through every page's work until the stack ran out (a crash).
    data = long_pages(4, 400 // (4 if SANITIZED else 1), 1 << 18)
    assert run_limited(NESTED, data=data, seconds=120, megabytes=2000).strip() == "True True"


BUILDING = """
import signal
doc = PDFDocument(DATA)
nested = []

def on_timer(signum, frame):
    try:
        nested.append(doc.get_page(1).pageid)
    except ValueError as e:
        nested.append(str(e))

signal.signal(signal.SIGPROF, on_timer)
signal.setitimer(signal.ITIMER_PROF, 0.02)
print(doc.get_page(0).pageid, doc.get_page(1).pageid)
print(*nested, sep="\\n")
"""


def test_a_handler_asking_for_what_its_thread_builds_is_refused_at_once():
    # The page index of 200,000 pages takes a fraction of a second to build,
    # and the handlers run while it is built (the lock is held: between its
    # steps). A handler that asks for the same index cannot wait for the
    # build it interrupted, which waits for the handler: it is refused, and
    # the build goes on and is kept.
    out = run_limited(BUILDING, data=page_tree_pdf(200_000, packed=1000), seconds=60, megabytes=2000)
    first = 3 + 200  # the catalog, the root and the 200 nodes come first
    assert out.splitlines() == [f"{first} {first + 1}", "the document's work was stopped, or is under way on this "
                                "thread in the call this one interrupted"]


SCANS = """
import signal
a, b = PDFDocument(DATA), PDFDocument(OTHER)
inside, seen = False, []

def font(doc):
    try:
        return str(doc.getobj(4)["BaseFont"])
    except ValueError:
        return "refused"

def on_timer(signum, frame):
    if not inside:  # too early: the scan has not begun
        signal.setitimer(signal.ITIMER_PROF, 0.02)
        return
    seen.append((font(b), font(a)))

signal.signal(signal.SIGPROF, on_timer)
signal.setitimer(signal.ITIMER_PROF, 0.02)
inside = True
found = a.getobj(4)["BaseFont"]
inside = False
print(seen, found, font(b))
"""


def test_a_handler_run_inside_a_scan_for_object_streams_scans_another_document():
    # Object 4 of either file lies in an object stream that no section
    # lists: reading it scans the file, A's for a third of a second. A
    # handler that runs inside A's scan once found nothing of B's either
    # (the scan marked the thread): it scans B and reads the object, while
    # A's own object, which only the scan under way can find, is refused at
    # once. A's scan goes on and finds it.
    code = SCANS.replace("OTHER", repr(scanned_pdf(streams=1)))
    out = run_limited(code, data=scanned_pdf(streams=1000), seconds=60, megabytes=2000)
    assert out.strip() == "[('/Helvetica', 'refused')] /Helvetica /Helvetica"


# A call made inside another (a SIGPROF handler's, run by the outer call's
# poll) meets a Ctrl-C: the kernel sends SIGINT once the process has used
# 50 ms more CPU, counted from the handler's start, so it comes early in the
# nested call's work (a second of it) whatever the load. Only Python's own
# SIGINT handler stops that call; any other handler runs once, after it.
# The signal reaches a wakeup fd once, as SIGPROF's does.
CTRL_C_IN_A_NESTED_CALL = r"""
import asyncio, ctypes, json, os, signal, socket, time
os.sched_setaffinity(0, {ONE_CPU})
HANDLER = %(handler)r

class SigEvent(ctypes.Structure):
    _fields_ = [("value", ctypes.c_void_p), ("signo", ctypes.c_int), ("notify", ctypes.c_int),
                ("pad", ctypes.c_int * 12)]

class TimeSpec(ctypes.Structure):
    _fields_ = [("sec", ctypes.c_long), ("nsec", ctypes.c_long)]

class TimerSpec(ctypes.Structure):
    _fields_ = [("interval", TimeSpec), ("value", TimeSpec)]

libc = ctypes.CDLL(None, use_errno=True)
timer = ctypes.c_void_p()
SIGEV_SIGNAL = 0
assert libc.timer_create(time.CLOCK_PROCESS_CPUTIME_ID, ctypes.byref(SigEvent(signo=signal.SIGINT, notify=SIGEV_SIGNAL)),
                         ctypes.byref(timer)) == 0

def ctrl_c_after_cpu(seconds):
    spec = TimerSpec(value=TimeSpec(0, int(seconds * 1e9)))
    assert libc.timer_settime(timer, 0, ctypes.byref(spec), None) == 0

cpu = time.process_time()
TEXT = extract_text(DATA)
WHOLE = time.process_time() - cpu  # the CPU of a whole call
FIRST = extract_text(DATA, page_numbers=[0])
got = {"handled": 0}

def on_int(*args):
    got["handled"] += 1

def on_prof(signum, frame):
    got["from"] = time.process_time()
    ctrl_c_after_cpu(0.05)
    try:
        whole = extract_text(DATA) == TEXT
    except ValueError as e:
        got["nested"] = e  # no call here: the KeyboardInterrupt owed comes at the next one
        if HANDLER == "default, the handler goes on":
            got["step"] = "taken"
            len(())
            got["step"] = "done"
        elif HANDLER == "default, the handler calls again":
            try:
                extract_text(DATA)
                got["step"] = "read whole"
            except ValueError:
                got["step"] = "stopped"
        return
    got["nested"] = "whole" if whole else "cut"

def outer():
    signal.signal(signal.SIGPROF, on_prof)
    signal.setitimer(signal.ITIMER_PROF, 0.05)
    try:
        return "whole" if extract_text(DATA) == TEXT else "cut"
    except KeyboardInterrupt:
        # The CPU from the handler's start: the outer call's work stopped too.
        got["stopped"] = time.process_time() - got["from"] < WHOLE / 2
        return "KeyboardInterrupt"

if HANDLER == "asyncio":
    async def main():
        asyncio.get_running_loop().add_signal_handler(signal.SIGINT, on_int)
        out = outer()
        for _ in range(100):  # the loop reads its wakeup fd and runs the call backs
            await asyncio.sleep(0)
        return out
    got["outer"] = asyncio.run(main())
else:
    if HANDLER == "counting":
        signal.signal(signal.SIGINT, on_int)
    reader, writer = socket.socketpair()
    reader.setblocking(False)
    writer.setblocking(False)
    signal.set_wakeup_fd(writer.fileno(), warn_on_full_buffer=False)
    got["outer"] = outer()
    got["woken by"] = [signal.Signals(b).name for b in reader.recv(100)]
# Nothing is owed after: a further call reads whole.
got["after"] = "whole" if extract_text(DATA, page_numbers=[0]) == FIRST else "cut"
del got["from"]
if isinstance(got["nested"], Exception):
    got["nested"] = type(got["nested"]).__name__ + ": " + str(got["nested"])
print(json.dumps(got))
"""

STOPPED_NESTED = ("ValueError: Failed to extract text: the document's work was stopped, or is under way on this "
                  "thread in the call this one interrupted")
INTERRUPTED = {"nested": STOPPED_NESTED, "outer": "KeyboardInterrupt", "stopped": True, "handled": 0,
               "woken by": ["SIGPROF", "SIGINT"]}


@pytest.mark.parametrize("handler, expected", [
    # Python's own handler would raise: the nested call stops, and the
    # KeyboardInterrupt owed stops the outer call at its next poll, once.
    # The nested call once sent the signal again, which wrote a second byte
    # to the wakeup fd.
    ("default", INTERRUPTED),
    # A handler that goes on after the nested call's ValueError meets the
    # KeyboardInterrupt at its next step.
    ("default, the handler goes on", {**INTERRUPTED, "step": "taken"}),
    # A call it makes at once, before the KeyboardInterrupt is raised,
    # stops as the first did.
    ("default, the handler calls again", {**INTERRUPTED, "step": "stopped"}),
    # A handler that counts does not raise: the nested call reads whole,
    # the handler runs once after it, and the outer call reads whole too.
    # The nested call once stopped, and wrote SIGINT twice.
    ("counting", {"nested": "whole", "outer": "whole", "handled": 1, "woken by": ["SIGPROF", "SIGINT"]}),
    # asyncio's add_signal_handler: its call back once ran twice a signal.
    ("asyncio", {"nested": "whole", "outer": "whole", "handled": 1}),
])
def test_ctrl_c_in_a_nested_call_is_handled_once_by_the_callers_handler(handler, expected):
    # 8 pages, a second of CPU a call on one CPU (under the sanitizers, a
    # quarter as long: it takes as long there).
    out = run_limited(CTRL_C_IN_A_NESTED_CALL % {"handler": handler},
                      data=long_pages(8, 400 // (4 if SANITIZED else 1), 1 << 18),
                      seconds=120, megabytes=2000)
    assert json.loads(out.splitlines()[-1]) == {**expected, "after": "whole"}
