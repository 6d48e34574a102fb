"""Benchmarks: prints timings and ratios against peer tools. Never part of
the tests; run with `make bench` after `make corpus`.

Measured now: opening documents and walking their pages (against
`qpdf --show-npages`, which does the same reading: cross-reference data and
the page tree), resolving every object, repair_pdf, and the content
interpreter's throughput on one thread (pages/s and MB of decoded content/s,
through the C++ runner build/py/tessera_interp_bench). Extraction against
pdftotext and mutool joins as extraction lands.
"""

import shutil
import subprocess
import sys
import time
from pathlib import Path

import _tessera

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
        print("interpreter: no runner (make install builds it) or no corpus")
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


def main():
    files = sorted((ROOT / "corpus").glob("*.pdf"))
    if not files:
        print("no corpus: run `make corpus` first")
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


def layout_bench():
    """The core's layout passes on synthetic pages, timed by a small C++
    program built beside the core tests."""
    exe = ROOT / "build" / "py" / "tessera_layout_bench"
    if not exe.exists():
        print("layout bench not built: run `make install` first")
        return
    print(subprocess.run([str(exe)], capture_output=True, text=True, check=True).stdout, end="")


if __name__ == "__main__":
    sys.exit(main())
