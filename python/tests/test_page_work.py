"""The work of recording a page and analysing its layout: every figure and
image is an item of the call in every recording, the steps of the layout
analysis are drawn on the call's meter, and the page bounds grow with the
items the page's content recorded, each stream paying with its stored bytes,
so that real drawings come out whole while a bomb of a few kilobytes, or a
megabyte that records nothing, is cut at those bounds. Each case runs in a
child process under a memory limit (its CPU limit a far backstop), on one
CPU and on all (the worker count follows the affinity), and gives the same
pages on both."""

from __future__ import annotations

import ast
import functools
import os
import random
import zlib

import pytest

from fixtures.limited import run_limited
from fixtures.meter_cases import FILLERS, filler_then_paints, word_blocks
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream

pytestmark = pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity")


def write_pages(w: PDFWriter, pages: int, page: dict, box=(0, 0, 612, 792)) -> bytes:
    catalog, tree = w.add(None), w.add(None)
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": list(box), **page}) for _ in range(pages)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": pages})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


def twice_deflated(data: bytes) -> Stream:
    return Stream({"Filter": [Name("FlateDecode")] * 2}, zlib.compress(zlib.compress(data, 9), 9))


@functools.lru_cache(maxsize=None)
def inline_images(count: int) -> bytes:
    """One page: a word, `count` one-pixel inline images, another word (2 KiB
    for six million images)."""
    w = PDFWriter()
    content = (b"BT /F1 12 Tf 72 720 Td (before) Tj ET " + b"BI /W 1 /H 1 /BPC 1 /CS /G ID \0 EI " * count
               + b"BT /F1 12 Tf 72 700 Td (after) Tj ET")
    return write_pages(w, 1, {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}},
                              "Contents": w.add(twice_deflated(content))})


@functools.lru_cache(maxsize=None)
def staircase(pages: int, words: int) -> bytes:
    """`pages` pages listing one stream of `words` one-glyph words on a
    staircase, each overlapping the next: the grouping of each page's boxes
    tests nearly every pair (16 KB for 100 pages of 999 words)."""
    w = PDFWriter()
    stream = w.add(Stream({}, b"BT /F1 1 Tf 10 10 Td " + b"(W) Tj 0.6 0.6 Td " * words + b"ET", compress=True))
    return write_pages(w, pages, {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}}, "Contents": stream})


def labels(count: int) -> bytes:
    return b"".join(b"BT /F1 6 Tf %d %d Td (Label %d) Tj ET\n" % (20 + k % 10 * 55, 20 + k // 10 * 8, k)
                    for k in range(count))


@functools.lru_cache(maxsize=None)
def cad_drawing(segments: int) -> bytes:
    """A drawing of `segments` random line segments, then 200 labels (a
    million segments take 13 MB)."""
    rnd = random.Random(1)
    lines = b"".join(b"%.2f %.2f m %.2f %.2f l S\n" % (rnd.uniform(0, 1190), rnd.uniform(0, 842),
                                                        rnd.uniform(0, 1190), rnd.uniform(0, 842))
                     for _ in range(segments))
    w = PDFWriter()
    return write_pages(w, 1, {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}},
                              "Contents": w.add(Stream({}, b"0.1 w\n" + lines + labels(200), compress=True))},
                       (0, 0, 1190, 842))


@functools.lru_cache(maxsize=None)
def one_path(segments: int) -> bytes:
    """The drawing of cad_drawing in one path of `segments` pieces, stroked by one operator."""
    rnd = random.Random(1)
    pieces = b"".join(b"%.2f %.2f m %.2f %.2f l\n" % (rnd.uniform(0, 1190), rnd.uniform(0, 842),
                                                       rnd.uniform(0, 1190), rnd.uniform(0, 842))
                      for _ in range(segments))
    w = PDFWriter()
    return write_pages(w, 1, {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}},
                              "Contents": w.add(Stream({}, b"0.1 w\n" + pieces + b"S\n" + labels(200), compress=True))},
                       (0, 0, 1190, 842))


@functools.lru_cache(maxsize=None)
def shared_words(pages: int, glyphs: int) -> bytes:
    """`pages` pages, each painting one shared form of `glyphs` glyphs of words, then its own line."""
    text, width, height = word_blocks(glyphs)
    w = PDFWriter()
    font = w.add(dict(HELVETICA))
    plan = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, width, height],
                         "Resources": {"Font": {"F1": font}}}, text, compress=True))
    catalog, tree = w.add(None), w.add(None)
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, width, height],
                   "Resources": {"Font": {"F1": font}, "XObject": {"P": plan}},
                   "Contents": w.add(Stream({}, b"/P Do BT /F1 12 Tf 20 20 Td (sheet %d) Tj ET" % k))})
            for k in range(1, pages + 1)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": pages})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


