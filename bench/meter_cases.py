"""The crafted and real files of fixtures/meter_cases.py against the
installed build, each in a child process under an address-space limit and a
wall-clock timeout, on one CPU and on all, beside pdftotext and mutool on the
same file.

    python bench/meter_cases.py                      every case
    python bench/meter_cases.py bomb_pages rc4_form  the cases named
    python bench/meter_cases.py --kind hostile       the cases of one kind (with names: both)
    python bench/meter_cases.py --timeout 60 --memory 6144
    python bench/meter_cases.py --peers-from rows.jsonl   the peers' figures of an earlier --json run

One row per case, entry point and CPU setting: CPU seconds of the call (user
and system, from the child's rusage), and the same per page of the file, its
peak resident MB, wall seconds and minor page faults, the ratio of its CPU
seconds to the slower peer's, the pages that kept their marker (and which
lost it), how often a page ran at most (for a case that counts its runs),
and the LimitWarning messages, or "killed: ..." when a limit or the timeout
ended the child. The files and what runs them are in
python/tests/fixtures/meter_cases.py.

Before a case's rows, one "peers" line: the CPU seconds (user and system of
the process, from wait4), per call and per page, and peak resident MB
(ru_maxrss of the process, counted from a small launcher: at least its own
10 MB) of `pdftotext -q FILE OUT` and `mutool draw -q -F txt -o OUT FILE`,
each pinned to one CPU under the same address-space limit, with how many
pages kept their marker in what they wrote.

A call is the sum of its pages, as it is for the peers: each row says
"whole" (every page kept, no warning) or "cut" ("lost" where pages were lost
with no warning, "killed" where a limit ended the child), then the flags:
- 3X: the call took more than three times the slower peer's CPU seconds
  (and more than a second; on all CPUs, the seconds of every thread);
- SILENT: pages lost with no warning; KILLED: ended by a limit.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))
# The test kit, which counts page runs (a case's `runs`): built with the
# package, never installed.
sys.path.insert(0, os.environ.get("TESSERA_TESTKIT_DIR", str(ROOT / "build" / "py" / "testkit")))

from fixtures.limited import run_child, run_command  # noqa: E402
from fixtures.meter_cases import CASES, child_code, ranges  # noqa: E402

# Below this many CPU seconds no call is flagged, whatever the peers take.
FLOOR_SECONDS = 1.0

PEERS = {
    "pdftotext": lambda pdf, out: ["pdftotext", "-q", pdf, out],
    "mutool": lambda pdf, out: ["mutool", "draw", "-q", "-F", "txt", "-o", out, pdf],
}

# Runs argv[4:] as a child pinned to CPU argv[1] under an address-space
# limit of argv[2] MiB, killed after argv[3] wall seconds, and prints its
# rusage. A child of this small process, not of the bench: ru_maxrss keeps
# the high-water mark of the process that forked it, across exec.
LAUNCHER = r"""
import ctypes, json, os, resource, signal, sys, time
cpu, megabytes, seconds, args = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4:]
pid = os.fork()
if pid == 0:
    try:
        ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG: dies with the launcher
        os.sched_setaffinity(0, {cpu})
        if megabytes:
            resource.setrlimit(resource.RLIMIT_AS, (megabytes << 20, megabytes << 20))
        os.execvp(args[0], args)
    finally:
        os._exit(127)
start, timed_out = time.monotonic(), False
while True:
    got, status, usage = os.wait4(pid, os.WNOHANG)
    if got:
        break
    if time.monotonic() - start > seconds:
        os.kill(pid, signal.SIGKILL)
        _, status, usage = os.wait4(pid, 0)
        timed_out = True
        break
    time.sleep(0.01)
print(json.dumps({"user": usage.ru_utime, "sys": usage.ru_stime, "peak_mb": usage.ru_maxrss / 1024,
                  "wall": time.monotonic() - start, "status": os.waitstatus_to_exitcode(status),
                  "timeout": timed_out}))
"""

def child_row(run, timeout: float) -> dict:
    """The row of a child's last JSON line, or how it was killed."""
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


def measure(case, entry: str, cpus: str, timeout: float, megabytes: int) -> dict:
    """One run of `case` through `entry` on `cpus` ("1" or "all")."""
    run = run_child(child_code(case, (cpus,), (entry,)), data=case.build(), seconds=None, megabytes=megabytes,
                    wall_seconds=timeout, address_space=True)
    return child_row(run, timeout)


def measure_peers(case, timeout: float, megabytes: int) -> dict:
    """Each peer once on the case's file, on one CPU."""
    cpu = sorted(os.sched_getaffinity(0))[0]
    out: dict = {}
    with tempfile.TemporaryDirectory() as tmp:
        pdf, text = Path(tmp) / "case.pdf", Path(tmp) / "out.txt"
        pdf.write_bytes(case.build())
        for name, command in PEERS.items():
            text.unlink(missing_ok=True)
            run = run_command([sys.executable, "-c", LAUNCHER, str(cpu), str(megabytes), str(timeout),
                               *command(str(pdf), str(text))], wall_seconds=timeout + 60)
            lines = [line for line in run.stdout.splitlines() if line.startswith("{")]
            peer = json.loads(lines[-1]) if lines else {"user": 0.0, "sys": 0.0, "peak_mb": 0.0, "wall": run.wall,
                                                        "status": run.returncode, "timeout": True}
            peer["cpu"] = peer["user"] + peer["sys"]
            kept = set()
            if text.exists():
                with open(text, "rb") as f:
                    for line in f:
                        kept.update(int(k) for k in re.findall(case.marker.encode(), line))
            peer["kept"] = len(kept & set(range(1, case.pages + 1)))
            out[name] = peer
    return out


