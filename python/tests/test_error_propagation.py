"""An interrupt or a lack of memory raised by the caller's own Python code
reaches the caller unchanged, also where a reader takes a failure to mean
"no value" or "not this kind". The readers of a number, a name or a box
translate only the conversion errors (TypeError, ValueError, AttributeError,
OverflowError); the lenient readers keep discarding ordinary errors."""
import collections.abc
import io

import pytest

import _tessera as t
from fixtures.pdfwriter import simple_pdf

LETTER = (0, 0, 612, 792)


class Custom(Exception):
    """An error of the caller's own, no conversion error."""


INTERRUPTS = [KeyboardInterrupt, SystemExit, MemoryError]


def failing(exc):
    def fail(*args):
        raise exc

    return fail


def hostile(exc, methods=(), properties=(), **plain):
    """An object whose listed methods and properties raise `exc`; `plain`
    adds ordinary attributes."""
    ns = {name: failing(exc) for name in methods}
    ns.update({name: property(failing(exc)) for name in properties})
    ns.update(plain)
    return type("Hostile", (), ns)()


def hostile_sequence(exc, methods=()):
    """A registered Sequence of four items whose listed methods raise."""
    cls = type(hostile(exc, methods))
    cls.__getitem__ = lambda self, i: [1, 2, 3, 4][i]
    collections.abc.Sequence.register(cls)
    return cls()


def numpy_bool_lookalike(exc):
    """A type named like numpy's boolean whose __module__ cannot be read."""
    meta = type("Meta", (type,), {"__module__": property(failing(exc))})
    return meta("bool_", (), {})()


def assert_passes_on(call, exc_type):
    """`call` given an exception raises that very exception."""
    exc = exc_type("from the caller")
    with pytest.raises(exc_type) as e:
        call(exc)
    assert e.value is exc


# The readers of a number, a name or a box: (what raises, the call).
STRICT = [
    ("__index__", lambda exc: t.PDFStream({"K": hostile(exc, ["__index__"])}, b"")),
    ("__float__", lambda exc: t.PDFStream({"K": hostile(exc, ["__float__"])}, b"")),
    ("name", lambda exc: t.PDFStream({"K": hostile(exc, properties=["name"])}, b"")),
    ("diff name", lambda exc: t.EncodingDB.get_encoding("WinAnsiEncoding", [hostile(exc, properties=["name"])])),
    ("bbox", lambda exc: t.Plane(LETTER).add(hostile(exc, properties=["bbox"], x0=0, y0=0, x1=1, y1=1))),
]


@pytest.mark.parametrize("exc_type", INTERRUPTS + [Custom])
@pytest.mark.parametrize("what, call", STRICT, ids=[row[0] for row in STRICT])
def test_readers_of_numbers_names_and_boxes_pass_other_errors_on(what, call, exc_type):
    assert_passes_on(call, exc_type)


# The conversion errors those readers still translate: the value is no
# number or name (so no PDF value), the box comes from x0, y0, x1 and y1.
@pytest.mark.parametrize("exc_type", [TypeError, ValueError, AttributeError, OverflowError])
def test_conversion_errors_are_still_translated(exc_type):
    for value in (hostile(exc_type("no"), ["__index__"]), hostile(exc_type("no"), ["__float__"]),
                  hostile(exc_type("no"), properties=["name"])):
        with pytest.raises(TypeError, match="^unsupported PDF object type$"):
            t.PDFStream({"K": value}, b"")
    plane = t.Plane(LETTER)
    box = hostile(exc_type("no"), properties=["bbox"], x0=1, y0=2, x1=3, y1=4)
    plane.add(box)
    assert list(plane.find((0, 0, 10, 10))) == [box]


def pdf_parser_reading(attribute):
    """PDFParser over a file object whose `attribute` cannot be looked up."""

    def make(exc):
        file_type = type("File", (io.BytesIO,), {attribute: property(failing(exc))})
        return t.PDFParser(file_type(b"%PDF-1.4"))

    return make


class Fspath:
    """Path-like that fails, with a read() so the file step is reached."""

    def __init__(self, exc):
        self.exc = exc

    def __fspath__(self):
        raise self.exc

    def read(self):
        return b"%PDF-1.4"


def raising_outfp(exc):
    class Out:
        def write(self, data):
            pass

        def __getattr__(self, name):
            raise exc

    return Out()


def tags_closed(exc):
    tags = t.TagExtractor(None, raising_outfp(exc))
    tags.close()


def original_path_set(exc):
    curve = t.LTCurve(1, [(0, 0), (1, 1)])
    seq = hostile_sequence(exc, ["__iter__"])
    curve.original_path = [("m", seq)]