@functools.lru_cache(maxsize=None)
def symbol_map(symbols: int) -> bytes:
    """A map: `symbols` paints of one point symbol (a form) at random places,
    then 200 labels (0.4 MB for 100,000 symbols)."""
    rnd = random.Random(1)
    w = PDFWriter()
    symbol = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [-2, -2, 2, 2]},
                          b"0 0 m 1 0 l 1 1 l 0 1 l h f"))
    paints = b"".join(b"q 1 0 0 1 %d %d cm /S Do Q\n" % (rnd.randrange(1190), rnd.randrange(842))
                      for _ in range(symbols))
    return write_pages(w, 1, {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": {"S": symbol}},
                              "Contents": w.add(Stream({}, paints + labels(200), compress=True))},
                       (0, 0, 1190, 842))


@functools.lru_cache(maxsize=None)
def sheet(rows: int, columns: int) -> bytes:
    """A sheet of `rows` x `columns` cells of five digits on one page (0.3 MB
    for 1,000 x 100 cells: half a million glyphs)."""
    rnd = random.Random(1)
    cells = []
    for r in range(rows):
        cells.append(b"1 0 0 1 10 %d Tm\n" % (10 + 5 * (rows - r)))
        cells.extend(b"(%d) Tj 24 0 Td\n" % rnd.randrange(10000, 99999) for _ in range(columns))
    w = PDFWriter()
    content = b"BT /F1 4 Tf\n" + b"".join(cells) + b"ET\n"
    return write_pages(w, 1, {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}},
                              "Contents": w.add(Stream({}, content, compress=True))},
                       (0, 0, 24 * columns + 20, 5 * rows + 20))


@functools.lru_cache(maxsize=None)
def form_paints(paints: int, pages: int = 1) -> bytes:
    """A bomb: `paints` paints of one empty form from 2 KB of content, on
    each of `pages` pages."""
    w = PDFWriter()
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 1, 1]}, b""))
    content = b"BT /F1 12 Tf 72 720 Td (before) Tj ET " + b"/X Do " * paints + b"BT /F1 12 Tf (after) Tj ET"
    return write_pages(w, pages, {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": {"X": form}},
                                  "Contents": w.add(twice_deflated(content))})


# Prints, for the call given, the text of each page (extract_text) or the
# kinds of item on each page with their counts and the page's text
# (extract_pages), and the warnings, on the CPUs the child is pinned to.
CALL = """
import os, sys, warnings
from collections import Counter
os.sched_setaffinity(0, {ONE_CPU} if sys.argv[2] == "one" else os.sched_getaffinity(0))

def walk(item, kinds, text):
    kinds[type(item).__name__] += 1
    if type(item).__name__ == "LTChar":
        text.append(item.get_text())
    elif hasattr(item, "__iter__"):
        for child in item:
            walk(child, kinds, text)

with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    if sys.argv[3] == "text":
        pages = extract_text(DATA).split(chr(12))[:-1]
    else:
        pages = []
        for page in extract_pages(DATA):
            kinds, text = Counter(), []
            for item in page:
                walk(item, kinds, text)
            pages.append((sorted(kinds.items()), "".join(text)))
print(repr((pages, [str(w.message) for w in got])))
"""


def run_call(data: bytes, cpus: str, call: str, megabytes: int):
    argv = f"import sys; sys.argv[2:] = [{cpus!r}, {call!r}]\n"
    return ast.literal_eval(run_limited(argv + CALL, data=data, megabytes=megabytes))


def on_one_and_all(data: bytes, call: str, megabytes: int = 1024):
    """The call's pages and warnings, the same on one CPU and on all, each
    run within the memory limit."""
    one = run_call(data, "one", call, megabytes)
    assert run_call(data, "all", call, megabytes) == one
    return one


def test_inline_images_are_items_of_the_text_call():
    # Six million one-pixel images once took 28 s and 5 GB in extract_text,
    # each a figure that drew no item: now each image and its figure are
    # two items, and the page ends at its item bound.
    pages, warned = on_one_and_all(inline_images(6_000_000), "text")
    assert len(pages) == 1 and "before" in pages[0] and "after" not in pages[0]
    assert warned == ["the page items budget was reached: page 1 (index 0) is incomplete"]


def test_a_page_of_many_inline_images_stays_whole():
    pages, warned = on_one_and_all(inline_images(100_000), "text")
    assert "before" in pages[0] and "after" in pages[0] and warned == []


def test_layout_grouping_is_bounded_by_each_pages_own_text():
    # 100 pages listing one staircase of 999 words took 30 s of CPU: the
    # grouping of each page tested nearly every pair of its boxes, some 3.5
    # million steps. Each page's analysis now takes steps within a bound
    # that grows with its own glyphs (some 165,000 for 999): every page is
    # cut there, alike on one worker and on all, and keeps its words, in the
    # fixed reading order.
    pages, warned = on_one_and_all(staircase(20, 999), "text")
    assert warned == ["the page layout steps budget was reached: page 1 (index 0) and others are incomplete"]
    assert [p.count("W") for p in pages] == [999] * 20


