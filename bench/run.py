"""Benchmarks: prints timings and ratios against peer tools. Never part of
the tests; run with `make bench` after `make corpus`.

Measured now: opening documents and walking their pages (against
`qpdf --show-npages`, which does the same reading: cross-reference data and
the page tree), resolving every object, repair_pdf, and the content
interpreter's throughput on one thread (pages/s and MB of decoded content/s,
through the C++ runner build/py/tessera_interp_bench), and extract_text on
one worker and on all workers beside `pdftotext` and `mutool draw -F txt`
(ms per page, ratios, peak resident memory), the peak memory of the
page stream drained page by page against collecting every page, the
cost of iterating the items of extract_pages' first page against all pages,
CCITT group 4 decoding of a fax page made by libtiff beside libtiff's own
decoder (`tiffcp -c none`), and table extraction over whole documents on one
worker and on all (ms per page; `--tables` runs only that), and
extract_pages beside extract_text on the largest file (`--pages` runs only
that), the asyncio page stream (`--async` runs only that), and the text fidelity of extract_text against pdftotext and mutool
over the whole corpus (bench/fidelity.py; `--fidelity` runs only that), and
reports over one shared background against the peers with each call budget's
largest share over the corpus (bench/limits.py; `--limits` runs only that).
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import _tessera
from fidelity import fidelity_bench
from limits import limits_bench

ROOT = Path(__file__).resolve().parents[1]


def best_of(fn, repeat=5):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def open_and_walk(data):
    doc = _tessera.PDFDocument(data)
    return len(doc.get_pages())


def resolve_all(data):
    doc = _tessera.PDFDocument(data)
    for ids in doc.xref_objids:
        for objid in ids:
            try:
                doc.getobj(objid)
            except ValueError:
                pass


def interpreter_throughput(files):
    runner = ROOT / "build" / "py" / "tessera_interp_bench"
    if not runner.exists() or not files:
        print("interpreter: no runner (make bench builds it) or no corpus")
        return
    out = subprocess.run([str(runner), "--repeat=3", *map(str, files)], capture_output=True, text=True).stdout
    print(f"\n{'interpreter, one thread':32s} {'pages':>6s} {'MB':>8s} {'seconds':>9s} {'pages/s':>10s} {'MB/s':>8s} {'allocs/op':>9s}")
    pages = mb = seconds = 0.0
    for line in out.splitlines():
        parts = line.split()
        if len(parts) != 7:
            print(line)
            continue
        print(f"{parts[0]:32s} {parts[1]:>6s} {parts[2]:>8s} {parts[3]:>9s} "
              f"{parts[4]:>10s} {parts[5]:>8s} {parts[6]:>9s}")
        pages += float(parts[1])
        mb += float(parts[2])
        seconds += float(parts[3])
    if seconds > 0:
        print(f"{'all files':32s} {pages:6.0f} {mb:8.2f} {seconds:9.4f} {pages / seconds:10.0f} {mb / seconds:8.1f}")


# Runs in a child process pinned to the given CPUs (the worker count follows
# the process's CPU affinity): the best of `repeat` extractions and the peak
# resident memory of the process.
EXTRACT_CHILD = """
import json, os, sys, time, _tessera
os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
best = float("inf")
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    text = _tessera.extract_text_from_path(sys.argv[1])
    best = min(best, time.perf_counter() - start)
# The peak of this process's own memory since it started: ru_maxrss would
# carry over the parent's peak through fork and exec.
with open("/proc/self/status") as status:
    hwm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
