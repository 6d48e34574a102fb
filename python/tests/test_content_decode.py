"""How content is decoded and run under each page's meter: a decode is
weighed as it inflates, and one stream may inflate only so far beyond its
own stored bytes. Each case runs in a child
process under a memory limit (and a far backstop of CPU time), pinned to one
CPU and to all of them (the worker count follows the affinity): the same
pages come out, every page that lost its text is named by the warning, and
the work the pages counted (the test kit's meter draws) stays within what
their bounds let them count."""

from __future__ import annotations

import functools
import os
import random
import re
import zlib

import pytest

from fixtures.counted import KIT, counted_of, over_allowance, page_limits, used
from fixtures.limited import SANITIZED, run_limited
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream

pytestmark = pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity")

# The pages whose text ("page k", k from 1) came out, and the warnings, on
# the CPUs named by `cpus` ("one" or "all"); then what the call's meter drew.
PAGES_AND_WARNINGS = """
import os, warnings
os.sched_setaffinity(0, {{ONE_CPU}} if {cpus!r} == "one" else os.sched_getaffinity(0))
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    pages = extract_text(DATA).split(chr(12))
print([k + 1 for k, p in enumerate(pages) if f"page {{k + 1}}" in p])
print([str(w.message) for w in got])
print_counted(kit_run("text")["draws"])
"""


def write_pages(w: PDFWriter, pages: int, page) -> bytes:
    catalog, tree = w.add(None), w.add(None)
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792], **page(k)})
            for k in range(1, pages + 1)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": pages})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


def text(k: int) -> bytes:
    return b"BT /F1 12 Tf 72 700 Td (page %d) Tj ET " % k


@functools.lru_cache(maxsize=None)
def blanks_bomb(mib: int, stored_kib: int) -> bytes:
    """Flate data of Flate data that inflates to `mib` MiB of blanks from
    about `stored_kib` KiB: the inner zlib stream is followed by random
    bytes, which the outer stage yields and the inner one never reads."""
    inner = zlib.compressobj(9)
    data = b"".join(inner.compress(b" " * (1 << 20)) for _ in range(mib)) + inner.flush()
    return zlib.compress(data + random.Random(mib).randbytes(stored_kib << 10), 9)


def bombs(pages: int, mib: int, stored_kib: int, shared: bool) -> bytes:
    # Each page shows its text, then runs a bomb: one stream that every page
    # lists, or each page its own (a stream object of its own, its bytes the
    # same as its neighbours').
    w = PDFWriter()
    font = w.add(dict(HELVETICA))
    data = blanks_bomb(mib, stored_kib)
    bomb = lambda: w.add(Stream({"Filter": [Name("FlateDecode")] * 2}, data))  # noqa: E731
    one = bomb()
    return write_pages(w, pages, lambda k: {"Resources": {"Font": {"F1": font}},
                                           "Contents": [w.add(Stream({}, text(k))), one if shared else bomb()]})


def pages_and_warnings(data: bytes, cpus: str, megabytes: int):
    draws, out = counted_of(run_limited(KIT + PAGES_AND_WARNINGS.format(cpus=cpus), data=data, megabytes=megabytes))
    pages, warned = out.splitlines()
    assert not over_allowance(draws), over_allowance(draws)
    return eval(pages), eval(warned), draws


def named_by_warning(pages: int, kept: list[int], warned: list[str]) -> bool:
    """Whether the warnings name every page of 1..pages that lost its text:
    by its number (with its index or not), as a page after one named "and
    the pages after it", or as one of "others"."""
    named = set()
    for message in warned:
        for first, tail in re.findall(r"page (\d+)(?: \(index \d+\))?( and the pages after it| and others)?",
                                      message):
            first = int(first)
            named.update(range(1, pages + 1) if "others" in tail else
                         range(first, pages + 1) if tail else [first])
    return set(range(1, pages + 1)) - set(kept) <= named


def run_on_one_and_all(data: bytes, pages: int, megabytes: int):
    """The pages kept and the warnings, the same on one CPU and on all, and
    what the call's meters drew (within their allowances, on either)."""
    kept, warned, draws = pages_and_warnings(data, "one", megabytes)
    assert pages_and_warnings(data, "all", megabytes)[:2] == (kept, warned)
    assert named_by_warning(pages, kept, warned), (kept, warned)
    return kept, warned, draws


@pytest.mark.parametrize("shared", [False, True], ids=["own", "shared"])
def test_pages_of_bombs_stay_small_and_short_on_any_worker_count(shared):
    # 20 pages, each its own stream of 250 MiB of blanks from 31 KiB
    # (8,000-fold): on 7 CPUs they took 1.8 GB, and 12 s of CPU, decoding
    # 5 GiB. Each decode stops where its stream's own bytes allow (each of
    # its two stages), so each page keeps its text and the call decodes a
    # fraction of that, in little memory, on any worker count. Pages sharing
    # one such stream each decode it as far (a cut decode is not handed to
    # another page), within the call's content allowance. (Under the
    # sanitizers, 6 pages.)
    pages = 6 if SANITIZED else 20
    kept, warned, draws = run_on_one_and_all(bombs(pages, 250, 30, shared), pages, megabytes=1024)
    assert kept == list(range(1, pages + 1))
    assert len(warned) == 1 and warned[0].startswith("the content stream inflation budget was reached: page 1 ")
    assert used(draws, "page content bytes") <= pages * 2 * page_limits()["kMaxContentInflationPerByte"] * len(
        blanks_bomb(250, 30))


def test_a_stream_larger_than_one_decode_may_be_is_cut_with_a_warning():
    # 300 KiB of Flate whose bound of inflation over its own bytes (some
    # 300 MiB) passes the most one stream may decode to (256 MiB): cut
    # there, the page's text after the blanks lost, it was once lost with
    # no warning. The text before them stays.
    w = PDFWriter()
    font = w.add(dict(HELVETICA))
    blanks = b" " * (300 << 20)
    data = write_pages(w, 1, lambda k: {
        "Resources": {"Font": {"F1": font}},
        "Contents": w.add(Stream({}, b"BT /F1 12 Tf 72 720 Td (first) Tj ET\n" + blanks + b"\n" + text(1),
                                 compress=True))})
    out = run_limited("""
import warnings
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    page = extract_text(DATA)
print("first" in page, "page 1" in page, [str(w.message) for w in got])
""", data=data, megabytes=1024)
    assert out.strip() == "True False ['the content stream inflation budget was reached: page 1 (index 0) is incomplete']"

