"""CCITT group 4 classes: the parser's steps and state, the fax decoder's
packing, decoding of data made by libtiff's encoder, and state set from
Python that no decoding would reach."""
import array
import inspect
import random
import shutil

import pytest

from fixtures.limited import run_limited

import _tessera as t
from fixtures.tiff import g4_strips, random_rows

WORD_MAX = 2**64 - 1


# ---------------------------------------------------------------- parser steps and state


def test_new_parser_and_horizontal_step():
    p = t.CCITTG4Parser(4)
    assert (p._curline, p._curpos, p._color, p._get_bits()) == ([1, 1, 1, 1], -1, 1, "")
    p._do_horizontal(1, 2)
    assert (p._curline, p._curpos, p._get_bits()) == ([1, 0, 0, 1], 3, "100")


@pytest.mark.parametrize(
    "start, color, n1, n2, line, pos",
    [
        (-1, 1, 3, 3, [1, 1, 1, 0], 4),  # runs stop at the line's end
        (1, 0, 2, 1, [1, 0, 0, 1], 4),
        (-1, 1, 0, 0, [1, 1, 1, 1], 0),
        (2, 1, WORD_MAX, WORD_MAX, [1, 1, 1, 1], 4),
        (9, 1, 5, 5, [1, 1, 1, 1], 9),  # a position past the line writes nothing
    ],
)
def test_horizontal_step(start, color, n1, n2, line, pos):
    p = t.CCITTG4Parser(4)
    p._curpos, p._color = start, color
    p._do_horizontal(n1, n2)
    assert (p._curline, p._curpos) == (line, pos)


def reference(ref):
    """A parser of the line's width whose reference line is `ref`."""
    p = t.CCITTG4Parser(len(ref))
    p._curline = ref
    p._reset_line()
    return p


@pytest.mark.parametrize(
    "ref, dx, line, pos, color",
    [
        ([1, 1, 1, 0, 0, 0, 1, 1], 0, [1] * 8, 3, 0),
        ([1, 1, 1, 0, 0, 0, 1, 1], 2, [1] * 8, 5, 0),
        ([0, 1, 1, 1], -3, [1] * 4, 4, 0),  # b1 + dx below 0: a1 is the width
        ([1, 1, 1, 0], 3, [1] * 4, 4, 0),
    ],
)
def test_vertical_step(ref, dx, line, pos, color):
    p = reference(ref)
    assert (p._curline, p._curpos, p._color) == ([1] * len(ref), -1, 1)
    p._do_vertical(dx)
    assert (p._curline, p._curpos, p._color) == (line, pos, color)
    p._do_vertical(0)
    assert p._color == 1


def test_pass_step_and_reset_line():
    p = reference([0, 0, 0, 1, 1, 1, 0, 0])
    p._curpos, p._color = 0, 0
    p._do_pass()
    assert (p._curline, p._curpos, p._color) == ([0, 0, 0, 0, 0, 0, 1, 1], 6, 0)
    assert p._get_bits() == "000000"
    p._reset_line()
    assert (p._curline, p._curpos, p._color, p._get_bits()) == ([1] * 8, -1, 1, "")
    # The finished line is now the reference: b1 (white to black) is 0, b2 is 6.
    p._do_pass()
    assert p._curpos == 6


def test_feedbytes_drives_the_same_state():
    p = t.CCITTG4Parser(8)
    # Horizontal, white 2, and the first bit of black 3: nothing written yet.
    p.feedbytes(bytes([0b00101111]))
    assert (p._curpos, p._get_bits()) == (-1, "")
    # The code goes on in the next call.
    p.feedbytes(bytes([0b00000000]))
    assert (p._curpos, p._get_bits(), p._color) == (5, "11000", 1)
    # Fill bits never form a code.
    p.feedbytes(b"\x00" * 8)
    assert p._curpos == 5

    q = t.CCITTG4Parser(8)
    q.feedbytes(bytes([0b00101111, 0b01000000]))  # ... black 3, then V0: white to the end
    assert (q._curline, q._curpos) == ([1] * 8, -1)
    q.feedbytes(bytearray())
    q.feedbytes(memoryview(b"\xc0"))  # two more white lines
    assert q._curpos == -1


@pytest.mark.parametrize(
    "attr, value, error, message",
    [
        ("_color", 200, OverflowError, None),
        ("_color", -129, OverflowError, None),
        ("_color", 1.0, TypeError, "^argument 'value': "),
        ("_curpos", 2**63, OverflowError, None),
        ("_curpos", "3", TypeError, "^argument 'value': "),
        ("_curline", "0101", TypeError, "^argument 'value': Can't extract `str` to `Vec`$"),
        ("_curline", 5, TypeError, "^argument 'value': "),
        ("_curline", [0, 128], OverflowError, None),
        ("_curline", [0, None], TypeError, None),
    ],
)
def test_attribute_conversion_errors(attr, value, error, message):
    p = t.CCITTG4Parser(4)
    with pytest.raises(error, match=message):
        setattr(p, attr, value)
    assert (p._curline, p._curpos, p._color) == ([1, 1, 1, 1], -1, 1)