print(json.dumps({"seconds": best, "pages": text.count("\\f"), "rss_mb": hwm_kb / 1024}))
"""


def ours(path, cpus, repeat):
    out = subprocess.run([sys.executable, "-c", EXTRACT_CHILD, str(path), ",".join(map(str, cpus)), str(repeat)],
                         capture_output=True, text=True, check=True).stdout
    return json.loads(out)


def tool_seconds(cmd, repeat):
    if shutil.which(cmd[0]) is None:
        return float("nan")
    return best_of(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL), repeat)


def extraction_bench(files, repeat=3):
    """extract_text against pdftotext and mutool on every corpus file.
    Targets: one worker no slower than mutool and twice as fast as
    pdftotext; all workers five times the pages per second of pdftotext;
    peak memory at most the file's size plus 64 MiB per worker."""
    cpus = sorted(os.sched_getaffinity(0))
    n = len(cpus)
    print(f"\nextract_text on 1 and {n} workers beside pdftotext and mutool draw -F txt (ms per page; "
          f"ratios are their time over ours, so higher is better)")
    print(f"{'file':28s} {'pages':>5s} {'ours1':>7s} {'oursN':>7s} {'pdftotext':>9s} {'mutool':>7s} "
          f"{'mu/1':>6s} {'pt/1':>6s} {'pt/N':>6s} {'rss1':>6s} {'rssN':>6s} {'limitN':>6s}")
    total = {"pages": 0, "one": 0.0, "all": 0.0, "pt": 0.0, "mu": 0.0}
    for path in files:
        one = ours(path, cpus[:1], repeat)
        many = ours(path, cpus, repeat)
        pages = max(one["pages"], 1)
        pt = tool_seconds(["pdftotext", "-q", str(path), "-"], repeat)
        mu = tool_seconds(["mutool", "draw", "-q", "-F", "txt", "-o", "/dev/null", str(path)], repeat)
        limit = os.path.getsize(path) / 2**20 + 64 * n
        ms = lambda s: s * 1e3 / pages
        print(f"{path.name[:28]:28s} {pages:5d} {ms(one['seconds']):7.2f} {ms(many['seconds']):7.2f} "
              f"{ms(pt):9.2f} {ms(mu):7.2f} {mu / one['seconds']:6.2f} {pt / one['seconds']:6.2f} "
              f"{pt / many['seconds']:6.2f} {one['rss_mb']:6.0f} {many['rss_mb']:6.0f} {limit:6.0f}")
        total["pages"] += pages
        total["one"] += one["seconds"]
        total["all"] += many["seconds"]
        total["pt"] += pt
        total["mu"] += mu
    if total["pages"]:
        p = total["pages"]
        print(f"{'all files':28s} {p:5d} {total['one'] * 1e3 / p:7.2f} {total['all'] * 1e3 / p:7.2f} "
              f"{total['pt'] * 1e3 / p:9.2f} {total['mu'] * 1e3 / p:7.2f} {total['mu'] / total['one']:6.2f} "
              f"{total['pt'] / total['one']:6.2f} {total['pt'] / total['all']:6.2f}")
        print("targets: mu/1 >= 1, pt/1 >= 2, pt/N >= 5, rssN <= limitN")


# The table finder over a whole document in a child process pinned to the
# given CPUs (one worker per CPU): the best of `repeat` runs of
# extract_tables_from_document, and the tables found.
TABLES_CHILD = """
import json, os, sys, time, _tessera
os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
doc = _tessera.PDFDocument(open(sys.argv[1], "rb").read())
geoms = [(tuple(p.mediabox), tuple(p.mediabox), 0.0, False) for p in doc.get_pages()]
best = float("inf")
for _ in range(int(sys.argv[3])):
    start = time.perf_counter()
    found = _tessera.extract_tables_from_document(doc, geoms)
    best = min(best, time.perf_counter() - start)
print(json.dumps({"seconds": best, "pages": len(geoms), "tables": sum(map(len, found))}))
"""


