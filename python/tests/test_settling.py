"""How pages drawing on one call meter are settled: only where the consumer
waits without the interpreter lock, so no page's work runs on a thread that
holds it (an event loop's included), and a page runs again only when it did
not run alone against the settled draws, so on one worker, and in the images
call, no page runs twice; nor on any number of workers for the items the
pages beside it hold."""

from __future__ import annotations

import pytest

from fixtures.limited import SANITIZED, run_limited
from fixtures.meter_cases import cad_pages, drawing_set, glyph_lines_pages, shared_dictionaries, staircase_words
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream


def pages_painting_n_forms(pages: int, operators: int, runs: int) -> bytes:
    """`pages` pages, each painting one form of `operators` `n` operators
    `runs` times, then showing "page k"."""
    w = PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 612, 792]},
                        b"n\n" * operators, compress=True))
    resources = {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": {"X": form}}
    paint = w.add(Stream({}, b"/X Do\n" * runs, compress=True))
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792], "Resources": resources,
                   "Contents": [paint, w.add(Stream({}, b"BT /F1 12 Tf 72 72 Td (page %d) Tj ET" % k))]})
            for k in range(1, pages + 1)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": pages})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


STALLS = """
import asyncio, os, threading, time, warnings
warnings.simplefilter("ignore", LimitWarning)
cpus = sorted(os.sched_getaffinity(0))

def worst_waits():
    # A wait is measured by the work the loop's thread did meanwhile, its CPU
    # time, which the load of other processes does not lengthen: a page run
    # again there with the lock held blocks the loop and every other thread
    # for the whole page, while the loop itself does little.
    clock = time.pthread_getcpuclockid(threading.main_thread().ident)
    def work():
        return time.clock_gettime(clock)
    worst = {"thread": 0.0, "loop": 0.0}
    stop = threading.Event()
    def ticker():
        last = work()
        while not stop.wait(0.005):
            now = work()
            worst["thread"] = max(worst["thread"], now - last)
            last = now
    async def main():
        async def tick():
            last = work()
            while True:
                await asyncio.sleep(0.005)
                now = work()
                worst["loop"] = max(worst["loop"], now - last)
                last = now
        task = asyncio.create_task(tick())
        pages = [page.pageid async for page in extract_pages_async(DATA)]
        task.cancel()
        return pages
    thread = threading.Thread(target=ticker)
    thread.start()
    pages = asyncio.run(main())
    stop.set()
    thread.join()
    return pages, worst

for n in sorted({1, len(cpus)}):
    os.sched_setaffinity(0, [ONE_CPU] if n == 1 else cpus)
    pages, worst = worst_waits()
    # The stall this guards against lasted seconds.
    print(len(pages), max(worst.values()) < 0.5, worst)
"""


def test_a_page_run_again_never_stalls_the_loop_or_another_thread():
    # 8 pages of about 49 million operators: the call's operators run out
    # on page 2, which once ran again on the loop's thread with the lock
    # held (1.5-3 s on 4 CPUs).
    data = pages_painting_n_forms(8, 32768, 1500)
    for line in run_limited(STALLS, data=data, seconds=60, megabytes=1000).splitlines():
        count, fine, worst = line.split(" ", 2)
        assert (count, fine) == ("8", "True"), worst


RUNS = """
import os
import _tessera_testkit as kit
cpus = os.sched_getaffinity(0)
one = {}
for call in ("text", "pages", "tables", "images"):
    runs, one[call], cuts = kit.page_runs(call, DATA, 1, os.path.join(OUT, call))
    print(call, runs, cuts)
for call in ("text", "pages", "tables"):
    runs, result, cuts = kit.page_runs(call, DATA, len(cpus))
    print(call, "all", result == one[call], cuts, sorted(runs) == [0, 1, 2])
"""


def test_on_one_worker_and_in_the_images_call_no_page_runs_twice(tmp_path):
    # Page 2 (index 1) is cut by the call's operators (pages of about 49
    # million): refused, it once ran again even on one worker, where it ran
    # alone against what page 1 left.
    data = pages_painting_n_forms(3, 32768, 1500)
    code = f"OUT = {str(tmp_path)!r}\n" + RUNS
    cut = [("call operators", 1, True)]
    once = {0: 1, 1: 1, 2: 1}
    assert run_limited(code, data=data, seconds=90, megabytes=1000).splitlines() == [
        f"{call} {once} {cut}" for call in ("text", "pages", "tables", "images")
    ] + [f"{call} all True {cut} True" for call in ("text", "pages", "tables")]


HELD = """
import _tessera_testkit as kit
runs, one, cuts = kit.page_runs(CALL, DATA, 1)
print(1, sorted(set(runs.values())), len(runs), cuts)
for workers in (3, 8):
    runs, result, got = kit.page_runs(CALL, DATA, workers)
    print(workers, sorted(set(runs.values())), len(runs), result == one and got == cuts)
"""