@pytest.mark.parametrize("attr", ["_color", "_curpos", "_curline"])
def test_attributes_cannot_be_deleted(attr):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(t.CCITTG4Parser(4), attr)


def test_attributes_store_what_they_are_given():
    p = t.CCITTG4Parser(4)
    p._curline = (0, 1, 0)
    assert p._curline == [0, 1, 0]
    p._curline = range(6)
    assert p._curline == [0, 1, 2, 3, 4, 5]
    p._color, p._curpos = -128, -(2**63)
    assert (p._color, p._curpos) == (-128, -(2**63))


@pytest.mark.parametrize(
    "args, error",
    [
        ((-1,), OverflowError),
        ((2**64,), OverflowError),
        ((4.0,), TypeError),
        ((4, 1), TypeError),  # flags are True or False only
    ],
)
def test_constructor_argument_errors(args, error):
    with pytest.raises(error):
        t.CCITTG4Parser(*args)
    with pytest.raises(error):
        t.CCITTFaxDecoder(*args)


def test_signatures_and_class_rules():
    assert str(inspect.signature(t.CCITTG4Parser)) == "(width, bytealign=False)"
    assert str(inspect.signature(t.CCITTFaxDecoder)) == "(width, bytealign=False, reversed=False)"
    assert str(inspect.signature(t.CCITTG4Parser._do_horizontal)) == "(self, /, n1, n2)"
    assert str(inspect.signature(t.CCITTFaxDecoder.output_line)) == "(self, /, y, bits)"
    assert not issubclass(t.CCITTFaxDecoder, t.CCITTG4Parser)
    for cls in (t.CCITTG4Parser, t.CCITTFaxDecoder):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
        with pytest.raises(AttributeError):
            cls(4).anything = 1
    t.CCITTG4Parser(8, bytealign=True)
    t.CCITTFaxDecoder(8, True, reversed=True)


def test_feedbytes_refuses_text():
    with pytest.raises(TypeError, match=r"^CCITTG4Parser\.feedbytes expects a bytes-like object$"):
        t.CCITTG4Parser(4).feedbytes("1")
    with pytest.raises(TypeError, match=r"^CCITTFaxDecoder\.feedbytes expects a bytes-like object$"):
        t.CCITTFaxDecoder(4).feedbytes(array.array("i", [1]))


# ---------------------------------------------------------------- state no decoding reaches


@pytest.mark.parametrize("width", [0, 1, 8])
@pytest.mark.parametrize("line", [[], [1], [0, 1, 0], [5, -7, 100, -128, 9, 10], [0] * 40])
@pytest.mark.parametrize("pos", [-(2**63), -5, 0, 3, 8, 10**6, 2**63 - 1])
def test_out_of_range_state_ends_in_no_failure(width, line, pos):
    """A line of another length, a position beyond it, entries that are no
    pixels, a width of 0: every step stays inside the lines."""
    rng = random.Random(width * 1000 + len(line))
    p = t.CCITTG4Parser(width)
    p._curline = line
    p._reset_line()  # the odd line becomes the reference line
    for step in range(6):
        p._curline = line
        p._curpos = pos
        p._color = [0, 1, -128, 127][step % 4]
        if step == 0:
            p._do_vertical(-(2**31))
        elif step == 1:
            p._do_vertical(2**31 - 1)
        elif step == 2:
            p._do_pass()
        elif step == 3:
            p._do_horizontal(WORD_MAX, WORD_MAX)
        elif step == 4:
            p._do_horizontal(0, 1)
        else:
            p.feedbytes(bytes(rng.randrange(256) for _ in range(64)))
            continue
        assert len(p._curline) == len(line)
        bits = p._get_bits()
        # Entries before the position, clamped to the line, each as a number.
        assert bits == "".join(str(v) for v in p._curline[: max(p._curpos, 0)])


def test_get_bits_past_the_line_and_with_odd_entries():
    p = t.CCITTG4Parser(4)
    p._curline = [1, -1, 12, 0]
    p._curpos = 1000
    assert p._get_bits() == "1-1120"
    p._curpos = 2
    assert p._get_bits() == "1-1"


@pytest.mark.parametrize("width", [2**18 + 1, 2**24, 2**31, 2**40, WORD_MAX])
def test_huge_width_is_refused_as_a_bad_argument(width):
    # Not MemoryError: callers take that for memory running out.
    with pytest.raises(ValueError, match="exceeds the limit"):
        t.CCITTG4Parser(width)
    with pytest.raises(ValueError, match="exceeds the limit"):
        t.CCITTFaxDecoder(width, reversed=True)
    t.CCITTG4Parser(2**18)  # the largest width taken


def test_work_per_feed_is_bounded_at_the_largest_width():
    # Every "1" bit is a V0 code that finishes a whole line of the widest
    # kind: a kilobyte of them took minutes at 16 million pixels a line.
    # The feed stops after as many pixels as the largest image holds, at the
    # end of a line.
    out = run_limited("p = CCITTG4Parser(2**18)\np.feedbytes(b'\\xff' * 100000)\nprint(p._curpos)", megabytes=200)
    assert int(out) == -1


