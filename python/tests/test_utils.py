import inspect
import math

import pytest

import _tessera as t

IDENTITY = (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)
QUARTER = (0, 1, -1, 0, 0, 0)


def test_matrices():
    scale, shift = (2, 0, 0, 2, 0, 0), (1, 0, 0, 1, 10, 20)
    assert t.mult_matrix(scale, shift) == (2.0, 0.0, 0.0, 2.0, 10.0, 20.0)
    assert t.mult_matrix(shift, scale) == (2.0, 0.0, 0.0, 2.0, 20.0, 40.0)
    m = (1.5, 0.25, -2.0, 3.0, 7.0, -1.0)
    assert t.mult_matrix(IDENTITY, m) == m and t.mult_matrix(m, IDENTITY) == m
    assert t.apply_matrix_pt(QUARTER, (1, 0)) == (0.0, 1.0)
    assert t.apply_matrix_pt(IDENTITY, (3.5, -2)) == (3.5, -2.0)
    assert t.translate_matrix(IDENTITY, (5, 7)) == (1.0, 0.0, 0.0, 1.0, 5.0, 7.0)
    assert t.apply_matrix_rect(QUARTER, (0, 0, 2, 1)) == (-1.0, 0.0, 0.0, 2.0)


def test_fused_multiply_add_placement():
    # a*x + c*y with a*x fused: 1+2^-30 squared needs 61 bits; fused and
    # unfused results differ in the last bit.
    a = 1 + 2 ** -30
    x = 1 + 2 ** -30
    c, y = -1.0, 1.0
    fused = math.fma(a, x, c * y) if hasattr(math, "fma") else None
    unfused = a * x + c * y
    got = t.apply_matrix_pt((a, 0, c, 0, 0, 0), (x, y))[0]
    exact = 2 ** -29 + 2 ** -60  # (1+2^-30)^2 - 1, representable exactly
    assert got == exact
    assert unfused != exact
    if fused is not None:
        assert got == fused


def test_apply_matrix_rect_skips_nan():
    nan = float("nan")
    got = t.apply_matrix_rect((1, 0, 0, 1, 0, 0), (nan, 0, 5, 1))
    assert got == (5.0, 0.0, 5.0, 1.0)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: t.mult_matrix([1, 0, 0, 1, 0, 0], IDENTITY), TypeError,
         "argument 'm1': 'list' object cannot be converted to 'tuple'"),
        (lambda: t.mult_matrix(IDENTITY, (1, 0)), ValueError, "expected tuple of length 6, but got tuple of length 2"),
        (lambda: t.apply_matrix_pt(IDENTITY, (1, "x")), TypeError, "argument 'v': must be real number, not str"),
        (lambda: t.format_int_alpha(0), ValueError, "value must be positive"),
        (lambda: t.format_int_roman(4000), ValueError, "value must be in range 1..4000"),
        (lambda: t.format_int_roman(0), ValueError, "value must be in range 1..4000"),
        (lambda: t.shorten_str(5, 3), TypeError, "argument 's': 'int' object cannot be converted to 'str'"),
    ],
)
def test_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


def test_count_arguments_overflow():
    for bad in (-1, 2 ** 32):
        with pytest.raises(OverflowError):
            t.format_int_alpha(bad)
        with pytest.raises(OverflowError):
            t.shorten_str("abc", bad)


@pytest.mark.parametrize("value, text", [(1, "a"), (26, "z"), (27, "aa"), (52, "az"), (53, "ba"), (702, "zz"),
                                         (703, "aaa")])
def test_format_int_alpha(value, text):
    assert t.format_int_alpha(value) == text


def test_format_int_alpha_largest():
    assert len(t.format_int_alpha(4294967295)) == 7


@pytest.mark.parametrize("value, text", [(1, "i"), (4, "iv"), (9, "ix"), (14, "xiv"), (40, "xl"), (90, "xc"),
                                         (400, "cd"), (900, "cm"), (1994, "mcmxciv"), (3999, "mmmcmxcix")])
def test_format_int_roman(value, text):
    assert t.format_int_roman(value) == text


