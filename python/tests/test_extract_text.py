"""extract_text and extract_text_from_path: the shared argument rules and
error texts, inputs, page selection, passwords, worker counts and the
font kinds that reach the text."""
import os
import pathlib
import sys
import zlib

import pytest

import _tessera
from fixtures.encrypted import QPDF, encrypt
from fixtures.pdfwriter import Name, PDFWriter, Stream, add_simple_document, simple_pdf

LAParams = _tessera.LAParams


def page(text: str, x: int = 72, y: int = 720) -> bytes:
    return f"BT /F1 12 Tf {x} {y} Td ({text}) Tj ET".encode()


THREE = simple_pdf([page("Alpha"), page("Bravo"), page("Charlie")])


def texts_of(result: str) -> list[str]:
    """The pages of an extraction result, each without its form feed."""
    assert result.endswith("\f") or result == ""
    return [p.strip() for p in result.split("\f")[:-1]]


# ---------------------------------------------------------------- text


def test_one_page_text_ends_with_form_feed():
    assert _tessera.extract_text(simple_pdf([page("Hello")])) == "Hello\n\n\f"


def test_pages_in_order_each_with_form_feed():
    assert texts_of(_tessera.extract_text(THREE)) == ["Alpha", "Bravo", "Charlie"]


def test_page_without_content_gives_form_feed_alone():
    assert _tessera.extract_text(simple_pdf([None, page("Two")])) == "\fTwo\n\n\f"


@pytest.mark.parametrize("wrap", [bytes, bytearray, lambda b: memoryview(b), lambda b: memoryview(bytearray(b))])
def test_bytes_like_inputs_agree(wrap):
    assert _tessera.extract_text(wrap(THREE)) == _tessera.extract_text(THREE)


def test_path_variant_agrees_with_bytes(tmp_path):
    f = tmp_path / "three.pdf"
    f.write_bytes(THREE)
    assert _tessera.extract_text_from_path(str(f)) == _tessera.extract_text(THREE)


# ---------------------------------------------------------------- page selection


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"page_numbers": [1, 0]}, ["Alpha", "Bravo"]),
        ({"page_numbers": (2,)}, ["Charlie"]),
        ({"page_numbers": range(1, 3)}, ["Bravo", "Charlie"]),
        ({"page_numbers": [0, 0, 5000]}, ["Alpha"]),
        ({"page_numbers": [2, 0, 2]}, ["Alpha", "Charlie"]),
        ({"page_numbers": bytes([1])}, ["Bravo"]),
        ({"page_numbers": [7]}, []),
        ({"page_numbers": []}, []),
        ({"maxpages": 2}, ["Alpha", "Bravo"]),
        ({"maxpages": 1, "page_numbers": [1, 0]}, ["Alpha"]),
        ({"maxpages": 0}, ["Alpha", "Bravo", "Charlie"]),
        ({"maxpages": 99}, ["Alpha", "Bravo", "Charlie"]),
        ({"caching": False}, ["Alpha", "Bravo", "Charlie"]),
        ({"laparams": None}, ["Alpha", "Bravo", "Charlie"]),
    ],
)
def test_page_selection(kwargs, expected):
    assert texts_of(_tessera.extract_text(THREE, **kwargs)) == expected


def test_positional_arguments_in_order():
    assert texts_of(_tessera.extract_text(THREE, "", [2], 0, True, LAParams())) == ["Charlie"]


def broken_third_page() -> bytes:
    """Five pages whose third page has no media box (none is inherited), so
    it is laid out on US Letter."""
    w = PDFWriter()
    doc = add_simple_document(w, [page(t) for t in ("P0", "P1", "P2", "P3", "P4")])
    w.set(doc.pages[2].num, {"Type": Name("Page"), "Parent": doc.page_tree, "Contents": doc.contents[2],
                             "Resources": {"Font": {"F1": doc.font}}})
    return w.write()


def test_maxpages_stops_before_a_broken_page():
    data = broken_third_page()
    assert texts_of(_tessera.extract_text(data, maxpages=2)) == ["P0", "P1"]


def test_selected_page_without_media_box_is_read():
    data = broken_third_page()
    assert texts_of(_tessera.extract_text(data, maxpages=3)) == ["P0", "P1", "P2"]
    assert texts_of(_tessera.extract_text(data)) == ["P0", "P1", "P2", "P3", "P4"]


