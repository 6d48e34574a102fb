"""The call's limits on real and hostile shapes: a report whose pages all paint
one shared background keeps every page, and when a limit does cut a page,
the call says so with one LimitWarning naming the limit and the first page
cut, the same on one worker as on all, from every entry point. What a call's
pages buy: each page what it has of its own, the call's pool what its pages
read (each object once, bytes no page reads nothing), no page more than 3 Mi
items; each case asserts figures of its own (pages kept, pages cut, items),
not figures read from the library's limits."""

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
from test_hostile_content import ADVANCES, pages_sharing_operators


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
    assert run_limited(code, data=report(400, 1 << 20), seconds=120, megabytes=3000).split() == ["400"]


# Pages sharing one stream of 8 Mi `n` operators, then a line of text:
# each page runs 2^20 of them of its own, the rest on the call's pool (2^26,
# and 512 a stored byte the pages read: 18 KiB here). Pages 1-10 fit, page
# 11 is the first one cut, and it and the pages after it lose their text.
CUT_MESSAGE = "the page operators budget was reached: page 11 (index 10) and others are incomplete"

WARNINGS = ADVANCES.split("print(")[0] + """
import asyncio, os, warnings

def caught(fn):
    with warnings.catch_warnings(record=True) as got:
        warnings.simplefilter("always")
        out = fn()
    return out, [(w.category.__name__, str(w.message)) for w in got]

def pages_with_text(pages):
    return [i for i, p in enumerate(pages) if "shared" in p]

def text():
    return pages_with_text(extract_text(DATA).split(chr(12)))

def layout():
    out = []
    for i, p in enumerate(extract_pages(DATA)):
        if "".join(c.get_text() for c in chars(p)).startswith("shared"):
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
            if "".join(c.get_text() for c in chars(page)).startswith("shared"):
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
    out = run_limited(f"NAME = {name!r}\n" + WARNINGS, data=pages_sharing_operators(20, 8 << 20), seconds=100,
                      megabytes=3000).splitlines()
    streams = name in ("tables", "stream")
    warned = [("LimitWarning", CUT_MESSAGE.replace("and others are", "is") if streams else CUT_MESSAGE)]
    got = 20 if name == "tables" else list(range(10))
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


def test_a_stream_listed_again_in_contents_is_charged_to_the_call():
    # 2,000 pages naming one Contents array of 4,096 references to 64 KiB of
    # blanks (22 KiB): the repeats draw on the call, which ends the work at
    # page 3 (each page runs 256 MiB, 16 MiB of them its own).
    code = """
import warnings
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    print(extract_text(DATA).count(chr(12)), [str(w.message) for w in got])
"""
    out = run_limited(code, data=contents_listing_one_stream(2000, 4096, 64), megabytes=1500)
    assert out.strip().split(None, 1) == ["2000", repr([call_cut("content bytes", 3)])]


def test_a_form_shared_by_pages_is_decoded_once_however_many_workers():
    # 30 pages painting one form of 250 MiB of blanks: held once, not once
    # per worker at the same time.
    code = PEAK_KB + """
print(extract_text(DATA).count("page"), peak_kb() < 1 << 20)
"""
    out = run_limited(code, data=pages_painting_one_form(30, b" " * (250 << 20)), seconds=60, megabytes=3000)
    assert out.split()[1] == "True"


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
def test_glyphs_are_charged_to_the_call():
    # 1,000 pages each paint one form of 255 Tj of 1,024 glyphs (a few KiB;
    # each page within its own item bound): the call's items end the work at
    # page 37, the first pages keeping their glyphs, the pages after it what
    # they have of their own (2^15 items, "page" among them).
    form = b"BT /F1 1 Tf " + (b"(" + b"A" * 1024 + b") Tj ") * 255 + b"ET"
    code = """
import json, warnings
with warnings.catch_warnings(record=True) as got:
    warnings.simplefilter("always")
    pages = extract_text(DATA).split(chr(12))[:-1]
