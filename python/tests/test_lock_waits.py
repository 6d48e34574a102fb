"""A whole-document call builds something of the document without the
interpreter lock (the page-index walk, the scan for object streams) while
another thread calls a method of the same document that holds the lock and
needs what is being built. The method waits for that build with the lock let
go: the builder takes the lock to run signal handlers, and once waited for
it while the method held it, so that both hung for good. Each pair must end,
each call with its result or its error, and Ctrl-C still stops the builder's
call."""

from __future__ import annotations

import ast
import functools

import pytest

from fixtures.limited import SANITIZED, run_limited
from fixtures.pdfwriter import page_tree_pdf, scanned_pdf

# About a second of walk or scan; the sanitizers make each several times
# slower, so less of it does there.
SCALE = 4 if SANITIZED else 1
WALK_PAGES = 300_000 // SCALE


@functools.cache
def fixture(name: str) -> bytes:
    if name == "walk":
        return page_tree_pdf(WALK_PAGES, packed=1000)
    return scanned_pdf(streams=3000 // SCALE)


PAIRS = r"""
import signal, threading, time
from fixtures.threads import others_cpu
geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)

def result(fn, *args):
    try:
        return "ok " + str(fn(*args))
    except KeyboardInterrupt:
        return "interrupted"
    except Exception as e:
        return "error " + type(e).__name__

methods = {
    "get_page": lambda doc: doc.get_page(0).pageid > 0,
    "get_pages": lambda doc: len(doc.get_pages()),
    "page_mediaboxes": lambda doc: len(doc.page_mediaboxes()),
    "page_count": lambda doc: doc.page_count(),
    "get_page_labels": lambda doc: len(doc.get_page_labels()),
    "getobj": lambda doc: type(doc.getobj(4)).__name__,
    "table stream": lambda doc: type(extract_tables_stream_from_document(doc, [geom] * PAGES)).__name__,
}

def builder_call(doc):
    if BUILDER == "walk":
        return len(process_pages(doc))
    # One page run on this thread, the lock let go: its font lies in an
    # object stream that only the scan finds.
    return len(list(process_page(doc, doc.get_page(0))))

def pair(method, interrupt_first):
    doc = PDFDocument(DATA)
    if BUILDER == "scan":
        doc.get_page(0)  # the page index, built before the scan
    got = {}

    def other():
        # Into the build: once the builder's call has worked on it for a
        # tenth of a second of CPU time.
        start = others_cpu()
        while others_cpu() - start < 0.1 and "builder" not in got:
            time.sleep(0.001)
        got["method"] = result(methods[method], doc)
        if not interrupt_first:
            # The builder's call may run on for seconds: Ctrl-C ends it.
            signal.pthread_kill(main, signal.SIGINT)

    main = threading.get_ident()
    thread = threading.Thread(target=other)
    thread.start()
    if interrupt_first:
        # Ctrl-C once the process has used 0.3 s of CPU time, all of it the
        # builder's (the method waits for the build): the kernel's timer
        # sends the signal, and Python's own Ctrl-C handler takes it.
        signal.signal(signal.SIGPROF, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_PROF, 0.3)
    try:
        got["builder"] = result(builder_call, doc)
        thread.join()
        # A Ctrl-C sent just as the builder's call ended lands here.
        for _ in range(10):
            time.sleep(0.01)
    except KeyboardInterrupt:
        got.setdefault("builder", "ok")
        thread.join()
    signal.setitimer(signal.ITIMER_PROF, 0)
    return got["builder"].split()[0], got["method"]

for method in methods:
    print(method, *pair(method, False), sep="|")
for method in ("get_page", "getobj", "page_count"):
    print(method + " after Ctrl-C", *pair(method, True), sep="|")
"""


# What each method gives on each document (the walk's has no page labels;
# the scan's two pages list no object 4).
EXPECTED = {
    "walk": {
        "get_page": "ok True",
        "get_pages": f"ok {WALK_PAGES}",
        "page_mediaboxes": f"ok {WALK_PAGES}",
        "page_count": f"ok {WALK_PAGES}",
        "get_page_labels": "error ValueError",
        "getobj": "ok dict",
        "table stream": "ok PyTableStream",
    },
    "scan": {
        "get_page": "ok True",
        "get_pages": "ok 2",
        "page_mediaboxes": "ok 2",
        "page_count": "ok 2",
        "get_page_labels": "error ValueError",
        "getobj": "ok dict",
        "table stream": "ok PyTableStream",
    },
}


@pytest.mark.parametrize("builder", ["walk", "scan"])
def test_a_lock_holding_method_and_a_build_without_the_lock_both_end(builder):
    pages = WALK_PAGES if builder == "walk" else 2
    code = PAIRS.replace("BUILDER", repr(builder)).replace("PAGES", str(pages))
    # Every pair hung for good before: the hang rule ends the child.
    out = run_limited(code, data=fixture(builder), seconds=300, megabytes=3000)
    expected = EXPECTED[builder]
    rows = [line.split("|") for line in out.splitlines()]
    # The builder's call ends whole, or by the Ctrl-C sent once the method
    # has returned; the method gives its own result.
    assert [(m, b in ("ok", "interrupted"), r) for m, b, r in rows[:len(expected)]] == [
        (m, True, r) for m, r in expected.items()]
    # Ctrl-C while the method waits, or just before: the builder's call
    # stops, and the method ends with its result all the same.
    assert rows[len(expected):] == [
        [f"{m} after Ctrl-C", "interrupted", expected[m]] for m in ("get_page", "getobj", "page_count")]


# ------------------------------------------------------- waits through a handler
# The main thread's process_page scans the document for object streams (its
# page comes from another document over the same bytes, so the document's
# own page index is not built); another thread's page_count needs the page
# tree's root, which lies in one of those streams, and waits for the scan.
# A signal handler that the scan runs on the main thread asks for the page
# count too: waiting for the other thread, which waits for the scan beneath
# the handler, would be forever (it was, and Ctrl-C could not end it).
# In the last case the other thread scans, and the main thread scans a
# second document over the same bytes: the handler's call waits for the
# other thread's scan, and Ctrl-C must end that wait too (a call made
# inside another runs no handler, so it once waited for the whole scan).

CYCLE = r"""
import os, signal, threading, time
from fixtures.threads import thread_cpu, wait_blocked

page = PDFDocument(DATA).get_page(0)
main = threading.main_thread()

def result(fn):
    try:
        return "ok " + str(fn())
    except KeyboardInterrupt:
        return "interrupted"
    except ValueError as e:
        return "ValueError: " + str(e)

def ctrl_c():
    os.kill(os.getpid(), signal.SIGINT)

def ctrl_c_once_waiting(thread, entered):
    # Ctrl-C once `thread` waits inside the call it has entered.
    def send():
        if wait_blocked(thread, entered):
            ctrl_c()
    sender = threading.Thread(target=send)
    sender.start()
    return sender

def run(case):
    doc = PDFDocument(DATA)
    got, asking, scanned = {}, threading.Event(), {}
    handler_asks, main_asks = threading.Event(), threading.Event()
    process = lambda: len(list(process_page(doc, page))) > 0

    def scan_share():
        # How far the other thread's scan had gone at that moment (all of it
        # when the thread has ended).
        try:
            scanned["at"] = thread_cpu(thread)
        except OSError:
            scanned["at"] = scanned["whole"]

    def on_int(signum, frame):
        # Run by the scan's check while the scan is under way on this thread,
        # a call that needs the scan is refused at once; run once the scan
        # had ended (the Ctrl-C not seen by it), the same call reads the count.
        got["Ctrl-C"] = result(doc.page_count)
        raise KeyboardInterrupt

    def on_timer(signum, frame):
        # Run by the main thread's scan, once the process has used some CPU
        # time since the timer was set.
        if not asking.is_set():
            signal.setitimer(signal.ITIMER_PROF, 0.05)
            return
        if case == "Ctrl-C in the handler's wait":
            while thread_cpu(thread) < 0.05:  # the other thread is into its scan
                time.sleep(0.01)
            sender = ctrl_c_once_waiting(main, handler_asks)
            handler_asks.set()
            try:
                got["handler"] = "ok " + str(doc.page_count())
            except ValueError as e:
                # Kept with no call made first: the Ctrl-C, left pending,
                # raises KeyboardInterrupt at this handler's next call.
                got["handler"] = e
            sender.join()
            return
        wait_blocked(thread, asking)  # the other thread waits for the scan
        got["handler"] = result(doc.page_count)
        if case == "handler, then Ctrl-C":
            # Ctrl-C from inside the scan, once it has gone on after the
            # handler: the timer of the process's user CPU time sends it.
            signal.setitimer(signal.ITIMER_VIRTUAL, 0.02)

    def other():
        if case not in ("roles swapped", "Ctrl-C in the handler's wait"):
            while thread_cpu(main) - main_before < 0.05:  # the main thread is into its scan
                time.sleep(0.01)
        asking.set()
        scans = case in ("roles swapped", "Ctrl-C in the handler's wait")
        got["other"] = result(process if scans else doc.page_count)
        scanned["whole"] = time.thread_time()

    signal.signal(signal.SIGPROF, on_timer)
    if case == "handler, then Ctrl-C":
        signal.signal(signal.SIGINT, on_int)
        signal.signal(signal.SIGVTALRM, lambda signum, frame: ctrl_c())
    main_before = thread_cpu(main)
    thread = threading.Thread(target=other)
    thread.start()
    if case == "roles swapped":
        # The main thread waits for the other's scan, which runs no handler.
        while thread_cpu(thread) < 0.05:
            time.sleep(0.01)
        sender = ctrl_c_once_waiting(main, main_asks)
        main_asks.set()
        got["main"] = result(doc.page_count)
        scan_share()
        sender.join()
    elif case == "Ctrl-C in the handler's wait":
        # The main thread's own scan, of a second document, runs the handler.
        second = PDFDocument(DATA)
        signal.setitimer(signal.ITIMER_PROF, 0.05)
        got["main"] = result(lambda: len(list(process_page(second, page))) > 0)
        scan_share()
    else:
        signal.setitimer(signal.ITIMER_PROF, 0.05)
        got["main"] = result(process)
    thread.join()
    signal.setitimer(signal.ITIMER_PROF, 0)
    if "at" in scanned:
        # The main thread's call (and a handler's before it) ended while the
        # other thread's scan had far to go.
        early = scanned["at"] < scanned["whole"] / 2
        got["scan"] = "ended early" if early else "at %.2f of %.2f CPU s" % (scanned["at"], scanned["whole"])
    if isinstance(got.get("handler"), ValueError):
        got["handler"] = "ValueError: " + str(got["handler"])
    got["after"] = result(doc.page_count)
    return got

print(repr(run(CASE)))
"""

STOPPED = "ValueError: the document's work was stopped, or is under way on this thread in the call this one interrupted"


@pytest.mark.parametrize("case, expected", [
    # The handler's call is refused at once; the scan goes on, and both
    # threads' calls give their results.
    ("handler", {"handler": STOPPED, "main": "ok True", "other": "ok 2"}),
    # Ctrl-C once the handler has returned stops the scan: its check runs
    # the SIGINT handler while the scan is under way (a call there is
    # refused), the main thread's call raises, and the other thread scans
    # itself. How soon the call raises is not asserted: the other thread's
    # page_count scans with the interpreter lock held throughout, and when it
    # takes the lock first the main thread raises only once that scan ends.
    ("handler, then Ctrl-C",
     {"handler": STOPPED, "Ctrl-C": STOPPED, "main": "interrupted", "other": "ok 2"}),
    # The main thread waits for the other's scan: Ctrl-C ends that wait,
    # long before the scan ends.
    ("roles swapped", {"main": "interrupted", "other": "ok True", "scan": "ended early"}),
    # The handler's call waits for the other thread's scan: Ctrl-C ends
    # that wait with the call refused, and then the main thread's call
    # with KeyboardInterrupt, each long before the other's scan ends; the
    # other thread's call gives its result.
    ("Ctrl-C in the handler's wait",
     {"handler": STOPPED, "main": "interrupted", "other": "ok True", "scan": "ended early"}),
])
def test_a_handler_waiting_for_a_thread_that_waits_for_its_own_thread(case, expected):
    # A second of scan (more under the sanitizers): the handler and the
    # Ctrl-C come once the scan has done a twentieth of a second's work, and
    # the other thread's scan, when it is stopped, has done a fifth at most.
    data = scanned_pdf(streams=3000, tree_unlisted=True)
    code = CYCLE.replace("CASE", repr(case))
    # The first two cases and the last hung for good: the hang rule ends the child.
    out = run_limited(code, data=data, seconds=120, megabytes=3000)
    assert ast.literal_eval(out) == {**expected, "after": "ok 2"}