# The lenient readers: each discards an ordinary error (the value counts as
# absent) but passes the interrupts on. (what raises, the call).
LENIENT = [
    ("safe_float __index__", lambda exc: t.safe_float(hostile(exc, ["__index__"]))),
    ("safe_float __float__", lambda exc: t.safe_float(hostile(exc, ["__float__"]))),
    ("isnumber", lambda exc: t.isnumber(hostile(exc, ["__index__"]))),
    ("LIT item", lambda exc: t.LIT([hostile(exc, ["__index__"])])),
    ("get_font objid", lambda exc: t.PDFResourceManager().get_font(None, hostile(exc, properties=["objid"]))),
    ("number tree key", lambda exc: t.NumberTree({"Nums": [hostile(exc, ["__index__"]), "v"]}).values),
    ("number tree length", lambda exc: t.NumberTree({"Nums": hostile_sequence(exc, ["__len__"])}).values),
    ("number tree resolve", lambda exc: t.NumberTree(hostile(exc, ["resolve"], objid=3)).values),
    ("font width", lambda exc: t.PDFFont(None, {65: hostile(exc, ["__float__"])}, 1000)),
    ("bits length hint", lambda exc: t.CCITTFaxDecoder(8).output_line(0, hostile_sequence(exc, ["__length_hint__"]))),
    ("bits item", lambda exc: t.CCITTFaxDecoder(8).output_line(0, [hostile(exc, ["__index__"])])),
    ("path colour", lambda exc: t.LTCurve(1, [], stroking_color=[hostile(exc, ["__float__"])])),
    ("path dashing", lambda exc: t.LTCurve(1, [], dashing=([hostile(exc, ["__float__"])], 0))),
    ("original path", original_path_set),
    ("flush lookup", tags_closed),
    ("table number", lambda exc: t._extract_tables_from_page_objects(
        {"rect": [{"x0": hostile(exc, ["__float__"]), "x1": 1, "top": 0, "bottom": 1}]}, LETTER, LETTER)),
    ("table point", lambda exc: t._extract_tables_from_page_objects(
        {"curve": [{"pts": [(hostile(exc, ["__float__"]), 0), (0, 1)]}]}, LETTER, LETTER)),
    ("table points length", lambda exc: t._extract_tables_from_page_objects(
        {"curve": [{"pts": hostile_sequence(exc, ["__len__"])}]}, LETTER, LETTER)),
    ("table explicit line", lambda exc: t._extract_tables_from_page_objects(
        {}, LETTER, LETTER, table_settings={"explicit_vertical_lines": [hostile(exc, ["__float__"])]})),
    ("table box", lambda exc: t._extract_tables_from_page_objects({}, [hostile(exc, ["__float__"]), 0, 1, 1], LETTER)),
    ("sequence test", lambda exc: t._extract_tables_from_page_objects(
        {}, LETTER, LETTER, table_settings={"explicit_vertical_lines": hostile(exc, properties=["__class__"])})),
    ("plane sequence test", lambda exc: t.Plane(LETTER).extend(hostile(exc, properties=["__class__"]))),
    ("numpy bool test", lambda exc: t.PDFStream({"K": numpy_bool_lookalike(exc)}, b"")),
    ("fspath", lambda exc: t.PDFParser(Fspath(exc))),
    ("tell", pdf_parser_reading("tell")),
    ("seek", pdf_parser_reading("seek")),
    ("name", pdf_parser_reading("name")),
]


@pytest.mark.parametrize("exc_type", INTERRUPTS)
@pytest.mark.parametrize("what, call", LENIENT, ids=[row[0] for row in LENIENT])
def test_lenient_readers_pass_interrupts_on(what, call, exc_type):
    assert_passes_on(call, exc_type)


@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")  # a failing sequence test
@pytest.mark.parametrize("what, call", LENIENT, ids=[row[0] for row in LENIENT])
def test_lenient_readers_still_discard_ordinary_errors(what, call):
    try:
        call(Custom("from the caller"))
    except Custom:
        pytest.fail("an ordinary error was not discarded")
    except (TypeError, ValueError):
        pass  # the reader's own refusal of what was left


@pytest.mark.parametrize("exc_type", INTERRUPTS)
def test_page_resources_pass_interrupts_on(monkeypatch, exc_type):
    # A failed conversion gives an empty dict, but an interrupt met in the
    # companion's code (here making the font's reference) reaches the caller.
    import scrivlet.pdftypes

    page = next(iter(t.PDFDocument(simple_pdf([b""])).get_pages()))
    exc = exc_type("from the caller")
    with monkeypatch.context() as m:
        m.setattr(scrivlet.pdftypes.PDFObjRef, "__init__", failing(exc))
        with pytest.raises(exc_type) as e:
            page.resources
        assert e.value is exc
        m.setattr(scrivlet.pdftypes.PDFObjRef, "__init__", failing(Custom("no")))
        assert page.resources == {}
    assert list(page.resources["Font"]) == ["F1"]  # kept nothing: read again