print(json.dumps([[p.count("A") for p in pages], [str(w.message) for w in got]]))
"""
    # (About 16 s of CPU on a busy machine, two thirds of it the pages after
    # the cut: the limit is a far backstop.)
    out = run_limited(code, data=pages_painting_one_form(1000, form), seconds=160, megabytes=2500)
    shown, warned = json.loads(out)
    assert warned == [call_cut("items", 37)]
    assert shown[:36] == [1024 * 255] * 36 and shown[36] < 1024 * 255 and shown[37:] == [32_767] * 963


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


def call_cut(bound: str, page: int, others: bool = True) -> str:
    """A call's cut as a whole-document call reports it; a stream warns as it
    hands out the first page cut, which it names alone."""
    return (f"the call {bound} budget was reached: page {page} (index {page - 1}) " +
            ("and others are incomplete" if others else "is incomplete"))


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("entry, warned, bound, cut, after, total", [
    ("text", [f"{PAGE_BOUND}; {call_cut('items', 18)}"], 511_308, 18, 32_081, 10_243_212),
    # The page stream warns of each bound as it comes.
    ("stream", ["the page items budget was reached: page 1 (index 0) is incomplete", call_cut("items", 18, False)],
     532_639, 18, 33_384, 10_669_017),
    # The pages a call returns at once stop first at what they may hold.
    ("pages", [f"{PAGE_BOUND}; {call_cut('result bytes', 6)}"], 532_639, 6, 0, 2_663_195),
])
def test_a_small_file_whose_pages_reach_their_bound_ends_within_what_a_call_affords(entry, warned, bound, cut, after,
                                                                                    total):
    # 60 pages painting one form of glyph lines stored in 24 KiB (it shows
    # far more than its bytes buy): each page's own bound would let the call
    # show some 32 million glyphs, 10 seconds or more of work through any
    # entry point. The call affords 2^23 items and 8 a stored byte its pages
    # read, beside 2^15 that each page has of its own: through every entry
    # point (the page stream too, which once warned of the first cut alone)
    # the pages before the cut reach their bound, the pages from it on hold
    # what they have of their own (and what their own reads bought: 608), and
    # the same first page cut is named on one worker and on all.
    out = run_limited(AFFORDED.replace("ENTRY()", f"{entry}()"), data=meter_cases.shared_glyph_form(60, 24 << 10),
                      seconds=120, megabytes=2000)
    rows = [json.loads(line) for line in out.splitlines()]
    assert [row[0] for row in rows] == ["one", "all"] and rows[0][1:] == rows[1][1:]
    shown, got = rows[0][1], rows[0][2]
    assert got == warned
    assert len(shown) == 60 and sum(shown) == total
    assert min(shown[:cut - 1]) >= bound and bound > shown[cut - 1] and max(shown[cut:]) == after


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
    # Ruled pages over the shared form of glyph lines: the page's own bound
    # cuts page 1, the call's items page 18, as in the other streams. The
    # stream once warned of page 1 alone, and the pages after the second cut
    # were lost unnamed.
    out = run_limited(TABLE_CUTS, data=meter_cases.shared_glyph_form(60, 24 << 10, ruled=True),
                      seconds=120, megabytes=2000)
    assert json.loads(out.splitlines()[-1]) == {"pages": 60, "warned": [
        "the page items budget was reached: page 1 (index 0) is incomplete", call_cut("items", 18, False)]}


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

ITEMS_CUT = ("the page items budget was reached: page 1 (index 0) and others are incomplete; "
             "the page items budget was reached: page 37 (index 36) and others are incomplete")
RESULT_CUT = ("the page items budget was reached: page 1 (index 0) and others are incomplete; "
              "the call result bytes budget was reached: page 7 (index 6) and others are incomplete")
# The glyphs of each page's text: the first 36 pages at their own bound,
# page 37 cut, the pages after it what they have of their own (2^15 items,
# their marker among them) and what their own content's bytes bought.
ITEMS_SHOWN = [266_583] * 36 + [35_261] + [33_368] * 3


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("calls, expected", [
    ([("one", "text"), ("one", "text from path"), ("all", "text")], [ITEMS_CUT, ITEMS_SHOWN]),
    # The calls that return every page at once also stop handing out items
    # once the pages hold what they may return (some 80 MB each once read):
    # page 7 and after come empty. The tables call records no page without
    # rulings: nothing is cut.
    ([("one", "pages"), ("one", "pages from path"), ("one", "images"), ("one", "process_pages"), ("all", "pages")],
     [RESULT_CUT, None]),
    ([("one", "tables"), ("all", "tables")], [None, None]),
], ids=["text", "pages", "tables"])
def test_the_warning_names_the_first_cut_of_each_bound(calls, expected):
    # 40 pages of their text, then a form of 2^19 glyphs (what its stored
    # bytes buy and the base bound hold half of them): the page's own item
    # bound cuts every page, and the call's items (2^23, 8 a stored byte
    # read, and 2^15 of each page's own) run out at page 37.
    # The warning once named page 1 alone, while the last pages lost their
    # text.
    out = run_limited(f"CALLS = {calls!r}\n" + EVERY_CUT, data=glyph_pages(40, 1 << 19), seconds=250,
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
    # more than the call's pool (2^23, and 8 a stored byte read: 12.0
    # million here) holds. Each page draws its own 2^15 first: whole.
    (lambda: meter_cases.mail_merge(1600, 8000, ruled=True), 1600),
    # 52 dense pages, each painting one shared form of 200,000 glyphs (87
    # KiB) in a ruled box: past what each has of its own, they draw 8.7
    # million on the pool, more than its 2^23 alone; the form's bytes, read
    # by page 1, grow it by 700,000 for the pages after it: whole.
    (lambda: meter_cases.dense_pages(52, 1000, 200, 300, ruled=True), 52),
], ids=["mail_merge", "dense_pages"])
def test_pages_sharing_one_form_are_whole_through_every_stream(make, pages):
    assert streamed(make()) == [["text", list(range(1, pages + 1)), []], ["stream", list(range(1, pages + 1)), []],
                                ["tables", list(range(1, pages + 1)), []]]


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
@pytest.mark.parametrize("make, pages, cut", [
    # 50 pages over one form of 2^18 glyphs (96 KiB): the pool grows by what
    # the form's bytes buy once, not once for each page that reads it, and
    # not by 900 KiB that no page reads.
    (lambda pad: meter_cases.padded_glyph_form(50, size=pad << 20), 50, ("items", 41)),
    # 12 pages over one staircase of 999 one-glyph words (3.5 million layout
    # steps a page), and the same padded to 998 KiB.
    (lambda pad: meter_cases.padded_staircase(12, size=pad * (998 << 10)), 12, ("layout steps", 3)),
], ids=["glyph_form", "staircase"])
def test_bytes_no_page_reads_buy_nothing_and_a_read_counts_once(make, pages, cut):
    # The same file without and with a stream that no page uses is cut at
    # the same page. Every page keeps its marker, drawn first.
    for pad in (0, 1):
        data = make(pad)
        assert (len(data) > 900 << 10) == bool(pad)
        assert streamed(data, ["text"]) == [["text", list(range(1, pages + 1)), [call_cut(*cut)]]], pad


def items_drawn(data: bytes, call: str, megabytes: int = 2500) -> tuple[list, int]:
    """What `call` through the test kit's copy of the library drew of the
    page items over `data`, and its cuts."""
    code = KIT + f"""
