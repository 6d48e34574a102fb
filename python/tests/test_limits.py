"""A call's limits on real and hostile shapes. A call is the sum of its pages:
each page is bounded by what it draws, a shared drawing counting on every
page that paints it, so a report whose pages all paint one shared background
keeps every page, and when a limit does cut a page, the call says so with one
LimitWarning naming the limit and the first page cut, the same on one worker
as on all, from every entry point. Bytes no page reads change nothing; no
page holds more than 3 Mi items; what a call returns at once stops at a cap.
Each case asserts figures of its own (pages kept, pages cut, items), not
figures read from the library's limits."""

from __future__ import annotations

import functools
import json
import random
import zlib

import pytest

import _tessera
from fixtures import meter_cases
from fixtures.counted import KIT, counted_of
from fixtures.limited import PEAK_KB, SANITIZED, run_limited
from fixtures.pdfwriter import HELVETICA, Name, PDFWriter, Stream, add_simple_document
from test_hostile_content import ADVANCES


def write_pages(w: PDFWriter, pages: int, page, **add) -> bytes:
    """`pages` pages, page k (from 1) with the attributes `page(k)`, written."""
    catalog, tree = w.add(None), w.add(None)
    kids = [w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792], **page(k)}, **add)
            for k in range(1, pages + 1)]
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


