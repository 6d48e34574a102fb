import decimal
import math

import pytest

import _tessera as t


class Boom:
    def __index__(self):
        raise RuntimeError("no index")

    def __float__(self):
        raise RuntimeError("no float")


@pytest.mark.parametrize(
    "value, expected",
    [(3, 3), (3.0, None), (True, None), ("3", None), (None, None), (2 ** 70, None), (b"3", None)],
)
def test_safe_int(value, expected):
    got = t.safe_int(value)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize(
    "value, expected",
    [
        (True, None),
        ("1e3", 1000.0),
        (b"2.5", 2.5),
        (" 2.5", None),
        ("inf", None),
        ("1e999", None),
        (float("inf"), float("inf")),
        (2 ** 64, 18446744073709551616.0),
        (decimal.Decimal("1.25"), 1.25),
        (7, 7.0),
        ([1], None),
        (Boom(), None),
        (b"\xff", None),
    ],
)
def test_safe_float(value, expected):
    got = t.safe_float(value)
    if expected is None:
        assert got is None
    else:
        assert got == expected and type(got) is float


def test_safe_float_nan_text():
    assert math.isnan(t.safe_float("nan"))


def test_tuples():
    assert t.safe_rgb(1, "0.5", 0.25) == (1.0, 0.5, 0.25)
    for i in range(3):
        args = [1, 2, 3]
        args[i] = None
        assert t.safe_rgb(*args) is None
    assert t.safe_cmyk(0, 0, 0, 1) == (0.0, 0.0, 0.0, 1.0)
    assert t.safe_rect(1, 2, 3, {"a": 1}) is None
    assert t.safe_matrix(1, 0, 0, 1, 5, 6) == (1.0, 0.0, 0.0, 1.0, 5.0, 6.0)
    assert all(type(v) is float for v in t.safe_matrix(1, 0, 0, 1, 5, 6))


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 2, 3, 4, 5], (1.0, 2.0, 3.0, 4.0)),
        ((0, "1", 2.5, 3), (0.0, 1.0, 2.5, 3.0)),
        ([1, 2, 3], None),
        ([1, 2, 3, 4, object()], None),  # the whole list must convert
        ("1234", None),
        (bytearray(b"\x01\x02\x03\x04"), (1.0, 2.0, 3.0, 4.0)),
        (range(4), (0.0, 1.0, 2.0, 3.0)),
        ({"a": 1}, None),
    ],
)
def test_safe_rect_list(value, expected):
    assert t.safe_rect_list(value) == expected


def test_self_containing_values_give_none():
    loop = []
    loop.append(loop)
    assert t.safe_rect_list(loop) is None
    d = {}
    d["d"] = d
    assert t.safe_float(d) is None


def test_argument_shape_errors_still_raise():
    with pytest.raises(TypeError):
        t.safe_int()
    with pytest.raises(TypeError):
        t.safe_rgb(1, 2)
    assert t.safe_rgb(r=1, g=2, b=3) == (1.0, 2.0, 3.0)