def test_parser_decodes_on_through_many_lines():
    # 320 V0 codes finish 320 lines of 2**18 pixels (80 MB if they were
    # kept), then horizontal white 2, black 3 starts the next one.
    p = t.CCITTG4Parser(2**18)
    p.feedbytes(b"\xff" * 40 + bytes([0b00101111, 0b00000000]))
    assert (p._curpos, p._get_bits()) == (5, "11000")


# ---------------------------------------------------------------- fax decoder


@pytest.mark.parametrize(
    "width, reversed_, bits, out",
    [
        (8, False, bytes([1, 0, 2, 0, 0, 0, 0, 1]), b"\xa1"),
        (8, True, bytes([1, 0, 2, 0, 0, 0, 0, 1]), b"\x5e"),
        (8, False, [1, 0, 1], b"\xa0"),
        (8, True, (1, 0, 1), b"\x40"),
        (8, False, bytearray([255] * 9), b"\xff\x80"),
        (8, False, memoryview(bytes([0, 1] * 4)), b"\x55"),
        (8, False, array.array("b", [-1, 0, 1]), b"\xa0"),  # single-byte items, signed
        (8, False, array.array("i", [7, 0, -7]), b"\xa0"),  # wider items: read as a sequence
        (8, False, [2**63 - 1, -(2**63)], b"\xc0"),
        (8, False, [], b""),
        (8, True, range(3), b"\x80"),
    ],
)
def test_output_line(width, reversed_, bits, out):
    d = t.CCITTFaxDecoder(width, reversed=reversed_)
    d.output_line(0, bits)
    assert d.close() == out
    assert d.close() == out


@pytest.mark.parametrize("bits", ["101", [1, "0"], [1, 2**63], 5, {1, 0}, [1.0]])
def test_output_line_refuses_other_bits(bits):
    d = t.CCITTFaxDecoder(8)
    with pytest.raises(TypeError, match="^bits must be bytes-like or a sequence of ints$"):
        d.output_line(0, bits)
    assert d.close() == b""


def test_output_line_y_is_a_count():
    with pytest.raises(OverflowError):
        t.CCITTFaxDecoder(8).output_line(-1, [1])
    with pytest.raises(TypeError, match="^argument 'y': "):
        t.CCITTFaxDecoder(8).output_line("0", [1])


def test_decoder_feedbytes_packs_finished_lines():
    d = t.CCITTFaxDecoder(10)
    d.feedbytes(b"\xc0")  # two V0 codes: two white lines
    assert d.close() == b"\xff\xc0\xff\xc0"
    assert t.CCITTFaxDecoder(10, reversed=True).close() == b""
    r = t.CCITTFaxDecoder(10, reversed=True)
    r.feedbytes(b"\xc0")
    assert r.close() == b"\x00\x00\x00\x00"
    # An unfinished line is never output; close flushes nothing.
    d.feedbytes(bytes([0b00101111, 0b00000000]))
    assert d.close() == b"\xff\xc0\xff\xc0"


# ---------------------------------------------------------------- against libtiff's encoder


def g4_encode(width, rows):
    if not shutil.which("tiffcp"):
        pytest.skip("tiffcp (Debian libtiff-tools) is not installed")
    return g4_strips(width, rows)[1]


IMAGES = {
    "noise": (61, 40, 0.5),
    "text-like": (200, 50, 0.08),
    "sparse": (1728, 20, 0.003),
    "runs past 2560": (6000, 6, 0.0004),
    "one column": (1, 30, 0.5),
}


@pytest.mark.parametrize("name", IMAGES)
def test_decodes_libtiff_g4(name):
    width, height, odds = IMAGES[name]
    rows = random_rows(width, height, odds, seed=len(name))
    if name == "runs past 2560":
        rows[0] = b"\x00" * len(rows[0])  # one white line of 6000
        rows[1] = b"\xff" * len(rows[1])  # and one black line
    strips = g4_encode(width, rows)
    out = b""
    for strip in strips:
        d = t.CCITTFaxDecoder(width, reversed=True)  # BlackIs1, as the TIFF stores it
        d.feedbytes(strip)
        out += d.close()
    assert out == b"".join(rows)


def test_libtiff_g4_in_pieces_and_without_blackis1():
    width = 99
    rows = random_rows(width, 25, 0.1, seed=3)
    strips = g4_encode(width, rows)
    assert len(strips) == 1
    whole = t.CCITTFaxDecoder(width)
    whole.feedbytes(strips[0])
    pieces = t.CCITTFaxDecoder(width)
    for i in range(0, len(strips[0]), 3):
        pieces.feedbytes(strips[0][i : i + 3])
    assert whole.close() == pieces.close()
    # White pixels are 1 bits by default; the spare bits of each row stay 0.
    mask = bytes([0xFF] * (width // 8) + [0xFF << (8 - width % 8) & 0xFF])
    inverted = b"".join(bytes((~a & m) for a, m in zip(row, mask)) for row in rows)
    assert whole.close() == inverted
    # The parser reads the same data to its end: the last line finished.
    p = t.CCITTG4Parser(width)
    p.feedbytes(strips[0])
    assert (p._curpos, p._curline) == (-1, [1] * width)