@pytest.mark.parametrize(
    "s, size, out",
    [
        ("abcdefghijklmnopqrst", 11, "abc ... rst"),
        ("abcdefghijklmnopqrst", 20, "abcdefghijklmnopqrst"),
        ("abcdefghijklmnopqrst", 5, "abcde"),
        ("abcdefghijklmnopqrst", 0, ""),
        ("abcdefghijklmnopqrst", 6, "abcdef"),
        ("abcdefghij", 7, "a ... j"),
        ("éééééééééééée", 11, "ééé ... éée"),
        ("éééééééééééée", 13, "éééééééééééée"),
    ],
)
def test_shorten_str(s, size, out):
    assert t.shorten_str(s, size) == out


@pytest.mark.parametrize(
    "data, text",
    [
        (b"", ""),
        (b"\xfe", "\u00fe"),
        (b"\xfe\xff", ""),
        (b"\xfe\xff\x00\x41\x00", "A"),
        (b"\xfe\xff\xd8\x00\x00\x41", "\ufffdA"),
        (b"\xfe\xff\xd8\x3d\xde\x00", "\U0001F600"),
        (b"\x93\x41", "\ufb01A"),
        (b"\x16", "\x17"),
        (b"\xad", "\x00"),
        (b"\xe9", "\u00e9"),
        (b"\xff\xfe", "\u00ff\u00fe"),
    ],
)
def test_decode_text(data, text):
    assert t.decode_text(data) == text
    assert t.decode_text(bytearray(data)) == text


def test_decode_text_refuses():
    with pytest.raises(TypeError) as e:
        t.decode_text("A")
    assert str(e.value) == "decode_text expects bytes-like object"


def test_signatures():
    assert str(inspect.signature(t.mult_matrix)) == "(m1, m0)"
    assert str(inspect.signature(t.shorten_str)) == "(s, size)"


@pytest.mark.parametrize(
    "data, out",
    [
        (b"", b""),
        (b"\x01", b""),
        (b"\x02\x02\x02", b"\x02"),
        (b"\x10" * 16, b""),
        (b"abc\x00", b"abc\x00"),
        (b"abc\x11", b"abc\x11"),
        (b"x\x03\x03\x02", b"x\x03\x03\x02"),
        (b"\x03\x03", b"\x03\x03"),  # the padding claims more bytes than there are
    ],
)
def test_unpad_aes(data, out):
    assert t.unpad_aes(data) == out
    assert t.unpad_aes(bytearray(data)) == out


def test_unpad_aes_refuses_text():
    with pytest.raises(TypeError) as e:
        t.unpad_aes("text")
    assert str(e.value) == "expected bytes-like object"


HEB = "\u05d0\u05d1\u05d2"      # alef bet gimel
HEB_SHOWN = "\u05d2\u05d1\u05d0"


@pytest.mark.parametrize("text, out", [
    ("", ""),
    ("\n\n", "\n\n"),
    ("plain\ttext, 12.5\r\n", "plain\ttext, 12.5\r\n"),
    (HEB, HEB_SHOWN),
    (HEB + " abc", "abc " + HEB_SHOWN),           # right-to-left paragraph
    ("abc " + HEB, "abc " + HEB_SHOWN),           # left-to-right paragraph
    (HEB + "\nabc\n" + HEB, HEB_SHOWN + "\nabc\n" + HEB_SHOWN),  # each line on its own
    ("\n" + HEB + "\n\n", "\n" + HEB_SHOWN + "\n\n"),
    # U+2029 splits a line into two paragraphs with their own directions.
    (HEB + " x\u2029abc " + HEB, "\u2029x " + HEB_SHOWN + "abc " + HEB_SHOWN),
    # Mixed digits and parentheses: moved, not mirrored.
    ("\u05d0 (12) \u05d1", "\u05d1 )12( \u05d0"),
    ("\u05d0(\u05d1)", ")\u05d1(\u05d0"),
    # Arabic presentation forms are reordered, then NFKC-normalised.
    ("\ufefc\ufe8d", "\u0627\u0644\u0627"),
    ("\ufb01", "\ufb01"),                           # a Latin ligature alone stays
    ("\ufb01 \ufefc", "fi \u0644\u0627"),           # with an Arabic form, everything is normalised
])
def test_reorder_text_for_output(text, out):
    assert t.reorder_text_for_output(text) == out


def test_reorder_text_for_output_arguments():
    with pytest.raises(TypeError, match="^argument 'text': "):
        t.reorder_text_for_output(b"abc")
    assert t.reorder_text_for_output(text="a") == "a"
    assert t.reorder_text_for_output.__text_signature__ == "(text)"