def test_unselected_broken_page_is_skipped():
    assert texts_of(_tessera.extract_text(broken_third_page(), page_numbers=[4, 0])) == ["P0", "P4"]


# ---------------------------------------------------------------- argument rules


class Index:
    def __index__(self):
        return 1


def test_maxpages_through_index_protocol():
    assert texts_of(_tessera.extract_text(THREE, maxpages=Index())) == ["Alpha"]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"password": None}, TypeError, r"^argument 'password': "),
        ({"password": b"x"}, TypeError, r"^argument 'password': "),
        ({"page_numbers": "0"}, TypeError, r"^argument 'page_numbers': Can't extract `str` to `Vec`$"),
        ({"page_numbers": {0}}, TypeError, r"^argument 'page_numbers': "),
        ({"page_numbers": {0: 1}}, TypeError, r"^argument 'page_numbers': "),
        ({"page_numbers": iter([0])}, TypeError, r"^argument 'page_numbers': "),
        ({"page_numbers": (i for i in [0])}, TypeError, r"^argument 'page_numbers': "),
        ({"page_numbers": [0.0]}, TypeError, r"^argument 'page_numbers': "),
        ({"page_numbers": ["0"]}, TypeError, r"^argument 'page_numbers': "),
        ({"page_numbers": [-1]}, OverflowError, None),
        ({"maxpages": -1}, OverflowError, None),
        ({"maxpages": 2**64}, OverflowError, None),
        ({"maxpages": None}, TypeError, r"^argument 'maxpages': "),
        ({"maxpages": 1.0}, TypeError, r"^argument 'maxpages': "),
        ({"caching": 1}, TypeError, r"^argument 'caching': "),
        ({"caching": 0}, TypeError, r"^argument 'caching': "),
        ({"caching": None}, TypeError, r"^argument 'caching': "),
        ({"laparams": {}}, TypeError, r"^argument 'laparams': "),
        ({"laparams": "x"}, TypeError, r"^argument 'laparams': "),
    ],
)
@pytest.mark.parametrize("variant", ["bytes", "path"])
def test_argument_errors(kwargs, error, message, variant, tmp_path):
    if variant == "bytes":
        call = lambda: _tessera.extract_text(THREE, **kwargs)
    else:
        f = tmp_path / "d.pdf"
        f.write_bytes(THREE)
        call = lambda: _tessera.extract_text_from_path(str(f), **kwargs)
    with pytest.raises(error) as info:
        call()
    if message:
        assert info.type is error
        import re

        assert re.search(message, str(info.value)), str(info.value)


def test_first_failing_argument_in_parameter_order_wins():
    with pytest.raises(TypeError, match=r"^argument 'password': "):
        _tessera.extract_text(THREE, password=None, caching=1)
    with pytest.raises(OverflowError):
        _tessera.extract_text(THREE, maxpages=-1, caching=1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: _tessera.extract_text(),
        lambda: _tessera.extract_text(THREE, nosuch=1),
        lambda: _tessera.extract_text(THREE, "", data=THREE),
        lambda: _tessera.extract_text(THREE, "", None, 0, True, None, "extra"),
        lambda: _tessera.extract_text_from_path(),
    ],
)
def test_call_shape_errors(call):
    with pytest.raises(TypeError):
        call()


def test_data_errors():
    with pytest.raises(TypeError, match=r"^data must be a bytes-like object$"):
        _tessera.extract_text("file.pdf")
    with pytest.raises(ValueError, match=r"^Failed to parse PDF: "):
        _tessera.extract_text(b"")


def test_boxes_flow_out_of_range_is_reported_before_data():
    bad = LAParams()
    bad.boxes_flow = 2.0
    with pytest.raises(ValueError, match=r"^boxes_flow should be None, or a number between -1 and \+1$"):
        _tessera.extract_text("not bytes", laparams=bad)


def test_path_variant_reports_boxes_flow_after_opening(tmp_path):
    bad = LAParams()
    bad.boxes_flow = 2.0
    with pytest.raises(ValueError, match=r"^Failed to open PDF: "):
        _tessera.extract_text_from_path(str(tmp_path / "missing.pdf"), laparams=bad)
    f = tmp_path / "d.pdf"
    f.write_bytes(THREE)
    with pytest.raises(ValueError, match=r"^boxes_flow should be None"):
        _tessera.extract_text_from_path(str(f), laparams=bad)


