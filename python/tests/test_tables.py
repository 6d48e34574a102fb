"""Table extraction from documents and from page objects: ruled tables from
rectangles and stroked paths, text-aligned tables, merged and empty cells,
several tables on a page, rotated text, ligatures, layout-mode cell text,
the edge probe's skip policy, and the functions' argument rules and errors."""
import pytest

import _tessera
from fixtures.limited import run_limited
from fixtures.pdfwriter import simple_pdf

LETTER = (0, 0, 612, 792)
GEOM = (LETTER, LETTER, 0.0, False)
TEXT_STRATEGY = {"vertical_strategy": "text", "horizontal_strategy": "text"}


def text(x, y, s, size=10):
    return f" BT /F1 {size} Tf {x} {y} Td ({s}) Tj ET "


def stroked_grid(x0, y0, cols, rows, w=100, h=20):
    """A grid of m/l/S strokes, cells w by h, bottom-left corner at (x0, y0)."""
    ops = []
    for i in range(rows + 1):
        y = y0 + i * h
        ops.append(f"{x0} {y} m {x0 + cols * w} {y} l S")
    for j in range(cols + 1):
        x = x0 + j * w
        ops.append(f"{x} {y0} m {x} {y0 + rows * h} l S")
    return " ".join(ops) + " "


def rect_grid(x0, y0, cols, rows, w=100, h=20):
    """The same grid drawn as one stroked re per cell."""
    return " ".join(f"{x0 + j * w} {y0 + i * h} {w} {h} re S" for i in range(rows) for j in range(cols)) + " "


def cell_texts(x0, y0, rows_top_down, w=100, h=20):
    """Text in each cell, rows given top to bottom; None leaves a cell empty."""
    out = ""
    n = len(rows_top_down)
    for i, row in enumerate(rows_top_down):
        y = y0 + (n - 1 - i) * h + 5
        for j, s in enumerate(row):
            if s is not None:
                out += text(x0 + j * w + 5, y, s)
    return out


def doc_of(*pages):
    return _tessera.PDFDocument(simple_pdf([p.encode("latin-1") if p is not None else None for p in pages]))


def page_tables(content, settings=None, **kw):
    return _tessera._extract_tables_core(doc_of(content), 0, LETTER, LETTER, table_settings=settings, **kw)


GRID = [["a1", "b1", "c1"], ["a2", "b2", "c2"], ["a3", "b3", "c3"]]


@pytest.mark.parametrize("draw", [stroked_grid, rect_grid], ids=["m-l-S", "re"])
def test_ruled_table(draw):
    content = draw(100, 600, 3, 3) + cell_texts(100, 600, GRID)
    assert page_tables(content) == [GRID]


def test_empty_cells_are_empty_strings_and_missing_cells_none():
    # Top row: the first two columns merged into one cell; the bottom row's
    # middle cell holds no text.
    content = ("100 600 300 40 re S 100 620 m 400 620 l S 300 600 m 300 640 l S "
               "200 600 m 200 620 l S")
    content += cell_texts(100, 600, [["merged", None, "r"], ["x", None, "z"]])
    assert page_tables(content) == [[["merged", None, "r"], ["x", "", "z"]]]


def test_vertically_merged_cell():
    # Left column spans both rows.
    content = "100 600 200 40 re S 200 600 m 200 640 l S 200 620 m 300 620 l S"
    content += text(105, 615, "tall") + text(205, 625, "up") + text(205, 605, "down")
    assert page_tables(content) == [[["tall", "up"], [None, "down"]]]


def test_two_tables_top_to_bottom():
    content = (stroked_grid(100, 300, 2, 2) + cell_texts(100, 300, [["lo1", "lo2"], ["lo3", "lo4"]])
               + rect_grid(300, 600, 2, 2) + cell_texts(300, 600, [["hi1", "hi2"], ["hi3", "hi4"]]))
    assert page_tables(content) == [[["hi1", "hi2"], ["hi3", "hi4"]], [["lo1", "lo2"], ["lo3", "lo4"]]]


