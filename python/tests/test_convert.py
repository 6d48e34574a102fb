"""Python values to PDF objects, and the companion package's objects."""

import collections.abc
import sys

import pytest

import _tessera as t


class Named:
    def __init__(self, name):
        self.name = name


class Resolvable:
    def __init__(self, value, fail=False):
        self.value, self.fail = value, fail

    def resolve(self):
        if self.fail:
            raise RuntimeError("cannot resolve")
        return self.value


class IndexOnly:
    def __index__(self):
        return 9


class FloatOnly:
    def __float__(self):
        return 1.5


@pytest.mark.parametrize(
    "value, described",
    [
        (None, "Null"),
        (True, "Bool(true)"),
        (1, "Int(1)"),
        (IndexOnly(), "Int(9)"),
        (2 ** 63, "Real(9.223372036854776e18)"),
        (-(2 ** 63), "Int(-9223372036854775808)"),
        (2.5, "Real(2.5)"),
        (FloatOnly(), "Real(1.5)"),
        ("abc", "Name(abc)"),
        (b"abc", "String(abc)"),
        (t.LIT("Type"), "Name(Type)"),
        (t.KWD(b"\xff"), "Name(\ufffd)"),
        (Named("Foo"), "Name(Foo)"),
        (Named(b"Bar"), "Name(Bar)"),
        (bytearray(b"ab"), "Array[Int(97), Int(98)]"),
        ((1, "x"), "Array[Int(1), Name(x)]"),
        ([[], {}], "Array[Array[], Dict{}]"),
        ({"B": 1, "A": [True]}, "Dict{A: Array[Bool(true)], B: Int(1)}"),
    ],
)
def test_py_to_pdf_object(testkit, value, described):
    assert testkit.to_pdf(value) == described


def test_unsupported_and_bad_keys(testkit):
    from scrivlet.pdftypes import PDFObjRef

    for bad in (object(), 1j, PDFObjRef(None, 3), {1, 2}):
        with pytest.raises(TypeError) as e:
            testkit.to_pdf(bad)
        assert str(e.value) == "unsupported PDF object type"
    with pytest.raises(TypeError, match="'int' object cannot be converted to 'str'"):
        testkit.to_pdf({1: 2})


def test_self_containing_list_is_refused(testkit):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError):
        testkit.to_pdf(loop)


def test_resolving_refs(testkit):
    assert testkit.to_pdf_resolving(Resolvable({"A": 1})) == "Dict{A: Int(1)}"
    # One level only: a reference inside is not resolved.
    with pytest.raises(TypeError):
        testkit.to_pdf_resolving(Resolvable([Resolvable(1)]))
    # A failing resolve converts the object itself.
    with pytest.raises(TypeError, match="unsupported PDF object type"):
        testkit.to_pdf_resolving(Resolvable(1, fail=True))
    assert testkit.to_pdf_resolving(5) == "Int(5)"


def test_ps_exception(testkit, monkeypatch):
    from scrivlet.psexceptions import PSEOF

    with pytest.raises(PSEOF, match="^Unexpected EOF$"):
        testkit.ps_exception("PSEOF", "Unexpected EOF")
    with pytest.raises(ValueError, match="^boom$"):
        testkit.ps_exception("NoSuchClass", "boom")
    monkeypatch.setitem(sys.modules, "scrivlet.psexceptions", None)
    with pytest.raises(ValueError, match="^Unexpected EOF$"):
        testkit.ps_exception("PSEOF", "Unexpected EOF")


def test_string_map(testkit):
    assert testkit.string_map({"a": "b"}) == {"a": "b"}
    with pytest.raises(TypeError, match="'list' object cannot be converted to 'dict'"):
        testkit.string_map([])
    with pytest.raises(TypeError):
        testkit.string_map({"a": 1})


def test_missing_companion_package_fails_reference_conversion(monkeypatch):
    monkeypatch.setitem(sys.modules, "scrivlet.pdftypes", None)
    with pytest.raises(ImportError):
        t.PDFParser(b"1 0 R").nextobject()


SMALLEST = -(2 ** 63)


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: t.safe_int(SMALLEST), SMALLEST),
        (lambda: t.safe_float(SMALLEST), -9.223372036854775808e18),
        (lambda: t.isnumber(SMALLEST), True),
        # The first CID saturates at 0.
        (lambda: t.get_widths([SMALLEST, [500]]), {0: 500.0}),
        (lambda: t.NumberTree({"Nums": [SMALLEST, "min"]}).values, [(SMALLEST, "min")]),
        (lambda: t.NumberTree({"Nums": [SMALLEST, "min"]}).lookup(SMALLEST), "min"),
        (lambda: t.PDFStream({"Length": SMALLEST}, b"x").get_data(), b"x"),
    ],
)
def test_smallest_64_bit_integer_everywhere(call, expected):
    # Its magnitude has no signed 64-bit counterpart: the conversion must not
    # negate it (the sanitizer run of these tests aborts on that).
    assert call() == expected


def test_values_below_the_used_part_are_checked_not_built(testkit):
    # get_widths reads numbers and lists of numbers; a deeper value that
    # would not convert still fails the call.
    assert t.get_widths([1, [500, [7]]]) == {1: 500.0}
    with pytest.raises(TypeError, match="unsupported PDF object type"):
        t.get_widths([1, [500, [object()]]])
    # safe_rect_list reads four items; the rest must still convert.
    assert t.safe_rect_list([1, 2, 3, 4, [5, {"a": b"x"}]]) == (1.0, 2.0, 3.0, 4.0)
    assert t.safe_rect_list([1, 2, 3, 4, [5, {"a": object()}]]) is None
    assert t.safe_rect_list([1, 2, 3, 4, {1: 2}]) is None