def tables_bench(files, repeat=3):
    """extract_tables_from_document on every corpus file and the table
    manuals of corpus/tables/, on one worker and on all (ms per page)."""
    cpus = sorted(os.sched_getaffinity(0))
    print(f"\ntable extraction (extract_tables_from_document, default settings) on 1 and {len(cpus)} workers, "
          f"ms per page")
    print(f"{'file':28s} {'pages':>6s} {'tables':>6s} {'one':>8s} {'all':>8s} {'speedup':>8s}")
    total = {"pages": 0, "one": 0.0, "all": 0.0}
    for path in files:
        run = lambda cs: json.loads(subprocess.run(
            [sys.executable, "-c", TABLES_CHILD, str(path), ",".join(map(str, cs)), str(repeat)],
            capture_output=True, text=True, check=True).stdout)
        one, many = run(cpus[:1]), run(cpus)
        pages = max(one["pages"], 1)
        print(f"{path.name[:28]:28s} {pages:6d} {one['tables']:6d} {one['seconds'] * 1e3 / pages:8.3f} "
              f"{many['seconds'] * 1e3 / pages:8.3f} {one['seconds'] / many['seconds']:8.2f}")
        total["pages"] += pages
        total["one"] += one["seconds"]
        total["all"] += many["seconds"]
    if total["pages"]:
        p = total["pages"]
        print(f"{'all files':28s} {p:6d} {'':6s} {total['one'] * 1e3 / p:8.3f} {total['all'] * 1e3 / p:8.3f} "
              f"{total['one'] / total['all']:8.2f}")


def stream_memory_bench(files):
    """Peak resident memory of the page stream over the longest corpus file:
    drained page by page it stays bounded by the channel and the read-ahead
    window (it grows only with the document's own caches), while collecting
    every page into one list grows with the page count."""
    exe = ROOT / "build" / "py" / "tessera_stream_bench"
    if not exe.exists() or not files:
        print("stream bench: no runner (make bench builds it) or no corpus")
        return
    longest = max(files, key=lambda p: len(_tessera.PDFDocument(p.read_bytes()).get_pages()))
    print(f"\npage stream over {longest.name}, all workers (peak RSS of a fresh process per run)")
    print(f"{'mode':10s} {'pages':>6s} {'seconds':>8s} {'rss MB':>8s} {'max buffered':>13s}")
    for args in (["drain", "100"], ["drain", "500"], ["drain"], ["collect", "100"], ["collect", "500"]):
        out = subprocess.run([str(exe), str(longest), *args], capture_output=True, text=True, check=True).stdout
        mode, pages, seconds, rss, buffered = out.split()
        print(f"{mode:10s} {pages:>6s} {float(seconds):8.2f} {float(rss):8.0f} {buffered:>13s}")


