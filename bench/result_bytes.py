"""What the pages of extract_pages hold once Python has read them, beside
what the call counts them as holding (its bound on what it returns), and
whether large documents come out whole under a 12 GiB address-space limit.

    python bench/result_bytes.py                 the corpus and the 1,000-page report
    python bench/result_bytes.py --large         the runs under 12 GiB: reports of 1,000 and 10,000
                                                 pages and the book, each read whole
    python bench/result_bytes.py a.pdf b.pdf     these files

Held bytes are the heap in use (glibc's mallinfo2, with Python's objects
allocated through malloc too) after extract_pages returned and every item
of every page was read once, less what it was before; the call ran once
before that, so that what a process keeps after its first document (fonts,
CMaps) is not counted. The estimate is the call's own (the test kit's
result_bytes); "allowed" is what it may return for that file.

The reports are those of the tests (test_limits.report): every page paints
one shared drawing of random lines (150 KB before compression, 59 KB stored)
and then its own line "Page k of the report". The book is the phone book of
fixtures/meter_cases.py, 3,000 pages of dense text.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from fixtures.limited import PEAK_KB, run_child  # noqa: E402

BACKGROUND = 150_000

# Measured in a child: the estimate, then the heap in use before and after.
HELD = r"""
import ctypes, gc, json, os, sys, warnings
sys.path.insert(0, os.environ["TESSERA_TESTKIT_DIR"])
import _tessera, _tessera_testkit as kit

libc = ctypes.CDLL("libc.so.6")

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                               "fsmblks", "uordblks", "fordblks", "keepcost")]

libc.mallinfo2.restype = MallInfo2

def in_use():
    gc.collect()
    m = libc.mallinfo2()
    return m.uordblks + m.hblkhd

def read(item):
    if hasattr(item, "__iter__") and not isinstance(item, str):
        for child in item:
            read(child)

data = open(sys.argv[1], "rb").read()
estimates, allowed = kit.result_bytes(data)
estimate = sum(estimates)
before = in_use()
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    pages = _tessera.extract_pages(data)
for page in pages:
    read(page)
held = in_use() - before
print(json.dumps({"pages": len(pages), "estimate": estimate, "allowed": allowed, "held": held,
                  "warnings": [str(w.message) for w in got]}))
"""

# Run under the address-space limit: every page read, the pages that kept
# their marker counted.
WHOLE = PEAK_KB + r"""
import json, re, warnings

def texts(item, out):
    get = getattr(item, "get_text", None)
    if get is not None:
        out.append(get())
    elif hasattr(item, "__iter__"):
        for child in item:
            texts(child, out)

def peak_vm_kb():
    with open("/proc/self/status") as f:
        return [int(l.split()[1]) for l in f if l.startswith("VmPeak:")][0]

with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    try:
        pages = extract_pages(DATA)
        failed = None
    except MemoryError as e:
        pages, failed = [], "MemoryError"
kept = 0
for k, page in enumerate(pages):
    out = []
    texts(page, out)
    kept += bool(re.search(r"\b(?:Page|PAGE) %d\b" % (k + 1), "".join(out)))
print(json.dumps({"pages": len(pages), "kept": kept, "failed": failed, "peak_mb": peak_kb() / 1024,
                  "peak_vm_mb": peak_vm_kb() / 1024, "warnings": [str(w.message) for w in got]}))
"""


def report(pages: int) -> bytes:
    from test_limits import report as make  # the tests' generator: one definition of the shape
    return make(pages, BACKGROUND)


def book(pages: int = 3000) -> bytes:
    from fixtures.meter_cases import phone_book
    return phone_book(pages)


def held(path: Path) -> dict:
    env = dict(os.environ, PYTHONMALLOC="malloc")
    env.setdefault("TESSERA_TESTKIT_DIR", str(ROOT / "build" / "py" / "testkit"))
    out = subprocess.run([sys.executable, "-c", HELD, str(path)], env=env, capture_output=True, text=True)
    if out.returncode != 0:
        return {"error": out.stderr.strip().splitlines()[-1] if out.stderr.strip() else f"exit {out.returncode}"}
    return json.loads(out.stdout)


def estimate_table(files: list[Path]) -> None:
    print(f"{'file':34s} {'pages':>6s} {'held MB':>9s} {'estimate':>9s} {'ratio':>6s} {'allowed':>9s} warning")
    worst = 1.0
    for path in files:
        r = held(path)
        if "error" in r:
            print(f"{path.name[:34]:34s} failed: {r['error']}")
            continue
        ratio = r["estimate"] / r["held"] if r["held"] else float("nan")
        if r["held"] > 4 << 20:
            worst = max(worst, ratio, 1 / ratio)
        print(f"{path.name[:34]:34s} {r['pages']:6d} {r['held'] / 1e6:9.1f} {r['estimate'] / 1e6:9.1f} "
              f"{ratio:6.2f} {r['allowed'] / 1e6:9.0f} {r['warnings'][0] if r['warnings'] else 'none'}")
    print(f"largest difference from what is held (files holding more than 4 MiB): {worst - 1:.0%}")


def whole_table(cases: list[tuple[str, bytes]], megabytes: int) -> None:
    print(f"{'document':24s} {'MB':>5s} {'pages kept':>11s} {'peak RSS MB':>11s} {'peak VM MB':>10s} result")
    for name, data in cases:
        run = run_child(WHOLE, data=data, seconds=None, megabytes=megabytes, wall_seconds=3600,
                        address_space=True)
        if run.returncode != 0:
            tail = run.stderr.strip().splitlines()[-1:] or [f"exit {run.returncode}"]
            print(f"{name:24s} {len(data) / 1e6:5.1f} failed: {tail[0]}")
            continue
        r = json.loads(run.stdout)
        outcome = r["failed"] or (r["warnings"][0] if r["warnings"] else "whole, no warning")
        print(f"{name:24s} {len(data) / 1e6:5.1f} {r['kept']:5d}/{r['pages']:<5d} {r['peak_mb']:11.0f} "
              f"{r['peak_vm_mb']:10.0f} {outcome}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("files", nargs="*", type=Path)
    ap.add_argument("--large", action="store_true", help="the whole-document runs under the address-space limit")
    ap.add_argument("--limit-mb", type=int, default=12 << 10, help="address space beyond the interpreter's")
    args = ap.parse_args()
    if args.large:
        whole_table([("report, 1,000 pages", report(1000)), ("report, 10,000 pages", report(10_000)),
                     ("book, 3,000 pages", book())], args.limit_mb)
        return
    with tempfile.TemporaryDirectory() as tmp:
        files = list(args.files)
        if not files:
            corpus = ROOT / "corpus"
            files = sorted(p for d in ("", "bench", "tables", "fidelity") for p in (corpus / d).glob("*.pdf"))
            files.append(Path(tmp) / "report-1000p.pdf")
            files[-1].write_bytes(report(1000))
        estimate_table(files)


if __name__ == "__main__":
    main()
