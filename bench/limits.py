"""How close real documents come to the call's limits, and reports over one
shared background against the peer tools.

- Reports as a user's would be: N pages, each painting one shared Form XObject
  (a vector background of random lines, Flate-compressed) and then its own
  line "Page k of the report". extract_text must keep every page with no
  LimitWarning; pdftotext and mutool read the same files.
- Each call budget's largest share over the corpus, those reports and the
  generated documents of real shapes of python/tests/fixtures/meter_cases.py
  (a CAD drawing, a map, a sheet, a phone book, scans): what extract_pages
  drew (settled) over the allowance, with the file that drew it.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
from pathlib import Path

import _tessera

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))
sys.path.insert(0, os.environ.get("TESSERA_TESTKIT_DIR", str(ROOT / "build" / "py" / "testkit")))

# (pages, background bytes before compression)
REPORTS = [(200, 3 << 20), (400, 1 << 20), (2000, 1 << 20), (10000, 100 << 10)]


# Generated documents of real shapes, by their names in fixtures/meter_cases.py.
SHAPES = ["cad_drawing", "map", "sheet", "phone_book", "scans"]


def report_file(pages, background):
    from test_limits import report  # the tests' generator: one definition of the shape
    return report(pages, background)


def peer_seconds(cmd):
    if shutil.which(cmd[0]) is None:
        return None
    start = time.perf_counter()
    subprocess.run(cmd, capture_output=True)
    return time.perf_counter() - start


def reports_bench(tmp):
    print(f"{'report':24s} {'MB':>5s} {'pages kept':>10s} {'ours':>8s} {'pdftotext':>10s} {'mutool':>8s} warning")
    files = []
    for pages, background in REPORTS:
        data = report_file(pages, background)
        path = Path(tmp) / f"report-{pages}p-{background >> 10}k.pdf"
        path.write_bytes(data)
        files.append(path)
        with warnings.catch_warnings(record=True) as got:
            warnings.simplefilter("always")
            start = time.perf_counter()
            text = _tessera.extract_text(data)
            ours = time.perf_counter() - start
        kept = sum(f"Page {k + 1} of the report" in p for k, p in enumerate(text.split("\f")))
        pdftotext = peer_seconds(["pdftotext", str(path), os.devnull])
        mutool = peer_seconds(["mutool", "draw", "-F", "txt", "-o", os.devnull, str(path)])
        fmt = lambda s: "-" if s is None else f"{s:.1f}s"
        print(f"{path.name:24s} {len(data) / 1e6:5.1f} {kept:5d}/{pages:<4d} {ours:7.1f}s {fmt(pdftotext):>10s} "
              f"{fmt(mutool):>8s} {str(got[0].message) if got else 'none'}")
    return files


def shape_files(tmp):
    from fixtures.meter_cases import CASES  # the tests' generators
    files = []
    for name in SHAPES:
        path = Path(tmp) / f"{name}.pdf"
        path.write_bytes(CASES[name].build())
        files.append(path)
    return files


def shares_bench(files):
    import _tessera_testkit
    largest = {}
    for path in files:
        try:
            shares = _tessera_testkit.budget_shares(path.read_bytes())
        except ValueError:
            continue
        for name, share in shares.items():
            if share >= largest.get(name, (-1.0, None))[0]:
                largest[name] = (share, path.name)
    print(f"{'budget':24s} {'largest share':>13s}  file")
    for name, (share, file) in largest.items():
        print(f"{name:24s} {share:13.4f}  {file}")


def limits_bench(corpus_files):
    with tempfile.TemporaryDirectory() as tmp:
        reports = reports_bench(tmp)
        shares_bench(list(corpus_files) + reports + shape_files(tmp))


if __name__ == "__main__":
    limits_bench(sorted((ROOT / "corpus").glob("*.pdf")))