@functools.lru_cache(maxsize=None)
def report(pages: int, background_bytes: int, seed: int = 1) -> bytes:
    """A user's report: every page paints one shared Form XObject, a vector
    background of random lines, then its own line "Page k of the report"."""
    rnd = random.Random(seed)
    lines = []
    size = 0
    while size < background_bytes:
        line = "%.2f %.2f m %.2f %.2f l S\n" % tuple(rnd.uniform(0, 600) for _ in range(4))
        lines.append(line)
        size += len(line)
    w = PDFWriter()
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 612, 792]},
                        "".join(lines).encode(), compress=True))
    resources = {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": {"BG": form}}
    return write_pages(w, pages, lambda k: {
        "Resources": resources,
        "Contents": w.add(Stream({}, b"/BG Do BT /F1 12 Tf 72 72 Td (Page %d of the report) Tj ET" % k))})


def test_a_report_over_one_shared_background_keeps_every_page():
    # 400 pages over a 1 MB background once lost their last pages, silently.
    # Every page keeps its text, and nothing is cut (a warning would raise).
    code = """
import warnings
warnings.simplefilter("error", LimitWarning)
pages = extract_text(DATA).split(chr(12))
print(sum(f"Page {k + 1} of the report" in p for k, p in enumerate(pages)))
"""
    # (Under the sanitizers, 100 of them.)
    pages = 100 if SANITIZED else 400
    assert run_limited(code, data=report(pages, 1 << 20), seconds=120, megabytes=3000).split() == [str(pages)]


def pages_cut_from(pages: int, first_cut: int) -> bytes:
    """`pages` pages, each showing "shared" and, last, "tail"; from page
    `first_cut` on (from 1), a string of 2^19 glyphs between them, more than
    a page's own content buys it items for: those pages keep "shared" and
    lose "tail"."""
    w = PDFWriter()
    font = w.add(dict(HELVETICA))
    flood = w.add(Stream({}, b"BT /F1 1 Tf (" + b"A" * (1 << 19) + b") Tj ET ", compress=True))
    head = w.add(Stream({}, b"BT /F1 12 Tf 72 700 Td (shared) Tj ET "))
    tail = w.add(Stream({}, b"BT /F1 12 Tf 72 650 Td (tail) Tj ET"))
    return write_pages(w, pages, lambda k: {"Resources": {"Font": {"F1": font}},
                                            "Contents": [head, flood, tail] if k >= first_cut else [head, tail]})


CUT_MESSAGE = "the page items budget was reached: page 6 (index 5) and others are incomplete"
# A stream warns as it hands out the first page a bound cut, which cannot
# know what later pages will lose.
STREAM_WORDS = "{}, and later pages may be too"

WARNINGS = ADVANCES.split("print(")[0] + """
import asyncio, os, warnings

def caught(fn):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = fn()
    return out, [(w.category.__name__, str(w.message)) for w in got]

def pages_with_text(pages):
    return [i for i, p in enumerate(pages) if "tail" in p]

def text():
    return pages_with_text(extract_text(DATA).split(chr(12)))

def layout():
    out = []
    for i, p in enumerate(extract_pages(DATA)):
        if "".join(c.get_text() for c in chars(p)).endswith("tail"):
            out.append(i)
    return out

def tables():
    doc = PDFDocument(DATA)
    geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)
    return len(list(extract_tables_stream_from_document(doc, [geom] * len(doc.get_pages()))))

def stream():
    async def run():
        out = []
        async for page in extract_pages_async(DATA):
            if "".join(c.get_text() for c in chars(page)).endswith("tail"):
                out.append(page.pageid - 1)
        return out
    return asyncio.run(run())

cpus = os.sched_getaffinity(0)
for workers in ("one", "all"):
    os.sched_setaffinity(0, {ONE_CPU} if workers == "one" else cpus)
    print(NAME, workers, caught(globals()[NAME]))
if NAME == "text":
    warnings.simplefilter("error", LimitWarning)
    try:
        extract_text(DATA)
    except LimitWarning as e:
        print("raised", e)
"""


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("name", ["text", "layout", "tables", "stream"])
def test_a_cut_is_reported_once_with_its_limit_and_first_page_on_any_worker_count(name):
    # Pages 6-12 are each cut by their own item bound: every one of them,
    # and none before, whatever ran beside it.
    out = run_limited(f"NAME = {name!r}\n" + WARNINGS, data=pages_cut_from(12, 6), seconds=100,
                      megabytes=3000).splitlines()
    streams = name in ("tables", "stream")
    warned = [("LimitWarning", STREAM_WORDS.format(CUT_MESSAGE.replace("and others are", "is")) if streams
               else CUT_MESSAGE)]
    # The table call records no page without rulings: nothing is cut.
    if name == "tables":
        got, warned = 12, []
    else:
        got = list(range(5))
    assert out == [f"{name} one {(got, warned)!r}", f"{name} all {(got, warned)!r}"] + (
        [f"raised {CUT_MESSAGE}"] if name == "text" else [])


def test_limit_warning_is_a_user_warning():
    assert issubclass(_tessera.LimitWarning, UserWarning)


def test_a_page_bound_names_its_page_only():
    # One string of more glyphs than a page may record: the page keeps what
    # it recorded, and the warning names the page's own bound.
    w = PDFWriter()
    add_simple_document(w, [b"BT /F1 1 Tf (" + b"A" * (1 << 19) + b") Tj ET", b"BT /F1 12 Tf (B) Tj ET"],
                        resources={"Font": {"F1": w.add(dict(HELVETICA))}}, compress_content=True)
    with pytest.warns(_tessera.LimitWarning) as got:
        text = _tessera.extract_text(w.write())
    assert [str(x.message) for x in got] == ["the page items budget was reached: page 1 (index 0) is incomplete"]
    assert "B" in text.split("\f")[1]


def contents_listing_one_stream(pages: int, refs: int, kib: int) -> bytes:
    # Every page's Contents lists one stream of blanks `refs` times.
    w = PDFWriter()
    blanks = w.add(Stream({}, b" " * (kib << 10), compress=True))
    contents = w.add([blanks] * refs)
    return write_pages(w, pages, lambda k: {"Contents": contents})


def pages_painting_one_form(pages: int, content: bytes) -> bytes:
    # The page objects packed in an object stream, as a compact file would.
    w = PDFWriter(xref="stream")
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 612, 792]}, content,
                        compress=True))
    resources = {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": {"X": form}}
    page_content = w.add(Stream({}, b"/X Do BT /F1 12 Tf 72 72 Td (page) Tj ET"))
    return write_pages(w, pages, lambda k: {"Resources": resources, "Contents": page_content}, objstm=True)


def test_a_stream_listed_again_in_contents_is_charged_to_the_page_at_each_listing():
    # One page listing 64 KiB of blanks 5,000 times (312 MiB, from 22 KiB):
    # the page's content bytes (256 MiB) end it; the next page lists it 100
    # times and is whole.
    w = PDFWriter()
    blanks = w.add(Stream({}, b" " * (64 << 10), compress=True))
    font = w.add(dict(HELVETICA))
    text = w.add(Stream({}, b"BT /F1 12 Tf 72 72 Td (tail) Tj ET"))
    data = write_pages(w, 2, lambda k: {"Resources": {"Font": {"F1": font}},
                                        "Contents": w.add([blanks] * (5000 if k == 1 else 100) + [text])})
    code = """
import warnings
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    pages = extract_text(DATA).split(chr(12))
print(["tail" in p for p in pages[:2]], [str(w.message) for w in got])
"""
    out = run_limited(code, data=data, megabytes=1500)
    assert out.strip() == str([False, True]) + " " + repr(
        ["the page content bytes budget was reached: page 1 (index 0) is incomplete"])


def test_a_form_shared_by_pages_is_decoded_once_however_many_workers():
    # 30 pages painting one form of 250 MiB of blanks: held once, not once
    # per worker at the same time (under the sanitizers 10 pages, still more
    # than the workers).
    code = PEAK_KB + """
print(extract_text(DATA).count("page"), peak_kb() < 1 << 20)
"""
    out = run_limited(code, data=pages_painting_one_form(10 if SANITIZED else 30, b" " * (250 << 20)), seconds=60, megabytes=3000)
    assert out.split()[1] == "True"


# Each page's glyphs, by entry point: those of its text (blanks left out), or
# the items of its figures (the painted form's glyphs, blanks included).
AFFORDED = """
import asyncio, json, os, re, warnings

def figures(page):
    return sum(len(item) for item in page if type(item).__name__ == "LTFigure")

def text():
    return [len(re.sub(r"\\s", "", p)) for p in extract_text(DATA).split(chr(12))[:-1]]

def pages():
    return [figures(page) for page in extract_pages(DATA)]

def stream():
    async def run():
        return [figures(page) async for page in extract_pages_async(DATA)]
    return asyncio.run(run())

cpus = os.sched_getaffinity(0)
for workers in ("one", "all"):
    os.sched_setaffinity(0, {ONE_CPU} if workers == "one" else cpus)
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        shown = ENTRY()
    print(json.dumps([workers, shown, [str(w.message) for w in got if w.category is LimitWarning]]))
"""

PAGE_BOUND = "the page items budget was reached: page 1 (index 0) and others are incomplete"


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("entry, warned, bound", [
    ("text", [PAGE_BOUND], 511_308),
    # The page stream warns of each bound as it comes.
    ("stream", [STREAM_WORDS.format("the page items budget was reached: page 1 (index 0) is incomplete")], 532_639),
    ("pages", [PAGE_BOUND], 532_639),
])
def test_pages_over_one_form_each_reach_their_own_bound_alike(entry, warned, bound):
    # 6 pages painting one form of glyph lines stored in 24 KiB, which shows
    # far more than a page's content buys: each page stops at its own bound,
    # the same on every page (a call's pool once let the first pages reach
    # it and cut the later ones short), on one worker and on all.
    out = run_limited(AFFORDED.replace("ENTRY()", f"{entry}()"), data=meter_cases.shared_glyph_form(6, 24 << 10),
                      seconds=120, megabytes=2000)
    rows = [json.loads(line) for line in out.splitlines()]
    assert [row[0] for row in rows] == ["one", "all"] and rows[0][1:] == rows[1][1:]
    shown, got = rows[0][1], rows[0][2]
    assert got == warned
    assert shown == [bound] * 6


TABLE_CUTS = """
import json, warnings
doc = PDFDocument(DATA)
geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    pages = len(list(extract_tables_stream_from_document(doc, [geom] * len(doc.get_pages()))))
print(json.dumps({"pages": pages, "warned": [str(w.message) for w in got if w.category is LimitWarning]}))
"""


def test_a_table_stream_names_the_first_page_each_bound_cut():
    # Ruled pages over the shared form of glyph lines: each page's own
    # item bound cuts it, named as in the other streams. The stream once
    # warned of page 1 alone, and the pages after a second cut were lost
    # unnamed.
    data = meter_cases.shared_glyph_form(6, 24 << 10, ruled=True)
    out = run_limited(TABLE_CUTS, data=data, seconds=120, megabytes=2000)
    assert json.loads(out.splitlines()[-1]) == {"pages": 6, "warned": [
        STREAM_WORDS.format("the page items budget was reached: page 1 (index 0) is incomplete")]}


def test_a_ruled_table_on_a_long_page_is_found_its_work_charged_once():
    # 140 MiB of blanks, then a ruled table: the probe and the recording run
    # the same content, and the page pays for it once, so the table stays.
    table = (b"100 600 200 40 re S 200 600 m 200 640 l S 100 620 m 300 620 l S "
             b"BT /F1 10 Tf 110 625 Td (P0) Tj 100 0 Td (P1) Tj -100 -20 Td (P2) Tj 100 0 Td (P3) Tj ET ")
    inner = zlib.compressobj(9)
    data = b"".join(inner.compress(b" " * (1 << 20)) for _ in range(140)) + inner.compress(table) + inner.flush()
    w = PDFWriter()
    page = {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}},
            "Contents": w.add(Stream({"Filter": Name("FlateDecode")}, data))}
    pdf = write_pages(w, 1, lambda k: page)
    code = """
doc = PDFDocument(DATA)
geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)
print(extract_tables_from_document(doc, [geom])[0][0][0][0])
"""
    assert run_limited(code, data=pdf, megabytes=1500).strip() == "P0"
