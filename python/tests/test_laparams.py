import math

import pytest

import _tessera
from _tessera import LAParams

DEFAULT_REPR = ("LAParams(line_overlap=0.5, char_margin=2, line_margin=0.5, word_margin=0.1, "
                "boxes_flow=Some(0.5), detect_vertical=false, all_texts=false)")

FIELDS = ["line_overlap", "char_margin", "line_margin", "word_margin", "boxes_flow", "detect_vertical", "all_texts"]


def test_defaults_and_repr():
    p = LAParams()
    assert repr(p) == DEFAULT_REPR
    assert (p.line_overlap, p.char_margin, p.line_margin, p.word_margin) == (0.5, 2.0, 0.5, 0.1)
    assert p.boxes_flow == 0.5
    assert p.detect_vertical is False and p.all_texts is False
    assert all(type(getattr(p, name)) is float for name in FIELDS[:5])


def test_positional_and_keyword_arguments():
    p = LAParams(1, 3, 0.25, -0.0, None, True, True)
    assert type(p.line_overlap) is float and p.line_overlap == 1.0
    assert p.boxes_flow is None
    assert repr(p) == ("LAParams(line_overlap=1, char_margin=3, line_margin=0.25, word_margin=-0, "
                       "boxes_flow=None, detect_vertical=true, all_texts=true)")
    q = LAParams(boxes_flow=-1, char_margin=math.inf, word_margin=math.nan)
    assert repr(q) == ("LAParams(line_overlap=0.5, char_margin=inf, line_margin=0.5, word_margin=NaN, "
                       "boxes_flow=Some(-1.0), detect_vertical=false, all_texts=false)")
    with pytest.raises(TypeError):
        LAParams(0.5, 2.0, 0.5, 0.1, 0.5, False, False, "extra")


@pytest.mark.parametrize("flow, text", [
    (1.0, "Some(1.0)"), (0.00001, "Some(1e-5)"), (1e16, "Some(1e16)"), (-2.5, "Some(-2.5)"),
    (12345.0, "Some(12345.0)"), (0.0001, "Some(0.0001)"), (math.nan, "Some(NaN)"), (-math.inf, "Some(-inf)"),
])
def test_repr_of_boxes_flow_uses_the_debug_number_form(flow, text):
    assert f"boxes_flow={text}," in repr(LAParams(boxes_flow=flow))


def test_repr_of_margins_uses_the_plain_number_form():
    p = LAParams(line_overlap=1e16, char_margin=1e-5, line_margin=-math.inf)
    assert repr(p).startswith("LAParams(line_overlap=10000000000000000, char_margin=0.00001, line_margin=-inf,")


class Floaty:
    def __float__(self):
        return 0.75


class Indexy:
    def __index__(self):
        return 4


@pytest.mark.parametrize("name", FIELDS[:5])
def test_numbers_accept_float_conversions_and_refuse_others(name):
    assert getattr(LAParams(**{name: Floaty()}), name) == 0.75
    assert getattr(LAParams(**{name: Indexy()}), name) == 4.0
    assert getattr(LAParams(**{name: True}), name) == 1.0
    for bad in ["1", [1.0], object()]:
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            LAParams(**{name: bad})
    with pytest.raises(OverflowError):
        LAParams(**{name: 10 ** 400})


@pytest.mark.parametrize("name", FIELDS[5:])
def test_flags_take_bool_only(name):
    assert getattr(LAParams(**{name: True}), name) is True
    for bad in [1, 0, "yes", None, 1.0]:
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            LAParams(**{name: bad})


def test_numpy_bool_is_a_flag():
    np = pytest.importorskip("numpy")
    assert LAParams(detect_vertical=np.bool_(True)).detect_vertical is True


@pytest.mark.parametrize("name", FIELDS)
def test_setters_convert_and_keep_the_old_value_on_error(name):
    p = LAParams()
    before = getattr(p, name)
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        setattr(p, name, "text")
    assert getattr(p, name) == before
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(p, name)
    assert getattr(p, name) == before


def test_setters_store_values_unchecked():
    p = LAParams()
    p.boxes_flow = 5
    assert p.boxes_flow == 5.0 and type(p.boxes_flow) is float
    p.boxes_flow = None
    assert p.boxes_flow is None and "boxes_flow=None" in repr(p)
    p.char_margin = 3
    assert p.char_margin == 3.0 and "char_margin=3," in repr(p)
    p.detect_vertical = True
    assert p.detect_vertical is True
    with pytest.raises(TypeError):
        p.all_texts = 1


def test_class_shape():
    assert LAParams.__name__ == "LAParams"
    assert LAParams.__text_signature__ == ("(line_overlap=0.5, char_margin=2.0, line_margin=0.5, word_margin=0.1, "
                                           "boxes_flow=..., detect_vertical=False, all_texts=False)")
    assert LAParams.__doc__.endswith(
        "Layout analysis parameters.\n\nControls how characters are grouped into lines, words, and text boxes.")
    p = LAParams()
    with pytest.raises(AttributeError):
        p.other = 1
    with pytest.raises(TypeError):
        class Sub(LAParams):
            pass
    assert p != LAParams()  # identity, no value equality
    assert _tessera.__all__[1] == "LAParams"


# The conversion that every entry point taking `laparams` runs, driven through
# the test module (which carries its own copy of the class).
def test_conversion_checks_boxes_flow(testkit):
    P = testkit.LAParams
    assert testkit.core_laparams(None) is None
    assert testkit.core_laparams() is None
    assert testkit.core_laparams(P()) == (0.5, 2.0, 0.5, 0.1, 0.5, False, False)
    for ok in (-1, 1, None, 0.0):
        assert testkit.core_laparams(P(boxes_flow=ok))[4] == ok
    for bad in (2.0, math.nan, -1.0000001, math.inf):
        p = P(boxes_flow=bad)  # accepted by the class itself
        with pytest.raises(ValueError, match=r"^boxes_flow should be None, or a number between -1 and \+1$"):
            testkit.core_laparams(p)
    with pytest.raises(TypeError, match=r"^argument 'laparams': "):
        testkit.core_laparams(object())


def test_conversion_copies_the_values(testkit):
    p = testkit.LAParams(char_margin=7)
    converted = testkit.core_laparams(p)
    p.char_margin = 1
    assert converted[1] == 7.0
    assert testkit.core_laparams(p)[1] == 1.0