def test_text_aligned_table_with_text_strategies():
    rows = ["name qty price", "apple 3 1.50", "pear 10 0.75", "plum 7 2.00"]
    content = "".join(text(100 + j * 100, 700 - i * 15, w) for i, r in enumerate(rows) for j, w in enumerate(r.split()))
    tables = page_tables(content, TEXT_STRATEGY)
    assert len(tables) == 1
    # The text strategy cuts a band at every word row's top and bottom, so
    # the gaps between rows come out as rows of empty cells.
    filled = [row for row in tables[0] if any(row)]
    assert filled == [r.split() for r in rows]
    assert all(row == ["", "", ""] for row in tables[0] if not any(row))
    # The same page has no rulings: the line strategies find nothing.
    assert page_tables(content) == []


ROT_PAGE = ("100 600 200 80 re S 200 600 m 200 680 l S 100 640 m 300 640 l S"
            " BT /F1 10 Tf 0 1 -1 0 150 645 Tm (up) Tj ET " + text(205, 645, "b") + text(105, 605, "c"))


@pytest.mark.parametrize("settings, cell", [
    (None, "pu"),  # rotated characters read top to bottom by default
    ({"text_settings": {"char_dir_rotated": "btt"}}, "up"),
])
def test_rotated_text_in_a_cell(settings, cell):
    assert page_tables(ROT_PAGE, settings) == [[[cell, "b"], ["c", ""]]]


# Code 0xAE of the standard encoding is the "fi" ligature glyph.
LIGATURE_PAGE = ("100 600 200 40 re S 200 600 m 200 640 l S 100 620 m 300 620 l S"
                 " BT /F1 10 Tf 105 625 Td (\xaeve) Tj ET " + text(205, 625, "b") + text(105, 605, "c"))


@pytest.mark.parametrize("settings, cell", [
    (None, "five"),
    ({"text_settings": {"expand_ligatures": False}}, "\ufb01ve"),
    ({"text_expand_ligatures": False}, "\ufb01ve"),
])
def test_ligatures(settings, cell):
    assert page_tables(LIGATURE_PAGE, settings) == [[[cell, "b"], ["c", ""]]]


def test_layout_mode_cell_text_keeps_positions():
    content = rect_grid(100, 600, 2, 1, w=100, h=40) + text(105, 615, "left") + text(260, 615, "right")
    plain = page_tables(content)
    assert plain == [[["left", "right"]]]
    [[row]] = page_tables(content, {"text_layout": True})
    # A cell 100 units wide is round(100 / 7.25) = 14 grid columns; each word
    # starts at round(its offset / 7.25) (5 -> 1, 60 -> 8) on the grid line
    # round(15 / 13) = 1 below the cell's top, and every line is padded.
    assert row == [" " * 14 + "\n left" + " " * 9, " " * 14 + "\n" + " " * 8 + "right "]


def test_extreme_coordinates_in_layout_mode_stay_bounded():
    # A table whose cells and characters lie near the limits of a float: the
    # layout grid and every move are capped, so this ends quickly and small.
    content = ("1e30 0 0 1e30 0 0 cm 0 0 1 1 re S 0.5 0 m 0.5 1 l S 0 0.5 m 1 0.5 l S "
               "BT /F1 1e-29 Tf 0.1 0.1 Td (x) Tj ET")
    out = run_limited(
        "doc = PDFDocument(DATA)\n"
        "t = _extract_tables_core(doc, 0, (0, 0, 612, 792), (0, 0, 612, 792), table_settings={'text_layout': True})\n"
        "print(len(t), sum(len(c or '') for tab in t for row in tab for c in row) < 64 << 20)",
        data=simple_pdf([content.encode()]))
    assert out.split()[1] == "True"


# ---------------------------------------------------------------- the document-wide function


