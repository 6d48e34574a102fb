"""The font classes and W-array widths."""

import inspect

import pytest

import _tessera as t
from scrivlet.pdftypes import PDFObjRef


def test_pdffont_widths_table():
    f = t.PDFFont(None, {65: 500, "66": 250, "+69": 125, 67: None, "x": 1, 1.5: 2, -1: 3, 70: "a", 2 ** 32: 9}, 1000)
    assert f.char_width(65) == 0.5
    assert f.char_width(66) == 0.25
    assert f.char_width(69) == 0.125
    assert f.char_width(67) == 1.0  # an entry without a width
    assert f.char_width(68) == 1.0  # no entry
    assert f.char_width(70) == 1.0  # a str width skipped its item
    assert f.to_unichr(65) == "65"
    assert t.PDFFont(object(), {}).char_width(1) == 0.0
    with pytest.raises(TypeError) as e:
        t.PDFFont(None, [])
    assert str(e.value) == "widths must be a dict"
    with pytest.raises(TypeError, match="^argument 'default_width'"):
        t.PDFFont(None, {}, "wide")
    with pytest.raises(OverflowError):
        f.char_width(-1)


def test_pdfcidfont_simple_font():
    font_dict = {"Type": t.LIT("Font"), "Subtype": t.LIT("Type1"), "BaseFont": t.LIT("Helvetica"),
            "Encoding": t.LIT("WinAnsiEncoding")}
    f = t.PDFCIDFont(None, font_dict)
    assert f.to_unichr(65) == "A" and f.to_unichr(0x80) == "\u20ac"
    # Helvetica's standard width for A is 667 thousandths.
    assert f.char_width(65) == pytest.approx(0.667)
    widths = dict(font_dict, FirstChar=65, Widths=[500, 250])
    g = t.PDFCIDFont(None, widths)
    assert g.char_width(65) == 0.5 and g.char_width(66) == 0.25


def test_pdfcidfont_composite_maps():
    f = t.PDFCIDFont(object(), {"Subtype": t.LIT("Type0"), "Encoding": t.LIT("Identity-H")}, strict=True)
    cmap = f.cmap
    assert type(cmap) is t.IdentityCMap and cmap.decode(b"\x01\x02") == (258,)
    assert f.cmap is not cmap
    assert type(f.get_cmap_from_spec(None)) is t.IdentityCMap
    assert type(f.get_cmap_from_spec({"Encoding": 1})) is t.IdentityCMap


def test_pdfcidfont_arguments():
    assert t.PDFCIDFont(None, {}).to_unichr(10**6) is None
    with pytest.raises(TypeError) as e:
        t.PDFCIDFont(None, [])
    assert str(e.value) == "spec must be a dict"
    with pytest.raises(TypeError, match="^argument 'strict'"):
        t.PDFCIDFont(None, {}, strict=1)
    with pytest.raises(TypeError):
        t.PDFCIDFont(None, {1: 2})
    with pytest.raises(TypeError, match="unsupported PDF object type"):
        t.PDFCIDFont(None, {"W": object()})


@pytest.mark.parametrize(
    "seq, widths",
    [
        ([1, [500, 600], 10, 12, 250], {1: 500.0, 2: 600.0, 10: 250.0, 11: 250.0, 12: 250.0}),
        ((5, 3, 100), {}),
        ([[1, 2]], {}),
        ([3, [100, "x", 300]], {3: 100.0, 5: 300.0}),
        ([1, 1, 10, 1, 1, 20], {1: 20.0}),
        ([], {}),
    ],
)
def test_get_widths(seq, widths):
    assert t.get_widths(seq) == widths


def test_get_widths_resolves_references_once():
    class Doc:
        def getobj(self, objid):
            return {1: [7, [100, 200]]}[objid]

    assert t.get_widths([PDFObjRef(None, 1)]) == {}  # no document: resolve() gives None
    ref = PDFObjRef(Doc(), 1)
    assert t.get_widths([5, ref]) == {5: 7.0}  # the array stands for the reference; its own items are not resolved


@pytest.mark.parametrize("bad", [5, None, {}, {1: 2}])
def test_get_widths_needs_a_sequence(bad):
    with pytest.raises(TypeError) as e:
        t.get_widths(bad)
    assert str(e.value) == "get_widths expects a sequence"


def test_huge_width_range_is_bounded():
    widths = t.get_widths([0, 4294967295, 500])
    assert 0 < len(widths) <= 1 << 20
    assert widths[0] == 500.0


def test_signatures():
    assert str(inspect.signature(t.PDFCIDFont)) == "(rsrcmgr, spec, strict=False)"
    assert str(inspect.signature(t.PDFFont)) == "(descriptor, widths, default_width=0.0)"
    assert str(inspect.signature(t.get_widths)) == "(seq)"