def test_path_errors(tmp_path):
    with pytest.raises(ValueError, match=r"^Failed to open PDF: "):
        _tessera.extract_text_from_path(str(tmp_path / "missing.pdf"))
    empty = tmp_path / "empty.pdf"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match=r"^Failed to parse PDF: "):
        _tessera.extract_text_from_path(str(empty))
    with pytest.raises(ValueError, match=r"^Failed to (open|mmap) PDF: "):
        _tessera.extract_text_from_path(str(tmp_path))
    f = tmp_path / "d.pdf"
    f.write_bytes(THREE)
    assert _tessera.extract_text_from_path(pathlib.Path(f)) == _tessera.extract_text_from_path(str(f))
    with pytest.raises(TypeError, match=r"^argument 'path': "):
        _tessera.extract_text_from_path(bytes(f))


def test_docstrings_and_signatures():
    assert _tessera.extract_text.__doc__.strip() == "Extract text from PDF bytes."
    assert _tessera.extract_text_from_path.__doc__.strip() == "Extract text from a PDF file path."
    import inspect

    params = list(inspect.signature(_tessera.extract_text).parameters)
    assert params == ["data", "password", "page_numbers", "maxpages", "caching", "laparams"]
    params = list(inspect.signature(_tessera.extract_text_from_path).parameters)
    assert params == ["path", "password", "page_numbers", "maxpages", "caching", "laparams"]


# ---------------------------------------------------------------- passwords



@pytest.mark.skipif(QPDF is None, reason="qpdf is not installed")
@pytest.mark.parametrize("bits", [["128", "--use-aes=y"], ["256"]])
def test_passwords(tmp_path, bits):
    locked = encrypt(tmp_path, THREE, *bits)
    expected = _tessera.extract_text(THREE)
    assert _tessera.extract_text(locked.read_bytes(), password="user") == expected
    assert _tessera.extract_text_from_path(str(locked), "owner") == expected
    with pytest.raises(ValueError, match=r"^Failed to parse PDF: "):
        _tessera.extract_text(locked.read_bytes(), password="wrong")


# ---------------------------------------------------------------- worker counts

WORKER_SCRIPT = """
import os, sys, _tessera
os.sched_setaffinity(0, {int(c) for c in sys.argv[2].split(",")})
sys.stdout.buffer.write(_tessera.extract_text_from_path(sys.argv[1]).encode())
"""


def many_pages() -> bytes:
    return simple_pdf([page(f"Page {i} text {i * 7}", 72 + i % 5, 700 - i % 9) for i in range(40)])


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity")
def test_text_identical_with_one_and_all_workers(tmp_path):
    f = tmp_path / "many.pdf"
    f.write_bytes(many_pages())
    cpus = sorted(os.sched_getaffinity(0))
    outputs = []
    # Tests run side by side (pytest's workers) pin their children apart.
    for allowed in ([cpus[os.getpid() % len(cpus)]], cpus):
        run = run_to_end([sys.executable, "-c", WORKER_SCRIPT, str(f), ",".join(map(str, allowed))], check=True,
                         env=dict(os.environ))
        outputs.append(run.stdout)
    assert outputs[0] == outputs[1]
    assert texts_of(outputs[0].decode())[39] == "Page 39 text 273"


def test_threads_calling_at_once_agree():
    import concurrent.futures

    data = many_pages()
    expected = _tessera.extract_text(data)
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        assert list(pool.map(lambda _: _tessera.extract_text(data), range(8))) == [expected] * 8


# ---------------------------------------------------------------- fonts and pages


def cmap_stream(entries: list[str], width: int) -> Stream:
    body = "\n".join(
        [
            "/CIDInit /ProcSet findresource begin 12 dict begin begincmap",
            "1 begincodespacerange",
            f"<{'0' * width}> <{'F' * width}>",
            "endcodespacerange",
            f"{len(entries)} beginbfchar",
            *entries,
            "endbfchar endcmap CMapName currentdict /CMap defineresource pop end end",
        ]
    )
    return Stream({}, body.encode())