def async_stream_bench(files):
    """The asyncio page stream over documents of small pages: awaitables
    taken all at once and gathered (10^3, 4*10^3 and 10^4 of them), 4,000
    pending awaitables cancelled, `async for` per page beside extract_pages
    per page, and how long the call extract_pages_async_from_document (and
    extract_pages_async) blocks its loop on a 1,600-page document and on
    the longest corpus file. Targets: gather of 10^4 under 1 s, growth
    exponent from 10^3 to 10^4 at most 1.1."""
    import asyncio
    import math

    sys.path.insert(0, str(ROOT / "python" / "tests"))
    from fixtures.pdfwriter import simple_pdf

    def small_pages(n):
        return simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page %d) Tj ET" % i for i in range(n)])

    async def gather(data, n):
        stream = _tessera.extract_pages_async(data)
        start = time.perf_counter()
        pages = await asyncio.gather(*[stream.__anext__() for _ in range(n)])
        seconds = time.perf_counter() - start
        assert [p.pageid for p in pages] == list(range(1, n + 1))
        return seconds

    async def cancel(data, n):
        stream = _tessera.extract_pages_async(data)
        await stream.__anext__()
        tasks = [asyncio.ensure_future(stream.__anext__()) for _ in range(n)]
        await asyncio.sleep(0)
        start = time.perf_counter()
        for t in tasks:
            t.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        return time.perf_counter() - start

    async def each_page(data):
        stream = _tessera.extract_pages_async(data)
        start = time.perf_counter()
        count = 0
        async for _ in stream:
            count += 1
        return (time.perf_counter() - start) / count

    async def call_time(function, arg):
        start = time.perf_counter()
        stream = function(arg)
        seconds = time.perf_counter() - start
        await stream.aclose()
        return seconds

    print("\nasync page stream (small pages)")
    sizes = (1000, 4000, 10000)
    times = [min(asyncio.run(gather(small_pages(n), n)) for _ in range(2)) for n in sizes]
    exponent = math.log(times[2] / times[0]) / math.log(sizes[2] / sizes[0])
    print("gather " + ", ".join(f"{n}: {t:.3f} s" for n, t in zip(sizes, times)) +
          f"; growth exponent {exponent:.2f}")
    print(f"cancel 4000 pending: {asyncio.run(cancel(small_pages(4001), 4000)):.3f} s")
    data = small_pages(8000)
    per_page = min(asyncio.run(each_page(data)) for _ in range(3))
    sync = best_of(lambda: _tessera.extract_pages(data), repeat=3) / 8000
    print(f"async for: {per_page * 1e6:.1f} us per page; extract_pages: {sync * 1e6:.1f} us per page")
    targets = [("1,600 small pages", small_pages(1600))]
    if files:
        longest = max(files, key=lambda p: len(_tessera.PDFDocument(p.read_bytes()).get_pages()))
        targets.append((longest.name, longest.read_bytes()))
    for name, data in targets:
        # A fresh document each time: its page tree is walked once, by
        # whoever asks first.
        doc_call = min(asyncio.run(call_time(_tessera.extract_pages_async_from_document, _tessera.PDFDocument(data)))
                       for _ in range(3))
        bytes_call = min(asyncio.run(call_time(_tessera.extract_pages_async, data)) for _ in range(3))
        print(f"call on {name}: from a document {doc_call * 1e3:.2f} ms, from bytes {bytes_call * 1e3:.1f} ms "
              f"(opening included)")
    print("targets: gather 10^4 < 1 s, exponent <= 1.1")


def walk(items):
    count = 0
    for item in items:
        count += 1
        if hasattr(item, "__iter__"):
            count += walk(item)
    return count


PAGES_CHILD = """
import json, os, sys, time, _tessera
os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
extract = _tessera.extract_pages_from_path if sys.argv[3] == "pages" else _tessera.extract_text_from_path
start = time.perf_counter()
pages = extract(sys.argv[1])
seconds = time.perf_counter() - start
with open("/proc/self/status") as status:
    hwm_kb = next(int(line.split()[1]) for line in status if line.startswith("VmHWM:"))
start = time.perf_counter()
del pages
drop = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "rss_mb": hwm_kb / 1024, "drop": drop}))
"""