def slower_peer(peers: dict) -> float:
    return max(p["cpu"] for p in peers.values())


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


def verdict(case, row: dict) -> str:
    if row.get("killed"):
        return "killed"
    whole = set(row.get("kept", [])) >= set(range(1, case.pages + 1))
    if row["warnings"]:
        return "cut"
    return "whole" if whole else "lost"


def judge(case, row: dict, slower: float) -> tuple[str, list[str]]:
    """The row's verdict and its flags."""
    state = verdict(case, row)
    flags = []
    cpu = row["user"] + row["sys"]
    if cpu > max(FLOOR_SECONDS, 3 * slower):
        flags.append("3X")
    if state == "lost":
        flags.append("SILENT")
    if state == "killed":
        flags.append("KILLED")
    return state, flags


def load_peers(path: Path) -> dict:
    out = {}
    for line in path.read_text().splitlines():
        record = json.loads(line)
        if "peers" in record and "entry" not in record:
            out[record["case"]] = record["peers"]
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("names", nargs="*", help="cases to run (default: all)")
    parser.add_argument("--kind", choices=("hostile", "plain", "shape", "large", "call"), action="append",
                        help="run the cases of this kind (repeatable; with names, those as well)")
    parser.add_argument("--timeout", type=float, default=120.0, help="wall-clock seconds per run (default 120)")
    parser.add_argument("--memory", type=int, default=4096,
                        help="address space in MiB beyond the interpreter's, per run (default 4096; the peers' "
                             "whole address space)")
    parser.add_argument("--cpus", choices=("1", "all", "both"), default="both")
    parser.add_argument("--json", type=Path, help="also append each row (and each case's peers) as JSON to this file")
    parser.add_argument("--peers-from", type=Path,
                        help="take the peers' figures from the JSON rows of an earlier run where it has them")
    args = parser.parse_args()
    unknown = [n for n in args.names if n not in CASES]
    if unknown:
        parser.error(f"unknown cases {unknown}; known: {', '.join(CASES)}")
    if args.names or args.kind:
        cases = [c for c in CASES.values() if c.name in args.names or (args.kind and c.kind in args.kind)]
    else:
        cases = list(CASES.values())
    known_peers = load_peers(args.peers_from) if args.peers_from else {}
    settings = ("1", "all") if args.cpus == "both" else (args.cpus,)

    def emit(record: dict) -> None:
        if args.json:
            with open(args.json, "a") as f:
                f.write(json.dumps(record) + "\n")

    print(f"{len(os.sched_getaffinity(0))} CPUs; timeout {args.timeout:g} s; address space {args.memory} MiB; "
          f"3X: over {FLOOR_SECONDS:g} s and three times the slower peer")
    print(f"{'case':30s} {'entry':7s} {'cpus':>4s} {'KiB':>8s} {'user':>7s} {'sys':>6s} {'ms/page':>8s} "
          f"{'peak MB':>8s} {'wall':>7s} {'minflt':>8s} {'x peer':>6s} {'verdict':7s} flags; pages kept; warnings")
    for case in cases:
        size = len(case.build()) / 1024
        peers = known_peers.get(case.name) or measure_peers(case, args.timeout, args.memory)
        slower = slower_peer(peers)
        print(f"{case.name:30s} peers   {size:8.1f} KiB  " + "; ".join(
            f"{name} {p['cpu']:.2f} s ({1000 * p['cpu'] / case.pages:.2f} ms/page) {p['peak_mb']:.0f} MB "
            f"kept {p['kept']}/{case.pages}"
            + (f" exit {p['status']}" if p["status"] else "") + (" TIMEOUT" if p["timeout"] else "")
            for name, p in peers.items()), flush=True)
        emit({"case": case.name, "kib": size, "peers": peers})
        for entry in case.entries:
            for cpus in settings:
                row = measure(case, entry, cpus, args.timeout, args.memory)
                state, flags = judge(case, row, slower)
                cpu = row["user"] + row["sys"]
                minflt = "-" if row["minflt"] is None else str(row["minflt"])
                ratio = f"{cpu / slower:6.2f}" if slower > 0 else "     -"
                tail = row.get("killed") and f"killed: {row['killed']}" or "; ".join(row["warnings"]) or "no warning"
                print(f"{case.name:30s} {entry:7s} {cpus:>4s} {size:8.1f} {row['user']:7.2f} {row['sys']:6.2f} "
                      f"{1000 * cpu / case.pages:8.2f} {row['peak_mb']:8.0f} {row['wall']:7.2f} {minflt:>8s} "
                      f"{ratio} {state:7s} {','.join(flags) or '-'}; {describe(case, row)}; {tail}", flush=True)
                emit({"case": case.name, "entry": entry, "cpus": cpus, "kib": size, **row, "verdict": state,
                      "flags": flags})


if __name__ == "__main__":
    main()