def resources_in_object_streams(pages: int, filler: int) -> bytes:
    """Page k paints form A, which paints form B showing "Page k". Form A
    names form B in resources that lie in an object stream of their own
    beside `filler` bytes of padding, read while the page runs."""
    w = PDFWriter(xref="stream", objstm_capacity=1)
    catalog, tree = w.add(None), w.add(None)
    font = w.add(dict(HELVETICA))
    form = {"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 612, 792]}
    kids = []
    for k in range(pages):
        shown = w.add(Stream(dict(form, Resources={"Font": {"F1": font}}),
                             b"BT /F1 12 Tf 72 720 Td (Page %d) Tj ET" % k))
        resources = w.add({"XObject": {"B": shown}, "Padding": b" " * filler}, objstm=True)
        painter = w.add(Stream(dict(form, Resources=resources), b"/B Do"))
        content = w.add(Stream({}, b"/A Do"))
        kids.append(w.add({"Type": Name("Page"), "Parent": tree, "MediaBox": [0, 0, 612, 792],
                           "Resources": {"XObject": {"A": painter}}, "Contents": content}))
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": pages})
    w.set(catalog.num, {"Type": Name("Catalog"), "Pages": tree})
    w.trailer["Root"] = catalog
    return w.write()


def test_object_streams_decoded_by_earlier_calls_do_not_change_a_call(testkit):
    """A call draws what it decodes for object streams from its own meter:
    the same page reads the same on a fresh document as after calls that
    decoded many object streams. The document-wide budget that preceded the
    meter (scaled down here to eight of these streams) left the last page
    without its font once earlier calls had used it up."""
    data = resources_in_object_streams(20, 64 << 10)
    backstop = 8 * (64 << 10)
    fresh, = testkit.texts_with_objstm_backstop(data, backstop, [[19]])
    assert "Page 19" in fresh
    earlier, again, last = testkit.texts_with_objstm_backstop(data, backstop, [list(range(19)), list(range(19)), [19]])
    assert last == fresh
    assert again == earlier
    assert all(f"Page {k}\f" in earlier for k in range(19))


def glyph_pages(pages: int, glyphs: int) -> bytes:
    """`pages` pages, each showing "page k" then painting one form of one
    string of `glyphs` glyphs; the page objects packed in an object stream."""
    w = PDFWriter(xref="stream")
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 612, 792]},
                        b"BT /F1 1 Tf (" + b"A" * glyphs + b") Tj ET", compress=True))
    resources = {"Font": {"F1": w.add(dict(HELVETICA))}, "XObject": {"X": form}}
    return write_pages(w, pages, lambda k: {
        "Resources": resources, "Contents": w.add(Stream({}, b"BT /F1 12 Tf 72 72 Td (page %d) Tj ET /X Do" % k))},
        objstm=True)