def pages_vs_text_bench(files):
    """extract_pages beside extract_text on the largest corpus file, on one
    worker and on all: the core alone (build/py/tessera_pages_bench: time,
    the heap the returned pages hold per glyph, the cost of dropping them)
    and through Python in a fresh process per call (extract_text_from_path
    and extract_pages_from_path: time with the document's first opening,
    peak memory and dropping the pages).
    Targets: pages/text on one worker <= 1.5, pages speedup on all workers
    >= 4 (with 8), core bytes per glyph <= 200."""
    exe = ROOT / "build" / "py" / "tessera_pages_bench"
    if not exe.exists() or not files:
        print("pages bench: no runner (make bench builds it) or no corpus")
        return
    path = max(files, key=lambda p: p.stat().st_size)
    cpus = sorted(os.sched_getaffinity(0))

    def core(mode, cs):
        out = subprocess.run([str(exe), str(path), mode], capture_output=True, text=True, check=True,
                             preexec_fn=lambda: os.sched_setaffinity(0, cs)).stdout.split()
        return [float(v) for v in out[1:]]

    def py(mode, cs):
        out = subprocess.run([sys.executable, "-c", PAGES_CHILD, str(path), ",".join(map(str, cs)), mode],
                             capture_output=True, text=True, check=True).stdout
        return json.loads(out)

    text1, textn = core("text", cpus[:1]), core("text", cpus)
    pages1, pagesn = core("pages", cpus[:1]), core("pages", cpus)
    pytext1, pytextn = py("text", cpus[:1]), py("text", cpus)
    py1, pyn = py("pages", cpus[:1]), py("pages", cpus)
    seconds, rss, chars, held, drop, count = pages1
    n = len(cpus)
    print(f"\nextract_pages beside extract_text over {path.name} ({count:.0f} pages, {chars:.0f} glyphs), "
          f"1 and {n} workers")
    print(f"{'':22s} {'text1 s':>8s} {'pages1 s':>8s} {'ratio':>6s} {'textN s':>8s} {'pagesN s':>8s} "
          f"{'speedup':>7s} {'rss MB':>7s} {'B/glyph':>8s} {'drop ms/page':>12s}")
    print(f"{'core':22s} {text1[0]:8.2f} {seconds:8.2f} {seconds / text1[0]:6.2f} {textn[0]:8.2f} "
          f"{pagesn[0]:8.2f} {seconds / pagesn[0]:7.2f} {rss:7.0f} {held / max(chars, 1):8.0f} "
          f"{drop * 1e3 / max(count, 1):12.3f}")
    print(f"{'python, fresh process':22s} {pytext1['seconds']:8.2f} {py1['seconds']:8.2f} "
          f"{py1['seconds'] / pytext1['seconds']:6.2f} {pytextn['seconds']:8.2f} "
          f"{pyn['seconds']:8.2f} {py1['seconds'] / pyn['seconds']:7.2f} {py1['rss_mb']:7.0f} {'':8s} "
          f"{py1['drop'] * 1e3 / max(count, 1):12.3f}")
    print("targets: ratio <= 1.5, speedup >= 4 on 8 workers, B/glyph <= 200")


def page_view_bench(files):
    """extract_pages over the longest corpus file, then what Python pays to
    iterate its items: the first page alone against every page. Items are
    converted when a page is first iterated, so the first costs about one
    page's share."""
    if not files:
        return
    longest = max(files, key=lambda p: len(_tessera.PDFDocument(p.read_bytes()).get_pages()))
    start = time.perf_counter()
    pages = _tessera.extract_pages_from_path(str(longest))
    extract = time.perf_counter() - start
    start = time.perf_counter()
    first = walk(pages[0])
    one = time.perf_counter() - start
    start = time.perf_counter()
    total = sum(walk(p) for p in pages)
    every = time.perf_counter() - start
    print(f"\nextract_pages over {longest.name}: {len(pages)} pages in {extract:.2f} s; iterating items: "
          f"first page {first} items in {one * 1e3:.1f} ms, every page {total} items in {every * 1e3:.0f} ms "
          f"({every / max(one, 1e-9):.0f}x)")


