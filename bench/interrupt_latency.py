"""Ctrl-C in the long steps of a call made from the main thread: for each
step, the seconds from a SIGINT sent by another process to the
KeyboardInterrupt that the call raises, the minimum and the maximum over
several runs, each run in a fresh child, for each build given.

    python bench/interrupt_latency.py [--runs N] [--only STEP ...] SITE [SITE ...]

A SITE is a directory holding a build of _tessera (a site as
bench/compare.py installs one); the table names each build by its number.
The steps:
  walk     the page-index walk of a 600,000-page document (bench/page_tree_doc.py,
           fan-out 200), reached from extract_text, extract_pages,
           process_pages, extract_tables_from_document, get_pages, get_page,
           and a table stream's construction; the signal comes 0.4 s in
  scan     the scan of a damaged file for its object streams (a font that no
           cross-reference section lists, and 10,000 object streams whose
           offset tables are inflated), reached from extract_text,
           extract_pages, process_page and getobj, and from the opening when
           the catalog is the object not listed; the signal comes 0.7 s in
  object   the parse of one object of a million strings of 150 bytes, in an
           object stream, reached from getobj; the signal comes 0.4 s in
  inflate  the same scan meeting 8 planted object streams whose offset table
           claims 128 MiB, each inflated to 256 MiB, reached from getobj and
           extract_text; the signal comes 0.7 s in
  decrypt  the RC4 decryption of a stream of 256 MiB (qpdf encrypts it),
           reached from getobj; the signal comes 0.3 s in
  image    one page painting an 8192 x 8192 RGB image, Flate data of 194 KiB:
           extract_pages_with_images decodes 192 MiB and writes it as a BMP;
           the signal comes 0.1 s in
  flate    PDFStream.get_data() of a Flate stream that inflates to 256 MiB;
           the signal comes 0.1 s in
The sender is a process of its own (a thread of the child would wait for the
lock that some steps hold throughout) that notes the monotonic clock, which
all processes share, as it sends the signal. A step that ends before the
signal shows "ended"; a run that fails shows the error.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python" / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

from fixtures.pdfwriter import BINARY_COMMENT, Name, PDFWriter, Stream, _packed_objects, scanned_pdf  # noqa: E402
from page_tree_doc import write_page_tree_pdf  # noqa: E402

WALK_DELAY, SCAN_DELAY, OBJECT_DELAY, DECRYPT_DELAY, EXPORT_DELAY = 0.4, 0.7, 0.4, 0.3, 0.1

# step name -> (fixture, delay, code making `args`, code of the step)
STEPS = {
    "walk: extract_text": ("walk", WALK_DELAY, "DATA", "extract_text(args)"),
    "walk: extract_pages": ("walk", WALK_DELAY, "DATA", "extract_pages(args)"),
    "walk: process_pages": ("walk", WALK_DELAY, "PDFDocument(DATA)", "process_pages(args)"),
    "walk: extract_tables_from_document": ("walk", WALK_DELAY, "(PDFDocument(DATA), [GEOM] * PAGES)",
                                           "extract_tables_from_document(*args)"),
    "walk: get_pages": ("walk", WALK_DELAY, "PDFDocument(DATA)", "args.get_pages()"),
    "walk: get_page": ("walk", WALK_DELAY, "PDFDocument(DATA)", "args.get_page(0)"),
    "walk: table stream construction": ("walk", WALK_DELAY, "(PDFDocument(DATA), [GEOM] * PAGES)",
                                        "extract_tables_stream_from_document(*args)"),
    "scan: extract_text": ("scan", SCAN_DELAY, "DATA", "extract_text(args)"),
    "scan: extract_pages": ("scan", SCAN_DELAY, "DATA", "extract_pages(args)"),
    "scan: process_page": ("scan", SCAN_DELAY, "(lambda d: (d, d.get_page(0)))(PDFDocument(DATA))",
                           "process_page(*args)"),
    "scan: getobj": ("scan", SCAN_DELAY, "PDFDocument(DATA)", "args.getobj(4)"),
    "scan: opening": ("scan at opening", SCAN_DELAY, "DATA", "PDFDocument(args)"),
    "object: getobj": ("object", OBJECT_DELAY, "PDFDocument(DATA)", "args.getobj(4)"),
    "inflate: getobj": ("inflate", SCAN_DELAY, "PDFDocument(DATA)", "args.getobj(4)"),
    "inflate: extract_text": ("inflate", SCAN_DELAY, "DATA", "extract_text(args)"),
    "decrypt: getobj": ("decrypt", DECRYPT_DELAY, "(lambda d: (d, d.catalog['Big'].objid))(PDFDocument(DATA))",
                        "args[0].getobj(args[1])"),
    "image: extract_pages_with_images": ("image", EXPORT_DELAY, "(DATA, __import__('tempfile').mkdtemp())",
                                         "extract_pages_with_images(*args)"),
    "flate: get_data": ("flate", EXPORT_DELAY, "(lambda d: d.getobj(d.catalog['Big'].objid))(PDFDocument(DATA))",
                        "args.get_data()"),
}

WALK_PAGES = 600_000

CHILD = r"""
import signal, subprocess, sys, time
from _tessera import *
# Python's own handler, even where SIGINT came ignored (a job started in
# the background).
signal.signal(signal.SIGINT, signal.default_int_handler)
DATA = open(sys.argv[1], "rb").read()
GEOM = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)
PAGES = {pages}
args = {make}
sender = subprocess.Popen([sys.executable, "-c",
    "import os, signal, sys, time; time.sleep(float(sys.argv[2])); sent = time.monotonic(); "
    "os.kill(int(sys.argv[1]), signal.SIGINT); print(sent)",
    str(__import__("os").getpid()), "{delay}"], stdout=subprocess.PIPE, text=True)