def test_document_tables_one_entry_per_page_and_probe_skips_unruled_pages():
    ruled = stroked_grid(100, 600, 2, 2) + cell_texts(100, 600, [["a", "b"], ["c", "d"]])
    rows = ["x y z", "1 2 3", "4 5 6"]
    unruled = "".join(text(100 + j * 100, 700 - i * 15, w) for i, r in enumerate(rows) for j, w in enumerate(r.split()))
    doc = doc_of(ruled, unruled, None)
    assert _tessera.extract_tables_from_document(doc, [GEOM] * 3) == [[[["a", "b"], ["c", "d"]]], [], []]
    # A text strategy keeps the unruled page.
    found = _tessera.extract_tables_from_document(doc, [GEOM] * 3, TEXT_STRATEGY)
    # Two words per column on the ruled page are below the text strategy's
    # three, so only the aligned page gives a table.
    assert [len(p) for p in found] == [0, 1, 0]
    assert [row for row in found[1][0] if any(row)] == [r.split() for r in rows]
    assert _tessera._extract_tables_core(doc, 1, LETTER, LETTER, table_settings=TEXT_STRATEGY) == found[1]


def test_explicit_rulings_on_a_page_that_paints_none():
    rows = ["x y z", "1 2 3", "4 5 6"]
    page = "".join(text(100 + j * 100, 700 - i * 15, w) for i, r in enumerate(rows) for j, w in enumerate(r.split()))
    doc = doc_of(page)
    # Explicit rulings make a table out of the text without any painted line.
    settings = {"explicit_vertical_lines": [90, 190, 290, 390],
                "explicit_horizontal_lines": [80, 95, 110, 125]}
    single = _tessera._extract_tables_core(doc, 0, LETTER, LETTER, table_settings=settings)
    assert single == [[["x", "y", "z"], ["1", "2", "3"], ["4", "5", "6"]]]
    # The document-wide function probes first: no painted line or curve and
    # no text strategy, so the page is skipped.
    assert _tessera.extract_tables_from_document(doc, [GEOM], settings) == [[]]


def test_document_results_follow_page_order_on_many_pages():
    pages = [stroked_grid(100, 600, 2, 1) + cell_texts(100, 600, [[f"p{i}", f"q{i}"]]) for i in range(24)]
    doc = doc_of(*pages)
    found = _tessera.extract_tables_from_document(doc, [GEOM] * 24)
    assert found == [[[[f"p{i}", f"q{i}"]]] for i in range(24)]


def test_geometry_places_the_page():
    # A media box shifted by (50, 100): the finder's space moves with it, and
    # force_crop keeps only tables overlapping the page box.
    content = stroked_grid(100, 600, 2, 1) + cell_texts(100, 600, [["a", "b"]])
    doc = _tessera.PDFDocument(simple_pdf([content.encode()], media_box=(50, 100, 662, 892)))
    mb = (50, 100, 662, 892)
    assert _tessera._extract_tables_core(doc, 0, mb, mb) == [[["a", "b"]]]
    # A page box that misses the table: clipping drops its rulings.
    small = (50, 100, 150, 150)
    assert _tessera._extract_tables_core(doc, 0, small, mb) == []
    assert _tessera.extract_tables_from_document(doc, [(mb, mb, 0.0, True)]) == [[[["a", "b"]]]]


@pytest.mark.parametrize("geoms, message", [
    ([], "expected 3, got 0"),
    ([GEOM] * 2, "expected 3, got 2"),
    ([GEOM] * 4, "expected 3, got 4"),
])
def test_geometry_count_mismatch(geoms, message):
    doc = doc_of(None, None, None)
    with pytest.raises(ValueError) as err:
        _tessera.extract_tables_from_document(doc, geoms)
    assert str(err.value) == "Failed to extract tables: decode error: geometry count mismatch: " + message


def test_document_function_argument_errors():
    doc = doc_of(None)
    with pytest.raises(TypeError, match="^argument 'doc': "):
        _tessera.extract_tables_from_document(b"%PDF-1.7", [GEOM])
    with pytest.raises(TypeError, match="^argument 'laparams': "):
        _tessera.extract_tables_from_document(doc, [GEOM], None, {})
    with pytest.raises(ValueError, match="table_settings must be a dict"):
        _tessera.extract_tables_from_document(doc, [GEOM], [])
    with pytest.raises(ValueError, match="geometries must be a list/tuple"):
        _tessera.extract_tables_from_document(doc, 5)
    # Settings are parsed before the geometries.
    with pytest.raises(ValueError, match="table_settings"):
        _tessera.extract_tables_from_document(doc, 5, [])
    with pytest.raises(ValueError, match="boxes_flow"):
        _tessera.extract_tables_from_document(doc, [GEOM], None, _tessera.LAParams(boxes_flow=2.0))
    assert _tessera.extract_tables_from_document(doc, geometries=[GEOM], laparams=_tessera.LAParams()) == [[]]