def main():
    files = sorted((ROOT / "corpus").glob("*.pdf"))
    if not files:
        print("no corpus: run `make corpus` first")
    table_files = files + sorted((ROOT / "corpus" / "tables").glob("*.pdf"))
    if "--extract" in sys.argv:
        extraction_bench(files)
        return
    if "--tables" in sys.argv:
        tables_bench(table_files)
        return
    if "--pages" in sys.argv:
        pages_vs_text_bench(files)
        return
    if "--fidelity" in sys.argv:
        fidelity_bench()
        return
    if "--async" in sys.argv:
        async_stream_bench(files)
        return
    if "--limits" in sys.argv:
        limits_bench(files)
        return
    qpdf = shutil.which("qpdf")
    print(f"{'file':32s} {'MB':>6s} {'pages':>6s} {'open+pages':>11s} {'qpdf':>9s} {'ratio':>6s} {'all objects':>12s}")
    for path in files:
        data = path.read_bytes()
        pages = open_and_walk(data)
        ours = best_of(lambda: open_and_walk(data))
        theirs = best_of(lambda: subprocess.run([qpdf, "--show-npages", str(path)], capture_output=True)) \
            if qpdf else float("nan")
        everything = best_of(lambda: resolve_all(data), repeat=2)
        print(f"{path.name[:32]:32s} {len(data) / 1e6:6.1f} {pages:6d} {ours * 1e3:9.1f}ms {theirs * 1e3:7.1f}ms "
              f"{theirs / ours:6.1f} {everything * 1e3:10.1f}ms")

    # The page scan over every object of a file without a cross-reference
    # table: a sane file, and one whose headers all lie in one open string.
    sane = b"%PDF-1.7\n" + b"".join(b"%d 0 obj << /Type /Page /MediaBox [0 0 612 792] >> endobj\n" % k
                                    for k in range(1, 100_001))
    planted = b"%PDF-1.7\n" + b"".join(b"%d 0 obj (" % k for k in range(1, 100_001))
    for name, data in (("sane", sane), ("planted", planted)):
        seconds = best_of(lambda: open_and_walk(data), repeat=3)
        print(f"page scan without xref, {name}: {len(data) / 1e6:.1f} MB in {seconds * 1e3:.1f} ms")

    interpreter_throughput(files)

    synthetic = b"1 0 obj << /Type /Page /MediaBox [612 792 0 0] >> endobj\n" * 200_000
    seconds = best_of(lambda: _tessera.repair_pdf(synthetic))
    print(f"repair_pdf: {len(synthetic) / 1e6:.1f} MB in {seconds * 1e3:.1f} ms "
          f"({len(synthetic) / seconds / 1e6:.0f} MB/s)")
    layout_bench()
    stream_memory_bench(files)
    async_stream_bench(files)
    pages_vs_text_bench(files)
    page_view_bench(files)
    ccitt_bench()
    extraction_bench(files)
    tables_bench(table_files)
    limits_bench(files)
    fidelity_bench()


def layout_bench():
    """The core's layout passes on synthetic pages, timed by a small C++
    program built beside the core tests."""
    exe = ROOT / "build" / "py" / "tessera_layout_bench"
    if not exe.exists():
        print("layout bench not built: run `make bench`")
        return
    print(subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout, end="")


def ccitt_bench():
    """A text-like 1728 x 2200 fax page coded by libtiff, decoded by
    CCITTFaxDecoder; libtiff decodes it too (with its process start and the
    writing of an uncompressed copy, so the ratio flatters libtiff little)."""
    tiffcp = shutil.which("tiffcp")
    if not tiffcp:
        print("ccitt bench: tiffcp (Debian libtiff-tools) not installed")
        return
    sys.path.insert(0, str(ROOT / "python" / "tests"))
    from fixtures.tiff import bilevel_tiff, g4_strips, random_rows

    width, height = 1728, 2200
    rows = random_rows(width, height, 0.02, seed=5)
    _, strips = g4_strips(width, rows)

    def decode():
        d = _tessera.CCITTFaxDecoder(width, reversed=True)
        d.feedbytes(strips[0])
        return d.close()

    assert decode() == b"".join(rows)
    ours = best_of(decode)
    with tempfile.TemporaryDirectory() as tmp:
        coded = Path(tmp, "g4.tif")
        coded.write_bytes(bilevel_tiff(width, height, rows))
        subprocess.run([tiffcp, "-c", "g4", str(coded), str(Path(tmp, "in.tif"))], check=True)
        theirs = best_of(lambda: subprocess.run([tiffcp, "-c", "none", str(Path(tmp, "in.tif")),
                                                 str(Path(tmp, "out.tif"))], check=True))
    print(f"ccitt g4 {width}x{height} ({len(strips[0]) / 1e3:.0f} kB coded): {ours * 1e3:.1f} ms, "
          f"{width * height / ours / 1e6:.0f} Mpixel/s; tiffcp -c none {theirs * 1e3:.1f} ms, "
          f"ratio {theirs / ours:.1f}")


if __name__ == "__main__":
    sys.exit(main())