# CALLS: (workers, call) in turn; each prints its warnings, and a text call
# the glyphs "A" of each page.
EVERY_CUT = """
import json, os, tempfile, warnings

doc = PDFDocument(DATA)
geom = ((0, 0, 612, 792), (0, 0, 612, 792), 0.0, False)
calls = {
    "text": lambda: extract_text(DATA),
    "text from path": lambda: extract_text_from_path(PATH),
    "pages": lambda: extract_pages(DATA),
    "pages from path": lambda: extract_pages_from_path(PATH),
    "images": lambda: extract_pages_with_images(DATA, tempfile.mkdtemp()),
    "process_pages": lambda: process_pages(doc),
    "tables": lambda: extract_tables_from_document(doc, [geom] * len(doc.get_pages())),
}
cpus = os.sched_getaffinity(0)
for workers, name in CALLS:
    os.sched_setaffinity(0, {ONE_CPU} if workers == "one" else cpus)
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = calls[name]()
    shown = [p.count("A") for p in out.split(chr(12))[:-1]] if name.startswith("text") else None
    print(json.dumps([workers, name, [str(w.message) for w in got], shown]))
"""

ITEMS_CUT = "the page items budget was reached: page 1 (index 0) and others are incomplete"
# The glyphs of each page's text: each page its marker and what its bound
# holds of the form, alike.
ITEMS_SHOWN = [266_583] * 8


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("calls, expected", [
    ([("one", "text"), ("one", "text from path"), ("all", "text")], [ITEMS_CUT, ITEMS_SHOWN]),
    ([("one", "pages"), ("one", "pages from path"), ("one", "images"), ("one", "process_pages"), ("all", "pages")],
     [ITEMS_CUT, None]),
    # The tables call records no page without rulings: nothing is cut.
    ([("one", "tables"), ("all", "tables")], [None, None]),
], ids=["text", "pages", "tables"])
def test_the_warning_names_the_first_cut_of_each_bound(calls, expected):
    # 8 pages of their text, then a form of 2^19 glyphs (what its stored
    # bytes buy and the base bound hold half of them): the page's own item
    # bound cuts every page, alike, through every call. The warning once
    # named page 1 alone, while the last pages lost their text.
    out = run_limited(f"CALLS = {calls!r}\n" + EVERY_CUT, data=glyph_pages(8, 1 << 19), seconds=250,
                      megabytes=3000).splitlines()
    warned, shown = expected
    assert [json.loads(line) for line in out] == [[workers, name, [warned] if warned else [], shown]
                                                  for workers, name in calls]