def test_core_function_argument_errors():
    doc = doc_of(None, None)
    with pytest.raises(ValueError) as err:
        _tessera._extract_tables_core(doc, 2, LETTER, LETTER)
    assert str(err.value) == "Failed to extract tables: invalid argument: page index out of range"
    with pytest.raises(OverflowError):
        _tessera._extract_tables_core(doc, -1, LETTER, LETTER)
    with pytest.raises(TypeError, match="^argument 'page_bbox': "):
        _tessera._extract_tables_core(doc, 0, list(LETTER), LETTER)
    with pytest.raises(ValueError, match="expected tuple of length 4"):
        _tessera._extract_tables_core(doc, 0, LETTER, (0, 0, 612))
    with pytest.raises(TypeError, match="^argument 'force_crop': "):
        _tessera._extract_tables_core(doc, 0, LETTER, LETTER, force_crop=1)
    with pytest.raises(TypeError, match="^argument 'initial_doctop': "):
        _tessera._extract_tables_core(doc, 0, LETTER, LETTER, "x")
    assert _tessera._extract_tables_core(doc, 1, LETTER, LETTER) == []


# ---------------------------------------------------------------- page objects


def objects_tables(objects, **kw):
    return _tessera._extract_tables_from_page_objects(objects, list(LETTER), LETTER, **kw)


def char(t, x0, top, w=5, h=10, **extra):
    return {"text": t, "x0": x0, "x1": x0 + w, "top": top, "bottom": top + h, **extra}


def test_page_objects_rect_grid_with_chars():
    rects = [{"x0": 10 + 100 * j, "x1": 110 + 100 * j, "top": 20, "bottom": 70} for j in range(2)]
    chars = [char("a", 20, 30), char("b", 120, 30), char("c", 126, 30)]
    assert objects_tables({"rect": rects, "char": chars}) == [[["a", "bc"]]]


def test_page_objects_lines_and_curves_make_edges():
    lines = [{"x0": 0, "x1": 200, "top": t, "bottom": t} for t in (0, 50, 100)]
    # The verticals as curves: one through "pts", one through "path"
    # segments (a command letter, then points), one slanted line dict
    # counted as vertical.
    curves = [{"pts": [(0, 0), (0, 100)]},
              {"pts": [(1, 1)], "path": [("m", (100, 0)), ("l", (100, 100))]},
              {"path": [["m", (200, 0)], ["l", (200, 100)]]}]
    chars = [char("p", 10, 10), char("q", 110, 60)]
    assert objects_tables({"line": lines, "curve": curves, "char": chars}) == [[["p", ""], ["", "q"]]]
    # Points written as lists are never points: without them no verticals.
    curves_lists = [{"pts": [[0, 0], [0, 100]]}, {"pts": [[100, 0], [100, 100]]}, {"pts": [[200, 0], [200, 100]]}]
    assert objects_tables({"line": lines, "curve": curves_lists, "char": chars}) == []


def test_page_objects_char_fields():
    rects = [{"x0": 0, "x1": 100, "top": 0, "bottom": 50}, {"x0": 100, "x1": 200, "top": 0, "bottom": 50}]
    chars = [
        char(b"\xff\xfe", 10, 10),            # invalid UTF-8: replacement characters
        char(None, 20, 10),                   # no text: skipped
        {"text": "m", "x0": 30, "x1": 35, "top": 10},  # no bottom: skipped
        char("u", 110, 10, upright=0),         # an int is no flag: upright stays true
        "not a dict",
    ]
    assert objects_tables({"rect": rects, "char": chars}) == [[["\ufffd\ufffd", "u"]]]


@pytest.mark.parametrize("objects, message", [
    ([], "page objects must be a dict"),
    ({"rect": {"x0": 1}}, "rect objects must be a list/tuple"),
    ({"char": {"text": "a"}}, "char objects must be a list/tuple"),
    ({"line": 5}, "line objects must be a list/tuple"),
    ({"curve": None}, "curve objects must be a list/tuple"),
])
def test_page_objects_errors(objects, message):
    with pytest.raises(ValueError) as err:
        objects_tables(objects)
    assert str(err.value) == message


