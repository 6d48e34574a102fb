import inspect

import pytest

import _tessera
from _tessera import PDFResourceManager


class Ref:
    """Anything with an objid attribute, as the companion package's references."""

    def __init__(self, objid):
        self.objid = objid


@pytest.mark.parametrize(
    "caching, calls, expected",
    [
        (True, [5, 5, 6, None, None], [1, 1, 2, 3, 4]),
        (False, [5, 5, 6], [1, 2, 3]),
        (True, [0, 0], [1, 2]),  # 0 counts as no object number
        (True, [2**64 - 1, 2**64 - 1], [1, 1]),
    ],
)
def test_get_font_ids(caching, calls, expected):
    rm = PDFResourceManager(caching=caching)
    assert [rm.get_font(objid, {}) for objid in calls] == expected


def test_objid_from_font_argument():
    rm = PDFResourceManager()
    assert rm.get_font(None, Ref(7)) == 1
    assert rm.get_font(0, Ref(7)) == 1  # the font's objid was remembered as 7
    assert rm.get_font(7, None) == 1
    assert rm.get_font(None, Ref(0)) == 2  # 0: none, a fresh id
    assert rm.get_font(None, Ref("x")) == 3  # unusable: a fresh id, no error
    assert rm.get_font(None, Ref(-1)) == 4
    assert rm.get_font(None, {"objid": 7}) == 5  # a plain dict has no attribute


def test_caching_attribute_and_defaults():
    assert PDFResourceManager().caching is True
    assert PDFResourceManager(False).caching is False
    assert PDFResourceManager(caching=False).caching is False
    with pytest.raises(AttributeError):
        PDFResourceManager().caching = False
    assert "PDFResourceManager" in _tessera.__all__
    assert str(inspect.signature(PDFResourceManager)) == "(caching=True)"
    assert str(inspect.signature(PDFResourceManager.get_font)) == "(self, /, objid, spec)"


@pytest.mark.parametrize("bad", [1, None, "yes", 1.0])
def test_caching_must_be_bool(bad):
    with pytest.raises(TypeError, match="caching"):
        PDFResourceManager(caching=bad)


@pytest.mark.parametrize("bad, exc", [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("1", TypeError)])
def test_objid_checked(bad, exc):
    with pytest.raises(exc):
        PDFResourceManager().get_font(bad, {})


def test_both_arguments_required():
    with pytest.raises(TypeError):
        PDFResourceManager().get_font(1)