counted = kit_run({call!r})
print_counted([counted["cuts"], counted["draws"][0]["used"]["page items"]])
"""
    (cuts, items), _ = counted_of(run_limited(code, data=data, seconds=150, megabytes=megabytes))
    return cuts, items


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
def test_no_page_holds_more_items_than_about_a_gigabyte():
    # One page over a stream of 400 KiB of glyph lines (13 million glyphs):
    # its bytes buy it 3.56 million items (2^18 and 8 a stored byte), some
    # 1.1 GB through the analysis. No page holds more than 3 Mi of them.
    data = meter_cases.shared_glyph_form(1, 400 << 10)
    assert streamed(data, ["text"]) == [["text", [1], ["the page items budget was reached: page 1 (index 0) is "
                                                        "incomplete"]]]
    assert items_drawn(data, "text") == ([["page items", 0, False]], 3_145_728)


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
def test_what_a_call_returns_grows_with_its_pages_and_what_they_read():
    # 60 pages over one form of 60,000 glyphs (20 KiB), some 18 MB a page
    # once Python reads it. Beside 1 MiB of its own for each page, the pages
    # may hold 512 MiB, and 8 KiB for each stored byte they read (the form's
    # once: some 180 MB): pages 1-40, and page 41 and the pages after it
    # come empty. (Without the pages' own, page 39; without what they read,
    # page 32.) On one CPU: the pages settled past the one handed out may
    # have read more on many.
    assert streamed(meter_cases.dense_pages(60, 600, 100, 200), ["pages"], megabytes=2500, one_cpu=True) == [
        ["pages", list(range(1, 41)), [call_cut("result bytes", 41)]]]


@pytest.mark.skipif(SANITIZED, reason="large budgeted work: too slow under the sanitizers")
def test_a_form_painted_again_is_paid_by_the_stream_that_paints_it():
    # One A0 sheet paints a plan form of 300,000 segments in two viewports,
    # then a legend of 6,000 lines of its own, then its marker. The second
    # paint records what the sheet's own stream buys (its legend makes it
    # some 80 KiB), not what the page bought so far (2^18 beside the plan's
    # first paint, which cut the sheet at 562,145 items): whole, at 606,008.
    data = meter_cases.plan_sheet()
    assert streamed(data, ["pages", "stream"]) == [["pages", [1], []], ["stream", [1], []]]
    assert items_drawn(data, "pages") == ([], 606_008)