def test_page_objects_empty_and_boxes():
    assert objects_tables({}) == []
    assert _tessera._extract_tables_from_page_objects({"other": 1}, (0, 0, 1, 1), [0, 0, 1, 1]) == []
    with pytest.raises(ValueError, match="page_bbox"):
        _tessera._extract_tables_from_page_objects({}, (0, 0, 1), LETTER)
    # The settings are read before the boxes, the boxes before the objects.
    with pytest.raises(ValueError, match="table_settings"):
        _tessera._extract_tables_from_page_objects([], (0, 0, 1), LETTER, table_settings=[])
    with pytest.raises(ValueError, match="mediabox"):
        _tessera._extract_tables_from_page_objects([], LETTER, None)
    with pytest.raises(TypeError, match="^argument 'force_crop': "):
        _tessera._extract_tables_from_page_objects({}, LETTER, LETTER, force_crop=0)


def test_page_objects_force_crop_keeps_tables_on_the_page():
    rects = [{"x0": 700 + 100 * j, "x1": 800 + 100 * j, "top": 20, "bottom": 70} for j in range(2)]
    chars = [char("a", 710, 30), char("b", 810, 30)]
    objects = {"rect": rects, "char": chars}
    assert objects_tables(objects) == [[["a", "b"]]]
    assert objects_tables(objects, force_crop=True) == []


# ---------------------------------------------------------------- failing pages and the table stream


def doc_with_broken_page(contents, broken):
    """Pages with the given contents; the page at index `broken` has no
    MediaBox, so it is read on US Letter."""
    from fixtures.pdfwriter import Name, PDFWriter, Stream
    w = PDFWriter()
    tree = w.add(None)
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica")})
    kids = []
    for i, content in enumerate(contents):
        page = {"Type": Name("Page"), "Parent": tree, "Resources": {"Font": {"F1": font}},
                "Contents": w.add(Stream({}, content.encode()))}
        if i != broken:
            page["MediaBox"] = list(LETTER)
        kids.append(w.add(page))
    w.set(tree.num, {"Type": Name("Pages"), "Kids": kids, "Count": len(kids)})
    w.trailer["Root"] = w.add({"Type": Name("Catalog"), "Pages": tree})
    return _tessera.PDFDocument(w.write())


def numbered_pages(n):
    return [stroked_grid(100, 600, 2, 1) + cell_texts(100, 600, [[f"p{i}", f"q{i}"]]) for i in range(n)]


def page_result(i):
    return [[[f"p{i}", f"q{i}"]]]


def test_page_without_media_box_is_read_by_the_document_call():
    doc = doc_with_broken_page(numbered_pages(5), broken=3)
    assert _tessera.extract_tables_from_document(doc, [GEOM] * 5) == [page_result(i) for i in range(5)]
    assert _tessera._extract_tables_core(doc, 3, LETTER, LETTER) == page_result(3)


def stream_of(doc, count, **kw):
    return _tessera.extract_tables_stream_from_document(doc, [GEOM] * count, **kw)


def test_stream_yields_pages_in_order():
    doc = doc_of(*numbered_pages(40))
    stream = stream_of(doc, 40)
    assert iter(stream) is stream
    items = list(stream)
    assert items == [(i, page_result(i)) for i in range(40)]
    assert all(type(i) is int and type(t) is list for i, t in items)
    # The end repeats.
    assert next(stream, "end") == "end" and next(stream, "end") == "end"


@pytest.mark.parametrize("kw, pages", [
    ({"page_numbers": [5, 1, 3, 3], "maxpages": 2}, [1, 3]),
    ({"page_numbers": [9, 0]}, [0, 9]),
    ({"page_numbers": range(2, 4)}, [2, 3]),
    ({"maxpages": 3}, [0, 1, 2]),
    ({"page_numbers": []}, []),
    ({"page_numbers": [10, 99]}, []),
])
def test_stream_selection(kw, pages):
    doc = doc_of(*numbered_pages(10))
    assert list(stream_of(doc, 10, **kw)) == [(i, page_result(i)) for i in pages]


