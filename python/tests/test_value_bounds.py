"""Python values built to cost too much: sequences that claim huge lengths,
lists that hold the same list twice at every level, number trees that hold
themselves. Each case runs in a child process with a time and memory limit."""

import pytest

from fixtures.limited import run_limited

# A list of `levels` levels, each holding the one below twice: 2**levels
# paths to the same leaf.
SHARED = """
def shared(levels):
    a = [1.0]
    for _ in range(levels):
        a = [a, a]
    return a

class Huge:
    '''A sequence that claims a trillion items.'''
    def __len__(self):
        return 10 ** 12
    def __getitem__(self, i):
        if i >= 10 ** 12:
            raise IndexError(i)
        return i

import collections.abc
collections.abc.Sequence.register(Huge)

def outcome(f):
    try:
        return repr(f())
    except Exception as e:
        return f"{type(e).__name__}: {e}"
"""


@pytest.mark.parametrize(
    "expr, expected",
    [
        # Four items are read; the rest are checked only as far as the bound.
        ("t.safe_rect_list(range(10 ** 9))", "(0.0, 1.0, 2.0, 3.0)"),
        ("t.safe_rect_list(Huge())", "(0.0, 1.0, 2.0, 3.0)"),
        ("t.safe_rect_list([0, 1, 2, 3, shared(40)])", "(0.0, 1.0, 2.0, 3.0)"),
        # The items read are lists: nothing to read, and bounded work to find out.
        ("t.safe_rect_list(shared(40))", "None"),
        ("t.safe_float(shared(40))", "None"),
        ("t.safe_matrix(*[shared(40)] * 6)", "None"),
        ("t.get_widths(shared(40))", "ValueError: PDF object too large"),
        ("t.get_widths(Huge())", "ValueError: PDF object too large"),
        ("t.PDFStream({'K': shared(40)}, b'')", "ValueError: PDF object too large"),
        ("t.PDFStream({'K': Huge()}, b'')", "ValueError: PDF object too large"),
        ("t.PDFCIDFont(None, {'W': shared(40)})", "ValueError: PDF object too large"),
    ],
)
def test_conversion_work_is_bounded(expr, expected):
    out = run_limited(SHARED + f"import _tessera as t\nprint(outcome(lambda: {expr}))\n")
    assert out.strip() == expected