# In a child whose Python objects come from malloc too: the call's estimate
# of what its pages hold, and the heap in use they truly hold once every
# item was read (the call ran once before, so that what the process keeps
# after its first document, fonts and CMaps, is not counted).
HELD = """
import ctypes, gc
import _tessera_testkit as kit

class MallInfo2(ctypes.Structure):
    _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                               "fsmblks", "uordblks", "fordblks", "keepcost")]

mallinfo2 = ctypes.CDLL("libc.so.6").mallinfo2
mallinfo2.restype = MallInfo2

def in_use():
    gc.collect()
    m = mallinfo2()
    return m.uordblks + m.hblkhd

def read(item):
    if hasattr(item, "__iter__"):
        for child in item:
            read(child)

estimates, _ = kit.result_bytes(DATA)
before = in_use()
pages = extract_pages(DATA)
for page in pages:
    read(page)
print(sum(estimates), in_use() - before)
"""


@pytest.mark.skipif(SANITIZED, reason="the sanitizers' allocator keeps its own books")
@pytest.mark.parametrize("make", [
    lambda: report(20, 150_000),                                # paths in a form
    lambda: meter_cases.phone_book(20),                         # dense text
    lambda: meter_cases.map_sheet(symbols=20_000, labels=100),  # forms, paths, labels
    lambda: meter_cases.staircase_words(12, 300),               # a box for every word
    lambda: meter_cases.dashed_paths(10**5, 300, colours=True),  # paths in 300 colours under one dash
], ids=["report", "phone_book", "map", "staircase", "dashes"])
def test_what_a_call_may_return_is_weighed_by_what_python_holds(make, monkeypatch):
    # The pages a call returns at once were weighed at about half of what
    # they hold once read: a report of a thousand pages lost its last pages
    # while the process could hold them, and ten thousand of them ran out of
    # 12 GiB before the bound cut them. The weight comes within a fifth of
    # the heap the pages hold (within a few percent on these shapes).
    monkeypatch.setenv("PYTHONMALLOC", "malloc")
    estimate, held = map(int, run_limited(HELD, data=make(), seconds=60, megabytes=2000).split())
    assert 0.8 * held <= estimate <= 1.2 * held