def test_stream_skipped_and_empty_pages_yield_empty_lists():
    rows = ["x y z", "1 2 3", "4 5 6"]
    unruled = "".join(text(100 + j * 100, 700 - i * 15, w) for i, r in enumerate(rows) for j, w in enumerate(r.split()))
    doc = doc_of(numbered_pages(1)[0], unruled, None)
    assert list(stream_of(doc, 3)) == [(0, page_result(0)), (1, []), (2, [])]
    found = list(stream_of(doc, 3, table_settings=TEXT_STRATEGY))
    assert [i for i, _ in found] == [0, 1, 2] and len(found[1][1]) == 1


def test_stream_reads_a_page_without_media_box_at_its_turn():
    doc = doc_with_broken_page(numbered_pages(6), broken=2)
    assert list(stream_of(doc, 6)) == [(i, page_result(i)) for i in range(6)]


def test_stream_construction_errors():
    doc = doc_of(*numbered_pages(6))
    with pytest.raises(ValueError) as err:
        stream_of(doc, 5, page_numbers=[0])
    assert str(err.value) == "Failed to extract tables: decode error: geometry count mismatch: expected 6, got 5"
    with pytest.raises(TypeError, match="^argument 'doc': "):
        _tessera.extract_tables_stream_from_document(None, [])
    with pytest.raises(TypeError, match="^argument 'caching': "):
        stream_of(doc, 6, caching=1)
    with pytest.raises(OverflowError):
        stream_of(doc, 6, maxpages=-1)
    with pytest.raises(TypeError, match="^argument 'page_numbers': "):
        stream_of(doc, 6, page_numbers="12")
    with pytest.raises(ValueError, match="table_settings must be a dict"):
        stream_of(doc, 6, table_settings=[])
    with pytest.raises(ValueError, match="boxes_flow"):
        stream_of(doc, 6, laparams=_tessera.LAParams(boxes_flow=-3.0))
    with pytest.raises(TypeError):
        _tessera.PyTableStream()


def test_stream_holds_its_own_document_settings_and_geometries():
    settings = {"text_settings": {"expand_ligatures": False}}
    geoms = [GEOM]
    doc = doc_of(LIGATURE_PAGE)
    stream = _tessera.extract_tables_stream_from_document(doc, geoms, settings)
    del doc
    settings["text_settings"]["expand_ligatures"] = True
    geoms.clear()
    import gc
    gc.collect()
    assert list(stream) == [(0, [[["\ufb01ve", "b"], ["c", ""]]])]


def test_dropping_a_stream_early_ends_its_threads():
    import gc

    from fixtures.threads import thread_count, wait_for_threads
    doc = doc_of(*numbered_pages(120))
    before = thread_count()
    stream = stream_of(doc, 120)
    assert next(stream) == (0, page_result(0))
    del stream
    gc.collect()
    # Dropping waits at most for the pages in progress, never for the rest.
    assert wait_for_threads(before) <= before
    # The document is still usable after its stream is gone.
    assert _tessera.extract_tables_from_document(doc, [GEOM] * 120)[119] == page_result(119)


def test_two_threads_on_one_stream_share_its_pages():
    # Two threads pull from one stream at once: a call that meets another at
    # work is refused with a borrow error instead of waiting, and every page
    # still comes out exactly once, in page order within each thread.
    import threading
    doc = doc_of(*numbered_pages(300))
    stream = stream_of(doc, 300)
    got = {0: [], 1: []}
    errors = {0: set(), 1: set()}

    def pull(k):
        while True:
            try:
                item = next(stream)
            except StopIteration:
                return
            except RuntimeError as e:
                errors[k].add(str(e))
                continue
            got[k].append(item)
            try:
                iter(stream)
            except RuntimeError as e:
                errors[k].add(str(e))

    threads = [threading.Thread(target=pull, args=(k,)) for k in (0, 1)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in (0, 1):
        assert [i for i, _ in got[k]] == sorted(i for i, _ in got[k])
        assert errors[k] <= {"Already borrowed", "Already mutably borrowed"}
    assert sorted(got[0] + got[1]) == [(i, page_result(i)) for i in range(300)]
