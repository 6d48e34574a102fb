"""Streams whose data end is searched for (no endstream, a Length that lands
elsewhere, a file read by the scan), against one or more builds side by side
and beside pdftotext and mutool: the CPU seconds of extract_text in a child
on one CPU, and how many pages show their own content and nothing else.

    python bench/stream_ends.py                        the installed build
    python bench/stream_ends.py --build base=/path/to/site --build head=build/site
    python bench/stream_ends.py quoted walk --pages 10000 --rounds 3

Each build is a directory holding _tessera (and scrivlet), put first on the
child's path. The shapes, each of `--pages` pages (default: the count each
was reported at):

- quoted: a file read by the scan (its table's offsets 3 bytes off), each
  page's content quoting "(3 0 obj) Tj" between two markers, each Length one
  byte short (2,000 pages);
- stray, stray-packed: an "endobj" line between two markers inside each
  content stream, with no Length, or with a Length stored in an object stream
  that lands on that line (6,000 pages);
- signed: content streams with neither endstream nor endobj, under headers
  "N -0 obj", with a Length stored in an object stream (3,000 pages);
- no-endstream: content streams written without endstream, each Length right
  and stored in an object stream (10,000 pages);
- walk: streams each ending in a stray endobj, then a header at which no
  object parses, then a "(" that the next stream's dictionary closes (so that
  its header lies inside a string): every search looks past all those headers
  for the next object, after the last stream, and only the first looks
  (10,000 pages).
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))

from test_damaged_documents import contents_before_endobj, stream_ends_inside  # noqa: E402


def one_two(pages, middle=""):
    return [f"one{k} {middle}two{k}" for k in range(pages)]


def markers(pages):
    return [f"pg{k}" for k in range(pages)]


def walk(pages):
    """The walk shape (see above), with a cross-reference table."""
    out = bytearray(b"%PDF-1.7\n")
    offsets = {}

    def put(num, body):
        offsets[num] = len(out)
        out.extend(b"%d 0 obj\n%s" % (num, body))

    for k in range(pages):
        content = b"BT /F1 12 Tf 72 700 Td (pg%d) Tj ET" % k
        put(10 + 2 * k, b"<< /A ) >>\nstream\n%s\nendobj\n9 0 obj >>\n(\n" % content)
    put(1, b"<< /Type /Catalog /Pages 2 0 R >>\nendobj\n")
    kids = b" ".join(b"%d 0 R" % (11 + 2 * k) for k in range(pages))
    put(2, b"<< /Type /Pages /Kids [%s] /Count %d >>\nendobj\n" % (kids, pages))
    put(3, b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n")
    for k in range(pages):
        put(11 + 2 * k, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >>"
            b" /Contents %d 0 R >>\nendobj\n" % (10 + 2 * k))
    put(4, b"<< /Length 0 >>\nstream\n\nendstream\nendobj\n")
    size = max(offsets) + 1
    xref = len(out)
    out.extend(b"xref\n0 %d\n" % size)
    for num in range(size):
        out.extend(b"%010d 00000 n\r\n" % offsets[num] if num in offsets else b"0000000000 65535 f\r\n")
    out.extend(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
    return bytes(out)


# name: (pages reported, builder of `pages` pages, the page texts it must give)
SHAPES = {
    "quoted": (2000, lambda n: stream_ends_inside(n, b"\nBT /F1 12 Tf 72 650 Td (3 0 obj) Tj ET\n", "scanned", "short"),
               lambda n: one_two(n, "3 0 obj ")),
    "stray": (6000, lambda n: stream_ends_inside(n, b"\nendobj\n"), one_two),
    "stray-packed": (6000, lambda n: stream_ends_inside(n, b"\nendobj\n", "stream", "inside"), one_two),
    "signed": (3000, lambda n: contents_before_endobj(n, 0, b"\n", endobj=b"", gen=b"-0"), markers),
    "no-endstream": (10000, lambda n: contents_before_endobj(n, 0, b"\n"), markers),
    "walk": (10000, walk, markers),
}

CHILD = r"""
import json, os, resource, sys
path = sys.argv[1]
os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
import _tessera
data = open(path, "rb").read()
before = resource.getrusage(resource.RUSAGE_SELF)
text = _tessera.extract_text(data)
after = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"cpu": after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime,
                  "pages": [" ".join(page.split()) for page in text.split("\f")[:-1]]}))
"""


def ours(site: str, path: str) -> tuple[float, list[str]]:
    env = dict(os.environ)
    if site:
        env["PYTHONPATH"] = os.pathsep.join([site, *filter(None, [env.get("PYTHONPATH")])])
    out = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, env=env)
    if out.returncode:
        raise RuntimeError(out.stderr[-2000:])
    result = json.loads(out.stdout)
    return result["cpu"], result["pages"]


def peer(cmd: list[str]) -> float | None:
    if shutil.which(cmd[0]) is None:
        return None
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["taskset", "-c", str(sorted(os.sched_getaffinity(0))[0]), *cmd], capture_output=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("shapes", nargs="*", default=list(SHAPES), help=f"of {', '.join(SHAPES)}")
    parser.add_argument("--build", action="append", default=[], help="name=site directory")
    parser.add_argument("--pages", type=int, help="pages of every shape (default: as reported)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--peers", action=argparse.BooleanOptionalAction, default=True)
    args = parser.parse_args()
    if unknown := set(args.shapes) - set(SHAPES):
        parser.error(f"no shape {', '.join(sorted(unknown))}")
    builds = [tuple(b.split("=", 1)) for b in args.build] or [("installed", "")]
    columns = [name for name, _ in builds] + (["pdftotext", "mutool"] if args.peers else [])
    print(f"{'shape':14s} {'pages':>6s} {'MB':>5s} " + " ".join(f"{c:>18s}" for c in columns))
    print(f"{'':27s}" + " ".join(f"{'CPU s, pages right':>18s}" if c not in ("pdftotext", "mutool")
                                 else f"{'CPU s':>18s}" for c in columns))
    with tempfile.TemporaryDirectory() as tmp:
        for shape in args.shapes:
            reported, build, expected = SHAPES[shape]
            pages = args.pages or reported
            path = Path(tmp) / f"{shape}.pdf"
            path.write_bytes(build(pages))
            want = expected(pages)
            cells = []
            for _, site in builds:
                runs = [ours(site, str(path)) for _ in range(args.rounds)]
                right = sum(a == b for a, b in zip(runs[0][1], want))
                cells.append(f"{min(cpu for cpu, _ in runs):7.2f} {right:>10d}")
            if args.peers:
                for cmd in (["pdftotext", str(path), os.devnull], ["mutool", "draw", "-F", "txt", "-o", os.devnull,
                                                                   str(path)]):
                    seconds = [peer(cmd) for _ in range(args.rounds)]
                    cells.append("absent" if seconds[0] is None else f"{min(seconds):7.2f}")
            size = path.stat().st_size / 1e6
            print(f"{shape:14s} {pages:6d} {size:5.1f} " + " ".join(f"{c:>18s}" for c in cells), flush=True)


if __name__ == "__main__":
    main()