try:
    {step}
    print("ended")
except KeyboardInterrupt:
    caught = time.monotonic()
    print(caught - float(sender.communicate()[0]))
sender.wait()
"""


def big_object_pdf() -> bytes:
    """A page whose content is object 4, in an object stream: an array of a
    million strings of 150 bytes."""
    head = b"%PDF-1.7\n" + BINARY_COMMENT
    bodies = [b"<< /Type /Catalog /Pages 2 0 R >>",
              b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>",
              b"<< /Type /Page /Parent 2 0 R /Contents 4 0 R >>",
              b"[" + (b"(" + b"x" * 150 + b") ") * 1_000_000 + b"]"]
    return head + _packed_objects(bodies, len(bodies), len(head))


def planted_inflate_pdf(planted: int = 8) -> bytes:
    """A page in a font (object 4) that only a scan for object streams
    finds, then `planted` object streams whose offset table claims 128 MiB:
    the scan inflates 256 MiB of each."""
    chunks, offsets = [b"%PDF-1.7\n" + BINARY_COMMENT], {}

    def put(num: int, body: bytes) -> None:
        offsets[num] = sum(map(len, chunks))
        chunks.append(b"%d 0 obj\n%s\nendobj\n" % (num, body))

    def stream(dictionary: bytes, data: bytes) -> bytes:
        return b"<< %s /Length %d >>\nstream\n%s\nendstream" % (dictionary, len(data), data)

    put(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    put(2, b"<< /Type /Pages /Kids [3 0 R] /Count 1 /MediaBox [0 0 612 792] >>")
    put(3, b"<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 4 0 R >> >> /Contents 6 0 R >>")
    put(5, stream(b"/Type /ObjStm /N 1 /First 4 /Filter /FlateDecode",
                  zlib.compress(b"4 0 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>")))
    put(6, stream(b"", b"BT /F1 12 Tf 72 720 Td (planted) Tj ET"))
    big = zlib.compress(b"1 0 " + bytes((256 << 20) - 4), 9)
    for k in range(planted):
        put(7 + k, stream(b"/Type /ObjStm /N 1 /First %d /Filter /FlateDecode" % (128 << 20), big))
    size = 7 + planted
    at = sum(map(len, chunks))
    rows = [b"%010d 00000 n\r\n" % offsets[n] if n in offsets else b"0000000000 65535 f\r\n" for n in range(size)]
    return b"".join(chunks + [b"xref\n0 %d\n" % size] + rows
                    + [b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, at)])


def big_stream_pdf(compress: bool = True) -> bytes:
    """A document whose catalog's Big is a stream of 256 MiB: a Flate stream
    that inflates to it, or stored as it is."""
    w = PDFWriter(compress=compress)
    catalog, tree = w.add(None), w.add(None)
    big = w.add(Stream({}, bytes(256 << 20), compress=compress))
    page = w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792]})
    w.set(tree.num, {"Type": Name("Pages"), "Kids": [page], "Count": 1})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree, "Big": big})
    w.trailer["Root"] = catalog
    return w.write()


def write_encrypted_pdf(path: Path) -> Path:
    """A document whose catalog's Big is a stream of 256 MiB, encrypted by
    qpdf with 128-bit RC4 and no user password."""
    plain = path.with_suffix(".plain")
    plain.write_bytes(big_stream_pdf(compress=False))
    subprocess.run(["qpdf", "--allow-weak-crypto", "--compress-streams=n", "--decode-level=none",
                    "--encrypt", "", "owner", "128", "--use-aes=n", "--", str(plain), str(path)], check=True)
    plain.unlink()
    return path


def big_image_pdf() -> bytes:
    """One page painting an 8192 x 8192 RGB image of Flate data (194 KiB
    that inflate to 192 MiB)."""
    w = PDFWriter()
    catalog, tree = w.add(None), w.add(None)
    image = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Image"), "Width": 8192, "Height": 8192,
                          "ColorSpace": Name("DeviceRGB"), "BitsPerComponent": 8}, bytes(3 << 26), compress=True))
    content = w.add(Stream({}, b"q 612 0 0 792 0 0 cm /Im0 Do Q"))
    page = w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                  "Resources": {"XObject": {"Im0": image}}, "Contents": content})
    w.set(tree.num, {"Type": Name("Pages"), "Kids": [page], "Count": 1})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


def fixture_paths(tmp: Path, names: set[str]) -> dict[str, Path]:
    paths = {}
    makers = {"object": big_object_pdf, "inflate": planted_inflate_pdf, "image": big_image_pdf,
              "flate": big_stream_pdf}
    for name in names:
        path = tmp / (name.replace(" ", "-") + ".pdf")
        if name == "walk":
            paths[name] = write_page_tree_pdf(path, WALK_PAGES, 200)
        elif name == "decrypt":
            paths[name] = write_encrypted_pdf(path)
        else:
            path.write_bytes(makers[name]() if name in makers else
                             scanned_pdf(catalog_unlisted=name == "scan at opening"))
            paths[name] = path
    return paths


def run(site: str, path: Path, delay: float, make: str, step: str) -> str:
    code = CHILD.format(pages=WALK_PAGES, make=make, delay=delay, step=step)
    env = dict(os.environ, PYTHONPATH=site, MALLOC_ARENA_MAX="2")
    done = subprocess.run([sys.executable, "-c", code, str(path)], env=env, capture_output=True, text=True,
                          timeout=300)
    if done.returncode != 0:
        return "error: " + (done.stderr.strip().splitlines() or ["?"])[-1]
    return done.stdout.strip()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sites", nargs="+")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", nargs="*", help="steps whose name contains one of these")
    opts = parser.parse_args()
    steps = {name: s for name, s in STEPS.items() if not opts.only or any(o in name for o in opts.only)}
    with tempfile.TemporaryDirectory() as tmp:
        paths = fixture_paths(Path(tmp), {s[0] for s in steps.values()})
        width = max(len(name) for name in steps)
        for k, site in enumerate(opts.sites, 1):
            print(f"build {k}: {site}")
        print(f"{'step':{width}}  " + "  ".join(f"{'build %d' % k:>20}" for k in range(1, len(opts.sites) + 1)))
        for name, (fixture, delay, make, step) in steps.items():
            # The builds take turns run by run, so that a swing of the
            # machine's load falls on each.
            by_site = {site: [] for site in opts.sites}
            for _ in range(opts.runs):
                for site in opts.sites:
                    by_site[site].append(run(site, paths[fixture], delay, make, step))
            cells = []
            for outs in by_site.values():
                lat = [float(o) for o in outs if o.replace(".", "", 1).isdigit()]
                others = sorted({o for o in outs if not o.replace(".", "", 1).isdigit()})
                cell = f"{min(lat):.2f}-{max(lat):.2f} s" if lat else ""
                if others:
                    cell += (" " if cell else "") + "; ".join(others)[:40]
                cells.append(cell)
            print(f"{name:{width}}  " + "  ".join(f"{c:>20}" for c in cells), flush=True)


if __name__ == "__main__":
    main()