def test_a_small_staircase_is_grouped_on_every_page():
    pages, warned = on_one_and_all(staircase(100, 100), "text")
    assert [p.count("W") for p in pages] == [100] * 100 and warned == []


LABELS = [f"Label {k}" for k in range(200)]
# name: (file, items its page holds by kind, whether it has the labels)
DRAWINGS = {
    # 300,000 segments: more items than the old bound of 2^18.
    "drawing": (lambda: cad_drawing(300_000), {"LTLine": 300_000}, True),
    # The same in one path: one operator records them all.
    "one path": (lambda: one_path(300_000), {"LTLine": 300_000}, True),
    # 100,000 paints of a symbol: more form runs than the old bound of 2^16.
    "map": (lambda: symbol_map(100_000), {"LTFigure": 100_000}, True),
    # Half a million glyphs.
    "sheet": (lambda: sheet(1000, 100), {"LTChar": 500_000}, False),
}


@pytest.mark.parametrize("call", ["text", "pages"])
@pytest.mark.parametrize("name", DRAWINGS)
def test_real_drawings_past_the_old_page_bounds_come_out_whole(name, call):
    # Each was cut, and lost what came after the bound (its labels): the
    # page bounds now grow with the content the page stores.
    make, kinds, labelled = DRAWINGS[name]
    (page,), warned = run_call(make(), "all", call, 3000)
    assert warned == []
    if call == "text":
        text = page
        if name == "sheet":
            assert sum(c.isdigit() for c in text) == kinds["LTChar"]
    else:
        counts, text = page
        assert {k: v for k, v in counts if k in kinds} == kinds
    if labelled:
        assert all(label in text for label in LABELS)


def test_a_form_that_every_page_paints_is_whole_on_each():
    # 300,000 glyphs of words in one form that three pages paint: its stored
    # bytes once grew the bounds of the first page alone, and the others
    # were cut at the base bound.
    pages, warned = on_one_and_all(shared_words(3, 300_000), "text", megabytes=2000)
    assert warned == []
    assert [p.replace("\n", "").count(" ") for p in pages] == [pages[0].replace("\n", "").count(" ")] * 3
    assert all(f"sheet {k}" in p for k, p in enumerate(pages, 1))
    assert sum(c.isalpha() for c in pages[0]) > 200_000


@pytest.mark.parametrize("filler", FILLERS)
def test_content_that_records_no_item_buys_the_page_none(filler):
    # 120 KiB that records nothing (or one polyline, or few items) once
    # bought eight items a byte, and eight paints of a form of 65,536 glyphs
    # came out whole: now the paints stop at the base bound, warned. The
    # rectangles and the polyline record items only in extract_pages.
    call = "pages" if filler in ("empty_rects", "polyline") else "text"
    (page,), warned = on_one_and_all(filler_then_paints(filler, size=120 << 10, paints=8, lines=64), call)
    text = page if call == "text" else page[1]
    assert "PAGE 1" in text.replace("PAGE1", "PAGE 1")
    assert 2**18 - 4096 < text.count("A") < 2**18 + 8192
    assert warned == ["the page items budget was reached: page 1 (index 0) is incomplete"]


def test_a_bomb_of_form_paints_still_ends_at_the_page_bound():
    # Ten million paints of an empty form from 2 KB: the stored content is
    # small, so the page stops at the base bound of 65,536 runs.
    pages, warned = on_one_and_all(form_paints(10_000_000), "text")
    assert "before" in pages[0] and "after" not in pages[0]
    assert warned == ["the page forms budget was reached: page 1 (index 0) is incomplete"]


# The warnings of a whole-document call and of each stream over the same
# pages.
WARNED_BY_ENTRY = """
import asyncio, warnings
doc = PDFDocument(DATA)
geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)

async def read():
    return [page.pageid async for page in extract_pages_async(DATA)]

entries = {"text": lambda: extract_text(DATA), "async stream": lambda: asyncio.run(read()),
           "table stream": lambda: [i for i, _ in extract_tables_stream_from_document(doc, [geom] * 3)]}
warned = {}
for name, entry in entries.items():
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        entry()
    warned[name] = [str(w.message) for w in got if w.category is LimitWarning]
print(repr(warned))
"""


def test_a_stream_names_the_first_page_a_bound_cut_and_no_more():
    # Each of three pages is cut by its own forms bound. The call knows it
    # cut others; a stream warns as it hands out page 1, before the pages
    # after it are made, and once said "page 1 (index 0) is incomplete",
    # the words that tell of one page cut.
    warned = ast.literal_eval(run_limited(WARNED_BY_ENTRY, data=form_paints(200_000, pages=3), megabytes=1000))
    stream = ["the page forms budget was reached: page 1 (index 0) is incomplete, and later pages may be too"]
    assert warned == {"text": ["the page forms budget was reached: page 1 (index 0) and others are incomplete"],
                      "async stream": stream, "table stream": stream}