def test_the_one_page_calls_warn_as_the_others_do():
    # One page listing 150 MiB of blanks (one Flate stage) twice, then its
    # text: process_page and _extract_tables_core, which ran with no meter
    # and no report, cut the page and said nothing.
    deflate = zlib.compressobj(9)
    blanks = b"".join(deflate.compress(b" " * (1 << 20)) for _ in range(150)) + deflate.flush()
    w = PDFWriter()
    twice = w.add(Stream({"Filter": Name("FlateDecode")}, blanks))
    page = {"Resources": {"Font": {"F1": w.add(dict(HELVETICA))}},
            "Contents": [twice, twice, w.add(Stream({}, b"BT /F1 12 Tf 72 72 Td (after) Tj ET"))]}
    pdf = write_pages(w, 1, lambda k: page)
    code = """
import warnings
def caught(fn):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = fn()
    return out, [str(w.message) for w in got]
doc = PDFDocument(DATA)
text, warned = caught(lambda: extract_text(DATA))
print("after" in text, warned)
page, warned = caught(lambda: process_page(doc, doc.get_pages()[0]))
print("after" in "".join(c.get_text() for c in chars(page)), warned)
box = (0, 0, 612, 792)
tables, warned = caught(lambda: _extract_tables_core(doc, 0, box, box))
print(tables == [], warned)
"""
    out = run_limited(ADVANCES.split("print(")[0] + code, data=pdf, megabytes=1500).splitlines()
    warned = ["the page content bytes budget was reached: page 1 (index 0) is incomplete"]
    assert out == [f"False {warned}"] * 2 + [f"True {warned}"]


# ---------------------------------------------------------------- what a call's pages buy

# Through each entry point that streams: the pages (from 1) whose marker
# came out ("PAGE k", drawn in the page's own content; the table stream: the
# pages it gave), and the LimitWarning messages.
STREAMED = """
import asyncio, json, re, warnings

def marked(page):
    text = "".join(item.get_text() for item in page if hasattr(item, "get_text"))
    return [int(k) for k in re.findall(r"PAGE (\\d+)", text)]

def text():
    return [int(k) for k in re.findall(r"PAGE (\\d+)", extract_text(DATA))]

def stream():
    async def run():
        return [k async for page in extract_pages_async(DATA) for k in marked(page)]
    return asyncio.run(run())

def tables():
    doc = PDFDocument(DATA)
    geoms = [(tuple(p.mediabox), tuple(p.mediabox), 0.0, False) for p in doc.get_pages()]
    return [index + 1 for index, _ in extract_tables_stream_from_document(doc, geoms)]

def pages():
    return [k for page in extract_pages(DATA) for k in marked(page)]

for entry in ENTRIES:
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        shown = globals()[entry]()
    print(json.dumps([entry, shown, [str(w.message) for w in got if w.category is LimitWarning]]))
"""


def streamed(data: bytes, entries=("text", "stream", "tables"), megabytes: int = 2000, one_cpu: bool = False) -> list:
    """What STREAMED prints, by entry; `one_cpu`: the child pinned to one CPU."""
    pin = "os.sched_setaffinity(0, {ONE_CPU})\n" if one_cpu else ""
    out = run_limited(f"{pin}ENTRIES = {tuple(entries)!r}\n" + STREAMED, data=data, seconds=150, megabytes=megabytes)
    return [json.loads(line) for line in out.splitlines()]


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("make, pages", [
    # 1,600 invoices, each its address, a ruled table of what it bills, and
    # one paint of a shared form of 8,000 glyphs of terms: 12.9 million items,
    # more than a call's pool (2^23, and 8 a stored byte read: 12.0 million
    # here) once held: whole.
    (lambda: meter_cases.mail_merge(1600, 8000, ruled=True), 1600),
    # 52 dense pages, each painting one shared form of 200,000 glyphs (87
    # KiB) in a ruled box: 10.4 million items, each page within its own
    # bound: whole.
    (lambda: meter_cases.dense_pages(52, 1000, 200, 300, ruled=True), 52),
], ids=["mail_merge", "dense_pages"])
def test_pages_sharing_one_form_are_whole_through_every_stream(make, pages):
    assert streamed(make()) == [["text", list(range(1, pages + 1)), []], ["stream", list(range(1, pages + 1)), []],
                                ["tables", list(range(1, pages + 1)), []]]


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("make, pages, warned", [
    # 6 pages over one form of 2^18 glyphs (96 KiB), beside 900 KiB that no
    # page reads: every page within its own item bound, whole.
    (lambda pad: meter_cases.padded_glyph_form(6, size=pad << 20), 6, None),
    # 12 pages over one staircase of 999 one-glyph words (3.5 million layout
    # steps a page), and the same padded to 998 KiB: every page stops at its
    # own layout steps.
    (lambda pad: meter_cases.padded_staircase(12, size=pad * (998 << 10)), 12,
     "the page layout steps budget was reached: page 1 (index 0) and others are incomplete"),
], ids=["glyph_form", "staircase"])
def test_bytes_no_page_reads_change_nothing(make, pages, warned):
    # The same file without and with a stream that no page uses gives the
    # same pages and the same warning (a stored byte read once bought work).
    # Every page keeps its marker, drawn first.
    for pad in (0, 1):
        data = make(pad)
        assert (len(data) > 900 << 10) == bool(pad)
        assert streamed(data, ["text"]) == [["text", list(range(1, pages + 1)), [warned] if warned else []]], pad


