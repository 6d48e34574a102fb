"""How a call's pages run: each draws on budgets of its own, so its result
does not depend on the pages beside it or on the number of workers; each
runs once, whatever the pages at work hold together (they wait for memory,
never run again); and no page's work runs on a thread that holds the
interpreter lock (an event loop's included)."""

from __future__ import annotations

import pytest

from fixtures.limited import SANITIZED, run_limited
from fixtures.meter_cases import cad_pages, drawing_set, glyph_lines_pages, shared_dictionaries, staircase_words
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream

# The paints of a form of 32,768 operators on each page of the long pages
# (under the sanitizers, which run them ten times slower, a quarter).
PAINTS = 1500 // (4 if SANITIZED else 1)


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


def test_no_page_stalls_the_loop_or_another_thread():
    # 4 pages of about 49 million operators (a quarter as many under the
    # sanitizers, where they take as long): a page once ran again on the
    # loop's thread with the lock held (1.5-3 s on 4 CPUs). Every page runs
    # on the stream's own threads.
    data = pages_painting_n_forms(4, 32768, PAINTS)
    for line in run_limited(STALLS, data=data, seconds=60, megabytes=1000).splitlines():
        count, fine, worst = line.split(" ", 2)
        assert (count, fine) == ("4", "True"), worst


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


def test_every_call_runs_each_page_once_and_gives_the_same_pages_on_any_worker_count(tmp_path):
    # Pages of about 49 million operators (a sixteenth as many under the
    # sanitizers), within their own bound: a page cut by the call's
    # operators once ran again even on one worker.
    data = pages_painting_n_forms(3, 32768, PAINTS // (4 if SANITIZED else 1))
    code = f"OUT = {str(tmp_path)!r}\n" + RUNS
    cut = []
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
    # analysis, which hold no memory, once counted as items held. Each page
    # is cut by its own steps.
    pytest.param("text", 12, lambda: staircase_words(12, 300), id="staircase"),
])
def test_no_page_runs_twice_for_the_items_the_pages_beside_it_hold(call, pages, build):
    # Past what the pages at work may hold together, a page beside others
    # ended and ran again alone as it settled (40 of 45 pages of the glyph
    # form on 7 workers, every CAD page, 19 runs of 12 pages of
    # the staircase): it waits for the pages ahead of it, and each page
    # runs once, the call's output that of one worker.
    cuts = [("page layout steps", 0, True)] if call == "text" and pages == 12 else []
    out = run_limited(f"CALL = {call!r}\n" + HELD, data=build(), seconds=240, megabytes=6000)
    assert out.splitlines() == [f"1 [1] {pages} {cuts}"] + [f"{workers} [1] {pages} True" for workers in (3, 8)]


def test_pages_taking_turns_over_shared_dictionaries_run_once_and_whole():
    # 200 pages taking turns over six shared font dictionaries of some 10 MB
    # each. A page beside others that took a dictionary as paid by the call
    # once ran again when the call had let it go (174 to 189 of 200 on 7
    # workers). Each page now pays for the dictionary it uses, whoever made
    # it, and runs once; every page is whole.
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
    # Ten dictionaries of some 10 MB taking turns: each page pays for the
    # one it uses, made or kept: whole.
    (10, 200, 160_000, 200, []),
    # Twelve of some 20 MB taking turns over 64 pages: the call's parsed
    # bytes once ended the work at page 16, past which a page was whole only
    # where the call still held its dictionary. Each page's 20 MB now fits
    # its own: whole, on any number of workers.
    pytest.param(12, 64, 300_000, 64, [], marks=pytest.mark.skipif(
        SANITIZED, reason="large work: too slow under the sanitizers")),
])
def test_each_page_pays_for_the_dictionary_it_uses(dicts, pages, values, kept, cuts):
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