def tounicode(pairs: dict[int, str], two_byte: bool) -> Stream:
    width = 4 if two_byte else 2
    return cmap_stream([f"<{code:0{width}X}> <{text.encode('utf-16-be').hex().upper()}>"
                        for code, text in pairs.items()], width)


def indirect(w: PDFWriter, obj):
    """The object with every stream inside it stored as an object of its own."""
    if isinstance(obj, Stream):
        return w.add(obj)
    if isinstance(obj, dict):
        return {k: indirect(w, v) for k, v in obj.items()}
    if isinstance(obj, list):
        return [indirect(w, v) for v in obj]
    return obj


def with_font(content: bytes, font: dict, rotate: int | None = None) -> bytes:
    w = PDFWriter()
    f = w.add(indirect(w, font))
    doc = add_simple_document(w, [content], resources={"Font": {"F1": f}})
    if rotate is not None:
        entries = {"Type": Name("Page"), "Parent": doc.page_tree, "MediaBox": [0, 0, 612, 792],
                   "Resources": {"Font": {"F1": f}}, "Contents": doc.contents[0], "Rotate": rotate}
        w.set(doc.pages[0].num, entries)
    return w.write()


def cid_font(w: PDFWriter | None, encoding: str, mapping: dict[int, str]) -> dict:
    descendant = {"Type": Name("Font"), "Subtype": Name("CIDFontType2"), "BaseFont": Name("Test"),
                  "CIDSystemInfo": {"Registry": b"Adobe", "Ordering": b"Identity", "Supplement": 0},
                  "DW": 1000}
    return {"Type": Name("Font"), "Subtype": Name("Type0"), "BaseFont": Name("Test"),
            "Encoding": Name(encoding), "DescendantFonts": [descendant],
            "ToUnicode": tounicode(mapping, True)}


def test_cid_font_with_two_byte_codes():
    font = cid_font(None, "Identity-H", {1: "你", 2: "好"})
    data = with_font(b"BT /F1 12 Tf 72 720 Td <00010002> Tj ET", font)
    assert _tessera.extract_text(data) == "你好\n\n\f"


def test_vertical_font_stacks_glyphs_downwards():
    """Identity-V moves the pen along y: the two glyphs sit one above the
    other, so without vertical detection each is a line of its own; the
    same codes in Identity-H form one line."""
    codes = b"BT /F1 12 Tf 300 700 Td <00010002> Tj ET"
    vertical = _tessera.extract_text(with_font(codes, cid_font(None, "Identity-V", {1: "縦", 2: "書"})))
    horizontal = _tessera.extract_text(with_font(codes, cid_font(None, "Identity-H", {1: "縦", 2: "書"})))
    assert horizontal == "縦書\n\n\f"
    assert vertical.split() == ["縦", "書"]
    laparams = LAParams(detect_vertical=True)
    assert _tessera.extract_text(with_font(codes, cid_font(None, "Identity-V", {1: "縦", 2: "書"})),
                                 laparams=laparams).split() == ["縦書"]


def test_type3_font_text_from_glyph_names():
    font = {"Type": Name("Font"), "Subtype": Name("Type3"), "FontBBox": [0, 0, 1000, 1000],
            "FontMatrix": [0.001, 0, 0, 0.001, 0, 0], "FirstChar": 65, "LastChar": 66, "Widths": [600, 600],
            "Encoding": {"Type": Name("Encoding"), "Differences": [65, Name("H"), Name("i")]},
            "CharProcs": {"H": Stream({}, b"600 0 d0"), "i": Stream({}, b"600 0 d0")},
            "Resources": {}}
    assert _tessera.extract_text(with_font(b"BT /F1 12 Tf 72 720 Td (ABAB) Tj ET", font)) == "HiHi\n\n\f"


@pytest.mark.parametrize("rotate", [0, 180, 90, 270])
def test_rotated_pages_keep_their_text(rotate):
    """Upside down the line stays a line; turned a quarter the glyphs run
    down (or up) the page, so each is a line of its own, read top first."""
    font = {"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica")}
    text = _tessera.extract_text(with_font(b"BT /F1 12 Tf 72 720 Td (Turned around) Tj ET", font, rotate=rotate))
    if rotate in (0, 180):
        assert text == "Turned around\n\n\f"
    else:
        glyphs = "".join(text.split())
        assert glyphs == ("Turnedaround" if rotate == 90 else "dnuoradenruT")