ITEMS = """
def leaves(item):
    return sum(leaves(child) for child in item) if hasattr(item, "__iter__") else 1
print(sum(leaves(page) for page in extract_pages(DATA)))
"""


def items_of(data: bytes) -> int:
    """The items extract_pages gives over `data`, figures' contents counted."""
    return int(run_limited(ITEMS, data=data, seconds=150, megabytes=3000))


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
def test_no_page_holds_more_items_than_about_a_gigabyte():
    # One page over a stream of 400 KiB of glyph lines (13 million glyphs):
    # its bytes buy it 3.56 million items (2^18 and 8 a stored byte), some
    # 1.1 GB through the analysis. No page holds more than 3 Mi of them;
    # past those it records glyphs alone, 2^16 more, so that text drawn
    # after millions of markers survives.
    data = meter_cases.shared_glyph_form(1, 400 << 10)
    code = """
import re, warnings
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    text = extract_text(DATA)
print(len(re.sub(r"\\s", "", text)), [str(w.message) for w in got])
"""
    assert run_limited(code, data=data, seconds=150, megabytes=3000).strip() == "3081843 " + repr(
        ["the page items budget was reached: page 1 (index 0) is incomplete"])


PARSED = KIT + """
os.sched_setaffinity(0, {ONE_CPU})
counted = kit_run("text")
print_counted([counted["parsed"], counted["draws"][0]["used"]["page parsed bytes"], counted["cuts"]])
"""


def test_a_large_object_that_every_page_uses_is_parsed_once_and_charged_to_each():
    # 40 pages whose four boxes name one array of a million zeros (7 MB
    # stored, some 46 MB once parsed): each page is charged the array, and
    # the document keeps the one parse for them all, the pages one after
    # another on one CPU (one parse for each page took 0.1 s a page).
    (parsed, charged, cuts), _ = counted_of(run_limited(PARSED, data=meter_cases.four_boxes(10**6, 40),
                                                        megabytes=1500))
    assert cuts == []
    assert 40 * (40 << 20) <= charged
    assert parsed < 2 * (8 << 20)


RESULT_CAP = """
import _tessera_testkit as kit
kit.set_pages_result_cap(CAP)
runs, result, cuts = kit.page_runs("pages", DATA, THREADS)
print([items for _, items in result], cuts)
"""


@pytest.mark.parametrize("threads", [1, 4])
def test_what_a_call_returns_at_once_stops_at_its_cap(threads):
    # Pages of a form of 20,000 glyphs (some 6 MB each once Python reads
    # them), returned at once under a cap of 40 MB (the cap is 8 GiB): the
    # pages up to it keep their items, the page that passes it and those
    # after it come without them, named once, on any number of workers.
    data = meter_cases.dense_pages(12, 200, 100, 200)
    out = run_limited(f"CAP = {40 << 20}\nTHREADS = {threads}\n" + RESULT_CAP, data=data, seconds=150,
                      megabytes=2000)
    items, cuts = out.rsplit("] ", 1)[0] + "]", out.rsplit("] ", 1)[1]
    counts = json.loads(items)
    kept = [c for c in counts if c > 0]
    assert len(kept) == 6 and counts[6:] == [0] * 6, counts
    assert cuts.strip() == str([("call result bytes", 6, True)])


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
def test_a_form_painted_again_is_paid_by_the_stream_that_paints_it():
    # One A0 sheet paints a plan form of 300,000 segments in two viewports,
    # then a legend of 6,000 lines of its own, then its marker. The second
    # paint records what the sheet's own stream buys (its legend makes it
    # some 80 KiB), not what the page bought so far (2^18 beside the plan's
    # first paint, which cut the sheet at 562,145 items): whole, 606,007
    # items as Python reads them.
    data = meter_cases.plan_sheet()
    assert streamed(data, ["pages", "stream"]) == [["pages", [1], []], ["stream", [1], []]]
    assert items_of(data) == 606_007
