"""Shapes whose pages hold many items while they run, against one or more
builds side by side, on one CPU and on all: the CPU seconds (user + system)
and peak resident MB of the Python call, and how many times the call's pages
ran (through the test kit's page-run counter, on as many workers as CPUs).

    python bench/held_items.py                           the installed build
    python bench/held_items.py --build base=/path/to/site:/path/to/testkit \\
                               --build head=build/site:build/rel/testkit
    python bench/held_items.py glyph_lines staircase --rounds 5

Each build is a site directory holding _tessera and the directory holding
_tessera_testkit, joined by ":" (without the test kit no page runs are
counted). Each run is a child process of its own; the builds alternate
within each round, and the table shows the least CPU and wall seconds of the
rounds, the largest peak and the most page runs. The shapes are in
python/tests/fixtures/meter_cases.py (section 6).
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

from fixtures.meter_cases import cad_pages, glyph_lines_pages, staircase_words  # noqa: E402

# name: (builder, the Python call and the test kit's call that run it)
SHAPES = {
    "glyph_lines": (glyph_lines_pages, "text"),
    "cad": (cad_pages, "pages"),
    "staircase": (lambda: staircase_words(12, 300), "text"),
}

CHILD = r"""
import json, os, resource, sys
path, call, cpus, what = sys.argv[1:5]
every = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, {every[0]} if cpus == "1" else set(every))
import _tessera

def peak_mb():
    with open("/proc/self/status") as f:
        return [int(l.split()[1]) for l in f if l.startswith("VmHWM:")][0] / 1024

def walk(item):
    n = 1
    if hasattr(item, "__iter__"):
        for child in item:
            n += walk(child)
    return n

data = open(path, "rb").read()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = resource.getrusage(resource.RUSAGE_SELF)
start = os.times().elapsed
out = {}
if what == "runs":
    import _tessera_testkit as kit
    runs, _, cuts = kit.page_runs(call, data, len(os.sched_getaffinity(0)))
    out.update(runs=sum(runs.values()), twice=sum(1 for n in runs.values() if n > 1), cuts=cuts)
elif call == "text":
    out["size"] = len(_tessera.extract_text(data))
else:
    out["size"] = sum(walk(page) for page in _tessera.extract_pages(data))
after = resource.getrusage(resource.RUSAGE_SELF)
out.update(cpu=after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
           wall=os.times().elapsed - start, peak_mb=peak_mb())
print(json.dumps(out))
"""


def run(build: tuple[str, str], path: str, call: str, cpus: str, what: str) -> dict:
    site, testkit = build
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (site, testkit) if p))
    proc = subprocess.run([sys.executable, "-c", CHILD, path, call, cpus, what], capture_output=True, text=True,
                          env=env, stdin=subprocess.DEVNULL)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])[-1]}
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("shapes", nargs="*", help=f"shapes to run, of {', '.join(SHAPES)} (default: all)")
    parser.add_argument("--build", action="append", metavar="NAME=SITE[:TESTKIT]",
                        help="a build to measure (repeatable; default: the installed one)")
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    unknown = [s for s in args.shapes if s not in SHAPES]
    if unknown:
        parser.error(f"unknown shapes {unknown}; known: {', '.join(SHAPES)}")
    builds = {}
    for spec in args.build or ["installed="]:
        name, _, dirs = spec.partition("=")
        site, _, testkit = dirs.partition(":")
        builds[name] = (os.path.abspath(site) if site else "", os.path.abspath(testkit) if testkit else "")
    print(f"{len(os.sched_getaffinity(0))} CPUs; {args.rounds} rounds")
    print(f"{'shape':12s} {'build':10s} {'cpus':>4s} {'CPU s':>7s} {'wall s':>7s} {'peak MB':>8s} "
          f"{'runs':>5s} {'twice':>5s}  cuts")
    with tempfile.TemporaryDirectory() as tmp:
        for shape in args.shapes or SHAPES:
            build_pdf, call = SHAPES[shape]
            path = str(Path(tmp) / f"{shape}.pdf")
            Path(path).write_bytes(build_pdf())
            rows: dict[tuple[str, str], list[dict]] = {}
            for _ in range(args.rounds):
                for cpus in ("1", "all"):
                    for name, build in builds.items():
                        timed = run(build, path, call, cpus, "call")
                        counted = run(build, path, call, cpus, "runs") if build[1] else {}
                        rows.setdefault((name, cpus), []).append({"timed": timed, "counted": counted})
            for (name, cpus), got in rows.items():
                errors = [r[k]["error"] for r in got for k in ("timed", "counted") if "error" in r[k]]
                if errors:
                    print(f"{shape:12s} {name:10s} {cpus:>4s} failed: {errors[0]}")
                    continue
                timed = [r["timed"] for r in got]
                counted = [r["counted"] for r in got if r["counted"]]
                runs = max((c["runs"] for c in counted), default=None)
                twice = max((c["twice"] for c in counted), default=None)
                cuts = counted[0]["cuts"] if counted else "-"
                print(f"{shape:12s} {name:10s} {cpus:>4s} {min(t['cpu'] for t in timed):7.2f} "
                      f"{min(t['wall'] for t in timed):7.2f} {max(t['peak_mb'] for t in timed):8.0f} "
                      f"{runs if runs is not None else '-':>5} {twice if twice is not None else '-':>5}  {cuts}",
                      flush=True)


if __name__ == "__main__":
    main()
