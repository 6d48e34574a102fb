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

class Liar:
    '''A sequence of three items that claims a trillion.'''
    def __len__(self):
        return 10 ** 12
    def __getitem__(self, i):
        return (1, 2, 3)[i]

class Same:
    '''A sequence claiming a trillion items, every one `item`.'''
    def __init__(self, item):
        self.item = item
    def __len__(self):
        return 10 ** 12
    def __getitem__(self, i):
        return self.item

import collections.abc
for kind in (Huge, Liar, Same):
    collections.abc.Sequence.register(kind)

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
        # Sequences whose length is only a claim, or that answer every index.
        ("kit.table_settings({'explicit_vertical_lines': Huge()})",
         "ValueError: explicit lines must hold at most 1048576 items"),
        ("kit.table_settings({'explicit_horizontal_lines': Liar()})",
         "ValueError: explicit lines must hold at most 1048576 items"),
        ("kit.table_settings({'explicit_vertical_lines': range(2 ** 20 + 1)})",
         "ValueError: explicit lines must hold at most 1048576 items"),
        # Taken by iteration, which asks __getitem__ until it fails.
        ("kit.table_settings({'explicit_vertical_lines': [{'pts': Same((0.0, 0.0))}]})",
         "ValueError: curve points must hold at most 1048576 items"),
        ("kit.page_geometries(Same(((0, 0, 1, 1), (0, 0, 1, 1), 0, False)))",
         "ValueError: geometries must hold at most 1048576 items"),
        ("kit.page_geometries(Liar())", "ValueError: geometries must hold at most 1048576 items"),
        ("t.EncodingDB.get_encoding('StandardEncoding', Same(65))", "ValueError: PDF object too large"),
        # Read by index, a liar fails where its items end.
        ("t.EncodingDB.get_encoding('StandardEncoding', Liar())", "IndexError: tuple index out of range"),
    ],
)
def test_conversion_work_is_bounded(expr, expected):
    out = run_limited(SHARED + f"import _tessera as t, _tessera_testkit as kit\nprint(outcome(lambda: {expr}))\n")
    assert out.strip() == expected


TREES = SHARED + """
import _tessera as t

def diamond(levels):
    '''Each node holds the next one twice: 2**levels paths, levels+1 nodes.'''
    node = {"Nums": [7, "leaf"]}
    for _ in range(levels):
        node = {"Kids": [node, node]}
    return node
"""


@pytest.mark.parametrize(
    "setup, expr, expected",
    [
        ("n = {'Nums': [1, 'a']}; n['Kids'] = [n, n]", "t.NumberTree(n).values", "[(1, 'a')]"),
        ("n = diamond(60)", "t.NumberTree(n).values", "[(7, 'leaf')]"),
        ("n = diamond(60)", "t.NumberTree(n).lookup(7)", "'leaf'"),
        ("n = {'Nums': [1, 'a']}; n['Kids'] = Same(n)", "t.NumberTree(n).values", "[(1, 'a')]"),
        # A trillion pairs claimed: the walk stops after a bounded number.
        ("n = {'Nums': Huge()}", "t.NumberTree(n).lookup(-1)", "None"),
        ("n = {'Nums': Huge()}", "t.NumberTree(n).lookup(10)", "11"),
    ],
)
def test_number_tree_walk_is_bounded(setup, expr, expected):
    out = run_limited(TREES + setup + f"\nprint(outcome(lambda: {expr}))\n")
    assert out.strip() == expected
