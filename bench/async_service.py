"""An asyncio service that opens one page stream per request and reads it:
REQUESTS requests, CONCURRENT of them at once, each extract_pages_async over
the same small document read to its end, on a loop in a fresh child per run,
for each build given, the builds taking turns run by run. For each build:
the wall seconds of the whole service, its CPU seconds (all the child's
threads), and the median and 90th-percentile request (from the moment the
request may run to its stream's end) and making (the return of
extract_pages_async) in milliseconds, each the median over the runs.

    python bench/async_service.py [--runs N] [--busy K] [--cpus N] SITE [SITE ...]

A SITE is a directory holding a build of _tessera (a site as bench/compare.py
installs one: build/compare/head/site, build/compare/base-<sha>/build/compare/base/site).
--busy starts K CPU-bound processes beside each child; --cpus pins the child
(and them) to the first N CPUs of this process's mask.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from fixtures.pdfwriter import simple_pdf  # noqa: E402

REQUESTS, CONCURRENT, PAGES = 200, 20, 4

CHILD = r"""
import asyncio, json, sys, time
import _tessera
data = open(sys.argv[1], "rb").read()
requests, concurrent = int(sys.argv[2]), int(sys.argv[3])

async def main():
    gate = asyncio.Semaphore(concurrent)
    latencies, makes = [], []

    async def request():
        async with gate:
            start = time.perf_counter()
            stream = _tessera.extract_pages_async(data)
            makes.append(time.perf_counter() - start)
            pages = 0
            async for _ in stream:
                pages += 1
            latencies.append(time.perf_counter() - start)
            return pages

    return await asyncio.gather(*(request() for _ in range(requests))), latencies, makes

cpu, wall = time.process_time(), time.perf_counter()
pages, latencies, makes = asyncio.run(main())
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
latencies.sort()
makes.sort()
print(json.dumps({"wall": wall, "cpu": cpu, "pages": sorted(set(pages)),
                  "median_ms": latencies[len(latencies) // 2] * 1e3,
                  "p90_ms": latencies[len(latencies) * 9 // 10] * 1e3,
                  "make_median_ms": makes[len(makes) // 2] * 1e3,
                  "make_p90_ms": makes[len(makes) * 9 // 10] * 1e3}))
"""


def run_once(site: Path, pdf: Path, cpus: set[int]) -> dict:
    env = dict(os.environ, PYTHONPATH=str(site))
    run = subprocess.run([sys.executable, "-c", CHILD, str(pdf), str(REQUESTS), str(CONCURRENT)], env=env,
                         capture_output=True, text=True, timeout=600, preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    if run.returncode != 0:
        sys.exit(f"{site}: exit status {run.returncode}: {run.stderr.strip()[-2000:]}")
    out = json.loads(run.stdout.splitlines()[-1])
    if out["pages"] != [PAGES]:
        sys.exit(f"{site}: a request read {out['pages']} pages, not {PAGES}")
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("sites", nargs="+", type=Path, metavar="SITE")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--busy", type=int, default=0, help="CPU-bound processes beside each child")
    parser.add_argument("--cpus", type=int, default=0, help="pin to the first N CPUs (default: all)")
    args = parser.parse_args()
    mask = sorted(os.sched_getaffinity(0))
    cpus = set(mask[:args.cpus] if args.cpus else mask)
    figures: dict[Path, list[dict]] = {site: [] for site in args.sites}
    with tempfile.TemporaryDirectory() as tmp:
        pdf = Path(tmp) / "service.pdf"
        pdf.write_bytes(simple_pdf([b"BT /F1 10 Tf 20 700 Td (Page %d of the service's document) Tj ET" % i
                                    for i in range(PAGES)]))
        busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                 preexec_fn=lambda: os.sched_setaffinity(0, cpus)) for _ in range(args.busy)]
        try:
            for r in range(args.runs):
                order = args.sites if r % 2 == 0 else args.sites[::-1]
                for site in order:
                    figures[site].append(run_once(site, pdf, cpus))
        finally:
            for p in busy:
                p.kill()
                p.wait()
    print(f"{REQUESTS} requests, {CONCURRENT} at once, {PAGES}-page document; {len(cpus)} CPUs, "
          f"{args.busy} CPU-bound processes beside; median of {args.runs} runs; "
          f"load average {os.getloadavg()[0]:.1f} at the end")
    keys = [("wall", "wall s", "{:.3f}"), ("cpu", "CPU s", "{:.3f}"), ("median_ms", "request median ms", "{:.1f}"),
            ("p90_ms", "request p90 ms", "{:.1f}"), ("make_median_ms", "making median ms", "{:.3f}"),
            ("make_p90_ms", "making p90 ms", "{:.3f}")]
    print(f"{'build':24s}" + "".join(f"{label:>19s}" for _, label, _ in keys))
    for site in args.sites:
        cells = [fmt.format(statistics.median(f[key] for f in figures[site])) for key, _, fmt in keys]
        print(f"{name(site):24.24s}" + "".join(f"{c:>19s}" for c in cells))


def name(site: Path) -> str:
    """base-<sha> or head for a site of bench/compare.py, else the path."""
    for part in site.resolve().parts:
        if part.startswith("base-"):
            return part
    return "head" if site.resolve().parent.name == "head" else str(site)


if __name__ == "__main__":
    main()
