"""Python values whose own code changes them while the module reads them: a
dict emptied or refilled by one of its values' __float__, a keyword dict that
the caller keeps and an argument's conversion empties. Reading them must
neither touch an object the change freed (the sanitizer pass of these tests
runs with PYTHONMALLOC=malloc, so the module reading one stops it there) nor
skip or repeat entries silently."""

import ctypes

import pytest

import _tessera as t


class Changer:
    """A number whose conversion first runs `action` on `target`."""

    def __init__(self, target, action, value=1.0):
        self.target, self.action, self.value = target, action, value

    def __float__(self):
        self.action(self.target)
        return self.value


class Box(list):
    """A list that the dict holding it owns alone: a list subclass, so that its
    memory is freed at once when the dict lets go of it (no free list)."""


class Raw(bytes):
    """Bytes freed at once when their last holder lets go (no interning)."""


def changing(action, key="a", other="b"):
    """{key: a number whose conversion runs action(dict, key), other: 1}."""
    d = {}
    d[key] = Changer(d, lambda d: action(d, key))
    d[other] = 1
    return d


def clear(d, key):
    d.clear()


def refill(d, key):
    d.clear()
    d.update(x=2, y=3, z=4)


def replace_visited(d, key):
    """Takes out the entry being converted and adds another: the size stays."""
    del d[key]
    d["c"] = 3


SIZE = "dictionary changed size during iteration"
KEYS = "dictionary keys changed during iteration"


@pytest.mark.parametrize(
    "read, action, message",
    [
        (lambda kit, act: kit.to_pdf(changing(act)), clear, SIZE),
        (lambda kit, act: kit.to_pdf(changing(act)), refill, SIZE),
        (lambda kit, act: kit.to_pdf(changing(act)), replace_visited, KEYS),
        (lambda kit, act: kit.to_pdf([0, {"inner": changing(act)}]), clear, SIZE),
        (lambda kit, act: t.PDFStream(changing(act), b""), clear, SIZE),
        (lambda kit, act: t.PDFStream({"K": changing(act)}, b""), refill, SIZE),
        (lambda kit, act: t.PDFCIDFont(None, changing(act)), replace_visited, KEYS),
        (lambda kit, act: kit.table_settings({"text_settings": changing(act, "x_tolerance", "y_tolerance")}),
         clear, SIZE),
    ],
)
def test_a_dict_changed_by_its_values_code_raises(testkit, read, action, message):
    with pytest.raises(RuntimeError, match=message):
        read(testkit, action)


def test_unchanged_dicts_read_as_before(testkit):
    d = {"a": Changer(None, lambda _: None), "b": 1}
    assert testkit.to_pdf(d) == "Dict{a: Real(1.0), b: Int(1)}"
    assert t.PDFStream(d, b"").attrs is d
    assert testkit.string_map({"k": "v", "w": "x"}) == {"k": "v", "w": "x"}


def test_lenient_readers_read_a_snapshot():
    # The casting helpers and PDFFont's widths read the items as they were
    # when the walk began; the dict's change raises nothing.
    d = changing(refill)
    assert t.safe_rect_list([1, 2, 3, 4, d]) == (1.0, 2.0, 3.0, 4.0)
    assert d == {"x": 2, "y": 3, "z": 4}
    widths = {}
    widths[65] = Changer(widths, dict.clear, 500.0)
    widths[66] = 250
    font = t.PDFFont(None, widths, 1000)
    assert (font.char_width(65), font.char_width(66), font.char_width(67)) == (0.5, 0.25, 1.0)
    assert widths == {}


def test_geometry_boxes_outlive_their_dict(testkit):
    # Reading initial_doctop empties the dict, which held the only reference
    # to both boxes read before it.
    g = {"page_bbox": Box([0, 0, 10, 20]), "mediabox": Box([0, 0, 30, 40])}
    g["initial_doctop"] = Changer(g, dict.clear, 5.0)
    assert testkit.page_geometries([g]) == [((0.0, 0.0, 10.0, 20.0), (0.0, 0.0, 30.0, 40.0), 5.0, False)]
    assert g == {}


def test_a_keyword_dict_emptied_by_an_argument_conversion():
    # Through the C API a caller may pass its own keyword dict; converting
    # the attributes empties it, and rawdata was held by it alone.
    call = ctypes.pythonapi.PyObject_Call
    call.argtypes = (ctypes.py_object, ctypes.py_object, ctypes.py_object)
    call.restype = ctypes.py_object
    kw = {}
    attrs = {"Length": Changer(kw, dict.clear, 3.0)}
    kw.update(attrs=attrs, rawdata=Raw(b"abc"))
    stream = call(t.PDFStream, (), kw)
    assert kw == {}
    assert (stream.attrs, stream.rawdata) == (attrs, b"abc")