@pytest.mark.parametrize("call, pages, build", [
    # Each page 261,120 glyphs of one shared form: four pages at work hold
    # more items than pages at work may hold together.
    pytest.param("text", 16, lambda: glyph_lines_pages(16), id="glyph_lines",
                 marks=pytest.mark.skipif(SANITIZED, reason="large work: too slow under the sanitizers")),
    # Each page 1.1 million segments: more than pages at work may hold
    # together on its own.
    pytest.param("pages", 3, lambda: cad_pages(3, 1_100_000), id="cad",
                 marks=pytest.mark.skipif(SANITIZED, reason="large work: too slow under the sanitizers")),
    # Sheets of 300,000 segments each, all painting one shared plan: four
    # pages at work hold more items than they may together.
    pytest.param("pages", 6, lambda: drawing_set(6), id="drawing_set",
                 marks=pytest.mark.skipif(SANITIZED, reason="large work: too slow under the sanitizers")),
    # A staircase of 300 words on each page: the steps of its layout
    # analysis, which hold no memory, once counted as items held.
    pytest.param("text", 12, lambda: staircase_words(12, 300), id="staircase"),
])
def test_no_page_runs_twice_for_the_items_the_pages_beside_it_hold(call, pages, build):
    # Past what the pages at work may hold together, a page beside others
    # ended and ran again alone as it settled (40 of 45 pages of the glyph
    # form on 7 workers, every CAD page, 19 runs of 12 pages of
    # the staircase): it now waits for the pages ahead of it, and each page
    # runs once, the call's output that of one worker.
    out = run_limited(f"CALL = {call!r}\n" + HELD, data=build(), seconds=240, megabytes=6000)
    assert out.splitlines() == [f"1 [1] {pages} []"] + [f"{workers} [1] {pages} True" for workers in (3, 8)]


def test_no_page_runs_twice_for_what_the_call_lets_go():
    # 200 pages taking turns over six shared font dictionaries of some 10 MB
    # each, which the call does not hold among the things used once. A page
    # beside others that took a dictionary as paid ran again once the call
    # had let it go (174 to 189 of 200 on 7 workers). It now counts what it
    # noted of the dictionary's make when it settles, and runs once; the
    # call, having paid for each again, holds them, and every page is whole.
    out = run_limited("CALL = 'text'\n" + HELD, data=shared_dictionaries(6), seconds=120, megabytes=3000)
    assert out.splitlines() == ["1 [1] 200 []"] + [f"{workers} [1] 200 True" for workers in (3, 8)]


MAKES = """
import _tessera_testkit as kit
runs, one, cuts = kit.page_runs("text", DATA, 1)
print(one.count("PAGE"), cuts)
for workers in (3, 8):
    runs, result, got = kit.page_runs("text", DATA, workers)
    print(workers, result == one and got == cuts)
"""


@pytest.mark.parametrize("dicts, pages, values, kept, cuts", [
    # Ten dictionaries of some 10 MB taking turns: each is paid for at every
    # make, three times (its first, once let go from the things used once,
    # once let go from the things used again, then held for the call), 90%
    # of the call's parsed bytes: whole.
    (10, 200, 160_000, 200, []),
    # Twelve of some 20 MB taking turns over 64 pages: every page was whole,
    # each dictionary made three times for nothing after its first. Now each
    # make is paid for, and the call's parsed bytes end at page 16, on any
    # number of workers; past it a page is whole only where the call still
    # holds its dictionary (the two made last, by pages 14 and 15), drawing
    # no more than its own share: pages 26, 27, 38, 39, 50, 51, 62 and 63.
    (12, 64, 300_000, 23, [("call parsed bytes", 15, True)]),
])
def test_every_make_of_what_the_call_lets_go_is_paid(dicts, pages, values, kept, cuts):
    out = run_limited(MAKES, data=shared_dictionaries(dicts, pages, values), seconds=120, megabytes=3000)
    assert out.splitlines() == [f"{kept} {cuts}", "3 True", "8 True"]


ON_CALLER = """
import os, threading
import _tessera_testkit as kit
me = threading.get_native_id()
for call in ("text", "pages", "tables", "images"):
    runs, result, cuts = kit.page_runs(call, DATA, 1, os.path.join(OUT, call), polled=True)
    print(call, runs, kit.page_run_threads() == [me])
"""


def test_a_call_that_polls_runs_its_own_pages_on_the_calling_thread(tmp_path):
    # From the main thread a call polls for signals; it once ran the pages
    # it takes on itself on a thread started for the call (one per call).
    # On one worker every page is the caller's own.
    data = pages_painting_n_forms(3, 8, 1)
    code = f"OUT = {str(tmp_path)!r}\n" + ON_CALLER
    assert run_limited(code, data=data, seconds=60, megabytes=1000).splitlines() == [
        f"{call} {{0: 1, 1: 1, 2: 1}} True" for call in ("text", "pages", "tables", "images")
    ]
