"""The files of issue 52 against the installed build, each in a child process
under an address-space limit and a wall-clock timeout, on one CPU and on all.

    python bench/meter_cases.py                      every case
    python bench/meter_cases.py bomb_pages rc4_form  the cases named
    python bench/meter_cases.py --kind hostile       the cases of one kind
    python bench/meter_cases.py --timeout 60 --memory 6144

One row per case, entry point and CPU setting: CPU seconds of the call (user
and system, from the child's rusage), its peak resident MB, wall seconds and
minor page faults, the pages that kept their marker (and which lost it), how
often a page ran at most (for a case that counts its runs), and the
LimitWarning messages, or "killed: ..." when a limit or the timeout ended the
child. The files and what runs them are in python/tests/fixtures/meter_cases.py.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))
# The test kit, which counts page runs (a case's `runs`): built with the
# package, never installed.
sys.path.insert(0, os.environ.get("TESSERA_TESTKIT_DIR", str(ROOT / "build" / "py" / "testkit")))

from fixtures.limited import run_child  # noqa: E402
from fixtures.meter_cases import CASES, child_code  # noqa: E402


def ranges(numbers: list[int]) -> str:
    """1-3,7 for [1, 2, 3, 7]."""
    out: list[str] = []
    for n in numbers:
        if out and out[-1][1] == n - 1:
            out[-1][1] = n
        else:
            out.append([n, n])
    return ",".join(str(a) if a == b else f"{a}-{b}" for a, b in out)


def measure(case, entry: str, cpus: str, timeout: float, megabytes: int) -> dict:
    """One run of `case` through `entry` on `cpus` ("1" or "all")."""
    run = run_child(child_code(case, (cpus,), (entry,)), data=case.build(), seconds=None, megabytes=megabytes,
                    wall_seconds=timeout, address_space=True)
    row = {"user": run.user, "sys": run.system, "wall": run.wall, "peak_mb": (run.peak_kb or 0) / 1024,
           "minflt": None}
    lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
    if run.returncode is None:
        row["killed"] = "hung" if run.hung else f"timeout {timeout:g} s"
    elif lines:
        child = json.loads(lines[-1])
        # The call's own figures (the child also imports the module, and
        # may count page runs after the call).
        row.update({k: child[k] for k in ("user", "sys", "wall", "minflt", "peak_mb", "kept", "warnings",
                                          "page_count", "error", "runs") if k in child})
        if child.get("error"):
            row["killed"] = child["error"] if "MemoryError" not in child["error"] else "MemoryError (address space)"
    elif run.returncode < 0:
        row["killed"] = f"signal {-run.returncode}"
    else:
        row["killed"] = f"exit {run.returncode}: {run.stderr.strip().splitlines()[-1:]}"
    return row


def describe(case, row: dict) -> str:
    if "kept" not in row:
        return "-"
    lost = sorted(set(range(1, case.pages + 1)) - set(row["kept"]))
    kept = f"{len(row['kept'])}/{case.pages}"
    if "page_count" in row:
        kept += f" (page_count {row['page_count']})"
    if "runs" in row:
        kept += f" (runs: at most {row['runs'][0]} of {row['runs'][1]} pages)"
    return kept + (f" lost {ranges(lost)}" if lost else "")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", help="cases to run (default: all)")
    parser.add_argument("--kind", choices=("hostile", "plain", "shape", "large"), action="append",
                        help="run the cases of this kind (repeatable)")
    parser.add_argument("--timeout", type=float, default=120.0, help="wall-clock seconds per run (default 120)")
    parser.add_argument("--memory", type=int, default=4096,
                        help="address space in MiB beyond the interpreter's, per run (default 4096)")
    parser.add_argument("--cpus", choices=("1", "all", "both"), default="both")
    parser.add_argument("--json", type=Path, help="also append each row as JSON to this file")
    args = parser.parse_args()
    unknown = [n for n in args.names if n not in CASES]
    if unknown:
        parser.error(f"unknown cases {unknown}; known: {', '.join(CASES)}")
    cases = [CASES[n] for n in args.names] if args.names else [
        c for c in CASES.values() if not args.kind or c.kind in args.kind]
    settings = ("1", "all") if args.cpus == "both" else (args.cpus,)
    print(f"{len(os.sched_getaffinity(0))} CPUs; timeout {args.timeout:g} s; address space {args.memory} MiB")
    print(f"{'case':30s} {'entry':12s} {'cpus':>4s} {'KiB':>8s} {'user':>7s} {'sys':>6s} {'peak MB':>8s} "
          f"{'wall':>7s} {'minflt':>8s}  pages kept; warnings")
    for case in cases:
        size = len(case.build()) / 1024
        for entry in case.entries:
            for cpus in settings:
                row = measure(case, entry, cpus, args.timeout, args.memory)
                minflt = "-" if row["minflt"] is None else str(row["minflt"])
                tail = row.get("killed") and f"killed: {row['killed']}" or "; ".join(row["warnings"]) or "no warning"
                print(f"{case.name:30s} {entry:12s} {cpus:>4s} {size:8.1f} {row['user']:7.2f} {row['sys']:6.2f} "
                      f"{row['peak_mb']:8.0f} {row['wall']:7.2f} {minflt:>8s}  {describe(case, row)}; {tail}",
                      flush=True)
                if args.json:
                    with open(args.json, "a") as f:
                        f.write(json.dumps({"case": case.name, "entry": entry, "cpus": cpus, "kib": size,
                                            **row}) + "\n")


if __name__ == "__main__":
    main()