def test_ill_formed_unicode_does_not_fail_the_document():
    """ToUnicode entries that map to a lone high or low surrogate give no
    character (the font drops them) and the rest of the page survives as
    well-formed text."""
    font = {"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica"),
            "ToUnicode": cmap_stream(["<41> <0041>", "<42> <D800>", "<43> <DC00DC00>"], 2)}
    text = _tessera.extract_text(with_font(b"BT /F1 12 Tf 72 720 Td (ABCA) Tj ET", font))
    assert text == "AA\n\n\f"
    text.encode("utf-8")


def test_code_without_unicode_gives_cid_form():
    font = cid_font(None, "Identity-H", {1: "x"})
    assert _tessera.extract_text(with_font(b"BT /F1 12 Tf 72 720 Td <00010025> Tj ET", font)) == "x(cid:37)\n\n\f"


def test_invisible_text_is_dropped():
    assert _tessera.extract_text(simple_pdf([b"BT /F1 12 Tf 3 Tr 72 720 Td (Hidden) Tj ET"])) == "\f"


def test_text_inside_forms_is_extracted():
    w = PDFWriter()
    font = w.add({"Type": Name("Font"), "Subtype": Name("Type1"), "BaseFont": Name("Helvetica")})
    form = w.add(Stream({"Type": Name("XObject"), "Subtype": Name("Form"), "BBox": [0, 0, 500, 500],
                         "Resources": {"Font": {"F1": font}}}, b"BT /F1 12 Tf 10 10 Td (In a form) Tj ET"))
    add_simple_document(w, [b"q 1 0 0 1 100 100 cm /X1 Do Q"], resources={"XObject": {"X1": form}})
    # Glyphs inside a figure are not grouped into lines: written as they are.
    assert _tessera.extract_text(w.write()) == "In a form\f"


def test_filter_chains_in_content_streams():
    """Content compressed with Flate and then ASCII85-armoured decodes
    through both filters."""
    import base64

    content = page("Chained")
    armoured = base64.a85encode(zlib.compress(content)) + b"~>"
    data = simple_pdf([content])
    w = PDFWriter()
    doc = add_simple_document(w, [content])
    w.set(doc.contents[0].num, Stream({"Filter": [Name("ASCII85Decode"), Name("FlateDecode")]}, armoured))
    assert _tessera.extract_text(w.write()) == _tessera.extract_text(data) == "Chained\n\n\f"


# ---------------------------------------------------------------- many text boxes

import random

from fixtures.counted import KIT, counted_of, over_allowance
from fixtures.limited import run_limited, run_to_end


def scattered_glyphs(n, seed=1, size=6000):
    """One page of `n` one-glyph strings at random places, far enough apart
    that nearly every glyph is a text box of its own."""
    rng = random.Random(seed)
    ops = [b"BT /F1 10 Tf"]
    for _ in range(n):
        ops.append(b"1 0 0 1 %.2f %.2f Tm (a) Tj" % (rng.uniform(0, size), rng.uniform(0, size)))
    ops.append(b"ET")
    w = PDFWriter()
    add_simple_document(w, pages=[b"\n".join(ops)], media_box=[0, 0, size, size], compress_content=True)
    return w.write()


@pytest.mark.parametrize("n, cuts", [
    # The grouping of 900 scattered boxes would test some 400,000 pairs,
    # past the steps the page's 900 glyphs allow it (some 155,000): the
    # boxes take the fixed order, every glyph kept.
    (900, [["page layout steps", 0, False]]),
    # Past the boxes the grouping takes at all: the fixed order, nothing cut.
    (20000, []),
])
def test_page_of_scattered_glyphs_is_analysed_in_bounded_time(n, cuts):
    # Most pairs of scattered boxes are blocked by a third box, which makes
    # the grouping of boxes test nearly every pair: 20,000 boxes took minutes.
    # Pages with more boxes than the grouping takes are put in the fixed
    # reading order instead, and the grouping's steps are bounded by the
    # page's own glyphs.
    code = KIT + "text = extract_text(DATA)\nprint(text.count('a'))\nprint_counted(kit_run('text'))"
    counted, out = counted_of(run_limited(code, data=scattered_glyphs(n), megabytes=500))
    assert int(out) == n
    assert counted["cuts"] == cuts and not over_allowance(counted["draws"])
